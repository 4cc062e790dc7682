/*
 * Checks PlatformUtils on Linux against the real system: programs are run, the environment is
 * changed and libraries are loaded. Commands report through the log, so many tests hold a
 * StderrCapture, either to check the line or to keep it out of the test output. The environment
 * belongs to the whole process, so tests that change a variable put it back or remove it at their
 * end. Only opening a folder is tested with a subclass that records the command.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim_platform_utils.h"
#include "platform/sim_platform_utils_linux.h"
#include "test_support.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

PlatformUtils* platform() { return PlatformUtils::getInstance(); }

TEST(PlatformUtils, RunsAProgramAndCapturesItsOutput) {
  // Output is appended to what the string already holds, hence the text put there first.
  std::string output = "kept:";
  test::StderrCapture capture;
  EXPECT_EQ(platform()->executeCommand("echo", {"hello"}, &output), 0);
  const std::string err = capture.take();
  EXPECT_EQ(output, "kept:hello\n");
  EXPECT_NE(err.find("[I]"), std::string::npos);
  EXPECT_NE(err.find("Executed command \"echo hello\" with result 0"), std::string::npos) << err;
}

TEST(PlatformUtils, ExitStatusIsTheWaitStatus) {
  test::StderrCapture capture;
  // The result is the wait status, with the exit code in its second byte: 1 becomes 256, and 127,
  // the usual code for a program not found, becomes 32512. Compare it with 0, not with a plain
  // exit code.
  EXPECT_EQ(platform()->executeCommand("false", {}, nullptr), 256);
  EXPECT_EQ(platform()->executeCommand("no-such-program-tessaly", {"x"}, nullptr), 127 * 256);
  const std::string err = capture.take();
  EXPECT_NE(err.find("[E]"), std::string::npos);
  EXPECT_NE(err.find("Executed command \"false\" with result 256"), std::string::npos) << err;
  EXPECT_NE(err.find("Executed command \"no-such-program-tessaly x\" with result 32512"), std::string::npos) << err;
}

TEST(PlatformUtils, ArgumentsReachTheProgramVerbatim) {
  // No shell: quotes, variables and command substitutions stay text.
  const std::vector<std::string> arguments = {"a b", "$HOME", "`id`", "$(id)", "\"q\"", "x;y", "http://h/p?a=1&b=2"};
  std::string output;
  test::StderrCapture capture;
  // printf gets seven %s and one argument for each, so a split or expanded argument would show in
  // the output.
  ASSERT_EQ(platform()->executeCommand("printf", {"%s|%s|%s|%s|%s|%s|%s\n", arguments[0], arguments[1], arguments[2],
                                                  arguments[3], arguments[4], arguments[5], arguments[6]},
                                       &output),
            0);
  EXPECT_EQ(output, "a b|$HOME|`id`|$(id)|\"q\"|x;y|http://h/p?a=1&b=2\n");
}

TEST(PlatformUtils, LongOutputArrivesWhole) {
  std::string output;
  // The first line alone is 5000 characters and the last has no line end; neither its length nor
  // the missing line feed may lose text.
  const std::string line(5000, 'w');
  test::StderrCapture capture;
  ASSERT_EQ(platform()->executeCommand("printf", {"%s\n%s", line, "tail"}, &output), 0);
  EXPECT_EQ(output, line + "\ntail");
}

TEST(PlatformUtils, LoggedInUserHasNoLineFeed) {
  test::StderrCapture capture;
  const std::string user = platform()->getLoggedInUser();
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(user.find('\n'), std::string::npos);
}

TEST(PlatformUtils, FoldersFollowTheEnvironment) {
  // Copied before HOME is changed, as setenv may invalidate the pointer getenv returned; the
  // restore at the end needs it. The first check also counts on XDG_DATA_HOME being unset.
  const std::string home = getenv("HOME");
  EXPECT_EQ(platform()->getAppDataFolder(), fs::path(home) / ".local/share");

  setenv("XDG_DATA_HOME", "/data/xdg", 1);
  EXPECT_EQ(platform()->getAppDataFolder(), fs::path("/data/xdg"));
  // The XDG rules want an absolute path, so a relative one is ignored and the folder under HOME is
  // used.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(platform()->getAppDataFolder(), fs::path(home) / ".local/share");
  unsetenv("XDG_DATA_HOME");

  setenv("HOME", "/Users/a/", 1);
  EXPECT_EQ(platform()->getAppDataFolder().lexically_normal(), fs::path("/Users/a/.local/share"));
  EXPECT_EQ(platform()->getCrashLogsFolder().lexically_normal(),
            fs::path("/Users/a/.local/state/Ombrix/Tessaly/DiagnosticReports"));
  unsetenv("HOME");
  // Without HOME the answer is an empty path rather than a folder relative to the working
  // directory.
  EXPECT_EQ(platform()->getAppDataFolder(), fs::path());
  EXPECT_EQ(platform()->getCrashLogsFolder(), fs::path());
  setenv("HOME", home.c_str(), 1);
}

TEST(PlatformUtils, LibraryAndPluginPaths) {
  const fs::path library = platform()->currentDynamicLibraryPath();
  EXPECT_TRUE(fs::exists(library)) << library;
  // Plugin paths start from the folder of the library itself, not from the working directory.
  EXPECT_EQ(platform()->pluginDynamicLibraryPath("foo"), library.parent_path() / "plugins/foo/bin/foo.so");
  EXPECT_EQ(platform()->pluginRootFolderPath("foo"), library.parent_path() / "plugins/foo");
}

TEST(PlatformUtils, EnvironmentVariablesAsWideText) {
  unsetenv("TESSALY_TEST_VARIABLE");
  EXPECT_EQ(platform()->getEnvironmentVariable(L"TESSALY_TEST_VARIABLE"), L"");
  setenv("TESSALY_TEST_VARIABLE", "", 1);
  EXPECT_EQ(platform()->getEnvironmentVariable(L"TESSALY_TEST_VARIABLE"), L"");
  // The value is decoded as UTF-8: two bytes become the accented letter and four become a single
  // wchar_t, which is 32 bits wide on Linux. The byte 0xff never occurs in UTF-8, so the next
  // value throws.
  setenv("TESSALY_TEST_VARIABLE", "caf\xc3\xa9 \xf0\x9f\x98\x80", 1);
  EXPECT_EQ(platform()->getEnvironmentVariable(L"TESSALY_TEST_VARIABLE"), L"caf\u00e9 \U0001F600");
  setenv("TESSALY_TEST_VARIABLE", "\xff", 1);
  EXPECT_THROW(platform()->getEnvironmentVariable(L"TESSALY_TEST_VARIABLE"), std::range_error);
  unsetenv("TESSALY_TEST_VARIABLE");
}

TEST(PlatformUtils, TheProcessAndItsEnvironmentAreAnswered) {
  test::StderrCapture capture;
  // The program and its arguments as the process was started (gtest keeps them unchanged).
  const std::vector<std::string>& argv = testing::internal::GetArgvs();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(platform()->getApplicationName(), fs::path(argv[0]).filename().string());
  EXPECT_EQ(platform()->getCommandlineArgs(), argv);

  unsetenv("TESSALY_TEST_VARIABLE");
  EXPECT_EQ(platform()->getEnvironmentVariableA("TESSALY_TEST_VARIABLE"), "");
  // This variant does not decode, so even 0xff, which makes the wide one throw, comes back
  // unchanged.
  setenv("TESSALY_TEST_VARIABLE", "caf\xc3\xa9 \xff", 1);
  EXPECT_EQ(platform()->getEnvironmentVariableA("TESSALY_TEST_VARIABLE"), "caf\xc3\xa9 \xff") << "bytes as they are";
  unsetenv("TESSALY_TEST_VARIABLE");
  EXPECT_EQ(capture.take().find("not implemented"), std::string::npos);
}

TEST(PlatformUtils, OpenDirectoryHandsThePathToTheDesktop) {
  // The program run is recorded instead of started.
  struct Recording : PlatformUtilsLinux {
    std::int32_t executeCommand(const std::string& command, const std::vector<std::string>& arguments,
                                std::string* output) const override {
      commands.push_back(command);
      for (const auto& argument : arguments) commands.push_back(argument);
      EXPECT_EQ(output, nullptr);
      return status;
    }
    // Mutable because the overridden executeCommand is const.
    mutable std::vector<std::string> commands;
    std::int32_t status = 0;
  };
  Recording recording;
  // The semicolon and $(id) stay inside one argument, without added quotes.
  EXPECT_TRUE(recording.openDirectory("/tmp/a folder; $(id)"));
  EXPECT_EQ(recording.commands, (std::vector<std::string>{"xdg-open", "/tmp/a folder; $(id)"}));
  recording.status = 4 * 256;
  EXPECT_FALSE(recording.openDirectory("/tmp"));
}

TEST(PlatformUtils, SleepForWaitsAtLeastTheDuration) {
  auto start = std::chrono::steady_clock::now();
  platform()->sleepFor(0);
  platform()->sleepFor(-5);
  // No sleep at all: a negative duration taken as unsigned would sleep for ages;
  // the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  start = std::chrono::steady_clock::now();
  // The duration is in nanoseconds: 8000000 is 8 ms. Only a lower bound is checked, since a sleep
  // may last longer.
  platform()->sleepFor(8000000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8));
}

TEST(PlatformUtils, DynamicLibraries) {
  test::StderrCapture capture;
  EXPECT_EQ(platform()->openDynamicLibrary("/no/such/library.so"), nullptr);
  // The process already has the C library loaded, so closing this handle drops a reference and
  // unloads nothing.
  void* libc = platform()->openDynamicLibrary("libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(platform()->getDynamicLibrarySymbolAddress(libc, "getenv"), nullptr);
  EXPECT_EQ(platform()->getDynamicLibrarySymbolAddress(libc, "tessaly_no_such_symbol"), nullptr);
  platform()->closeDynamicLibrary(libc);
  const std::string err = capture.take();
  EXPECT_NE(err.find("[PlatformUtils::openDynamicLibrary] Unable to open library /no/such/library.so: error "),
            std::string::npos);
  EXPECT_NE(err.find("[PlatformUtils::getDynamicLibrarySymbolAddress] Unable to load symbol tessaly_no_such_symbol, error "),
            std::string::npos);
}

TEST(PlatformUtils, Exists) {
  test::TempDir dir;
  test::writeFile(dir / "file", "x");
  EXPECT_TRUE(platform()->exists((dir / "file").string()));
  EXPECT_FALSE(platform()->exists((dir / "missing").string()));
  // The parent here is a file, not a folder; the answer must be a plain false, not an exception.
  EXPECT_FALSE(platform()->exists((dir / "file/child").string()));
}

}  // namespace
}  // namespace tessaly
