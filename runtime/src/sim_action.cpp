/*
 * Implements OpenXR action sets and actions: checked creation, and input values kept per subaction
 * path. A sync relies on an order: clearActionValues() moves the current values to the previous
 * ones, the setters then merge in new input and mark the entries as updated, and
 * setAllUnupdatedActionsInactive() switches off entries that got none. The state getters read the
 * result, combining the active subaction paths when no path is named. A set owns its actions
 * through shared pointers, while an action refers back to its set weakly, so either can be
 * destroyed first.
 */
#include "sim_action.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "input_simulation/sim_input_source_manager.h"
#include "logs/sim_log.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_xr_checks.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {

// A name field of a create info, read up to its terminating NUL and never past
// the field's end; empty optional when the field has no NUL.
template <std::size_t N>
std::optional<std::string> boundedName(const char (&text)[N]) {
  const std::size_t length = strnlen(text, N);
  if (length == N) {
    return std::nullopt;
  }
  return std::string(text, length);
}

// Checks shared by sets and actions, in this order: empty name, empty
// localized name, characters of the name. A field without its terminating
// NUL counts as an invalid name of its kind.
XrResult checkNames(const std::optional<std::string>& name, const std::optional<std::string>& localizedName) {
  if (!name || name->empty()) {
    return XR_ERROR_NAME_INVALID;
  }
  if (!localizedName || localizedName->empty()) {
    return XR_ERROR_LOCALIZED_NAME_INVALID;
  }
  // Only the name has to fit into a path. The localized name is not checked for characters.
  if (!isValidActionName(*name)) {
    return XR_ERROR_PATH_FORMAT_INVALID;
  }
  return XR_SUCCESS;
}

// The switch has no default label, so a number outside the enum reaches the return at the end.
const char* actionTypeName(XrActionType type) {
  switch (type) {
    case XR_ACTION_TYPE_BOOLEAN_INPUT:
      return "XR_ACTION_TYPE_BOOLEAN_INPUT";
    case XR_ACTION_TYPE_FLOAT_INPUT:
      return "XR_ACTION_TYPE_FLOAT_INPUT";
    case XR_ACTION_TYPE_VECTOR2F_INPUT:
      return "XR_ACTION_TYPE_VECTOR2F_INPUT";
    case XR_ACTION_TYPE_POSE_INPUT:
      return "XR_ACTION_TYPE_POSE_INPUT";
    case XR_ACTION_TYPE_VIBRATION_OUTPUT:
      return "XR_ACTION_TYPE_VIBRATION_OUTPUT";
    case XR_ACTION_TYPE_MAX_ENUM:
      return "XR_ACTION_TYPE_MAX_ENUM";
  }
  return "Unknown";
}

// The types whose values live in simpleValues_ and are read by readSimpleState(). Poses have
// poseValues_, and a vibration output stores no value.
bool isSimpleType(XrActionType type) {
  return type == XR_ACTION_TYPE_BOOLEAN_INPUT || type == XR_ACTION_TYPE_FLOAT_INPUT ||
         type == XR_ACTION_TYPE_VECTOR2F_INPUT;
}

// Comparing squares orders vectors just as comparing lengths does, without a square root.
float lengthSquared(const XrVector2f& v) { return v.x * v.x + v.y * v.y; }

// How a value merges into one already held, for the values written in one sync
// and for the subaction paths read together: booleans are ORed, floats keep the
// larger magnitude, vectors the longer one.
void merge(XrBool32& current, XrBool32 value) { current = (current || value) ? XR_TRUE : XR_FALSE; }

// The sign survives: 0.5 merged with -0.8 gives -0.8. At equal magnitude the value already held
// stays, so 0.5 merged with -0.5 remains 0.5.
void merge(float& current, float value) {
  if (std::fabs(value) > std::fabs(current)) {
    current = value;
  }
}

// The longer vector is taken whole, not component by component: (0.6, 0) merged with (0, 0.7)
// gives (0, 0.7), since 0.49 exceeds 0.36.
void merge(XrVector2f& current, const XrVector2f& value) {
  if (lengthSquared(value) > lengthSquared(current)) {
    current = value;
  }
}

}  // namespace

bool isValidActionName(const std::string& name) {
  // A name is one path component: its characters, and not made of dots only ("." and ".." name no component).
  const bool dotsOnly = name.find_first_not_of('.') == std::string::npos;
  return !dotsOnly && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// ---------------------------------------------------------------------------
// Action sets

XrResult XrActionSetData::create(const std::shared_ptr<XrInstanceData>& instance,
                                 const XrActionSetCreateInfo* createInfo) {
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_ACTION_SET_CREATE_INFO, "createInfo"));
  const auto name = boundedName(createInfo->actionSetName);
  const auto localizedName = boundedName(createInfo->localizedActionSetName);
  // The fields are filled before the names are judged; a name without its NUL is kept as an empty
  // string.
  instance_ = instance;
  name_ = name.value_or(std::string());
  localizedName_ = localizedName.value_or(std::string());
  priority_ = createInfo->priority;
  SIM_CHECK(checkNames(name, localizedName));
  // Tested after the names, so a bad name is reported even when the instance is gone too.
  if (instance == nullptr) {
    return XR_ERROR_INSTANCE_LOST;
  }
  SIM_CHECK(instance->addActionSet(getDataSharedPtr()));
  SIM_LOG(Info, "ActionSet created: name(%s), locName(%s), priority(%u)", name_.c_str(), localizedName_.c_str(),
          priority_);
  return XR_SUCCESS;
}

void XrActionSetData::onHandleDestroy() {
  if (!actions_.empty()) {
    SIM_LOG(Warning, "XrActionSetImpl::~XrActionSetImpl(): %d actions not destroyed", static_cast<int>(actions_.size()));
    // Destroying an action can lead back through its onHandleDestroy() to removeXrAction(), which
    // erases from actions_. Looping over a list moved out of the member keeps the iteration valid,
    // and its shared pointers keep the actions alive until the loop is done.
    std::vector<std::shared_ptr<XrActionData>> actions = std::move(actions_);
    actions_.clear();
    for (const auto& action : actions) {
      SIM_LOG(Warning, "  ... action %s", action->name().c_str());
      XrHandleImpl<XrAction_T*, XrActionData>::destroyHandle(action->getHandle());
    }
  }
  // The reference is weak: when the instance has already gone there is no list left to leave.
  if (auto instance = instance_.lock()) {
    instance->removeActionSet(getDataSharedPtr());
  }
  SIM_LOG(Info, "ActionSet destroyed: name(%s)", name_.c_str());
}

XrResult XrActionSetData::addXrAction(const std::shared_ptr<XrActionData>& action,
                                      const std::vector<XrPath>& subactionPaths) {
  // Both names must be unique within the set. The whole list is checked before anything is
  // changed, so a refused action leaves the set as it was.
  for (const auto& existing : actions_) {
    if (existing->name() == action->name()) {
      return XR_ERROR_NAME_DUPLICATED;
    }
    if (existing->localizedName() == action->localizedName()) {
      return XR_ERROR_LOCALIZED_NAME_DUPLICATED;
    }
  }
  // This flag and allSubactionPaths_ gather what the added actions use; removeXrAction() does not
  // take anything back from them.
  if (subactionPaths.empty()) {
    actionWithoutSubpath_ = true;
  }
  actions_.push_back(action);
  allSubactionPaths_.insert(subactionPaths.begin(), subactionPaths.end());
  return XR_SUCCESS;
}

// An action that is not in the list is ignored. That is the normal case while the set itself is
// being destroyed, because its list has been emptied by then.
void XrActionSetData::removeXrAction(const std::shared_ptr<XrActionData>& action) {
  auto it = std::find(actions_.begin(), actions_.end(), action);
  if (it != actions_.end()) {
    actions_.erase(it);
  }
}

// First step of a sync, before new values are written. XR_NULL_PATH clears the entries of every
// subaction path.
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

// Last step of a sync. It has to follow the writes, because it judges entries by the updated mark
// that they leave.
void XrActionSetData::setAllUnupdatedActionsInactive() {
  for (const auto& action : actions_) {
    action->setInactiveIfUnupdated();
  }
}

// ---------------------------------------------------------------------------
// Actions

XrResult XrActionData::create(const std::shared_ptr<XrActionSetData>& actionSet, const XrActionCreateInfo* createInfo) {
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_ACTION_CREATE_INFO, "createInfo"));
  const auto name = boundedName(createInfo->actionName);
  const auto localizedName = boundedName(createInfo->localizedActionName);
  actionSet_ = actionSet;
  // A missing set is tolerated up to the check further down, so that errors in the names, the type
  // and the paths are reported first.
  instance_ = actionSet ? actionSet->instanceData() : nullptr;
  name_ = name.value_or(std::string());
  localizedName_ = localizedName.value_or(std::string());
  actionType_ = createInfo->actionType;
  // With a count of 0 the array pointer is not looked at and may be null.
  if (createInfo->countSubactionPaths > 0) {
    SIM_CHECK(checks::notNull(createInfo->subactionPaths, "createInfo->subactionPaths"));
    subactionPaths_.assign(createInfo->subactionPaths, createInfo->subactionPaths + createInfo->countSubactionPaths);
  }
  SIM_CHECK(checkNames(name, localizedName));
  if (!isSimpleType(actionType_) && actionType_ != XR_ACTION_TYPE_POSE_INPUT &&
      actionType_ != XR_ACTION_TYPE_VIBRATION_OUTPUT) {
    return XR_ERROR_VALIDATION_FAILURE;  // a value that names no action type
  }

  PathManager* paths = PathService::instance();
  const XrPath allowed[] = {paths->getTopLevelPath(TopLevelPathID::Head),
                            paths->getTopLevelPath(TopLevelPathID::HandLeft),
                            paths->getTopLevelPath(TopLevelPathID::HandRight),
                            paths->getTopLevelPath(TopLevelPathID::Gamepad)};
  std::unordered_set<XrPath> seen;
  for (XrPath path : subactionPaths_) {
    // A value xrStringToPath never returned is no path at all.
    if (!paths->isPathValid(path)) {
      return XR_ERROR_PATH_INVALID;
    }
    // insert() reports false for a path already seen, so naming the left hand twice is refused
    // with the same error as a path outside the four allowed ones.
    if (std::find(std::begin(allowed), std::end(allowed), path) == std::end(allowed) || !seen.insert(path).second) {
      return XR_ERROR_PATH_UNSUPPORTED;
    }
  }
  if (actionSet == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The set can still refuse the action as a duplicate, so this comes after the action's own
  // checks and before the value entries are made.
  SIM_CHECK(actionSet->addXrAction(getDataSharedPtr(), subactionPaths_));
  SIM_LOG(Info, "Action created: %s", getDescription().c_str());

  std::vector<XrPath> keys = subactionPaths_;
  // An action without subaction paths keeps one entry under XR_NULL_PATH, and the readers and
  // writers look it up under that key.
  if (keys.empty()) {
    keys.push_back(XR_NULL_PATH);
  }
  const XrTime now = XrTimeImpl::nowXrTime();
  // The entries are made here and nowhere else. Later methods only search for them, and a path
  // without an entry yields XR_ERROR_PATH_UNSUPPORTED.
  for (XrPath key : keys) {
    if (isSimpleType(actionType_)) {
      XrActionSimpleInputValue value;
      value.lastChangeTime = now;
      simpleValues_[key] = value;
    } else if (actionType_ == XR_ACTION_TYPE_POSE_INPUT) {
      XrActionPoseInputValue value;
      value.time = now;
      poseValues_[key] = value;
    }
  }
  return XR_SUCCESS;
}

void XrActionData::onHandleDestroy() {
  auto actionSet = actionSet_.lock();
  SIM_LOG(Info, "Action destroyed: ActionSet(%s), name(%s)", actionSet ? actionSet->name().c_str() : "Null",
          name_.c_str());
  if (actionSet) {
    actionSet->removeXrAction(getDataSharedPtr());
  }
}

std::string XrActionData::getDescription() const {
  auto actionSet = actionSet_.lock();
  std::string text = "ActionSet(" + (actionSet ? actionSet->name() : std::string()) + "), name(" + name_ +
                     "), locName(" + localizedName_ + "), type(" + actionTypeName(actionType_) + "), subactionPaths(" +
                     std::to_string(subactionPaths_.size()) + "): [";
  for (XrPath path : subactionPaths_) {
    text += "'" + PathService::instance()->pathToString(path) + "', ";
  }
  return text + "]";
}

// Several inputs may write to the same entry within one sync, and their values are merged. Suppose
// the last sync left 0.2 and clearing set the current value to 0: writes of 0.3 and -0.7 then end
// at -0.7, which differs from 0.2 and counts as a change. Without the clearing, a boolean once
// true would stay true, since merging only ORs.
XrResult XrActionData::setSimpleActionValue(XrPath subactionPath, XrTime time, ActionValue value) {
  if (!isSimpleType(actionType_)) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  // An action without subaction paths takes input from whatever path is given into its one entry.
  // An action that has them needs one of its own paths here; XR_NULL_PATH finds no entry.
  auto it = simpleValues_.find(subactionPaths_.empty() ? XR_NULL_PATH : subactionPath);
  if (it == simpleValues_.end()) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  XrActionSimpleInputValue& stored = it->second;
  stored.isActive = XR_TRUE;
  stored.updated = true;
  bool changed = false;
  switch (actionType_) {
    case XR_ACTION_TYPE_BOOLEAN_INPUT:
      merge(stored.currentValue.boolValue, value.boolValue);
      // Compared with the value of the previous sync, not with the one before this write. The flag
      // is worked out again at each write, so a button that was down and gets false, then true,
      // ends as unchanged.
      changed = stored.currentValue.boolValue != stored.previousValue.boolValue;
      break;
    case XR_ACTION_TYPE_FLOAT_INPUT:
      merge(stored.currentValue.floatValue, value.floatValue);
      changed = stored.currentValue.floatValue != stored.previousValue.floatValue;
      break;
    default:  // vector2f
      merge(stored.currentValue.vector2fValue, value.vector2fValue);
      changed = stored.currentValue.vector2fValue.x != stored.previousValue.vector2fValue.x ||
                stored.currentValue.vector2fValue.y != stored.previousValue.vector2fValue.y;
      break;
  }
  stored.changedSinceLastSync = changed ? XR_TRUE : XR_FALSE;
  if (changed) {
    stored.lastChangeTime = time;
  }
  return XR_SUCCESS;
}

XrResult XrActionData::setPoseValue(XrPath subactionPath, XrTime time, XrSpaceLocationFlags locationFlags,
                                    const XrPosef& pose, XrSpaceVelocityFlags velocityFlags,
                                    const XrVector3f& linearVelocity, const XrVector3f& angularVelocity) {
  if (actionType_ != XR_ACTION_TYPE_POSE_INPUT) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  // Poses are not merged: a later write in the same sync replaces the whole entry.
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
  // Unlike setSimpleActionValue(), a null path is accepted here for an action with subaction
  // paths, and the pose goes to every entry.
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

// The null path stands for all subaction paths together. A named path is handed on unchecked; if
// the action does not have it, the caller's lookup fails and reports it.
std::vector<XrPath> XrActionData::pathsToRead(XrPath subactionPath) const {
  if (subactionPath != XR_NULL_PATH) {
    return {subactionPath};
  }
  if (subactionPaths_.empty()) {
    return {XR_NULL_PATH};
  }
  return subactionPaths_;
}

// Reads one entry, or several merged by the rules of merge(). With left at 0.3 and right at -0.6,
// both active, a null path gives -0.6 and the later of the two change times.
template <class State, class Combine>
XrResult XrActionData::readSimpleState(XrActionType expected, XrPath subactionPath, State* state,
                                       Combine combine) const {
  if (actionType_ != expected) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  // The result fields are reset one by one, because type and next in the structure belong to the
  // caller. An action with no active entry thus reads as zero and inactive.
  state->currentState = {};
  state->changedSinceLastSync = XR_FALSE;
  state->lastChangeTime = 0;
  state->isActive = XR_FALSE;
  for (XrPath path : pathsToRead(subactionPath)) {
    auto it = simpleValues_.find(path);
    if (it == simpleValues_.end()) {
      return XR_ERROR_PATH_UNSUPPORTED;
    }
    const XrActionSimpleInputValue& stored = it->second;
    // An inactive entry can still hold an old value, which must not reach the merged result.
    if (!stored.isActive) {
      continue;
    }
    state->isActive = XR_TRUE;
    state->changedSinceLastSync = (state->changedSinceLastSync || stored.changedSinceLastSync) ? XR_TRUE : XR_FALSE;
    state->lastChangeTime = std::max(state->lastChangeTime, stored.lastChangeTime);
    combine(state->currentState, stored.currentValue);
  }
  return XR_SUCCESS;
}

// This getter and the next two differ in the action type they demand and in the value member they
// merge; readSimpleState() does the rest.
XrResult XrActionData::getStateBoolean(XrPath subactionPath, XrActionStateBoolean* state) const {
  return readSimpleState(XR_ACTION_TYPE_BOOLEAN_INPUT, subactionPath, state,
                         [](XrBool32& current, ActionValue v) { merge(current, v.boolValue); });
}

XrResult XrActionData::getStateFloat(XrPath subactionPath, XrActionStateFloat* state) const {
  return readSimpleState(XR_ACTION_TYPE_FLOAT_INPUT, subactionPath, state,
                         [](float& current, ActionValue v) { merge(current, v.floatValue); });
}

XrResult XrActionData::getStateVector2f(XrPath subactionPath, XrActionStateVector2f* state) const {
  return readSimpleState(XR_ACTION_TYPE_VECTOR2F_INPUT, subactionPath, state,
                         [](XrVector2f& current, ActionValue v) { merge(current, v.vector2fValue); });
}

// Reports only whether a pose is being supplied, and one active entry is enough. The pose itself
// comes from getPoseInputValue().
XrResult XrActionData::getStatePose(XrPath subactionPath, XrActionStatePose* state) const {
  if (actionType_ != XR_ACTION_TYPE_POSE_INPUT) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  state->isActive = XR_FALSE;
  for (XrPath path : pathsToRead(subactionPath)) {
    auto it = poseValues_.find(path);
    if (it == poseValues_.end()) {
      return XR_ERROR_PATH_UNSUPPORTED;
    }
    if (it->second.isActive) {
      state->isActive = XR_TRUE;
    }
  }
  return XR_SUCCESS;
}

XrResult XrActionData::getPoseInputValue(XrPath subactionPath, XrActionPoseInputValue& out) const {
  if (actionType_ != XR_ACTION_TYPE_POSE_INPUT) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  if (subactionPath == XR_NULL_PATH) {
    // Poses of several paths cannot be combined, so the first path named at creation is used: an
    // action created with right, then left, gives the right hand.
    subactionPath = subactionPaths_.empty() ? XR_NULL_PATH : subactionPaths_.front();
  }
  auto it = poseValues_.find(subactionPath);
  if (it == poseValues_.end()) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  // The entry is copied even when it is inactive, so the caller has to look at isActive before
  // using the pose.
  out = it->second;
  return XR_SUCCESS;
}

// For an action created without subaction paths, only the null path passes.
bool XrActionData::isSubactionPathOrNull(XrPath subactionPath) const {
  return subactionPath == XR_NULL_PATH ||
         std::find(subactionPaths_.begin(), subactionPaths_.end(), subactionPath) != subactionPaths_.end();
}

XrResult XrActionData::applyHapticFeedback(XrPath subactionPath, const XrHapticBaseHeader* hapticFeedback) {
  if (!isSubactionPathOrNull(subactionPath)) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  // The action itself keeps no haptic state. A null path is passed on as it is, leaving its
  // meaning to the input source service.
  return InputSourceService::instance()->applyHapticFeedback(getDataSharedPtr(), subactionPath, hapticFeedback);
}

XrResult XrActionData::stopHapticFeedback(XrPath subactionPath) {
  if (!isSubactionPathOrNull(subactionPath)) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  return InputSourceService::instance()->stopHapticFeedback(getDataSharedPtr(), subactionPath);
}

// Only the active marks are dropped. The values stay stored, but the state getters skip them until
// a new write makes the entry active again.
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
    // Resetting the mark prepares the next sync. A second call with no writes in between would
    // therefore make every entry inactive.
    value.updated = false;
  }
  for (auto& [path, value] : poseValues_) {
    if (!value.updated) {
      value.isActive = XR_FALSE;
    }
    value.updated = false;
  }
}

// Makes the last result the value to compare with and starts the current one from zero. It may run
// only once per sync for a path: with a button held down, a second run would make the previous
// value false too, and the next write of true would look like a change. Poses are left out because
// each write replaces them whole.
void XrActionData::clearActionValue(XrPath subactionPath) {
  for (auto& [path, value] : simpleValues_) {
    if (subactionPath == XR_NULL_PATH || path == subactionPath) {
      value.previousValue = value.currentValue;
      value.currentValue = {};
    }
  }
}

}  // namespace tessaly
