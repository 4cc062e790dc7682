// System information: the derived machine id, the OS version and the fixed
// facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <toolcraft/deskmetrics/os/SystemInfo.h>

namespace {

// A missing file gives an empty string, which the tests take as "not available".
std::string fileText(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The form of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b.
const std::regex kUuidForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(MachineId, DerivedFromTheMachineIdWithoutRevealingIt) {
  std::string raw = fileText("/etc/machine-id");
  if (raw.empty()) GTEST_SKIP() << "this machine has no /etc/machine-id";
  auto first = getMachineUUID();
  auto second = getMachineUUID();
  ASSERT_TRUE(first.success() && second.success());
  const std::string& id = first.get();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(std::regex_match(id, kUuidForm)) << id;
  EXPECT_EQ(id, second.get());
  EXPECT_EQ(id.find('\n'), std::string::npos);
  // The file ends in a newline, which has to go before the comparisons, or they would pass for
  // that reason alone.
  std::string trimmed = raw.substr(0, raw.find('\n'));
  EXPECT_NE(id, trimmed);
  // The raw id is written without dashes, so the result is compared once more without its own;
  // otherwise the dashes alone would make the two differ.
  std::string dashless = id;
  dashless.erase(std::remove(dashless.begin(), dashless.end(), '-'), dashless.end());
  EXPECT_NE(dashless, trimmed);
  EXPECT_EQ(getMachineIdBestEffort(), id);
  EXPECT_EQ(getMachineIdBestEffort(), id);
}

TEST(MachineId, DerivationIsStableAndKeyedOnTheInput) {
  using ombrix::detail::deriveMachineId;
  // The trailing newline and the case of the letters must not change the result, while one
  // different last digit must.
  std::string a = deriveMachineId("0123456789abcdef0123456789abcdef\n");
  EXPECT_TRUE(std::regex_match(a, kUuidForm)) << a;
  EXPECT_EQ(a, deriveMachineId("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(a, deriveMachineId("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_NE(a, deriveMachineId("0123456789abcdef0123456789abcdee"));
  // In turn: nothing, only a newline, too few digits, a letter that is no hex digit, and 34 digits
  // instead of 32. Each gives an empty string, not an id made from part of the input.
  for (const char* bad : {"", "\n", "0123", "0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdef00"}) {
    EXPECT_EQ(deriveMachineId(bad), "") << bad;
  }
}

TEST(OsVersion, IsVersionIdOfOsRelease) {
  std::string text = fileText("/etc/os-release");
  std::smatch m;
  std::string expected;
  // The start of the line is part of the pattern, so a key that merely ends in VERSION_ID does not
  // match. The quotes are optional, and group 2 is the value without them. With no such line,
  // expected stays empty.
  if (std::regex_search(text, m, std::regex("(^|\n)VERSION_ID=\"?([^\"\n]*)\"?"))) expected = m[2];
  EXPECT_EQ(dmxGetOSVersion(), expected);
  EXPECT_EQ(dmxGetOSVersion(), expected);
}

TEST(OsVersion, ReadersOfBothTextForms) {
  struct Case {
    const char* text;
    const char* version;
  } plist[] = {
      {"<dict>\n\t<key>ProductVersion</key>\n\t<string>14.2.1</string>\n</dict>\n", "14.2.1"},
      {"<key>ProductName</key>\n<string>macOS</string>\n", ""},
      {"<key>ProductVersion</key>\n<string>15.0", "15.0"},
      {"<key>ProductVersion</key>\n", ""},
  };
  // A value whose closing tag is missing is still read up to the end of the text; a missing key or
  // a key without a value gives an empty string.
  for (const auto& c : plist) {
    std::istringstream in(c.text);
    EXPECT_EQ(findVersion(in), c.version) << c.text;
  }
  Case osRelease[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", "12"},
      {"NAME=Ubuntu\nVERSION_ID=22.04\n", "22.04"},
      {"ID=arch\n", ""},
  };
  // Quoted and bare values must both come out without quotes, and a text with no VERSION_ID gives
  // an empty string.
  for (const auto& c : osRelease) {
    std::istringstream in(c.text);
    EXPECT_EQ(findOsReleaseVersion(in), c.version) << c.text;
  }
}

TEST(FixedFacts, NoSandboxAndNoVerboseNetworkLog) {
  EXPECT_STREQ(sandboxUrl(), "");
  // Absent altogether, which differs from the empty string expected of sandboxUrl().
  EXPECT_FALSE(verboseNetworkLogFilePath().has_value());
}

}  // namespace
