#pragma once
// The common base of thread pools: worker threads made by a thread
// factory, kept in a list ordered by id, idle threads leaving after a
// time-out, and tasks run with their request context and expiry.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>

#include <veloxa/Executor.h>
#include <veloxa/Function.h>
#include <veloxa/synchronization/Baton.h>
#include <veloxa/io/async/Request.h>
#include <veloxa/synchronization/LifoSem.h>

DECLARE_int64(threadtimeout_ms);

namespace veloxa {

class ThreadFactory {
 public:
  virtual ~ThreadFactory() = default;
  virtual std::thread newThread(Function<void()> func) = 0;
  virtual const std::string& getNamePrefix() const = 0;
};

// Names each thread it starts: the prefix followed by 0, 1, 2, ...
class NamedThreadFactory : public ThreadFactory {
 public:
  explicit NamedThreadFactory(std::string prefix) : prefix_(std::move(prefix)) {}
  std::thread newThread(Function<void()> func) override;
  const std::string& getNamePrefix() const override { return prefix_; }

 private:
  std::string prefix_;
  std::atomic<std::uint64_t> suffix_{0};
};

// Counts keep-alive tokens; joinKeepAlive waits until all are released.
class DefaultKeepAliveExecutor : public virtual Executor {
 public:
  ~DefaultKeepAliveExecutor() override;

 protected:
  void joinKeepAlive();
  bool keepAliveAcquire() noexcept override;
  void keepAliveRelease() noexcept override;

 private:
  std::atomic<std::int64_t> count_{1};
  Baton<> released_;
  bool selfHeld_{true};
};

class ThreadPoolExecutor : public DefaultKeepAliveExecutor {
 public:
  struct Thread {
    explicit Thread();
    std::uint64_t id;
    std::thread handle;
    std::atomic<bool> idle{true};
    std::atomic<std::chrono::steady_clock::time_point> lastActiveTime;
    Baton<> startupBaton;
    static std::atomic<std::uint64_t> nextId;
  };
  using ThreadPtr = std::shared_ptr<Thread>;

  struct Task {
    Task() = default;
    Task(Function<void()> f, std::chrono::milliseconds expiration, Function<void()> expireCallback,
         std::int8_t priority = 0);
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    Function<void()> func;
    std::chrono::steady_clock::time_point enqueueTime;
    std::shared_ptr<RequestContext> context;
    std::chrono::milliseconds expiration{0};
    Function<void()> expireCallback;
    std::int8_t priority{0};
  };

  ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
  ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;
  ~ThreadPoolExecutor() override;

  // A task that waited expiration or longer is skipped; expireCallback runs
  // instead.
  virtual void add(Function<void()> func, std::chrono::milliseconds expiration,
                   Function<void()> expireCallback);
  using Executor::add;

  void setNumThreads(std::size_t n);
  std::size_t numThreads() const { return maxThreadCount_.load(); }
  std::size_t numActiveThreads() const { return activeThreadCount_.load(); }
  std::size_t getPendingTaskCount() const { return getPendingTaskCountImpl(); }
  void setThreadDeathTimeout(std::chrono::milliseconds timeout) { idleTimeout_.store(timeout); }
  const std::string& getName() const { return factory_->getNamePrefix(); }

  // join runs everything queued first; stop lets each worker finish at most
  // its current task. Both wait for every keep-alive token and thread.
  virtual void stop();
  virtual void join();

 protected:
  ThreadPoolExecutor(std::size_t maxThreads, std::size_t minThreads,
                     std::shared_ptr<ThreadFactory> factory);

  virtual void threadRun(ThreadPtr thread) = 0;
  virtual void stopThreads(std::size_t n) = 0;
  virtual std::size_t getPendingTaskCountImpl() const = 0;

  void addThreads(std::size_t n);
  void joinStoppedThreads(std::size_t n);
  void stopAndJoinAllThreads(bool isJoin);
  void ensureJoined();
  bool tryTimeoutThread();
  void ensureActiveThreads();
  void runTask(const ThreadPtr& thread, Task&& task);
  void removeThreadLocked(const ThreadPtr& thread);
  void pushStoppedThread(ThreadPtr thread);

  std::shared_ptr<ThreadFactory> factory_;
  std::vector<ThreadPtr> threadList_;  // ascending id
  std::mutex listMutex_;
  std::mutex stoppedMutex_;
  std::deque<ThreadPtr> stoppedThreads_;
  LifoSem stoppedSem_;
  std::atomic<bool> joinMode_{false};
  std::atomic<std::size_t> maxThreadCount_{0};
  std::atomic<std::size_t> minThreadCount_;
  std::atomic<std::size_t> activeThreadCount_{0};
  std::atomic<std::size_t> timedOutCount_{0};
  std::atomic<std::chrono::milliseconds> idleTimeout_;
  bool keepAliveDropped_{false};
};

}  // namespace veloxa
