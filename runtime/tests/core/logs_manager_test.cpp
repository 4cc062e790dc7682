/*
 * Checks what a LogsManager prints, keeps and writes to a file, and how the configuration steers
 * it. Tests set their keys before they make a manager, because log_level and log_location are
 * taken up while it is constructed. logToConsole feeds standard error and the log file, while
 * addLogEntry feeds the list that forEach walks, so each route can be checked by itself. The last
 * test goes through the logging macro and the shared service instead.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logs/sim_log.h"
#include "logs/sim_logs_manager.h"
#include "sim_configuration_registry.h"
#include "test_support.h"

namespace tessaly {
namespace {

constexpr LogLevel kLevels[] = {LogLevel::Verbose, LogLevel::Info, LogLevel::Warning, LogLevel::Error};

// A line end at the very end yields no empty last line, so the size of the result is the number of
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);) result.push_back(line);
  return result;
}

// Configuration lives in a process-wide registry, so it is emptied before each test and again
// after it; a key left over would change managers made by later tests.
class LogsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigurationRegistry::instance()->saveJson(nlohmann::json::object()); }
  void TearDown() override { ConfigurationRegistry::instance()->saveJson(nlohmann::json::object()); }

  // ASSERT_TRUE only returns from this function: when setting a key fails, the failure is recorded
  // but the calling test goes on.
  static void setKey(const char* key, const nlohmann::json& value) {
    ASSERT_TRUE(ConfigurationRegistry::instance()->setValue(utils::toJsonPtr(key), value));
  }

  // Letters of the lines a manager prints for one message of each level.
  static std::string printedLetters(LogsManager& logs) {
    test::StderrCapture capture;
    for (LogLevel level : kLevels) {
      logs.logToConsole(severityMask(level), kMessageTypeGeneral, "probe", "f.cpp", 1);
    }
    std::string letters;
    for (const auto& line : lines(capture.take())) {
      // Index 24 is the level letter: "[Tessaly]" takes 9 characters, the time with its brackets
      // 14, and the next bracket sits at 23. That holds while the seconds have five digits.
      if (line.find("] probe") != std::string::npos) letters += line[24];
    }
    return letters;
  }
};

TEST_F(LogsManagerTest, LogLevelChoosesTheConsoleMask) {
  // An unset key, or one that is not a string, gives the mask 0x1110 (info and above). An unknown
  // word silences the console with mask 0, and that includes a known one in other case, such as
  // "Info".
  struct Case {
    nlohmann::json value;
    std::uint64_t mask;
    const char* printed;
  } cases[] = {
      {nullptr, 0x1110, "IWE"},   {"none", 0x0, ""},       {"error", 0x1000, "E"},  {"warning", 0x1100, "WE"},
      {"info", 0x1110, "IWE"},    {"verbose", 0x1111, "VIWE"}, {"Info", 0x0, ""},    {"loud", 0x0, ""},
      {5, 0x1110, "IWE"},  // a key of another type counts as not set
  };
  for (const auto& c : cases) {
    setKey("log_level", c.value);
    test::StderrCapture capture;
    LogsManager logs;
    std::string err = capture.take();
    EXPECT_EQ(logs.logToSystemOutMessageSeverityFlagsMask_, c.mask) << c.value;
    EXPECT_EQ(printedLetters(logs), c.printed) << c.value;
    // "none" also gives mask 0 but is a valid value, so no complaint is looked for.
    if (c.value.is_string() && c.mask == 0 && c.value != "none") {
      EXPECT_NE(err.find("Invalid logLevel='" + c.value.get<std::string>() +
                         "'. Valid values are none|error|warning|info|verbose"),
                std::string::npos)
          << err;
    }
  }
}

TEST_F(LogsManagerTest, ListKeepsInfoAndAboveWhateverTheConsoleMask) {
  setKey("log_level", "warning");
  LogsManager logs;
  for (LogLevel level : kLevels) {
    // The console mask 0x1100 would refuse the info entry, yet the list keeps it; verbose is the
    // one level left out.
    logs.addLogEntry(severityMask(level), kMessageTypeGeneral, "entry", "f.cpp", 1);
  }
  std::vector<std::uint64_t> kept;
  logs.forEach([&](const LogEntry& entry, std::int32_t) { kept.push_back(entry.messageSeverity); });
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{0x11, 0x111, 0x1111}));

  // The log window keeps one bit: that level and the ones above.
  logs.logLevelFilter_ = 0x100;
  kept.clear();
  logs.forEach([&](const LogEntry& entry, std::int32_t) { kept.push_back(entry.messageSeverity); });
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{0x111, 0x1111}));
}

TEST_F(LogsManagerTest, ListHoldsTheNewestTenThousand) {
  LogsManager logs;
  for (int i = 0; i < 10001; ++i) {
    // The first entry, "0", falls off when the last one arrives, which leaves "1" to "10000". The
    // null file must be stored as empty text.
    logs.addLogEntry(0x11, kMessageTypeGeneral, std::to_string(i).c_str(), nullptr, i);
  }
  EXPECT_EQ(logs.size(), 10000u);
  std::string first;
  std::string last;
  logs.forEach([&](const LogEntry& entry, std::int32_t index) {
    if (index == 0) first = entry.message;
    last = entry.message;
    EXPECT_EQ(entry.file, "");
  });
  EXPECT_EQ(first, "1");
  EXPECT_EQ(last, "10000");

  logs.maxLogs_ = 3;
  logs.trimLogs();
  EXPECT_EQ(logs.size(), 3u);
  logs.clear();
  EXPECT_EQ(logs.size(), 0u);
}

TEST_F(LogsManagerTest, FilterTextIsACaseSensitiveSubstring) {
  LogsManager logs;
  for (const char* text : {"alpha one", "Alpha two", "beta", "alpha three"}) {
    logs.addLogEntry(0x11, kMessageTypeGeneral, text, "f.cpp", 1);
  }
  logs.setLogFilterText("alpha");
  std::vector<std::pair<std::int32_t, std::string>> seen;
  // The index counts the entries that pass the filter, not places in the list: "alpha three" is
  // the fourth entry but gets 1.
  logs.forEach([&](const LogEntry& entry, std::int32_t index) { seen.emplace_back(index, entry.message); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, std::string>>{{0, "alpha one"}, {1, "alpha three"}}));

  logs.setLogFilterText(std::string(200, 'q').c_str());
  EXPECT_EQ(std::string(logs.getLogFilterText()), std::string(127, 'q'));
}

const std::regex kLinePattern(R"(\[Tessaly\]\[\d{5}\.\d{6}\]\[[EWIV]\]\[[^\]]+:\d+\] .*)");

TEST_F(LogsManagerTest, AbsoluteLogLocationGetsTheConsoleLines) {
  test::TempDir dir;
  // Neither folder exists yet: for an absolute path the missing folders are created, unlike a
  // subfolder in a relative one.
  const auto logPath = dir / "deep/er/run.log";
  setKey("log_location", logPath.string());
  setKey("log_level", "verbose");
  std::string console;
  {
    // The manager is destroyed before the file is read, so the content does not depend on when
    // lines are flushed.
    LogsManager logs;
    test::StderrCapture capture;
    for (LogLevel level : kLevels) {
      logs.logToConsole(severityMask(level), kMessageTypeGeneral, "to both", "src/x.cpp", 9);
    }
    console = capture.take();
  }
  const std::string file = test::readFile(logPath);
  EXPECT_EQ(file, console);
  const auto fileLines = lines(file);
  ASSERT_EQ(fileLines.size(), 4u);
  for (const auto& line : fileLines) {
    EXPECT_TRUE(std::regex_match(line, kLinePattern)) << line;
    EXPECT_TRUE(line.ends_with("[src/x.cpp:9] to both")) << line;
  }
}

TEST_F(LogsManagerTest, RelativeLogLocationLivesInTheLogsFolder) {
  const auto logsFolder = test::testAppData() / "VexaXR" / "Tessaly" / "logs";
  // Leftovers of an earlier run could satisfy the check below, so the folder goes first; it has to
  // be made again before the line can be written.
  std::filesystem::remove_all(logsFolder);
  setKey("log_location", "runtime.log");
  {
    LogsManager logs;
    logs.logToConsole(0x111, kMessageTypeGeneral, "relative", "f.cpp", 2);
  }
  EXPECT_NE(test::readFile(logsFolder / "runtime.log").find("[W][f.cpp:2] relative\n"), std::string::npos);

  // A missing subfolder is not created: no file, nothing reported, the console goes on.
  setKey("log_location", "sub/runtime.log");
  {
    LogsManager logs;
    test::StderrCapture capture;
    logs.logToConsole(0x111, kMessageTypeGeneral, "still printed", "f.cpp", 3);
    EXPECT_NE(capture.take().find("still printed"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(logsFolder / "sub"));
}

TEST_F(LogsManagerTest, LogLocationWithoutFileNameWarns) {
  setKey("log_location", "/tmp/somewhere/");
  test::StderrCapture capture;
  LogsManager logs;
  EXPECT_NE(capture.take().find("log_location '/tmp/somewhere/' has no filename"), std::string::npos);
  EXPECT_FALSE(logs.logFile_);
}

TEST_F(LogsManagerTest, ConcurrentWritersKeepLinesWholeAndTheListBounded) {
  test::TempDir dir;
  setKey("log_location", (dir / "threads.log").string());
  {
    LogsManager logs;
    // 8 threads with 200 messages add 1600 entries. The list must end at 500, while the file has
    // no such limit and keeps 1600 lines.
    logs.maxLogs_ = 500;
    test::StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&logs, t] {
        for (int i = 0; i < 200; ++i) {
          std::string text = "thread " + std::to_string(t) + " message " + std::to_string(i);
          logs.logToConsole(0x11, kMessageTypeGeneral, text.c_str(), "t.cpp", t);
          logs.addLogEntry(0x11, kMessageTypeGeneral, text.c_str(), "t.cpp", t);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    capture.take();
    EXPECT_EQ(logs.size(), 500u);
  }
  const auto fileLines = lines(test::readFile(dir / "threads.log"));
  ASSERT_EQ(fileLines.size(), 1600u);
  for (const auto& line : fileLines) {
    ASSERT_TRUE(std::regex_match(line, kLinePattern)) << line;
  }
}

// Through the logging call: once the logs service exists, lines pass its
// masks. Runs in a fresh process, so the service is made with the defaults.
TEST(LogsServiceDeathTest, VerboseIsNeitherPrintedNorListedByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's checks are folded into its exit code, since a failed expectation there would not
  // reach the parent. Another entry adds 100 to listed, so it ends at 1 only if "loud info" came
  // once and nothing else was listed.
  EXPECT_EXIT(
      {
        LogsManager* logs = LogsService::instance();
        logs->clear();
        std::string err;
        {
          test::StderrCapture capture;
          SIM_LOG(Verbose, "quiet verbose");
          SIM_LOG(Info, "loud info");
          err = capture.take();
        }
        int listed = 0;
        logs->forEach([&](const LogEntry& entry, std::int32_t) { listed += entry.message == "loud info" ? 1 : 100; });
        const bool printed = err.find("] loud info\n") != std::string::npos;
        const bool quiet = err.find("quiet verbose") == std::string::npos;
        std::exit(listed == 1 && printed && quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessaly
