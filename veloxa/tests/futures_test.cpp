/*
 * Exercises promises, futures and their continuations: which thread runs a continuation, when it
 * is posted to an executor, and how values, errors and interrupts move along a chain.
 * InlineExecutor is used where a continuation should run straight away on the thread that
 * completes the pair of result and callback. ManualExecutor holds tasks back so that a test can
 * count what was posted, and a real pool covers waiting across threads. Semi-futures carry
 * deferred work that stays put until somebody waits or attaches an executor.
 */
#include <veloxa/futures/Future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <veloxa/executors/CPUThreadPoolExecutor.h>
#include <veloxa/executors/InlineExecutor.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using futures::detail::CoreBase;
using State = CoreBase::State;

// Runs posted tasks only when the test asks.
class ManualExecutor : public Executor {
 public:
  void add(Function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Takes the oldest task and returns false when there is none. The task runs after the lock is
  // released, because it may post further work through add, which locks the same mutex.
  bool runOne() {
    Function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    return true;
  }
  // Counts queued tasks only; one that runOne has already taken out is not included.
  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<Function<void()>> tasks_;
};

std::string errorText(Try<int>& t) {
  EXPECT_TRUE(t.hasException());
  return t.exception().get_exception()->what();
}

TEST(FutureCore, ResultAndCallbackMeetInEitherOrder) {
  for (bool resultFirst : {true, false}) {
    SCOPED_TRACE(resultFirst ? "result first" : "callback first");
    Promise<int> q;
    Future<int> f = q.getSemiFuture().via(&InlineExecutor::instance());
    // Taken before the future is moved into thenValue, so the test can still look at the core's
    // state. It is read only while one half is missing, before the continuation has run.
    auto* parent = f.coreForTesting();
    std::thread::id ranOn;
    if (resultFirst) {
      q.setValue(5);
      EXPECT_EQ(parent->getState(), State::ResultOnly);
    }
    auto g = std::move(f).thenValue([&](int v) {
      ranOn = std::this_thread::get_id();
      return v * 2;
    });
    if (!resultFirst) {
      EXPECT_EQ(parent->getState(), State::CallbackOnly);
      // Joining at once makes the setter finish before ranOn and the result are read.
      std::thread([&] { q.setValue(5); }).join();
    }
    ASSERT_TRUE(g.isReady());
    EXPECT_EQ(g.value(), 10);
    // Whichever side arrives second runs the continuation. With the result first that is this
    // thread, attaching the callback; otherwise it is the setter's thread.
    EXPECT_EQ(ranOn == std::this_thread::get_id(), resultFirst);
  }
}

TEST(FutureCore, RacingResultAndCallbackRunTheContinuationOnce) {
  for (int round = 0; round < 500; ++round) {
    Promise<int> p;
    Future<int> f = p.getSemiFuture().via(&InlineExecutor::instance());
    std::atomic<int> runs{0};
    std::atomic<bool> go{false};
    // The producer spins on the flag so that setValue and thenValue start as close together as
    // possible; repeated rounds let either side win.
    std::thread producer([&] {
      while (!go.load()) {
      }
      p.setValue(round);
    });
    go = true;
    auto g = std::move(f).thenValue([&](int v) {
      runs.fetch_add(1);
      return v;
    });
    producer.join();
    ASSERT_TRUE(g.isReady());
    EXPECT_EQ(g.value(), round);
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(FutureCore, InlineRuleDecidesWhetherTheContinuationIsPosted) {
  struct Case {
    const char* name;
    bool permitInline;
    bool completedOnExecutor;
    // Tasks left on the executor after the first stage has completed: 0 means the continuation ran
    // inside that completion, 1 means it was posted.
    size_t queuedAfterFirstTask;
  };
  const Case cases[] = {
      {"inline permitted, completed on the executor", true, true, 0},
      {"inline forbidden, completed on the executor", false, true, 1},
      {"inline permitted, completed by a plain setValue", true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor ex;
    Promise<int> p;
    bool ran = false;
    auto record = [&](int v) {
      ran = true;
      return v;
    };
    Future<int> start = p.getSemiFuture().via(&ex);
    // The extra stage makes the result of mid appear inside an executor task. It also adds 1,
    // which is why the final value is 2 in those rows and 1 in the other.
    Future<int> mid = c.completedOnExecutor ? std::move(start).thenValue([](int v) { return v + 1; })
                                            : std::move(start);
    auto last = c.permitInline ? std::move(mid).thenValueInline(record)
                               : std::move(mid).thenValue(record);
    p.setValue(1);
    if (c.completedOnExecutor) {
      // Runs the stage that adds 1. An inline continuation runs within this same task and leaves
      // the queue empty; a forbidden one is queued as a second task.
      ASSERT_TRUE(ex.runOne());
    }
    EXPECT_EQ(ex.pending(), c.queuedAfterFirstTask);
    while (ex.runOne()) {
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(last.value(), c.completedOnExecutor ? 2 : 1);
  }
}

TEST(FutureCore, InterruptsReachThePromiseHandler) {
  {  // handler first, raised through a continuation
    Promise<int> p;
    std::vector<std::string> seen;
    p.setInterruptHandler([&](const exception_wrapper& e) { seen.push_back(e.get_exception()->what()); });
    // The interrupt is raised on the future of the continuation, so it has to travel back up the
    // chain to reach the promise's handler.
    auto f = p.getSemiFuture().via(&InlineExecutor::instance()).thenValue([](int v) { return v; });
    f.raise(FutureTimeout());
    f.raise(FutureCancellation());  // only the first is delivered
    EXPECT_EQ(seen, std::vector<std::string>{"Timed out"});
  }
  {  // raised before the handler exists: held, then delivered once
    Promise<int> p;
    auto f = p.getSemiFuture();
    f.raise(FutureCancellation());
    f.raise(FutureTimeout());
    std::vector<std::string> seen;
    p.setInterruptHandler([&](const exception_wrapper& e) { seen.push_back(e.get_exception()->what()); });
    EXPECT_EQ(seen, std::vector<std::string>{"Future was cancelled"});
  }
  {  // raised after the result: ignored
    Promise<int> p;
    int calls = 0;
    p.setInterruptHandler([&](const exception_wrapper&) { ++calls; });
    auto f = p.getSemiFuture();
    p.setValue(1);
    f.raise(FutureTimeout());
    EXPECT_EQ(calls, 0);
  }
}

TEST(FutureCore, WaitRunsDeferredWorkOnTheWaitingThread) {
  for (bool resultFirst : {true, false}) {
    SCOPED_TRACE(resultFirst ? "result first" : "result later");
    Promise<int> p;
    std::thread::id ranOn;
    // With no executor attached, the deferred function waits for a waiter. It must run in the wait
    // below whether the value is already there or is set by another thread.
    auto f = p.getSemiFuture().deferValue([&](int v) {
      ranOn = std::this_thread::get_id();
      return v * 3;
    });
    std::thread producer;
    if (resultFirst) {
      p.setValue(7);
    } else {
      producer = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        p.setValue(7);
      });
    }
    f.wait(std::chrono::microseconds(10s));
    // In the "result first" round no thread was started and joinable is false. Otherwise the join
    // is required, since destroying a joinable std::thread ends the process.
    if (producer.joinable()) producer.join();
    ASSERT_TRUE(f.isReady());
    EXPECT_EQ(f.value(), 21);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }
}

TEST(FutureCore, WaitGivesUpAtItsDeadline) {
  Promise<int> p;
  auto f = p.getSemiFuture();
  f.wait(std::chrono::microseconds(20ms));
  EXPECT_FALSE(f.isReady());
  // Asking for the value does not block: a future without a result throws.
  EXPECT_THROW(f.value(), FutureNotReady);
  p.setValue(4);  // arrives after the wait: still delivered
  EXPECT_EQ(f.value(), 4);
}

// Results that arrive while the waiter is still watching for them, and ones
// that arrive after it has gone to sleep: each wait hands back the value, and
// a future keeps its executor for the next continuation.
TEST(FutureCore, WaitForAPoolContinuationReturnsItsResult) {
  // A single worker means that one thread id identifies the whole pool.
  CPUThreadPoolExecutor pool(1);
  std::atomic<std::thread::id> poolThread{};
  pool.add([&] { poolThread = std::this_thread::get_id(); });
  struct Case {
    const char* name;
    int rounds;
    // Slept inside the continuation on the pool thread, so a nonzero pause delays the result past
    // the start of the wait.
    std::chrono::microseconds producerPause;
  };
  for (const Case& c : {Case{"back to back", 2000, 0us}, Case{"producer pauses", 5, 20ms}}) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.rounds; ++i) {
      Promise<int> p;
      auto f = p.getSemiFuture().via(&pool).thenValue([pause = c.producerPause](int v) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        return v + 1;
      });
      p.setValue(i);
      f.wait(std::chrono::microseconds(10s));
      ASSERT_TRUE(f.isReady());
      ASSERT_EQ(f.value(), i + 1);
      // Checks the follow-up continuation at i = 0, 500, 1000 and 1500 of the quick case and in
      // each round of the slow one.
      if (i % 500 == 0 || c.producerPause.count() > 0) {
        std::thread::id ranOn;
        // No executor is named here. The continuation must run on the pool again, which shows that
        // waiting did not replace the future's executor.
        auto g = std::move(f).thenValue([&](int v) {
          ranOn = std::this_thread::get_id();
          return v;
        });
        g.wait(std::chrono::microseconds(10s));
        ASSERT_TRUE(g.isReady());
        EXPECT_EQ(g.value(), i + 1);
        EXPECT_EQ(ranOn, poolThread.load());
      }
    }
  }
  // Stops the worker while poolThread, which its first task writes through a reference, is still
  // in scope.
  pool.join();
}

TEST(FutureCore, DroppedSemiFutureNeverRunsItsDeferredWork) {
  Promise<int> p;
  bool ran = false;
  {
    // The inner scope destroys the semi-future before the value is set, so nobody is left to wait
    // or to supply an executor.
    auto f = p.getSemiFuture().deferValue([&](int v) {
      ran = true;
      return v;
    });
  }
  p.setValue(1);
  EXPECT_FALSE(ran);
}

TEST(FutureCore, ExecutorAttachedLaterPostsQueuedDeferredWork) {
  ManualExecutor ex;
  Promise<int> p;
  auto semi = p.getSemiFuture().deferValue([](int v) { return v + 10; });
  p.setValue(1);
  EXPECT_EQ(ex.pending(), 0u);
  // Setting the value posted nothing, as there was nowhere to post to. Attaching the executor now
  // queues the stored work as one task, which gives 1 + 10 = 11 once run.
  auto f = std::move(semi).via(&ex);
  EXPECT_EQ(ex.pending(), 1u);
  while (ex.runOne()) {
  }
  EXPECT_EQ(f.value(), 11);
}

TEST(FutureErrors, MisuseAndBrokenPromisesCarryTheirTexts) {
  {
    Promise<std::vector<char>> p;
    auto f = p.getSemiFuture();
    p = Promise<std::vector<char>>();  // the first promise is dropped unfulfilled
    ASSERT_TRUE(f.hasException());
    EXPECT_STREQ(f.result().exception().get_exception()->what(),
                 "Broken promise for type name `std::vector<char>`");
    EXPECT_TRUE(f.result().exception().is_compatible_with<BrokenPromise>());
  }
  {
    Promise<int> p;
    auto f = p.getSemiFuture();
    p.setValue(1);
    try {
      p.setValue(2);
      ADD_FAILURE();
    } catch (const PromiseAlreadySatisfied& e) {
      EXPECT_STREQ(e.what(), "Promise already satisfied");
    }
    try {
      // The future was taken once above, and having a result by now does not make it available
      // again.
      p.getSemiFuture();
      ADD_FAILURE();
    } catch (const FutureAlreadyRetrieved& e) {
      EXPECT_STREQ(e.what(), "Future already retrieved");
    }
  }
  struct Text {
    // A copy of the text, because what() points into a temporary exception that does not outlive
    // the table's initialisation.
    std::string actual;
    const char* expected;
  };
  const Text texts[] = {
      {FutureTimeout().what(), "Timed out"},
      {FutureNoTimekeeper().what(), "No timekeeper available"},
      {FutureNoExecutor().what(), "No executor provided to via"},
      {FutureAlreadyContinued().what(), "Future already continued"},
      {PromiseInvalid().what(), "Promise invalid"},
      {FutureInvalid().what(), "Future invalid"},
      {UsingUninitializedTry().what(), "Using uninitialized try"},
      {BrokenPromise(futures::detail::ResultTypeName<Unit>::get()).what(),
       "Broken promise for type name `veloxa::Unit`"},
  };
  for (const auto& t : texts) EXPECT_EQ(t.actual, t.expected);

  Promise<int> p;
  // A default-constructed KeepAlive refers to no executor, and via must reject it at once instead
  // of when a continuation is added.
  EXPECT_THROW(p.getSemiFuture().via(Executor::KeepAlive<>()), FutureNoExecutor);
  // The moved-from promise no longer has any state to fulfil, so using it is a different error
  // from setting a value twice.
  auto moved = Promise<int>(std::move(p));
  EXPECT_THROW(p.setValue(1), PromiseInvalid);
}

TEST(FutureErrors, ContinuationErrorsFlowToThenError) {
  Promise<int> p;
  // The exception passes over the stage that adds 1 and lands in thenError, whose return value
  // turns the chain back into a success. The -1 would show that a different error arrived.
  auto f = p.getSemiFuture()
               .via(&InlineExecutor::instance())
               .thenValue([](int) -> int { throw std::runtime_error("boom"); })
               .thenValue([](int v) { return v + 1; })
               .thenError([](exception_wrapper&& e) {
                 return std::string(e.get_exception()->what()) == "boom" ? 42 : -1;
               });
  p.setValue(1);
  EXPECT_EQ(f.value(), 42);
  Promise<int> q;
  auto g = q.getSemiFuture().via(&InlineExecutor::instance());
  q.setException(FutureTimeout());
  // Unlike thenValue, thenTry is called for a failed result too and receives the error inside the
  // Try.
  auto h = std::move(g).thenTry([](Try<int>&& t) { return t.hasException(); });
  EXPECT_TRUE(h.value());
  Try<int> broken{exception_wrapper(FutureTimeout())};
  EXPECT_EQ(errorText(broken), "Timed out");
}

TEST(FutureChains, ContinuationsReturningFuturesAreFlattened) {
  // The inner future completes later, from another promise.
  Promise<int> outer;
  Promise<int> inner;
  Future<int> innerFuture = inner.getSemiFuture().via(&InlineExecutor::instance());
  // The first continuation returns a future, yet the next one takes a plain int: the chain waits
  // for the inner result and unwraps it. So f stays unready after outer is set and completes only
  // when inner delivers 7.
  Future<std::string> f = outer.getSemiFuture()
                              .via(&InlineExecutor::instance())
                              .thenValue([&](int) { return std::move(innerFuture); })
                              .thenValue([](int v) { return std::to_string(v); });
  outer.setValue(1);
  EXPECT_FALSE(f.isReady());
  inner.setValue(7);
  ASSERT_TRUE(f.isReady());
  EXPECT_EQ(f.value(), "7");

  // A semi-future result, an inner failure and a throwing continuation.
  struct Case {
    const char* name;
    int mode;  // 0 semi value, 1 inner error, 2 throws
    // Null means that success is expected, with the value 21 * 2 = 42.
    const char* error;
  };
  const Case cases[] = {{"semi value", 0, nullptr}, {"inner error", 1, "Timed out"}, {"throws", 2, "boom"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Promise<int> p;
    // The return type is spelled out so that the value and the error paths agree on it. An
    // exception thrown before any inner future exists must surface in g just like a failed inner
    // future.
    auto g = p.getSemiFuture().via(&InlineExecutor::instance()).thenValue([&](int v) -> SemiFuture<int> {
      if (c.mode == 2) throw std::runtime_error("boom");
      if (c.mode == 1) return makeSemiFuture<int>(exception_wrapper(FutureTimeout()));
      return makeSemiFuture(v * 2);
    });
    p.setValue(21);
    ASSERT_TRUE(g.isReady());
    if (c.error) {
      EXPECT_EQ(errorText(g.result()), c.error);
    } else {
      EXPECT_EQ(g.value(), 42);
    }
  }
}

}  // namespace
}  // namespace veloxa
