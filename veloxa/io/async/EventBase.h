#pragma once
// A single-threaded event loop on libevent. One thread drives it; other
// threads hand it tasks through a notification queue that wakes the loop
// through a pipe. It runs ready event handlers and expired time-outs, loop
// callbacks queued for the next pass, and posted tasks.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <event2/event.h>
#include <event2/event_struct.h>

#include <veloxa/Executor.h>
#include <veloxa/Function.h>
#include <veloxa/executors/ExecutionObserver.h>
#include <veloxa/executors/WorkerProvider.h>
#include <veloxa/io/async/EventBaseBackendBase.h>
#include <veloxa/io/async/EventHandler.h>
#include <veloxa/io/async/Request.h>
#include <veloxa/io/async/TimeoutManager.h>

namespace veloxa {

// Multi-producer, single-consumer task list. The shared head word is 0
// (empty), 1 (armed: the consumer waits for a wake-up) or the newest node.
class AtomicNotificationQueue {
 public:
  static constexpr int kMaxTasksPerDrive = 10;
  ~AtomicNotificationQueue();
  // Answers true when the queue was armed, so the consumer must be woken.
  bool push(Function<void()> task);
  // Runs up to kMaxTasksPerDrive tasks in push order; answers how many.
  // With a consumer, the consumer runs each task and may ask to stop.
  int drive();
  template <class Consumer>
  int drive(Consumer&& consumer);
  // Arms the queue when it holds nothing; answers whether it did.
  bool arm();
  bool empty() const;
  std::int64_t size() const {
    return enqueued_.load(std::memory_order_relaxed) - executed_.load(std::memory_order_relaxed);
  }

 private:
  struct Node {
    Function<void()> task;
    std::shared_ptr<RequestContext> context;
    Node* next;
  };
  bool takeShared();
  std::atomic<std::uintptr_t> head_{0};
  std::deque<Node*> private_;
  std::atomic<std::int64_t> enqueued_{0};
  std::atomic<std::int64_t> executed_{0};
};

class HHWheelTimerBase;
using HHWheelTimer = HHWheelTimerBase;

class EventBase : public TimeoutManager, public virtual Executor {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    bool skipTimeMeasurement = false;
    // Makes the backend over the event library; empty: the libevent default.
    std::function<std::unique_ptr<EventBaseBackendBase>()> backendFactory;
    std::chrono::milliseconds timerTickInterval{1};
    // 0: loop callbacks and posted tasks run without a deadline per pass.
    std::chrono::milliseconds loopCallbacksTimeslice{0};
  };

  struct LoopCallbackList;
  // Work for the next pass of the loop. Destroying a callback unlinks it.
  class LoopCallback {
   public:
    virtual ~LoopCallback() { cancelLoopCallback(); }
    virtual void runLoopCallback() noexcept = 0;
    void cancelLoopCallback();
    bool isLoopCallbackScheduled() const { return list_ != nullptr; }

   private:
    friend class EventBase;
    friend struct LoopCallbackList;
    LoopCallback* prev_{nullptr};
    LoopCallback* next_{nullptr};
    LoopCallbackList* list_{nullptr};
    std::shared_ptr<RequestContext> context_;
  };

  // Intrusive FIFO list of loop callbacks.
  struct LoopCallbackList {
    LoopCallback* head{nullptr};
    LoopCallback* tail{nullptr};
    bool empty() const { return head == nullptr; }
    void pushBack(LoopCallback* cb);
    LoopCallback* popFront();
    void unlink(LoopCallback* cb);
    // Moves all of other in front of this list's callbacks.
    void spliceFront(LoopCallbackList& other);
    void swap(LoopCallbackList& other);
  };

  // A decaying average of loop times over buffered 10 ms windows.
  class SmoothLoopTime {
   public:
    explicit SmoothLoopTime(std::chrono::microseconds timeInterval);
    void addSample(std::chrono::microseconds total, std::chrono::microseconds busy);
    double get() const;

   private:
    double expCoeff_;
    double value_{0};
    std::chrono::microseconds buffer_time_{0};
    std::chrono::microseconds busy_buffer_{0};
    std::uint64_t buffer_cnt_{0};
  };

  EventBase();
  explicit EventBase(Options options);
  ~EventBase() override;
  EventBase(const EventBase&) = delete;
  EventBase& operator=(const EventBase&) = delete;

  // Runs until nothing is left to wait for (or terminateLoopSoon); answers
  // whether the loop ended normally.
  bool loop();
  // One non-blocking pass... (see drive); loopOnce runs a blocking pass.
  bool loopOnce(int flags = 0);
  // Runs until terminateLoopSoon, even with nothing to wait for.
  void loopForever();
  // One pass of the loop, as the executor's drive step.
  void drive();
  void terminateLoopSoon();
  // Yields until some thread drives the loop.
  void waitUntilRunning();
  bool isRunning() const { return loopTid_.load(std::memory_order_acquire) != -1; }

  bool isInEventBaseThread() const;
  // Names the loop; the thread driving it takes the name (at once when
  // called on the loop thread, otherwise when the next loop starts).
  void setName(const std::string& name);
  const std::string& getName() const { return name_; }

  // On the loop thread: queues the callback (or function) for the next pass,
  // or for the pass now running when thisIteration is set.
  void runInLoop(LoopCallback* callback, bool thisIteration = false,
                 std::shared_ptr<RequestContext> context = RequestContext::saveContext());
  void runInLoop(Function<void()> f, bool thisIteration = false);
  // From any thread; on the loop thread the function runs in the next pass.
  void runInEventBaseThread(Function<void()> f);
  // Always through the notification queue, even on the loop thread.
  void runInEventBaseThreadAlwaysEnqueue(Function<void()> f);
  // Runs f on the loop thread and waits; refused on the loop thread.
  void runInEventBaseThreadAndWait(Function<void()> f);

  void add(Function<void()> f) override { runInEventBaseThread(std::move(f)); }
  // Runs f on the wheel timer at the given steady-clock point.
  void scheduleAt(Function<void()> f, Clock::time_point when);
  Clock::time_point now() const { return Clock::now(); }

  EventBase* getEventBase() { return this; }
  // The backend's libevent base, or null.
  event_base* getLibeventBase() const { return backend_ ? backend_->getEventBase() : nullptr; }
  EventBaseBackendBase* getBackend() const { return backend_.get(); }
  // The wheel timer of this loop, made on first use.
  HHWheelTimer& timer();

  // Operating-system id of the thread driving the loop while a guard lives.
  WorkerProvider* getThreadIdCollector();
  std::int64_t getNotificationQueueSize() const { return queue_.size(); }
  // Average and latency loop times in microseconds.
  double getAvgLoopTime() const { return avgLoopTime_.get(); }

  // Told before and after each handler, loop callback and posted task runs.
  void addExecutionObserver(ExecutionObserver& observer) { executionObservers_.push_back(observer); }
  void removeExecutionObserver(ExecutionObserver& observer) { executionObservers_.erase(observer); }
  const ExecutionObserver::List& getExecutionObserverList() const { return executionObservers_; }

  // TimeoutManager.
  void attachTimeoutManager(AsyncTimeout* obj, InternalEnum internal) override;
  void detachTimeoutManager(AsyncTimeout* obj) override;
  bool scheduleTimeout(AsyncTimeout* obj, std::chrono::milliseconds timeout) override;
  void cancelTimeout(AsyncTimeout* obj) override;
  void bumpHandlingTime() override;
  bool isInTimeoutManagerThread() override;

 protected:
  bool keepAliveAcquire() noexcept override;
  void keepAliveRelease() noexcept override;

 private:
  class FunctionLoopCallback;
  class QueueHandler;
  class QueueArmCallback;
  class ThreadIdCollector;

  bool loopBody(int flags);
  bool loopMain(int flags);
  bool runLoopCallbacks();
  void runLoopCallbackList(LoopCallbackList& list, Clock::time_point deadline);
  bool nothingHandledYet() const;
  void applyLoopKeepAlive();
  void startConsumingQueue(bool internal);
  void stopConsumingQueue();
  void writeNotification();
  void drainNotifications();
  void executeQueue();
  void armQueue();
  bool driveQueue();

  const std::chrono::milliseconds intervalDuration_;
  const bool enableTimeMeasurement_;
  const std::chrono::milliseconds loopCallbacksTimeslice_;
  Clock::time_point prevLoopTimeLog_{};
  Clock::time_point idleStart_{};
  bool loopInProgress_{false};
  std::atomic<std::int32_t> loopTid_{-1};
  std::atomic<pthread_t> loopThread_{};
  struct WheelTimerDestroyer {
    void operator()(HHWheelTimer* t) const;
  };
  std::unique_ptr<HHWheelTimer, WheelTimerDestroyer> wheelTimer_;
  LoopCallbackList loopCallbacks_;
  LoopCallbackList runBeforeLoopCallbacks_;
  LoopCallbackList runAfterLoopCallbacks_;
  std::atomic<bool> stop_{false};
  LoopCallbackList* runOnceCallbacks_{nullptr};
  std::atomic<std::int64_t> loopKeepAliveCount_{0};
  bool loopKeepAliveActive_{false};
  SmoothLoopTime avgLoopTime_;
  SmoothLoopTime maxLatencyLoopTime_;
  std::int64_t nextLoopCnt_{-40};
  std::int64_t latestLoopCnt_{-40};
  Clock::time_point startWork_{};
  ExecutionObserver::List executionObservers_;
  std::string name_;
  std::unique_ptr<EventBaseBackendBase> backend_;

  // The notification queue: its tasks, its pipe and the handler reading it.
  AtomicNotificationQueue queue_;
  int pipe_[2]{-1, -1};
  pid_t pid_;
  std::unique_ptr<QueueHandler> queueHandler_;
  std::unique_ptr<QueueArmCallback> queueArm_;
  bool queueConsuming_{false};
  bool queueArmed_{false};
  std::uint64_t armedCount_{0};
  std::uint64_t wastedArmCount_{0};
  std::uint64_t notificationBytesRead_{0};
  std::atomic<std::uint64_t> notificationWrites_{0};
  Clock::time_point queueDeadline_{};
  std::int64_t queueDeadlineLoopCnt_{-41};

  std::unique_ptr<ThreadIdCollector> threadIdCollector_;
};

template <class Consumer>
int AtomicNotificationQueue::drive(Consumer&& consumer) {
  // The newest task at the start ends this drive once it has run.
  std::uintptr_t startHead = head_.load(std::memory_order_acquire);
  Node* newestAtStart = startHead > 1 ? reinterpret_cast<Node*>(startHead) : nullptr;
  bool pendingAtStart = newestAtStart != nullptr || !private_.empty();
  int ran = 0;
  bool fromShared = false;
  while (ran < kMaxTasksPerDrive) {
    if (private_.empty()) {
      if (!takeShared()) break;
      fromShared = true;
    }
    std::unique_ptr<Node> n(private_.front());
    private_.pop_front();
    executed_.fetch_add(1, std::memory_order_relaxed);
    bool stop;
    {
      RequestContextSaverScopeGuard ctx(std::move(n->context));
      stop = consumer(n->task);
    }
    ++ran;
    bool wasNewest = n.get() == newestAtStart;
    if (stop || (fromShared && wasNewest) || !pendingAtStart) break;
  }
  return ran;
}

}  // namespace veloxa
