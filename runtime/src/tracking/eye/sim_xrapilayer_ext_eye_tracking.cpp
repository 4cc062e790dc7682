/*
 * Serves the application's eye-tracking calls: creating a tracker registers a handle bound to its
 * session and passes the new record to the eye service, which gives it the shared player. A gaze
 * query resolves the tracker and base-space handles to their records and leaves the pose work to
 * the tracker record. The layer stores nothing about trackers itself; the handle registry and the
 * service hold that state. The system-properties query goes to the previous layer first and is
 * then extended.
 */
#include "tracking/eye/sim_xrapilayer_ext_eye_tracking.h"

#include "logs/sim_log.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_xr_chain.h"
#include "sim_xr_checks.h"
#include "tracking/eye/sim_xreye_service.h"

namespace tessaly {

namespace {
constexpr XrApiLayerType kSlot = XrApiLayerType::EXTEyeTracking;
using EyeTrackerHandles = XrHandleImpl<XrEyeTrackerQV, XrEyeTrackerQVData>;
}  // namespace

XrApiLayerEXTEyeTracking::XrApiLayerEXTEyeTracking(XrApiStack* stack) : XrApiLayerBase(stack, kSlot) {
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrCreateEyeTrackerQV", &impl_xrCreateEyeTrackerQV, 2);
  registerXrApiFunction("xrDestroyEyeTrackerQV", &impl_xrDestroyEyeTrackerQV, 2);
  registerXrApiFunction("xrGetEyeGazesQV", &impl_xrGetEyeGazesQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTEyeTracking::getSupportedExtensions() {
  return {{XR_QV_EYE_TRACKING_SOCIAL_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTEyeTracking::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                         XrSystemProperties* properties) {
  // The previous layer answers first, so the flag set below is not overwritten by it, and a
  // failure from it is returned with the eye structure untouched.
  const XrResult result =
      callPrevLayer<PFN_xrGetSystemProperties>(kSlot, "xrGetSystemProperties", instance, systemId, properties);
  if (properties == nullptr || XR_FAILED(result)) {
    return result;
  }
  // The structure is optional: when the application did not chain it, the previous layer's answer
  // goes back unchanged.
  if (auto* eye = findInChain<XrSystemEyeTrackingPropertiesQV>(properties, XR_TYPE_SYSTEM_EYE_TRACKING_PROPERTIES_QV)) {
    eye->supportsEyeTracking = XR_TRUE;
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTEyeTracking::impl_xrCreateEyeTrackerQV(XrSession session,
                                                                        const XrEyeTrackerCreateInfoQV* createInfo,
                                                                        XrEyeTrackerQV* eyeTracker) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::notNull(eyeTracker, "eyeTracker"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  XrEyeTrackerQV created = XR_NULL_HANDLE;
  // The handle goes into a local first, so a failure here leaves the application's variable as it
  // was; it receives the handle only after the service has accepted the tracker.
  const XrResult result = EyeTrackerHandles::createHandle(created, sessionData, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  // The service works on the record, not the handle, so this must follow createHandle, which
  // registers it.
  const XrResult initialized =
      XrEyeService::instance()->initializeEyeTracker(ObjectRegistry::getInstance()->getPtr(created));
  if (XR_FAILED(initialized)) {
    // A tracker that could not be set up is not left registered.
    EyeTrackerHandles::destroyHandle(created);
    *eyeTracker = XR_NULL_HANDLE;
    return initialized;
  }
  *eyeTracker = created;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTEyeTracking::impl_xrDestroyEyeTrackerQV(XrEyeTrackerQV eyeTracker) {
  SIM_CHECK(checks::handle(eyeTracker, "eyeTracker"));
  // The service is not called here; it observes each tracker it initialises and drops the record
  // from its session's set when notified.
  EyeTrackerHandles::destroyHandle(eyeTracker);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTEyeTracking::impl_xrGetEyeGazesQV(XrEyeTrackerQV eyeTracker,
                                                                   const XrEyeGazesInfoQV* gazeInfo,
                                                                   XrEyeGazesQV* eyeGazes) {
  SIM_CHECK(checks::handle(eyeTracker, "eyeTracker"));
  SIM_LOG(Verbose, "Getting EyeGaze data");
  SIM_CHECK(checks::notNull(gazeInfo, "gazeInfo"));
  SIM_CHECK(checks::notNull(eyeGazes, "eyeGazes"));
  // This reads through gazeInfo, so it must stay after the null check on it.
  SIM_CHECK(checks::handle(gazeInfo->baseSpace, "gazeInfo->baseSpace"));
  auto tracker = ObjectRegistry::getInstance()->getPtr(eyeTracker);
  auto baseSpace = ObjectRegistry::getInstance()->getPtr(gazeInfo->baseSpace);
  // Either lookup coming back empty ends the query before eyeGazes is written.
  if (!tracker || !baseSpace) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return tracker->getEyeData(XrTimeImpl::fromXrTime(gazeInfo->time), baseSpace, eyeGazes);
}

}  // namespace tessaly
