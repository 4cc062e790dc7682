// Error records and results: their log lines, read from a child process.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <toolcraft/deskmetrics/core/Error.h>

#include "TestSupport.h"

using telemetry_test::countContaining;
using telemetry_test::runInChild;

namespace {

RetValue<int> answer() { return 42; }
// Constructing the Error already writes its log line, so each call logs once even when the result
// is checked properly.
RetSuccess<> failure() { return std::make_shared<const Error>(Error::FileSystem, "went wrong", "here.cpp", 5); }

// The logged text starts with the details, or with "Error code" when they are empty. A message
// equal to the details is not repeated, while the third case's differing message follows the code.
TEST(ErrorRecord, EveryErrorLogsItselfOnUmzError) {
  struct Case {
    std::string message, details, expected;
  } cases[] = {
      {"Failed to remove file /tmp/p", "Failed to remove file /tmp/p",
       "src.cpp(369) : Failed to remove file /tmp/p (1971010)"},
      {"message", "", "src.cpp(369) : Error code (1971010)"},
      {"OQX went wrong", "details", "src.cpp(369) : details (1971010) OQX went wrong"},
  };
  for (const auto& c : cases) {
    auto child = runInChild([&] {
      Error e(Error::FileRemove, c.message, c.details, "src.cpp", 369);
      // This check runs in the child, so a mismatch reaches the parent as exit code 3.
      if (e.errorMessage() != c.message || e.code() != 1971010) std::exit(3);
    });
    ASSERT_EQ(child.exitCode, 0);
    auto lines = child.lines();
    ASSERT_EQ(lines.size(), 1u) << child.stderrText;
    EXPECT_NE(lines[0].find(" {!ERROR!} [UMZ ERROR] " + c.expected), std::string::npos) << lines[0];
    // The search above finds the text anywhere; this comparison also proves that nothing follows
    // it on the line.
    EXPECT_EQ(lines[0].substr(lines[0].size() - c.expected.size()), c.expected);
  }
}

TEST(ErrorRecord, FormatError) {
  auto child = runInChild([] {
    Error e(Error::FileSystem, "m", "/x/y.cpp", 1);
    // The argument takes the place of the record's own message "m", and an empty one falls back to
    // "Error code".
    if (e.formatError("D") != "D (1971039)" || e.formatError("") != "Error code (1971039)") std::exit(3);
  });
  EXPECT_EQ(child.exitCode, 0);
}

TEST(ResultRecord, UncheckedResultLogsOneFatalLineAndGoesOn) {
  auto child = runInChild([] {
    { auto r = answer(); }
    // The inner block has ended, so r was destroyed unchecked before this prints. Getting here
    // shows that the fatal report does not end the process.
    fprintf(stderr, "still running\n");
  });
  EXPECT_EQ(child.exitCode, 0);
  auto lines = child.lines();
  ASSERT_EQ(lines.size(), 2u) << child.stderrText;
  // The log line is written by the worker thread, so it may come second.
  const std::regex fatal(
      R"( \{!ERROR!\} \[UMZ ERROR\] Fatal Error at \S+:\d+ - handled\. RetVal was not checked before getting destroyed$)");
  EXPECT_TRUE(std::regex_search(lines[0], fatal) || std::regex_search(lines[1], fatal)) << child.stderrText;
  EXPECT_EQ(countContaining(lines, "still running"), 1);
}

TEST(ResultRecord, CheckedResultsLogNothing) {
  auto child = runInChild([] {
    auto ok = answer();
    // success() has to come first because it marks the result as checked; get() before it would
    // log a misuse line.
    if (!ok.success() || ok.get() != 42 || *ok != 42) std::exit(3);
    auto bad = failure();
    if (bad.success() || !bad.error() || bad.error()->code() != 1971039) std::exit(4);
  });
  EXPECT_EQ(child.exitCode, 0);
  // Only the error's own line.
  auto lines = child.lines();
  ASSERT_EQ(lines.size(), 1u) << child.stderrText;
  EXPECT_NE(lines[0].find("here.cpp(5) : went wrong (1971039)"), std::string::npos);
}

TEST(ResultRecord, MisuseIsLoggedButAnswered) {
  auto child = runInChild([] {
    auto r = answer();
    int v = r.get();  // before the check
    if (v != 42) std::exit(3);
    // This late check still marks r as handled, so its destruction adds no "RetVal was not
    // checked" line, as the last count confirms.
    if (!r.success()) std::exit(4);
    // Asking a successful result for its error logs one line and yields null.
    if (r.error() != nullptr) std::exit(5);  // success: no error to give
  });
  EXPECT_EQ(child.exitCode, 0);
  auto lines = child.lines();
  EXPECT_EQ(countContaining(lines, " - this->handled. this->handled"), 1) << child.stderrText;
  EXPECT_EQ(countContaining(lines, " - errorVal != nullptr. Error must not be nullptr"), 1) << child.stderrText;
  EXPECT_EQ(countContaining(lines, "RetVal was not checked"), 0);
}

TEST(FatalPath, LogFatalLogsAndReturnsFatalErrorThrows) {
  auto child = runInChild([] {
    // This call logs and returns, so the throwing variant below runs in the same child.
    umzLogFatal("x > 0", "x must be positive", "/src/a.cpp", 12);
    try {
      umzFatalErrorImpl("baseDataDir.success()", "cannot go on", "/src/b.cpp", 34);
    } catch (const umz_exception& e) {
      // The exception text puts the message first and the condition in brackets, whereas the log
      // line puts the condition first.
      if (std::string(e.what()) != "/src/b.cpp:34: cannot go on (baseDataDir.success())") std::exit(3);
      std::exit(0);
    }
    // Exit code 4 means that umzFatalErrorImpl returned instead of throwing.
    std::exit(4);
  });
  EXPECT_EQ(child.exitCode, 0);
  auto lines = child.lines();
  // One line comes from each call, so the throwing variant logs as well, even though its exception
  // is caught.
  ASSERT_EQ(lines.size(), 2u) << child.stderrText;
  EXPECT_NE(lines[0].find("[UMZ ERROR] Fatal Error at /src/a.cpp:12 - x > 0. x must be positive"), std::string::npos);
  EXPECT_NE(lines[1].find("[UMZ ERROR] Fatal Error at /src/b.cpp:34 - baseDataDir.success(). cannot go on"),
            std::string::npos);
}

}  // namespace
