#pragma once
// A hashed wheel timer: any number of time-outs in 4 wheels of 256 buckets,
// with one libevent time-out armed for the next bucket that holds work.
// Every operation runs on the event base's loop thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

#include <veloxa/Function.h>
#include <veloxa/io/async/AsyncTimeout.h>

namespace veloxa {

class HHWheelTimer : private AsyncTimeout {
 public:
  using Clock = std::chrono::steady_clock;

  class Callback {
   public:
    virtual ~Callback();
    virtual void timeoutExpired() noexcept = 0;
    virtual void callbackCanceled() noexcept { timeoutExpired(); }
    void cancelTimeout();
    bool isScheduled() const { return wheel_ != nullptr; }

   private:
    friend class HHWheelTimer;
    HHWheelTimer* wheel_{nullptr};
    Clock::time_point expiration_{};
    int bucket_{-1};
    std::shared_ptr<RequestContext> context_;
    std::list<Callback*>* list_{nullptr};
    std::list<Callback*>::iterator pos_;
  };

  HHWheelTimer(EventBase* eventBase, std::chrono::milliseconds interval = std::chrono::milliseconds(1));
  ~HHWheelTimer() override;

  void scheduleTimeout(Callback* callback, std::chrono::milliseconds timeout);
  // The function runs once when due (or when cancelled), then is freed.
  void scheduleTimeoutFn(Function<void()> fn, std::chrono::milliseconds timeout);
  std::size_t cancelAll();
  std::size_t count() const { return count_; }
  std::int64_t expireTickForTesting() const { return expireTick_; }

 private:
  static constexpr int kWheels = 4;
  static constexpr int kBits = 8;
  static constexpr int kSize = 256;
  static constexpr int kMask = 255;
  using Bucket = std::list<Callback*>;

  void timeoutExpired() noexcept override;
  std::int64_t tickOf(Clock::time_point t) const;
  void place(Callback* cb, std::int64_t due, std::int64_t base, std::int64_t current);
  void cancelImpl(Callback* cb);
  bool cascade(int wheel, int bucket, Clock::time_point now, std::int64_t nowTick);
  void scheduleNextWakeUp(std::int64_t tick);

  std::chrono::milliseconds interval_;
  std::array<std::array<Bucket, kSize>, kWheels> buckets_;
  std::array<std::uint64_t, 4> bitmap_{};
  std::int64_t expireTick_{1};
  std::size_t count_{0};
  Clock::time_point startTime_;
  bool* processingGuard_{nullptr};
  Bucket runNow_;
};

}  // namespace veloxa
