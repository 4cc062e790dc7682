/*
 * Tests the logging libraries in two ways. Behaviour that depends on environment variables, output
 * streams or aborting is checked by running a probe program in a child process, because levels and
 * the no-sink warning are settled once per process. Name parsing, the revision snippet and the
 * sink chain are checked directly in the test process, where the chain test must empty the shared
 * configuration again.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "logging/broker/log_broker.h"
#include "logging/frontend/log_channel.h"

namespace {

using pindle::logging::nameToLevel;

struct ProbeResult {
  std::string out;
  std::string err;
  // Wait status as pclose returns it, to be read with the W... macros, not a plain exit code.
  int status = 0;
};

// Runs the probe program with the given environment prefix and arguments,
// capturing standard output and standard error separately.
ProbeResult runProbe(const std::string& env, const std::string& args) {
  char errPath[] = "/tmp/pindle_probe_err_XXXXXX";
  int fd = mkstemp(errPath);
  // Only the file's name is needed from here on: the shell reopens it for the redirection.
  close(fd);
  // Both variables are unset before the caller's settings apply, so values inherited from the
  // test's own environment cannot change the outcome.
  std::string cmd = "env -u XRLOG_DEFAULT_LEVEL -u XRLOG_DEBUG " + env + " " + PROBE_PATH + " " + args + " 2>" + errPath;
  ProbeResult result;
  FILE* pipe = popen(cmd.c_str(), "r");
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), pipe) != nullptr) {
    result.out += buf.data();
  }
  // pclose waits for the child to end, so the error file is complete before it is read below.
  result.status = pclose(pipe);
  FILE* errFile = fopen(errPath, "r");
  while (fgets(buf.data(), buf.size(), errFile) != nullptr) {
    result.err += buf.data();
  }
  fclose(errFile);
  unlink(errPath);
  return result;
}

// "information" fails because it is longer than "Info": the text may shorten a name but not extend
// it. "d" yields 0 because Disabled comes before Debug in the table.
TEST(NameToLevel, AbbreviationsMatchIgnoringCase) {
  struct Case {
    const char* text;
    pindle::logging::Level level;
  } cases[] = {
      {"INFO", 3}, {"inf", 3}, {"i", 3}, {"information", 15}, {"", 15}, {"d", 0},  {"de", 4},
      {"w", 2},    {"Trace", 5}, {"ERR", 1}, {"verbose", 15},  {"Disabledx", 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameToLevel(c.text), c.level) << c.text;
  }
}

// The raw mode skips the channel's level check, so even levels 4 and 5 and values outside the
// named range reach the fallback printer.
TEST(Fallback, PrintsChannelLevelAndText) {
  struct Case {
    const char* level;
    const char* expected;
  } cases[] = {
      {"3", "[DiskFile][INFO]: started\n"},  {"0", "[DiskFile][ERROR]: started\n"},
      {"1", "[DiskFile][ERROR]: started\n"}, {"2", "[DiskFile][WARNING]: started\n"},
      {"4", "[DiskFile][DEBUG]: started\n"}, {"5", "[DiskFile][TRACE]: started\n"},
      {"6", "[DiskFile][???]: started\n"},   {"4294967295", "[DiskFile][???]: started\n"},
  };
  for (const auto& c : cases) {
    auto r = runProbe("", std::string("raw ") + c.level + " started");
    EXPECT_EQ(r.out, c.expected) << c.level;
    EXPECT_EQ(r.err, "");
  }
}

// Three messages pass at the default level, yet the warning is expected once. The variable must be
// exactly "1"; "01" does not count.
TEST(Fallback, NoSinkWarningOnlyForDebugOne) {
  auto on = runProbe("XRLOG_DEBUG=1", "");
  EXPECT_EQ(on.err, "XRLOG WARNING: No log sinks configured, using default fallback!\n");
  for (const char* value : {"true", "01", "0"}) {
    auto off = runProbe(std::string("XRLOG_DEBUG=") + value, "");
    EXPECT_EQ(off.err, "") << value;
  }
}

// With no variable set the level is 3, so the debug (4) and trace (5) lines are filtered out
// before they reach the broker.
TEST(DefaultLevel, InfoPassesErrorWarningInfo) {
  auto r = runProbe("", "");
  EXPECT_EQ(r.out, "[Probe][ERROR]: error 1\n[Probe][WARNING]: warning 2\n[Probe][INFO]: info 3\n");
}

// The "Using" line comes first because the probe's channel registers before main runs, and it
// repeats the value as it was spelled. "e" lowers the level to 1, which leaves the error line
// alone.
TEST(DefaultLevel, EnvironmentRaisesChannelLevel) {
  for (const char* value : {"debug", "DEB"}) {
    auto r = runProbe(std::string("XRLOG_DEFAULT_LEVEL=") + value, "");
    EXPECT_EQ(r.out, std::string("Using XRLOG_DEFAULT_LEVEL=") + value +
                         "\n[Probe][ERROR]: error 1\n[Probe][WARNING]: warning 2\n[Probe][INFO]: info 3\n"
                         "[Probe][DEBUG]: debug 4\n");
  }
  auto quiet = runProbe("XRLOG_DEFAULT_LEVEL=e", "");
  EXPECT_EQ(quiet.out, "Using XRLOG_DEFAULT_LEVEL=e\n[Probe][ERROR]: error 1\n");
}

TEST(DefaultLevel, UnknownNameIgnoredSilently) {
  auto r = runProbe("XRLOG_DEFAULT_LEVEL=verbose", "");
  EXPECT_EQ(r.out, "[Probe][ERROR]: error 1\n[Probe][WARNING]: warning 2\n[Probe][INFO]: info 3\n");
}

// The probe gets one argument, so argc is 2 and its check on argc > 5 fails.
TEST(Fatal, FailedCheckWritesOneLineAndAborts) {
  auto r = runProbe("", "fatal");
  // Depending on the shell, the abort shows up as a signal or as a non-zero exit code, so either
  // is accepted.
  ASSERT_TRUE(WIFSIGNALED(r.status) || WEXITSTATUS(r.status) != 0);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(r.err.rfind("[FATAL]: [", 0), 0u) << r.err;
  // The first line is the whole message; the shell may report the abort after it.
  std::string firstLine = r.err.substr(0, r.err.find('\n'));
  EXPECT_NE(firstLine.find("tests/logging_probe.cpp:"), std::string::npos) << firstLine;
  EXPECT_TRUE(firstLine.ends_with("Check 'argc > 5' failed: need 5 arguments")) << firstLine;
}

TEST(Snippet, EighteenCharactersInBrackets) {
  // The length is passed explicitly because the snippet has no terminator.
  std::string snippet(pindle::logging::detail::ShortRevisionSnippet::getSnippet(), 18);
  EXPECT_EQ(snippet.front(), '[');
  EXPECT_EQ(snippet.substr(16), "] ");
}

// Counts its calls through the user data and reports failure (0) on the first call, success (1) on
// later ones.
int32_t countingSink(pindle::logging::Level, const char*, std::size_t, const char*, std::size_t, void* user) {
  ++*static_cast<int*>(user);
  return *static_cast<int*>(user) == 1 ? 0 : 1;
}

// The first sink fails and the second succeeds: the result must stay false, and a count of 2
// proves that the failure did not cut the walk short.
TEST(Broker, EverySinkIsCalledAndOneFailureClearsResult) {
  auto& config = pindle::logging::getLogBrokerConfig();
  int calls = 0;
  auto* first = new pindle::logging::LogSinkNode;
  first->callback = countingSink;
  first->userData = &calls;
  auto* second = new pindle::logging::LogSinkNode;
  second->callback = countingSink;
  second->userData = &calls;
  first->next.store(second);
  config.firstSink.store(first);
  EXPECT_FALSE(pindle::logging::log(3, "c", 1, "t", 1));
  EXPECT_EQ(calls, 2);
  // Unhooks the chain before freeing it, so the configuration keeps no pointer to dead nodes or to
  // the local counter. Deleting the first node also deletes the second.
  delete config.firstSink.exchange(nullptr);
}

}  // namespace
