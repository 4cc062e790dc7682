#pragma once
// Lets at most maxPerInterval events through in each interval; lock-free.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace veloxa::logging {

class IntervalRateLimiter {
 public:
  using clock = std::chrono::steady_clock;

  IntervalRateLimiter(std::uint64_t maxPerInterval, clock::duration interval)
      : maxPerInterval_(maxPerInterval), interval_(interval) {}

  bool check() {
    auto previous = count_.fetch_add(1, std::memory_order_acq_rel);
    if (previous < maxPerInterval_) return true;
    return checkSlow();
  }

 private:
  bool checkSlow();

  const std::uint64_t maxPerInterval_;
  const clock::duration interval_;
  // All ones at first: the first check wraps it to 0 and takes the slow
  // path, which opens the first interval.
  std::atomic<std::uint64_t> count_{~std::uint64_t(0)};
  std::atomic<std::int64_t> timestamp_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace veloxa::logging
