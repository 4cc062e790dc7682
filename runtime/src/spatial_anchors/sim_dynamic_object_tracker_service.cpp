/*
 * Creates, looks up and destroys dynamic-object trackers, and builds the events that report their
 * results. A creation holds createMutex_ from start to end and takes mutex_ inside it for brief
 * map accesses, so the two must be locked in that order. The service also observes each session it
 * makes a tracker for, and the session's destruction leads back to DestroyTracker. Tracker handles
 * are destroyed after mutex_ is released.
 */
#include "spatial_anchors/sim_dynamic_object_tracker_service.h"

#include <algorithm>
#include <cstring>

#include "sim_event.h"
#include "sim_handle_impl.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "spatial_anchors/sim_dynamic_object_tracker_data.h"

namespace tessaly {

using TrackerHandles = XrHandleImpl<XrDynamicObjectTrackerVEXA, XrDynamicObjectTrackerVEXAData>;

// createInfo is read without a null check, so the caller must pass a real struct. The session is
// stored before the type is judged, even when the result is a validation failure.
XrResult XrDynamicObjectTrackerVEXAData::create(const std::shared_ptr<XrSessionData>& session,
                                                const XrDynamicObjectTrackerCreateInfoVEXA* createInfo) {
  session_ = session;
  return createInfo->type == XR_TYPE_DYNAMIC_OBJECT_TRACKER_CREATE_INFO_VEXA ? XR_SUCCESS
                                                                              : XR_ERROR_VALIDATION_FAILURE;
}

void XrDynamicObjectTrackerVEXAData::sendDynamicObjectTrackerCreateCompleteEvent() {
  sendResultEvent(XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_TRACKER_CREATE_RESULT_VEXA);
}

void XrDynamicObjectTrackerVEXAData::sendDynamicObjectTrackerSetClassCompleteEvent() {
  sendResultEvent(XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_SET_TRACKED_CLASSES_RESULT_VEXA);
}

// Both completion events share one layout and differ in their type alone. Without a session or an
// instance there is no queue to write to, and the event is dropped.
void XrDynamicObjectTrackerVEXAData::sendResultEvent(XrStructureType type) {
  auto instance = session_ ? session_->instanceData() : nullptr;
  if (instance == nullptr) {
    return;
  }
  XrEventDataDynamicObjectTrackerResultVEXA event;
  // Clears padding as well as fields, since the event is handed on as raw bytes.
  std::memset(&event, 0, sizeof(event));
  event.type = type;
  event.next = nullptr;
  event.tracker = getHandle();
  event.result = XR_SUCCESS;
  instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(event)));
}

XrDynamicObjectTrackerService* XrDynamicObjectTrackerService::instance() {
  // The service's constructor is protected; this local subclass has an accessible one, which lets
  // the service manager build the object.
  struct make_shared_enabler : XrDynamicObjectTrackerService {};
  return ServiceManager::getInstance().getService<XrDynamicObjectTrackerService, make_shared_enabler>().get();
}

XrResult XrDynamicObjectTrackerService::CreateTracker(XrSession session,
                                                      const XrDynamicObjectTrackerCreateInfoVEXA* createInfo,
                                                      XrDynamicObjectTrackerVEXA* tracker) {
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (sessionData == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Two threads asking at once for one session get one tracker between them.
  std::lock_guard<std::mutex> creating(createMutex_);
  // On a hit this has already written the existing tracker to the caller's pointer, so
  // XR_ERROR_LIMIT_REACHED still comes with a usable handle.
  if (TryGetDynamicObjectTracker(session, tracker)) {
    return XR_ERROR_LIMIT_REACHED;
  }
  XrDynamicObjectTrackerVEXA created = XR_NULL_HANDLE;
  const XrResult result = TrackerHandles::createHandle(created, sessionData, createInfo);
  if (XR_FAILED(result)) {
    return result;
  }
  {
    // mutex_ is free again while the handle is created above, so lookups from other threads are
    // not held up by that work.
    std::lock_guard<std::mutex> lock(mutex_);
    trackers_[session] = created;
  }
  // Observing starts after the tracker is in the map, so a notification that the session is going
  // finds an entry to remove.
  sessionData->addDestroyObserver(this);
  if (auto record = ObjectRegistry::getInstance()->getPtr(created)) {
    record->sendDynamicObjectTrackerCreateCompleteEvent();
  }
  *tracker = created;
  return XR_SUCCESS;
}

// The entry leaves the map under the lock before the handle is destroyed, so of two competing
// calls one destroys the tracker and the other finds nothing.
void XrDynamicObjectTrackerService::DestroyTracker(XrSession session) {
  XrDynamicObjectTrackerVEXA tracker = XR_NULL_HANDLE;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = trackers_.find(session);
    if (it == trackers_.end()) {
      return;
    }
    tracker = it->second;
    trackers_.erase(it);
  }
  TrackerHandles::destroyHandle(tracker);
}

XrResult XrDynamicObjectTrackerService::DestroyTracker(XrDynamicObjectTrackerVEXA tracker) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is keyed by session, so finding an entry by its tracker takes a linear search.
    auto it = std::find_if(trackers_.begin(), trackers_.end(),
                           [tracker](const auto& entry) { return entry.second == tracker; });
    if (it == trackers_.end()) {
      return XR_ERROR_RUNTIME_FAILURE;
    }
    trackers_.erase(it);
  }
  // Destroyed outside the lock: its observers may call back into this service.
  TrackerHandles::destroyHandle(tracker);
  return XR_SUCCESS;
}

// Stores the class and queues no event; sendDynamicObjectTrackerSetClassCompleteEvent has to be
// called separately.
XrResult XrDynamicObjectTrackerService::SetDynamicObjectTrackerData(XrDynamicObjectTrackerVEXA tracker,
                                                                    XrDynamicObjectClassVEXA type) {
  auto record = ObjectRegistry::getInstance()->getPtr(tracker);
  if (record == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  record->setTrackingType(type);
  return XR_SUCCESS;
}

bool XrDynamicObjectTrackerService::TryGetDynamicObjectTracker(XrSession session,
                                                               XrDynamicObjectTrackerVEXA* tracker) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = trackers_.find(session);
  if (it == trackers_.end()) {
    return false;
  }
  *tracker = it->second;
  return true;
}

// A session without a tracker is fine here, because DestroyTracker then returns early.
void XrDynamicObjectTrackerService::onDestroyHandle(const std::shared_ptr<XrSessionData>& session) {
  DestroyTracker(session->getHandle());
}

}  // namespace tessaly
