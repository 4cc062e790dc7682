// hello_xr on the runtime: through the real OpenXR loader (XR_RUNTIME_JSON
// names the built manifest), configuration from a temporary JSON file with
// "use_batch_mode", a temporary home. The run is held open on its standard
// input until the runtime has ended enough frames, then the input is closed
// and hello_xr leaves its frame loop and tears everything down; it must stop
// cleanly, with no error in its own output or in the runtime's log.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 300;
constexpr auto kDeadline = std::chrono::seconds(600);

struct HelloXrRun {
  int status = -1;
  bool timedOut = false;
  int frames = 0;  // frames the runtime ended
  std::string output;
};

HelloXrRun runHelloXr(const std::string& graphics, const fs::path& home) {
  fs::create_directories(home);
  const fs::path config = home / "config.json";
  std::ofstream(config) << R"({ "use_batch_mode": true, "log_level": "verbose" })" << "\n";

  const tessaly::test::Environment environment{{"XR_RUNTIME_JSON", RUNTIME_MANIFEST},
                                               {"VEXA_TESSALY_CONFIG_JSON", config.string()},
                                               {"HOME", home.string()},
                                               {"XDG_DATA_HOME", home.string()},
                                               {"XDG_RUNTIME_DIR", home.string()}};
  const tessaly::test::HeldOpenRun held =
      tessaly::test::runHeldOpen(HELLO_XR_PATH, {"-g", graphics}, environment, kFrames, kDeadline);
  HelloXrRun run;
  run.status = held.status;
  run.timedOut = held.timedOut;
  run.output = held.output;
  run.frames = tessaly::test::endedFrames(run.output);
  return run;
}

// Lines that report an error: the runtime's error level, hello_xr's error
// level, and the Vulkan validation layer that hello_xr enables.
std::vector<std::string> errorLines(const std::string& output) {
  std::vector<std::string> errors;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("][E][") != std::string::npos || line.find("[Error") != std::string::npos ||
        line.find("Validation Error") != std::string::npos || line.find("VUID-") != std::string::npos ||
        line.find("Segmentation") != std::string::npos) {
      errors.push_back(line);
    }
  }
  return errors;
}

class HelloXr : public ::testing::TestWithParam<const char*> {};

TEST_P(HelloXr, RunsItsFrameLoopAndStopsCleanly) {
  if (!fs::exists(HELLO_XR_PATH)) {
    GTEST_SKIP() << "hello_xr is not installed";
  }
  const tessaly::test::TempHome home("tessaly_hello_xr_" + std::string(GetParam()));
  ASSERT_FALSE(home.path().empty());
  const HelloXrRun run = runHelloXr(GetParam(), home.path());

  ASSERT_FALSE(run.timedOut) << "after " << run.frames << " frames";
  EXPECT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_GE(run.frames, kFrames);
  EXPECT_EQ(errorLines(run.output), std::vector<std::string>{});
  // A Vulkan session, focused, then torn down: its bundle, then the instance.
  EXPECT_NE(run.output.find("Vulkan physical device: "), std::string::npos);
  EXPECT_NE(run.output.find("to XR_SESSION_STATE_FOCUSED"), std::string::npos);
  EXPECT_NE(run.output.find("~VulkanBundle: called"), std::string::npos);
  EXPECT_NE(run.output.find("=== END: XrApiLayerCore::impl_xrDestroyInstance() ==="), std::string::npos);
  if (HasFailure()) {
    const std::size_t tail = run.output.size() > 4000 ? run.output.size() - 4000 : 0;
    ADD_FAILURE() << "end of the output:\n" << run.output.substr(tail);
  }
}

INSTANTIATE_TEST_SUITE_P(Graphics, HelloXr, ::testing::Values("Vulkan2", "Vulkan"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
