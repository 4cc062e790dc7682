/*
 * Adds hand tracking to the API stack by wrapping four core calls and answering three hand tracker
 * calls itself. The wrapped calls go to the previous layer first, and three of them then add their
 * own effect: wrist reset, system property or space adjustment. The tracker calls stay in this
 * layer: they check their arguments, turn handles into records through ObjectRegistry and hand the
 * records to XrHandTrackerService. The entry points are static and keep no state, so what lasts
 * between calls lives in the registry and the two hand services.
 */
#include "tracking/hands/sim_api_layer_ext_hand_tracking.h"

#include "logs/sim_log.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_xr_chain.h"
#include "sim_xr_checks.h"
#include "tracking/hands/sim_hand_data_service.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly {

namespace {
// Used both to register the layer and in each callPrevLayer call. The entry points are static and
// have no layer object to ask for their place in the stack, so the two uses must agree.
constexpr XrApiLayerType kSlot = XrApiLayerType::EXTHandTracking;
using HandTrackerHandles = XrHandleImpl<XrHandTrackerEXT, XrHandTrackerEXTData>;
}  // namespace

XrApiLayerEXTHandTracking::XrApiLayerEXTHandTracking(XrApiStack* stack) : XrApiLayerBase(stack, kSlot) {
  registerXrApiFunction("xrBeginSession", &impl_xrBeginSession, 0);
  registerXrApiFunction("xrEndSession", &impl_xrEndSession, 0);
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
  registerXrApiFunction("xrLocateSpace", &impl_xrLocateSpace, 0);
  registerXrApiFunction("xrCreateHandTrackerEXT", &impl_xrCreateHandTrackerEXT, 2);
  registerXrApiFunction("xrDestroyHandTrackerEXT", &impl_xrDestroyHandTrackerEXT, 2);
  registerXrApiFunction("xrLocateHandJointsEXT", &impl_xrLocateHandJointsEXT, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTHandTracking::getSupportedExtensions() {
  return {{XR_EXT_HAND_TRACKING_EXTENSION_NAME, 4}};
}

XrResult XRAPI_CALL XrApiLayerEXTHandTracking::impl_xrBeginSession(XrSession session,
                                                                   const XrSessionBeginInfo* beginInfo) {
  const XrResult result = callPrevLayer<PFN_xrBeginSession>(kSlot, "xrBeginSession", session, beginInfo);
  // The wrists are reset after the lower layers have accepted the session; a refused begin leaves
  // the current wrist poses alone.
  if (XR_SUCCEEDED(result)) {
    HandDataService::instance()->resetWristPose(XR_HAND_LEFT_EXT);
    HandDataService::instance()->resetWristPose(XR_HAND_RIGHT_EXT);
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTHandTracking::impl_xrEndSession(XrSession session) {
  return callPrevLayer<PFN_xrEndSession>(kSlot, "xrEndSession", session);
}

XrResult XRAPI_CALL XrApiLayerEXTHandTracking::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                          XrSystemProperties* properties) {
  const XrResult result =
      callPrevLayer<PFN_xrGetSystemProperties>(kSlot, "xrGetSystemProperties", instance, systemId, properties);
  if (XR_SUCCEEDED(result) && properties != nullptr) {
    // The structure is optional in the caller's next chain. Without it the query still succeeds
    // and nothing is written; with it, support is reported as true whatever a lower layer stored
    // there.
    if (auto* hands = findInChain<XrSystemHandTrackingPropertiesEXT>(properties,
                                                                     XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT)) {
      hands->supportsHandTracking = XR_TRUE;
    }
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTHandTracking::impl_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time,
                                                                  XrSpaceLocation* location) {
  const XrResult result = callPrevLayer<PFN_xrLocateSpace>(kSlot, "xrLocateSpace", space, baseSpace, time, location);
  // Stricter than XR_SUCCEEDED: a qualified success such as XR_SESSION_LOSS_PENDING is also
  // returned as it is, without the hand tracker service's step.
  if (result != XR_SUCCESS) {
    return result;
  }
  ObjectRegistry* registry = ObjectRegistry::getInstance();
  // Runs last because it works on the location that the lower layers have already filled in.
  return XrHandTrackerService::instance()->locateSpace(registry->getPtr(space), registry->getPtr(baseSpace), time,
                                                       location);
}

XrResult XRAPI_CALL XrApiLayerEXTHandTracking::impl_xrCreateHandTrackerEXT(XrSession session,
                                                                           const XrHandTrackerCreateInfoEXT* createInfo,
                                                                           XrHandTrackerEXT* handTracker) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT, "createInfo"));
  SIM_CHECK(checks::notNull(handTracker, "handTracker"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The handle is built in a local, so the caller's variable is untouched when createHandle fails.
  XrHandTrackerEXT created = XR_NULL_HANDLE;
  const XrResult result = HandTrackerHandles::createHandle(created, sessionData, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  // The service works on records, not handles, so the new handle is looked up again to get the
  // record that createHandle registered.
  auto tracker = ObjectRegistry::getInstance()->getPtr(created);
  const XrResult initialized = XrHandTrackerService::instance()->initializeHandTracker(tracker);
  *handTracker = created;
  return initialized;
}

XrResult XRAPI_CALL XrApiLayerEXTHandTracking::impl_xrDestroyHandTrackerEXT(XrHandTrackerEXT handTracker) {
  SIM_CHECK(checks::handle(handTracker, "handTracker"));
  HandTrackerHandles::destroyHandle(handTracker);
  SIM_LOG(Verbose, "XrHandtracker destroyed a XrHandTrackerEXT");
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTHandTracking::impl_xrLocateHandJointsEXT(XrHandTrackerEXT handTracker,
                                                                          const XrHandJointsLocateInfoEXT* locateInfo,
                                                                          XrHandJointLocationsEXT* locations) {
  SIM_CHECK(checks::handle(handTracker, "handTracker"));
  SIM_CHECK(checks::typed(locateInfo, XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT, "locateInfo"));
  SIM_CHECK(checks::typed(locations, XR_TYPE_HAND_JOINT_LOCATIONS_EXT, "locations"));
  // Reads through locateInfo, so it has to follow the check of that pointer and its structure
  // type.
  SIM_CHECK(checks::handle(locateInfo->baseSpace, "locateInfo->baseSpace"));
  auto tracker = ObjectRegistry::getInstance()->getPtr(handTracker);
  auto baseSpace = ObjectRegistry::getInstance()->getPtr(locateInfo->baseSpace);
  // A handle that is not null can still be unknown to the registry, for example after its
  // destruction; that case ends here, before either record is used.
  if (!tracker || !baseSpace) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Being in the registry is not enough: the tracker must also be known to the hand tracker
  // service before its record is asked for joints.
  SIM_CHECK(XrHandTrackerService::instance()->isRegisteredHandTracker(tracker));
  return tracker->getJointLocations(locateInfo->time, baseSpace, locations);
}

}  // namespace tessaly
