/*
 * Puts the passthrough extension's calls, and five core calls it needs to hook, in front of the
 * lower API layers. An extension call checks its arguments, turns the handle into a record through
 * ObjectRegistry, and hands the work to PassthroughService or to the record itself. A core call
 * runs the lower layer as well and adds its own work around it. Over a frame, xrWaitFrame arms the
 * view upload, xrBeginFrame does the service's graphics work, xrLocateViews passes the eye views
 * on, and xrEndFrame holds the frame lock. No state is kept here: it lives in the service and the
 * records.
 */
#include "passthrough/sim_api_layer_qv_passthrough.h"

#include "logs/sim_log.h"
#include "passthrough/sim_passthrough_manager.h"
#include "sim_api_stack.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_values.h"

namespace tessaly {

namespace {
// Identifies this layer both to the base class and to callPrevLayer, which starts from this slot
// to reach the layer below. The two uses have to agree, hence the single constant.
constexpr XrApiLayerType kSlot = XrApiLayerType::QVPassthrough;
}  // namespace

// Ties each OpenXR name to its static function. The five core functions are registered with 0 and
// the functions the extension adds with 2. A new entry point needs a line here as well as its
// declaration, and its name must match the string passed to callPrevLayer if it forwards.
XrApiLayerQVPassthrough::XrApiLayerQVPassthrough(XrApiStack* stack) : XrApiLayerBase(stack, kSlot) {
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrWaitFrame", &impl_xrWaitFrame, 0);
  registerXrApiFunction("xrCreatePassthroughQV", &impl_xrCreatePassthroughQV, 2);
  registerXrApiFunction("xrDestroyPassthroughQV", &impl_xrDestroyPassthroughQV, 2);
  registerXrApiFunction("xrPassthroughStartQV", &impl_xrPassthroughStartQV, 2);
  registerXrApiFunction("xrPassthroughPauseQV", &impl_xrPassthroughPauseQV, 2);
  registerXrApiFunction("xrCreatePassthroughLayerQV", &impl_xrCreatePassthroughLayerQV, 2);
  registerXrApiFunction("xrDestroyPassthroughLayerQV", &impl_xrDestroyPassthroughLayerQV, 2);
  registerXrApiFunction("xrPassthroughLayerPauseQV", &impl_xrPassthroughLayerPauseQV, 2);
  registerXrApiFunction("xrPassthroughLayerResumeQV", &impl_xrPassthroughLayerResumeQV, 2);
  registerXrApiFunction("xrPassthroughLayerSetStyleQV", &impl_xrPassthroughLayerSetStyleQV, 2);
  registerXrApiFunction("xrCreateGeometryInstanceQV", &impl_xrCreateGeometryInstanceQV, 2);
  registerXrApiFunction("xrDestroyGeometryInstanceQV", &impl_xrDestroyGeometryInstanceQV, 2);
  registerXrApiFunction("xrGeometryInstanceSetTransformQV", &impl_xrGeometryInstanceSetTransformQV, 2);
  registerXrApiFunction("xrLocateViews", &impl_xrLocateViews, 0);
  registerXrApiFunction("xrBeginFrame", &impl_xrBeginFrame, 0);
  registerXrApiFunction("xrEndFrame", &impl_xrEndFrame, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerQVPassthrough::getSupportedExtensions() {
  return {{"XR_QV_passthrough", 4}};
}

XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                        XrSystemProperties* properties) {
  // The lower layers fill the structures first, so the value set below is written last and stands,
  // whatever they put there.
  const XrResult result =
      callPrevLayer<PFN_xrGetSystemProperties>(kSlot, "xrGetSystemProperties", instance, systemId, properties);
  if (XR_FAILED(result)) {
    return result;
  }
  // Extension structures hang off the next pointers, and each starts with the same type and next
  // fields, so the chain can be walked through the base type before the real type is known. The
  // walk starts at properties itself, whose own type does not match, and a null pointer ends it at
  // once.
  for (auto* next = reinterpret_cast<XrBaseOutStructure*>(properties); next != nullptr; next = next->next) {
    if (next->type == XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_QV) {
      reinterpret_cast<XrSystemPassthroughPropertiesQV*>(next)->supportsPassthrough = XR_TRUE;
      // The first match ends the walk, so a second structure of the same type further down the
      // chain is not touched.
      break;
    }
  }
  return result;
}

// Forwards the wait and then clears the passthrough's record of having located views, so that the
// next xrLocateViews may upload again. With two xrLocateViews calls after one wait, the first
// sends the views and the second finds the flag set.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrWaitFrame(XrSession session, const XrFrameWaitInfo* frameWaitInfo,
                                                              XrFrameState* frameState) {
  // The wait comes before the reset: if it fails no new frame has started, and the flag keeps the
  // state of the current one.
  const XrResult result = callPrevLayer<PFN_xrWaitFrame>(kSlot, "xrWaitFrame", session, frameWaitInfo, frameState);
  if (XR_FAILED(result)) {
    return result;
  }
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  // Both a missing session record and a session without a passthrough end as null here, and
  // neither is an error: the wait itself has already succeeded.
  auto passthrough = sessionData ? PassthroughService::instance()->getPassthrough(sessionData) : nullptr;
  if (passthrough) {
    passthrough->resetLocateViewsFlag();
  }
  // The lower layer's result, positive ones included.
  return result;
}

// Lets the lower layer begin the frame and then gives the service its turn for this session.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrBeginFrame(XrSession session,
                                                               const XrFrameBeginInfo* frameBeginInfo) {
  const XrResult result = callPrevLayer<PFN_xrBeginFrame>(kSlot, "xrBeginFrame", session, frameBeginInfo);
  // XR_FAILED is true for negative codes only. A positive result such as XR_FRAME_DISCARDED still
  // means a frame has begun, so the service runs and the application receives that code unchanged.
  if (XR_FAILED(result)) {
    return result;
  }
  // The passthrough's graphics resources are made and released here, and
  // its stream started, watched and made anew, on the thread that begins
  // and ends frames: that work uses the application's queue, which a
  // runtime may use only in such calls, and it never runs beside a
  // composition of this session (xrEndFrame holds the same lock).
  if (auto sessionData = ObjectRegistry::getInstance()->getPtr(session)) {
    PassthroughService::instance()->onBeginFrame(sessionData);
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo) {
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  // Without a session record there is no frame lock to take, and the lower layer decides what the
  // call returns.
  if (!sessionData) {
    return callPrevLayer<PFN_xrEndFrame>(kSlot, "xrEndFrame", session, frameEndInfo);
  }
  // The composition and the window's previews sample the passthrough's
  // images for the whole call.
  auto frameLock = PassthroughService::instance()->lockFrame(sessionData);
  // The lock is a named local, so it is released only after this call has returned its result. An
  // unnamed temporary would be released at the end of its own statement, before the composition
  // starts.
  return callPrevLayer<PFN_xrEndFrame>(kSlot, "xrEndFrame", session, frameEndInfo);
}

// Returns the session's passthrough, making it if there is none. A second call therefore yields
// the handle of the existing passthrough and applies the new createInfo to it.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrCreatePassthroughQV(XrSession session,
                                                                        const XrPassthroughCreateInfoQV* createInfo,
                                                                        XrPassthroughQV* outPassthrough) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_PASSTHROUGH_CREATE_INFO_QV, "createInfo"));
  SIM_CHECK(checks::notNull(outPassthrough, "outPassthrough"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  // The earlier check looks at the handle value; this one covers a handle for which the registry
  // has no record.
  if (!sessionData) {
    SIM_LOG(Error, "Session is invalid");
    return XR_ERROR_HANDLE_INVALID;
  }
  // Looked up and made in one step: the alpha-blend frames may make the
  // session's passthrough on another thread at the same time.
  std::shared_ptr<XrPassthroughQVData> passthrough;
  bool created = false;
  const XrResult result = PassthroughService::instance()->getOrCreatePassthrough(sessionData, passthrough, created);
  if (XR_FAILED(result)) {
    SIM_LOG(Error, "Met Expectation: XR_FAILED(result) == true");
    return result;
  }
  // Guards the dereference below against a success result that came without an object.
  if (!passthrough) {
    SIM_LOG(Error, "Failed Expectation: passthroughData");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  *outPassthrough = passthrough->getHandle();
  // The result of applying the creation settings becomes the result of the whole call.
  return passthrough->configurePassthrough(createInfo);
}

// The service, not the record, carries out the destruction, since it is the service that looks up
// a session's passthrough for the frame calls.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrDestroyPassthroughQV(XrPassthroughQV passthrough) {
  SIM_CHECK(checks::handle(passthrough, "passthrough"));
  auto record = ObjectRegistry::getInstance()->getPtr(passthrough);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return PassthroughService::instance()->destroyPassthrough(record);
}

// Start and pause are one switch on the record, set to true here and to false in the pause call.
// Each returns the record's own answer.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrPassthroughStartQV(XrPassthroughQV passthrough) {
  SIM_CHECK(checks::handle(passthrough, "passthrough"));
  auto record = ObjectRegistry::getInstance()->getPtr(passthrough);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return record->setEnabled(true);
}

XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrPassthroughPauseQV(XrPassthroughQV passthrough) {
  SIM_CHECK(checks::handle(passthrough, "passthrough"));
  auto record = ObjectRegistry::getInstance()->getPtr(passthrough);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return record->setEnabled(false);
}

XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrCreatePassthroughLayerQV(
    XrSession session, const XrPassthroughLayerCreateInfoQV* createInfo, XrPassthroughLayerQV* outLayer) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV, "createInfo"));
  // Reads a field of createInfo, so it has to stay after the check of the pointer and its type.
  SIM_CHECK(checks::named(createInfo->purpose, "createInfo->purpose"));
  SIM_CHECK(checks::notNull(outLayer, "outLayer"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    SIM_LOG(Error, "Session is invalid");
    return XR_ERROR_HANDLE_INVALID;
  }
  // The service makes the layer and fills outLayer; the session record tells it where the layer
  // belongs.
  return PassthroughService::instance()->createLayer(sessionData, createInfo, outLayer);
}

XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrDestroyPassthroughLayerQV(XrPassthroughLayerQV layer) {
  SIM_CHECK(checks::handle(layer, "layer"));
  auto record = ObjectRegistry::getInstance()->getPtr(layer);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The manager's answer: a layer it does not hold is not destroyed.
  return PassthroughService::instance()->destroyLayer(record);
}

// Layers have no running state; the handle is still checked.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrPassthroughLayerPauseQV(XrPassthroughLayerQV layer) {
  SIM_CHECK(checks::handle(layer, "layer"));
  return XR_SUCCESS;
}

// Succeeds whether or not a pause came before, so the order and number of pause and resume calls
// make no difference.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrPassthroughLayerResumeQV(XrPassthroughLayerQV layer) {
  SIM_CHECK(checks::handle(layer, "layer"));
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrPassthroughLayerSetStyleQV(XrPassthroughLayerQV layer,
                                                                               const XrPassthroughStyleQV* style) {
  // The style is validated before the handle.
  SIM_CHECK(checks::typed(style, XR_TYPE_PASSTHROUGH_STYLE_QV, "style"));
  // Because of this order, a call with both a bad style and a bad handle reports the error for the
  // style.
  SIM_CHECK(checks::handle(layer, "layer"));
  auto record = ObjectRegistry::getInstance()->getPtr(layer);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return record->setStyle(style);
}

// Checks the session, the structure type and the output pointer, and leaves the other contents of
// createInfo to the service.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrCreateGeometryInstanceQV(
    XrSession session, const XrGeometryInstanceCreateInfoQV* createInfo, XrGeometryInstanceQV* outGeometryInstance) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_GEOMETRY_INSTANCE_CREATE_INFO_QV, "createInfo"));
  SIM_CHECK(checks::notNull(outGeometryInstance, "outGeometryInstance"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    SIM_LOG(Error, "Session is invalid");
    return XR_ERROR_HANDLE_INVALID;
  }
  return PassthroughService::instance()->createGeometryInstance(sessionData, createInfo, outGeometryInstance);
}

XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrDestroyGeometryInstanceQV(XrGeometryInstanceQV instance) {
  SIM_CHECK(checks::handle(instance, "instance"));
  auto record = ObjectRegistry::getInstance()->getPtr(instance);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return PassthroughService::instance()->destroyGeometryInstance(record);
}

// Goes straight to the instance's record, unlike creation and destruction, which go through the
// service.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrGeometryInstanceSetTransformQV(
    XrGeometryInstanceQV instance, const XrGeometryInstanceTransformQV* transformation) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(transformation, XR_TYPE_GEOMETRY_INSTANCE_TRANSFORM_QV, "transformation"));
  auto record = ObjectRegistry::getInstance()->getPtr(instance);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return record->setTransform(transformation);
}

// Gets the views from the lower layers and passes the same array to the session's passthrough. The
// application's result is the lower layer's in every case.
XrResult XRAPI_CALL XrApiLayerQVPassthrough::impl_xrLocateViews(XrSession session,
                                                                const XrViewLocateInfo* viewLocateInfo,
                                                                XrViewState* viewState, uint32_t viewCapacityInput,
                                                                uint32_t* viewCountOutput, XrView* views) {
  const XrResult result = callPrevLayer<PFN_xrLocateViews>(kSlot, "xrLocateViews", session, viewLocateInfo, viewState,
                                                           viewCapacityInput, viewCountOutput, views);
  // A capacity of 0 is OpenXR's way of asking only for the count, so no view has been filled in.
  // For a stereo view configuration the first call gives a count of 2 and stops here; the second,
  // with capacity 2, goes on to the upload.
  if (XR_FAILED(result) || views == nullptr || viewCountOutput == nullptr || viewCapacityInput == 0) {
    return result;
  }
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  auto passthrough = sessionData ? PassthroughService::instance()->getPassthrough(sessionData) : nullptr;
  if (!passthrough) {
    return result;
  }
  // The poses in views are relative to this space, so the passthrough needs it together with the
  // display time to place them. viewLocateInfo is read only after the lower layer has accepted the
  // call.
  auto space = ObjectRegistry::getInstance()->getPtr(viewLocateInfo->space);
  // The views are located already: an upload that fails is logged there and
  // does not fail the application's call.
  passthrough->locateViews(space, viewLocateInfo->displayTime, *viewCountOutput, views);
  return result;
}

}  // namespace tessaly
