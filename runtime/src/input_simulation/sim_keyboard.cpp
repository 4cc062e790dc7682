/*
 * Turns buffered key states into per-frame held states and signed axes; setState only fills a
 * pending buffer, and updateStates moves it into the current state that the queries read.
 */
#include "input_simulation/sim_keyboard.h"

namespace tessaly {

void Keyboard::setState(const KeyStates& state) {
  pending_ = state;
  hasPending_ = true;
}

void Keyboard::updateStates() {
  // Copied even without new input, so a key held over two updates stops counting as newly pressed.
  previous_ = current_;
  if (hasPending_) {
    current_ = pending_;
    hasPending_ = false;
  }
}

float Keyboard::axis(KeyBindings positive, KeyBindings negative) const {
  // Opposite keys held together cancel to 0.
  return (isKeyDown(positive) ? 1.0f : 0.0f) - (isKeyDown(negative) ? 1.0f : 0.0f);
}

XrVector3f Keyboard::getPositionDelta() const {
  return {axis(KeyBindings::MoveRight, KeyBindings::MoveLeft), axis(KeyBindings::MoveUp, KeyBindings::MoveDown),
          axis(KeyBindings::MoveForward, KeyBindings::MoveBackward)};
}

XrVector3f Keyboard::getRotationDelta() const {
  return {axis(KeyBindings::TurnLeft, KeyBindings::TurnRight), axis(KeyBindings::TurnUp, KeyBindings::TurnDown),
          axis(KeyBindings::TiltRight, KeyBindings::TiltLeft)};
}

}  // namespace tessaly
