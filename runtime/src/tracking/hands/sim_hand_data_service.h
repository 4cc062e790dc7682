#pragma once

// The recorded hand gestures and the simulated wrists of the two hands. Every
// gesture file named by the configuration ("tracking/hand/joints_path", gesture
// name -> file) is loaded once, when the service is made; each hand plays a
// gesture against the runtime clock and is carried by its wrist pose.
//
// A gesture file is JSON: "START" {"Timestamp"} is the time origin and
// "hand_frames" the frames in playback order, each with "is_active", "time" and
// a "left" and "right" hand (joints, velocities, aim state, scale and
// interaction state; sections a file leaves out stay zero).

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_pose.h"
#include "sim_service.h"
#include "tracking/sim_time_sequence.h"

namespace tessaly {

class HandDataService : public IService {
 public:
  // One recorded frame of one hand. A default frame is all zero except the
  // structure types of the aim state and the scale.
  struct HandFrame {
    struct TrackingData {
      std::array<XrHandJointLocationEXT, XR_HAND_JOINT_COUNT_EXT> jointLocations{};
      std::array<XrHandJointVelocityEXT, XR_HAND_JOINT_COUNT_EXT> jointVelocities{};
      XrHandTrackingAimStateQV aimState{XR_TYPE_HAND_TRACKING_AIM_STATE_QV, nullptr};
      XrHandTrackingScaleQV scale{XR_TYPE_HAND_TRACKING_SCALE_QV, nullptr};
    };
    struct InteractionState {
      XrPosef pinchPos{};
      XrPosef gripPos{};
      XrPosef pokePos{};
      XrPosef aimPos{};
      bool pinchReady = false;
      bool graspReady = false;
      bool aimActivateReady = false;
      float pinchValue = 0.0f;
      float graspValue = 0.0f;
      float aimActivateValue = 0.0f;
    };
    TrackingData trackingData;
    InteractionState interactionState;
    bool isActive = false;
    double time = 0.0;  // seconds after the file's START Timestamp
  };

  using FrameList = std::vector<HandFrame>;
  using Sequence = TimeSequence<std::vector, HandFrame>;

  static constexpr XrPosef kDefaultLeftWristPose{{0.0f, 0.0f, 0.0f, 1.0f}, {-0.3f, 1.4f, -0.5f}};
  static constexpr XrPosef kDefaultRightWristPose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.3f, 1.4f, -0.5f}};

  static HandDataService* instance();
  ~HandDataService() override = default;

  // Advances the hand's playback and copies its current frame into `out`;
  // with nothing to play only `isActive` (false) and `time` (0) are written.
  // The time is not used: the runtime clock decides. Always 0.
  virtual int getHandFrame(XrHandEXT hand, XrTime time, HandFrame& out);
  // The hand's current wrist pose in stage space.
  virtual XrPosef getWristPose(XrHandEXT hand);
  void setWristPose(XrHandEXT hand, const XrPosef& pose);
  void resetWristPose(XrHandEXT hand);

  // Switches the hand to the first frame of a loaded gesture; `temporary`
  // marks an override that the input simulation lifts again. A name without a
  // loaded gesture is refused with a log line and changes nothing.
  virtual void setHandGesture(XrHandEXT hand, const std::string& gesture, bool temporary);
  std::string getHandGesture(XrHandEXT hand);
  bool gestureIsTemporaryOverride(XrHandEXT hand);
  // Whether a gesture of that name was loaded.
  bool hasGesture(const std::string& gesture) const;

  // pose = wrist * S(reference * pose), S scaling the position by `scale`.
  static void transformConfigPose(XrPosef& pose, const XrPosefImpl& reference, const XrPosefImpl& wrist, float scale);

  // Loads one gesture file (a path relative to the configuration folder) under
  // `name`; 0, or XR_ERROR_RUNTIME_FAILURE with the failed check logged, in
  // which case nothing of the service changes.
  int loadGesture(const std::string& path, const std::string& name);

 protected:
  // Loads every configured gesture; `clock` is the playback clock (the runtime clock by default).
  explicit HandDataService(Sequence::Clock clock = &Sequence::runtimeClock);

 private:
  static std::size_t slot(XrHandEXT hand) { return hand == XR_HAND_LEFT_EXT ? 0 : 1; }

  // The first frame of every loaded gesture; written only while the service is made.
  std::array<std::unordered_map<std::string, HandFrame>, 2> gestures_;
  mutable std::mutex mutex_;
  std::array<FrameList, 2> playbackFrames_;
  std::array<Sequence, 2> sequences_;
  std::array<std::string, 2> currentGestures_;
  std::array<XrPosef, 2> wristPoses_{kDefaultLeftWristPose, kDefaultRightWristPose};
  std::array<bool, 2> temporaryOverrides_{false, false};
};

}  // namespace tessaly
