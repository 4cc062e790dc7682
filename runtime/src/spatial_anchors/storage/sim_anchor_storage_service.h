#pragma once

// Carries out asynchronous anchor saves, erases and queries. Every request
// returns at once, runs on a worker thread of its own and ends with exactly
// one call of its callback.
//
// Local saves and erases read, merge and rewrite the application's anchor file
// under the service mutex and an advisory lock on "<file>.lock", replacing the
// file atomically. A local query asks the environment server first and reads
// the scene file and then the anchor file only when the server yields nothing.
// Cloud requests have no backend and fail with
// XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV.
//
// Worker threads are counted, in the process that started them (a forked
// child has none of its parent's); the service's destructor waits (bounded)
// for those in flight so none runs after the library is unloaded.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_service.h"
#include "sim_session_data.h"
#include "spatial_anchors/query/sim_anchor_query_filter.h"
#include "spatial_anchors/sim_anchor_manager.h"

namespace tessaly {

struct AnchorRequestResult {
  std::uint64_t requestId = 0;
  XrResult result = XR_SUCCESS;
  std::vector<AnchorUuid> uuids;
};
struct SaveAnchorsResult : AnchorRequestResult {};
struct EraseAnchorsResult : AnchorRequestResult {};
struct QueryAnchorsResult : AnchorRequestResult {};

class AnchorStorageService : public IService {
 public:
  using SaveCallback = std::function<void(const SaveAnchorsResult&)>;
  using EraseCallback = std::function<void(const EraseAnchorsResult&)>;
  using QueryCallback = std::function<void(const QueryAnchorsResult&)>;

  static AnchorStorageService* instance();
  ~AnchorStorageService() override;

  // Waits (bounded) until no request is in flight: their files are written.
  void waitForRequests();

  virtual void saveAnchorsToDisk(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                 std::vector<AnchorUuid> uuids, SaveCallback callback);
  virtual void saveAnchorsToCloud(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                  std::vector<AnchorUuid> uuids, SaveCallback callback);
  virtual void queryAnchorsLocally(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                   std::shared_ptr<AnchorQueryFilter> filter, QueryCallback callback);
  virtual void queryAnchorsFromCloud(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                     std::shared_ptr<AnchorQueryFilter> filter, QueryCallback callback);
  virtual void eraseAnchorsFromDisk(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                    std::vector<AnchorUuid> uuids, EraseCallback callback);
  virtual void eraseAnchorsFromCloud(const std::shared_ptr<XrSessionData>& session, std::uint64_t requestId,
                                     std::vector<AnchorUuid> uuids, EraseCallback callback);

  // The synchronous bodies of the local requests (also used by tests and tools).
  XrResult saveToLocalJson(const std::filesystem::path& file, const std::vector<AnchorUuid>& uuids);
  XrResult eraseFromLocalJson(const std::filesystem::path& file, const std::vector<AnchorUuid>& uuids);
  std::vector<AnchorUuid> queryLocal(const std::shared_ptr<AnchorQueryFilter>& filter);
  std::vector<AnchorUuid> queryLocalJson(const std::shared_ptr<AnchorQueryFilter>& filter,
                                         const std::filesystem::path& sceneFile,
                                         const std::filesystem::path& anchorFile);

  // The anchor file's path, computed afresh: empty when "app_anchor_data" is unset.
  static std::filesystem::path anchorFilePath();

  // Number of worker threads still running.
  int workersInFlight() const;

 protected:
  AnchorStorageService() = default;

 private:
  // Runs `work` on a detached, counted thread; `fail` completes the request
  // when the thread cannot be started or the work throws.
  void runWorker(std::function<void()> work, std::function<void()> fail);
  // Under workerMutex: starts this process's count when the count is another's.
  void countWorkersOfThisProcess();
  XrResult rewriteLocalJson(const std::filesystem::path& file, const std::vector<AnchorUuid>& uuids, bool erase);
  std::vector<AnchorUuid> queryEnvironmentServer(const std::shared_ptr<AnchorQueryFilter>& filter);

  std::mutex fileMutex;
  mutable std::mutex workerMutex;
  std::condition_variable workersDone;
  // Worker threads running, of the process `workersProcess` (see
  // countWorkersOfThisProcess). Under workerMutex.
  int workers = 0;
  int workersProcess = 0;
};

}  // namespace tessaly
