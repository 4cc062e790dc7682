// The process-wide main queue and its helpers, driven by a real analytics
// thread as the client drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <toolcraft/deskmetrics/async/Async.h>

using namespace std::chrono_literals;

namespace {

class MainQueue : public ::testing::Test {
 protected:
  // The order matters: asyncRun() has to be told to stop before the join, which would otherwise
  // wait forever, and the queue is cleaned up only when no thread runs it. joinable() covers tests
  // that started no thread or have joined it themselves.
  void TearDown() override {
    asyncStop();
    if (analytics.joinable()) analytics.join();
    asyncCleanup();
  }
  void startAnalyticsThread() { analytics = std::thread([] { asyncRun(); }); }
  std::thread analytics;
};

TEST_F(MainQueue, TasksPostedBeforeTheThreadRunsWaitAndRunInOrder) {
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) _dispatch_async([&seen, i] { seen.push_back(i); }, __FILE__, __LINE__);
  // Gives a queue that wrongly runs tasks without its thread the time to show it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(seen.empty());
  startAnalyticsThread();
  // seen has no lock: it is read only after the flush has waited for the three tasks.
  asyncFlush(0);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST_F(MainQueue, FlushWaitsForImmediateTasksButNotForDelayedOnes) {
  startAnalyticsThread();
  std::atomic<int> done{0};
  std::atomic<bool> delayedRan{false};
  // Delays are in microseconds, so this is 10 seconds. The 9 second bound below fails a flush that
  // waits for it.
  _dispatch_after(10'000'000, [&] { delayedRan = true; }, __FILE__, __LINE__);
  for (int i = 0; i < 3; ++i) {
    _dispatch_async([&] {
      std::this_thread::sleep_for(20ms);
      ++done;
    }, __FILE__, __LINE__);
  }
  auto start = std::chrono::steady_clock::now();
  asyncFlush(0);
  EXPECT_EQ(done.load(), 3);
  EXPECT_FALSE(delayedRan);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST_F(MainQueue, FlushWithALimitReturnsWhenTheLimitPasses) {
  // No thread runs the queue: the marker task cannot run.
  auto start = std::chrono::steady_clock::now();
  asyncFlush(50'000);
  // The limit is 50 ms; 10 ms of slack allows for a wait that ends slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST_F(MainQueue, FlushAfterStopReturnsAtOnceAndPostsGiveEmptyHandles) {
  startAnalyticsThread();
  asyncStop();
  // Leaves the thread no longer joinable, so TearDown skips its join. TearDown does call
  // asyncStop() a second time.
  analytics.join();
  auto start = std::chrono::steady_clock::now();
  asyncFlush(0);  // would block forever if it waited on the stopped queue
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_TRUE(_dispatch_async([] {}, __FILE__, __LINE__).empty());
  EXPECT_TRUE(_dispatch_repeatedly(1000, [] {}, __FILE__, __LINE__).empty());
}

TEST_F(MainQueue, CleanupGivesAFreshRunningQueue) {
  auto first = dispatch_get_main_queue();
  asyncStop();
  asyncCleanup();
  auto second = dispatch_get_main_queue();
  EXPECT_NE(first.get(), second.get());
  std::promise<void> ran;
  EXPECT_FALSE(_dispatch_async([&] { ran.set_value(); }, __FILE__, __LINE__).empty());
  startAnalyticsThread();
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(MainQueue, RepeatingTaskOnTheMainQueue) {
  startAnalyticsThread();
  std::atomic<int> runs{0};
  std::promise<void> third;
  auto handle = _dispatch_repeatedly(2'000, [&] {
    // Compares with exactly 3, because the task goes on running until it is cancelled and a second
    // set_value would throw.
    if (++runs == 3) third.set_value();
  }, __FILE__, __LINE__);
  ASSERT_EQ(third.get_future().wait_for(30s), std::future_status::ready);
  handle.cancel();
}

}  // namespace
