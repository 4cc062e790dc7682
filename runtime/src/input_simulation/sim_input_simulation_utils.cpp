/*
 * Turns head-relative rotations and movement input into world orientations and velocities.
 */
#include "input_simulation/sim_input_simulation_utils.h"

namespace tessaly::InputSimulationUtils {

XrQuaternionfImpl swivelInHeadSpace(const XrQuaternionfImpl& rotation, const XrPosefImpl& devicePose,
                                    const XrPosefImpl& headPose) {
  const XrQuaternionfImpl head(headPose.orientation);
  const XrQuaternionfImpl device(devicePose.orientation);
  return (head * rotation * head.inverse() * device).normalized();
}

XrVector3f getLinearVelocity(const XrPosefImpl& headPose, bool headsetActive, const XrVector3f& input) {
  if (!headsetActive) {
    return headPose.rotate(XrVector3fImpl(input.x, input.y, -input.z));
  }
  const XrVector3fImpl right = headPose.rotate(XrVector3fImpl(1.0f, 0.0f, 0.0f));
  // Forward is the right axis turned a quarter in the horizontal plane, (r20, 0, -r00), so pitch
  // does not slow walking. Yawed 90 degrees left, r20 = -1 and forward input moves along -x.
  const float r00 = right.x;
  const float r20 = right.z;
  return {r00 * input.x + r20 * input.z, input.y, r20 * input.x - r00 * input.z};
}

}  // namespace tessaly::InputSimulationUtils
