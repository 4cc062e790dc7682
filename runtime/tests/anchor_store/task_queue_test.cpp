#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "tasks/sim_task_queue.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;

// Polls a condition for up to ten seconds (no timing assertion).
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(TaskQueue, QueuedTasksStartAndRunConcurrently) {
  TaskQueue queue;
  std::mutex m;
  std::vector<int> started;
  std::atomic<bool> release{false};
  std::atomic<bool> secondDone{false};
  queue.addTask([&] {
    { std::lock_guard<std::mutex> l(m); started.push_back(1); }
    // The first task waits for the second: it only ends if the second ran meanwhile.
    eventually([&] { return release.load(); });
  });
  queue.addTask([&](int n) {
    { std::lock_guard<std::mutex> l(m); started.push_back(n); }
    secondDone = true;
    release = true;
  }, 2);
  EXPECT_TRUE(eventually([&] { return secondDone.load(); }));
  EXPECT_TRUE(eventually([&] { return queue.running() == 0; }));
  std::lock_guard<std::mutex> l(m);
  // Each task gets its own thread, started in submission order; which of two
  // threads started back to back reaches its body first is the scheduler's
  // choice, so only the set of started tasks is fixed.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{1, 2}));
}

TEST(TaskQueue, TaskQueuedFromTaskAndFutures) {
  TaskQueue queue;
  std::atomic<bool> inner{false};
  std::atomic<bool> outerMayEnd{false};
  queue.addTask([&] {
    queue.addTask([&] { inner = true; outerMayEnd = true; });
    eventually([&] { return outerMayEnd.load(); });
  });
  EXPECT_TRUE(eventually([&] { return inner.load(); }));
  auto value = queue.addTask([](int a, int b) { return a + b; }, 2, 3);
  EXPECT_EQ(value.get(), 5);
  auto thrown = queue.addTask([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);
}

TEST(TaskQueue, EveryQueuedTaskStartsAndEndsBeforeDestruction) {
  std::atomic<int> ran{0};
  {
    TaskQueue queue;
    for (int i = 0; i < 50; ++i) {
      queue.addTask([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
    queue.queueFunc([] { throw std::runtime_error("escaped"); });  // caught and logged, nothing ends
  }
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace tessaly
