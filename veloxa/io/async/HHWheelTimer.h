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
#include <veloxa/io/async/DelayedDestruction.h>

namespace veloxa {

class HHWheelTimerBase : private AsyncTimeout, public DelayedDestruction {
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
    friend class HHWheelTimerBase;
    HHWheelTimerBase* wheel_{nullptr};
    Clock::time_point expiration_{};
    int bucket_{-1};
    std::shared_ptr<RequestContext> context_;
    std::list<Callback*>* list_{nullptr};
    std::list<Callback*>::iterator pos_;
  };

  // Destroyed through destroy() (an owning pointer with Destructor).
  using UniquePtr = std::unique_ptr<HHWheelTimerBase, DelayedDestruction::Destructor>;
  HHWheelTimerBase(TimeoutManager* manager, std::chrono::milliseconds interval = std::chrono::milliseconds(1),
                   InternalEnum internal = InternalEnum::NORMAL,
                   std::chrono::milliseconds defaultTimeout = std::chrono::milliseconds(-1));
  static UniquePtr newTimer(TimeoutManager* manager,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
    return UniquePtr(new HHWheelTimerBase(manager, interval));
  }
  std::chrono::milliseconds getTickInterval() const { return interval_; }
  std::chrono::milliseconds getDefaultTimeout() const { return defaultTimeout_; }

 protected:
  ~HHWheelTimerBase() override;

 public:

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

  // Division by a constant through its reciprocal: (2^64 - 1) / d + 1,
  // the quotient being the high half of the 128-bit product; 0 for d = 1.
  static std::uint64_t reciprocal(std::uint64_t d) { return ~std::uint64_t{0} / d + 1; }
  static std::uint64_t divide(std::uint64_t x, std::uint64_t r) {
    return r == 0 ? x : static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * r) >> 64);
  }

  std::uint64_t divMs_;
  std::uint64_t divNs_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds defaultTimeout_;
  std::array<std::array<Bucket, kSize>, kWheels> buckets_;
  std::array<std::uint64_t, 4> bitmap_{};
  std::int64_t expireTick_{1};
  std::size_t count_{0};
  Clock::time_point startTime_;
  bool* processingGuard_{nullptr};
  Bucket runNow_;
};

using HHWheelTimer = HHWheelTimerBase;

}  // namespace veloxa
