#include <veloxa/io/async/EventBase.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include <glog/logging.h>

#include <veloxa/io/async/HHWheelTimer.h>
#include <veloxa/synchronization/Baton.h>
#include <veloxa/system/ThreadId.h>
#include <veloxa/system/ThreadName.h>

namespace veloxa {

AtomicNotificationQueue::~AtomicNotificationQueue() {
  while (!empty()) {
    std::uintptr_t h = head_.exchange(0);
    if (h > 1) {
      for (Node* n = reinterpret_cast<Node*>(h); n;) {
        Node* next = n->next;
        delete n;
        n = next;
      }
    }
    for (Node* n : private_) delete n;
    private_.clear();
  }
}

bool AtomicNotificationQueue::push(Function<void()> task) {
  auto* node = new Node{std::move(task), RequestContext::saveContext(), nullptr};
  std::uintptr_t old = head_.load(std::memory_order_relaxed);
  for (;;) {
    node->next = old > 1 ? reinterpret_cast<Node*>(old) : nullptr;
    if (head_.compare_exchange_weak(old, reinterpret_cast<std::uintptr_t>(node),
                                    std::memory_order_acq_rel)) {
      return old == 1;
    }
  }
}

int AtomicNotificationQueue::drive() {
  int ran = 0;
  while (ran < kMaxTasksPerDrive) {
    if (private_.empty()) {
      std::uintptr_t h = head_.load(std::memory_order_acquire);
      if (h <= 1) break;
      h = head_.exchange(0, std::memory_order_acq_rel);
      if (h <= 1) break;
      // The shared list runs newest first; the private list oldest first.
      std::deque<Node*> reversed;
      for (Node* n = reinterpret_cast<Node*>(h); n; n = n->next) reversed.push_front(n);
      private_ = std::move(reversed);
    }
    std::unique_ptr<Node> n(private_.front());
    private_.pop_front();
    RequestContextSaverScopeGuard ctx(std::move(n->context));
    try {
      n->task();
    } catch (...) {
      Executor::invokeCatchingExnsLog("EventBase task");
    }
    ++ran;
  }
  return ran;
}

bool AtomicNotificationQueue::arm() {
  if (!private_.empty()) return false;
  std::uintptr_t expected = 0;
  return head_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

bool AtomicNotificationQueue::empty() const {
  return private_.empty() && head_.load(std::memory_order_acquire) <= 1;
}

EventBase::EventBase() : base_(event_base_new()) {
  if (!base_) throw std::runtime_error("EventBase(): Failed to init event base.");
  if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    event_base_free(base_);
    throw std::system_error(errno, std::generic_category(), "Failed to create pipe");
  }
  event_assign(
      &queueEvent_, base_, pipe_[0], EV_READ | EV_PERSIST,
      [](evutil_socket_t, short, void* self) { static_cast<EventBase*>(self)->execute(); }, this);
  registerQueueEvent(true);
  queue_.arm();
}

EventBase::~EventBase() {
  // Let every keep-alive holder's work finish, then drain what is left.
  while (loopKeepAliveCount_.load() > 0) loopBody(true, false);
  runLoopCallbacks();
  while (!queue_.empty()) queue_.drive();
  wheelTimer_.reset();
  if (queueEventAdded_) event_del(&queueEvent_);
  event_base_free(base_);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void EventBase::registerQueueEvent(bool internal) {
  if (queueEventAdded_ && internal == queueEventInternal_) return;
  if (queueEventAdded_) event_del(&queueEvent_);
  // An internal event does not keep the loop running on its own.
  if (internal) {
    queueEvent_.ev_evcallback.evcb_flags |= EVLIST_INTERNAL;
  } else {
    queueEvent_.ev_evcallback.evcb_flags &= ~EVLIST_INTERNAL;
  }
  event_add(&queueEvent_, nullptr);
  queueEventAdded_ = true;
  queueEventInternal_ = internal;
}

void EventBase::applyLoopKeepAlive() { registerQueueEvent(loopKeepAliveCount_.load() == 0); }

void EventBase::notify() {
  char byte = 1;
  while (::write(pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void EventBase::execute() {
  char buf[64];
  while (::read(pipe_[0], buf, sizeof buf) > 0) {
  }
  queue_.drive();
  if (!queue_.arm()) {
    // Tasks remain: the next pass takes the next batch.
    runInLoop([this] { execute(); });
  }
}

HHWheelTimer& EventBase::timer() {
  if (!wheelTimer_) wheelTimer_ = std::make_unique<HHWheelTimer>(this);
  return *wheelTimer_;
}

bool EventBase::isInEventBaseThread() const {
  return loopThread_.load() == std::this_thread::get_id();
}

void EventBase::runInLoop(Function<void()> f) { loopCallbacks_.push_back(std::move(f)); }

void EventBase::runInEventBaseThread(Function<void()> f) {
  if (!f) return;
  if (isInEventBaseThread()) {
    runInLoop(std::move(f));
    return;
  }
  if (queue_.push(std::move(f))) notify();
}

void EventBase::runInEventBaseThreadAlwaysEnqueue(Function<void()> f) {
  if (!f) {
    LOG(ERROR) << "EventBase " << this << ": Scheduling nullptr callbacks is not allowed";
    return;
  }
  if (queue_.push(std::move(f))) notify();
}

void EventBase::waitUntilRunning() {
  while (loopTid_.load(std::memory_order_acquire) == -1) std::this_thread::yield();
}

void EventBase::setName(const std::string& name) {
  name_ = name;
  if (isInEventBaseThread()) setThreadName(name_);
}

void EventBase::runInEventBaseThreadAndWait(Function<void()> f) {
  if (isInEventBaseThread()) {
    LOG(ERROR) << "EventBase " << this << ": Waiting in the event loop is not allowed";
    return;
  }
  Baton<> done;
  runInEventBaseThread([&] {
    try {
      f();
    } catch (...) {
      done.post();
      throw;
    }
    done.post();
  });
  done.wait();
}

bool EventBase::runLoopCallbacks() {
  if (loopCallbacks_.empty()) return false;
  std::deque<Function<void()>> pass;
  pass.swap(loopCallbacks_);
  for (auto& cb : pass) {
    try {
      cb();
    } catch (...) {
      Executor::invokeCatchingExnsLog("EventBase loop callback");
    }
  }
  return true;
}

bool EventBase::loopBody(bool once, bool nonBlocking) {
  std::thread::id none{};
  std::thread::id self = std::this_thread::get_id();
  std::thread::id prev = loopThread_.exchange(self);
  CHECK(prev == none || prev == self)
      << "Driving an EventBase while it is already being driven is forbidden.";
  if (prev == none) {
    loopTid_.store(static_cast<std::int32_t>(getOSThreadID()), std::memory_order_release);
    if (!name_.empty()) setThreadName(name_);
  }
  bool ok = true;
  while (!stop_.load()) {
    applyLoopKeepAlive();
    int flags = EVLOOP_ONCE;
    if (nonBlocking || !loopCallbacks_.empty()) flags |= EVLOOP_NONBLOCK;
    int res = event_base_loop(base_, flags);
    if (res != 0 && !queue_.empty()) execute();
    bool ran = runLoopCallbacks();
    if (res == -1) {
      LOG(ERROR) << "EventBase: -- error in event loop, res = " << res;
      ok = false;
      break;
    }
    if (once || (res != 0 && !ran)) break;
  }
  stop_.store(false);
  if (prev == none) {
    loopTid_.store(-1, std::memory_order_release);
    loopThread_.store(none);
  }
  return ok;
}

bool EventBase::loop() { return loopBody(false, false); }

void EventBase::loopForever() {
  loopKeepAliveCount_.fetch_add(1);
  bool ok = loop();
  loopKeepAliveCount_.fetch_sub(1);
  if (!ok) throw std::system_error(errno, std::generic_category(), "error in EventBase::loopForever()");
}

void EventBase::drive() {
  loopKeepAliveCount_.fetch_add(1);
  loopBody(true, true);
  loopKeepAliveCount_.fetch_sub(1);
}

void EventBase::terminateLoopSoon() {
  VLOG(5) << "EventBase(): Received terminateLoopSoon() command.";
  stop_.store(true);
  if (queue_.push([] {})) notify();
}

bool EventBase::keepAliveAcquire() noexcept {
  loopKeepAliveCount_.fetch_add(1);
  return true;
}

void EventBase::keepAliveRelease() noexcept {
  if (!isInEventBaseThread() && loopKeepAliveCount_.load() == 1) {
    // The last release happens on the loop thread, which then sees it.
    if (queue_.push([this] { loopKeepAliveCount_.fetch_sub(1); })) notify();
    return;
  }
  loopKeepAliveCount_.fetch_sub(1);
}

}  // namespace veloxa
