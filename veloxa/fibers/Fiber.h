#pragma once
// A fiber as its manager and the baton see it: its state, its stack extent,
// the high-water mark of its stack use and, when asked for, its running time.
// The manager owns the fiber's stack and execution context.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace veloxa::fibers {

class FiberManager;

class Fiber {
 public:
  enum State : std::int32_t {
    READY_TO_RUN = 2,
    RUNNING = 3,
    AWAITING = 4,            // suspended until resumed
    AWAITING_IMMEDIATE = 5,  // suspended, to be resumed by the manager at once
  };

  // `stackLimit` is the lowest address of the fiber's stack; the stack grows
  // down from `stackLimit + stackSize`.
  Fiber(FiberManager& fiberManager, unsigned char* stackLimit, std::size_t stackSize);
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Called on the running fiber: switches to the manager's main context,
  // leaving the fiber in `state`; returns when the fiber runs again. Unless
  // `state` is AWAITING_IMMEDIATE, the thread's current exception and count
  // of uncaught exceptions must be those the manager saved when it switched
  // into the fiber (a fatal check).
  void preempt(State state);
  // Makes a suspended fiber ready to run; callable from any thread.
  void resume();
  // Records the distance from the top of the stack to the caller's position
  // as stack use, raising the fiber's and the manager's high-water marks.
  void recordStackPosition();

  State state() const { return state_.load(std::memory_order_acquire); }
  FiberManager& fiberManager() const { return fiberManager_; }
  std::size_t stackHighWatermark() const { return stackHighWatermark_; }

  // Running-time logging: from this call on (made while the fiber runs) the
  // time the fiber runs is added up at each switch away.
  void startRunningTimeLogging();
  std::chrono::steady_clock::duration runningTime() const { return runningTime_; }

 private:
  friend class FiberManager;

  void switchAway(State state);

  FiberManager& fiberManager_;
  std::atomic<State> state_{READY_TO_RUN};
  unsigned char* stackLimit_;
  std::size_t stackSize_;
  std::size_t stackHighWatermark_ = 0;
  bool logRunningTime_ = false;
  std::chrono::steady_clock::time_point runStart_;
  std::chrono::steady_clock::duration runningTime_{};
  Fiber* nextReady_ = nullptr;
  Fiber* nextRemoteReady_ = nullptr;
};

}  // namespace veloxa::fibers
