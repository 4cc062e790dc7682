/*
 * Runs queued tasks on workers that start on demand and leave when told to stop or when idle too
 * long. The add overloads end in addImpl, which queues the task and then starts a thread if one
 * may be needed. Each worker loops in threadRun, taking tasks from the shared queue. Stopping is a
 * claim counted in threadsToStop_, while poison tasks merely wake sleeping workers, so whichever
 * worker takes a claim first is the one that leaves.
 */
#include <veloxa/executors/CPUThreadPoolExecutor.h>

#include <functional>
#include <optional>

#include <glog/logging.h>

#include <veloxa/system/ThreadId.h>

DEFINE_bool(dynamic_cputhreadpoolexecutor, true,
            "CPUThreadPoolExecutor will dynamically create and destroy threads");

namespace veloxa {

// For 8 threads the pair is (8, 0) when the flag is set and (8, 8) when it is not; the constructor
// below then raises a minimum of 0 to 1.
CPUThreadPoolExecutor::CPUThreadPoolExecutor(std::size_t numThreads,
                                             std::shared_ptr<ThreadFactory> factory, Options options)
    : CPUThreadPoolExecutor(
          std::make_pair(numThreads, FLAGS_dynamic_cputhreadpoolexecutor ? 0 : numThreads),
          std::move(factory), options) {}

CPUThreadPoolExecutor::CPUThreadPoolExecutor(std::pair<std::size_t, std::size_t> maxAndMin,
                                             std::shared_ptr<ThreadFactory> factory, Options options)
    : ThreadPoolExecutor(maxAndMin.first, maxAndMin.second, std::move(factory)),
      taskQueue_(makeDefaultQueue()),
      blockingPolicy_(options.blocking) {
  setNumThreads(maxAndMin.first);
  // The first thread started later never times out.
  if (maxAndMin.second == 0) minThreadCount_.store(1);
  registerThreadPoolExecutor(this);
}

CPUThreadPoolExecutor::~CPUThreadPoolExecutor() {
  deregisterThreadPoolExecutor(this);
  // Must run here rather than in the base destructor, where the stopThreads override and
  // taskQueue_ would already be gone.
  stop();
  CHECK(threadsToStop_ == 0);
}

void CPUThreadPoolExecutor::add(Function<void()> func) {
  addImpl(std::move(func), 0, std::chrono::milliseconds(0), nullptr);
}

void CPUThreadPoolExecutor::add(Function<void()> func, std::chrono::milliseconds expiration,
                                Function<void()> expireCallback) {
  addImpl(std::move(func), 0, expiration, std::move(expireCallback));
}

void CPUThreadPoolExecutor::addWithPriority(Function<void()> func, std::int8_t priority) {
  add(std::move(func), priority, std::chrono::milliseconds(0), nullptr);
}

void CPUThreadPoolExecutor::add(Function<void()> func, std::int8_t priority, std::chrono::milliseconds expiration,
                                Function<void()> expireCallback) {
  CHECK(getNumPriorities() > 0);
  addImpl(std::move(func), priority, expiration, std::move(expireCallback));
}

void CPUThreadPoolExecutor::addImpl(Function<void()> func, std::int8_t priority,
                                    std::chrono::milliseconds expiration,
                                    Function<void()> expireCallback) {
  if (!func) {
    // An empty function would act as a poison task; it is reported instead.
    try {
      // Caught just below, so the caller sees a normal return and nothing is queued.
      throw std::bad_function_call();
    } catch (...) {
      Executor::invokeCatchingExnsLog("ThreadPoolExecutor: func");
    }
    return;
  }
  CPUTask task(std::move(func), expiration, std::move(expireCallback), priority);
  registerTaskEnqueue(task);
  bool mayNeedThread =
      minThreadCount_.load() == 0 || activeThreadCount_.load() < maxThreadCount_.load();
  Executor::KeepAlive<> ka;
  // Once queued, the task may run and drop the last outside reference to the pool before this call
  // ends. The token keeps the pool alive for ensureActiveThreads; without it, no member is touched
  // after the hand-over.
  if (mayNeedThread) ka = Executor::getKeepAliveToken(static_cast<Executor*>(this));
  bool handed = taskQueue_->addWithPriority(std::move(task), priority);
  if (mayNeedThread && !handed) ensureActiveThreads();
}

std::unique_ptr<BlockingQueue<CPUThreadPoolExecutor::CPUTask>> CPUThreadPoolExecutor::makeDefaultQueue() {
  return std::make_unique<UnboundedBlockingQueue<CPUTask>>();
}

std::size_t CPUThreadPoolExecutor::getPendingTaskCountImpl() const { return taskQueue_->size(); }

void CPUThreadPoolExecutor::stopThreads(std::size_t n) {
  // Raised before any poison is queued, since a worker that takes a poison and finds the count at
  // zero just goes back to waiting.
  threadsToStop_.fetch_add(static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    CPUTask poison;
    poison.priority = -128;
    taskQueue_->addWithPriority(std::move(poison), -128);
  }
}

void CPUThreadPoolExecutor::threadRun(ThreadPtr thread) {
  poolListHook_.registerThread();
  std::optional<ExecutorBlockingGuard> guard;
  if (blockingPolicy_ == Options::Blocking::prohibit) {
    guard.emplace(ExecutorBlockingGuard::ProhibitTag{}, this, getName());
  } else {
    guard.emplace(ExecutorBlockingGuard::TrackTag{}, this, getName());
  }
  thread->startupBaton.post();
  auto tid = static_cast<std::int32_t>(getOSThreadID());
  tidCollector_.addTid(tid);
  // Removes the id on whichever path leaves the loop.
  struct RemoveTid {
    ThreadIdWorkerProvider& collector;
    std::int32_t tid;
    ~RemoveTid() { collector.removeTid(tid); }
  } removeTid{tidCollector_, tid};
  for (;;) {
    // The timeout is read anew each round, so a change applies from the next wait.
    std::optional<CPUTask> taken = taskQueue_->try_take_for(idleTimeout_.load());
    bool got = taken.has_value();
    if (got) {
      CPUTask& task = *taken;
      if (task.func) {
        runTask(thread, std::move(task));
        // A busy worker can take a stop claim without meeting a poison. The first test avoids the
        // lock after ordinary tasks, and the second, under the lock, settles races between
        // workers. In join mode this exit is skipped, so the worker goes on taking queued tasks.
        if (threadsToStop_.load() > 0 && !joinMode_.load()) {
          std::lock_guard<SharedMutex> lock(listMutex_);
          if (threadsToStop_.load() >= 1) {
            threadsToStop_.fetch_sub(1);
            removeThreadLocked(thread);
            pushStoppedThread(thread);
            return;
          }
        }
        continue;
      }
    }
    std::lock_guard<SharedMutex> lock(listMutex_);
    bool leave = false;
    // Reached with a poison or after a timeout. A poison whose claim a busy worker already took
    // finds zero here, and since got is true the worker stays.
    if (threadsToStop_.load() >= 1) {
      threadsToStop_.fetch_sub(1);
      leave = true;
    } else if (!got) {
      leave = tryTimeoutThread();
    }
    if (leave) {
      for (auto& o : observers_) o->noteThreadStop(thread);
      removeThreadLocked(thread);
      pushStoppedThread(thread);
      return;
    }
  }
}

}  // namespace veloxa
