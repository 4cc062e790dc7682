// The ADB service against the stand-in adb: the exact argument vector of every
// device command, the device list, install states, the rate of running
// queries, the keep-awake thread and an adb that cannot be reached.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/runtime_test_support.h"
#include "data_forwarding/sim_adb_service.h"
#include "sim_service_manager.h"
#include "standin_adb.h"
#include "time/sim_time_service.h"

namespace tessaly::test {
namespace {

using namespace std::chrono_literals;
using adb_process_handler::Args;
using adb_process_handler::test::PathOnlyHandler;
using adb_process_handler::test::StandinAdb;

// Every adb command starts the stand-in; a device list takes several.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kSanitizerSlowdown * 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

const Args kBroadcast = {"shell", "am", "broadcast", "-a", kKeepAwakeAction, "--ei", "duration", "5000"};

Args on(const std::string& serial, Args command) {
  Args args{"-s", serial};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// The wall clock's second as the test sets it; the steady clock is the real one.
struct SteppedEpochClock : TimeService {
  struct Real : TimeService {};  // the runtime's own clock, put back after the test
  std::int64_t getEpochTimeSec() const override { return seconds.load(); }
  std::atomic<std::int64_t> seconds{1'700'000'000};
};

class AdbServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adb_.answer({"devices"}, "List of devices attached\nSER1\tdevice\nSER2\tunauthorized\nSER 3\tdevice\n");
    adb_.answer(on("SER1", {"shell", "getprop ro.product.manufacturer"}), "Ombrix\n");
    adb_.answer(on("SER1", {"shell", "getprop ro.product.model"}), " Lumo 3 \n");
    adb_.answer(on("SER 3", {"shell", "getprop ro.product.manufacturer"}), "", 1, 0, "error: closed");
    adb_.answer(on("SER 3", {"shell", "getprop ro.product.model"}), "");
    adb_.answer(on("SER1", {"shell", "pm", "list", "packages", kDataForwardingServerPackage}),
                std::string("package:") + kDataForwardingServerPackage);
    adb_.answer(on("SER 3", {"shell", "pm", "list", "packages", kDataForwardingServerPackage}), "");
  }
  void TearDown() override {
    ServiceManager::getInstance().setService<TimeService>(std::make_shared<SteppedEpochClock::Real>());
  }
  std::unique_ptr<ADBManager> makeManager() {
    auto manager = std::make_unique<ADBManager>(std::make_shared<PathOnlyHandler>());
    EXPECT_TRUE(eventually([&] { return !manager->getDeviceDescriptions().empty(); }));
    return manager;
  }
  int countCalls(const Args& args) const {
    int n = 0;
    for (const Args& a : adb_.argVectors()) n += a == args ? 1 : 0;
    return n;
  }

  StandinAdb adb_;
  LogCapture logs_;
};

TEST_F(AdbServiceTest, DevicesAreListedAndDescribed) {
  auto manager = makeManager();
  EXPECT_EQ(manager->getDeviceDescriptions(), (std::vector<std::string>{"SER1 | Ombrix Lumo 3", "SER 3 |  "}));
  EXPECT_EQ(manager->getDataForwardingServerInstalledStatus(0), DataForwardingServerInstalledStatus::Installed);
  EXPECT_EQ(manager->getDataForwardingServerInstalledStatus(1), DataForwardingServerInstalledStatus::NotInstalled);
  EXPECT_EQ(manager->getDataForwardingServerInstalledStatus(2), DataForwardingServerInstalledStatus::Unknown);
  EXPECT_EQ(manager->getDataForwardingServerInstalledStatus(-1), DataForwardingServerInstalledStatus::Unknown);
}

TEST_F(AdbServiceTest, EveryCommandIsItsExactVector) {
  adb_.answerAll("");
  auto manager = makeManager();
  const std::filesystem::path apk = "/tmp/my apps/\"quoted\" ;$(touch owned)`id`.apk";
  const std::size_t before = adb_.calls().size();
  manager->installApk(1, apk);
  EXPECT_TRUE(eventually([&] {
    return manager->getDataForwardingServerInstalledStatus(1) != DataForwardingServerInstalledStatus::Installing;
  }));
  manager->launchIntent(1, std::string(kDataForwardingServerPackage) + "/.MainActivity");
  manager->bindPort(1, 33796, 33796);
  manager->keepHeadsetAwake(1);
  manager->stopWakingUpHeadset();
  std::vector<Args> calls = adb_.argVectors();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  EXPECT_EQ(calls, (std::vector<Args>{
                       on("SER 3", {"install", apk.string()}),
                       on("SER 3", {"shell", "am", "start", "-n",
                                    std::string(kDataForwardingServerPackage) + "/.MainActivity"}),
                       on("SER 3", {"forward", "tcp:33796", "tcp:33796"}),
                       on("SER 3", kBroadcast),
                   }));
  // Invalid indices run nothing.
  const std::size_t after = adb_.calls().size();
  for (int index : {-1, 2}) {
    manager->installApk(index, apk);
    manager->launchIntent(index, "x");
    EXPECT_FALSE(manager->bindPort(index, 1, 1));
    manager->keepHeadsetAwake(index);
    EXPECT_FALSE(manager->isAppRunning(index, kDataForwardingServerPackage));
  }
  manager->stopWakingUpHeadset();
  EXPECT_EQ(adb_.calls().size(), after);
}

TEST_F(AdbServiceTest, InstallStates) {
  adb_.answer(on("SER1", {"install", "/ok.apk"}), "Performing Streamed Install\nSuccess", 0, 400);
  adb_.answer(on("SER1", {"install", "/bad.apk"}), "Failure [INSTALL_FAILED_INVALID_APK]", 1, 0);
  auto manager = makeManager();
  manager->installApk(0, "/ok.apk");
  EXPECT_EQ(manager->getDataForwardingServerInstalledStatus(0), DataForwardingServerInstalledStatus::Installing);
  EXPECT_TRUE(eventually(
      [&] { return manager->getDataForwardingServerInstalledStatus(0) == DataForwardingServerInstalledStatus::Installed; }));
  manager->installApk(0, "/bad.apk");
  EXPECT_TRUE(eventually([&] {
    return manager->getDataForwardingServerInstalledStatus(0) == DataForwardingServerInstalledStatus::InstallFailed;
  }));
  EXPECT_EQ(manager->getDataForwardingServerInstalledStatus(0), DataForwardingServerInstalledStatus::InstallFailed);
}

TEST_F(AdbServiceTest, OneRefreshAtATime) {
  adb_.clearAnswers();
  adb_.answer({"devices"}, "List of devices attached\nSER1\tdevice", 0, 600);
  adb_.answerAll("");
  auto manager = std::make_unique<ADBManager>(std::make_shared<PathOnlyHandler>());
  manager->refreshDeviceList();
  manager->refreshDeviceList();
  EXPECT_TRUE(eventually([&] { return !manager->getDeviceDescriptions().empty(); }));
  EXPECT_EQ(countCalls({"devices"}), 1);
  manager->refreshDeviceList();
  EXPECT_TRUE(eventually([&] { return countCalls({"devices"}) == 2; }));
}

TEST_F(AdbServiceTest, RunningQueriesAreAtLeastThreeSecondsApart) {
  // The service reads the wall clock in whole seconds: a query starts when
  // the second has moved on by more than 2 since the last one started, for
  // all devices together. The test sets that second itself, so it judges the
  // rule, not how long the stand-in takes to start.
  auto clock = std::make_shared<SteppedEpochClock>();
  ServiceManager::getInstance().setService<TimeService>(clock);
  adb_.answer(on("SER1", {"shell", "pidof", kDataForwardingServerPackage}), "4242");
  adb_.answerAll("");
  auto manager = makeManager();
  const auto queries = [&] {
    int n = 0;
    for (const Args& a : adb_.argVectors()) n += a.size() == 5 && a[3] == "pidof" ? 1 : 0;
    return n;
  };
  const std::int64_t first = clock->seconds.load();
  int expected = 0;
  for (std::int64_t second = first; second <= first + 7; ++second) {
    clock->seconds = second;
    const bool starts = (second - first) % 3 == 0;
    // The first device's call starts the second's query (if any); the
    // second device's, in the same second, starts none.
    manager->isAppRunning(0, kDataForwardingServerPackage);
    manager->isAppRunning(1, kDataForwardingServerPackage);
    if (starts) ++expected;
    ASSERT_TRUE(eventually([&] { return queries() >= expected; })) << "second +" << second - first;
    // Asking again and again within the second starts nothing more; the
    // answer of the first query arrives meanwhile.
    EXPECT_TRUE(eventually([&] { return manager->isAppRunning(0, kDataForwardingServerPackage); }))
        << "second +" << second - first;
    EXPECT_FALSE(manager->isAppRunning(1, kDataForwardingServerPackage));
    EXPECT_EQ(queries(), expected) << "second +" << second - first;
  }
  EXPECT_EQ(expected, 3);
}

TEST_F(AdbServiceTest, KeepAwakeStopsAtOnce) {
  adb_.answerAll("");
  auto manager = makeManager();
  manager->keepHeadsetAwake(0);
  ASSERT_TRUE(eventually([&] { return countCalls(on("SER1", kBroadcast)) == 1; }));
  manager->keepHeadsetAwake(0);  // stops the first thread, starts another
  ASSERT_TRUE(eventually([&] { return countCalls(on("SER1", kBroadcast)) == 2; }));
  const auto start = std::chrono::steady_clock::now();
  manager->stopWakingUpHeadset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(countCalls(on("SER1", kBroadcast)), 2);
  manager->stopWakingUpHeadset();  // nothing runs: nothing happens
}

TEST_F(AdbServiceTest, UnreachableAdbLogsBothLines) {
  auto manager = makeManager();
  // PATH changes only once the first listing (which reads it) is over.
  ASSERT_FALSE(manager->getDeviceDescriptions().empty());
  setenv("PATH", "/nonexistent-dir", 1);
  manager->installApk(0, "/x.apk");
  EXPECT_TRUE(eventually(
      [&] { return manager->getDataForwardingServerInstalledStatus(0) == DataForwardingServerInstalledStatus::Unknown; }));
  EXPECT_TRUE(logs_.contains("Failed to install apk, adb cannot be reached"));
  manager->refreshDeviceList();
  EXPECT_TRUE(eventually([&] {
    manager->getDeviceDescriptions();
    return logs_.contains("Failed to enumerate devices, adb cannot be reached");
  }));
  // The old list stays.
  EXPECT_EQ(manager->getDeviceDescriptions().size(), 2u);
}

}  // namespace
}  // namespace tessaly::test
