#pragma once
// The one-shot signal behind blocking waits: one poster, one waiter, a thread
// or a fiber. A thread blocks on the low 32 bits of the baton's word; a fiber
// is suspended by its fiber manager through the hooks below.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace veloxa::fibers {

class Baton;

// The hooks a fiber manager provides to the baton. This system creates no
// fiber manager, so the current one is always null and waits take the
// thread path.
class FiberManager {
 public:
  virtual ~FiberManager() = default;
  // Whether the manager is running a fiber on the calling thread.
  virtual bool hasActiveFiber() const = 0;
  // Suspends the running fiber until the baton is posted or the deadline
  // passes (max: no deadline); answers whether it was posted.
  virtual bool awaitBaton(Baton& baton, std::chrono::steady_clock::time_point deadline) = 0;

  // The calling thread's fiber manager, or null.
  static FiberManager* getCurrentFiberManager() { return currentSlot(); }
  static FiberManager*& currentSlot();
};

class Baton {
 public:
  // Called when the baton is posted.
  class Waiter {
   public:
    virtual void post() = 0;

   protected:
    virtual ~Waiter() = default;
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
  void waitThread();
  bool timedWaitThread(std::chrono::steady_clock::time_point deadline);
  void postHelper(std::intptr_t newValue);
  std::atomic<std::uint32_t>* futexWord() noexcept;

  std::atomic<std::intptr_t> waiter_;
};

}  // namespace veloxa::fibers
