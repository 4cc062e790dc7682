#include <veloxa/io/async/AsyncTimeout.h>

#include <glog/logging.h>

namespace veloxa {

AsyncTimeout::AsyncTimeout(TimeoutManager* manager, InternalEnum internal) {
  event_assign(&event_, nullptr, -1, EV_TIMEOUT, &AsyncTimeout::libeventCallback, this);
  event_.ev_base = nullptr;
  if (manager) attachTimeoutManager(manager, internal);
}

AsyncTimeout::~AsyncTimeout() {
  cancelTimeout();
  if (timeoutManager_) detachTimeoutManager();
  context_.reset();
}

void AsyncTimeout::libeventCallback(evutil_socket_t, short, void* self) {
  auto* t = static_cast<AsyncTimeout*>(self);
  if (t->timeoutManager_) t->timeoutManager_->bumpHandlingTime();
  RequestContextSaverScopeGuard ctx(std::move(t->context_));
  t->timeoutExpired();
}

bool AsyncTimeout::scheduleTimeout(std::chrono::milliseconds ms, std::shared_ptr<RequestContext> context) {
  CHECK(timeoutManager_ != nullptr) << "AsyncTimeout scheduled without a time-out manager";
  context_ = std::move(context);
  return timeoutManager_->scheduleTimeout(this, ms);
}

bool AsyncTimeout::scheduleTimeoutHighRes(std::chrono::microseconds us,
                                          std::shared_ptr<RequestContext> context) {
  CHECK(timeoutManager_ != nullptr) << "AsyncTimeout scheduled without a time-out manager";
  context_ = std::move(context);
  return timeoutManager_->scheduleTimeoutHighRes(this, us);
}

void AsyncTimeout::cancelTimeout() {
  if (isScheduled()) {
    timeoutManager_->cancelTimeout(this);
    context_.reset();
  }
}

bool AsyncTimeout::isScheduled() const {
  return (event_.ev_evcallback.evcb_flags & (EVLIST_INSERTED | EVLIST_ACTIVE | EVLIST_TIMEOUT | EVLIST_SIGNAL)) != 0;
}

void AsyncTimeout::attachTimeoutManager(TimeoutManager* manager, InternalEnum internal) {
  timeoutManager_ = manager;
  manager->attachTimeoutManager(this, internal);
}

void AsyncTimeout::detachTimeoutManager() {
  if (timeoutManager_) {
    timeoutManager_->detachTimeoutManager(this);
    timeoutManager_ = nullptr;
  }
}

}  // namespace veloxa
