/*
 * Keeps a manager's ready queue and the state around each switch into and out of a fiber. Fibers
 * resumed on the loop's thread join the queue directly; those resumed elsewhere wait on an atomic
 * stack until takeReadyFiber moves them over. The queue has no lock, so only the loop's thread may
 * touch it.
 */
#include <veloxa/fibers/FiberManager.h>

#include <exception>

#include <veloxa/SingletonThreadLocal.h>
#include <veloxa/fibers/Fiber.h>

namespace veloxa::fibers {

namespace {
struct CurrentFiberManagerTag {};
}  // namespace

FiberManager*& FiberManager::currentSlot() {
  struct Slot {
    FiberManager* fm = nullptr;
  };
  return SingletonThreadLocal<Slot, CurrentFiberManagerTag>::get().fm;
}

void FiberManager::switchingIn(Fiber& fiber) {
  activeFiber_ = &fiber;
  currentException_ = std::current_exception();
  numUncaughtExceptions_ = std::uncaught_exceptions();
  fiber.state_.store(Fiber::RUNNING, std::memory_order_release);
}

void FiberManager::switchedOut(Fiber& fiber) {
  activeFiber_ = nullptr;
  if (awaitFunc_) {
    // Emptied before the call, so a function stored during it is not wiped afterwards.
    auto await = std::move(awaitFunc_);
    awaitFunc_ = nullptr;
    await(fiber);
  }
}

void FiberManager::pushReady(Fiber& fiber) {
  fiber.nextReady_ = nullptr;
  if (readyTail_ != nullptr) {
    readyTail_->nextReady_ = &fiber;
  } else {
    readyHead_ = &fiber;
  }
  readyTail_ = &fiber;
}

Fiber* FiberManager::takeReadyFiber() {
  // While this flag is set, Fiber::resume on the loop's thread asks for no further run.
  loopScheduled_ = false;
  // The remote stack holds the newest first: reversed, its fibers join the
  // queue in the order they were made ready.
  Fiber* remote = remoteReadyHead_.exchange(nullptr, std::memory_order_acquire);
  Fiber* reversed = nullptr;
  while (remote != nullptr) {
    Fiber* next = remote->nextRemoteReady_;
    remote->nextRemoteReady_ = reversed;
    reversed = remote;
    remote = next;
  }
  // Fibers resumed remotely as A, B, C go behind those already queued.
  while (reversed != nullptr) {
    Fiber* next = reversed->nextRemoteReady_;
    reversed->nextRemoteReady_ = nullptr;
    pushReady(*reversed);
    reversed = next;
  }
  Fiber* fiber = readyHead_;
  if (fiber != nullptr) {
    readyHead_ = fiber->nextReady_;
    // A stale tail would make pushReady link the next fiber behind one already taken, leaving the
    // head null.
    if (readyHead_ == nullptr) {
      readyTail_ = nullptr;
    }
    fiber->nextReady_ = nullptr;
  }
  return fiber;
}

}  // namespace veloxa::fibers
