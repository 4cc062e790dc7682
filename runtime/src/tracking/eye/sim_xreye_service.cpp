/*
 * Hands one shared eye player to the trackers and keeps them grouped by session. Initialising a
 * tracker subscribes the service to its destruction and to its session's, and those two
 * notifications empty the groups again.
 */
#include "tracking/eye/sim_xreye_service.h"

#include "settings/sim_settings_service.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"

namespace tessaly {

XrEyeService* XrEyeService::instance() {
  // The service's constructor is protected; this derived type can be default-constructed and so
  // lets the service manager build one.
  struct make_shared_enabler : XrEyeService {};
  return ServiceManager::getInstance().getService<XrEyeService, make_shared_enabler>().get();
}

XrResult XrEyeService::initializeEyeTracker(const std::shared_ptr<XrEyeTrackerQVData>& tracker) {
  auto session = tracker->getSession();
  const OrderedWeakPtr<XrSessionData> key(session);
  // Only a session without an entry is subscribed to, so further trackers in it do not add the
  // observer again.
  if (eyeTrackers_.find(key) == eyeTrackers_.end()) {
    session->addDestroyObserver(this);
    eyeTrackers_.emplace(key, std::unordered_set<std::shared_ptr<XrEyeTrackerQVData>>{});
  }
  tracker->addDestroyObserver(this);
  if (!eyeData_ && loadEyeData() < 0) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  tracker->setEyeData(eyeData_);
  eyeTrackers_[key].insert(tracker);
  return XR_SUCCESS;
}

int XrEyeService::loadEyeData() {
  eyeData_ = std::make_shared<XrEyeDataImpl>(clock_);
  const std::string path = SettingsService::instance()->getMovementTrackingDataFile();
  if (path.empty()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  eyeData_->loadData(path, ReplayMethod::Once);
  return 0;
}

void XrEyeService::playRandomMovement() {
  if (eyeData_) {
    eyeData_->play();
  }
}

bool XrEyeService::isEyeTrackingActive(const std::shared_ptr<XrSessionData>& session) const {
  return session && eyeTrackers_.find(OrderedWeakPtr<XrSessionData>(session)) != eyeTrackers_.end();
}

void XrEyeService::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  auto it = eyeTrackers_.find(OrderedWeakPtr<XrSessionData>(session));
  if (it == eyeTrackers_.end()) {
    return;
  }
  // Takes the first element afresh each round, because destroying a handle can call back into the
  // tracker overload below, which erases from this same set and would invalidate a running
  // iterator.
  while (!it->second.empty()) {
    auto tracker = *it->second.begin();
    if (ObjectRegistry::getInstance()->isHandleRegistered(tracker->getHandle())) {
      XrHandleImpl<XrEyeTrackerQV, XrEyeTrackerQVData>::destroyHandle(tracker->getHandle());
    }
    // Does nothing if the callback already removed the tracker; otherwise it is what makes the
    // loop end.
    it->second.erase(tracker);
  }
  eyeTrackers_.erase(it);
}

void XrEyeService::onDestroyHandle(const std::shared_ptr<XrEyeTrackerQVData>& tracker) {
  // The group is found through the tracker's session, so this has to run before onHandleDestroy()
  // resets it.
  auto it = eyeTrackers_.find(OrderedWeakPtr<XrSessionData>(tracker->getSession()));
  if (it != eyeTrackers_.end()) {
    it->second.erase(tracker);
  }
}

}  // namespace tessaly
