// The README's main job as a test: Debian's hello_xr (-g Vulkan2 -bm
// AlphaBlend) through the real OpenXR loader on the runtime in its windowed
// mode, on an X server of the test's own, with "composition/alpha_blend_enabled"
// on and the environment server ambrel as a child serving the bundled room, so
// that passthrough frames stream in while the desktop window draws its frames
// on the same device. Vulkan's validation layer
// watches the whole run. hello_xr is held open until the runtime has ended
// enough frames, then its input is closed; it must stop cleanly.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../passthrough/ambrel_child.h"
#include "display_support.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFrames = 300;
// "Both Eyes" in the main menu on the left, near its foot (window coordinates).
constexpr int kBothEyesX = 60, kBothEyesY = 1112;
// A point of the composited view while it shows the left eye, above it once
// it shows both eyes side by side; and a point where the preview opens.
constexpr int kAboveBothEyesX = 1300, kAboveBothEyesY = 300;
constexpr int kPreviewX = 300, kPreviewY = 400;

// hello_xr's clear colour (linear 0.184, 0.310, 0.310) as the window shows it.
bool isClearColour(const Screenshot::Rgb& p) {
  return std::abs(p.r - 119) <= 3 && std::abs(p.g - 151) <= 3 && std::abs(p.b - 151) <= 3;
}

bool validationLayerInstalled() {
  return fs::exists("/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json");
}

// Error lines of the runtime's log and of hello_xr, and Vulkan validation
// messages. Until the room's first frame has arrived the passthrough layer
// has no image; the compositor says so once, and that is no failure.
std::vector<std::string> errorLines(const std::string& output) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const bool error = line.find("][E][") != std::string::npos || line.find("[Error") != std::string::npos ||
                       line.find("Validation Error") != std::string::npos || line.find("VUID-") != std::string::npos;
    if (error && line.find("Checked: subImage.swapchain == XR_NULL_HANDLE") == std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// The passthrough eye frames received during the connection, from the line
// the runtime logs when the connection closes; -1 without that line.
long long eyeFramesReceived(const std::string& output) {
  std::smatch match;
  if (std::regex_search(output, match, std::regex(R"(Passthrough eye fills: \d+,.* of (\d+) eye frames received)"))) {
    return std::stoll(match[1]);
  }
  return -1;
}

std::string tail(const std::string& output) {
  return output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
}

struct MainJobCase {
  const char* name;
  // The composited view shows both eyes and a swapchain preview is open, so
  // that every path the window draws runs while the room streams in.
  bool everyWindowPath;
};

void PrintTo(const MainJobCase& job, std::ostream* out) { *out << job.name; }

class MainJob : public ::testing::TestWithParam<MainJobCase> {};

TEST_P(MainJob, HelloXrRunsItsFramesWhileTheRoomStreamsBehindItsView) {
  ASSERT_TRUE(fs::exists(HELLO_XR_PATH)) << "hello_xr is not installed";
  ASSERT_TRUE(validationLayerInstalled()) << "the Vulkan validation layer is not installed";
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_main_job");
  ASSERT_FALSE(home.path().empty());
  // A fresh home, as the main job's, shows the greeting over the default
  // layout; the second case settles it.
  if (GetParam().everyWindowPath) {
    // Only the Graphics window is shown, at its place in the default layout,
    // and no greeting takes the pointer.
    writeSettledUserData(home);
    std::ofstream(home.persistDir() / "ui.json")
        << R"({ "visible": { "graphics_details": true, "settings": false, "device_input": false, "log": false,
                "about": false, "mixed_reality": false } })" << "\n";
  }
  const fs::path config = home.path() / "config.json";
  std::ofstream(config) << R"({ "log_level": "verbose", "composition": { "alpha_blend_enabled": true } })" << "\n";

  AmbrelChild ambrel;
  std::string error;
  ASSERT_TRUE(ambrel.start(error)) << error;

  Environment environment = applicationEnvironment(x, home, RUNTIME_MANIFEST);
  environment.emplace_back("VEXA_TESSALY_CONFIG_JSON", config.string());
  environment.emplace_back("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
  Process hello(HELLO_XR_PATH, {"-g", "Vulkan2", "-bm", "AlphaBlend"}, environment);
  ASSERT_TRUE(hello.started());
  const auto window = waitForWindow(x, 120s);
  ASSERT_TRUE(window) << tail(hello.output());

  // The frames are counted from here: after the preview opened, when it is asked for.
  std::size_t countFrom = 0;
  if (GetParam().everyWindowPath) {
    ASSERT_TRUE(hello.waitForText("from XR_SESSION_STATE_VISIBLE to XR_SESSION_STATE_FOCUSED", 120s))
        << tail(hello.output());
    const auto settle = [&] { return waitEndedFrames(hello, 4); };
    ASSERT_TRUE(slowClick(x, window->id, kBothEyesX, kBothEyesY, settle)) << tail(hello.output());
    const std::string opened = openFirstSwapchainPreview(x, window->id, settle);
    ASSERT_EQ(opened, "") << tail(hello.output());
    // Both are shown: the preview of hello_xr's image on the left, and the
    // composited view, now twice as wide for its height, no longer reaching up.
    bool shown = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !shown && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(500ms)) {
      const auto shot = screenshot(x.display(), window->id);
      shown = shot && isClearColour(shot->at(kPreviewX, kPreviewY)) &&
              !isClearColour(shot->at(kAboveBothEyesX, kAboveBothEyesY));
    }
    ASSERT_TRUE(shown) << "no preview, or the view does not show both eyes";
    countFrom = hello.lines().size();
  }

  // The runtime logs every frame it ends ("frameIndex N: creationTime").
  std::set<int> frames;
  const std::regex frameLine(R"(frameIndex (\d+): creationTime)");
  const auto enough = hello.waitForLine(
      [&](const std::string& line) {
        std::smatch match;
        if (std::regex_search(line, match, frameLine)) {
          frames.insert(std::stoi(match[1]));
        }
        return static_cast<int>(frames.size()) >= kFrames;
      },
      600s, countFrom);
  ASSERT_TRUE(enough) << "after " << frames.size() << " frames\n" << tail(hello.output());

  hello.closeInput();
  const int status = hello.wait(120s);
  const std::string output = hello.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << tail(output);
  EXPECT_GE(endedFrames(output), kFrames);
  EXPECT_EQ(errorLines(output), std::vector<std::string>{});
  // The room streamed in: its frames reached the runtime (hello_xr's opaque
  // view hides the room, so they are not filled into the eye images).
  EXPECT_GT(eyeFramesReceived(output), 0) << tail(output);
  EXPECT_NE(ambrel.output().find("connected to passthrough"), std::string::npos) << ambrel.output();
}

INSTANTIATE_TEST_SUITE_P(Window, MainJob,
                         ::testing::Values(MainJobCase{"LeftEyeView", false},
                                           MainJobCase{"BothEyesAndASwapchainPreview", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaly::test
