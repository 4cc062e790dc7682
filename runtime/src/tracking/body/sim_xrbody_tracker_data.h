#pragma once

// The record of an XrBodyTrackerQV handle: the session (held strongly), the
// joint set the application asked for and the shared body player that the
// body service installs. Queries are checked against the joint set's joint
// count before they reach the player.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <memory>

#include "sim_handle_data.h"
#include "time/sim_time.h"

namespace tessaly {

class XrSessionData;
class XrSpaceData;
class XrBodyDataImpl;

class XrBodyTrackerQVData : public XrHandleData<XrBodyTrackerQV, XrBodyTrackerQVData> {
 public:
  explicit XrBodyTrackerQVData(XrBodyTrackerQV handle = XR_NULL_HANDLE) : XrHandleData(handle) {}
  ~XrBodyTrackerQVData() override = default;

  // Keeps the session and the create info's joint set.
  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrBodyTrackerCreateInfoQV* createInfo) {
    session_ = session;
    bodyJointSet_ = createInfo->bodyJointSet;
    return XR_SUCCESS;
  }
  void onHandleDestroy() override {
    session_.reset();
    bodyData_.reset();
  }
  virtual void setBodyData(std::shared_ptr<XrBodyDataImpl> bodyData) { bodyData_ = std::move(bodyData); }
  virtual std::shared_ptr<XrSessionData> getSession() const { return session_; }
  XrBodyJointSetQV bodyJointSet() const { return bodyJointSet_; }

  // The joint count must be the joint set's (70 for the default set, 84 for
  // the full-body set), else XR_ERROR_VALIDATION_FAILURE; without a body
  // player the queries answer XR_ERROR_RUNTIME_FAILURE.
  XrResult getSkeletonData(XrBodySkeletonQV* skeleton) const;
  XrResult getBodyJointsData(XrTimeImpl time, const std::shared_ptr<XrSpaceData>& baseSpace,
                             XrBodyJointLocationsQV* locations) const;
  XrResult setBodyTrackingCalibrationHeight(float height);
  XrResult resetBodyTrackingCalibrationHeight();

 private:
  // XR_SUCCESS when `jointCount` fits the joint set.
  XrResult checkJointCount(std::uint32_t jointCount) const;

  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<XrBodyDataImpl> bodyData_;
  XrBodyJointSetQV bodyJointSet_ = XR_BODY_JOINT_SET_DEFAULT_QV;
};

}  // namespace tessaly
