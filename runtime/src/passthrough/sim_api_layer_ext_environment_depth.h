/*
 * Declares a layer that answers the calls of one OpenXR extension and also sits in the path of
 * three core calls: system properties, frame begin and frame end. The entry points are static, so
 * they can be called through plain OpenXR function pointers, which carry no object. A provider
 * handle comes first: swapchains are created from it, and start, stop, acquire and hand removal
 * act on it, while images and state are read from the swapchain handle.
 */
#pragma once

// XR_VEXA_environment_depth: the session's environment-depth provider, its
// depth swapchain and depth images. The layer also reports passthrough and
// environment-depth support in the system properties and follows frame begin
// and end for the session's provider; these wrappers run for every instance.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

// Declares no data members, and its static entry points receive no layer object, so a call has to
// find its state from the session, provider or swapchain handle it is given.
class XrApiLayerEXTEnvironmentDepth : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTEnvironmentDepth(XrApiStack* stack);
  ~XrApiLayerEXTEnvironmentDepth() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrCreateEnvironmentDepthProviderVEXA(
      XrSession session, const XrEnvironmentDepthProviderCreateInfoVEXA* createInfo,
      XrEnvironmentDepthProviderVEXA* environmentDepthProvider);
  static XrResult XRAPI_CALL impl_xrDestroyEnvironmentDepthProviderVEXA(XrEnvironmentDepthProviderVEXA provider);
  static XrResult XRAPI_CALL impl_xrStartEnvironmentDepthProviderVEXA(XrEnvironmentDepthProviderVEXA provider);
  static XrResult XRAPI_CALL impl_xrStopEnvironmentDepthProviderVEXA(XrEnvironmentDepthProviderVEXA provider);
  static XrResult XRAPI_CALL impl_xrAcquireEnvironmentDepthImageVEXA(
      XrEnvironmentDepthProviderVEXA provider, const XrEnvironmentDepthImageAcquireInfoVEXA* acquireInfo,
      XrEnvironmentDepthImageVEXA* environmentDepthImage);
  static XrResult XRAPI_CALL impl_xrGetEnvironmentDepthSwapchainStateVEXA(XrEnvironmentDepthSwapchainVEXA swapchain,
                                                                          XrEnvironmentDepthSwapchainStateVEXA* state);
  static XrResult XRAPI_CALL impl_xrCreateEnvironmentDepthSwapchainVEXA(
      XrEnvironmentDepthProviderVEXA provider, const XrEnvironmentDepthSwapchainCreateInfoVEXA* createInfo,
      XrEnvironmentDepthSwapchainVEXA* swapchain);
  static XrResult XRAPI_CALL impl_xrDestroyEnvironmentDepthSwapchainVEXA(XrEnvironmentDepthSwapchainVEXA swapchain);
  // The parameters have the shape of OpenXR's two-call idiom: a caller asks for the count with a
  // capacity of 0, then calls again with an array of that size.
  static XrResult XRAPI_CALL impl_xrEnumerateEnvironmentDepthSwapchainImagesVEXA(
      XrEnvironmentDepthSwapchainVEXA swapchain, uint32_t imageCapacityInput, uint32_t* imageCountOutput,
      XrSwapchainImageBaseHeader* images);
  static XrResult XRAPI_CALL impl_xrSetEnvironmentDepthHandRemovalVEXA(
      XrEnvironmentDepthProviderVEXA provider, const XrEnvironmentDepthHandRemovalSetInfoVEXA* setInfo);
  // Reached for sessions that never created a depth provider too, so having none is an ordinary
  // case here.
  static XrResult XRAPI_CALL impl_xrBeginFrame(XrSession session, const XrFrameBeginInfo* frameBeginInfo);
  static XrResult XRAPI_CALL impl_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo);
};

}  // namespace tessaly
