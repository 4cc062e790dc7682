#include <veloxa/fibers/Fiber.h>

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include <veloxa/fibers/FiberManager.h>

namespace veloxa::fibers {

Fiber::Fiber(FiberManager& fiberManager, unsigned char* stackLimit, std::size_t stackSize)
    : fiberManager_(fiberManager), stackLimit_(stackLimit), stackSize_(stackSize) {}

void Fiber::startRunningTimeLogging() {
  logRunningTime_ = true;
  runStart_ = std::chrono::steady_clock::now();
}

void Fiber::preempt(State state) {
  if (fiberManager_.switchRunner_ != nullptr) {
    fiberManager_.switchRunner_->run([this, state] { switchAway(state); });
  } else {
    switchAway(state);
  }
}

void Fiber::switchAway(State state) {
  // A fiber must not switch away inside a catch block or while an exception
  // unwinds its stack: the thread's exception state would follow it into
  // whatever runs next on the thread. A fiber that is resumed at once keeps
  // the thread to itself, so it is exempt.
  using std::current_exception;
  using std::uncaught_exceptions;
  if (state != AWAITING_IMMEDIATE) {
    CHECK(fiberManager_.currentException_ == current_exception());
    CHECK_EQ(fiberManager_.numUncaughtExceptions_, uncaught_exceptions());
  }
  if (logRunningTime_) {
    runningTime_ += std::chrono::steady_clock::now() - runStart_;
  }
  state_.store(state, std::memory_order_release);
  recordStackPosition();
  fiberManager_.activeFiber_ = nullptr;
  fiberManager_.jumpToMainContext(*this);
  if (logRunningTime_) {
    runStart_ = std::chrono::steady_clock::now();
  }
  state_.store(RUNNING, std::memory_order_release);
}

void Fiber::resume() {
  FiberManager& fm = fiberManager_;
  state_.store(READY_TO_RUN, std::memory_order_release);
  if (FiberManager::getCurrentFiberManager() == &fm) {
    // On the manager's loop thread.
    fm.pushReady(*this);
    if (!fm.loopScheduled_) {
      fm.loopScheduled_ = true;
      fm.loopController_.schedule();
    }
    return;
  }
  // From another thread. Once pushed, the fiber may run and end at any time:
  // nothing of it is touched afterwards.
  Fiber* head = fm.remoteReadyHead_.load(std::memory_order_relaxed);
  do {
    nextRemoteReady_ = head;
  } while (!fm.remoteReadyHead_.compare_exchange_weak(head, this, std::memory_order_release,
                                                       std::memory_order_relaxed));
  if (head == nullptr) {
    fm.loopController_.scheduleThreadSafe();
  }
}

void Fiber::recordStackPosition() {
  unsigned char here = 0;
  const auto top = reinterpret_cast<std::uintptr_t>(stackLimit_) + stackSize_;
  const std::size_t used = static_cast<std::size_t>(top - reinterpret_cast<std::uintptr_t>(&here));
  stackHighWatermark_ = std::max(stackHighWatermark_, used);
  fiberManager_.stackHighWatermark_ = std::max(fiberManager_.stackHighWatermark_, used);
  VLOG(4) << "Stack usage: " << used;
}

}  // namespace veloxa::fibers
