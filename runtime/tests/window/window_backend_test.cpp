// The X11 window back end in this process, on the test's own X server: a real
// window receives keys typed with xdotool, a window manager's close request
// and a resize, and a game controller attached through SDL's virtual
// joystick driver is read through the back end. Clicks made with xdotool
// reach ImGui's widgets however their motion, press and release fall
// between the frames.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <imgui.h>

#include "display_support.h"
#include "platform/sim_window_subsystem_linux.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = Keyboard::KeyBindings;

// Pumps the window's events until `done` holds or the deadline passes.
bool pumpUntil(WindowSubsystemLinux& window, const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    window.processNativeEvents();
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The back end's window on an X server of the test's own, with a private
// home for its layout files.
class WindowBackEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running());
    ASSERT_FALSE(home_.path().empty());
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("DISPLAY", x_.display().c_str(), 1);
    window_ = std::make_unique<WindowSubsystemLinux>(GraphicsApi::Vulkan);
    window_->create();
    ASSERT_TRUE(window_->hasWindow());
    window_->showWindow(true);
    info_ = findWindow(x_.display(), "Tessaly");
    ASSERT_TRUE(info_);
  }
  void TearDown() override {
    if (window_) {
      window_->destroy();
    }
  }

  XServer x_;
  const TempHome home_{"tessaly_backend"};
  std::unique_ptr<WindowSubsystemLinux> window_;
  std::optional<WindowInfo> info_;
};

TEST_F(WindowBackEnd, RealWindowDeliversKeysCloseResizeAndController) {
  EXPECT_EQ(info_->width, 1600);
  EXPECT_EQ(info_->height, 1200);
  EXPECT_TRUE(fs::exists(home_.persistDir() / "imgui.ini"));

  // Keys typed into the focused window.
  ASSERT_TRUE(xdotool(x_, {"windowfocus", "--sync", windowIdText(info_->id)}));
  ASSERT_TRUE(xdotool(x_, {"keydown", "w"}));
  EXPECT_TRUE(pumpUntil(*window_, [&] { return window_->keyStates()[Keyboard::index(K::MoveForward)]; }));
  ASSERT_TRUE(xdotool(x_, {"keyup", "w"}));
  EXPECT_TRUE(pumpUntil(*window_, [&] {
    window_->takeKeyStates();
    return !window_->keyStates()[Keyboard::index(K::MoveForward)];
  }));
  // A tap: down and up between two frames still counts once.
  ASSERT_TRUE(xdotool(x_, {"key", "bracketright"}));
  EXPECT_TRUE(pumpUntil(*window_, [&] { return window_->keyStates()[Keyboard::index(K::NextDevice)]; }));
  EXPECT_TRUE(window_->takeKeyStates()[Keyboard::index(K::NextDevice)]);
  EXPECT_FALSE(window_->takeKeyStates()[Keyboard::index(K::NextDevice)]);

  // Resize and close requests.
  int resizes = 0;
  window_->setResizeCallback([&] { ++resizes; });
  ASSERT_TRUE(xdotool(x_, {"windowsize", windowIdText(info_->id), "1000", "700"}));
  EXPECT_TRUE(pumpUntil(*window_, [&] { return resizes > 0; }));
  EXPECT_EQ(window_->windowWidth(), 1000u);
  EXPECT_EQ(window_->windowHeight(), 700u);
  ASSERT_TRUE(sendCloseRequest(x_.display(), info_->id));
  EXPECT_TRUE(pumpUntil(*window_, [&] { return window_->isCloseRequested(); }));
  EXPECT_TRUE(findWindow(x_.display(), "Tessaly")) << "the window stays";

  // A game controller: connected once the back end saw it arrive.
  EXPECT_FALSE(window_->gamepadState().connected);
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = "tessaly test controller";
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  SDL_Joystick* joystick = SDL_JoystickOpen(index);
  ASSERT_NE(joystick, nullptr);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTX, -32768);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_DPAD_UP, 1);
  EXPECT_TRUE(pumpUntil(*window_, [&] { return window_->gamepadState().connected; }));
  EXPECT_TRUE(pumpUntil(*window_, [&] {
    const Gamepad::State state = window_->gamepadState();
    return state.rightThumbstickX == -32767 && state.buttons[Gamepad::index(Gamepad::ButtonBindings::DpadUp)];
  }));
  SDL_JoystickClose(joystick);
  SDL_JoystickDetachVirtual(index);
  EXPECT_TRUE(pumpUntil(*window_, [&] { return !window_->gamepadState().connected; }));
}

// How a click's steps fall between the frames the window draws: each step is
// one xdotool run, and `framesAfter[i]` frames are drawn after step i.
struct ClickTiming {
  const char* name;
  std::vector<std::vector<std::string>> steps;
  std::vector<int> framesAfter;
};

// One ImGui frame as the desktop window draws it (events pumped, then the
// platform's new frame), with a button at a fixed place; whether it was pressed.
bool drawButtonFrame(WindowSubsystemLinux& window, const char* label) {
  window.processNativeEvents();
  window.imguiNewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(400.0f, 300.0f));
  ImGui::SetNextWindowSize(ImVec2(400.0f, 200.0f));
  ImGui::Begin("click target", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  ImGui::SetCursorScreenPos(ImVec2(450.0f, 350.0f));
  const bool pressed = ImGui::Button(label, ImVec2(300.0f, 100.0f));
  ImGui::End();
  ImGui::EndFrame();
  std::this_thread::sleep_for(5ms);
  return pressed;
}

TEST_F(WindowBackEnd, ClicksReachImGuiHoweverTheirStepsFallBetweenFrames) {
  const std::string id = windowIdText(info_->id);

  const std::vector<std::string> away = {"mousemove", "--window", id, "100", "900"};
  const std::vector<std::string> move = {"mousemove", "--window", id, "600", "400"};
  const std::vector<std::string> down = {"mousedown", "1"};
  const std::vector<std::string> up = {"mouseup", "1"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  const ClickTiming timings[] = {
      {"move, press and release within one frame", {join({move, down, up})}, {3}},
      {"move, then press and release within the next frame", {move, join({down, up})}, {1, 3}},
      {"move and press within one frame, release later", {join({move, down}), up}, {2, 3}},
      {"each step in a frame of its own", {move, down, up}, {2, 2, 3}},
  };
  for (const ClickTiming& timing : timings) {
    SCOPED_TRACE(timing.name);
    ASSERT_TRUE(xdotool(x_, away));
    int presses = 0;
    for (int i = 0; i < 4; ++i) {
      presses += drawButtonFrame(*window_, timing.name) ? 1 : 0;
    }
    ASSERT_EQ(presses, 0) << "the pointer is away from the button";
    for (std::size_t step = 0; step < timing.steps.size(); ++step) {
      ASSERT_TRUE(xdotool(x_, timing.steps[step]));
      for (int frame = 0; frame < timing.framesAfter[step]; ++frame) {
        presses += drawButtonFrame(*window_, timing.name) ? 1 : 0;
      }
    }
    EXPECT_EQ(presses, 1) << "the click presses the button once";
  }
}

}  // namespace
}  // namespace tessaly::test
