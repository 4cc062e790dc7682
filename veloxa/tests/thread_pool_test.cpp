#include <veloxa/executors/CPUThreadPoolExecutor.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <veloxa/futures/Future.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;

bool threadNamed(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  bool found = false;
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    found = found || line == name;
  }
  if (dir) closedir(dir);
  return found;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(CPUThreadPool, NamedThreadStartsWithTheFirstTask) {
  CPUThreadPoolExecutor pool(1, std::make_shared<NamedThreadFactory>("SarvoCurl"));
  EXPECT_FALSE(threadNamed("SarvoCurl0"));
  std::promise<void> ran;
  pool.add([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_TRUE(threadNamed("SarvoCurl0"));
  pool.join();
  EXPECT_FALSE(threadNamed("SarvoCurl0"));
}

TEST(CPUThreadPool, JoinRunsQueuedTasksAndStopDropsThem) {
  for (bool isJoin : {true, false}) {
    SCOPED_TRACE(isJoin ? "join" : "stop");
    CPUThreadPoolExecutor pool(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    std::atomic<int> ran{0};
    pool.add([&] {
      started.set_value();
      gate.wait();
    });
    started.get_future().wait();
    for (int i = 0; i < 10; ++i) pool.add([&] { ran.fetch_add(1); });
    std::thread ender([&] { isJoin ? pool.join() : pool.stop(); });
    std::this_thread::sleep_for(20ms);
    release.set_value();
    ender.join();
    EXPECT_EQ(ran.load(), isJoin ? 10 : 0);
    EXPECT_EQ(pool.numActiveThreads(), 0u);
  }
}

TEST(CPUThreadPool, IdleThreadsLeaveAfterTheTimeout) {
  auto saved = FLAGS_threadtimeout_ms;
  FLAGS_threadtimeout_ms = 50;
  CPUThreadPoolExecutor pool(std::make_pair(4, 0), std::make_shared<NamedThreadFactory>("Idle"));
  FLAGS_threadtimeout_ms = saved;
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    pool.add([&] {
      started.fetch_add(1);
      gate.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
  EXPECT_EQ(pool.numActiveThreads(), 4u);
  release.set_value();
  // Down to the one thread that never times out.
  EXPECT_TRUE(eventually([&] { return pool.numActiveThreads() == 1; }));
  std::atomic<bool> after{false};
  pool.add([&] { after = true; });
  pool.join();
  EXPECT_TRUE(after.load());
}

TEST(CPUThreadPool, ExpiredTasksAreSkippedAndThrowingTasksDoNotStopThePool) {
  CPUThreadPoolExecutor pool(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.add([&] { gate.wait(); });
  std::atomic<int> expiredRan{0}, expireCallbacks{0}, freshRan{0}, afterThrow{0};
  pool.add([&] { expiredRan++; }, 1ms, [&] { expireCallbacks++; });
  pool.add([&] { freshRan++; }, std::chrono::milliseconds(0), [&] { expireCallbacks++; });
  pool.add([] { throw std::runtime_error("task failed"); });
  pool.add([&] { afterThrow++; });
  std::this_thread::sleep_for(20ms);
  release.set_value();
  pool.join();
  EXPECT_EQ(expiredRan.load(), 0);
  EXPECT_EQ(expireCallbacks.load(), 1);
  EXPECT_EQ(freshRan.load(), 1);
  EXPECT_EQ(afterThrow.load(), 1);
}

TEST(CPUThreadPool, RunsContinuationsFromManyProducers) {
  CPUThreadPoolExecutor pool(4);
  std::vector<std::thread> producers;
  std::atomic<int> sum{0};
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        Promise<int> p;
        auto f = p.getSemiFuture().via(&pool).thenValue([&](int v) { sum.fetch_add(v); });
        p.setValue(1);
        f.wait(10s);
        ASSERT_TRUE(f.isReady());
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(sum.load(), 1000);
}

}  // namespace
}  // namespace veloxa
