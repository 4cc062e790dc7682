// The input, Palmo controller, head-pose, conformance-automation and
// render-model layers in process, every command fetched through the stack's
// own xrGetInstanceProcAddr as the loader fetches it. Sessions are made on the
// records, so these tests can look where the API cannot: the controllers'
// haptic fields, the stored pose values, the layers' logs, a second session on
// one instance. The same session cases run on a real Vulkan session through
// the OpenXR loader in input_loader_test.cpp.

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "compositor/sim_compositor_manager.h"
#include "debug_utils/sim_debug_utils_service.h"
#include "exception_handler/sim_exception_handler_service.h"
#include "input_device/sim_controller_service.h"
#include "input_simulation/sim_input_source_manager.h"
#include "input_test_support.h"
#include "passthrough/sim_passthrough_manager.h"
#include "sim_api_layer_render_model.h"
#include "sim_api_stack.h"
#include "sim_configuration_registry.h"
#include "sim_format_string.h"
#include "sim_render_model_service.h"
#include "sim_service_manager.h"
#include "telemetry/sim_telemetry_service.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly::test {
namespace {

// Adds nothing to XrApiStack. SetUp creates it with make_shared and registers it under the base
// type.
struct Stack : XrApiStack {};

// Gives each test new services, one instance with four extensions and one focused session. Calls
// go through command(), so they pass the same layers as an application's calls, while the records
// and services behind them stay within reach for checks the API does not allow.
class LayersTest : public ::testing::Test {
 protected:
  // The order matters: the configuration and the services come first, then the layers, then the
  // instance, and the session last because it is made from the instance's record.
  void SetUp() override {
    // Cleared before the instance is created, so a headset set elsewhere does not carry over. The
    // tests count on the headset they get with no value here, for its system name, extensions and
    // controller models.
    ConfigurationRegistry::instance()->setValue("device_profile"_jp, nlohmann::json());
    // The services outlive a single test; replacing them keeps controller states, profiles and
    // listed models of one test out of the next.
    freshService<ControllerService>();
    freshService<InputSourceService>();
    freshService<RenderModelService>();
    freshService<XrHandTrackerService>();
    freshService<PassthroughService>();
    freshService<CompositorService>();
    freshService<DebugUtilsService>();
    freshService<ExceptionHandlerService>();
    freshService<TelemetryService>();
    TelemetryService::instance()->startTelemetry();
    auto stack = std::make_shared<Stack>();
    // Registered before its layers are set up and before the first command is fetched.
    ServiceManager::getInstance().setService<XrApiStack>(stack);
    stack->setupXrApiLayers();

    XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
    std::strcpy(info.applicationInfo.applicationName, "input-layers-test");
    info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 34);
    // The commands of an extension can be fetched only if the instance enabled it. One controller
    // extension that the headset supports is left out on purpose: the first test expects its
    // profile to be missing.
    const char* extensions[] = {"XR_EXT_conformance_automation", "XR_QV_render_model", "XR_VEXAX1_simulator_head_pose",
                                "XR_QV_palmo_controller_pro"};
    // Has to match the number of names in the array above.
    info.enabledExtensionCount = 4;
    info.enabledExtensionNames = extensions;
    // instance_ is still null while this command is fetched, which OpenXR allows for
    // xrCreateInstance.
    ASSERT_EQ(command<PFN_xrCreateInstance>("xrCreateInstance")(&info, &instance_), XR_SUCCESS);
    session_ = createSession();
    // Drops the messages of the setup, so a test finds only those its own calls caused.
    logs_.clear();
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp has failed, and then there may be no
    // instance. Sessions are not destroyed one by one, because they are children of the instance.
    if (instance_ != XR_NULL_HANDLE) {
      command<PFN_xrDestroyInstance>("xrDestroyInstance")(instance_);
    }
  }

  // Fetches a command by name and casts it to the type the caller gives; the two must belong
  // together, since nothing checks the pair. It uses EXPECT because an ASSERT cannot be used in a
  // function that returns a value, so after a failure the caller still gets a pointer, which
  // starts out null.
  template <class Pfn>
  Pfn command(const char* name) {
    PFN_xrVoidFunction function = nullptr;
    EXPECT_EQ(XrApiStack::sim_xrGetInstanceProcAddr(instance_, name, &function), XR_SUCCESS) << name;
    return reinterpret_cast<Pfn>(function);
  }

  // A session made on the record, READY, begun and FOCUSED (or only READY).
  XrSession createSession(bool focused = true) {
    // Building the record directly takes the place of xrCreateSession, so no graphics device is
    // needed. Whatever the layers would do at creation has to be done here by hand.
    const XrSession handle = createSessionRecord(ObjectRegistry::getInstance()->getPtr(instance_));
    auto session = ObjectRegistry::getInstance()->getPtr(handle);
    InputSourceService::instance()->initInteractionProfile(session);  // what the input layer does at creation
    // Moves the new session on to READY, the state in which xrBeginSession is allowed.
    session->updateSessionState();
    if (focused) {
      XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
      begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
      EXPECT_EQ(command<PFN_xrBeginSession>("xrBeginSession")(handle, &begin), XR_SUCCESS);
      // No frame loop runs here, so the states are set on the record, one by one and in the order
      // a real session passes them.
      session->switchToSessionState(XR_SESSION_STATE_SYNCHRONIZED);
      session->switchToSessionState(XR_SESSION_STATE_VISIBLE);
      session->switchToSessionState(XR_SESSION_STATE_FOCUSED);
    }
    // Empties the queue of the state events caused above, so a test that counts events sees only
    // its own.
    drainEvents();
    return handle;
  }

  // Reads until the queue is empty and returns the types in order. The loop ends on
  // XR_EVENT_UNAVAILABLE, which is a success code too, hence the comparison with XR_SUCCESS.
  // Polling also makes the devices take over their pending states, so tests call this even when
  // they ignore the result.
  std::vector<XrStructureType> drainEvents() {
    std::vector<XrStructureType> types;
    auto poll = command<PFN_xrPollEvent>("xrPollEvent");
    XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
    while (poll(instance_, &buffer) == XR_SUCCESS) {
      types.push_back(buffer.type);
      // The call has overwritten the type with that of the event, and the next poll requires the
      // buffer type again.
      buffer = {XR_TYPE_EVENT_DATA_BUFFER};
    }
    return types;
  }

  // On failure the test is marked as failed and goes on, with whatever the call left in value,
  // which starts as XR_NULL_PATH.
  XrPath toPath(const char* text) {
    XrPath value = XR_NULL_PATH;
    EXPECT_EQ(command<PFN_xrStringToPath>("xrStringToPath")(instance_, text, &value), XR_SUCCESS) << text;
    return value;
  }

  XrActionSet createActionSet(const char* name, std::uint32_t priority = 0) {
    const XrActionSetCreateInfo info = actionSetInfo(name, priority);
    XrActionSet set = XR_NULL_HANDLE;
    EXPECT_EQ(command<PFN_xrCreateActionSet>("xrCreateActionSet")(instance_, &info, &set), XR_SUCCESS);
    return set;
  }

  // The paths are taken by value, so the list lives until xrCreateAction has returned and info may
  // point into it. An empty list makes an action that can be read only with XR_NULL_PATH.
  XrAction createAction(XrActionSet set, const char* name, XrActionType type, std::vector<XrPath> subactionPaths = {}) {
    const XrActionCreateInfo info = actionInfo(name, type, subactionPaths);
    XrAction action = XR_NULL_HANDLE;
    EXPECT_EQ(command<PFN_xrCreateAction>("xrCreateAction")(set, &info, &action), XR_SUCCESS);
    return action;
  }

  // Returns the result unchecked, because some tests expect a refusal. An empty list is passed on
  // as count 0, which the bad-input cases use. Null actions cause no trouble here; they go through
  // to the runtime.
  XrResult suggest(const char* profile, const std::vector<std::pair<XrAction, const char*>>& bindings) {
    std::vector<XrActionSuggestedBinding> list;
    for (const auto& [action, binding] : bindings) {
      list.push_back({action, toPath(binding)});
    }
    XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
    info.interactionProfile = toPath(profile);
    info.countSuggestedBindings = static_cast<std::uint32_t>(list.size());
    info.suggestedBindings = list.data();
    return command<PFN_xrSuggestInteractionProfileBindings>("xrSuggestInteractionProfileBindings")(instance_, &info);
  }

  // A null session stands for the fixture's own, so this helper cannot be used to test a null
  // handle. The result is left to the caller.
  XrResult attach(std::vector<XrActionSet> sets, XrSession session = XR_NULL_HANDLE) {
    XrSessionActionSetsAttachInfo info{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    info.countActionSets = static_cast<std::uint32_t>(sets.size());
    info.actionSets = sets.data();
    return command<PFN_xrAttachSessionActionSets>("xrAttachSessionActionSets")(session ? session : session_, &info);
  }

  // Syncs one set without a subaction path; here too a null session means the fixture's own.
  XrResult sync(XrActionSet set, XrSession session = XR_NULL_HANDLE) {
    XrActiveActionSet active{set, XR_NULL_PATH};
    XrActionsSyncInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
    info.countActiveActionSets = 1;
    info.activeActionSets = &active;
    return command<PFN_xrSyncActions>("xrSyncActions")(session ? session : session_, &info);
  }

  // The caller supplies the state together with its type tag, and one structure can be reused for
  // several reads. It reads from the fixture's session only.
  XrResult getFloat(XrAction action, XrPath subactionPath, XrActionStateFloat* state) {
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.action = action;
    info.subactionPath = subactionPath;
    return command<PFN_xrGetActionStateFloat>("xrGetActionStateFloat")(session_, &info, state);
  }

  XrResult getBoolean(XrAction action, XrPath subactionPath, XrActionStateBoolean* state) {
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.action = action;
    info.subactionPath = subactionPath;
    return command<PFN_xrGetActionStateBoolean>("xrGetActionStateBoolean")(session_, &info, state);
  }

  // Returns the device object itself, through which tests set a pending state and look at the
  // haptic fields.
  std::shared_ptr<OmbrixPalmoController> controller(const char* hand) {
    return ControllerService::instance()->getController<OmbrixPalmoController>(toPath(hand));
  }

  XrInstance instance_ = XR_NULL_HANDLE;
  // The focused session that SetUp makes. One test destroys it early, which TearDown allows for by
  // destroying only the instance.
  XrSession session_ = XR_NULL_HANDLE;
  LogCapture logs_;
};

// Creating the instance has to leave the profiles, both controllers and the headset registered
// with no further call, so no session call appears here.
TEST_F(LayersTest, InstanceCreationRegistersDevicesAndProfiles) {
  auto instance = ObjectRegistry::getInstance()->getPtr(instance_);
  InputSourceManager* manager = InputSourceService::instance();
  for (const char* profile : {"/interaction_profiles/khr/simple_controller", "/interaction_profiles/htc/vive_pro",
                              "/interaction_profiles/ombrix/palmo_controller",
                              "/interaction_profiles/orsolo/palmo_controller_pro", "/interaction_profiles/vexa/head"}) {
    EXPECT_NE(manager->getInteractionProfile(instance, toPath(profile)), nullptr) << profile;
  }
  // The runtime supports this controller's extension, as the list below shows, but the instance
  // did not enable it, so its profile must not exist.
  EXPECT_EQ(manager->getInteractionProfile(instance, toPath("/interaction_profiles/vexa/palmo_controller_plus")), nullptr);
  EXPECT_NE(controller("/user/hand/left"), nullptr);
  EXPECT_NE(controller("/user/hand/right"), nullptr);
  EXPECT_NE(instance->getHeadset(), nullptr);

  // The Lumo 3 offers the input subsystem's extensions; its controller models are registered.
  const auto& supported = XrApiStack::getInstance()->getSupportedExtensions();
  // The numbers are the extension versions the runtime reports, so raising one there needs the
  // same change here.
  for (const auto& [name, version] : std::vector<std::pair<const char*, std::uint32_t>>{
           {"XR_QV_palmo_controller_pro", 1}, {"XR_VEXA_palmo_controller_plus", 1},
           {"XR_EXT_conformance_automation", 3}, {"XR_QV_render_model", 4}, {"XR_VEXAX1_simulator_head_pose", 1}}) {
    // An ASSERT, because at() on the next line throws when the name is missing.
    ASSERT_EQ(supported.count(name), 1u) << name;
    EXPECT_EQ(supported.at(name), version) << name;
  }
  XrSystemRenderModelPropertiesQV renderModels{XR_TYPE_SYSTEM_RENDER_MODEL_PROPERTIES_QV};
  XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
  // The render-model answer comes through the structure chained to next, filled in by the same
  // call as the system name.
  properties.next = &renderModels;
  ASSERT_EQ(command<PFN_xrGetSystemProperties>("xrGetSystemProperties")(instance_, XrInstanceData::kSystemId, &properties),
            XR_SUCCESS);
  EXPECT_TRUE(renderModels.supportsRenderModelLoading);
  EXPECT_STREQ(properties.systemName, "Ombrix Headset2");
}

// Follows one set from suggestion to bound-source names. Two profiles are suggested, and one sync
// has to choose the better one, announce it once and read the controllers' values.
TEST_F(LayersTest, SyncReportsTheProfileChangeOnceAndReadsTheControllers) {
  const XrPath left = toPath("/user/hand/left");
  const XrPath right = toPath("/user/hand/right");
  XrActionSet set = createActionSet("gameplay");
  XrAction grab = createAction(set, "grab", XR_ACTION_TYPE_FLOAT_INPUT, {left, right});
  XrAction menu = createAction(set, "menu", XR_ACTION_TYPE_BOOLEAN_INPUT);
  // Suggested first but outranked: its select binding for "grab" must not turn up among the bound
  // sources later.
  ASSERT_EQ(suggest("/interaction_profiles/khr/simple_controller",
                    {{grab, "/user/hand/left/input/select/click"}, {menu, "/user/hand/left/input/menu/click"}}),
            XR_SUCCESS);
  ASSERT_EQ(suggest("/interaction_profiles/ombrix/palmo_controller",
                    {{grab, "/user/hand/left/input/squeeze"}, {grab, "/user/hand/right/input/squeeze/value"},
                     {menu, "/user/hand/left/input/menu/click"}}),
            XR_SUCCESS);
  // The count in the message, 3, is the number of bindings just suggested. The line for "grab"
  // shows the path as it was passed, without the missing component.
  EXPECT_TRUE(logs_.contains("XrApiLayerCore::impl_xrSuggestInteractionProfileBindings(): interactionProfile = "
                             "/interaction_profiles/ombrix/palmo_controller, countSuggestedBindings = 3"));
  EXPECT_TRUE(logs_.contains("    ... action grab binding /user/hand/left/input/squeeze"));
  EXPECT_TRUE(logs_.contains("  >>> Result XR_SUCCESS"));

  XrInteractionProfileState profile{XR_TYPE_INTERACTION_PROFILE_STATE};
  auto current = command<PFN_xrGetCurrentInteractionProfile>("xrGetCurrentInteractionProfile");
  // The same call fails before the attach and succeeds after it. The null path it then returns
  // means that no sync has chosen a profile yet.
  EXPECT_EQ(current(session_, left, &profile), XR_ERROR_ACTIONSET_NOT_ATTACHED);
  ASSERT_EQ(attach({set}), XR_SUCCESS);
  ASSERT_EQ(current(session_, left, &profile), XR_SUCCESS);
  EXPECT_EQ(profile.interactionProfile, XR_NULL_PATH);

  controller("/user/hand/right")->setActive(true);
  auto rightController = controller("/user/hand/right");
  // The pending state is fetched, changed in one field and handed back, so its other fields keep
  // their values. It takes effect only once the device adopts it.
  OmbrixPalmoController::State state = rightController->nextState();
  state.squeezeValue = 0.625f;
  rightController->updateState(state);
  // A null event buffer is an error of its own and is not treated as an empty queue.
  ASSERT_EQ(command<PFN_xrPollEvent>("xrPollEvent")(instance_, nullptr), XR_ERROR_VALIDATION_FAILURE);
  drainEvents();  // xrPollEvent lets the devices adopt their next states

  ASSERT_EQ(sync(set), XR_SUCCESS);
  // Comparing the whole list checks two things: exactly one event for both hands, and no other
  // event beside it.
  EXPECT_EQ(drainEvents(), std::vector<XrStructureType>{XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED});
  ASSERT_EQ(current(session_, left, &profile), XR_SUCCESS);
  EXPECT_EQ(profile.interactionProfile, toPath("/interaction_profiles/ombrix/palmo_controller"));
  // The second sync finds the same profile, so the queue has to stay empty.
  ASSERT_EQ(sync(set), XR_SUCCESS);
  EXPECT_TRUE(drainEvents().empty());

  XrActionStateFloat value{XR_TYPE_ACTION_STATE_FLOAT};
  ASSERT_EQ(getFloat(grab, right, &value), XR_SUCCESS);
  // 0.625 is 5/8 and exact in binary, so no rounding enters the comparison.
  EXPECT_FLOAT_EQ(value.currentState, 0.625f);
  EXPECT_TRUE(value.isActive);
  ASSERT_EQ(getFloat(grab, left, &value), XR_SUCCESS);
  // Nothing was pressed on the left, but the controller is on and bound: the value is 0 and the
  // state is still active.
  EXPECT_FLOAT_EQ(value.currentState, 0.0f);
  EXPECT_TRUE(value.isActive);

  // Bound sources and their names, with the two-call idiom.
  XrBoundSourcesForActionEnumerateInfo enumerate{XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO};
  enumerate.action = grab;
  auto bound = command<PFN_xrEnumerateBoundSourcesForAction>("xrEnumerateBoundSourcesForAction");
  std::uint32_t count = 0;
  ASSERT_EQ(bound(session_, &enumerate, 0, &count, nullptr), XR_SUCCESS);
  // An ASSERT, because the next calls size their buffer from it. Two is one squeeze per hand.
  ASSERT_EQ(count, 2u);
  std::vector<XrPath> sources(count);
  // Capacity 1 is one short of the two sources. count must come back as 2 again, since the last
  // call uses it as its capacity.
  EXPECT_EQ(bound(session_, &enumerate, 1, &count, sources.data()), XR_ERROR_SIZE_INSUFFICIENT);
  // The count pointer is required even when no buffer is given.
  EXPECT_EQ(bound(session_, &enumerate, 0, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);
  ASSERT_EQ(bound(session_, &enumerate, count, &count, sources.data()), XR_SUCCESS);

  XrInputSourceLocalizedNameGetInfo nameInfo{XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO};
  nameInfo.sourcePath = toPath("/user/hand/right/input/squeeze/value");
  nameInfo.whichComponents = XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT |
                             XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT |
                             XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT;
  auto localized = command<PFN_xrGetInputSourceLocalizedName>("xrGetInputSourceLocalizedName");
  // count is reused here for the length of the name, so the number of sources is gone from this
  // point on.
  ASSERT_EQ(localized(session_, &nameInfo, 0, &count, nullptr), XR_SUCCESS);
  const std::string expected = "Ombrix Palmo Controller Right Hand Grip";
  ASSERT_EQ(count, expected.size() + 1) << "the count includes the terminating zero";
  std::vector<char> name(count);
  // The name has 39 characters and count is 40, so a capacity of 39 leaves no room for the
  // terminating zero.
  EXPECT_EQ(localized(session_, &nameInfo, count - 1, &count, name.data()), XR_ERROR_SIZE_INSUFFICIENT);
  ASSERT_EQ(localized(session_, &nameInfo, count, &count, name.data()), XR_SUCCESS);
  EXPECT_EQ(std::string(name.data()), expected);
  // 0 asks for no part at all, and 8 lies beyond the three defined bits 1, 2 and 4. Both are
  // refused even though the call only asks for the length.
  for (XrInputSourceLocalizedNameFlags flags : {0u, 8u}) {
    nameInfo.whichComponents = flags;
    EXPECT_EQ(localized(session_, &nameInfo, 0, &count, nullptr), XR_ERROR_VALIDATION_FAILURE) << flags;
  }
}

// Looks at the controller's own haptic fields, because the API reports only a result code and
// cannot show whether a vibration arrived.
TEST_F(LayersTest, HapticsReachTheControllerOnlyWhileFocused) {
  const XrPath right = toPath("/user/hand/right");
  XrActionSet set = createActionSet("feedback");
  XrAction buzz = createAction(set, "buzz", XR_ACTION_TYPE_VIBRATION_OUTPUT, {right});
  // Only the simple profile is suggested, so the vibration has to find its way through that
  // profile to the same controller object.
  ASSERT_EQ(suggest("/interaction_profiles/khr/simple_controller", {{buzz, "/user/hand/right/output/haptic"}}),
            XR_SUCCESS);
  ASSERT_EQ(attach({set}), XR_SUCCESS);
  // The sync gives the right hand its current profile, so that the binding to the haptic output is
  // in use.
  ASSERT_EQ(sync(set), XR_SUCCESS);

  XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
  info.action = buzz;
  info.subactionPath = right;
  XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
  // XR_MIN_HAPTIC_DURATION leaves the length to the runtime, and the frequency below is left open
  // as well. The checks further down show what they turn into: 100000000 ns, which is 0.1 s, and a
  // frequency of 1.
  vibration.duration = XR_MIN_HAPTIC_DURATION;
  vibration.frequency = XR_FREQUENCY_UNSPECIFIED;
  vibration.amplitude = 0.8f;
  auto apply = command<PFN_xrApplyHapticFeedback>("xrApplyHapticFeedback");
  // The cast relies on the header being the common start of each haptic structure; its type field
  // says which one it is.
  ASSERT_EQ(apply(session_, &info, reinterpret_cast<XrHapticBaseHeader*>(&vibration)), XR_SUCCESS);
  const auto& state = controller("/user/hand/right")->currentState();
  EXPECT_FLOAT_EQ(state.hapticAmplitude, 0.8f);
  EXPECT_EQ(state.hapticDuration, 100000000);
  EXPECT_FLOAT_EQ(state.hapticFrequency, 1.0f);
  ASSERT_EQ(command<PFN_xrStopHapticFeedback>("xrStopHapticFeedback")(session_, &info), XR_SUCCESS);
  // Read through the controller again and not through the reference above, so the check does not
  // depend on that reference following the change.
  EXPECT_FLOAT_EQ(controller("/user/hand/right")->currentState().hapticAmplitude, 0.0f);

  // The state is changed on the record, since there is no frame loop that could take the focus
  // away.
  ObjectRegistry::getInstance()->getPtr(session_)->switchToSessionState(XR_SESSION_STATE_VISIBLE);
  // The amplitude is 0 after the stop, so a request that slipped through would show as 0.8 in the
  // check below. The returned code is a success code in OpenXR, not an error.
  EXPECT_EQ(apply(session_, &info, reinterpret_cast<XrHapticBaseHeader*>(&vibration)), XR_SESSION_NOT_FOCUSED);
  EXPECT_FLOAT_EQ(controller("/user/hand/right")->currentState().hapticAmplitude, 0.0f) << "nothing vibrates";
}

// Writes inputs through the automation commands and reads them back through actions. The order is
// fixed: a profile must be current before a write is accepted, and a sync must follow before an
// action shows the value.
TEST_F(LayersTest, ConformanceAutomationSetsWhatSyncReads) {
  const XrPath left = toPath("/user/hand/left");
  XrActionSet set = createActionSet("automation");
  XrAction trigger = createAction(set, "trigger", XR_ACTION_TYPE_FLOAT_INPUT);
  XrAction click = createAction(set, "click", XR_ACTION_TYPE_BOOLEAN_INPUT);
  XrAction stick = createAction(set, "stick", XR_ACTION_TYPE_VECTOR2F_INPUT);
  XrAction aim = createAction(set, "aim", XR_ACTION_TYPE_POSE_INPUT);
  auto setBool = command<PFN_xrSetInputDeviceStateBoolEXT>("xrSetInputDeviceStateBoolEXT");
  // The same call succeeds further down. Here the left hand has no current profile, so no input
  // path is valid for it.
  EXPECT_EQ(setBool(session_, left, toPath("/user/hand/left/input/x/click"), XR_TRUE), XR_ERROR_PATH_INVALID)
      << "no current interaction profile yet";
  ASSERT_EQ(suggest("/interaction_profiles/ombrix/palmo_controller",
                    {{trigger, "/user/hand/left/input/trigger/value"}, {click, "/user/hand/left/input/x/click"},
                     {stick, "/user/hand/left/input/thumbstick"}, {aim, "/user/hand/left/input/aim/pose"}}),
            XR_SUCCESS);
  ASSERT_EQ(attach({set}), XR_SUCCESS);
  // This first sync reads nothing of interest; it makes the profile current, without which the
  // writes below would be refused.
  ASSERT_EQ(sync(set), XR_SUCCESS);

  ASSERT_EQ(setBool(session_, left, toPath("/user/hand/left/input/x/click"), XR_TRUE), XR_SUCCESS);
  ASSERT_EQ(command<PFN_xrSetInputDeviceStateFloatEXT>("xrSetInputDeviceStateFloatEXT")(
                session_, left, toPath("/user/hand/left/input/trigger/value"), 0.7f),
            XR_SUCCESS);
  ASSERT_EQ(command<PFN_xrSetInputDeviceStateVector2fEXT>("xrSetInputDeviceStateVector2fEXT")(
                session_, left, toPath("/user/hand/left/input/thumbstick"), XrVector2f{0.25f, -0.5f}),
            XR_SUCCESS);
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  // The identity pose, so the space is LOCAL itself without an offset of its own.
  spaceInfo.poseInReferenceSpace = {{0, 0, 0, 1}, {0, 0, 0}};
  XrSpace local = XR_NULL_HANDLE;
  ASSERT_EQ(command<PFN_xrCreateReferenceSpace>("xrCreateReferenceSpace")(session_, &spaceInfo, &local), XR_SUCCESS);
  auto setLocation = command<PFN_xrSetInputDeviceLocationEXT>("xrSetInputDeviceLocationEXT");
  const XrPosef target{{0, 0, 0, 1}, {0.1f, 0.0f, -0.3f}};
  // Accepted because aim/pose is a pose input; the next call, on a button of the same profile, has
  // to fail.
  ASSERT_EQ(setLocation(session_, left, toPath("/user/hand/left/input/aim/pose"), local, target), XR_SUCCESS);
  EXPECT_EQ(setLocation(session_, left, toPath("/user/hand/left/input/x/click"), local, target), XR_ERROR_PATH_INVALID);

  // The writes changed the device only. The action states still hold what the first sync read
  // until this call.
  ASSERT_EQ(sync(set), XR_SUCCESS);
  XrActionStateFloat value{XR_TYPE_ACTION_STATE_FLOAT};
  ASSERT_EQ(getFloat(trigger, XR_NULL_PATH, &value), XR_SUCCESS);
  EXPECT_FLOAT_EQ(value.currentState, 0.7f);
  XrActionStateBoolean pressed{XR_TYPE_ACTION_STATE_BOOLEAN};
  ASSERT_EQ(getBoolean(click, XR_NULL_PATH, &pressed), XR_SUCCESS);
  EXPECT_TRUE(pressed.currentState);
  // subactionPath stays zero, which is XR_NULL_PATH, as in the float and boolean reads above.
  XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
  info.action = stick;
  XrActionStateVector2f vector{XR_TYPE_ACTION_STATE_VECTOR2F};
  ASSERT_EQ(command<PFN_xrGetActionStateVector2f>("xrGetActionStateVector2f")(session_, &info, &vector), XR_SUCCESS);
  EXPECT_FLOAT_EQ(vector.currentState.x, 0.25f);
  EXPECT_FLOAT_EQ(vector.currentState.y, -0.5f);
  // The API gives out action poses only through spaces, so the stored value is read from the
  // action's record.
  auto aimData = ObjectRegistry::getInstance()->getPtr(aim);
  XrActionPoseInputValue pose;
  ASSERT_EQ(aimData->getPoseInputValue(XR_NULL_PATH, pose), XR_SUCCESS);
  EXPECT_NEAR(pose.pose.position.x, 0.1f, 1e-5f);
  // The target was given at y = 0 in LOCAL but is stored relative to STAGE, which makes it 0 +
  // 1.7.
  EXPECT_NEAR(pose.pose.position.y, 1.7f, 1e-5f) << "LOCAL sits 1.7 m above STAGE";
  EXPECT_NEAR(pose.pose.position.z, -0.3f, 1e-5f);

  // Switching the controller off: the next sync reads nothing from it.
  auto active = command<PFN_xrSetInputDeviceActiveEXT>("xrSetInputDeviceActiveEXT");
  EXPECT_EQ(active(session_, toPath("/interaction_profiles/ombrix/palmo_controller"), left, XR_FALSE), XR_SUCCESS);
  // The gamepad path has no device behind it, yet the call must not report a path error.
  EXPECT_EQ(active(session_, toPath("/interaction_profiles/ombrix/palmo_controller"), toPath("/user/gamepad"), XR_FALSE),
            XR_SUCCESS)
      << "no device there: still success";
  ASSERT_EQ(sync(set), XR_SUCCESS);
  // The getter still succeeds; the missing controller shows only in isActive.
  ASSERT_EQ(getFloat(trigger, XR_NULL_PATH, &value), XR_SUCCESS);
  EXPECT_FALSE(value.isActive);
  // No sync follows, so only the result of switching the controller on again is checked.
  EXPECT_EQ(active(session_, toPath("/interaction_profiles/ombrix/palmo_controller"), left, XR_TRUE), XR_SUCCESS);
}

// Covers the required order, paths first, then properties, then the load, together with both
// two-call idioms and what is forgotten when the session ends.
TEST_F(LayersTest, RenderModelsListPropertiesAndLoad) {
  auto list = command<PFN_xrEnumerateRenderModelPathsQV>("xrEnumerateRenderModelPathsQV");
  auto properties = command<PFN_xrGetRenderModelPropertiesQV>("xrGetRenderModelPropertiesQV");
  auto load = command<PFN_xrLoadRenderModelQV>("xrLoadRenderModelQV");
  XrRenderModelPropertiesQV props{XR_TYPE_RENDER_MODEL_PROPERTIES_QV};
  // This answer depends on the session's history and not on the path, which is accepted a few
  // lines below.
  EXPECT_EQ(properties(session_, toPath("/model_qv/controller/left"), &props), XR_ERROR_CALL_ORDER_INVALID)
      << "the paths must be listed first";
  // The call fails for lack of a count, but the session is marked as having listed the paths, as
  // the next check shows.
  EXPECT_EQ(list(session_, 0, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);
  ASSERT_EQ(properties(session_, toPath("/model_qv/controller/left"), &props), XR_SUCCESS)
      << "a failed listing call counts as listed";
  EXPECT_STREQ(props.modelName, "Ombrix Controller Left");
  // The key expected for the left model. The load below uses the next higher one, and the key at
  // the end of the test belongs to a model that is not registered.
  EXPECT_EQ(props.modelKey, 0x100000005u);

  std::uint32_t count = 0;
  ASSERT_EQ(list(session_, 0, &count, nullptr), XR_SUCCESS);
  ASSERT_GE(count, 2u) << "at least the Lumo 3's controller pair";
  // The type is set to a wrong value here and the first next pointer to a real structure. The loop
  // below expects the proper type and a null next, which shows that the runtime writes the
  // elements whole.
  std::vector<XrRenderModelPathInfoQV> paths(count, {XR_TYPE_UNKNOWN});
  paths[0].next = &props;
  // The vector has room for each path; only the stated capacity is too small.
  EXPECT_EQ(list(session_, count - 1, &count, paths.data()), XR_ERROR_SIZE_INSUFFICIENT);
  ASSERT_EQ(list(session_, count, &count, paths.data()), XR_SUCCESS);
  // Collected in a set because the order of the listed paths is not part of the check.
  std::set<XrPath> listedPaths;
  for (const auto& info : paths) {
    EXPECT_EQ(info.type, XR_TYPE_RENDER_MODEL_PATH_INFO_QV);
    EXPECT_EQ(info.next, nullptr);
    listedPaths.insert(info.path);
  }
  EXPECT_EQ(listedPaths.count(toPath("/model_qv/controller/left")), 1u);
  EXPECT_EQ(listedPaths.count(toPath("/model_qv/controller/right")), 1u);
  // A valid path that is no model and, on the next line, a value that is no path at all: here both
  // give the same code.
  EXPECT_EQ(properties(session_, toPath("/user/hand/left"), &props), XR_ERROR_PATH_INVALID);
  EXPECT_EQ(properties(session_, 0x7777777, &props), XR_ERROR_PATH_INVALID);

  XrRenderModelLoadInfoQV info{XR_TYPE_RENDER_MODEL_LOAD_INFO_QV};
  info.modelKey = 0x100000006;
  // Capacity and buffer start at zero, which makes the first load a query for the size.
  XrRenderModelBufferQV buffer{XR_TYPE_RENDER_MODEL_BUFFER_QV};
  ASSERT_EQ(load(session_, &info, &buffer), XR_SUCCESS);
  const std::uint32_t size = buffer.bufferCountOutput;
  ASSERT_GT(size, 100u);
  // The eight extra bytes and the 0xAB pattern show what the runtime touches: the first byte after
  // a refused load, and the bytes past the end after a successful one.
  std::vector<std::uint8_t> bytes(size + 8, 0xAB);
  buffer.buffer = bytes.data();
  // One byte short: the load must copy nothing and still report the full size.
  buffer.bufferCapacityInput = size - 1;
  EXPECT_EQ(load(session_, &info, &buffer), XR_ERROR_SIZE_INSUFFICIENT);
  EXPECT_EQ(buffer.bufferCountOutput, size);
  EXPECT_EQ(bytes[0], 0xAB) << "nothing copied";
  // More room than needed, so the load has to stop at the end of the model and not at the end of
  // the buffer.
  buffer.bufferCapacityInput = size + 8;
  ASSERT_EQ(load(session_, &info, &buffer), XR_SUCCESS);
  // A binary glTF file starts with the four letters "glTF", followed by a four-byte version and
  // the total length at offset 8.
  EXPECT_EQ(std::memcmp(bytes.data(), "glTF", 4), 0);
  std::uint32_t length = 0;
  // Copied with memcpy because a byte buffer need not be aligned for a 32-bit read. The format
  // stores the length in little-endian order, which this takes as the byte order of the host.
  std::memcpy(&length, bytes.data() + 8, 4);
  EXPECT_EQ(length, size);
  EXPECT_EQ(bytes[size], 0xAB) << "bytes beyond the model stay";
  info.modelKey = 0x100000001;  // the Tarnel S model, not registered on a Lumo 3
  EXPECT_EQ(load(session_, &info, &buffer), XR_ERROR_RENDER_MODEL_KEY_INVALID_QV);
  // The earlier loads left the full size in this field, so the zero shows that a failed lookup
  // resets it.
  EXPECT_EQ(buffer.bufferCountOutput, 0u);

  EXPECT_TRUE(XrApiLayerQVRenderModel::hasEnumeratedPaths(session_));
  // Keeps the handle value for the check after the session is destroyed; it is used only as a key
  // and not as a live session.
  const XrSession listed = session_;
  ASSERT_EQ(command<PFN_xrDestroySession>("xrDestroySession")(session_), XR_SUCCESS);
  EXPECT_FALSE(XrApiLayerQVRenderModel::hasEnumeratedPaths(listed)) << "forgotten with the session";
}

// Bad input: each row is a call, its result and the message it must log (none when empty).
TEST_F(LayersTest, BadInputGetsTheCodeAndTheMessage) {
  // Attached below without any suggested binding. That is enough for these cases, which are about
  // codes and messages and not about values.
  XrActionSet set = createActionSet("bad_input");
  XrAction flag = createAction(set, "flag", XR_ACTION_TYPE_BOOLEAN_INPUT);
  XrAction amount = createAction(set, "amount", XR_ACTION_TYPE_FLOAT_INPUT);
  XrActionSet unattached = createActionSet("unattached");
  XrAction lonely = createAction(unattached, "lonely", XR_ACTION_TYPE_BOOLEAN_INPUT);
  // Destroyed at once, with the handle kept for the stale-handle case.
  XrAction stale = createAction(unattached, "stale", XR_ACTION_TYPE_BOOLEAN_INPUT);
  ASSERT_EQ(command<PFN_xrDestroyAction>("xrDestroyAction")(stale), XR_SUCCESS);
  ASSERT_EQ(attach({set}), XR_SUCCESS);
  // Stays in READY and has no set attached. It therefore shows that attaching to one session does
  // not count for another on the same instance.
  const XrSession unfocused = createSession(false);

  // The session is passed straight through, null included, which the fixture's getBoolean does not
  // offer.
  auto boolState = [&](XrSession session, XrAction action, XrPath subaction = XR_NULL_PATH) {
    XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
    info.action = action;
    info.subactionPath = subaction;
    XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
    return command<PFN_xrGetActionStateBoolean>("xrGetActionStateBoolean")(session, &info, &state);
  };
  // Builds the expected text with the same %p formatting from the handle, since its value differs
  // from run to run.
  auto stalePtr = [](XrAction action) { return formatString("XrAction %p not registered", static_cast<void*>(action)); };
  XrActionCreateInfo createInfo{XR_TYPE_ACTION_CREATE_INFO};
  // The structure is complete, so the cases that use it fail only because of the attached set or
  // the missing output pointer.
  std::strcpy(createInfo.actionName, "late");
  std::strcpy(createInfo.localizedActionName, "late");
  createInfo.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
  XrAction late = XR_NULL_HANDLE;

  // An empty message skips the log check; it does not claim that nothing was logged.
  struct Case {
    const char* what;
    std::function<XrResult()> call;
    XrResult expected;
    std::string message;
  };
  // The lambdas run later, in the order of the table, and share the objects above by reference. A
  // case that changes shared state has to put it back. The expected messages, however, are built
  // here, while the table is filled.
  const std::vector<Case> cases = {
      {"wrong getter", [&] { return boolState(session_, amount); }, XR_ERROR_ACTION_TYPE_MISMATCH, ""},
      {"wrong getter while unfocused reaches the record", [&] {
         XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = flag;
         XrActionStateFloat state{XR_TYPE_ACTION_STATE_FLOAT};
         auto data = ObjectRegistry::getInstance()->getPtr(session_);
         // Focus is taken away on the record for this one call and restored right after it,
         // because the following cases expect a focused session. The mismatch is kept from
         // returning early by r.
         data->switchToSessionState(XR_SESSION_STATE_VISIBLE);
         const XrResult r = command<PFN_xrGetActionStateFloat>("xrGetActionStateFloat")(session_, &info, &state);
         data->switchToSessionState(XR_SESSION_STATE_FOCUSED);
         return r;
       }, XR_ERROR_ACTION_TYPE_MISMATCH, ""},
      {"action of an unattached set", [&] { return boolState(session_, lonely); }, XR_ERROR_ACTIONSET_NOT_ATTACHED, ""},
      {"set attached to another session", [&] { return boolState(unfocused, flag); }, XR_ERROR_ACTIONSET_NOT_ATTACHED, ""},
      {"unknown subaction path", [&] { return boolState(session_, flag, 0x7777777); }, XR_ERROR_PATH_INVALID, ""},
      {"stale action", [&] { return boolState(session_, stale); }, XR_ERROR_HANDLE_INVALID, stalePtr(stale)},
      {"null action", [&] { return boolState(session_, XR_NULL_HANDLE); }, XR_ERROR_HANDLE_INVALID,
       "getInfo->action should not be XR_NULL_HANDLE"},
      {"null session", [&] { return boolState(XR_NULL_HANDLE, flag); }, XR_ERROR_HANDLE_INVALID,
       "session should not be XR_NULL_HANDLE"},
      {"null state", [&] {
         // The request names a valid action, so only the null output can be at fault.
         XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = flag;
         return command<PFN_xrGetActionStateBoolean>("xrGetActionStateBoolean")(session_, &info, nullptr);
       }, XR_ERROR_VALIDATION_FAILURE, "state should not be nullptr"},
      {"state of another type", [&] {
         XrActionStateGetInfo info{XR_TYPE_ACTION_STATE_GET_INFO};
         info.action = flag;
         // A boolean state with the tag of a float. The logged message names the type that was
         // expected.
         XrActionStateBoolean state{XR_TYPE_ACTION_STATE_FLOAT};
         return command<PFN_xrGetActionStateBoolean>("xrGetActionStateBoolean")(session_, &info, &state);
       }, XR_ERROR_VALIDATION_FAILURE, "state should have type 'XR_TYPE_ACTION_STATE_BOOLEAN'"},
      {"action on an attached set", [&] {
         return command<PFN_xrCreateAction>("xrCreateAction")(set, &createInfo, &late);
       }, XR_ERROR_ACTIONSETS_ALREADY_ATTACHED, ""},
      {"create action without output", [&] {
         // Uses the set that is not attached; with the attached one the call could be refused for
         // that reason instead.
         return command<PFN_xrCreateAction>("xrCreateAction")(unattached, &createInfo, nullptr);
       }, XR_ERROR_VALIDATION_FAILURE, "action should not be nullptr"},
      {"sync of an unattached set", [&] { return sync(unattached); }, XR_ERROR_ACTIONSET_NOT_ATTACHED, ""},
      {"sync without info", [&] { return command<PFN_xrSyncActions>("xrSyncActions")(session_, nullptr); },
       XR_ERROR_VALIDATION_FAILURE, "syncInfo should not be nullptr"},
      {"sync of a set attached to another session", [&] { return sync(set, unfocused); }, XR_ERROR_ACTIONSET_NOT_ATTACHED, ""},
      {"suggestion with a null action", [&] {
         // The first binding is valid and the second has a null action. One bad entry is enough to
         // fail the whole call.
         XrActionSuggestedBinding bindings[] = {{flag, toPath("/user/hand/left/input/x/click")},
                                                {XR_NULL_HANDLE, toPath("/user/hand/left/input/y/click")}};
         XrInteractionProfileSuggestedBinding info{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
         info.interactionProfile = toPath("/interaction_profiles/ombrix/palmo_controller");
         info.countSuggestedBindings = 2;
         info.suggestedBindings = bindings;
         return command<PFN_xrSuggestInteractionProfileBindings>("xrSuggestInteractionProfileBindings")(instance_,
                                                                                                        &info);
       }, XR_ERROR_HANDLE_INVALID, "binding.action should not be XR_NULL_HANDLE"},
      {"empty suggestion", [&] { return suggest("/interaction_profiles/ombrix/palmo_controller", {}); },
       XR_ERROR_VALIDATION_FAILURE, "  >>> Result XR_ERROR_VALIDATION_FAILURE"},
      {"haptics with a structure of another type", [&] {
         XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
         info.action = flag;
         // The action is a boolean one, which is a fault as well, but the structure type is
         // expected to be reported first. The next case uses the same action without a structure
         // and gets the type mismatch.
         XrHapticBaseHeader header{XR_TYPE_ACTION_STATE_FLOAT};
         return command<PFN_xrApplyHapticFeedback>("xrApplyHapticFeedback")(session_, &info, &header);
       }, XR_ERROR_VALIDATION_FAILURE, "hapticFeedback should have type 'XR_TYPE_HAPTIC_VIBRATION'"},
      {"haptics on a boolean action", [&] {
         XrHapticActionInfo info{XR_TYPE_HAPTIC_ACTION_INFO};
         info.action = flag;
         return command<PFN_xrStopHapticFeedback>("xrStopHapticFeedback")(session_, &info);
       }, XR_ERROR_ACTION_TYPE_MISMATCH, ""},
      {"destroyed action set", [&] {
         const XrActionSet gone = createActionSet("gone");
         command<PFN_xrDestroyActionSet>("xrDestroyActionSet")(gone);
         // The first destroy ends the handle, so this second one has to be refused and not end the
         // run.
         return command<PFN_xrDestroyActionSet>("xrDestroyActionSet")(gone);
       }, XR_ERROR_HANDLE_INVALID, ""},
      {"current profile without output", [&] {
         return command<PFN_xrGetCurrentInteractionProfile>("xrGetCurrentInteractionProfile")(
             session_, toPath("/user/hand/left"), nullptr);
       }, XR_ERROR_VALIDATION_FAILURE, "interactionProfile should not be nullptr"},
      {"render model load without info", [&] {
         // The output buffer is valid, which leaves the null info as the only fault.
         XrRenderModelBufferQV buffer{XR_TYPE_RENDER_MODEL_BUFFER_QV};
         return command<PFN_xrLoadRenderModelQV>("xrLoadRenderModelQV")(session_, nullptr, &buffer);
       }, XR_ERROR_VALIDATION_FAILURE, "info should not be nullptr"},
      {"automation on an unknown session", [&] {
         // An invented handle that no record belongs to. The paths are real, so the session lookup
         // has to fail, and its message contains the handle's value.
         return command<PFN_xrSetInputDeviceStateFloatEXT>("xrSetInputDeviceStateFloatEXT")(
             reinterpret_cast<XrSession>(0x5151), toPath("/user/hand/left"), toPath("/user/hand/left/input/x/click"), 1);
       }, XR_ERROR_HANDLE_INVALID, formatString("XrSession %p not registered", reinterpret_cast<void*>(0x5151))},
  };
  for (const Case& c : cases) {
    // Cleared before each case, because several rows could otherwise be satisfied by a message
    // that an earlier one left behind.
    logs_.clear();
    // EXPECT lets the remaining rows run after a failure, and c.what tells which row it was.
    EXPECT_EQ(c.call(), c.expected) << c.what;
    if (!c.message.empty()) {
      EXPECT_TRUE(logs_.contains(c.message)) << c.what << ": " << c.message;
    }
  }
}

}  // namespace
}  // namespace tessaly::test
