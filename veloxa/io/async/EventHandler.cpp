/*
 * Ties one file descriptor to an event base's loop through a single event record. Registering sets
 * the record up with the wanted event kinds, binds it to the base and adds it; when the descriptor
 * is ready, the static callback turns its argument back into the handler and calls handlerReady.
 * initHandler and detachEventBase abort the process if the handler is still registered.
 */
#include <veloxa/io/async/EventHandler.h>

#include <cstdlib>

#include <glog/logging.h>

#include <veloxa/String.h>
#include <veloxa/io/async/EventBase.h>

namespace veloxa {

EventHandler::EventHandler(EventBase* eventBase, int fd) {
  event_.eb_event_set(fd, 0, &EventHandler::libeventCallback, this);
  if (eventBase) attachEventBase(eventBase);
}

// Removes the record from the loop, since its callback argument is this object's address.
EventHandler::~EventHandler() { unregisterHandler(); }

bool EventHandler::isHandlerRegistered() const {
  return event_.isEventRegistered();
}

std::uint16_t EventHandler::getRegisteredEvents() const {
  return isHandlerRegistered() ? static_cast<std::uint16_t>(event_.eb_ev_events()) : 0;
}

void EventHandler::ensureNotRegistered(const char* fn) const {
  if (isHandlerRegistered()) {
    LOG(ERROR) << fn << " called on registered handler; aborting";
    std::abort();
  }
}

void EventHandler::initHandler(EventBase* eventBase, int fd) {
  ensureNotRegistered(__func__);
  event_.eb_event_set(fd, 0, &EventHandler::libeventCallback, this);
  attachEventBase(eventBase);
}

void EventHandler::attachEventBase(EventBase* eventBase) {
  eventBase_ = eventBase;
  event_.eb_event_base_set(eventBase);
}

void EventHandler::detachEventBase() {
  ensureNotRegistered(__func__);
  eventBase_ = nullptr;
  event_.eb_event_base_set(nullptr);
}

bool EventHandler::registerImpl(std::uint16_t events, bool internal) {
  if (isHandlerRegistered()) {
    // Same kinds and same internal flag: the record stays as it is. Any other change needs it
    // deleted before it is set up again.
    if (events == static_cast<std::uint16_t>(event_.eb_ev_events()) && internal == event_.isInternal()) return true;
    event_.eb_event_del();
  }
  int fd = event_.eb_ev_fd();
  event_.eb_event_set(fd, static_cast<short>(events), &EventHandler::libeventCallback, this);
  // eb_event_set leaves the record bound to no base, so binding follows it, and the internal flag
  // must be in place before the add.
  event_.eb_event_base_set(eventBase_);
  if (internal) event_.setInternal();
  if (event_.eb_event_add(nullptr) < 0) {
    LOG(ERROR) << "EventBase: failed to register event handler for fd " << fd << ": " << errnoStr(errno);
    event_.eb_event_del();
    return false;
  }
  return true;
}

void EventHandler::unregisterHandler() {
  if (isHandlerRegistered()) event_.eb_event_del();
}

void EventHandler::libeventCallback(evutil_socket_t, short events, void* arg) {
  auto* handler = static_cast<EventHandler*>(arg);
  EventBase* base = handler->eventBase_;
  // A handler without a base skips the time bump and gives the guard a null observer list.
  if (base) base->bumpHandlingTime();
  ExecutionObserverScopeGuard guard(base ? &base->getExecutionObserverList() : nullptr,
                                    reinterpret_cast<std::uintptr_t>(handler), ExecutionObserver::CallbackType::Event);
  handler->handlerReady(static_cast<std::uint16_t>(events));
}

}  // namespace veloxa
