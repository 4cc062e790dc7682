#pragma once

// The record of an XrDynamicObjectTrackerVEXA handle: the session it was made
// on and the class of objects it is told to track, plus the two result events
// its commands queue on the session's instance.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <memory>

#include "sim_handle_data.h"

namespace tessaly {

class XrSessionData;

class XrDynamicObjectTrackerVEXAData
    : public XrHandleData<XrDynamicObjectTrackerVEXA, XrDynamicObjectTrackerVEXAData> {
 public:
  explicit XrDynamicObjectTrackerVEXAData(XrDynamicObjectTrackerVEXA handle = XR_NULL_HANDLE)
      : XrHandleData(handle) {}
  ~XrDynamicObjectTrackerVEXAData() override = default;

  // Keeps the session; only a create info of type
  // XR_TYPE_DYNAMIC_OBJECT_TRACKER_CREATE_INFO_VEXA is accepted.
  XrResult create(const std::shared_ptr<XrSessionData>& session, const XrDynamicObjectTrackerCreateInfoVEXA* createInfo);
  void onHandleDestroy() override {}

  void setTrackingType(XrDynamicObjectClassVEXA type) { trackingType_ = type; }
  XrDynamicObjectClassVEXA trackingType() const { return trackingType_; }
  std::shared_ptr<XrSessionData> session() const { return session_; }

  void sendDynamicObjectTrackerCreateCompleteEvent();
  void sendDynamicObjectTrackerSetClassCompleteEvent();

 private:
  void sendResultEvent(XrStructureType type);

  XrDynamicObjectClassVEXA trackingType_ = XR_DYNAMIC_OBJECT_CLASS_MAX_ENUM_VEXA;
  std::shared_ptr<XrSessionData> session_;
};

}  // namespace tessaly
