#pragma once

// The records behind XrActionSet and XrAction handles: what the session's
// attach and sync and the action spaces use of them.

#include <openxr/openxr.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim_handle_data.h"

namespace tessaly {

class XrInstanceData;
class XrSessionData;
class XrActionData;

// Stored state of a pose action for one subaction path.
struct XrActionPoseInputValue {
  XrBool32 isActive = XR_FALSE;
  bool updated = false;
  XrTime time = 0;
  XrSpaceLocationFlags locationFlags = 0;
  XrPosef pose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  XrSpaceVelocityFlags velocityFlags = 0;
  XrVector3f linearVelocity{0.0f, 0.0f, 0.0f};
  XrVector3f angularVelocity{0.0f, 0.0f, 0.0f};
};

// Stored state of a boolean, float or vector2f action for one subaction path.
struct XrActionSimpleInputValue {
  union ActionValue {
    XrBool32 boolValue;
    float floatValue;
    XrVector2f vector2fValue;
  };
  XrBool32 changedSinceLastSync = XR_FALSE;
  XrTime lastChangeTime = 0;
  XrBool32 isActive = XR_FALSE;
  bool updated = false;
  ActionValue currentValue{};
  ActionValue previousValue{};
};

class XrActionSetData : public XrHandleData<XrActionSet_T*, XrActionSetData> {
 public:
  explicit XrActionSetData(XrActionSet handle) : XrHandleData(handle) {}

  // Keeps the create info's names and priority and joins the instance, which
  // refuses duplicate names.
  XrResult create(const std::shared_ptr<XrInstanceData>& instance, const XrActionSetCreateInfo* createInfo);
  void onHandleDestroy() override;

  const std::string& name() const { return name_; }
  const std::string& localizedName() const { return localizedName_; }
  std::uint32_t priority() const { return priority_; }

  virtual std::shared_ptr<XrInstanceData> instanceData() const { return instance_.lock(); }
  virtual const std::vector<std::shared_ptr<XrActionData>>& getActions() const { return actions_; }
  virtual XrResult addXrAction(const std::shared_ptr<XrActionData>& action);
  virtual void removeXrAction(const std::shared_ptr<XrActionData>& action);

  // True while the set is attached to a session that still exists.
  bool isImmutable() const { return !attachedSession_.expired(); }
  void setAttachedSession(const std::shared_ptr<XrSessionData>& session) { attachedSession_ = session; }

  void clearActionValues(XrPath subactionPath);
  void setAllActionsInactive();
  void setAllUnupdatedActionsInactive();

 private:
  std::weak_ptr<XrInstanceData> instance_;
  std::weak_ptr<XrSessionData> attachedSession_;
  std::string name_;
  std::string localizedName_;
  std::uint32_t priority_ = 0;
  std::vector<std::shared_ptr<XrActionData>> actions_;
};

class XrActionData : public XrHandleData<XrAction_T*, XrActionData> {
 public:
  explicit XrActionData(XrAction handle) : XrHandleData(handle) {}

  XrResult create(const std::shared_ptr<XrActionSetData>& actionSet, const XrActionCreateInfo* createInfo);
  void onHandleDestroy() override;

  virtual std::shared_ptr<XrActionSetData> actionSetData() const { return actionSet_.lock(); }
  virtual XrActionType actionType() const { return actionType_; }
  const std::string& name() const { return name_; }

  // Writes a pose value (every entry for XR_NULL_PATH or an action without subaction paths).
  virtual XrResult setPoseValue(XrPath subactionPath, XrTime time, XrSpaceLocationFlags locationFlags,
                                const XrPosef& pose, XrSpaceVelocityFlags velocityFlags,
                                const XrVector3f& linearVelocity, const XrVector3f& angularVelocity);
  // The stored pose value; XR_NULL_PATH means the first subaction path.
  XrResult getPoseInputValue(XrPath subactionPath, XrActionPoseInputValue& out) const;

  void setInactive();
  void setInactiveIfUnupdated();
  void clearActionValue(XrPath subactionPath);

 private:
  std::weak_ptr<XrActionSetData> actionSet_;
  std::string name_;
  std::string localizedName_;
  XrActionType actionType_ = XR_ACTION_TYPE_BOOLEAN_INPUT;
  std::vector<XrPath> subactionPaths_;
  std::unordered_map<XrPath, XrActionSimpleInputValue> simpleValues_;
  std::unordered_map<XrPath, XrActionPoseInputValue> poseValues_;
};

}  // namespace tessaly
