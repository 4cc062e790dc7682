/*
 * Keeps one player for the body trackers and files each tracker under its session. The first
 * tracker triggers loading; later ones get the same player. The service observes both trackers and
 * sessions, so a destroyed tracker leaves its set and a destroyed session takes its remaining
 * trackers with it.
 */
#include "tracking/body/sim_xrbody_service.h"

#include "settings/sim_settings_service.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"

namespace tessaly {

XrBodyService* XrBodyService::instance() {
  struct make_shared_enabler : XrBodyService {};
  return ServiceManager::getInstance().getService<XrBodyService, make_shared_enabler>().get();
}

XrResult XrBodyService::initializeBodyTracker(const std::shared_ptr<XrBodyTrackerQVData>& tracker) {
  auto session = tracker->getSession();
  const OrderedWeakPtr<XrSessionData> key(session);
  // A missing entry also means the session is not yet observed, so the observer is added once per
  // session, not once per tracker.
  if (bodyTrackers_.find(key) == bodyTrackers_.end()) {
    session->addDestroyObserver(this);
    bodyTrackers_.emplace(key, std::unordered_set<std::shared_ptr<XrBodyTrackerQVData>>{});
  }
  tracker->addDestroyObserver(this);
  if (!bodyData_ && loadBodyData() < 0) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  tracker->setBodyData(bodyData_);
  bodyTrackers_[key].insert(tracker);
  return XR_SUCCESS;
}

int XrBodyService::loadBodyData() {
  bodyData_ = std::make_shared<XrBodyDataImpl>(clock_);
  const std::string path = SettingsService::instance()->getMovementTrackingDataFile();
  if (path.empty()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  bodyData_->loadData(path, ReplayMethod::Once);
  return 0;
}

void XrBodyService::playRandomMovement() {
  if (bodyData_) {
    bodyData_->play();
  }
}

void XrBodyService::syncHeadsetPose(bool on) {
  if (bodyData_) {
    bodyData_->syncHeadsetPose(on);
  }
}

bool XrBodyService::isSyncHeadsetPose() const { return bodyData_ && bodyData_->isSyncHeadsetPose(); }

bool XrBodyService::isBodyTrackingActive(const std::shared_ptr<XrSessionData>& session) const {
  return session && bodyTrackers_.find(OrderedWeakPtr<XrSessionData>(session)) != bodyTrackers_.end();
}

void XrBodyService::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  auto it = bodyTrackers_.find(OrderedWeakPtr<XrSessionData>(session));
  if (it == bodyTrackers_.end()) {
    return;
  }
  while (!it->second.empty()) {
    // destroyHandle can call back into the tracker overload below, which erases from this same
    // set. Taking begin() afresh each round avoids a stale iterator, and the local shared_ptr
    // keeps the tracker alive until the erase at the end of the round, which does nothing if the
    // tracker is already gone.
    auto tracker = *it->second.begin();
    if (ObjectRegistry::getInstance()->isHandleRegistered(tracker->getHandle())) {
      XrHandleImpl<XrBodyTrackerQV, XrBodyTrackerQVData>::destroyHandle(tracker->getHandle());
    }
    it->second.erase(tracker);
  }
  bodyTrackers_.erase(it);
}

void XrBodyService::onDestroyHandle(const std::shared_ptr<XrBodyTrackerQVData>& tracker) {
  auto it = bodyTrackers_.find(OrderedWeakPtr<XrSessionData>(tracker->getSession()));
  // The session's entry stays even when its set becomes empty, so a later tracker does not add the
  // session observer again.
  if (it != bodyTrackers_.end()) {
    it->second.erase(tracker);
  }
}

}  // namespace tessaly
