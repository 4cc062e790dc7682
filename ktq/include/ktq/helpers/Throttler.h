// Limits how often a repeated condition is reported. Each condition is keyed by
// its source line and the object concerned: its first occurrences are all
// reported, then one whenever the last report is old enough, and in between
// every 10th, 100th, ... silent occurrence, depending on how many there were.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace ktq::utils {

class Throttler {
 public:
  Throttler(int64_t maxCountBeforeThrottling, int64_t delaySec)
      : maxCountBeforeThrottling_(maxCountBeforeThrottling), delaySec_(delaySec) {}

  // True when the caller should log this occurrence. May log one warning on
  // the "Throttler" channel first.
  bool report(int32_t line, const void* instance);

  struct Stats {
    int64_t lastReportTimeMs = 0;
    int64_t count = 0;
    int64_t skippedCount = 0;
  };

 private:
  const int64_t maxCountBeforeThrottling_;
  const int64_t delaySec_;
  std::mutex mutex_;
  std::map<std::pair<int32_t, const void*>, Stats> stats_;
};

}  // namespace ktq::utils
