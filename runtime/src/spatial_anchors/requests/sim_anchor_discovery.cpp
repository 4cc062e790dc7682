/*
 * Runs anchor discovery from the API entry points to the application's retrieval. The layer checks
 * arguments and turns the session handle into its record, AnchorDiscoveryService picks the
 * session's AnchorDiscovery object, and AnchorDiscoveryImpl does the work. Its discoverSpaces
 * hands back a request id at once and queues a task that queries local and cloud storage; found
 * uuids go into AnchorQueryResultsService and events announce them. Its retrieveResults later
 * copies the uuids out under that id and then drops the stored entry.
 */
#include "spatial_anchors/requests/sim_anchor_discovery.h"

#include <future>
#include <vector>

#include "logs/sim_log.h"
#include "sim_service_manager.h"
#include "spatial_anchors/query/sim_anchor_query_results.h"
#include "spatial_anchors/requests/sim_anchor_requests.h"
#include "spatial_anchors/storage/sim_anchor_storage_service.h"
#include "tasks/sim_task_queue.h"

namespace tessaly {

using namespace anchor_requests;

// XR_SUCCESS means only that the request was accepted; the outcome arrives later in events
// carrying the id.
XrResult AnchorDiscoveryImpl::discoverSpaces(const std::shared_ptr<XrSessionData>& session,
                                             const XrSpaceDiscoveryInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  if (requestId == nullptr || info == nullptr || !session) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (info->filterCount != 0 && info->filters == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The id is written before the task is queued, so the application's variable holds it before any
  // event for it is pushed.
  const std::uint64_t id = makeRequestId(*session, XR_TYPE_EVENT_DATA_SPACE_DISCOVERY_RESULTS_AVAILABLE_VEXA);
  *requestId = id;
  // Parsed on the calling thread, because the application's request need only stay valid during
  // this call, while the task may run after it.
  auto filter = AnchorQueryFilter::ConstructFilter(info);
  AnchorQueryResultsService::instance()->watchSession(session);
  // A counted task thread, so no discovery outlives the library.
  TaskService::instance()->addTask([session, filter, id] { discoveryLocalAndCloudQuery(session, filter, id); });
  return XR_SUCCESS;
}

void AnchorDiscoveryImpl::discoveryLocalAndCloudQuery(std::shared_ptr<XrSessionData> session,
                                                      std::shared_ptr<AnchorQueryFilter> filter,
                                                      std::uint64_t requestId) {
  // The promises are shared with the callbacks, so a half may answer on another thread. This frame
  // holds them too, so each wait ends only when its callback calls set_value, which must happen
  // exactly once: a second call would throw.
  auto localDone = std::make_shared<std::promise<void>>();
  auto cloudDone = std::make_shared<std::promise<void>>();
  std::future<void> localSignal = localDone->get_future();
  std::future<void> cloudSignal = cloudDone->get_future();
  std::shared_ptr<XrInstanceData> instance = session->instanceData();
  std::weak_ptr<XrSessionData> weakSession = session;
  // Builds the callback for one half. It captures the session weakly, so a callback does not
  // itself keep the session alive.
  auto half = [instance, weakSession](bool local, std::shared_ptr<std::promise<void>> done) {
    return [instance, weakSession, local, done](const QueryAnchorsResult& result) {
      if (result.result != XR_SUCCESS) {
        if (local) {
          SIM_LOG(Warning, "Discover local anchors failed. Request(%llu) -- Result(%d)",
                  static_cast<unsigned long long>(result.requestId), static_cast<int>(result.result));
        } else {
          SIM_LOG(Info, "Discover cloud anchors failed. Request(%llu) -- Result(%d)",
                  static_cast<unsigned long long>(result.requestId), static_cast<int>(result.result));
        }
      }
      // A half that found nothing, or whose session is no longer live, stores nothing and pushes
      // no results event. If that holds for both halves, retrieval finds no entry for the id.
      auto live = weakSession.lock();
      if (!result.uuids.empty() && isLive(live)) {
        // Stored before the event goes out, so an application that reacts at once finds the entry.
        AnchorQueryResultsService::instance()->addQueryResult(live, result.requestId, result.uuids);
        XrEventDataSpaceDiscoveryResultsAvailableVEXA event{};
        event.type = XR_TYPE_EVENT_DATA_SPACE_DISCOVERY_RESULTS_AVAILABLE_VEXA;
        event.requestId = result.requestId;
        pushEvent(instance, event);
      }
      // Signalled last, and also after a failed query, so results events are pushed before the
      // completion event.
      done->set_value();
    };
  };
  AnchorStorageService* store = AnchorStorageService::instance();
  store->queryAnchorsLocally(session, requestId, filter, half(true, localDone));
  store->queryAnchorsFromCloud(session, requestId, filter, half(false, cloudDone));
  localSignal.wait();
  cloudSignal.wait();
  XrEventDataSpaceDiscoveryCompleteVEXA complete{};
  complete.type = XR_TYPE_EVENT_DATA_SPACE_DISCOVERY_COMPLETE_VEXA;
  complete.requestId = requestId;
  // A failed half is only logged above; the completion carries XR_SUCCESS either way.
  complete.result = XR_SUCCESS;
  pushEventIfLive(session, instance, complete);
}

// Follows the two-call pattern. With 5 uuids stored, capacity 0 or 3 sets the count to 5 and
// returns XR_SUCCESS or XR_ERROR_SIZE_INSUFFICIENT, keeping the entry; capacity 8 fills 5 elements
// and removes it, after which the id is refused unless further results are added.
XrResult AnchorDiscoveryImpl::retrieveResults(const std::shared_ptr<XrSessionData>& session,
                                              XrAsyncRequestIdQV requestId, XrSpaceDiscoveryResultsVEXA* results) {
  if (!session) {
    SIM_LOG(Warning, "Invalid (null) session passed to AnchorDiscoveryImpl::retrieveResults");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (results == nullptr) {
    SIM_LOG(Warning, "Invalid (null) results struct passed to AnchorDiscoveryImpl::retrieveResults");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  AnchorQueryResultsService* stored = AnchorQueryResultsService::instance();
  if (!stored->hasQuery(session, requestId)) {
    SIM_LOG(Warning, "Could not find anchor query results with request ID (%llu)",
            static_cast<unsigned long long>(requestId));
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const std::vector<AnchorUuid> uuids = stored->retrieveByRequestId(session, requestId);
  results->resultCountOutput = static_cast<uint32_t>(uuids.size());
  // Tested before the array pointer, so a count-only call may pass a null array.
  if (results->resultCapacityInput == 0) {
    return XR_SUCCESS;
  }
  if (results->resultCapacityInput < uuids.size()) {
    SIM_LOG(Warning, "AnchorDiscovery::retrieveResults -- Input capacity smaller than required size.");
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (results->results == nullptr) {
    SIM_LOG(Warning, "AnchorDiscovery::retrieveResults -- Results array cannot be null.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    results->results[i].space = spaceForAnchor(session, uuids[i]);
    toXrUuid(uuids[i], results->results[i].uuid);
  }
  // Removed only after the array is filled, so an attempt refused above can be repeated.
  stored->removeQuery(session, requestId);
  return XR_SUCCESS;
}

AnchorDiscoveryService* AnchorDiscoveryService::instance() {
  struct make_shared_enabler : AnchorDiscoveryService {};
  return ServiceManager::getInstance().getService<AnchorDiscoveryService, make_shared_enabler>().get();
}

std::shared_ptr<AnchorDiscovery> AnchorDiscoveryService::createOrGetInstance(
    const std::shared_ptr<XrSessionData>& session) {
  if (!session) {
    return nullptr;
  }
  bool added = false;
  std::shared_ptr<AnchorDiscovery> object;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Indexing inserts an empty pointer for a new session, which the test below fills; later calls
    // share that object until the session is destroyed.
    auto& slot = discoveryInstances_[OrderedWeakPtr<XrSessionData>(session)];
    if (!slot) {
      slot = std::make_shared<AnchorDiscovery>(std::make_shared<AnchorDiscoveryImpl>());
      added = true;
    }
    object = slot;
  }
  // Registered outside mutex_, which onDestroyHandle also takes, so the lock is not held while
  // calling into the session. Only the call that made the entry registers.
  if (added) {
    session->addDestroyObserver(this);
  }
  return object;
}

// Looks up without creating. An unknown session gives an empty pointer, and the weak result leaves
// ownership with the map.
std::weak_ptr<AnchorDiscovery> AnchorDiscoveryService::getDiscoveryInstance(
    const std::shared_ptr<XrSessionData>& session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = discoveryInstances_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == discoveryInstances_.end() ? std::weak_ptr<AnchorDiscovery>() : it->second;
}

void AnchorDiscoveryService::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  discoveryInstances_.erase(OrderedWeakPtr<XrSessionData>(session));
}

std::size_t AnchorDiscoveryService::sessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return discoveryInstances_.size();
}

XrResult AnchorDiscoveryService::discoverSpaces(const std::shared_ptr<XrSessionData>& session,
                                                const XrSpaceDiscoveryInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  auto object = createOrGetInstance(session);
  // No object means a null session; passing null to a temporary implementation lets its own checks
  // refuse the call.
  if (!object) {
    return AnchorDiscoveryImpl().discoverSpaces(nullptr, info, requestId);
  }
  return object->discoverSpaces(session, info, requestId);
}

XrResult AnchorDiscoveryService::retrieveResults(const std::shared_ptr<XrSessionData>& session,
                                                 XrAsyncRequestIdQV requestId, XrSpaceDiscoveryResultsVEXA* results) {
  auto object = createOrGetInstance(session);
  if (!object) {
    return AnchorDiscoveryImpl().retrieveResults(nullptr, requestId, results);
  }
  return object->retrieveResults(session, requestId, results);
}

XrApiLayerEXTSpatialEntityDiscovery::XrApiLayerEXTSpatialEntityDiscovery(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTSpatialEntityDiscovery) {
  registerXrApiFunction("xrDiscoverSpacesVEXA", &impl_xrDiscoverSpacesVEXA, 2);
  registerXrApiFunction("xrRetrieveSpaceDiscoveryResultsVEXA", &impl_xrRetrieveSpaceDiscoveryResultsVEXA, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTSpatialEntityDiscovery::getSupportedExtensions() {
  return {{XR_VEXA_SPATIAL_ENTITY_DISCOVERY_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityDiscovery::impl_xrDiscoverSpacesVEXA(
    XrSession session, const XrSpaceDiscoveryInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_SPACE_DISCOVERY_INFO_VEXA, requestId));
  return AnchorDiscoveryService::instance()->discoverSpaces(sessionRecord(session), info, requestId);
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityDiscovery::impl_xrRetrieveSpaceDiscoveryResultsVEXA(
    XrSession session, XrAsyncRequestIdQV requestId, XrSpaceDiscoveryResultsVEXA* results) {
  SIM_CHECK(checks::handle(session, "session"));
  // A null structure is the service's to refuse, with its own message.
  if (results != nullptr) {
    // The type is checked before the service writes the count and elements through the structure.
    SIM_CHECK(checks::typed(results, XR_TYPE_SPACE_DISCOVERY_RESULTS_VEXA, "results"));
  }
  return AnchorDiscoveryService::instance()->retrieveResults(sessionRecord(session), requestId, results);
}

}  // namespace tessaly
