#pragma once
// Readiness of a file descriptor on an event base's loop.
#include <cstdint>

#include <event2/event.h>

#include <veloxa/io/async/EventBaseBackendBase.h>

namespace veloxa {

class EventBase;

class EventHandler {
 public:
  enum EventFlags : std::uint16_t {
    NONE = 0,
    READ = EV_READ,
    WRITE = EV_WRITE,
    READ_WRITE = EV_READ | EV_WRITE,
    PERSIST = EV_PERSIST,
  };

  explicit EventHandler(EventBase* eventBase = nullptr, int fd = -1);
  virtual ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // Called on the loop thread with the ready event kinds.
  virtual void handlerReady(std::uint16_t events) noexcept = 0;

  bool registerHandler(std::uint16_t events) { return registerImpl(events, false); }
  // An internal registration does not keep the loop running on its own.
  bool registerInternalHandler(std::uint16_t events) { return registerImpl(events, true); }
  void unregisterHandler();
  bool isHandlerRegistered() const;
  std::uint16_t getRegisteredEvents() const;

  void initHandler(EventBase* eventBase, int fd);
  void attachEventBase(EventBase* eventBase);
  void detachEventBase();
  EventBase* getEventBase() const { return eventBase_; }

 private:
  friend class EventBase;
  bool registerImpl(std::uint16_t events, bool internal);
  void ensureNotRegistered(const char* fn) const;
  static void libeventCallback(evutil_socket_t fd, short events, void* arg);

  EventBaseEvent event_;
  EventBase* eventBase_{nullptr};
};

}  // namespace veloxa
