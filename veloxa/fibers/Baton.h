#pragma once
// The one-shot signal behind blocking waits: one poster, one waiter, a thread
// or a fiber. A thread blocks on the low 32 bits of the baton's word; a fiber
// is suspended by its fiber manager through the hooks below.
#include <atomic>
#include <chrono>
#include <cstdint>

#include <veloxa/fibers/Fiber.h>
#include <veloxa/fibers/FiberManager.h>

namespace veloxa::fibers {

// This system creates no fiber manager, so the current one is always null
// and waits take the thread path; under a fiber manager a waiting fiber is
// suspended and resumed by its manager.
class Baton {
 public:
  // Called when the baton is posted.
  class Waiter {
   public:
    virtual void post() = 0;

   protected:
    virtual ~Waiter() = default;
  };

  // The waiter of a suspended fiber: posting resumes the fiber.
  class FiberWaiter final : public Waiter {
   public:
    explicit FiberWaiter(Fiber& fiber) : fiber_(fiber) {}
    void post() override { fiber_.resume(); }

   private:
    Fiber& fiber_;
  };

  static constexpr std::intptr_t NO_WAITER = 0;
  static constexpr std::intptr_t POSTED = -1;
  static constexpr std::intptr_t TIMEOUT = -2;
  static constexpr std::intptr_t THREAD_WAITING = -3;

  Baton() noexcept : waiter_(NO_WAITER) {}
  Baton(const Baton&) = delete;
  Baton& operator=(const Baton&) = delete;

  void wait();
  template <class Rep, class Period>
  bool try_wait_for(std::chrono::duration<Rep, Period> timeout) {
    return try_wait_until(std::chrono::steady_clock::now() + timeout);
  }
  bool try_wait_until(std::chrono::steady_clock::time_point deadline);
  bool ready() const noexcept { return waiter_.load(std::memory_order_acquire) == POSTED; }

  // Installs w, or posts it at once when the baton is already posted or
  // timed out.
  void setWaiter(Waiter& w);

  void post() { postHelper(POSTED); }
  // Marks a timed fiber wait as expired.
  void postTimeout() { postHelper(TIMEOUT); }
  void reset() noexcept { waiter_.store(NO_WAITER, std::memory_order_release); }

  std::intptr_t stateForTesting() const noexcept { return waiter_.load(); }

 private:
  void waitFiber(FiberManager& fm);
  bool timedWaitFiber(FiberManager& fm, std::chrono::steady_clock::time_point deadline);
  void waitThread();
  bool timedWaitThread(std::chrono::steady_clock::time_point deadline);
  void postHelper(std::intptr_t newValue);
  std::atomic<std::uint32_t>* futexWord() noexcept;

  std::atomic<std::intptr_t> waiter_;
};

}  // namespace veloxa::fibers
