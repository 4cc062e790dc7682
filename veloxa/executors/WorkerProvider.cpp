/*
 * Lists worker thread ids and keeps the listed workers from finishing deregistration while a
 * caller uses them: the returned guard holds threadsExitMutex_ shared, and removeTid must acquire
 * it exclusively.
 */
#include <veloxa/executors/WorkerProvider.h>

#include <mutex>
#include <shared_mutex>

namespace veloxa {

namespace {
class WorkerKeepAlive : public WorkerProvider::KeepAlive {
 public:
  explicit WorkerKeepAlive(std::shared_lock<SharedMutex> hold) : hold_(std::move(hold)) {}

 private:
  std::shared_lock<SharedMutex> hold_;
};
}  // namespace

WorkerProvider::IdsWithKeepAlive ThreadIdWorkerProvider::collectThreadIds() {
  // Taken before the ids are copied, so a listed worker cannot complete removeTid in between.
  auto keepAlive =
      std::make_unique<WorkerKeepAlive>(std::shared_lock<SharedMutex>(threadsExitMutex_));
  std::shared_lock<SharedMutex> g(osThreadIdsLock_);
  return {std::move(keepAlive), std::vector<std::int32_t>(osThreadIds_.begin(), osThreadIds_.end())};
}

void ThreadIdWorkerProvider::addTid(std::int32_t tid) {
  std::lock_guard<SharedMutex> g(osThreadIdsLock_);
  osThreadIds_.insert(tid);
}

void ThreadIdWorkerProvider::removeTid(std::int32_t tid) {
  {
    // Released before the wait below; holding both would deadlock with a collector that has
    // threadsExitMutex_ and wants the ids.
    std::lock_guard<SharedMutex> g(osThreadIdsLock_);
    osThreadIds_.erase(tid);
  }
  std::lock_guard<SharedMutex> wait(threadsExitMutex_);
}

std::unique_ptr<QueueObserverFactory> QueueObserverFactory::make(const std::string&, std::size_t,
                                                                 WorkerProvider*) {
  return nullptr;
}

}  // namespace veloxa
