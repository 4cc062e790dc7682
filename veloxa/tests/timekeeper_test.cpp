#include <veloxa/futures/HeapTimekeeper.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <veloxa/executors/InlineExecutor.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::microseconds kLong = 10s;

template <class F>
std::string errorText(F& f) {
  if (!f.isReady() || !f.hasException()) return "<no error>";
  return f.result().exception().get_exception()->what();
}

// Timers that fire only when the test says so; an interrupt completes the
// timer with the raised exception, as every timekeeper does.
class ManualTimekeeper : public Timekeeper {
 public:
  SemiFuture<Unit> after(std::chrono::microseconds) override {
    auto p = std::make_shared<Promise<Unit>>();
    p->setInterruptHandler([this, w = std::weak_ptr<Promise<Unit>>(p)](const exception_wrapper& x) {
      interrupts.push_back(x.get_exception()->what());
      if (auto q = w.lock()) q->setException(x);
    });
    auto f = p->getSemiFuture();
    timers.push_back(p);
    return f;
  }
  std::vector<std::shared_ptr<Promise<Unit>>> timers;
  std::vector<std::string> interrupts;
};

TEST(Within, RacesTheSourceAgainstTheTimer) {
  enum class First { Value, TimerFires, TimerFails };
  struct Case {
    const char* name;
    First first;
    const char* expectedError;  // null: the value 5
    const char* timerInterrupt;
    const char* sourceInterrupt;
  };
  const Case cases[] = {
      {"value first", First::Value, nullptr, "Future was cancelled", ""},
      {"timer first", First::TimerFires, "Timed out", "", "Timed out"},
      {"timer fails first", First::TimerFails, "No timekeeper available", "", "Timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimekeeper tk;
    Promise<int> source;
    std::string sourceInterrupt;
    source.setInterruptHandler(
        [&](const exception_wrapper& x) { sourceInterrupt = x.get_exception()->what(); });
    auto f = source.getSemiFuture().within(1s, FutureTimeout(), &tk).via(&InlineExecutor::instance());
    ASSERT_EQ(tk.timers.size(), 1u);
    EXPECT_FALSE(f.isReady());
    switch (c.first) {
      case First::Value:
        source.setValue(5);
        break;
      case First::TimerFires:
        tk.timers[0]->setValue();
        break;
      case First::TimerFails:
        tk.timers[0]->setException(FutureNoTimekeeper());
        break;
    }
    ASSERT_TRUE(f.isReady());
    if (c.expectedError) {
      EXPECT_EQ(errorText(f), c.expectedError);
      if (!source.isFulfilled()) source.setValue(9);  // a late result is discarded
    } else {
      EXPECT_EQ(f.value(), 5);
    }
    EXPECT_EQ(tk.interrupts.empty() ? "" : tk.interrupts[0], std::string(c.timerInterrupt));
    EXPECT_EQ(sourceInterrupt, c.sourceInterrupt);
  }
}

TEST(Within, ReadyFutureSkipsTheTimekeeper) {
  ManualTimekeeper tk;
  Promise<int> p;
  p.setValue(3);
  auto f = p.getSemiFuture().within(1s, FutureTimeout(), &tk);
  EXPECT_TRUE(tk.timers.empty());
  EXPECT_EQ(f.value(), 3);
}

TEST(HeapTimekeeper, TimersFireInDeadlineOrder) {
  HeapTimekeeper tk;
  std::mutex m;
  std::vector<int> order;
  std::vector<Future<Unit>> futures;
  const std::chrono::milliseconds delays[] = {300ms, 100ms, 200ms, 0ms};
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> windows;
  for (int i = 0; i < 4; ++i) {
    auto before = std::chrono::steady_clock::now();
    futures.push_back(tk.after(delays[i]).via(&InlineExecutor::instance()).thenValue([&, i](Unit) {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
    }));
    windows.emplace_back(before + delays[i], std::chrono::steady_clock::now() + delays[i]);
  }
  for (auto& f : futures) {
    f.wait(kLong);
    ASSERT_TRUE(f.isReady());
  }
  // Expected: by deadline. Under extreme load two deadline windows may
  // overlap; then the order is not determined.
  std::vector<int> expected{3, 1, 2, 0};
  for (size_t k = 0; k + 1 < expected.size(); ++k) {
    if (windows[expected[k]].second > windows[expected[k + 1]].first) GTEST_SKIP() << "machine too slow";
  }
  EXPECT_EQ(order, expected);
}

TEST(HeapTimekeeper, NoTimerFiresBeforeItsDelay) {
  // Every timer ends at or after the asking moment plus its delay, as the
  // steady clock measures it (a cheaper, coarser clock read would let some
  // end early).
  struct Case {
    std::chrono::milliseconds delay;
    int copies;
  };
  const Case cases[] = {{0ms, 2}, {3ms, 4}, {40ms, 8}, {250ms, 8}, {420ms, 4}};
  HeapTimekeeper tk;
  using Clock = std::chrono::steady_clock;
  struct Timer {
    std::chrono::milliseconds delay;
    Clock::time_point asked;
    Clock::time_point ended;
    std::optional<Future<Unit>> future;
  };
  std::deque<Timer> timers;
  for (const auto& c : cases) {
    for (int i = 0; i < c.copies; ++i) {
      timers.push_back(Timer{c.delay, Clock::now(), {}, std::nullopt});
      Timer& t = timers.back();
      t.future = tk.after(c.delay).via(&InlineExecutor::instance()).thenValue([&t](Unit) {
        t.ended = Clock::now();
      });
      // Spread the asking moments over several kernel ticks.
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  }
  for (auto& t : timers) {
    t.future->wait(kLong);
    ASSERT_TRUE(t.future->isReady());
    ASSERT_TRUE(t.future->hasValue());
    EXPECT_GE(t.ended, t.asked + t.delay) << t.delay.count() << " ms ended "
                                          << std::chrono::duration_cast<std::chrono::microseconds>(
                                                 t.asked + t.delay - t.ended)
                                                 .count()
                                          << " us early";
  }
}

TEST(HeapTimekeeper, EarlierTimerWakesTheSleepingWorker) {
  auto tk = std::make_unique<HeapTimekeeper>();
  auto far = tk->after(std::chrono::hours(1));
  std::this_thread::sleep_for(20ms);  // the worker now sleeps until the far timer
  auto near = tk->after(10ms);
  near.wait(kLong);
  ASSERT_TRUE(near.isReady());
  EXPECT_TRUE(near.hasValue());
  EXPECT_FALSE(far.isReady());
  tk.reset();
  EXPECT_EQ(errorText(far), "No timekeeper available");
}

TEST(HeapTimekeeper, InterruptCancelsItsTimer) {
  HeapTimekeeper tk;
  auto f = tk.after(std::chrono::hours(1));
  f.raise(FutureCancellation());
  EXPECT_EQ(errorText(f), "Future was cancelled");
  // cancel() raises one shared cancellation error; each timer still ends
  // with it on its own.
  auto c1 = tk.after(std::chrono::hours(1));
  auto c2 = tk.after(std::chrono::hours(1));
  c1.cancel();
  EXPECT_EQ(errorText(c1), "Future was cancelled");
  EXPECT_FALSE(c2.isReady());
  c2.cancel();
  EXPECT_EQ(errorText(c2), "Future was cancelled");
  auto late = tk.after(std::chrono::hours(1));
  auto fired = tk.after(1ms);
  fired.wait(kLong);
  fired.raise(FutureCancellation());  // after firing: ignored
  EXPECT_TRUE(fired.hasValue());
}

TEST(HeapTimekeeper, ManyTimersCancelledFiredDroppedAndDrainedFromSeveralThreads) {
  // Each timer is completed exactly once whichever way it ends, and its
  // memory outlives both the worker's and the interrupt's use of it.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  auto tk = std::make_unique<HeapTimekeeper>();
  std::vector<std::vector<SemiFuture<Unit>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Kinds: 0 fires at once, 1 is cancelled at once, 2 is dropped,
        // 3 waits for the shutdown.
        int kind = i % 4;
        auto f = tk->after(kind == 0 ? 0ms : std::chrono::hours(1));
        if (kind == 1) f.raise(FutureCancellation());
        if (kind != 2) kept[t].push_back(std::move(f));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& v : kept) {
    for (size_t i = 0; i < v.size(); i += 3) v[i].wait(kLong);  // the ones firing at once
  }
  // Cancels raised after firing, while the worker still runs.
  for (auto& v : kept) {
    for (size_t i = 0; i < v.size(); i += 3) v[i].raise(FutureCancellation());
  }
  tk.reset();
  for (auto& v : kept) {
    ASSERT_EQ(v.size(), size_t(kPerThread / 4 * 3));
    for (size_t i = 0; i < v.size(); ++i) {
      if (i % 3 == 0) {
        EXPECT_TRUE(v[i].isReady() && v[i].hasValue()) << i;
      } else if (i % 3 == 1) {
        EXPECT_EQ(errorText(v[i]), "Future was cancelled") << i;
      } else {
        EXPECT_EQ(errorText(v[i]), "No timekeeper available") << i;
      }
    }
  }
}

TEST(HeapTimekeeper, BatchesOfSchedulesAndCancelsFromAnotherThreadEndEachTimerOnce) {
  // Requests reach the worker in batches of hundreds (the worker applies
  // them ahead of its reads), and the cancels come from a thread other than
  // the one that asked for the timers: every continuation runs exactly once,
  // with a value for the timers left alone and the cancellation for the rest.
  constexpr int kTimers = 3000;
  HeapTimekeeper tk;
  std::vector<std::atomic<int>> runs(kTimers);
  std::vector<std::atomic<int>> values(kTimers);
  std::vector<Future<Unit>> chained;
  chained.reserve(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    auto delay = i % 2 ? std::chrono::microseconds(i % 7 * 300) : std::chrono::microseconds(std::chrono::hours(1));
    chained.push_back(tk.after(delay).via(&InlineExecutor::instance()).thenTry([&runs, &values, i](Try<Unit>&& t) {
      runs[i].fetch_add(1);
      if (t.hasValue()) values[i].fetch_add(1);
    }));
  }
  std::thread canceller([&] {
    for (int i = 0; i < kTimers; i += 2) chained[i].cancel();
  });
  canceller.join();
  for (int i = 1; i < kTimers; i += 2) chained[i].wait(kLong);
  for (int i = 0; i < kTimers; ++i) {
    ASSERT_TRUE(chained[i].isReady()) << i;
    EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(values[i].load(), i % 2) << i;
  }
}

TEST(HeapTimekeeper, ContinuationsReachTheTimerBeforeAndAfterItsTimekeeperEnds) {
  // A continuation carries the timer's interrupt handler on after the
  // timer's own shared state has gone; the handler and the state live in the
  // timer's memory, which must stay until the last of them is released.
  auto tk = std::make_unique<HeapTimekeeper>();
  auto chain = [&] {
    return tk->after(std::chrono::hours(1)).via(&InlineExecutor::instance()).thenValue([](Unit) {
      return 1;
    });
  };
  auto cancelledEarly = chain();
  auto cancelledLate = chain();
  auto dropped = chain();
  auto fired = tk->after(0ms).via(&InlineExecutor::instance()).thenValue([](Unit) { return 2; });
  cancelledEarly.cancel();
  EXPECT_EQ(errorText(cancelledEarly), "Future was cancelled");
  fired.wait(kLong);
  ASSERT_TRUE(fired.hasValue());
  EXPECT_EQ(fired.value(), 2);
  { auto gone = std::move(dropped); }
  tk.reset();
  EXPECT_EQ(errorText(cancelledLate), "No timekeeper available");
  // Interrupts after the timekeeper has gone find the timers finished.
  cancelledLate.cancel();
  cancelledEarly.cancel();
  fired.cancel();
  EXPECT_EQ(errorText(cancelledLate), "No timekeeper available");
  EXPECT_EQ(fired.value(), 2);
}

TEST(HeapTimekeeper, ThreadsEndingWithTimersStillPending) {
  // Timers asked for by threads that have ended, some of them from the
  // threads' own exit (after their per-thread state is gone), are cancelled,
  // fired and drained as usual; their memory stays valid until they end.
  auto tk = std::make_unique<HeapTimekeeper>();
  std::mutex m;
  std::vector<SemiFuture<Unit>> atExit;
  struct AtThreadExit {
    std::function<void()> run;
    ~AtThreadExit() {
      if (run) run();
    }
  };
  std::vector<std::vector<SemiFuture<Unit>>> made(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // Made before the first timer, so it is destroyed after the thread's
      // timer bookkeeping.
      static thread_local AtThreadExit exitHook;
      exitHook.run = [&] {
        std::lock_guard<std::mutex> lock(m);
        atExit.push_back(tk->after(std::chrono::hours(1)));
        atExit.push_back(tk->after(0ms));
      };
      for (int i = 0; i < 100; ++i) made[t].push_back(tk->after(i % 2 ? 0ms : std::chrono::microseconds(std::chrono::hours(1))));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(atExit.size(), 6u);
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 100; i += 4) made[t][i].cancel();
    for (int i = 1; i < 100; i += 2) {
      made[t][i].wait(kLong);
      EXPECT_TRUE(made[t][i].hasValue()) << i;
    }
  }
  atExit[1].wait(kLong);
  EXPECT_TRUE(atExit[1].hasValue());
  // Some timers go before the timekeeper, some with it.
  made[1].clear();
  tk.reset();
  for (int t : {0, 2}) {
    for (int i = 0; i < 100; i += 2) {
      EXPECT_EQ(errorText(made[t][i]), i % 4 ? "No timekeeper available" : "Future was cancelled") << i;
    }
  }
  for (size_t i = 0; i < atExit.size(); i += 2) EXPECT_EQ(errorText(atExit[i]), "No timekeeper available");
  for (size_t i = 1; i < atExit.size(); i += 2) EXPECT_TRUE(atExit[i].isReady());
}

TEST(HeapTimekeeper, TimersOfSeveralTimekeepersAskedInTurnOnOneThread) {
  // Each cancel reaches the timekeeper that owns the timer, and one
  // timekeeper ending leaves the others' timers alone; with two timekeepers
  // and with more than a thread keeps memory ready for at once.
  for (int count : {2, 6}) {
    SCOPED_TRACE(count);
    std::vector<std::unique_ptr<HeapTimekeeper>> tks;
    for (int k = 0; k < count; ++k) tks.push_back(std::make_unique<HeapTimekeeper>());
    std::vector<std::vector<SemiFuture<Unit>>> timers(count);
    for (int i = 0; i < 300; ++i) {
      // Runs of different lengths, so the turns fall anywhere.
      int k = (i / (1 + i % 3)) % count;
      timers[k].push_back(tks[k]->after(std::chrono::hours(1)));
    }
    for (auto& v : timers) {
      for (size_t i = 0; i < v.size(); i += 2) v[i].cancel();
    }
    tks[0].reset();
    for (int k = 1; k < count; ++k) {
      auto soon = tks[k]->after(1ms);
      soon.wait(kLong);
      EXPECT_TRUE(soon.hasValue());
      for (size_t i = 1; i < timers[k].size(); i += 2) EXPECT_FALSE(timers[k][i].isReady()) << i;
    }
    tks.clear();
    for (auto& v : timers) {
      for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(errorText(v[i]), i % 2 ? "No timekeeper available" : "Future was cancelled") << i;
      }
    }
  }
}

TEST(HeapTimekeeper, DestructionFailsPendingAndLateTimers) {
  auto tk = std::make_unique<HeapTimekeeper>();
  std::vector<SemiFuture<Unit>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(tk->after(std::chrono::hours(1 + i)));
  // A callback run by the draining worker asks the dying timekeeper for one
  // more timer: it fails at once instead of ending the process.
  std::string lateText;
  HeapTimekeeper* dying = tk.get();
  auto chained = tk->after(std::chrono::hours(5)).via(&InlineExecutor::instance()).thenTry([&](Try<Unit>&&) {
    auto late = dying->after(1ms);
    lateText = errorText(late);
  });
  tk.reset();
  for (auto& f : pending) EXPECT_EQ(errorText(f), "No timekeeper available");
  EXPECT_TRUE(chained.isReady());
  EXPECT_EQ(lateText, "No timekeeper available");
}

}  // namespace
}  // namespace veloxa
