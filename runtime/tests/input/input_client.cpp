// An OpenXR application of ours that runs tables of input cases through the
// OpenXR loader against whatever runtime XR_RUNTIME_JSON names. Each case prints
// "case <name>: <result> ok" or "... FAILED (expected <code>)"; the exit status is
// the number of failed cases.
//
//   tessaly_input_client actions   action sets, actions and suggested bindings
//   tessaly_input_client system    extensions, system name and render-model support (of two instances)
//   tessaly_input_client palmo     a Vulkan session, focused, on the Palmo controllers
//   tessaly_input_client simple    a Vulkan session, focused, on the Khronos simple controller
#include "input_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace tessaly::input_client {

// Feeds tables of good and bad arguments to a runtime through the public OpenXR calls and compares
// each result code with the expected one. The first program argument picks one mode per run; the
// two modes without a session are written out here, and the session modes are called by name.
// Every mode returns its result to main as the exit status, and the checks share one failure
// counter. The action mode works in a fixed order, since sets, actions and suggested bindings each
// need the handles made by the step before.
const char kApplicationName[] = "tessaly-input-client";

namespace {

// No session is created here, which keeps the order simple: OpenXR refuses new suggested bindings
// once action sets are attached to a session, and that never happens in this mode. The handles
// kept from the first two tables feed the third and the destruction checks at the end.
int runActions() {
  XrInstance instance = createInstance({});
  // Nothing below can run without an instance, so the mode ends at once with a nonzero status.
  if (instance == XR_NULL_HANDLE) {
    return 1;
  }

  // Action sets: name, localized name, expected result; created in order.
  struct SetCase {
    const char* what;
    // A std::string rather than a literal, because the last row builds its name at run time.
    std::string name;
    std::string localizedName;
    XrResult expected;
  };
  // The rows share one instance and depend on their order: the duplicate cases need "gameplay" and
  // "Gameplay" from the first row to exist already. When both names are taken, the result must
  // speak of the name and not of the localized name. The last row is as long as the field itself,
  // so copyName() leaves no terminator and the name must be refused.
  const SetCase setCases[] = {
      {"set accepted", "gameplay", "Gameplay", XR_SUCCESS},
      {"set with empty name", "", "Empty", XR_ERROR_NAME_INVALID},
      {"set with empty localized name", "empty_loc", "", XR_ERROR_LOCALIZED_NAME_INVALID},
      {"set with upper case", "Gameplay2", "Gameplay 2", XR_ERROR_PATH_FORMAT_INVALID},
      {"set with a blank", "game play", "Game play", XR_ERROR_PATH_FORMAT_INVALID},
      {"set with a slash", "game/play", "Game/play", XR_ERROR_PATH_FORMAT_INVALID},
      {"set with a duplicate name", "gameplay", "Other", XR_ERROR_NAME_DUPLICATED},
      {"set with both names duplicate", "gameplay", "Gameplay", XR_ERROR_NAME_DUPLICATED},
      {"set with a duplicate localized name", "other", "Gameplay", XR_ERROR_LOCALIZED_NAME_DUPLICATED},
      {"set with digits, dash, underscore, dot", "menu-2_b.c", "Menu", XR_SUCCESS},
      {"set whose name fills its field", std::string(XR_MAX_ACTION_SET_NAME_SIZE, 'a'), "Long", XR_ERROR_NAME_INVALID},
  };
  XrActionSet gameplay = XR_NULL_HANDLE;
  XrActionSet menu = XR_NULL_HANDLE;
  for (const SetCase& c : setCases) {
    XrActionSetCreateInfo info{XR_TYPE_ACTION_SET_CREATE_INFO};
    copyName(info.actionSetName, sizeof(info.actionSetName), c.name);
    copyName(info.localizedActionSetName, sizeof(info.localizedActionSetName), c.localizedName);
    // Reset for each row, so a handle left over from an earlier row can't be mistaken for a new
    // one.
    XrActionSet set = XR_NULL_HANDLE;
    check(c.what, xrCreateActionSet(instance, &info, &set), c.expected);
    // The first set created becomes gameplay and a later one becomes menu. Two rows are meant to
    // succeed, the first and "menu-2_b.c"; another accepted row placed after them would take over
    // menu.
    if (set != XR_NULL_HANDLE && gameplay == XR_NULL_HANDLE) {
      gameplay = set;
    } else if (set != XR_NULL_HANDLE) {
      menu = set;
    }
  }
  check("set without create info", xrCreateActionSet(instance, nullptr, &menu), XR_ERROR_VALIDATION_FAILURE);

  const XrPath left = toPath(instance, "/user/hand/left");
  const XrPath right = toPath(instance, "/user/hand/right");
  const XrPath treadmill = toPath(instance, "/user/treadmill");
  const XrPath leftInput = toPath(instance, "/user/hand/left/input");
  struct ActionCase {
    const char* what;
    // Points at gameplay or menu; the handle is read when the row runs.
    XrActionSet* set;
    const char* name;
    const char* localizedName;
    XrActionType type;
    std::vector<XrPath> subactionPaths;
    XrResult expected;
  };
  // Row positions matter: the code below picks its actions by index 0, 9, 10 and 11, so a row
  // inserted before those shifts them, while one added at the end does not. The name "grab" is
  // refused in three rows, for an empty localized name, a repeated hand and a path below a
  // top-level one, and then accepted at index 9. A refused action must therefore not reserve its
  // name. The last row repeats "select" in the other set, since names have to be unique within a
  // set only.
  const ActionCase actionCases[] = {
      {"action accepted", &gameplay, "select", "Select", XR_ACTION_TYPE_BOOLEAN_INPUT, {}, XR_SUCCESS},
      {"action with a duplicate name", &gameplay, "select", "Another", XR_ACTION_TYPE_FLOAT_INPUT, {},
       XR_ERROR_NAME_DUPLICATED},
      {"action with a duplicate localized name", &gameplay, "pick", "Select", XR_ACTION_TYPE_BOOLEAN_INPUT, {},
       XR_ERROR_LOCALIZED_NAME_DUPLICATED},
      {"action with upper case", &gameplay, "Grab", "Grab", XR_ACTION_TYPE_FLOAT_INPUT, {}, XR_ERROR_PATH_FORMAT_INVALID},
      {"action with an empty name", &gameplay, "", "Grab", XR_ACTION_TYPE_FLOAT_INPUT, {}, XR_ERROR_NAME_INVALID},
      {"action with an empty localized name", &gameplay, "grab", "", XR_ACTION_TYPE_FLOAT_INPUT, {},
       XR_ERROR_LOCALIZED_NAME_INVALID},
      {"action with the left hand twice", &gameplay, "grab", "Grab", XR_ACTION_TYPE_FLOAT_INPUT, {left, left},
       XR_ERROR_PATH_UNSUPPORTED},
      {"action for the treadmill", &gameplay, "walk", "Walk", XR_ACTION_TYPE_VECTOR2F_INPUT, {treadmill},
       XR_ERROR_PATH_UNSUPPORTED},
      {"action below a top-level path", &gameplay, "grab", "Grab", XR_ACTION_TYPE_FLOAT_INPUT, {leftInput},
       XR_ERROR_PATH_UNSUPPORTED},
      {"action for both hands", &gameplay, "grab", "Grab", XR_ACTION_TYPE_FLOAT_INPUT, {left, right}, XR_SUCCESS},
      {"pose action for both hands", &gameplay, "hand_pose", "Hand pose", XR_ACTION_TYPE_POSE_INPUT, {left, right},
       XR_SUCCESS},
      {"vibration for both hands", &gameplay, "vibrate", "Vibrate", XR_ACTION_TYPE_VIBRATION_OUTPUT, {left, right},
       XR_SUCCESS},
      {"same name in another set", &menu, "select", "Select", XR_ACTION_TYPE_BOOLEAN_INPUT, {}, XR_SUCCESS},
  };
  std::vector<XrAction> actions;
  for (const ActionCase& c : actionCases) {
    XrActionCreateInfo info{XR_TYPE_ACTION_CREATE_INFO};
    copyName(info.actionName, sizeof(info.actionName), c.name);
    copyName(info.localizedActionName, sizeof(info.localizedActionName), c.localizedName);
    info.actionType = c.type;
    // A row without subaction paths passes a count of 0, which makes an action that isn't split by
    // hand.
    info.countSubactionPaths = static_cast<std::uint32_t>(c.subactionPaths.size());
    info.subactionPaths = c.subactionPaths.data();
    XrAction action = XR_NULL_HANDLE;
    check(c.what, xrCreateAction(*c.set, &info, &action), c.expected);
    // Stored even when the call failed and the handle is null, so that an action's index equals
    // its row number.
    actions.push_back(action);
  }
  XrActionCreateInfo nullSetInfo{XR_TYPE_ACTION_CREATE_INFO};
  XrAction unused = XR_NULL_HANDLE;
  // The info holds nothing but its type, so its names are empty too; the null set has to be
  // reported ahead of them.
  check("action in a null set", xrCreateAction(XR_NULL_HANDLE, &nullSetInfo, &unused), XR_ERROR_HANDLE_INVALID);
  // Indexes into the action table: row 0 is the boolean, row 9 the float, row 10 the pose and row
  // 11 the vibration for both hands.
  const XrAction select = actions[0];
  const XrAction grab = actions[9];
  const XrAction handPose = actions[10];
  const XrAction vibrate = actions[11];

  // Suggested bindings, as applications make them for every standard profile.
  struct Binding {
    XrAction action;
    const char* path;
  };
  struct SuggestCase {
    const char* what;
    const char* profile;
    std::vector<Binding> bindings;
    XrResult expected;
  };
  // Some paths stop short of the component, such as ".../input/select" or ".../input/squeeze", and
  // the runtime has to complete them; the float action is also bound to a click. A well-formed
  // profile of any other vendor is accepted even when nothing simulates it, whereas an unknown one
  // under "khr" is refused, as are a path without a controller name and a user path. In the last
  // row one null action fails the whole call, although the binding before it is good.
  const std::vector<SuggestCase> suggestCases = {
      {"Khronos simple controller", "/interaction_profiles/khr/simple_controller",
       {{select, "/user/hand/left/input/select"}, {grab, "/user/hand/left/input/select/click"},
        {grab, "/user/hand/right/input/select/click"}, {handPose, "/user/hand/left/input/grip/pose"},
        {handPose, "/user/hand/right/input/grip/pose"}, {select, "/user/hand/right/input/menu/click"},
        {vibrate, "/user/hand/left/output/haptic"}, {vibrate, "/user/hand/right/output/haptic"}},
       XR_SUCCESS},
      {"Palmo controller", "/interaction_profiles/ombrix/palmo_controller",
       {{grab, "/user/hand/left/input/squeeze/value"}, {grab, "/user/hand/right/input/squeeze"},
        {handPose, "/user/hand/left/input/grip/pose"}, {handPose, "/user/hand/right/input/aim"},
        {select, "/user/hand/left/input/menu/click"}, {vibrate, "/user/hand/right/output/haptic"}},
       XR_SUCCESS},
      {"Oculus Touch, not simulated", "/interaction_profiles/oculus/touch_controller",
       {{grab, "/user/hand/left/input/squeeze/value"}, {handPose, "/user/hand/left/input/grip/pose"},
        {select, "/user/hand/left/input/menu/click"}, {vibrate, "/user/hand/left/output/haptic"}},
       XR_SUCCESS},
      {"HTC Vive, listed only", "/interaction_profiles/htc/vive_controller",
       {{grab, "/user/hand/left/input/trigger/click"}, {handPose, "/user/hand/left/input/grip/pose"},
        {vibrate, "/user/hand/right/output/haptic"}},
       XR_SUCCESS},
      {"Valve Index, listed only", "/interaction_profiles/valve/index_controller",
       {{grab, "/user/hand/left/input/squeeze/force"}, {select, "/user/hand/left/input/b/click"}},
       XR_SUCCESS},
      {"Microsoft motion controller, listed only", "/interaction_profiles/microsoft/motion_controller",
       {{grab, "/user/hand/right/input/squeeze/click"}, {handPose, "/user/hand/right/input/aim/pose"}},
       XR_SUCCESS},
      {"another vendor's profile, not simulated", "/interaction_profiles/acme/widget_controller",
       {{grab, "/user/hand/left/input/squeeze/value"}, {select, "/user/hand/left/input/menu/click"}}, XR_SUCCESS},
      {"a Khronos profile the standard does not define", "/interaction_profiles/khr/another_controller",
       {{select, "/user/hand/left/input/select/click"}}, XR_ERROR_PATH_UNSUPPORTED},
      {"malformed profile path", "/interaction_profiles/khr",
       {{select, "/user/hand/left/input/select/click"}}, XR_ERROR_PATH_UNSUPPORTED},
      {"a user path as profile", "/user/hand/left", {{select, "/user/hand/left/input/select/click"}},
       XR_ERROR_PATH_UNSUPPORTED},
      {"an input the profile lacks", "/interaction_profiles/khr/simple_controller",
       {{grab, "/user/hand/left/input/trigger/value"}}, XR_ERROR_PATH_UNSUPPORTED},
      {"an empty suggestion", "/interaction_profiles/khr/simple_controller", {}, XR_ERROR_VALIDATION_FAILURE},
      {"a null action", "/interaction_profiles/khr/simple_controller",
       {{select, "/user/hand/left/input/select/click"}, {XR_NULL_HANDLE, "/user/hand/left/input/menu/click"}},
       XR_ERROR_HANDLE_INVALID},
  };
  for (const SuggestCase& c : suggestCases) {
    // Built anew for each row and kept alive through the call, because the info structure holds
    // just a pointer to it. The empty row arrives as a count of 0.
    std::vector<XrActionSuggestedBinding> bindings;
    for (const Binding& b : c.bindings) {
      bindings.push_back({b.action, toPath(instance, b.path)});
    }
    XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
    info.interactionProfile = toPath(instance, c.profile);
    info.countSuggestedBindings = static_cast<std::uint32_t>(bindings.size());
    info.suggestedBindings = bindings.data();
    check(c.what, xrSuggestInteractionProfileBindings(instance, &info), c.expected);
  }
  check("suggestion without info", xrSuggestInteractionProfileBindings(instance, nullptr), XR_ERROR_VALIDATION_FAILURE);

  // Destroys one action alone and uses its handle again to show that it is dead. Destroying the
  // set then takes its remaining actions along, so grab is invalid without ever having been
  // destroyed itself.
  check("destroy action", xrDestroyAction(select), XR_SUCCESS);
  check("destroy action again", xrDestroyAction(select), XR_ERROR_HANDLE_INVALID);
  check("destroy set with actions", xrDestroyActionSet(gameplay), XR_SUCCESS);
  check("action of a destroyed set", xrDestroyAction(grab), XR_ERROR_HANDLE_INVALID);
  // The second set and its action are still alive here; destroying the instance destroys its child
  // handles with it.
  check("destroy instance", xrDestroyInstance(instance), XR_SUCCESS);
  return failures;
}

// Listing extensions needs no instance, so it comes first. The extension, system name and render
// model lines it prints are information for the reader of the output and are not judged as cases.
int runSystem() {
  std::uint32_t count = 0;
  // The usual OpenXR pair of calls: a capacity of 0 asks for the count, and the second call fills
  // an array of that size.
  check("count extensions", xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr), XR_SUCCESS);
  // Every element needs its structure type set before the call, so the whole array is filled with
  // a tagged value.
  std::vector<XrExtensionProperties> properties(count, {XR_TYPE_EXTENSION_PROPERTIES});
  check("list extensions", xrEnumerateInstanceExtensionProperties(nullptr, count, &count, properties.data()),
        XR_SUCCESS);
  for (const auto& property : properties) {
    std::printf("extension %s %u\n", property.extensionName, property.extensionVersion);
  }
  // Two instances, one after the other: the second finds the same system.
  for (int round = 0; round < 2; ++round) {
    XrInstance instance = createInstance({});
    // Returns the failures counted so far, as no system can be asked for without an instance.
    if (instance == XR_NULL_HANDLE) {
      return failures;
    }
    XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
    getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    XrSystemId system = XR_NULL_SYSTEM_ID;
    check("get system", xrGetSystem(instance, &getInfo, &system), XR_SUCCESS);
    // XrSystemRenderModelPropertiesQV: type 1000119004, then next, then one 32-bit boolean.
    struct {
      XrStructureType type;
      void* next;
      // Starts as XR_FALSE, so a runtime that skips the chained structure is printed as 0.
      XrBool32 supportsRenderModelLoading;
    } renderModels{static_cast<XrStructureType>(1000119004), nullptr, XR_FALSE};
    XrSystemProperties systemProperties{XR_TYPE_SYSTEM_PROPERTIES};
    // The runtime finds the extra structure through this pointer and writes the answer into it, so
    // it has to outlive the call.
    systemProperties.next = &renderModels;
    check("system properties", xrGetSystemProperties(instance, system, &systemProperties), XR_SUCCESS);
    std::printf("system name %s\n", systemProperties.systemName);
    std::printf("render model loading %u\n", renderModels.supportsRenderModelLoading);
    // Destroyed before the next round starts, so the two instances are never alive together.
    check("destroy instance", xrDestroyInstance(instance), XR_SUCCESS);
  }
  return failures;
}

}  // namespace
}  // namespace tessaly::input_client

int main(int argc, char** argv) {
  using namespace tessaly::input_client;
  // Without an argument the mode is empty, matches none of the names and ends at the usage text.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "actions") {
    return runActions();
  }
  if (mode == "system") {
    return runSystem();
  }
  if (mode == "palmo") {
    return runPalmoSession();
  }
  if (mode == "simple") {
    return runSimpleControllerSession();
  }
  std::fprintf(stderr, "usage: %s actions|system|palmo|simple\n", argv[0]);
  // Nonzero, so a mistyped mode can't pass for a run without failures.
  return 100;
}
