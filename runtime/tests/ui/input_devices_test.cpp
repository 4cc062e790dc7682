// The input devices of the desktop (keyboard, mouse, game controller, forwarded
// controller) and the pose arithmetic of the input simulation.

#include <gtest/gtest.h>

#include <cmath>

#include "input_simulation/sim_gamepad.h"
#include "input_simulation/sim_input_simulation_utils.h"
#include "input_simulation/sim_keyboard.h"
#include "input_simulation/sim_mouse.h"
#include "input_simulation/sim_physical_lumo_controller.h"
#include "input_simulation/sim_quaternion.h"

namespace tessaly {
namespace {

using K = Keyboard::KeyBindings;
using B = Gamepad::ButtonBindings;

// The braces clear the whole array first, so a binding not listed in `down` reads as up and an
// empty list means that nothing is held.
Keyboard::KeyStates keys(std::initializer_list<K> down) {
  Keyboard::KeyStates states{};
  for (K key : down) {
    states[Keyboard::index(key)] = true;
  }
  return states;
}

// Checks each component with an absolute tolerance. The checks are non-fatal, so one call can
// report all three components, but a failure names these lines and not the caller's.
void expectVector(const XrVector3f& actual, float x, float y, float z, float tolerance = 1e-5f) {
  EXPECT_NEAR(actual.x, x, tolerance);
  EXPECT_NEAR(actual.y, y, tolerance);
  EXPECT_NEAR(actual.z, z, tolerance);
}

// A state passes through two steps: setState only stores it, and updateStates makes it current and
// the former one previous. A key counts as pressed when it is down now and was up in the frame
// before, so the number and order of updateStates calls decide each expectation here.
TEST(Keyboard, StateTakesEffectAtUpdateAndEdgesCompareTwoFrames) {
  Keyboard keyboard;
  keyboard.setState(keys({K::NextDevice}));
  EXPECT_FALSE(keyboard.isKeyDown(K::NextDevice)) << "a handed-in state waits for updateStates";
  keyboard.updateStates();
  EXPECT_TRUE(keyboard.isKeyPressed(K::NextDevice));
  keyboard.setState(keys({K::NextDevice}));
  keyboard.updateStates();
  EXPECT_TRUE(keyboard.isKeyDown(K::NextDevice));
  EXPECT_FALSE(keyboard.isKeyPressed(K::NextDevice)) << "held keys are pressed only in their first frame";
  keyboard.updateStates();  // nothing pending: the state stays, no edge
  EXPECT_TRUE(keyboard.isKeyDown(K::NextDevice));
  EXPECT_FALSE(keyboard.isKeyPressed(K::NextDevice));

  // Two states before a single update: the second replaces the first as a whole and is not merged
  // with it, so MoveForward is up again although no frame ever saw it down.
  keyboard.setState(keys({K::MoveForward}));
  keyboard.setState(keys({K::MoveBackward}));
  keyboard.updateStates();
  EXPECT_FALSE(keyboard.isKeyDown(K::MoveForward)) << "the last state handed in wins";
  EXPECT_TRUE(keyboard.isKeyDown(K::MoveBackward));
}

// Each held key adds one unit with a sign to its axis, and opposite keys cancel. In the second
// state forward and backward leave z at 0, while TiltLeft alone turns the roll from 1 to -1.
TEST(Keyboard, Deltas) {
  Keyboard keyboard;
  keyboard.setState(keys({K::MoveForward, K::MoveRight, K::MoveDown, K::TurnLeft, K::TurnDown, K::TiltRight}));
  keyboard.updateStates();
  expectVector(keyboard.getPositionDelta(), 1.0f, -1.0f, 1.0f);
  expectVector(keyboard.getRotationDelta(), 1.0f, -1.0f, 1.0f);
  keyboard.setState(keys({K::MoveForward, K::MoveBackward, K::TiltLeft}));
  keyboard.updateStates();
  expectVector(keyboard.getPositionDelta(), 0.0f, 0.0f, 0.0f);
  expectVector(keyboard.getRotationDelta(), 0.0f, 0.0f, -1.0f);
}

// The expected numbers follow from fixed factors. Translation is 0.5 per unit of x, -0.5 per unit
// of y and 10 per unit of scroll, so 10, 4 and 0.8 give 5, -2 and 8. Rotation is -0.2 for x and y
// and 2 for scroll, which gives -2, -0.8 and 1.6. The buttons decide which of these parts are
// reported.
TEST(Mouse, DeltasByButton) {
  Mouse mouse;
  Mouse::State state;
  state.relativePosX = 10.0f;
  state.relativePosY = 4.0f;
  state.scrollWheelDelta = 0.8f;
  mouse.setState(state);
  mouse.updateStates();
  expectVector(mouse.getPositionDelta(), 0.0f, 0.0f, 8.0f);  // no button: scroll only
  expectVector(mouse.getRotationDelta(false), 0.0f, 0.0f, 0.0f);
  expectVector(mouse.getRotationDelta(true), -2.0f, -0.8f, 1.6f);  // rotation mode turns without a button

  state.buttons[static_cast<int>(Mouse::ButtonBindings::Middle)] = true;
  mouse.setState(state);
  mouse.updateStates();
  expectVector(mouse.getPositionDelta(), 5.0f, -2.0f, 8.0f);

  // Replaces all three buttons at once, so Middle is released and only the right button, at index
  // 1, is held. The scroll then goes to the roll instead of the translation.
  state.buttons = {false, true, false};
  mouse.setState(state);
  mouse.updateStates();
  // no scroll translation while the right button is held
  expectVector(mouse.getPositionDelta(), 0.0f, 0.0f, 0.0f);
  expectVector(mouse.getRotationDelta(false), -2.0f, -0.8f, 1.6f);
}

// Blocking works in two places: the getters report nothing although a drag is still stored, and
// setState ignores what it is given. The drag holds two buttons and has an offset, so without the
// block both deltas would be non-zero.
TEST(Mouse, BlockedMouseDropsStatesAndReportsNothing) {
  Mouse mouse;
  Mouse::State drag;
  drag.buttons = {false, true, true};
  drag.relativePosX = 10.0f;
  mouse.setState(drag);
  mouse.updateStates();
  mouse.inputBlocked = true;
  EXPECT_FALSE(mouse.isButtonDown(Mouse::ButtonBindings::Right));
  expectVector(mouse.getPositionDelta(), 0.0f, 0.0f, 0.0f);
  expectVector(mouse.getRotationDelta(false), 0.0f, 0.0f, 0.0f);
  Mouse::State other;
  other.relativePosX = 99.0f;
  mouse.setState(other);  // dropped
  // Unblocked before the update, so a state that had been queued during the block would become
  // current here and show 99 instead of 10.
  mouse.inputBlocked = false;
  mouse.updateStates();
  EXPECT_EQ(mouse.getState().relativePosX, 10.0f) << "the state handed in while blocked was dropped";
}

// A raw 16-bit stick value and the result after the dead zone of 8689. The rest of the range is
// stretched to reach 1: 32767 - 8689 = 24078 steps, so 20728 gives 12039 / 24078 = 0.5.
struct StickCase {
  std::int16_t raw;
  float expected;
};
// The case by its own values, as test names show it: "raw -32768 gives -1".
void PrintTo(const StickCase& c, std::ostream* out) { *out << "raw " << c.raw << " gives " << c.expected; }

class GamepadStick : public ::testing::TestWithParam<StickCase> {};

// The same raw value goes to one axis of each stick, so one case covers both the direct reading
// and the position delta, which is twice the left stick's value.
TEST_P(GamepadStick, DeadZone) {
  Gamepad gamepad;
  Gamepad::State state;
  state.connected = true;
  state.rightThumbstickX = GetParam().raw;
  state.leftThumbstickY = GetParam().raw;
  gamepad.setState(state);
  gamepad.updateStates();
  EXPECT_NEAR(gamepad.getRightThumbstickValues(true).x, GetParam().expected, 1e-6f);
  EXPECT_NEAR(gamepad.getPositionDelta().z, 2.0f * GetParam().expected, 1e-6f);
}

// The values sit on both sides of the dead zone's edge: 8689 still gives 0 and 8690 gives the
// first step. The last one needs a clamp, since -32768 would otherwise come out as -24079 / 24078,
// just beyond -1.
INSTANTIATE_TEST_SUITE_P(Values, GamepadStick,
                         ::testing::Values(StickCase{8688, 0.0f}, StickCase{-8688, 0.0f}, StickCase{8689, 0.0f},
                                           StickCase{-8689, 0.0f}, StickCase{8690, 1.0f / 24078.0f},
                                           StickCase{20728, 0.5f}, StickCase{32767, 1.0f}, StickCase{-32767, -1.0f},
                                           StickCase{-32768, -1.0f}));

// The second argument switches the dead zone of 3855 on. With it, 18311 gives (18311 - 3855) /
// (32767 - 3855) = 14456 / 28912 = 0.5; without it the value is simply divided by 32767, so 3855
// gives about 0.1176. Both ways reach exactly 1 at full travel.
TEST(Gamepad, Triggers) {
  EXPECT_EQ(Gamepad::triggerValue(3855, true), 0.0f);
  EXPECT_NEAR(Gamepad::triggerValue(3855, false), 0.1176f, 1e-3f);
  EXPECT_EQ(Gamepad::triggerValue(32767, true), 1.0f);
  EXPECT_EQ(Gamepad::triggerValue(32767, false), 1.0f);
  EXPECT_NEAR(Gamepad::triggerValue(18311, true), 0.5f, 1e-4f);
  EXPECT_EQ(Gamepad::triggerValue(0, true), 0.0f);
}

TEST(Gamepad, ShiftStopsRightStickTurningButNotTheRoll) {
  Gamepad gamepad;
  Gamepad::State state;
  state.connected = true;
  state.rightThumbstickX = 32767;
  state.rightThumbstickY = 32767;
  state.buttons[Gamepad::index(B::DpadRight)] = true;
  gamepad.setState(state);
  gamepad.updateStates();
  expectVector(gamepad.getRotationDelta(), -2.0f, 2.0f, 1.0f);
  // The sticks and the D-pad stay as they were in `state`; only the shoulder is added, so the
  // change in the result comes from the shift alone.
  state.buttons[Gamepad::index(B::LeftShoulder)] = true;
  gamepad.setState(state);
  gamepad.updateStates();
  EXPECT_TRUE(gamepad.isShiftKeyDown());
  expectVector(gamepad.getRotationDelta(), 0.0f, 0.0f, 1.0f);
}

TEST(Gamepad, ClicksAreEdges) {
  Gamepad gamepad;
  Gamepad::State state;
  state.buttons[Gamepad::index(B::DpadUp)] = true;
  gamepad.setState(state);
  gamepad.updateStates();
  EXPECT_TRUE(gamepad.isButtonClicked(B::DpadUp));
  // Hands in the same state again, as a button held for a second frame: it is still down but no
  // longer clicked.
  gamepad.setState(state);
  gamepad.updateStates();
  EXPECT_TRUE(gamepad.isButtonDown(B::DpadUp));
  EXPECT_FALSE(gamepad.isButtonClicked(B::DpadUp));
}

TEST(PhysicalLumoController, ContributesOnlyWhileActive) {
  PhysicalLumoController controller;
  controller.setState({0.5f, -0.5f, 1.0f, 1.0f});
  controller.updateStates();
  expectVector(controller.getPositionDelta(), 0.0f, 0.0f, 0.0f);
  expectVector(controller.getRotationDelta(), 0.0f, 0.0f, 0.0f);
  // No updateStates follows: activation applies at once to the state that was made current while
  // the controller was inactive.
  controller.setActive(true);
  expectVector(controller.getPositionDelta(), 1.0f, 0.0f, -1.0f);
  expectVector(controller.getRotationDelta(), -1.5f, 1.5f, 0.0f);
}

// Angles are in degrees, with the turn about Y in the second place. A turn of 90 degrees gives y =
// sin 45° and w = cos 45°, both 0.7071. A default quaternion is the identity, whose angles are all
// 0.
TEST(Quaternion, EulerConversions) {
  const XrQuaternionfImpl yaw = XrQuaternionfImpl::fromEulerAngles({0.0f, 90.0f, 0.0f});
  EXPECT_NEAR(yaw.x, 0.0f, 1e-6f);
  EXPECT_NEAR(yaw.y, 0.70710678f, 1e-6f);
  EXPECT_NEAR(yaw.z, 0.0f, 1e-6f);
  EXPECT_NEAR(yaw.w, 0.70710678f, 1e-6f);
  expectVector(XrQuaternionfImpl().getEulerAngles(), 0.0f, 0.0f, 0.0f);
  // Converts there and back. The angles stay below 90 degrees in size, because beyond that one
  // rotation can be written with different Euler angles and the round trip need not return the
  // same ones. The tolerance is wider since it is in degrees and float errors add up.
  for (const XrVector3f angles : {XrVector3f{30.0f, -45.0f, 10.0f}, XrVector3f{-60.0f, 70.0f, -20.0f},
                                  XrVector3f{5.0f, 0.0f, 0.0f}}) {
    expectVector(XrQuaternionfImpl::fromEulerAngles(angles).getEulerAngles(), angles.x, angles.y, angles.z, 1e-3f);
  }
}

// With no swivel the head's rotation has to cancel out, whatever way the head faces. The result is
// still normalised: (0, 0, 0.5, 1) has length 1.118 and becomes about (0, 0, 0.447, 0.894).
TEST(InputSimulationUtils, SwivelWithIdentityKeepsTheDeviceOrientation) {
  const XrPosefImpl device({0.0f, 0.0f, 0.5f, 1.0f}, {0.1f, 1.0f, -0.3f});  // not normalised
  const XrPosefImpl head(XrQuaternionfImpl::fromEulerAngles({10.0f, 20.0f, 0.0f}), {0.0f, 1.7f, 0.0f});
  const XrQuaternionfImpl result = InputSimulationUtils::swivelInHeadSpace(XrQuaternionfImpl(), device, head);
  const XrQuaternionfImpl expected = XrQuaternionfImpl(device.orientation).normalized();
  EXPECT_NEAR(result.x, expected.x, 1e-6f);
  EXPECT_NEAR(result.y, expected.y, 1e-6f);
  EXPECT_NEAR(result.z, expected.z, 1e-6f);
  EXPECT_NEAR(result.w, expected.w, 1e-6f);
}

TEST(InputSimulationUtils, SwivelTurnsAboutTheHeadsAxes) {
  // A head turned 90 degrees left: its X axis is the world's −Z axis, so
  // pitching the device up about the head's X axis rolls it by −30 degrees.
  const XrPosefImpl head(XrQuaternionfImpl::fromEulerAngles({0.0f, 90.0f, 0.0f}), {0.0f, 1.7f, 0.0f});
  const XrPosefImpl device;
  const XrQuaternionfImpl result =
      InputSimulationUtils::swivelInHeadSpace(XrQuaternionfImpl::fromEulerAngles({30.0f, 0.0f, 0.0f}), device, head);
  const XrQuaternionfImpl expected = XrQuaternionfImpl::fromEulerAngles({0.0f, 0.0f, -30.0f});
  // A quaternion and its negative describe the same rotation, so the components cannot be compared
  // one by one. For unit quaternions the absolute dot product is 1 exactly when the rotations
  // agree.
  EXPECT_NEAR(std::fabs(result.x * expected.x + result.y * expected.y + result.z * expected.z + result.w * expected.w),
              1.0f, 1e-5f);
}

// Input z = 1 means forward, which is -Z in the world. With the headset active the pitch is taken
// out without losing speed: looking down by 45 degrees still gives a full -1 along Z, not -0.707.
TEST(InputSimulationUtils, ForwardStaysHorizontalWhileTheHeadsetIsActive) {
  const XrPosefImpl pitchedDown(XrQuaternionfImpl::fromEulerAngles({-45.0f, 0.0f, 0.0f}), {0.0f, 1.7f, 0.0f});
  expectVector(InputSimulationUtils::getLinearVelocity(pitchedDown, true, {0.0f, 0.0f, 1.0f}), 0.0f, 0.0f, -1.0f);
  // Only controllers active: along the pitched viewing direction.
  expectVector(InputSimulationUtils::getLinearVelocity(pitchedDown, false, {0.0f, 0.0f, 1.0f}), 0.0f, -0.70710678f,
               -0.70710678f);
  // Turned left by 90 degrees: forward is −X, right is −Z.
  const XrPosefImpl turned(XrQuaternionfImpl::fromEulerAngles({0.0f, 90.0f, 0.0f}), {0.0f, 1.7f, 0.0f});
  expectVector(InputSimulationUtils::getLinearVelocity(turned, true, {0.0f, 0.0f, 1.0f}), -1.0f, 0.0f, 0.0f);
  // Right and up together: the sideways part follows the turned head, while the up part stays on
  // the world's Y axis.
  expectVector(InputSimulationUtils::getLinearVelocity(turned, true, {1.0f, 1.0f, 0.0f}), 0.0f, 1.0f, -1.0f);
}

}  // namespace
}  // namespace tessaly
