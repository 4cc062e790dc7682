/*
 * Runs curl transfers on one thread and reports each result through a promise. perform and cancel
 * only queue a request and wake the loop; the loop thread applies it to the multi handle, lets
 * curl work, and fulfils the promises of finished transfers. Tasks posted from that thread are
 * collected in an ExecutorBatch and handed over before the loop waits. Teardown stops and joins
 * the thread first, then fails whatever is still queued or tracked with CURLE_ABORTED_BY_CALLBACK.
 */
#include "SarvoCurl/CurlMultiPerformLoop.h"

#include <exception>
#include <system_error>

#include <veloxa/executors/InlineExecutor.h>
#include <veloxa/system/ThreadName.h>

namespace ombrix::detail {

namespace {
thread_local ExecutorBatch* currentBatch = nullptr;

// Runs a group's tasks in order. A task that throws does not keep the later
// ones from running; the first exception is passed on to the executor once
// the group is done, as if that task had been handed over alone.
void runGroup(std::vector<veloxa::Function<void()>>& tasks) {
  std::exception_ptr first;
  for (auto& task : tasks) {
    try {
      task();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    // Releases what the task captured right after its turn instead of when the whole group is
    // done.
    task = nullptr;
  }
  if (first) std::rethrow_exception(first);
}
}  // namespace

ExecutorBatch* ExecutorBatch::current() { return currentBatch; }

void ExecutorBatch::post(const std::shared_ptr<veloxa::SequencedExecutor>& executor, veloxa::Function<void()> f) {
  if (ExecutorBatch* batch = currentBatch) {
    batch->add(executor, std::move(f));
  } else {
    executor->add(std::move(f));
  }
}

// The outer batch is remembered so that nested batches on one thread restore it in reverse order.
ExecutorBatch::ExecutorBatch() : previous_(currentBatch) { currentBatch = this; }

ExecutorBatch::~ExecutorBatch() {
  // Must run while this batch is still current: a task run inline may post more work, which then
  // lands here and is picked up by the same flush.
  flush();
  currentBatch = previous_;
}

void ExecutorBatch::add(const std::shared_ptr<veloxa::SequencedExecutor>& executor, veloxa::Function<void()> f) {
  // Groups are matched by executor pointer, so a later task for the same executor joins the
  // earlier ones and keeps its order.
  for (auto& g : groups_) {
    if (g.executor == executor) {
      g.tasks.push_back(std::move(f));
      return;
    }
  }
  groups_.push_back(Group{executor, {}});
  groups_.back().tasks.reserve(16);
  groups_.back().tasks.push_back(std::move(f));
}

void ExecutorBatch::flush() {
  // A task run inline by its executor may add to the batch again: taken out
  // first, and repeated until nothing is left.
  while (!groups_.empty()) {
    std::vector<Group> groups;
    groups.swap(groups_);
    for (auto& g : groups) {
      if (g.tasks.size() == 1) {
        g.executor->add(std::move(g.tasks.front()));
      } else {
        g.executor->add([tasks = std::move(g.tasks)]() mutable { runGroup(tasks); });
      }
    }
  }
}

CurlMultiPerformLoop::CurlMultiPerformLoop() : multi_(curl_multi_init()) {
  curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  try {
    // Started in the constructor body, when every member the loop uses has already been
    // initialized.
    thread_ = std::thread([this] {
      veloxa::setThreadName("SarvoCurlMultiPerformLoop");
      // Callbacks and completions of a cycle reach their executors together;
      // the batch is handed over before every wait and when the loop ends.
      ExecutorBatch batch;
      run();
    });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

CurlMultiPerformLoop::~CurlMultiPerformLoop() { teardown(); }

// The caller must hold enqueueLock_, shared or exclusive. Of three requests queued before the loop
// clears the flag, only the first finds it false and wakes curl.
void CurlMultiPerformLoop::enqueueLocked(Request&& r) {
  queue_.enqueue(std::move(r));
  if (!wakePending_.exchange(true, std::memory_order_acq_rel)) curl_multi_wakeup(multi_.get());
}

veloxa::SemiFuture<CURLcode> CurlMultiPerformLoop::perform(CURL* easy) {
  std::shared_lock<std::shared_mutex> lock(enqueueLock_);
  // After teardown the caller gets a future that is already completed, and the easy handle never
  // reaches curl.
  if (!running_.load(std::memory_order_acquire)) return veloxa::makeSemiFuture<CURLcode>(CURLE_ABORTED_BY_CALLBACK);
  auto promise = std::make_shared<veloxa::SharedPromise<CURLcode>>();
  auto future = promise->getSemiFuture();
  enqueueLocked(TransferRequest{easy, std::move(promise)});
  return future;
}

void CurlMultiPerformLoop::cancel(CURL* easy) {
  std::shared_lock<std::shared_mutex> lock(enqueueLock_);
  if (!running_.load(std::memory_order_acquire)) return;
  // Cancellation takes the same queue as perform, so a thread that starts a transfer and then
  // cancels it has both handled in that order.
  enqueueLocked(CancellationRequest{easy});
}

// Waits for a snapshot: transfers still in the queue, or started after this call, are not covered.
veloxa::SemiFuture<veloxa::Unit> CurlMultiPerformLoop::flush() const {
  std::vector<veloxa::SemiFuture<CURLcode>> futures;
  {
    std::shared_lock<std::shared_mutex> lock(promisesLock_);
    futures.reserve(promises_.size());
    for (const auto& entry : promises_) futures.push_back(entry.second->getSemiFuture());
  }
  if (futures.empty()) return veloxa::makeSemiFuture(veloxa::unit);
  struct Collect {
    std::atomic<std::size_t> left;
    veloxa::Promise<veloxa::Unit> done;
  };
  auto collect = std::make_shared<Collect>();
  // Set before any callback is attached, because a future that is already complete may count down
  // at once. With three futures fetch_sub returns 3, 2 and 1, and the 1 completes the result.
  collect->left.store(futures.size());
  auto result = collect->done.getSemiFuture();
  for (auto& f : futures) {
    std::move(f).via(&veloxa::InlineExecutor::instance()).thenTryInline([collect](veloxa::Try<CURLcode>&&) {
      if (collect->left.fetch_sub(1) == 1) collect->done.setValue();
    });
  }
  return result;
}

bool CurlMultiPerformLoop::handle(Request&& r) {
  if (auto* t = std::get_if<TransferRequest>(&r)) {
    {
      std::unique_lock<std::shared_mutex> lock(promisesLock_);
      promises_.emplace(t->easy, std::move(t->promise));
    }
    curl_multi_add_handle(multi_.get(), t->easy);
    return true;
  }
  if (auto* c = std::get_if<CancellationRequest>(&r)) {
    PromisePtr promise;
    {
      std::unique_lock<std::shared_mutex> lock(promisesLock_);
      auto it = promises_.find(c->easy);
      // The transfer has already finished or was never tracked. Whoever erases the entry fulfils
      // the promise, which keeps it from being set twice; SharedPromise throws on a second value.
      if (it == promises_.end()) return true;
      promise = std::move(it->second);
      promises_.erase(it);
    }
    // Detached before the promise is fulfilled, since code waiting for the result may reuse or
    // free the easy handle.
    curl_multi_remove_handle(multi_.get(), c->easy);
    promise->setValue(CURLE_ABORTED_BY_CALLBACK);
    return true;
  }
  return false;
}

void CurlMultiPerformLoop::flushBatch() {
  if (ExecutorBatch* batch = ExecutorBatch::current()) batch->flush();
}

void CurlMultiPerformLoop::run() {
  while (running_.load(std::memory_order_acquire)) {
    bool idle;
    {
      std::shared_lock<std::shared_mutex> lock(promisesLock_);
      idle = promises_.empty();
    }
    // Cleared before the queue is read: an entry enqueued after this point
    // wakes the poll below again.
    wakePending_.store(false, std::memory_order_release);
    if (idle) {
      // Without this, tasks from the last finished transfer would sit in the batch until another
      // request arrived, because the dequeue below blocks without a time limit.
      flushBatch();
      if (!handle(queue_.dequeue())) return;
    }
    while (!queue_.empty()) {
      if (!handle(queue_.dequeue())) return;
    }
    flushBatch();
    // Returns on socket activity, on a wake-up from enqueueLocked, or after 100 ms at the latest.
    curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
    int stillRunning = 0;
    curl_multi_perform(multi_.get(), &stillRunning);
    std::size_t tracked;
    {
      std::shared_lock<std::shared_mutex> lock(promisesLock_);
      tracked = promises_.size();
    }
    // Equal counts mean no transfer has finished. With 3 tracked and 2 still running, one result
    // is waiting to be read.
    if (tracked == std::size_t(stillRunning)) continue;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      PromisePtr promise;
      {
        std::unique_lock<std::shared_mutex> lock(promisesLock_);
        auto it = promises_.find(easy);
        if (it != promises_.end()) {
          promise = std::move(it->second);
          promises_.erase(it);
        }
      }
      // A finished handle without an entry is taken off the multi handle and
      // otherwise ignored.
      curl_multi_remove_handle(multi_.get(), easy);
      // Set outside promisesLock_, since a continuation may run inline here and call flush, which
      // takes that lock.
      if (promise) promise->setValue(code);
    }
  }
}

void CurlMultiPerformLoop::teardown() {
  // A concurrent second caller waits until the first has finished; later calls do nothing. It must
  // run on a thread other than the loop's, which cannot join itself.
  std::call_once(teardownOnce_, [this] {
    {
      std::unique_lock<std::shared_mutex> lock(enqueueLock_);
      running_.store(false, std::memory_order_release);
      // The stop request ends either wait of the loop, the blocking dequeue or the poll.
      enqueueLocked(StopRequest{});
    }
    if (thread_.joinable()) thread_.join();
    // The loop may exit before reaching these. Their transfers were never added to curl, so
    // failing the promise is enough, and leftover cancellations are covered by the sweep below.
    while (!queue_.empty()) {
      Request r = queue_.dequeue();
      if (auto* t = std::get_if<TransferRequest>(&r)) t->promise->setValue(CURLE_ABORTED_BY_CALLBACK);
    }
    std::unordered_map<CURL*, PromisePtr> left;
    {
      std::unique_lock<std::shared_mutex> lock(promisesLock_);
      left.swap(promises_);
    }
    for (auto& [easy, promise] : left) {
      curl_multi_remove_handle(multi_.get(), easy);
      promise->setValue(CURLE_ABORTED_BY_CALLBACK);
    }
    // Comes last, because easy handles have to be removed before their multi handle is cleaned up.
    multi_.reset();
  });
}

}  // namespace ombrix::detail
