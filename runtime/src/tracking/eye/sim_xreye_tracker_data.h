#pragma once

// The record of an XrEyeTrackerQV handle: the session (held strongly) and the
// shared eye player that the eye service installs; gaze queries go to it.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <memory>

#include "sim_handle_data.h"
#include "time/sim_time.h"

namespace tessaly {

class XrSessionData;
class XrSpaceData;
class XrEyeDataImpl;

class XrEyeTrackerQVData : public XrHandleData<XrEyeTrackerQV, XrEyeTrackerQVData> {
 public:
  explicit XrEyeTrackerQVData(XrEyeTrackerQV handle = XR_NULL_HANDLE) : XrHandleData(handle) {}
  ~XrEyeTrackerQVData() override = default;

  // Keeps the session; the create info is not read.
  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrEyeTrackerCreateInfoQV* /*createInfo*/) {
    session_ = session;
    return XR_SUCCESS;
  }
  void onHandleDestroy() override {
    session_.reset();
    eyeData_.reset();
  }
  virtual void setEyeData(std::shared_ptr<XrEyeDataImpl> eyeData) { eyeData_ = std::move(eyeData); }
  virtual std::shared_ptr<XrSessionData> getSession() const { return session_; }
  bool hasEyeData() const { return eyeData_ != nullptr; }

  // The eye player's gazes for this tracker's session; XR_ERROR_RUNTIME_FAILURE without a player.
  XrResult getEyeData(XrTimeImpl time, const std::shared_ptr<XrSpaceData>& baseSpace, XrEyeGazesQV* gazes);

 private:
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<XrEyeDataImpl> eyeData_;
};

}  // namespace tessaly
