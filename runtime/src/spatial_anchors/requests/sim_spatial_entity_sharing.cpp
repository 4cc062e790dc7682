/*
 * Answers a share request in two halves. The calling thread checks the arguments, hands back a
 * request id and queues a copy of the spaces and groups; the queued task turns them into uuids,
 * calls the sharing client and reports the result under that id. The manager finds or creates the
 * sharing object for the session and forgets it when the session is destroyed. The task holds the
 * session weakly, so a waiting request does not keep it alive.
 */
#include "spatial_anchors/requests/sim_spatial_entity_sharing.h"

#include <vector>

#include "logs/sim_log.h"
#include "sim_service_manager.h"
#include "spatial_anchors/requests/sim_anchor_requests.h"
#include "spatial_anchors/sharing/sim_local_sharing_client.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "tasks/sim_task_queue.h"

namespace tessaly {

using namespace anchor_requests;

namespace {
constexpr std::uint64_t kGroupShareRequestType = 1000290002ull;

// Runs later from the task queue. The first nil uuid ends the checks, and the sharing client is
// then not called, so a bad entry means nothing is shared rather than a part of the list. Failures
// after the first session check still go on to the event and the callback, which carry the same
// result.
void runShareTask(std::uint64_t requestId, std::shared_ptr<std::vector<XrSpace>> spaces,
                  std::shared_ptr<std::vector<XrUuid>> groups, std::weak_ptr<XrSessionData> weakSession,
                  AnchorRequestCallback callback) {
  // A session that ended while the task waited gets neither an event nor a callback.
  if (!isLive(weakSession.lock())) {
    return;
  }
  XrResult result = XR_SUCCESS;
  std::vector<AnchorUuid> anchors;
  std::vector<AnchorUuid> groupUuids;
  for (XrSpace space : *spaces) {
    // The uuid is looked up when the task runs, so an unknown space shows up in the completion
    // event and not in the return value of the request.
    const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(space);
    if (uuid.is_nil()) {
      SIM_LOG(Error, "Attempting to share anchor but the space provided has no matching anchor UUID");
      result = XR_ERROR_VALIDATION_FAILURE;
      break;
    }
    anchors.push_back(uuid);
  }
  if (result == XR_SUCCESS) {
    for (const XrUuid& group : *groups) {
      const AnchorUuid uuid = fromXrUuid(group);
      if (uuid.is_nil()) {
        SIM_LOG(Error, "Attempting to share anchor but the group provided has an invalid UUID");
        result = XR_ERROR_VALIDATION_FAILURE;
        break;
      }
      groupUuids.push_back(uuid);
    }
  }
  if (result == XR_SUCCESS) {
    result = LocalSharingClientService::instance(weakSession.lock())->shareAnchorsWithGroups(anchors, groupUuids);
  }
  XrEventDataShareSpacesCompleteVEXA event{};
  event.type = XR_TYPE_EVENT_DATA_SHARE_SPACES_COMPLETE_VEXA;
  event.requestId = requestId;
  event.result = result;
  // Locked again because the session may have ended during the sharing call. The callback below
  // runs even then.
  if (auto session = weakSession.lock(); isLive(session)) {
    pushEvent(session->instanceData(), event);
  }
  if (callback) {
    callback(result);
  }
}
}  // namespace

// XR_SUCCESS here means that the request was queued; the outcome of the sharing comes later. An
// empty group list passes the checks, while an empty space list does not.
XrResult SpatialEntitySharing::shareAnchors(const std::shared_ptr<XrSessionData>& session,
                                            const XrShareSpacesInfoVEXA* info, XrAsyncRequestIdQV* requestId,
                                            AnchorRequestCallback callback) {
  if (requestId == nullptr || info == nullptr || !session || info->recipientInfo == nullptr ||
      info->recipientInfo->type != XR_TYPE_SHARE_SPACES_RECIPIENT_GROUPS_VEXA || info->spaces == nullptr ||
      info->spaceCount == 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const auto* recipients = reinterpret_cast<const XrShareSpacesRecipientGroupsVEXA*>(info->recipientInfo);
  if (recipients->groupCount != 0 && recipients->groups == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The id is stored for the caller before the task is queued, so the completion event cannot come
  // ahead of it.
  const std::uint64_t id = makeRequestId(*session, kGroupShareRequestType);
  *requestId = id;
  // Both arrays belong to the caller and need not outlive this call, so the task gets its own
  // copies. With a group count of 0 the pointer may be null, and the range is then empty.
  auto spaces = std::make_shared<std::vector<XrSpace>>(info->spaces, info->spaces + info->spaceCount);
  auto groups = std::make_shared<std::vector<XrUuid>>(recipients->groups, recipients->groups + recipients->groupCount);
  TaskService::instance()->addTask(&runShareTask, id, spaces, groups, std::weak_ptr<XrSessionData>(session),
                                   std::move(callback));
  return XR_SUCCESS;
}

void SpatialEntitySharingManager::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  instances_.erase(OrderedWeakPtr<XrSessionData>(session));
}

Expected<std::shared_ptr<SpatialEntitySharing>> SpatialEntitySharingManager::getSpatialEntitySharingInstance(
    const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = instances_.find(OrderedWeakPtr<XrSessionData>(session));
  if (it == instances_.end()) {
    return makeUnexpected(XR_ERROR_HANDLE_INVALID);
  }
  return it->second;
}

// Fails with XR_ERROR_LIMIT_REACHED if the session already has an object. The inner block releases
// the mutex before the last lookup, which locks it again: std::mutex is not recursive, so holding
// it there would deadlock.
Expected<std::shared_ptr<SpatialEntitySharing>> SpatialEntitySharingManager::createSpatialEntitySharingInstance(
    const std::shared_ptr<XrSessionData>& session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const OrderedWeakPtr<XrSessionData> key(session);
    if (instances_.find(key) != instances_.end()) {
      SIM_LOG(Error, "Met Expectation: instances_.find(session) != instances_.end()");
      return makeUnexpected(XR_ERROR_LIMIT_REACHED);
    }
    instances_.emplace(key, std::make_shared<SpatialEntitySharing>());
  }
  if (session) {
    session->addDestroyObserver(this);
  }
  return getSpatialEntitySharingInstance(session);
}

std::size_t SpatialEntitySharingManager::sessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instances_.size();
}

XrResult SpatialEntitySharingManager::shareAnchors(const std::shared_ptr<XrSessionData>& session,
                                                   const XrShareSpacesInfoVEXA* info, XrAsyncRequestIdQV* requestId,
                                                   AnchorRequestCallback callback) {
  if (!session) {
    // An unregistered session has no object to keep; its request fails the checks.
    return SpatialEntitySharing().shareAnchors(nullptr, info, requestId, std::move(callback));
  }
  auto object = getSpatialEntitySharingInstance(session);
  if (!object) {
    object = createSpatialEntitySharingInstance(session);
    if (!object) {
      return object.error();
    }
  }
  // The local shared pointer keeps the object alive through the call, even if onDestroyHandle
  // erases the map entry meanwhile.
  return object.value()->shareAnchors(session, info, requestId, std::move(callback));
}

SpatialEntitySharingService* SpatialEntitySharingService::instance() {
  // The service's constructor is protected; this local subclass has a public one, so code outside
  // the class can construct it.
  struct make_shared_enabler : SpatialEntitySharingService {};
  return ServiceManager::getInstance().getService<SpatialEntitySharingService, make_shared_enabler>().get();
}

XrApiLayerEXTSpatialEntitySharingVEXA::XrApiLayerEXTSpatialEntitySharingVEXA(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTSpatialEntitySharingVEXA) {
  registerXrApiFunction("xrShareSpacesVEXA", &impl_xrShareSpacesVEXA, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTSpatialEntitySharingVEXA::getSupportedExtensions() {
  return {{XR_VEXA_SPATIAL_ENTITY_SHARING_EXTENSION_NAME, 1}, {XR_VEXA_SPATIAL_ENTITY_GROUP_SHARING_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntitySharingVEXA::impl_xrShareSpacesVEXA(XrSession session,
                                                                                  const XrShareSpacesInfoVEXA* info,
                                                                                  XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_SHARE_SPACES_INFO_VEXA, requestId));
  // The empty callback is skipped by the task, so the application learns the outcome from the
  // event.
  return SpatialEntitySharingService::instance()->shareAnchors(sessionRecord(session), info, requestId, {});
}

}  // namespace tessaly
