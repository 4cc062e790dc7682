/*
 * Passes closures from queueFunc to one runner thread, which pops them in order and has
 * startThread launch each on a detached thread. A single mutex guards the deque, the stop flag and
 * the running count; `condition` wakes the runner and `taskEnded` the destructor.
 */
#include "tasks/sim_task_queue.h"

#include "logs/sim_log.h"
#include "sim_service_manager.h"

namespace tessaly {

// `runner` is declared last, so the mutex, conditions and deque exist before its thread touches
// them.
TaskQueue::TaskQueue() : runner([this] { queueRunner(); }) {}

TaskQueue::~TaskQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    condition.notify_one();
  }
  // Joining comes first: once the runner has ended, no task can start and the count can only fall.
  runner.join();
  std::unique_lock<std::mutex> lock(mutex);
  if (!taskEnded.wait_for(lock, kStopWait, [this] { return runningTasks == 0; })) {
    SIM_LOG(Error, "Tasks still running when the task queue stopped: %d", runningTasks);
  }
}

void TaskQueue::queueFunc(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex);
  tasks.push_back(std::move(task));
  condition.notify_one();
}

int TaskQueue::running() const {
  std::lock_guard<std::mutex> lock(mutex);
  return runningTasks;
}

void TaskQueue::startThread(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++runningTasks;
  }
  auto body = [this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (const std::exception& e) {
      SIM_LOG(Error, "Queued task failed: %s", e.what());
    } catch (...) {
      SIM_LOG(Error, "Queued task failed");
    }
    task = nullptr;  // the task's captures go before the count drops
    std::lock_guard<std::mutex> lock(mutex);
    --runningTasks;
    taskEnded.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    SIM_LOG(Error, "Cannot start a task thread: %s", e.what());
    std::lock_guard<std::mutex> lock(mutex);
    --runningTasks;
    taskEnded.notify_all();
  }
}

void TaskQueue::queueRunner() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return stop || !tasks.empty(); });
    if (tasks.empty()) {
      return;  // stopped and drained
    }
    std::function<void()> task = std::move(tasks.front());
    tasks.pop_front();
    // startThread locks the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    startThread(std::move(task));
  }
}

TaskService* TaskService::instance() {
  struct make_shared_enabler : TaskService {};
  return ServiceManager::getInstance().getService<TaskService, make_shared_enabler>().get();
}

}  // namespace tessaly
