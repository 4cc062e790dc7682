// Wrong calls of the action commands: action sets and actions, suggested
// bindings, attaching, syncing, the state getters, bound sources, localized
// names and haptics.

#include <string>
#include <utility>
#include <vector>

#include "wrong_calls_client.h"

namespace tessaly::wrong_calls {

namespace {

// Calls the OpenXR action commands with deliberately bad arguments, or in the wrong state, and
// pairs such a call with the result the runtime has to answer; a few rows are valid calls that
// must succeed. Small helpers build a call from a few arguments and return its bare result, and
// the tables wrap them in lambdas handed to runGroup. actionRows comes first, on a session that is
// not yet focused: it makes the action sets and actions, suggests bindings and attaches one set.
// actionStateRows then needs that same session focused, and reads the handles the first function
// left in app.actions.
constexpr const char* kSimple = "/interaction_profiles/khr/simple_controller";
// A handle value to pass where an action is expected, for the rows about handles the runtime did
// not give out. It is const and not constexpr because reinterpret_cast is not allowed in a
// constant expression.
const XrAction kNeverMadeAction = reinterpret_cast<XrAction>(kNeverMadeHandle);

// Tries to create an action set and returns what the create call answered. A set that does get
// made is destroyed before returning, so its names do not stay taken and cannot turn a later row's
// expected error into a duplicate-name error. The type parameter lets a row mislabel the structure
// while its names stay valid.
XrResult createSet(XrInstance instance, const std::string& name, const std::string& localizedName,
                   XrStructureType type = XR_TYPE_ACTION_SET_CREATE_INFO) {
  // Brace initialisation sets the type tag and zeroes the remaining members, so next is null and
  // the priority is 0.
  XrActionSetCreateInfo info{type};
  // The field size goes along with the text because some rows hand in a string exactly as long as
  // the field: 64 characters for the 64-byte actionSetName leave no room for a terminating NUL,
  // which is the mistake those rows test.
  copyName(info.actionSetName, sizeof(info.actionSetName), name);
  copyName(info.localizedActionSetName, sizeof(info.localizedActionSetName), localizedName);
  // Starts as null so that the check after the call can tell a set that was made from a refused
  // call that left the output alone.
  XrActionSet set = XR_NULL_HANDLE;
  const XrResult result = xrCreateActionSet(instance, &info, &set);
  // The handle is checked and not the result, so a set is also cleaned up when a row expected a
  // refusal but the runtime made one. The answer of the destroy call is dropped: the row judges
  // the creation.
  if (set != XR_NULL_HANDLE) {
    xrDestroyActionSet(set);
  }
  return result;
}

// What a row varies about an action. It is an aggregate, so a row lists just the leading members
// it cares about: {"", "Empty"} gives an empty name, a localized name, the boolean type and no
// subaction paths.
struct ActionSpec {
  // Has to be unique within its action set and hold just the characters a path component may have,
  // so rows that test something else use a fresh lower-case name.
  std::string name;
  std::string localizedName;
  // Boolean unless a row says otherwise. Rows may also cast a number that is no action type into
  // it, such as 0 or 5.
  XrActionType type = XR_ACTION_TYPE_BOOLEAN_INPUT;
  // Empty means an action made without subaction paths. The count handed to the runtime is taken
  // from this vector, so a count that disagrees with the array cannot be expressed here and such a
  // row fills the structure itself.
  std::vector<XrPath> subactionPaths;
};

// Tries to create an action in the set and returns the create call's answer, destroying the action
// again if one was made. This keeps the gameplay set as actionRows built it, so the duplicate-name
// rows compare against the known actions and not against leftovers of earlier rows.
XrResult createAction(XrActionSet set, const ActionSpec& spec) {
  XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
  copyName(info.actionName, sizeof(info.actionName), spec.name);
  copyName(info.localizedActionName, sizeof(info.localizedActionName), spec.localizedName);
  info.actionType = spec.type;
  // For an empty vector the count is 0, and the pointer from data() may then be null, which is
  // valid because there is nothing to read.
  info.countSubactionPaths = static_cast<std::uint32_t>(spec.subactionPaths.size());
  info.subactionPaths = spec.subactionPaths.data();
  XrAction action = XR_NULL_HANDLE;
  const XrResult result = xrCreateAction(set, &info, &action);
  // As in createSet, the handle decides about the clean-up, so a wrongly accepted action does not
  // remain in the set and get attached with it.
  if (action != XR_NULL_HANDLE) {
    xrDestroyAction(action);
  }
  return result;
}

// Suggests the bindings for one interaction profile. Suggestions belong to the instance, and a
// successful call replaces what was suggested before for the same profile, so a wrong call that is
// accepted would also disturb the state later rows build on. An empty list gives a count of 0,
// which is the "no binding" row.
XrResult suggest(XrInstance instance, XrPath profile, const std::vector<XrActionSuggestedBinding>& bindings) {
  XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  info.interactionProfile = profile;
  info.countSuggestedBindings = static_cast<std::uint32_t>(bindings.size());
  info.suggestedBindings = bindings.data();
  return xrSuggestInteractionProfileBindings(instance, &info);
}

// Attaches the sets to the session. Success is final: a session takes its action sets once, so the
// rows that expect a refusal have to come before the one real attachment in actionRows.
XrResult attach(XrSession session, const std::vector<XrActionSet>& sets) {
  XrSessionActionSetsAttachInfo info{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  info.countActionSets = static_cast<std::uint32_t>(sets.size());
  info.actionSets = sets.data();
  return xrAttachSessionActionSets(session, &info);
}

// Syncs a single active set. XR_NULL_PATH, the default, stands for every subaction path of the
// set. The result may be XR_SESSION_NOT_FOCUSED, which is a success code and not an error, so
// callers compare with the exact result they want.
XrResult sync(XrSession session, XrActionSet set, XrPath subactionPath = XR_NULL_PATH) {
  // Lives on the stack of this function, which is enough because the sync info points to it just
  // for the length of the call.
  const XrActiveActionSet active{set, subactionPath};
  XrActionsSyncInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
  info.countActiveActionSets = 1;
  info.activeActionSets = &active;
  return xrSyncActions(session, &info);
}

// A state getter called with an action and a subaction path; `stateType` is the type the state structure carries.
template <class State>
XrResult getState(XrResult(XRAPI_PTR* getter)(XrSession, const XrActionStateGetInfo*, State*), XrSession session,
                  XrAction action, XrPath subactionPath, XrStructureType stateType,
                  XrStructureType infoType = XR_TYPE_ACTION_STATE_GET_INFO) {
  // Both type tags come from the caller, so a row can mislabel the get info or the state while the
  // action, path and getter stay right. The state's contents are thrown away; only the result
  // counts.
  XrActionStateGetInfo info{infoType};
  info.action = action;
  info.subactionPath = subactionPath;
  // The tag is the first member of the OpenXR state structures, so this sets it and zeroes the
  // rest, whichever state type the getter deduced.
  State state{stateType};
  return getter(session, &info, &state);
}

// The boolean getter with both structures labelled correctly, so that a refusal is due to the
// session, the action or the path. Rows about wrong labels call getState directly. The default
// path asks for the state combined over the action's subaction paths.
XrResult getBoolean(XrSession session, XrAction action, XrPath subactionPath = XR_NULL_PATH) {
  return getState(xrGetActionStateBoolean, session, action, subactionPath, XR_TYPE_ACTION_STATE_BOOLEAN);
}
// As getBoolean, for the float getter. Handing it an action of another type is how the
// type-mismatch rows are made; the session and structures remain valid.
XrResult getFloat(XrSession session, XrAction action, XrPath subactionPath = XR_NULL_PATH) {
  return getState(xrGetActionStateFloat, session, action, subactionPath, XR_TYPE_ACTION_STATE_FLOAT);
}
// As getBoolean, for the two-axis getter.
XrResult getVector(XrSession session, XrAction action, XrPath subactionPath = XR_NULL_PATH) {
  return getState(xrGetActionStateVector2f, session, action, subactionPath, XR_TYPE_ACTION_STATE_VECTOR2F);
}
// As getBoolean, for the pose getter. Its state says just whether the pose is active; locating the
// pose would need an action space, which these rows do not use.
XrResult getPose(XrSession session, XrAction action, XrPath subactionPath = XR_NULL_PATH) {
  return getState(xrGetActionStatePose, session, action, subactionPath, XR_TYPE_ACTION_STATE_POSE);
}

// Asks which profile is current for a top-level user path and drops the answer. XR_SUCCESS with a
// null profile is a valid outcome for a path that has no device, which is what the /user/gamepad
// row counts on.
XrResult currentProfile(XrSession session, XrPath topLevelPath) {
  XrInteractionProfileState state{XR_TYPE_INTERACTION_PROFILE_STATE};
  return xrGetCurrentInteractionProfile(session, topLevelPath, &state);
}

// Enumerates the sources bound to an action with the given capacity. A capacity of 0 asks for the
// count alone; one below the number of sources must be refused, as with capacity 1 for the select
// action, which is bound on both hands.
XrResult boundSources(XrSession session, XrAction action, std::uint32_t capacity) {
  XrBoundSourcesForActionEnumerateInfo info{XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
  info.action = action;
  // Room for four sources, so the capacity passed in must not be above 4. The array is handed over
  // even with capacity 0, where the runtime does not write to it.
  XrPath sources[4] = {};
  std::uint32_t count = 0;
  return xrEnumerateBoundSourcesForAction(session, &info, capacity, &count, sources);
}

// Asks for the localized name of an input source, made of the requested parts. With the default
// capacity of 0 it is a size query, so a refusal in such a row comes from the source, the flags or
// the session and not from a short buffer.
XrResult localizedName(XrSession session, XrPath source, XrInputSourceLocalizedNameFlags parts,
                       std::uint32_t capacity = 0) {
  XrInputSourceLocalizedNameGetInfo info{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
  info.sourcePath = source;
  info.whichComponents = parts;
  // The capacity passed in must stay within these 256 bytes, since the runtime is told the
  // capacity and not the size of the real buffer.
  char buffer[256] = {};
  std::uint32_t count = 0;
  return xrGetInputSourceLocalizedName(session, &info, capacity, &count, buffer);
}

// Applies a short vibration that is valid in itself, so a refusal is due to the session, the
// action, the path or the feedback type the row chose.
XrResult haptic(XrSession session, XrAction action, XrPath subactionPath,
                XrStructureType feedbackType = XR_TYPE_HAPTIC_VIBRATION) {
  XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
  info.action = action;
  info.subactionPath = subactionPath;
  XrHapticVibration vibration{feedbackType};
  // The special value for the shortest pulse the device can play. It keeps a call that does get
  // accepted brief, and with the unspecified frequency leaves the choice of frequency to the
  // runtime.
  vibration.duration = XR_MIN_HAPTIC_DURATION;
  vibration.frequency = XR_FREQUENCY_UNSPECIFIED;
  vibration.amplitude = 0.5f;
  // The command takes the base header, which shares its leading type and next members with the
  // vibration structure. The runtime tells from the type tag what follows, which is why a wrong
  // tag has to be refused.
  return xrApplyHapticFeedback(session, &info, reinterpret_cast<const XrHapticBaseHeader*>(&vibration));
}

// Stops the vibration of an action on one subaction path, or on all of its paths for XR_NULL_PATH.
// It carries no feedback structure, so its rows cover the action info, the action and the path.
XrResult stopHaptic(XrSession session, XrAction action, XrPath subactionPath) {
  XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
  info.action = action;
  info.subactionPath = subactionPath;
  return xrStopHapticFeedback(session, &info);
}

// The three name parts OpenXR defines, bits 1, 2 and 4, together 7. The next free bit, 8, is what
// the row about an undefined component uses.
constexpr XrInputSourceLocalizedNameFlags kAllParts = XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT |
                                                      XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT |
                                                      XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT;

}  // namespace

// Builds the action sets and runs the rows that depend on the session's early life, in a fixed
// order: creation, suggestions, the state before attaching, the attachment, and what is refused
// afterwards. Call it once, with the session running no further than unfocused and nothing
// attached yet; the last group expects XR_SESSION_NOT_FOCUSED.
void actionRows(App& app) {
  // Instance and session are copied into locals so that the row lambdas capture just these handles
  // by value. Where a lambda needs the App itself it names it by reference.
  const XrInstance instance = app.instance_;
  const XrSession session = app.session_;
  // A reference, so the handles assigned below land in app.actions for actionStateRows. A lambda
  // with [=] copies the object behind it, not the reference, so the handles have to be filled in
  // before a table is built; a later assignment would not reach the rows.
  Actions& a = app.actions;
  const XrPath left = app.path("/user/hand/left");
  a.gameplay = app.createActionSet("gameplay");
  // Made with both hands, and later bound on both. Having two sources is what makes a capacity of
  // 1 too small in the bound-sources row.
  a.select = app.createAction(a.gameplay, "select", XR_ACTION_TYPE_BOOLEAN_INPUT, {"/user/hand/left", "/user/hand/right"});
  // Made with the left hand alone, so the right hand is a real, supported path that this action
  // still has to refuse.
  a.squeeze = app.createAction(a.gameplay, "squeeze", XR_ACTION_TYPE_FLOAT_INPUT, {"/user/hand/left"});
  // Made without subaction paths on purpose: asking its state for the left hand must then answer
  // XR_ERROR_PATH_UNSUPPORTED.
  a.stick = app.createAction(a.gameplay, "stick", XR_ACTION_TYPE_VECTOR2F_INPUT);
  a.grip = app.createAction(a.gameplay, "grip", XR_ACTION_TYPE_POSE_INPUT, {"/user/hand/left", "/user/hand/right"});
  a.vibrate = app.createAction(a.gameplay, "vibrate", XR_ACTION_TYPE_VIBRATION_OUTPUT, {"/user/hand/left", "/user/hand/right"});
  // This set stays out of the attachment. Its actions are live and of the right type, so a row
  // that uses them fails for not being attached and for no other reason.
  a.unattached = app.createActionSet("unattached");
  a.lonely = app.createAction(a.unattached, "lonely", XR_ACTION_TYPE_BOOLEAN_INPUT);
  a.rumble = app.createAction(a.unattached, "rumble", XR_ACTION_TYPE_VIBRATION_OUTPUT);
  a.aim = app.createAction(a.unattached, "aim", XR_ACTION_TYPE_POSE_INPUT);
  // Made and destroyed at once. The stale handle is kept in app.actions so that the rows can pass
  // a handle that was real once, as distinct from one never made.
  a.destroyed = app.createAction(a.unattached, "gone", XR_ACTION_TYPE_BOOLEAN_INPUT);
  xrDestroyAction(a.destroyed);
  // Its name is used again by a row that expects success, which shows that destroying a set frees
  // both its name and its localized name.
  a.destroyedSet = app.createActionSet("gone_set");
  xrDestroyActionSet(a.destroyedSet);
  // A copy of the one handle most creation rows need. It also gives the attach row below something
  // to point its array at.
  const XrActionSet gameplay = a.gameplay;

  // A row gives the command, what is wrong, the expected result and the call; some add a sentence
  // on why that result is expected. The rows keep the rest of the call valid, with fresh names
  // that break no other rule, so that the answer can be traced to the one mistake. The
  // duplicate-name rows count on the sets and actions made above still being alive.
  runGroup("actions", {
      {"xrCreateActionSet", "empty name", XR_ERROR_NAME_INVALID, [=] { return createSet(instance, "", "Empty"); }},
      {"xrCreateActionSet", "empty localized name", XR_ERROR_LOCALIZED_NAME_INVALID,
       [=] { return createSet(instance, "unnamed", ""); }},
      {"xrCreateActionSet", "upper-case letters in the name", XR_ERROR_PATH_FORMAT_INVALID,
       [=] { return createSet(instance, "GamePlay", "Upper"); }},
      {"xrCreateActionSet", "a blank in the name", XR_ERROR_PATH_FORMAT_INVALID,
       [=] { return createSet(instance, "game play", "Blank"); }},
      {"xrCreateActionSet", "a slash in the name", XR_ERROR_PATH_FORMAT_INVALID,
       [=] { return createSet(instance, "game/play", "Slash"); }},
      {"xrCreateActionSet", "the name of an existing set", XR_ERROR_NAME_DUPLICATED,
       [=] { return createSet(instance, "gameplay", "Another gameplay"); }},
      {"xrCreateActionSet", "the localized name of an existing set", XR_ERROR_LOCALIZED_NAME_DUPLICATED,
       [=] { return createSet(instance, "another", "gameplay"); }},
      {"xrCreateActionSet", "the names of a destroyed set, free again", XR_SUCCESS,
       [=] { return createSet(instance, "gone_set", "gone_set"); }},
      {"xrCreateActionSet", "a name that fills its field with no terminator", XR_ERROR_NAME_INVALID,
       [=] { return createSet(instance, std::string(XR_MAX_ACTION_SET_NAME_SIZE, 'a'), "Long"); },
       "a name without its terminating NUL is an invalid name"},
      {"xrCreateActionSet", "create info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return createSet(instance, "typed", "Typed", XR_TYPE_ACTION_CREATE_INFO); }},
      {"xrCreateActionSet", "null create info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // A valid output pointer, so the missing create info is the one mistake. The call is
         // written out because createSet passes its own structure and cannot hand over null.
         XrActionSet set = XR_NULL_HANDLE;
         return xrCreateActionSet(instance, nullptr, &set);
       }},
      {"xrCreateActionSet", "null action set output", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The names are filled in properly, as an empty name would be a second mistake and could
         // be reported in place of the null output.
         XrActionSetCreateInfo info{XR_TYPE_ACTION_SET_CREATE_INFO};
         copyName(info.actionSetName, sizeof(info.actionSetName), "output");
         copyName(info.localizedActionSetName, sizeof(info.localizedActionSetName), "Output");
         return xrCreateActionSet(instance, &info, nullptr);
       }},
      {"xrCreateAction", "empty name", XR_ERROR_NAME_INVALID,
       [=] { return createAction(gameplay, {"", "Empty"}); }},
      {"xrCreateAction", "empty localized name", XR_ERROR_LOCALIZED_NAME_INVALID,
       [=] { return createAction(gameplay, {"unnamed", ""}); }},
      {"xrCreateAction", "upper-case letters in the name", XR_ERROR_PATH_FORMAT_INVALID,
       [=] { return createAction(gameplay, {"Select", "Upper"}); }},
      {"xrCreateAction", "a name that fills its field with no terminator", XR_ERROR_NAME_INVALID,
       [=] { return createAction(gameplay, {std::string(XR_MAX_ACTION_NAME_SIZE, 'a'), "Long"}); },
       "a name without its terminating NUL is an invalid name"},
      {"xrCreateAction", "the name of an action of the set", XR_ERROR_NAME_DUPLICATED,
       [=] { return createAction(gameplay, {"select", "Another select"}); }},
      {"xrCreateAction", "the localized name of an action of the set", XR_ERROR_LOCALIZED_NAME_DUPLICATED,
       [=] { return createAction(gameplay, {"another", "select"}); }},
      {"xrCreateAction", "a subaction path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return createAction(gameplay, {"never", "Never", XR_ACTION_TYPE_BOOLEAN_INPUT, {kNeverMadePath}}); }},
      {"xrCreateAction", "XR_NULL_PATH as a subaction path", XR_ERROR_PATH_INVALID,
       [=] { return createAction(gameplay, {"null_path", "Null path", XR_ACTION_TYPE_BOOLEAN_INPUT, {XR_NULL_PATH}}); }},
      {"xrCreateAction", "a subaction path below a top-level path", XR_ERROR_PATH_UNSUPPORTED,
       [=, &app] {
         // The path is made when the row runs, through the captured app. It is well formed and
         // known to the instance, so the expected answer is that it is unsupported, not that it is
         // invalid as for a path atom never made.
         return createAction(gameplay, {"deep", "Deep", XR_ACTION_TYPE_BOOLEAN_INPUT,
                                        {app.path("/user/hand/left/input")}});
       }},
      {"xrCreateAction", "subaction path /user/treadmill", XR_ERROR_PATH_UNSUPPORTED,
       [=, &app] {
         // Unlike the row before, this is a top-level path in form.
         return createAction(gameplay, {"walk", "Walk", XR_ACTION_TYPE_FLOAT_INPUT, {app.path("/user/treadmill")}});
       },
       "no simulated device serves /user/treadmill"},
      {"xrCreateAction", "the same subaction path twice", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return createAction(gameplay, {"twice", "Twice", XR_ACTION_TYPE_BOOLEAN_INPUT, {left, left}}); }},
      {"xrCreateAction", "action type 0, no action type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return createAction(gameplay, {"typeless", "Typeless", static_cast<XrActionType>(0)}); }},
      {"xrCreateAction", "action type 5, no action type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return createAction(gameplay, {"type_five", "Type five", static_cast<XrActionType>(5)}); }},
      {"xrCreateAction", "a subaction path count with no paths", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Filled by hand because createAction takes the count from its vector. Here the count is
         // 1 while subactionPaths keeps the null from the initialisation, which must be refused
         // before it is read.
         XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
         copyName(info.actionName, sizeof(info.actionName), "counted");
         copyName(info.localizedActionName, sizeof(info.localizedActionName), "Counted");
         info.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
         info.countSubactionPaths = 1;
         XrAction action = XR_NULL_HANDLE;
         return xrCreateAction(gameplay, &info, &action);
       }},
      {"xrCreateAction", "create info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Tagged as an action set's create info, with names and action type as a proper action
         // would have them. The runtime must go by the tag and not by the contents.
         XrActionCreateInfo info{XR_TYPE_ACTION_SET_CREATE_INFO};
         copyName(info.actionName, sizeof(info.actionName), "typed");
         copyName(info.localizedActionName, sizeof(info.localizedActionName), "Typed");
         info.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
         XrAction action = XR_NULL_HANDLE;
         return xrCreateAction(gameplay, &info, &action);
       }},
      {"xrCreateAction", "an action set handle never made", XR_ERROR_HANDLE_INVALID,
       [=] { return createAction(reinterpret_cast<XrActionSet>(kNeverMadeHandle), {"stray", "Stray"}); }},
      {"xrCreateAction", "a destroyed action set", XR_ERROR_HANDLE_INVALID,
       [=] { return createAction(a.destroyedSet, {"orphan", "Orphan"}); }},
      {"xrDestroyAction", "a destroyed action", XR_ERROR_HANDLE_INVALID, [=] { return xrDestroyAction(a.destroyed); }},
      {"xrDestroyAction", "XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID, [] { return xrDestroyAction(XR_NULL_HANDLE); }},
      {"xrDestroyActionSet", "a destroyed action set", XR_ERROR_HANDLE_INVALID,
       [=] { return xrDestroyActionSet(a.destroyedSet); }},
      {"xrDestroyActionSet", "XR_NULL_HANDLE", XR_ERROR_HANDLE_INVALID,
       [] { return xrDestroyActionSet(XR_NULL_HANDLE); }},
      {"xrCreateActionSet", "a name of dots only", XR_ERROR_PATH_FORMAT_INVALID,
       [=] { return createSet(instance, "..", "Dots"); }},
      {"xrCreateActionSet", "a '#' in the name", XR_ERROR_PATH_FORMAT_INVALID,
       [=] { return createSet(instance, "game#play", "Hash"); }},
      {"xrCreateActionSet", "a localized name that fills its field with no terminator",
       XR_ERROR_LOCALIZED_NAME_INVALID,
       [=] { return createSet(instance, "long_localized", std::string(XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE, 'a')); },
       "a localized name without its terminating NUL is an invalid localized name"},
      {"xrCreateAction", "a '#' in the name", XR_ERROR_PATH_FORMAT_INVALID,
       [=] { return createAction(gameplay, {"sel#ect", "Hash"}); }},
      {"xrCreateAction", "a slash in the name", XR_ERROR_PATH_FORMAT_INVALID,
       [=] { return createAction(gameplay, {"hand/select", "Slash"}); }},
      {"xrCreateAction", "a localized name that fills its field with no terminator", XR_ERROR_LOCALIZED_NAME_INVALID,
       [=] { return createAction(gameplay, {"long_localized", std::string(XR_MAX_LOCALIZED_ACTION_NAME_SIZE, 'a')}); },
       "a localized name without its terminating NUL is an invalid localized name"},
      {"xrCreateAction", "an interaction profile as a subaction path", XR_ERROR_PATH_UNSUPPORTED,
       [=, &app] {
         // A valid path that names a profile and not a user path, so it is expected to be
         // unsupported and not invalid.
         return createAction(gameplay, {"profiled", "Profiled", XR_ACTION_TYPE_BOOLEAN_INPUT, {app.path(kSimple)}});
       }},
      {"xrCreateAction", "/user as a subaction path", XR_ERROR_PATH_UNSUPPORTED,
       [=, &app] {
         // The parent of the top-level user paths is not one itself, so it is refused the same way
         // as a path that lies too deep.
         return createAction(gameplay, {"user", "User", XR_ACTION_TYPE_BOOLEAN_INPUT, {app.path("/user")}});
       }},
      {"xrCreateAction", "an action handle in place of the action set", XR_ERROR_HANDLE_INVALID,
       [=] { return createAction(reinterpret_cast<XrActionSet>(a.select), {"stray", "Stray"}); }},
      {"xrCreateAction", "null create info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         XrAction action = XR_NULL_HANDLE;
         return xrCreateAction(gameplay, nullptr, &action);
       }},
      {"xrCreateAction", "null action output", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Complete apart from the output, for the same reason as in the action set row: an unset
         // name or type 0 would be a mistake of its own.
         XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
         copyName(info.actionName, sizeof(info.actionName), "output");
         copyName(info.localizedActionName, sizeof(info.localizedActionName), "Output");
         info.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
         return xrCreateAction(gameplay, &info, nullptr);
       }},
      {"xrDestroyAction", "an action set handle", XR_ERROR_HANDLE_INVALID,
       [=] { return xrDestroyAction(reinterpret_cast<XrAction>(a.destroyedSet)); }},
  });

  // Needed by the binding rows, by the real suggestion and by the late suggestion after attaching,
  // so it is made once here.
  const XrPath simple = app.path(kSimple);
  const XrPath leftSelect = app.path("/user/hand/left/input/select/click");
  // These rows must run before anything is attached, because afterwards a suggestion is refused
  // with XR_ERROR_ACTIONSETS_ALREADY_ATTACHED whatever its arguments are. A binding that is
  // otherwise right, select on the left select button, serves as the valid part in most of them.
  runGroup("bindings", {
      {"xrSuggestInteractionProfileBindings", "a path that is no interaction profile (/user/hand/left)",
       XR_ERROR_PATH_UNSUPPORTED, [=] { return suggest(instance, left, {{a.select, leftSelect}}); }},
      {"xrSuggestInteractionProfileBindings", "a profile path without its device (/interaction_profiles/khr)",
       XR_ERROR_PATH_UNSUPPORTED,
       [=, &app] { return suggest(instance, app.path("/interaction_profiles/khr"), {{a.select, leftSelect}}); }},
      {"xrSuggestInteractionProfileBindings", "a profile path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return suggest(instance, kNeverMadePath, {{a.select, leftSelect}}); }},
      {"xrSuggestInteractionProfileBindings", "XR_NULL_PATH as the profile", XR_ERROR_PATH_INVALID,
       [=] { return suggest(instance, XR_NULL_PATH, {{a.select, leftSelect}}); }},
      {"xrSuggestInteractionProfileBindings", "a binding path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return suggest(instance, simple, {{a.select, kNeverMadePath}}); }},
      {"xrSuggestInteractionProfileBindings", "a binding path the profile lacks", XR_ERROR_PATH_UNSUPPORTED,
       [=, &app] { return suggest(instance, simple, {{a.squeeze, app.path("/user/hand/left/input/trigger/value")}}); }},
      {"xrSuggestInteractionProfileBindings", "a binding path under a top-level path the profile lacks",
       XR_ERROR_PATH_UNSUPPORTED,
       [=, &app] { return suggest(instance, simple, {{a.select, app.path("/user/head/input/select/click")}}); }},
      {"xrSuggestInteractionProfileBindings", "no binding", XR_ERROR_VALIDATION_FAILURE,
       [=] { return suggest(instance, simple, {}); }},
      {"xrSuggestInteractionProfileBindings", "a binding count with no binding array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // suggest takes the count from its vector, so the mismatch is made by hand: one binding
         // announced and a null array.
         XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
         info.interactionProfile = simple;
         info.countSuggestedBindings = 1;
         return xrSuggestInteractionProfileBindings(instance, &info);
       }},
      {"xrSuggestInteractionProfileBindings", "XR_NULL_HANDLE action", XR_ERROR_HANDLE_INVALID,
       [=] { return suggest(instance, simple, {{XR_NULL_HANDLE, leftSelect}}); }},
      {"xrSuggestInteractionProfileBindings", "a destroyed action", XR_ERROR_HANDLE_INVALID,
       [=] { return suggest(instance, simple, {{a.destroyed, leftSelect}}); }},
      {"xrSuggestInteractionProfileBindings", "suggested bindings of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The binding, profile and count are right, and just the tag belongs to another
         // structure. The binding is a local of the lambda and outlives the call.
         const XrActionSuggestedBinding binding{a.select, leftSelect};
         XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_STATE};
         info.interactionProfile = simple;
         info.countSuggestedBindings = 1;
         info.suggestedBindings = &binding;
         return xrSuggestInteractionProfileBindings(instance, &info);
       }},
      {"xrSuggestInteractionProfileBindings", "an action handle never made", XR_ERROR_HANDLE_INVALID,
       [=] { return suggest(instance, simple, {{kNeverMadeAction, leftSelect}}); }},
      {"xrSuggestInteractionProfileBindings", "an action set handle in place of an action", XR_ERROR_HANDLE_INVALID,
       [=] { return suggest(instance, simple, {{reinterpret_cast<XrAction>(gameplay), leftSelect}}); }},
      {"xrSuggestInteractionProfileBindings", "XR_NULL_PATH as a binding", XR_ERROR_PATH_INVALID,
       [=] { return suggest(instance, simple, {{a.select, XR_NULL_PATH}}); }},
      {"xrSuggestInteractionProfileBindings", "null suggested bindings", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrSuggestInteractionProfileBindings(instance, nullptr); }},
  });

  // The suggestion the session will really use, made after the refused ones and before attaching.
  // It also binds lonely and rumble, whose set is not attached, which is allowed since suggestions
  // are made per instance; their later refusals therefore do not come from a missing binding.
  // Squeeze and stick are left out, as the simple controller has no float or two-axis input.
  const XrResult suggested =
      suggest(instance, simple,
              {{a.select, leftSelect},
               {a.select, app.path("/user/hand/right/input/select/click")},
               {a.grip, app.path("/user/hand/left/input/grip/pose")},
               {a.grip, app.path("/user/hand/right/input/grip/pose")},
               {a.vibrate, app.path("/user/hand/left/output/haptic")},
               {a.vibrate, app.path("/user/hand/right/output/haptic")},
               {a.lonely, app.path("/user/hand/left/input/menu/click")},
               {a.rumble, app.path("/user/hand/right/output/haptic")}});
  // Checked apart from the tables because it is a step of the set-up: if it fails, the
  // bound-source rows later on have no sources to count.
  expect("suggest the simple controller", suggested == XR_SUCCESS, resultName(suggested));

  // The attach rows here must all be refused, since one wrongly accepted call would use up the
  // session's single attachment and make the real one below fail. The remaining rows ask for
  // states, syncing, profiles, sources, names and haptics with good arguments, so that the missing
  // attachment is the reason for the refusal.
  runGroup("attach", {
      {"xrAttachSessionActionSets", "no action set", XR_ERROR_VALIDATION_FAILURE, [=] { return attach(session, {}); }},
      {"xrAttachSessionActionSets", "XR_NULL_HANDLE action set", XR_ERROR_HANDLE_INVALID,
       [=] { return attach(session, {XR_NULL_HANDLE}); }},
      {"xrAttachSessionActionSets", "a destroyed action set", XR_ERROR_HANDLE_INVALID,
       [=] { return attach(session, {a.destroyedSet}); }},
      {"xrAttachSessionActionSets", "attach info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The count and the array are valid; the array points at the lambda's own copy of the
         // handle, which lives as long as the row.
         XrSessionActionSetsAttachInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
         info.countActionSets = 1;
         info.actionSets = &gameplay;
         return xrAttachSessionActionSets(session, &info);
       }},
      {"xrAttachSessionActionSets", "null attach info", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrAttachSessionActionSets(session, nullptr); }},
      {"xrAttachSessionActionSets", "an action set handle never made", XR_ERROR_HANDLE_INVALID,
       [=] { return attach(session, {reinterpret_cast<XrActionSet>(kNeverMadeHandle)}); }},
      {"xrAttachSessionActionSets", "an action handle in place of an action set", XR_ERROR_HANDLE_INVALID,
       [=] { return attach(session, {reinterpret_cast<XrActionSet>(a.select)}); }},
      {"xrAttachSessionActionSets", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [=] { return attach(reinterpret_cast<XrSession>(kNeverMadeHandle), {gameplay}); }},
      {"xrAttachSessionActionSets", "an action set count with no array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // attach cannot produce this, as its count follows the vector. The array pointer stays
         // null while the count says 1.
         XrSessionActionSetsAttachInfo info{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
         info.countActionSets = 1;
         return xrAttachSessionActionSets(session, &info);
       }},
      {"xrGetActionStateBoolean", "before any set is attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return getBoolean(session, a.select); }},
      {"xrGetActionStatePose", "before any set is attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return getPose(session, a.grip); }},
      {"xrSyncActions", "before any set is attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return sync(session, gameplay); }},
      {"xrGetCurrentInteractionProfile", "before any set is attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return currentProfile(session, left); }},
      {"xrEnumerateBoundSourcesForAction", "before any set is attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return boundSources(session, a.select, 0); }},
      {"xrGetInputSourceLocalizedName", "before any set is attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return localizedName(session, leftSelect, kAllParts); }},
      {"xrApplyHapticFeedback", "before any set is attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return haptic(session, a.vibrate, left); }},
  });

  // Attaches gameplay and leaves the other live set out, which is what the "not attached" rows of
  // actionStateRows depend on. From here on the set can take no new actions and the bindings are
  // fixed.
  const XrResult attached = attach(session, {gameplay});
  expect("attach the gameplay set", attached == XR_SUCCESS, resultName(attached));

  // These rows follow the attachment and still run before the session is focused. The last two
  // expect XR_SESSION_NOT_FOCUSED, a success code: the arguments are accepted, but there is no
  // input to read and nothing is played. The second attachment uses a live set that was not
  // attached, so the repeated call is the one mistake.
  runGroup("attach", {
      {"xrAttachSessionActionSets", "a second time", XR_ERROR_ACTIONSETS_ALREADY_ATTACHED,
       [=] { return attach(session, {a.unattached}); }},
      {"xrSuggestInteractionProfileBindings", "after the set is attached", XR_ERROR_ACTIONSETS_ALREADY_ATTACHED,
       [=] { return suggest(instance, simple, {{a.select, leftSelect}}); }},
      {"xrCreateAction", "in an attached set", XR_ERROR_ACTIONSETS_ALREADY_ATTACHED,
       [=] { return createAction(gameplay, {"late", "Late"}); }},
      {"xrSyncActions", "before the session is focused", XR_SESSION_NOT_FOCUSED,
       [=] { return sync(session, gameplay); }},
      {"xrApplyHapticFeedback", "before the session is focused", XR_SESSION_NOT_FOCUSED,
       [=] { return haptic(session, a.vibrate, left); }},
  });
}

// Runs the rows that need input to be flowing: syncing, states, current profile, bound sources,
// localized names and haptics. It relies on actionRows having filled app.actions and attached the
// gameplay set, and on the session having reached focus since then.
void actionStateRows(App& app) {
  const XrSession session = app.session_;
  const Actions& a = app.actions;
  const XrPath left = app.path("/user/hand/left");
  // Supported by the runtime but not by the squeeze action, which was made for the left hand
  // alone.
  const XrPath right = app.path("/user/hand/right");
  // A genuine top-level path that no action of the gameplay set was made with. It therefore gets
  // past the check that the path exists and is refused as unsupported.
  const XrPath head = app.path("/user/head");
  const XrPath leftSelect = app.path("/user/hand/left/input/select/click");
  // A first valid sync, which also proves that the session is focused: without focus the answer
  // would be XR_SESSION_NOT_FOCUSED, which is no error but does not equal XR_SUCCESS either.
  const XrResult synced = sync(session, a.gameplay);
  expect("sync the gameplay set while focused", synced == XR_SUCCESS, resultName(synced));

  // Wrong syncs of a session where a right one has just succeeded. The rows separate a live set
  // that is not attached from handles that name no live set, and the last one confirms that
  // XR_NULL_PATH is a valid choice and not a missing path.
  runGroup("sync", {
      {"xrSyncActions", "an action set not attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return sync(session, a.unattached); }},
      {"xrSyncActions", "XR_NULL_HANDLE action set", XR_ERROR_HANDLE_INVALID,
       [=] { return sync(session, XR_NULL_HANDLE); }},
      {"xrSyncActions", "a destroyed action set", XR_ERROR_HANDLE_INVALID,
       [=] { return sync(session, a.destroyedSet); }},
      {"xrSyncActions", "a subaction path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return sync(session, a.gameplay, kNeverMadePath); }},
      {"xrSyncActions", "a subaction path no action of the set was made with", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return sync(session, a.gameplay, head); }},
      {"xrSyncActions", "an active-set count with no array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // sync passes one real entry, so the null array with a count of 1 is set up by hand.
         XrActionsSyncInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
         info.countActiveActionSets = 1;
         return xrSyncActions(session, &info);
       }},
      {"xrSyncActions", "sync info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The active set is valid; the tag is that of the attach info, a structure which also
         // holds a count and an array.
         const XrActiveActionSet active{a.gameplay, XR_NULL_PATH};
         XrActionsSyncInfo info{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
         info.countActiveActionSets = 1;
         info.activeActionSets = &active;
         return xrSyncActions(session, &info);
       }},
      {"xrSyncActions", "null sync info", XR_ERROR_VALIDATION_FAILURE, [=] { return xrSyncActions(session, nullptr); }},
      {"xrSyncActions", "an action set handle never made", XR_ERROR_HANDLE_INVALID,
       [=] { return sync(session, reinterpret_cast<XrActionSet>(kNeverMadeHandle)); }},
      {"xrSyncActions", "an action handle in place of an action set", XR_ERROR_HANDLE_INVALID,
       [=] { return sync(session, reinterpret_cast<XrActionSet>(a.select)); }},
      {"xrSyncActions", "XR_NULL_PATH is every subaction path", XR_SUCCESS,
       [=] { return sync(session, a.gameplay, XR_NULL_PATH); }},
  });

  // The same mistakes are put to the different getters: wrong action type, unattached set, unknown
  // path, a path the action lacks, dead handles and bad structures. A path atom that was never
  // made is invalid, while a real path that does not fit the action is unsupported, and the rows
  // keep the two results apart.
  runGroup("states", {
      {"xrGetActionStateBoolean", "a float action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return getBoolean(session, a.squeeze); }},
      {"xrGetActionStateBoolean", "an action of a set not attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return getBoolean(session, a.lonely); }},
      {"xrGetActionStateBoolean", "a subaction path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return getBoolean(session, a.select, kNeverMadePath); }},
      {"xrGetActionStateBoolean", "a subaction path the action was not made with", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return getBoolean(session, a.select, head); }},
      {"xrGetActionStateBoolean", "an action handle never made", XR_ERROR_HANDLE_INVALID,
       [=] { return getBoolean(session, kNeverMadeAction); }},
      {"xrGetActionStateBoolean", "a destroyed action", XR_ERROR_HANDLE_INVALID,
       [=] { return getBoolean(session, a.destroyed); }},
      {"xrGetActionStateBoolean", "XR_NULL_HANDLE action", XR_ERROR_HANDLE_INVALID,
       [=] { return getBoolean(session, XR_NULL_HANDLE); }},
      {"xrGetActionStateBoolean", "state of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Calls getState directly, because getBoolean fixes the label. The memory is a real
         // boolean state, just tagged as a float one.
         return getState(xrGetActionStateBoolean, session, a.select, XR_NULL_PATH, XR_TYPE_ACTION_STATE_FLOAT);
       }},
      {"xrGetActionStateBoolean", "get info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The opposite case: the state is labelled correctly and the get info is not. The haptic
         // action info has the same kind of members, so the tag is what gives the mistake away.
         return getState(xrGetActionStateBoolean, session, a.select, XR_NULL_PATH, XR_TYPE_ACTION_STATE_BOOLEAN,
                         XR_TYPE_HAPTIC_ACTION_INFO);
       }},
      {"xrGetActionStateBoolean", "null state", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Written out because getState passes a state of its own. The action is attached and
         // boolean, which leaves the null output as the one mistake.
         XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = a.select;
         return xrGetActionStateBoolean(session, &info, nullptr);
       }},
      {"xrGetActionStateFloat", "a boolean action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return getFloat(session, a.select); }},
      {"xrGetActionStateFloat", "a subaction path the action was not made with", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return getFloat(session, a.squeeze, right); }},
      {"xrGetActionStateFloat", "a subaction path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return getFloat(session, a.squeeze, kNeverMadePath); }},
      {"xrGetActionStateVector2f", "a pose action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return getVector(session, a.grip); }},
      {"xrGetActionStateVector2f", "a subaction path for an action made without any", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return getVector(session, a.stick, left); }},
      {"xrGetActionStatePose", "a boolean action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return getPose(session, a.select); }},
      {"xrGetActionStatePose", "a vibration output action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return getPose(session, a.vibrate); }},
      {"xrGetActionStatePose", "a subaction path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return getPose(session, a.grip, kNeverMadePath); }},
      {"xrGetActionStatePose", "a subaction path the action was not made with", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return getPose(session, a.grip, head); }},
      {"xrGetActionStatePose", "a destroyed action", XR_ERROR_HANDLE_INVALID,
       [=] { return getPose(session, a.destroyed); }},
      {"xrGetCurrentInteractionProfile", "a path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return currentProfile(session, kNeverMadePath); }},
      {"xrGetCurrentInteractionProfile", "XR_NULL_PATH", XR_ERROR_PATH_INVALID,
       [=] { return currentProfile(session, XR_NULL_PATH); }},
      {"xrGetCurrentInteractionProfile", "a path below a top-level path", XR_ERROR_PATH_UNSUPPORTED,
       [=, &app] { return currentProfile(session, app.path("/user/hand/left/input")); }},
      {"xrGetCurrentInteractionProfile", "a path that is no user path", XR_ERROR_PATH_UNSUPPORTED,
       [=, &app] { return currentProfile(session, app.path("/interaction_profiles/khr/simple_controller")); }},
      {"xrGetCurrentInteractionProfile", "profile state of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The path is valid and the tag is not, so the runtime has to check the output structure
         // before it writes to it.
         XrInteractionProfileState state{XR_TYPE_ACTION_STATE_BOOLEAN};
         return xrGetCurrentInteractionProfile(session, left, &state);
       }},
      {"xrEnumerateBoundSourcesForAction", "an action of a set not attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return boundSources(session, a.lonely, 0); }},
      {"xrEnumerateBoundSourcesForAction", "a destroyed action", XR_ERROR_HANDLE_INVALID,
       [=] { return boundSources(session, a.destroyed, 0); }},
      {"xrEnumerateBoundSourcesForAction", "capacity 1 for two sources", XR_ERROR_SIZE_INSUFFICIENT,
       [=] { return boundSources(session, a.select, 1); }},
      {"xrEnumerateBoundSourcesForAction", "enumerate info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Capacity 0 with a null array is a valid size query, so the tag is the one thing wrong
         // here.
         XrBoundSourcesForActionEnumerateInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = a.select;
         std::uint32_t count = 0;
         return xrEnumerateBoundSourcesForAction(session, &info, 0, &count, nullptr);
       }},
      {"xrEnumerateBoundSourcesForAction", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Even a size query needs somewhere to put the count, so a null count pointer is refused
         // although the capacity is 0.
         XrBoundSourcesForActionEnumerateInfo info{XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
         info.action = a.select;
         return xrEnumerateBoundSourcesForAction(session, &info, 0, nullptr, nullptr);
       }},
      {"xrGetInputSourceLocalizedName", "no component asked for", XR_ERROR_VALIDATION_FAILURE,
       [=] { return localizedName(session, leftSelect, 0); }},
      {"xrGetInputSourceLocalizedName", "a component bit no flag has", XR_ERROR_VALIDATION_FAILURE,
       [=] { return localizedName(session, leftSelect, 8); }},
      {"xrGetInputSourceLocalizedName", "a source path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return localizedName(session, kNeverMadePath, kAllParts); }},
      {"xrGetInputSourceLocalizedName", "capacity 1 for a longer name", XR_ERROR_SIZE_INSUFFICIENT,
       [=] { return localizedName(session, leftSelect, kAllParts, 1); }},
      {"xrGetInputSourceLocalizedName", "a capacity of the name's length, without its terminator",
       XR_ERROR_SIZE_INSUFFICIENT,
       [=] {
         // A boundary case in two calls. The count answered includes the terminating NUL, so for a
         // name of 10 characters the first call gives 11 and the second offers 10: enough for the
         // letters but not for the terminator, and that must be refused and not cut short.
         XrInputSourceLocalizedNameGetInfo info{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
         info.sourcePath = leftSelect;
         info.whichComponents = kAllParts;
         std::uint32_t needed = 0;
         xrGetInputSourceLocalizedName(session, &info, 0, &needed, nullptr);
         // Has the full size although the call is told one less, so a runtime that writes the
         // whole name anyway stays inside the buffer and the row just reports the wrong result.
         std::vector<char> buffer(needed);
         std::uint32_t count = 0;
         return xrGetInputSourceLocalizedName(session, &info, needed - 1, &count, buffer.data());
       }},
      {"xrGetInputSourceLocalizedName", "get info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // A size query with a valid source and flags, so the structure's tag is the one mistake.
         XrInputSourceLocalizedNameGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.sourcePath = leftSelect;
         info.whichComponents = kAllParts;
         std::uint32_t count = 0;
         return xrGetInputSourceLocalizedName(session, &info, 0, &count, nullptr);
       }},
      {"xrGetActionStateBoolean", "a vibration output action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return getBoolean(session, a.vibrate); }},
      {"xrGetActionStateBoolean", "an action set handle in place of the action", XR_ERROR_HANDLE_INVALID,
       [=] { return getBoolean(session, reinterpret_cast<XrAction>(a.gameplay)); }},
      {"xrGetActionStateFloat", "a destroyed action", XR_ERROR_HANDLE_INVALID,
       [=] { return getFloat(session, a.destroyed); }},
      {"xrGetActionStateFloat", "a vector2f action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return getFloat(session, a.stick); }},
      {"xrGetActionStateFloat", "null state", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Uses squeeze, a float action of the attached set, so that no type mismatch hides the
         // null state.
         XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = a.squeeze;
         return xrGetActionStateFloat(session, &info, nullptr);
       }},
      {"xrGetActionStateVector2f", "a float action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return getVector(session, a.squeeze); }},
      {"xrGetActionStateVector2f", "an action of a set not attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return getVector(session, a.lonely); }},
      {"xrGetActionStatePose", "a float action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return getPose(session, a.squeeze); }},
      {"xrGetActionStatePose", "null get info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The output is a properly tagged state, leaving the null get info as the one mistake.
         XrActionStatePose state{XR_TYPE_ACTION_STATE_POSE};
         return xrGetActionStatePose(session, nullptr, &state);
       }},
      {"xrGetCurrentInteractionProfile", "/user/gamepad, a top-level path no device is on", XR_SUCCESS,
       [=, &app] { return currentProfile(session, app.path("/user/gamepad")); }},
      {"xrGetCurrentInteractionProfile", "null profile state", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrGetCurrentInteractionProfile(session, left, nullptr); }},
      {"xrEnumerateBoundSourcesForAction", "an action handle never made", XR_ERROR_HANDLE_INVALID,
       [=] { return boundSources(session, kNeverMadeAction, 0); }},
      {"xrEnumerateBoundSourcesForAction", "null enumerate info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // A valid count output and capacity 0, so the refusal has to come from the null enumerate
         // info.
         std::uint32_t count = 0;
         return xrEnumerateBoundSourcesForAction(session, nullptr, 0, &count, nullptr);
       }},
      {"xrEnumerateBoundSourcesForAction", "a capacity with no array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The select action has two sources, so a capacity of 4 would be enough. What is wrong is
         // announcing room for four paths and giving no array, whereas a null array with capacity
         // 0 would be a valid size query.
         XrBoundSourcesForActionEnumerateInfo info{XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
         info.action = a.select;
         std::uint32_t count = 0;
         return xrEnumerateBoundSourcesForAction(session, &info, 4, &count, nullptr);
       }},
      {"xrGetInputSourceLocalizedName", "XR_NULL_PATH as the source", XR_ERROR_PATH_INVALID,
       [=] { return localizedName(session, XR_NULL_PATH, kAllParts); }},
      {"xrGetInputSourceLocalizedName", "null get info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         std::uint32_t count = 0;
         return xrGetInputSourceLocalizedName(session, nullptr, 0, &count, nullptr);
       }},
      {"xrGetInputSourceLocalizedName", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // As with the bound sources, a size query with nowhere to write the size must be refused.
         XrInputSourceLocalizedNameGetInfo info{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
         info.sourcePath = leftSelect;
         info.whichComponents = kAllParts;
         return xrGetInputSourceLocalizedName(session, &info, 0, nullptr, nullptr);
       }},
      {"xrGetInputSourceLocalizedName", "a capacity with no buffer", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // A capacity above 0 promises a buffer. The same call with capacity 0 would be valid, so
         // the 64 is what makes the null pointer a mistake.
         XrInputSourceLocalizedNameGetInfo info{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
         info.sourcePath = leftSelect;
         info.whichComponents = kAllParts;
         std::uint32_t count = 0;
         return xrGetInputSourceLocalizedName(session, &info, 64, &count, nullptr);
       }},
  });

  // Apply and stop are given the same kinds of mistakes, as both find their target through an
  // action info with an action and a subaction path. The session is focused by now, so a wrong
  // call cannot pass with XR_SESSION_NOT_FOCUSED.
  runGroup("haptics", {
      {"xrApplyHapticFeedback", "a boolean action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return haptic(session, a.select, left); }},
      {"xrApplyHapticFeedback", "an action of a set not attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return haptic(session, a.rumble, XR_NULL_PATH); }},
      {"xrApplyHapticFeedback", "a subaction path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return haptic(session, a.vibrate, kNeverMadePath); }},
      {"xrApplyHapticFeedback", "a subaction path the action was not made with", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return haptic(session, a.vibrate, head); }},
      {"xrApplyHapticFeedback", "haptic feedback of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return haptic(session, a.vibrate, left, XR_TYPE_HAPTIC_ACTION_INFO); }},
      {"xrApplyHapticFeedback", "null haptic feedback", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // A live vibration action with XR_NULL_PATH, meaning all of its paths, so that the null
         // feedback is the one mistake. The helper haptic passes a vibration of its own and cannot
         // express this.
         XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
         info.action = a.vibrate;
         return xrApplyHapticFeedback(session, &info, nullptr);
       }},
      {"xrApplyHapticFeedback", "a destroyed action", XR_ERROR_HANDLE_INVALID,
       [=] { return haptic(session, a.destroyed, XR_NULL_PATH); }},
      {"xrStopHapticFeedback", "a boolean action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return stopHaptic(session, a.select, left); }},
      {"xrStopHapticFeedback", "a subaction path atom never made", XR_ERROR_PATH_INVALID,
       [=] { return stopHaptic(session, a.vibrate, kNeverMadePath); }},
      {"xrStopHapticFeedback", "a subaction path the action was not made with", XR_ERROR_PATH_UNSUPPORTED,
       [=] { return stopHaptic(session, a.vibrate, head); }},
      {"xrStopHapticFeedback", "an action of a set not attached", XR_ERROR_ACTIONSET_NOT_ATTACHED,
       [=] { return stopHaptic(session, a.rumble, XR_NULL_PATH); }},
      {"xrStopHapticFeedback", "haptic action info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The action is right and the structure is labelled as a get info, which also carries an
         // action and a subaction path. The tag has to be checked before those members are used.
         XrHapticActionInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = a.vibrate;
         return xrStopHapticFeedback(session, &info);
       }},
      {"xrApplyHapticFeedback", "a pose action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return haptic(session, a.grip, left); }},
      {"xrApplyHapticFeedback", "a float action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return haptic(session, a.squeeze, left); }},
      {"xrApplyHapticFeedback", "an action handle never made", XR_ERROR_HANDLE_INVALID,
       [=] { return haptic(session, kNeverMadeAction, XR_NULL_PATH); }},
      {"xrApplyHapticFeedback", "null haptic action info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The frequency and amplitude stay 0 from the initialisation, an unspecified frequency
         // and silence, both within their ranges. The feedback is thus valid and the null action
         // info is what must be refused.
         XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
         vibration.duration = XR_MIN_HAPTIC_DURATION;
         return xrApplyHapticFeedback(session, nullptr, reinterpret_cast<const XrHapticBaseHeader*>(&vibration));
       }},
      {"xrApplyHapticFeedback", "haptic action info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Here the action info carries the wrong tag and the feedback the right one, the reverse
         // of the row that goes through haptic with a mislabelled feedback.
         XrHapticActionInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = a.vibrate;
         XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
         vibration.duration = XR_MIN_HAPTIC_DURATION;
         return xrApplyHapticFeedback(session, &info, reinterpret_cast<const XrHapticBaseHeader*>(&vibration));
       }},
      {"xrStopHapticFeedback", "a destroyed action", XR_ERROR_HANDLE_INVALID,
       [=] { return stopHaptic(session, a.destroyed, XR_NULL_PATH); }},
      {"xrStopHapticFeedback", "a pose action", XR_ERROR_ACTION_TYPE_MISMATCH,
       [=] { return stopHaptic(session, a.grip, left); }},
      {"xrStopHapticFeedback", "null haptic action info", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrStopHapticFeedback(session, nullptr); }},
  });
}

}  // namespace tessaly::wrong_calls
