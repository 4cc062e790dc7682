#include "tracking/hands/sim_hand_data_service.h"

#include "logs/sim_log.h"
#include "sim_service_manager.h"

namespace tessaly {

HandDataService* HandDataService::instance() {
  struct make_shared_enabler : HandDataService {};
  return ServiceManager::getInstance().getService<HandDataService, make_shared_enabler>().get();
}

int HandDataService::getHandFrame(XrHandEXT, XrTime, HandFrame& out) {
  std::lock_guard lock(mutex_);
  out.isActive = false;
  out.time = 0.0;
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

void HandDataService::setHandGesture(XrHandEXT hand, const std::string& gesture, bool temporary) {
  std::lock_guard lock(mutex_);
  if (loadedGestures_.count(gesture) == 0) {
    SIM_LOG(Warning, "Hand gesture \"%s\" is not loaded.", gesture.c_str());
    return;
  }
  gestures_[slot(hand)] = gesture;
  temporaryGesture_[slot(hand)] = temporary;
}

std::string HandDataService::getHandGesture(XrHandEXT hand) {
  std::lock_guard lock(mutex_);
  return gestures_[slot(hand)];
}

bool HandDataService::gestureIsTemporaryOverride(XrHandEXT hand) {
  std::lock_guard lock(mutex_);
  return temporaryGesture_[slot(hand)];
}

void HandDataService::transformConfigPose(XrPosef& pose, const XrPosefImpl& reference, const XrPosefImpl& wrist,
                                          float scale) {
  XrPosefImpl local = reference * XrPosefImpl(pose);
  local.position = {local.position.x * scale, local.position.y * scale, local.position.z * scale};
  pose = wrist * local;
}

}  // namespace tessaly
