/*
 * Runs tasks on a single worker thread whose state is shared under one mutex and signalled through
 * one condition variable. Both add() and stop() change that state under the lock and wake the
 * worker; work() then takes one task at a time and ends once the queue is stopped and empty.
 */
#include "pentol/src/common/task_queue.h"

#include <utility>

namespace vexa::pentol {

namespace {

std::unique_ptr<TaskQueue> makeLoaderQueue() {
  auto queue = std::make_unique<TaskQueue>();
  // Null means the worker holds no reference, so the global pointer alone decides when this queue
  // is destroyed.
  queue->start(nullptr);
  return queue;
}

}  // namespace

std::unique_ptr<TaskQueue> loaderQueue = makeLoaderQueue();

TaskQueue::~TaskQueue() { stop(); }

void TaskQueue::start(std::shared_ptr<TaskQueue> self) {
  if (!stopped_) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
  tasks_.clear();
  if (worker_.joinable()) {
    worker_.detach();
  }
  worker_ = std::thread([this, self = std::move(self)]() mutable { work(std::move(self)); });
}

void TaskQueue::add(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) {
    return;
  }
  tasks_.push_back(std::move(task));
  condition_.notify_one();
}

void TaskQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    condition_.notify_one();
  }
  // A thread cannot join itself, so a stop() called from a task drains the queue here.
  if (worker_.get_id() == std::this_thread::get_id()) {
    for (;;) {
      Task task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    worker_.detach();
    return;
  }
  if (worker_.joinable()) {
    worker_.join();
  }
}

void TaskQueue::work(std::shared_ptr<TaskQueue> self) {
  TaskQueue& queue = self ? *self : *this;
  std::unique_lock<std::mutex> lock(queue.mutex_);
  for (;;) {
    queue.condition_.wait(lock, [&] { return queue.stopped_ || !queue.tasks_.empty(); });
    if (queue.tasks_.empty()) {
      break;  // stopped and drained
    }
    Task task = std::move(queue.tasks_.front());
    queue.tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys the task's captures while the mutex is free, since their destructors may call
    // add().
    task = nullptr;
    lock.lock();
  }
  lock.unlock();
  // `self` is released last: it may be the final reference to the queue.
}

}  // namespace vexa::pentol
