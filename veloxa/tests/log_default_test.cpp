// The default logging set-up with file descriptor 2 captured: what the
// statements of this file write to standard error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veloxa/logging/LogCategory.h>
#include <veloxa/logging/LogHandler.h>
#include <veloxa/logging/Logger.h>
#include <veloxa/logging/LoggerDB.h>
#include <veloxa/logging/RateLimiter.h>
#include <veloxa/logging/xlog.h>

namespace veloxa {
namespace {

// Runs fn with descriptor 2 pointing at a temporary file; answers what was
// written there.
std::string captureStderr(const std::function<void()>& fn) {
  // mkstemp writes the chosen name into this array, so it cannot be a string constant.
  char path[] = "/tmp/veloxa_stderr_XXXXXX";
  int fd = ::mkstemp(path);
  // Keeps the real standard error reachable while descriptor 2 points at the file, so it can be
  // put back after fn.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Resumes one character after each match, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(DefaultLogging, InfoLinesReachStderrAndDebugLinesDoNot) {
  int infoLine = 0;
  std::string out = captureStderr([&] {
    XLOG(DBG, "hidden debug");
    // The INFO statement must stay on the line directly below, or the expected line number no
    // longer matches.
    infoLine = __LINE__ + 1;
    XLOG(INFO, "visible ", 42) << " and streamed";
    XLOGF(WARN, "formatted {:>4}|", 7);
  });
  EXPECT_EQ(countOf(out, "hidden debug"), 0) << out;
  // The pattern must match the whole output, so it also proves that nothing else was written. The
  // streamed text joins the same line, and {:>4} pads 7 to four columns.
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "I[0-9]{4} [0-9:.]{15} +[0-9]+ log_default_test.cpp:" +
                       std::to_string(infoLine) +
                       "\\] visible 42 and streamed\nW.* formatted    7\\|\n"));

  auto& db = LoggerDB::get();
  auto handlers = db.getCategory("")->getHandlers();
  ASSERT_EQ(handlers.size(), 1u);
  // With async off, a line is written before the statement returns, while descriptor 2 is still
  // redirected.
  EXPECT_EQ(handlers[0]->getConfig(),
            LogHandlerConfig("stream", {{"stream", "stderr"}, {"async", "false"}}));
  EXPECT_EQ(db.getCategory("")->getLevel(), LogLevel::INFO);
}

TEST(DefaultLogging, LevelChangesReachTheFileCacheWithoutTheDatabase) {
  // Runs a log statement in this file before the change, so the later ones show that an already
  // used category follows it.
  std::string out = captureStderr([] { XLOG(INFO, "first load"); });
  EXPECT_EQ(countOf(out, "first load"), 1);
  LogCategory* fileCategory = LoggerDB::get().getCategory(__FILE__);
  LogCategory* parent = fileCategory->getParent();
  ASSERT_NE(parent, nullptr);
  // Changes the parent and not the file's own category, so the new level has to travel down to
  // reach the statements below.
  parent->setLevel(LogLevel::ERR, false);
  out = captureStderr([] {
    XLOG(WARN, "now disabled");
    XLOG(ERR, "still enabled");
  });
  // Puts INFO back, because later tests in this file expect INFO lines to appear.
  parent->setLevel(LogLevel::INFO, true);
  EXPECT_EQ(countOf(out, "now disabled"), 0) << out;
  EXPECT_EQ(countOf(out, "still enabled"), 1) << out;
}

TEST(DefaultLogging, ExplicitCategoryLogger) {
  // Statements through this logger go to the named category, not to the one derived from the file
  // name.
  Logger logger("net.http");
  std::string out = captureStderr([&] {
    VLOG_TO(logger, INFO, "to a category");
    VLOG_TO(logger, DBG, "not this one");
  });
  EXPECT_EQ(countOf(out, "to a category"), 1) << out;
  EXPECT_EQ(countOf(out, "not this one"), 0) << out;
}

TEST(DefaultLogging, RateLimiterLetsTenLinesThroughPerWindow) {
  logging::IntervalRateLimiter limiter(10, std::chrono::seconds(5));
  std::string out = captureStderr([&] {
    for (int i = 0; i < 25; ++i) {
      if (limiter.check()) XLOG(INFO, "limited line ", i);
    }
  });
  EXPECT_EQ(countOf(out, "limited line "), 10) << out;
  EXPECT_EQ(countOf(out, "limited line 9\n"), 1);
}

// Runs fn in a forked child with descriptor 2 captured; answers the output
// and whether the child died of SIGABRT.
std::pair<std::string, bool> inAbortingChild(const std::function<void()>& fn) {
  bool aborted = false;
  std::string out = captureStderr([&] {
    // Forked while descriptor 2 is redirected, so the child inherits it and its output lands in
    // the captured file.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Expected not to return. If it does, the child exits with 0 and is reported as not aborted.
      fn();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The signal number means something only if a signal ended the child, so that is tested first.
    aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
  });
  return {out, aborted};
}

// The handlers are removed in the child alone, so the parent keeps its logging set-up for later
// tests.
TEST(DefaultLogging, FatalMessageWithoutHandlersWritesItsOwnLineAndAborts) {
  // Counts three lines down to the FATAL statement, so nothing may be inserted between here and
  // there.
  const int line = __LINE__ + 3;
  auto result = inAbortingChild([] {
    LoggerDB::get().cleanupHandlers();
    XLOG(FATAL, "out of ", "luck");
  });
  EXPECT_TRUE(result.second);
  // Compares the complete output: the fallback line carries the full __FILE__ path and none of the
  // usual time or thread fields.
  EXPECT_EQ(result.first,
            std::string("FATAL:") + __FILE__ + ":" + std::to_string(line) + ": out of luck\n");
}

TEST(DefaultLogging, FatalMessageWithHandlersFlushesThemAndAborts) {
  auto result = inAbortingChild([] { XLOG(FATAL) << "handled fatal"; });
  EXPECT_TRUE(result.second);
  EXPECT_THAT(result.first, ::testing::StartsWith("F"));
  EXPECT_EQ(countOf(result.first, "handled fatal\n"), 1) << result.first;
  // The fallback line must not appear as well, or the message would be reported twice.
  EXPECT_EQ(countOf(result.first, "FATAL:"), 0) << result.first;
}

}  // namespace
}  // namespace veloxa
