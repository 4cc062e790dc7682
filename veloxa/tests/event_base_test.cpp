/*
 * Drives an event loop with real threads, pipes and timers, and checks what ran, on which thread
 * and in which order. Some tests run the loop on a helper thread, post work to it, ask it to
 * terminate and join it before the EventBase leaves scope; others drive it on the test's own
 * thread, where loop() returns once no events or tasks remain. Posted lambdas capture test locals
 * by reference, so those locals must outlive the tasks. For the backend tests, a wrapper around
 * the default libevent backend logs registrations and activations and can refuse them.
 */
#include <veloxa/io/async/EventBase.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <veloxa/io/async/AsyncTimeout.h>
#include <veloxa/io/async/EventBaseBackendBase.h>
#include <veloxa/io/async/EventHandler.h>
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

// The vectors in seen have no lock: all tasks run on the one loop thread, and the test reads them
// only after joining it. If tasks ran elsewhere, the push_back calls would race as well as raise
// wrongThread.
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
        // t and i are captured by value because the task may run after the producer has moved on
        // to the next i or has ended.
        base.runInEventBaseThread([&, t, i] {
          if (!base.isInEventBaseThread()) wrongThread++;
          seen[t].push_back(i);
          // The increment yields the new count, so exactly one task sees 800 and ends the loop,
          // whichever producer posted it. No earlier task can stop the loop while others are still
          // waiting.
          if (++done == 4 * kPerThread) base.terminateLoopSoon();
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  loopThread.join();  // terminateLoopSoon ended loopForever
  EXPECT_EQ(wrongThread.load(), 0);
  // Order is checked per producer only; how the four streams interleave is left open.
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST(EventBase, LoopThreadPostsRunInTheNextPassAndWaitRefusesOnTheLoop) {
  EventBase base;
  std::vector<int> order;
  base.runInEventBaseThread([&] {
    // Posted from inside a running task, this one is deferred rather than run on the spot, so 1 is
    // pushed before 2.
    base.runInEventBaseThread([&] { order.push_back(2); });
    // Waiting here would block the thread that has to run the task. The call is refused instead,
    // and 99 never reaches order.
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
  // The call returns after the lambda has run, so ranOn can be read without a lock.
  base.runInEventBaseThreadAndWait([&] { ranOn = std::this_thread::get_id(); });
  // Compared before the join, because a joined std::thread no longer reports the id of its thread.
  EXPECT_EQ(ranOn, loopThread.get_id());
  base.terminateLoopSoon();
  loopThread.join();
}

TEST(EventBase, NotificationQueueRunsTenTasksPerDrive) {
  AtomicNotificationQueue q;
  // An empty queue can be armed, which means the next push must report that the consumer needs
  // waking.
  EXPECT_TRUE(q.arm());
  std::vector<int> ran;
  EXPECT_TRUE(q.push([&] { ran.push_back(0); }));  // armed: the consumer must be woken
  // The first push used up the armed state, so these 24 return false: one wakeup covers the whole
  // batch.
  for (int i = 1; i < 25; ++i) EXPECT_FALSE(q.push([&, i] { ran.push_back(i); }));
  // One drive stops at ten tasks, so 25 tasks take drives of 10, 10 and 5.
  EXPECT_EQ(q.drive(), 10);
  // Arming fails while 15 tasks are still queued; a consumer must keep driving instead of going to
  // sleep.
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
  // At ten tasks a pass, 25 tasks need three passes; the limit of five leaves two spare, and the
  // count check stops as soon as all have run.
  for (int pass = 0; pass < 5 && count.load() < 25; ++pass) base.drive();
  EXPECT_EQ(count.load(), 25);
}

using namespace std::chrono_literals;

TEST(EventBase, HighResolutionTimeoutsRoundUpToMilliseconds) {
  // A stand-alone manager that keeps the millisecond value it is handed, which exposes the
  // conversion done by the inherited scheduleTimeoutHighRes without a loop or a clock.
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
  // Any fraction of a millisecond counts as a whole one: 1001us becomes 2ms, where truncation
  // would give 1ms and let the timeout fire early. Zero stays zero.
  const std::pair<std::chrono::microseconds, std::chrono::milliseconds> cases[] = {
      {1us, 1ms}, {1000us, 1ms}, {1001us, 2ms}, {0us, 0ms}};
  for (auto [us, ms] : cases) {
    // A null timeout is enough here because the overrides above ignore that argument.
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
      // PERSIST keeps the handler registered after an event, so without this call loop() would go
      // on waiting for the pipe and not return.
      unregisterHandler();
    }
    // Set after construction, since the inherited constructors take only the event base and the
    // descriptor and know nothing of this member.
    int fd = -1;
  } reader(&base, fds[0]);
  reader.fd = fds[0];
  // Observers hear of each handler, loop callback and posted task.
  struct Counting : ExecutionObserver {
    // Indexed by the numeric value of CallbackType, so that value has to stay within 0 to 2.
    int begun[3] = {0, 0, 0};
    int ended[3] = {0, 0, 0};
    void starting(std::uintptr_t, CallbackType t) noexcept override { ++begun[static_cast<int>(t)]; }
    void stopped(std::uintptr_t, CallbackType t) noexcept override { ++ended[static_cast<int>(t)]; }
  } observer;
  base.addExecutionObserver(observer);
  base.runInLoop([] {});
  // Posting from another thread makes this a notification queue task, the third kind of work
  // counted. The join means it is queued before the loop starts.
  std::thread([&] { base.runInEventBaseThread([] {}); }).join();
  ASSERT_TRUE(reader.registerHandler(EventHandler::READ | EventHandler::PERSIST));
  EXPECT_TRUE(reader.isHandlerRegistered());
  std::thread writer([&] {
    // The delay gives the loop time to be waiting on the pipe when the byte arrives.
    std::this_thread::sleep_for(10ms);
    (void)::write(fds[1], "x", 1);
  });
  EXPECT_TRUE(base.loop());  // the handler unregisters itself: the loop runs out of events
  writer.join();
  EXPECT_EQ(reader.seen, EventHandler::READ);
  EXPECT_TRUE(reader.onLoop);
  EXPECT_FALSE(reader.isHandlerRegistered());
  // Each kind must have occurred at least once, and each start needs its matching stop. Exact
  // counts are not fixed, as the loop may report further work of its own.
  for (int t = 0; t < 3; ++t) {
    EXPECT_GE(observer.begun[t], 1) << t;
    EXPECT_EQ(observer.begun[t], observer.ended[t]) << t;
  }
  // The observer is declared after base and is destroyed first, so it has to leave the list while
  // both are alive.
  base.removeExecutionObserver(observer);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventBase, LoopCallbackObjectsPassesAndTimeSlices) {
  // Logs its id and then runs extra, which lets a test queue more work or use up time from inside
  // a pass. out and id have no defaults and must be set before the callback is queued.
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
    // The true argument places b in the pass that is already running, so a single loopOnce yields
    // both a and b.
    a.extra = [&] { base.runInLoop(&b, true); };
    base.runInLoop(&a);
    auto* gone = new Recorder;
    gone->out = &out;
    gone->id = 'x';
    base.runInLoop(gone);
    // Deleting a queued callback takes it out of the queue; the pass below neither runs it nor
    // touches the freed object.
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
      // Sleeping 3ms overruns the 1ms slice, so the pass ends after a with b still pending. c is
      // queued during that pass, without the flag that would add it to the same one.
      std::this_thread::sleep_for(3ms);
      base.runInLoop(&c);
    };
    base.runInLoop(&a);
    base.runInLoop(&b);
    base.loopOnce(EVLOOP_NONBLOCK);
    EXPECT_EQ(out, (std::vector<char>{'a'}));
    base.loopOnce(EVLOOP_NONBLOCK);
    // b was left over from the first pass and therefore runs before c, which was queued later.
    EXPECT_EQ(out, (std::vector<char>{'a', 'b', 'c'}));
  }
}

TEST(EventBase, NameThreadIdsScheduleAtAndAlwaysEnqueue) {
  EventBase base;
  // No thread is driving the loop yet, so there is no id to report.
  EXPECT_TRUE(base.getThreadIdCollector()->collectThreadIds().threadIds.empty());
  std::atomic<std::int32_t> loopTid{0};
  std::thread loopThread([&] {
    loopTid = static_cast<std::int32_t>(getOSThreadID());
    base.loopForever();
  });
  // loopTid is stored before loopForever is entered, so once the loop is known to run, the id is
  // valid to compare.
  base.waitUntilRunning();
  {
    // The collected ids come with a guard, and a held guard can block removal of a thread id. The
    // inner scope drops it well before the loop is told to end.
    auto ids = base.getThreadIdCollector()->collectThreadIds();
    ASSERT_EQ(ids.threadIds.size(), 1u);
    EXPECT_EQ(ids.threadIds[0], loopTid.load());
  }
  std::string name;
  base.runInEventBaseThreadAndWait([&] {
    // Run on the loop thread so that the name read on the next line is that of the thread being
    // renamed.
    base.setName("LoopUnderTest");
    name = getCurrentThreadName().value_or("");
  });
  EXPECT_EQ(name, "LoopUnderTest");

  // On the loop thread, a plain post waits for the end of the pass while an
  // always-enqueued one goes through the queue (the next drive).
  std::vector<int> order;
  base.runInEventBaseThreadAndWait([&] {
    // Posted first but expected second: it takes the queue, while the plain post below runs at the
    // end of the current pass.
    base.runInEventBaseThreadAlwaysEnqueue([&] { order.push_back(2); });
    base.runInEventBaseThread([&] { order.push_back(1); });
    base.runInEventBaseThreadAlwaysEnqueue(nullptr);  // refused with an error line
  });
  // Two further round trips give the loop time to drain the queue before order is read here; each
  // returns only after its own later task has run.
  base.runInEventBaseThreadAndWait([] {});
  base.runInEventBaseThreadAndWait([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  auto at = std::chrono::steady_clock::now() + 20ms;
  Baton<> fired;
  std::chrono::steady_clock::time_point firedAt;
  base.runInEventBaseThread([&] {
    // Scheduled from a task, so the timer is set up on the loop thread.
    base.scheduleAt(
        [&] {
          firedAt = std::chrono::steady_clock::now();
          // Posting after firedAt is written makes the value visible to the thread waiting on the
          // baton.
          fired.post();
        },
        at);
  });
  fired.wait();
  // With 19.6ms left, for example, truncation schedules 19ms, so the callback may come up to a
  // millisecond before the requested point.
  EXPECT_GE(firedAt, at - 1ms);  // whole milliseconds, truncated
  base.terminateLoopSoon();
  loopThread.join();
  EXPECT_FALSE(base.isRunning());
}

// A backend over the default libevent one that records what the event base
// asks of it, and can be told to refuse additions or activations.
class RecordingBackend : public EventBaseBackendBase {
 public:
  // Snapshot of one add call. timeout is all zeros when none was passed, so hasTimeout tells that
  // apart from a real zero timeout. event is kept for identity checks against dels.
  struct Add {
    int fd;
    short events;
    bool internal;
    bool hasTimeout;
    timeval timeout;
    EventBaseEvent* event;
  };
  // Kept outside the backend because the event base owns and destroys the backend, while the test
  // still reads the log afterwards. The refuse flags are read on each call, so a test can flip
  // them midway.
  struct Log {
    std::vector<Add> adds;
    std::vector<EventBaseEvent*> dels;
    int actives = 0;
    int loops = 0;
    bool destroyed = false;
    bool refuseAdds = false;
    bool refuseActives = false;
  };

  explicit RecordingBackend(Log& log) : inner_(detail::makeDefaultEventBaseBackend()), log_(log) {}
  ~RecordingBackend() override { log_.destroyed = true; }

  event_base* getEventBase() override { return inner_->getEventBase(); }
  int eb_event_base_loop(int flags) override {
    ++log_.loops;
    return inner_->eb_event_base_loop(flags);
  }
  int eb_event_base_loopbreak() override { return inner_->eb_event_base_loopbreak(); }
  int eb_event_add(Event& event, const timeval* timeout) override {
    // Logged before the refusal check, so refused additions appear in adds too.
    log_.adds.push_back(Add{event.eb_ev_fd(), event.eb_ev_events(), event.isInternal(), timeout != nullptr,
                            timeout ? *timeout : timeval{}, &event});
    if (log_.refuseAdds) {
      // A refusal never reaches the inner backend, so the event stays unregistered there.
      errno = EINVAL;
      return -1;
    }
    return inner_->eb_event_add(event, timeout);
  }
  int eb_event_del(Event& event) override {
    log_.dels.push_back(&event);
    return inner_->eb_event_del(event);
  }
  bool eb_event_active(Event& event, int res) override {
    // Counts attempts, including those refused on the next line.
    ++log_.actives;
    if (log_.refuseActives) return false;
    return inner_->eb_event_active(event, res);
  }

 private:
  std::unique_ptr<EventBaseBackendBase> inner_;
  // Held by reference: the Log must outlive the backend, so tests declare it before the EventBase.
  Log& log_;
};

TEST(EventBaseBackend, FactoryBackendSeesRegistrationsLoopsAndActivations) {
  // Refused activations fall back to a pipe notification: both ways, every
  // posted task runs.
  for (bool refuseActives : {false, true}) {
    SCOPED_TRACE(refuseActives);
    RecordingBackend::Log log;
    log.refuseActives = refuseActives;
    RecordingBackend* made = nullptr;
    {
      EventBase::Options options;
      options.backendFactory = [&] {
        auto b = std::make_unique<RecordingBackend>(log);
        // The raw pointer is taken before ownership moves to the event base, and is valid only
        // while that base lives.
        made = b.get();
        return std::unique_ptr<EventBaseBackendBase>(std::move(b));
      };
      EventBase base(options);
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(base.getBackend(), made);
      EXPECT_EQ(base.getLibeventBase(), made->getEventBase());
      EXPECT_NE(base.getLibeventBase(), nullptr);
      // The notification queue's pipe reader: readable, persistent, internal.
      ASSERT_EQ(log.adds.size(), 1u);
      EXPECT_EQ(log.adds[0].events, EV_READ | EV_PERSIST);
      EXPECT_TRUE(log.adds[0].internal);
      EXPECT_FALSE(log.adds[0].hasTimeout);

      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      struct Reader : EventHandler {
        using EventHandler::EventHandler;
        void handlerReady(std::uint16_t) noexcept override {}
      } reader(&base, fds[0]);
      ASSERT_TRUE(reader.registerHandler(EventHandler::READ));
      ASSERT_EQ(log.adds.size(), 2u);
      EXPECT_EQ(log.adds[1].fd, fds[0]);
      EXPECT_EQ(log.adds[1].events, EV_READ);
      EXPECT_FALSE(log.adds[1].internal);
      reader.unregisterHandler();
      ASSERT_FALSE(log.dels.empty());
      // Matching pointers show that the removed event is the very one that was added, not just
      // that some removal happened.
      EXPECT_EQ(log.dels.back(), log.adds[1].event);

      struct Timeout : AsyncTimeout {
        using AsyncTimeout::AsyncTimeout;
        void timeoutExpired() noexcept override {}
      } timeout(&base);
      ASSERT_TRUE(timeout.scheduleTimeout(1500ms));
      ASSERT_EQ(log.adds.size(), 3u);
      EXPECT_TRUE(log.adds[2].hasTimeout);
      // 1500ms is split into 1 second and 500000 microseconds, as timeval keeps whole seconds
      // apart from the rest.
      EXPECT_EQ(log.adds[2].timeout.tv_sec, 1);
      EXPECT_EQ(log.adds[2].timeout.tv_usec, 500000);
      EXPECT_TRUE(timeout.isScheduled());
      timeout.cancelTimeout();
      EXPECT_EQ(log.dels.back(), log.adds[2].event);
      EXPECT_FALSE(timeout.isScheduled());

      // More tasks than one drive runs: the leftovers wake the next pass.
      constexpr int kTasks = 3 * AtomicNotificationQueue::kMaxTasksPerDrive + 5;
      // A plain int is enough: the posting thread only enqueues, and the increments happen on this
      // thread inside base.loop().
      int ran = 0;
      std::thread([&] {
        for (int i = 0; i < kTasks; ++i) base.runInEventBaseThread([&] { ++ran; });
      }).join();
      EXPECT_TRUE(base.loop());
      EXPECT_EQ(ran, kTasks);
      EXPECT_GT(log.loops, 0);
      // Holds in both rounds, because a refused activation is counted as well.
      EXPECT_GE(log.actives, 1);
      EXPECT_FALSE(log.destroyed);
      ::close(fds[0]);
      ::close(fds[1]);
    }
    // Checked after the scope closes, since destroying the event base is what destroys the
    // backend.
    EXPECT_TRUE(log.destroyed);
  }
}

TEST(EventBaseBackend, RefusedRegistrationsAreReportedAsFailures) {
  RecordingBackend::Log log;
  EventBase::Options options;
  options.backendFactory = [&] { return std::unique_ptr<EventBaseBackendBase>(new RecordingBackend(log)); };
  EventBase base(options);
  // Set only after construction, because the event base registers its own queue reader while being
  // built and that addition must succeed.
  log.refuseAdds = true;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct Reader : EventHandler {
    using EventHandler::EventHandler;
    void handlerReady(std::uint16_t) noexcept override {}
  } reader(&base, fds[0]);
  EXPECT_FALSE(reader.registerHandler(EventHandler::READ));
  EXPECT_FALSE(reader.isHandlerRegistered());
  struct Timeout : AsyncTimeout {
    using AsyncTimeout::AsyncTimeout;
    void timeoutExpired() noexcept override {}
  } timeout(&base);
  EXPECT_FALSE(timeout.scheduleTimeout(10ms));
  EXPECT_FALSE(timeout.isScheduled());
  log.refuseAdds = false;
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventBaseBackend, DefaultBackendIsLibevent) {
  EventBase base;
  ASSERT_NE(base.getBackend(), nullptr);
  EXPECT_NE(base.getLibeventBase(), nullptr);
  EXPECT_EQ(base.getBackend()->getEventBase(), base.getLibeventBase());
  // The value -1 means this backend offers no descriptor that an outer poller could wait on.
  EXPECT_EQ(base.getBackend()->getPollableFd(), -1);
  // An empty loop ends at once: only the internal queue reader is registered.
  EXPECT_TRUE(base.loop());
  // A time-out fires through libevent's own timer.
  struct Timeout : AsyncTimeout {
    using AsyncTimeout::AsyncTimeout;
    bool fired = false;
    void timeoutExpired() noexcept override { fired = true; }
  } timeout(&base);
  ASSERT_TRUE(timeout.scheduleTimeout(1ms));
  // A pending timeout keeps the loop alive; once it has fired nothing is left and loop() returns.
  EXPECT_TRUE(base.loop());
  EXPECT_TRUE(timeout.fired);
  EXPECT_FALSE(timeout.isScheduled());
}

TEST(EventBaseDeathTest, SecondThreadDrivingARunningLoopIsFatal) {
  // The threadsafe style re-executes the test binary for the child instead of continuing from a
  // bare fork, which suits a statement that starts threads.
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
