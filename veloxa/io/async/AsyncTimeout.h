#pragma once
// A one-shot time-out on a time-out manager (an event base's loop).
#include <chrono>
#include <memory>

#include <event2/event.h>

#include <veloxa/io/async/EventBaseBackendBase.h>

#include <veloxa/io/async/Request.h>
#include <veloxa/io/async/TimeoutManager.h>

namespace veloxa {

class AsyncTimeout {
 public:
  using InternalEnum = TimeoutManager::InternalEnum;

  explicit AsyncTimeout(TimeoutManager* manager = nullptr, InternalEnum internal = InternalEnum::NORMAL);
  virtual ~AsyncTimeout();
  AsyncTimeout(const AsyncTimeout&) = delete;
  AsyncTimeout& operator=(const AsyncTimeout&) = delete;

  virtual void timeoutExpired() noexcept = 0;

  // Fires once after ms on the loop thread, under the given request context
  // (the caller's by default); scheduling again replaces the deadline.
  bool scheduleTimeout(std::chrono::milliseconds ms,
                       std::shared_ptr<RequestContext> context = RequestContext::saveContext());
  bool scheduleTimeoutHighRes(std::chrono::microseconds us,
                              std::shared_ptr<RequestContext> context = RequestContext::saveContext());
  void cancelTimeout();
  bool isScheduled() const;

  void attachTimeoutManager(TimeoutManager* manager, InternalEnum internal = InternalEnum::NORMAL);
  void detachTimeoutManager();

  // For the time-out manager.
  EventBaseEvent* getEvent() { return &event_; }

 private:
  static void libeventCallback(evutil_socket_t, short, void* self);
  EventBaseEvent event_;
  TimeoutManager* timeoutManager_{nullptr};
  std::shared_ptr<RequestContext> context_;
};

}  // namespace veloxa
