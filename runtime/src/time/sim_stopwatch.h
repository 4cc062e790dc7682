#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaly {

// Measures from its creation; its destructor logs the elapsed time at info level.
class StopWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StopWatch(const char* name);
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  std::string name_;
  Clock::time_point startTime_;
  Clock::time_point lapTime_;
  bool enabled_ = true;
};

// Frames per second over intervals of at least 1080 ms, with the overall
// minimum and average and a window over the last ten measurements.
class FpsCalculator {
 public:
  FpsCalculator();

  // Counts `frames` frames (those since the last call); measures when the
  // interval is over.
  void updateFps(std::uint32_t frames = 1);
  std::string getFps() const { return fpsText_; }

 private:
  StopWatch stopWatch_;
  std::int32_t sampleCount_ = 0;
  std::int32_t frameCount_ = 0;
  std::vector<float> samples_;
  float minFps_;
  float totalFps_ = 0.0f;
  std::string fpsText_ = "Calculating...";
};

}  // namespace tessaly
