#pragma once
// The thread pool: workers take tasks from one unbounded queue and sleep on
// a last-in-first-out semaphore, so long-idle workers are the ones that time
// out. Workers are stopped by empty "poison" tasks in the same queue.
#include <atomic>
#include <utility>

#include <veloxa/concurrency/UnboundedQueue.h>
#include <veloxa/executors/ThreadPoolExecutor.h>
#include <veloxa/executors/WorkerProvider.h>
#include <veloxa/executors/task_queue/BlockingQueue.h>

DECLARE_bool(dynamic_cputhreadpoolexecutor);

namespace veloxa {

class CPUThreadPoolExecutor : public ThreadPoolExecutor {
 public:
  // A task and what a queue observer asked to carry with it (none here).
  struct CPUTask : Task {
    using Task::Task;
    std::intptr_t queueObserverPayload{0};
  };

  // Whether blocking calls on the pool's threads are forbidden or tracked.
  struct Options {
    enum class Blocking { prohibit = 0, allow = 1 };
    Options() : blocking(Blocking::allow) {}
    explicit Options(Blocking b) : blocking(b) {}
    Blocking blocking;
  };

  // With dynamic_cputhreadpoolexecutor (the default) threads start as tasks
  // arrive; otherwise all start now and never time out.
  explicit CPUThreadPoolExecutor(
      std::size_t numThreads,
      std::shared_ptr<ThreadFactory> factory = std::make_shared<NamedThreadFactory>("CPUThreadPool"),
      Options options = Options());
  CPUThreadPoolExecutor(std::pair<std::size_t, std::size_t> maxAndMinThreads,
                        std::shared_ptr<ThreadFactory> factory, Options options = Options());
  ~CPUThreadPoolExecutor() override;

  void add(Function<void()> func) override;
  void add(Function<void()> func, std::chrono::milliseconds expiration,
           Function<void()> expireCallback) override;
  void addWithPriority(Function<void()> func, std::int8_t priority) override;
  void add(Function<void()> func, std::int8_t priority, std::chrono::milliseconds expiration,
           Function<void()> expireCallback);
  std::uint8_t getNumPriorities() const override { return 1; }
  // Operating-system ids of the live workers.
  WorkerProvider* getThreadIdCollector() { return &tidCollector_; }

 protected:
  void threadRun(ThreadPtr thread) override;
  void stopThreads(std::size_t n) override;
  std::size_t getPendingTaskCountImpl() const override;

 private:
  void addImpl(Function<void()> func, std::int8_t priority, std::chrono::milliseconds expiration,
               Function<void()> expireCallback);
  static std::unique_ptr<BlockingQueue<CPUTask>> makeDefaultQueue();

  ThreadIdWorkerProvider tidCollector_;
  std::unique_ptr<BlockingQueue<CPUTask>> taskQueue_;
  std::atomic<std::int64_t> threadsToStop_{0};
  Options::Blocking blockingPolicy_;
};

}  // namespace veloxa
