/*
 * Plays recorded body data back to trackers. A tracker's record checks that the caller's joint
 * count fits its joint set and forwards to the player. The player copies skeleton joints from the
 * first skeleton frame, and joint locations from the frame its sequence gives for the requested
 * time, moved into the caller's base space. loadData must have filled the player first, otherwise
 * well-formed queries fail with XR_ERROR_RUNTIME_FAILURE. A joint query can also move the
 * simulated headset, so it is not a pure read.
 */
#include "tracking/body/sim_xrbody_data_impl.h"

#include <cmath>

#include "input_device/sim_headset.h"
#include "logs/sim_log.h"
#include "sim_instance_data.h"
#include "sim_pose.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "tracking/body/sim_xrbody_tracker_data.h"
#include "tracking/sim_xr_proto_converter.h"

namespace tessaly {

namespace {

const char* jointSetName(XrBodyJointSetQV set) {
  switch (static_cast<std::int64_t>(set)) {
    case XR_BODY_JOINT_SET_DEFAULT_QV: return "XR_BODY_JOINT_SET_DEFAULT_QV";
    case XR_BODY_JOINT_SET_FULL_BODY_VEXA: return "XR_BODY_JOINT_SET_MAX_ENUM_QV";
    default: return "Unknown";
  }
}

}  // namespace

// The count must match the set exactly: 70 for the default set, 84 for the full body. A default
// tracker asking for 84 joints is refused here, although the player alone would accept either
// number.
XrResult XrBodyTrackerQVData::checkJointCount(std::uint32_t jointCount) const {
  const bool fits =
      (bodyJointSet_ == XR_BODY_JOINT_SET_DEFAULT_QV && jointCount == XrBodyDataImpl::kJointCount) ||
      (bodyJointSet_ == XR_BODY_JOINT_SET_FULL_BODY_VEXA && jointCount == XrBodyDataImpl::kFullBodyJointCount);
  if (!fits) {
    SIM_LOG(Error, "Body tracker is created with %s body joint set, but the skeleton is created with %d joints",
            jointSetName(bodyJointSet_), static_cast<int>(jointCount));
    return XR_ERROR_VALIDATION_FAILURE;
  }
  return XR_SUCCESS;
}

XrResult XrBodyTrackerQVData::getSkeletonData(XrBodySkeletonQV* skeleton) const {
  const XrResult fits = checkJointCount(skeleton->jointCount);
  if (XR_FAILED(fits)) {
    return fits;
  }
  // Null until XrBodyService::initializeBodyTracker has attached the player with setBodyData.
  if (!bodyData_) {
    SIM_LOG(Error, "Body Tracking Mock Data does not have a data for getSkeletonData");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return bodyData_->getSkeletonData(skeleton);
}

XrResult XrBodyTrackerQVData::getBodyJointsData(XrTimeImpl time, const std::shared_ptr<XrSpaceData>& baseSpace,
                                                XrBodyJointLocationsQV* locations) const {
  const XrResult fits = checkJointCount(locations->jointCount);
  if (XR_FAILED(fits)) {
    return fits;
  }
  SIM_LOG(Verbose, "Getting BodyJoints data");
  if (!bodyData_) {
    SIM_LOG(Error, "Body Tracking Mock Data does not have a data for getBodyJointsData");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return bodyData_->getBodyJointsData(session_, time, baseSpace, locations);
}

XrResult XrBodyTrackerQVData::setBodyTrackingCalibrationHeight(float height) {
  return bodyData_ ? bodyData_->setBodyTrackingCalibrationHeight(height) : XR_ERROR_RUNTIME_FAILURE;
}

XrResult XrBodyTrackerQVData::resetBodyTrackingCalibrationHeight() {
  return bodyData_ ? bodyData_->resetBodyTrackingCalibrationHeight() : XR_ERROR_RUNTIME_FAILURE;
}

XrPosef XrBodyDataImpl::headsetOffset() {
  // The head joint's axes turned into the headset's: the inverse of the
  // rotation (-0.5, 0.5, -0.5, 0.5), then the offset in the rotated frame.
  XrQuaternionf rotation{-0.5f, 0.5f, -0.5f, 0.5f};
  const float length = std::sqrt(rotation.x * rotation.x + rotation.y * rotation.y + rotation.z * rotation.z +
                                 rotation.w * rotation.w);
  // The length is 1, as four squares of 0.25 add up to 1, so the division leaves the values
  // unchanged and the inverse is the conjugate (0.5, -0.5, 0.5, 0.5).
  const XrQuaternionf inverse{-rotation.x / length, -rotation.y / length, -rotation.z / length, rotation.w / length};
  const XrPosefImpl turn(inverse, {0.0f, 0.0f, 0.0f});
  const XrPosefImpl shift({0.0f, 0.0f, 0.0f, 1.0f}, {0.085955f, 0.07063f, 0.0f});
  return turn * shift;
}

int XrBodyDataImpl::loadData(const std::string& path, ReplayMethod method) {
  // Old data goes first, so a load that cannot read its recording leaves the player empty rather
  // than playing the previous one.
  bodyExtension_.Clear();
  jointSequence_.reset();
  auto recording = readMovementRecording(path);
  if (!recording || !recording->has_body_tracking()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  bodyExtension_ = recording->body_tracking();
  if (bodyExtension_.joint_frames().empty()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // The sequence is given the address of the frames inside bodyExtension_, not of the local
  // recording, which ends with this function. The copy above therefore has to come first.
  jointSequence_.emplace(makeMovementSequence(&bodyExtension_.joint_frames(), method, clock_));
  if (bodyExtension_.skeleton_frames().empty()) {
    return XR_ERROR_RUNTIME_FAILURE;  // the joint frames still play, from now
  }
  // A complete recording waits here in the stopped state; play() restarts it.
  stopMovement(*jointSequence_);
  SIM_LOG(Info, "Successfully loaded body data from %s", path.c_str());
  return 0;
}

XrResult XrBodyDataImpl::getSkeletonData(XrBodySkeletonQV* skeleton) {
  if (skeleton->jointCount != kJointCount && skeleton->jointCount != kFullBodyJointCount) {
    SIM_LOG(Error, "Joint count invalid.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (bodyExtension_.skeleton_frames().empty()) {
    SIM_LOG(Error, "Body Tracking Mock Data does not have a data for getSkeletonData");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const auto& joints = bodyExtension_.skeleton_frames(0).body_skeleton();
  // A longer recording is fine: 84 recorded joints serve a request for 70 with the first 70, while
  // 70 recorded joints cannot serve a request for 84.
  if (static_cast<std::uint32_t>(joints.size()) < skeleton->jointCount) {
    SIM_LOG(Error, "Body Tracking Mock Data does not have the correct data for getSkeletonData");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (skeleton->joints == nullptr) {
    SIM_LOG(Error, "%s should not be nullptr", "skeleton->joints");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  for (std::uint32_t i = 0; i < skeleton->jointCount; ++i) {
    skeleton->joints[i] = toXrBodySkeletonJointQV(joints[static_cast<int>(i)]);
  }
  return XR_SUCCESS;
}

XrResult XrBodyDataImpl::getBodyJointsData(const std::shared_ptr<XrSessionData>& session, XrTimeImpl time,
                                           const std::shared_ptr<XrSpaceData>& baseSpace,
                                           XrBodyJointLocationsQV* locations) {
  if (locations->jointCount != kJointCount && locations->jointCount != kFullBodyJointCount) {
    SIM_LOG(Error, "Joint count invalid.");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!jointSequence_) {
    SIM_LOG(Error, "Body Tracking Mock Data does not have a data for getBodyJointsData");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const auto& frame = advanceMovement(*jointSequence_, bodyExtension_.joint_frames_size(), time, true);
  if (!frame.has_body_joints()) {
    SIM_LOG(Error, "Body Tracking Mock Data does not have a data for getBodyJointsData");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const auto& recorded = frame.body_joints().joint_locations();
  if (static_cast<std::uint32_t>(recorded.size()) < locations->jointCount) {
    SIM_LOG(Error, "Body Tracking Mock Data does not have the correct data for getBodyJointsData");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (locations->jointLocations == nullptr) {
    SIM_LOG(Error, "%s should not be nullptr", "locations->jointLocations");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // A base space that cannot be located answers its failure instead of being
  // taken as the identity.
  XrSpaceData::SpaceLocation base;
  // Spaces are located by XrTime, so the steady reading is turned back by subtracting the
  // runtime's start.
  const XrResult located = baseSpace->getLocationInStage(time.toXrTime(), base);
  if (XR_FAILED(located)) {
    return located;
  }
  const XrPosefImpl& view = XrSpaceData::getDefaultViewOffset();
  // Recorded poses are relative to the LOCAL frame. The view offset takes them into the stage, and
  // the inverted base pose takes them from there into the base space. With no rotations, a view
  // offset at height 1.6, a base at 1.0 and a joint at -0.2 give 1.6 - 0.2 - 1.0 = 0.4.
  const XrPosefImpl toBase = XrPosefImpl(base.pose).getInverted() * view;
  for (std::uint32_t i = 0; i < locations->jointCount; ++i) {
    const XrBodyJointLocationQV joint = toXrBodyJointLocation(recorded[static_cast<int>(i)]);
    locations->jointLocations[i].locationFlags = joint.locationFlags;
    locations->jointLocations[i].pose = toBase * XrPosefImpl(joint.pose);
  }
  if (headsetSyncEnabled_ && recorded.size() > kHeadJoint) {
    // A missing session, instance or headset skips only the sync; the joints are already written
    // and the query still succeeds.
    auto instance = session ? session->instanceData() : nullptr;
    auto headset = instance ? instance->getHeadset() : nullptr;
    if (headset) {
      const XrPosefImpl head = toXrPose(recorded[kHeadJoint].pose());
      // The headset is placed in the stage, so the base space is left out here: two queries with
      // different base spaces put it in the same place for the same frame.
      const XrPosef pose = view * head * XrPosefImpl(headsetOffset());
      headset->changeNextState([&pose](Headset::State& state) { state.location.pose = pose; });
    }
  }
  locations->isActive = frame.body_joints().is_active() ? XR_TRUE : XR_FALSE;
  locations->confidence = frame.body_joints().confidence();
  locations->skeletonChangedCount = static_cast<std::uint32_t>(frame.body_joints().skeleton_changed_count());
  return XR_SUCCESS;
}

XrResult XrBodyDataImpl::setBodyTrackingCalibrationHeight(float height) {
  // Written as a negated range so that NaN is refused too, since these comparisons are false for
  // NaN. The limits 0.5 and 3.0 themselves are accepted, and a refused height leaves the stored
  // one in place.
  if (!(height >= kMinCalibrationHeight && height <= kMaxCalibrationHeight)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  calibrationHeight_ = height;
  return XR_SUCCESS;
}

XrResult XrBodyDataImpl::resetBodyTrackingCalibrationHeight() {
  calibrationHeight_.reset();
  return XR_SUCCESS;
}

}  // namespace tessaly
