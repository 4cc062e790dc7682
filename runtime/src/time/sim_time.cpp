#include "time/sim_time.h"

#include <cerrno>
#include <ctime>

namespace tessaly {

// Taken before any other static set-up of the library, so that every log line
// and every XrTime counts from the same origin.
__attribute__((init_priority(101))) XrTimeImpl XrTimeImpl::systemStartTime_ = XrTimeImpl::now();

// The steady clock counts on CLOCK_MONOTONIC here (libstdc++ on Linux), so a
// reading of it is a deadline for clock_nanosleep on that clock.
void sleepUntil(XrTimeImpl deadline) {
  const std::int64_t ns = deadline.nanoseconds();
  if (ns <= 0) {
    return;
  }
  const timespec until{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace tessaly
