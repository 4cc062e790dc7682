/*
 * Keeps a one-way cancelled flag, a spin lock and a count of sources in one atomic word. The first
 * request sets the cancelled and locked bits in a single exchange, so one thread wins, records its
 * id and unlocks. Later requests see the flag and leave without taking the lock.
 */
#include <veloxa/CancellationToken.h>

#include <chrono>
#include <thread>

#include <veloxa/detail/Spin.h>

namespace veloxa::detail {

namespace {
// Spin with the pause hint for the first 4000 waits, then sleep 500 µs each.
struct Backoff {
  std::uint32_t count = 0;
  void wait() {
    if (count < 4000) {
      ++count;
      asm_volatile_pause();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
};
}  // namespace

CancellationState::~CancellationState() = default;

void CancellationState::addSourceReference() noexcept {
  state_.fetch_add(kSourceReferenceCountIncrement, std::memory_order_relaxed);
}

void CancellationState::removeSourceReference() noexcept {
  std::uint64_t old = state_.fetch_sub(kSourceReferenceCountIncrement, std::memory_order_acq_rel);
  // old is the value before the subtraction: a last reference gives 2^34 plus at most 7 for the
  // low bits, two references at least 2^35.
  if (old <= kSourceReferenceCountIncrement + 7) delete this;
}

bool CancellationState::tryLockAndCancelUnlessCancelled() noexcept {
  Backoff backoff;
  std::uint64_t oldState = state_.load(std::memory_order_acquire);
  while (true) {
    if ((oldState & kCancellationRequestedFlag) != 0) return false;
    if ((oldState & kLockedFlag) != 0) {
      backoff.wait();
      oldState = state_.load(std::memory_order_acquire);
      continue;
    }
    // A failed exchange reloads oldState, so the loop tests both flags again.
    if (state_.compare_exchange_weak(oldState,
                                     oldState | kCancellationRequestedFlag | kLockedFlag)) {
      return true;
    }
  }
}

void CancellationState::lock() noexcept {
  Backoff backoff;
  std::uint64_t oldState = state_.load(std::memory_order_relaxed);
  while (true) {
    while ((oldState & kLockedFlag) != 0) {
      backoff.wait();
      oldState = state_.load(std::memory_order_relaxed);
    }
    if (state_.compare_exchange_weak(oldState, oldState | kLockedFlag)) return;
  }
}

// Subtracts the bit instead of masking it, so the lock must be held, or the borrow would change
// the other bits.
void CancellationState::unlock() noexcept { state_.fetch_sub(kLockedFlag); }

bool CancellationState::requestCancellation() noexcept {
  if (!tryLockAndCancelUnlessCancelled()) return true;
  signallingThreadId_ = ::pthread_self();
  // No callbacks to run: release the lock and report the first request.
  unlock();
  return false;
}

}  // namespace veloxa::detail
