/*
 * Buffers mouse states until the next updateStates and turns drag and scroll into per-frame
 * position and rotation input; the button and delta queries report released or zero while the
 * mouse is blocked.
 */
#include "input_simulation/sim_mouse.h"

namespace tessaly {

void Mouse::setState(const State& state) {
  if (inputBlocked) {
    return;
  }
  pending_ = state;
  hasPending_ = true;
}

void Mouse::updateStates() {
  // Returning here keeps a pending state for the first unblocked update.
  if (inputBlocked) {
    return;
  }
  previous_ = current_;
  if (hasPending_) {
    current_ = pending_;
    hasPending_ = false;
  }
}

bool Mouse::isButtonDown(ButtonBindings button) const {
  return !inputBlocked && current_.buttons[static_cast<std::size_t>(button)];
}

XrVector3f Mouse::getPositionDelta() const {
  if (inputBlocked) {
    return {0.0f, 0.0f, 0.0f};
  }
  XrVector3f delta{0.0f, 0.0f, 0.0f};
  if (current_.buttons[static_cast<std::size_t>(ButtonBindings::Middle)]) {
    delta.x = current_.relativePosX * 0.5f;
    delta.y = -current_.relativePosY * 0.5f;
  }
  // With the right button held, scroll feeds roll in getRotationDelta instead of depth; one step
  // gives 10 here and 2 there.
  if (!current_.buttons[static_cast<std::size_t>(ButtonBindings::Right)]) {
    delta.z = current_.scrollWheelDelta * 10.0f;
  }
  return delta;
}

XrVector3f Mouse::getRotationDelta(bool rotationMode) const {
  if (inputBlocked) {
    return {0.0f, 0.0f, 0.0f};
  }
  if (current_.buttons[static_cast<std::size_t>(ButtonBindings::Right)] || rotationMode) {
    return {-0.2f * current_.relativePosX, -0.2f * current_.relativePosY, current_.scrollWheelDelta * 10.0f * 0.2f};
  }
  return {0.0f, 0.0f, 0.0f};
}

}  // namespace tessaly
