// The process-wide timekeeper, alone in its process so that no other
// timekeeper thread is around when the test looks for its worker.
#include <veloxa/futures/Future.h>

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

TEST(TimekeeperSingleton, WithinTimesOutThroughTheDefaultTimekeeper) {
  SingletonVault::singleton()->registrationComplete();
  EXPECT_FALSE(threadNamed("FutureTimekeepr"));
  Promise<int> p;
  auto f = p.getSemiFuture().within(20ms).via(&InlineExecutor::instance());
  f.wait(10s);
  ASSERT_TRUE(f.isReady());
  EXPECT_STREQ(f.result().exception().get_exception()->what(), "Timed out");
  EXPECT_TRUE(threadNamed("FutureTimekeepr"));
  EXPECT_NE(detail::getTimekeeperSingleton(), nullptr);
}

}  // namespace
}  // namespace veloxa
