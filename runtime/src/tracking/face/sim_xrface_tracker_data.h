#pragma once

// The records of XrFaceTrackerQV and XrFaceTracker2QV handles: the session
// (held strongly) and the shared face player that the face service installs;
// weight queries go to the player's query of the tracker's version.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <memory>

#include "sim_handle_data.h"

namespace tessaly {

class XrSessionData;
class XrFaceDataImpl;

template <class Handle, class Record, class CreateInfo, class Info, class Weights>
class XrFaceTrackerRecord : public XrHandleData<Handle, Record> {
 public:
  explicit XrFaceTrackerRecord(Handle handle) : XrHandleData<Handle, Record>(handle) {}

  // Keeps the session; the expression set and data sources are not read.
  XrResult create(const std::shared_ptr<XrSessionData>& session, const CreateInfo* /*createInfo*/) {
    session_ = session;
    return XR_SUCCESS;
  }
  void onHandleDestroy() override {
    session_.reset();
    faceData_.reset();
  }
  virtual void setFaceData(std::shared_ptr<XrFaceDataImpl> faceData) { faceData_ = std::move(faceData); }
  virtual std::shared_ptr<XrSessionData> getSession() const { return session_; }
  // The face player's answer; XR_ERROR_RUNTIME_FAILURE without a player.
  XrResult getFaceData(const Info* info, Weights* weights);

 private:
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<XrFaceDataImpl> faceData_;
};

class XrFaceTrackerQVData
    : public XrFaceTrackerRecord<XrFaceTrackerQV, XrFaceTrackerQVData, XrFaceTrackerCreateInfoQV,
                                 XrFaceExpressionInfoQV, XrFaceExpressionWeightsQV> {
 public:
  explicit XrFaceTrackerQVData(XrFaceTrackerQV handle = XR_NULL_HANDLE) : XrFaceTrackerRecord(handle) {}
};

class XrFaceTracker2QVData
    : public XrFaceTrackerRecord<XrFaceTracker2QV, XrFaceTracker2QVData, XrFaceTrackerCreateInfo2QV,
                                 XrFaceExpressionInfo2QV, XrFaceExpressionWeights2QV> {
 public:
  explicit XrFaceTracker2QVData(XrFaceTracker2QV handle = XR_NULL_HANDLE) : XrFaceTrackerRecord(handle) {}
};

}  // namespace tessaly
