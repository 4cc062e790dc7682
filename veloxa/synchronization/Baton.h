/*
 * Passes one event from post() to a waiter through a single futex word. A waiter spins for a short
 * time, then moves INIT to WAITING and sleeps; post() looks at the state to tell whether setting
 * it is enough or a sleeper has to be woken. The compare-and-swaps out of INIT settle which side
 * came first.
 */
#pragma once
// A one-shot signal between one poster and one waiter.
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>

#include <veloxa/detail/Futex.h>
#include <veloxa/detail/MemoryIdler.h>
#include <veloxa/detail/Spin.h>

namespace veloxa {

template <bool MayBlock = true>
class Baton {
 public:
  enum State : std::uint32_t {
    INIT = 0,
    EARLY_DELIVERY = 1,  // posted before any wait
    WAITING = 2,
    LATE_DELIVERY = 3,   // posted while a thread waited
    TIMED_OUT = 4,
  };

  // How long a waiter spins before it sleeps.
  static constexpr std::chrono::microseconds kSpinMax{2};

  constexpr Baton() noexcept : state_(INIT) {}
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  bool ready() const noexcept { return state_.load(std::memory_order_acquire) == EARLY_DELIVERY; }
  std::uint32_t stateForTesting() const noexcept { return state_.load(std::memory_order_acquire); }

  void post() noexcept {
    std::uint32_t before = state_.load(std::memory_order_acquire);
    if (before == TIMED_OUT) return;
    // If a waiter gets in first, the exchange fails and puts the current state in before, which
    // the check below uses.
    if (before == INIT &&
        state_.compare_exchange_strong(before, EARLY_DELIVERY, std::memory_order_release,
                                       std::memory_order_acquire)) {
      return;
    }
    if (before == TIMED_OUT) return;
    // A waiter is blocked.
    state_.store(LATE_DELIVERY, std::memory_order_release);
    detail::futexWake(&state_, 1);
  }

  void wait() noexcept { (void)try_wait_until(std::chrono::steady_clock::time_point::max()); }

  bool try_wait() const noexcept { return ready(); }

  template <class Rep, class Period>
  bool try_wait_for(std::chrono::duration<Rep, Period> timeout) noexcept {
    return try_wait_until(std::chrono::steady_clock::now() + timeout);
  }

  bool try_wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    if (ready()) return true;
    // Spin briefly: a post may be about to arrive.
    auto spinEnd = std::chrono::steady_clock::now() + kSpinMax;
    while (true) {
      if (ready()) return true;
      auto now = std::chrono::steady_clock::now();
      // Checked before the spin limit: a deadline 1 microsecond away ends here with the state
      // still INIT, so a later post is kept. One 10 microseconds away outlasts the 2 of spinning
      // and goes on to sleep.
      if (now >= deadline) return false;
      if (now >= spinEnd) break;
      detail::asm_volatile_pause();
    }
    std::uint32_t expected = INIT;
    if (!state_.compare_exchange_strong(expected, WAITING, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
      return true;  // posted meanwhile
    }
    while (true) {
      // The futex sleeps only if the word still reads WAITING, so a post just before this call is
      // not slept through.
      auto r = detail::MemoryIdler::futexWaitUntil(state_, WAITING, deadline);
      if (r == detail::FutexResult::TIMEDOUT) {
        // A post that arrived just now still counts.
        std::uint32_t waiting = WAITING;
        if (state_.compare_exchange_strong(waiting, TIMED_OUT, std::memory_order_acquire)) {
          return false;
        }
        return true;
      }
      // A wake-up without LATE_DELIVERY is spurious and goes back to sleep.
      if (state_.load(std::memory_order_acquire) == LATE_DELIVERY) return true;
    }
  }

 private:
  detail::Futex state_;
};

}  // namespace veloxa
