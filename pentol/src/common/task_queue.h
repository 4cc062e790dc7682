#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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

 private:
  void work(std::shared_ptr<TaskQueue> self);

  std::thread worker_;
  bool stopped_ = true;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<Task> tasks_;
};

}  // namespace vexa::pentol
