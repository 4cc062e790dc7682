#pragma once
// What an AsyncTimeout needs of the loop it runs on.
#include <chrono>
#include <cstdint>

namespace veloxa {

class AsyncTimeout;

class TimeoutManager {
 public:
  // Internal time-outs do not keep the loop running on their own.
  enum class InternalEnum { INTERNAL = 0, NORMAL = 1 };

  virtual ~TimeoutManager() = default;
  virtual void attachTimeoutManager(AsyncTimeout* obj, InternalEnum internal) = 0;
  virtual void detachTimeoutManager(AsyncTimeout* obj) = 0;
  virtual bool scheduleTimeout(AsyncTimeout* obj, std::chrono::milliseconds timeout) = 0;
  // Rounded up to whole milliseconds.
  virtual bool scheduleTimeoutHighRes(AsyncTimeout* obj, std::chrono::microseconds timeout) {
    return scheduleTimeout(obj, std::chrono::ceil<std::chrono::milliseconds>(timeout));
  }
  virtual void cancelTimeout(AsyncTimeout* obj) = 0;
  virtual void bumpHandlingTime() = 0;
  virtual bool isInTimeoutManagerThread() = 0;
};

}  // namespace veloxa
