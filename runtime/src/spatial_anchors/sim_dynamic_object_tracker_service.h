#pragma once

// The dynamic-object trackers of the running sessions: at most one per
// session, dropped with its session. The map is guarded by the service's
// mutex, so trackers may be created and destroyed from any thread.

#include <openxr/tessaly_openxr.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "sim_handle_data.h"
#include "sim_service.h"

namespace tessaly {

class XrSessionData;

class XrDynamicObjectTrackerService : public IService, public IDestroyObserver<XrSessionData> {
 public:
  static XrDynamicObjectTrackerService* instance();
  ~XrDynamicObjectTrackerService() override = default;

  // A new tracker for the session, recorded and announced by its creation
  // event. The create info's type is checked by the record; `tracker` is
  // written only on success, or with the session's existing tracker
  // (XR_ERROR_LIMIT_REACHED).
  XrResult CreateTracker(XrSession session, const XrDynamicObjectTrackerCreateInfoVEXA* createInfo,
                         XrDynamicObjectTrackerVEXA* tracker);
  // Destroys the session's tracker, if it has one.
  void DestroyTracker(XrSession session);
  // XR_ERROR_RUNTIME_FAILURE for a tracker this service does not hold.
  XrResult DestroyTracker(XrDynamicObjectTrackerVEXA tracker);
  XrResult SetDynamicObjectTrackerData(XrDynamicObjectTrackerVEXA tracker, XrDynamicObjectClassVEXA type);
  bool TryGetDynamicObjectTracker(XrSession session, XrDynamicObjectTrackerVEXA* tracker) const;
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;

 protected:
  XrDynamicObjectTrackerService() = default;

 private:
  std::unordered_map<XrSession, XrDynamicObjectTrackerVEXA> trackers_;
  mutable std::mutex mutex_;
  // Held across the check for an existing tracker and the creation.
  std::mutex createMutex_;
};

}  // namespace tessaly
