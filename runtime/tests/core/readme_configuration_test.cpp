// The README's table of configuration keys against the runtime's sources:
// every key the table names must be one the runtime reads, so that the table
// cannot drift from the code unnoticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream text;
  text << input.rdbuf();
  return text.str();
}

// Keys in the first column of the table that follows the marker comment.
std::vector<std::string> readmeKeys(const std::string& readme) {
  std::vector<std::string> keys;
  const std::size_t marker = readme.find("<!-- configuration-keys:");
  if (marker == std::string::npos) return keys;
  std::istringstream lines(readme.substr(marker));
  std::string line;
  std::getline(lines, line);  // the marker
  const std::regex key("`([^`]+)`");
  while (std::getline(lines, line) && line.starts_with("|")) {
    const std::string firstColumn = line.substr(1, line.find('|', 1) - 1);
    for (std::sregex_iterator it(firstColumn.begin(), firstColumn.end(), key), end; it != end; ++it) {
      keys.push_back((*it)[1]);
    }
  }
  return keys;
}

TEST(ReadmeConfiguration, EveryKeyInTheTableIsOneTheRuntimeReads) {
  const fs::path root = TESSALY_SOURCE_DIR;
  const std::vector<std::string> keys = readmeKeys(readText(root / "README.md"));
  ASSERT_GE(keys.size(), 10u) << "the README's configuration table was not found";

  // Every string literal of the runtime's sources.
  std::set<std::string> literals;
  const std::regex literal("\"((?:[^\"\\\\\\n]|\\\\.)*)\"");
  for (const auto& entry : fs::recursive_directory_iterator(root / "runtime" / "src")) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".cpp" && extension != ".h") continue;
    const std::string text = readText(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
      literals.insert((*it)[1]);
    }
  }
  for (const std::string& key : keys) {
    EXPECT_TRUE(literals.count(key) == 1) << "the README names `" << key << "`, which the runtime does not read";
  }
  for (const char* known : {"device_profile", "use_batch_mode", "log_level"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), known), keys.end()) << known << " is missing from the table";
  }
}

}  // namespace
