// Limits how often a repeated condition is reported: the first occurrences of a
// key (source line, instance) are reported, then only every 10^k-th until the
// period has passed since the last report.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "logging/frontend/log_channel.h"

namespace ktq::utils {

class Throttler {
 public:
  Throttler(pindle::logging::Channel& channel, uint32_t reportCount, double periodSec)
      : channel_(channel), reportCount_(reportCount), periodSec_(periodSec) {}

  bool report(int line, const void* instance);

 private:
  struct Occurrences {
    uint64_t count = 0;
    uint64_t skipped = 0;
    double lastReportTime = 0;
  };
  pindle::logging::Channel& channel_;
  const uint32_t reportCount_;
  const double periodSec_;
  std::mutex mutex_;
  std::map<std::pair<int, const void*>, Occurrences> occurrences_;
};

}  // namespace ktq::utils
