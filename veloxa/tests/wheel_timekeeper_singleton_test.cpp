// The process-wide timekeeper with the wheel flag set, alone in its process
// so that the flag is read before the first timekeeper is made.
#include <veloxa/futures/ThreadWheelTimekeeper.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <string>

#include <veloxa/Singleton.h>
#include <veloxa/executors/InlineExecutor.h>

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

TEST(TimekeeperSingleton, WithinWorksThroughTheThreadWheelTimekeeper) {
  FLAGS_veloxa_futures_use_thread_wheel_timekeeper = true;
  SingletonVault::singleton()->registrationComplete();
  EXPECT_FALSE(threadNamed("FutureTimekeepr"));
  Promise<int> p;
  auto f = p.getSemiFuture().within(20ms).via(&InlineExecutor::instance());
  f.wait(10s);
  ASSERT_TRUE(f.isReady());
  EXPECT_STREQ(f.result().exception().get_exception()->what(), "Timed out");
  auto tk = detail::getTimekeeperSingleton();
  EXPECT_NE(dynamic_cast<ThreadWheelTimekeeper*>(tk.get()), nullptr);
  // The loop thread names itself from a task; wait for that task.
  for (int i = 0; i < 1000 && !threadNamed("FutureTimekeepr"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(threadNamed("FutureTimekeepr"));
  Promise<int> q;
  auto g = q.getSemiFuture().within(10s).via(&InlineExecutor::instance());
  q.setValue(4);
  EXPECT_EQ(g.value(), 4);
}

}  // namespace
}  // namespace veloxa
