/*
 * Keeps the loaded gestures, what each hand is playing and where its wrist is. Loading a file
 * stores its first frame under the gesture's name and puts the whole recording into playback;
 * choosing a gesture by name later replaces that recording with the stored frame alone. Each
 * hand's sequence reads its frame list through a pointer, so whoever replaces a list also resets
 * the sequence, under the same lock. One mutex covers the state of both hands.
 */
#include "tracking/hands/sim_hand_data_service.h"

#include "logs/sim_log.h"
#include "settings/sim_settings_service.h"
#include "sim_configuration_registry.h"
#include "sim_service_manager.h"
#include "tracking/hands/sim_hand_gesture_file.h"

namespace tessaly {

HandDataService* HandDataService::instance() {
  struct make_shared_enabler : HandDataService {};
  return ServiceManager::getInstance().getService<HandDataService, make_shared_enabler>().get();
}

HandDataService::HandDataService(Sequence::Clock clock)
    : sequences_{Sequence(&playbackFrames_[0], ReplayMethod::Once, clock),
                 Sequence(&playbackFrames_[1], ReplayMethod::Once, clock)} {
  // A file that fails is logged and passed over, so the others still load. Each success replaces
  // the playback lists, so both hands start out playing the gesture loaded last.
  for (const auto& [name, path] : SettingsService::instance()->getHandJointsFiles()) {
    if (path.empty()) {
      continue;
    }
    if (loadGesture(path.string(), name) < 0) {
      SIM_LOG(Error, "Failed to load hand data from %s", path.string().c_str());
    }
  }
}

int HandDataService::loadGesture(const std::string& path, const std::string& name) {
  ConfigurationRegistry* configuration = ConfigurationRegistry::instance();
  if (!configuration->checkJsonConfigurationExists(path)) {
    SIM_LOG(Error, "Failed Expectation: ConfigurationRegistry::instance().checkJsonConfigurationExists(gestureFilePath)");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // A copy: the registry's cache may be reloaded by other threads.
  const nlohmann::json gesture = configuration->getJsonConfiguration(path);
  std::array<FrameList, 2> lists;
  if (readGestureFrames(gesture, lists) < 0) {
    return XR_ERROR_RUNTIME_FAILURE;
  }

  std::lock_guard lock(mutex_);
  for (std::size_t side = 0; side < 2; ++side) {
    const std::size_t count = lists[side].size();
    // Copied before the list is moved away on the next line. front() needs a frame, which
    // readGestureFrames guarantees when it succeeds.
    gestures_[side][name] = lists[side].front();
    playbackFrames_[side] = std::move(lists[side]);
    sequences_[side].reset();
    SIM_LOG(Info, "Hand gesture \"%s\" data added to Tessaly successfully: %d frames", name.c_str(),
            static_cast<int>(count));
  }
  return 0;
}

int HandDataService::getHandFrame(XrHandEXT hand, XrTime time, HandFrame& out) {
  std::lock_guard lock(mutex_);
  const std::size_t side = slot(hand);
  if (playbackFrames_[side].empty()) {
    out.isActive = false;
    out.time = 0.0;
    return 0;
  }
  // The frame is copied out while the lock is held, since another thread may replace the list that
  // current() refers to.
  out = sequences_[side].fastForwardTo(XrTimeImpl::fromXrTime(time)).current();
  return 0;
}

XrPosef HandDataService::getWristPose(XrHandEXT hand) {
  std::lock_guard lock(mutex_);
  return wristPoses_[slot(hand)];
}

void HandDataService::setWristPose(XrHandEXT hand, const XrPosef& pose) {
  std::lock_guard lock(mutex_);
  wristPoses_[slot(hand)] = pose;
}

void HandDataService::resetWristPose(XrHandEXT hand) {
  std::lock_guard lock(mutex_);
  wristPoses_[slot(hand)] = hand == XR_HAND_LEFT_EXT ? kDefaultLeftWristPose : kDefaultRightWristPose;
}

void HandDataService::setHandGesture(XrHandEXT hand, const std::string& gesture, bool temporary) {
  const std::size_t side = slot(hand);
  std::lock_guard lock(mutex_);
  auto it = gestures_[side].find(gesture);
  if (it == gestures_[side].end()) {
    SIM_LOG(Error, "Hand gesture \"%s\" is not loaded.", gesture.c_str());
    return;
  }
  currentGestures_[side] = gesture;
  // A list of one frame makes the hand hold a still pose.
  playbackFrames_[side] = FrameList{it->second};
  sequences_[side].reset();
  temporaryOverrides_[side] = temporary;
}

std::string HandDataService::getHandGesture(XrHandEXT hand) {
  std::lock_guard lock(mutex_);
  return currentGestures_[slot(hand)];
}

bool HandDataService::gestureIsTemporaryOverride(XrHandEXT hand) {
  std::lock_guard lock(mutex_);
  return temporaryOverrides_[slot(hand)];
}

bool HandDataService::hasGesture(const std::string& gesture) const {
  std::lock_guard lock(mutex_);
  // Looking at the left hand is enough: loadGesture stores each name for both hands.
  return gestures_[0].count(gesture) != 0;
}

void HandDataService::transformConfigPose(XrPosef& pose, const XrPosefImpl& reference, const XrPosefImpl& wrist,
                                          float scale) {
  XrPosefImpl local = reference * XrPosefImpl(pose);
  // Scaled before the wrist is applied, so the hand grows about the wrist and the wrist stays in
  // place. With identity rotations and reference, x = 0.1, scale 2 and a wrist at x = -0.3 give
  // -0.3 + 0.2 = -0.1.
  local.position = {local.position.x * scale, local.position.y * scale, local.position.z * scale};
  pose = wrist * local;
}

}  // namespace tessaly
