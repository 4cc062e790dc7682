#pragma once

// The face service: the one face player shared by the face trackers of both
// versions (loaded at the first tracker), and each session's trackers, one
// table per version, dropped with their handle or their session.

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <openxr/openxr.h>

#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"
#include "tracking/face/sim_xrface_data_impl.h"
#include "tracking/face/sim_xrface_tracker_data.h"

namespace tessaly {

class XrSessionData;

class XrFaceService : public IService,
                      public IDestroyObserver<XrSessionData>,
                      public IDestroyObserver<XrFaceTrackerQVData>,
                      public IDestroyObserver<XrFaceTracker2QVData> {
 public:
  static XrFaceService* instance();
  ~XrFaceService() override = default;

  // File a tracker just created under its session and give it the shared
  // player; XR_ERROR_RUNTIME_FAILURE, without filing it, when no recording
  // path is configured at the first tracker.
  XrResult initializeFaceTracker(const std::shared_ptr<XrFaceTrackerQVData>& tracker);
  XrResult initializeFaceTracker2(const std::shared_ptr<XrFaceTracker2QVData>& tracker);
  // Registers the service with the session at its first face tracker of either version.
  void addSessionDestroyObserver(const std::shared_ptr<XrSessionData>& session);
  // A new player loaded from the configured recording; -2 when no path is configured.
  int loadFaceData();
  void playRandomMovement();
  bool isFaceTrackingActive(const std::shared_ptr<XrSessionData>& session) const;

  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override;
  void onDestroyHandle(const std::shared_ptr<XrFaceTrackerQVData>& tracker) override;
  void onDestroyHandle(const std::shared_ptr<XrFaceTracker2QVData>& tracker) override;

 protected:
  // `clock` is the player's playback clock (the runtime clock when empty).
  explicit XrFaceService(MovementClock clock = {}) : clock_(std::move(clock)) {}

 private:
  template <class Record>
  using Trackers = std::unordered_map<OrderedWeakPtr<XrSessionData>, std::unordered_set<std::shared_ptr<Record>>>;

  template <class Record>
  XrResult initialize(Trackers<Record>& trackers, const std::shared_ptr<Record>& tracker);

  MovementClock clock_;
  std::shared_ptr<XrFaceDataImpl> faceData_;
  Trackers<XrFaceTrackerQVData> faceTrackers_;
  Trackers<XrFaceTracker2QVData> faceTrackers2_;
};

}  // namespace tessaly
