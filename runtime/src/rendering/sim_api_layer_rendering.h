#pragma once

// The part of the frame loop that does not depend on a graphics API: the
// swapchain image cycle, the reader side of a swapchain (output swapchains),
// xrWaitFrame, xrBeginFrame, xrEndFrame (the one road to the compositor) and
// xrLocateViews. The graphics-binding layers above serve swapchain creation,
// destruction and formats; what reaches this layer of those is refused.

#include <openxr/openxr.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrSwapchainData;

// The reader's view of a swapchain: it reads the image the application
// released last, and holds it until it releases it.
class XrOutputSwapchainData {
 public:
  explicit XrOutputSwapchainData(std::shared_ptr<XrSwapchainData> swapchain) : swapchain_(std::move(swapchain)) {}

  XrResult acquireLastReleasedImage(const XrSwapchainImageAcquireInfo* acquireInfo, std::uint32_t* index);
  XrResult waitLastReleasedImage(const XrSwapchainImageWaitInfo* waitInfo);
  XrResult releaseLastReleasedImage(const XrSwapchainImageReleaseInfo* releaseInfo);

 private:
  std::shared_ptr<XrSwapchainData> swapchain_;
};

class XrApiLayerRendering : public XrApiLayerBase {
 public:
  explicit XrApiLayerRendering(XrApiStack* stack);
  ~XrApiLayerRendering() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrEnumerateSwapchainFormats(XrSession session, uint32_t formatCapacityInput,
                                                              uint32_t* formatCountOutput, int64_t* formats);
  static XrResult XRAPI_CALL impl_xrCreateSwapchain(XrSession session, const XrSwapchainCreateInfo* createInfo,
                                                    XrSwapchain* swapchain);
  static XrResult XRAPI_CALL impl_xrDestroySwapchain(XrSwapchain swapchain);
  static XrResult XRAPI_CALL impl_xrAcquireSwapchainImage(XrSwapchain swapchain,
                                                          const XrSwapchainImageAcquireInfo* acquireInfo,
                                                          uint32_t* index);
  static XrResult XRAPI_CALL impl_xrWaitSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageWaitInfo* waitInfo);
  static XrResult XRAPI_CALL impl_xrReleaseSwapchainImage(XrSwapchain swapchain,
                                                          const XrSwapchainImageReleaseInfo* releaseInfo);
  static XrResult XRAPI_CALL impl_xrAcquireOutputSwapchainImage(XrSwapchain swapchain,
                                                                const XrSwapchainImageAcquireInfo* acquireInfo,
                                                                uint32_t* index);
  static XrResult XRAPI_CALL impl_xrWaitOutputSwapchainImage(XrSwapchain swapchain,
                                                             const XrSwapchainImageWaitInfo* waitInfo);
  static XrResult XRAPI_CALL impl_xrReleaseOutputSwapchainImage(XrSwapchain swapchain,
                                                                const XrSwapchainImageReleaseInfo* releaseInfo);
  static XrResult XRAPI_CALL impl_xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                              XrFrameState* frameState);
  static XrResult XRAPI_CALL impl_xrBeginFrame(XrSession session, const XrFrameBeginInfo* frameBeginInfo);
  static XrResult XRAPI_CALL impl_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo);
  static XrResult XRAPI_CALL impl_xrLocateViews(XrSession session, const XrViewLocateInfo* viewLocateInfo,
                                                XrViewState* viewState, uint32_t viewCapacityInput,
                                                uint32_t* viewCountOutput, XrView* views);
};

}  // namespace tessaly
