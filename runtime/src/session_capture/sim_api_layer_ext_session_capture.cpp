/*
 * Intercepts the session, frame, event, action and locate calls of the API stack. A handler first
 * runs the layers below through callPrevLayer, then finds the session's capturer through the
 * object registry and SessionCaptureService and passes it the filled-in output; xrEndSession
 * reverses that order. Capturers are made in xrCreateSession, and later calls look them up again
 * by handle, as the handlers are static and hold no state. A call whose session has no capturer
 * returns the lower layers' answer unchanged.
 */
#include "sim_api_layer_ext_session_capture.h"

#include "logs/sim_log.h"
#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_session_capture_recorder_gfx.h"
#include "sim_session_capture_service.h"
#include "sim_session_data.h"
#include "sim_space_data.h"

namespace tessaly {

namespace {

// callPrevLayer uses this slot to know which layer is calling, so it must be the same slot the
// constructor gives to XrApiLayerBase.
constexpr XrApiLayerType kSlot = XrApiLayerType::EXTSessionCapture;

// The capturer of a registered session; null (capture skipped) otherwise.
std::shared_ptr<ISessionCapturer> capturerOf(XrSession session, std::shared_ptr<XrSessionData>* data = nullptr) {
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return nullptr;
  }
  // Filled before the capturer lookup, so it can be set even when the result is null. The caller's
  // shared_ptr also keeps the session data alive during the capturer call that follows.
  if (data) {
    *data = sessionData;
  }
  return SessionCaptureService::instance().getCapturer(sessionData);
}

}  // namespace

XrApiLayerEXTSessionCapture::XrApiLayerEXTSessionCapture(XrApiStack* stack) : XrApiLayerBase(stack, kSlot) {
  // The names are the same strings the handlers pass to callPrevLayer; a new handler needs its
  // name in both places, spelled alike.
  registerXrApiFunction("xrCreateSession", &impl_xrCreateSession, 0);
  registerXrApiFunction("xrBeginSession", &impl_xrBeginSession, 0);
  registerXrApiFunction("xrEndSession", &impl_xrEndSession, 0);
  registerXrApiFunction("xrBeginFrame", &impl_xrBeginFrame, 0);
  registerXrApiFunction("xrEndFrame", &impl_xrEndFrame, 0);
  registerXrApiFunction("xrPollEvent", &impl_xrPollEvent, 0);
  registerXrApiFunction("xrGetActionStateBoolean", &impl_xrGetActionStateBoolean, 0);
  registerXrApiFunction("xrGetActionStateFloat", &impl_xrGetActionStateFloat, 0);
  registerXrApiFunction("xrGetActionStateVector2f", &impl_xrGetActionStateVector2f, 0);
  registerXrApiFunction("xrGetActionStatePose", &impl_xrGetActionStatePose, 0);
  registerXrApiFunction("xrLocateSpace", &impl_xrLocateSpace, 0);
  registerXrApiFunction("xrLocateViews", &impl_xrLocateViews, 0);
}

FrameRecorderFactory XrApiLayerEXTSessionCapture::frameRecorderFactory() {
  return [](GraphicsApi api, const std::shared_ptr<ISessionCapturer>& capturer)
             -> std::shared_ptr<SessionCaptureRecorderGfx> {
    if (api == GraphicsApi::Vulkan) {
      return std::make_shared<SessionCaptureRecorderVulkan>(capturer);
    }
    // Other graphics APIs get a null recorder, so whoever calls the factory has to expect null.
    return nullptr;
  };
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrCreateSession(XrInstance instance,
                                                                      const XrSessionCreateInfo* createInfo,
                                                                      XrSession* session) {
  // The layers below go first because the registry lookup further down needs the handle they
  // create. Anything other than XR_SUCCESS ends the call here, qualified success codes included.
  const XrResult result =
      callPrevLayer<PFN_xrCreateSession>(kSlot, "xrCreateSession", instance, createInfo, session);
  if (result != XR_SUCCESS) {
    return result;
  }
  // The handle is dereferenced next, so a null output pointer has to be caught before that.
  if (session == nullptr) {
    SIM_LOG(Error, "Unexpected Failure: session");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto sessionData = ObjectRegistry::getInstance()->getPtr(*session);
  std::shared_ptr<ISessionCapturer> capturer;
  // A handle missing from the registry leaves capturer null, and so shares the error path of a
  // failed createCapturer: the application gets XR_ERROR_RUNTIME_FAILURE in both cases.
  if (sessionData) {
    capturer = SessionCaptureService::instance().createCapturer(sessionData, frameRecorderFactory());
  }
  if (!capturer) {
    SIM_LOG(Error,
            "Met Expectation: SessionCaptureService::instance().createCapturer(sessionData, factory) == nullptr");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrBeginSession(XrSession session,
                                                                     const XrSessionBeginInfo* beginInfo) {
  const XrResult result = callPrevLayer<PFN_xrBeginSession>(kSlot, "xrBeginSession", session, beginInfo);
  // Capture begins only once the lower layers accept the session. Their result is returned as it
  // is, whether or not there is a capturer.
  if (result == XR_SUCCESS) {
    std::shared_ptr<XrSessionData> data;
    if (auto capturer = capturerOf(session, &data)) {
      capturer->beginSession(data);
    }
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrEndSession(XrSession session) {
  std::shared_ptr<XrSessionData> data;
  // Here the capturer goes first, so it can finish its work while the layers below still have the
  // session running.
  if (auto capturer = capturerOf(session, &data)) {
    capturer->endSession(data);
  }
  return callPrevLayer<PFN_xrEndSession>(kSlot, "xrEndSession", session);
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrBeginFrame(XrSession session,
                                                                   const XrFrameBeginInfo* frameBeginInfo) {
  const XrResult result = callPrevLayer<PFN_xrBeginFrame>(kSlot, "xrBeginFrame", session, frameBeginInfo);
  // XR_SUCCEEDED also lets positive codes through, such as XR_FRAME_DISCARDED, which xrBeginFrame
  // returns when the previous frame was never ended. The capturer is told about those frames too.
  if (XR_SUCCEEDED(result)) {
    std::shared_ptr<XrSessionData> data;
    if (auto capturer = capturerOf(session, &data)) {
      capturer->beginFrame(data);
    }
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrEndFrame(XrSession session,
                                                                 const XrFrameEndInfo* frameEndInfo) {
  const XrResult result = callPrevLayer<PFN_xrEndFrame>(kSlot, "xrEndFrame", session, frameEndInfo);
  if (XR_FAILED(result)) {
    SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(result)");
    return result;
  }
  std::shared_ptr<XrSessionData> data;
  if (auto capturer = capturerOf(session, &data)) {
    // The capturer's result replaces the lower one, so a failure in capture reaches the
    // application as a failed xrEndFrame.
    return capturer->endFrame(data, frameEndInfo);
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrPollEvent(XrInstance instance, XrEventDataBuffer* eventData) {
  const XrResult result = callPrevLayer<PFN_xrPollEvent>(kSlot, "xrPollEvent", instance, eventData);
  if (XR_FAILED(result)) {
    return result;
  }
  // XR_EVENT_UNAVAILABLE counts as success, so the service gets its turn even when the lower
  // layers had no event. It is asked once for the whole process, not per session. A failure from
  // it overrides the result; its success codes are dropped in favour of the lower one.
  const XrResult captured = SessionCaptureService::instance().pollEvent(eventData);
  return XR_FAILED(captured) ? captured : result;
}


// The lower layers fill state with live input first, so a capturer can record those values or
// write replayed ones over them. On any code but XR_SUCCESS, XR_SESSION_LOSS_PENDING for example,
// the capturer is skipped and state stays as they left it.
XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrGetActionStateBoolean(XrSession session,
                                                                             const XrActionStateGetInfo* getInfo,
                                                                             XrActionStateBoolean* state) {
  const XrResult result =
      callPrevLayer<PFN_xrGetActionStateBoolean>(kSlot, "xrGetActionStateBoolean", session, getInfo, state);
  if (result != XR_SUCCESS) {
    return result;
  }
  auto capturer = capturerOf(session);
  return capturer ? capturer->getActionStateBoolean(getInfo, state) : result;
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrGetActionStateFloat(XrSession session,
                                                                           const XrActionStateGetInfo* getInfo,
                                                                           XrActionStateFloat* state) {
  const XrResult result =
      callPrevLayer<PFN_xrGetActionStateFloat>(kSlot, "xrGetActionStateFloat", session, getInfo, state);
  if (result != XR_SUCCESS) {
    return result;
  }
  auto capturer = capturerOf(session);
  // The capturer's result stands in for the lower one; without a capturer the live value and its
  // result go back untouched. The vector and pose handlers below follow the same pattern.
  return capturer ? capturer->getActionStateFloat(getInfo, state) : result;
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrGetActionStateVector2f(XrSession session,
                                                                              const XrActionStateGetInfo* getInfo,
                                                                              XrActionStateVector2f* state) {
  const XrResult result =
      callPrevLayer<PFN_xrGetActionStateVector2f>(kSlot, "xrGetActionStateVector2f", session, getInfo, state);
  if (result != XR_SUCCESS) {
    return result;
  }
  auto capturer = capturerOf(session);
  return capturer ? capturer->getActionStateVector2f(getInfo, state) : result;
}

// XrActionStatePose tells whether the action is active but carries no pose. Poses reach the
// capturer through xrLocateSpace.
XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrGetActionStatePose(XrSession session,
                                                                          const XrActionStateGetInfo* getInfo,
                                                                          XrActionStatePose* state) {
  const XrResult result =
      callPrevLayer<PFN_xrGetActionStatePose>(kSlot, "xrGetActionStatePose", session, getInfo, state);
  if (result != XR_SUCCESS) {
    return result;
  }
  auto capturer = capturerOf(session);
  return capturer ? capturer->getActionStatePose(getInfo, state) : result;
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time,
                                                                    XrSpaceLocation* location) {
  const XrResult result = callPrevLayer<PFN_xrLocateSpace>(kSlot, "xrLocateSpace", space, baseSpace, time, location);
  if (result != XR_SUCCESS) {
    return result;
  }
  // This call has no session argument, so the session is reached through the space instead of
  // capturerOf. The base space plays no part in the choice of capturer.
  auto spaceData = ObjectRegistry::getInstance()->getPtr(space);
  auto sessionData = spaceData ? spaceData->sessionData() : nullptr;
  if (!sessionData) {
    return result;  // the space's session is gone: nothing to capture
  }
  auto capturer = SessionCaptureService::instance().getCapturer(sessionData);
  return capturer ? capturer->locateSpace(space, baseSpace, time, location) : result;
}

XrResult XRAPI_CALL XrApiLayerEXTSessionCapture::impl_xrLocateViews(XrSession session,
                                                                    const XrViewLocateInfo* viewLocateInfo,
                                                                    XrViewState* viewState, uint32_t viewCapacityInput,
                                                                    uint32_t* viewCountOutput, XrView* views) {
  const XrResult result = callPrevLayer<PFN_xrLocateViews>(kSlot, "xrLocateViews", session, viewLocateInfo, viewState,
                                                           viewCapacityInput, viewCountOutput, views);
  if (result != XR_SUCCESS) {
    return result;
  }
  auto capturer = capturerOf(session);
  // viewCountOutput is dereferenced below, so a null pointer ends capture here and the lower
  // result is kept.
  if (!capturer || viewCountOutput == nullptr) {
    return result;
  }
  // A count-only call hands over no view array: the capture step reads and writes no view.
  XrView* viewArray = viewCapacityInput == 0 ? nullptr : views;
  // With a capacity of 2 and 2 views located, count is 2. With a capacity of 0, or a null views
  // pointer, it is 0, so the capturer can't index an array that isn't there.
  const uint32_t count = viewArray ? *viewCountOutput : 0;
  return capturer->locateViews(viewLocateInfo, viewState, count, viewArray);
}

}  // namespace tessaly
