#pragma once

// A window that shows an image of the application: one array layer or two
// side by side, at a chosen scale, with the content and scale buttons.

#include <cstdint>
#include <string>

#include "ui_subsystem/sim_window.h"

namespace tessaly {

class XrApiLayerDebugWindowBase;

class TexturePreviewWindow : public IWindow {
 public:
  // `layer` is the desktop-window layer the textures come from (none in
  // tests that draw no application images).
  TexturePreviewWindow(const std::string& id, const std::string& title, const std::string& description,
                       const XrApiLayerDebugWindowBase* layer, int priority);

  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;

  virtual void populateSubImage(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) {}
  virtual bool isMultiView(const XrFrameEndInfo* /*frameEndInfo*/) { return true; }
  virtual void populatePostprocessingMenu() {}
  virtual ImTextureID getImguiTexID(std::uint32_t imageIndex, std::uint32_t arrayIndex) { return nullptr; }

  std::int32_t content() const { return content_; }
  void setContent(std::int32_t content) { content_ = content; }
  float scale() const { return scale_; }
  void setScale(float scale) { scale_ = scale; }

 protected:
  void populateTopButtons(bool multiView);

  const XrApiLayerDebugWindowBase* layer_;
  std::int32_t content_ = 0;  // 0 left (layer 0), 1 right (layer 1), 2 both
  float scale_ = 0.5f;
};

}  // namespace tessaly
