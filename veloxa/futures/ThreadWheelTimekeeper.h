#pragma once
// Timekeepers on an event base's hashed wheel timer. EventBaseThreadTimekeeper
// schedules on a given event base; ThreadWheelTimekeeper owns its event base
// and the thread ("FutureTimekeepr") that runs the loop.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <veloxa/SharedMutex.h>
#include <veloxa/futures/Future.h>
#include <veloxa/io/async/EventBase.h>
#include <veloxa/io/async/HHWheelTimer.h>

namespace veloxa {

// One timer on the wheel. Its outcome (expiry, cancel-all or interrupt) is
// decided by whoever takes the state out first.
class WTCallback : public HHWheelTimer::Callback, public std::enable_shared_from_this<WTCallback> {
 public:
  struct PrivateTag {};
  WTCallback(PrivateTag, EventBase* base);
  // The callback and the future its promise completes.
  static std::pair<std::shared_ptr<WTCallback>, SemiFuture<Unit>> create(EventBase* base);

  // On the loop thread: places this callback on the wheel; the wheel's
  // reference keeps it alive until it fires or is cancelled.
  void schedule(HHWheelTimer& timer, std::chrono::milliseconds ms);

  void timeoutExpired() noexcept override;
  void callbackCanceled() noexcept override;

 private:
  struct State {
    EventBase* base;
    Promise<Unit> promise;
  };
  std::optional<State> takeState();
  void interrupt(const exception_wrapper& x);

  SharedMutex mutex_;
  std::optional<State> state_;
  std::shared_ptr<WTCallback> scheduledSelf_;
};

class EventBaseThreadTimekeeper : public Timekeeper {
 public:
  explicit EventBaseThreadTimekeeper(EventBase& base) : eventBase_(base) {}
  SemiFuture<Unit> after(std::chrono::microseconds d) override;

 protected:
  EventBase& eventBase_;
};

class ThreadWheelTimekeeper : public EventBaseThreadTimekeeper {
 public:
  ThreadWheelTimekeeper();
  ~ThreadWheelTimekeeper() override;

 private:
  // The base class only keeps a reference to this loop.
  EventBase base_;
  std::thread thread_;
};

}  // namespace veloxa
