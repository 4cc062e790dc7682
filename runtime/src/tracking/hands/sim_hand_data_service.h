#pragma once

// Recorded hand frames and the wrist poses of the two simulated hands, as far
// as the simulated hand devices read them. No gesture recordings are loaded
// here, so every hand plays an empty recording.

#include <openxr/openxr.h>

#include <array>
#include <mutex>
#include <string>
#include <unordered_set>

#include "sim_pose.h"
#include "sim_service.h"

namespace tessaly {

class HandDataService : public IService {
 public:
  // One recorded frame of one hand; a default frame is all zero.
  struct HandFrame {
    struct TrackingData {
      std::array<XrHandJointLocationEXT, XR_HAND_JOINT_COUNT_EXT> jointLocations{};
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
    double time = 0.0;  // seconds
  };

  static constexpr XrPosef kDefaultLeftWristPose{{0.0f, 0.0f, 0.0f, 1.0f}, {-0.3f, 1.4f, -0.5f}};
  static constexpr XrPosef kDefaultRightWristPose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.3f, 1.4f, -0.5f}};

  static HandDataService* instance();
  ~HandDataService() override = default;

  // Copies the hand's current recorded frame into `out`; with nothing to play
  // only `isActive` (false) and `time` (0) are written. Always 0.
  virtual int getHandFrame(XrHandEXT hand, XrTime time, HandFrame& out);
  // The hand's current wrist pose in stage space.
  virtual XrPosef getWristPose(XrHandEXT hand);
  void setWristPose(XrHandEXT hand, const XrPosef& pose);

  // Switches the hand to the named gesture recording; `temporary` marks an
  // override that the input simulation lifts again. A name without a loaded
  // recording is refused with a log line and changes nothing.
  virtual void setHandGesture(XrHandEXT hand, const std::string& gesture, bool temporary);
  std::string getHandGesture(XrHandEXT hand);
  bool gestureIsTemporaryOverride(XrHandEXT hand);

  // pose = wrist * S(reference * pose), S scaling the position by `scale`.
  static void transformConfigPose(XrPosef& pose, const XrPosefImpl& reference, const XrPosefImpl& wrist, float scale);

 protected:
  HandDataService() = default;

 private:
  static std::size_t slot(XrHandEXT hand) { return hand == XR_HAND_LEFT_EXT ? 0 : 1; }

  std::mutex mutex_;
  std::array<XrPosef, 2> wristPoses_{kDefaultLeftWristPose, kDefaultRightWristPose};
  std::array<std::string, 2> gestures_{"default", "default"};
  std::array<bool, 2> temporaryGesture_{false, false};
  // Names of the gesture recordings that are loaded; none yet.
  std::unordered_set<std::string> loadedGestures_;
};

}  // namespace tessaly
