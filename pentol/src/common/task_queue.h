#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace vexa::pentol {

// One background worker that runs queued tasks one at a time, strictly in the
// order they were added. A new queue is stopped until start() is called.
class TaskQueue {
 public:
  using Task = std::function<void()>;

  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  ~TaskQueue();

  // Starts the worker; `self` (this very queue, or empty) is held by the worker
  // for its whole life, so a queue started with itself outlives its owner's
  // last reference until stop() lets the worker end. Does nothing when running.
  void start(std::shared_ptr<TaskQueue> self);

  // Appends a task and wakes the worker; a stopped queue drops the task.
  void add(Task task);

  // Stops the queue. From another thread: joins the worker, which first runs
  // every task still queued. From a task on the worker itself: runs the
  // remaining tasks inline, in order, then detaches the worker.
  void stop();

  // Queues `callable` and returns the future of its result. An exception of
  // the callable is stored in the future; a task dropped by a stopped queue
  // leaves the future with a broken promise.
  template <class Callable, class R = std::invoke_result_t<std::decay_t<Callable>>>
  std::future<R> enqueue(Callable&& callable) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<Callable>(callable));
    std::future<R> future = task->get_future();
    add([task] { (*task)(); });
    return future;
  }

 private:
  void work(std::shared_ptr<TaskQueue> self);

  std::thread worker_;
  bool stopped_ = true;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<Task> tasks_;
};

// The rendering library's process-wide loader queue: started during static
// initialisation, stopped (after its queued loads) at program exit.
extern std::unique_ptr<TaskQueue> loaderQueue;

}  // namespace vexa::pentol
