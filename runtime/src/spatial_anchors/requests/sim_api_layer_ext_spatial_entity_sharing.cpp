/*
 * Shares anchors with users and manages the handles that stand for those users. A share call
 * resolves its spaces to uuids, queues a task and returns; the task saves the anchors, shares them
 * and reports through one event. A user handle lives in two places, the object registry and
 * UserService, and the destroy and id calls succeed only while both know it. Creation therefore
 * has to register the new handle with the service as well.
 */
#include "spatial_anchors/requests/sim_api_layer_ext_spatial_entity_sharing.h"

#include "logs/sim_log.h"
#include "sim_handle_impl.h"
#include "sim_space_user_data.h"
#include "sim_xr_checks.h"
#include "spatial_anchors/requests/sim_anchor_requests.h"
#include "spatial_anchors/sharing/sim_local_sharing_client.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "spatial_anchors/sim_user_service.h"
#include "tasks/sim_task_queue.h"

namespace tessaly {

using namespace anchor_requests;

namespace {
using SpaceUserHandles = XrHandleImpl<XrSpaceUserQV, XrSpaceUserQVData>;
// Upper word of each share request's id; the session's counter fills the lower 32 bits.
constexpr std::uint64_t kShareRequestType = 1000169001ull;
}  // namespace

XrApiLayerEXTSpatialEntitySharing::XrApiLayerEXTSpatialEntitySharing(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTSpatialEntitySharing) {
  registerXrApiFunction("xrShareSpacesQV", &impl_xrShareSpacesQV, 2);
  registerXrApiFunction("xrCreateSpaceUserQV", &impl_xrCreateSpaceUserQV, 2);
  registerXrApiFunction("xrDestroySpaceUserQV", &impl_xrDestroySpaceUserQV, 2);
  registerXrApiFunction("xrGetSpaceUserIdQV", &impl_xrGetSpaceUserIdQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTSpatialEntitySharing::getSupportedExtensions() {
  // One layer offers both extensions, so the share call and the user handle calls come together.
  return {{XR_QV_SPATIAL_ENTITY_SHARING_EXTENSION_NAME, 1}, {XR_QV_SPATIAL_ENTITY_USER_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntitySharing::impl_xrShareSpacesQV(XrSession session,
                                                                            const XrSpaceShareInfoQV* info,
                                                                            XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_SPACE_SHARE_INFO_QV, requestId));
  auto sessionData = sessionRecord(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // A null array is refused only when its count is not zero; a share with no spaces or no users
  // still goes through to the task.
  if ((info->spaceCount != 0 && info->spaces == nullptr) || (info->userCount != 0 && info->users == nullptr)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::shared_ptr<XrInstanceData> instance = sessionData->instanceData();
  const std::uint64_t id = makeRequestId(*sessionData, kShareRequestType);
  *requestId = id;
  // Spaces are resolved and users copied before returning, because the caller's arrays need not
  // outlive this call and the task runs on its own copies.
  std::vector<AnchorUuid> uuids;
  for (uint32_t i = 0; i < info->spaceCount; ++i) {
    uuids.push_back(AnchorSpacesService::instance()->getUUIDFromSpace(info->spaces[i]));
  }
  // With a userCount of 0 both ends of the range are equal, so a null users pointer gives an empty
  // vector.
  std::vector<XrSpaceUserQV> users(info->users, info->users + info->userCount);
  // The task gets strong references, so both records outlive the wait in the queue even if the
  // application destroys the session meanwhile.
  TaskService::instance()->addTask(&shareAsync, instance, sessionData, id, std::move(uuids), std::move(users));
  return XR_SUCCESS;
}

// The save comes first, but its failure is just logged: sharing is attempted anyway, and the event
// carries the share's result alone.
void XrApiLayerEXTSpatialEntitySharing::shareAsync(std::shared_ptr<XrInstanceData> instance,
                                                   std::shared_ptr<XrSessionData> session, std::uint64_t requestId,
                                                   std::vector<AnchorUuid> uuids, std::vector<XrSpaceUserQV> users) {
  const XrResult saved = LocalSharingClientService::instance(session)->saveSpaces(uuids);
  // Negative XrResult values are errors; zero and positive ones are forms of success and log
  // nothing.
  if (saved < 0) {
    SIM_LOG(Warning, "Failed to save spatial anchors during share call. Error Code: %d", static_cast<int>(saved));
  }
  const XrResult shared = LocalSharingClientService::instance(session)->shareSpaces(uuids, users);
  XrEventDataSpaceShareCompleteQV event{};
  event.type = XR_TYPE_EVENT_DATA_SPACE_SHARE_COMPLETE_QV;
  event.requestId = requestId;
  event.result = shared;
  // Holding the session pointer does not mean the session is still registered, so liveness is
  // tested at this point and the event is dropped for a destroyed session.
  pushEventIfLive(session, instance, event);
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntitySharing::impl_xrCreateSpaceUserQV(XrSession session,
                                                                                const XrSpaceUserCreateInfoQV* info,
                                                                                XrSpaceUserQV* user) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(info, XR_TYPE_SPACE_USER_CREATE_INFO_QV, "info"));
  SIM_CHECK(checks::notNull(user, "user"));
  // A user id of 0 is refused before a handle is made.
  if (info->userId == 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  // The handle is made in a local, so the caller's variable is written only on success.
  XrSpaceUserQV created = XR_NULL_HANDLE;
  const XrResult result = SpaceUserHandles::createHandle(created, sessionData, info);
  if (result == XR_SUCCESS) {
    // Without this step the handle would exist, yet xrGetSpaceUserIdQV and xrDestroySpaceUserQV
    // would answer XR_ERROR_HANDLE_INVALID for it.
    UserService::instance()->setUser(sessionData, ObjectRegistry::getInstance()->getPtr(created));
    *user = created;
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntitySharing::impl_xrDestroySpaceUserQV(XrSpaceUserQV user) {
  auto record = ObjectRegistry::getInstance()->getPtr(user);
  if (record == nullptr) {
    return SpaceUserHandles::destroyHandle(user);  // logs and answers XR_ERROR_HANDLE_INVALID
  }
  auto session = record->sessionData();
  // The usual path: a user the service knows is taken out through removeUser, and destroyHandle is
  // not called here.
  if (session && UserService::instance()->hasUser(session, record)) {
    UserService::instance()->removeUser(session, record);
    return XR_SUCCESS;
  }
  // Reached when the session record is gone or the service does not list the user. The leftover
  // handle is destroyed, but the caller is still told that it was invalid.
  SpaceUserHandles::destroyHandle(user);
  return XR_ERROR_HANDLE_INVALID;
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntitySharing::impl_xrGetSpaceUserIdQV(XrSpaceUserQV user,
                                                                               XrSpaceUserIdQV* userId) {
  // The handle is judged before the output pointer, so a call with both null reports the handle.
  if (user == XR_NULL_HANDLE) {
    SIM_LOG(Error, "%s should not be XR_NULL_HANDLE", "user");
    return XR_ERROR_HANDLE_INVALID;
  }
  SIM_CHECK(checks::notNull(userId, "userId"));
  auto record = ObjectRegistry::getInstance()->getPtr(user);
  if (record == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  *userId = record->getThisUserID();
  auto session = record->sessionData();
  // Having a record is not enough: the session must still be reachable and UserService must list
  // the user.
  return session && UserService::instance()->hasUser(session, record) ? XR_SUCCESS : XR_ERROR_HANDLE_INVALID;
}

}  // namespace tessaly
