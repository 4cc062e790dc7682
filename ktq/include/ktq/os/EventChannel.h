// A rendezvous on which threads wait until another thread dispatches an event
// or a time-out passes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace ktq::os {

class EventChannel {
 public:
  enum class NotificationMode : int32_t {
    Unicast = 0,    // a dispatch wakes one waiting thread
    Broadcast = 1,  // a dispatch wakes every thread waiting at that moment
  };

  struct Event {
    void* pointer = nullptr;
    int64_t value = 0;
    int32_t numMissedEvents = 0;
    double timestamp = 0;
  };

  enum class Status : int32_t {
    Success = 0,
    ChannelClosing = -1,
    Timeout = -2,
  };

  EventChannel(std::string name, NotificationMode notificationMode);
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  void dispatchEvent(void* pointer = nullptr, int64_t value = 0);
  // Waits for a dispatch for at most `timeoutSec`. A dispatch made while
  // nobody waited, less than `lastEventAgeSec` ago, is taken at once.
  Status waitForEvent(Event& outEvent, double timeoutSec, double lastEventAgeSec = 0);

  const std::string& getName() const { return name_; }

 private:
  std::string name_;
  NotificationMode notificationMode_;
  std::mutex mutex_;
  std::atomic<int32_t> pendingEventCount_{0};
  int32_t entranceWaiterCount_ = 0;
  int32_t waiterCount_ = 0;
  bool inDestruction_ = false;
  Event lastEvent_;
  int32_t eventsToDeliver_ = 0;
  std::condition_variable entranceCondition_;
  std::condition_variable eventCondition_;
};

}  // namespace ktq::os
