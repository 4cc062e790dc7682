#pragma once

// The record behind an XrSpace: a reference space (VIEW, LOCAL, STAGE) or an
// action space, located in STAGE space, the runtime's world frame.

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>

#include "sim_handle_data.h"
#include "sim_pose.h"

namespace tessaly {

class XrSessionData;
class XrActionData;

class XrSpaceData : public XrHandleData<XrSpace_T*, XrSpaceData> {
 public:
  enum class SpaceKind : std::int32_t {
    None = 0,
    ReferenceSpace = 1,
    ActionSpace = 2,
  };

  // Where a space is, in STAGE space.
  struct SpaceLocation {
    XrSpaceLocationFlags locationFlags = 0;
    XrPosef pose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    XrSpaceVelocityFlags velocityFlags = 0;
    XrVector3f linearVelocity{0.0f, 0.0f, 0.0f};
    XrVector3f angularVelocity{0.0f, 0.0f, 0.0f};
  };

  explicit XrSpaceData(XrSpace handle) : XrHandleData(handle) {}

  // The pose of the LOCAL origin in STAGE space: 1.7 m above the STAGE origin.
  static const XrPosefImpl& getDefaultViewOffset();

  // A reference space of a type the session offers, with a unit orientation.
  XrResult create(const std::shared_ptr<XrSessionData>& session, XrReferenceSpaceType referenceSpaceType,
                  const XrPosef& pose);
  // An action space: follows the pose the action delivers. Refuses a pose that
  // is no rigid transform; the core layer has checked the action and the path.
  XrResult create(const std::shared_ptr<XrSessionData>& session, XrAction action, XrPath subactionPath,
                  const XrPosef& pose);
  void onHandleDestroy() override;

  virtual std::shared_ptr<XrSessionData> sessionData() const { return sessionData_.lock(); }
  virtual std::shared_ptr<XrActionData> getActionData() const { return actionData_.lock(); }
  virtual XrPath getSubactionPath() const { return subactionPath_; }
  // The time is not used: every space is located at the devices' current state.
  virtual XrResult getLocationInStage(XrTime time, SpaceLocation& location) const;

  SpaceKind spaceKind() const { return spaceKind_; }
  XrReferenceSpaceType referenceSpaceType() const { return referenceSpaceType_; }
  const XrPosefImpl& pose() const { return pose_; }

 private:
  std::weak_ptr<XrSessionData> sessionData_;
  SpaceKind spaceKind_ = SpaceKind::None;
  XrReferenceSpaceType referenceSpaceType_ = XR_REFERENCE_SPACE_TYPE_VIEW;
  std::weak_ptr<XrActionData> actionData_;
  XrPath subactionPath_ = XR_NULL_PATH;
  XrPosefImpl pose_;
};

// "ReferenceSpace", "ActionSpace" or "UnknownSpaceType".
const char* spaceKindName(XrSpaceData::SpaceKind kind);
// "XR_REFERENCE_SPACE_TYPE_VIEW", ...
const char* referenceSpaceTypeName(XrReferenceSpaceType type);

}  // namespace tessaly
