/*
 * Serves both versions of the face-tracking calls with one pair of templates, one for creation and
 * one for reading weights. Each entry point supplies its version's handle, record and structure
 * types, and creation also takes a callable that picks the matching initialiser of the face
 * service. Weight queries resolve the handle to its record, which answers from recorded data. The
 * layers keep no tracker state themselves: records are looked up in the handle registry on each
 * call. Each version fills only its own structure in the system properties, after the previous
 * layer has answered.
 */
#include "tracking/face/sim_xrapilayer_ext_face_tracking.h"

#include "logs/sim_log.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_session_data.h"
#include "sim_xr_chain.h"
#include "sim_xr_checks.h"
#include "tracking/face/sim_xrface_service.h"

namespace tessaly {

namespace {

// Creation shared by both versions: checks, the handle, then the service; a
// tracker the service could not set up is destroyed again.
template <class Handle, class Record, class CreateInfo, class Initialize>
XrResult createFaceTracker(XrSession session, const CreateInfo* createInfo, XrStructureType type,
                           Handle* faceTracker, Initialize initialize) {
  SIM_CHECK(checks::handle(session, "session"));
  // The expected type differs per version, so a version 1 create info passed to the version 2 call
  // does not match. This check stays ahead of the next test, which reads through createInfo.
  SIM_CHECK(checks::typed(createInfo, type, "createInfo"));
  // Zero is the only expression set accepted; a value of 1, for example, is refused before any
  // handle exists.
  if (createInfo->faceExpressionSet != 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  SIM_CHECK(checks::notNull(faceTracker, "faceTracker"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The new handle stays local until the service has accepted the tracker. If createHandle fails,
  // the application's variable is left as it was; if the service fails, it is set to the null
  // handle.
  Handle created = XR_NULL_HANDLE;
  const XrResult result = XrHandleImpl<Handle, Record>::createHandle(created, sessionData, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  // The callable receives the registered record, so it can only run after createHandle. It is the
  // one step of creation that differs in behaviour between the versions.
  const XrResult initialized = initialize(ObjectRegistry::getInstance()->getPtr(created));
  if (XR_FAILED(initialized)) {
    // Destroying the handle undoes the registration made by createHandle, so the application is
    // not left with a live tracker whose handle it never received.
    XrHandleImpl<Handle, Record>::destroyHandle(created);
    *faceTracker = XR_NULL_HANDLE;
    return initialized;
  }
  *faceTracker = created;
  return XR_SUCCESS;
}

template <class Handle, class Info, class Weights>
XrResult getWeights(Handle faceTracker, const Info* info, XrStructureType infoType, Weights* weights,
                    XrStructureType weightsType) {
  // The handle and both structures are checked before the registry lookup, and the type tags are
  // passed in because the template cannot derive them from the structure types.
  SIM_CHECK(checks::handle(faceTracker, "faceTracker"));
  SIM_CHECK(checks::typed(info, infoType, "expressionInfo"));
  SIM_CHECK(checks::typed(weights, weightsType, "expressionWeights"));
  auto tracker = ObjectRegistry::getInstance()->getPtr(faceTracker);
  if (!tracker) {
    return XR_ERROR_HANDLE_INVALID;
  }
  SIM_LOG(Verbose, "Getting Face Expression data");
  // The record type follows from the handle type, so each version reaches the getFaceData that
  // takes its own structures. The counts and arrays inside `weights` are checked there, not here.
  return tracker->getFaceData(info, weights);
}

}  // namespace

// --- XR_QV_face_tracking ---

XrApiLayerEXTFaceTracking::XrApiLayerEXTFaceTracking(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTFaceTracking) {
  // The names must match the OpenXR function names exactly, since the functions are registered
  // under these strings.
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrCreateFaceTrackerQV", &impl_xrCreateFaceTrackerQV, 2);
  registerXrApiFunction("xrDestroyFaceTrackerQV", &impl_xrDestroyFaceTrackerQV, 2);
  registerXrApiFunction("xrGetFaceExpressionWeightsQV", &impl_xrGetFaceExpressionWeightsQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTFaceTracking::getSupportedExtensions() {
  return {{XR_QV_FACE_TRACKING_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTFaceTracking::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                          XrSystemProperties* properties) {
  // The previous layer goes first so that the flag below is written last. The layer type passed
  // here is this layer's own.
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(XrApiLayerType::EXTFaceTracking,
                                                                   "xrGetSystemProperties", instance, systemId, properties);
  // A failed result or a missing structure goes straight back, since there is then no chain to
  // extend.
  if (XR_FAILED(result) || properties == nullptr) {
    return result;
  }
  // An application that did not chain this structure gets no face-tracking answer and no error.
  if (auto* face = findInChain<XrSystemFaceTrackingPropertiesQV>(properties, XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES_QV)) {
    face->supportsFaceTracking = XR_TRUE;
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTFaceTracking::impl_xrCreateFaceTrackerQV(XrSession session,
                                                                          const XrFaceTrackerCreateInfoQV* createInfo,
                                                                          XrFaceTrackerQV* faceTracker) {
  // Handle and record are spelled out because the record type appears in no parameter and cannot
  // be deduced; the remaining types are.
  return createFaceTracker<XrFaceTrackerQV, XrFaceTrackerQVData>(
      session, createInfo, XR_TYPE_FACE_TRACKER_CREATE_INFO_QV, faceTracker,
      [](const std::shared_ptr<XrFaceTrackerQVData>& tracker) {
        return XrFaceService::instance()->initializeFaceTracker(tracker);
      });
}

XrResult XRAPI_CALL XrApiLayerEXTFaceTracking::impl_xrDestroyFaceTrackerQV(XrFaceTrackerQV faceTracker) {
  SIM_CHECK(checks::handle(faceTracker, "faceTracker"));
  // Destruction goes through the same handle and record pair as creation; the version 2 layer uses
  // its own pair.
  XrHandleImpl<XrFaceTrackerQV, XrFaceTrackerQVData>::destroyHandle(faceTracker);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTFaceTracking::impl_xrGetFaceExpressionWeightsQV(
    XrFaceTrackerQV faceTracker, const XrFaceExpressionInfoQV* expressionInfo,
    XrFaceExpressionWeightsQV* expressionWeights) {
  // The two tags must belong to the same version as the structures they accompany, as the compiler
  // does not check that pairing.
  return getWeights(faceTracker, expressionInfo, XR_TYPE_FACE_EXPRESSION_INFO_QV, expressionWeights,
                    XR_TYPE_FACE_EXPRESSION_WEIGHTS_QV);
}

// --- XR_QV_face_tracking2 ---

XrApiLayerEXTFaceTracking2::XrApiLayerEXTFaceTracking2(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTFaceTracking2) {
  // These names differ from the version 1 names, so both layers can register theirs side by side;
  // only xrGetSystemProperties is registered by both.
  registerXrApiFunction("xrCreateFaceTracker2QV", &impl_xrCreateFaceTracker2QV, 2);
  registerXrApiFunction("xrDestroyFaceTracker2QV", &impl_xrDestroyFaceTracker2QV, 2);
  registerXrApiFunction("xrGetFaceExpressionWeights2QV", &impl_xrGetFaceExpressionWeights2QV, 2);
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTFaceTracking2::getSupportedExtensions() {
  return {{XR_QV_FACE_TRACKING2_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTFaceTracking2::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                           XrSystemProperties* properties) {
  // Same order as in version 1, but with this layer's own type, so that each layer forwards from
  // its own place in the stack.
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(XrApiLayerType::EXTFaceTracking2,
                                                                   "xrGetSystemProperties", instance, systemId, properties);
  if (XR_FAILED(result) || properties == nullptr) {
    return result;
  }
  // Looks for the version 2 structure only; a version 1 structure in the same chain is left to the
  // other layer.
  if (auto* face = findInChain<XrSystemFaceTrackingProperties2QV>(properties, XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES2_QV)) {
    // Version 2 reports visual and audio support separately, where version 1 has a single flag.
    face->supportsVisualFaceTracking = XR_TRUE;
    face->supportsAudioFaceTracking = XR_TRUE;
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTFaceTracking2::impl_xrCreateFaceTracker2QV(
    XrSession session, const XrFaceTrackerCreateInfo2QV* createInfo, XrFaceTracker2QV* faceTracker) {
  return createFaceTracker<XrFaceTracker2QV, XrFaceTracker2QVData>(
      session, createInfo, XR_TYPE_FACE_TRACKER_CREATE_INFO2_QV, faceTracker,
      [](const std::shared_ptr<XrFaceTracker2QVData>& tracker) {
        // Calls the version 2 initialiser, which takes the version 2 record type.
        return XrFaceService::instance()->initializeFaceTracker2(tracker);
      });
}

XrResult XRAPI_CALL XrApiLayerEXTFaceTracking2::impl_xrDestroyFaceTracker2QV(XrFaceTracker2QV faceTracker) {
  SIM_CHECK(checks::handle(faceTracker, "faceTracker"));
  XrHandleImpl<XrFaceTracker2QV, XrFaceTracker2QVData>::destroyHandle(faceTracker);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTFaceTracking2::impl_xrGetFaceExpressionWeights2QV(
    XrFaceTracker2QV faceTracker, const XrFaceExpressionInfo2QV* expressionInfo,
    XrFaceExpressionWeights2QV* expressionWeights) {
  // Shares the checks with version 1; the structure types lead to the version 2 overload of the
  // player.
  return getWeights(faceTracker, expressionInfo, XR_TYPE_FACE_EXPRESSION_INFO2_QV, expressionWeights,
                    XR_TYPE_FACE_EXPRESSION_WEIGHTS2_QV);
}

}  // namespace tessaly
