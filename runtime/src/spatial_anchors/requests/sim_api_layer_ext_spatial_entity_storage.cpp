/*
 * Turns three OpenXR calls, two that save and one that erases, into requests to the anchor store.
 * Each call checks its arguments, resolves its XrSpace handles to anchor uuids, makes a request id
 * and hands the store a completion lambda. The lambda later fills one completion event and pushes
 * it to the instance. XR_SUCCESS from a call therefore means only that the request was handed
 * over; how the work went is in the event. The entry points are static and reach the spaces and
 * storage services through their singletons, so they use no state of the layer object.
 */
#include "spatial_anchors/requests/sim_api_layer_ext_spatial_entity_storage.h"

#include "sim_xr_enum_values.h"
#include "spatial_anchors/requests/sim_anchor_requests.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "spatial_anchors/storage/sim_anchor_storage_service.h"

namespace tessaly {

using namespace anchor_requests;

namespace {
// Both save commands pass this tag to makeRequestId; the erase passes its own.
constexpr std::uint64_t kSaveRequestType = 1000158000ull;
constexpr std::uint64_t kEraseRequestType = 1000158001ull;
}  // namespace

XrApiLayerEXTSpatialEntityStorage::XrApiLayerEXTSpatialEntityStorage(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTSpatialEntityStorage) {
  registerXrApiFunction("xrSaveSpaceQV", &impl_xrSaveSpaceQV, 2);
  registerXrApiFunction("xrEraseSpaceQV", &impl_xrEraseSpaceQV, 2);
  registerXrApiFunction("xrSaveSpaceListQV", &impl_xrSaveSpaceListQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTSpatialEntityStorage::getSupportedExtensions() {
  return {{XR_QV_SPATIAL_ENTITY_STORAGE_EXTENSION_NAME, 1}, {XR_QV_SPATIAL_ENTITY_STORAGE_BATCH_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityStorage::impl_xrSaveSpaceQV(XrSession session,
                                                                          const XrSpaceSaveInfoQV* info,
                                                                          XrAsyncRequestIdQV* requestId) {
  // The lines below dereference info and requestId with no test of their own, so this check has to
  // stay first.
  SIM_CHECK(checkRequest(session, info, XR_TYPE_SPACE_SAVE_INFO_QV, requestId));
  SIM_CHECK(checks::named(info->persistenceMode, "info->persistenceMode"));
  auto sessionData = sessionRecord(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(info->space);
  // A space that gives a nil uuid, or one that isStorable rejects, is refused before an id is
  // made, so requestId stays unwritten and no event follows.
  if (uuid.is_nil() || !isStorable(uuid)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::shared_ptr<XrInstanceData> instance = sessionData->instanceData();
  // The id is made and written for the caller before the store is called, so it is already in
  // place should the completion run before this function returns.
  const std::uint64_t id = makeRequestId(*sessionData, kSaveRequestType);
  *requestId = id;
  // Copied out of info because the lambda may run after the call has returned, when the caller's
  // structure may be gone.
  const XrSpace space = info->space;
  const XrSpaceStorageLocationQV location = info->location;
  // The event carries the store's own result, a failed local write included.
  auto completion = [instance, space, location, uuid](const SaveAnchorsResult& result) {
    XrEventDataSpaceSaveCompleteQV event{};
    event.type = XR_TYPE_EVENT_DATA_SPACE_SAVE_COMPLETE_QV;
    event.requestId = result.requestId;
    event.result = result.result;
    event.space = space;
    event.location = location;
    toXrUuid(uuid, event.uuid);
    pushEvent(instance, event);
  };
  if (location == XR_SPACE_STORAGE_LOCATION_LOCAL_QV) {
    // The store takes a list, so the single anchor goes in as a list of one; the completion reads
    // the id back from the result.
    AnchorStorageService::instance()->saveAnchorsToDisk(sessionData, id, {uuid}, completion);
  } else if (location == XR_SPACE_STORAGE_LOCATION_CLOUD_QV) {
    AnchorStorageService::instance()->saveAnchorsToCloud(sessionData, id, {uuid}, completion);
  } else {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityStorage::impl_xrEraseSpaceQV(XrSession session,
                                                                           const XrSpaceEraseInfoQV* info,
                                                                           XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_SPACE_ERASE_INFO_QV, requestId));
  auto sessionData = sessionRecord(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(info->space);
  // Erase accepts the local location alone: a storable anchor with
  // XR_SPACE_STORAGE_LOCATION_CLOUD_QV ends here, with no request id made.
  if (uuid.is_nil() || !isStorable(uuid) || info->location != XR_SPACE_STORAGE_LOCATION_LOCAL_QV) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const std::uint64_t id = makeRequestId(*sessionData, kEraseRequestType);
  *requestId = id;
  std::shared_ptr<XrInstanceData> instance = sessionData->instanceData();
  const XrSpace space = info->space;
  const XrSpaceStorageLocationQV location = info->location;
  // The event carries the erase's own result, so a failed write is reported.
  AnchorStorageService::instance()->eraseAnchorsFromDisk(
      sessionData, id, {uuid}, [instance, space, location, uuid, id](const EraseAnchorsResult& result) {
        XrEventDataSpaceEraseCompleteQV event{};
        event.type = XR_TYPE_EVENT_DATA_SPACE_ERASE_COMPLETE_QV;
        // Unlike the saves, this completion takes the id from its capture and not from the result.
        event.requestId = id;
        event.result = result.result;
        event.space = space;
        event.location = location;
        toXrUuid(uuid, event.uuid);
        pushEvent(instance, event);
      });
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityStorage::impl_xrSaveSpaceListQV(XrSession session,
                                                                              const XrSpaceListSaveInfoQV* info,
                                                                              XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_SPACE_LIST_SAVE_INFO_QV, requestId));
  // An empty list is an error, not a request that succeeds at once: spaceCount 0 fails even with a
  // valid pointer, and spaceCount 3 fails with a null one.
  if (info->spaceCount == 0 || info->spaces == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto sessionData = sessionRecord(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  std::shared_ptr<XrInstanceData> instance = sessionData->instanceData();
  const std::uint64_t id = makeRequestId(*sessionData, kSaveRequestType);
  *requestId = id;
  std::vector<AnchorUuid> uuids = AnchorSpacesService::instance()->getUUIDsFromSpaces(info->spaces, info->spaceCount);
  // This event names no space, uuid or location, so only the instance is captured. A list of three
  // spaces ends in one event, which the application matches to its call by the request id.
  auto completion = [instance](const SaveAnchorsResult& result) {
    XrEventDataSpaceListSaveCompleteQV event{};
    event.type = XR_TYPE_EVENT_DATA_SPACE_LIST_SAVE_COMPLETE_QV;
    event.requestId = result.requestId;
    event.result = result.result;
    pushEvent(instance, event);
  };
  // Both storing branches move uuids away, so it must not be read after them.
  if (info->location == XR_SPACE_STORAGE_LOCATION_CLOUD_QV) {
    AnchorStorageService::instance()->saveAnchorsToCloud(sessionData, id, std::move(uuids), completion);
  } else if (info->location == XR_SPACE_STORAGE_LOCATION_LOCAL_QV) {
    AnchorStorageService::instance()->saveAnchorsToDisk(sessionData, id, std::move(uuids), completion);
  } else {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
