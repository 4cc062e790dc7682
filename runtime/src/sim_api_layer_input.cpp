/*
 * Serves the OpenXR action system, from creating action sets and suggesting bindings to syncing,
 * reading state and driving haptics. Entry points check their arguments, resolve handles to shared
 * records through ObjectRegistry and leave the real work to those records or to
 * InputSourceService. Instance and session creation go down the stack first and are then followed
 * up here. The order of calls matters: actions have to be created while their set is still open,
 * and state reads and haptics go through validateAction, which tests for an attached set and a
 * focused session.
 */
#include "sim_api_layer_input.h"

#include <cstring>
#include <string>
#include <vector>

#include "input_device/sim_controller_service.h"
#include "input_simulation/sim_input_source_manager.h"
#include "interaction_profiles/sim_interaction_profile.h"
#include "logs/sim_log.h"
#include "sim_action.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_names.h"
#include "sim_xr_two_call.h"

namespace tessaly {

namespace {

using ActionSetHandles = XrHandleImpl<XrActionSet_T*, XrActionSetData>;
using ActionHandles = XrHandleImpl<XrAction_T*, XrActionData>;

// The text of a path for the log; a value the path service never issued prints as such.
std::string pathText(XrPath path) {
  // Null takes the same route as a valid path, so pathToStringNullable is never asked about a
  // non-null value that isPathValid rejects. Such a value, say 99, prints as <unknown path 99>.
  PathManager* paths = PathService::instance();
  if (path == XR_NULL_PATH || paths->isPathValid(path)) {
    return paths->pathToStringNullable(path);
  }
  return "<unknown path " + std::to_string(path) + ">";
}

// Resolves the session and action handles to their records, held for the call.
XrResult resolve(XrSession session, XrAction action, std::shared_ptr<XrSessionData>& sessionData,
                 std::shared_ptr<XrActionData>& actionData) {
  // One error covers both lookups, so the caller cannot tell which handle was stale. On failure
  // one of the two outputs may still have been filled.
  sessionData = ObjectRegistry::getInstance()->getPtr(session);
  actionData = ObjectRegistry::getInstance()->getPtr(action);
  // Destroyed meanwhile on another thread.
  return sessionData && actionData ? XR_SUCCESS : XR_ERROR_HANDLE_INVALID;
}

// Shared route of the four xrGetActionState calls. Each passes its structure type, its action type
// and the XrActionData member that fills the struct, so the checks run in the same order for all
// of them. State is deduced from both the output pointer and the getter, so pairing a float struct
// with the boolean getter does not compile. The action handle is read out of getInfo, which is why
// getInfo has to be checked before it.
template <class State>
XrResult readState(XrSession session, const XrActionStateGetInfo* getInfo, State* state, XrStructureType stateType,
                   XrActionType expectedType, XrResult (XrActionData::*getter)(XrPath, State*) const) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(getInfo, XR_TYPE_ACTION_STATE_GET_INFO, "getInfo"));
  SIM_CHECK(checks::typed(state, stateType, "state"));
  SIM_CHECK(checks::handle(getInfo->action, "getInfo->action"));
  std::shared_ptr<XrSessionData> sessionData;
  std::shared_ptr<XrActionData> actionData;
  SIM_CHECK(resolve(session, getInfo->action, sessionData, actionData));
  SIM_CHECK(XrApiLayerInput::validateAction(session, expectedType, getInfo->subactionPath, actionData));
  // The member pointer is applied to the raw pointer because std::shared_ptr has no ->* operator.
  return (actionData.get()->*getter)(getInfo->subactionPath, state);
}

// Checks and resolves the action of a haptic call: XR_SUCCESS when it may vibrate
// now, else the error or XR_SESSION_NOT_FOCUSED to return.
XrResult resolveHaptic(XrSession session, const XrHapticActionInfo* hapticActionInfo,
                       std::shared_ptr<XrActionData>& actionData) {
  // The caller must have checked hapticActionInfo already, as it is dereferenced at once. The
  // result of validateAction is returned unchanged, so the caller can tell XR_SESSION_NOT_FOCUSED
  // from XR_SUCCESS, and actionData then keeps the action alive for the caller.
  SIM_CHECK(checks::handle(hapticActionInfo->action, "hapticActionInfo->action"));
  std::shared_ptr<XrSessionData> sessionData;
  SIM_CHECK(resolve(session, hapticActionInfo->action, sessionData, actionData));
  return XrApiLayerInput::validateAction(session, XR_ACTION_TYPE_VIBRATION_OUTPUT, hapticActionInfo->subactionPath,
                                         actionData);
}

}  // namespace

// The handlers for xrCreateInstance and xrCreateSession forward to the lower layer and then act on
// the new object. The other sixteen give the answer themselves and do not use callPrevLayer.
XrApiLayerInput::XrApiLayerInput(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Input) {
  registerXrApiFunction("xrCreateInstance", &impl_xrCreateInstance, 0);
  registerXrApiFunction("xrCreateSession", &impl_xrCreateSession, 0);
  registerXrApiFunction("xrCreateActionSet", &impl_xrCreateActionSet, 2);
  registerXrApiFunction("xrDestroyActionSet", &impl_xrDestroyActionSet, 2);
  registerXrApiFunction("xrCreateAction", &impl_xrCreateAction, 2);
  registerXrApiFunction("xrDestroyAction", &impl_xrDestroyAction, 2);
  registerXrApiFunction("xrSuggestInteractionProfileBindings", &impl_xrSuggestInteractionProfileBindings, 2);
  registerXrApiFunction("xrAttachSessionActionSets", &impl_xrAttachSessionActionSets, 2);
  registerXrApiFunction("xrGetCurrentInteractionProfile", &impl_xrGetCurrentInteractionProfile, 2);
  registerXrApiFunction("xrGetActionStateBoolean", &impl_xrGetActionStateBoolean, 2);
  registerXrApiFunction("xrGetActionStateFloat", &impl_xrGetActionStateFloat, 2);
  registerXrApiFunction("xrGetActionStateVector2f", &impl_xrGetActionStateVector2f, 2);
  registerXrApiFunction("xrGetActionStatePose", &impl_xrGetActionStatePose, 2);
  registerXrApiFunction("xrSyncActions", &impl_xrSyncActions, 2);
  registerXrApiFunction("xrEnumerateBoundSourcesForAction", &impl_xrEnumerateBoundSourcesForAction, 2);
  registerXrApiFunction("xrGetInputSourceLocalizedName", &impl_xrGetInputSourceLocalizedName, 2);
  registerXrApiFunction("xrApplyHapticFeedback", &impl_xrApplyHapticFeedback, 2);
  registerXrApiFunction("xrStopHapticFeedback", &impl_xrStopHapticFeedback, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerInput::getSupportedExtensions() {
  return {{"XR_QV_palmo_controller_pro", 1}, {"XR_VEXA_palmo_controller_plus", 1}};
}

// Decides whether an action can be used in a session right now. The first test that fails gives
// the answer, in the order attachment, focus, type, subaction path: an action of the wrong type in
// an unfocused session yields XR_SESSION_NOT_FOCUSED and not XR_ERROR_ACTION_TYPE_MISMATCH.
// XR_SESSION_NOT_FOCUSED is a success code in OpenXR, so XR_FAILED does not catch it; a caller
// that must then do nothing has to compare with XR_SUCCESS.
XrResult XrApiLayerInput::validateAction(XrSession session, XrActionType expectedType, XrPath subactionPath,
                                         const std::shared_ptr<XrActionData>& action) {
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  auto actionSet = action ? action->actionSetData() : nullptr;
  // A null action, an action whose set is gone and a session that no longer resolves all count as
  // not attached. After this test both sessionData and action can be dereferenced.
  if (!sessionData || !actionSet || !sessionData->isActionSetAttached(actionSet)) {
    return XR_ERROR_ACTIONSET_NOT_ATTACHED;
  }
  if (!sessionData->isSessionStateFocused()) {
    return XR_SESSION_NOT_FOCUSED;
  }
  if (action->actionType() != expectedType) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  // XR_NULL_PATH stands for no particular subaction path and is accepted. For other values the
  // test is only that the path service knows the path, not that the action was created with it.
  if (subactionPath != XR_NULL_PATH && !PathService::instance()->isPathValid(subactionPath)) {
    return XR_ERROR_PATH_INVALID;
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo,
                                                           XrInstance* instance) {
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_INSTANCE_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(instance, "instance"));
  const XrResult result =
      callPrevLayer<PFN_xrCreateInstance>(XrApiLayerType::Input, "xrCreateInstance", createInfo, instance);
  // The handle is read only after success, since a failed call need not have written it.
  if (XR_FAILED(result)) {
    return result;
  }
  // Registering before the handle is returned means the input service is told of the instance
  // ahead of the application's first xrSuggestInteractionProfileBindings. If the lookup comes back
  // empty, the registration is skipped and the lower layer's result still stands.
  if (auto instanceData = ObjectRegistry::getInstance()->getPtr(*instance)) {
    InputSourceService::instance()->registerInstance(instanceData);
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                          XrSession* session) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_SESSION_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(session, "session"));
  const XrResult result =
      callPrevLayer<PFN_xrCreateSession>(XrApiLayerType::Input, "xrCreateSession", instance, createInfo, session);
  if (XR_FAILED(result)) {
    return result;
  }
  // Follows the same pattern as instance creation: the interaction profile is set up before the
  // application gets to use the new session handle.
  if (auto sessionData = ObjectRegistry::getInstance()->getPtr(*session)) {
    InputSourceService::instance()->initInteractionProfile(sessionData);
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrCreateActionSet(XrInstance instance,
                                                            const XrActionSetCreateInfo* createInfo,
                                                            XrActionSet* actionSet) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_ACTION_SET_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(actionSet, "actionSet"));
  auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  if (!instanceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The new handle goes to *actionSet, so the null check above has to come before this
  // dereference.
  return ActionSetHandles::createHandle(*actionSet, instanceData, createInfo);
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrDestroyActionSet(XrActionSet actionSet) {
  SIM_CHECK(checks::handle(actionSet, "actionSet"));
  // A call on another thread that has already resolved this set holds its own shared_ptr, which
  // keeps the record allocated until that call ends.
  ActionSetHandles::destroyHandle(actionSet);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrCreateAction(XrActionSet actionSet, const XrActionCreateInfo* createInfo,
                                                         XrAction* action) {
  SIM_CHECK(checks::handle(actionSet, "actionSet"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_ACTION_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(action, "action"));
  auto actionSetData = ObjectRegistry::getInstance()->getPtr(actionSet);
  if (!actionSetData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // An immutable set takes no new actions, and the error tells the application that the set is
  // already attached. All actions of a set therefore have to be created before
  // xrAttachSessionActionSets.
  if (actionSetData->isImmutable()) {
    return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
  }
  return ActionHandles::createHandle(*action, actionSetData, createInfo);
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrDestroyAction(XrAction action) {
  SIM_CHECK(checks::handle(action, "action"));
  ActionHandles::destroyHandle(action);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrSuggestInteractionProfileBindings(
    XrInstance instance, const XrInteractionProfileSuggestedBinding* suggestedBindings) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(suggestedBindings, XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING, "suggestedBindings"));
  // An empty suggestion list may come with a null array, because the loop below then never reads
  // it.
  if (suggestedBindings->countSuggestedBindings > 0) {
    SIM_CHECK(checks::notNull(suggestedBindings->suggestedBindings, "suggestedBindings->suggestedBindings"));
  }
  auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  if (!instanceData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  SIM_LOG(Info,
          "XrApiLayerCore::impl_xrSuggestInteractionProfileBindings(): interactionProfile = %s, "
          "countSuggestedBindings = %u",
          pathText(suggestedBindings->interactionProfile).c_str(), suggestedBindings->countSuggestedBindings);

  // All suggestions are resolved into this local list before the service sees any of them. If the
  // second of three handles is stale, the call returns from the loop, the first entry is dropped
  // with the vector and nothing has been suggested.
  std::vector<SuggestedInteractionBinding> bindings;
  bindings.reserve(suggestedBindings->countSuggestedBindings);
  for (std::uint32_t i = 0; i < suggestedBindings->countSuggestedBindings; ++i) {
    const XrActionSuggestedBinding& suggestion = suggestedBindings->suggestedBindings[i];
    SIM_CHECK(checks::handle(suggestion.action, "binding.action"));
    auto action = ObjectRegistry::getInstance()->getPtr(suggestion.action);
    if (!action) {
      return XR_ERROR_HANDLE_INVALID;
    }
    SIM_LOG(Info, "    ... action %s binding %s", action->name().c_str(), pathText(suggestion.binding).c_str());
    // The copied shared_ptr keeps the action alive until the service has returned, even if its
    // handle is destroyed meanwhile.
    bindings.push_back({action, suggestion.binding});
  }
  const XrResult result = InputSourceService::instance()->suggestInteractionProfileBindings(
      instanceData, suggestedBindings->interactionProfile, bindings);
  SIM_LOG(Info, "  >>> Result %s", convertXrEnumToString(result));
  return result;
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrAttachSessionActionSets(XrSession session,
                                                                    const XrSessionActionSetsAttachInfo* attachInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(attachInfo, XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO, "attachInfo"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Only the struct itself has been checked so far; the action sets it lists are left to
  // attachActionSets.
  return sessionData->attachActionSets(attachInfo);
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrGetCurrentInteractionProfile(XrSession session, XrPath topLevelUserPath,
                                                                         XrInteractionProfileState* interactionProfile) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(interactionProfile, XR_TYPE_INTERACTION_PROFILE_STATE, "interactionProfile"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Tested before topLevelUserPath is used, so a session without attached sets gets this error
  // whatever path it asks about.
  if (!sessionData->hasAttachedActionSet()) {
    return XR_ERROR_ACTIONSET_NOT_ATTACHED;
  }
  auto instanceData = sessionData->instanceData();
  // The session resolved but its instance did not, so the error names the instance and not the
  // session handle.
  if (!instanceData) {
    return XR_ERROR_INSTANCE_LOST;
  }
  return InputSourceService::instance()->getCurrentInteractionProfile(instanceData, topLevelUserPath,
                                                                      interactionProfile);
}

// No conversion between types takes place: in a focused session with the set attached, asking for
// a float action here gives XR_ERROR_ACTION_TYPE_MISMATCH.
XrResult XRAPI_CALL XrApiLayerInput::impl_xrGetActionStateBoolean(XrSession session,
                                                                  const XrActionStateGetInfo* getInfo,
                                                                  XrActionStateBoolean* state) {
  return readState(session, getInfo, state, XR_TYPE_ACTION_STATE_BOOLEAN, XR_ACTION_TYPE_BOOLEAN_INPUT,
                   &XrActionData::getStateBoolean);
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrGetActionStateFloat(XrSession session,
                                                                const XrActionStateGetInfo* getInfo,
                                                                XrActionStateFloat* state) {
  return readState(session, getInfo, state, XR_TYPE_ACTION_STATE_FLOAT, XR_ACTION_TYPE_FLOAT_INPUT,
                   &XrActionData::getStateFloat);
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrGetActionStateVector2f(XrSession session,
                                                                   const XrActionStateGetInfo* getInfo,
                                                                   XrActionStateVector2f* state) {
  return readState(session, getInfo, state, XR_TYPE_ACTION_STATE_VECTOR2F, XR_ACTION_TYPE_VECTOR2F_INPUT,
                   &XrActionData::getStateVector2f);
}

// In OpenXR this state only tells whether the pose action is active. The pose itself is obtained
// by locating an action space.
XrResult XRAPI_CALL XrApiLayerInput::impl_xrGetActionStatePose(XrSession session, const XrActionStateGetInfo* getInfo,
                                                               XrActionStatePose* state) {
  return readState(session, getInfo, state, XR_TYPE_ACTION_STATE_POSE, XR_ACTION_TYPE_POSE_INPUT,
                   &XrActionData::getStatePose);
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrSyncActions(XrSession session, const XrActionsSyncInfo* syncInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(syncInfo, XR_TYPE_ACTIONS_SYNC_INFO, "syncInfo"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  PathManager* paths = PathService::instance();
  ControllerService* controllers = ControllerService::instance();
  // Collects the controllers registered at this moment, keyed by top-level path. A path without
  // controllers gets no entry, so syncActions meets a missing key and not an empty list.
  ControllersByPath devices;
  // Runs from HandLeft up to but not including kTopLevelPathCount, so the ids have to be
  // contiguous, and a new one is visited only if it lies below that count.
  for (TopLevelPathID id = TopLevelPathID::HandLeft; static_cast<std::int32_t>(id) < kTopLevelPathCount; ++id) {
    const XrPath path = paths->getTopLevelPath(id);
    auto registered = controllers->getControllers(path);
    if (!registered.empty()) {
      auto& entry = devices[path];
      // Appending instead of assigning keeps the controllers already collected should two ids map
      // to the same path.
      entry.insert(entry.end(), registered.begin(), registered.end());
    }
  }
  return sessionData->syncActions(syncInfo, devices);
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrEnumerateBoundSourcesForAction(
    XrSession session, const XrBoundSourcesForActionEnumerateInfo* enumerateInfo, uint32_t sourceCapacityInput,
    uint32_t* sourceCountOutput, XrPath* sources) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(enumerateInfo, XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO, "enumerateInfo"));
  SIM_CHECK(checks::handle(enumerateInfo->action, "enumerateInfo->action"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // A set lists a source once even if it is bound several times. Its iteration order is
  // unspecified, so applications cannot rely on the order of the returned paths.
  std::unordered_set<XrPath> bound;
  SIM_CHECK(sessionData->enumerateBoundSourcesForAction(enumerateInfo->action, bound));
  const std::vector<XrPath> list(bound.begin(), bound.end());
  // In OpenXR's two-call idiom the application first asks for the count with capacity 0 and then
  // fetches the items. The set is gathered anew in both calls, so the count can differ if the
  // bindings changed in between.
  return twoCallCopy(list, sourceCapacityInput, sourceCountOutput, sources);
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrGetInputSourceLocalizedName(
    XrSession session, const XrInputSourceLocalizedNameGetInfo* getInfo, uint32_t bufferCapacityInput,
    uint32_t* bufferCountOutput, char* buffer) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(getInfo, XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO, "getInfo"));
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // whichComponents is a mask of three flags with the values 1, 2 and 4, so 1 to 7 are its
  // non-empty combinations; 5, for example, asks for the user path and the component. 0 asks for
  // nothing and 8 would be an undefined flag, so both are refused.
  if (getInfo->whichComponents < 1 || getInfo->whichComponents > 7) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!sessionData->hasAttachedActionSet()) {
    return XR_ERROR_ACTIONSET_NOT_ATTACHED;
  }
  auto instanceData = sessionData->instanceData();
  if (!instanceData) {
    return XR_ERROR_INSTANCE_LOST;
  }
  std::string name;
  name.reserve(64);
  SIM_CHECK(InputSourceService::instance()->getInputSourceLocalizedName(instanceData, getInfo->sourcePath,
                                                                        getInfo->whichComponents, name));
  // The terminating null is copied too and counts towards the size: a name of 4 characters gives 5
  // elements, and the application needs a buffer of at least 5.
  const std::vector<char> text(name.c_str(), name.c_str() + name.size() + 1);
  return twoCallCopy(text, bufferCapacityInput, bufferCountOutput, buffer);
}

XrResult XRAPI_CALL XrApiLayerInput::impl_xrApplyHapticFeedback(XrSession session,
                                                                const XrHapticActionInfo* hapticActionInfo,
                                                                const XrHapticBaseHeader* hapticFeedback) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(hapticActionInfo, XR_TYPE_HAPTIC_ACTION_INFO, "hapticActionInfo"));
  // The parameter is only a base header, so its type field has to be tested before anything treats
  // it as a vibration struct. Any other haptic type fails here.
  SIM_CHECK(checks::typed(hapticFeedback, XR_TYPE_HAPTIC_VIBRATION, "hapticFeedback"));
  std::shared_ptr<XrActionData> actionData;
  const XrResult valid = resolveHaptic(session, hapticActionInfo, actionData);
  if (valid != XR_SUCCESS) {
    return valid;  // an error, or XR_SESSION_NOT_FOCUSED: nothing vibrates
  }
  return actionData->applyHapticFeedback(hapticActionInfo->subactionPath, hapticFeedback);
}

// Stopping passes the same tests as starting, so in an unfocused session the request returns
// XR_SESSION_NOT_FOCUSED and does not reach the action.
XrResult XRAPI_CALL XrApiLayerInput::impl_xrStopHapticFeedback(XrSession session,
                                                               const XrHapticActionInfo* hapticActionInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(hapticActionInfo, XR_TYPE_HAPTIC_ACTION_INFO, "hapticActionInfo"));
  std::shared_ptr<XrActionData> actionData;
  const XrResult valid = resolveHaptic(session, hapticActionInfo, actionData);
  if (valid != XR_SUCCESS) {
    return valid;
  }
  return actionData->stopHapticFeedback(hapticActionInfo->subactionPath);
}

}  // namespace tessaly
