#pragma once

// The hand trackers of XR_EXT_hand_tracking. A tracker record turns the
// current recorded hand frame, carried by the hand's wrist, into the joint
// locations, velocities, aim state and hand scale the application asks for.
// The service keeps every session's trackers, decides whether a new tracker
// starts active (the hand's input source is hand tracking), drops trackers
// with their handle or session, and invalidates controller pose spaces of a
// hand while that hand is tracked.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "sim_handle_data.h"
#include "sim_service.h"
#include "tracking/hands/sim_hand_data_service.h"

namespace tessaly {

class XrSessionData;
class XrSpaceData;

// Fetches the recorded data of one hand.
class XrHandTrackerEXTDataImpl {
 public:
  struct TrackedHandData {
    HandDataService::HandFrame::TrackingData trackingData;
    XrPosef wristPose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    bool isActive = false;
    double time = 0.0;
  };

  explicit XrHandTrackerEXTDataImpl(XrHandEXT hand) : hand_(hand) {}
  virtual ~XrHandTrackerEXTDataImpl() = default;

  // The hand's current frame and wrist pose; the result of HandDataService::getHandFrame.
  virtual int getHandDataTrackingSpace(XrTime time, TrackedHandData& out);

 private:
  XrHandEXT hand_;
};

class XrHandTrackerEXTData : public XrHandleData<XrHandTrackerEXT, XrHandTrackerEXTData> {
 public:
  // Bounds of an application's hand-scale override.
  static constexpr float kMinHandScale = 0.1f;
  static constexpr float kMaxHandScale = 10.0f;

  explicit XrHandTrackerEXTData(XrHandTrackerEXT handle = XR_NULL_HANDLE) : XrHandleData(handle) {}
  ~XrHandTrackerEXTData() override = default;

  // Validates the joint set and the hand and keeps the hand and the session.
  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrHandTrackerCreateInfoEXT* createInfo);
  // Drops the implementation and the session.
  void onHandleDestroy() override;

  virtual void setImpl(std::shared_ptr<XrHandTrackerEXTDataImpl> implementation);
  virtual std::shared_ptr<XrHandTrackerEXTDataImpl> getImpl() const;
  virtual XrHandEXT getHand() const { return hand_; }
  // The joints (and chained velocities, scale and aim state) at `time` in `baseSpace`.
  virtual XrResult getJointLocations(XrTime time, const std::shared_ptr<XrSpaceData>& baseSpace,
                                     XrHandJointLocationsEXT* locations);
  virtual std::shared_ptr<XrSessionData> getSession() const;

  // Whether the tracker reports a tracked hand; follows the hand's input source.
  void setActive(bool active) {
    std::lock_guard lock(mutex_);
    active_ = active;
  }
  bool isActive() const {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  std::shared_ptr<XrHandTrackerEXTDataImpl> implementation_;
  XrHandEXT hand_ = XR_HAND_LEFT_EXT;
  std::shared_ptr<XrSessionData> session_;
  mutable std::mutex mutex_;
  bool active_ = false;
};

class XrHandTrackerService : public IService,
                             public IDestroyObserver<XrSessionData>,
                             public IDestroyObserver<XrHandTrackerEXTData> {
 public:
  static XrHandTrackerService* instance();
  ~XrHandTrackerService() override = default;

  // Registers a tracker just created: attaches its implementation, sets its
  // first active state and files it under its session and hand. Always 0.
  XrResult initializeHandTracker(const std::shared_ptr<XrHandTrackerEXTData>& tracker);
  // 0 when the tracker is among its session's trackers, else XR_ERROR_HANDLE_INVALID.
  XrResult isRegisteredHandTracker(const std::shared_ptr<XrHandTrackerEXTData>& tracker) const;
  // True, with the tracker, when the session has a hand tracker for that hand.
  virtual bool tryGetHand(const std::shared_ptr<XrSessionData>& session, XrHandEXT hand,
                          std::shared_ptr<XrHandTrackerEXTData>& tracker);
  // After a successful xrLocateSpace: a pose action space of a tracked hand
  // whose current profile is not a hand profile reports no location.
  XrResult locateSpace(const std::shared_ptr<XrSpaceData>& space, const std::shared_ptr<XrSpaceData>& baseSpace,
                       XrTime time, XrSpaceLocation* location);

  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  void onDestroyHandle(const std::shared_ptr<XrHandTrackerEXTData>& tracker) override;

 protected:
  XrHandTrackerService() = default;

 private:
  using TrackerSet = std::unordered_set<std::shared_ptr<XrHandTrackerEXTData>>;
  std::unordered_map<XrSession, TrackerSet> trackersBySession_;
  std::unordered_map<XrSession, std::unordered_map<XrPath, TrackerSet>> trackersByHandPath_;
};

}  // namespace tessaly
