#pragma once
// Providers of the operating-system thread ids of a pool's or an event
// base's workers, and the queue-observer hook of the thread pools.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <veloxa/SharedMutex.h>

namespace veloxa {

class WorkerProvider {
 public:
  // While it lives, no listed worker is deregistered.
  class KeepAlive {
   public:
    virtual ~KeepAlive() = default;
  };
  struct IdsWithKeepAlive {
    std::unique_ptr<KeepAlive> guard;
    std::vector<std::int32_t> threadIds;
  };

  virtual ~WorkerProvider() = default;
  virtual IdsWithKeepAlive collectThreadIds() = 0;
};

class ThreadIdWorkerProvider : public WorkerProvider {
 public:
  IdsWithKeepAlive collectThreadIds() override;
  void addTid(std::int32_t tid);
  // Returns only after every keep-alive handed out before the erase is gone.
  void removeTid(std::int32_t tid);

 private:
  std::unordered_set<std::int32_t> osThreadIds_;
  SharedMutex osThreadIdsLock_;
  SharedMutex threadsExitMutex_;
};

class QueueObserverFactory;
// No queue observer exists in this system: the answer is always empty.
class QueueObserverFactory {
 public:
  virtual ~QueueObserverFactory() = default;
  static std::unique_ptr<QueueObserverFactory> make(const std::string& context,
                                                    std::size_t numPriorities,
                                                    WorkerProvider* workerProvider = nullptr);
};

}  // namespace veloxa
