#pragma once
// A mutex whose waiters queue in records on their own stacks. lock_combine
// lets the thread that holds the lock run a waiting thread's short critical
// section on that thread's behalf (flat combining), so a burst of small
// sections does not bounce the protected data between cores.
//
// The word is 0 when unlocked; otherwise bit 0 is set and the rest is the
// address of the newest queued waiter (or nothing: the value 1). Each
// waiter's record links to the word value it replaced, so the queue is a
// stack the unlocker takes whole and serves oldest first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <veloxa/detail/Futex.h>

namespace veloxa::detail::distributed_mutex {

class DistributedMutex {
 public:
  // Waiter states.
  static constexpr std::uint32_t kWoken = 2;        // the lock was handed over
  static constexpr std::uint32_t kSleeping = 5;     // blocked in the kernel
  static constexpr std::uint32_t kCombined = 7;     // the section ran; result stored
  static constexpr std::uint32_t kCombining = 9;    // queued with a section, spinning
  static constexpr std::uint32_t kExceptionOccurred = 10;

  // Spinning lasts as long as 40,000 ticks of a 24 MHz counter (about
  // 1.67 ms); a gap of 200 ticks (about 8.3 µs) between two reads means the
  // waiter was descheduled, and it then sleeps at once.
  static constexpr std::chrono::nanoseconds kSpinTime{1666667};
  static constexpr std::chrono::nanoseconds kDescheduledGap{8333};

  constexpr DistributedMutex() noexcept = default;
  DistributedMutex(const DistributedMutex&) = delete;
  DistributedMutex& operator=(const DistributedMutex&) = delete;

  // Runs task exactly once under mutual exclusion and answers its result in
  // the calling thread, or rethrows what it threw, whichever thread ran it.
  template <class Task>
  auto lock_combine(Task task) -> decltype(std::declval<Task&>()()) {
    using R = decltype(std::declval<Task&>()());
    Frame<Task, R> frame{&task};
    Waiter w;
    w.run = &Frame<Task, R>::run;
    w.ctx = &frame;
    if (!acquireOrWait(w)) {
      // Served by the owner.
      if (w.state.load(std::memory_order_acquire) == kExceptionOccurred) {
        std::rethrow_exception(frame.exception);
      }
      return frame.take();
    }
    // We own the lock: run our own section, then pass the lock on.
    Proxy proxy{w.expected, w.pending};
    bool threw = w.run(w.ctx);
    unlock(proxy);
    if (threw) std::rethrow_exception(frame.exception);
    return frame.take();
  }

  std::uintptr_t stateForTesting() const noexcept { return state_.load(); }

 private:
  struct alignas(128) Waiter {
    std::atomic<std::uint32_t> state{kCombining};
    std::atomic<std::uintptr_t> next{kNextUnset};
    bool (*run)(void* ctx) = nullptr;  // runs the section; answers whether it threw
    void* ctx = nullptr;
    // Hand-over data for a waiter that is given the lock.
    std::uintptr_t expected = 0;
    Waiter* pending = nullptr;  // waiters it must serve next, oldest first
    Waiter* pendingNext = nullptr;
  };
  static constexpr std::uintptr_t kNextUnset = ~std::uintptr_t(0);

  struct Proxy {
    std::uintptr_t expected;  // the word value a clean unlock swaps to 0
    Waiter* pending;
  };

  template <class Task, class R>
  struct Frame {
    Task* task;
    std::exception_ptr exception;
    std::conditional_t<std::is_void_v<R>, char, std::optional<std::conditional_t<std::is_void_v<R>, char, R>>>
        result{};

    static bool run(void* ctx) {
      auto* f = static_cast<Frame*>(ctx);
      try {
        if constexpr (std::is_void_v<R>) {
          (*f->task)();
        } else {
          f->result.emplace((*f->task)());
        }
        return false;
      } catch (...) {
        f->exception = std::current_exception();
        return true;
      }
    }
    R take() {
      if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
  };

  // Queues w; answers true when the lock is ours (at once or handed over),
  // false when another thread ran w's section.
  bool acquireOrWait(Waiter& w);
  void unlock(Proxy proxy);
  // Serves w in place: runs its section and publishes the outcome.
  static void serve(Waiter* w);
  static void publish(Waiter* w, std::uint32_t state);

  std::atomic<std::uintptr_t> state_{0};
};

}  // namespace veloxa::detail::distributed_mutex

namespace veloxa {
using DistributedMutex = detail::distributed_mutex::DistributedMutex;
}  // namespace veloxa
