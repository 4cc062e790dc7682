/*
 * Decides what happens once the interval's quota is used up: refuse while the interval lasts,
 * otherwise let the one thread that swaps the timestamp open the next.
 */
#include <veloxa/logging/RateLimiter.h>

namespace veloxa::logging {

bool IntervalRateLimiter::checkSlow() {
  auto start = timestamp_.load(std::memory_order_acquire);
  auto now = clock::now().time_since_epoch().count();
  if (start != std::numeric_limits<std::int64_t>::min() && now < start + interval_.count())
    return false;
  if (!timestamp_.compare_exchange_strong(start, now, std::memory_order_acq_rel)) return false;
  if (start == std::numeric_limits<std::int64_t>::min()) {
    // The first interval: other threads may have counted since the wrap.
    auto previous = count_.fetch_add(1, std::memory_order_acq_rel);
    return previous < maxPerInterval_;
  }
  // Starts at 1, since the winner's own event counts.
  count_.store(1, std::memory_order_release);
  return true;
}

}  // namespace veloxa::logging
