// Physical controllers from the user's side: our client runs on the runtime in
// its windowed mode through the real loader, on an X server of the test's own.
// The stand-in adb plays a device with the headset application installed and
// running; a loopback server of ours on port 33796 plays that application.
// xdotool opens "Connect Physical Lumo Controllers" in the settings window and
// presses its buttons; the client reports what its Palmo actions and its hand
// tracker see.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openxr/openxr.h>

#include <nlohmann/json.hpp>

#include "../window/display_support.h"
#include "forwarding_test_server.h"
#include "standin_adb.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using adb_process_handler::Args;
using adb_process_handler::test::StandinAdb;

const std::string kPackage = "com.tessaly.dataforwardingserver";

// The settings window's column in the shipped layout: headers and buttons
// start at its left edge; the window ends above the Graphics window.
constexpr int kSettingsColumn = 152;
constexpr int kSettingsTop = 25;
constexpr int kSettingsBottom = 540;
constexpr int kParkX = 1200, kParkY = 600;  // the pointer rests here, over no tool window

// What the client reports on a frame (see forwarding_client.cpp).
struct Report {
  double a = -1;
  int leftValid = 0, rightValid = 0;
  double left[3] = {0, 0, 0}, right[3] = {0, 0, 0};
  double sticks[4] = {0, 0, 0, 0};
  int handActive = 0;
  double wrist[3] = {0, 0, 0};
  double thumbIndex = 0, indexWrist = 0, handSize = 0;
};

std::optional<Report> parse(const std::string& line) {
  Report r;
  const int n = std::sscanf(line.c_str(),
                            "STATE %lf %d %lf %lf %lf %d %lf %lf %lf %lf %lf %lf %lf %d %lf %lf %lf %lf %lf %lf", &r.a,
                            &r.leftValid, &r.left[0], &r.left[1], &r.left[2], &r.rightValid, &r.right[0],
                            &r.right[1], &r.right[2], &r.sticks[0], &r.sticks[1], &r.sticks[2], &r.sticks[3],
                            &r.handActive, &r.wrist[0], &r.wrist[1], &r.wrist[2], &r.thumbIndex, &r.indexWrist,
                            &r.handSize);
  return n == 20 ? std::optional<Report>(r) : std::nullopt;
}

bool near3(const double* v, double x, double y, double z, double tolerance = 2e-3) {
  return std::fabs(v[0] - x) < tolerance && std::fabs(v[1] - y) < tolerance && std::fabs(v[2] - z) < tolerance;
}

// Waits for a report that satisfies `match` (from line `from` on); the report.
std::optional<Report> waitForReport(Process& client, const std::function<bool(const Report&)>& match,
                                    std::chrono::seconds timeout, std::size_t from = 0) {
  std::optional<Report> found;
  client.waitForLine(
      [&](const std::string& line) {
        auto r = parse(line);
        if (r && match(*r)) found = r;
        return found.has_value();
      },
      timeout, from);
  return found;
}

std::string lastReport(const Process& client) {
  const auto lines = client.lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->rfind("STATE ", 0) == 0) return *it;
  }
  return "(no report)";
}

// The client's lines (its runtime's log among them) that mention `text`.
std::string linesAbout(const Process& client, const std::string& text) {
  std::string out;
  for (const std::string& line : client.lines()) {
    if (line.find(text) != std::string::npos) out += line + "\n";
  }
  return out;
}

bool isBlue(const Screenshot::Rgb& p) { return p.b > 150 && p.r < 90 && p.b - p.r > 80; }

// Bands (top, bottom) of button or header colour down the settings window's left column.
std::vector<std::pair<int, int>> blueBands(const Screenshot& shot) {
  std::vector<std::pair<int, int>> bands;
  const int bottom = std::min(kSettingsBottom, shot.height);
  for (int y = kSettingsTop; y < bottom; ++y) {
    if (!isBlue(shot.at(kSettingsColumn, y))) continue;
    int end = y;
    while (end + 1 < bottom && isBlue(shot.at(kSettingsColumn, end + 1))) ++end;
    if (end - y >= 10) bands.emplace_back(y, end);
    y = end;
  }
  return bands;
}

// Writes a screenshot as a PPM file when TESSALY_FORWARDING_SHOTS names a folder (for looking at failures).
void keep(const Screenshot& shot, const std::string& name) {
  const char* folder = std::getenv("TESSALY_FORWARDING_SHOTS");
  if (folder == nullptr) return;
  std::ofstream out(std::string(folder) + "/" + name + ".ppm", std::ios::binary);
  out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
}

// A settled screenshot with the pointer parked.
std::optional<Screenshot> settled(const XServer& x, const WindowInfo& window) {
  xdotool(x, {"mousemove", "--window", windowIdText(window.id), std::to_string(kParkX), std::to_string(kParkY)});
  std::this_thread::sleep_for(1500ms);
  return screenshot(x.display(), window.id);
}

// Distances of the right hand's joints in a shipped gesture file: thumb tip to
// index tip, index tip to wrist, wrist to middle metacarpal.
struct HandShape {
  double thumbIndex = 0, indexWrist = 0, handSize = 0;
};
HandShape shippedShape(const std::string& gesture) {
  std::ifstream in(fs::path(HAND_ASSET_DIR) / (gesture + ".json"));
  const nlohmann::json file = nlohmann::json::parse(in);
  const nlohmann::json& joints = file["hand_frames"][0]["right"]["joint_locations"];
  auto at = [&](int i) {
    const auto& p = joints[i]["pose"]["position"];
    return std::array<double, 3>{p[0].get<double>(), p[1].get<double>(), p[2].get<double>()};
  };
  auto distance = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
  };
  // OpenXR joint order: wrist 1, thumb tip 5, index tip 10, middle metacarpal 11.
  return {distance(at(5), at(10)), distance(at(10), at(1)), distance(at(1), at(11))};
}

// The headset's components, in the order its states list them.
const std::vector<std::string> kComponents = {
    "/user/hand/right/input/a/click",        "/user/hand/left/input/aim/pose",
    "/user/hand/right/input/aim/pose",       "/user/hand/left/input/thumbstick/x",
    "/user/hand/right/input/thumbstick/x",   "/user/hand/right/input/squeeze/value",
    "/user/hand/right/input/trigger/value",  "/user/hand/right/input/trigger/curl_qv",
    "/user/hand/right/input/thumbrest/touch", "/user/hand/right/input/thumbstick/touch"};

struct Pressed {
  bool a = false;
  float squeeze = 0, trigger = 0, curl = 0, thumbrest = 0, stickTouch = 0;
};

dataforwarding::DeviceState headsetState(const Pressed& pressed, float leftRise, XrVector2f leftStick,
                                         XrVector2f rightStick, float rightRise = 0.0f) {
  dataforwarding::DeviceState state;
  state.add_componentstates()->set_booleanstate(pressed.a);
  auto pose = [&](float x, float y, float z) {
    auto* location = state.add_componentstates()->mutable_spacelocationstate();
    location->mutable_pose()->mutable_orientation()->set_w(1.0f);
    location->mutable_pose()->mutable_position()->set_x(x);
    location->mutable_pose()->mutable_position()->set_y(y);
    location->mutable_pose()->mutable_position()->set_z(z);
  };
  // Where the real controllers are in the headset's own space.
  pose(1.0f, 0.9f + leftRise, 2.0f);
  pose(-1.0f, 1.1f + rightRise, 0.5f);
  for (XrVector2f stick : {leftStick, rightStick}) {
    auto* v = state.add_componentstates()->mutable_vector2fstate();
    v->set_x(stick.x);
    v->set_y(stick.y);
  }
  for (float value : {pressed.squeeze, pressed.trigger, pressed.curl, pressed.thumbrest, pressed.stickTouch}) {
    state.add_componentstates()->set_floatstate(value);
  }
  return state;
}

class WindowedForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running()) << "Xvfb did not start";
    // Someone who has seen this version: no greeting popup takes the keyboard.
    writeSettledUserData(home_);
    adb_.answer({"devices"}, "List of devices attached\nSER1\tdevice");
    adb_.answer({"-s", "SER1", "shell", "pm", "list", "packages", kPackage}, "package:" + kPackage);
    adb_.answer({"-s", "SER1", "shell", "pidof", kPackage}, "4242");
    adb_.answerAll("");
    fs::create_directories(control_);
  }
  void TearDown() override {
    if (client_) {
      std::ofstream(control_ / "stop") << "stop\n";
      client_->wait(60s);
    }
  }

  bool startClient() {
    // The stand-in adb is first on PATH in this process, and so in the client's.
    client_ = std::make_unique<Process>(FORWARDING_CLIENT_PATH, std::vector<std::string>{control_.string()},
                                        applicationEnvironment(x_, home_, RUNTIME_MANIFEST));
    if (!client_->started() || !client_->waitForText("ready", 90s)) return false;
    window_ = waitForWindow(x_, 60s);
    return window_.has_value();
  }

  bool clickAt(int px, int py) { return click(x_, *window_, px, py); }

  // Opens "Connect Physical Lumo Controllers": clicks the settings window's
  // headers from the top until the section draws, which it shows by asking
  // the device (the stand-in) about the headset application; a wrong header is
  // closed again. The header's band.
  std::optional<std::pair<int, int>> openSection() {
    for (std::size_t index = 0; index < 8; ++index) {
      const auto shot = settledWith(30s, [&](const Screenshot& s) { return index < blueBands(s).size(); });
      if (!shot) return std::nullopt;
      const auto bands = blueBands(*shot);
      if (index >= bands.size()) {
        keep(*shot, "headers");
        return std::nullopt;
      }
      const auto band = bands[index];
      const std::size_t count = bands.size();
      const std::size_t before = adb_.calls().size();
      clickAt(kSettingsColumn + 60, (band.first + band.second) / 2);
      if (adbCalledSince(before, 15s)) return band;
      // Not it: close it again. On a loaded machine the first click may not
      // have opened anything, and this one opens it: the device is asked then.
      clickAt(kSettingsColumn + 60, (band.first + band.second) / 2);
      if (adbCalledSince(before, 5s)) return band;
      // The next header is looked for once this one is drawn closed.
      settledWith(30s, [&](const Screenshot& s) { return blueBands(s).size() == count; });
    }
    return std::nullopt;
  }

  bool adbCalledSince(std::size_t before, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      if (adb_.calls().size() > before) return true;
    }
    return false;
  }

  // The n-th button band below the section's header.
  std::optional<std::pair<int, int>> buttonBelow(const std::pair<int, int>& header, std::size_t n,
                                                 const std::string& name) {
    auto bandsBelow = [&header](const Screenshot& shot) {
      std::vector<std::pair<int, int>> below;
      for (const auto& band : blueBands(shot)) {
        if (band.first > header.second) below.push_back(band);
      }
      return below;
    };
    const auto shot = settledWith(30s, [&](const Screenshot& s) { return n < bandsBelow(s).size(); });
    if (!shot) return std::nullopt;
    keep(*shot, name);
    const auto below = bandsBelow(*shot);
    if (n >= below.size()) return std::nullopt;
    return below[n];
  }

  // A settled screenshot that shows what `ready` looks for, taken again until
  // it does or `limit` has passed: a loaded machine can draw the window's
  // next frames seconds late. The last one taken when it never does.
  std::optional<Screenshot> settledWith(std::chrono::seconds limit,
                                        const std::function<bool(const Screenshot&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto shot = settled(x_, *window_);
    while (shot && !ready(*shot) && std::chrono::steady_clock::now() < deadline) {
      shot = settled(x_, *window_);
    }
    return shot;
  }

  // Opens the section and presses "Connect Physical Controllers" (the first
  // button while the device says the application runs); the section's header.
  std::optional<std::pair<int, int>> connect(data_forwarding::test::ForwardingTestServer& headset) {
    auto header = openSection();
    if (!header) return std::nullopt;
    std::this_thread::sleep_for(2s);
    const auto button = buttonBelow(*header, 0, "section");
    if (!button || !pressButton(*button) || !headset.waitStreams(1, 60s)) return std::nullopt;
    return header;
  }

  bool pressButton(const std::pair<int, int>& band) {
    return clickAt(kSettingsColumn + 20, (band.first + band.second) / 2);
  }

  XServer x_;
  TempHome home_{"tessaly_forwarding_window"};
  fs::path control_ = home_.path() / "control";
  StandinAdb adb_;
  std::unique_ptr<Process> client_;
  std::optional<WindowInfo> window_;
};

TEST_F(WindowedForwarding, PhysicalControllersDriveTheApplicationUntilTheStreamEnds) {
  data_forwarding::test::ForwardingTestServer headset("127.0.0.1:33796");
  ASSERT_TRUE(headset.running()) << "port 33796 is taken";
  headset.setDescription("/interaction_profiles/ombrix/palmo_controller", kComponents);
  ASSERT_TRUE(startClient()) << (client_ ? client_->output() : "");

  // The simulated controllers: nothing pressed.
  const auto simulated = waitForReport(*client_, [](const Report& r) { return r.a == 0 && r.leftValid; }, 60s);
  ASSERT_TRUE(simulated) << client_->output();
  EXPECT_EQ(headset.connectCalls(), 0);

  const auto header = openSection();
  ASSERT_TRUE(header) << "the section did not open\n" << client_->output();
  // The device answers that the application runs: "Connect Physical Controllers" is the first button.
  std::this_thread::sleep_for(2s);
  const auto connectButton = buttonBelow(*header, 0, "section");
  ASSERT_TRUE(connectButton);
  const std::size_t callsBefore = adb_.calls().size();
  ASSERT_TRUE(pressButton(*connectButton));
  ASSERT_TRUE(headset.waitStreams(1, 60s)) << client_->output();
  bool forwarded = false;
  for (const Args& call : adb_.argVectors()) {
    forwarded = forwarded || call == Args{"-s", "SER1", "forward", "tcp:33796", "tcp:33796"};
  }
  EXPECT_TRUE(forwarded) << linesAbout(*client_, "adb");
  EXPECT_GT(adb_.calls().size(), callsBefore);

  // A pressed and both controllers where the headset sees them: the first
  // state calibrates them onto their default places.
  std::size_t mark = client_->lines().size();
  headset.repeat(headsetState({.a = true}, 0.0f, {0.5f, -0.5f}, {0.0f, 0.75f}), 10ms);
  auto calibrated = waitForReport(
      *client_,
      [](const Report& r) {
        return r.a == 1 && near3(r.left, -0.3, 1.4, -0.5) && near3(r.right, 0.3, 1.4, -0.5);
      },
      60s, mark);
  ASSERT_TRUE(calibrated) << lastReport(*client_);
  EXPECT_EQ(calibrated->leftValid, 1);
  EXPECT_EQ(calibrated->rightValid, 1);
  EXPECT_NEAR(calibrated->sticks[0], 0.5, 1e-3);
  EXPECT_NEAR(calibrated->sticks[1], -0.5, 1e-3);
  EXPECT_NEAR(calibrated->sticks[3], 0.75, 1e-3);
  // The real controller rises 10 cm: so does the application's.
  mark = client_->lines().size();
  headset.repeat(headsetState({.a = true}, 0.1f, {0.5f, -0.5f}, {0.0f, 0.75f}), 10ms);
  EXPECT_TRUE(waitForReport(
      *client_, [](const Report& r) { return near3(r.left, -0.3, 1.5, -0.5) && near3(r.right, 0.3, 1.4, -0.5); },
      60s, mark))
      << lastReport(*client_);

  // "Move By Thumbsticks": the sticks move the user, the application reads 0.
  // The real left controller stays 10 cm up, which the simulated one is not.
  headset.repeat(headsetState({.a = true}, 0.1f, {0.5f, -0.5f}, {0.0f, 0.0f}), 10ms);
  ASSERT_TRUE(waitForReport(
                  *client_,
                  [](const Report& r) { return r.a == 1 && r.sticks[0] > 0.4 && std::fabs(r.left[1] - 1.5) < 2e-3; },
                  60s, client_->lines().size()))
      << lastReport(*client_);
  const auto connectedButtons = buttonBelow(*header, 1, "connected");
  ASSERT_TRUE(connectedButtons) << "no \"Calibrate controllers\" button";
  // The screenshot kept: the section while connected, taken with xwd as the
  // other windowed tests take theirs.
  const fs::path picture = fs::path(SCREENSHOT_DIR) / "windowed_forwarding_connected.xwd";
  fs::remove(picture);
  const ToolResult taken =
      runTool(x_.display(), "xwd", {"-silent", "-id", windowIdText(window_->id), "-out", picture.string()});
  EXPECT_TRUE(taken.ok) << taken.output;
  EXPECT_GT(fs::exists(picture) ? fs::file_size(picture) : 0, 0u);
  // The checkbox is the row under "Calibrate controllers".
  const int rowHeight = connectedButtons->second - connectedButtons->first + 1;
  mark = client_->lines().size();
  ASSERT_TRUE(clickAt(kSettingsColumn + 10, connectedButtons->second + rowHeight / 2 + 6));
  auto still = waitForReport(
      *client_,
      [](const Report& r) {
        return r.a == 1 && r.sticks[0] == 0 && r.sticks[1] == 0 && r.sticks[2] == 0 && r.sticks[3] == 0;
      },
      30s, mark);
  EXPECT_TRUE(still) << lastReport(*client_);

  // The stream ends: the simulated controllers answer again (nothing pressed).
  mark = client_->lines().size();
  headset.endStreams();
  // The user moved over the floor; both controllers are again at the simulated height, A is up.
  EXPECT_TRUE(waitForReport(
                  *client_,
                  [](const Report& r) {
                    return r.a == 0 && r.leftValid && r.rightValid && std::fabs(r.left[1] - 1.4) < 2e-3 &&
                           std::fabs(r.right[1] - 1.4) < 2e-3 && std::fabs(r.right[0] - r.left[0] - 0.6) < 2e-3;
                  },
                  60s, mark))
      << lastReport(*client_);

  // No server behind the forwarded port: the section is back to "Connect",
  // and connecting logs that it cannot.
  headset.shutdown();
  std::this_thread::sleep_for(1s);
  const auto connectAgain = buttonBelow(*header, 0, "disconnected");
  ASSERT_TRUE(connectAgain);
  mark = client_->lines().size();
  ASSERT_TRUE(pressButton(*connectAgain));
  EXPECT_TRUE(client_->waitForText("Data Forwarding: Cannot connect to the data forwarding server", 60s, mark))
      << client_->output();

  std::ofstream(control_ / "stop") << "stop\n";
  const int status = client_->wait(90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client_->output();
  client_.reset();
}

TEST_F(WindowedForwarding, TheRightHandFollowsTheForwardedController) {
  // The right side is shown as a hand: the tracker reports it.
  writeSettledUserData(home_, {{"tracking", {{"input", {{"right", 1}}}}}});
  data_forwarding::test::ForwardingTestServer headset("127.0.0.1:33796");
  ASSERT_TRUE(headset.running()) << "port 33796 is taken";
  headset.setDescription("/interaction_profiles/ombrix/palmo_controller", kComponents);
  ASSERT_TRUE(startClient()) << (client_ ? client_->output() : "");
  ASSERT_TRUE(waitForReport(*client_, [](const Report& r) { return r.handActive == 1; }, 60s))
      << lastReport(*client_);
  ASSERT_TRUE(connect(headset)) << client_->output();
  // The first state calibrates; the real right controller then rises 10 cm.
  headset.send(headsetState({}, 0.0f, {0, 0}, {0, 0}));

  // The wrist sits on the right controller, the shape is chosen by what is pressed.
  struct GestureRow {
    const char* gesture;
    Pressed pressed;
  };
  const std::vector<GestureRow> gestures = {
      {"poke", {.squeeze = 1, .thumbrest = 1}},
      {"pinch", {.trigger = 1, .stickTouch = 1}},
      {"grab", {.squeeze = 1, .curl = 1, .thumbrest = 1}},
      {"default", {.squeeze = 1}},
  };
  for (const GestureRow& row : gestures) {
    SCOPED_TRACE(row.gesture);
    const HandShape shape = shippedShape(row.gesture);
    const std::size_t mark = client_->lines().size();
    headset.repeat(headsetState(row.pressed, 0.0f, {0, 0}, {0, 0}, 0.1f), 10ms);
    const auto hand = waitForReport(
        *client_,
        [&](const Report& r) {
          const double scale = r.handSize / shape.handSize;
          return r.handActive == 1 && near3(r.wrist, 0.3, 1.5, -0.5) &&
                 std::fabs(r.thumbIndex - scale * shape.thumbIndex) < 2e-3 &&
                 std::fabs(r.indexWrist - scale * shape.indexWrist) < 2e-3;
        },
        60s, mark);
    EXPECT_TRUE(hand) << lastReport(*client_) << "\nexpected thumb-index " << shape.thumbIndex << " index-wrist "
                      << shape.indexWrist << " hand " << shape.handSize;
  }
  std::ofstream(control_ / "stop") << "stop\n";
  const int status = client_->wait(90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client_->output();
  client_.reset();
}

TEST_F(WindowedForwarding, HelloXrRunsAsBeforeWithTheForwardingLayerIdle) {
  Process hello(HELLO_XR_PATH, {"-g", "Vulkan2"}, applicationEnvironment(x_, home_, RUNTIME_MANIFEST));
  ASSERT_TRUE(hello.started());
  ASSERT_TRUE(waitForWindow(x_, 90s)) << hello.output();
  ASSERT_TRUE(hello.waitForText("from XR_SESSION_STATE_VISIBLE to XR_SESSION_STATE_FOCUSED", 90s)) << hello.output();
  // Frames keep coming while the application runs.
  std::this_thread::sleep_for(3s);
  hello.closeInput();
  const int status = hello.wait(90s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hello.output();
  // Nothing asked the device, nothing tried to connect.
  EXPECT_TRUE(adb_.calls().empty());
  EXPECT_EQ(hello.output().find("Data Forwarding:"), std::string::npos) << hello.output();
}

}  // namespace
}  // namespace tessaly::test
