#pragma once

// XR_QV_passthrough: one passthrough per session, started and paused by the
// application, and passthrough layers that show the environment server's
// room. The layer also wraps xrGetSystemProperties (passthrough support),
// xrWaitFrame (arms the eye-view upload), xrBeginFrame (makes and releases
// the passthrough's graphics resources, starts, watches and reconnects the
// stream: GPU work on the application's queue belongs in the calls that may
// use it, and xrWaitFrame may run on a thread of its own), xrEndFrame (holds
// the session's frame lock, so none of that runs beside a composition) and
// xrLocateViews (sends the views to the server once per frame); the wrappers
// run for every instance. The commands the application may call on a thread
// of its own (start, pause, destroy) change the connection to the server
// only and leave the graphics work to the frame calls.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerQVPassthrough : public XrApiLayerBase {
 public:
  explicit XrApiLayerQVPassthrough(XrApiStack* stack);
  ~XrApiLayerQVPassthrough() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                              XrFrameState* frameState);
  static XrResult XRAPI_CALL impl_xrBeginFrame(XrSession session, const XrFrameBeginInfo* frameBeginInfo);
  static XrResult XRAPI_CALL impl_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo);
  static XrResult XRAPI_CALL impl_xrCreatePassthroughQV(XrSession session, const XrPassthroughCreateInfoQV* createInfo,
                                                        XrPassthroughQV* outPassthrough);
  static XrResult XRAPI_CALL impl_xrDestroyPassthroughQV(XrPassthroughQV passthrough);
  static XrResult XRAPI_CALL impl_xrPassthroughStartQV(XrPassthroughQV passthrough);
  static XrResult XRAPI_CALL impl_xrPassthroughPauseQV(XrPassthroughQV passthrough);
  static XrResult XRAPI_CALL impl_xrCreatePassthroughLayerQV(XrSession session,
                                                             const XrPassthroughLayerCreateInfoQV* createInfo,
                                                             XrPassthroughLayerQV* outLayer);
  static XrResult XRAPI_CALL impl_xrDestroyPassthroughLayerQV(XrPassthroughLayerQV layer);
  static XrResult XRAPI_CALL impl_xrPassthroughLayerPauseQV(XrPassthroughLayerQV layer);
  static XrResult XRAPI_CALL impl_xrPassthroughLayerResumeQV(XrPassthroughLayerQV layer);
  static XrResult XRAPI_CALL impl_xrPassthroughLayerSetStyleQV(XrPassthroughLayerQV layer,
                                                               const XrPassthroughStyleQV* style);
  static XrResult XRAPI_CALL impl_xrCreateGeometryInstanceQV(XrSession session,
                                                             const XrGeometryInstanceCreateInfoQV* createInfo,
                                                             XrGeometryInstanceQV* outGeometryInstance);
  static XrResult XRAPI_CALL impl_xrDestroyGeometryInstanceQV(XrGeometryInstanceQV instance);
  static XrResult XRAPI_CALL impl_xrGeometryInstanceSetTransformQV(XrGeometryInstanceQV instance,
                                                                   const XrGeometryInstanceTransformQV* transformation);
  static XrResult XRAPI_CALL impl_xrLocateViews(XrSession session, const XrViewLocateInfo* viewLocateInfo,
                                                XrViewState* viewState, uint32_t viewCapacityInput,
                                                uint32_t* viewCountOutput, XrView* views);
};

}  // namespace tessaly
