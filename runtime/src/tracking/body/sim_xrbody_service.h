#pragma once

// The body service: the one body player shared by every body tracker (loaded
// at the first tracker), the body trackers of each session, and the flag
// that the application asked for the full-body system properties.

#include <atomic>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <openxr/openxr.h>

#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"
#include "tracking/body/sim_xrbody_data_impl.h"
#include "tracking/body/sim_xrbody_tracker_data.h"

namespace tessaly {

class XrSessionData;

class XrBodyService : public IService,
                      public IDestroyObserver<XrSessionData>,
                      public IDestroyObserver<XrBodyTrackerQVData> {
 public:
  static XrBodyService* instance();
  ~XrBodyService() override = default;

  // Files a tracker just created under its session and gives it the shared
  // player; XR_ERROR_RUNTIME_FAILURE, without filing it, when no recording path
  // is configured at the first tracker.
  XrResult initializeBodyTracker(const std::shared_ptr<XrBodyTrackerQVData>& tracker);
  // A new player loaded from the configured recording; -2 when no path is configured.
  int loadBodyData();
  virtual void setFullBodyTrackingActive(bool active) { fullBodyTrackingActive_ = active; }
  virtual bool isFullBodyTrackingActive() const { return fullBodyTrackingActive_; }
  void playRandomMovement();
  bool isBodyTrackingActive(const std::shared_ptr<XrSessionData>& session) const;
  void syncHeadsetPose(bool on);
  bool isSyncHeadsetPose() const;

  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  void onDestroyHandle(const std::shared_ptr<XrBodyTrackerQVData>& tracker) override;

 protected:
  // `clock` is the player's playback clock (the runtime clock when empty).
  explicit XrBodyService(MovementClock clock = {}) : clock_(std::move(clock)) {}

 private:
  MovementClock clock_;
  std::shared_ptr<XrBodyDataImpl> bodyData_;
  // Set and read by every thread that asks for the system's properties.
  std::atomic<bool> fullBodyTrackingActive_{false};
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::unordered_set<std::shared_ptr<XrBodyTrackerQVData>>>
      bodyTrackers_;
};

}  // namespace tessaly
