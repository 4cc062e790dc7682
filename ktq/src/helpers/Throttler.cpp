/*
 * Decides whether a repeated condition should be reported again, counting separately for each pair
 * of line and instance. report() returns true when the caller should go on and log. Once the limit
 * is reached, a report passes if enough time has gone by since the last one or enough were
 * skipped. The counters are shared between threads under mutex_.
 */
#include "ktq/helpers/Throttler.h"

#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "Throttler");

namespace ktq::utils {

namespace {

// 1 below 10 occurrences, else the largest power of ten not above `count`.
int64_t reportPeriod(int64_t count) {
  if (count < 10) {
    return 1;
  }
  int64_t period = 1;
  for (int64_t rest = count; rest >= 10; rest /= 10) {
    period *= 10;
  }
  return period;
}

}  // namespace

bool Throttler::report(int32_t line, const void* instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats& stats = stats_[{line, instance}];
  const int64_t now = os::getTimestampMs();
  const int64_t previous = stats.count++;
  if (previous >= maxCountBeforeThrottling_ && now - stats.lastReportTimeMs < delaySec_ * 1000) {
    const int64_t skipped = stats.skippedCount + 1;
    // With 250 earlier occurrences the period is 100, so the 100th skip in a row is reported.
    // Below 10 the period is 1 and nothing is skipped.
    if (skipped % reportPeriod(previous) != 0) {
      stats.skippedCount = skipped;
      return false;
    }
  }
  if (stats.count == maxCountBeforeThrottling_) {
    PINDLE_LOG_WARNING(kChannel,
                       "The following condition has happened {} times now, so we will no longer report each new "
                       "occurrence.",
                       stats.count);
  } else if (stats.skippedCount >= 1) {
    PINDLE_LOG_WARNING(kChannel,
                       "The following condition has happened {} times, and we no longer report each occurrence. We "
                       "skipped {} reports since the last one.",
                       stats.count, stats.skippedCount);
  }
  stats.lastReportTimeMs = now;
  stats.skippedCount = 0;
  return true;
}

}  // namespace ktq::utils
