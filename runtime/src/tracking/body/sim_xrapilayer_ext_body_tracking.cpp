/*
 * Puts the body-tracking calls of the OpenXR API on top of the shared body service. Each layer's
 * constructor registers its entry points by name; an entry point checks its arguments and, where
 * it needs the tracker's data, turns the handle into a record that forwards to the recording
 * player. Creation goes through XrBodyService, which attaches the player to the new tracker.
 * Full-body trackers need a call order: xrGetSystemProperties must have succeeded through the
 * full-body layer first, because that sets the flag which xrCreateBodyTrackerQV tests.
 */
#include "tracking/body/sim_xrapilayer_ext_body_tracking.h"

#include "logs/sim_log.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_xr_chain.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_values.h"
#include "tracking/body/sim_xrbody_service.h"

namespace tessaly {

namespace {
using BodyTrackerHandles = XrHandleImpl<XrBodyTrackerQV, XrBodyTrackerQVData>;

// The tracker's record, or XR_ERROR_HANDLE_INVALID (logged) for a null or unregistered handle.
XrResult trackerOf(XrBodyTrackerQV bodyTracker, std::shared_ptr<XrBodyTrackerQVData>& tracker) {
  SIM_CHECK(checks::handle(bodyTracker, "bodyTracker"));
  tracker = ObjectRegistry::getInstance()->getPtr(bodyTracker);
  return tracker ? XR_SUCCESS : XR_ERROR_HANDLE_INVALID;
}
}  // namespace

// --- XR_QV_body_tracking ---

XrApiLayerEXTBodyTracking::XrApiLayerEXTBodyTracking(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTBodyTracking) {
  // The full-body layer registers the same name; each implementation calls the one before it in
  // the stack and then adds its own answer, so both can be active together.
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrCreateBodyTrackerQV", &impl_xrCreateBodyTrackerQV, 2);
  registerXrApiFunction("xrDestroyBodyTrackerQV", &impl_xrDestroyBodyTrackerQV, 2);
  registerXrApiFunction("xrGetBodySkeletonQV", &impl_xrGetBodySkeletonQV, 2);
  registerXrApiFunction("xrLocateBodyJointsQV", &impl_xrLocateBodyJointsQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTBodyTracking::getSupportedExtensions() {
  return {{XR_QV_BODY_TRACKING_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTBodyTracking::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                          XrSystemProperties* properties) {
  // The previous layer answers first, so a failure from it is returned unchanged and this layer
  // writes only into a result that succeeded.
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(XrApiLayerType::EXTBodyTracking,
                                                                   "xrGetSystemProperties", instance, systemId, properties);
  if (XR_FAILED(result) || properties == nullptr) {
    return result;
  }
  // An application that did not chain this structure gets no error; there is simply nowhere to
  // write the answer.
  if (auto* body = findInChain<XrSystemBodyTrackingPropertiesQV>(properties, XR_TYPE_SYSTEM_BODY_TRACKING_PROPERTIES_QV)) {
    body->supportsBodyTracking = XR_TRUE;
  }
  return result;
}

// Creates the handle first and attaches the player second, undoing the first step if the second
// fails. The caller's bodyTracker is written in just two outcomes: the new handle on success, or
// XR_NULL_HANDLE when the player could not be attached. The earlier failures leave it as it was.
XrResult XRAPI_CALL XrApiLayerEXTBodyTracking::impl_xrCreateBodyTrackerQV(XrSession session,
                                                                          const XrBodyTrackerCreateInfoQV* createInfo,
                                                                          XrBodyTrackerQV* bodyTracker) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_BODY_TRACKER_CREATE_INFO_QV, "createInfo"));
  SIM_CHECK(checks::named(createInfo->bodyJointSet, "createInfo->bodyJointSet"));
  SIM_CHECK(checks::notNull(bodyTracker, "bodyTracker"));
  // The flag is set by the full-body layer's xrGetSystemProperties, not by loading a recording.
  // Without that earlier call a request for the full-body set fails here, before a handle exists.
  if (createInfo->bodyJointSet == XR_BODY_JOINT_SET_FULL_BODY_VEXA &&
      !XrBodyService::instance()->isFullBodyTrackingActive()) {
    SIM_LOG(Error,
            "Body data loaded into Tessaly doesn't contain information about full body tracking, but the "
            "application asked for FBT");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  XrBodyTrackerQV created = XR_NULL_HANDLE;
  const XrResult result = BodyTrackerHandles::createHandle(created, sessionData, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  // createHandle yields only a handle, so the record is looked up from it; the service files that
  // record under its session and hands it the player.
  const XrResult initialized =
      XrBodyService::instance()->initializeBodyTracker(ObjectRegistry::getInstance()->getPtr(created));
  if (XR_FAILED(initialized)) {
    // A tracker that could not be set up is not left registered.
    BodyTrackerHandles::destroyHandle(created);
    *bodyTracker = XR_NULL_HANDLE;
    return initialized;
  }
  *bodyTracker = created;
  return XR_SUCCESS;
}

// The service observes each tracker it set up, so destroying the handle also removes the tracker
// from its session's set through XrBodyService::onDestroyHandle.
XrResult XRAPI_CALL XrApiLayerEXTBodyTracking::impl_xrDestroyBodyTrackerQV(XrBodyTrackerQV bodyTracker) {
  SIM_CHECK(checks::handle(bodyTracker, "bodyTracker"));
  BodyTrackerHandles::destroyHandle(bodyTracker);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTBodyTracking::impl_xrGetBodySkeletonQV(XrBodyTrackerQV bodyTracker,
                                                                        XrBodySkeletonQV* skeleton) {
  std::shared_ptr<XrBodyTrackerQVData> tracker;
  SIM_CHECK(trackerOf(bodyTracker, tracker));
  SIM_CHECK(checks::typed(skeleton, XR_TYPE_BODY_SKELETON_QV, "skeleton"));
  return tracker->getSkeletonData(skeleton);
}

XrResult XRAPI_CALL XrApiLayerEXTBodyTracking::impl_xrLocateBodyJointsQV(XrBodyTrackerQV bodyTracker,
                                                                         const XrBodyJointsLocateInfoQV* locateInfo,
                                                                         XrBodyJointLocationsQV* locations) {
  std::shared_ptr<XrBodyTrackerQVData> tracker;
  SIM_CHECK(trackerOf(bodyTracker, tracker));
  SIM_CHECK(checks::typed(locateInfo, XR_TYPE_BODY_JOINTS_LOCATE_INFO_QV, "locateInfo"));
  SIM_CHECK(checks::typed(locations, XR_TYPE_BODY_JOINT_LOCATIONS_QV, "locations"));
  SIM_CHECK(checks::handle(locateInfo->baseSpace, "locateInfo->baseSpace"));
  auto baseSpace = ObjectRegistry::getInstance()->getPtr(locateInfo->baseSpace);
  if (!baseSpace) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Playback runs on steady-clock readings, so the application's time is shifted by the runtime's
  // start: with a start reading of 5000000000 ns, an XrTime of 1000000000 becomes 6000000000.
  return tracker->getBodyJointsData(XrTimeImpl::fromXrTime(locateInfo->time), baseSpace, locations);
}

// --- XR_VEXA_body_tracking_fidelity ---

XrApiLayerEXTBodyTrackingFidelity::XrApiLayerEXTBodyTrackingFidelity(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTBodyTrackingFidelity) {
  registerXrApiFunction("xrRequestBodyTrackingFidelityVEXA", &impl_xrRequestBodyTrackingFidelityVEXA, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTBodyTrackingFidelity::getSupportedExtensions() {
  return {{XR_VEXA_BODY_TRACKING_FIDELITY_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTBodyTrackingFidelity::impl_xrRequestBodyTrackingFidelityVEXA(
    XrBodyTrackerQV bodyTracker, XrBodyTrackingFidelityVEXA fidelity) {
  // The recording has one fidelity: a request changes nothing, but it must
  // name a tracker and a fidelity.
  SIM_CHECK(checks::handle(bodyTracker, "bodyTracker"));
  SIM_CHECK(checks::named(fidelity, "fidelity"));
  return XR_SUCCESS;
}

// --- XR_VEXA_body_tracking_full_body ---

XrApiLayerEXTBodyTrackingFullBody::XrApiLayerEXTBodyTrackingFullBody(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTBodyTrackingFullBody) {
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTBodyTrackingFullBody::getSupportedExtensions() {
  return {{XR_VEXA_BODY_TRACKING_FULL_BODY_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTBodyTrackingFullBody::impl_xrGetSystemProperties(XrInstance instance,
                                                                                  XrSystemId systemId,
                                                                                  XrSystemProperties* properties) {
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(
      XrApiLayerType::EXTBodyTrackingFullBody, "xrGetSystemProperties", instance, systemId, properties);
  if (XR_FAILED(result)) {
    return result;
  }
  // Null properties are skipped here rather than returned early, so the flag below is still set
  // when the previous layer reports success.
  if (properties != nullptr) {
    if (auto* fullBody = findInChain<XrSystemPropertiesBodyTrackingFullBodyVEXA>(
            properties, XR_TYPE_SYSTEM_PROPERTIES_BODY_TRACKING_FULL_BODY_VEXA)) {
      fullBody->supportsFullBodyTracking = XR_TRUE;
    }
  }
  // Set after any successful call through this layer, whether or not the full-body structure was
  // chained. From then on xrCreateBodyTrackerQV accepts the full-body joint set for every session,
  // since the service is shared.
  XrBodyService::instance()->setFullBodyTrackingActive(true);
  return result;
}

// --- XR_VEXA_body_tracking_calibration ---

XrApiLayerEXTBodyTrackingCalibration::XrApiLayerEXTBodyTrackingCalibration(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTBodyTrackingCalibration) {
  registerXrApiFunction("xrSuggestBodyTrackingCalibrationOverrideVEXA",
                        &impl_xrSuggestBodyTrackingCalibrationOverrideVEXA, 2);
  registerXrApiFunction("xrResetBodyTrackingCalibrationVEXA", &impl_xrResetBodyTrackingCalibrationVEXA, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTBodyTrackingCalibration::getSupportedExtensions() {
  return {{XR_VEXA_BODY_TRACKING_CALIBRATION_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTBodyTrackingCalibration::impl_xrSuggestBodyTrackingCalibrationOverrideVEXA(
    XrBodyTrackerQV bodyTracker, const XrBodyTrackingCalibrationInfoVEXA* calibrationInfo) {
  std::shared_ptr<XrBodyTrackerQVData> tracker;
  SIM_CHECK(trackerOf(bodyTracker, tracker));
  SIM_CHECK(checks::typed(calibrationInfo, XR_TYPE_BODY_TRACKING_CALIBRATION_INFO_VEXA, "calibrationInfo"));
  // Trackers share one player, so a height suggested through one replaces the height suggested
  // through another. A height of 1.8 is stored; 3.2 is above the limit, returns
  // XR_ERROR_VALIDATION_FAILURE and keeps the previous value.
  return tracker->setBodyTrackingCalibrationHeight(calibrationInfo->bodyHeight);
}

XrResult XRAPI_CALL XrApiLayerEXTBodyTrackingCalibration::impl_xrResetBodyTrackingCalibrationVEXA(
    XrBodyTrackerQV bodyTracker) {
  std::shared_ptr<XrBodyTrackerQVData> tracker;
  SIM_CHECK(trackerOf(bodyTracker, tracker));
  // Clears the height in the shared player, so it also ends an override suggested through another
  // tracker; with a player attached it succeeds even when no height was set.
  return tracker->resetBodyTrackingCalibrationHeight();
}

}  // namespace tessaly
