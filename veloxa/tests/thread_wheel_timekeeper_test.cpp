/*
 * Checks that timers from ThreadWheelTimekeeper do not end early and that each way of ending one
 * gives the expected value or error. Every test builds its own timekeeper and gets its futures
 * from after() or within(), with waits bounded by kLong. A timer still pending can be ended by
 * raise(), or by destroying the timekeeper, which fails it with "No timekeeper available".
 */
#include <veloxa/futures/ThreadWheelTimekeeper.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <veloxa/executors/InlineExecutor.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::microseconds kLong = 10s;

template <class F>
std::string errorText(F& f) {
  // A pending future and a successful one both give this text, so result() is not asked for an
  // exception that is not there.
  if (!f.isReady() || !f.hasException()) return "<no error>";
  return f.result().exception().get_exception()->what();
}

TEST(ThreadWheelTimekeeper, DurationsRoundUpToWholeMilliseconds) {
  ThreadWheelTimekeeper tk;
  struct Case {
    std::chrono::microseconds asked;
    std::chrono::microseconds atLeast;
  };
  // 1500us is one and a half milliseconds, so it counts as two and may not end before 2000us.
  const Case cases[] = {{1us, 1000us}, {1000us, 1000us}, {1500us, 2000us}, {20000us, 20000us}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.count());
    auto start = Clock::now();
    auto f = tk.after(c.asked);
    f.wait(kLong);
    ASSERT_TRUE(f.isReady());
    EXPECT_TRUE(f.hasValue());
    EXPECT_GE(Clock::now() - start, c.atLeast);
  }
}

TEST(ThreadWheelTimekeeper, InterruptFailsTheTimerAndLaterEventsDoNothing) {
  ThreadWheelTimekeeper tk;
  auto cancelled = tk.after(std::chrono::hours(1));
  cancelled.raise(FutureCancellation());
  cancelled.wait(kLong);
  EXPECT_EQ(errorText(cancelled), "Future was cancelled");
  // An interrupt after expiry is ignored.
  auto fired = tk.after(1ms);
  fired.wait(kLong);
  fired.raise(FutureTimeout());
  EXPECT_TRUE(fired.hasValue());
}

TEST(ThreadWheelTimekeeper, DestructionFailsPendingAndLateTimers) {
  auto tk = std::make_unique<ThreadWheelTimekeeper>();
  std::vector<SemiFuture<Unit>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(tk->after(std::chrono::hours(1 + i)));
  // A callback run on the loop thread while the timers are cancelled asks
  // the dying timekeeper for one more timer; it fails too.
  ThreadWheelTimekeeper* dying = tk.get();
  std::vector<SemiFuture<Unit>> late;
  auto chained = tk->after(std::chrono::hours(5)).via(&InlineExecutor::instance()).thenTry([&](Try<Unit>&&) {
    late.push_back(dying->after(1s));
  });
  // Let the schedule tasks reach the wheel.
  tk->after(1ms).wait(kLong);
  // unique_ptr::reset() empties tk before the destructor runs, which is why the callback goes
  // through dying.
  tk.reset();
  for (auto& f : pending) EXPECT_EQ(errorText(f), "No timekeeper available");
  ASSERT_TRUE(chained.isReady());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(errorText(late[0]), "No timekeeper available");
}

TEST(ThreadWheelTimekeeper, WithinRacesOnTheWheel) {
  ThreadWheelTimekeeper tk;
  Promise<int> slow;
  auto timedOut = slow.getSemiFuture().within(5ms, FutureTimeout(), &tk).via(&InlineExecutor::instance());
  timedOut.wait(kLong);
  EXPECT_EQ(errorText(timedOut), "Timed out");
  Promise<int> fast;
  auto won = fast.getSemiFuture().within(1h, FutureTimeout(), &tk).via(&InlineExecutor::instance());
  // InlineExecutor runs the continuation inside setValue(), so won is ready without any wait for
  // the one-hour timer.
  fast.setValue(7);
  ASSERT_TRUE(won.isReady());
  EXPECT_EQ(won.value(), 7);
}

}  // namespace
}  // namespace veloxa
