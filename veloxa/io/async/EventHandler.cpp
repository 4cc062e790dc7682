#include <veloxa/io/async/EventHandler.h>

#include <cstdlib>

#include <glog/logging.h>

#include <veloxa/String.h>
#include <veloxa/io/async/EventBase.h>

namespace veloxa {

EventHandler::EventHandler(EventBase* eventBase, int fd) {
  event_assign(&event_, nullptr, fd, 0, &EventHandler::libeventCallback, this);
  event_.ev_base = nullptr;
  if (eventBase) attachEventBase(eventBase);
}

EventHandler::~EventHandler() { unregisterHandler(); }

bool EventHandler::isHandlerRegistered() const {
  return (event_.ev_evcallback.evcb_flags & (EVLIST_INSERTED | EVLIST_ACTIVE | EVLIST_TIMEOUT | EVLIST_SIGNAL)) != 0;
}

std::uint16_t EventHandler::getRegisteredEvents() const {
  return isHandlerRegistered() ? static_cast<std::uint16_t>(event_.ev_events) : 0;
}

void EventHandler::ensureNotRegistered(const char* fn) const {
  if (isHandlerRegistered()) {
    LOG(ERROR) << fn << " called on registered handler; aborting";
    std::abort();
  }
}

void EventHandler::initHandler(EventBase* eventBase, int fd) {
  ensureNotRegistered(__func__);
  event_assign(&event_, nullptr, fd, 0, &EventHandler::libeventCallback, this);
  event_.ev_base = nullptr;
  attachEventBase(eventBase);
}

void EventHandler::attachEventBase(EventBase* eventBase) {
  eventBase_ = eventBase;
  if (eventBase && eventBase->getLibeventBase()) event_base_set(eventBase->getLibeventBase(), &event_);
}

void EventHandler::detachEventBase() {
  ensureNotRegistered(__func__);
  eventBase_ = nullptr;
  event_.ev_base = nullptr;
}

bool EventHandler::registerImpl(std::uint16_t events, bool internal) {
  bool wasInternal = (event_.ev_evcallback.evcb_flags & EVLIST_INTERNAL) != 0;
  if (isHandlerRegistered()) {
    if (events == event_.ev_events && internal == wasInternal) return true;
    event_del(&event_);
  }
  int fd = event_.ev_fd;
  event_assign(&event_, eventBase_->getLibeventBase(), fd, static_cast<short>(events),
               &EventHandler::libeventCallback, this);
  if (internal) event_.ev_evcallback.evcb_flags |= EVLIST_INTERNAL;
  if (event_add(&event_, nullptr) < 0) {
    LOG(ERROR) << "EventBase: failed to register event handler for fd " << fd << ": " << errnoStr(errno);
    event_del(&event_);
    return false;
  }
  return true;
}

void EventHandler::unregisterHandler() {
  if (isHandlerRegistered()) event_del(&event_);
}

void EventHandler::libeventCallback(evutil_socket_t, short events, void* arg) {
  auto* handler = static_cast<EventHandler*>(arg);
  EventBase* base = handler->eventBase_;
  if (base) base->bumpHandlingTime();
  ExecutionObserverScopeGuard guard(base ? &base->getExecutionObserverList() : nullptr,
                                    reinterpret_cast<std::uintptr_t>(handler), ExecutionObserver::CallbackType::Event);
  handler->handlerReady(static_cast<std::uint16_t>(events));
}

}  // namespace veloxa
