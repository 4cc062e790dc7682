#pragma once
// A serial task queue: one worker thread (whichever thread calls run) runs
// immediate tasks in order, plus delayed and repeating tasks from a heap; a
// watcher thread reports tasks that run too long. DispatchQueueExecutor
// makes it an executor of veloxa so futures can continue on it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <veloxa/Executor.h>
#include <veloxa/Function.h>

namespace ombrix {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Called with (source file, line, elapsed microseconds).
using WatchCallback = veloxa::Function<void(const char*, std::int32_t, std::int64_t)>;

constexpr std::int64_t kUnsetDuration = std::numeric_limits<std::int64_t>::min();

namespace detail {
// The link that chains a task into a queue's incoming list.
struct TaskLink {
  std::atomic<TaskLink*> next{nullptr};
};
}  // namespace detail

struct AsyncTask : detail::TaskLink {
  veloxa::Function<void()> func;
  std::int64_t delay = 0;  // microseconds; the period of a repeating task
  TimePoint dueTime{};
  std::uint64_t sequence = 0;
  const char* file = nullptr;
  std::int32_t line = 0;
  bool repeating = false;
  std::atomic<bool> cancelled{false};
  // The queue's own reference while the task waits in the incoming list;
  // the worker takes it over when it reaches the task.
  std::shared_ptr<AsyncTask> queued;
};

// The watcher's view of the run in progress. Only one task runs at a time,
// so the bookkeeping of a run lives with the queue, not in every queued task;
// it starts afresh with each run (a repeating task is judged per run).
struct TaskRun {
  TimePoint startTime{};  // unset: the run is not timed (no watcher when it began)
  TimePoint lastErrorCheck{};
  TimePoint lastWarningCheck{};
  std::int32_t errorChecks = 0;
  std::int32_t warningChecks = 0;
  bool warned = false;
  bool stalled = false;
};

// A weak handle to a queued task; never keeps it alive.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::weak_ptr<AsyncTask> task) : task_(std::move(task)) {}
  // Stops the task from running (again); a run in progress finishes.
  void cancel();
  // True when the handle refers to no live task.
  bool empty() const noexcept { return task_.expired(); }

 private:
  std::weak_ptr<AsyncTask> task_;
};

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  DispatchQueue();
  virtual ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  TaskHandle dispatch(veloxa::Function<void()> func, const char* file = nullptr, std::int32_t line = 0);
  TaskHandle dispatchAfter(std::int64_t delay, veloxa::Function<void()> func, const char* file = nullptr,
                           std::int32_t line = 0);
  TaskHandle dispatchRepeatedly(std::int64_t period, veloxa::Function<void()> func,
                                const char* file = nullptr, std::int32_t line = 0);
  TaskHandle dispatchInternal(veloxa::Function<void()> func, const char* file, std::int32_t line,
                              std::int64_t delay, bool repeating);

  // Runs the worker loop on the calling thread until stop.
  void run();
  // Stops the queue for good; returns at once.
  void stop();

  void setWarningDuration(std::int64_t duration, WatchCallback callback);
  void setErrorDuration(std::int64_t duration, WatchCallback callback);
  void setOnStalledTaskFinished(WatchCallback callback);

  // The queue must be owned by a shared pointer: the watcher thread holds a
  // weak reference to it.
  static std::shared_ptr<DispatchQueue> create() { return std::make_shared<DispatchQueue>(); }

  struct TaskEntryCompare {
    bool operator()(const std::shared_ptr<AsyncTask>& a, const std::shared_ptr<AsyncTask>& b) const {
      if (a->dueTime != b->dueTime) return a->dueTime > b->dueTime;
      return a->sequence > b->sequence;
    }
  };

 private:
  bool maybeDoDelayedTask();
  void execTask(const std::shared_ptr<AsyncTask>& task);
  void startWatcherThread();
  static void watcherLoop(std::weak_ptr<DispatchQueue> weak);

  // Queued tasks form one linked list. Posters append at the tail with one
  // atomic exchange and then link the task before theirs to their own, so
  // posters never wait for each other or for the worker (the incoming end).
  // Only the consumer takes tasks from the head (the end it works through):
  // the worker while it is in run, otherwise a thread holding queueMutex_.
  // The stub stands in for the head whenever the list has been emptied.
  void append(detail::TaskLink* task) noexcept;
  AsyncTask* take() noexcept;
  // True while the list holds a task, including one whose poster has
  // exchanged the tail but not linked it yet.
  bool pending() const noexcept;
  // Takes every queued task out (waiting for posters still linking theirs);
  // the consumer's end must be held.
  void takeAll(std::vector<std::shared_ptr<AsyncTask>>& out);
  // After a post that found the queue stopped: releases what is left when
  // no worker will.
  void dropAfterStop();
  void wakeWorker();

  // The running task, or null, and its run; guarded by watchMutex_. The
  // worker holds the task for the whole run and clears this before letting
  // it go.
  // Members are grouped on cache lines by the threads that write them:
  // posting threads write the tail for every task, the worker the head; on
  // one line, every post would pull that line away from the worker and back.
  static constexpr std::size_t kLine = 64;

  AsyncTask* currentTask_ = nullptr;
  TaskRun currentRun_;
  alignas(kLine) std::atomic<detail::TaskLink*> tail_;
  alignas(kLine) detail::TaskLink* head_;
  detail::TaskLink stub_;
  alignas(kLine) std::atomic<bool> sleeping_{false};  // the worker is (about to be) waiting on workCondition_
  std::atomic<bool> runningFlag_{true};               // running_, readable without the lock
  alignas(kLine) std::mutex queueMutex_;
  bool running_ = true;
  bool consumerActive_ = false;  // a worker is in run and owns the head
  alignas(kLine) std::mutex watchMutex_;
  bool watcherStarted_ = false;
  std::atomic<bool> watcherActive_{false};  // watcherStarted_, readable without the lock
  alignas(kLine) std::vector<std::shared_ptr<AsyncTask>> delayedTasks_;
  std::condition_variable workCondition_;
  std::condition_variable watchCondition_;
  std::int64_t warningDuration_ = kUnsetDuration;
  WatchCallback warningCallback_;
  std::int64_t errorDuration_ = kUnsetDuration;
  WatchCallback errorCallback_;
  WatchCallback stalledTaskFinishedCallback_;
};

// Executors that schedule work at a steady-clock time point.
class ScheduledExecutor : public virtual veloxa::Executor {
 public:
  virtual void scheduleAt(veloxa::Function<void()> func, TimePoint when) = 0;
  virtual TimePoint now() { return SteadyClock::now(); }
};

}  // namespace ombrix

namespace orsolo::mobile::polyb::executor {
// Executors that run one task at a time, in the order received.
class SerialExecutor : public virtual veloxa::SequencedExecutor {};
}  // namespace orsolo::mobile::polyb::executor

namespace ombrix {

class DispatchQueueExecutor : public DispatchQueue,
                              public ScheduledExecutor,
                              public virtual orsolo::mobile::polyb::executor::SerialExecutor {
 public:
  DispatchQueueExecutor() = default;
  ~DispatchQueueExecutor() override = default;

  void add(veloxa::Function<void()> func) override;
  void addWithPriority(veloxa::Function<void()> func, std::int8_t priority) override;
  void scheduleAt(veloxa::Function<void()> func, TimePoint when) override;

  static std::shared_ptr<DispatchQueueExecutor> create() {
    return std::make_shared<DispatchQueueExecutor>();
  }
};

}  // namespace ombrix
