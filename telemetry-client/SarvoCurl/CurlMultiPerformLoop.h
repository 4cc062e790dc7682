#pragma once
// Drives every curl transfer of one curl service on a dedicated thread through
// one multi handle. Other threads reach the thread only through its request
// queue and curl's wake-up.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <veloxa/Executor.h>
#include <veloxa/Function.h>
#include <veloxa/Unit.h>
#include <veloxa/concurrency/UnboundedQueue.h>
#include <veloxa/futures/Future.h>

namespace veloxa {

// A result that any number of futures can observe.
template <class T>
class SharedPromise {
 public:
  SharedPromise() = default;
  SharedPromise(SharedPromise&& o) noexcept : size_(o.size_), result_(std::move(o.result_)), promises_(std::move(o.promises_)) {}

  SemiFuture<T> getSemiFuture() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++size_;
    if (result_) return makeSemiFuture<T>(T(*result_));
    promises_.emplace_back();
    return promises_.back().getSemiFuture();
  }

  void setValue(T value) {
    std::vector<Promise<T>> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (result_) throw PromiseAlreadySatisfied();
      result_ = std::make_unique<T>(value);
      waiting.swap(promises_);
    }
    for (auto& p : waiting) p.setValue(T(value));
  }

  bool isFulfilled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_ != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t size_ = 0;
  std::unique_ptr<T> result_;
  std::vector<Promise<T>> promises_;
};

}  // namespace veloxa

namespace ombrix::detail {

// Tasks that the loop thread hands to request executors during one loop
// cycle (curl's callbacks, completions), grouped per executor and handed over
// together before the loop next blocks: one executor task per executor and
// cycle instead of one per callback. Each executor still receives its tasks
// in the order they were added, and every task still runs on its executor.
class ExecutorBatch {
 public:
  // The batch of the calling thread while it runs a loop, else null.
  static ExecutorBatch* current();
  // Adds f to the batch of the calling loop thread, or straight to the
  // executor on any other thread.
  static void post(const std::shared_ptr<veloxa::SequencedExecutor>& executor, veloxa::Function<void()> f);

  ExecutorBatch();
  ~ExecutorBatch();
  ExecutorBatch(const ExecutorBatch&) = delete;
  ExecutorBatch& operator=(const ExecutorBatch&) = delete;

  void add(const std::shared_ptr<veloxa::SequencedExecutor>& executor, veloxa::Function<void()> f);
  // Hands every group to its executor.
  void flush();

 private:
  struct Group {
    std::shared_ptr<veloxa::SequencedExecutor> executor;
    std::vector<veloxa::Function<void()>> tasks;
  };
  std::vector<Group> groups_;
  ExecutorBatch* previous_;
};

class alignas(128) CurlMultiPerformLoop {
 public:
  CurlMultiPerformLoop();
  ~CurlMultiPerformLoop();
  CurlMultiPerformLoop(const CurlMultiPerformLoop&) = delete;
  CurlMultiPerformLoop& operator=(const CurlMultiPerformLoop&) = delete;

  veloxa::SemiFuture<CURLcode> perform(CURL* easy);
  void cancel(CURL* easy);
  veloxa::SemiFuture<veloxa::Unit> flush() const;
  void teardown();

  // The loop thread's id, for tests and diagnostics.
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  using PromisePtr = std::shared_ptr<veloxa::SharedPromise<CURLcode>>;
  struct TransferRequest {
    CURL* easy;
    PromisePtr promise;
  };
  struct CancellationRequest {
    CURL* easy;
  };
  struct StopRequest {};
  using Request = std::variant<TransferRequest, CancellationRequest, StopRequest>;

  struct CurlMultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };

  void run();
  // Returns false on a stop request.
  bool handle(Request&& r);
  void enqueueLocked(Request&& r);
  static void flushBatch();

  std::unique_ptr<CURLM, CurlMultiDeleter> multi_;
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::once_flag teardownOnce_;
  // Shared by perform and cancel, exclusive for teardown: the running test,
  // the enqueue and the wake-up of a caller never overlap teardown, so no
  // transfer is enqueued after the final drain and no wake-up reaches a multi
  // handle being cleaned up.
  std::shared_mutex enqueueLock_;
  veloxa::UnboundedQueue<Request, false, true, true, 8, 7> queue_;
  // Set by the first enqueue after the loop last looked at its queue: later
  // producers skip the wake-up, which that first one has already sent.
  std::atomic<bool> wakePending_{false};
  mutable std::shared_mutex promisesLock_;
  std::unordered_map<CURL*, PromisePtr> promises_;
};

}  // namespace ombrix::detail
