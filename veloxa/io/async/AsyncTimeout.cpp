/*
 * Runs a virtual callback when a libevent timer fires, under the request context stored at
 * scheduling. A time-out manager must be attached before scheduling; the manager adds and removes
 * the event, while the event's registered state tells whether a time-out is pending.
 */
#include <veloxa/io/async/AsyncTimeout.h>

#include <glog/logging.h>

namespace veloxa {

AsyncTimeout::AsyncTimeout(TimeoutManager* manager, InternalEnum internal) {
  event_.eb_event_set(-1, EV_TIMEOUT, &AsyncTimeout::libeventCallback, this);
  if (manager) attachTimeoutManager(manager, internal);
}

AsyncTimeout::~AsyncTimeout() {
  cancelTimeout();
  if (timeoutManager_) detachTimeoutManager();
  context_.reset();
  event_.freeUserData();
}

void AsyncTimeout::libeventCallback(evutil_socket_t, short, void* self) {
  auto* t = static_cast<AsyncTimeout*>(self);
  if (t->timeoutManager_) t->timeoutManager_->bumpHandlingTime();
  // Moving the context out first lets timeoutExpired schedule again and store a new one. The
  // object is not touched after that call.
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
  // Scheduling demands a manager, so a pending time-out has one and timeoutManager_ is used
  // without a null check.
  if (isScheduled()) {
    timeoutManager_->cancelTimeout(this);
    context_.reset();
  }
}

bool AsyncTimeout::isScheduled() const {
  return event_.isEventRegistered();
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
