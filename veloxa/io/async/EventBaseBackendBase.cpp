/*
 * Routes an event record's add, delete and activate calls to the backend of its loop, and supplies
 * the default backend, which passes them to libevent. A record is filled by eb_event_set and then
 * tied to a loop by eb_event_base_set; between the two, those calls fail without reaching a
 * backend.
 */
#include <veloxa/io/async/EventBaseBackendBase.h>

#include <stdexcept>

#include <veloxa/io/async/EventBase.h>

namespace veloxa {

EventBaseEvent::~EventBaseEvent() = default;

void EventBaseEvent::eb_event_set(evutil_socket_t fd, short events, event_callback_fn callback, void* arg) {
  // event_assign binds to libevent's current base when given none; the
  // record stays unbound until eb_event_base_set.
  event_assign(&event_, nullptr, fd, events, callback, arg);
  event_.ev_base = nullptr;
  evb_ = nullptr;
}

// Must follow eb_event_set, which clears evb_. A backend without a libevent base still gets the
// record's calls, since they go through evb_.
void EventBaseEvent::eb_event_base_set(EventBase* evb) {
  evb_ = evb;
  event_base* base = evb ? evb->getLibeventBase() : nullptr;
  if (base) {
    event_base_set(base, &event_);
  } else {
    event_.ev_base = nullptr;
  }
}

// Answers -1 with no loop set, the value libevent itself uses for failure.
int EventBaseEvent::eb_event_add(const struct timeval* timeout) {
  return evb_ ? evb_->getBackend()->eb_event_add(*this, timeout) : -1;
}

int EventBaseEvent::eb_event_del() { return evb_ ? evb_->getBackend()->eb_event_del(*this) : -1; }

bool EventBaseEvent::eb_event_active(int res) { return evb_ && evb_->getBackend()->eb_event_active(*this, res); }

bool EventBaseEvent::setEdgeTriggered() { return evb_ && evb_->getBackend()->setEdgeTriggered(*this); }

// Clearing both fields makes a second call do nothing, so the data is freed at most once.
void EventBaseEvent::freeUserData() {
  if (userData_ && freeFn_) freeFn_(userData_);
  userData_ = nullptr;
  freeFn_ = nullptr;
}

namespace {

class EventBaseBackend final : public EventBaseBackendBase {
 public:
  EventBaseBackend() : base_(event_base_new()) {
    // Throwing here skips the destructor, so event_base_free never sees a null base.
    if (!base_) throw std::runtime_error("EventBase(): Failed to init event base.");
  }
  ~EventBaseBackend() override { event_base_free(base_); }

  event_base* getEventBase() override { return base_; }
  int eb_event_base_loop(int flags) override { return event_base_loop(base_, flags); }
  int eb_event_base_loopbreak() override { return event_base_loopbreak(base_); }
  int eb_event_add(Event& event, const struct timeval* timeout) override {
    return event_add(event.getEvent(), timeout);
  }
  int eb_event_del(Event& event) override { return event_del(event.getEvent()); }
  bool eb_event_active(Event& event, int res) override {
    event_active(event.getEvent(), res, 1);
    // event_active returns nothing, so true only means the request was handed over.
    return true;
  }

 private:
  event_base* base_;
};

}  // namespace

namespace detail {
std::unique_ptr<EventBaseBackendBase> makeDefaultEventBaseBackend() { return std::make_unique<EventBaseBackend>(); }
}  // namespace detail

}  // namespace veloxa
