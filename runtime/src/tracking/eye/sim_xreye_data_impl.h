#pragma once

// The eye player: a copy of the recording's eye frames played with a
// TimeSequence; each gaze query places the recorded gazes on the simulated
// head and expresses them in the application's base space.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <memory>
#include <optional>
#include <string>

#include "tracking/sim_movement_player.h"

namespace tessaly {

class XrSessionData;
class XrSpaceData;

class XrEyeDataImpl {
 public:
  explicit XrEyeDataImpl(MovementClock clock = {}) : clock_(std::move(clock)) {}
  virtual ~XrEyeDataImpl() = default;
  XrEyeDataImpl(const XrEyeDataImpl&) = delete;
  XrEyeDataImpl& operator=(const XrEyeDataImpl&) = delete;

  // Loads the eye part of the recording at `path`: 0, or -2 when it has no eye frames.
  int loadData(const std::string& path, ReplayMethod method);
  // Both gazes of the current frame: B^-1 * H * recorded gaze, B the base
  // space and H the head in the stage; the time written is the moment of the query.
  virtual XrResult getEyeData(const std::shared_ptr<XrSessionData>& session, XrTimeImpl time,
                              const std::shared_ptr<XrSpaceData>& baseSpace, XrEyeGazesQV* gazes);
  // Plays the eye frames once from the first, starting now.
  void play() { restartMovement(gazeSequence_); }

 private:
  MovementClock clock_;
  std::optional<MovementSequence<tracking::EyeGazeFrame>> gazeSequence_;
  tracking::EyeTrackingExtension eyeExtension_;
};

}  // namespace tessaly
