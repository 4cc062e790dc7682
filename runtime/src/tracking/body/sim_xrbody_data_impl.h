#pragma once

// The body player: a copy of the recording's body part. The skeleton is the
// first recorded skeleton frame; the joint frames are played with a
// TimeSequence and placed relative to the LOCAL frame (V in the stage). With
// the headset sync on, each joint query also moves the simulated headset to
// the recorded head.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <memory>
#include <optional>
#include <string>

#include "tracking/sim_movement_player.h"

namespace tessaly {

class XrSessionData;
class XrSpaceData;

class XrBodyDataImpl {
 public:
  static constexpr std::uint32_t kJointCount = 70;
  static constexpr std::uint32_t kFullBodyJointCount = 84;
  static constexpr int kHeadJoint = 7;
  static constexpr float kMinCalibrationHeight = 0.5f;
  static constexpr float kMaxCalibrationHeight = 3.0f;

  explicit XrBodyDataImpl(MovementClock clock = {}) : clock_(std::move(clock)) {}
  virtual ~XrBodyDataImpl() = default;
  XrBodyDataImpl(const XrBodyDataImpl&) = delete;
  XrBodyDataImpl& operator=(const XrBodyDataImpl&) = delete;

  // 0 when the recording holds joint frames and skeleton frames, else -2.
  int loadData(const std::string& path, ReplayMethod method);
  virtual XrResult getSkeletonData(XrBodySkeletonQV* skeleton);
  virtual XrResult getBodyJointsData(const std::shared_ptr<XrSessionData>& session, XrTimeImpl time,
                                     const std::shared_ptr<XrSpaceData>& baseSpace, XrBodyJointLocationsQV* locations);
  virtual XrResult setBodyTrackingCalibrationHeight(float height);
  virtual XrResult resetBodyTrackingCalibrationHeight();
  std::optional<float> calibrationHeight() const { return calibrationHeight_; }

  void play() { restartMovement(jointSequence_); }
  void syncHeadsetPose(bool on) { headsetSyncEnabled_ = on; }
  bool isSyncHeadsetPose() const { return headsetSyncEnabled_; }

  // The fixed offset from the recorded head joint to the headset.
  static XrPosef headsetOffset();

 private:
  MovementClock clock_;
  std::optional<MovementSequence<tracking::BodyJointLocationsFrame>> jointSequence_;
  tracking::BodyTrackingExtension bodyExtension_;
  std::optional<float> calibrationHeight_;
  bool headsetSyncEnabled_ = false;
};

}  // namespace tessaly
