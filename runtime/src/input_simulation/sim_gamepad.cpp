/*
 * Turns raw gamepad readings into scaled movement, rotation and trigger values. A state given to
 * setState is held until updateStates makes it current, and the value methods read that current
 * state. Click detection compares the last two states, so it depends on how often updateStates
 * runs.
 */
#include "input_simulation/sim_gamepad.h"

#include <algorithm>

namespace tessaly {

namespace {

// Needed because the most negative 16-bit value overshoots: −32768 becomes −24079 / 24078 past the
// dead zone.
float clampUnit(float value) { return std::clamp(value, -1.0f, 1.0f); }

}  // namespace

void Gamepad::setState(const State& state) {
  pending_ = state;
  hasPending_ = true;
}

// Without a new pending state both copies become equal, so a held button counts as clicked for one
// update only.
void Gamepad::updateStates() {
  previous_ = current_;
  if (hasPending_) {
    current_ = pending_;
    hasPending_ = false;
  }
}

float Gamepad::thumbstickWithDeadZone(std::int16_t value) {
  const std::int32_t v = value;
  std::int32_t shifted = 0;
  // Subtracting the dead zone avoids a jump at its edge: 20728 gives 12039 / 24078 = 0.5.
  if (v >= kThumbstickDeadZone) {
    shifted = v - kThumbstickDeadZone;
  } else if (v <= -kThumbstickDeadZone) {
    shifted = v + kThumbstickDeadZone;
  }
  return static_cast<float>(shifted) / static_cast<float>(32767 - kThumbstickDeadZone);
}

float Gamepad::triggerValue(std::int16_t value, bool applyDeadZone) {
  if (applyDeadZone) {
    const std::int32_t v = std::max<std::int32_t>(value, kTriggerDeadZone) - kTriggerDeadZone;
    return static_cast<float>(v) / static_cast<float>(32767 - kTriggerDeadZone);
  }
  return static_cast<float>(value) / 32767.0f;
}

XrVector3f Gamepad::getPositionDelta() const {
  return {2.0f * clampUnit(thumbstickWithDeadZone(current_.leftThumbstickX)), 0.0f,
          2.0f * clampUnit(thumbstickWithDeadZone(current_.leftThumbstickY))};
}

// Shift silences the stick but not the pad; pressing left and right together cancels to 0.
XrVector3f Gamepad::getRotationDelta() const {
  XrVector3f delta{0.0f, 0.0f, 0.0f};
  if (!isShiftKeyDown()) {
    delta.x = -2.0f * clampUnit(thumbstickWithDeadZone(current_.rightThumbstickX));
    delta.y = 2.0f * clampUnit(thumbstickWithDeadZone(current_.rightThumbstickY));
  }
  delta.z = (isButtonDown(ButtonBindings::DpadRight) ? 1.0f : 0.0f) - (isButtonDown(ButtonBindings::DpadLeft) ? 1.0f : 0.0f);
  return delta;
}

float Gamepad::getLeftTriggerValue(bool applyDeadZone) const { return triggerValue(current_.leftTrigger, applyDeadZone); }

float Gamepad::getRightTriggerValue(bool applyDeadZone) const {
  return triggerValue(current_.rightTrigger, applyDeadZone);
}

XrVector2f Gamepad::getRightThumbstickValues(bool applyDeadZone) const {
  if (applyDeadZone) {
    return {clampUnit(thumbstickWithDeadZone(current_.rightThumbstickX)),
            clampUnit(thumbstickWithDeadZone(current_.rightThumbstickY))};
  }
  return {clampUnit(static_cast<float>(current_.rightThumbstickX) / 32767.0f),
          clampUnit(static_cast<float>(current_.rightThumbstickY) / 32767.0f)};
}

}  // namespace tessaly
