// Text helpers, the throttler, the digester and the default telemetry logger.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ktq/TelemetryLogger.h"
#include "ktq/helpers/Strings.h"
#include "ktq/helpers/Throttler.h"
#include "ktq/helpers/XXH64Digester.h"
#include "ktq_test_util.h"
#include "logging/frontend/log_channel.h"

using namespace ktq;
using ktq_test::LogCapture;

TEST(Helpers, HumanReadableFileSize) {
  // Three significant digits are kept, so the decimals shrink as the number grows: 1.00, 10.0,
  // 100. Because digits are cut off, 1048575 stays at 1023 KiB. Negative sizes are scaled by
  // magnitude, and the smallest int64 needs care because its magnitude, 2^63, does not fit in
  // int64.
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10240, "10.0 KiB"},
      {102400, "100 KiB"},
      {1048575, "1023 KiB"},
      {-2048, "-2.00 KiB"},
      {int64_t{1} << 60, "1.00 EiB"},
      {12 * 1048576 + 524288, "12.5 MiB"},
      {2 * 1048576 - 1, "1.99 MiB"},        // truncated, never rounded up
      {102400 - 1, "99.9 KiB"},
      {std::numeric_limits<int64_t>::min(), "-8.00 EiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::humanReadableFileSize(c.bytes), c.text) << c.bytes;
  }
}

TEST(Helpers, MakePrintable) {
  // Control characters and bytes outside printable ASCII are escaped, with short forms where they
  // exist. A backslash is not doubled, so the output cannot always be turned back into the input.
  // The explicit length of 6 keeps the leading NUL in the third case.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\tb", "a\\tb"},
      {"\xff", "\\xff"},
      {std::string("\0\x7f\x1b\r\n\b", 6), "\\x00\\x7f\\e\\r\\n\\b"},
      {"plain \\ text ~!", "plain \\ text ~!"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::make_printable(c.in), c.out);
  }
}

TEST(Helpers, EndsWithAndDateTime) {
  // The comparison ignores case, a suffix longer than the text never matches, and an empty suffix
  // matches.
  EXPECT_TRUE(helpers::endsWith("file.KTQ", ".ktq"));
  EXPECT_FALSE(helpers::endsWith("a", "ab"));
  EXPECT_TRUE(helpers::endsWith("a", ""));
  EXPECT_EQ(helpers::humanReadableDateTime(1e15), "");  // a year of more than four digits
  const std::string now = helpers::humanReadableDateTime(1700000000.9);
  // Only the length and the decade are checked, which holds in whatever time zone the test runs.
  EXPECT_EQ(now.size(), 19u) << now;
  EXPECT_EQ(now.substr(0, 3), "202");
}

TEST(Helpers, GetBoolAndUInt64) {
  const std::map<std::string, std::string> m = {
      {"zero", "0"},   {"false", "false"}, {"one", "1"},          {"False", "False"},
      {"no", "no"},    {"empty", ""},      {"n42", "42"},         {"blank", " 42"},
      {"plus", "+4"},  {"letter", "42x"},  {"minus", "-1"},       {"max", "18446744073709551615"},
      {"over", "18446744073709551616"},
  };
  const struct {
    const char* name;
    bool found;
    bool value;
  } bools[] = {{"zero", true, false}, {"false", true, false}, {"one", true, true}, {"False", true, true},
               {"no", true, true},    {"empty", false, true}, {"absent", false, true}};
  for (const auto& c : bools) {
    bool value = true;
    EXPECT_EQ(helpers::getBool(m, c.name, value), c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  const struct {
    const char* name;
    bool ok;
    // Only plain digits that fit in 64 bits are accepted. An absent name leaves the 99 in place,
    // but text that is present and invalid sets the value to 0, so the two failures can be told
    // apart.
    uint64_t value;
  } numbers[] = {{"n42", true, 42},
                 {"blank", false, 0},
                 {"plus", false, 0},
                 {"letter", false, 0},
                 {"minus", false, 0},
                 {"max", true, std::numeric_limits<uint64_t>::max()},
                 {"over", false, 0},
                 {"absent", false, 99}};
  for (const auto& c : numbers) {
    uint64_t value = 99;
    EXPECT_EQ(helpers::getUInt64(m, c.name, value), c.ok) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

// On success the pointer moves past the digits that were read; on failure both pointer and value
// stay as they were. Unlike getUInt64, this accepts leading blanks and a plus sign: " 12 "
// consumes three characters and stops at the last blank.
TEST(Helpers, ReadUInt32) {
  const struct {
    const char* text;
    bool ok;
    uint32_t value;
    size_t consumed;
  } cases[] = {{"4294967295,", true, 4294967295u, 10}, {"4294967296", false, 7, 0}, {"-1", false, 7, 0},
               {"x", false, 7, 0},                     {" 12 ", true, 12, 3},       {"+0", true, 0, 2}};
  for (const auto& c : cases) {
    const char* p = c.text;
    uint32_t value = 7;
    EXPECT_EQ(helpers::readUInt32(p, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed) << c.text;
  }
}

TEST(Helpers, ThrottlerReportsFewerAndFewer) {
  LogCapture log;
  // The first 20 events are reported one by one, then each tenth up to 100, then each hundredth:
  // 20 + 8 + 9 = 37 reports out of 1000.
  utils::Throttler throttler(20, 10);
  int instance = 0;
  std::vector<int> reported;
  for (int i = 1; i <= 1000; ++i) {
    if (throttler.report(42, &instance)) {
      reported.push_back(i);
    }
  }
  std::vector<int> expected;
  for (int i = 1; i <= 20; ++i) expected.push_back(i);
  for (int i = 30; i <= 100; i += 10) expected.push_back(i);
  for (int i = 200; i <= 1000; i += 100) expected.push_back(i);
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(log.count("The following condition has happened 20 times now, so we will no longer report each new "
                      "occurrence."),
            1u);
  // Events 21 to 29 were suppressed, which makes the 9 skipped reports; before the thousandth it
  // is 901 to 999, so 99.
  EXPECT_TRUE(log.contains("The following condition has happened 30 times, and we no longer report each occurrence. "
                           "We skipped 9 reports since the last one."));
  EXPECT_TRUE(log.contains("The following condition has happened 1000 times, and we no longer report each "
                           "occurrence. We skipped 99 reports since the last one."));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.channel, "Throttler");
  }
  // The same line with another object is counted apart.
  int other = 0;
  EXPECT_TRUE(throttler.report(42, &other));
}

TEST(Helpers, XXH64Digests) {
  // With no input, the digest is the standard XXH64 value for empty data with seed 0.
  EXPECT_EQ(XXH64Digester().digestToString(), "ef46db3751d8e999");
  const std::map<std::string, std::string> a = {{"key", "value"}, {"k2", ""}};
  const std::map<std::string, std::string> b = a;
  // Run together, the keys and values give the same characters as in the first map, "key" +
  // "value" against "ke" + "yvalue". The digests differ only if the boundaries between strings are
  // hashed too.
  const std::map<std::string, std::string> moved = {{"ke", "yvalue"}, {"k2", ""}};
  const std::string da = XXH64Digester().ingest(a).digestToString();
  EXPECT_EQ(da.size(), 16u);
  EXPECT_EQ(da, XXH64Digester().ingest(b).digestToString());
  EXPECT_NE(da, XXH64Digester().ingest(moved).digestToString());
}

TEST(Helpers, DefaultTelemetryLoggerPrints) {
  LogCapture log;
  const OperationContext context{"RecordFileReader::doOpenFile", "/tmp/x.ktq"};
  TelemetryLogger::info(context, "opened", "fast");
  TelemetryLogger::error(context, "failed", "");
  TrafficEvent traffic;
  // Fields not set here appear as 0 in the traffic line. The sizes use the human-readable form, so
  // 1536 and 2048 become 1.50 KiB and 2.00 KiB.
  traffic.isSuccess = true;
  traffic.transferSize = 1536;
  traffic.transferExpectedSize = 2048;
  traffic.resultCode = 200;
  TelemetryLogger::getInstance()->logTraffic(context, traffic);
  const auto lines = log.lines();
  // Stops the test before the indexing below if fewer than two lines were captured. The third,
  // from logTraffic, may be filtered out by level and is checked only when present.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].channel, "TelemetryLogger");
  // The info event is printed at warning level, so it comes through where plain info lines may be
  // filtered out.
  EXPECT_EQ(lines[0].level, pindle::logging::kWarning);
  EXPECT_EQ(lines[0].text, "RecordFileReader::doOpenFile, /tmp/x.ktq: opened, fast");
  EXPECT_EQ(lines[1].level, pindle::logging::kError);
  if (lines.size() == 3) {  // info lines pass the channel's default level
    EXPECT_EQ(lines[2].text,
              "RecordFileReader::doOpenFile download success/200, /tmp/x.ktq: When: 0 Duration: 0/0 Offset: 0 "
              "Transfer: 1.50 KiB/2.00 KiB Retries: 0 Errors: 0 429: 0");
  }
}
