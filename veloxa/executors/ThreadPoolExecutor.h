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
#include <veloxa/SharedMutex.h>
#include <veloxa/ThreadLocal.h>
#include <veloxa/executors/task_queue/BlockingQueue.h>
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

namespace debugger_detail {

// Where a debugger finds every pool and its threads.
class ThreadListHook;

class GlobalThreadPoolList {
 public:
  struct PoolInfo {
    const void* hook;
    std::string name;
    std::vector<std::thread::id> threadIds;
    std::vector<std::uint64_t> osThreadIds;
  };

  static GlobalThreadPoolList& instance();
  static GlobalThreadPoolList* debug;

  void registerThreadPool(const void* hook, std::string name);
  void unregisterThreadPool(const void* hook);
  void registerThreadPoolThread(const void* hook, std::thread::id threadId, std::uint64_t osThreadId);
  void unregisterThreadPoolThread(const void* hook, std::thread::id threadId);
  // The calling thread's registration; a new one replaces (and
  // unregisters) the previous.
  void setThreadHook(ThreadListHook* hook) { threadHook_.reset(hook); }
  std::vector<PoolInfo> snapshot();

 private:
  GlobalThreadPoolList() = default;
  std::vector<PoolInfo> pools_;
  SharedMutex mutex_;
  ThreadLocalPtr<ThreadListHook> threadHook_;
};

class ThreadListHook {
 public:
  ThreadListHook(const void* poolHook, std::thread::id threadId, std::uint64_t osThreadId);
  ~ThreadListHook();

 private:
  const void* poolHook_;
  std::thread::id threadId_;
  std::uint64_t osThreadId_;
};

}  // namespace debugger_detail

// A pool's entry in the process-wide pool list, from construction to
// destruction.
class ThreadPoolListHook {
 public:
  explicit ThreadPoolListHook(std::string name);
  ~ThreadPoolListHook();
  ThreadPoolListHook(const ThreadPoolListHook&) = delete;
  ThreadPoolListHook& operator=(const ThreadPoolListHook&) = delete;
  // Registers the calling thread under this pool until the thread exits.
  void registerThread();
};

class ThreadPoolExecutor;
// Every live pool, for tools; nothing in the library reads it.
struct SyncVecThreadPoolExecutors {
  SharedMutex mutex;
  std::vector<ThreadPoolExecutor*> pools;
};
SyncVecThreadPoolExecutors& getSyncVecThreadPoolExecutors();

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
    struct Expiration {
      std::chrono::milliseconds expiration;
      Function<void()> expireCallback;
    };
    // A poison task: empty function, no expiration, priority 0.
    Task();
    Task(Function<void()> f, std::chrono::milliseconds expiration, Function<void()> expireCallback,
         std::int8_t priority = 0);
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    Function<void()> func;
    std::chrono::steady_clock::time_point enqueueTime;
    std::shared_ptr<RequestContext> context;
    // Present only for an expiration above 0.
    std::unique_ptr<Expiration> expiration;
    std::int8_t priority{0};
    std::uint64_t taskId{0};
  };

  // Told of the pool's threads as they start and stop.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void noteThreadStart(const ThreadPtr& thread) = 0;
    virtual void noteThreadStop(const ThreadPtr& thread) = 0;
    virtual void noteExistingThread(const ThreadPtr& thread) { noteThreadStart(thread); }
    virtual void noteRemainingThread(const ThreadPtr& thread) { noteThreadStop(thread); }
  };

  struct QueuedTaskInfo {
    std::int8_t priority;
    std::intptr_t requestId;
    std::chrono::steady_clock::time_point enqueueTime;
    std::uint64_t taskId;
  };
  struct TakenTaskInfo : QueuedTaskInfo {
    std::chrono::nanoseconds waitTime;
  };
  struct FinishedTaskInfo : TakenTaskInfo {
    bool expired;
    std::chrono::nanoseconds runTime;
  };
  // Told of every task; the pool owns its task observers.
  class TaskLifecycleObserver {
   public:
    virtual ~TaskLifecycleObserver() = default;
    virtual void taskQueued(const QueuedTaskInfo& info) noexcept = 0;
    virtual void taskTaken(const TakenTaskInfo& info) noexcept = 0;
    virtual void taskFinished(const FinishedTaskInfo& info) noexcept = 0;

   private:
    friend class ThreadPoolExecutor;
    TaskLifecycleObserver* next_{nullptr};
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
  virtual void addObserver(std::shared_ptr<Observer> observer);
  virtual void removeObserver(std::shared_ptr<Observer> observer);
  void addTaskLifecycleObserver(std::unique_ptr<TaskLifecycleObserver> observer);

  static void registerThreadPoolExecutor(ThreadPoolExecutor* pool);
  static void deregisterThreadPoolExecutor(ThreadPoolExecutor* pool);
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

  virtual void validateNumThreads(std::size_t) {}
  virtual void threadRun(ThreadPtr thread) = 0;
  virtual void handleObserverRegisterThread(Thread*, Observer&) {}
  virtual void handleObserverUnregisterThread(Thread*, Observer&) {}
  void registerTaskEnqueue(const Task& task);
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
  // The pool's threads, ascending by id.
  class ThreadList {
   public:
    void add(const ThreadPtr& thread);
    void remove(const ThreadPtr& thread);
    const std::vector<ThreadPtr>& get() const { return vec_; }

   private:
    std::vector<ThreadPtr> vec_;
  };
  ThreadList threadList_;
  SharedMutex listMutex_;  // always taken exclusively
  // Threads that left their loop and wait to be joined.
  class StoppedThreadQueue : public BlockingQueue<ThreadPtr> {
   public:
    bool add(ThreadPtr item) override;
    ThreadPtr take() override;
    std::optional<ThreadPtr> try_take_for(std::chrono::milliseconds time) override;
    std::size_t size() override;

   private:
    LifoSem sem_;
    std::mutex mutex_;
    std::deque<ThreadPtr> queue_;
  };
  StoppedThreadQueue stoppedThreads_;
  std::atomic<bool> joinMode_{false};
  std::vector<std::shared_ptr<Observer>> observers_;
  ThreadPoolListHook poolListHook_{"veloxa::ThreadPoolExecutor"};
  std::atomic<std::size_t> maxThreadCount_{0};
  std::atomic<std::size_t> minThreadCount_;
  std::atomic<std::size_t> activeThreadCount_{0};
  std::atomic<std::size_t> timedOutCount_{0};
  std::atomic<std::chrono::milliseconds> idleTimeout_;
  bool keepAliveDropped_{false};
  std::atomic<TaskLifecycleObserver*> taskObservers_{nullptr};
};

}  // namespace veloxa
