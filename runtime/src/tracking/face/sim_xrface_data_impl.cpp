/*
 * Plays recorded face frames back as expression weights for both versions of the extension. A
 * tracker record forwards its query to the player, which advances the sequence to a frame, lets
 * one shared routine check and copy the numbers, and then fills in the version's own status
 * fields. loadData() has to succeed first, since queries without a sequence fail with a runtime
 * error.
 */
#include "tracking/face/sim_xrface_data_impl.h"

#include <algorithm>

#include "logs/sim_log.h"
#include "tracking/face/sim_xrface_tracker_data.h"
#include "tracking/sim_xr_proto_converter.h"

namespace tessaly {

namespace {

constexpr const char* kNoData = "Face Tracking Mock Data does not have a data for getFaceData";
constexpr const char* kWrongData = "Face Tracking Mock Data does not have the correct data for getFaceData";

// The count checks and the copy shared by both versions; `weightCount` is the version's count.
template <class Weights>
XrResult copyFace(const tracking::FaceExpressionFrames& frame, std::uint32_t weightCount, Weights* weights) {
  // The counts must match exactly: a larger array is refused too, and a count of zero is not taken
  // as a request for the size.
  if (weights->confidenceCount != XrFaceDataImpl::kConfidenceCount) {
    SIM_LOG(Error, "Face expression confidence data is not correct size");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (weights->weightCount != weightCount) {
    SIM_LOG(Error, "Face expression weight data is not correct size");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!frame.has_face_weights()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const auto& recorded = frame.face_weights();
  // The recording may hold more than is needed. A frame with 70 weights serves a version 1 query,
  // which copies the first 63, while a frame with 63 fails a version 2 query.
  if (static_cast<std::uint32_t>(recorded.confidences_size()) < XrFaceDataImpl::kConfidenceCount ||
      static_cast<std::uint32_t>(recorded.weights_size()) < weightCount) {
    SIM_LOG(Error, "%s", kWrongData);
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Last check before the copy, so a query refused by this function leaves the caller's arrays
  // unwritten.
  if (weights->confidences == nullptr || weights->weights == nullptr) {
    SIM_LOG(Error, "%s should not be nullptr", weights->weights == nullptr ? "weights" : "confidences");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::copy_n(recorded.confidences().begin(), XrFaceDataImpl::kConfidenceCount, weights->confidences);
  std::copy_n(recorded.weights().begin(), weightCount, weights->weights);
  return XR_SUCCESS;
}

}  // namespace

template <class Handle, class Record, class CreateInfo, class Info, class Weights>
XrResult XrFaceTrackerRecord<Handle, Record, CreateInfo, Info, Weights>::getFaceData(const Info* info,
                                                                                     Weights* weights) {
  if (!faceData_) {
    SIM_LOG(Error, "%s", kNoData);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return faceData_->getFaceData(info, weights);
}

// getFaceData is a template member defined in this source file, so each version has to be
// instantiated here; without its line, callers elsewhere would fail to link.
template class XrFaceTrackerRecord<XrFaceTrackerQV, XrFaceTrackerQVData, XrFaceTrackerCreateInfoQV,
                                   XrFaceExpressionInfoQV, XrFaceExpressionWeightsQV>;
template class XrFaceTrackerRecord<XrFaceTracker2QV, XrFaceTracker2QVData, XrFaceTrackerCreateInfo2QV,
                                   XrFaceExpressionInfo2QV, XrFaceExpressionWeights2QV>;

int XrFaceDataImpl::loadData(const std::string& path, ReplayMethod method) {
  auto recording = readMovementRecording(path);
  if (!recording || !recording->has_face_tracking()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // The sequence points into faceExtension_, so it goes before the frames are replaced. If the new
  // recording has no frames it stays empty and queries report missing data.
  faceSequence_.reset();
  faceExtension_ = recording->face_tracking();
  if (faceExtension_.face_frames().empty()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  faceSequence_.emplace(makeMovementSequence(&faceExtension_.face_frames(), method, clock_));
  // Playback does not start with loading; the sequence is left stopped.
  stopMovement(*faceSequence_);
  SIM_LOG(Info, "Successfully loaded face data from %s", path.c_str());
  return 0;
}

XrResult XrFaceDataImpl::getFaceData(const XrFaceExpressionInfoQV* info, XrFaceExpressionWeightsQV* weights) {
  if (!faceSequence_) {
    SIM_LOG(Error, "%s", kNoData);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const auto& frame =
      advanceMovement(*faceSequence_, faceExtension_.face_frames_size(), XrTimeImpl::fromXrTime(info->time), false);
  const XrResult copied = copyFace(frame, kWeightCount, weights);
  if (XR_FAILED(copied)) {
    return copied;
  }
  // Safe to read only after copyFace has succeeded, which establishes that the frame has face
  // weights.
  weights->status = toXrFaceExpressionStatus(frame.face_weights().status());
  // Overrides the converted flag: a version 1 query that gets this far reports valid whatever the
  // recording says.
  weights->status.isValid = XR_TRUE;
  return XR_SUCCESS;
}

XrResult XrFaceDataImpl::getFaceData(const XrFaceExpressionInfo2QV* info, XrFaceExpressionWeights2QV* weights) {
  if (!faceSequence_) {
    SIM_LOG(Error, "%s", kNoData);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const auto& frame =
      advanceMovement(*faceSequence_, faceExtension_.face_frames_size(), XrTimeImpl::fromXrTime(info->time), true);
  const XrResult copied = copyFace(frame, kWeightCount2, weights);
  if (XR_FAILED(copied)) {
    return copied;
  }
  // Version 2 has no nested status, so the converted flags are copied one by one, and here the
  // recorded validity is passed on.
  const XrFaceExpressionStatusQV status = toXrFaceExpressionStatus(frame.face_weights().status());
  weights->isValid = status.isValid;
  weights->isEyeFollowingBlendshapesValid = status.isEyeFollowingBlendshapesValid;
  // Fixed value: the source is reported as visual for every frame.
  weights->dataSource = XR_FACE_TRACKING_DATA_SOURCE2_VISUAL_QV;
  return XR_SUCCESS;
}

}  // namespace tessaly
