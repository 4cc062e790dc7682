/*
 * Splits a space query into two calls joined by a request id. The first builds a filter, starts a
 * local or cloud query and returns; the query's completion stores the found uuids under the id and
 * queues the events. The second reads those uuids back, turns them into spaces and forgets the
 * query once the caller's array is filled. AnchorQueryResultsService holds what passes between the
 * two.
 */
#include "spatial_anchors/requests/sim_api_layer_ext_spatial_entity_query.h"

#include "logs/sim_log.h"
#include "sim_xr_enum_values.h"
#include "spatial_anchors/query/sim_anchor_query_filter.h"
#include "spatial_anchors/query/sim_anchor_query_results.h"
#include "spatial_anchors/requests/sim_anchor_requests.h"
#include "spatial_anchors/storage/sim_anchor_storage_service.h"

namespace tessaly {

using namespace anchor_requests;

XrApiLayerEXTSpatialEntityQuery::XrApiLayerEXTSpatialEntityQuery(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTSpatialEntityQuery) {
  registerXrApiFunction("xrQuerySpacesQV", &impl_xrQuerySpacesQV, 2);
  registerXrApiFunction("xrRetrieveSpaceQueryResultsQV", &impl_xrRetrieveSpaceQueryResultsQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTSpatialEntityQuery::getSupportedExtensions() {
  return {{XR_QV_SPATIAL_ENTITY_QUERY_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityQuery::impl_xrQuerySpacesQV(XrSession session,
                                                                          const XrSpaceQueryInfoBaseHeaderQV* info,
                                                                          XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checks::handle(session, "session"));
  if (info == nullptr) {
    SIM_LOG(Warning, "xrQuerySpacesQV -- Null queryInfo header provided.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The one query info there is: a load, with optional filters.
  if (info->type != XR_TYPE_SPACE_QUERY_INFO_QV) {
    SIM_LOG(Warning, "xrQuerySpacesQV -- Invalid query info header struct provided.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (requestId == nullptr) {
    SIM_LOG(Warning, "xrQuerySpacesQV -- Null requestId pointer provided.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The cast relies on the type test above: queryAction is read through the full query structure,
  // not the base header.
  SIM_CHECK(checks::named(reinterpret_cast<const XrSpaceQueryInfoQV*>(info)->queryAction, "info->queryAction"));
  auto sessionData = sessionRecord(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  std::shared_ptr<XrInstanceData> instance = sessionData->instanceData();
  // The id is made and handed out before the query starts, because the completion puts it in its
  // events and may run before this call returns.
  const std::uint64_t id = makeRequestId(*sessionData, XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV);
  *requestId = id;
  auto filter = AnchorQueryFilter::ConstructFilter(reinterpret_cast<const XrSpaceQueryInfoQV*>(info));
  const bool local = filter->getLocation() == AnchorQueryLocation::Local;
  // Comes before the query starts, so the session is already watched when the completion adds
  // results for it.
  AnchorQueryResultsService::instance()->watchSession(sessionData);
  // Weak, so that a waiting completion does not keep the session record alive; the instance is
  // held strongly because the events go to it.
  std::weak_ptr<XrSessionData> weakSession = sessionData;
  auto completion = [instance, weakSession, local](const QueryAnchorsResult& result) {
    if (local && result.result != XR_SUCCESS) {
      SIM_LOG(Warning, "Load Anchors from disk failed. Request(%llu) -- Result(%d)",
              static_cast<unsigned long long>(result.requestId), static_cast<int>(result.result));
    }
    // An expired pointer locks to null, which isLive answers with false; isLive also catches a
    // record that something still holds although its handle was destroyed.
    auto session = weakSession.lock();
    if (!isLive(session)) {
      return;  // the session is gone, and its results with it
    }
    // Order matters: the uuids are stored before the event that announces them, or an application
    // reacting to the event could find nothing. A query without matches skips this block and sends
    // the complete event alone.
    if (!result.uuids.empty()) {
      AnchorQueryResultsService::instance()->addQueryResult(session, result.requestId, result.uuids);
      XrEventDataSpaceQueryResultsAvailableQV available{};
      available.type = XR_TYPE_EVENT_DATA_SPACE_QUERY_RESULTS_AVAILABLE_QV;
      available.requestId = result.requestId;
      pushEvent(instance, available);
    }
    XrEventDataSpaceQueryCompleteQV complete{};
    complete.type = XR_TYPE_EVENT_DATA_SPACE_QUERY_COMPLETE_QV;
    complete.requestId = result.requestId;
    // A failed query completes as well, and the application learns of the failure from this field.
    complete.result = result.result;
    pushEvent(instance, complete);
  };
  if (local) {
    AnchorStorageService::instance()->queryAnchorsLocally(sessionData, id, filter, completion);
  } else {
    AnchorStorageService::instance()->queryAnchorsFromCloud(sessionData, id, filter, completion);
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityQuery::impl_xrRetrieveSpaceQueryResultsQV(
    XrSession session, XrAsyncRequestIdQV requestId, XrSpaceQueryResultsQV* results) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(results, XR_TYPE_SPACE_QUERY_RESULTS_QV, "results"));
  auto sessionData = sessionRecord(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  AnchorQueryResultsService* stored = AnchorQueryResultsService::instance();
  const std::vector<AnchorUuid> uuids = stored->retrieveByRequestId(sessionData, requestId);
  // The count is set before the capacity is judged. With 3 uuids stored, capacity 0 returns
  // success and count 3, capacity 2 returns XR_ERROR_SIZE_INSUFFICIENT and count 3, and capacity 3
  // fills the array.
  results->resultCountOutput = static_cast<uint32_t>(uuids.size());
  if (results->resultCapacityInput == 0) {
    return XR_SUCCESS;
  }
  if (results->resultCapacityInput < uuids.size()) {
    SIM_LOG(Warning, "RetrieveSpaceQueryResults -- Input capacity smaller than required size.");
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  // A null array is accepted when there is nothing to write.
  if (results->results == nullptr && !uuids.empty()) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    // If no space can be made, the entry holds XR_NULL_HANDLE beside its uuid and still counts.
    results->results[i].space = spaceForAnchor(sessionData, uuids[i]);
    toXrUuid(uuids[i], results->results[i].uuid);
  }
  results->resultCountOutput = static_cast<uint32_t>(uuids.size());
  // Only a completed hand-out removes the query; the earlier returns leave it stored, so the
  // caller can retry with a larger array.
  stored->removeQuery(sessionData, requestId);
  return XR_SUCCESS;
}

}  // namespace tessaly
