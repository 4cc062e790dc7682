#include <DispatchQueue/DispatchQueue.h>

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <DispatchQueue/TaskPool.h>
#include <Logging/oqxlog.h>

namespace ombrix {

namespace {

oqxlog::Channel errorChannel("UMZ ERROR");

// Shared by every queue, so sequence numbers are unique process-wide.
std::atomic<std::uint64_t> sequenceCounter{0};

std::int64_t microsBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

}  // namespace

void TaskHandle::cancel() {
  if (auto task = task_.lock()) {
    task->cancelled.store(true, std::memory_order_release);
    task_.reset();
  }
}

DispatchQueue::DispatchQueue() : tail_(&stub_), head_(&stub_) {}

DispatchQueue::~DispatchQueue() {
  stop();
  // No worker can be in run any more (it holds a shared reference), so
  // anything a late post left behind is released here.
  std::vector<std::shared_ptr<AsyncTask>> left;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    takeAll(left);
  }
}

TaskHandle DispatchQueue::dispatch(veloxa::Function<void()> func, const char* file, std::int32_t line) {
  return dispatchInternal(std::move(func), file, line, 0, false);
}

TaskHandle DispatchQueue::dispatchAfter(std::int64_t delay, veloxa::Function<void()> func, const char* file,
                                        std::int32_t line) {
  return dispatchInternal(std::move(func), file, line, delay, false);
}

TaskHandle DispatchQueue::dispatchRepeatedly(std::int64_t period, veloxa::Function<void()> func,
                                             const char* file, std::int32_t line) {
  return dispatchInternal(std::move(func), file, line, period, true);
}

void DispatchQueue::append(detail::TaskLink* task) noexcept {
  task->next.store(nullptr, std::memory_order_relaxed);
  // The exchange orders posters; a poster's own tasks keep its order. Until
  // the store below, the list ends at prev for the consumer.
  detail::TaskLink* prev = tail_.exchange(task, std::memory_order_seq_cst);
  prev->next.store(task, std::memory_order_release);
}

AsyncTask* DispatchQueue::take() noexcept {
  detail::TaskLink* head = head_;
  detail::TaskLink* next = head->next.load(std::memory_order_acquire);
  if (head == &stub_) {
    if (next == nullptr) return nullptr;
    head_ = next;
    head = next;
    next = next->next.load(std::memory_order_acquire);
  }
  if (next != nullptr) {
    head_ = next;
    return static_cast<AsyncTask*>(head);
  }
  // head is the last linked task. If a poster has already exchanged the
  // tail, its link to head is on the way: take head once it is there.
  if (tail_.load(std::memory_order_acquire) != head) return nullptr;
  // Otherwise put the stub behind head, so head can leave the list.
  append(&stub_);
  next = head->next.load(std::memory_order_acquire);
  if (next != nullptr) {
    head_ = next;
    return static_cast<AsyncTask*>(head);
  }
  return nullptr;
}

bool DispatchQueue::pending() const noexcept {
  return head_ != &stub_ || tail_.load(std::memory_order_seq_cst) != &stub_;
}

void DispatchQueue::takeAll(std::vector<std::shared_ptr<AsyncTask>>& out) {
  while (pending()) {
    if (AsyncTask* t = take()) {
      out.push_back(std::move(t->queued));
    } else {
      std::this_thread::yield();  // a poster is between its exchange and its link
    }
  }
}

void DispatchQueue::dropAfterStop() {
  std::vector<std::shared_ptr<AsyncTask>> dropped;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // A worker still in run releases everything on its way out, after this.
    if (consumerActive_) return;
    takeAll(dropped);
  }
}

void DispatchQueue::wakeWorker() {
  // Only the poster that clears the flag wakes the worker. Taking the lock
  // after clearing it means the worker either has not yet tested its wait
  // condition (and sees the flag clear) or is already waiting.
  if (!sleeping_.exchange(false, std::memory_order_seq_cst)) return;
  { std::lock_guard<std::mutex> lock(queueMutex_); }
  workCondition_.notify_all();
}

TaskHandle DispatchQueue::dispatchInternal(veloxa::Function<void()> func, const char* file, std::int32_t line,
                                           std::int64_t delay, bool repeating) {
  if (!func) return TaskHandle();
  if (!runningFlag_.load(std::memory_order_acquire)) return TaskHandle();  // the callable goes now
  auto task = std::allocate_shared<AsyncTask>(detail::PoolAllocator<AsyncTask>());
  task->func = std::move(func);
  task->delay = delay;
  task->repeating = repeating;
  task->file = file;
  task->line = line;
  if (delay != 0) {
    // Due time and sequence order the heap; an immediate task runs in FIFO
    // order and never needs either, so producers skip the clock and the
    // shared counter for it.
    task->dueTime = SteadyClock::now() + std::chrono::microseconds(delay);
    task->sequence = sequenceCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  TaskHandle handle(task);
  AsyncTask* raw = task.get();
  raw->queued = std::move(task);
  append(raw);
  // Both loads come after the exchange in append (sequentially consistent):
  // a worker that announced its sleep before that exchange is seen here, and
  // one announcing it later sees the task. Likewise with stop.
  if (!runningFlag_.load(std::memory_order_seq_cst)) {
    // Stopped while posting: unless the worker took the task before the
    // stop, it never runs. It is released now, or by a worker still on its
    // way out; the handle then reads as empty.
    dropAfterStop();
    return handle;
  }
  if (sleeping_.load(std::memory_order_seq_cst)) wakeWorker();
  return handle;
}

void DispatchQueue::run() {
  {
    std::vector<std::shared_ptr<AsyncTask>> dropped;
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (!running_ || consumerActive_) {
      // A stopped queue drops whatever is still queued.
      if (!consumerActive_) takeAll(dropped);
      lock.unlock();
      return;
    }
    consumerActive_ = true;
  }
  for (;;) {
    bool took = false;
    bool popped = false;
    // Only the worker takes from the head, so tasks are taken and run
    // without a lock; stop is seen before each task.
    while (runningFlag_.load(std::memory_order_acquire)) {
      AsyncTask* raw = take();
      if (raw == nullptr) break;
      std::shared_ptr<AsyncTask> task = std::move(raw->queued);
      took = true;
      if (task->delay != 0) {
        delayedTasks_.push_back(std::move(task));
        std::push_heap(delayedTasks_.begin(), delayedTasks_.end(), TaskEntryCompare());
      } else if (!task->cancelled.load(std::memory_order_acquire)) {
        execTask(task);
      }
      task.reset();
      // Between two immediate tasks at most one due delayed task runs.
      if (runningFlag_.load(std::memory_order_acquire)) popped = maybeDoDelayedTask() || popped;
    }
    if (!runningFlag_.load(std::memory_order_acquire)) break;
    if (!took) popped = maybeDoDelayedTask();
    if (took || popped) continue;
    if (pending()) {
      std::this_thread::yield();  // a poster is linking its task
      continue;
    }
    // Nothing came in during the last pass: under a steady stream of posts
    // the next task is usually microseconds away, so look again a few times
    // (giving the core away each time) before sleeping rather than making a
    // poster pay a wake-up call.
    for (int spin = 0; spin < 32 && !pending() && runningFlag_.load(std::memory_order_acquire); ++spin) {
      std::this_thread::yield();
    }
    if (pending()) continue;
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (!running_) break;
    // Announce the sleep, then look once more: a poster appends before it
    // reads the flag, so either this sees its task or it sees the flag.
    sleeping_.store(true, std::memory_order_seq_cst);
    if (pending()) {
      sleeping_.store(false, std::memory_order_relaxed);
      continue;
    }
    auto awake = [this] { return !sleeping_.load(std::memory_order_acquire) || !running_; };
    if (delayedTasks_.empty()) {
      workCondition_.wait(lock, awake);
    } else {
      TimePoint due = delayedTasks_.front()->dueTime;
      workCondition_.wait_until(lock, due, [&] { return awake() || SteadyClock::now() >= due; });
    }
    sleeping_.store(false, std::memory_order_relaxed);
  }
  // Stopped: whatever is left is released without running.
  std::vector<std::shared_ptr<AsyncTask>> left;
  std::vector<std::shared_ptr<AsyncTask>> delayed;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    takeAll(left);
    delayed = std::move(delayedTasks_);
    delayedTasks_.clear();
    sleeping_.store(false, std::memory_order_relaxed);
    consumerActive_ = false;
  }
}

bool DispatchQueue::maybeDoDelayedTask() {
  if (delayedTasks_.empty() || !(delayedTasks_.front()->dueTime < SteadyClock::now())) return false;
  std::pop_heap(delayedTasks_.begin(), delayedTasks_.end(), TaskEntryCompare());
  std::shared_ptr<AsyncTask> task = std::move(delayedTasks_.back());
  delayedTasks_.pop_back();
  if (!task->cancelled.load(std::memory_order_acquire)) {
    execTask(task);
    if (task->repeating && task->delay != 0 && !task->cancelled.load(std::memory_order_acquire)) {
      task->sequence = sequenceCounter.fetch_add(1, std::memory_order_relaxed) + 1;
      task->dueTime = SteadyClock::now() + std::chrono::microseconds(task->delay);
      delayedTasks_.push_back(std::move(task));
      std::push_heap(delayedTasks_.begin(), delayedTasks_.end(), TaskEntryCompare());
    }
  }
  return true;
}

namespace {
// An exception that escapes a task must not end the worker thread (and with
// it the host process): it is logged and the queue goes on.
void runGuarded(AsyncTask& task) {
  try {
    task.func();
  } catch (const std::exception& e) {
    errorChannel.log(oqxlog::Level::Error, "Exception escaped a queued task: file: ",
                     task.file ? task.file : "(unknown)", ", line: ", task.line, ": ", e.what());
  } catch (...) {
    errorChannel.log(oqxlog::Level::Error, "Exception escaped a queued task: file: ",
                     task.file ? task.file : "(unknown)", ", line: ", task.line, ": unknown exception");
  }
}
}  // namespace

void DispatchQueue::execTask(const std::shared_ptr<AsyncTask>& task) {
  if (!watcherActive_.load(std::memory_order_acquire)) {
    // No watcher: a run that starts now is not timed (as when the watcher
    // is armed in the middle of it), so the watch bookkeeping and its lock
    // are skipped.
    runGuarded(*task);
    return;
  }
  bool watched;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watched = watcherStarted_;
    // Run times matter only to the watcher; without one the clock is not read.
    TimePoint now = watched ? SteadyClock::now() : TimePoint();
    currentRun_ = TaskRun{now, now, now, 0, 0, false, false};
    currentTask_ = task.get();
  }
  if (watched) watchCondition_.notify_all();
  runGuarded(*task);
  bool stalled;
  TimePoint startTime;
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    currentTask_ = nullptr;
    stalled = currentRun_.stalled;
    startTime = currentRun_.startTime;
  }
  if (stalled && stalledTaskFinishedCallback_) {
    stalledTaskFinishedCallback_(task->file, task->line, microsBetween(startTime, SteadyClock::now()));
  }
}

void DispatchQueue::stop() {
  std::vector<std::shared_ptr<AsyncTask>> dropped;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    running_ = false;
    runningFlag_.store(false, std::memory_order_seq_cst);
    // With a worker in run, the worker releases what is queued on its way
    // out (it alone takes from the list while it runs); otherwise it goes
    // now.
    if (!consumerActive_) takeAll(dropped);
  }
  workCondition_.notify_all();
  {
    // Taken so that a watcher between its checks cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(watchMutex_);
  }
  watchCondition_.notify_all();
  dropped.clear();
}

void DispatchQueue::setWarningDuration(std::int64_t duration, WatchCallback callback) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  warningCallback_ = nullptr;
  warningCallback_ = std::move(callback);
  warningDuration_ = duration;
  startWatcherThread();
}

void DispatchQueue::setErrorDuration(std::int64_t duration, WatchCallback callback) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  errorCallback_ = nullptr;
  errorCallback_ = std::move(callback);
  errorDuration_ = duration;
  startWatcherThread();
}

void DispatchQueue::setOnStalledTaskFinished(WatchCallback callback) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  stalledTaskFinishedCallback_ = std::move(callback);
}

void DispatchQueue::startWatcherThread() {
  if (watcherStarted_) return;
  std::shared_ptr<DispatchQueue> self = shared_from_this();  // bad_weak_ptr when not shared-owned
  watcherStarted_ = true;
  watcherActive_.store(true, std::memory_order_release);
  std::thread(&DispatchQueue::watcherLoop, std::weak_ptr<DispatchQueue>(self)).detach();
}

void DispatchQueue::watcherLoop(std::weak_ptr<DispatchQueue> weak) {
  for (;;) {
    std::shared_ptr<DispatchQueue> q = weak.lock();
    if (!q) return;
    bool running;
    {
      std::lock_guard<std::mutex> lock(q->queueMutex_);
      running = q->running_;
    }
    std::unique_lock<std::mutex> lock(q->watchMutex_);
    if (!running || (q->warningDuration_ == kUnsetDuration && q->errorDuration_ == kUnsetDuration)) {
      q->watcherStarted_ = false;
      q->watcherActive_.store(false, std::memory_order_release);
      return;
    }
    // No task, or one that started before the watcher was armed (its run
    // was not timed): nothing to judge until the next task starts.
    if (!q->currentTask_ || q->currentRun_.startTime == TimePoint()) {
      q->watchCondition_.wait(lock);
      continue;
    }
    AsyncTask* t = q->currentTask_;  // alive while current: the worker holds it
    TaskRun& run = q->currentRun_;
    TimePoint now = SteadyClock::now();
    std::int64_t elapsed = microsBetween(run.startTime, now);
    if (q->errorDuration_ != kUnsetDuration && !run.stalled &&
        microsBetween(run.lastErrorCheck, now) >= q->errorDuration_ / 5) {
      run.lastErrorCheck = now;
      if (++run.errorChecks >= 5) {
        run.stalled = true;
        if (q->errorCallback_) q->errorCallback_(t->file, t->line, elapsed);
      }
    }
    if (q->warningDuration_ != kUnsetDuration && !run.warned &&
        microsBetween(run.lastWarningCheck, now) >= q->warningDuration_ / 5) {
      run.lastWarningCheck = now;
      if (++run.warningChecks >= 5) {
        run.warned = true;
        if (q->warningCallback_) q->warningCallback_(t->file, t->line, elapsed);
      }
    }
    if (q->warningDuration_ != kUnsetDuration && !run.warned) {
      q->watchCondition_.wait_until(lock, run.lastWarningCheck + std::chrono::microseconds(q->warningDuration_ / 5));
    } else if (q->errorDuration_ != kUnsetDuration && !run.stalled) {
      q->watchCondition_.wait_until(lock, run.lastErrorCheck + std::chrono::microseconds(q->errorDuration_ / 5));
    } else {
      q->watchCondition_.wait(lock);
    }
  }
}

void DispatchQueueExecutor::add(veloxa::Function<void()> func) { dispatch(std::move(func), nullptr, 0); }

void DispatchQueueExecutor::addWithPriority(veloxa::Function<void()> func, std::int8_t) {
  dispatch(std::move(func), nullptr, 0);
}

void DispatchQueueExecutor::scheduleAt(veloxa::Function<void()> func, TimePoint when) {
  std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now()).count();
  dispatchAfter(nanos / 1000, std::move(func), __FILE__, 19);
}

}  // namespace ombrix
