/*
 * Holds one dispatch queue for the whole process and passes tasks, run, stop and flush requests on
 * to it. The queue sits in a slot behind a mutex and is created by the first request that finds
 * the slot empty. A worker thread stays inside asyncRun until asyncStop, after which asyncCleanup
 * empties the slot. setAsyncTimeouts connects the queue's duration limits to the three report
 * functions, which write to the log.
 */
#include <toolcraft/deskmetrics/async/Async.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <veloxa/futures/Future.h>

#include <Logging/oqxlog.h>

namespace {

oqxlog::Channel threadLoopChannel("ThreadLoop");

// Allocated once and not freed, so the mutex can still be locked while static objects are being
// destroyed at exit. The slot below is kept the same way.
std::mutex& mainQueueMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<ombrix::DispatchQueueExecutor>& mainQueueSlot() {
  static auto* slot = new std::shared_ptr<ombrix::DispatchQueueExecutor>();
  return *slot;
}

// Returns a copy of the pointer, so the queue outlives the caller's use of it even if asyncCleanup
// empties the slot meanwhile.
std::shared_ptr<ombrix::DispatchQueueExecutor> mainQueue() {
  std::lock_guard<std::mutex> lock(mainQueueMutex());
  auto& slot = mainQueueSlot();
  if (!slot) slot = ombrix::DispatchQueueExecutor::create();
  return slot;
}

std::atomic<bool> initFinished{false};

std::string fileText(const char* file) { return file ? file : "(unknown}"; }
std::string lineText(std::int32_t line) { return line ? std::to_string(line) : "(unknown)"; }

}  // namespace

// The reference is to the slot itself: after asyncCleanup it reads null until another request
// fills the slot. Copy it to keep the queue alive.
std::shared_ptr<ombrix::DispatchQueueExecutor>& dispatch_get_main_queue() {
  std::lock_guard<std::mutex> lock(mainQueueMutex());
  auto& slot = mainQueueSlot();
  if (!slot) slot = ombrix::DispatchQueueExecutor::create();
  return slot;
}

ombrix::TaskHandle _dispatch_async(veloxa::Function<void()> func, const char* file, std::int32_t line) {
  return mainQueue()->dispatch(std::move(func), file, line);
}

ombrix::TaskHandle _dispatch_after(std::int64_t delay, veloxa::Function<void()> func, const char* file,
                                   std::int32_t line) {
  return mainQueue()->dispatchAfter(delay, std::move(func), file, line);
}

ombrix::TaskHandle _dispatch_repeatedly(std::int64_t period, veloxa::Function<void()> func, const char* file,
                                        std::int32_t line) {
  return mainQueue()->dispatchRepeatedly(period, std::move(func), file, line);
}

// The temporary pointer lasts until run returns, so a cleanup can't destroy the queue under its
// worker.
void asyncRun() { mainQueue()->run(); }

void asyncStop() { mainQueue()->stop(); }

void asyncCleanup() {
  std::shared_ptr<ombrix::DispatchQueueExecutor> old;
  {
    std::lock_guard<std::mutex> lock(mainQueueMutex());
    old.swap(mainQueueSlot());
  }
  // The queue goes with its last holder, outside the lock.
}

void asyncFlush(std::uint64_t timeout) {
  std::shared_ptr<ombrix::DispatchQueueExecutor> queue = mainQueue();
  veloxa::Promise<veloxa::Unit> promise;
  veloxa::SemiFuture<veloxa::Unit> done = promise.getSemiFuture();
  // A marker task goes behind the work already queued; once it has run, so have the immediate
  // tasks before it.
  queue->dispatch([p = std::move(promise)]() mutable { p.setValue(); }, nullptr, 0);
  if (timeout != 0) {
    // The outcome of the wait is dropped, so a caller can't tell a timeout from a finished flush.
    done.wait(std::chrono::microseconds(static_cast<std::int64_t>(timeout)));
  } else {
    while (!done.isReady()) done.wait(std::chrono::hours(1));
  }
}

namespace ombrix::detail {

// elapsed is in microseconds and the division cuts off the rest: 12,700,000 is logged as 12
// seconds. The 10 in the text is fixed and doesn't follow the limit set on the queue.
void reportLongTask(const char* file, std::int32_t line, std::int64_t elapsed) {
  threadLoopChannel.log(oqxlog::Level::Warning, "Warning task duration (", 10, " seconds) exceeded: file: ",
                        fileText(file), ", line: ", lineText(line), ". Total time: ", elapsed / 1000000,
                        " seconds");
}

void reportStall(const char* file, std::int32_t line, std::int64_t elapsed) {
  threadLoopChannel.log(oqxlog::Level::Error, "STALL DETECTED!! Task duration (", 100,
                        " seconds) exceeded: file: ", fileText(file), ", line: ", lineText(line),
                        ". Total time: ", elapsed / 1000000, " seconds");
}

void reportStalledTaskFinished(const char* file, std::int32_t line, std::int64_t elapsed) {
  threadLoopChannel.log(oqxlog::Level::Error, "Stalled task finished!! Task duration (", 100,
                        " seconds): file: ", fileText(file), ", line: ", lineText(line), ". Total time: ",
                        elapsed / 1000000, " seconds");
}

}  // namespace ombrix::detail

void setAsyncTimeouts() {
  auto queue = mainQueue();
  // Durations are in microseconds, so these limits agree with the 10 and 100 seconds named in the
  // report texts.
  queue->setWarningDuration(10'000'000, &ombrix::detail::reportLongTask);
  queue->setErrorDuration(100'000'000, &ombrix::detail::reportStall);
  queue->setOnStalledTaskFinished(&ombrix::detail::reportStalledTaskFinished);
}

namespace {
std::mutex heldBackMutex;
std::vector<std::tuple<veloxa::Function<void()>, const char*, std::int32_t>> heldBack;
}  // namespace

void initIsFinished() {
  initFinished.store(true, std::memory_order_release);
  std::vector<std::tuple<veloxa::Function<void()>, const char*, std::int32_t>> entries;
  {
    std::lock_guard<std::mutex> lock(heldBackMutex);
    entries.swap(heldBack);
  }
  for (auto& [func, file, line] : entries) _dispatch_async(std::move(func), file, line);
}
