#include <veloxa/io/async/AsyncTimeout.h>

#include <cerrno>
#include <cstring>

#include <glog/logging.h>

#include <veloxa/io/async/EventBase.h>

namespace veloxa {

AsyncTimeout::AsyncTimeout(EventBase* eventBase) {
  event_assign(&event_, eventBase->getLibeventBase(), -1, 0, &AsyncTimeout::onTimeout, this);
}

AsyncTimeout::~AsyncTimeout() { cancelTimeout(); }

void AsyncTimeout::onTimeout(evutil_socket_t, short, void* self) {
  auto* t = static_cast<AsyncTimeout*>(self);
  RequestContextSaverScopeGuard ctx(std::move(t->context_));
  t->timeoutExpired();
}

bool AsyncTimeout::scheduleTimeout(std::chrono::milliseconds ms) {
  context_ = RequestContext::saveContext();
  timeval tv{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
  if (event_add(&event_, &tv) < 0) {
    LOG(ERROR) << "EventBase: failed to schedule timeout: " << std::strerror(errno);
    return false;
  }
  return true;
}

void AsyncTimeout::cancelTimeout() {
  if (isScheduled()) {
    event_del(&event_);
    context_.reset();
  }
}

bool AsyncTimeout::isScheduled() const {
  return event_pending(&event_, EV_TIMEOUT, nullptr) != 0;
}

}  // namespace veloxa
