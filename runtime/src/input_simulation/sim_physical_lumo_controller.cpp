/*
 * Double-buffers the thumbstick state: setState fills a pending slot, updateStates promotes it,
 * and the two delta getters scale the promoted copy.
 */
#include "input_simulation/sim_physical_lumo_controller.h"

namespace tessaly {

void PhysicalLumoController::setState(const State& state) {
  std::lock_guard lock(mutex_);
  pending_ = state;
  hasPending_ = true;
}

void PhysicalLumoController::updateStates() {
  std::lock_guard lock(mutex_);
  // Of several states set since the last call only the newest counts. With none set, the current
  // one stays, so a held stick keeps producing deltas.
  if (hasPending_) {
    current_ = pending_;
    hasPending_ = false;
  }
}

void PhysicalLumoController::setActive(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
}

bool PhysicalLumoController::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

XrVector3f PhysicalLumoController::getPositionDelta() const {
  std::lock_guard lock(mutex_);
  if (!active_) {
    return {0.0f, 0.0f, 0.0f};
  }
  return {2.0f * current_.leftThumbstickX, 0.0f, 2.0f * current_.leftThumbstickY};
}

XrVector3f PhysicalLumoController::getRotationDelta() const {
  std::lock_guard lock(mutex_);
  if (!active_) {
    return {0.0f, 0.0f, 0.0f};
  }
  return {-1.5f * current_.rightThumbstickX, 1.5f * current_.rightThumbstickY, 0.0f};
}

}  // namespace tessaly
