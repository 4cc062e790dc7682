// The input-source manager: choosing the current profile per top-level path
// by the headset's ranking, the profile-changed event, sync routing, bound
// sources, localized names, device activation and each hand's input source.

#include <atomic>
#include <cstring>
#include <thread>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_hand.h"
#include "input_simulation/sim_input_source_manager.h"
#include "input_test_support.h"
#include "interaction_profiles/sim_interaction_profile.h"
#include "sim_configuration_registry.h"
#include "sim_service_manager.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly::test {
namespace {

// Both strings serve two ends: they are suggested as profile paths and compared with the text of
// the current path, so their spelling must match the runtime's exactly.
constexpr const char* kSimple = "/interaction_profiles/khr/simple_controller";
constexpr const char* kPalmo = "/interaction_profiles/ombrix/palmo_controller";

// Adds to the base fixture the questions these tests share: which profile is current for a
// top-level path, and how many change events have come in. Base set-up has already made instance_,
// the hand paths and the registered controllers by the time a test body runs.
class InputSourcesTest : public InputTest {
 protected:
  InputSourceManager* manager() { return InputSourceService::instance(); }
  // Gives XR_NULL_PATH while no profile is current for the path. Without an instance argument it
  // asks about the fixture's own instance, so a test that makes a second one must pass it here.
  XrPath current(XrPath topLevel, const std::shared_ptr<XrInstanceData>& instance = nullptr) {
    return manager()->getCurrentInteractionProfilePathFromUserPath(instance ? instance : instance_, topLevel);
  }
  // Empties the whole queue and drops events of other types as it counts. A second call therefore
  // counts only what was queued since the first, which lets a test check one sync at a time.
  int profileChangedEvents(const std::shared_ptr<XrInstanceData>& instance) {
    int n = 0;
    while (auto event = instance->popEvent()) {
      n += event->type() == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED ? 1 : 0;
    }
    return n;
  }
};

// Suggests the same two profiles in both orders. If the first or the last suggestion won instead
// of the ranking, one of the two passes would end on the simple controller and fail.
TEST_F(InputSourcesTest, TheBestRankedSuggestionBecomesCurrentAtTheNextFocusedSync) {
  // Lumo 3 ranks Palmo Plus, then Palmo, then ... the Khronos simple controller.
  for (bool palmoFirst : {true, false}) {
    SCOPED_TRACE(palmoFirst ? "Palmo suggested first" : "simple controller suggested first");
    // Each pass needs its own instance, so that suggestions and the current profile from the first
    // order cannot decide the second. The helpers fall back to instance_, hence the instance
    // passed to each of them below.
    auto instance = makeInstance();
    auto set = makeActionSet("ranked", 0, instance);
    auto select = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT, {leftHand_, rightHand_});
    // The suggestions are wrapped in lambdas so that the flag alone sets their order; each one
    // still runs exactly once in a pass.
    auto suggestPalmo = [&] {
      return suggest(kPalmo, {{select, "/user/hand/left/input/x/click"}, {select, "/user/hand/right/input/a/click"}},
                     instance);
    };
    auto suggestSimple = [&] {
      return suggest(kSimple,
                     {{select, "/user/hand/left/input/select/click"}, {select, "/user/hand/right/input/select/click"}},
                     instance);
    };
    // With palmoFirst true this line suggests Palmo and the next the simple controller; with false
    // they swap.
    ASSERT_EQ(palmoFirst ? suggestPalmo() : suggestSimple(), XR_SUCCESS);
    ASSERT_EQ(palmoFirst ? suggestSimple() : suggestPalmo(), XR_SUCCESS);

    // The session comes up focused with its queue already drained, so the event count below starts
    // from zero. Attaching follows the suggestions because OpenXR refuses suggestions for action
    // sets that are already attached.
    auto session = makeSession(true, instance);
    ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
    XrInteractionProfileState state{XR_TYPE_INTERACTION_PROFILE_STATE};
    // Having no current profile is not an error: the call succeeds and reports the null path.
    ASSERT_EQ(manager()->getCurrentInteractionProfile(instance, leftHand_, &state), XR_SUCCESS);
    EXPECT_EQ(state.interactionProfile, XR_NULL_PATH) << "nothing is current before the first sync";

    ASSERT_EQ(sync(session, set), XR_SUCCESS);
    EXPECT_EQ(text(current(leftHand_, instance)), kPalmo);
    EXPECT_EQ(text(current(rightHand_, instance)), kPalmo);
    EXPECT_EQ(profileChangedEvents(instance), 1) << "one event for both hands";
    ASSERT_EQ(sync(session, set), XR_SUCCESS);
    EXPECT_EQ(profileChangedEvents(instance), 0) << "no scheduled change, no event";
    // Base tear-down destroys only instance_, so the instance of this pass has to be destroyed
    // here.
    InstanceHandles::destroyHandle(instance->getHandle());
  }
}

// Takes one session through two stages: first unfocused, where a sync must leave the scheduled
// profile waiting, then focused without ever being begun, where the profile is applied but no
// event is queued.
TEST_F(InputSourcesTest, NoEventWhileUnfocusedAndNoneOutsideARunningSession) {
  auto set = makeActionSet("events");
  auto select = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
  ASSERT_EQ(suggest(kSimple, {{select, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
  // Passing false skips both the begin call and the state changes, which leaves the session
  // neither running nor focused.
  auto session = makeSession(false);
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  while (instance_->popEvent()) {
  }
  // XR_SESSION_NOT_FOCUSED is a success code in OpenXR, so the exact value is compared; a test for
  // failure would not notice it.
  EXPECT_EQ(sync(session, set), XR_SESSION_NOT_FOCUSED);
  EXPECT_EQ(current(leftHand_), XR_NULL_PATH) << "changes wait for a focused sync";
  // Focused but not running (never begun): the change applies without an event.
  session->switchToSessionState(XR_SESSION_STATE_FOCUSED);
  // Drained again after the state switch, so that the zero expected below speaks of the sync
  // alone.
  while (instance_->popEvent()) {
  }
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  EXPECT_EQ(text(current(leftHand_)), kSimple);
  EXPECT_EQ(profileChangedEvents(instance_), 0);
}

// Goes from suggestions that are accepted but ignored to ones that are refused, then attaches and
// syncs once to show that none of them left a profile scheduled.
TEST_F(InputSourcesTest, SuggestionsOutsideTheRankingOrTheTable) {
  auto set = makeActionSet("unranked");
  auto select = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
  // The Tarnel S does not rank hand interaction; Lumo 3 ranks neither Vive nor unknown profiles.
  EXPECT_EQ(suggest(kSimple, {}), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(suggest("/interaction_profiles/htc/vive_controller", {{select, "/user/hand/left/input/trigger/click"}}),
            XR_SUCCESS);
  // An ignored suggestion returns XR_SUCCESS just like a used one, so the log line is what tells
  // the two apart at this point.
  EXPECT_TRUE(logs_.contains("Interaction profile /interaction_profiles/htc/vive_controller is not supported and will be ignored."));

  // Well-formed but unknown to the runtime: accepted and ignored like a listed-only profile.
  logs_.clear();
  EXPECT_EQ(suggest("/interaction_profiles/bytedance/pico4_controller", {{select, "/user/hand/left/input/x/click"}}),
            XR_SUCCESS);
  EXPECT_TRUE(logs_.contains(
      "Interaction profile /interaction_profiles/bytedance/pico4_controller is not supported and will be ignored."));
  // Malformed profile paths stay refused.
  for (const char* malformed : {"/interaction_profiles/khr", "/user/hand/left", "/interaction_profiles/a/b/c",
                                "/interaction_profiles//simple_controller"}) {
    // The four paths have too few segments, the wrong root, one segment too many and an empty
    // segment. Their values were issued by the path service, so the answer is
    // XR_ERROR_PATH_UNSUPPORTED; XR_ERROR_PATH_INVALID is kept for numbers that were never issued.
    EXPECT_EQ(suggest(malformed, {{select, "/user/hand/left/input/x/click"}}), XR_ERROR_PATH_UNSUPPORTED) << malformed;
  }
  // These calls go straight to the manager because suggest() turns text into paths and so can only
  // pass values that have been issued.
  std::vector<SuggestedInteractionBinding> one{{select, path("/user/hand/left/input/x/click")}};
  EXPECT_EQ(manager()->suggestInteractionProfileBindings(instance_, 0x7777777, one), XR_ERROR_PATH_INVALID)
      << "a path value never issued";
  EXPECT_EQ(manager()->suggestInteractionProfileBindings(instance_, XR_NULL_PATH, one), XR_ERROR_PATH_INVALID);
  std::vector<SuggestedInteractionBinding> neverMade{{select, 0x7777777}};
  // One known and one unknown profile: binding values are checked even when the profile itself
  // would only be logged and ignored, so an unknown profile does not hide a bad path value.
  for (const char* profile : {"/interaction_profiles/khr/simple_controller", "/interaction_profiles/acme/widget"}) {
    EXPECT_EQ(manager()->suggestInteractionProfileBindings(instance_, path(profile), neverMade), XR_ERROR_PATH_INVALID)
        << "a binding path value never issued, " << profile;
  }

  // Nothing usable was suggested, yet attaching and syncing still succeed; the action simply has
  // no profile behind it.
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  EXPECT_EQ(current(leftHand_), XR_NULL_PATH);
  EXPECT_EQ(profileChangedEvents(instance_), 0);
}

// Separates storing from scheduling. The profile object receives the suggested binding, but since
// the headset's ranking leaves the profile out, no top-level path is due to change.
TEST_F(InputSourcesTest, AProfileTheHeadsetDoesNotRankStoresBindingsButChangesNothing) {
  auto tarnel = makeInstance({"XR_EXT_hand_interaction"}, DeviceProfileType::OmbrixTarnelS);
  // A stand-in hand-interaction profile: the Tarnel S leaves hand interaction out of its ranking.
  struct HandInteraction : InteractionProfile {
    // The only component is /input/select/value, while the suggestion below names /input/select.
    // It is accepted all the same and counts as one stored binding.
    HandInteraction() {
      setInteractionProfilePath("/interaction_profiles/ext/hand_interaction_ext");
      addComponent(TopLevelPathID::HandLeft, "/input/select/value", {XR_ACTION_TYPE_FLOAT_INPUT},
                   PathBinding::FieldType::Float, 0, "Select");
    }
  };
  ASSERT_EQ(manager()->addInteractionProfile(tarnel, std::make_shared<HandInteraction>()), XR_SUCCESS);
  auto set = makeActionSet("tarnel", 0, tarnel);
  auto squeeze = makeAction(set, "squeeze", XR_ACTION_TYPE_FLOAT_INPUT);
  ASSERT_EQ(suggest("/interaction_profiles/ext/hand_interaction_ext", {{squeeze, "/user/hand/left/input/select"}}, tarnel),
            XR_SUCCESS);
  auto profile = manager()->getInteractionProfile(tarnel, path("/interaction_profiles/ext/hand_interaction_ext"));
  EXPECT_EQ(profile->getActionBindings().size(), 1u) << "the profile keeps the bindings";
  // Called directly, because this test makes no session whose sync would apply scheduled profiles.
  EXPECT_TRUE(manager()->updateCurrentInteractionProfiles(tarnel) == false) << "nothing was scheduled";
  InstanceHandles::destroyHandle(tarnel->getHandle());
}

// Covers the three answers to a query: success with a null path for a top-level path that has no
// profile, XR_ERROR_PATH_UNSUPPORTED for a path below a hand, and XR_ERROR_PATH_INVALID for a
// number that was never issued.
TEST_F(InputSourcesTest, CurrentProfileQueriesByPath) {
  // The state starts with a wrong type and a next pointer to itself, so the checks pass only if
  // the call overwrites both fields.
  XrInteractionProfileState state{XR_TYPE_UNKNOWN};
  state.next = &state;
  EXPECT_EQ(manager()->getCurrentInteractionProfile(instance_, path("/user/treadmill"), &state), XR_SUCCESS);
  EXPECT_EQ(state.type, XR_TYPE_INTERACTION_PROFILE_STATE);
  EXPECT_EQ(state.next, nullptr);
  EXPECT_EQ(state.interactionProfile, XR_NULL_PATH);
  EXPECT_EQ(manager()->getCurrentInteractionProfile(instance_, path("/user/hand/left/input"), &state),
            XR_ERROR_PATH_UNSUPPORTED);
  EXPECT_EQ(manager()->getCurrentInteractionProfile(instance_, 0x7777777, &state), XR_ERROR_PATH_INVALID);
}

// The set's one action declares the left hand alone, which makes that hand the only subaction path
// a sync may name for this set.
TEST_F(InputSourcesTest, SubactionPathsChooseWhichHandsAreSynced) {
  auto set = makeActionSet("routing");
  auto left = makeAction(set, "left_x", XR_ACTION_TYPE_BOOLEAN_INPUT, {leftHand_});
  ASSERT_EQ(suggest(kPalmo, {{left, "/user/hand/left/input/x/click"}}), XR_SUCCESS);
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  // Two different refusals: the gamepad path exists but no action in the set declares it, while
  // the number after it is no path at all.
  EXPECT_EQ(sync(session, set, path("/user/gamepad")), XR_ERROR_PATH_UNSUPPORTED) << "no action declared it";
  EXPECT_EQ(sync(session, set, 0x7777777), XR_ERROR_PATH_INVALID);
  // Input has to be written before the sync, since action states change only there; writing it
  // afterwards would leave the action reading its old value.
  setController(HandType::Left, [](auto& s) { s.button1Click = 1.0f; });
  ASSERT_EQ(sync(session, set, leftHand_), XR_SUCCESS);
  XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
  // XR_NULL_PATH asks for the action's state over all its subaction paths, here just the left
  // hand.
  ASSERT_EQ(left->getStateBoolean(XR_NULL_PATH, &state), XR_SUCCESS);
  EXPECT_TRUE(state.currentState && state.isActive);

  // An inactive device is never read.
  left_->setActive(false);
  // No input is written between the two syncs, so the drop to inactive can come only from the
  // device's own flag.
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  ASSERT_EQ(left->getStateBoolean(XR_NULL_PATH, &state), XR_SUCCESS);
  EXPECT_FALSE(state.isActive);
  left_->setActive(true);
}

TEST_F(InputSourcesTest, ActionsWithoutSubactionPathsSyncEveryCurrentPath) {
  auto set = makeActionSet("everywhere");
  // The right hand is the only subaction path declared in this set. If a sync visited declared
  // paths alone, the left menu button bound to any_menu would never be read.
  auto rightOnly = makeAction(set, "right_a", XR_ACTION_TYPE_BOOLEAN_INPUT, {rightHand_});
  auto anyMenu = makeAction(set, "any_menu", XR_ACTION_TYPE_BOOLEAN_INPUT);
  ASSERT_EQ(suggest(kPalmo, {{rightOnly, "/user/hand/right/input/a/click"}, {anyMenu, "/user/hand/left/input/menu/click"}}),
            XR_SUCCESS);
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  setController(HandType::Left, [](auto& s) { s.menuClick = 1.0f; });
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
  ASSERT_EQ(anyMenu->getStateBoolean(XR_NULL_PATH, &state), XR_SUCCESS);
  EXPECT_TRUE(state.currentState) << "the left hand takes part though no action names it";
}

// The steps share one session and run in order, so each is also a check that nothing from the step
// before lingers: a press is followed by a release that must read false and fall back to the new
// trigger value.
TEST_F(InputSourcesTest, ActionValuesFollowTheInputsAtEverySync) {
  // Actions without subaction paths read both hands whatever path a sync names;
  // the set also holds one with a subaction path per hand.
  auto set = makeActionSet("follow");
  // Bound on both hands, this action is true if either button is pressed. The float action beside
  // it takes the larger of its two inputs: triggers at 0.2 and 0.9 read as 0.9.
  auto anyButton = makeAction(set, "any_button", XR_ACTION_TYPE_BOOLEAN_INPUT);
  auto anyTrigger = makeAction(set, "any_trigger", XR_ACTION_TYPE_FLOAT_INPUT);
  auto button = makeAction(set, "button", XR_ACTION_TYPE_BOOLEAN_INPUT, {leftHand_, rightHand_});
  ASSERT_EQ(suggest(kPalmo, {{anyButton, "/user/hand/left/input/x/click"},
                             {anyButton, "/user/hand/right/input/a/click"},
                             {anyTrigger, "/user/hand/left/input/trigger/value"},
                             {anyTrigger, "/user/hand/right/input/trigger/value"},
                             {button, "/user/hand/left/input/x/click"},
                             {button, "/user/hand/right/input/a/click"}}),
            XR_SUCCESS);
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);

  enum class Synced { All, Left, Right };
  struct Step {
    const char* what;
    Synced synced;
    // Buttons are floats in the controller state even where the action is boolean: 1 reads as true
    // and 0 as false.
    float leftButton, rightButton, leftTrigger, rightTrigger;  // the inputs
    bool anyButton;                                             // the values read after the sync
    float anyTrigger;
    // What the action with subaction paths returns when asked for each hand separately.
    bool leftButtonRead, rightButtonRead;
  };
  // In the third step only the right button is pressed and the sync names the left hand. The
  // actions without subaction paths still read true and 0.6, and the per-hand action reads true
  // for the right hand as well.
  const Step steps[] = {
      {"left pressed, left synced", Synced::Left, 1, 0, 0.8f, 0, true, 0.8f, true, false},
      {"left released, left synced", Synced::Left, 0, 0, 0.3f, 0, false, 0.3f, false, false},
      {"right pressed, left synced", Synced::Left, 0, 1, 0, 0.6f, true, 0.6f, false, true},
      {"right released, left synced", Synced::Left, 0, 0, 0, 0, false, 0.0f, false, false},
      {"both pressed, all synced", Synced::All, 1, 1, 0.2f, 0.9f, true, 0.9f, true, true},
      {"both released, right synced", Synced::Right, 0, 0, 0, 0.1f, false, 0.1f, false, false},
      {"left pressed, all synced", Synced::All, 1, 0, 0.5f, 0, true, 0.5f, true, false},
      {"left released, all synced", Synced::All, 0, 0, 0, 0, false, 0.0f, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // All four inputs are written at every step, so no row depends on a value left by an earlier
    // one.
    setController(HandType::Left, [&](auto& s) {
      s.button1Click = step.leftButton;
      s.triggerValue = step.leftTrigger;
    });
    setController(HandType::Right, [&](auto& s) {
      s.button1Click = step.rightButton;
      s.triggerValue = step.rightTrigger;
    });
    // XR_NULL_PATH in an active action set stands for all of its subaction paths.
    const XrPath synced = step.synced == Synced::Left ? leftHand_ : step.synced == Synced::Right ? rightHand_ : XR_NULL_PATH;
    ASSERT_EQ(sync(session, set, synced), XR_SUCCESS);
    XrActionStateBoolean b{XR_TYPE_ACTION_STATE_BOOLEAN};
    ASSERT_EQ(anyButton->getStateBoolean(XR_NULL_PATH, &b), XR_SUCCESS);
    EXPECT_EQ(b.currentState != XR_FALSE, step.anyButton);
    XrActionStateFloat f{XR_TYPE_ACTION_STATE_FLOAT};
    ASSERT_EQ(anyTrigger->getStateFloat(XR_NULL_PATH, &f), XR_SUCCESS);
    EXPECT_FLOAT_EQ(f.currentState, step.anyTrigger);
    ASSERT_EQ(button->getStateBoolean(leftHand_, &b), XR_SUCCESS);
    EXPECT_EQ(b.currentState != XR_FALSE, step.leftButtonRead);
    ASSERT_EQ(button->getStateBoolean(rightHand_, &b), XR_SUCCESS);
    EXPECT_EQ(b.currentState != XR_FALSE, step.rightButtonRead);
  }
}

// Follows one action with three bindings on two hands. Its sources, and the names made from them,
// exist only once a sync has made the profile current.
TEST_F(InputSourcesTest, BoundSourcesAndLocalizedNamesFollowTheCurrentProfiles) {
  auto set = makeActionSet("sources");
  auto select = makeAction(set, "select", XR_ACTION_TYPE_FLOAT_INPUT);
  // The left trigger is suggested without /value. The sources listed later hold the full component
  // path, so the shorter form is completed on the way.
  ASSERT_EQ(suggest(kPalmo, {{select, "/user/hand/left/input/trigger"}, {select, "/user/hand/right/input/trigger/value"},
                            {select, "/user/hand/right/input/squeeze/value"}}),
            XR_SUCCESS);
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  std::unordered_set<XrPath> sources;
  // Before the sync this succeeds with nothing added, so the same container can be filled by the
  // second call without being cleared.
  ASSERT_EQ(manager()->enumerateBoundSourcesForAction(instance_, select, sources), XR_SUCCESS);
  EXPECT_TRUE(sources.empty()) << "no profile is current yet";
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  ASSERT_EQ(manager()->enumerateBoundSourcesForAction(instance_, select, sources), XR_SUCCESS);
  // Compared as a set, because the order of the sources carries no meaning. Both right-hand
  // sources must appear, as one action may have several on the same hand.
  EXPECT_EQ(sources, (std::unordered_set<XrPath>{path("/user/hand/left/input/trigger/value"),
                                                 path("/user/hand/right/input/trigger/value"),
                                                 path("/user/hand/right/input/squeeze/value")}));

  std::string name;
  ASSERT_EQ(manager()->getInputSourceLocalizedName(instance_, path("/user/hand/right/input/squeeze/value"), 7, name),
            XR_SUCCESS);
  // The name joins the profile, the hand and the component in that order; squeeze is shown to the
  // user as Grip.
  EXPECT_EQ(name, "Ombrix Palmo Controller Right Hand Grip");
  name.clear();
  EXPECT_EQ(manager()->getInputSourceLocalizedName(instance_, path("/user/head/input/pose"), 4, name),
            XR_ERROR_PATH_UNSUPPORTED)
      << "no current profile for the head";
  // This path was issued too, but it lies under no top-level path that has a current profile, so
  // it gets the same answer as the head.
  EXPECT_EQ(manager()->getInputSourceLocalizedName(instance_, path("/somewhere/else"), 4, name),
            XR_ERROR_PATH_UNSUPPORTED);
  EXPECT_EQ(manager()->getInputSourceLocalizedName(instance_, 0x7777777, 4, name), XR_ERROR_PATH_INVALID);
}

TEST_F(InputSourcesTest, DevicesActivateForTheirCurrentProfile) {
  // Registered under the same path as left_, so the left hand now has two devices and the current
  // profile has to decide which of them is active.
  auto hand = std::make_shared<Hand>(XR_HAND_LEFT_EXT);
  ASSERT_EQ(ControllerService::instance()->registerController(leftHand_, hand), XR_SUCCESS);
  auto set = makeActionSet("activation");
  auto select = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
  ASSERT_EQ(suggest(kSimple, {{select, "/user/hand/left/input/select/click"}}), XR_SUCCESS);
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  EXPECT_TRUE(left_->isActive());
  EXPECT_FALSE(hand->isActive()) << "the Khronos profile drives the controller, not the hand";

  // The profile passed in must be the current one for the path; any other is turned down with
  // false. The two calls after it name the current profile and do switch the controller.
  EXPECT_FALSE(manager()->setDevicesActive(instance_, leftHand_, path(kPalmo), false)) << "not the current profile";
  EXPECT_TRUE(manager()->setDevicesActive(instance_, leftHand_, path(kSimple), false));
  EXPECT_FALSE(left_->isActive());
  // This query takes the profile object rather than its path, hence the lookup.
  EXPECT_FALSE(manager()->getDevicesActive(instance_, leftHand_, manager()->getInteractionProfile(instance_, path(kSimple))));
  EXPECT_TRUE(manager()->setDevicesActive(instance_, leftHand_, path(kSimple), true));
  EXPECT_TRUE(left_->isActive());
}

// Runs the left hand through three stages: hands without a tracker, hands with one, and back to
// controllers. Devices switch as soon as the source is set, while a change of profile waits for
// the next sync.
TEST_F(InputSourcesTest, HandsInputSourceIsStoredAndSchedulesProfiles) {
  // Read before anything is stored, so these two checks cover the default.
  EXPECT_EQ(manager()->getInputSource(HandType::Left), InputSource::Controllers) << "missing setting: controllers";
  EXPECT_EQ(manager()->getInputSource(HandType::Right), InputSource::Controllers);

  auto set = makeActionSet("switch");
  auto select = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
  ASSERT_EQ(suggest(kPalmo, {{select, "/user/hand/left/input/x/click"}}), XR_SUCCESS);
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  ASSERT_EQ(text(current(leftHand_)), kPalmo);

  // No left hand tracker in the session: the profile stays, the controller goes inactive.
  manager()->setInputSource(session, InputSource::Hands, HandType::Left);
  EXPECT_FALSE(left_->isActive());
  // The choice is kept in the configuration registry, one key per hand, with Hands stored as 1.
  EXPECT_EQ(ConfigurationRegistry::instance()->getIntValue("tracking/input/left"_jp), 1);
  EXPECT_EQ(manager()->getInputSource(HandType::Left), InputSource::Hands);
  // The sync would apply a scheduled profile; Palmo staying current shows that none was scheduled.
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  EXPECT_EQ(text(current(leftHand_)), kPalmo);

  // With a tracker, hands schedule hand interaction, which this instance never
  // added: the path then drives no device instead of failing.
  struct Trackers : XrHandTrackerService {
    // Ignores the session and serves the left hand only. A request for the right hand sets the
    // tracker to null and returns false.
    bool tryGetHand(const std::shared_ptr<XrSessionData>&, XrHandEXT hand,
                    std::shared_ptr<XrHandTrackerEXTData>& tracker) override {
      tracker = hand == XR_HAND_LEFT_EXT ? left : nullptr;
      return tracker != nullptr;
    }
    std::shared_ptr<XrHandTrackerEXTData> left = std::make_shared<XrHandTrackerEXTData>();
  };
  auto trackers = std::make_shared<Trackers>();
  // Must be in place before the next setInputSource call, which looks up the tracker and activates
  // it at once, without a sync.
  ServiceManager::getInstance().setService<XrHandTrackerService>(trackers);
  // Hands is already the stored value here, yet setting it again still has an effect, so an
  // unchanged setting does not end the call early.
  manager()->setInputSource(session, InputSource::Hands, HandType::Left);
  EXPECT_TRUE(trackers->left->isActive());
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  EXPECT_EQ(text(current(leftHand_)), "/interaction_profiles/ext/hand_interaction_ext");
  XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
  // The state query succeeds and reports inactive: an action bound only through Palmo has nothing
  // to read while hand interaction is current.
  EXPECT_EQ(select->getStateBoolean(XR_NULL_PATH, &state), XR_SUCCESS);
  EXPECT_FALSE(state.isActive);

  // Back to controllers: the suggested Palmo profile is scheduled again.
  manager()->setInputSource(session, InputSource::Controllers, HandType::Left);
  EXPECT_FALSE(trackers->left->isActive());
  EXPECT_TRUE(left_->isActive());
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  EXPECT_EQ(text(current(leftHand_)), kPalmo);
  EXPECT_EQ(manager()->getInputSource(HandType::Left), InputSource::Controllers);
}

// Covers three reasons for a path to get no vibration: no current profile, a path the action never
// declared, and an inactive device. Only the undeclared path is an error.
TEST_F(InputSourcesTest, HapticsGoOnlyToPathsWithAnActiveDevice) {
  auto set = makeActionSet("buzz");
  auto buzz = makeAction(set, "buzz", XR_ACTION_TYPE_VIBRATION_OUTPUT, {leftHand_, rightHand_});
  XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
  // XrDuration counts nanoseconds, so this is one microsecond. The checks below look only at the
  // amplitude recorded in the controller state.
  vibration.duration = 1000;
  vibration.amplitude = 1.0f;
  // OpenXR haptic structures begin with the same type and next fields as the base header, and the
  // type tells the callee which structure it has.
  const auto* header = reinterpret_cast<const XrHapticBaseHeader*>(&vibration);
  EXPECT_EQ(buzz->applyHapticFeedback(leftHand_, header), XR_SUCCESS) << "no current profile yet: nothing to do";
  // Refused although no profile is current yet, so the declared subaction paths are checked before
  // any profile is looked for.
  EXPECT_EQ(buzz->applyHapticFeedback(head_, header), XR_ERROR_PATH_UNSUPPORTED);

  ASSERT_EQ(suggest(kPalmo, {{buzz, "/user/hand/left/output/haptic"}, {buzz, "/user/hand/right/output/haptic"}}),
            XR_SUCCESS);
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  // Switched off after the sync, so the right hand has a current profile and a binding and differs
  // from the left only in being inactive.
  right_->setActive(false);
  // The null path addresses both declared hands in one call, which succeeds even though one of
  // them is skipped.
  ASSERT_EQ(buzz->applyHapticFeedback(XR_NULL_PATH, header), XR_SUCCESS);
  EXPECT_EQ(left_->currentState().hapticAmplitude, 1.0f);
  EXPECT_EQ(right_->currentState().hapticAmplitude, 0.0f) << "an inactive controller receives no haptics";
  right_->setActive(true);
  ASSERT_EQ(buzz->stopHapticFeedback(leftHand_), XR_SUCCESS);
  EXPECT_EQ(left_->currentState().hapticAmplitude, 0.0f);
}

// The writer always gives two fields the same value, and each sync then compares the two actions
// bound to them. Unequal values would mean that the sync mixed parts of two different states.
TEST_F(InputSourcesTest, ForwardedControllersWrittenOnAnotherThreadAreReadWhole) {
  // A controller of its own, not registered, written on another thread while
  // the application thread syncs from it, as forwarded controllers are.
  auto forwarded = std::make_shared<OmbrixPalmoController>(HandType::Right);
  auto set = makeActionSet("forwarded");
  // Two inputs far apart in the state record.
  auto first = makeAction(set, "first", XR_ACTION_TYPE_FLOAT_INPUT);
  auto last = makeAction(set, "last", XR_ACTION_TYPE_FLOAT_INPUT);
  // Float actions may be bound to click and touch inputs and then read their stored fraction,
  // which lets many distinct values reveal a mix where on and off would seldom do so.
  ASSERT_EQ(suggest(kPalmo, {{first, "/user/hand/right/input/a/click"},
                            {last, "/user/hand/right/input/thumbrest/touch"}}),
            XR_SUCCESS);
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  // This sync, with the registered controllers, makes Palmo current for the right hand before the
  // writer starts. The loop below then needs only to read.
  ASSERT_EQ(sync(session, set), XR_SUCCESS);

  // Atomic because one thread sets it while the other polls it; a plain bool would be a data race.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      OmbrixPalmoController::State state = forwarded->nextState();
      // One assignment fills both fields, so they are equal to the last bit. The value climbs from
      // 0.001 to 0.999, returns to 0 at i = 1000 and starts again.
      state.button1Click = state.thumbrestTouch = static_cast<float>(i % 1000) / 1000.0f;
      forwarded->updateState(state);
      forwarded->update();
    }
  });
  // Handed to syncActions directly instead of through the helper, which would collect the
  // registered controllers. Only the forwarded one is read here.
  const ControllersByPath devices{{rightHand_, {forwarded}}};
  XrActiveActionSet active{set->getHandle(), XR_NULL_PATH};
  XrActionsSyncInfo info{XR_TYPE_ACTIONS_SYNC_INFO};
  info.countActiveActionSets = 1;
  info.activeActionSets = &active;
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(session->syncActions(&info, devices), XR_SUCCESS);
    XrActionStateFloat a{XR_TYPE_ACTION_STATE_FLOAT};
    XrActionStateFloat b{XR_TYPE_ACTION_STATE_FLOAT};
    // Both reads follow the same sync, and action states hold still until the next one, so the
    // writer's progress between the two reads cannot make them differ.
    first->getStateFloat(XR_NULL_PATH, &a);
    last->getStateFloat(XR_NULL_PATH, &b);
    // An exact comparison is right here: both numbers come from the same float and nothing is
    // computed from them on the way.
    torn += a.currentState != b.currentState ? 1 : 0;
  }
  // Must precede join(), since the writer's loop ends only once it sees the flag.
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0) << "every sync reads one whole state of the device";
}

}  // namespace
}  // namespace tessaly::test
