#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "test_support.h"
#include "time/sim_stopwatch.h"
#include "time/sim_time_service.h"

namespace tessaly {
namespace {

TEST(Time, XrTimeCountsFromLibraryLoad) {
  const XrTime now = XrTimeImpl::nowXrTime();
  EXPECT_GT(now, 0);
  EXPECT_LT(now, 3600LL * 1000000000LL);
  EXPECT_EQ(XrTimeImpl::fromXrTime(0), XrTimeImpl::systemStartTime_);
  const XrTimeImpl later = XrTimeImpl::systemStartTime_.plusSeconds(1.5);
  EXPECT_EQ(later.toXrTime(), 1500000000);
  EXPECT_DOUBLE_EQ(later.secondsSinceStart(), 1.5);
  const XrTimeImpl serviceNow = TimeService::instance()->now();
  EXPECT_LE(serviceNow, XrTimeImpl::now());
}

// The frame wait's sleep ends at its deadline on the clock XrTime counts on,
// never before it, also for a deadline already passed.
TEST(Time, SleepUntilReturnsOnlyOnceTheDeadlineHasPassed) {
  for (std::int64_t ahead : {-5'000'000LL, 0LL, 1'000'000LL, 3'000'000LL}) {
    const XrTimeImpl deadline = XrTimeImpl::now() + ahead;
    sleepUntil(deadline);
    EXPECT_GE(XrTimeImpl::now(), deadline) << ahead;
  }
}

// Bounds come from the same clock the service reads: time() reads the kernel's
// coarse clock, which can still show the previous second just after the
// precise clock has moved on.
TEST(Time, EpochSecondsFollowTheWallClock) {
  const auto wallSeconds = [] {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  };
  const std::int64_t before = wallSeconds();
  const std::int64_t seconds = TimeService::instance()->getEpochTimeSec();
  const std::int64_t after = wallSeconds();
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST(StopWatch, ReportsWhenDestroyed) {
  test::StderrCapture capture;
  {
    StopWatch watch("load");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string err = capture.take();
  double elapsed = 0;
  double total = 0;
  const auto at = err.find("load:dtor: elapsed=");
  ASSERT_NE(at, std::string::npos) << err;
  ASSERT_EQ(std::sscanf(err.c_str() + at, "load:dtor: elapsed=%lfms, total=%lfms", &elapsed, &total), 2);
  EXPECT_GE(elapsed, 5.0);
  EXPECT_GE(total, elapsed);
}

TEST(FpsCalculator, CalculatingUntilTheFirstIntervalEnds) {
  test::StderrCapture capture;  // the calculator's stopwatch reports when it goes
  FpsCalculator fps;
  EXPECT_EQ(fps.getFps(), "Calculating...");
  fps.updateFps();
  fps.updateFps();
  std::string text = fps.getFps();
  EXPECT_EQ(text.size(), 128u);
  EXPECT_EQ(std::string(text.c_str()), "Calculating...");
}

TEST(FpsCalculator, SixtyFramesInTwelveHundredMillisecondsIsFifty) {
  test::StderrCapture capture;
  using Seconds = std::chrono::duration<double>;
  FpsCalculator fps;
  // The calculator times from inside its first update to inside the last:
  // somewhere between `start` and `firstDone`, and between `lastBegins` and
  // `after`. However long a loaded machine takes, the rate it reports lies
  // between 60 frames over the longest and over the shortest such interval.
  const auto start = std::chrono::steady_clock::now();
  fps.updateFps();
  const auto firstDone = std::chrono::steady_clock::now();
  for (int i = 1; i < 59; ++i) fps.updateFps();
  std::this_thread::sleep_until(firstDone + std::chrono::milliseconds(1200));
  const auto lastBegins = std::chrono::steady_clock::now();
  fps.updateFps();
  const auto after = std::chrono::steady_clock::now();
  const double lowest = 60.0 / Seconds(after - start).count();
  const double highest = 60.0 / Seconds(lastBegins - firstDone).count();
  EXPECT_LE(highest, 50.0 + 1e-9) << "at least 1.2 s between the first and the last update";
  float values[6] = {};
  const std::string text = fps.getFps();
  ASSERT_EQ(std::sscanf(text.c_str(), "FPS: Curr:%f Min:%f Avg:%f\n10s Window: Avg:%f Min:%f Max:%f", &values[0],
                        &values[1], &values[2], &values[3], &values[4], &values[5]),
            6)
      << text;
  for (float value : values) {
    EXPECT_FLOAT_EQ(value, values[0]) << "one interval: every figure is its rate\n" << text;
    EXPECT_GE(value, lowest - 0.01) << text;
    EXPECT_LE(value, highest + 0.01) << text;
  }
}

}  // namespace
}  // namespace tessaly
