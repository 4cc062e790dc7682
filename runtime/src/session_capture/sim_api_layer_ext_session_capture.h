/*
 * Declares the layer as a set of static handlers with the OpenXR signatures, so that they can be
 * registered as plain function pointers. Having no object to work on, they find the capturer from
 * the session or space handle on each call.
 */
#pragma once

// The session-capture layer: lets the layers below answer, then hands the
// answer to the session's capturer, which records it, replays over it or
// leaves it alone. Always present, in batch mode too.

#include <openxr/openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"
#include "sim_session_capturer.h"

namespace tessaly {

// Declares no data members of its own: capture state lives in the capturers, which
// SessionCaptureService hands out per session.
class XrApiLayerEXTSessionCapture : public XrApiLayerBase {
 public:
  // Registers the handlers with the base class; an impl_ function added below takes effect only if
  // it is registered there too.
  explicit XrApiLayerEXTSessionCapture(XrApiStack* stack);
  ~XrApiLayerEXTSessionCapture() override = default;

  // Empty because the layer offers no extension for applications to enable.
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override { return {}; }

  // The frame recorder for a compositor API: Vulkan only.
  static FrameRecorderFactory frameRecorderFactory();

  // Also creates the session's capturer, and fails if it can't, so a successful session starts out
  // with one.
  static XrResult XRAPI_CALL impl_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                  XrSession* session);
  static XrResult XRAPI_CALL impl_xrBeginSession(XrSession session, const XrSessionBeginInfo* beginInfo);
  // Unlike the other handlers, this one calls the capturer before the layers below.
  static XrResult XRAPI_CALL impl_xrEndSession(XrSession session);
  static XrResult XRAPI_CALL impl_xrBeginFrame(XrSession session, const XrFrameBeginInfo* frameBeginInfo);
  static XrResult XRAPI_CALL impl_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo);
  static XrResult XRAPI_CALL impl_xrPollEvent(XrInstance instance, XrEventDataBuffer* eventData);
  static XrResult XRAPI_CALL impl_xrGetActionStateBoolean(XrSession session, const XrActionStateGetInfo* getInfo,
                                                          XrActionStateBoolean* state);
  static XrResult XRAPI_CALL impl_xrGetActionStateFloat(XrSession session, const XrActionStateGetInfo* getInfo,
                                                        XrActionStateFloat* state);
  static XrResult XRAPI_CALL impl_xrGetActionStateVector2f(XrSession session, const XrActionStateGetInfo* getInfo,
                                                           XrActionStateVector2f* state);
  static XrResult XRAPI_CALL impl_xrGetActionStatePose(XrSession session, const XrActionStateGetInfo* getInfo,
                                                       XrActionStatePose* state);
  // Finds the session through space, as the call itself names none.
  static XrResult XRAPI_CALL impl_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time,
                                                XrSpaceLocation* location);
  // A capacity of 0 asks for the view count alone; the capturer is still called then, with a null
  // array and a count of 0.
  static XrResult XRAPI_CALL impl_xrLocateViews(XrSession session, const XrViewLocateInfo* viewLocateInfo,
                                                XrViewState* viewState, uint32_t viewCapacityInput,
                                                uint32_t* viewCountOutput, XrView* views);
};

}  // namespace tessaly
