/*
 * Lets a fiber or a plain thread sleep until the baton is posted, with all state in the single
 * word waiter_. That word holds NO_WAITER, POSTED, TIMEOUT, THREAD_WAITING or the address of a
 * Waiter. Waits install themselves by compare-and-exchange from NO_WAITER, and postHelper swaps
 * the word and wakes whoever was there. At most one waiter is allowed at a time; a second one gets
 * a logic_error.
 */
#include <veloxa/fibers/Baton.h>

#include <stdexcept>

#include <veloxa/detail/Futex.h>
#include <veloxa/detail/MemoryIdler.h>

namespace veloxa::fibers {

namespace {
// The futex word is the low half of the baton's word.
constexpr std::uint32_t kThreadWaitingLow = static_cast<std::uint32_t>(Baton::THREAD_WAITING);
static_assert(sizeof(std::intptr_t) == 8, "the baton word is 64 bits");
}  // namespace

std::atomic<std::uint32_t>* Baton::futexWord() noexcept {
  // Little-endian: the low 32 bits come first.
  return reinterpret_cast<std::atomic<std::uint32_t>*>(&waiter_);
}

void Baton::setWaiter(Waiter& w) {
  auto cur = waiter_.load(std::memory_order_acquire);
  if (cur == NO_WAITER) {
    if (waiter_.compare_exchange_strong(cur, reinterpret_cast<std::intptr_t>(&w),
                                        std::memory_order_acq_rel)) {
      return;
    }
  }
  // Also reached when the exchange above fails, since that reloads cur. The post has already
  // happened, so the waiter is resumed at once instead of being stored.
  if (cur == POSTED || cur == TIMEOUT) {
    w.post();
    return;
  }
  throw std::logic_error("Some waiter is already waiting on this Baton.");
}

void Baton::wait() {
  FiberManager* fm = FiberManager::getCurrentFiberManager();
  // Inside a fiber only the fiber is suspended, and its thread can go on running others.
  if (fm && fm->hasActiveFiber()) {
    waitFiber(*fm);
    return;
  }
  waitThread();
}

bool Baton::try_wait_until(std::chrono::steady_clock::time_point deadline) {
  FiberManager* fm = FiberManager::getCurrentFiberManager();
  if (fm && fm->hasActiveFiber()) return timedWaitFiber(*fm, deadline);
  return timedWaitThread(deadline);
}

void Baton::waitFiber(FiberManager& fm) {
  Fiber& fiber = *fm.activeFiber_;
  // The waiter lives on the fiber's stack, which stays while it is suspended.
  // It is installed only once the fiber has switched away, so a post from
  // another thread cannot resume the fiber before it is suspended.
  FiberWaiter waiter(fiber);
  fm.awaitFunc_ = [this, &waiter](Fiber&) { setWaiter(waiter); };
  fiber.preempt(Fiber::AWAITING);
}

bool Baton::timedWaitFiber(FiberManager& fm, std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    waitFiber(fm);
    return true;
  }
  struct Timeout final : TimeoutCallback {
    explicit Timeout(Baton& b) : baton(b) {}
    void timeoutExpired() noexcept override { baton.postTimeout(); }
    Baton& baton;
  };
  Timeout timeout(*this);
  const auto left = deadline - std::chrono::steady_clock::now();
  // A deadline already past becomes a 0 ms timer, and 2.7 ms left is cut to 2 ms.
  const auto ms = left.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(left)
                                   : std::chrono::milliseconds(0);
  fm.scheduleTimeout(timeout, ms);
  waitFiber(fm);
  // The timeout object lives on this stack frame, so it must be cancelled before returning.
  fm.cancelTimeout(timeout);
  // Decided by the word and not by what woke the fiber: a post that lands after the time-out still
  // turns TIMEOUT into POSTED and gives true.
  return waiter_.load(std::memory_order_acquire) == POSTED;
}

void Baton::waitThread() {
  auto cur = waiter_.load(std::memory_order_acquire);
  if (cur == NO_WAITER &&
      waiter_.compare_exchange_strong(cur, THREAD_WAITING, std::memory_order_acq_rel)) {
    do {
      // Sleeps only while the low half still equals the waiting value, so a post just before the
      // call is not missed. The loop absorbs wake-ups without a post.
      detail::MemoryIdler::futexWait(*futexWord(), kThreadWaitingLow);
      cur = waiter_.load(std::memory_order_acquire);
    } while (cur == THREAD_WAITING);
  }
  if (cur == POSTED) return;
  if (cur == TIMEOUT) throw std::logic_error("Thread baton can't have timeout status");
  if (cur == THREAD_WAITING) throw std::logic_error("Other thread is already waiting on this baton");
  throw std::logic_error("Other waiter is already waiting on this baton");
}

bool Baton::timedWaitThread(std::chrono::steady_clock::time_point deadline) {
  auto cur = waiter_.load(std::memory_order_acquire);
  if (cur == NO_WAITER &&
      waiter_.compare_exchange_strong(cur, THREAD_WAITING, std::memory_order_acq_rel)) {
    do {
      auto r = detail::MemoryIdler::futexWaitUntil(*futexWord(), kThreadWaitingLow, deadline);
      cur = waiter_.load(std::memory_order_acquire);
      // A time-out leaves the word at THREAD_WAITING; a later post then
      // marks the baton posted.
      if (r == detail::FutexResult::TIMEDOUT && cur == THREAD_WAITING) return false;
    } while (cur == THREAD_WAITING);
  }
  if (cur == POSTED) return true;
  if (cur == TIMEOUT) throw std::logic_error("Thread baton can't have timeout status");
  if (cur == THREAD_WAITING) throw std::logic_error("Other thread is already waiting on this baton");
  throw std::logic_error("Other waiter is already waiting on this baton");
}

void Baton::postHelper(std::intptr_t newValue) {
  auto cur = waiter_.load(std::memory_order_acquire);
  while (true) {
    // POSTED is final: a time-out arriving later cannot overwrite it.
    if (cur == POSTED) return;
    if (cur == THREAD_WAITING) {
      // A waiting thread gets POSTED whatever newValue is. If the exchange fails, another poster
      // has already changed the word and does the waking.
      if (waiter_.compare_exchange_strong(cur, POSTED, std::memory_order_acq_rel)) {
        detail::futexWake(futexWord(), 1);
      }
      return;
    }
    if (waiter_.compare_exchange_weak(cur, newValue, std::memory_order_acq_rel)) {
      // After the exchange cur still holds the old word, so anything but the two idle values is a
      // waiter's address.
      if (cur != NO_WAITER && cur != TIMEOUT) reinterpret_cast<Waiter*>(cur)->post();
      return;
    }
  }
}

}  // namespace veloxa::fibers
