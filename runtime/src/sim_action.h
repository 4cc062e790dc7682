#pragma once

// The records behind XrActionSet and XrAction handles: name checks, one stored
// value per subaction path, the writes of the interaction profiles during
// xrSyncActions and the combination of stored values when a state is read.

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
  // A new value is all zero bits, whichever member is read: the widest
  // member is zeroed, so a vector's y is 0 as well as a boolean or a float.
  union ActionValue {
    ActionValue() : vector2fValue{0.0f, 0.0f} {}
    XrBool32 boolValue;
    float floatValue;
    XrVector2f vector2fValue;
  };
  static_assert(sizeof(XrVector2f) >= sizeof(XrBool32) && sizeof(XrVector2f) >= sizeof(float));
  XrBool32 changedSinceLastSync = XR_FALSE;
  XrTime lastChangeTime = 0;
  XrBool32 isActive = XR_FALSE;
  bool updated = false;  // written in the running sync
  ActionValue currentValue{};
  ActionValue previousValue{};  // the value at the end of the previous sync
};

class XrActionSetData : public XrHandleData<XrActionSet_T*, XrActionSetData> {
 public:
  explicit XrActionSetData(XrActionSet handle) : XrHandleData(handle) {}

  // Checks the names (not empty, lower-case letters, digits, '-', '_', '.')
  // and joins the instance, which refuses duplicate names.
  XrResult create(const std::shared_ptr<XrInstanceData>& instance, const XrActionSetCreateInfo* createInfo);
  // Destroys the actions still in the set (with a warning each) and leaves the instance.
  void onHandleDestroy() override;

  const std::string& name() const { return name_; }
  const std::string& localizedName() const { return localizedName_; }
  std::uint32_t priority() const { return priority_; }

  virtual std::shared_ptr<XrInstanceData> instanceData() const { return instance_.lock(); }
  virtual const std::vector<std::shared_ptr<XrActionData>>& getActions() const { return actions_; }
  // The subaction paths of every action ever added.
  virtual const std::unordered_set<XrPath>& getAllSubactionPaths() const { return allSubactionPaths_; }
  // True once an action without subaction paths was added.
  virtual bool hasActionWithoutSubpath() const { return actionWithoutSubpath_; }
  // Refuses a duplicate name or localized name among the set's actions.
  virtual XrResult addXrAction(const std::shared_ptr<XrActionData>& action, const std::vector<XrPath>& subactionPaths);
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
  std::unordered_set<XrPath> allSubactionPaths_;
  bool actionWithoutSubpath_ = false;
};

class XrActionData : public XrHandleData<XrAction_T*, XrActionData> {
 public:
  using ActionValue = XrActionSimpleInputValue::ActionValue;

  explicit XrActionData(XrAction handle) : XrHandleData(handle) {}

  // Checks the names, the action type and the subaction paths (each a path
  // made by xrStringToPath and one of /user/head, /user/hand/left,
  // /user/hand/right, /user/gamepad, at most once), joins the set and creates
  // one stored value per subaction path.
  XrResult create(const std::shared_ptr<XrActionSetData>& actionSet, const XrActionCreateInfo* createInfo);
  // Leaves the set.
  void onHandleDestroy() override;

  virtual std::shared_ptr<XrActionSetData> actionSetData() const { return actionSet_.lock(); }
  virtual std::shared_ptr<XrInstanceData> instanceData() const { return instance_.lock(); }
  virtual XrActionType actionType() const { return actionType_; }
  const std::string& name() const { return name_; }
  const std::string& localizedName() const { return localizedName_; }
  const std::vector<XrPath>& subactionPaths() const { return subactionPaths_; }
  // Whether the path is XR_NULL_PATH or one of the action's subaction paths.
  bool isSubactionPathOrNull(XrPath subactionPath) const;
  // "ActionSet(<set>), name(...), locName(...), type(...), subactionPaths(n): ['...', ]".
  std::string getDescription() const;

  // A boolean, float or vector2f value from one bound input, merged with what
  // earlier bindings wrote in this sync (or, largest magnitude, longest vector).
  virtual XrResult setSimpleActionValue(XrPath subactionPath, XrTime time, ActionValue value);
  // Writes a pose value (every entry for XR_NULL_PATH or an action without subaction paths).
  virtual XrResult setPoseValue(XrPath subactionPath, XrTime time, XrSpaceLocationFlags locationFlags,
                                const XrPosef& pose, XrSpaceVelocityFlags velocityFlags,
                                const XrVector3f& linearVelocity, const XrVector3f& angularVelocity);

  // The states an application reads: one subaction path, or all of them combined.
  XrResult getStateBoolean(XrPath subactionPath, XrActionStateBoolean* state) const;
  XrResult getStateFloat(XrPath subactionPath, XrActionStateFloat* state) const;
  XrResult getStateVector2f(XrPath subactionPath, XrActionStateVector2f* state) const;
  XrResult getStatePose(XrPath subactionPath, XrActionStatePose* state) const;
  // The stored pose value; XR_NULL_PATH means the first subaction path.
  XrResult getPoseInputValue(XrPath subactionPath, XrActionPoseInputValue& out) const;

  // Haptics go to the input-source manager after the subaction path is checked.
  XrResult applyHapticFeedback(XrPath subactionPath, const XrHapticBaseHeader* hapticFeedback);
  XrResult stopHapticFeedback(XrPath subactionPath);

  void setInactive();
  void setInactiveIfUnupdated();
  void clearActionValue(XrPath subactionPath);

 private:
  // The paths a getter reads: the given one, or every subaction path (XR_NULL_PATH without any).
  std::vector<XrPath> pathsToRead(XrPath subactionPath) const;
  template <class State, class Combine>
  XrResult readSimpleState(XrActionType expected, XrPath subactionPath, State* state, Combine combine) const;

  std::weak_ptr<XrActionSetData> actionSet_;
  std::weak_ptr<XrInstanceData> instance_;
  std::string name_;
  std::string localizedName_;
  XrActionType actionType_ = XR_ACTION_TYPE_BOOLEAN_INPUT;
  std::vector<XrPath> subactionPaths_;
  std::unordered_map<XrPath, XrActionSimpleInputValue> simpleValues_;
  std::unordered_map<XrPath, XrActionPoseInputValue> poseValues_;
};

// Whether a name is made only of lower-case ASCII letters, digits, '-', '_' and '.'.
bool isValidActionName(const std::string& name);

}  // namespace tessaly
