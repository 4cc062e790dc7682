/*
 * Holds a device's pose and velocity with separate flags for which parts can be used, and turns
 * those flags into OpenXR bit masks. Nothing ties the flags to the values or to each other, so
 * code that writes a pose must set its flags too.
 */
#pragma once

#include <openxr/openxr.h>

namespace tessaly {

// The pose part of every simulated device's state.
struct LocatableState {
  bool positionTracked = false;
  bool positionValid = false;
  bool orientationTracked = false;
  bool orientationValid = false;
  // The identity pose: the quaternion needs w = 1, since all zeros is not a rotation.
  XrPosef pose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  bool linearVelocityValid = false;
  bool angularVelocityValid = false;
  XrVector3f linearVelocity{0.0f, 0.0f, 0.0f};
  XrVector3f angularVelocity{0.0f, 0.0f, 0.0f};

  // The OpenXR location and velocity flags this state reports.
  XrSpaceLocationFlags locationFlags() const {
    // With all four flags set the result is 1 + 2 + 4 + 8 = 15.
    XrSpaceLocationFlags flags = 0;
    flags |= orientationValid ? XR_SPACE_LOCATION_ORIENTATION_VALID_BIT : 0;
    flags |= positionValid ? XR_SPACE_LOCATION_POSITION_VALID_BIT : 0;
    flags |= orientationTracked ? XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT : 0;
    flags |= positionTracked ? XR_SPACE_LOCATION_POSITION_TRACKED_BIT : 0;
    return flags;
  }
  XrSpaceVelocityFlags velocityFlags() const {
    XrSpaceVelocityFlags flags = 0;
    flags |= linearVelocityValid ? XR_SPACE_VELOCITY_LINEAR_VALID_BIT : 0;
    flags |= angularVelocityValid ? XR_SPACE_VELOCITY_ANGULAR_VALID_BIT : 0;
    return flags;
  }

  void resetVelocity() {
    // The pose and its four flags stay as they are.
    linearVelocityValid = false;
    angularVelocityValid = false;
    linearVelocity = {0.0f, 0.0f, 0.0f};
    angularVelocity = {0.0f, 0.0f, 0.0f};
  }
};

}  // namespace tessaly
