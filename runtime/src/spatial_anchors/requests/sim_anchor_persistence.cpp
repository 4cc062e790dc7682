/*
 * Turns save and erase calls into work for the anchor storage service. An entry point checks its
 * arguments, resolves the session handle to its record and passes both to the service, which finds
 * or makes the session's object and lets it do the work. That object gathers the anchor uuids and
 * starts a disk request and a cloud request under one shared id. Just the disk callback queues an
 * event, so the cloud outcome never reaches the application.
 */
#include "spatial_anchors/requests/sim_anchor_persistence.h"

#include <vector>

#include "sim_service_manager.h"
#include "spatial_anchors/requests/sim_anchor_requests.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "spatial_anchors/storage/sim_anchor_storage_service.h"

namespace tessaly {

using namespace anchor_requests;

namespace {
// Upper word of a save's request id: with a session counter of 5 the id is (1000259001 << 32) | 5.
// Erases use a different upper word, so a save and an erase cannot share an id even when their low
// words match.
constexpr std::uint64_t kSaveRequestType = 1000259001ull;
constexpr std::uint64_t kEraseRequestType = 1000259003ull;

// The anchor uuids of the spaces, each an anchor with a Storable component;
// false at the first space that is not.
bool storableUuids(const XrSpace* spaces, uint32_t count, std::vector<AnchorUuid>& out) {
  // A count of 0 succeeds without reading spaces, which lets eraseSpaces pass a null array when it
  // is given uuids alone.
  for (uint32_t i = 0; i < count; ++i) {
    const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(spaces[i]);
    if (uuid.is_nil() || !isStorable(uuid)) {
      // Uuids gathered before the failing space stay in out; both callers return at once and drop
      // the vector.
      return false;
    }
    out.push_back(uuid);
  }
  return true;
}
}  // namespace

// All or nothing: a single space that is not a storable anchor refuses the whole list before the
// store is asked for anything.
XrResult AnchorPersistence::saveSpaces(const std::shared_ptr<XrSessionData>& session, const XrSpacesSaveInfoVEXA* info,
                                       XrAsyncRequestIdQV* requestId) {
  if (info == nullptr || requestId == nullptr || !session || info->spaceCount == 0 || info->spaces == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const std::uint64_t id = makeRequestId(*session, kSaveRequestType);
  *requestId = id;
  std::vector<AnchorUuid> uuids;
  if (!storableUuids(info->spaces, info->spaceCount, uuids)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The callback captures this by value, so the instance record that receives the event stays
  // alive until the store has run and released the callback.
  std::shared_ptr<XrInstanceData> instance = session->instanceData();
  AnchorStorageService* store = AnchorStorageService::instance();
  // The event carries the local save's result, a failed write included.
  store->saveAnchorsToDisk(session, id, uuids, [instance](const SaveAnchorsResult& result) {
    XrEventDataSpacesSaveResultVEXA event{};
    event.type = XR_TYPE_EVENT_DATA_SPACES_SAVE_RESULT_VEXA;
    event.requestId = result.requestId;
    event.result = result.result;
    pushEvent(instance, event);
  });
  // Has to come after the disk call, which copies uuids; here the vector is moved away and must
  // not be used again.
  store->saveAnchorsToCloud(session, id, std::move(uuids), [](const SaveAnchorsResult&) {});
  return XR_SUCCESS;
}

XrResult AnchorPersistence::eraseSpaces(const std::shared_ptr<XrSessionData>& session,
                                        const XrSpacesEraseInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  if (info == nullptr || requestId == nullptr || !session) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Spaces and uuids may be mixed freely, but at least one of the two lists must have an entry.
  if (info->spaceCount == 0 && info->uuidCount == 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if ((info->spaceCount != 0 && info->spaces == nullptr) || (info->uuidCount != 0 && info->uuids == nullptr)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::vector<AnchorUuid> uuids;
  if (!storableUuids(info->spaces, info->spaceCount, uuids)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Plain uuids are appended after those of the spaces, without the Storable test and without
  // removing duplicates: 2 spaces and 1 uuid give 3 entries, even if the uuid names one of the two
  // spaces.
  for (uint32_t i = 0; i < info->uuidCount; ++i) {
    uuids.push_back(fromXrUuid(info->uuids[i]));
  }
  // Made after the last check, so a refused erase leaves the caller's requestId untouched.
  const std::uint64_t id = makeRequestId(*session, kEraseRequestType);
  *requestId = id;
  std::shared_ptr<XrInstanceData> instance = session->instanceData();
  AnchorStorageService* store = AnchorStorageService::instance();
  store->eraseAnchorsFromDisk(session, id, uuids, [instance](const EraseAnchorsResult& result) {
    XrEventDataSpacesEraseResultVEXA event{};
    event.type = XR_TYPE_EVENT_DATA_SPACES_ERASE_RESULT_VEXA;
    event.requestId = result.requestId;
    event.result = result.result;
    pushEvent(instance, event);
  });
  store->eraseAnchorsFromCloud(session, id, std::move(uuids), [](const EraseAnchorsResult&) {});
  return XR_SUCCESS;
}

AnchorPersistenceService* AnchorPersistenceService::instance() {
  // The service's constructor is protected; this local derived type gives the service manager
  // something it can construct.
  struct make_shared_enabler : AnchorPersistenceService {};
  return ServiceManager::getInstance().getService<AnchorPersistenceService, make_shared_enabler>().get();
}

std::shared_ptr<AnchorPersistence> AnchorPersistenceService::createOrGetInstance(
    const std::shared_ptr<XrSessionData>& session) {
  if (!session) {
    return nullptr;
  }
  bool added = false;
  std::shared_ptr<AnchorPersistence> object;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts an empty slot for a new session. Lookup and filling happen under one
    // lock, so two threads arriving together get the same object and only one of them sets added.
    auto& slot = persistenceInstances_[OrderedWeakPtr<XrSessionData>(session)];
    if (!slot) {
      slot = std::make_shared<AnchorPersistence>();
      added = true;
    }
    object = slot;
  }
  // Done once per entry and after mutex_ is released: onDestroyHandle takes the same non-recursive
  // mutex, so calling into the session with it held could deadlock if the session notified
  // observers under a lock of its own.
  if (added) {
    session->addDestroyObserver(this);
  }
  return object;
}

std::weak_ptr<AnchorPersistence> AnchorPersistenceService::getPersistenceInstance(
    const std::shared_ptr<XrSessionData>& session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // find, unlike operator[], adds no entry for an unknown session; the caller then gets an empty
  // weak pointer.
  auto it = persistenceInstances_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == persistenceInstances_.end() ? std::weak_ptr<AnchorPersistence>() : it->second;
}

void AnchorPersistenceService::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing a session that has no entry does nothing. A call still running on the object keeps it
  // alive through its own shared pointer.
  persistenceInstances_.erase(OrderedWeakPtr<XrSessionData>(session));
}

std::size_t AnchorPersistenceService::sessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return persistenceInstances_.size();
}

XrResult AnchorPersistenceService::saveSpaces(const std::shared_ptr<XrSessionData>& session,
                                              const XrSpacesSaveInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  // An empty session record yields no object here, and so ends as XR_ERROR_VALIDATION_FAILURE.
  auto object = createOrGetInstance(session);
  return object ? object->saveSpaces(session, info, requestId) : XR_ERROR_VALIDATION_FAILURE;
}

XrResult AnchorPersistenceService::eraseSpaces(const std::shared_ptr<XrSessionData>& session,
                                               const XrSpacesEraseInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  auto object = createOrGetInstance(session);
  return object ? object->eraseSpaces(session, info, requestId) : XR_ERROR_VALIDATION_FAILURE;
}

XrApiLayerEXTSpatialEntityPersistence::XrApiLayerEXTSpatialEntityPersistence(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTSpatialEntityPersistence) {
  registerXrApiFunction("xrSaveSpacesVEXA", &impl_xrSaveSpacesVEXA, 2);
  registerXrApiFunction("xrEraseSpacesVEXA", &impl_xrEraseSpacesVEXA, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTSpatialEntityPersistence::getSupportedExtensions() {
  return {{XR_VEXA_SPATIAL_ENTITY_PERSISTENCE_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityPersistence::impl_xrSaveSpacesVEXA(XrSession session,
                                                                                 const XrSpacesSaveInfoVEXA* info,
                                                                                 XrAsyncRequestIdQV* requestId) {
  // Runs before the info is read; saveSpaces tests the pointers again, which also covers callers
  // that enter through the service.
  SIM_CHECK(checkRequest(session, info, XR_TYPE_SPACES_SAVE_INFO_VEXA, requestId));
  return AnchorPersistenceService::instance()->saveSpaces(sessionRecord(session), info, requestId);
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityPersistence::impl_xrEraseSpacesVEXA(XrSession session,
                                                                                  const XrSpacesEraseInfoVEXA* info,
                                                                                  XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_SPACES_ERASE_INFO_VEXA, requestId));
  return AnchorPersistenceService::instance()->eraseSpaces(sessionRecord(session), info, requestId);
}

}  // namespace tessaly
