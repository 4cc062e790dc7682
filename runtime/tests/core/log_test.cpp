/*
 * Checks how a message becomes a line of text and where that line goes. The formatting tests go
 * through combine(), which calls combineMessage with a fixed time so that whole lines can be
 * compared. The later tests log through the macros and read standard error or the list of the
 * process-wide LogsService. That list is shared, so the tests that read it clear it first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "logs/sim_logs_manager.h"
#include "sim_service_manager.h"
#include "test_support.h"

namespace tessaly {
namespace {

// The buffer starts full of 'x', so the string read back ends in the right place only if
// combineMessage wrote a terminator itself. The value stored in length is what combineMessage
// returned, which may exceed the buffer size.
std::string combine(std::uint64_t severity, const char* text, const char* file, int line, bool tag, bool time,
                    bool newline, std::size_t size = kLogLineBufferSize, std::int32_t* length = nullptr) {
  std::string buffer(size, 'x');
  const XrTimeImpl at = XrTimeImpl::systemStartTime_ + 12345678000LL;  // 12.345678 s after start
  std::int32_t n = combineMessage(at, severity, text, file, line, buffer.data(), size, tag, time, newline);
  if (length != nullptr) *length = n;
  return std::string(buffer.c_str());
}

TEST(CombineMessage, FullLineHasTagTimeLetterSourceTextAndLineEnd) {
  EXPECT_EQ(combine(0x1111, "boom", "src/a.cpp", 42, true, true, true),
            "[Tessaly][00012.345678][E][src/a.cpp:42] boom\n");
}

// A mask holds the bits of the lower levels too, such as 0x1111 for an error, but the top bit
// alone decides: 0x1000 gives E just as 0x1111 does, and no bit at all gives a dash.
TEST(CombineMessage, LetterIsTheHighestSeverityBit) {
  struct Case {
    std::uint64_t severity;
    const char* expected;
  } cases[] = {
      {0x1111, "[E]t"}, {0x111, "[W]t"}, {0x11, "[I]t"}, {0x1, "[V]t"}, {0x0, "[-]t"}, {0x1000, "[E]t"}, {0x10, "[I]t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combine(c.severity, "t", nullptr, 0, false, false, false), c.expected) << c.severity;
  }
}

TEST(CombineMessage, NullFileLeavesSourceOut) {
  EXPECT_EQ(combine(0x11, "hello", nullptr, 7, true, false, true), "[Tessaly][I]hello\n");
}

TEST(CombineMessage, LongLinesAreCutWithoutLineEnd) {
  // "[Tessaly][00012.345678][E][f:1] " is 32 characters.
  const std::string prefix = "[Tessaly][00012.345678][E][f:1] ";
  // The returned length counts the uncut line without its line end: 32 + 1000 = 1032, though only
  // 767 characters were stored.
  std::int32_t n = 0;
  std::string text(1000, 'a');
  std::string cut = combine(0x1111, text.c_str(), "f", 1, true, true, true, kLogLineBufferSize, &n);
  EXPECT_EQ(cut.size(), 767u);
  EXPECT_NE(cut.back(), '\n');
  EXPECT_EQ(n, static_cast<std::int32_t>(prefix.size() + 1000));

  // Exactly 767 characters: no room for the line end.
  std::string exact(767 - prefix.size(), 'b');
  cut = combine(0x1111, exact.c_str(), "f", 1, true, true, true);
  EXPECT_EQ(cut.size(), 767u);
  EXPECT_NE(cut.back(), '\n');

  // 766 characters still get their line end.
  std::string fits(766 - prefix.size(), 'c');
  cut = combine(0x1111, fits.c_str(), "f", 1, true, true, true);
  EXPECT_EQ(cut.size(), 767u);
  EXPECT_EQ(cut.back(), '\n');
}

TEST(CombineMessage, TinyBufferIsAlwaysTerminated) {
  std::int32_t n = 0;
  // Five bytes hold four characters and the terminator, while the returned length still exceeds
  // the buffer.
  std::string cut = combine(0x1111, "text", "f", 1, true, true, true, 5, &n);
  EXPECT_EQ(cut, "[Tes");
  EXPECT_GT(n, 5);
}

// Before the logs service exists every message, verbose included, goes to
// standard error and nowhere else. Runs in a fresh process.
TEST(HandleLogDeathTest, StartupFallbackWritesEveryLevelToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child leaves with 3 or 4 if the service existed before or after the logging, and either
  // one fails the expected code 0.
  EXPECT_EXIT(
      {
        if (ServiceManager::getInstance().hasService<LogsService>()) std::exit(3);
        SIM_LOG(Verbose, "early %d", 1);
        HandleLog(static_cast<LogLevel>(7), "odd.cpp", 3, "odd level");
        if (ServiceManager::getInstance().hasService<LogsService>()) std::exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[Tessaly\\]\\[[0-9]{5}\\.[0-9]{6}\\]\\[V\\]\\[[^]]*log_test.cpp:[0-9]+\\] early 1\n"
      "\\[Tessaly\\]\\[[0-9]{5}\\.[0-9]{6}\\]\\[-\\]\\[odd.cpp:3\\] odd level\n");
}

TEST(HandleLog, MessagesAreCutTo511Characters) {
  LogsManager* logs = LogsService::instance();
  logs->clear();
  std::string longText(600, 'z');
  test::StderrCapture capture;
  SIM_LOG(Info, "%s", longText.c_str());
  std::string err = capture.take();
  std::string last;
  logs->forEach([&](const LogEntry& entry, std::int32_t) { last = entry.message; });
  EXPECT_EQ(last, std::string(511, 'z'));
  EXPECT_NE(err.find(std::string(511, 'z') + "\n"), std::string::npos);
  EXPECT_EQ(err.find(std::string(512, 'z')), std::string::npos);
}

// A refusal an application repeats with ever other values (an orientation)
// fills only its own rule's texts: a refusal of another kind that comes after
// it is still logged, once.
TEST(LogOncePerText, ARuleRepeatedWithOtherValuesLeavesOtherRulesTheirLine) {
  LogsManager* logs = LogsService::instance();
  logs->clear();
  const std::string once = "The above trace will only be logged once. Repeats will not be logged";
  auto count = [&](const std::regex& pattern) {
    int n = 0;
    // regex_match wants the whole message, so the notice about repeats is counted only as an entry
    // of its own, not as part of another text.
    logs->forEach([&](const LogEntry& entry, std::int32_t) { n += std::regex_match(entry.message, pattern) ? 1 : 0; });
    return n;
  };
  test::StderrCapture capture;
  // Values from 0.5 to 0.799 give 300 different texts with %g; 256 are logged and the other 44
  // dropped.
  for (int i = 0; i < 300; ++i) {
    SIM_LOG_EACH_ONCE(Error, "orientation (0, 0, 0, %g) is not a unit quaternion", 0.5 + i / 1000.0);
  }
  for (int i = 0; i < 2; ++i) {
    SIM_LOG_EACH_ONCE(Error, "imageArrayIndex %d is beyond the 1 array layers", -1);
  }
  capture.take();
  // The flooded rule tells as many of its texts as it remembers, each once.
  EXPECT_EQ(count(std::regex("orientation .* is not a unit quaternion")), 256);
  EXPECT_EQ(count(std::regex("imageArrayIndex -1 is beyond the 1 array layers")), 1);
  // 256 orientations plus one image index, each with its notice.
  EXPECT_EQ(count(std::regex(once)), 257);
}

}  // namespace
}  // namespace tessaly
