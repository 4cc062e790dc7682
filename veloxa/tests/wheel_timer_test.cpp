/*
 * Runs the wheel timer of an EventBase against the real steady clock. The tests schedule timeouts,
 * let loop() run on the same thread until nothing is pending, and check what fired, in which
 * order, or what was cancelled.
 */
#include <veloxa/io/async/HHWheelTimer.h>

#include <gtest/gtest.h>

#include <veloxa/io/async/EventBase.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Counting : HHWheelTimer::Callback {
  int fired = 0;
  int cancelled = 0;
  Clock::time_point at;
  void timeoutExpired() noexcept override {
    ++fired;
    at = Clock::now();
  }
  void callbackCanceled() noexcept override { ++cancelled; }
};

TEST(HHWheelTimer, LongTimeoutCascadesIntoTheFirstWheelAndFiresOnce) {
  EventBase base;
  Counting cb;
  auto start = Clock::now();
  base.timer().scheduleTimeout(&cb, 300ms);
  EXPECT_TRUE(cb.isScheduled());
  EXPECT_TRUE(base.loop());  // ends once nothing is pending
  EXPECT_EQ(cb.fired, 1);
  EXPECT_GE(cb.at - start, 300ms);
  EXPECT_GE(base.timer().expireTickForTesting(), 256);  // it went past the cascade at tick 256
  EXPECT_EQ(base.timer().count(), 0u);
  EXPECT_FALSE(cb.isScheduled());
}

TEST(HHWheelTimer, TimeoutsRunInDeadlineOrderAndZeroIsNotInline) {
  EventBase base;
  std::vector<int> order;
  // Scheduled out of deadline order, so plain insertion order would fail the check.
  base.timer().scheduleTimeoutFn([&] { order.push_back(30); }, 30ms);
  base.timer().scheduleTimeoutFn([&] { order.push_back(0); }, 0ms);
  base.timer().scheduleTimeoutFn([&] { order.push_back(5); }, 5ms);
  EXPECT_TRUE(order.empty());
  base.loop();
  EXPECT_EQ(order, (std::vector<int>{0, 5, 30}));
}

TEST(HHWheelTimer, CancelAllCancelsEverythingPending) {
  EventBase base;
  Counting cbs[4];
  // Spread widely so that cancelAll has to find timeouts well beyond the first wheel too.
  const std::chrono::milliseconds delays[] = {10ms, 300ms, 70s, 20h};
  for (int i = 0; i < 4; ++i) base.timer().scheduleTimeout(&cbs[i], delays[i]);
  cbs[0].cancelTimeout();  // cancelled alone: not counted again
  EXPECT_EQ(base.timer().count(), 3u);
  EXPECT_EQ(base.timer().cancelAll(), 3u);
  EXPECT_EQ(base.timer().count(), 0u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cbs[i].fired, 0);
    // cancelTimeout does not call callbackCanceled; cancelAll does, once for each pending
    // callback.
    EXPECT_EQ(cbs[i].cancelled, i == 0 ? 0 : 1);
    EXPECT_FALSE(cbs[i].isScheduled());
  }
  auto start = Clock::now();
  EXPECT_TRUE(base.loop());  // nothing pending: returns at once
  // The bound is generous for slow machines but far below 70 s, so waiting for a leftover long
  // timeout would fail.
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace veloxa
