// The Mixed Reality tool window in the runtime's default (windowed) mode,
// seen from the outside: our client runs two sessions in turn on one instance
// through the real OpenXR loader on an X server of the test's own, and a
// screenshot of the window, kept beside the test, shows each of its sections
// once.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../window/display_support.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The screenshot as a binary PPM.
void keep(const Screenshot& shot, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
}

bool near(const Screenshot::Rgb& p, int r, int g, int b) {
  return std::abs(p.r - r) <= 6 && std::abs(p.g - g) <= 6 && std::abs(p.b - b) <= 6;
}

// Runs of consecutive rows (gaps of at most two rows joined) for which `row` holds.
struct Band {
  int top = 0;
  int bottom = 0;
};
std::vector<Band> bands(int from, int to, const std::function<bool(int)>& row) {
  std::vector<Band> found;
  for (int y = from; y < to; ++y) {
    if (!row(y)) continue;
    if (!found.empty() && y - found.back().bottom <= 3) {
      found.back().bottom = y;
    } else {
      found.push_back({y, y});
    }
  }
  return found;
}

TEST(AnchorsWindowed, AfterTwoSessionsTheMixedRealityWindowShowsEachSectionOnce) {
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_anchors_window");
  writeSettledUserData(home);
  // Only the Mixed Reality window is shown.
  std::ofstream(home.persistDir() / "ui.json")
      << R"({ "visible": { "graphics_details": false, "settings": false, "device_input": false, "log": false,
              "about": false, "mixed_reality": true } })" << "\n";
  Process client(ANCHOR_CLIENT_PATH, {"twosessions"}, applicationEnvironment(x, home, RUNTIME_MANIFEST));
  ASSERT_TRUE(client.started());
  const auto window = waitForWindow(x, 90s);
  ASSERT_TRUE(window) << client.output();
  ASSERT_TRUE(client.waitForText("SESSION 2 FOCUSED", 90s)) << client.output();
  // The window draws the second session's sections a few window frames
  // later (on a loaded machine, seconds): wait for the first KQZ-coloured
  // pixel, then for the frames after it to settle.
  const auto showsKqz = [](const Screenshot& s) {
    for (int py = 0; py < s.height; ++py) {
      for (int px = 0; px < s.width; ++px) {
        if (near(s.at(px, py), 250, 128, 114)) return true;
      }
    }
    return false;
  };
  std::optional<Screenshot> first;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !(first && showsKqz(*first)) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(500ms);
    first = screenshot(x.display(), window->id);
  }
  std::this_thread::sleep_for(2s);
  const auto shot = screenshot(x.display(), window->id);
  ASSERT_TRUE(shot);
  keep(*shot, fs::current_path() / "mixed_reality_two_sessions.ppm");

  // The dark theme draws the KQZ line in its error colour and buttons in its
  // button blue. One KQZ section: one line of error-coloured text.
  int left = shot->width;
  const auto kqzLines = bands(0, shot->height, [&](int y) {
    bool any = false;
    for (int px = 0; px < shot->width; ++px) {
      if (near(shot->at(px, y), 250, 128, 114)) {
        any = true;
        left = std::min(left, px);
      }
    }
    return any;
  });
  ASSERT_EQ(kqzLines.size(), 1u) << "KQZ status lines; the screenshot is kept as mixed_reality_two_sessions.ppm";
  // One SpatialEntities section under it: the "..." button beside the File
  // field, then the "Load" button: rows with at least 10 blue pixels in the
  // 300 pixels right of the KQZ line (the window's resize grip lies further right).
  const auto buttonRows = bands(kqzLines[0].bottom + 1, shot->height, [&](int y) {
    int blue = 0;
    for (int px = std::max(0, left - 8); px < std::min(shot->width, left + 300); ++px) {
      blue += near(shot->at(px, y), 0, 75, 185) ? 1 : 0;
    }
    return blue >= 10;
  });
  EXPECT_EQ(buttonRows.size(), 2u) << "rows of buttons in the Mixed Reality window";

  client.closeInput();
  const int status = client.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client.output();
}

}  // namespace
}  // namespace tessaly::test
