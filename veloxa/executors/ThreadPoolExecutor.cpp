/*
 * Runs tasks on worker threads and accounts for each thread from its start to its join.
 * setNumThreads and ensureActiveThreads start workers through addThreads, the subclass supplies
 * the worker loop in threadRun, and runTask executes a single task. Threads that leave go into
 * stoppedThreads_, where joinStoppedThreads picks them up. listMutex_ covers changes to the pool's
 * size and observers, but joins happen after it is released. Shutdown waits for the keep-alive
 * tokens first and stops the workers afterwards.
 */
#include <veloxa/executors/ThreadPoolExecutor.h>

#include <algorithm>
#include <stdexcept>

#include <glog/logging.h>

#include <veloxa/concurrency/ProcessLocalUniqueId.h>
#include <veloxa/system/ThreadId.h>
#include <veloxa/system/ThreadName.h>

DEFINE_int64(threadtimeout_ms, 60000, "Idle time before ThreadPoolExecutor threads are joined");

namespace veloxa {

using Clock = std::chrono::steady_clock;

std::thread NamedThreadFactory::newThread(Function<void()> func) {
  // The number is taken on the calling thread, so names follow the order of newThread calls:
  // prefix "IO" gives IO0, then IO1.
  std::string name = prefix_ + std::to_string(suffix_.fetch_add(1));
  return std::thread([name = std::move(name), f = std::move(func)]() mutable {
    setThreadName(name);
    f();
  });
}

DefaultKeepAliveExecutor::~DefaultKeepAliveExecutor() {
  // Drops the executor's own token if joinKeepAlive never did; unlike joinKeepAlive, this does not
  // wait for the others.
  if (selfHeld_) {
    selfHeld_ = false;
    keepAliveRelease();
  }
}

// count_ starts at 1 for the executor's own token, so it cannot reach zero before this call gives
// that token up. With two tokens outstanding count_ is 3; this call makes it 2, and the second of
// the two releases posts released_.
void DefaultKeepAliveExecutor::joinKeepAlive() {
  if (selfHeld_) {
    selfHeld_ = false;
    keepAliveRelease();
  }
  released_.wait();
}

bool DefaultKeepAliveExecutor::keepAliveAcquire() noexcept {
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void DefaultKeepAliveExecutor::keepAliveRelease() noexcept {
  // fetch_sub returns the value before the subtraction, so 1 means that this was the last token.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) released_.post();
}

// ---- the process-wide pool list ---------------------------------------

namespace debugger_detail {

GlobalThreadPoolList* GlobalThreadPoolList::debug = nullptr;

GlobalThreadPoolList& GlobalThreadPoolList::instance() {
  // Never destroyed: threads may leave after static destruction began.
  static GlobalThreadPoolList* list = [] {
    auto* l = new GlobalThreadPoolList();
    debug = l;
    return l;
  }();
  return *list;
}

void GlobalThreadPoolList::registerThreadPool(const void* hook, std::string name) {
  std::lock_guard<SharedMutex> lock(mutex_);
  pools_.push_back(PoolInfo{hook, std::move(name), {}, {}});
}

void GlobalThreadPoolList::unregisterThreadPool(const void* hook) {
  std::lock_guard<SharedMutex> lock(mutex_);
  pools_.erase(std::remove_if(pools_.begin(), pools_.end(), [&](const PoolInfo& i) { return i.hook == hook; }),
               pools_.end());
}

// Adds the thread to the pool whose hook matches; if no such pool is listed, nothing is recorded.
void GlobalThreadPoolList::registerThreadPoolThread(const void* hook, std::thread::id threadId,
                                                    std::uint64_t osThreadId) {
  std::lock_guard<SharedMutex> lock(mutex_);
  for (auto& info : pools_) {
    if (info.hook != hook) continue;
    info.threadIds.push_back(threadId);
    info.osThreadIds.push_back(osThreadId);
    return;
  }
}

void GlobalThreadPoolList::unregisterThreadPoolThread(const void* hook, std::thread::id threadId) {
  std::lock_guard<SharedMutex> lock(mutex_);
  for (auto& info : pools_) {
    if (info.hook != hook) continue;
    auto it = std::find(info.threadIds.begin(), info.threadIds.end(), threadId);
    if (it != info.threadIds.end()) {
      // threadIds and osThreadIds are parallel, with one thread at the same index in both. The OS
      // id goes first because erasing from threadIds invalidates the iterator the index is
      // computed from.
      info.osThreadIds.erase(info.osThreadIds.begin() + (it - info.threadIds.begin()));
      info.threadIds.erase(it);
    }
    return;
  }
}

std::vector<GlobalThreadPoolList::PoolInfo> GlobalThreadPoolList::snapshot() {
  std::lock_guard<SharedMutex> lock(mutex_);
  return pools_;
}

ThreadListHook::ThreadListHook(const void* poolHook, std::thread::id threadId, std::uint64_t osThreadId)
    : poolHook_(poolHook), threadId_(threadId), osThreadId_(osThreadId) {}

// Runs when the thread exits or registers anew. The pool is looked up by address and never
// dereferenced, so a pool already off the list makes this a no-op.
ThreadListHook::~ThreadListHook() {
  GlobalThreadPoolList::instance().unregisterThreadPoolThread(poolHook_, threadId_);
}

}  // namespace debugger_detail

ThreadPoolListHook::ThreadPoolListHook(std::string name) {
  debugger_detail::GlobalThreadPoolList::instance().registerThreadPool(this, std::move(name));
}

ThreadPoolListHook::~ThreadPoolListHook() {
  debugger_detail::GlobalThreadPoolList::instance().unregisterThreadPool(this);
}

void ThreadPoolListHook::registerThread() {
  auto& list = debugger_detail::GlobalThreadPoolList::instance();
  std::uint64_t osId = getOSThreadID();
  std::thread::id id = std::this_thread::get_id();
  list.setThreadHook(new debugger_detail::ThreadListHook(this, id, osId));
  list.registerThreadPoolThread(this, id, osId);
}

SyncVecThreadPoolExecutors& getSyncVecThreadPoolExecutors() {
  // Allocated once and never deleted, so it stays usable during static destruction.
  static auto* pools = new SyncVecThreadPoolExecutors();
  return *pools;
}

void ThreadPoolExecutor::registerThreadPoolExecutor(ThreadPoolExecutor* pool) {
  auto& all = getSyncVecThreadPoolExecutors();
  std::lock_guard<SharedMutex> lock(all.mutex);
  all.pools.push_back(pool);
}

// The list holds raw pointers and keeps no pool alive, so a registered pool has to be taken off
// before it is destroyed.
void ThreadPoolExecutor::deregisterThreadPoolExecutor(ThreadPoolExecutor* pool) {
  auto& all = getSyncVecThreadPoolExecutors();
  std::lock_guard<SharedMutex> lock(all.mutex);
  all.pools.erase(std::remove(all.pools.begin(), all.pools.end(), pool), all.pools.end());
}

// ---- the pool ----------------------------------------------------------

std::atomic<std::uint64_t> ThreadPoolExecutor::Thread::nextId{0};

// nextId is shared by all pools, so an id is unique in the process and not just in its pool.
ThreadPoolExecutor::Thread::Thread() : id(nextId.fetch_add(1)), lastActiveTime(Clock::now()) {}

ThreadPoolExecutor::Task::Task() : Task(nullptr, std::chrono::milliseconds(0), nullptr, 0) {}

// Waiting time counts from this construction, and the request context is that of the constructing
// thread, which runTask later restores around the call.
ThreadPoolExecutor::Task::Task(Function<void()> f, std::chrono::milliseconds expiration_,
                               Function<void()> expireCallback_, std::int8_t priority_)
    : func(std::move(f)),
      enqueueTime(Clock::now()),
      context(RequestContext::saveContext()),
      priority(priority_),
      taskId(processLocalUniqueId()) {
  // With an expiration of zero or less the task never expires, and expireCallback is dropped.
  if (expiration_ > std::chrono::milliseconds(0)) {
    expiration = std::make_unique<Expiration>(Expiration{expiration_, std::move(expireCallback_)});
  }
}

// Starts no threads: threadRun belongs to the subclass, which is not built yet, and
// maxThreadCount_ stays 0 until setNumThreads. The idle time-out flag is read once here, so
// changing it later does not affect an existing pool.
ThreadPoolExecutor::ThreadPoolExecutor(std::size_t, std::size_t minThreads,
                                       std::shared_ptr<ThreadFactory> factory)
    : factory_(std::move(factory)),
      minThreadCount_(minThreads),
      idleTimeout_(std::chrono::milliseconds(FLAGS_threadtimeout_ms)) {}

ThreadPoolExecutor::~ThreadPoolExecutor() {
  if (!keepAliveDropped_) {
    keepAliveDropped_ = true;
    joinKeepAlive();
  }
  // The subclass must have stopped its threads by now, since stopThreads can no longer be reached
  // from this destructor.
  CHECK(0 == threadList_.get().size());
  TaskLifecycleObserver* o = taskObservers_.exchange(nullptr);
  while (o) {
    TaskLifecycleObserver* next = o->next_;
    delete o;
    o = next;
  }
}

void ThreadPoolExecutor::add(Function<void()>, std::chrono::milliseconds, Function<void()>) {
  throw std::runtime_error("add() with expiration is not implemented for this Executor");
}

void ThreadPoolExecutor::setNumThreads(std::size_t n) {
  validateNumThreads(n);
  std::size_t toJoin = 0;
  {
    std::lock_guard<SharedMutex> lock(listMutex_);
    std::size_t pending = getPendingTaskCountImpl();
    maxThreadCount_.store(n);
    std::size_t active = activeThreadCount_.load();
    std::size_t min = minThreadCount_.load();
    // The minimum may not exceed the new maximum, so it is lowered along with it.
    if (n < min) {
      minThreadCount_.store(n);
      min = n;
    }
    if (active > n) {
      joinMode_.store(false);
      stopThreads(active - n);
      activeThreadCount_.store(n);
      toJoin = active - n;
    } else if (pending > 0 || !observers_.empty() || active < min) {
      // Without observers, only as many threads start as there are waiting tasks, within the
      // limit: n = 8, active = 2 and pending = 3 give min(3, 6) = 3. With observers the pool is
      // filled up to n. The next line then raises the result to the minimum: active = 0, pending =
      // 1 and a minimum of 4 give 4.
      std::size_t add = observers_.empty() ? std::min(pending, n - active) : n - active;
      if (active + add < min) add = min - active;
      addThreads(add);
      activeThreadCount_.fetch_add(add);
    }
  }
  // Joined outside the lock, because a departing worker that needs listMutex_ could otherwise
  // never finish.
  joinStoppedThreads(toJoin);
}

// Call with listMutex_ held; the caller adds n to activeThreadCount_ itself.
void ThreadPoolExecutor::addThreads(std::size_t n) {
  std::vector<ThreadPtr> made;
  for (std::size_t i = 0; i < n; ++i) made.push_back(std::make_shared<Thread>());
  for (auto& t : made) {
    t->handle = factory_->newThread([this, t] { threadRun(t); });
    threadList_.add(t);
  }
  // Waits until each new thread has posted its baton, so threadRun must post it without needing
  // listMutex_, which is held here. Observers therefore see only threads that have started.
  for (auto& t : made) t->startupBaton.wait();
  for (auto& o : observers_) {
    for (auto& t : made) {
      o->noteThreadStart(t);
      handleObserverRegisterThread(t.get(), *o);
    }
  }
}

void ThreadPoolExecutor::addObserver(std::shared_ptr<Observer> o) {
  {
    std::lock_guard<SharedMutex> lock(listMutex_);
    observers_.push_back(o);
    for (auto& t : threadList_.get()) {
      o->noteExistingThread(t);
      handleObserverRegisterThread(t.get(), *o);
    }
  }
  // A pool with an observer runs its full number of threads.
  while (activeThreadCount_.load() < maxThreadCount_.load()) ensureActiveThreads();
}

void ThreadPoolExecutor::removeObserver(std::shared_ptr<Observer> o) {
  std::lock_guard<SharedMutex> lock(listMutex_);
  for (auto& t : threadList_.get()) {
    o->noteRemainingThread(t);
    handleObserverUnregisterThread(t.get(), *o);
  }
  auto it = std::find(observers_.begin(), observers_.end(), o);
  if (it != observers_.end()) observers_.erase(it);
}

void ThreadPoolExecutor::addTaskLifecycleObserver(std::unique_ptr<TaskLifecycleObserver> observer) {
  TaskLifecycleObserver* o = observer.release();
  TaskLifecycleObserver* head = taskObservers_.load(std::memory_order_relaxed);
  // Pushes at the head, so the newest observer is called first. A failed exchange reloads head,
  // which is why next_ is set again on each try. Nodes are deleted only in the pool's destructor,
  // which lets readers walk the list without a lock.
  do {
    o->next_ = head;
  } while (!taskObservers_.compare_exchange_weak(head, o, std::memory_order_acq_rel));
}

namespace {
std::intptr_t requestIdOf(const std::shared_ptr<RequestContext>& context) {
  return context ? context->getRootId() : 0;
}
}  // namespace

// Reads the task's fields, so it has to be called before the task is moved into a queue.
void ThreadPoolExecutor::registerTaskEnqueue(const Task& task) {
  TaskLifecycleObserver* o = taskObservers_.load(std::memory_order_acquire);
  if (!o) return;
  QueuedTaskInfo info{task.priority, requestIdOf(task.context), task.enqueueTime, task.taskId};
  for (; o; o = o->next_) o->taskQueued(info);
}

namespace {
bool idLess(const ThreadPoolExecutor::ThreadPtr& a, const ThreadPoolExecutor::ThreadPtr& b) {
  return a->id < b->id;
}
}  // namespace

void ThreadPoolExecutor::ThreadList::add(const ThreadPtr& thread) {
  vec_.insert(std::lower_bound(vec_.begin(), vec_.end(), thread, idLess), thread);
}

void ThreadPoolExecutor::ThreadList::remove(const ThreadPtr& thread) {
  auto itPair = std::equal_range(vec_.begin(), vec_.end(), thread, idLess);
  CHECK(itPair.first != vec_.end());
  // Demands exactly one match; an id missing from the middle of the list gives an empty range and
  // fails here. The check above keeps std::next from being applied to end().
  CHECK(std::next(itPair.first) == itPair.second);
  vec_.erase(itPair.first);
}

void ThreadPoolExecutor::removeThreadLocked(const ThreadPtr& thread) { threadList_.remove(thread); }

void ThreadPoolExecutor::pushStoppedThread(ThreadPtr thread) { stoppedThreads_.add(std::move(thread)); }

bool ThreadPoolExecutor::StoppedThreadQueue::add(ThreadPtr item) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(item));
  return sem_.post();
}

// Looks in the queue before sleeping, so an item may be taken while its post stays in the
// semaphore. Such a leftover post only wakes a later call early, and the loop then looks again.
ThreadPoolExecutor::ThreadPtr ThreadPoolExecutor::StoppedThreadQueue::take() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queue_.empty()) {
        ThreadPtr t = std::move(queue_.front());
        queue_.pop_front();
        return t;
      }
    }
    sem_.wait();
  }
}

std::optional<ThreadPoolExecutor::ThreadPtr> ThreadPoolExecutor::StoppedThreadQueue::try_take_for(
    std::chrono::milliseconds time) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queue_.empty()) {
        ThreadPtr t = std::move(queue_.front());
        queue_.pop_front();
        return t;
      }
    }
    if (!sem_.try_wait_for(time)) return std::nullopt;
  }
}

std::size_t ThreadPoolExecutor::StoppedThreadQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

// Joins whichever n threads stop first, not particular ones. It blocks until n have been pushed,
// so n must not exceed the number that will leave.
void ThreadPoolExecutor::joinStoppedThreads(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) stoppedThreads_.take()->handle.join();
}

void ThreadPoolExecutor::stopAndJoinAllThreads(bool isJoin) {
  std::size_t n;
  std::size_t m;
  {
    std::lock_guard<SharedMutex> lock(listMutex_);
    // With the maximum at 0, ensureActiveThreads starts no new worker once the lock is released.
    maxThreadCount_.store(0);
    activeThreadCount_.store(0);
    n = threadList_.get().size();
    joinMode_.store(isJoin);
    stopThreads(n);
    // Timed-out threads are joined on top of the n listed ones, so they must already be off
    // threadList_; a thread counted twice would leave the join below waiting forever.
    m = timedOutCount_.exchange(0);
  }
  joinStoppedThreads(n + m);
  CHECK(0 == threadList_.get().size());
  CHECK(0 == stoppedThreads_.size());
}

void ThreadPoolExecutor::stop() {
  // The flag is shared by stop, join and the destructor, so the tokens are waited for once.
  // Workers still run during that wait, which lets queued tasks release tokens they hold.
  if (!keepAliveDropped_) {
    keepAliveDropped_ = true;
    joinKeepAlive();
  }
  stopAndJoinAllThreads(false);
}

void ThreadPoolExecutor::join() {
  if (!keepAliveDropped_) {
    keepAliveDropped_ = true;
    joinKeepAlive();
  }
  stopAndJoinAllThreads(true);
}

void ThreadPoolExecutor::ensureJoined() {
  std::size_t n = 0;
  if (timedOutCount_.load() != 0) {
    std::lock_guard<SharedMutex> lock(listMutex_);
    // The exchange claims the whole count, so two concurrent callers never wait for the same
    // departure.
    n = timedOutCount_.exchange(0);
  }
  joinStoppedThreads(n);
}

// True means the calling worker must leave and be pushed to stoppedThreads_, since ensureJoined
// will wait for it. The check and the decrement are separate steps, so calls must be serialized to
// keep the minimum. With a minimum of 2 and 3 active, the first call may succeed and the next
// returns false.
bool ThreadPoolExecutor::tryTimeoutThread() {
  if (minThreadCount_.load() >= activeThreadCount_.load()) return false;
  activeThreadCount_.fetch_sub(1);
  // Pairs with the fence in ensureActiveThreads. This side lowers the active count and then reads
  // the pending tasks; a producer enqueues and then reads the active count. At least one sees the
  // other's change, so a task is not left without a worker.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (getPendingTaskCountImpl() > 0) {
    activeThreadCount_.fetch_add(1);
    return false;
  }
  timedOutCount_.fetch_add(1);
  return true;
}

void ThreadPoolExecutor::ensureActiveThreads() {
  ensureJoined();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (activeThreadCount_.load() < maxThreadCount_.load()) {
    std::lock_guard<SharedMutex> lock(listMutex_);
    // Checked again under the lock, because another caller may have added the last allowed thread
    // meanwhile.
    if (activeThreadCount_.load() < maxThreadCount_.load()) {
      addThreads(1);
      activeThreadCount_.fetch_add(1);
    }
  }
}

void ThreadPoolExecutor::runTask(const ThreadPtr& thread, Task&& task) {
  thread->idle.store(false);
  auto start = Clock::now();
  // The head is read once, so an observer added while the task runs gets neither taskTaken nor
  // taskFinished for it.
  TaskLifecycleObserver* observers = taskObservers_.load(std::memory_order_acquire);
  FinishedTaskInfo info{};
  if (observers) {
    info.priority = task.priority;
    // Read before task.context is moved into the scope guard below.
    info.requestId = requestIdOf(task.context);
    info.enqueueTime = task.enqueueTime;
    info.taskId = task.taskId;
    info.waitTime = start - task.enqueueTime;
    for (auto* o = observers; o; o = o->next_) o->taskTaken(info);
  }
  bool expired = false;
  {
    RequestContextSaverScopeGuard ctx(std::move(task.context));
    // Reaching the limit exactly counts as expired: a 50 ms expiration after a 50 ms wait skips
    // the function.
    if (task.expiration && start - task.enqueueTime >= task.expiration->expiration) {
      expired = true;
      task.func = nullptr;
      if (task.expiration->expireCallback) {
        Function<void()> cb = std::move(task.expiration->expireCallback);
        try {
          cb();
        } catch (...) {
          Executor::invokeCatchingExnsLog("ThreadPoolExecutor: expireCallback");
        }
      }
    } else {
      // Moved into a local so that the function and its captures are destroyed inside the request
      // context and before taskFinished is reported.
      Function<void()> f = std::move(task.func);
      try {
        f();
      } catch (...) {
        Executor::invokeCatchingExnsLog("ThreadPoolExecutor: func");
      }
      task.expiration.reset();
    }
  }
  if (observers) {
    info.expired = expired;
    info.runTime = expired ? std::chrono::nanoseconds(0) : Clock::now() - start;
    for (auto* o = observers; o; o = o->next_) o->taskFinished(info);
  }
  thread->idle.store(true);
  thread->lastActiveTime.store(Clock::now());
}

}  // namespace veloxa
