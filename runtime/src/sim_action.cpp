#include "sim_action.h"

#include <algorithm>
#include <cstring>

#include "logs/sim_log.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_xr_checks.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {
// Names are fixed-size arrays in the create infos: never read past their end.
template <std::size_t N>
std::string boundedName(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}
}  // namespace

XrResult XrActionSetData::create(const std::shared_ptr<XrInstanceData>& instance,
                                 const XrActionSetCreateInfo* createInfo) {
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_ACTION_SET_CREATE_INFO, "createInfo"));
  instance_ = instance;
  name_ = boundedName(createInfo->actionSetName);
  localizedName_ = boundedName(createInfo->localizedActionSetName);
  priority_ = createInfo->priority;
  if (instance == nullptr) {
    return XR_ERROR_INSTANCE_LOST;
  }
  return instance->addActionSet(getDataSharedPtr());
}

void XrActionSetData::onHandleDestroy() {
  if (!actions_.empty()) {
    SIM_LOG(Warning, "XrActionSetImpl::~XrActionSetImpl(): %d actions not destroyed", static_cast<int>(actions_.size()));
    std::vector<std::shared_ptr<XrActionData>> actions = std::move(actions_);
    actions_.clear();
    for (const auto& action : actions) {
      SIM_LOG(Warning, "  ... action %s", action->name().c_str());
      XrHandleImpl<XrAction_T*, XrActionData>::destroyHandle(action->getHandle());
    }
  }
  if (auto instance = instance_.lock()) {
    instance->removeActionSet(getDataSharedPtr());
  }
}

XrResult XrActionSetData::addXrAction(const std::shared_ptr<XrActionData>& action) {
  actions_.push_back(action);
  return XR_SUCCESS;
}

void XrActionSetData::removeXrAction(const std::shared_ptr<XrActionData>& action) {
  auto it = std::find(actions_.begin(), actions_.end(), action);
  if (it != actions_.end()) {
    actions_.erase(it);
  }
}

void XrActionSetData::clearActionValues(XrPath subactionPath) {
  for (const auto& action : actions_) {
    action->clearActionValue(subactionPath);
  }
}

void XrActionSetData::setAllActionsInactive() {
  for (const auto& action : actions_) {
    action->setInactive();
  }
}

void XrActionSetData::setAllUnupdatedActionsInactive() {
  for (const auto& action : actions_) {
    action->setInactiveIfUnupdated();
  }
}

XrResult XrActionData::create(const std::shared_ptr<XrActionSetData>& actionSet, const XrActionCreateInfo* createInfo) {
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_ACTION_CREATE_INFO, "createInfo"));
  actionSet_ = actionSet;
  name_ = boundedName(createInfo->actionName);
  localizedName_ = boundedName(createInfo->localizedActionName);
  actionType_ = createInfo->actionType;
  if (createInfo->countSubactionPaths > 0 && createInfo->subactionPaths != nullptr) {
    subactionPaths_.assign(createInfo->subactionPaths, createInfo->subactionPaths + createInfo->countSubactionPaths);
  }
  if (actionSet == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  const XrResult added = actionSet->addXrAction(getDataSharedPtr());
  if (XR_FAILED(added)) {
    return added;
  }

  std::vector<XrPath> keys = subactionPaths_;
  if (keys.empty()) {
    keys.push_back(XR_NULL_PATH);
  }
  const XrTime now = XrTimeImpl::nowXrTime();
  for (XrPath key : keys) {
    switch (actionType_) {
      case XR_ACTION_TYPE_BOOLEAN_INPUT:
      case XR_ACTION_TYPE_FLOAT_INPUT:
      case XR_ACTION_TYPE_VECTOR2F_INPUT: {
        XrActionSimpleInputValue value;
        value.lastChangeTime = now;
        simpleValues_[key] = value;
        break;
      }
      case XR_ACTION_TYPE_POSE_INPUT: {
        XrActionPoseInputValue value;
        value.time = now;
        poseValues_[key] = value;
        break;
      }
      default:
        break;
    }
  }
  return XR_SUCCESS;
}

void XrActionData::onHandleDestroy() {
  if (auto actionSet = actionSet_.lock()) {
    actionSet->removeXrAction(getDataSharedPtr());
  }
}

XrResult XrActionData::setPoseValue(XrPath subactionPath, XrTime time, XrSpaceLocationFlags locationFlags,
                                    const XrPosef& pose, XrSpaceVelocityFlags velocityFlags,
                                    const XrVector3f& linearVelocity, const XrVector3f& angularVelocity) {
  if (actionType_ != XR_ACTION_TYPE_POSE_INPUT) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  auto write = [&](XrActionPoseInputValue& value) {
    value.isActive = XR_TRUE;
    value.updated = true;
    value.time = time;
    value.locationFlags = locationFlags;
    value.pose = pose;
    value.velocityFlags = velocityFlags;
    value.linearVelocity = linearVelocity;
    value.angularVelocity = angularVelocity;
  };
  if (subactionPath == XR_NULL_PATH || subactionPaths_.empty()) {
    for (auto& [path, value] : poseValues_) {
      write(value);
    }
    return XR_SUCCESS;
  }
  auto it = poseValues_.find(subactionPath);
  if (it == poseValues_.end()) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  write(it->second);
  return XR_SUCCESS;
}

XrResult XrActionData::getPoseInputValue(XrPath subactionPath, XrActionPoseInputValue& out) const {
  if (actionType_ != XR_ACTION_TYPE_POSE_INPUT) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  if (subactionPath == XR_NULL_PATH) {
    subactionPath = subactionPaths_.empty() ? XR_NULL_PATH : subactionPaths_.front();
  }
  auto it = poseValues_.find(subactionPath);
  if (it == poseValues_.end()) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  out = it->second;
  return XR_SUCCESS;
}

void XrActionData::setInactive() {
  for (auto& [path, value] : simpleValues_) {
    value.isActive = XR_FALSE;
  }
  for (auto& [path, value] : poseValues_) {
    value.isActive = XR_FALSE;
  }
}

void XrActionData::setInactiveIfUnupdated() {
  for (auto& [path, value] : simpleValues_) {
    if (!value.updated) {
      value.isActive = XR_FALSE;
    }
    value.updated = false;
  }
  for (auto& [path, value] : poseValues_) {
    if (!value.updated) {
      value.isActive = XR_FALSE;
    }
    value.updated = false;
  }
}

void XrActionData::clearActionValue(XrPath subactionPath) {
  for (auto& [path, value] : simpleValues_) {
    if (subactionPath == XR_NULL_PATH || path == subactionPath) {
      value.previousValue = value.currentValue;
      value.currentValue = {};
    }
  }
}

}  // namespace tessaly
