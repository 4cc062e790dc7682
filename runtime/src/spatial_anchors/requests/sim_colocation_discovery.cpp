/*
 * Runs colocation discovery and advertisement for sessions. An entry point checks its arguments
 * and calls the service, whose manager finds or makes the session's ColocationDiscovery and
 * forwards the command to it. Both start commands and the advertisement stop queue a task that
 * talks to the sharing client and reports by event; stopping a discovery just clears a flag the
 * polling task watches, and reports at once. Tasks hold the ColocationDiscovery strongly but the
 * session weakly, so a queued task does not by itself keep its session alive, and its events are
 * dropped once that session has ended.
 */
#include "spatial_anchors/requests/sim_colocation_discovery.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "logs/sim_log.h"
#include "sim_service_manager.h"
#include "spatial_anchors/requests/sim_anchor_requests.h"
#include "spatial_anchors/sharing/sim_local_sharing_client.h"
#include "spatial_anchors/sim_anchor_manager.h"
#include "tasks/sim_task_queue.h"

namespace tessaly {

using namespace anchor_requests;

namespace {
// Each of the four commands passes a tag of its own to makeRequestId.
constexpr std::uint64_t kStartDiscoveryType = 1000571023ull;
constexpr std::uint64_t kStopDiscoveryType = 1000571026ull;
constexpr std::uint64_t kStartAdvertisementType = 1000571020ull;
constexpr std::uint64_t kStopAdvertisementType = 1000571021ull;
// Pause between two polls. runDiscovery cuts it into short sleeps, so a stop need not wait for the
// whole of it.
constexpr auto kPollInterval = std::chrono::milliseconds(500);

// The event goes out only while its session lives.
template <class E>
void pushForSession(const std::weak_ptr<XrSessionData>& weakSession, const E& event) {
  // lock() gives an empty pointer once the session is destroyed, so isLive is asked before the
  // pointer is used. The strong reference then keeps the record in place during the push.
  auto session = weakSession.lock();
  if (isLive(session)) {
    pushEvent(session->instanceData(), event);
  }
}
}  // namespace

// Runs when the last owner lets go. A queued or running task is an owner too, so no task can still
// be in the polling loop at this point.
ColocationDiscovery::~ColocationDiscovery() {
  std::lock_guard<std::mutex> lock(discoveryMutex);
  isDiscovering = false;
}

// Marks the discovery as running and leaves the polling to runDiscovery. XR_SUCCESS means the task
// was queued; callback is called later, from that task, with the final result.
XrResult ColocationDiscovery::startColocationDiscovery(const std::shared_ptr<XrSessionData>& session,
                                                       const XrColocationDiscoveryStartInfoVEXA* info,
                                                       XrAsyncRequestIdQV* requestId, ColocationCallback callback) {
  if (requestId == nullptr || info == nullptr || !session) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(discoveryMutex);
    // Test and set happen under one lock, so of two starts arriving together just one gets
    // through. The other leaves requestId unwritten.
    if (isDiscovering) {
      return XR_COLOCATION_DISCOVERY_ALREADY_DISCOVERING_VEXA;
    }
    id = makeRequestId(*session, kStartDiscoveryType);
    *requestId = id;
    // Must be set before the task is queued: runDiscovery loops only while the flag is true and
    // would otherwise end without a single poll.
    isDiscovering = true;
  }
  std::shared_ptr<XrInstanceData> instance = session->instanceData();
  // self keeps this object alive until the task is done, even if the manager drops it meanwhile.
  // The weak session lets the task notice that the session has ended.
  TaskService::instance()->addTask([self = shared_from_this(), weak = std::weak_ptr<XrSessionData>(session), instance,
                                    id, callback = std::move(callback)] { self->runDiscovery(weak, instance, id, callback); });
  return XR_SUCCESS;
}

// Task body: announces the start, polls until a stop, an error or the end of the session, then
// sends the completion event and calls callback. If a stop arrives before the task begins, the
// loop body is skipped and a live session still gets both events, each with XR_SUCCESS.
void ColocationDiscovery::runDiscovery(std::weak_ptr<XrSessionData> session, std::shared_ptr<XrInstanceData> instance,
                                       std::uint64_t requestId, ColocationCallback callback) {
  XrEventDataStartColocationDiscoveryCompleteVEXA started{};
  started.type = XR_TYPE_EVENT_DATA_START_COLOCATION_DISCOVERY_COMPLETE_VEXA;
  started.discoveryRequestId = requestId;
  started.result = XR_SUCCESS;
  pushForSession(session, started);
  XrResult result = XR_SUCCESS;
  while (isDiscovering) {
    if (!isLive(session.lock())) {
      // The session is gone: the discovery ends, so nothing stays marked as running.
      result = XR_ERROR_RUNTIME_UNAVAILABLE;
      std::lock_guard<std::mutex> lock(discoveryMutex);
      isDiscovering = false;
      break;
    }
    result = PerformDiscoveryQuery(requestId, session, instance);
    // OpenXR errors are negative, so zero and positive success codes keep the loop going. Clearing
    // the flag on an error lets a later start be accepted.
    if (result < 0) {
      std::lock_guard<std::mutex> lock(discoveryMutex);
      isDiscovering = false;
      break;
    }
    // The flag is read again after each 10 ms sleep: a stop 120 ms into the wait ends the loop at
    // about 130 ms, not at 500.
    const auto until = std::chrono::steady_clock::now() + kPollInterval;
    while (isDiscovering && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  XrEventDataColocationDiscoveryCompleteVEXA complete{};
  complete.type = XR_TYPE_EVENT_DATA_COLOCATION_DISCOVERY_COMPLETE_VEXA;
  complete.discoveryRequestId = requestId;
  complete.result = result;
  // Does nothing for a session that has ended, so the error set in the loop for that case reaches
  // callback alone.
  pushForSession(session, complete);
  if (callback) {
    callback(result);
  }
}

// Keeps no record of earlier polls: an advertisement the client returns in three polls is reported
// in three events, all with the same discoveryRequestId. A client error is returned unchanged and
// makes runDiscovery end.
XrResult ColocationDiscovery::PerformDiscoveryQuery(std::uint64_t requestId,
                                                    const std::weak_ptr<XrSessionData>& session,
                                                    const std::shared_ptr<XrInstanceData>& instance) {
  auto found = LocalSharingClientService::instance(session.lock())->getColocationSessions();
  if (!found) {
    return found.error();
  }
  for (const ColocationSession& advertisement : found.value()) {
    XrEventDataColocationDiscoveryResultVEXA event{};
    event.type = XR_TYPE_EVENT_DATA_COLOCATION_DISCOVERY_RESULT_VEXA;
    event.discoveryRequestId = requestId;
    toXrUuid(advertisement.uuid, event.advertisementUuid);
    // Metadata longer than the event's buffer is cut: one byte over the limit loses its last byte,
    // and bufferSize equals the limit. Shorter metadata leaves the rest of the buffer zero,
    // because event was value-initialized.
    event.bufferSize = static_cast<uint32_t>(
        std::min<std::size_t>(advertisement.metadata.size(), XR_MAX_COLOCATION_DISCOVERY_BUFFER_SIZE_VEXA));
    std::copy_n(advertisement.metadata.begin(), event.bufferSize, event.buffer);
    // Asked again for each event, since the session may end while the list is being worked
    // through.
    if (isLive(session.lock())) {
      pushEvent(instance, event);
    }
  }
  return XR_SUCCESS;
}

// Works on the calling thread: the stop event is pushed and callback called before it returns. It
// does not wait for runDiscovery, whose own completion event may come before or after the stop
// event.
XrResult ColocationDiscovery::stopColocationDiscovery(const std::shared_ptr<XrSessionData>& session,
                                                      const XrColocationDiscoveryStopInfoVEXA* info,
                                                      XrAsyncRequestIdQV* requestId, ColocationCallback callback) {
  // A stop with no discovery running is an error, not a silent success.
  if (requestId == nullptr || info == nullptr || !session || !isDiscovering) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  {
    std::lock_guard<std::mutex> lock(discoveryMutex);
    isDiscovering = false;
  }
  const std::uint64_t id = makeRequestId(*session, kStopDiscoveryType);
  *requestId = id;
  XrEventDataStopColocationDiscoveryCompleteVEXA event{};
  event.type = XR_TYPE_EVENT_DATA_STOP_COLOCATION_DISCOVERY_COMPLETE_VEXA;
  event.requestId = id;
  event.result = XR_SUCCESS;
  pushEvent(session->instanceData(), event);
  if (callback) {
    callback(XR_SUCCESS);
  }
  return XR_SUCCESS;
}

XrResult ColocationDiscovery::startColocationAdvertisement(const std::shared_ptr<XrSessionData>& session,
                                                           const XrColocationAdvertisementStartInfoVEXA* info,
                                                           XrAsyncRequestIdQV* requestId, ColocationCallback callback) {
  if (requestId == nullptr || info == nullptr || !session) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // An empty advertisement is allowed: bufferSize 0 passes with a null buffer, while bufferSize 4
  // with a null buffer fails, as does a size above the limit.
  if (info->bufferSize > XR_MAX_COLOCATION_DISCOVERY_BUFFER_SIZE_VEXA ||
      (info->bufferSize != 0 && info->buffer == nullptr)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Held to the end of the function, addTask included. The task locks the same non-recursive
  // mutex, so it has to run on another thread, and it cannot read the uuid before this command is
  // done.
  std::lock_guard<std::mutex> lock(advertisementMutex);
  if (!advertisementUuid.is_nil()) {
    return XR_COLOCATION_DISCOVERY_ALREADY_ADVERTISING_VEXA;
  }
  const std::uint64_t id = makeRequestId(*session, kStartAdvertisementType);
  *requestId = id;
  // A non-nil uuid marks the advertisement as taken before the client has been asked, so a second
  // start is turned away while the first is still queued.
  advertisementUuid = makeRandomAnchorUuid();
  // The task may run after this call has returned, so it gets its own copy of the caller's bytes.
  // A null buffer with size 0 gives an empty vector.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(info->buffer, info->buffer + info->bufferSize);
  TaskService::instance()->addTask([self = shared_from_this(), weak = std::weak_ptr<XrSessionData>(session), bytes, id,
                                    callback = std::move(callback)] {
    self->runStartAdvertisement(weak, bytes, id, callback);
  });
  return XR_SUCCESS;
}

void ColocationDiscovery::runStartAdvertisement(std::weak_ptr<XrSessionData> session,
                                                std::shared_ptr<std::vector<std::uint8_t>> bytes,
                                                std::uint64_t requestId, ColocationCallback callback) {
  // The uuid is read and cleared under the same lock the commands hold.
  std::unique_lock<std::mutex> lock(advertisementMutex);
  const AnchorUuid uuid = advertisementUuid;
  // The client is called without the lock, so other advertisement commands are not held up for as
  // long as it takes.
  lock.unlock();
  const XrResult result = LocalSharingClientService::instance(session.lock())->startColocationAdvertisement(uuid, *bytes);
  XrEventDataStartColocationAdvertisementCompleteVEXA event{};
  event.type = XR_TYPE_EVENT_DATA_START_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA;
  event.advertisementRequestId = requestId;
  event.result = result;
  lock.lock();
  // A refused start gives the uuid back, which makes a new start possible.
  if (result < 0) {
    advertisementUuid = AnchorUuid{};
  }
  // Read after the clearing above, so the event of a failed start carries a nil uuid.
  toXrUuid(advertisementUuid, event.advertisementUuid);
  lock.unlock();
  pushForSession(session, event);
  if (callback) {
    callback(result);
  }
}

XrResult ColocationDiscovery::stopColocationAdvertisement(const std::shared_ptr<XrSessionData>& session,
                                                          const XrColocationAdvertisementStopInfoVEXA* info,
                                                          XrAsyncRequestIdQV* requestId, ColocationCallback callback) {
  if (requestId == nullptr || info == nullptr || !session) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::lock_guard<std::mutex> lock(advertisementMutex);
  if (advertisementUuid.is_nil()) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const std::uint64_t id = makeRequestId(*session, kStopAdvertisementType);
  *requestId = id;
  // advertisementUuid stays set until the task clears it, so a start issued in between is still
  // answered with XR_COLOCATION_DISCOVERY_ALREADY_ADVERTISING_VEXA.
  TaskService::instance()->addTask([self = shared_from_this(), weak = std::weak_ptr<XrSessionData>(session), id,
                                    callback = std::move(callback)] { self->runStopAdvertisement(weak, id, callback); });
  return XR_SUCCESS;
}

void ColocationDiscovery::runStopAdvertisement(std::weak_ptr<XrSessionData> session, std::uint64_t requestId,
                                               ColocationCallback callback) {
  std::unique_lock<std::mutex> lock(advertisementMutex);
  const AnchorUuid uuid = advertisementUuid;
  lock.unlock();
  const XrResult result = LocalSharingClientService::instance(session.lock())->stopColocationAdvertisement(uuid);
  lock.lock();
  // Cleared whatever the client answered, so a new advertisement can be started even after a
  // failed stop; the failure shows in the result of both events below.
  advertisementUuid = AnchorUuid{};
  lock.unlock();
  XrEventDataStopColocationAdvertisementCompleteVEXA stopped{};
  stopped.type = XR_TYPE_EVENT_DATA_STOP_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA;
  stopped.requestId = requestId;
  stopped.result = result;
  XrEventDataColocationAdvertisementCompleteVEXA ended{};
  ended.type = XR_TYPE_EVENT_DATA_COLOCATION_ADVERTISEMENT_COMPLETE_VEXA;
  ended.advertisementRequestId = requestId;
  ended.result = result;
  pushForSession(session, stopped);
  pushForSession(session, ended);
  if (callback) {
    callback(result);
  }
}

// Reached through the observer set in createColocationDiscoveryInstance. It does not stop a
// polling task itself: that task leaves its loop when it finds the session no longer live.
void ColocationDiscoveryManager::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  std::shared_ptr<ColocationDiscovery> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = instances_.find(OrderedWeakPtr<XrSessionData>(session));
    if (it == instances_.end()) return;
    dropped = std::move(it->second);
    instances_.erase(it);
  }
  // Released outside the lock; a running task keeps its own share.
}

// Gives a weak pointer so that ownership stays with the map. An unknown session yields an empty
// one, so callers have to lock and test the result.
std::weak_ptr<ColocationDiscovery> ColocationDiscoveryManager::getColocationDiscoveryInstance(
    const std::shared_ptr<XrSessionData>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = instances_.find(OrderedWeakPtr<XrSessionData>(session));
  return it == instances_.end() ? std::weak_ptr<ColocationDiscovery>() : it->second;
}

// Allows one object per session: a second call for the same session returns XR_ERROR_LIMIT_REACHED
// and does not register the observer again.
XrResult ColocationDiscoveryManager::createColocationDiscoveryInstance(const std::shared_ptr<XrSessionData>& session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const OrderedWeakPtr<XrSessionData> key(session);
    if (instances_.find(key) != instances_.end()) {
      SIM_LOG(Error, "Met Expectation: instances_.find(session) != instances_.end()");
      return XR_ERROR_LIMIT_REACHED;
    }
    instances_.emplace(key, std::make_shared<ColocationDiscovery>());
  }
  // Done after mutex_ is released, because onDestroyHandle takes the same mutex and session code
  // should not be entered while it is held.
  session->addDestroyObserver(this);
  return XR_SUCCESS;
}

std::shared_ptr<ColocationDiscovery> ColocationDiscoveryManager::createOrGetInstance(
    const std::shared_ptr<XrSessionData>& session) {
  // An empty record still gets an object, so the command is forwarded and then fails on that
  // object's own session test with XR_ERROR_VALIDATION_FAILURE.
  if (!session) {
    return std::make_shared<ColocationDiscovery>();
  }
  if (auto existing = getColocationDiscoveryInstance(session).lock()) {
    return existing;
  }
  const XrResult created = createColocationDiscoveryInstance(session);
  if (XR_FAILED(created)) {
    SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(createResult)");
    return nullptr;
  }
  // Looked up again because the create call returns only a status. If the session ended in
  // between, the entry may be gone and nullptr is returned.
  auto instance = getColocationDiscoveryInstance(session).lock();
  if (!instance) {
    SIM_LOG(Error, "Unexpected Failure: !instance.expired()");
  }
  return instance;
}

std::size_t ColocationDiscoveryManager::sessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instances_.size();
}

// Defines a manager method that finds the session's object and calls the method of the same name
// on it. Without an object the command fails and callback is not called. The object is used
// through a strong pointer after mutex_ is released, so commands of different sessions do not wait
// for each other there.
#define TESSALY_COLOCATION_FORWARD(name, Info)                                                                   \
  XrResult ColocationDiscoveryManager::name(const std::shared_ptr<XrSessionData>& session, const Info* info,      \
                                            XrAsyncRequestIdQV* requestId, ColocationCallback callback) {        \
    auto object = createOrGetInstance(session);                                                                  \
    return object ? object->name(session, info, requestId, std::move(callback)) : XR_ERROR_VALIDATION_FAILURE; \
  }
TESSALY_COLOCATION_FORWARD(startColocationDiscovery, XrColocationDiscoveryStartInfoVEXA)
TESSALY_COLOCATION_FORWARD(stopColocationDiscovery, XrColocationDiscoveryStopInfoVEXA)
TESSALY_COLOCATION_FORWARD(startColocationAdvertisement, XrColocationAdvertisementStartInfoVEXA)
TESSALY_COLOCATION_FORWARD(stopColocationAdvertisement, XrColocationAdvertisementStopInfoVEXA)
#undef TESSALY_COLOCATION_FORWARD

ColocationDiscoveryService* ColocationDiscoveryService::instance() {
  // The service's constructor is protected; this derived struct has a public one, so the service
  // manager can build the object through it.
  struct make_shared_enabler : ColocationDiscoveryService {};
  return ServiceManager::getInstance().getService<ColocationDiscoveryService, make_shared_enabler>().get();
}

XrApiLayerEXTColocationDiscovery::XrApiLayerEXTColocationDiscovery(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTColocationDiscovery) {
  registerXrApiFunction("xrStartColocationDiscoveryVEXA", &impl_xrStartColocationDiscoveryVEXA, 2);
  registerXrApiFunction("xrStopColocationDiscoveryVEXA", &impl_xrStopColocationDiscoveryVEXA, 2);
  registerXrApiFunction("xrStartColocationAdvertisementVEXA", &impl_xrStartColocationAdvertisementVEXA, 2);
  registerXrApiFunction("xrStopColocationAdvertisementVEXA", &impl_xrStopColocationAdvertisementVEXA, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTColocationDiscovery::getSupportedExtensions() {
  return {{XR_VEXA_COLOCATION_DISCOVERY_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTColocationDiscovery::impl_xrStartColocationDiscoveryVEXA(
    XrSession session, const XrColocationDiscoveryStartInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_COLOCATION_DISCOVERY_START_INFO_VEXA, requestId));
  // The last argument is an empty callback, which the tasks test for and skip, so the application
  // learns the outcome from events.
  return ColocationDiscoveryService::instance()->startColocationDiscovery(sessionRecord(session), info, requestId, {});
}

XrResult XRAPI_CALL XrApiLayerEXTColocationDiscovery::impl_xrStopColocationDiscoveryVEXA(
    XrSession session, const XrColocationDiscoveryStopInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_COLOCATION_DISCOVERY_STOP_INFO_VEXA, requestId));
  return ColocationDiscoveryService::instance()->stopColocationDiscovery(sessionRecord(session), info, requestId, {});
}

XrResult XRAPI_CALL XrApiLayerEXTColocationDiscovery::impl_xrStartColocationAdvertisementVEXA(
    XrSession session, const XrColocationAdvertisementStartInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_COLOCATION_ADVERTISEMENT_START_INFO_VEXA, requestId));
  return ColocationDiscoveryService::instance()->startColocationAdvertisement(sessionRecord(session), info, requestId,
                                                                             {});
}

XrResult XRAPI_CALL XrApiLayerEXTColocationDiscovery::impl_xrStopColocationAdvertisementVEXA(
    XrSession session, const XrColocationAdvertisementStopInfoVEXA* info, XrAsyncRequestIdQV* requestId) {
  SIM_CHECK(checkRequest(session, info, XR_TYPE_COLOCATION_ADVERTISEMENT_STOP_INFO_VEXA, requestId));
  return ColocationDiscoveryService::instance()->stopColocationAdvertisement(sessionRecord(session), info, requestId,
                                                                            {});
}

}  // namespace tessaly
