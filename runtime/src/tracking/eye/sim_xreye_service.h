#pragma once

// The eye service: the one eye player shared by every eye tracker (loaded at
// the first tracker) and the eye trackers of each session, dropped with their
// handle or their session.

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <openxr/openxr.h>

#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"
#include "tracking/eye/sim_xreye_data_impl.h"
#include "tracking/eye/sim_xreye_tracker_data.h"

namespace tessaly {

class XrSessionData;

class XrEyeService : public IService,
                     public IDestroyObserver<XrSessionData>,
                     public IDestroyObserver<XrEyeTrackerQVData> {
 public:
  static XrEyeService* instance();
  ~XrEyeService() override = default;

  // Files a tracker just created under its session and gives it the shared
  // player; XR_ERROR_RUNTIME_FAILURE, without filing it, when no recording path
  // is configured at the first tracker.
  XrResult initializeEyeTracker(const std::shared_ptr<XrEyeTrackerQVData>& tracker);
  // A new player loaded from the configured recording; -2 when no path is configured.
  int loadEyeData();
  void playRandomMovement();
  // Whether an eye tracker was ever initialised in the session (until it is destroyed).
  bool isEyeTrackingActive(const std::shared_ptr<XrSessionData>& session) const;

  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  void onDestroyHandle(const std::shared_ptr<XrEyeTrackerQVData>& tracker) override;

 protected:
  // `clock` is the players' playback clock (the runtime clock when empty).
  explicit XrEyeService(MovementClock clock = {}) : clock_(std::move(clock)) {}

 private:
  MovementClock clock_;
  std::shared_ptr<XrEyeDataImpl> eyeData_;
  std::unordered_map<OrderedWeakPtr<XrSessionData>, std::unordered_set<std::shared_ptr<XrEyeTrackerQVData>>>
      eyeTrackers_;
};

}  // namespace tessaly
