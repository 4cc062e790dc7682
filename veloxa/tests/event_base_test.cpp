#include <veloxa/io/async/EventBase.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <veloxa/io/async/AsyncTimeout.h>
#include <veloxa/synchronization/Baton.h>
#include <veloxa/system/ThreadId.h>
#include <veloxa/system/ThreadName.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <functional>
#include <string>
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

using namespace std::chrono_literals;

TEST(EventBase, HighResolutionTimeoutsRoundUpToMilliseconds) {
  struct Recording : TimeoutManager {
    std::chrono::milliseconds last{-1};
    void attachTimeoutManager(AsyncTimeout*, InternalEnum) override {}
    void detachTimeoutManager(AsyncTimeout*) override {}
    bool scheduleTimeout(AsyncTimeout*, std::chrono::milliseconds t) override {
      last = t;
      return true;
    }
    void cancelTimeout(AsyncTimeout*) override {}
    void bumpHandlingTime() override {}
    bool isInTimeoutManagerThread() override { return true; }
  } manager;
  const std::pair<std::chrono::microseconds, std::chrono::milliseconds> cases[] = {
      {1us, 1ms}, {1000us, 1ms}, {1001us, 2ms}, {0us, 0ms}};
  for (auto [us, ms] : cases) {
    manager.scheduleTimeoutHighRes(nullptr, us);
    EXPECT_EQ(manager.last, ms) << us.count();
  }
}

TEST(EventBase, HandlerSeesAPipeBecomeReadableOnTheLoopThread) {
  EventBase base;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct Reader : EventHandler {
    using EventHandler::EventHandler;
    std::uint16_t seen = 0;
    bool onLoop = false;
    void handlerReady(std::uint16_t events) noexcept override {
      seen = events;
      onLoop = getEventBase()->isInEventBaseThread();
      char c;
      (void)::read(0 + fd, &c, 1);
      unregisterHandler();
    }
    int fd = -1;
  } reader(&base, fds[0]);
  reader.fd = fds[0];
  // Observers hear of each handler, loop callback and posted task.
  struct Counting : ExecutionObserver {
    int begun[3] = {0, 0, 0};
    int ended[3] = {0, 0, 0};
    void starting(std::uintptr_t, CallbackType t) noexcept override { ++begun[static_cast<int>(t)]; }
    void stopped(std::uintptr_t, CallbackType t) noexcept override { ++ended[static_cast<int>(t)]; }
  } observer;
  base.addExecutionObserver(observer);
  base.runInLoop([] {});
  std::thread([&] { base.runInEventBaseThread([] {}); }).join();
  ASSERT_TRUE(reader.registerHandler(EventHandler::READ | EventHandler::PERSIST));
  EXPECT_TRUE(reader.isHandlerRegistered());
  std::thread writer([&] {
    std::this_thread::sleep_for(10ms);
    (void)::write(fds[1], "x", 1);
  });
  EXPECT_TRUE(base.loop());  // the handler unregisters itself: the loop runs out of events
  writer.join();
  EXPECT_EQ(reader.seen, EventHandler::READ);
  EXPECT_TRUE(reader.onLoop);
  EXPECT_FALSE(reader.isHandlerRegistered());
  for (int t = 0; t < 3; ++t) {
    EXPECT_GE(observer.begun[t], 1) << t;
    EXPECT_EQ(observer.begun[t], observer.ended[t]) << t;
  }
  base.removeExecutionObserver(observer);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventBase, LoopCallbackObjectsPassesAndTimeSlices) {
  struct Recorder : EventBase::LoopCallback {
    std::vector<char>* out;
    char id;
    std::function<void()> extra;
    void runLoopCallback() noexcept override {
      out->push_back(id);
      if (extra) extra();
    }
  };
  // thisIteration: queued during a pass, runs in that pass; a destroyed
  // callback never runs.
  {
    EventBase base;
    std::vector<char> out;
    Recorder a, b, c;
    a.out = b.out = &out;
    a.id = 'a';
    b.id = 'b';
    a.extra = [&] { base.runInLoop(&b, true); };
    base.runInLoop(&a);
    auto* gone = new Recorder;
    gone->out = &out;
    gone->id = 'x';
    base.runInLoop(gone);
    delete gone;
    base.loopOnce(EVLOOP_NONBLOCK);
    EXPECT_EQ(out, (std::vector<char>{'a', 'b'}));
    (void)c;
  }
  // With a 1 ms slice, a callback that outlasts it cuts the pass short; the
  // rest run first in the next pass, ahead of those queued meanwhile.
  {
    EventBase::Options options;
    options.loopCallbacksTimeslice = 1ms;
    EventBase base(options);
    std::vector<char> out;
    Recorder a, b, c;
    a.out = b.out = c.out = &out;
    a.id = 'a';
    b.id = 'b';
    c.id = 'c';
    a.extra = [&] {
      std::this_thread::sleep_for(3ms);
      base.runInLoop(&c);
    };
    base.runInLoop(&a);
    base.runInLoop(&b);
    base.loopOnce(EVLOOP_NONBLOCK);
    EXPECT_EQ(out, (std::vector<char>{'a'}));
    base.loopOnce(EVLOOP_NONBLOCK);
    EXPECT_EQ(out, (std::vector<char>{'a', 'b', 'c'}));
  }
}

TEST(EventBase, NameThreadIdsScheduleAtAndAlwaysEnqueue) {
  EventBase base;
  EXPECT_TRUE(base.getThreadIdCollector()->collectThreadIds().threadIds.empty());
  std::atomic<std::int32_t> loopTid{0};
  std::thread loopThread([&] {
    loopTid = static_cast<std::int32_t>(getOSThreadID());
    base.loopForever();
  });
  base.waitUntilRunning();
  {
    auto ids = base.getThreadIdCollector()->collectThreadIds();
    ASSERT_EQ(ids.threadIds.size(), 1u);
    EXPECT_EQ(ids.threadIds[0], loopTid.load());
  }
  std::string name;
  base.runInEventBaseThreadAndWait([&] {
    base.setName("LoopUnderTest");
    name = getCurrentThreadName().value_or("");
  });
  EXPECT_EQ(name, "LoopUnderTest");

  // On the loop thread, a plain post waits for the end of the pass while an
  // always-enqueued one goes through the queue (the next drive).
  std::vector<int> order;
  base.runInEventBaseThreadAndWait([&] {
    base.runInEventBaseThreadAlwaysEnqueue([&] { order.push_back(2); });
    base.runInEventBaseThread([&] { order.push_back(1); });
    base.runInEventBaseThreadAlwaysEnqueue(nullptr);  // refused with an error line
  });
  base.runInEventBaseThreadAndWait([] {});
  base.runInEventBaseThreadAndWait([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  auto at = std::chrono::steady_clock::now() + 20ms;
  Baton<> fired;
  std::chrono::steady_clock::time_point firedAt;
  base.runInEventBaseThread([&] {
    base.scheduleAt(
        [&] {
          firedAt = std::chrono::steady_clock::now();
          fired.post();
        },
        at);
  });
  fired.wait();
  EXPECT_GE(firedAt, at - 1ms);  // whole milliseconds, truncated
  base.terminateLoopSoon();
  loopThread.join();
  EXPECT_FALSE(base.isRunning());
}

TEST(EventBaseDeathTest, SecondThreadDrivingARunningLoopIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventBase base;
        std::thread t([&] { base.loopForever(); });
        base.waitUntilRunning();
        base.loop();
      },
      "while it is already being driven");
}

}  // namespace
}  // namespace veloxa
