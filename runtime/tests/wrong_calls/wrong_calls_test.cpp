// The wrong-call table and the three instances through Debian's OpenXR
// loader: our client application runs against the built runtime
// (XR_RUNTIME_JSON names our manifest) in batch mode with a temporary home.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

class WrongCallsThroughLoader : public ::testing::Test {
 protected:
  WrongCallsThroughLoader() { EXPECT_FALSE(home_.path().empty()); }

  tessaly::test::ChildResult runClient(const std::string& mode) {
    const fs::path config = home_.path() / "sim_core_configuration.json";
    std::ofstream(config) << "{\"use_batch_mode\": true, \"log_level\": \"warning\"}\n";
    return tessaly::test::runChild(WRONG_CALLS_CLIENT_PATH, {mode},
                                   tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), config.string()));
  }

  static std::vector<std::string> linesMatching(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, pattern)) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  tessaly::test::TempHome home_{"tessaly_wrong_calls"};
};

// Every row gives the result it names; the failed ones are listed whole.
TEST_F(WrongCallsThroughLoader, EveryCommandAnswersItsWrongCallsWithTheResultOpenXrNames) {
  const auto child = runClient("table");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  std::string failed;
  for (const std::string& line : linesMatching(child.out, std::regex("FAILED"))) {
    failed += line + "\n";
  }
  EXPECT_EQ(failed, "");
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;

  // Rows per group: a row that silently went missing shows here.
  std::map<std::string, int> rows;
  const std::regex row(R"(^row (\w+) \| )");
  for (const std::string& line : linesMatching(child.out, row)) {
    std::smatch match;
    std::regex_search(line, match, row);
    ++rows[match[1]];
  }
  const std::map<std::string, int> expected = {
      {"instance", 24}, {"system", 10},     {"views", 38},    {"paths", 22},  {"graphics", 18},
      {"sessions", 37}, {"frames", 60},     {"swapchains", 49}, {"spaces", 51}, {"actions", 45},
      {"bindings", 16}, {"attach", 21},     {"sync", 11},     {"states", 54}, {"haptics", 20},
  };
  EXPECT_EQ(rows, expected) << child.out;
}

// Three instances one after another: each registers its devices without an
// error or warning line, and input and the headset's events reach each of
// them, the third included.
TEST_F(WrongCallsThroughLoader, ThreeInstancesOneAfterAnotherGetTheirDevicesQuietly) {
  const auto child = runClient("three-instances");
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
  EXPECT_EQ(linesMatching(child.out, std::regex("FAILED")), std::vector<std::string>{}) << child.out;
  for (const char* line : {"instance 1: input reached", "instance 2: input reached", "instance 3: input reached"}) {
    EXPECT_NE(child.out.find(line), std::string::npos) << line << "\n" << child.out;
  }
  // The one warning of the stack's set-up names an extension the headset model lacks.
  std::vector<std::string> warnings;
  for (const std::string& line : linesMatching(child.err, std::regex(R"(\]\[[EW]\]\[)"))) {
    if (line.find("is not supported for device type") == std::string::npos) {
      warnings.push_back(line);
    }
  }
  EXPECT_EQ(warnings, std::vector<std::string>{}) << child.err;
  EXPECT_EQ(child.err.find("register a controller"), std::string::npos) << child.err;
}

}  // namespace
