#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> runtimeLines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);) {
    if (line.rfind("[Tessaly]", 0) == 0) result.push_back(line);
  }
  return result;
}

class RealLoader : public ::testing::Test {
 protected:
  RealLoader() { EXPECT_FALSE(home_.path().empty()); }

  // The loader tells what it does (XR_LOADER_DEBUG=info); `extra` comes last.
  tessaly::test::ChildResult runClient(const tessaly::test::Environment& extra) {
    auto environment = tessaly::test::loaderEnvironment(RUNTIME_MANIFEST, home_.path(), "");
    environment.push_back({"XR_LOADER_DEBUG", "info"});
    environment.insert(environment.end(), extra.begin(), extra.end());
    return tessaly::test::runChild(LOADER_CLIENT_PATH, {}, environment);
  }

  tessaly::test::TempHome home_{"tessaly_loader"};
};

TEST_F(RealLoader, ClientReachesTheRuntimeThroughTheManifest) {
  const auto child = runClient({});
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.err;
  // The loader found the library through the manifest and negotiated with it
  // (the loader prints its information lines on standard output).
  EXPECT_NE((child.out + child.err).find(std::string("succeeded loading runtime defined in manifest file ") + RUNTIME_MANIFEST +
                           " using interface version 1 and OpenXR API version 1.0"),
            std::string::npos)
      << child.out << child.err;
  EXPECT_TRUE(std::regex_search(child.err, std::regex(R"(\[Tessaly\]\[\d{5}\.\d{6}\]\[I\]\[[^\]]*:\d+\] )"
                                                      R"(xrNegotiateLoaderRuntimeInterface\(\): loaderInfo: )"
                                                      R"(minApiVer\(1\.0\.0\) maxApiVer\(\d+\.\d+\.\d+\)\n)")))
      << child.err;
  // Both commands came back with the runtime's answer (whatever it serves at this point).
  EXPECT_NE(child.out.find("xrEnumerateInstanceExtensionProperties: "), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("xrCreateInstance: "), std::string::npos) << child.out;
}

TEST_F(RealLoader, LogFileHoldsTheConsoleLines) {
  const fs::path config = home_.path() / "config" / "core.json";
  const fs::path logFile = home_.path() / "logs" / "runtime.log";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "// test configuration\n{\"log_location\": \"" << logFile.string()
                        << "\", \"log_level\": \"verbose\"}\n";
  const auto child = runClient({{"VEXA_TESSALY_CONFIG_JSON", config.string()}});
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;

  const std::vector<std::string> fileLines = runtimeLines(tessaly::test::readFile(logFile));
  const std::vector<std::string> consoleLines = runtimeLines(child.err);
  ASSERT_FALSE(fileLines.empty()) << child.err;
  // Lines written before the logs service existed reach the console only;
  // from then on the file has exactly the console's lines.
  ASSERT_GE(consoleLines.size(), fileLines.size());
  const std::vector<std::string> tail(consoleLines.end() - static_cast<long>(fileLines.size()), consoleLines.end());
  EXPECT_EQ(tail, fileLines);

  const std::regex format(R"(\[Tessaly\]\[\d{5}\.\d{6}\]\[[EWIV]\]\[[^\]]+:\d+\] .*)");
  bool verboseSeen = false;
  for (const auto& line : fileLines) {
    EXPECT_TRUE(std::regex_match(line, format)) << line;
    verboseSeen |= line.find("][V][") != std::string::npos;
  }
  EXPECT_TRUE(verboseSeen) << "log_level verbose prints verbose lines";
  // The start-up lines about the log itself went to the console before the file existed.
  EXPECT_NE(child.err.find("Saving log to '" + logFile.string() + "'"), std::string::npos);
}

TEST_F(RealLoader, MalformedConfigurationFallsBackToDefaults) {
  const fs::path config = home_.path() / "config" / "core.json";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "{\"log_level\": \"verbose\",,, oops";
  const auto child = runClient({{"VEXA_TESSALY_CONFIG_JSON", config.string()}});
  ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  EXPECT_NE(child.err.find("Failed to parse '" + config.string() + "'"), std::string::npos) << child.err;
  // Defaults: info and above on the console, so negotiation still reports.
  EXPECT_NE(child.err.find("xrNegotiateLoaderRuntimeInterface(): loaderInfo"), std::string::npos);
}

}  // namespace
