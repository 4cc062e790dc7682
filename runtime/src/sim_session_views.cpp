// View location and the session side of actions: the two eye views for
// xrLocateViews, the reference spaces offered, attaching action sets and the
// per-frame action sync through the input-source manager.

#include <algorithm>

#include "input_device/sim_headset.h"
#include "logs/sim_log.h"
#include "sim_action.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_pose.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "sim_system.h"
#include "sim_xr_checks.h"

namespace tessaly {

// Places the two eyes in the caller's base space by going through the stage frame: the head pose
// comes from viewSpace_, the eye offsets from the headset state, and the result is multiplied by
// the inverse of the base space's pose. views is resized and filled only after the last check has
// passed, so a failing call leaves it as it was.
XrResult XrSessionData::locateViews(const XrViewLocateInfo* viewLocateInfo, XrViewState* viewState,
                                    std::vector<ViewDesc>& views) {
  SIM_CHECK(checks::typed(viewLocateInfo, XR_TYPE_VIEW_LOCATE_INFO, "viewLocateInfo"));
  SIM_CHECK(checks::typed(viewState, XR_TYPE_VIEW_STATE, "viewState"));
  // Without a system there is nothing to ask for the precise error, so that case gets the general
  // validation failure. Otherwise the system chooses the code for the refused type.
  if (!system_ || !system_->hasViewConfigurationType(viewLocateInfo->viewConfigurationType)) {
    return system_ ? system_->errorCodeFromViewConfigurationType(viewLocateInfo->viewConfigurationType)
                   : XR_ERROR_VALIDATION_FAILURE;
  }
  // Zero and negative times are both refused; 1 is the smallest value that passes.
  if (viewLocateInfo->displayTime < 1) {
    return XR_ERROR_TIME_INVALID;
  }

  // One copy of the headset state serves both eyes.
  auto instance = instanceData();
  auto headset = instance ? instance->getHeadset() : nullptr;
  // Stays at its default-constructed values when there is no instance or headset, and the eye
  // poses and fields of view below are then taken from those defaults.
  Headset::State state;
  if (headset) {
    state = headset->currentState();
  }
  const std::array<XrPosef, 2> eyePoses = state.computeViewPoses();

  XrSpaceData::SpaceLocation head{};
  XrResult result = viewSpace_->getLocationInStage(viewLocateInfo->displayTime, head);
  if (XR_FAILED(result)) {
    return result;
  }

  // The base space is looked up here: an unknown handle is refused rather than dereferenced.
  SIM_CHECK(checks::handle(viewLocateInfo->space, "viewLocateInfo->space"));
  auto baseSpace = ObjectRegistry::getInstance()->getPtr(viewLocateInfo->space);
  if (!baseSpace) {
    return XR_ERROR_HANDLE_INVALID;  // destroyed meanwhile on another thread
  }
  XrSpaceData::SpaceLocation base{};
  result = baseSpace->getLocationInStage(viewLocateInfo->displayTime, base);
  if (XR_FAILED(result)) {
    return result;
  }

  const XrPosefImpl headPose(head.pose);
  // Inverting the base pose turns stage coordinates into base-space ones, so it has to stand on
  // the left of the product below.
  const XrPosefImpl baseInverse = XrPosefImpl(base.pose).getInverted();
  views.resize(2);
  for (std::size_t eye = 0; eye < 2; ++eye) {
    // The eye pose is relative to the head, hence head first, then eye. With an unrotated head at
    // (0, 1.7, 0) and an eye offset of (-0.03, 0, 0), the eye is at (-0.03, 1.7, 0) in the stage.
    // Seen from an unshifted LOCAL space, whose origin is at height 1.7, that becomes (-0.03, 0,
    // 0).
    const XrPosefImpl eyeInStage = headPose * XrPosefImpl(eyePoses[eye]);
    views[eye].pose = baseInverse * eyeInStage;
    views[eye].fov = state.fov[eye];
  }
  viewState->viewStateFlags = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT |
                              XR_VIEW_STATE_ORIENTATION_TRACKED_BIT | XR_VIEW_STATE_POSITION_TRACKED_BIT;
  return XR_SUCCESS;
}

// XrSpaceData::create accepts exactly the types in this list. A type added here also needs a case
// in XrSpaceData::getLocationInStage, or its spaces will be logged there as unsupported.
std::vector<XrReferenceSpaceType> XrSessionData::getReferenceSpaces() const {
  return {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL, XR_REFERENCE_SPACE_TYPE_STAGE};
}

XrResult XrSessionData::attachActionSets(const XrSessionActionSetsAttachInfo* attachInfo) {
  SIM_CHECK(checks::typed(attachInfo, XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO, "attachInfo"));
  if (attachInfo->countActionSets == 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  SIM_CHECK(checks::notNull(attachInfo->actionSets, "attachInfo->actionSets"));
  // A non-empty list is the mark that attaching has already happened, so a second call is refused
  // even if it names other sets.
  if (!attachedActionSets_.empty()) {
    return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
  }
  auto* registry = ObjectRegistry::getInstance();
  for (std::uint32_t i = 0; i < attachInfo->countActionSets; ++i) {
    const XrActionSet handle = attachInfo->actionSets[i];
    auto actionSet = registry->getPtr(handle);
    if (!actionSet) {
      SIM_LOG(Error, "%s %p not registered", "XrActionSet", static_cast<void*>(handle));
      return XR_ERROR_HANDLE_INVALID;
    }
    if (actionSet->isImmutable()) {
      return XR_ERROR_RUNTIME_FAILURE;
    }
    attachedActionSets_.push_back(actionSet);
    actionSet->setAttachedSession(getDataSharedPtr());
  }
  return XR_SUCCESS;
}

// Compares pointers, not contents: a set counts as attached only if it is the same object that
// attachActionSets stored.
bool XrSessionData::isActionSetAttached(const std::shared_ptr<XrActionSetData>& actionSet) const {
  return std::find(attachedActionSets_.begin(), attachedActionSets_.end(), actionSet) != attachedActionSets_.end();
}

bool XrSessionData::hasAttachedActionSet() const { return !attachedActionSets_.empty(); }

// Works in two stages. The whole list is resolved and checked first, so a bad handle or an
// unattached set is reported before any action state changes; only then are values cleared and
// written. An empty list is valid and still runs the steps outside the loops.
XrResult XrSessionData::syncActions(const XrActionsSyncInfo* syncInfo, const ControllersByPath& controllers) {
  SIM_CHECK(checks::typed(syncInfo, XR_TYPE_ACTIONS_SYNC_INFO, "syncInfo"));
  if (syncInfo->countActiveActionSets > 0) {
    SIM_CHECK(checks::notNull(syncInfo->activeActionSets, "syncInfo->activeActionSets"));
  }
  auto instance = instanceData();
  if (!instance) {
    return XR_ERROR_INSTANCE_LOST;
  }
  auto* registry = ObjectRegistry::getInstance();
  struct ActiveSet {
    std::shared_ptr<XrActionSetData> actionSet;
    XrPath subactionPath;
  };
  std::vector<ActiveSet> activeSets;
  for (std::uint32_t i = 0; i < syncInfo->countActiveActionSets; ++i) {
    const XrActiveActionSet& active = syncInfo->activeActionSets[i];
    auto actionSet = active.actionSet == XR_NULL_HANDLE ? nullptr : registry->getPtr(active.actionSet);
    if (!actionSet) {
      return XR_ERROR_HANDLE_INVALID;
    }
    if (!isActionSetAttached(actionSet)) {
      return XR_ERROR_ACTIONSET_NOT_ATTACHED;
    }
    activeSets.push_back({actionSet, active.subactionPath});
  }

  // Tested after the list has been checked, so invalid handles are reported without focus too.
  // XR_SESSION_NOT_FOCUSED is a success code, which XR_FAILED does not catch.
  if (!isSessionStateFocused()) {
    for (const auto& actionSet : attachedActionSets_) {
      actionSet->setAllActionsInactive();
    }
    return XR_SESSION_NOT_FOCUSED;
  }

  InputSourceManager* inputSources = InputSourceService::instance();
  // The order of the operands matters: the profiles are updated even when the session is not
  // running, and only the event is held back. With isRunning() first, the update itself would be
  // skipped.
  if (inputSources->updateCurrentInteractionProfiles(instance) && isRunning()) {
    XrEventDataInteractionProfileChanged event{XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED};
    event.next = nullptr;
    event.session = getHandle();
    // The size is passed along because the base header type alone does not tell how long the event
    // is.
    instance->pushEvent(XrEventImpl(reinterpret_cast<const XrEventDataBaseHeader*>(&event), sizeof(event)));
  }

  // Highest priority first. The sort is stable, so sets of equal priority keep the application's
  // order: priorities 1, 5, 5 become 5, 5, 1 with the two fives as they were listed.
  std::stable_sort(activeSets.begin(), activeSets.end(), [](const ActiveSet& a, const ActiveSet& b) {
    return a.actionSet->priority() > b.actionSet->priority();
  });
  instance->clearAllPriorityHistory();
  // Each sync writes anew what it clears first. A set that holds an action
  // without subaction paths is synced on every path that has a current
  // profile, whatever path is named, so all its values are cleared. A set
  // listed again is not cleared again for what an earlier listing already
  // cleared: that would drop the values the earlier listing wrote.
  std::vector<std::pair<const XrActionSetData*, XrPath>> cleared;
  auto wasCleared = [&cleared](const XrActionSetData* set, XrPath path) {
    return std::find(cleared.begin(), cleared.end(), std::make_pair(set, path)) != cleared.end();
  };
  for (const auto& active : activeSets) {
    const XrActionSetData* set = active.actionSet.get();
    const XrPath clearPath = set->hasActionWithoutSubpath() ? XR_NULL_PATH : active.subactionPath;
    // The first test covers a set that was cleared as a whole, the second the same path listed
    // again. If a set whose actions all have subaction paths is listed for the left and then the
    // right hand, neither test matches and each hand is cleared once. If it is listed with
    // XR_NULL_PATH first, the later entry for a hand clears nothing.
    if (!wasCleared(set, XR_NULL_PATH) && !wasCleared(set, clearPath)) {
      active.actionSet->clearActionValues(clearPath);
      cleared.emplace_back(set, clearPath);
    }
    const XrResult result = inputSources->syncActionSet(instance, active.actionSet, active.subactionPath, controllers);
    if (XR_FAILED(result)) {
      return result;
    }
  }
  // Goes over the attached sets rather than the listed ones, so sets the application left out of
  // this sync are covered as well.
  for (const auto& actionSet : attachedActionSets_) {
    actionSet->setAllUnupdatedActionsInactive();
  }
  return XR_SUCCESS;
}

// An unknown action, an action without a set and a set that is not attached to this session all
// give the same error, and sources is then left untouched.
XrResult XrSessionData::enumerateBoundSourcesForAction(XrAction action, std::unordered_set<XrPath>& sources) {
  auto actionData = ObjectRegistry::getInstance()->getPtr(action);
  auto actionSet = actionData ? actionData->actionSetData() : nullptr;
  if (!actionSet || !isActionSetAttached(actionSet)) {
    return XR_ERROR_ACTIONSET_NOT_ATTACHED;
  }
  InputSourceService::instance()->enumerateBoundSourcesForAction(instanceData(), actionData, sources);
  return XR_SUCCESS;
}

}  // namespace tessaly
