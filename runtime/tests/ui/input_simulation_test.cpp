// The input simulation's per-frame step on a real instance with its headset
// and two Palmo controllers: device cycling, moving, turning, the focus rule
// and the settings it reads.

#include <gtest/gtest.h>

#include <cmath>

#include "../input/input_test_support.h"
#include "input_simulation/sim_input_simulation_manager.h"
#include "input_simulation/sim_quaternion.h"
#include "settings/sim_settings_service.h"

namespace tessaly {
namespace {

using K = Keyboard::KeyBindings;
using DeviceType = IWindowSubsystem::InputDeviceType;

// Integer division drops the fraction: 1000000000 / 72 is 13888888 ns, less than one nanosecond
// short of 1/72 s. The position checks allow for it with a tolerance of 1e-6.
constexpr long long kPeriod72Hz = 1000000000LL / 72;

// Each test gets its own manager_, so device sets and modes start afresh, while the settings live
// in a shared service that outlasts a test and has to be put back by hand.
class InputSimulationTest : public test::InputTest {
 protected:
  void SetUp() override {
    test::InputTest::SetUp();
    session_ = makeSession(true);
    manager_.setMovementSpeed(1.0f);
    // Without focus the manager leaves held keys without effect, so every test here that expects
    // movement depends on this call.
    manager_.setWindowFocused(true);
    SettingsService::instance()->setUseBodyLockedControllerMode(false);
  }

  // One frame with these keys held and this mouse state handed in.
  void frame(std::initializer_list<K> held, const Mouse::State& mouse = {}, long long dt = kPeriod72Hz) {
    // The array starts all false, so a key missing from the list counts as released in this frame.
    // An empty list is therefore how a test lets go of everything.
    Keyboard::KeyStates keys{};
    for (K key : held) {
      keys[Keyboard::index(key)] = true;
    }
    manager_.setKeyboardState(keys);
    manager_.setMouseState(mouse);
    manager_.setGamepadState({});
    manager_.processInput(*session_, dt, false);
  }

  // Presses and releases a key over two frames.
  void tap(K key) {
    // The empty second frame leaves the key up, so the next tap of the same key is a new press.
    // One tap moves the device list on by exactly one entry.
    frame({key});
    frame({});
  }

  // The pose is returned by value, so one taken before a frame keeps the old numbers and can be
  // compared with the pose after it.
  XrPosef headPose() const { return headset_->nextState().location.pose; }
  XrPosef controllerPose(HandType hand) const {
    return (hand == HandType::Left ? left_ : right_)->nextState().location.pose;
  }

  InputSimulationManager manager_;
  std::shared_ptr<XrSessionData> session_;
};

TEST_F(InputSimulationTest, DeviceCyclingWalksTheFixedList) {
  EXPECT_EQ(manager_.activeInputDevices().to_ulong(), 0b111u);
  // Bit 0 is the headset, bit 1 the left controller and bit 2 the right one. From the starting set
  // 0b111 the list goes headset, left, right and then wraps to all three.
  const unsigned long expected[] = {0b001, 0b010, 0b100, 0b111};
  for (unsigned long set : expected) {
    tap(K::NextDevice);
    EXPECT_EQ(manager_.activeInputDevices().to_ulong(), set);
  }
  // A second manager is needed to step back from the untouched starting state. It does not pass
  // through SetUp, so it gets its own window focus.
  InputSimulationManager fresh;
  fresh.setWindowFocused(true);
  Keyboard::KeyStates keys{};
  keys[Keyboard::index(K::PreviousDevice)] = true;
  fresh.setKeyboardState(keys);
  fresh.processInput(*session_, kPeriod72Hz, false);
  EXPECT_EQ(fresh.activeInputDevices().to_ulong(), 0b100u) << "[ from the start goes to the right device";
}

TEST_F(InputSimulationTest, ForwardMovesByTheSpeedTimesTheFramePeriod) {
  manager_.setMovementSpeed(2.0f);
  const XrPosef head = headPose();
  const XrPosef left = controllerPose(HandType::Left);
  frame({K::MoveForward});
  // At speed 2 one frame covers 2/72, about 0.0278. Forward is negative z, hence the subtraction,
  // and the active left controller moves by the same step as the head.
  const float step = 2.0f / 72.0f;
  EXPECT_NEAR(headPose().position.z, head.position.z - step, 1e-6f);
  EXPECT_NEAR(headPose().position.x, head.position.x, 1e-6f);
  EXPECT_NEAR(controllerPose(HandType::Left).position.z, left.position.z - step, 1e-6f);
  const auto& location = headset_->nextState().location;
  EXPECT_TRUE(location.linearVelocityValid);
  // The velocity is the speed itself and does not depend on the frame period. It falls back to
  // zero in the first frame without the key, while the position stays where it was.
  EXPECT_NEAR(location.linearVelocity.z, -2.0f, 1e-6f);
  frame({});
  EXPECT_NEAR(headPose().position.z, head.position.z - step, 1e-6f) << "movement lasts while the key is held";
  EXPECT_EQ(headset_->nextState().location.linearVelocity.z, 0.0f);
}

TEST_F(InputSimulationTest, OnlyActiveDevicesMove) {
  tap(K::NextDevice);
  tap(K::NextDevice);  // left only
  const XrPosef head = headPose();
  const XrPosef right = controllerPose(HandType::Right);
  const XrPosef left = controllerPose(HandType::Left);
  frame({K::MoveRight});
  EXPECT_NEAR(controllerPose(HandType::Left).position.x, left.position.x + 1.0f / 72.0f, 1e-6f);
  // Exact comparison is right for the inactive devices, because nothing may be added to their
  // positions. The moved controller needs a tolerance.
  EXPECT_EQ(headPose().position.x, head.position.x);
  EXPECT_EQ(controllerPose(HandType::Right).position.x, right.position.x);
}

TEST_F(InputSimulationTest, MiddleDragPansIndependentlyOfTheSpeed) {
  // Ten units of drag give -5 at speed 1 and at speed 3 alike, so the movement speed must not
  // enter the pan.
  for (float speed : {1.0f, 3.0f}) {
    manager_.setMovementSpeed(speed);
    Mouse::State drag;
    drag.buttons[static_cast<int>(Mouse::ButtonBindings::Middle)] = true;
    drag.relativePosX = 10.0f;
    frame({}, drag);
    // Natural pan with the headset active: dragging right moves towards the head's left.
    EXPECT_NEAR(headset_->nextState().location.linearVelocity.x, -5.0f, 1e-5f) << "speed " << speed;
  }
}

TEST_F(InputSimulationTest, UnfocusedWindowLeavesInputsAtZero) {
  manager_.setWindowFocused(false);
  const XrPosef head = headPose();
  frame({K::MoveForward, K::IndexTrigger, K::ButtonAX});
  EXPECT_EQ(headPose().position.z, head.position.z);
  const auto& state = left_->nextState();
  EXPECT_EQ(state.triggerValue, 0.0f);
  EXPECT_EQ(state.button1Click, 0.0f);
  // The frame is still carried out without focus: the velocity is marked valid and is zero, rather
  // than being left unset.
  EXPECT_TRUE(state.location.linearVelocityValid);
  EXPECT_EQ(state.location.linearVelocity.z, 0.0f);
}

TEST_F(InputSimulationTest, ControllerInputsLastOnlyWhileHeld) {
  frame({K::IndexTrigger, K::ButtonBY});
  EXPECT_EQ(left_->nextState().triggerValue, 1.0f);
  EXPECT_EQ(right_->nextState().button2Click, 1.0f);
  frame({});
  EXPECT_EQ(left_->nextState().triggerValue, 0.0f);
  EXPECT_EQ(right_->nextState().button2Click, 0.0f);
}

TEST_F(InputSimulationTest, TurningTheHeadCarriesTheControllers) {
  const XrPosef right = controllerPose(HandType::Right);
  // Turn left for one second: 80 degrees.
  frame({K::TurnLeft}, {}, 1000000000LL);
  // The turn rate is 80 degrees per second and the angles are read in degrees. The later tests use
  // the same rate: 0.25 s gives 20 degrees and 0.5 s gives 40.
  const XrVector3f angles = XrQuaternionfImpl(headPose().orientation).getEulerAngles();
  EXPECT_NEAR(angles.y, 80.0f, 1e-3f);
  const XrPosef moved = controllerPose(HandType::Right);
  // The controller swung around the head: its distance to the head stays.
  const XrVector3f head = headPose().position;
  // Both distances are measured from the head position after the frame, which works because
  // turning must not shift the head.
  auto distance = [&](const XrVector3f& p) {
    return std::sqrt((p.x - head.x) * (p.x - head.x) + (p.y - head.y) * (p.y - head.y) + (p.z - head.z) * (p.z - head.z));
  };
  EXPECT_NEAR(distance(moved.position), distance(right.position), 1e-5f);
  // An unmoved controller would also keep its distance, so this check demands a real swing.
  EXPECT_GT(std::fabs(moved.position.x - right.position.x), 0.1f);
}

TEST_F(InputSimulationTest, BodyLockedControllersIgnoreHeadPitch) {
  SettingsService::instance()->setUseBodyLockedControllerMode(true);
  const XrPosef right = controllerPose(HandType::Right);
  frame({K::TurnUp}, {}, 250000000LL);  // 20 degrees up
  EXPECT_NEAR(XrQuaternionfImpl(headPose().orientation).getEulerAngles().x, 20.0f, 1e-3f);
  // Pitch turns about the x axis, so a controller that followed the head would show it in y and z,
  // the two coordinates compared here.
  EXPECT_NEAR(controllerPose(HandType::Right).position.y, right.position.y, 1e-4f);
  EXPECT_NEAR(controllerPose(HandType::Right).position.z, right.position.z, 1e-4f);
  SettingsService::instance()->setUseBodyLockedControllerMode(false);
}

TEST_F(InputSimulationTest, HeadsetOffTurnsControllersInPlace) {
  tap(K::NextDevice);
  tap(K::NextDevice);
  tap(K::NextDevice);  // right only
  const XrPosef right = controllerPose(HandType::Right);
  const XrPosef head = headPose();
  frame({K::TiltRight}, {}, 500000000LL);  // 40 degrees of roll
  EXPECT_EQ(headPose().orientation.z, head.orientation.z);
  EXPECT_EQ(controllerPose(HandType::Right).position.x, right.position.x) << "turned in place";
  EXPECT_NEAR(XrQuaternionfImpl(controllerPose(HandType::Right).orientation).getEulerAngles().z, 40.0f, 1e-3f);
}

TEST_F(InputSimulationTest, ModesAreCommittedAtTheNextFrame) {
  manager_.toggleGripMode();
  manager_.toggleRotationMode(true);
  // A toggle is only a request until processInput runs, so the getter still gives the old mode
  // here.
  EXPECT_FALSE(manager_.gripMode());
  frame({});
  EXPECT_TRUE(manager_.gripMode());
  EXPECT_TRUE(manager_.rotationMode());
  EXPECT_EQ(left_->nextState().squeezeValue, 1.0f) << "grip mode squeezes every active controller";
  // Grip mode is on at this point, so the two requests go on to off to on and the next frame finds
  // nothing changed.
  manager_.toggleGripMode();
  manager_.toggleGripMode();
  frame({});
  EXPECT_TRUE(manager_.gripMode()) << "two toggles before a frame cancel out";
}

TEST_F(InputSimulationTest, DeviceBitsCanBeSetOneByOne) {
  manager_.setInputDeviceActive(DeviceType::Headset, false);
  // Unlike the modes, a device bit changes at once, with no frame in between.
  EXPECT_EQ(manager_.activeInputDevices().to_ulong(), 0b110u);
  manager_.setInputDeviceActive(DeviceType::Headset, true);
  EXPECT_EQ(manager_.activeInputDevices().to_ulong(), 0b111u);
}

}  // namespace
}  // namespace tessaly
