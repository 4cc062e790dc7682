#pragma once
// A one-shot flag that threads wait on with a deadline; posting it more than
// once has no further effect. The blocking kind sleeps on its word after a
// short spin; the spinning kind yields and never blocks in the kernel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <veloxa/detail/Futex.h>
#include <veloxa/detail/MemoryIdler.h>
#include <veloxa/detail/Spin.h>
#include <veloxa/synchronization/WaitOptions.h>

namespace veloxa {

template <bool MayBlock>
class SaturatingSemaphore {
 public:
  enum State : std::uint32_t { NOTREADY = 0, READY = 1, BLOCKED = 2 };

  constexpr SaturatingSemaphore() noexcept = default;
  SaturatingSemaphore(const SaturatingSemaphore&) = delete;
  SaturatingSemaphore& operator=(const SaturatingSemaphore&) = delete;

  bool ready() const noexcept { return state_.load(std::memory_order_acquire) == READY; }
  bool try_wait() const noexcept { return ready(); }
  void reset() noexcept { state_.store(NOTREADY, std::memory_order_relaxed); }

  void post() noexcept {
    if constexpr (MayBlock) {
      postSlowWaiterMayBlock();
    } else {
      state_.store(READY, std::memory_order_release);
    }
  }

  void wait(const WaitOptions& opt = WaitOptions()) noexcept {
    (void)try_wait_until(std::chrono::steady_clock::time_point::max(), opt);
  }

  template <class Rep, class Period>
  bool try_wait_for(std::chrono::duration<Rep, Period> d,
                    const WaitOptions& opt = WaitOptions()) noexcept {
    return try_wait_until(std::chrono::steady_clock::now() + d, opt);
  }

  bool try_wait_until(std::chrono::steady_clock::time_point deadline,
                      const WaitOptions& opt = WaitOptions()) noexcept {
    if (ready()) return true;
    return tryWaitSlow(deadline, opt);
  }

  std::uint32_t stateForTesting() const noexcept { return state_.load(); }

 private:
  void postSlowWaiterMayBlock() noexcept {
    std::uint32_t before = NOTREADY;
    if (state_.compare_exchange_strong(before, READY, std::memory_order_release,
                                       std::memory_order_relaxed)) {
      return;
    }
    if (before == READY) return;
    // A waiter blocks.
    state_.store(READY, std::memory_order_release);
    detail::futexWake(&state_);
  }

  bool tryWaitSlow(std::chrono::steady_clock::time_point deadline, const WaitOptions& opt) noexcept {
    using clock = std::chrono::steady_clock;
    if (opt.spin_max() > std::chrono::nanoseconds::zero()) {
      if (deadline == clock::time_point::min()) return false;
      clock::time_point start = clock::now();
      while (true) {
        if (ready()) return true;
        clock::time_point now = clock::now();
        if (now < start) start = now;  // the spin measures from the earliest reading
        if (now >= deadline) return false;
        if (now - start >= opt.spin_max()) break;
        detail::asm_volatile_pause();
      }
    }
    if constexpr (!MayBlock) {
      while (true) {
        if (ready()) return true;
        if (clock::now() >= deadline) return false;
        std::this_thread::yield();
      }
    } else {
      std::uint32_t before = NOTREADY;
      // Acquire on both outcomes: a failure that finds READY must see what
      // the poster wrote (a failure order stronger than the success order is
      // not portable).
      if (!state_.compare_exchange_strong(before, BLOCKED, std::memory_order_acquire,
                                          std::memory_order_acquire)) {
        if (before == READY) return true;
      }
      while (true) {
        auto r = detail::MemoryIdler::futexWaitUntil(state_, BLOCKED, deadline);
        if (ready()) return true;
        if (r == detail::FutexResult::TIMEDOUT) return false;
      }
    }
  }

  detail::Futex state_{NOTREADY};
};

}  // namespace veloxa
