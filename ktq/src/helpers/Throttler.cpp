#include "ktq/helpers/Throttler.h"

#include "ktq/os/Utils.h"

namespace ktq::utils {

namespace {

uint64_t reportStep(uint64_t count) {
  uint64_t step = 1;
  for (uint64_t rest = count; rest >= 10; rest /= 10) {
    step *= 10;
  }
  return step;
}

}  // namespace

bool Throttler::report(int line, const void* instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  Occurrences& key = occurrences_[{line, instance}];
  const double now = os::getTimestampSec();
  key.count++;
  if (key.count <= reportCount_) {
    if (key.count == reportCount_) {
      PINDLE_LOG_WARNING(channel_,
                         "The following condition has happened {} times now, so we will no longer report each new "
                         "occurrence.",
                         key.count);
    }
    key.lastReportTime = now;
    return true;
  }
  if (now - key.lastReportTime < periodSec_ && key.count % reportStep(key.count) != 0) {
    key.skipped++;
    return false;
  }
  if (key.skipped > 0) {
    PINDLE_LOG_WARNING(channel_,
                       "The following condition has happened {} times, and we no longer report each occurrence. We "
                       "skipped {} reports since the last one.",
                       key.count, key.skipped);
  }
  key.skipped = 0;
  key.lastReportTime = now;
  return true;
}

}  // namespace ktq::utils
