/*
 * Answers cloud storage, sharing and colocation requests with fixed error codes, so callers get a
 * result at once. Callers obtain the service through instance(), which also hands the session to
 * init(), so binding happens on first use. The binding is a weak reference that init() and
 * isBound() access under bindMutex. The request methods never consult it and answer alike whether
 * bound or not.
 */
#include "spatial_anchors/sharing/sim_local_sharing_client.h"

#include "logs/sim_log.h"
#include "sim_service_manager.h"
#include "spatial_anchors/sim_anchor_spaces.h"

namespace tessaly {

namespace {
void logUnreachable(const std::vector<AnchorUuid>& uuids) {
  std::string list;
  for (const auto& uuid : uuids) list += " " + utils::to_string(uuid);
  SIM_LOG(Info, "Local Sharing Client Library cannot be reached. AnchorIDs: %s. ", list.c_str());
}
}  // namespace

LocalSharingClientService* LocalSharingClientService::instance(const std::shared_ptr<XrSessionData>& session) {
  // The service's constructor is protected; this local subclass has a public default constructor,
  // so template code can build one.
  struct make_shared_enabler : LocalSharingClientService {};
  auto* service = ServiceManager::getInstance().getService<LocalSharingClientService, make_shared_enabler>().get();
  service->init(session);
  return service;
}

void LocalSharingClientService::init(const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard<std::mutex> lock(bindMutex);
  // An expired reference means either never bound or the bound session is gone, so a later session
  // can take over. While session A lives, init(B) changes nothing.
  if (!session_.expired() || !session) {
    return;  // stays bound to its live session, or unbound for an empty one
  }
  session_ = session;
  SIM_LOG(Info, "Local Sharing Client Library is not available. SessionState: %d",
          static_cast<int>(session->getSessionState()));
  // Reached once per binding, because a repeated call with a live session returns above.
  session->addDestroyObserver(this);
}

// Nothing to release: the weak reference expires by itself once the last owner lets the session
// go, and until then isBound() stays true.
void LocalSharingClientService::onDestroyHandle(const std::shared_ptr<XrSessionData>&) {}

bool LocalSharingClientService::isBound() const {
  std::lock_guard<std::mutex> lock(bindMutex);
  return !session_.expired();
}

XrResult LocalSharingClientService::saveSpaces(const std::vector<AnchorUuid>& uuids) {
  logUnreachable(uuids);
  return XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV;
}

// The results vector is left untouched.
XrResult LocalSharingClientService::querySpaces(const std::vector<AnchorUuid>& uuids,
                                                std::vector<QueryResultAnchor>&) {
  logUnreachable(uuids);
  return XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV;
}

XrResult LocalSharingClientService::eraseSpaces(const std::vector<AnchorUuid>& uuids) {
  logUnreachable(uuids);
  return XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV;
}

XrResult LocalSharingClientService::shareSpaces(const std::vector<AnchorUuid>& uuids, const std::vector<XrSpaceUserQV>&) {
  logUnreachable(uuids);
  return XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV;
}

XrResult LocalSharingClientService::shareAnchorsWithGroups(const std::vector<AnchorUuid>&,
                                                           const std::vector<AnchorUuid>&) {
  SIM_LOG(Info, "Local Sharing Client Library is not enabled.");
  return XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV;
}

Expected<std::vector<LocalSharingClientService::QueryResultAnchor>>
LocalSharingClientService::getAnchorsSharedWithGroup(const AnchorUuid&) {
  SIM_LOG(Info, "Local Sharing Client Library is not enabled.");
  return makeUnexpected(XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV);
}

// Colocation calls report an unsupported function, unlike the storage and sharing calls, which
// report disabled cloud storage.
XrResult LocalSharingClientService::startColocationAdvertisement(const AnchorUuid&, const std::vector<std::uint8_t>&) {
  return XR_ERROR_FUNCTION_UNSUPPORTED;
}

XrResult LocalSharingClientService::stopColocationAdvertisement(const AnchorUuid&) {
  return XR_ERROR_FUNCTION_UNSUPPORTED;
}

Expected<std::vector<ColocationSession>> LocalSharingClientService::getColocationSessions() {
  return makeUnexpected(XR_ERROR_FUNCTION_UNSUPPORTED);
}

}  // namespace tessaly
