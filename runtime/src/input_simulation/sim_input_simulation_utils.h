#pragma once

// Pose arithmetic of the input simulation.

#include <openxr/openxr.h>

#include "input_simulation/sim_quaternion.h"
#include "sim_pose.h"

namespace tessaly::InputSimulationUtils {

// The device turned by `rotation` about axes fixed to the head: the new device
// orientation, normalise(head.q · rotation · head.q⁻¹ · device.q).
XrQuaternionfImpl swivelInHeadSpace(const XrQuaternionfImpl& rotation, const XrPosefImpl& devicePose,
                                    const XrPosefImpl& headPose);

// World velocity of an input vector (x right, y up, z forward): with the headset
// among the active devices, along the head's heading in the horizontal plane
// and straight up; otherwise along the head's own axes.
XrVector3f getLinearVelocity(const XrPosefImpl& headPose, bool headsetActive, const XrVector3f& input);

}  // namespace tessaly::InputSimulationUtils
