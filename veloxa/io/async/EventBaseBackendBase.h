#pragma once
// The event library under an event base. EventBaseEvent is one event record
// (libevent's event structure plus the event base it belongs to); the
// backend adds, deletes and activates records and runs the library's loop.
// The default backend owns one libevent event base; an event base built with
// a backend factory in its options uses whatever that factory answers.
#include <sys/time.h>

#include <memory>

#include <event2/event.h>
#include <event2/event_struct.h>

namespace veloxa {

class EventBase;

class EventBaseEvent {
 public:
  using FreeFunction = void (*)(void* userData);

  EventBaseEvent() = default;
  ~EventBaseEvent();
  EventBaseEvent(const EventBaseEvent&) = delete;
  EventBaseEvent& operator=(const EventBaseEvent&) = delete;

  struct event* getEvent() { return &event_; }
  const struct event* getEvent() const { return &event_; }

  // Inserted, active, waiting for its time-out or a signal.
  bool isEventRegistered() const {
    return (event_.ev_evcallback.evcb_flags & (EVLIST_INSERTED | EVLIST_ACTIVE | EVLIST_TIMEOUT | EVLIST_SIGNAL)) != 0;
  }
  bool isInternal() const { return (event_.ev_evcallback.evcb_flags & EVLIST_INTERNAL) != 0; }
  void setInternal() { event_.ev_evcallback.evcb_flags |= EVLIST_INTERNAL; }
  evutil_socket_t eb_ev_fd() const { return event_.ev_fd; }
  short eb_ev_events() const { return event_.ev_events; }

  // Sets the record up afresh: descriptor, event kinds and callback, bound
  // to no event base.
  void eb_event_set(evutil_socket_t fd, short events, event_callback_fn callback, void* arg);
  // Binds the record to an event base (and its libevent base, when the
  // backend has one); null unbinds it.
  void eb_event_base_set(EventBase* evb);
  EventBase* eb_ev_base() const { return evb_; }

  // Through the bound event base's backend; -1 (or false) when unbound.
  int eb_event_add(const struct timeval* timeout);
  int eb_event_del();
  bool eb_event_active(int res);
  bool setEdgeTriggered();

  void* getUserData() const { return userData_; }
  void setUserData(void* userData, FreeFunction freeFn = nullptr) {
    userData_ = userData;
    freeFn_ = freeFn;
  }
  // Runs the free function on the user data when both are set.
  void freeUserData();

 private:
  struct event event_ {};
  EventBase* evb_{nullptr};
  void* userData_{nullptr};
  FreeFunction freeFn_{nullptr};
};

class EventBaseBackendBase {
 public:
  using Event = EventBaseEvent;

  EventBaseBackendBase() = default;
  virtual ~EventBaseBackendBase() = default;
  EventBaseBackendBase(const EventBaseBackendBase&) = delete;
  EventBaseBackendBase& operator=(const EventBaseBackendBase&) = delete;

  // A descriptor that becomes readable when the backend has work; -1: none.
  virtual int getPollableFd() const { return -1; }
  // The libevent base behind the backend, or null.
  virtual event_base* getEventBase() = 0;
  // libevent's loop flags (EVLOOP_ONCE, EVLOOP_NONBLOCK) and results
  // (0 events handled, 1 nothing registered, -1 error).
  virtual int eb_event_base_loop(int flags) = 0;
  virtual int eb_event_base_loopbreak() = 0;
  virtual int eb_event_add(Event& event, const struct timeval* timeout) = 0;
  virtual int eb_event_del(Event& event) = 0;
  // Makes the event ready for the next pass; answers whether it did.
  virtual bool eb_event_active(Event& event, int res) = 0;
  virtual bool setEdgeTriggered(Event& /*event*/) { return false; }
};

namespace detail {
// The libevent backend an event base uses when its options name no factory.
std::unique_ptr<EventBaseBackendBase> makeDefaultEventBaseBackend();
}  // namespace detail

}  // namespace veloxa
