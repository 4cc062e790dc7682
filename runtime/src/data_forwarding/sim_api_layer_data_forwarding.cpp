/*
 * Registers three OpenXR commands with the API layer stack and decides on each call whether
 * forwarded input steps in. Action syncing is the one command that can be answered here without
 * reaching the layer below. Joint location only prepares the hand data and then passes on, and
 * session creation passes on once its arguments are checked. The static functions keep no state,
 * so session, tracker and service are looked up anew on each call.
 */
#include "data_forwarding/sim_api_layer_data_forwarding.h"

#include "data_forwarding/sim_data_forwarding_service.h"
#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly {

XrApiLayerDataForwarding::XrApiLayerDataForwarding(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::DataForwarding) {
  registerXrApiFunction("xrSyncActions", &impl_xrSyncActions, 0);
  registerXrApiFunction("xrCreateSession", &impl_xrCreateSession, 0);
  registerXrApiFunction("xrLocateHandJointsEXT", &impl_xrLocateHandJointsEXT, 0);
}

XrResult XRAPI_CALL XrApiLayerDataForwarding::impl_xrSyncActions(XrSession session,
                                                                const XrActionsSyncInfo* syncInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(syncInfo, XR_TYPE_ACTIONS_SYNC_INFO, "syncInfo"));
  std::shared_ptr<XrSessionData> sessionData = ObjectRegistry::getInstance()->getPtr(session);
  DataForwardingService* forwarding = DataForwardingService::instance();
  // The test is per session: one without a live connection still syncs through the layer below,
  // even while another session is being forwarded.
  if (forwarding->hasConnection(sessionData)) return forwarding->syncActions(sessionData, syncInfo);
  return callPrevLayer<PFN_xrSyncActions>(XrApiLayerType::DataForwarding, "xrSyncActions", session, syncInfo);
}

XrResult XRAPI_CALL XrApiLayerDataForwarding::impl_xrCreateSession(XrInstance instance,
                                                                  const XrSessionCreateInfo* createInfo,
                                                                  XrSession* session) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_SESSION_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(session, "session"));
  return callPrevLayer<PFN_xrCreateSession>(XrApiLayerType::DataForwarding, "xrCreateSession", instance, createInfo,
                                            session);
}

XrResult XRAPI_CALL XrApiLayerDataForwarding::impl_xrLocateHandJointsEXT(XrHandTrackerEXT handTracker,
                                                                        const XrHandJointsLocateInfoEXT* locateInfo,
                                                                        XrHandJointLocationsEXT* locations) {
  DataForwardingService* forwarding = DataForwardingService::instance();
  // A tracker handle comes without a session, so the last connected session decides. An
  // unregistered handle skips the update but still goes down, and the layer below settles the
  // result. The update must come first for this same call to see the new wrist pose.
  if (forwarding->hasConnection() && ObjectRegistry::getInstance()->isHandleRegistered(handTracker)) {
    forwarding->updateHandPose(ObjectRegistry::getInstance()->getPtr(handTracker));
  }
  return callPrevLayer<PFN_xrLocateHandJointsEXT>(XrApiLayerType::DataForwarding, "xrLocateHandJointsEXT",
                                                  handTracker, locateInfo, locations);
}

}  // namespace tessaly
