#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "standin_adb.h"

namespace adb_process_handler::test {
namespace {

using namespace std::chrono_literals;

// One listing and the serials expected from it, in order; `name` is printed when the case fails.
struct DevicesCase {
  const char* name;
  std::string text;
  bool headsetsOnly;
  std::vector<std::string> serials;
};

TEST(ParseAdbDevices, Table) {
  const std::string header = "List of devices attached\n";
  const std::vector<DevicesCase> cases = {
      {"header only", "List of devices attached", false, {}},
      {"empty text", "", false, {}},
      {"one device", header + "1WMHH8151A0123       device usb:1-1 product:hollywood model:Lumo_3 device:eureka", false,
       {"1WMHH8151A0123"}},
      {"headset by brand word in any case", header + "2G0YC1ZF\tdevice product:vr model:OMBRIX_Quest", true,
       {"2G0YC1ZF"}},
      {"headset by code name", header + "ABC123 device product:x model:y device:Cormorant", true, {"ABC123"}},
      {"phone filtered out", header + "R58M12345 device product:beyond model:SM_G973F device:beyond1", true, {}},
      {"phone kept without filter", header + "R58M12345 device product:beyond model:SM_G973F", false, {"R58M12345"}},
      {"emulator and network serials never", header + "emulator-5554 device\n192.168.0.5:5555 device\nabc123 device",
       false, {}},
      {"unauthorized and offline reported", header + "AAA111 unauthorized\nBBB222 offline", false, {"AAA111", "BBB222"}},
      {"serial without whitespace after it", header + "CCC333", false, {}},
      {"output order kept with duplicates", "ZZZ1 device\nAAA1 device\nZZZ1 device", false, {"ZZZ1", "AAA1", "ZZZ1"}},
  };
  for (const DevicesCase& c : cases) {
    EXPECT_EQ(AdbProcessHandler::parseAdbDevices(c.text, c.headsetsOnly), c.serials) << c.name;
  }
}

// Members are built in order and destroyed in reverse, so PATH and the answer table are ready
// before the handler exists and are restored after it is gone. PathOnlyHandler keeps an adb
// installed on the machine from being found.
class StandinTest : public ::testing::Test {
 protected:
  StandinAdb adb;
  CapturedLog log;
  std::shared_ptr<AdbProcessHandler> handler = std::make_shared<PathOnlyHandler>();
};

TEST_F(StandinTest, ArgumentsArriveAsOneElementEach) {
  adb.answerAll("ok");
  // Holds spaces, quotes and shell operators. It must not hold a line feed, because the call log
  // keeps one run per line.
  const std::string nasty = "/tmp/my apps/\"Server\" 'v1';$(touch pwned)`id`&&|>x.apk";
  const std::vector<Args> commands = {
      {"-s", "SERIAL 1", "install", nasty},
      {"-s", "S1", "shell", "getprop ro.product.model"},
      {"devices"},
  };
  for (const Args& args : commands) {
    EXPECT_EQ(handler->runAdbCommand(args, true), "ok");
  }
  EXPECT_EQ(adb.argVectors(), commands);
  // A shell that expanded the $(touch pwned) part would have left this file in the working
  // directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(StandinTest, OutputIsTrimmedAndNonZeroExitLogsTheFirstErrorLine) {
  // Whitespace goes from both ends only; the space inside "serial output" stays.
  adb.answer({"a"}, "\r\n  serial output \n\r\n\n");
  // The error text starts with a blank line, so the logged line must be the first one with
  // content.
  adb.answer({"b"}, "partial", 1, 0, "\nerror: device 'X' not found\nmore detail\n");
  EXPECT_EQ(handler->runAdbCommand({"a"}, true), "serial output");
  std::optional<CommandResult> failed = handler->runAdbCommandWithStatus({"b"}, true);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exitCode, 1);
  EXPECT_EQ(failed->output, "partial");
  EXPECT_TRUE(log.contains("error: device 'X' not found"));
  EXPECT_FALSE(log.contains("more detail"));
}

// The table would answer any command, so the empty results can only mean that nothing was run; the
// empty call log confirms it.
TEST_F(StandinTest, NothingRunsWithoutARunningAdbUnlessAllowed) {
  adb.answerAll("List of devices attached\nAAA111 device model:lumo");
  EXPECT_TRUE(handler->getAttachedDeviceSerialIds(false).empty());
  EXPECT_FALSE(handler->runAdbCommand({"devices"}, false).has_value());
  EXPECT_TRUE(adb.calls().empty());
}

TEST_F(StandinTest, AttachedSerialsAreSortedAndUniqueWhileAdbRuns) {
  // A long-running stand-in is an adb process that the handler finds in /proc.
  adb.answer({"wait"}, "", 0, 3000);
  // ZZZ1 appears twice and out of order, and PHONE1 has no headset word, so the expected set shows
  // sorting, merging and filtering at once.
  adb.answer({"devices", "-l"}, "List of devices attached\nZZZ1 device model:Lumo\nAAA1 device model:lumo\nZZZ1 device "
                                 "model:lumo\nPHONE1 device model:pixel");
  // runAdbCommand blocks until its child ends, so the long run needs a thread of its own.
  std::thread waiter([&] { handler->runAdbCommand({"wait"}, true); });
  fs::path running;
  // Gives the child about 2 seconds (200 tries, 10 ms apart) to show up in /proc, less than the 3
  // seconds it lives.
  for (int i = 0; i < 200 && running.empty(); ++i) {
    running = handler->isAdbServerRunning();
    if (running.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(running.filename(), "adb");
  // This call does not allow a start, so it gives serials only while the waiting child is still
  // running.
  EXPECT_EQ(handler->getAttachedDeviceSerialIds(true), (std::set<std::string>{"AAA1", "ZZZ1"}));
  // The thread uses `handler` by reference and must end before the fixture is destroyed.
  waiter.join();
}

TEST_F(StandinTest, ATimedOutChildIsKilledAndGivesNoValue) {
  adb.answer({"hang"}, "late", 0, 20000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(handler->runAdbCommand({"hang"}, true, 300ms).has_value());
  // The bound lies between the 300 ms limit and the child's 20 s delay: roomy for a slow machine,
  // yet missed if the run waited for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(log.contains("timed out"));
  // The killed child no longer runs.
  std::this_thread::sleep_for(100ms);
  // Holds only if the child was also reaped and has left /proc.
  EXPECT_TRUE(handler->isAdbServerRunning().empty());
}

TEST_F(StandinTest, ServerStartAndKill) {
  adb.answer({"start-server"}, "");
  adb.answer({"kill-server"}, "");
  // Empty output is still a value, so a silent start counts as success.
  EXPECT_TRUE(handler->startAdbServer());
  // No adb runs, so kill-server is not run and success means none remains.
  EXPECT_TRUE(handler->killAdbServer());
  // The table has an answer for kill-server, so its absence here shows that the command was not
  // run.
  EXPECT_EQ(adb.argVectors(), (std::vector<Args>{{"start-server"}}));
}

TEST(GuessAdbPath, CandidatesFromPath) {
  const fs::path dir = fs::temp_directory_path() / ("guess_adb_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // "isdir/adb" makes a directory with the searched name, and "locked" becomes a folder that can't
  // be entered.
  for (const char* sub : {"a", "b", "notexec", "isdir/adb", "locked/inner"}) fs::create_directories(dir / sub);
  auto makeFile = [&](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  makeFile(dir / "a" / "adb", fs::perms::owner_all);
  makeFile(dir / "b" / "adb", fs::perms::owner_all);
  makeFile(dir / "notexec" / "adb", fs::perms::owner_read);
  fs::permissions(dir / "locked", fs::perms::none);
  const char* old = std::getenv("PATH");
  // Copied because the pointer from getenv may not stay valid once setenv changes the variable.
  const std::string oldPath = old ? old : "";
  struct Case {
    std::string path;
    fs::path expected;
  };
  const std::string d = dir.string();
  // An empty `expected` means that no adb may be found. The third case shows that empty and
  // relative pieces are passed over, and the fourth that unusable candidates do not stop the
  // search before "/a".
  const std::vector<Case> cases = {
      {d + "/a:" + d + "/b", dir / "a" / "adb"},
      {d + "/b", dir / "b" / "adb"},
      {"::a:relative/b:" + d + "/b", dir / "b" / "adb"},
      {d + "/notexec:" + d + "/isdir:" + d + "/locked/inner:" + d + "/a", dir / "a" / "adb"},
      {d + "/notexec", fs::path()},
      {"", fs::path()},
  };
  PathOnlyHandler handler;
  for (const Case& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    // Starts from a wrong value to prove that a failed search clears it.
    fs::path found = "/stale";
    EXPECT_EQ(handler.guessAdbPath(found), !c.expected.empty()) << c.path;
    EXPECT_EQ(found, c.expected) << c.path;
  }
  setenv("PATH", oldPath.c_str(), 1);
  // The owner needs access again before remove_all can empty the folder.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  fs::remove_all(dir);
}

TEST(GuessAdbPath, NoAdbAnywhereGivesNoValue) {
  const char* old = std::getenv("PATH");
  const std::string oldPath = old ? old : "";
  setenv("PATH", "/nonexistent-dir", 1);
  PathOnlyHandler handler;
  // Allowing a start is not enough: with no running adb and no candidate there is nothing to
  // execute, so no value comes back.
  EXPECT_FALSE(handler.runAdbCommand({"devices"}, true).has_value());
  setenv("PATH", oldPath.c_str(), 1);
}

// Debian's adb with no device attached, on a server port and home of its own.
TEST(ActiveAdbPath, AScriptNamedAdbIsNotTakenForARunningAdb) {
  const fs::path dir = fs::temp_directory_path() / ("adb_script_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "adb";
  // The temporary stream closes at the end of the statement; Linux refuses to execute a file still
  // open for writing.
  std::ofstream(script) << "#!/bin/sh\nsleep 30\n";
  fs::permissions(script, fs::perms::owner_all);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(script.c_str(), "adb", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the forked copy without running the test program's
    // exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  // The process shows the name "adb" once the script runs.
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  std::string name;
  // Until execl takes effect the child still carries the test program's name, so this waits up to
  // about 5 seconds for the change.
  for (int i = 0; i < 500 && name != "adb"; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(comm);
    std::getline(in, name);
  }
  EXPECT_EQ(name, "adb");
  PathOnlyHandler handler;
  fs::path found;
  // Another adb may really run on this machine; the script's shell never counts.
  if (handler.getActiveAdbPath(found)) {
    EXPECT_EQ(found.filename(), "adb") << found;
  }
  kill(pid, SIGKILL);
  // Reaps the killed child, which would otherwise stay in /proc as a zombie.
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}

TEST(RealAdb, NoDeviceListsNothingAndAnAbsentSerialFailsWithinItsLimit) {
  const fs::path debianAdb = "/usr/lib/android-sdk/platform-tools/adb";
  if (!fs::exists(debianAdb)) GTEST_SKIP() << "Debian's adb is not installed";
  const fs::path home = fs::temp_directory_path() / ("real_adb_home_" + std::to_string(::getpid()));
  fs::create_directories(home);
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  // A port between 15037 and 16036, for example 15279 for pid 4242, keeps this server apart from
  // one on adb's default port 5037, so the kill-server below does not stop a server in use.
  setenv("ANDROID_ADB_SERVER_PORT", std::to_string(15037 + ::getpid() % 1000).c_str(), 1);
  CapturedLog log;
  auto handler = AdbProcessHandler::create();
  std::optional<std::string> devices = handler->runAdbCommand({"devices"}, true);
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(AdbProcessHandler::parseAdbDevices(*devices, false).empty()) << *devices;
  const auto start = std::chrono::steady_clock::now();
  std::optional<CommandResult> absent =
      handler->runAdbCommandWithStatus({"-s", "ABSENT0000", "shell", "getprop ro.product.model"}, true);
  // Allows 2 seconds beyond the command limit for starting and stopping the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCommandTimeout + 2s);
  // No value is accepted as well, since the run may have hit its time limit; a finished run must
  // report failure.
  if (absent) {
    EXPECT_NE(absent->exitCode, 0);
    EXPECT_TRUE(log.contains("ABSENT0000") || log.contains("not found")) << ::testing::PrintToString(log.lines());
  }
  // Must come before the port variable is unset, or it would address the default server, and
  // before the home folder of the running server is removed.
  handler->runAdbCommand({"kill-server"}, true);
  unsetenv("ANDROID_ADB_SERVER_PORT");
  setenv("HOME", savedHome.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
}  // namespace adb_process_handler::test
