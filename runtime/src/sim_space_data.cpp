/*
 * Sets up a space record through one of two create overloads and works out where the space stands
 * in the stage frame whenever it is asked. Both overloads store their arguments, check them and
 * then add the record to the session, which is told again when the handle is destroyed. Locating
 * picks a base pose by kind, from the headset, a constant, or the pose an action reports, and
 * applies the stored offset to it. Session and action are held weakly, so code that needs them
 * later locks them first and handles their being gone.
 */
#include "sim_space_data.h"

#include <algorithm>

#include "input_device/sim_headset.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "sim_action.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"
#include "time/sim_time.h"

namespace tessaly {

const char* spaceKindName(XrSpaceData::SpaceKind kind) {
  switch (kind) {
    case XrSpaceData::SpaceKind::ReferenceSpace:
      return "ReferenceSpace";
    case XrSpaceData::SpaceKind::ActionSpace:
      return "ActionSpace";
    default:
      return "UnknownSpaceType";
  }
}

const char* referenceSpaceTypeName(XrReferenceSpaceType type) {
  switch (type) {
    case XR_REFERENCE_SPACE_TYPE_VIEW:
      return "XR_REFERENCE_SPACE_TYPE_VIEW";
    case XR_REFERENCE_SPACE_TYPE_LOCAL:
      return "XR_REFERENCE_SPACE_TYPE_LOCAL";
    case XR_REFERENCE_SPACE_TYPE_STAGE:
      return "XR_REFERENCE_SPACE_TYPE_STAGE";
    default:
      return "Unknown";
  }
}

// Built once on first use and shared by reference. It serves both as the LOCAL origin and as the
// head pose when there is no headset, so changing it moves both.
const XrPosefImpl& XrSpaceData::getDefaultViewOffset() {
  static const XrPosefImpl offset({0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.7f, 0.0f});
  return offset;
}

XrResult XrSpaceData::create(const std::shared_ptr<XrSessionData>& session, XrReferenceSpaceType referenceSpaceType,
                             const XrPosef& pose) {
  SIM_CHECK(checks::notNull(session.get(), "session"));
  sessionData_ = session;
  spaceKind_ = SpaceKind::ReferenceSpace;
  referenceSpaceType_ = referenceSpaceType;
  pose_ = pose;
  const auto offered = session->getReferenceSpaces();
  if (std::find(offered.begin(), offered.end(), referenceSpaceType) == offered.end()) {
    return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
  }
  // Rejects orientations that are not rotations, such as (0, 0, 0, 0) or (0, 0, 0, 2), since the
  // pose is later multiplied into every location of this space.
  if (!isUnitQuaternion(pose.orientation)) {
    return XR_ERROR_POSE_INVALID;
  }
  // Done last, so a space refused by the checks above is not entered in the session's list.
  if (!session->addXrSpace(getDataSharedPtr())) {
    SIM_LOG(Error, "Failed Expectation: sessionData->addXrSpace(getDataSharedPtr())");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  SIM_LOG(Info, "Space (ReferenceSpace) created (%p): type(%s), pose(%s)", static_cast<void*>(this),
          referenceSpaceTypeName(referenceSpaceType), pose_.toString().c_str());
  return XR_SUCCESS;
}

XrResult XrSpaceData::create(const std::shared_ptr<XrSessionData>& session, XrAction action, XrPath subactionPath,
                             const XrPosef& pose) {
  SIM_CHECK(checks::notNull(session.get(), "session"));
  sessionData_ = session;
  spaceKind_ = SpaceKind::ActionSpace;
  subactionPath_ = subactionPath;
  pose_ = pose;
  // Kept as a weak reference, so the space does not keep the action alive; getLocationInStage
  // reports an invalid handle once it is gone.
  actionData_ = ObjectRegistry::getInstance()->getPtr(action);
  if (!isUnitQuaternion(pose.orientation)) {
    return XR_ERROR_POSE_INVALID;
  }
  if (!session->addXrSpace(getDataSharedPtr())) {
    SIM_LOG(Error, "Failed Expectation: sessionData->addXrSpace(getDataSharedPtr())");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  SIM_LOG(Info, "Space (ActionSpace) created (%p): subactionPath(%s), pose(%s)", static_cast<void*>(this),
          PathService::instance()->pathToStringNullable(subactionPath).c_str(), pose_.toString().c_str());
  return XR_SUCCESS;
}

// Success does not mean that the space is tracked: callers have to read locationFlags. For
// reference spaces velocityFlags is only added to, so pass a fresh SpaceLocation, as locateViews
// does.
XrResult XrSpaceData::getLocationInStage(XrTime /*time*/, SpaceLocation& location) const {
  XrPosefImpl base;
  switch (spaceKind_) {
    case SpaceKind::ActionSpace: {
      auto action = actionData_.lock();
      if (!action) {
        return XR_ERROR_HANDLE_INVALID;
      }
      if (action->actionType() != XR_ACTION_TYPE_POSE_INPUT) {
        return XR_ERROR_VALIDATION_FAILURE;
      }
      XrActionPoseInputValue value;
      // Preset so that the value reads as inactive, with a current time, unless the action fills
      // in something else.
      value.isActive = XR_FALSE;
      value.time = XrTimeImpl::nowXrTime();
      if (XR_FAILED(action->getPoseInputValue(subactionPath_, value))) {
        return XR_ERROR_RUNTIME_FAILURE;
      }
      if (value.isActive) {
        location.locationFlags = value.locationFlags;
        location.velocityFlags = value.velocityFlags;
        location.linearVelocity = value.linearVelocity;
        location.angularVelocity = value.angularVelocity;
        base = value.pose;
      } else {
        // An inactive action is not an error. The call succeeds with both flag sets at zero, which
        // tells the caller that neither pose nor velocity is to be used.
        location.locationFlags = 0;
        location.velocityFlags = 0;
      }
      break;
    }
    case SpaceKind::ReferenceSpace: {
      location.locationFlags = 0;
      switch (referenceSpaceType_) {
        case XR_REFERENCE_SPACE_TYPE_VIEW: {
          auto session = sessionData_.lock();
          auto instance = session ? session->instanceData() : nullptr;
          auto headset = instance ? instance->getHeadset() : nullptr;
          if (!headset) {
            // Without a simulated headset the head is not tracked.
            base = getDefaultViewOffset();
            break;
          }
          const Headset::State state = headset->currentState();
          const LocatableState& head = state.location;
          location.locationFlags |= head.locationFlags();
          location.velocityFlags |= head.velocityFlags();
          // Each velocity is copied only when the headset marks it valid; otherwise the caller's
          // value stays in place.
          if (head.linearVelocityValid) location.linearVelocity = head.linearVelocity;
          if (head.angularVelocityValid) location.angularVelocity = head.angularVelocity;
          base = head.pose;
          break;
        }
        case XR_REFERENCE_SPACE_TYPE_LOCAL:
          // The four low bits are orientation valid, position valid, orientation tracked and
          // position tracked. A fixed frame has them all, the same four that locateViews sets by
          // name for the views.
          location.locationFlags = 0xF;
          base = getDefaultViewOffset();
          break;
        case XR_REFERENCE_SPACE_TYPE_STAGE:
          location.locationFlags = 0xF;
          base = XrPosefImpl::identity();
          break;
        default:
          SIM_LOG_ONCE(Error, "XrSpaceImpl::getLocationInStage(): Unsupported referenceSpaceType_ %d",
                       static_cast<int>(referenceSpaceType_));
          break;
      }
      break;
    }
    default:
      SIM_LOG_ONCE(Error, "XrSpaceImpl::getLocationInStage(): Unimplemented SpaceType %d", static_cast<int>(spaceKind_));
      return XR_ERROR_RUNTIME_FAILURE;
  }
  // The offset is expressed in the base's own frame, so it goes on the right. A LOCAL space
  // created with position (0, 0, -2) lies at (0, 1.7, -2) in the stage.
  location.pose = base * pose_;
  return XR_SUCCESS;
}

void XrSpaceData::onHandleDestroy() {
  SIM_LOG(Info, "Space (%s) destroyed (%p)", spaceKindName(spaceKind_), static_cast<void*>(this));
  // If the session no longer exists, there is no list to take the space out of and nothing is
  // reported.
  if (auto session = sessionData_.lock()) {
    // A session being destroyed has already let its spaces go (its handle is
    // deregistered first) and destroys those the application left.
    if (!session->removeXrSpace(getDataSharedPtr()) &&
        ObjectRegistry::getInstance()->isHandleRegistered(session->getHandle())) {
      SIM_LOG(Error, "Unexpected Failure: sessionData->removeXrSpace(getDataSharedPtr())");
    }
  }
}

}  // namespace tessaly
