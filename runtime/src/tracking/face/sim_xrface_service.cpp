/*
 * Hands one shared face player to the face trackers and keeps those trackers grouped by session. A
 * new tracker passes through initialize, which makes the service an observer of the session and of
 * the tracker, loads the player if there is none yet and files the record. Destruction comes back
 * through the onDestroyHandle overloads: a tracker leaves its session's set, while a session takes
 * its trackers of both versions with it. A session's entry in either table also serves as the mark
 * that the service already observes it.
 */
#include "tracking/face/sim_xrface_service.h"

#include "settings/sim_settings_service.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"

namespace tessaly {

namespace {

// Destroys the session's remaining trackers of one version and drops its entry.
template <class Handle, class Record, class Map>
void dropSession(Map& trackers, const std::shared_ptr<XrSessionData>& session) {
  auto it = trackers.find(OrderedWeakPtr<XrSessionData>(session));
  if (it == trackers.end()) {
    return;
  }
  // Destroying a handle can come back through onDestroyHandle and erase the same tracker from this
  // set. The loop therefore takes begin() afresh each round, holds its own shared pointer, and
  // erases by value, which does nothing if the tracker has already gone.
  while (!it->second.empty()) {
    auto tracker = *it->second.begin();
    if (ObjectRegistry::getInstance()->isHandleRegistered(tracker->getHandle())) {
      XrHandleImpl<Handle, Record>::destroyHandle(tracker->getHandle());
    }
    it->second.erase(tracker);
  }
  trackers.erase(it);
}

template <class Map, class Record>
void dropTracker(Map& trackers, const std::shared_ptr<Record>& tracker) {
  auto it = trackers.find(OrderedWeakPtr<XrSessionData>(tracker->getSession()));
  if (it != trackers.end()) {
    // The session's entry stays even when its set becomes empty, so addSessionDestroyObserver does
    // not register a second time for a later tracker.
    it->second.erase(tracker);
  }
}

}  // namespace

XrFaceService* XrFaceService::instance() {
  struct make_shared_enabler : XrFaceService {};
  return ServiceManager::getInstance().getService<XrFaceService, make_shared_enabler>().get();
}

void XrFaceService::addSessionDestroyObserver(const std::shared_ptr<XrSessionData>& session) {
  const OrderedWeakPtr<XrSessionData> key(session);
  if (faceTrackers_.find(key) == faceTrackers_.end() && faceTrackers2_.find(key) == faceTrackers2_.end()) {
    session->addDestroyObserver(this);
  }
}

template <class Record>
XrResult XrFaceService::initialize(Trackers<Record>& trackers, const std::shared_ptr<Record>& tracker) {
  auto session = tracker->getSession();
  // Has to run before try_emplace: once the key is in a table, the session counts as already
  // observed.
  addSessionDestroyObserver(session);
  const OrderedWeakPtr<XrSessionData> key(session);
  trackers.try_emplace(key);
  tracker->addDestroyObserver(this);
  if (!faceData_ && loadFaceData() < 0) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  tracker->setFaceData(faceData_);
  trackers[key].insert(tracker);
  return XR_SUCCESS;
}

XrResult XrFaceService::initializeFaceTracker(const std::shared_ptr<XrFaceTrackerQVData>& tracker) {
  return initialize(faceTrackers_, tracker);
}

XrResult XrFaceService::initializeFaceTracker2(const std::shared_ptr<XrFaceTracker2QVData>& tracker) {
  return initialize(faceTrackers2_, tracker);
}

int XrFaceService::loadFaceData() {
  faceData_ = std::make_shared<XrFaceDataImpl>(clock_);
  const std::string path = SettingsService::instance()->getMovementTrackingDataFile();
  if (path.empty()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  faceData_->loadData(path, ReplayMethod::Once);
  return 0;
}

void XrFaceService::playRandomMovement() {
  // The player is shared, so a restart is seen by the trackers of both versions; before a player
  // exists the call does nothing.
  if (faceData_) {
    faceData_->play();
  }
}

bool XrFaceService::isFaceTrackingActive(const std::shared_ptr<XrSessionData>& session) const {
  if (!session) {
    return false;
  }
  const OrderedWeakPtr<XrSessionData> key(session);
  return faceTrackers_.find(key) != faceTrackers_.end() || faceTrackers2_.find(key) != faceTrackers2_.end();
}

void XrFaceService::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  dropSession<XrFaceTrackerQV, XrFaceTrackerQVData>(faceTrackers_, session);
  dropSession<XrFaceTracker2QV, XrFaceTracker2QVData>(faceTrackers2_, session);
}

void XrFaceService::onDestroyHandle(const std::shared_ptr<XrFaceTrackerQVData>& tracker) {
  dropTracker(faceTrackers_, tracker);
}

void XrFaceService::onDestroyHandle(const std::shared_ptr<XrFaceTracker2QVData>& tracker) {
  dropTracker(faceTrackers2_, tracker);
}

}  // namespace tessaly
