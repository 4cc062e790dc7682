/*
 * Moves and operates a simulated headset, two controllers and two hands from desktop input. Once
 * per frame processInput clears the velocities and controller fields of the frame before,
 * refreshes the input sources, commits pending modes and then, if the window has focus, runs the
 * gesture, position, orientation, button, microgesture and haptic steps in that order. These steps
 * share activeInputDevices_, which decides the devices they touch. Motion goes through the head
 * pose: input is summed, turned into a world motion and handed to the active devices. Results land
 * in the devices' next states, so a later step reads what an earlier one wrote.
 */
#include "input_simulation/sim_input_simulation_manager.h"

#include <chrono>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_hand.h"
#include "input_device/sim_headset.h"
#include "input_device/sim_palmo_controller.h"
#include "input_simulation/sim_device_simulation.h"
#include "input_simulation/sim_input_simulation_utils.h"
#include "input_simulation/sim_palmo_input_mapping.h"
#include "input_simulation/sim_quaternion.h"
#include "settings/sim_settings_service.h"
#include "sim_configuration_registry.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "time/sim_time.h"
#include "tracking/hands/sim_hand_data_service.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly {

namespace {

using DeviceType = IWindowSubsystem::InputDeviceType;
using K = Keyboard::KeyBindings;

// Compared with a squared length, which saves the square root: 1e-5 squared corresponds to a
// length of about 0.0032. Summed input below that counts as no motion.
constexpr float kMinimumMotionSquared = 1e-5f;
// Degrees per second per unit of keyboard, game-controller and forwarded-stick rotation input.
constexpr double kTurnRate = 80.0;

struct Side {
  HandType hand;
  XrHandEXT handExt;
  TopLevelPathID path;
  DeviceType device;
};
constexpr std::array<Side, 2> kSides{{
    {HandType::Left, XR_HAND_LEFT_EXT, TopLevelPathID::HandLeft, DeviceType::LeftDevice},
    {HandType::Right, XR_HAND_RIGHT_EXT, TopLevelPathID::HandRight, DeviceType::RightDevice},
}};

XrPath topLevel(TopLevelPathID id) { return PathService::instance()->getTopLevelPath(id); }

// The result can be null, so callers test it before use.
template <class T>
std::shared_ptr<T> deviceAt(TopLevelPathID id) {
  return ControllerService::instance()->getController<T>(topLevel(id));
}

XrVector3fImpl add(XrVector3fImpl a, const XrVector3f& b) { return a + XrVector3fImpl(b); }

// getDataSharedPtr throws bad_weak_ptr when no shared_ptr owns the session. That case becomes null
// here, and processInput_UpdatePoseSelection then skips the tracker lookup instead of letting the
// exception end the frame.
std::shared_ptr<XrSessionData> sharedSession(const XrSessionData& session) {
  try {
    return std::const_pointer_cast<XrSessionData>(session.getDataSharedPtr());
  } catch (const std::bad_weak_ptr&) {
    return nullptr;
  }
}

}  // namespace

const std::array<InputSimulationManager::DeviceSet, 4> InputSimulationManager::kDeviceSets{
    DeviceSet{0b111}, DeviceSet{0b001}, DeviceSet{0b010}, DeviceSet{0b100}};

const std::array<std::pair<Keyboard::KeyBindings, const char*>, 4> InputSimulationManager::kGestureKeys{{
    {K::TriggerCurl, HandSimulation::kDefaultGesture},
    {K::TriggerSlide, HandSimulation::kPokeGesture},
    {K::NearTrigger, HandSimulation::kPinchGesture},
    {K::StylusForce, HandSimulation::kGrabGesture},
}};

InputSimulationService* InputSimulationService::instance() {
  return ServiceManager::getInstance().getService<InputSimulationService>().get();
}

InputSimulationManager::InputSimulationManager(IHapticVibrationCallback* hapticCallback)
    : hapticCallback_(hapticCallback) {}

// The range test is needed because bitset::set throws for a position past its size. cycleIndex_
// stays as it is, so the next cycle key continues from the last list position and replaces the set
// chosen here: with index 0, "next" selects kDeviceSets[1].
void InputSimulationManager::setInputDeviceActive(IWindowSubsystem::InputDeviceType type, bool active) {
  const auto bit = static_cast<std::size_t>(type);
  if (bit < activeInputDevices_.size()) {
    activeInputDevices_.set(bit, active);
  }
}

// Read from the configuration on first use, 1.0 if unset, and cached from then on. A value written
// to the registry by another route is not noticed afterwards.
float InputSimulationManager::getMovementSpeed() const {
  if (!movementSpeed_) {
    movementSpeed_ = ConfigurationRegistry::instance()->getFloatValue(utils::toJsonPtr(kMovementSpeedKey)).value_or(1.0f);
  }
  return *movementSpeed_;
}

// The early return needs a cached value, so a call before the first read writes the setting even
// if it is unchanged.
void InputSimulationManager::setMovementSpeed(float speed) {
  if (movementSpeed_ && *movementSpeed_ == speed) {
    return;
  }
  ConfigurationRegistry::instance()->setValue(utils::toJsonPtr(kMovementSpeedKey), speed);
  movementSpeed_ = speed;
}

// The setting stores the inverse: a missing or false entry means natural panning is on. The answer
// is cached after the first call.
bool InputSimulationManager::useNaturalPan() const {
  if (!naturalPan_) {
    naturalPan_ =
        !ConfigurationRegistry::instance()->getBoolValue(utils::toJsonPtr(kInvertNaturalPanKey)).value_or(false);
  }
  return *naturalPan_;
}

// The change is parked until processInput commits it, so the mode cannot switch in the middle of a
// frame. The first toggle copies both live modes, because the commit overwrites both and the
// untouched one must survive. Two grip toggles before one frame cancel out.
void InputSimulationManager::toggleGripMode() {
  if (!modesPending_) {
    pendingGripMode_ = gripMode_;
    pendingRotationMode_ = rotationMode_;
    modesPending_ = true;
  }
  pendingGripMode_ = !pendingGripMode_;
}

// Despite its name this sets the mode to the given value; repeated calls with the same value
// change nothing further.
void InputSimulationManager::toggleRotationMode(bool enabled) {
  if (!modesPending_) {
    pendingGripMode_ = gripMode_;
    pendingRotationMode_ = rotationMode_;
    modesPending_ = true;
  }
  pendingRotationMode_ = enabled;
}

void InputSimulationManager::processInput(const XrSessionData& session, long long dt, bool mouseBlocked) {
  // Runs before the focus test, so controller buttons and velocities drop to zero when the window
  // loses focus instead of sticking at their last values.
  resetDeviceStates(session);

  keyboard_.updateStates();
  // Set ahead of the mouse update so that the update already works with this frame's value.
  mouse_.inputBlocked = mouseBlocked;
  mouse_.updateStates();
  gamepad_.updateStates();
  physicalController_.updateStates();
  if (modesPending_) {
    gripMode_ = pendingGripMode_;
    rotationMode_ = pendingRotationMode_;
    modesPending_ = false;
  }

  // The sources were still refreshed above, so their states keep up while unfocused. The zero call
  // ends a vibration that was running when focus went away, since updateHapticVibrationOutput is
  // not reached.
  if (!windowFocused_) {
    if (hapticCallback_ != nullptr) {
      hapticCallback_->vibrate(0.0f, 0.0f, 0.0f, 0.0f);
    }
    return;
  }

  const bool connected = gamepad_.isConnected();
  const bool next = keyboard_.isKeyPressed(K::NextDevice) || (connected && gamepad_.isButtonClicked(Gamepad::ButtonBindings::DpadUp));
  const bool previous =
      keyboard_.isKeyPressed(K::PreviousDevice) || (connected && gamepad_.isButtonClicked(Gamepad::ButtonBindings::DpadDown));
  if (next) {
    cycleIndex_ = (cycleIndex_ + 1) % kDeviceSets.size();
    activeInputDevices_ = kDeviceSets[cycleIndex_];
  }
  if (previous) {
    // Adding the size before subtracting keeps the unsigned index from wrapping below zero: from
    // 0, (0 + 4 - 1) % 4 gives 3.
    cycleIndex_ = (cycleIndex_ + kDeviceSets.size() - 1) % kDeviceSets.size();
    activeInputDevices_ = kDeviceSets[cycleIndex_];
  }

  processInput_UpdatePoseSelection(session);
  processInput_UpdateDevicePosePositions(session, dt);
  processInput_UpdateDevicePoseOrientations(session, dt);
  processInput_PopulatePalmoControllerData();
  processInput_PopulateHandData();
  updateHapticVibrationOutput(session);
}

// Covers both controllers whether or not they are active, so one that was just deselected does not
// keep its last input. Velocities are zero but marked valid, which reports a device at rest rather
// than one with unknown motion.
void InputSimulationManager::resetDeviceStates(const XrSessionData& session) {
  auto instance = session.instanceData();
  if (auto headset = instance ? instance->getHeadset() : nullptr) {
    headset->changeNextState([](Headset::State& state) {
      state.location.resetVelocity();
      state.location.linearVelocityValid = true;
      state.location.angularVelocityValid = true;
    });
  }
  for (const Side& side : kSides) {
    auto controller = deviceAt<OmbrixPalmoController>(side.path);
    if (!controller) {
      continue;
    }
    controller->changeNextState([](OmbrixPalmoController::State& state) {
      state.location.resetVelocity();
      state.location.linearVelocityValid = true;
      state.location.angularVelocityValid = true;
      // Relies on the Field enumerators running without gaps from 0 up to ThumbProximity; a field
      // placed after it would not be cleared here.
      for (int field = 0; field <= static_cast<int>(palmo_input::Field::ThumbProximity); ++field) {
        palmo_input::fieldOf(state, static_cast<palmo_input::Field>(field)) = 0.0f;
      }
    });
  }
}

// A gesture key sets a lasting gesture, and the first match in kGestureKeys wins. The left mouse
// button then overrides it with a temporary pinch for as long as it is held; on release the hand
// goes to the default gesture, not to the one it had before.
void InputSimulationManager::processInput_UpdatePoseSelection(const XrSessionData& session) {
  auto shared = sharedSession(session);
  HandDataService* hands = HandDataService::instance();
  for (const Side& side : kSides) {
    if (!isActive(side.device)) {
      continue;
    }
    std::shared_ptr<XrHandTrackerEXTData> tracker;
    const bool hasTracker = shared && XrHandTrackerService::instance()->tryGetHand(shared, side.handExt, tracker);
    if (!hasTracker && !deviceAt<Hand>(side.path)) {
      continue;
    }
    for (const auto& [key, gesture] : kGestureKeys) {
      if (keyboard_.isKeyPressed(key)) {
        hands->setHandGesture(side.handExt, gesture, false);
        break;
      }
    }
    if (mouse_.isButtonDown(Mouse::ButtonBindings::Left)) {
      hands->setHandGesture(side.handExt, HandSimulation::kPinchGesture, true);
    } else if (hands->gestureIsTemporaryOverride(side.handExt)) {
      hands->setHandGesture(side.handExt, HandSimulation::kDefaultGesture, false);
    }
  }
}

void InputSimulationManager::processInput_UpdateDevicePosePositions(const XrSessionData& session, long long dt) {
  // Natural panning applies to the mouse alone and just while the headset moves: the view then
  // goes against the drag, as if the scene were being pulled.
  const float sign = isActive(DeviceType::Headset) && useNaturalPan() ? -1.0f : 1.0f;
  const XrVector3f m = mouse_.getPositionDelta();
  const XrVector3f k = keyboard_.getPositionDelta();
  const XrVector3f g = gamepad_.getPositionDelta();
  const XrVector3f p = physicalController_.getPositionDelta();
  const float s = getMovementSpeed();
  // Mouse x and y are divided by the speed because the sum is multiplied by it below, so panning
  // does not depend on the setting while mouse z and the other sources do. With s = 2, m.x = 4
  // gives 4 / 2 * 2 = 4, but m.z = 4 gives 8.
  const XrVector3fImpl v(sign * m.x / s + k.x + g.x + p.x, sign * m.y / s + k.y + g.y + p.y, sign * m.z + k.z + g.z + p.z);
  if (v.dot(v) < kMinimumMotionSquared) {
    return;
  }
  translateActiveDevices(session, dt, v * s);
}

// The head pose supplies the axes even if just a controller moves, so without a headset nothing
// moves. Active devices share one delta, which keeps their placement relative to each other.
void InputSimulationManager::translateActiveDevices(const XrSessionData& session, long long dt, XrVector3f input) {
  auto instance = session.instanceData();
  auto headset = instance ? instance->getHeadset() : nullptr;
  if (!headset) {
    return;
  }
  const XrPosefImpl head(headset->nextState().location.pose);
  const XrVector3fImpl velocity = InputSimulationUtils::getLinearVelocity(head, isActive(DeviceType::Headset), input);
  const float seconds = static_cast<float>(static_cast<double>(dt) * 1e-9);
  const XrVector3fImpl delta = velocity * seconds;
  if (isActive(DeviceType::Headset)) {
    HeadsetSimulation::updatePosition(instance, delta, velocity);
  }
  for (const Side& side : kSides) {
    if (isActive(side.device)) {
      PalmoControllerSimulation::updatePosition(instance, side.hand, delta, velocity);
      HandSimulation::updatePosition(session, side.handExt, delta);
    }
  }
}

void InputSimulationManager::processInput_UpdateDevicePoseOrientations(const XrSessionData& session, long long dt) {
  const double seconds = static_cast<double>(dt) * 1e-9;
  // Keyboard, game controller and stick inputs are rates and get scaled by frame time: an input of
  // 1 over 16 ms turns 80 * 0.016 = 1.28 degrees. The mouse delta is already an amount of turning,
  // so it is added unscaled.
  const XrVector3fImpl timed = add(add(XrVector3fImpl(keyboard_.getRotationDelta()), gamepad_.getRotationDelta()),
                                   physicalController_.getRotationDelta()) *
                               static_cast<float>(seconds * kTurnRate);
  const XrVector3fImpl r = add(timed, mouse_.getRotationDelta(rotationMode_));
  if (r.dot(r) < kMinimumMotionSquared) {
    return;
  }
  // Rotation inputs are (yaw, pitch, roll); Euler angles are (pitch, yaw, roll).
  rotateActiveDevices(session, dt, XrVector3f{r.y, r.x, r.z});
}

void InputSimulationManager::rotateActiveDevices(const XrSessionData& session, long long /*dt*/, XrVector3f euler) {
  auto instance = session.instanceData();
  auto headset = instance ? instance->getHeadset() : nullptr;
  if (!headset) {
    return;
  }
  // Copied before updateRotation changes the headset, because the motion below needs the pose from
  // before the turn.
  const XrPosefImpl oldHead(headset->nextState().location.pose);
  if (!isActive(DeviceType::Headset)) {
    const XrQuaternionfImpl q = XrQuaternionfImpl::fromEulerAngles(euler);
    for (const Side& side : kSides) {
      if (isActive(side.device)) {
        PalmoControllerSimulation::updateRotationDetachedFromHead(instance, side.hand, q, oldHead);
        HandSimulation::updateRotationDetachedFromHead(session, side.handExt, q, oldHead);
      }
    }
    return;
  }
  HeadsetSimulation::updateRotation(instance, euler);
  XrPosefImpl newHead(headset->nextState().location.pose);
  // In this mode the devices follow the head's yaw alone. From (10, 0, 0) to (30, 20, 0) the used
  // orientation becomes (10, 20, 0). newHead is a local copy, so the headset keeps its full
  // rotation.
  if (SettingsService::instance()->getUseBodyLockedControllerMode()) {
    const XrVector3f oldAngles = XrQuaternionfImpl(oldHead.orientation).getEulerAngles();
    const XrVector3f newAngles = XrQuaternionfImpl(newHead.orientation).getEulerAngles();
    newHead.orientation = XrQuaternionfImpl::fromEulerAngles({oldAngles.x, newAngles.y, oldAngles.z});
  }
  // The head's motion T with T · oldHead = newHead.
  XrPosefImpl motion;
  motion.orientation = XrQuaternionfImpl(newHead.orientation) * XrQuaternionfImpl(oldHead.orientation).inverse();
  // Makes the devices swing around the head rather than the world origin. For a head staying at
  // (1, 0, 0) and yawing 90 degrees, the rotated old position is (0, 0, -1), so the offset is (1,
  // 0, 1) and the head maps back onto (1, 0, 0).
  motion.position = XrVector3fImpl(newHead.position) - motion.rotate(XrVector3fImpl(oldHead.position));
  for (const Side& side : kSides) {
    if (isActive(side.device)) {
      PalmoControllerSimulation::updateRotationAttachedToHead(instance, side.hand, motion);
      HandSimulation::updateRotationAttachedToHead(session, side.handExt, motion);
    }
  }
}

void InputSimulationManager::processInput_PopulatePalmoControllerData() {
  for (const Side& side : kSides) {
    if (!isActive(side.device)) {
      continue;
    }
    auto controller = deviceAt<OmbrixPalmoController>(side.path);
    if (!controller) {
      continue;
    }
    // Written every frame, whether or not a row applied.
    controller->changeNextState([&](OmbrixPalmoController::State& state) {
      // Fills in fields that resetDeviceStates zeroed at the start of the frame, so a released key
      // needs no handling of its own.
      palmo_input::apply(state, side.hand, keyboard_, mouse_, gamepad_, gripMode_);
    });
  }
}

void InputSimulationManager::processInput_PopulateHandData() {
  static constexpr std::array<std::pair<K, float Hand::State::*>, 5> kMicrogestures{{
      {K::ThumbstickUp, &Hand::State::swipeForwardClick},
      {K::ThumbstickDown, &Hand::State::swipeBackwardClick},
      {K::ThumbstickLeft, &Hand::State::swipeLeftClick},
      {K::ThumbstickRight, &Hand::State::swipeRightClick},
      {K::ThumbstickPress, &Hand::State::tapThumbClick},
  }};
  for (const Side& side : kSides) {
    if (!isActive(side.device)) {
      continue;
    }
    auto hand = deviceAt<Hand>(side.path);
    if (!hand) {
      continue;
    }
    // Held keys are collected first so that the hand's next state is left alone on frames without
    // a microgesture.
    std::vector<float Hand::State::*> clicked;
    for (const auto& [key, field] : kMicrogestures) {
      if (keyboard_.isKeyDown(key)) {
        clicked.push_back(field);
      }
    }
    if (!clicked.empty()) {
      hand->changeNextState([&clicked](Hand::State& state) {
        for (float Hand::State::*field : clicked) {
          state.*field = 1.0f;
        }
      });
    }
  }
}

void InputSimulationManager::updateHapticVibrationOutput(const XrSessionData& session) {
  if (hapticCallback_ == nullptr) {
    return;
  }
  auto instance = session.instanceData();
  // Frequency and amplitude in the order of kSides, left then right. Entries start at zero, so a
  // skipped or expired side is sent as silence and its motor stops.
  std::array<std::pair<float, float>, 2> output{};
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const long long nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  for (std::size_t i = 0; i < kSides.size(); ++i) {
    const Side& side = kSides[i];
    if (!isActive(side.device) || !instance || !instance->getControllerConnectionStatus(side.hand)) {
      continue;
    }
    auto controller = deviceAt<OmbrixPalmoController>(side.path);
    if (!controller) {
      continue;
    }
    auto copy = controller->copyCurrentState();
    const auto& state = static_cast<const OmbrixPalmoController::State&>(*copy);
    // The start time counts from the runtime's start, so that offset is added to compare with the
    // steady clock. Start 2 s, duration 0.5 s and offset 10 s end at 12.5 s: at 12.4 s the motor
    // runs, at 12.5 s it stops.
    const long long end = state.hapticStartTime + state.hapticDuration + XrTimeImpl::systemStartTime_.nanoseconds();
    if (end > nowNs) {
      output[i] = {state.hapticFrequency, state.hapticAmplitude};
    }
  }
  hapticCallback_->vibrate(output[0].first, output[0].second, output[1].first, output[1].second);
}

}  // namespace tessaly
