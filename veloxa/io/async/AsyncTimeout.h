#pragma once
// A one-shot time-out on an event base's loop.
#include <chrono>
#include <memory>

#include <event2/event.h>
#include <event2/event_struct.h>

#include <veloxa/io/async/Request.h>

namespace veloxa {

class EventBase;

class AsyncTimeout {
 public:
  explicit AsyncTimeout(EventBase* eventBase);
  virtual ~AsyncTimeout();
  AsyncTimeout(const AsyncTimeout&) = delete;
  AsyncTimeout& operator=(const AsyncTimeout&) = delete;

  virtual void timeoutExpired() noexcept = 0;

  // Fires once after ms on the loop thread, with the caller's request
  // context; scheduling again replaces the earlier deadline.
  bool scheduleTimeout(std::chrono::milliseconds ms);
  void cancelTimeout();
  bool isScheduled() const;

 private:
  static void onTimeout(evutil_socket_t, short, void* self);
  struct event event_;
  std::shared_ptr<RequestContext> context_;
};

}  // namespace veloxa
