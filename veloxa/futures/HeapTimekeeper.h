#pragma once
// The default timekeeper: one worker thread ("FutureTimekeepr") keeps the
// pending timers in a skew heap; callers hand it schedule and cancel
// requests through a short queue under a combining mutex.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <veloxa/futures/Future.h>
#include <veloxa/synchronization/DistributedMutex.h>
#include <veloxa/synchronization/SaturatingSemaphore.h>

namespace veloxa {

class HeapTimekeeper : public Timekeeper {
 public:
  HeapTimekeeper();
  ~HeapTimekeeper() override;
  SemiFuture<Unit> after(std::chrono::microseconds d) override;

  class Timeout;
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace veloxa
