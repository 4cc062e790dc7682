#pragma once

// Plays a container of timed frames against a clock: the frame presented is
// the last one whose time has passed since the start (the first one before
// any has), and at the end the last frame is held. Pausing stops the timeline;
// resuming shifts it by the paused time. The sequence does not own its frames.

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "time/sim_time.h"

namespace tessaly {

enum class ReplayMethod : std::uint8_t {
  Once = 0,  // at the end the sequence holds its last frame
};

template <template <class...> class Container, class Frame>
class TimeSequence {
 public:
  using Frames = Container<Frame>;
  // Seconds on the playback clock.
  using Clock = std::function<double()>;
  // Frame -> its time in seconds since the start of playback.
  using FrameTime = std::function<double(const Frame&)>;

  // The runtime clock: seconds since the runtime's start on the steady clock.
  static double runtimeClock() { return XrTimeImpl::now().secondsSinceStart(); }

  TimeSequence(const Frames* frames, ReplayMethod method, Clock clock = &runtimeClock,
               FrameTime frameTime = [](const Frame& frame) { return static_cast<double>(frame.time); })
      : frames_(frames), replayMethod_(method), clock_(std::move(clock)), frameTime_(std::move(frameTime)) {
    startTime_ = clock_();
  }

  // Back to the first frame, starting now; a paused sequence stays paused from now.
  void reset() {
    replayMethod_ = ReplayMethod::Once;
    currentIndex_ = 0;
    nextIndex_ = 0;
    startTime_ = clock_();
    pauseTime_ = paused_ ? clock_() : -1.0;
  }

  void pause() {
    if (!paused_) {
      pauseTime_ = clock_();
      paused_ = true;
    }
  }

  void resume() {
    if (paused_) {
      if (pauseTime_ > 0.0) {
        startTime_ += clock_() - pauseTime_;
      }
      pauseTime_ = -1.0;
      paused_ = false;
    }
  }

  // Moves to the frame to present at the clock's current time. The time
  // argument is accepted for the callers' convenience; the clock decides.
  TimeSequence& fastForwardTo(XrTimeImpl /*time*/) {
    if (paused_) {
      return *this;
    }
    const auto count = static_cast<std::int32_t>(frames_->size());
    if (nextIndex_ >= count) {
      return *this;  // the last frame was presented: it is held
    }
    const double elapsed = clock_() - startTime_;
    while (nextIndex_ < count && frameTime_((*frames_)[static_cast<std::size_t>(nextIndex_)]) <= elapsed) {
      currentIndex_ = nextIndex_;
      ++nextIndex_;
    }
    return *this;
  }

  // The frame to present; std::out_of_range when the container has none there.
  const Frame& current() const {
    if (currentIndex_ < 0 || static_cast<std::size_t>(currentIndex_) >= static_cast<std::size_t>(frames_->size())) {
      throw std::out_of_range("TimeSequence::current: no frame at the current index");
    }
    return (*frames_)[static_cast<std::size_t>(currentIndex_)];
  }

  std::int32_t currentIndex() const { return currentIndex_; }
  std::int32_t nextIndex() const { return nextIndex_; }
  bool isPaused() const { return paused_; }
  ReplayMethod replayMethod() const { return replayMethod_; }

 private:
  const Frames* frames_;
  ReplayMethod replayMethod_;
  Clock clock_;
  FrameTime frameTime_;
  std::int32_t currentIndex_ = 0;
  std::int32_t nextIndex_ = 0;
  double startTime_ = 0.0;
  double pauseTime_ = -1.0;
  bool paused_ = false;
};

}  // namespace tessaly
