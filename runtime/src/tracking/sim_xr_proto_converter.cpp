/*
 * Copies recorded tracking messages field by field into OpenXR structures, with every pose going
 * through toXrPose. The functions keep no state, and each starts from a zeroed structure, so a
 * field it does not set stays zero.
 */
#include "tracking/sim_xr_proto_converter.h"

namespace tessaly {

XrPosef toXrPose(const tracking::Pose& pose) {
  XrPosef out{};
  // XrQuaternionf is ordered x, y, z, w, so w must come last in this positional list.
  out.orientation = {pose.orientation().x(), pose.orientation().y(), pose.orientation().z(), pose.orientation().w()};
  out.position = {pose.position().x(), pose.position().y(), pose.position().z()};
  return out;
}

XrEyeGazeQV toXrEyeGaze(const tracking::EyeGaze& gaze) {
  XrEyeGazeQV out{};
  out.isValid = gaze.is_valid() ? XR_TRUE : XR_FALSE;
  out.gazePose = toXrPose(gaze.pose());
  out.gazeConfidence = gaze.confidence();
  return out;
}

XrBodySkeletonJointQV toXrBodySkeletonJointQV(const tracking::BodySkeletonJoint& joint) {
  XrBodySkeletonJointQV out{};
  out.joint = joint.joint();
  out.parentJoint = joint.parent_joint();
  out.pose = toXrPose(joint.pose());
  return out;
}

XrBodyJointLocationQV toXrBodyJointLocation(const tracking::BodyJointLocation& location) {
  XrBodyJointLocationQV out{};
  // The recorded number becomes the bit mask unchanged, so recordings must store
  // XrSpaceLocationFlags bits.
  out.locationFlags = static_cast<XrSpaceLocationFlags>(location.space_location_flags());
  out.pose = toXrPose(location.pose());
  return out;
}

XrFaceExpressionStatusQV toXrFaceExpressionStatus(const tracking::FaceExpressionStatus& status) {
  XrFaceExpressionStatusQV out{};
  out.isValid = status.is_valid() ? XR_TRUE : XR_FALSE;
  out.isEyeFollowingBlendshapesValid = status.is_eye_following_blendshapes_valid() ? XR_TRUE : XR_FALSE;
  return out;
}

}  // namespace tessaly
