// The movement controls from the user's side: our client runs on the runtime
// in its windowed mode through the real loader, on an X server of the test's
// own. Once the client has a body tracker the Inputs window shows "Movement
// Tracking Controls"; the test finds the new rows in screenshots, opens the
// header and clicks " Play random movement " with xdotool, and the client's
// joint queries then move through the shipped recording.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "../window/display_support.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Inputs window's columns in the shipped layout, left of the tips popup.
constexpr int kLeft = 450;
constexpr int kRight = 620;
constexpr int kBottom = 700;

// The lowest row of the Inputs column that differs between two screenshots, and
// the top of the band of changed rows it ends; nullopt when nothing changed.
std::optional<std::pair<int, int>> lowestChangedBand(const Screenshot& before, const Screenshot& after) {
  auto changed = [&](int y) {
    for (int x = kLeft; x < kRight; ++x) {
      const auto a = before.at(x, y);
      const auto b = after.at(x, y);
      if (a.r != b.r || a.g != b.g || a.b != b.b) {
        return true;
      }
    }
    return false;
  };
  const int bottom = std::min({kBottom, before.height, after.height});
  for (int y = bottom - 1; y >= 0; --y) {
    if (changed(y)) {
      int top = y;
      while (top > 0 && changed(top - 1)) {
        --top;
      }
      return std::make_pair(top, y);
    }
  }
  return std::nullopt;
}

// Screenshots until one differs from `before` in the Inputs column below row
// `below` (a change above it, such as a hover's highlight, is not waited for).
std::optional<std::pair<int, int>> waitForChange(const XServer& x, const WindowInfo& window, const Screenshot& before,
                                                 Screenshot& after, std::chrono::seconds limit = 90s,
                                                 int below = -1) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    auto shot = screenshot(x.display(), window.id);
    if (!shot) {
      continue;
    }
    if (auto band = lowestChangedBand(before, *shot); band && band->second > below) {
      // Let a frame or two more settle, then take the final picture.
      std::this_thread::sleep_for(1s);
      if (auto settled = screenshot(x.display(), window.id)) {
        if (auto settledBand = lowestChangedBand(before, *settled); settledBand && settledBand->second > below) {
          after = *settled;
          return settledBand;
        }
      }
    }
  }
  return std::nullopt;
}

// Writes a screenshot as a PPM file when TESSALY_MOVEMENT_SHOTS names a folder (for looking at failures).
void keep(const Screenshot& shot, const char* name) {
  const char* folder = std::getenv("TESSALY_MOVEMENT_SHOTS");
  if (folder == nullptr) {
    return;
  }
  std::ofstream out(std::string(folder) + "/" + name + ".ppm", std::ios::binary);
  out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
}

TEST(WindowedMovement, PlayRandomMovementMovesTheClientsBody) {
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_movement_window");
  // Someone who has seen this version: no greeting popup covers the Inputs window.
  writeSettledUserData(home);
  const std::string trigger = (home.path() / "make-tracker").string();
  Process client(MOVEMENT_CLIENT_PATH, {"windowed-body", trigger}, applicationEnvironment(x, home, RUNTIME_MANIFEST));
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(client.waitForText("ready", 90s)) << client.output();
  const auto window = waitForWindow(x, 30s);
  ASSERT_TRUE(window) << client.output();
  // Park the pointer away from the tool windows so that hovering changes nothing.
  ASSERT_TRUE(xdotool(x, {"mousemove", "--window", windowIdText(window->id), "1200", "600"}));
  std::this_thread::sleep_for(3s);
  auto before = screenshot(x.display(), window->id);
  ASSERT_TRUE(before);

  std::ofstream(trigger) << "go\n";
  ASSERT_TRUE(client.waitForText("tracker", 90s)) << client.output();
  ASSERT_TRUE(client.waitForText("joint-0-x", 90s)) << client.output();
  Screenshot withHeader;
  const auto header = waitForChange(x, *window, *before, withHeader);
  keep(*before, "before");
  keep(withHeader, "header");
  if (!header) {
    if (auto now = screenshot(x.display(), window->id)) {
      keep(*now, "now");
    }
  }
  ASSERT_TRUE(header) << "no \"Movement Tracking Controls\" appeared\n" << client.output();
  // The press and the release a second apart, each seen by a window frame of
  // its own even on a loaded machine; a click the window did not take (the
  // header unchanged) is made again.
  const auto settle = [] {
    std::this_thread::sleep_for(1s);
    return true;
  };
  Screenshot opened;
  std::optional<std::pair<int, int>> controls;
  for (int attempt = 0; attempt < 3 && !controls; ++attempt) {
    ASSERT_TRUE(slowClick(x, window->id, kLeft + 60, (header->first + header->second) / 2, settle));
    ASSERT_TRUE(xdotool(x, {"mousemove", "--window", windowIdText(window->id), "1200", "600"}));
    controls = waitForChange(x, *window, withHeader, opened, attempt < 2 ? 30s : 90s, header->second);
  }
  ASSERT_TRUE(controls) << "the header did not open\n" << client.output();
  ASSERT_GT(controls->second, header->second) << "the controls are below the header";

  // The button is the lowest new row; the recording then plays forward.
  const std::size_t mark = client.lines().size();
  bool moved = false;
  for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
    ASSERT_TRUE(click(x, *window, kLeft + 40, (controls->first + controls->second) / 2));
    moved = client.waitForText("joint-0-x", 20s, mark).has_value();
  }
  EXPECT_TRUE(moved) << client.output();
  std::ofstream(trigger + ".stop") << "stop\n";
  const int status = client.wait(90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client.output();
}

}  // namespace
}  // namespace tessaly::test
