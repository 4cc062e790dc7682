#pragma once

// The preview of one application swapchain: the image it released last,
// sampled through the desktop-window layer, and the thumbnail block the
// Graphics window shows for a sub-image.

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>

#include "ui_subsystem/sim_layerpreview_window.h"

namespace tessaly {

class IGfxBundle;
class XrSwapchainData;

// The GPU pass a preview runs its layers through before showing them.
class ISwapchainPostProcessingPass {
 public:
  virtual ~ISwapchainPostProcessingPass() = default;
  virtual void createResources(const std::shared_ptr<IGfxBundle>& bundle) = 0;
};

class XrSwapchainPreviewWindow : public TexturePreviewWindow {
 public:
  // The shader's uniform block.
  struct PostParams {
    std::uint32_t doAbs = 1;
    float scale = 1.0f;
  };
  static_assert(sizeof(PostParams) == 8);

  XrSwapchainPreviewWindow(const XrApiLayerDebugWindowBase* layer, const std::shared_ptr<XrSwapchainData>& swapchain);

  void populateSubImage(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
  bool isMultiView(const XrFrameEndInfo* frameEndInfo) override;
  ImTextureID getImguiTexID(std::uint32_t imageIndex, std::uint32_t arrayIndex) override;

  // The thumbnail block of a sub-image (inside a tree node labelled `label`).
  void populateSubImageThumbnail(const XrSwapchainSubImage& subImage, float labelWidth, const char* label);

  std::shared_ptr<XrSwapchainData> swapchain() const { return swapchain_.lock(); }
  const PostParams& postParams() const { return postParams_; }
  void setPostParams(const PostParams& params) {
    postParams_ = params;
    absChecked_ = params.doAbs != 0;
  }

 protected:
  PostParams postParams_;
  bool absChecked_ = true;
  std::weak_ptr<XrSwapchainData> swapchain_;
};

}  // namespace tessaly
