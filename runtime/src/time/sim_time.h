#pragma once

#include <openxr/openxr.h>

#include <chrono>
#include <cstdint>

namespace tessaly {

// One reading of the steady (monotonic) clock, in nanoseconds as the clock
// reports it. An XrTime is such a reading minus systemStartTime_, the reading
// taken when the runtime library was loaded.
class XrTimeImpl {
 public:
  using Clock = std::chrono::steady_clock;

  constexpr XrTimeImpl() = default;
  constexpr explicit XrTimeImpl(std::int64_t steadyNanoseconds) : ns_(steadyNanoseconds) {}
  explicit XrTimeImpl(Clock::time_point point)
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count()) {}

  // The steady clock's current reading.
  static XrTimeImpl now() { return XrTimeImpl(Clock::now()); }
  // The time point of an XrTime received from the application.
  static XrTimeImpl fromXrTime(XrTime time) { return XrTimeImpl(time + systemStartTime_.ns_); }
  // The current XrTime.
  static XrTime nowXrTime() { return now().toXrTime(); }

  constexpr std::int64_t nanoseconds() const { return ns_; }
  Clock::time_point timePoint() const { return Clock::time_point(std::chrono::nanoseconds(ns_)); }
  // Nanoseconds since the runtime's start.
  XrTime toXrTime() const { return ns_ - systemStartTime_.ns_; }
  // Seconds since the runtime's start, as log lines and the tool UI show them.
  double secondsSinceStart() const { return static_cast<double>(ns_ - systemStartTime_.ns_) * 1e-9; }
  // This time point moved by a duration in seconds, truncated to whole nanoseconds.
  XrTimeImpl plusSeconds(double seconds) const { return XrTimeImpl(ns_ + static_cast<std::int64_t>(seconds * 1e9)); }

  friend constexpr std::int64_t operator-(XrTimeImpl a, XrTimeImpl b) { return a.ns_ - b.ns_; }
  friend constexpr XrTimeImpl operator+(XrTimeImpl a, std::int64_t nanoseconds) { return XrTimeImpl(a.ns_ + nanoseconds); }
  friend constexpr bool operator==(XrTimeImpl a, XrTimeImpl b) = default;
  friend constexpr auto operator<=>(XrTimeImpl a, XrTimeImpl b) = default;

  // The runtime's start: the steady clock when the library was loaded.
  static XrTimeImpl systemStartTime_;

 private:
  std::int64_t ns_ = 0;
};

// Blocks the calling thread until the steady clock reaches `deadline`: one
// sleep on the monotonic clock to that absolute time (resumed after a
// signal), so the wait costs no processor time and a late start of the sleep
// does not move its end. A deadline already passed returns at once.
void sleepUntil(XrTimeImpl deadline);

}  // namespace tessaly
