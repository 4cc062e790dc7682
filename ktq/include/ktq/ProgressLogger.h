// Progress and cancellation of long operations: reports become throttled log
// lines, and a derived logger may cancel by answering false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ktq {

// Callers report through the public log methods, which return a bool that tells the operation
// whether to carry on. Output and the decision to continue sit in protected virtual hooks, so a
// subclass can redirect the text or stop the work without replacing the reporting methods. By
// default shouldKeepGoing() answers true and updateStep() does nothing.
class ProgressLogger {
 public:
  explicit ProgressLogger(bool detailedProgress = false, double updateDelay = 2);
  virtual ~ProgressLogger() = default;

  virtual void setStepCount(int stepCount) { stepCount_ = stepCount; }
  virtual void setDetailedProgress(bool detailedProgress) { detailedProgress_ = detailedProgress; }
  virtual bool logNewStep(const std::string& stepName, size_t progress = 0, size_t maxProgress = 100);
  virtual bool logStatus(const std::string& operationName, int status);
  virtual bool logDuration(const std::string& operationName, double duration, int precision = 1);
  virtual bool logProgress(const std::string& stepName, size_t progress = 0, size_t maxProgress = 100,
                           bool detailedProgress = false);

 protected:
  virtual void logMessage(const std::string& message);
  virtual void logError(const std::string& message);
  virtual void updateStep(size_t progress, size_t maxProgress) {}
  virtual void updateNextProgressTime();
  virtual bool shouldKeepGoing() { return true; }

  bool detailedProgress_;
  double updateDelay_;
  int32_t stepNumber_ = 0;
  // Starts at 1, so an operation that doesn't call setStepCount() counts as a single step.
  int32_t stepCount_ = 1;
  double nextUpdateTime_ = 0;
};

}  // namespace ktq
