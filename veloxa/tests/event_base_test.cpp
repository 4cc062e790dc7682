#include <veloxa/io/async/EventBase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace veloxa {
namespace {

TEST(EventBase, TasksFromFourThreadsRunOnTheLoopThreadInOrder) {
  EventBase base;
  constexpr int kPerThread = 200;
  std::vector<std::vector<int>> seen(4);
  std::atomic<int> wrongThread{0};
  std::atomic<int> done{0};
  std::thread loopThread([&] { base.loopForever(); });
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        base.runInEventBaseThread([&, t, i] {
          if (!base.isInEventBaseThread()) wrongThread++;
          seen[t].push_back(i);
          if (++done == 4 * kPerThread) base.terminateLoopSoon();
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  loopThread.join();  // terminateLoopSoon ended loopForever
  EXPECT_EQ(wrongThread.load(), 0);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST(EventBase, LoopThreadPostsRunInTheNextPassAndWaitRefusesOnTheLoop) {
  EventBase base;
  std::vector<int> order;
  base.runInEventBaseThread([&] {
    base.runInEventBaseThread([&] { order.push_back(2); });
    base.runInEventBaseThreadAndWait([&] { order.push_back(99); });  // refused
    order.push_back(1);
  });
  EXPECT_TRUE(base.loop());  // nothing left to wait for: returns
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // loop again after it ended
  base.runInEventBaseThread([&] { order.push_back(3); });
  EXPECT_TRUE(base.loop());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventBase, RunAndWaitFromAnotherThread) {
  EventBase base;
  std::thread loopThread([&] { base.loopForever(); });
  std::thread::id ranOn;
  base.runInEventBaseThreadAndWait([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, loopThread.get_id());
  base.terminateLoopSoon();
  loopThread.join();
}

TEST(EventBase, NotificationQueueRunsTenTasksPerDrive) {
  AtomicNotificationQueue q;
  EXPECT_TRUE(q.arm());
  std::vector<int> ran;
  EXPECT_TRUE(q.push([&] { ran.push_back(0); }));  // armed: the consumer must be woken
  for (int i = 1; i < 25; ++i) EXPECT_FALSE(q.push([&, i] { ran.push_back(i); }));
  EXPECT_EQ(q.drive(), 10);
  EXPECT_FALSE(q.arm());
  EXPECT_EQ(q.drive(), 10);
  EXPECT_EQ(q.drive(), 5);
  EXPECT_TRUE(q.arm());
  ASSERT_EQ(ran.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(ran[i], i);

  EventBase base;
  std::atomic<int> count{0};
  std::thread poster([&] {
    for (int i = 0; i < 25; ++i) base.runInEventBaseThread([&] { count++; });
  });
  poster.join();
  for (int pass = 0; pass < 5 && count.load() < 25; ++pass) base.drive();
  EXPECT_EQ(count.load(), 25);
}

}  // namespace
}  // namespace veloxa
