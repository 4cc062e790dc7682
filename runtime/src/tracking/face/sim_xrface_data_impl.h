#pragma once

// The face player: a copy of the recording's face frames played with a
// TimeSequence, answering the weight queries of both face-tracking versions
// (63 weights for the first, 70 for the second, 2 confidences each).

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <optional>
#include <string>

#include "tracking/sim_movement_player.h"

namespace tessaly {

class XrFaceDataImpl {
 public:
  static constexpr std::uint32_t kConfidenceCount = 2;
  static constexpr std::uint32_t kWeightCount = 63;
  static constexpr std::uint32_t kWeightCount2 = 70;

  explicit XrFaceDataImpl(MovementClock clock = {}) : clock_(std::move(clock)) {}
  virtual ~XrFaceDataImpl() = default;
  XrFaceDataImpl(const XrFaceDataImpl&) = delete;
  XrFaceDataImpl& operator=(const XrFaceDataImpl&) = delete;

  // 0 when the recording holds face frames, else -2.
  int loadData(const std::string& path, ReplayMethod method);
  // First version: the pass is not ended here, the last frame reached is held.
  virtual XrResult getFaceData(const XrFaceExpressionInfoQV* info, XrFaceExpressionWeightsQV* weights);
  // Second version: at the end of a pass the playback returns to the first frame.
  virtual XrResult getFaceData(const XrFaceExpressionInfo2QV* info, XrFaceExpressionWeights2QV* weights);
  void play() { restartMovement(faceSequence_); }

 private:
  MovementClock clock_;
  std::optional<MovementSequence<tracking::FaceExpressionFrames>> faceSequence_;
  tracking::FaceTrackingExtension faceExtension_;
};

}  // namespace tessaly
