#pragma once

// One dispatcher thread takes queued closures in submission order and starts
// each on a detached thread of its own, so tasks start in order and then run
// concurrently. Task threads are counted: the queue's destructor starts every
// task still queued, then waits (bounded) until the running ones have ended,
// so no task runs code of an unloaded library.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "sim_service.h"

namespace tessaly {

class TaskQueue {
 public:
  TaskQueue();
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Binds f to its arguments (moved or copied into the task) and queues it;
  // the future holds the result or the exception the task threw.
  template <typename F, typename... Args>
  auto addTask(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        [f = std::forward<F>(f), ... args = std::forward<Args>(args)]() mutable { return std::invoke(f, args...); });
    std::future<R> future = task->get_future();
    queueFunc([task] { (*task)(); });
    return future;
  }

  // Appends a callable that must not throw (a throw is caught and logged).
  void queueFunc(std::function<void()> task);

  // Task threads started and not yet ended.
  int running() const;

  // How long destruction waits for running tasks.
  static constexpr std::chrono::seconds kStopWait{10};

 private:
  void queueRunner();
  void startThread(std::function<void()> task);

  mutable std::mutex mutex;
  std::condition_variable condition;
  bool stop = false;
  std::deque<std::function<void()>> tasks;
  int runningTasks = 0;
  std::condition_variable taskEnded;
  std::thread runner;
};

class TaskManager {
 public:
  virtual ~TaskManager() = default;
  template <typename F, typename... Args>
  auto addTask(F&& f, Args&&... args) {
    return queue.addTask(std::forward<F>(f), std::forward<Args>(args)...);
  }
  TaskQueue& taskQueue() { return queue; }

 private:
  TaskQueue queue;
};

class TaskService : public TaskManager, public IService {
 public:
  static TaskService* instance();

 protected:
  TaskService() = default;
};

}  // namespace tessaly
