/*
 * Builds the world each input test starts in and wraps the calls it repeats. Set-up replaces the
 * shared services, then creates an instance and registers two Palmo controllers and a headset,
 * which the fixture keeps for tests to drive. A test then goes through a fixed order: action sets
 * and actions, suggestions, a session, attaching, and a sync for every new reading of the inputs.
 * Helpers that take an optional instance use the fixture's own when given none, and a test that
 * makes another instance destroys it itself.
 */
#include "input_test_support.h"

#include <cstring>

#include "compositor/sim_compositor_manager.h"
#include "input_device/sim_controller_service.h"
#include "input_simulation/sim_input_source_manager.h"
#include "interaction_profiles/sim_headset_profile.h"
#include "interaction_profiles/sim_palmo_profiles.h"
#include "sim_api_stack.h"
#include "sim_path_service.h"
#include "sim_render_model_service.h"
#include "sim_service_manager.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly::test {

namespace {

// Set before any service exists.
const QuietTestHome environment("tessaly_input");

// The extensions an application may enable in these tests.
struct TestApiStack : XrApiStack {
  const ExtensionMap& getSupportedExtensions() const override {
    // Static because the function returns a reference, which must stay valid after the call.
    static const ExtensionMap extensions{
        {"XR_EXT_hand_interaction", 1},        {"XR_QV_palmo_controller_pro", 1},
        {"XR_VEXA_palmo_controller_plus", 1},  {"XR_VEXAX1_simulator_head_pose", 1},
        {"XR_QV_display_refresh_rate", 1},     {"XR_QV_common_events", 1},
        {"XR_EXT_conformance_automation", 3},  {"XR_QV_render_model", 4},
    };
    return extensions;
  }
};

}  // namespace

// Goes through the shared path service rather than an instance, so a path obtained once can be
// used with whichever instance a test creates.
XrPath path(const std::string& text) { return PathService::instance()->stringToPath(text); }
std::string text(XrPath path) { return PathService::instance()->pathToStringNullable(path); }

// The order matters: services come first because everything after uses them, and the three paths
// come before makeInstance, which registers the devices under them.
void InputTest::SetUp() {
  ServiceManager::getInstance().setService<XrApiStack>(std::make_shared<TestApiStack>());
  freshService<ControllerService>();
  freshService<InputSourceService>();
  freshService<RenderModelService>();
  freshService<XrHandTrackerService>();
  freshService<CompositorService>();
  leftHand_ = path("/user/hand/left");
  rightHand_ = path("/user/hand/right");
  head_ = path("/user/head");
  instance_ = makeInstance();
  // A fatal assertion returns from set-up here, so the lookups below never run without an
  // instance.
  ASSERT_NE(instance_, nullptr);
  ControllerService* controllers = ControllerService::instance();
  // Finds the devices that makeInstance has just registered, so tests can change their state
  // directly.
  headset_ = controllers->getController<Headset>(head_);
  left_ = controllers->getController<OmbrixPalmoController>(leftHand_);
  right_ = controllers->getController<OmbrixPalmoController>(rightHand_);
  // Drops what set-up logged, so a test's log checks see only its own messages.
  logs_.clear();
}

void InputTest::TearDown() {
  destroyInstanceRecord(instance_);
  instance_.reset();
}

// Returns null when no instance could be created. The checks inside are EXPECT, since ASSERT works
// only in functions that return void.
std::shared_ptr<XrInstanceData> InputTest::makeInstance(const std::vector<const char*>& extensions,
                                                        DeviceProfileType type) {
  XrInstance handle = XR_NULL_HANDLE;
  EXPECT_EQ(createInstanceRecord(handle, "input-test", extensions, XR_MAKE_VERSION(1, 0, 34), type), XR_SUCCESS);
  auto instance = ObjectRegistry::getInstance()->getPtr(handle);
  if (!instance) {
    return nullptr;
  }
  // What the input, Palmo controller and head-pose layers do after the core layer.
  InputSourceManager* inputSources = InputSourceService::instance();
  // Comes before the profiles, which are added to this instance one by one below.
  EXPECT_EQ(inputSources->registerInstance(instance), XR_SUCCESS);
  ControllerService* controllers = ControllerService::instance();
  // Every call registers new controller objects with the shared service, while left_ and right_
  // are looked up once, after the first instance.
  controllers->registerController(leftHand_, std::make_shared<OmbrixPalmoController>(HandType::Left));
  controllers->registerController(rightHand_, std::make_shared<OmbrixPalmoController>(HandType::Right));
  const auto& enabled = instance->enabledExtensions();
  inputSources->addInteractionProfile(instance, std::make_shared<OmbrixPalmoControllerProfile>(enabled));
  // The plain Palmo profile is added in every case, the others only with their extension. An
  // instance made with just XR_EXT_hand_interaction gets none of the three optional ones here.
  if (enabled.count("XR_QV_palmo_controller_pro") != 0) {
    inputSources->addInteractionProfile(instance, std::make_shared<VexaLumoPalmoProControllerProfile>(enabled));
  }
  if (enabled.count("XR_VEXA_palmo_controller_plus") != 0) {
    inputSources->addInteractionProfile(instance, std::make_shared<VexaLumoPalmoPlusControllerProfile>(enabled));
  }
  if (enabled.count("XR_VEXAX1_simulator_head_pose") != 0) {
    inputSources->addInteractionProfile(instance, std::make_shared<HeadsetProfile>());
  }
  // The headset device is registered whether or not the head-pose extension is enabled; the
  // extension decides only about its profile.
  controllers->registerController(head_, std::make_shared<Headset>(instance));
  return instance;
}

std::shared_ptr<XrActionSetData> InputTest::makeActionSet(const char* name, std::uint32_t priority,
                                                          const std::shared_ptr<XrInstanceData>& instance) {
  // The qualifier is needed: inside the class the plain name finds this member and hides the free
  // function.
  return test::makeActionSet(instance ? instance : instance_, name, priority);
}

std::shared_ptr<XrSessionData> InputTest::makeSession(bool focused, const std::shared_ptr<XrInstanceData>& instance) {
  const auto owner = instance ? instance : instance_;
  auto session = ObjectRegistry::getInstance()->getPtr(createSessionRecord(owner));
  // Done for unfocused sessions too, so that profiles can be scheduled before the session gains
  // focus.
  InputSourceService::instance()->initInteractionProfile(session);
  if (focused) {
    // Begins the session first and then steps through the states in the order OpenXR gives them.
    // Draining the queue afterwards leaves a test with only the events it causes; with focused
    // false the caller drains for itself.
    beginSessionRecord(session);
    session->switchToSessionState(XR_SESSION_STATE_SYNCHRONIZED);
    session->switchToSessionState(XR_SESSION_STATE_VISIBLE);
    session->switchToSessionState(XR_SESSION_STATE_FOCUSED);
    while (owner->popEvent()) {
    }
  }
  return session;
}

// An empty list is passed on as it is, which is how a test reaches the XR_ERROR_VALIDATION_FAILURE
// answer.
XrResult InputTest::suggest(const char* profile,
                            const std::vector<std::pair<std::shared_ptr<XrActionData>, std::string>>& bindings,
                            const std::shared_ptr<XrInstanceData>& instance) {
  std::vector<SuggestedInteractionBinding> list;
  for (const auto& [action, binding] : bindings) {
    list.push_back({action, path(binding)});
  }
  return InputSourceService::instance()->suggestInteractionProfileBindings(instance ? instance : instance_,
                                                                           path(profile), list);
}

XrResult InputTest::attach(const std::shared_ptr<XrSessionData>& session,
                           const std::vector<std::shared_ptr<XrActionSetData>>& sets) {
  // The info structure holds a bare pointer into this vector, so it has to live until
  // attachActionSets returns.
  std::vector<XrActionSet> handles;
  for (const auto& set : sets) {
    handles.push_back(set->getHandle());
  }
  XrSessionActionSetsAttachInfo info{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  info.countActionSets = static_cast<std::uint32_t>(handles.size());
  info.actionSets = handles.data();
  return session->attachActionSets(&info);
}

// Collects the devices anew for each sync, so a controller registered between two syncs takes part
// in the second.
XrResult InputTest::sync(const std::shared_ptr<XrSessionData>& session, const std::vector<XrActiveActionSet>& active) {
  ControllersByPath devices;
  for (XrPath topLevel : {leftHand_, rightHand_, head_}) {
    auto registered = ControllerService::instance()->getControllers(topLevel);
    // A path without devices is left out of the map rather than entered with an empty list.
    if (!registered.empty()) {
      devices[topLevel] = registered;
    }
  }
  XrActionsSyncInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
  info.countActiveActionSets = static_cast<std::uint32_t>(active.size());
  info.activeActionSets = active.data();
  return session->syncActions(&info, devices);
}

XrResult InputTest::sync(const std::shared_ptr<XrSessionData>& session, const std::shared_ptr<XrActionSetData>& set,
                         XrPath subactionPath) {
  // Naming the vector type picks the overload above; the path limits the sync to one subaction
  // path of the set.
  return sync(session, std::vector<XrActiveActionSet>{{set->getHandle(), subactionPath}});
}

}  // namespace tessaly::test
