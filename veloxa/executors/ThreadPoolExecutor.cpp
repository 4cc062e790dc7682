#include <veloxa/executors/ThreadPoolExecutor.h>

#include <algorithm>
#include <stdexcept>

#include <glog/logging.h>

#include <veloxa/system/ThreadName.h>

DEFINE_int64(threadtimeout_ms, 60000, "Idle time before ThreadPoolExecutor threads are joined");

namespace veloxa {

using Clock = std::chrono::steady_clock;

std::thread NamedThreadFactory::newThread(Function<void()> func) {
  std::string name = prefix_ + std::to_string(suffix_.fetch_add(1));
  return std::thread([name = std::move(name), f = std::move(func)]() mutable {
    setThreadName(name);
    f();
  });
}

DefaultKeepAliveExecutor::~DefaultKeepAliveExecutor() {
  if (selfHeld_) {
    selfHeld_ = false;
    keepAliveRelease();
  }
}

void DefaultKeepAliveExecutor::joinKeepAlive() {
  if (selfHeld_) {
    selfHeld_ = false;
    keepAliveRelease();
  }
  released_.wait();
}

bool DefaultKeepAliveExecutor::keepAliveAcquire() noexcept {
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void DefaultKeepAliveExecutor::keepAliveRelease() noexcept {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) released_.post();
}

std::atomic<std::uint64_t> ThreadPoolExecutor::Thread::nextId{0};

ThreadPoolExecutor::Thread::Thread() : id(nextId.fetch_add(1)), lastActiveTime(Clock::now()) {}

ThreadPoolExecutor::Task::Task(Function<void()> f, std::chrono::milliseconds expiration_,
                               Function<void()> expireCallback_, std::int8_t priority_)
    : func(std::move(f)),
      enqueueTime(Clock::now()),
      context(RequestContext::saveContext()),
      expiration(expiration_),
      expireCallback(std::move(expireCallback_)),
      priority(priority_) {}

ThreadPoolExecutor::ThreadPoolExecutor(std::size_t, std::size_t minThreads,
                                       std::shared_ptr<ThreadFactory> factory)
    : factory_(std::move(factory)),
      minThreadCount_(minThreads),
      idleTimeout_(std::chrono::milliseconds(FLAGS_threadtimeout_ms)) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  if (!keepAliveDropped_) {
    keepAliveDropped_ = true;
    joinKeepAlive();
  }
  CHECK_EQ(0u, threadList_.size());
}

void ThreadPoolExecutor::add(Function<void()>, std::chrono::milliseconds, Function<void()>) {
  throw std::runtime_error("add() with expiration is not implemented for this Executor");
}

void ThreadPoolExecutor::setNumThreads(std::size_t n) {
  std::size_t toJoin = 0;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    std::size_t pending = getPendingTaskCountImpl();
    maxThreadCount_.store(n);
    std::size_t active = activeThreadCount_.load();
    std::size_t min = minThreadCount_.load();
    if (n < min) {
      minThreadCount_.store(n);
      min = n;
    }
    if (active > n) {
      joinMode_.store(false);
      stopThreads(active - n);
      activeThreadCount_.store(n);
      toJoin = active - n;
    } else if (pending > 0 || active < min) {
      std::size_t add = std::min(pending, n - active);
      if (active + add < min) add = min - active;
      addThreads(add);
      activeThreadCount_.fetch_add(add);
    }
  }
  joinStoppedThreads(toJoin);
}

void ThreadPoolExecutor::addThreads(std::size_t n) {
  std::vector<ThreadPtr> made;
  for (std::size_t i = 0; i < n; ++i) made.push_back(std::make_shared<Thread>());
  for (auto& t : made) {
    t->handle = factory_->newThread([this, t] { threadRun(t); });
    auto pos = std::lower_bound(threadList_.begin(), threadList_.end(), t,
                                [](const ThreadPtr& a, const ThreadPtr& b) { return a->id < b->id; });
    threadList_.insert(pos, t);
  }
  for (auto& t : made) t->startupBaton.wait();
}

void ThreadPoolExecutor::removeThreadLocked(const ThreadPtr& thread) {
  auto it = std::find(threadList_.begin(), threadList_.end(), thread);
  CHECK(it != threadList_.end());
  threadList_.erase(it);
}

void ThreadPoolExecutor::pushStoppedThread(ThreadPtr thread) {
  std::lock_guard<std::mutex> lock(stoppedMutex_);
  stoppedThreads_.push_back(std::move(thread));
  stoppedSem_.post();
}

void ThreadPoolExecutor::joinStoppedThreads(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    ThreadPtr t;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(stoppedMutex_);
        if (!stoppedThreads_.empty()) {
          t = std::move(stoppedThreads_.front());
          stoppedThreads_.pop_front();
          break;
        }
      }
      stoppedSem_.wait();
    }
    t->handle.join();
  }
}

void ThreadPoolExecutor::stopAndJoinAllThreads(bool isJoin) {
  std::size_t n;
  std::size_t m;
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    maxThreadCount_.store(0);
    activeThreadCount_.store(0);
    n = threadList_.size();
    joinMode_.store(isJoin);
    stopThreads(n);
    m = timedOutCount_.exchange(0);
  }
  joinStoppedThreads(n + m);
  CHECK_EQ(0u, threadList_.size());
  std::lock_guard<std::mutex> lock(stoppedMutex_);
  CHECK_EQ(0u, stoppedThreads_.size());
}

void ThreadPoolExecutor::stop() {
  if (!keepAliveDropped_) {
    keepAliveDropped_ = true;
    joinKeepAlive();
  }
  stopAndJoinAllThreads(false);
}

void ThreadPoolExecutor::join() {
  if (!keepAliveDropped_) {
    keepAliveDropped_ = true;
    joinKeepAlive();
  }
  stopAndJoinAllThreads(true);
}

void ThreadPoolExecutor::ensureJoined() {
  std::size_t n = 0;
  if (timedOutCount_.load() != 0) {
    std::lock_guard<std::mutex> lock(listMutex_);
    n = timedOutCount_.exchange(0);
  }
  joinStoppedThreads(n);
}

bool ThreadPoolExecutor::tryTimeoutThread() {
  if (minThreadCount_.load() >= activeThreadCount_.load()) return false;
  activeThreadCount_.fetch_sub(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (getPendingTaskCountImpl() > 0) {
    activeThreadCount_.fetch_add(1);
    return false;
  }
  timedOutCount_.fetch_add(1);
  return true;
}

void ThreadPoolExecutor::ensureActiveThreads() {
  ensureJoined();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (activeThreadCount_.load() < maxThreadCount_.load()) {
    std::lock_guard<std::mutex> lock(listMutex_);
    if (activeThreadCount_.load() < maxThreadCount_.load()) {
      addThreads(1);
      activeThreadCount_.fetch_add(1);
    }
  }
}

void ThreadPoolExecutor::runTask(const ThreadPtr& thread, Task&& task) {
  thread->idle.store(false);
  auto start = Clock::now();
  {
    RequestContextSaverScopeGuard ctx(std::move(task.context));
    if (task.expiration > std::chrono::milliseconds(0) && start - task.enqueueTime >= task.expiration) {
      task.func = nullptr;
      if (task.expireCallback) {
        Function<void()> cb = std::move(task.expireCallback);
        try {
          cb();
        } catch (...) {
          Executor::invokeCatchingExnsLog("ThreadPoolExecutor: expireCallback");
        }
      }
    } else {
      Function<void()> f = std::move(task.func);
      try {
        f();
      } catch (...) {
        Executor::invokeCatchingExnsLog("ThreadPoolExecutor: func");
      }
      task.expireCallback = nullptr;
    }
  }
  thread->idle.store(true);
  thread->lastActiveTime.store(Clock::now());
}

}  // namespace veloxa
