/*
 * Loads recorded eye frames and turns the current one into gazes for the application. A tracker's
 * query passes its session to the shared player, which picks the frame, locates the base space,
 * reads the headset pose and combines the three. loadData() must have succeeded before a query can
 * be answered; until then queries fail with a runtime error.
 */
#include "tracking/eye/sim_xreye_data_impl.h"

#include "input_device/sim_headset.h"
#include "logs/sim_log.h"
#include "sim_instance_data.h"
#include "sim_pose.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "tracking/eye/sim_xreye_tracker_data.h"
#include "tracking/sim_xr_proto_converter.h"

namespace tessaly {

XrResult XrEyeTrackerQVData::getEyeData(XrTimeImpl time, const std::shared_ptr<XrSpaceData>& baseSpace,
                                        XrEyeGazesQV* gazes) {
  if (!eyeData_) {
    SIM_LOG(Error, "Eye Tracking Mock Data does not have a data for getEyeData");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return eyeData_->getEyeData(session_, time, baseSpace, gazes);
}

int XrEyeDataImpl::loadData(const std::string& path, ReplayMethod method) {
  auto recording = readMovementRecording(path);
  if (!recording || !recording->has_eye_tracking()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // The sequence is built on a pointer to the frames inside eyeExtension_, so it is dropped before
  // they are overwritten.
  gazeSequence_.reset();
  eyeExtension_ = recording->eye_tracking();
  // The sequence stays empty on this path, so later gaze queries take the no-data exit.
  if (eyeExtension_.eye_frames().empty()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // Points at the member's copy of the frames, because `recording` ends with this function.
  gazeSequence_.emplace(makeMovementSequence(&eyeExtension_.eye_frames(), method, clock_));
  // Loading leaves playback stopped; play() restarts it.
  stopMovement(*gazeSequence_);
  SIM_LOG(Info, "Successfully loaded eye data from %s", path.c_str());
  return 0;
}

XrResult XrEyeDataImpl::getEyeData(const std::shared_ptr<XrSessionData>& session, XrTimeImpl time,
                                   const std::shared_ptr<XrSpaceData>& baseSpace, XrEyeGazesQV* gazes) {
  if (!gazeSequence_) {
    SIM_LOG(Error, "Eye Tracking Mock Data does not have a data for getEyeData");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const auto& frame = advanceMovement(*gazeSequence_, eyeExtension_.eye_frames_size(), time, true);
  if (!frame.has_eye_gazes()) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // A base space that cannot be located answers its failure instead of being
  // taken as the identity, which would put the gazes in the wrong frame.
  XrSpaceData::SpaceLocation base;
  const XrResult located = baseSpace->getLocationInStage(time.toXrTime(), base);
  if (XR_FAILED(located)) {
    return located;
  }
  // Keeps its default value when the session, instance or headset is absent.
  XrPosefImpl head;
  if (auto instance = session ? session->instanceData() : nullptr) {
    if (auto headset = instance->getHeadset()) {
      head = headset->currentState().location.pose;
    }
  }
  // Right to left: head to stage, then stage to base. With no rotations, a base at x = 1, a head
  // at x = 3 and a gaze at x = 0.03 give -1 + 3 + 0.03 = 2.03.
  const XrPosefImpl toBase = XrPosefImpl(base.pose).getInverted() * head;
  // The order here decides the output index: left eye at 0, right eye at 1.
  const tracking::EyeGaze* recorded[XR_EYE_POSITION_COUNT_QV] = {&frame.eye_gazes().left_eye(),
                                                                  &frame.eye_gazes().right_eye()};
  for (int eye = 0; eye < XR_EYE_POSITION_COUNT_QV; ++eye) {
    const XrEyeGazeQV gaze = toXrEyeGaze(*recorded[eye]);
    gazes->gaze[eye].isValid = gaze.isValid;
    gazes->gaze[eye].gazeConfidence = gaze.gazeConfidence;
    gazes->gaze[eye].gazePose = toBase * XrPosefImpl(gaze.gazePose);
  }
  gazes->time = XrTimeImpl::nowXrTime();
  return XR_SUCCESS;
}

}  // namespace tessaly
