/*
 * Drives an event loop on one thread at a time and feeds it from backend events, loop callbacks
 * and tasks from other threads. Each pass runs the before-loop callbacks, the backend, the loop
 * callbacks and the after-loop callbacks. A foreign task goes into a lock-free list, and its push
 * writes a byte to a pipe only if the list was armed, meaning the loop might block. executeQueue
 * then runs the tasks and schedules armQueue, which arms the list again once it is empty. The
 * keep-alive count decides whether an idle loop waits or returns.
 */
#include <veloxa/io/async/EventBase.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <glog/logging.h>

#include <veloxa/String.h>
#include <veloxa/io/async/AsyncTimeout.h>
#include <veloxa/io/async/HHWheelTimer.h>
#include <veloxa/synchronization/Baton.h>
#include <veloxa/system/ThreadId.h>
#include <veloxa/system/ThreadName.h>

namespace veloxa {

namespace {
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

[[noreturn]] void throwQueueError(const char* text) {
  int err = errno;
  throw std::system_error(err, std::system_category(), std::to_string(err) + text);
}
}  // namespace

// ---- AtomicNotificationQueue ----------------------------------------------

AtomicNotificationQueue::~AtomicNotificationQueue() {
  // head_ holds 0 for empty, 1 for armed, or a node address, so only values above 1 are followed
  // and deleted.
  std::uintptr_t h = head_.exchange(0);
  if (h > 1) {
    for (Node* n = reinterpret_cast<Node*>(h); n;) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
  for (Node* n : private_) delete n;
}

// Puts the task at the head of the shared list without a lock; a failed exchange reloads old, so
// next is set again each round. The answer is true only if the list was armed, so of several
// pushes before the loop takes the list, just the first asks for a wake-up.
bool AtomicNotificationQueue::push(Function<void()> task) {
  enqueued_.fetch_add(1, std::memory_order_relaxed);
  auto* node = new Node{std::move(task), RequestContext::saveContext(), nullptr};
  std::uintptr_t old = head_.load(std::memory_order_relaxed);
  for (;;) {
    node->next = old > 1 ? reinterpret_cast<Node*>(old) : nullptr;
    if (head_.compare_exchange_weak(old, reinterpret_cast<std::uintptr_t>(node), std::memory_order_acq_rel)) {
      return old == 1;
    }
  }
}

bool AtomicNotificationQueue::takeShared() {
  std::uintptr_t h = head_.load(std::memory_order_acquire);
  if (h <= 1) return false;
  // Takes the whole list in one exchange, so pushers start a new one from 0. After pushes A, B, C
  // it reads C, B, A, and moving each node to the front of private_ gives A, B, C.
  h = head_.exchange(0, std::memory_order_acq_rel);
  if (h <= 1) return false;
  // The shared list runs newest first; the private list oldest first.
  for (Node* n = reinterpret_cast<Node*>(h); n; n = n->next) private_.push_front(n);
  return true;
}

int AtomicNotificationQueue::drive() {
  return drive([](Function<void()>& task) {
    try {
      task();
    } catch (...) {
      Executor::invokeCatchingExnsLog("EventBase task");
    }
    return false;
  });
}

// Marks the list so that the next push asks for a wake-up. Arming fails while a task is left,
// private or shared, because that task was already pushed and would not wake a blocked loop.
bool AtomicNotificationQueue::arm() {
  if (!private_.empty()) return false;
  std::uintptr_t expected = 0;
  return head_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

bool AtomicNotificationQueue::empty() const {
  return private_.empty() && head_.load(std::memory_order_acquire) <= 1;
}

// ---- loop callback lists --------------------------------------------------

void EventBase::LoopCallback::cancelLoopCallback() {
  if (list_) list_->unlink(this);
  context_.reset();
}

void EventBase::LoopCallbackList::pushBack(LoopCallback* cb) {
  cb->list_ = this;
  cb->next_ = nullptr;
  cb->prev_ = tail;
  if (tail) {
    tail->next_ = cb;
  } else {
    head = cb;
  }
  tail = cb;
}

EventBase::LoopCallback* EventBase::LoopCallbackList::popFront() {
  LoopCallback* cb = head;
  if (cb) unlink(cb);
  return cb;
}

void EventBase::LoopCallbackList::unlink(LoopCallback* cb) {
  if (cb->prev_) {
    cb->prev_->next_ = cb->next_;
  } else {
    head = cb->next_;
  }
  if (cb->next_) {
    cb->next_->prev_ = cb->prev_;
  } else {
    tail = cb->prev_;
  }
  cb->prev_ = cb->next_ = nullptr;
  cb->list_ = nullptr;
}

void EventBase::LoopCallbackList::spliceFront(LoopCallbackList& other) {
  if (other.empty()) return;
  // list_ must name the new list, because cancelLoopCallback unlinks through it and would
  // otherwise change the wrong head and tail.
  for (LoopCallback* cb = other.head; cb; cb = cb->next_) cb->list_ = this;
  if (head) {
    other.tail->next_ = head;
    head->prev_ = other.tail;
  } else {
    tail = other.tail;
  }
  head = other.head;
  other.head = other.tail = nullptr;
}

void EventBase::LoopCallbackList::swap(LoopCallbackList& other) {
  std::swap(head, other.head);
  std::swap(tail, other.tail);
  // Both lists are relabelled, since loopMain and runLoopCallbacks swap into a local list and a
  // callback may be cancelled while it waits there.
  for (LoopCallback* cb = head; cb; cb = cb->next_) cb->list_ = this;
  for (LoopCallback* cb = other.head; cb; cb = cb->next_) cb->list_ = &other;
}

// Wraps a function as a loop callback. runInLoop makes it with new and it deletes itself after
// running, so no pointer to it may be used afterwards.
class EventBase::FunctionLoopCallback : public LoopCallback {
 public:
  explicit FunctionLoopCallback(Function<void()> f) : function_(std::move(f)) {}
  void runLoopCallback() noexcept override {
    try {
      function_();
    } catch (...) {
      Executor::invokeCatchingExnsLog("EventBase loop callback");
    }
    delete this;
  }

 private:
  Function<void()> function_;
};

// ---- smooth loop time ---------------------------------------------------

EventBase::SmoothLoopTime::SmoothLoopTime(microseconds timeInterval)
    : expCoeff_(-1.0 / static_cast<double>(timeInterval.count())) {
  VLOG(11) << "expCoeff_ " << expCoeff_ << " " << __PRETTY_FUNCTION__;
}

// Buffers samples and folds them into value_ only when the buffered time would pass 10 ms, so
// short passes skip the exp call. With a 2 s interval and 4 samples of 8000 us in total, 2000 us
// of it busy, a fifth of 3000 us triggers the fold: coeff is exp(-0.004), about 0.996, and the
// mean busy time of 500 us moves a value_ of 0 to about 2. The count test avoids a division by
// zero when the first sample alone exceeds 10 ms.
void EventBase::SmoothLoopTime::addSample(microseconds total, microseconds busy) {
  constexpr microseconds kBufferInterval{10000};
  if (buffer_time_ + total > kBufferInterval && buffer_cnt_ > 0) {
    double coeff = std::exp(buffer_time_.count() * expCoeff_);
    value_ = value_ * coeff + (1.0 - coeff) * (static_cast<double>(busy_buffer_.count()) / buffer_cnt_);
    buffer_time_ = microseconds{0};
    busy_buffer_ = microseconds{0};
    buffer_cnt_ = 0;
  }
  buffer_cnt_ += 1;
  buffer_time_ += total;
  busy_buffer_ += busy;
}

double EventBase::SmoothLoopTime::get() const {
  // Weights the unfolded time linearly instead of with exp: 4000 us buffered over a 2 s interval
  // gives k = 0.002.
  double k = -expCoeff_ * static_cast<double>(buffer_time_.count());
  return value_ * (1.0 - k) + k * static_cast<double>(busy_buffer_.count());
}

// ---- the notification queue's handler and arm step -----------------------

class EventBase::QueueHandler : public EventHandler {
 public:
  explicit QueueHandler(EventBase* base) : base_(base) {}
  void handlerReady(std::uint16_t) noexcept override { base_->executeQueue(); }

 private:
  EventBase* base_;
};

class EventBase::QueueArmCallback : public LoopCallback {
 public:
  explicit QueueArmCallback(EventBase* base) : base_(base) {}
  void runLoopCallback() noexcept override { base_->armQueue(); }

 private:
  EventBase* base_;
};

// ---- thread id collector -----------------------------------------------

class EventBase::ThreadIdCollector : public WorkerProvider {
 public:
  explicit ThreadIdCollector(EventBase* base) : base_(base) {}

  class Guard : public WorkerProvider::KeepAlive {
   public:
    explicit Guard(ThreadIdCollector* c) : collector_(c) {}
    ~Guard() override {
      // Notifying under the lock keeps the waiter from returning, and the collector from being
      // destroyed, while cv_ is still in use.
      std::lock_guard<std::mutex> lock(collector_->mutex_);
      if (--collector_->outstanding_ == 0) collector_->cv_.notify_all();
    }

   private:
    ThreadIdCollector* collector_;
  };

  IdsWithKeepAlive collectThreadIds() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before loopTid_ is read, so a loop that begins to exit after this waits, with its
      // id still published, until the guard is dropped.
      ++outstanding_;
    }
    IdsWithKeepAlive answer;
    answer.guard = std::make_unique<Guard>(this);
    std::int32_t tid = base_->loopTid_.load(std::memory_order_acquire);
    if (tid < 0) return IdsWithKeepAlive{std::move(answer.guard), {}};
    answer.threadIds.push_back(tid);
    return answer;
  }

  // The loop thread waits here before it stops publishing its id.
  void awaitOutstandingKeepAlives() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  EventBase* base_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t outstanding_{0};
};

WorkerProvider* EventBase::getThreadIdCollector() { return threadIdCollector_.get(); }

// ---- construction ------------------------------------------------------

EventBase::EventBase() : EventBase(Options{}) {}

EventBase::EventBase(Options options)
    : intervalDuration_(options.timerTickInterval),
      enableTimeMeasurement_(!options.skipTimeMeasurement),
      loopCallbacksTimeslice_(options.loopCallbacksTimeslice),
      avgLoopTime_(microseconds(2000000)),
      maxLatencyLoopTime_(microseconds(2000000)),
      backend_(options.backendFactory ? options.backendFactory() : detail::makeDefaultEventBaseBackend()),
      pid_(::getpid()) {
  if (!backend_) throw std::runtime_error("EventBase(): Failed to init event base.");
  threadIdCollector_ = std::make_unique<ThreadIdCollector>(this);
  if (::pipe(pipe_) != 0) {
    backend_.reset();
    throwQueueError("Failed to create pipe for AtomicNotificationQueue");
  }
  const char* which = nullptr;
  if (::fcntl(pipe_[0], F_SETFL, O_NONBLOCK) != 0) {
    which = "failed to put AtomicNotificationQueue pipe read endpoint into non-blocking mode";
  } else if (::fcntl(pipe_[1], F_SETFL, O_NONBLOCK) != 0) {
    which = "failed to put AtomicNotificationQueue pipe write endpoint into non-blocking mode";
  }
  if (which) {
    // Closing the pipe and dropping the backend can change errno, so the fcntl error is kept and
    // put back for throwQueueError.
    int err = errno;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    backend_.reset();
    errno = err;
    throwQueueError(which);
  }
  ::fcntl(pipe_[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_[1], F_SETFD, FD_CLOEXEC);
  queueHandler_ = std::make_unique<QueueHandler>(this);
  queueArm_ = std::make_unique<QueueArmCallback>(this);
  startConsumingQueue(true);
}

// Blocks until the last keep-alive is released. Leftover callbacks and tasks then run while the
// backend still exists, and the timer and queue handler go before the backend they are registered
// with.
EventBase::~EventBase() {
  // Let every keep-alive holder's pending work run first.
  while (loopKeepAliveCount_.load() > 0) {
    applyLoopKeepAlive();
    loopOnce();
  }
  runLoopCallbacks();
  while (!queue_.empty()) queue_.drive();
  stopConsumingQueue();
  // The wheel timer goes before the libevent base its time-out lives on.
  wheelTimer_.reset();
  // Loop callbacks still linked lose their list.
  for (LoopCallbackList* l : {&loopCallbacks_, &runBeforeLoopCallbacks_, &runAfterLoopCallbacks_}) {
    while (LoopCallback* cb = l->popFront()) (void)cb;
  }
  queueHandler_.reset();
  backend_.reset();
  VLOG(5) << "EventBase(): Destroyed.";
  // A forked child shares the pipe, and drainNotifications aborts in a foreign process, so only
  // the creating process drains.
  if (::getpid() == pid_) drainNotifications();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

// ---- the notification queue --------------------------------------------

void EventBase::startConsumingQueue(bool internal) {
  queueHandler_->initHandler(this, pipe_[0]);
  bool ok = internal ? queueHandler_->registerInternalHandler(EventHandler::READ | EventHandler::PERSIST)
                     : queueHandler_->registerHandler(EventHandler::READ | EventHandler::PERSIST);
  queueConsuming_ = ok;
  // A push asks for a wake-up only on an armed list, so tasks queued before the first arming would
  // go unnoticed without this write.
  if (ok) {
    // The first pass looks at the queue.
    notificationWrites_.fetch_add(1, std::memory_order_relaxed);
    writeNotification();
  }
}

void EventBase::stopConsumingQueue() {
  queueArm_->cancelLoopCallback();
  queueHandler_->unregisterHandler();
  queueHandler_->detachEventBase();
  queueConsuming_ = false;
}

void EventBase::writeNotification() {
  if (::getpid() != pid_) {
    LOG(FATAL) << "Pid mismatch. Pid = " << ::getpid() << ". Expecting " << pid_;
  }
  char byte = 1;
  for (;;) {
    ssize_t n = ::write(pipe_[1], &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    // A full pipe already holds a wake-up.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    throwQueueError("failed to signal AtomicNotificationQueue after write");
  }
}

void EventBase::drainNotifications() {
  if (::getpid() != pid_) {
    LOG(FATAL) << "Pid mismatch. Pid = " << ::getpid() << ". Expecting " << pid_;
  }
  char buf[8];
  // Reads until the non-blocking pipe is empty, so one call absorbs several wake-ups. End of file
  // or an unexpected error fails the CHECK.
  for (;;) {
    ssize_t n = ::read(pipe_[0], buf, sizeof buf);
    if (n > 0) {
      notificationBytesRead_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int errno_ = errno;
    CHECK(n == -1 && (errno_ == EAGAIN || errno_ == EWOULDBLOCK)) << "result = " << n << "; errno = " << errno_;
    return;
  }
}

bool EventBase::driveQueue() {
  int ran = queue_.drive([this](Function<void()>& task) {
    // The deadline is set once for each loop pass, not for each call, so a second run of the queue
    // in the same pass shares the first one's time slice.
    if (queueDeadlineLoopCnt_ != nextLoopCnt_) {
      queueDeadlineLoopCnt_ = nextLoopCnt_;
      queueDeadline_ = loopCallbacksTimeslice_.count() > 0 ? Clock::now() + loopCallbacksTimeslice_
                                                            : Clock::time_point{};
    }
    {
      ExecutionObserverScopeGuard guard(&executionObservers_, reinterpret_cast<std::uintptr_t>(&task),
                                        ExecutionObserver::CallbackType::NotificationQueue);
      try {
        task();
      } catch (...) {
        Executor::invokeCatchingExnsLog("EventBase task");
      }
    }
    // Tested after the task, so the task in hand completes even if the slice is already spent.
    return queueDeadline_ != Clock::time_point{} && Clock::now() >= queueDeadline_;
  });
  return ran > 0;
}

// Empties the pipe, runs tasks and leaves arming to a loop callback, so tasks pushed in between
// join an unarmed list and cost no pipe write. A wake-up that found the queue armed but ran
// nothing is counted as wasted.
void EventBase::executeQueue() {
  drainNotifications();
  bool consumed = driveQueue();
  if (!consumed && queueArmed_) ++wastedArmCount_;
  queueArmed_ = false;
  if (!queueArm_->isLoopCallbackScheduled()) runInLoop(queueArm_.get(), false, nullptr);
}

// Pushes onto an unarmed list write no byte, so if arming fails the handler must be activated
// here, or the loop could block over waiting tasks. The pipe write is the fallback when the event
// cannot be activated.
void EventBase::armQueue() {
  if (!queueConsuming_) return;
  if (queue_.arm()) {
    queueArmed_ = true;
    ++armedCount_;
    return;
  }
  // Tasks remain: the next pass runs the handler without blocking.
  if (!queueHandler_->event_.eb_event_active(EV_READ)) {
    notificationWrites_.fetch_add(1, std::memory_order_relaxed);
    writeNotification();
  }
}

// ---- submission --------------------------------------------------------

void EventBase::runInLoop(LoopCallback* callback, bool thisIteration, std::shared_ptr<RequestContext> context) {
  // Cancelling takes the callback off whatever list holds it and clears its context, hence the new
  // context is stored afterwards.
  callback->cancelLoopCallback();
  callback->context_ = std::move(context);
  if (thisIteration && runOnceCallbacks_) {
    runOnceCallbacks_->pushBack(callback);
  } else {
    loopCallbacks_.pushBack(callback);
  }
}

void EventBase::runInLoop(Function<void()> f, bool thisIteration) {
  runInLoop(new FunctionLoopCallback(std::move(f)), thisIteration, RequestContext::saveContext());
}

// On the loop thread the function is deferred to a loop callback, neither run inline nor queued;
// from elsewhere, or while no loop runs, it goes through the queue.
void EventBase::runInEventBaseThread(Function<void()> f) {
  if (!f) return;
  if (isInEventBaseThread()) {
    runInLoop(std::move(f), false);
    return;
  }
  if (queue_.push(std::move(f))) {
    notificationWrites_.fetch_add(1, std::memory_order_relaxed);
    writeNotification();
  }
}

void EventBase::runInEventBaseThreadAlwaysEnqueue(Function<void()> f) {
  if (!f) {
    LOG(ERROR) << "EventBase " << this << ": Scheduling nullptr callbacks is not allowed";
    return;
  }
  if (queue_.push(std::move(f))) {
    notificationWrites_.fetch_add(1, std::memory_order_relaxed);
    writeNotification();
  }
}

// On the loop thread f is dropped with a log line, since waiting there would block the very thread
// that must run it. Elsewhere the caller blocks until some thread drives the loop and runs f.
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
      // The throwing path must post too, or the caller would wait forever. done and f belong to
      // the caller's frame, which may be gone after the post, so nothing captured is used past it.
      done.post();
      throw;
    }
    done.post();
  });
  done.wait();
}

void EventBase::scheduleAt(Function<void()> f, Clock::time_point when) {
  // The cast drops fractions of a millisecond: 1900 us ahead becomes a delay of 1 ms.
  auto delay = duration_cast<milliseconds>(when - now());
  timer().scheduleTimeoutFn(std::move(f), delay);
}

HHWheelTimer& EventBase::timer() {
  if (!wheelTimer_) {
    wheelTimer_.reset(
        new HHWheelTimer(this, intervalDuration_, AsyncTimeout::InternalEnum::NORMAL, milliseconds(-1)));
  }
  return *wheelTimer_;
}

bool EventBase::isInEventBaseThread() const {
  std::int32_t tid = loopTid_.load(std::memory_order_acquire);
  return tid != -1 && pthread_equal(loopThread_.load(std::memory_order_relaxed), pthread_self());
}

bool EventBase::isInTimeoutManagerThread() {
  return loopTid_.load(std::memory_order_acquire) == -1 || isInEventBaseThread();
}

void EventBase::waitUntilRunning() {
  while (loopTid_.load(std::memory_order_acquire) == -1) std::this_thread::yield();
}

void EventBase::setName(const std::string& name) {
  name_ = name;
  // Off the loop thread only name_ is stored; loopBody applies it when a loop next starts.
  if (isInEventBaseThread()) setThreadName(name_);
}

void EventBase::WheelTimerDestroyer::operator()(HHWheelTimer* t) const { t->destroy(); }

// ---- time-out manager ----------------------------------------------------

void EventBase::attachTimeoutManager(AsyncTimeout* obj, InternalEnum internal) {
  EventBaseEvent* ev = obj->getEvent();
  ev->eb_event_base_set(this);
  if (internal == InternalEnum::INTERNAL) ev->setInternal();
}

void EventBase::detachTimeoutManager(AsyncTimeout* obj) {
  // libevent does not allow changing the base of a pending event, so it is removed first.
  cancelTimeout(obj);
  obj->getEvent()->eb_event_base_set(nullptr);
}

bool EventBase::scheduleTimeout(AsyncTimeout* obj, milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  if (obj->getEvent()->eb_event_add(&tv) < 0) {
    LOG(ERROR) << "EventBase: failed to schedule timeout: " << errnoStr(errno);
    return false;
  }
  return true;
}

void EventBase::cancelTimeout(AsyncTimeout* obj) {
  if (obj->isScheduled()) obj->getEvent()->eb_event_del();
}

bool EventBase::nothingHandledYet() const {
  VLOG(11) << "latest " << latestLoopCnt_ << " next " << nextLoopCnt_;
  return latestLoopCnt_ != nextLoopCnt_;
}

// Marks the start of work once per pass: the first caller finds the counters different, stores the
// time and makes them equal, and later callers in that pass change nothing.
void EventBase::bumpHandlingTime() {
  if (!enableTimeMeasurement_) return;
  VLOG(11) << "EventBase " << this << " " << __PRETTY_FUNCTION__ << " (loop) latest " << latestLoopCnt_ << " next "
           << nextLoopCnt_;
  if (nothingHandledYet()) {
    latestLoopCnt_ = nextLoopCnt_;
    startWork_ = Clock::now();
    VLOG(11) << "EventBase " << this << " " << __PRETTY_FUNCTION__ << " (loop) startWork_ "
             << duration_cast<nanoseconds>(startWork_.time_since_epoch()).count();
  }
}

// ---- keep-alive ----------------------------------------------------------

bool EventBase::keepAliveAcquire() noexcept {
  loopKeepAliveCount_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void EventBase::keepAliveRelease() noexcept {
  // Decrementing in place could leave a blocked loop unaware, because applyLoopKeepAlive runs at
  // the start of a pass; a queued task gets the loop moving.
  if (!isInEventBaseThread() && loopKeepAliveCount_.load() == 1) {
    // The last release happens on the loop thread, which then sees it.
    if (queue_.push([this] { loopKeepAliveCount_.fetch_sub(1); })) {
      notificationWrites_.fetch_add(1, std::memory_order_relaxed);
      writeNotification();
    }
    return;
  }
  loopKeepAliveCount_.fetch_sub(1);
}

// Re-registers the queue handler when the count has moved to or from zero, or when the handler is
// not registered. Above zero it is an ordinary event, so the loop waits for tasks; at zero it is
// internal, which does not count as a remaining event, so an idle loop can end.
void EventBase::applyLoopKeepAlive() {
  bool keepAlive = loopKeepAliveCount_.load() > 0;
  if (keepAlive != loopKeepAliveActive_ || !queueConsuming_) {
    stopConsumingQueue();
    startConsumingQueue(!keepAlive);
    loopKeepAliveActive_ = keepAlive;
  }
}

// ---- the loop ------------------------------------------------------------

bool EventBase::loop() {
  // Blocking work on the loop thread is tracked under the loop's name.
  ExecutorBlockingGuard guard(ExecutorBlockingGuard::TrackTag{}, this, name_);
  return loopBody(0);
}

bool EventBase::loopOnce(int flags) { return loopBody(flags | EVLOOP_ONCE); }

void EventBase::loopForever() {
  // The extra count keeps the loop waiting when it has no other events. It is given back on both
  // paths, and the handler is re-registered to match.
  loopKeepAliveCount_.fetch_add(1);
  bool ok;
  try {
    ok = loop();
  } catch (...) {
    loopKeepAliveCount_.fetch_sub(1);
    applyLoopKeepAlive();
    throw;
  }
  loopKeepAliveCount_.fetch_sub(1);
  applyLoopKeepAlive();
  if (!ok) throw std::system_error(errno, std::system_category(), "error in EventBase::loopForever()");
}

void EventBase::drive() {
  loopKeepAliveCount_.fetch_add(1);
  try {
    loopOnce();
  } catch (...) {
    loopKeepAliveCount_.fetch_sub(1);
    throw;
  }
  loopKeepAliveCount_.fetch_sub(1);
}

void EventBase::terminateLoopSoon() {
  VLOG(5) << "EventBase(): Received terminateLoopSoon() command.";
  // The destructor waits while keep-alives are held, so the token keeps the base from being
  // destroyed between the store and the enqueue.
  auto token = getKeepAliveToken(this);
  stop_.store(true, std::memory_order_release);
  // Wakes a blocked loop.
  runInEventBaseThreadAlwaysEnqueue([] {});
}

bool EventBase::loopBody(int flags) {
  VLOG(5) << "EventBase(): Starting loop.";
  const std::int32_t expected = -1;
  const std::int32_t tid = static_cast<std::int32_t>(getOSThreadID());
  // The exchange claims the loop for this thread. A previous value other than -1 means it is
  // already being driven, which includes a nested call from a callback, and the CHECK aborts.
  std::int32_t prevLoopTid = loopTid_.exchange(tid, std::memory_order_acq_rel);
  loopThread_.store(pthread_self(), std::memory_order_relaxed);
  CHECK_EQ(expected, prevLoopTid) << "Driving an EventBase (in thread " << tid
                                  << ") while it is already being driven (in thread " << prevLoopTid
                                  << ") is forbidden.";
  if (!name_.empty()) setThreadName(name_);
  // Runs on return and on exceptions. The id is withdrawn last, after collected ids are released
  // and loopThread_ is cleared, so this store cannot overwrite the thread of a following driver.
  struct Exit {
    EventBase* self;
    ~Exit() {
      self->threadIdCollector_->awaitOutstandingKeepAlives();
      self->loopThread_.store(pthread_t{}, std::memory_order_relaxed);
      self->loopTid_.store(-1, std::memory_order_release);
    }
  } exit{this};
  return loopMain(flags);
}

bool EventBase::loopMain(int flags) {
  int res = 0;
  bool ranLoopCallbacks;
  const bool blocking = !(flags & EVLOOP_NONBLOCK);
  const bool once = (flags & EVLOOP_ONCE) != 0;
  if (!loopInProgress_) {
    loopInProgress_ = true;
    if (enableTimeMeasurement_) prevLoopTimeLog_ = idleStart_ = Clock::now();
  }
  struct Reset {
    EventBase* self;
    ~Reset() {
      self->loopInProgress_ = false;
      // Cleared on leaving, so a stop requested before the loop starts ends that run before its
      // first pass and does not carry over to the next.
      self->stop_.store(false, std::memory_order_relaxed);
    }
  } reset{this};

  while (!stop_.load(std::memory_order_acquire)) {
    applyLoopKeepAlive();
    ++nextLoopCnt_;

    LoopCallbackList before;
    before.swap(runBeforeLoopCallbacks_);
    runLoopCallbackList(before, Clock::time_point{});

    // Pending loop callbacks would wait behind a blocking backend call, so the backend is then
    // only polled.
    if (!blocking || !loopCallbacks_.empty()) {
      res = backend_->eb_event_base_loop(EVLOOP_ONCE | EVLOOP_NONBLOCK);
    } else {
      res = backend_->eb_event_base_loop(EVLOOP_ONCE);
    }
    // With only the internal queue event registered, the backend may report no events without
    // looking at the pipe, so waiting tasks are run directly.
    if (res != 0 && !queue_.empty()) executeQueue();

    ranLoopCallbacks = runLoopCallbacks();

    LoopCallbackList after;
    after.swap(runAfterLoopCallbacks_);
    runLoopCallbackList(after, Clock::time_point{});

    if (enableTimeMeasurement_) {
      Clock::time_point now = Clock::now();
      // If the last pass ended at 0, work began at 700 us and now is 1000 us, then busy is 300,
      // idle 700 and loopTime 1000.
      auto busy = duration_cast<microseconds>(now - startWork_);
      auto idle = duration_cast<microseconds>(startWork_ - idleStart_);
      auto loopTime = busy + idle;
      avgLoopTime_.addSample(loopTime, busy);
      maxLatencyLoopTime_.addSample(loopTime, busy);
      VLOG(11) << "EventBase " << this << " did not timeout "
               << " loop time guess: " << loopTime.count() << " idle time: " << idle.count()
               << " busy time: " << busy.count() << " avgLoopTime: " << avgLoopTime_.get()
               << " maxLatencyLoopTime: " << maxLatencyLoopTime_.get() << " maxLatency_: 0us"
               << " notificationQueueSize: " << getNotificationQueueSize()
               << " nothingHandledYet(): " << nothingHandledYet();
      idleStart_ = now;
      if (VLOG_IS_ON(11)) {
        VLOG(11) << "EventBase " << this << " loop time: "
                 << duration_cast<milliseconds>(now - prevLoopTimeLog_).count();
        prevLoopTimeLog_ = now;
      }
    } else {
      VLOG(11) << "EventBase " << this << " did not timeout";
    }

    // Callbacks that ran may have added events, so running out of events ends the loop only after
    // a pass in which no loop callbacks ran.
    if (once || (res != 0 && !ranLoopCallbacks)) break;
  }

  if (res < 0) {
    LOG(ERROR) << "EventBase: -- error in event loop, res = " << res;
    return false;
  }
  if (res == 1) {
    VLOG(5) << "EventBase: ran out of events (exiting loop)!";
  } else if (res > 1) {
    LOG(ERROR) << "EventBase: unknown event loop result = " << res;
    return false;
  }
  VLOG(5) << "EventBase(): Done with loop.";
  return true;
}

bool EventBase::runLoopCallbacks() {
  // Called even when there are no callbacks, so that the startWork_ loopMain subtracts belongs to
  // this pass.
  bumpHandlingTime();
  if (loopCallbacks_.empty()) return false;
  LoopCallbackList current;
  // Callbacks scheduled from now on land in the emptied loopCallbacks_ and wait for the next pass,
  // so one that reschedules itself cannot hold up the loop. Requests for this iteration reach
  // current through runOnceCallbacks_, which must be cleared before current goes out of scope.
  current.swap(loopCallbacks_);
  runOnceCallbacks_ = &current;
  Clock::time_point deadline{};
  if (loopCallbacksTimeslice_.count() > 0) deadline = Clock::now() + loopCallbacksTimeslice_;
  runLoopCallbackList(current, deadline);
  // Callbacks the deadline cut off run first in the next pass.
  loopCallbacks_.spliceFront(current);
  runOnceCallbacks_ = nullptr;
  return true;
}

void EventBase::runLoopCallbackList(LoopCallbackList& list, Clock::time_point deadline) {
  RequestContextSaverScopeGuard saved;
  while (LoopCallback* cb = list.popFront()) {
    // The context is moved out before the call, and cb is not used after it, since the callback
    // may delete itself.
    RequestContext::setContext(std::move(cb->context_));
    {
      ExecutionObserverScopeGuard guard(&executionObservers_, reinterpret_cast<std::uintptr_t>(cb),
                                        ExecutionObserver::CallbackType::Loop);
      cb->runLoopCallback();
    }
    // An empty time_point means no limit. The test follows the callback, so a non-empty list makes
    // progress even when the deadline has passed.
    if (deadline != Clock::time_point{} && Clock::now() >= deadline) break;
  }
}

}  // namespace veloxa
