// The runtime's desktop window in its default (windowed) mode, seen from the
// outside: OpenXR applications run through the real loader on an X server of
// the test's own, and the test looks at the window and types into it as a
// user would.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "display_support.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// sRGB encoding of a linear value, as the GPU stores it in an sRGB image.
int srgb(double linear) {
  const double v = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::lround(v * 255.0));
}

bool near(const Screenshot::Rgb& a, int r, int g, int b, int tolerance = 3) {
  return std::abs(a.r - r) <= tolerance && std::abs(a.g - g) <= tolerance && std::abs(a.b - b) <= tolerance;
}

std::string describe(const Screenshot::Rgb& p) {
  return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}

// Takes screenshots until the pixel at (x, y) has the colour, or the deadline passes.
std::optional<Screenshot> waitForPixel(const XServer& server, std::uint64_t window, int x, int y, int r, int g, int b,
                                       std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Screenshot> shot;
  while (std::chrono::steady_clock::now() < deadline) {
    shot = screenshot(server.display(), window);
    if (shot && x < shot->width && y < shot->height && near(shot->at(x, y), r, g, b)) {
      return shot;
    }
    std::this_thread::sleep_for(300ms);
  }
  return shot;
}

// One line of the client: FRAME <n> <period> HEAD x y z LEFT valid x y z.
struct Frame {
  long long number = 0;
  double period = 0.0;  // seconds
  double head[3] = {0, 0, 0};
  bool leftValid = false;
  double left[3] = {0, 0, 0};
};

std::vector<Frame> frames(const std::vector<std::string>& lines, std::size_t from = 0) {
  static const std::regex pattern(
      R"(^FRAME (\d+) (\d+) HEAD (\S+) (\S+) (\S+) LEFT (\d) (\S+) (\S+) (\S+)$)");
  std::vector<Frame> result;
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, pattern)) {
      Frame f;
      f.number = std::stoll(m[1]);
      f.period = std::stod(m[2]) * 1e-9;
      for (int k = 0; k < 3; ++k) {
        f.head[k] = std::stod(m[3 + k]);
        f.left[k] = std::stod(m[7 + k]);
      }
      f.leftValid = m[6] == "1";
      result.push_back(f);
    }
  }
  return result;
}

bool isFrame(const std::string& line) { return line.rfind("FRAME ", 0) == 0; }

// Waits until `count` more frames have been reported after line `from`; the index of the last one.
std::optional<std::size_t> waitFrames(Process& process, std::size_t from, int count, std::chrono::seconds timeout) {
  std::optional<std::size_t> at = from;
  for (int i = 0; i < count && at; ++i) {
    at = process.waitForLine(isFrame, timeout, *at + 1);
  }
  return at;
}

// Per-frame steps of one coordinate between consecutive frames.
std::vector<double> steps(const std::vector<Frame>& list, const std::function<double(const Frame&)>& value) {
  std::vector<double> result;
  for (std::size_t i = 1; i < list.size(); ++i) {
    result.push_back(value(list[i]) - value(list[i - 1]));
  }
  return result;
}

// Waits until frames reported after line `from` have moved the coordinate
// `count` times: a key's events reach the runtime when the X server delivers
// them, which on a loaded machine can take longer than a few frames. The
// index of the last line read.
std::optional<std::size_t> waitMovingFrames(Process& process, std::size_t from, int count,
                                            const std::function<double(const Frame&)>& value,
                                            std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::size_t> at = from;
  while (std::chrono::steady_clock::now() < deadline) {
    at = process.waitForLine(isFrame, timeout, *at + 1);
    if (!at) {
      return std::nullopt;
    }
    int moving = 0;
    for (double d : steps(frames(process.lines(), from), value)) {
      moving += std::fabs(d) > 1e-6 ? 1 : 0;
    }
    if (moving >= count) {
      return at;
    }
  }
  return std::nullopt;
}

bool validationLayerInstalled() {
  return fs::exists("/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json");
}

TEST(WindowedRuntime, HelloXrShowsItsViewInTheWindowAndLeavesOnClose) {
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_window");
  writeSettledUserData(home);
  Process hello(HELLO_XR_PATH, {"-g", "Vulkan2"}, applicationEnvironment(x, home, RUNTIME_MANIFEST));
  ASSERT_TRUE(hello.started());

  const auto window = waitForWindow(x, 90s);
  ASSERT_TRUE(window) << hello.output();
  EXPECT_EQ(window->width, 1600);
  EXPECT_EQ(window->height, 1200);
  // hello_xr's own output is block-buffered in a pipe; the runtime's log (on
  // the standard error stream) tells where the session is.
  ASSERT_TRUE(hello.waitForText("from XR_SESSION_STATE_VISIBLE to XR_SESSION_STATE_FOCUSED", 60s)) << hello.output();

  // hello_xr clears its views to dark slate grey (linear 0.184, 0.310, 0.310)
  // and draws cubes in the lower half; the composited left eye fills the
  // "Composition" window on the right of the tool windows.
  const int r = srgb(0.184313729), g = srgb(0.309803933), b = srgb(0.309803933);
  const auto shot = waitForPixel(x, window->id, 1300, 300, r, g, b, 60s);
  ASSERT_TRUE(shot) << "no screenshot";
  for (const auto& [px, py] : {std::pair{1300, 300}, std::pair{900, 250}, std::pair{1550, 420}}) {
    EXPECT_TRUE(near(shot->at(px, py), r, g, b)) << "at " << px << "," << py << ": " << describe(shot->at(px, py));
  }
  EXPECT_FALSE(near(shot->at(20, 600), r, g, b)) << "the menu is not the view";

  EXPECT_TRUE(fs::exists(home.persistDir() / "ui.json"));
  EXPECT_TRUE(fs::exists(home.persistDir() / "imgui.ini"));

  // The window's close button: the session exits, the window stays; hello_xr
  // then destroys its instance at once and stops cleanly when its input ends.
  ASSERT_TRUE(sendCloseRequest(x.display(), window->id));
  ASSERT_TRUE(hello.waitForText("to XR_SESSION_STATE_EXITING", 60s)) << hello.output();
  hello.closeInput();
  const int status = hello.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hello.output();
  // hello_xr tears down right after EXITING, so whether the window is still
  // there when we look is a race; the runtime's log tells the order instead:
  // the window goes only after the application destroyed its instance.
  const std::string output = hello.output();
  const auto exiting = output.find("to XR_SESSION_STATE_EXITING");
  const auto instanceDestroyed = output.find("END: XrApiLayerCore::impl_xrDestroyInstance()");
  const auto windowDestroyed = output.find("Desktop window \"Tessaly\" destroyed");
  ASSERT_NE(instanceDestroyed, std::string::npos) << output;
  ASSERT_NE(windowDestroyed, std::string::npos) << output;
  EXPECT_LT(exiting, instanceDestroyed) << output;
  EXPECT_LT(instanceDestroyed, windowDestroyed) << "the close request destroyed the window\n" << output;
  EXPECT_NE(hello.output().find("XR_SESSION_STATE_STOPPING->XR_SESSION_STATE_IDLE"), std::string::npos);
  EXPECT_NE(hello.output().find("XR_SESSION_STATE_IDLE->XR_SESSION_STATE_EXITING"), std::string::npos)
      << "hello_xr saw its session exit";
  EXPECT_EQ(errorLines(hello.output()), std::vector<std::string>{});
}

TEST(WindowedRuntime, KeysMoveTheHeadAndControllersResizeRebuildsCloseExits) {
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_window");
  constexpr double kSpeed = 2.0;
  writeSettledUserData(home, {{"movement_speed", kSpeed}});

  // Vulkan's validation layer watches the application's device and the
  // window's own.
  Environment environment = applicationEnvironment(x, home, RUNTIME_MANIFEST);
  if (validationLayerInstalled()) {
    environment.emplace_back("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
  }
  Process client(WINDOW_CLIENT_PATH, {}, environment);
  ASSERT_TRUE(client.started());
  auto focused = client.waitForText("STATE XR_SESSION_STATE_FOCUSED", 90s);
  ASSERT_TRUE(focused) << client.output();
  ASSERT_TRUE(waitFrames(client, *focused, 3, 60s)) << client.output();
  const auto window = waitForWindow(x, 30s);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 1600);
  EXPECT_EQ(window->height, 1200);

  // The left eye, cleared to red by the client, fills the view; the right eye is green.
  auto shot = waitForPixel(x, window->id, 1200, 600, 255, 0, 0, 60s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(near(shot->at(1200, 600), 255, 0, 0)) << describe(shot->at(1200, 600));
  EXPECT_TRUE(near(shot->at(850, 300), 255, 0, 0)) << describe(shot->at(850, 300));
  EXPECT_TRUE(fs::exists(home.persistDir() / "ui.json"));
  EXPECT_TRUE(fs::exists(home.persistDir() / "imgui.ini"));

  // Holding W walks the head (and every active device) forward by the
  // movement speed times the frame period, once per frame.
  ASSERT_TRUE(xdotool(x, {"windowfocus", "--sync", windowIdText(window->id)}));
  std::size_t mark = client.lines().size();
  ASSERT_TRUE(xdotool(x, {"keydown", "w"}));
  auto at = waitMovingFrames(client, mark, 8, [](const Frame& f) { return f.head[2]; }, 60s);
  ASSERT_TRUE(xdotool(x, {"keyup", "w"}));
  ASSERT_TRUE(at);
  at = waitFrames(client, *at, 4, 60s);
  ASSERT_TRUE(at);
  std::vector<Frame> walk = frames(client.lines(), mark);
  ASSERT_GE(walk.size(), 8u);
  const double step = kSpeed * walk.front().period;
  EXPECT_NEAR(walk.front().period, 1.0 / 72.0, 1e-6) << "the headset's 72 Hz";
  int moving = 0;
  for (double dz : steps(walk, [](const Frame& f) { return f.head[2]; })) {
    if (std::fabs(dz) > 1e-6) {
      EXPECT_NEAR(dz, -step, 2e-5) << "one step forward (−Z) per frame";
      ++moving;
    }
  }
  EXPECT_GE(moving, 4);
  EXPECT_NEAR(walk.back().head[2] - walk.front().head[2], -moving * step, 1e-4);
  EXPECT_NEAR(walk.back().head[0], walk.front().head[0], 1e-5);
  EXPECT_NEAR(walk.back().head[1], walk.front().head[1], 1e-5);

  // ] twice: headset only, then the left controller only. Holding D moves the
  // left controller right; the head stays.
  ASSERT_TRUE(xdotool(x, {"key", "bracketright"}));
  at = waitFrames(client, client.lines().size() - 1, 3, 60s);
  ASSERT_TRUE(xdotool(x, {"key", "bracketright"}));
  at = waitFrames(client, client.lines().size() - 1, 3, 60s);
  ASSERT_TRUE(at);
  mark = client.lines().size();
  ASSERT_TRUE(xdotool(x, {"keydown", "d"}));
  at = waitMovingFrames(client, mark, 8, [](const Frame& f) { return f.left[0]; }, 60s);
  ASSERT_TRUE(xdotool(x, {"keyup", "d"}));
  ASSERT_TRUE(at);
  at = waitFrames(client, *at, 4, 60s);
  ASSERT_TRUE(at);
  std::vector<Frame> side = frames(client.lines(), mark);
  ASSERT_GE(side.size(), 8u);
  EXPECT_TRUE(side.back().leftValid);
  moving = 0;
  for (double dx : steps(side, [](const Frame& f) { return f.left[0]; })) {
    if (std::fabs(dx) > 1e-6) {
      EXPECT_NEAR(dx, step, 2e-5) << "one step right per frame";
      ++moving;
    }
  }
  EXPECT_GE(moving, 4);
  EXPECT_NEAR(side.back().head[0], side.front().head[0], 1e-6) << "the headset is not active";

  // Resizing rebuilds the window's swapchain and rendering goes on.
  mark = client.lines().size();
  ASSERT_TRUE(xdotool(x, {"windowsize", windowIdText(window->id), "1200", "900"}));
  const auto rebuilt = client.waitForText("Recreating swapchain!", 60s, mark);
  ASSERT_TRUE(rebuilt) << client.output();
  const auto created = client.waitForText("Swapchain created: 1200x900", 60s, *rebuilt);
  ASSERT_TRUE(created);
  ASSERT_TRUE(waitFrames(client, *created, 3, 60s));
  shot = waitForPixel(x, window->id, 1000, 450, 255, 0, 0, 60s);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 1200);
  EXPECT_EQ(shot->height, 900);
  EXPECT_TRUE(near(shot->at(1000, 450), 255, 0, 0)) << describe(shot->at(1000, 450));

  // The close button asks the session to exit; the application sees EXITING
  // and the window stays (hidden once the session ended).
  mark = client.lines().size();
  ASSERT_TRUE(sendCloseRequest(x.display(), window->id));
  const auto stopping = client.waitForText("STATE XR_SESSION_STATE_STOPPING", 60s, mark);
  ASSERT_TRUE(stopping) << client.output();
  ASSERT_TRUE(client.waitForText("STATE XR_SESSION_STATE_EXITING", 60s, *stopping)) << client.output();
  ASSERT_TRUE(client.waitForText("LOOP ENDED", 30s, *stopping));
  const auto after = windowById(x.display(), window->id);
  ASSERT_TRUE(after) << "the window was destroyed";
  EXPECT_FALSE(after->viewable) << "hidden with the session";
  const std::string layout = readFile(home.persistDir() / "ui.json");
  EXPECT_NE(layout.find("\"device_input\""), std::string::npos) << "the layout was saved: " << layout;

  client.closeInput();
  const int status = client.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client.output();
  EXPECT_TRUE(client.waitForText("CLEAN EXIT", 5s));
  EXPECT_EQ(errorLines(client.output()), std::vector<std::string>{});
}

TEST(WindowedRuntime, GraphicsWindowPreviewShowsHelloXrsView) {
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_window");
  writeSettledUserData(home);
  // Only the Graphics window is shown, at its place in the default layout.
  std::ofstream(home.persistDir() / "ui.json")
      << R"({ "visible": { "graphics_details": true, "settings": false, "device_input": false, "log": false,
              "about": false, "mixed_reality": false } })" << "\n";
  // The runtime logs every frame it ends at the verbose level, which lets the
  // clicks below wait for frames rather than for time.
  const fs::path config = home.path() / "config.json";
  std::ofstream(config) << R"({ "log_level": "verbose" })" << "\n";
  Environment environment = applicationEnvironment(x, home, RUNTIME_MANIFEST);
  environment.emplace_back("VEXA_TESSALY_CONFIG_JSON", config.string());
  if (validationLayerInstalled()) {
    environment.emplace_back("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
  }
  Process hello(HELLO_XR_PATH, {"-g", "Vulkan2"}, environment);
  ASSERT_TRUE(hello.started());
  const auto window = waitForWindow(x, 90s);
  ASSERT_TRUE(window) << hello.output();
  ASSERT_TRUE(hello.waitForText("from XR_SESSION_STATE_VISIBLE to XR_SESSION_STATE_FOCUSED", 60s)) << hello.output();

  // hello_xr's clear colour, as the composited view shows it on the right.
  const int r = srgb(0.184313729), g = srgb(0.309803933), b = srgb(0.309803933);
  ASSERT_TRUE(waitForPixel(x, window->id, 1300, 300, r, g, b, 60s)) << "no view yet";
  constexpr int kPreviewX = 300, kPreviewY = 400;  // left of the view, where no window is yet
  auto shot = screenshot(x.display(), window->id);
  ASSERT_TRUE(shot);
  EXPECT_FALSE(near(shot->at(kPreviewX, kPreviewY), r, g, b)) << describe(shot->at(kPreviewX, kPreviewY));

  // The first preview listed in the Graphics window opens on the left and
  // shows the left eye's swapchain.
  const auto settle = [&] { return waitEndedFrames(hello, 4); };
  const std::string opened = openFirstSwapchainPreview(x, window->id, settle);
  ASSERT_EQ(opened, "");
  shot = waitForPixel(x, window->id, kPreviewX, kPreviewY, r, g, b, 60s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(near(shot->at(kPreviewX, kPreviewY), r, g, b)) << describe(shot->at(kPreviewX, kPreviewY));

  hello.closeInput();
  const int status = hello.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hello.output();
  EXPECT_EQ(errorLines(hello.output()), std::vector<std::string>{});
}

// One line of the client: INPUT <n> SQUEEZE <s> TURN <x> <y> <z> <w>.
struct InputLine {
  double squeeze = 0.0;
  double turn[4] = {0, 0, 0, 1};
};

std::optional<InputLine> inputLine(const std::string& line) {
  static const std::regex pattern(R"(^INPUT \d+ SQUEEZE (\S+) TURN (\S+) (\S+) (\S+) (\S+)$)");
  std::smatch m;
  if (!std::regex_match(line, m, pattern)) {
    return std::nullopt;
  }
  InputLine result;
  result.squeeze = std::stod(m[1]);
  for (int k = 0; k < 4; ++k) {
    result.turn[k] = std::stod(m[2 + k]);
  }
  return result;
}

// The last input line of the client's output.
InputLine lastInput(const Process& process) {
  const std::vector<std::string> lines = process.lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto input = inputLine(*it)) {
      return *input;
    }
  }
  return {};
}

// The angle between two orientations, in degrees.
double angleBetween(const InputLine& a, const InputLine& b) {
  double dot = 0.0;
  for (int k = 0; k < 4; ++k) {
    dot += a.turn[k] * b.turn[k];
  }
  return 2.0 * std::acos(std::min(1.0, std::fabs(dot))) * 180.0 / 3.14159265358979;
}

// The modes the Input Bindings window lists, driven with a real mouse and
// keyboard: a double click of the middle button holds the grip (the client's
// squeeze reads 1.0) until the next one; a double right click enters the
// rotation mode, in which moving the mouse without a held button turns the
// headset, and Escape leaves it.
TEST(WindowedRuntime, DoubleClicksHoldTheGripAndEnterTheRotationModeEscapeLeavesIt) {
  XServer x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  TempHome home("tessaly_window");
  writeSettledUserData(home);
  Process client(WINDOW_CLIENT_PATH, {}, applicationEnvironment(x, home, RUNTIME_MANIFEST));
  ASSERT_TRUE(client.started());
  auto focused = client.waitForText("STATE XR_SESSION_STATE_FOCUSED", 90s);
  ASSERT_TRUE(focused) << client.output();
  ASSERT_TRUE(waitFrames(client, *focused, 3, 60s)) << client.output();
  const auto window = waitForWindow(x, 30s);
  ASSERT_TRUE(window);
  // The pointer over the composited view, where the mouse drives the simulation.
  ASSERT_TRUE(waitForPixel(x, window->id, 1200, 600, 255, 0, 0, 60s));
  const std::string id = windowIdText(window->id);
  ASSERT_TRUE(xdotool(x, {"windowfocus", "--sync", id}));
  ASSERT_TRUE(xdotool(x, {"mousemove", "--window", id, "1200", "600"}));
  ASSERT_TRUE(waitFrames(client, client.lines().size(), 3, 60s));
  EXPECT_EQ(lastInput(client).squeeze, 0.0);

  const auto squeezeIs = [](double value) {
    return [value](const std::string& line) {
      const auto input = inputLine(line);
      return input && input->squeeze == value;
    };
  };
  // Middle button: held by a double click, released by the next.
  std::size_t mark = client.lines().size();
  ASSERT_TRUE(xdotool(x, {"click", "--repeat", "2", "--delay", "100", "2"}));
  auto held = client.waitForLine(squeezeIs(1.0), 60s, mark);
  ASSERT_TRUE(held) << "the double click holds the grip\n" << client.output();
  ASSERT_TRUE(waitFrames(client, *held, 5, 60s));
  EXPECT_EQ(lastInput(client).squeeze, 1.0) << "held after the click ended";
  mark = client.lines().size();
  ASSERT_TRUE(xdotool(x, {"click", "--repeat", "2", "--delay", "100", "2"}));
  ASSERT_TRUE(client.waitForLine(squeezeIs(0.0), 60s, mark)) << "a second double click releases it";

  // Moving the mouse without a button turns nothing outside the rotation mode.
  const auto moveAndSettle = [&](const char* dx) {
    EXPECT_TRUE(xdotool(x, {"mousemove_relative", "--", dx, "0"}));
    EXPECT_TRUE(waitFrames(client, client.lines().size(), 5, 60s));
  };
  ASSERT_TRUE(waitFrames(client, client.lines().size(), 3, 60s));
  InputLine before = lastInput(client);
  moveAndSettle("30");
  moveAndSettle("-30");
  EXPECT_LT(angleBetween(before, lastInput(client)), 0.01) << "no rotation mode yet";

  // The clicks and keys below reach the window when the X server has passed
  // them on and a frame has pumped them, which on a loaded machine can be many
  // frames after xdotool returns: each step moves until it sees its effect.
  const auto moveUntil = [&](const char* dx, const auto& effect) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      const InputLine from = lastInput(client);
      moveAndSettle(dx);
      if (effect(angleBetween(from, lastInput(client)))) return true;
    }
    return false;
  };
  // A double right click: now the same movement turns the headset.
  ASSERT_TRUE(xdotool(x, {"click", "--repeat", "2", "--delay", "100", "3"}));
  EXPECT_TRUE(moveUntil("30", [](double angle) { return angle > 1.0; }))
      << "the mouse turns the headset in the rotation mode";

  // Escape leaves the rotation mode: moving turns nothing again.
  ASSERT_TRUE(xdotool(x, {"key", "Escape"}));
  EXPECT_TRUE(moveUntil("-30", [](double angle) { return angle < 0.01; })) << "Escape left the rotation mode";

  client.closeInput();
  const int status = client.wait(60s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client.output();
  EXPECT_EQ(errorLines(client.output()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaly::test
