// The X11 window back end's handling of native events, fed without a display:
// keys, mouse buttons, drags, scroll, close and resize requests.

#include <gtest/gtest.h>

#include <imgui.h>

#include "../input/input_test_support.h"
#include "input_simulation/sim_input_simulation_manager.h"
#include "platform/sim_window_subsystem_linux.h"

namespace tessaly {
namespace {

using K = Keyboard::KeyBindings;

// Everything but the type and scancode stays zero, including the layout-dependent key symbol. Keys
// are therefore recognised by their physical position.
SDL_Event keyEvent(Uint32 type, SDL_Scancode scancode) {
  SDL_Event event{};
  event.type = type;
  event.key.keysym.scancode = scancode;
  return event;
}

SDL_Event buttonEvent(Uint32 type, Uint8 button) {
  // The click count stays zero here, so these presses do not take part in double clicks.
  // clickEvent adds the count where it matters.
  SDL_Event event{};
  event.type = type;
  event.button.button = button;
  return event;
}

// One press of a button as SDL reports it: `clicks` counts the presses that
// followed each other closely enough, 2 for the second of a double click.
SDL_Event clickEvent(Uint8 button, Uint8 clicks) {
  SDL_Event event = buttonEvent(SDL_MOUSEBUTTONDOWN, button);
  event.button.clicks = clicks;
  return event;
}

SDL_Event motionEvent(int dx, int dy) {
  SDL_Event event{};
  event.type = SDL_MOUSEMOTION;
  event.motion.xrel = dx;
  event.motion.yrel = dy;
  return event;
}

SDL_Event wheelEvent(float y) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  event.wheel.preciseY = y;
  // The whole-number field is filled as well and loses the fraction: 0.4 becomes 0 and 3.7 becomes
  // 3. A handler reading it would add up 3 in the scroll test instead of 4.5.
  event.wheel.y = static_cast<Sint32>(y);
  event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  return event;
}

// For a size change the two data values are the width and height. A close request uses neither,
// hence the zero defaults.
SDL_Event windowEvent(Uint8 kind, int data1 = 0, int data2 = 0) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = kind;
  event.window.data1 = data1;
  event.window.data2 = data2;
  return event;
}

TEST(WindowEvents, KeysReachTheSimulationUnlessImGuiHasTheKeyboard) {
  // Neither create() nor an ImGui context comes before the first events, so handleEvent has to
  // work without both.
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  window.handleEvent(keyEvent(SDL_KEYDOWN, SDL_SCANCODE_W));
  EXPECT_TRUE(window.keyStates()[Keyboard::index(K::MoveForward)]);
  window.handleEvent(keyEvent(SDL_KEYUP, SDL_SCANCODE_W));
  // A press counts until the frame it fell in has been handed over, even if the key is already up.
  // Without this call W would still read as down in the next check.
  window.takeKeyStates();
  EXPECT_FALSE(window.keyStates()[Keyboard::index(K::MoveForward)]);

  ImGui::CreateContext();
  ImGui::GetIO().WantCaptureKeyboard = true;  // a text field has the keyboard
  window.imguiNewFrame();                     // the next frame tells the pump
  window.handleEvent(keyEvent(SDL_KEYDOWN, SDL_SCANCODE_W));
  EXPECT_FALSE(window.keyStates()[Keyboard::index(K::MoveForward)]) << "typed into ImGui, not the simulation";
  // The context is shared by the whole process, and other tests here expect to run without one, so
  // each test that makes a context removes it.
  ImGui::DestroyContext();
}

TEST(WindowEvents, ATapShorterThanAFrameCountsForThatFrame) {
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  // The pump drains every event of a frame: press and release arrive together.
  window.handleEvent(keyEvent(SDL_KEYDOWN, SDL_SCANCODE_RIGHTBRACKET));
  window.handleEvent(keyEvent(SDL_KEYUP, SDL_SCANCODE_RIGHTBRACKET));
  window.handleEvent(buttonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT));
  window.handleEvent(buttonEvent(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT));
  // Taking the states returns the tap and then lets the release take effect, so the same call two
  // lines below finds the key up. The mouse buttons follow the same rule.
  EXPECT_TRUE(window.takeKeyStates()[Keyboard::index(K::NextDevice)]);
  EXPECT_TRUE(window.takeMouseState().buttons[static_cast<int>(Mouse::ButtonBindings::Left)]);
  EXPECT_FALSE(window.takeKeyStates()[Keyboard::index(K::NextDevice)]) << "up again in the frame after";
  EXPECT_FALSE(window.takeMouseState().buttons[static_cast<int>(Mouse::ButtonBindings::Left)]);
}

TEST(WindowEvents, KeyReleasedWhileImGuiHasTheKeyboardIsReleasedInTheSimulation) {
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  window.handleEvent(keyEvent(SDL_KEYDOWN, SDL_SCANCODE_D));
  // The press is handed over first, so that the last check sees the effect of the release alone
  // and not a press still waiting for its frame.
  window.takeKeyStates();
  ImGui::CreateContext();
  ImGui::GetIO().WantCaptureKeyboard = true;  // focus moved to a text field while D is held
  window.imguiNewFrame();
  // While ImGui has the keyboard a key press is held back, but a release must go through.
  // Otherwise D would stay down in the simulation and the movement would go on after the key is
  // up.
  window.handleEvent(keyEvent(SDL_KEYUP, SDL_SCANCODE_D));
  EXPECT_FALSE(window.keyStates()[Keyboard::index(K::MoveRight)]);
  ImGui::DestroyContext();
}

TEST(WindowEvents, ButtonsAndDragsAddUpUntilHandedOver) {
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  window.handleEvent(motionEvent(50, 50));  // no button held: not a drag
  window.handleEvent(buttonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT));
  window.handleEvent(motionEvent(3, -2));
  window.handleEvent(motionEvent(4, 5));
  // mouseState() only looks: the sums 3 + 4 = 7 and -2 + 5 = 3 are still there for
  // takeMouseState(), which returns them and sets them back to zero. The 50, 50 from before the
  // press is not part of them.
  Mouse::State state = window.mouseState();
  EXPECT_TRUE(state.buttons[static_cast<int>(Mouse::ButtonBindings::Right)]);
  EXPECT_FALSE(state.buttons[static_cast<int>(Mouse::ButtonBindings::Left)]);
  // The pump drains every event of a frame, so the drag of all of them adds up.
  EXPECT_EQ(state.relativePosX, 7.0f);
  EXPECT_EQ(state.relativePosY, 3.0f);

  const Mouse::State handed = window.takeMouseState();
  EXPECT_EQ(handed.relativePosX, 7.0f);
  state = window.mouseState();
  EXPECT_EQ(state.relativePosX, 0.0f);
  EXPECT_EQ(state.relativePosY, 0.0f);
  EXPECT_TRUE(state.buttons[static_cast<int>(Mouse::ButtonBindings::Right)]) << "held buttons stay down";

  window.handleEvent(buttonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE));
  window.handleEvent(buttonEvent(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT));
  window.handleEvent(buttonEvent(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT));
  // The right button was released in this frame and still counts until the state is taken, so this
  // call has to come before the check.
  window.takeMouseState();
  state = window.mouseState();
  // The right button is the entry in the middle of the array. It is up, while left and middle are
  // still held after the hand-over.
  EXPECT_EQ(state.buttons, (std::array<bool, 3>{true, false, true}));
}

TEST(WindowEvents, FractionalScrollAccumulates) {
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  window.handleEvent(wheelEvent(0.4f));
  window.handleEvent(wheelEvent(0.4f));
  EXPECT_FLOAT_EQ(window.mouseState().scrollWheelDelta, 0.8f);
  window.handleEvent(wheelEvent(3.7f));
  // The whole sum is 0.4 + 0.4 + 3.7 = 4.5, since looking at the state two lines earlier took
  // nothing away. Added floats are not exact, so the comparison allows for rounding.
  EXPECT_FLOAT_EQ(window.takeMouseState().scrollWheelDelta, 4.5f);
  EXPECT_EQ(window.mouseState().scrollWheelDelta, 0.0f);
}

TEST(WindowEvents, CloseRequestRaisesTheFlagUntilCleared) {
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  EXPECT_FALSE(window.isCloseRequested());
  // The request only sets a flag that the owner of the window has to ask for, and it stays set
  // until clearState().
  window.handleEvent(windowEvent(SDL_WINDOWEVENT_CLOSE));
  EXPECT_TRUE(window.isCloseRequested());
  window.clearState();
  EXPECT_FALSE(window.isCloseRequested());
}

TEST(WindowEvents, ResizeStoresTheSizeAndCallsBackOnChangesOnly) {
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  // These values are there before any native window exists, so the size can be asked for at any
  // time after construction.
  EXPECT_EQ(window.windowWidth(), 1600u);
  EXPECT_EQ(window.windowHeight(), 1200u);
  int calls = 0;
  window.setResizeCallback([&] { ++calls; });
  // An event that repeats the current size is ignored, which spares the callback's owner a
  // needless rebuild. The next event differs and causes exactly one call.
  window.handleEvent(windowEvent(SDL_WINDOWEVENT_SIZE_CHANGED, 1600, 1200));
  EXPECT_EQ(calls, 0);
  window.handleEvent(windowEvent(SDL_WINDOWEVENT_SIZE_CHANGED, 1280, 900));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(window.windowWidth(), 1280u);
  EXPECT_EQ(window.windowHeight(), 900u);
}

TEST(WindowEvents, NoControllerReadsAllZero) {
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  // No controller has been opened, so the state is the default one with connected false. Callers
  // can read it without asking first whether a controller is there.
  const Gamepad::State state = window.gamepadState();
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.leftThumbstickX, 0);
  EXPECT_EQ(state.buttons, (std::array<bool, Gamepad::kButtonCount>{}));
}

// A controller attached through SDL's virtual joystick driver, read as the
// back end reads the first connected controller.
TEST(GameController, VirtualControllerReadsThroughTheTables) {
  // The hint has to be set before SDL starts up. It keeps SDL from installing its own signal
  // handlers in the test process.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  // The counts come from SDL's controller enums, so the controller axis and button numbers used
  // below are valid indexes on the virtual joystick too.
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = "tessaly test controller";
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  ASSERT_TRUE(SDL_IsGameController(index));
  SDL_GameController* controller = SDL_GameControllerOpen(index);
  ASSERT_NE(controller, nullptr) << SDL_GetError();
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, -32768);  // pushed forward
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTX, 16384);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 1);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_Y, 1);
  // Values set on a virtual joystick are only stored at first. This update carries them into the
  // state that the controller functions read.
  SDL_GameControllerUpdate();

  const Gamepad::State state = sdl_input::readGamepad(controller);
  EXPECT_TRUE(state.connected);
  // SDL counts forward as negative, so the Y axis is turned over. The input -32768 has no positive
  // counterpart in 16 bits and ends at 32767, while the X value 16384 passes through as it is.
  EXPECT_EQ(state.leftThumbstickY, 32767);
  EXPECT_EQ(state.rightThumbstickX, 16384);
  EXPECT_EQ(state.rightTrigger, 32767);
  EXPECT_TRUE(state.buttons[Gamepad::index(Gamepad::ButtonBindings::LeftShoulder)]);
  EXPECT_TRUE(state.buttons[Gamepad::index(Gamepad::ButtonBindings::Y)]);
  // With the left shoulder and Y both down, the plain and the shifted binding of Y read true
  // together, so a reader of one must allow for the other.
  EXPECT_TRUE(state.buttons[Gamepad::index(Gamepad::ButtonBindings::ShiftY)]);
  EXPECT_FALSE(state.buttons[Gamepad::index(Gamepad::ButtonBindings::A)]);

  // The controller is closed before its device is detached, and the subsystem goes last, in the
  // reverse of the order in which they were set up.
  SDL_GameControllerClose(controller);
  SDL_JoystickDetachVirtual(index);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// Double clicks and Escape reach the input simulation's modes at the next
// frame, on a real instance with its headset and controllers.
class WindowModes : public test::InputTest {
 protected:
  void SetUp() override {
    test::InputTest::SetUp();
    // The modes live in a service shared by all tests, so a grip or rotation mode left on by an
    // earlier one would turn every expectation here around.
    test::freshService<InputSimulationService>();
    session_ = makeSession(true);
  }

  // The events of a step, then one frame of the window.
  void step(WindowSubsystemLinux& window, const std::vector<SDL_Event>& events) {
    for (const SDL_Event& event : events) {
      window.handleEvent(event);
      if (event.type == SDL_MOUSEBUTTONDOWN) {
        // Each press is followed by its release, so no button is held when the step ends. Mouse
        // motion after a step is then free of drags and shows the effect of the rotation mode
        // alone.
        window.handleEvent(buttonEvent(SDL_MOUSEBUTTONUP, event.button.button));
      }
    }
    // The clicks above only ask for a mode change. This frame commits it, so modes are checked
    // after a step and not between its events.
    window.processInput(*session_, 1000000000LL / 72, false);
  }

  std::shared_ptr<XrSessionData> session_;
};

TEST_F(WindowModes, DoubleClicksToggleTheGripAndRotationModesAndEscapeLeavesRotation) {
  const SDL_Event escape = keyEvent(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE);
  // All rows run on one window and one service, so each starts from the modes the row before it
  // left behind. A row that is moved or removed can change the outcome of those after it.
  struct Step {
    const char* name;
    std::vector<SDL_Event> events;
    bool grip;
    bool rotation;
  };
  // Every even click count toggles: counts 1 to 4 in one frame toggle at 2 and at 4, which cancels
  // out. Two presses with count 2 cancel in the same way. Escape only switches rotation off, so it
  // wins over a double click earlier in its frame and does nothing when the mode is not on.
  const Step steps[] = {
      {"single middle click", {clickEvent(SDL_BUTTON_MIDDLE, 1)}, false, false},
      {"double middle click", {clickEvent(SDL_BUTTON_MIDDLE, 1), clickEvent(SDL_BUTTON_MIDDLE, 2)}, true, false},
      {"double middle click again", {clickEvent(SDL_BUTTON_MIDDLE, 1), clickEvent(SDL_BUTTON_MIDDLE, 2)}, false, false},
      {"four middle clicks are two double clicks",
       {clickEvent(SDL_BUTTON_MIDDLE, 1), clickEvent(SDL_BUTTON_MIDDLE, 2), clickEvent(SDL_BUTTON_MIDDLE, 3),
        clickEvent(SDL_BUTTON_MIDDLE, 4)},
       false, false},
      {"double right click", {clickEvent(SDL_BUTTON_RIGHT, 1), clickEvent(SDL_BUTTON_RIGHT, 2)}, false, true},
      {"Escape", {escape}, false, false},
      {"Escape outside the rotation mode", {escape}, false, false},
      {"double right click, then Escape in the same frame",
       {clickEvent(SDL_BUTTON_RIGHT, 1), clickEvent(SDL_BUTTON_RIGHT, 2), escape}, false, false},
      {"two double right clicks in one frame", {clickEvent(SDL_BUTTON_RIGHT, 2), clickEvent(SDL_BUTTON_RIGHT, 2)},
       false, false},
  };
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  InputSimulationManager* input = InputSimulationService::instance();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    step(window, s.events);
    EXPECT_EQ(input->gripMode(), s.grip);
    EXPECT_EQ(input->rotationMode(), s.rotation);
  }
}

TEST_F(WindowModes, InTheRotationModeMovingTheMouseCountsWithoutAHeldButton) {
  WindowSubsystemLinux window(GraphicsApi::Vulkan);
  // This motion comes before the mode is on and is dropped, so the later check finds 5 and not 10.
  window.handleEvent(motionEvent(5, 2));
  EXPECT_EQ(window.mouseState().relativePosX, 0.0f) << "no button held: not a drag";
  step(window, {clickEvent(SDL_BUTTON_RIGHT, 1), clickEvent(SDL_BUTTON_RIGHT, 2)});
  ASSERT_TRUE(InputSimulationService::instance()->rotationMode());
  window.handleEvent(motionEvent(5, 2));
  EXPECT_EQ(window.mouseState().relativePosX, 5.0f);
  EXPECT_EQ(window.mouseState().relativePosY, 2.0f);
  // Escape has to go through a full step because the mode ends when the frame is processed. That
  // frame also uses up the motion of 5 and 2, so the zero below can only mean that the new motion
  // was not counted.
  step(window, {keyEvent(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE)});
  window.handleEvent(motionEvent(5, 2));
  EXPECT_EQ(window.mouseState().relativePosX, 0.0f) << "the rotation mode is left";
}

}  // namespace
}  // namespace tessaly
