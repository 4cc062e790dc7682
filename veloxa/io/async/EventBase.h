#pragma once
// A single-threaded event loop on libevent. One thread drives it; other
// threads hand it tasks through a notification queue that wakes the loop
// through a pipe. Loop callbacks run once per pass of the loop.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <event2/event.h>
#include <event2/event_struct.h>

#include <veloxa/Executor.h>
#include <veloxa/Function.h>
#include <veloxa/io/async/Request.h>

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
  int drive();
  // Arms the queue when it holds nothing; answers whether it did.
  bool arm();
  bool empty() const;

 private:
  struct Node {
    Function<void()> task;
    std::shared_ptr<RequestContext> context;
    Node* next;
  };
  std::atomic<std::uintptr_t> head_{0};
  std::deque<Node*> private_;
};

class HHWheelTimer;

class EventBase : public virtual Executor {
 public:
  EventBase();
  ~EventBase() override;
  EventBase(const EventBase&) = delete;
  EventBase& operator=(const EventBase&) = delete;

  // Runs until nothing is left to wait for (or terminateLoopSoon).
  bool loop();
  // Runs until terminateLoopSoon, even with nothing to wait for.
  void loopForever();
  // One non-blocking pass.
  void drive();
  void terminateLoopSoon();

  bool isInEventBaseThread() const;
  // Yields until some thread drives the loop.
  void waitUntilRunning();
  // Names the loop; the thread driving it takes the name (at once when
  // called on the loop thread, otherwise when the next loop starts).
  void setName(const std::string& name);
  const std::string& getName() const { return name_; }
  // Next pass of the loop; call on the loop thread.
  void runInLoop(Function<void()> f);
  // From any thread; on the loop thread the function runs in the next pass.
  void runInEventBaseThread(Function<void()> f);
  // Always through the notification queue, even on the loop thread.
  void runInEventBaseThreadAlwaysEnqueue(Function<void()> f);
  // Runs f on the loop thread and waits for it; refused on the loop thread.
  void runInEventBaseThreadAndWait(Function<void()> f);

  void add(Function<void()> f) override { runInEventBaseThread(std::move(f)); }
  event_base* getLibeventBase() const { return base_; }
  // The wheel timer of this loop (1 ms ticks), made on first use.
  HHWheelTimer& timer();

 protected:
  bool keepAliveAcquire() noexcept override;
  void keepAliveRelease() noexcept override;

 private:
  bool loopBody(bool once, bool nonBlocking);
  bool runLoopCallbacks();
  void applyLoopKeepAlive();
  void notify();
  void execute();
  void registerQueueEvent(bool internal);

  event_base* base_;
  struct event queueEvent_;
  bool queueEventAdded_{false};
  bool queueEventInternal_{true};
  int pipe_[2]{-1, -1};
  AtomicNotificationQueue queue_;
  std::deque<Function<void()>> loopCallbacks_;
  std::atomic<std::thread::id> loopThread_{};
  std::atomic<std::int32_t> loopTid_{-1};
  std::string name_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> loopKeepAliveCount_{0};
  std::unique_ptr<HHWheelTimer> wheelTimer_;
};

}  // namespace veloxa
