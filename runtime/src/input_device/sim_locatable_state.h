#pragma once

#include <openxr/openxr.h>

namespace tessaly {

// The pose part of every simulated device's state.
struct LocatableState {
  bool positionTracked = false;
  bool positionValid = false;
  bool orientationTracked = false;
  bool orientationValid = false;
  XrPosef pose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  bool linearVelocityValid = false;
  bool angularVelocityValid = false;
  XrVector3f linearVelocity{0.0f, 0.0f, 0.0f};
  XrVector3f angularVelocity{0.0f, 0.0f, 0.0f};

  void resetVelocity() {
    linearVelocityValid = false;
    angularVelocityValid = false;
    linearVelocity = {0.0f, 0.0f, 0.0f};
    angularVelocity = {0.0f, 0.0f, 0.0f};
  }
};

}  // namespace tessaly
