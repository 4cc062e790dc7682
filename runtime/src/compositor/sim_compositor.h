#pragma once

// The reference compositor of a session: turns the layers of each ended frame
// into one image per eye. This base owns the shared half (the per-eye
// compositor swapchains, their acquire and release around each frame, their
// sizing, the depth mode and the drawing order); a back end draws.

#include <openxr/openxr.h>

#include <array>
#include <cstdint>
#include <memory>

#include "sim_swapchain_data.h"

namespace tessaly {

class XrSessionData;

class ICompositor {
 public:
  virtual ~ICompositor() = default;

  // Binds the compositor to its session (kept weakly), takes the eye sizes
  // from the device profile and creates the compositor swapchains.
  virtual XrResult setSession(const std::shared_ptr<XrSessionData>& session);
  virtual void createResources() = 0;
  virtual void destroyResources() = 0;
  // Draws the layers of one ended frame into the two eye images.
  virtual void compositeLayers(std::uint32_t layerCount, const XrCompositionLayerBaseHeader* const* layers,
                               XrTime displayTime);
  virtual XrResult createCompositorGFXSwapchain(const std::shared_ptr<XrSwapchainData>& swapchain,
                                                const XrSwapchainCreateInfo& createInfo) = 0;
  virtual std::int64_t getDefaultColorSwapchainTextureFormat() = 0;
  virtual std::int64_t getDefaultDepthSwapchainTextureFormat() = 0;
  virtual void updateRefCompLayerSizes(std::uint32_t eye) = 0;
  virtual void clearRefCompTexture() = 0;
  virtual void compositeProjectionLayer(const XrCompositionLayerProjection& layer, std::uint32_t eye) = 0;
  virtual void compositeQuadLayer(const XrCompositionLayerQuad& layer, XrTime displayTime, std::uint32_t eye) = 0;
  virtual void compositeCylinderLayer(const XrCompositionLayerCylinderKHR& layer, XrTime displayTime,
                                      std::uint32_t eye) = 0;
  virtual void compositePassthroughQVLayer(const XrCompositionLayerBaseHeader& layer, XrTime displayTime,
                                           std::uint32_t eye) = 0;
  // Whether the layer, drawn into the eye, leaves nothing of what was drawn
  // there before it to be seen (an opaque layer over every pixel of the eye,
  // whose draw does not depend on the depth before it): the layers under it
  // are then neither drawn nor asked for their images in that eye. The base
  // knows of none.
  virtual bool hidesLayersBelow(const XrCompositionLayerBaseHeader& /*layer*/, std::uint32_t /*eye*/) { return false; }
  // Makes the back end's render targets match the acquired images and the
  // sizes this frame draws at (the back end compares them with what it made).
  virtual void updateRefCompTexture() = 0;
  // Around the recording of one frame (the clear and every layer of both
  // eyes): a back end that records commands starts them here and hands them
  // to the device in one submission at the end. The base does nothing.
  virtual void beginFrameCommands() {}
  virtual void submitFrameCommands() {}
  // Called by xrWaitFrame once it queued frame `frameIndex` (the frame
  // before it has begun): blocks while that frame's composition would have
  // to wait for the device (a back end with compositions in flight waits
  // here for the one whose slot it takes), so that xrEndFrame, maybe on
  // another thread, does not. The base does nothing.
  virtual void throttleFrame(std::uint32_t /*frameIndex*/) {}

  // The colour swapchains of both eyes, with depth swapchains when asked.
  XrResult createCompositorSwapchains(bool withDepth = false);
  // Depth swapchains matching both eyes' colour swapchains, for frames that
  // composite with depth; made once the first such frame comes.
  XrResult createDepthSwapchains();
  bool hasDepthSwapchains() const;
  XrResult destroyCompositorSwapchains();
  // Acquires each eye's next image, passing over one the desktop window may
  // still read (refCompImageInUse) while another is free.
  XrResult acquireRefCompImage();
  XrResult releaseRefCompImage();
  bool isLayerViewVisible(XrEyeVisibility eyeVisibility, std::uint32_t viewIndex) const;
  // Whether a reader outside the compositor (the desktop window) may still
  // read eye image `index`; the base knows none.
  virtual bool refCompImageInUse(std::uint32_t /*eye*/, std::uint32_t /*index*/) const { return false; }

  std::shared_ptr<XrSessionData> getSession() const { return sessionData.lock(); }
  std::uint32_t refCompImageIndexOf(std::uint32_t eye) const { return refCompImageIndex[eye]; }
  XrExtent2Di refCompLayerSizeOf(std::uint32_t eye) const { return refCompLayerSizes[eye]; }
  bool isDepthEnabled() const { return depthEnabled; }

 protected:
  std::array<std::uint32_t, 2> refCompImageIndex{XrSwapchainData::kInvalidImageIndex,
                                                 XrSwapchainData::kInvalidImageIndex};
  std::weak_ptr<XrSessionData> sessionData;
  std::array<XrExtent2Di, 2> refCompLayerSizes{};
  bool depthEnabled = false;
};

}  // namespace tessaly
