/*
 * Writes progress lines to the log, holding routine ones back until updateDelay_ seconds after the
 * last line unless detailed progress is on. logNewStep() advances the step counters and then
 * reports through logProgress(), while logStatus() and logDuration() report the outcome of an
 * operation. They share nextUpdateTime_, pushed forward after each line, and return
 * shouldKeepGoing() to the caller.
 */
#include "ktq/ProgressLogger.h"

#include <fmt/format.h>

#include "ktq/helpers/Strings.h"
#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "ProgressLogger");

namespace ktq {

ProgressLogger::ProgressLogger(bool detailedProgress, double updateDelay)
    : detailedProgress_(detailedProgress), updateDelay_(updateDelay) {}

bool ProgressLogger::logNewStep(const std::string& stepName, size_t progress, size_t maxProgress) {
  // stepCount_ grows when more steps arrive than expected: with both counters at 5, another call
  // makes both 6.
  if (stepNumber_++ >= stepCount_) {
    stepCount_++;
  }
  return logProgress(stepName, progress, maxProgress, true);
}

bool ProgressLogger::logProgress(const std::string& stepName, size_t progress, size_t maxProgress,
                                 bool detailedProgress) {
  // Both flags must be set to bypass the delay; otherwise nothing is logged until nextUpdateTime_
  // has passed.
  if (!(detailedProgress && detailedProgress_) && os::getTimestampSec() <= nextUpdateTime_) {
    return shouldKeepGoing();
  }
  std::string message;
  // A zero or exceeded maximum gives a line without a percentage and skips updateStep().
  // Percentages round down: 2 of 3 gives 66.
  if (maxProgress > 0 && progress <= maxProgress) {
    updateStep(progress, maxProgress);
    if (progress > 0) {
      const uint64_t percent = static_cast<uint64_t>(progress) * 100 / static_cast<uint64_t>(maxProgress);
      message = fmt::format("{} {}%...", stepName, percent);
    } else {
      message = stepName + "...";
    }
  } else {
    message = stepName + "...";
  }
  logMessage(message);
  updateNextProgressTime();
  return shouldKeepGoing();
}

bool ProgressLogger::logStatus(const std::string& operationName, int status) {
  // Failures are logged regardless of the delay and the detail setting.
  if (status != 0) {
    logError(operationName + " failed!");
    updateNextProgressTime();
    return shouldKeepGoing();
  }
  if (detailedProgress_ || os::getTimestampSec() > nextUpdateTime_) {
    logMessage(operationName + " complete.");
    updateNextProgressTime();
  }
  return shouldKeepGoing();
}

bool ProgressLogger::logDuration(const std::string& operationName, double duration, int precision) {
  if (detailedProgress_) {
    logMessage(fmt::format("{} in {:.{}f}s.", operationName, duration, precision));
    updateNextProgressTime();
  }
  return shouldKeepGoing();
}

void ProgressLogger::logMessage(const std::string& message) {
  PINDLE_LOG_INFO(kChannel, "{}: {}",
                  helpers::humanReadableDateTime(static_cast<double>(os::getCurrentTimeSecSinceEpoch())), message);
}

void ProgressLogger::logError(const std::string& message) {
  PINDLE_LOG_ERROR(kChannel, "{}: {}",
                   helpers::humanReadableDateTime(static_cast<double>(os::getCurrentTimeSecSinceEpoch())), message);
}

void ProgressLogger::updateNextProgressTime() { nextUpdateTime_ = os::getTimestampSec() + updateDelay_; }

}  // namespace ktq
