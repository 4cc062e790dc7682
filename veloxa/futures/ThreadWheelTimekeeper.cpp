#include <veloxa/futures/ThreadWheelTimekeeper.h>

#include <mutex>
#include <system_error>

namespace veloxa {

WTCallback::WTCallback(PrivateTag, EventBase*) {}

std::pair<std::shared_ptr<WTCallback>, SemiFuture<Unit>> WTCallback::create(EventBase* base) {
  auto cb = std::make_shared<WTCallback>(PrivateTag{}, base);
  auto contract = makePromiseContract<Unit>();
  contract.promise.setInterruptHandler(
      [cb](const exception_wrapper& x) { cb->interrupt(x); });
  cb->state_.emplace(State{base, std::move(contract.promise)});
  return {std::move(cb), std::move(contract.future)};
}

std::optional<WTCallback::State> WTCallback::takeState() {
  std::unique_lock<SharedMutex> lock(mutex_);
  return std::exchange(state_, std::nullopt);
}

void WTCallback::schedule(HHWheelTimer& timer, std::chrono::milliseconds ms) {
  scheduledSelf_ = shared_from_this();
  timer.scheduleTimeout(this, ms);
}

void WTCallback::timeoutExpired() noexcept {
  auto self = std::move(scheduledSelf_);
  if (auto s = takeState()) s->promise.setValue();
}

void WTCallback::callbackCanceled() noexcept {
  auto self = std::move(scheduledSelf_);
  if (auto s = takeState()) s->promise.setException(FutureNoTimekeeper());
}

void WTCallback::interrupt(const exception_wrapper& x) {
  auto s = takeState();
  if (!s) return;
  EventBase* base = s->base;
  // Through the queue even on the loop thread: the interrupt may be raised
  // from inside the wheel's own expiry.
  base->runInEventBaseThreadAlwaysEnqueue(
      [self = shared_from_this(), state = std::make_shared<State>(std::move(*s)), x]() mutable {
        if (self->isScheduled()) {
          self->cancelTimeout();
          self->scheduledSelf_.reset();
        }
        state->promise.setException(x);
        // The last reference may be the one this task holds.
        auto keep = std::move(self);
      });
}

SemiFuture<Unit> EventBaseThreadTimekeeper::after(std::chrono::microseconds d) {
  auto [cb, future] = WTCallback::create(&eventBase_);
  // Whole milliseconds, rounded up: 1 us waits 1 ms, 1500 us waits 2 ms.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  EventBase* base = &eventBase_;
  eventBase_.runInEventBaseThread([base, cb = std::move(cb), ms] { cb->schedule(base->timer(), ms); });
  return std::move(future);
}

ThreadWheelTimekeeper::ThreadWheelTimekeeper() : EventBaseThreadTimekeeper(base_) {
  try {
    thread_ = std::thread([this] { base_.loopForever(); });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
  base_.waitUntilRunning();
  base_.runInEventBaseThread([this] { base_.setName("FutureTimekeepr"); });
}

ThreadWheelTimekeeper::~ThreadWheelTimekeeper() {
  // Pending timers fail with "No timekeeper available" before the loop ends.
  base_.runInEventBaseThreadAndWait([this] {
    base_.timer().cancelAll();
    base_.terminateLoopSoon();
  });
  thread_.join();
}

}  // namespace veloxa
