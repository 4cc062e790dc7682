/*
 * Passes the latest event from dispatching threads to waiting ones, with mutex_ guarding the
 * state. Events are not queued: a new one overwrites lastEvent_, and those that find no waiter are
 * just counted. eventsToDeliver_ is the number of waiters that still have to pick up the current
 * event, and until it drops to 0 new callers of waitForEvent() are held at the entrance.
 */
#include "ktq/os/EventChannel.h"

#include <chrono>
#include <thread>

#include "ktq/os/Utils.h"
#include "logging/frontend/log_channel.h"

PINDLE_LOG_CHANNEL(kChannel, "EventChannel");

namespace ktq::os {

EventChannel::EventChannel(std::string name, NotificationMode notificationMode)
    : name_(std::move(name)), notificationMode_(notificationMode) {}

EventChannel::~EventChannel() {
  std::unique_lock<std::mutex> lock(mutex_);
  inDestruction_ = true;
  int maxLoopCount = 3;
  while (entranceWaiterCount_ > 0 || waiterCount_ > 0) {
    if (maxLoopCount-- <= 0) {
      PINDLE_LOG_WARNING(kChannel, "Verify '{}' failed: ", "maxLoopCount-- > 0");
      break;
    }
    entranceCondition_.notify_all();
    eventCondition_.notify_all();
    // Woken waiters need the mutex to lower their count and return ChannelClosing, so it is
    // released during the sleep. After three rounds the destructor stops waiting.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
}

void EventChannel::dispatchEvent(void* pointer, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastEvent_.pointer = pointer;
  lastEvent_.value = value;
  lastEvent_.timestamp = getTimestampSec();
  if (waiterCount_ == 0) {
    pendingEventCount_++;
    return;
  }
  if (notificationMode_ == NotificationMode::Broadcast) {
    eventsToDeliver_ = waiterCount_;
    eventCondition_.notify_all();
  } else {
    eventsToDeliver_ = 1;
    eventCondition_.notify_one();
  }
}

EventChannel::Status EventChannel::waitForEvent(Event& outEvent, double timeoutSec, double lastEventAgeSec) {
  const double start = getTimestampSec();
  std::unique_lock<std::mutex> lock(mutex_);
  if (eventsToDeliver_ > 0) {
    entranceWaiterCount_++;
    // A caller that comes late must not take a delivery meant for a thread that was already
    // waiting.
    entranceCondition_.wait(lock, [this] { return eventsToDeliver_ <= 0 || inDestruction_; });
    entranceWaiterCount_--;
    if (inDestruction_) {
      return Status::ChannelClosing;
    }
  }
  const double now = getTimestampSec();
  // Takes over the count of events that found no waiter. After three of them, a recent enough last
  // event is returned at once with numMissedEvents 2.
  const int32_t old = pendingEventCount_.exchange(0);
  if (now - lastEvent_.timestamp < lastEventAgeSec && old > 0) {
    outEvent = lastEvent_;
    outEvent.numMissedEvents = old - 1;
    return Status::Success;
  }
  // Time spent at the entrance comes off the timeout.
  const double remaining = timeoutSec - (now - start);
  if (remaining < 0) {
    outEvent = lastEvent_;
    outEvent.numMissedEvents = old;
    return Status::Timeout;
  }
  waiterCount_++;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(remaining);
  while (true) {
    if (inDestruction_) {
      waiterCount_--;
      return Status::ChannelClosing;
    }
    if (eventsToDeliver_ > 0) {
      break;
    }
    if (eventCondition_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (inDestruction_) {
        waiterCount_--;
        return Status::ChannelClosing;
      }
      // The event may arrive just as the deadline passes. It has to be taken even then, or
      // eventsToDeliver_ would stay above 0 and block later callers at the entrance.
      if (eventsToDeliver_ > 0) {
        break;
      }
      waiterCount_--;
      outEvent = lastEvent_;
      outEvent.numMissedEvents = old;
      return Status::Timeout;
    }
  }
  waiterCount_--;
  // The last waiter to pick up the event reopens the entrance.
  if (--eventsToDeliver_ == 0 && entranceWaiterCount_ > 0) {
    entranceCondition_.notify_all();
  }
  outEvent = lastEvent_;
  outEvent.numMissedEvents = old;
  return Status::Success;
}

}  // namespace ktq::os
