/*
 * Turns anchor save, erase and query requests into background work that ends in a callback with
 * the request id, a result code and uuids. Disk requests and cloud saves and erases go through
 * runWorker, whose counted threads the destructor waits for; a cloud query goes to TaskService
 * instead. Disk saves and erases meet in rewriteLocalJson, which merges the change into the
 * existing document before replacing the file, while queries bring what they find into the live
 * AnchorService. fileMutex orders file access within the process and workerMutex guards the thread
 * count.
 */
#include "spatial_anchors/storage/sim_anchor_storage_service.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "logs/sim_log.h"
#include "sim_process_end.h"
#include "passthrough/sim_passthrough_manager.h"
#include "kavren_client_library/kavren_client.h"
#include "settings/sim_settings_service.h"
#include "sim_configuration.h"
#include "sim_service_manager.h"
#include "spatial_anchors/serializer/sim_anchor_parser.h"
#include "spatial_anchors/sharing/sim_local_sharing_client.h"
#include "tasks/sim_task_queue.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "spatial_anchors/storage/sim_anchor_file_io.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {
// How long unloading waits for requests in flight.
constexpr std::chrono::seconds kUnloadWait{10};

std::shared_ptr<AnchorDataFormatJson> jsonFormat(nlohmann::json value) {
  auto format = std::make_shared<AnchorDataFormatJson>();
  format->json = std::move(value);
  return format;
}

// Wraps a completion callback so that it runs at most once, whatever path
// (work, failure, thread start refused) reaches it.
template <typename Record>
std::shared_ptr<std::function<void(const Record&)>> once(std::function<void(const Record&)> callback) {
  // The flag sits behind a shared_ptr because std::function copies its target: copies of the
  // wrapper still share one flag.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return std::make_shared<std::function<void(const Record&)>>(
      [fired, callback = std::move(callback)](const Record& record) {
        // exchange returns the previous value, so the first caller gets false and runs the
        // callback, while a second, even on another thread, gets true and does nothing. An empty
        // callback is skipped.
        if (!fired->exchange(true) && callback) callback(record);
      });
}

}  // namespace

AnchorStorageService* AnchorStorageService::instance() {
  // The constructor is protected, so a local derived type gives the service manager something it
  // can construct.
  struct make_shared_enabler : AnchorStorageService {};
  return ServiceManager::getInstance().getService<AnchorStorageService, make_shared_enabler>().get();
}

// Waiting in the destructor body matters: the mutexes and the condition variable that workers use
// are destroyed only after it returns.
AnchorStorageService::~AnchorStorageService() { waitForRequests(); }

void AnchorStorageService::countWorkersOfThisProcess() {
  // A forked child's copy of the count is of the parent's threads, which the
  // child does not have: its own count starts from none.
  if (!process_end::madeHere(workersProcess)) {
    // The caller must hold workerMutex, since the owner and the count have to change together.
    workersProcess = process_end::thisProcess();
    workers = 0;
  }
}

void AnchorStorageService::waitForRequests() {
  std::unique_lock<std::mutex> lock(workerMutex);
  countWorkersOfThisProcess();
  // The wait releases workerMutex, which lets finishing workers lower the count. After ten seconds
  // it gives up and logs how many remain.
  if (!workersDone.wait_for(lock, kUnloadWait, [this] { return workers == 0; })) {
    SIM_LOG(Error, "Anchor requests still running at unload: %d", workers);
  }
}

int AnchorStorageService::workersInFlight() const {
  std::lock_guard<std::mutex> lock(workerMutex);
  // Being const, this cannot reset an inherited count as countWorkersOfThisProcess does, so it
  // reports 0 for one that belongs to another process.
  return process_end::madeHere(workersProcess) ? workers : 0;
}

fs::path AnchorStorageService::anchorFilePath() {
  try {
    return anchor_utils::GetFilePath("app_anchor_data");
  } catch (const std::exception& e) {
    SIM_LOG(Error, "Cannot read \"app_anchor_data\": %s", e.what());
    // The empty path is the failure signal: rewriteLocalJson checks for it and refuses the write.
    return {};
  }
}

void AnchorStorageService::runWorker(std::function<void()> work, std::function<void()> fail) {
  {
    // The request is counted before its thread exists, so a waitForRequests call made right after
    // this one cannot miss it.
    std::lock_guard<std::mutex> lock(workerMutex);
    countWorkersOfThisProcess();
    ++workers;
  }
  // `fail` is copied rather than moved because the code below still needs it when the thread
  // cannot start. The lambda is mutable so that it can clear its own captures.
  auto body = [this, work = std::move(work), fail]() mutable {
    try {
      work();
    } catch (const std::exception& e) {
      SIM_LOG(Error, "Anchor request failed: %s", e.what());
      // If the work threw after it had begun its callback, the flag in once() is already set and
      // this call sends no second answer.
      fail();
    } catch (...) {
      SIM_LOG(Error, "Anchor request failed");
      fail();
    }
    // The request's captures go before the count drops.
    work = nullptr;
    fail = nullptr;
    // The lock is held through notify_all: a waiting destructor must retake the mutex before it
    // can go on, so it cannot destroy the condition variable in the middle of the notification.
    std::lock_guard<std::mutex> lock(workerMutex);
    --workers;
    workersDone.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    SIM_LOG(Error, "Cannot start an anchor request thread: %s", e.what());
    {
      // The body did not run, so its decrement is made here: a count of 2 went to 3 and returns to
      // 2.
      std::lock_guard<std::mutex> lock(workerMutex);
      --workers;
      workersDone.notify_all();
    }
    // Called with workerMutex released, since the callback may call back into this service. Here
    // it runs on the requesting thread, before the request method returns.
    fail();
  }
}

XrResult AnchorStorageService::rewriteLocalJson(const fs::path& file, const std::vector<AnchorUuid>& uuids,
                                                bool erase) {
  if (file.empty()) {
    SIM_LOG(Error, "Cannot write anchor file '%s': \"app_anchor_data\" is not configured", file.c_str());
    return XR_ERROR_RUNTIME_FAILURE;
  }
  std::lock_guard<std::mutex> lock(fileMutex);
  std::error_code ec;
  // The folder must exist before the lock file can be created beside the anchor file. A bare name
  // such as "anchors.json" has no parent path, so "." stands in for it.
  fs::create_directories(file.has_parent_path() ? file.parent_path() : fs::path("."), ec);
  if (ec) {
    SIM_LOG(Error, "Cannot write anchor file '%s': %s", file.c_str(), ec.message().c_str());
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // Other processes saving to the same file wait here, so each read-merge-write
  // sees the whole result of the one before.
  AnchorFileLock fileLock(file);
  if (fileLock.error()) {
    SIM_LOG(Error, "Cannot write anchor file '%s': %s", file.c_str(), fileLock.error()->c_str());
    return XR_ERROR_RUNTIME_FAILURE;
  }

  auto serializer = std::make_unique<AnchorSerializer>(std::make_shared<AnchorParserJson>(), nullptr);
  // Reading happens only once both locks are held; a document read earlier could lack another
  // writer's anchors, and writing it back would drop them.
  AnchorFileRead read = readAnchorJsonFile(file);
  bool keepAside = read.unparsable;
  // A missing file, {} or [] skips this step and leaves the serializer empty, so a first save
  // starts a new document.
  if (!read.unparsable && isUsableAnchorDocument(read.value)) {
    try {
      serializer->deserialize(jsonFormat(std::move(read.value)));
    } catch (const std::exception& e) {
      SIM_LOG(Error, "Failed to parse '%s': %s", file.c_str(), e.what());
      keepAside = true;
      // A throw may come after part of the document was taken in, so a fresh serializer replaces
      // the half-filled one.
      serializer = std::make_unique<AnchorSerializer>(std::make_shared<AnchorParserJson>(), nullptr);
    }
  }

  const AnchorUuid nil{};
  // With A in the file, saving {nil, C} skips nil and adds C to A. If the old file was unreadable,
  // the new document holds C alone. An empty list still rewrites the file.
  for (const auto& uuid : uuids) {
    if (uuid == nil) continue;  // the nil uuid names no anchor
    if (erase) {
      // An erase changes the document only; the live AnchorService is not touched. A save, in
      // contrast, takes the anchor from it.
      serializer->removeAnchor(uuid);
    } else {
      serializer->addAnchor(*AnchorService::instance(), uuid);
    }
  }

  // A file we could not read is kept, not silently replaced.
  if (keepAside) keepUnparsableFileAside(file);

  // The unchecked cast relies on the serializer having been built with AnchorParserJson above.
  const auto document = std::static_pointer_cast<AnchorDataFormatJson>(serializer->serialize());
  // A document that could not be read back is not written; the file stays.
  std::string text;
  try {
    text = printAnchorDocument(document->json);
  } catch (const std::exception& e) {
    SIM_LOG(Error, "Cannot write anchor file '%s': %s", file.c_str(), e.what());
    return XR_ERROR_RUNTIME_FAILURE;
  }
  if (auto failure = writeFileAtomically(file, text)) {
    SIM_LOG(Error, "Cannot write anchor file '%s': %s", file.c_str(), failure->c_str());
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

XrResult AnchorStorageService::saveToLocalJson(const fs::path& file, const std::vector<AnchorUuid>& uuids) {
  return rewriteLocalJson(file, uuids, false);
}

XrResult AnchorStorageService::eraseFromLocalJson(const fs::path& file, const std::vector<AnchorUuid>& uuids) {
  return rewriteLocalJson(file, uuids, true);
}

std::vector<AnchorUuid> AnchorStorageService::queryEnvironmentServer(const std::shared_ptr<AnchorQueryFilter>& filter) {
  const auto anchors = PassthroughService::instance()->getKavrenSpatialAnchors();
  if (!anchors) {
    SIM_LOG(Error, "Failed Expectation: anchors");
    return {};
  }
  // A null filter passes. A filter for another location gets an empty answer, which sends
  // queryLocal on to the files.
  if (filter && filter->getLocation() != AnchorQueryLocation::Local) return {};
  AnchorSerializer serializer(std::make_shared<AnchorParserGrpc>(), filter);
  try {
    return serializer.deserializeManager(std::make_shared<AnchorDataFormatGrpc>(*anchors), *AnchorService::instance());
  } catch (const std::exception& e) {
    SIM_LOG(Error, "Failed to import the environment server's entities: %s", e.what());
    return {};
  }
}

std::vector<AnchorUuid> AnchorStorageService::queryLocalJson(const std::shared_ptr<AnchorQueryFilter>& filter,
                                                             const fs::path& sceneFile, const fs::path& anchorFile) {
  // Only the process-wide mutex is taken, not the file lock: writers swap the file in by rename,
  // so a reader opens either the old or the new one whole.
  std::lock_guard<std::mutex> lock(fileMutex);
  std::vector<AnchorUuid> answer;
  std::set<AnchorUuid> listed;
  for (const fs::path& file : {sceneFile, anchorFile}) {
    AnchorFileRead read = readAnchorJsonFile(file);
    // A missing, unparsable or empty file is passed over, so one bad file does not hide the
    // other's anchors.
    if (!isUsableAnchorDocument(read.value)) continue;
    AnchorSerializer serializer(std::make_shared<AnchorParserJson>(), filter);
    try {
      for (const auto& uuid : serializer.deserializeManager(jsonFormat(std::move(read.value)), *AnchorService::instance())) {
        // An anchor held by both files is listed once.
        if (listed.insert(uuid).second) answer.push_back(uuid);
      }
    } catch (const std::exception& e) {
      // deserializeManager throws before the loop body runs, so a failing file adds nothing to the
      // answer, and uuids from the file before it stay.
      SIM_LOG(Error, "Failed to parse '%s': %s", file.c_str(), e.what());
    }
  }
  return answer;
}

std::vector<AnchorUuid> AnchorStorageService::queryLocal(const std::shared_ptr<AnchorQueryFilter>& filter) {
  std::vector<AnchorUuid> served = queryEnvironmentServer(filter);
  // An empty answer covers a failed import as well as a filter that matched nothing; both fall
  // through to the files.
  if (!served.empty()) return served;
  std::string scene;
  try {
    scene = SettingsService::instance()->getSceneDataFile();
  } catch (const std::exception& e) {
    // The scene path stays empty after this, and the query still goes on to the anchor file.
    SIM_LOG(Error, "Cannot read the scene file setting: %s", e.what());
  }
  return queryLocalJson(filter, scene, anchorFilePath());
}

namespace {
// A save or an erase of the anchor file on the worker: `change` runs there and
// its result completes the request; a worker that cannot take the request
// completes it with XR_ERROR_RUNTIME_FAILURE. Both answers carry the uuids.
template <typename Result, typename Callback, typename Run>
void changeAnchorFile(Run&& runWorker, std::uint64_t requestId, std::vector<AnchorUuid> uuids, Callback callback,
                      std::function<XrResult(const std::vector<AnchorUuid>&)> change) {
  auto done = once<Result>(std::move(callback));
  // Both the work and the failure closure answer with the uuids, so they share one list instead of
  // holding a copy each.
  auto list = std::make_shared<std::vector<AnchorUuid>>(std::move(uuids));
  auto answer = [requestId, done, list](XrResult outcome) {
    Result result;
    result.requestId = requestId;
    result.result = outcome;
    result.uuids = *list;
    (*done)(result);
  };
  // An exception from `change` escapes to runWorker, which then calls the second closure.
  runWorker([answer, list, change] { answer(change(*list)); },
            [answer] { answer(XR_ERROR_RUNTIME_FAILURE); });
}
}  // namespace

void AnchorStorageService::saveAnchorsToDisk(const std::shared_ptr<XrSessionData>&, std::uint64_t requestId,
                                             std::vector<AnchorUuid> uuids, SaveCallback callback) {
  // The path is looked up inside the closure, so it reflects the configuration when the worker
  // runs. The closures hold a plain `this` and depend on the destructor's wait to keep it valid.
  changeAnchorFile<SaveAnchorsResult>(
      [this](auto work, auto fail) { runWorker(std::move(work), std::move(fail)); }, requestId, std::move(uuids),
      std::move(callback), [this](const std::vector<AnchorUuid>& list) { return saveToLocalJson(anchorFilePath(), list); });
}

void AnchorStorageService::eraseAnchorsFromDisk(const std::shared_ptr<XrSessionData>&, std::uint64_t requestId,
                                                std::vector<AnchorUuid> uuids, EraseCallback callback) {
  // Takes the same route as a save and differs in the result type and the erase flag that
  // eraseFromLocalJson sets.
  changeAnchorFile<EraseAnchorsResult>(
      [this](auto work, auto fail) { runWorker(std::move(work), std::move(fail)); }, requestId, std::move(uuids),
      std::move(callback),
      [this](const std::vector<AnchorUuid>& list) { return eraseFromLocalJson(anchorFilePath(), list); });
}

void AnchorStorageService::queryAnchorsLocally(const std::shared_ptr<XrSessionData>&, std::uint64_t requestId,
                                               std::shared_ptr<AnchorQueryFilter> filter, QueryCallback callback) {
  auto done = once<QueryAnchorsResult>(std::move(callback));
  runWorker(
      [this, requestId, done, filter] {
        QueryAnchorsResult result;
        result.requestId = requestId;
        // The result keeps its default XR_SUCCESS, so finding no anchors counts as success.
        // Failure is reported only when an exception escapes queryLocal.
        result.uuids = queryLocal(filter);
        (*done)(result);
      },
      [requestId, done] {
        QueryAnchorsResult result;
        result.requestId = requestId;
        result.result = XR_ERROR_RUNTIME_FAILURE;
        (*done)(result);
      });
}

namespace {
// Anchors returned by a cloud or group query enter the live registry through
// its locked operations.
void importSharedAnchors(const std::vector<LocalSharingClientService::QueryResultAnchor>& found,
                         std::vector<AnchorUuid>& answer) {
  AnchorService* live = AnchorService::instance();
  for (const auto& anchor : found) {
    // The anchor is created first and given its locatable component before the pose is written
    // into that component. Repeated uuids in `found` are repeated in the answer.
    live->createAnchorWithId(anchor.uuid);
    live->addComponentByType(anchor.uuid, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV);
    live->updateComponent<LocatableComponent>(anchor.uuid, [&](LocatableComponent& c) { c.pose = anchor.pose; });
    live->addComponentByType(anchor.uuid, XR_SPACE_COMPONENT_TYPE_SHARABLE_QV);
    live->addComponentByType(anchor.uuid, XR_SPACE_COMPONENT_TYPE_STORABLE_QV);
    answer.push_back(anchor.uuid);
  }
}
}  // namespace

void AnchorStorageService::saveAnchorsToCloud(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                              std::vector<AnchorUuid> uuids, SaveCallback callback) {
  auto done = once<SaveAnchorsResult>(std::move(callback));
  auto list = std::make_shared<std::vector<AnchorUuid>>(std::move(uuids));
  runWorker(
      [session, requestId, done, list] {
        SaveAnchorsResult result;
        result.requestId = requestId;
        // The client is looked up on the worker, and the captured shared_ptr keeps the session
        // record alive until then. Its result code is passed on unchanged.
        result.result = LocalSharingClientService::instance(session)->saveSpaces(*list);
        result.uuids = *list;
        (*done)(result);
      },
      [requestId, done, list] {
        SaveAnchorsResult result;
        result.requestId = requestId;
        result.result = XR_ERROR_RUNTIME_FAILURE;
        result.uuids = *list;
        (*done)(result);
      });
}

void AnchorStorageService::eraseAnchorsFromCloud(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                                 std::vector<AnchorUuid> uuids, EraseCallback callback) {
  auto done = once<EraseAnchorsResult>(std::move(callback));
  auto list = std::make_shared<std::vector<AnchorUuid>>(std::move(uuids));
  runWorker(
      [session, requestId, done, list] {
        EraseAnchorsResult result;
        result.requestId = requestId;
        // As with a cloud save, a throw here leads to the failure closure, which answers with the
        // same uuids.
        result.result = LocalSharingClientService::instance(session)->eraseSpaces(*list);
        result.uuids = *list;
        (*done)(result);
      },
      [requestId, done, list] {
        EraseAnchorsResult result;
        result.requestId = requestId;
        result.result = XR_ERROR_RUNTIME_FAILURE;
        result.uuids = *list;
        (*done)(result);
      });
}

void AnchorStorageService::queryAnchorsFromCloud(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                                 std::shared_ptr<AnchorQueryFilter> filter, QueryCallback callback) {
  auto done = once<QueryAnchorsResult>(std::move(callback));
  auto work = [session, requestId, done, filter] {
    QueryAnchorsResult result;
    result.requestId = requestId;
    // The task must catch its own exceptions: addTask would store one in a future that is
    // discarded below, and the callback would then not be called.
    try {
      LocalSharingClientService* client = LocalSharingClientService::instance(session);
      // A group uuid takes precedence: when one is set, the filter's uuid list is not consulted
      // here.
      if (filter && filter->getInclusionFilter().groupUuid) {
        auto shared = client->getAnchorsSharedWithGroup(*filter->getInclusionFilter().groupUuid);
        if (shared) {
          importSharedAnchors(*shared, result.uuids);
          result.result = XR_SUCCESS;
        } else {
          result.result = shared.error();
        }
      } else {
        std::vector<AnchorUuid> named;
        // Without a filter `named` stays empty, and the client is asked with no uuids.
        if (filter) named.assign(filter->getInclusionFilter().uuids.begin(), filter->getInclusionFilter().uuids.end());
        std::vector<LocalSharingClientService::QueryResultAnchor> found;
        result.result = client->querySpaces(named, found);
        importSharedAnchors(found, result.uuids);
      }
    } catch (const std::exception& e) {
      SIM_LOG(Error, "Anchor request failed: %s", e.what());
      result.result = XR_ERROR_RUNTIME_FAILURE;
      // Uuids gathered before the throw are dropped, so a failed query lists none.
      result.uuids.clear();
    }
    (*done)(result);
  };
  try {
    // Dropping the returned future does not block, as it comes from a packaged_task and not from
    // std::async. This thread is counted by the task queue, not by `workers`, and its closure does
    // not use `this`.
    TaskService::instance()->addTask(std::move(work));
  } catch (const std::exception& e) {
    SIM_LOG(Error, "Cannot queue an anchor request: %s", e.what());
    QueryAnchorsResult result;
    result.requestId = requestId;
    result.result = XR_ERROR_RUNTIME_FAILURE;
    (*done)(result);
  }
}

}  // namespace tessaly
