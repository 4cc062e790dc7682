#pragma once

// Conversions from the movement-tracking recording's messages to the OpenXR
// structures. A pose, orientation or position missing from a message converts
// as all zeros (so a missing orientation is (0, 0, 0, 0), not the identity).

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include "schema/tracking.pb.h"

namespace tessaly {

XrPosef toXrPose(const tracking::Pose& pose);
XrEyeGazeQV toXrEyeGaze(const tracking::EyeGaze& gaze);
XrBodySkeletonJointQV toXrBodySkeletonJointQV(const tracking::BodySkeletonJoint& joint);
XrBodyJointLocationQV toXrBodyJointLocation(const tracking::BodyJointLocation& location);
XrFaceExpressionStatusQV toXrFaceExpressionStatus(const tracking::FaceExpressionStatus& status);

}  // namespace tessaly
