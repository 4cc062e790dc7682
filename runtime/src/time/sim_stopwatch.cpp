/*
 * Logs elapsed times when a stopwatch is destroyed and turns frame counts into a frame rate text.
 * Frames add up until the lap is at least 1080 ms old; then one rate is computed, the statistics
 * and text are rewritten and a new lap starts. The calculator takes no lock, so calls from several
 * threads need outside synchronization.
 */
#include "time/sim_stopwatch.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "logs/sim_log.h"

namespace tessaly {

namespace {
constexpr double kIntervalMs = 1080.0;
constexpr std::size_t kWindow = 10;
constexpr std::size_t kTextSize = 128;

double millisecondsBetween(StopWatch::Clock::time_point from, StopWatch::Clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}
}  // namespace

StopWatch::StopWatch(const char* name) : name_(name != nullptr ? name : ""), startTime_(Clock::now()), lapTime_(startTime_) {}

StopWatch::~StopWatch() {
  const auto now = Clock::now();
  if (enabled_) {
    SIM_LOG(Info, "%s:%s: elapsed=%fms, total=%fms", name_.c_str(), "dtor", millisecondsBetween(lapTime_, now),
            millisecondsBetween(startTime_, now));
    lapTime_ = Clock::now();
  }
}

FpsCalculator::FpsCalculator() : stopWatch_(""), minFps_(std::numeric_limits<float>::max()) {}

void FpsCalculator::updateFps(std::uint32_t frames) {
  // The text must grow to 128 characters before snprintf writes into it; the NUL padding keeps
  // "Calculating..." readable as a C string. Restarting the lap keeps idle time since construction
  // out of the first rate.
  if (sampleCount_ == 0 && frameCount_ == 0) {
    samples_.assign(kWindow, 0.0f);
    fpsText_.resize(kTextSize, '\0');
    stopWatch_.lapTime_ = StopWatch::Clock::now();
  }
  frameCount_ += static_cast<std::int32_t>(frames);
  const double elapsed = millisecondsBetween(stopWatch_.lapTime_, StopWatch::Clock::now());
  if (elapsed < kIntervalMs) {
    return;
  }
  // 108 frames in 1080 ms give 108 * 1000 / 1080 = 100 FPS.
  const auto current = static_cast<float>(static_cast<double>(static_cast<float>(frameCount_) * 1000.0f) / elapsed);
  const std::int32_t n = sampleCount_;
  float windowAverage = current;
  float windowMinimum = current;
  float windowMaximum = current;
  float minimum = current;
  float average = current;
  if (n == 0) {
    minFps_ = current;
  } else {
    // The first rate never enters this ring: n = 1 writes slot 0 and n = 11 overwrites it. Only
    // the k filled slots are read, so unused zeros cannot become the minimum.
    samples_[static_cast<std::size_t>(n - 1) % kWindow] = current;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), kWindow);
    float sum = 0.0f;
    windowMinimum = samples_[0];
    windowMaximum = samples_[0];
    for (std::size_t i = 0; i < k; ++i) {
      sum += samples_[i];
      windowMinimum = std::min(windowMinimum, samples_[i]);
      windowMaximum = std::max(windowMaximum, samples_[i]);
    }
    windowAverage = sum / static_cast<float>(k);
    // The second rate restarts the minimum and stays out of the total, hence the divisor n - 1: at
    // n = 3 the total holds two rates.
    if (n == 1) {
      minFps_ = current;
    } else {
      minFps_ = std::min(minFps_, current);
      minimum = minFps_;
      totalFps_ += current;
      average = totalFps_ / static_cast<float>(n - 1);
    }
  }
  std::snprintf(fpsText_.data(), kTextSize, "FPS: Curr:%.3f Min:%.3f Avg:%.3f\n10s Window: Avg:%.3f Min:%.3f Max:%.3f",
                current, minimum, average, windowAverage, windowMinimum, windowMaximum);
  ++sampleCount_;
  frameCount_ = 0;
  stopWatch_.lapTime_ = StopWatch::Clock::now();
}

}  // namespace tessaly
