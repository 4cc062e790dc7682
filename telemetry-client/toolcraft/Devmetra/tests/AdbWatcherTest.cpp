// The device watcher against a fake `adb` script first on PATH: what it
// collects while headsets come and go, and when it stops asking.
#include <sys/stat.h>
#include <unistd.h>

#include <adb_process_handler.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "toolcraft/Devmetra/src/AdbWatcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OQX::Devmetra::AdbWatcher;

namespace {

// Treats the adb found on PATH as the running one, so that the fake script
// answers every query.
class PathAdbHandler : public adb_process_handler::AdbProcessHandlerLinux {
 public:
  bool getActiveAdbPath(fs::path& path) override { return guessAdbPath(path); }

 protected:
  std::vector<fs::path> installLocations() const override { return {}; }
};

// A folder with an executable shell script "adb" that logs its arguments and
// prints the device list held in the file "devices".
class FakeAdb {
 public:
  FakeAdb() {
    char tmpl[] = "/tmp/fake_adb_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream script(dir_ / "adb");
    script << "#!/bin/sh\n"
           << "printf '%s|' \"$#\" \"$@\" >> '" << (dir_ / "calls").string() << "'\n"
           << "echo >> '" << (dir_ / "calls").string() << "'\n"
           << "echo 'List of devices attached'\n"
           << "cat '" << (dir_ / "devices").string() << "' 2>/dev/null\n";
    script.close();
    fs::permissions(dir_ / "adb", fs::perms::owner_all);
    plug({});
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeAdb() {
    setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Replaces the attached devices by these "devices -l" lines.
  void plug(const std::vector<std::string>& lines) {
    std::ofstream out(dir_ / "devices.tmp");
    for (const auto& l : lines) out << l << "\n";
    out.close();
    fs::rename(dir_ / "devices.tmp", dir_ / "devices");
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path dir_;
  std::string oldPath_;
};

const std::string kLumoA = "1WMHH812345678 device usb:1-1 product:lumo model:Lumo_A device:lumo transport_id:1";
const std::string kLumoB = "2G0YC1ZF9A0123 device usb:1-2 product:vexa model:Vexa_Pro device:vexa transport_id:2";
const std::string kLumoC = "3ABCDEF0000001 device usb:1-3 product:tidewater model:Tidewater transport_id:3";
const std::string kPhone = "PIXEL7000001 device usb:1-4 product:panther model:Pixel_7 transport_id:4";

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

using Serials = std::set<std::string>;

TEST(AdbWatcherTest, HeadsetsPluggedInStayInTheSetUntilTeardown) {
  FakeAdb adb;
  adb.plug({kLumoA, kLumoB, kPhone});
  AdbWatcher watcher(true, std::make_shared<PathAdbHandler>());
  EXPECT_TRUE(watcher.devices().empty());
  watcher.setIntervals(30ms, 600s);
  watcher.start(false);
  // The start asks at once; the phone is filtered out.
  EXPECT_EQ(watcher.devices(), (Serials{"1WMHH812345678", "2G0YC1ZF9A0123"}));
  ASSERT_FALSE(adb.calls().empty());
  // One argument vector: exactly "devices" and "-l".
  EXPECT_EQ(adb.calls().front(), "2|devices|-l|");

  // Unplugged: it stays. Plugged later: it joins at the next poll.
  adb.plug({kLumoA, kLumoC});
  EXPECT_TRUE(eventually([&] { return watcher.devices().count("3ABCDEF0000001") == 1; }));
  EXPECT_EQ(watcher.devices(), (Serials{"1WMHH812345678", "2G0YC1ZF9A0123", "3ABCDEF0000001"}));
  const std::size_t seen = adb.calls().size();
  EXPECT_TRUE(eventually([&] { return adb.calls().size() >= seen + 2; }));

  watcher.teardown();
  EXPECT_TRUE(watcher.devices().empty());
  EXPECT_FALSE(watcher.running());
  // No thread asks any more.
  const std::size_t after = adb.calls().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(adb.calls().size(), after);

  // It starts again afresh, with only what is attached now.
  watcher.start(false);
  EXPECT_EQ(watcher.devices(), (Serials{"1WMHH812345678", "3ABCDEF0000001"}));
}

TEST(AdbWatcherTest, WithoutFilterEveryDeviceCountsAndNoAdbMeansNoDevice) {
  {
    FakeAdb adb;
    adb.plug({kLumoA, kPhone});
    AdbWatcher watcher(false, std::make_shared<PathAdbHandler>());
    watcher.setIntervals(1h, 1h);
    watcher.start(false);
    EXPECT_EQ(watcher.devices(), (Serials{"1WMHH812345678", "PIXEL7000001"}));
  }
  // No adb anywhere on PATH: an empty set, and polling goes on quietly.
  const char* path = std::getenv("PATH");
  const std::string oldPath = path ? path : "";
  setenv("PATH", "/nonexistent", 1);
  AdbWatcher watcher(true, std::make_shared<PathAdbHandler>());
  watcher.setIntervals(20ms, 1h);
  watcher.start(false);
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(watcher.devices().empty());
  EXPECT_TRUE(watcher.running());
  watcher.teardown();
  setenv("PATH", oldPath.c_str(), 1);
}

// Limited mode polls only during its span; an unlimited watcher started
// again limited counts its span from long ago and stops at its next wake.
struct LimitedCase {
  const char* name;
  bool restartFromUnlimited;
};

TEST(AdbWatcherTest, LimitedModeStopsAskingAfterItsSpanButKeepsWhatItSaw) {
  const LimitedCase cases[] = {{"limited from the start", false}, {"unlimited, then started limited", true}};
  for (const LimitedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdb adb;
    adb.plug({kLumoA});
    AdbWatcher watcher(true, std::make_shared<PathAdbHandler>());
    const auto span = c.restartFromUnlimited ? 100ms : 1000ms;
    watcher.setIntervals(40ms, span);
    watcher.start(c.restartFromUnlimited ? false : true);
    if (c.restartFromUnlimited) {
      // Let it poll a few times unlimited first.
      EXPECT_TRUE(eventually([&] { return adb.calls().size() >= 3; }));
      watcher.start(true);
      EXPECT_TRUE(watcher.limited());
    } else {
      // Polls while inside the span.
      adb.plug({kLumoA, kLumoB});
      EXPECT_TRUE(eventually([&] { return watcher.devices().size() == 2; }));
    }
    // Well past the span the watcher sleeps: the number of queries settles.
    std::this_thread::sleep_for(span + 800ms);
    const std::size_t settled = adb.calls().size();
    adb.plug({kLumoA, kLumoB, kLumoC});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(adb.calls().size(), settled);
    EXPECT_EQ(watcher.devices().count("3ABCDEF0000001"), 0u);
    EXPECT_TRUE(watcher.devices().count("1WMHH812345678"));
    EXPECT_TRUE(watcher.running());
    // Teardown wakes the sleeping thread and empties the set.
    watcher.teardown();
    EXPECT_TRUE(watcher.devices().empty());
  }
}

TEST(AdbWatcherTest, AnIdleWatcherHasNoDevicesAndTearsDownQuietly) {
  FakeAdb adb;
  adb.plug({kLumoA});
  AdbWatcher watcher(true, std::make_shared<PathAdbHandler>());
  EXPECT_TRUE(watcher.devices().empty());
  watcher.teardown();
  EXPECT_TRUE(watcher.devices().empty());
  EXPECT_TRUE(adb.calls().empty());
}

}  // namespace
