// The baton's fiber side under a small fiber manager of the test's own, built
// on Boost.Context: a fiber waits and is posted from a thread and from another
// fiber, a timed fiber wait expires on the manager's timer, a switch away from
// a fiber checks the thread's exception state (death tests), and the stack use
// recorded at each switch is logged ("Stack usage: ") and kept as high-water marks.
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <veloxa/fibers/Baton.h>
#include <veloxa/fibers/Fiber.h>
#include <veloxa/fibers/FiberManager.h>

namespace {

using namespace std::chrono_literals;
using veloxa::fibers::Baton;
using veloxa::fibers::Fiber;
using veloxa::fibers::FiberManager;
namespace context = boost::context;

// Wakes the loop: from the loop's own thread or from any other.
class WakeUpController : public veloxa::fibers::LoopController {
 public:
  void schedule() override { wake(localSchedules); }
  void scheduleThreadSafe() override { wake(remoteSchedules); }
  // Waits until a run is asked for or the deadline passes.
  void waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return pending_; });
    pending_ = false;
  }
  int localSchedules = 0;
  int remoteSchedules = 0;

 private:
  void wake(int& counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counter;
    pending_ = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
};

// A fiber manager whose loop runs on the thread that calls `loop`: each fiber
// has a stack of its own (a buffer handed to Boost.Context), and time-outs
// are kept in a list checked between runs.
class TestFiberManager : public FiberManager {
 public:
  TestFiberManager() : FiberManager(controller) {}

  // A fiber that runs `body`, ready to run.
  Fiber& addTask(std::function<void()> body, std::size_t stackSize = 256 * 1024) {
    auto task = std::make_unique<Task>();
    task->stack.resize(stackSize);
    task->fiber = std::make_unique<Fiber>(*this, task->stack.data(), stackSize);
    task->body = std::move(body);
    Task* t = task.get();
    t->context = context::fiber(std::allocator_arg, BufferStack{t->stack.data(), stackSize},
                                [t](context::fiber&& main) {
                                  t->main = std::move(main);
                                  t->body();
                                  t->done = true;
                                  return std::move(t->main);
                                });
    Fiber& fiber = *t->fiber;
    tasks_.emplace(&fiber, std::move(task));
    fiber.resume();
    return fiber;
  }

  // Runs fibers as they become ready, and due time-outs, until every fiber
  // has ended (at most a minute: a fiber never resumed fails the test).
  void loop() {
    currentSlot() = this;
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!tasks_.empty() && std::chrono::steady_clock::now() < giveUp) {
      runDueTimeouts();
      while (Fiber* fiber = takeReadyFiber()) {
        Task& task = *tasks_.at(fiber);
        switchingIn(*fiber);
        task.context = std::move(task.context).resume();
        switchedOut(*fiber);
        if (task.done) {
          tasks_.erase(fiber);
        } else if (fiber->state() == Fiber::AWAITING_IMMEDIATE) {
          fiber->resume();
        }
      }
      if (!tasks_.empty()) {
        auto next = std::chrono::steady_clock::now() + 100ms;
        for (const auto& [when, callback] : timeouts_) next = std::min(next, when);
        controller.waitUntil(next);
      }
    }
    currentSlot() = nullptr;
    EXPECT_TRUE(tasks_.empty()) << tasks_.size() << " fibers never ended";
  }

  void jumpToMainContext(Fiber& fiber) override {
    Task& task = *tasks_.at(&fiber);
    task.main = std::move(task.main).resume();
  }
  void scheduleTimeout(veloxa::fibers::TimeoutCallback& callback, std::chrono::milliseconds timeout) override {
    timeouts_.emplace_back(std::chrono::steady_clock::now() + timeout, &callback);
  }
  void cancelTimeout(veloxa::fibers::TimeoutCallback& callback) override {
    timeouts_.erase(std::remove_if(timeouts_.begin(), timeouts_.end(),
                                   [&](const auto& entry) { return entry.second == &callback; }),
                    timeouts_.end());
  }

  WakeUpController controller;

 private:
  struct BufferStack {
    unsigned char* base;
    std::size_t size;
    context::stack_context allocate() {
      context::stack_context stack;
      stack.size = size;
      stack.sp = base + size;
      return stack;
    }
    void deallocate(context::stack_context&) noexcept {}
  };
  struct Task {
    std::vector<unsigned char> stack;
    std::unique_ptr<Fiber> fiber;
    std::function<void()> body;
    context::fiber context;
    context::fiber main;
    bool done = false;
  };

  void runDueTimeouts() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<veloxa::fibers::TimeoutCallback*> due;
    for (const auto& [when, callback] : timeouts_) {
      if (when <= now) due.push_back(callback);
    }
    for (auto* callback : due) {
      cancelTimeout(*callback);
      callback->timeoutExpired();
    }
  }

  std::map<Fiber*, std::unique_ptr<Task>> tasks_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, veloxa::fibers::TimeoutCallback*>> timeouts_;
};

// Counts the switches it wraps.
class CountingRunner : public veloxa::fibers::SwitchRunner {
 public:
  void run(veloxa::Function<void()> switchAway) override {
    ++runs;
    switchAway();
  }
  int runs = 0;
};

TEST(FiberBaton, FiberWaitsAndAThreadPostsIt) {
  TestFiberManager fm;
  CountingRunner runner;
  fm.setSwitchRunner(&runner);
  Baton baton;
  std::vector<std::string> events;
  Fiber* waiting = nullptr;
  std::chrono::steady_clock::duration runningTime{};
  waiting = &fm.addTask([&] {
    waiting->startRunningTimeLogging();
    for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < 10ms;) {
    }
    events.push_back("waits");
    baton.wait();
    events.push_back("resumed");
    EXPECT_EQ(waiting->state(), Fiber::RUNNING);
    runningTime = waiting->runningTime();
  });
  // The loop thread is not blocked by the wait: another fiber runs meanwhile.
  // The poster writes `events` only after the other fiber has (the flag
  // orders the two writes; a sleep alone would not).
  std::atomic<bool> otherRan{false};
  fm.addTask([&] {
    events.push_back("other runs");
    otherRan.store(true, std::memory_order_release);
  });
  std::thread poster([&] {
    while (!otherRan.load(std::memory_order_acquire) || waiting->state() != Fiber::AWAITING) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(1s);
    events.push_back("posted");  // the loop is idle: it waits for the post
    baton.post();
  });
  fm.loop();
  poster.join();
  EXPECT_EQ(events, (std::vector<std::string>{"waits", "other runs", "posted", "resumed"}));
  EXPECT_TRUE(baton.ready());
  EXPECT_GE(fm.controller.remoteSchedules, 1);  // the post came through the remote ready stack
  EXPECT_EQ(runner.runs, 1);                    // the one switch away went through the runner
  // Running time counts the 10 ms of spinning, not the second the fiber was suspended.
  EXPECT_GE(runningTime, 10ms);
  EXPECT_LT(runningTime, 900ms);
  EXPECT_FALSE(fm.hasActiveFiber());
}

TEST(FiberBaton, FiberWaitsAndAnotherFiberPostsIt) {
  TestFiberManager fm;
  std::vector<std::string> events;
  {
    Baton baton;  // posted after the wait: the waiting fiber is queued on the loop thread
    fm.addTask([&] {
      events.push_back("waits");
      baton.wait();
      events.push_back("resumed");
    });
    fm.addTask([&] {
      events.push_back("posts");
      baton.post();
      baton.post();  // a second post does nothing
      events.push_back("poster ends");
    });
    const int remoteBefore = fm.controller.remoteSchedules;  // the fibers added from this thread
    fm.loop();
    EXPECT_EQ(events, (std::vector<std::string>{"waits", "posts", "poster ends", "resumed"}));
    EXPECT_GE(fm.controller.localSchedules, 1);
    EXPECT_EQ(fm.controller.remoteSchedules, remoteBefore);  // nothing came from another thread
  }
  {
    Baton baton;  // posted before the wait: the fiber goes on at once
    events.clear();
    fm.addTask([&] {
      baton.post();
      baton.wait();
      events.push_back("went on");
    });
    fm.loop();
    EXPECT_EQ(events, std::vector<std::string>{"went on"});
  }
  {
    // Timed waits: one expires on the manager's timer (the word says so),
    // one is posted by another fiber in time.
    Baton expires;
    Baton posted;
    bool expired = true;
    bool wasPosted = false;
    fm.addTask([&] {
      expired = !expires.try_wait_for(50ms);
      EXPECT_EQ(expires.stateForTesting(), Baton::TIMEOUT);
      wasPosted = posted.try_wait_for(30s);
    });
    fm.addTask([&] { posted.post(); });
    const auto start = std::chrono::steady_clock::now();
    fm.loop();
    EXPECT_TRUE(expired);
    EXPECT_TRUE(wasPosted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

// Switching away inside a catch block, or while an exception unwinds the
// fiber's stack, is a fatal error: the thread's exception state would follow
// the fiber into whatever the thread runs next.
TEST(FiberBatonDeathTest, SwitchingAwayChecksTheThreadsExceptionState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto waitIn = [](const std::function<void(Baton&)>& waitSomehow) {
    TestFiberManager fm;
    Baton baton;
    fm.addTask([&] { waitSomehow(baton); });
    fm.addTask([&] { baton.post(); });
    fm.loop();
  };
  auto waitInCatchBlock = [](Baton& baton) {
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      baton.wait();
    }
  };
  auto waitWhileUnwinding = [](Baton& baton) {
    struct WaitInDestructor {
      Baton& baton;
      ~WaitInDestructor() { baton.wait(); }
    };
    try {
      WaitInDestructor waiter{baton};
      throw std::runtime_error("unwinding");
    } catch (const std::exception&) {
    }
  };
  EXPECT_DEATH(waitIn(waitInCatchBlock),
               "Check failed: fiberManager_\\.currentException_ == current_exception\\(\\) ");
  EXPECT_DEATH(waitIn(waitWhileUnwinding),
               "Check failed: fiberManager_\\.numUncaughtExceptions_ == uncaught_exceptions\\(\\) \\(0 vs\\. 1\\)");

  // A fiber that is resumed at once may switch away anywhere.
  TestFiberManager fm;
  Fiber* fiber = nullptr;
  bool handled = false;
  fiber = &fm.addTask([&] {
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      fiber->preempt(Fiber::AWAITING_IMMEDIATE);
      handled = true;
    }
  });
  fm.loop();
  EXPECT_TRUE(handled);
}

// Uses about `depth` KiB of the fiber's stack, then waits at the bottom.
// Every byte of each frame is written: a compiler may keep only the bytes of
// a volatile array that are used, and a frame that shrinks so measures less.
void waitDeep(int depth, Baton& baton) {
  volatile unsigned char frame[1024];
  for (auto& byte : frame) byte = static_cast<unsigned char>(depth);
  if (depth > 0) {
    waitDeep(depth - 1, baton);
  } else {
    baton.wait();
  }
  frame[1] = frame[0];
}

TEST(FiberBaton, StackUseIsLoggedAndKeptAsHighWaterMarks) {
  const int verbosity = FLAGS_v;
  FLAGS_v = 4;
  testing::internal::CaptureStderr();
  TestFiberManager fm;
  Baton shallowBaton;
  Baton deepBaton;
  Fiber& shallow = fm.addTask([&] { shallowBaton.wait(); });
  Fiber& deep = fm.addTask([&] { waitDeep(40, deepBaton); });
  std::size_t shallowMark = 0;
  std::size_t deepMark = 0;
  fm.addTask([&] {
    shallowMark = shallow.stackHighWatermark();
    deepMark = deep.stackHighWatermark();
    shallowBaton.post();
    deepBaton.post();
  });
  fm.loop();
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = verbosity;

  EXPECT_GT(shallowMark, 0u);
  EXPECT_LT(shallowMark, 16u * 1024);
  EXPECT_GE(deepMark, 40u * 1024);
  EXPECT_LT(deepMark, 256u * 1024);
  EXPECT_EQ(fm.stackHighWatermark(), deepMark);  // the largest over the manager's fibers
  for (std::size_t mark : {shallowMark, deepMark}) {
    EXPECT_NE(log.find("Stack usage: " + std::to_string(mark) + "\n"), std::string::npos) << mark << "\n" << log;
  }
}

}  // namespace
