// The serial dispatch queue on real threads: order, delays, repeats,
// cancellation, stop, the executor face and the stall watcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <pthread.h>
#include <ctime>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include <veloxa/futures/Future.h>

#include <DispatchQueue/DispatchQueue.h>
#include <toolcraft/deskmetrics/async/Async.h>

#include "TestSupport.h"

using namespace std::chrono_literals;
using ombrix::DispatchQueueExecutor;
using ombrix::TaskHandle;

namespace {

// A queue with its worker thread; stops and joins at the end.
class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override { queue = DispatchQueueExecutor::create(); }
  void TearDown() override {
    queue->stop();
    if (worker.joinable()) worker.join();
  }
  void startWorker() {
    worker = std::thread([q = queue] { q->run(); });
  }
  // Runs a marker task and waits for it, so earlier immediate tasks are done.
  void drain() {
    std::promise<void> done;
    queue->dispatch([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  }

  std::shared_ptr<DispatchQueueExecutor> queue;
  std::thread worker;
};

// Blocks a task until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return entered_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

TEST_F(QueueFixture, TasksFromManyThreadsRunInPostingOrderOfEachThread) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 2000;
  std::vector<std::pair<int, int>> seen;  // only the worker appends
  // Posted before any thread runs the queue: they wait and run later.
  queue->dispatch([&] { seen.emplace_back(-1, 0); });
  startWorker();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) queue->dispatch([&seen, t, i] { seen.emplace_back(t, i); }, __FILE__, __LINE__);
    });
  }
  for (auto& p : producers) p.join();
  drain();
  ASSERT_EQ(seen.size(), 1u + kThreads * kTasks);
  EXPECT_EQ(seen.front().first, -1);
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 1; k < seen.size(); ++k) {
    auto [t, i] = seen[k];
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
}

// Each poster waits for its own task before posting the next, so the worker
// keeps running dry and going to sleep: a post that fails to wake it leaves a
// task unrun and the poster waiting. Posts after stop are refused.
TEST_F(QueueFixture, PostsWakeAnIdleWorkerAndAreRefusedAfterStop) {
  startWorker();
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> stuck{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kRounds && stuck.load() == 0; ++i) {
        std::promise<void> ran;
        queue->dispatch([&ran] { ran.set_value(); }, __FILE__, __LINE__);
        if (ran.get_future().wait_for(20s) != std::future_status::ready) stuck.fetch_add(1);
        if ((i + t) % 16 == 0) std::this_thread::sleep_for(200us);
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(stuck.load(), 0);
  queue->stop();
  auto destroyed = std::make_shared<int>(0);
  std::weak_ptr<int> watch = destroyed;
  TaskHandle late = queue->dispatch([keep = std::move(destroyed)] {});
  EXPECT_TRUE(late.empty());
  EXPECT_TRUE(watch.expired());  // the refused callable is gone at once
}

TEST_F(QueueFixture, EmptyCallableGivesEmptyHandleAndRunsNothing) {
  TaskHandle h = queue->dispatch(veloxa::Function<void()>());
  EXPECT_TRUE(h.empty());
  h.cancel();  // an empty handle does nothing
  startWorker();
  drain();
}

TEST(DispatchQueueHeap, EqualDueTimesComeOutInSequenceOrder) {
  auto due = ombrix::SteadyClock::now();
  std::vector<std::shared_ptr<ombrix::AsyncTask>> tasks;
  for (int i = 0; i < 64; ++i) {
    auto t = std::make_shared<ombrix::AsyncTask>();
    t->dueTime = (i % 3 == 0) ? due + 1ms : due;
    t->sequence = static_cast<std::uint64_t>(i + 1);
    tasks.push_back(t);
  }
  std::shuffle(tasks.begin(), tasks.end(), std::mt19937(7));
  std::vector<std::shared_ptr<ombrix::AsyncTask>> heap;
  ombrix::DispatchQueue::TaskEntryCompare cmp;
  for (auto& t : tasks) {
    heap.push_back(t);
    std::push_heap(heap.begin(), heap.end(), cmp);
  }
  std::vector<std::uint64_t> order;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), cmp);
    order.push_back(heap.back()->sequence);
    heap.pop_back();
  }
  std::vector<std::uint64_t> expected;
  for (int i = 0; i < 64; ++i) if (i % 3 != 0) expected.push_back(i + 1);
  for (int i = 0; i < 64; ++i) if (i % 3 == 0) expected.push_back(i + 1);
  EXPECT_EQ(order, expected);
}

TEST_F(QueueFixture, DelayedTasksWithTheSameDelayKeepTheirOrder) {
  std::vector<int> seen;
  std::promise<void> done;
  // The worker is busy while they are posted, so they all reach the heap
  // together and fall due in one pass.
  Gate gate;
  queue->dispatch([&] { gate.pass(); });
  startWorker();
  ASSERT_TRUE(gate.waitEntered());
  for (int i = 0; i < 50; ++i) queue->dispatchAfter(20'000, [&seen, i] { seen.push_back(i); });
  queue->dispatchAfter(40'000, [&] { done.set_value(); });
  std::this_thread::sleep_for(60ms);
  gate.open();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(QueueFixture, RepeatingTaskWithPeriodZeroRunsOnce) {
  std::atomic<int> runs{0};
  queue->dispatchRepeatedly(0, [&] { ++runs; });
  startWorker();
  drain();
  std::this_thread::sleep_for(50ms);
  drain();
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(QueueFixture, RepeatingTaskRunsUntilCancelledDuringARun) {
  std::atomic<int> runs{0};
  Gate gate;
  TaskHandle handle = queue->dispatchRepeatedly(5'000, [&] {
    if (++runs == 3) gate.pass();
  });
  EXPECT_FALSE(handle.empty());
  startWorker();
  ASSERT_TRUE(gate.waitEntered());
  handle.cancel();  // while the third run is in progress
  EXPECT_TRUE(handle.empty());
  gate.open();
  std::this_thread::sleep_for(100ms);
  drain();
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(QueueFixture, CancelledQueuedTaskNeverRuns) {
  std::atomic<bool> cancelledRan{false}, delayedRan{false};
  TaskHandle h1 = queue->dispatch([&] { cancelledRan = true; });
  TaskHandle h2 = queue->dispatchAfter(10'000, [&] { delayedRan = true; });
  h1.cancel();
  h2.cancel();
  startWorker();
  std::this_thread::sleep_for(50ms);
  drain();
  EXPECT_FALSE(cancelledRan);
  EXPECT_FALSE(delayedRan);
}

TEST_F(QueueFixture, StopDuringATaskLetsItFinishAndRunsNothingElse) {
  Gate gate;
  std::atomic<bool> firstFinished{false}, otherRan{false};
  queue->dispatch([&] {
    gate.pass();
    firstFinished = true;
  });
  queue->dispatch([&] { otherRan = true; });
  queue->dispatchAfter(1, [&] { otherRan = true; });
  queue->dispatchRepeatedly(1, [&] { otherRan = true; });
  std::promise<void> runReturned;
  worker = std::thread([&] {
    queue->run();
    runReturned.set_value();
  });
  ASSERT_TRUE(gate.waitEntered());
  queue->stop();  // returns at once, while the task still runs
  auto tracker = std::make_shared<int>(0);
  TaskHandle late = queue->dispatch([tracker] { (void)tracker; });
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(tracker.use_count(), 1) << "a task posted after stop is destroyed at once";
  gate.open();
  ASSERT_EQ(runReturned.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(firstFinished);
  EXPECT_FALSE(otherRan);
}

TEST_F(QueueFixture, ScheduleAtInThePastRunsAtTheNextStep) {
  std::promise<void> ran;
  startWorker();
  queue->scheduleAt([&] { ran.set_value(); }, ombrix::SteadyClock::now() - 5s);
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(QueueFixture, ThrowingTaskIsLoggedAndTheNextTaskRuns) {
  telemetry_test::ScopedCapture capture;
  std::atomic<bool> nextRan{false};
  queue->dispatch([]() { throw std::runtime_error("task went wrong"); }, "thrower.cpp", 42);
  queue->dispatch([&] { nextRan = true; });
  startWorker();
  drain();
  EXPECT_TRUE(nextRan);
  std::string line = capture->waitFor("task went wrong");
  EXPECT_NE(line.find("[UMZ ERROR] "), std::string::npos) << line;
  EXPECT_NE(line.find("thrower.cpp"), std::string::npos) << line;
  EXPECT_NE(line.find("42"), std::string::npos) << line;
}

TEST_F(QueueFixture, ContinuesFuturesAsAnExecutor) {
  startWorker();
  std::thread::id workerId;
  queue->dispatch([&] { workerId = std::this_thread::get_id(); });
  drain();
  veloxa::Promise<int> p;
  std::promise<std::thread::id> ranOn;
  auto f = p.getSemiFuture().via(veloxa::Executor::KeepAlive<>(queue.get())).thenValue([&](int v) {
    ranOn.set_value(std::this_thread::get_id());
    return v + 1;
  });
  p.setValue(41);
  auto fut = ranOn.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), workerId);
  EXPECT_EQ(queue->getNumPriorities(), 1);
}

// The watcher with durations shortened to fractions of a second; the
// reports are the client's "ThreadLoop" ones.
TEST_F(QueueFixture, WatcherReportsWarningStallAndFinishOnThreadLoop) {
  telemetry_test::ScopedCapture capture;
  queue->setWarningDuration(100'000, &ombrix::detail::reportLongTask);
  queue->setErrorDuration(300'000, &ombrix::detail::reportStall);
  queue->setOnStalledTaskFinished(&ombrix::detail::reportStalledTaskFinished);
  startWorker();
  std::atomic<bool> stallSeen{false};
  queue->dispatch(
      [&] {
        // Runs until the stall report was written (and at least 1 s).
        auto start = std::chrono::steady_clock::now();
        while (!stallSeen || std::chrono::steady_clock::now() - start < 1100ms) {
          std::this_thread::sleep_for(10ms);
          if (!capture->waitFor("STALL DETECTED!!", 1ms).empty()) stallSeen = true;
        }
      },
      "slow_task.cpp", 77);
  // The seconds are whole seconds of the run so far; a loaded machine may
  // add one, so they are read as a number.
  const std::string pos = "file: slow_task.cpp, line: 77. Total time: ";
  std::smatch m;
  std::string warning = capture->waitFor("Warning task duration");
  ASSERT_TRUE(std::regex_search(warning, m, std::regex(
      R"( \{WARNING\} \[ThreadLoop\] Warning task duration \(10 seconds\) exceeded: )" + pos + R"((\d+) seconds$)")))
      << warning;
  EXPECT_LE(std::stoi(m[1]), 1);
  std::string stall = capture->waitFor("STALL DETECTED!!");
  ASSERT_TRUE(std::regex_search(stall, m, std::regex(
      R"( \{!ERROR!\} \[ThreadLoop\] STALL DETECTED!! Task duration \(100 seconds\) exceeded: )" + pos + R"((\d+) seconds$)")))
      << stall;
  EXPECT_LE(std::stoi(m[1]), 1);
  std::string finished = capture->waitFor("Stalled task finished!!");
  ASSERT_TRUE(std::regex_search(finished, m, std::regex(
      R"( \{!ERROR!\} \[ThreadLoop\] Stalled task finished!! Task duration \(100 seconds\): )" + pos + R"((\d+) seconds$)")))
      << finished;
  EXPECT_GE(std::stoi(m[1]), 1);
  drain();
  auto lines = capture->lines();
  EXPECT_EQ(telemetry_test::countContaining(lines, "Warning task duration"), 1);
  EXPECT_EQ(telemetry_test::countContaining(lines, "STALL DETECTED!!"), 1);
}

TEST_F(QueueFixture, WatcherNamesUnknownSourcePositions) {
  telemetry_test::ScopedCapture capture;
  queue->setWarningDuration(50'000, &ombrix::detail::reportLongTask);
  startWorker();
  queue->dispatch([&] { capture->waitFor("Warning task duration"); }, nullptr, 0);
  std::string warning = capture->waitFor("Warning task duration");
  EXPECT_NE(warning.find("file: (unknown}, line: (unknown). Total time: 0 seconds"), std::string::npos) << warning;
  drain();  // the task uses the capture
}

TEST_F(QueueFixture, EachRunOfARepeatingTaskIsJudgedAfresh) {
  telemetry_test::ScopedCapture capture;
  std::atomic<int> warnings{0};
  queue->setWarningDuration(200'000, [&](const char*, std::int32_t, std::int64_t) { ++warnings; });
  std::atomic<int> runs{0};
  std::promise<void> done;
  queue->dispatchRepeatedly(1'000, [&] {
    int n = ++runs;
    if (n == 1) std::this_thread::sleep_for(500ms);  // warned
    if (n == 2) std::this_thread::sleep_for(50ms);   // well under the duration
    if (n == 2) done.set_value();
  });
  startWorker();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  queue->stop();
  worker.join();
  EXPECT_EQ(warnings.load(), 1);
}

TEST(DispatchQueueOwnership, WatcherNeedsASharedOwner) {
  ombrix::DispatchQueue queue;
  EXPECT_THROW(queue.setWarningDuration(1000, [](const char*, std::int32_t, std::int64_t) {}),
               std::bad_weak_ptr);
}

// Posters keep posting while another thread stops the queue. Whatever way a
// post meets the stop, by the time the posters and the worker are done every
// callable has been released (the queue itself still exists) and every
// handle reads empty; no task starts after stop has returned but the one
// that may already be on its way; each poster's tasks that ran are the first
// ones it posted, in order; posts begun after stop returned are refused.
struct StopRaceCase {
  const char* name;
  bool worker;       // a thread runs the queue
  bool busyAtStop;   // that thread is inside a task when stop is called
};
// The case by its own words, as test names show it.
void PrintTo(const StopRaceCase& c, std::ostream* out) { *out << c.name; }

class StopRace : public ::testing::TestWithParam<StopRaceCase> {};

TEST_P(StopRace, PostsRacingStopAreReleasedAndNeverRunAfterIt) {
  const StopRaceCase c = GetParam();
  constexpr int kPosters = 4;
  constexpr int kAfterStop = 20;
  auto queue = DispatchQueueExecutor::create();
  auto tracker = std::make_shared<int>(0);
  std::vector<std::vector<int>> ran(kPosters);  // only the worker appends
  std::atomic<bool> stopReturned{false};
  std::atomic<int> startedAfterStop{0};
  std::atomic<int> posted{0};
  Gate gate;
  std::thread worker;
  if (c.worker) {
    if (c.busyAtStop) queue->dispatch([&] { gate.pass(); });
    worker = std::thread([q = queue] { q->run(); });
  }
  std::vector<std::vector<TaskHandle>> handles(kPosters);
  std::vector<int> firstAfterStop(kPosters, -1);  // the first post begun after stop returned
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      int afterStop = 0;
      for (int i = 0; afterStop < kAfterStop; ++i) {
        bool stopped = stopReturned.load();
        TaskHandle h = queue->dispatch([&, p, i, tracker] {
          if (stopReturned.load()) startedAfterStop.fetch_add(1);
          ran[p].push_back(i);
        }, __FILE__, __LINE__);
        posted.fetch_add(1);
        if (stopped) {
          if (afterStop++ == 0) firstAfterStop[p] = i;
          EXPECT_TRUE(h.empty()) << "poster " << p << " task " << i << " accepted after stop";
        }
        handles[p].push_back(std::move(h));
      }
    });
  }
  if (c.busyAtStop) {
    ASSERT_TRUE(gate.waitEntered());
  }
  while (posted.load() < 4000) std::this_thread::yield();
  queue->stop();
  stopReturned = true;
  for (auto& t : posters) t.join();
  if (c.busyAtStop) gate.open();
  if (worker.joinable()) worker.join();
  queue->run();  // a stopped queue returns at once

  EXPECT_EQ(tracker.use_count(), 1) << "callables still held after the posters and the worker are done";
  EXPECT_LE(startedAfterStop.load(), c.busyAtStop ? 0 : 1);
  for (int p = 0; p < kPosters; ++p) {
    for (std::size_t k = 0; k < ran[p].size(); ++k) ASSERT_EQ(ran[p][k], static_cast<int>(k)) << "poster " << p;
    EXPECT_LT(static_cast<int>(ran[p].size()), firstAfterStop[p] + 1) << "poster " << p;
    for (const TaskHandle& h : handles[p]) ASSERT_TRUE(h.empty());
  }
  if (!c.worker || c.busyAtStop) {
    for (int p = 0; p < kPosters; ++p) EXPECT_TRUE(ran[p].empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Queue, StopRace,
                         ::testing::Values(StopRaceCase{"WorkerRunning", true, false},
                                           StopRaceCase{"WorkerInsideATask", true, true},
                                           StopRaceCase{"NoWorker", false, false}),
                         [](const ::testing::TestParamInfo<StopRaceCase>& info) { return info.param.name; });

// A worker with nothing to do sleeps: over half a second it uses next to no
// processor time, with or without a delayed task far ahead.
class IdleWorker : public QueueFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(IdleWorker, UsesNoProcessorTimeWhileWaiting) {
  if (GetParam()) queue->dispatchAfter(3'600'000'000, [] {});
  startWorker();
  drain();
  clockid_t clock;
  ASSERT_EQ(pthread_getcpuclockid(worker.native_handle(), &clock), 0);
  auto cpu = [&] {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  std::this_thread::sleep_for(50ms);  // past the worker's last looks before sleeping
  auto before = cpu();
  std::this_thread::sleep_for(500ms);
  auto used = cpu() - before;
  EXPECT_LT(used, 50ms) << std::chrono::duration_cast<std::chrono::microseconds>(used).count() << " us";
  drain();  // and it still wakes for a post
}

INSTANTIATE_TEST_SUITE_P(Queue, IdleWorker, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DelayedTaskAhead" : "NothingQueued";
                         });

}  // namespace
