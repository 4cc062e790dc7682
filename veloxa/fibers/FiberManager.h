#pragma once
// What the baton and a fiber need of a fiber manager. This library creates no
// fiber manager: a manager (its fibers' stacks, the context switch, its loop
// and timer) derives from FiberManager and implements the operations below;
// the state shared with Fiber and Baton (running fiber, ready queue, remote
// ready stack, saved exception state, stack high-water mark) lives here.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>

#include <veloxa/Function.h>

namespace veloxa::fibers {

class Baton;
class Fiber;

// Runs the loop of a fiber manager when asked to.
class LoopController {
 public:
  virtual ~LoopController() = default;
  // Asks for a run of the loop; called on the loop's thread.
  virtual void schedule() = 0;
  // The same from any other thread.
  virtual void scheduleThreadSafe() = 0;
};

// Wraps every switch away from a fiber (for example to keep a context of the
// caller's around it).
class SwitchRunner {
 public:
  virtual ~SwitchRunner() = default;
  // Runs `switchAway` once, on the calling thread.
  virtual void run(veloxa::Function<void()> switchAway) = 0;
};

// Called by the manager's timer when a scheduled time-out expires.
class TimeoutCallback {
 public:
  virtual void timeoutExpired() noexcept = 0;

 protected:
  ~TimeoutCallback() = default;
};

class FiberManager {
 public:
  explicit FiberManager(LoopController& loopController) : loopController_(loopController) {}
  virtual ~FiberManager() = default;
  FiberManager(const FiberManager&) = delete;
  FiberManager& operator=(const FiberManager&) = delete;

  // Saves the running fiber's execution context and continues the manager's
  // main context; returns when the manager switches back to the fiber.
  virtual void jumpToMainContext(Fiber& fiber) = 0;
  // Calls `callback` on the loop's thread once `timeout` has passed, unless
  // cancelled first.
  virtual void scheduleTimeout(TimeoutCallback& callback, std::chrono::milliseconds timeout) = 0;
  // Cancels a scheduled time-out; nothing when it has fired or was never scheduled.
  virtual void cancelTimeout(TimeoutCallback& callback) = 0;

  // Whether the manager is running a fiber.
  bool hasActiveFiber() const { return activeFiber_ != nullptr; }
  // The largest stack use recorded over all the manager's fibers, in bytes.
  std::size_t stackHighWatermark() const { return stackHighWatermark_; }
  // The wrapper of fiber switches; none by default.
  void setSwitchRunner(SwitchRunner* runner) { switchRunner_ = runner; }

  // The calling thread's fiber manager, or null.
  static FiberManager* getCurrentFiberManager() { return currentSlot(); }
  // The calling thread's slot: a manager sets it to itself while its loop runs
  // on that thread.
  static FiberManager*& currentSlot();

 protected:
  // The manager's half of a switch into `fiber`, made just before its context
  // is resumed: `fiber` becomes the running fiber, and the thread's current
  // exception and count of uncaught exceptions are saved for the fiber's
  // checks when it switches away.
  void switchingIn(Fiber& fiber);
  // Called right after `fiber` switched back to the main context, suspended
  // or ended: no fiber runs any more, and the function the fiber left to be
  // run once it is suspended runs (a baton wait installs its waiter there).
  void switchedOut(Fiber& fiber);
  // The next fiber to run, fibers made ready from other threads included;
  // null when none is ready. Clears the flag that a loop run is scheduled.
  Fiber* takeReadyFiber();

 private:
  friend class Fiber;
  friend class Baton;

  void pushReady(Fiber& fiber);

  LoopController& loopController_;
  Fiber* activeFiber_ = nullptr;
  // Fibers ready to run, in order (an intrusive list through Fiber::nextReady_).
  Fiber* readyHead_ = nullptr;
  Fiber* readyTail_ = nullptr;
  // Fibers made ready by other threads (a lock-free stack through
  // Fiber::nextRemoteReady_), newest first.
  std::atomic<Fiber*> remoteReadyHead_{nullptr};
  bool loopScheduled_ = false;
  SwitchRunner* switchRunner_ = nullptr;
  std::exception_ptr currentException_;
  int numUncaughtExceptions_ = 0;
  veloxa::Function<void(Fiber&)> awaitFunc_;
  std::size_t stackHighWatermark_ = 0;
};

}  // namespace veloxa::fibers
