// Interaction profiles: binding resolution, value writing with priorities,
// poses with their offsets, haptics, localized names, the state writers, and
// the component tables of the Khronos, Palmo and headset profiles.

#include <cmath>

#include "input_simulation/sim_input_source_manager.h"
#include "input_test_support.h"
#include "interaction_profiles/sim_generic_profiles.h"
#include "interaction_profiles/sim_headset_profile.h"
#include "interaction_profiles/sim_palmo_profiles.h"
#include "sim_pose.h"

namespace tessaly::test {
namespace {

constexpr const char* kSimple = "/interaction_profiles/khr/simple_controller";
constexpr const char* kPalmo = "/interaction_profiles/ombrix/palmo_controller";

// Compares component by component with an absolute tolerance of 1e-5. A quaternion and its
// negation describe the same rotation but fail here, so the expected value needs the same sign as
// the computed one. The checks are non-fatal, and `what` labels each failure.
void expectPose(const XrPosef& actual, const XrPosef& expected, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_NEAR(actual.orientation.x, expected.orientation.x, 1e-5f);
  EXPECT_NEAR(actual.orientation.y, expected.orientation.y, 1e-5f);
  EXPECT_NEAR(actual.orientation.z, expected.orientation.z, 1e-5f);
  EXPECT_NEAR(actual.orientation.w, expected.orientation.w, 1e-5f);
  EXPECT_NEAR(actual.position.x, expected.position.x, 1e-5f);
  EXPECT_NEAR(actual.position.y, expected.position.y, 1e-5f);
  EXPECT_NEAR(actual.position.z, expected.position.z, 1e-5f);
}

// Adds lookups that work on `instance_`. Tests that create their own instance ask
// InputSourceService directly instead, because profiles and their bindings are looked up per
// instance.
class ProfilesTest : public InputTest {
 protected:
  // Returns null when the profile isn't registered on `instance_`, which the headset test relies
  // on. Callers that dereference the result must name a registered profile.
  std::shared_ptr<InteractionProfile> profile(const char* profilePath) {
    return InputSourceService::instance()->getInteractionProfile(instance_, path(profilePath));
  }
  // Returns the component paths in the order of the profile's binding list. An action without an
  // entry and an action with no binding under `topLevel` both give an empty vector, so a test
  // can't tell the two apart through this helper.
  std::vector<std::string> boundComponents(const char* profilePath, const std::shared_ptr<XrActionData>& action,
                                           XrPath topLevel) {
    std::vector<std::string> out;
    const auto& bindings = profile(profilePath)->getActionBindings();
    auto it = bindings.find(action);
    if (it != bindings.end() && it->second.count(topLevel) != 0) {
      for (XrPath component : it->second.at(topLevel)) {
        out.push_back(text(component));
      }
    }
    return out;
  }
  // Every component path of a profile under one hand.
  int componentCount(const InteractionProfile& p, const std::string& hand) {
    int n = 0;
    for (XrPath component : p.componentPaths()) {
      // rfind with start position 0 can only match at the beginning, so this is a prefix test. The
      // added slash keeps the hand's own path, and longer names that merely start with it, out of
      // the count.
      n += text(component).rfind(hand + "/", 0) == 0 ? 1 : 0;
    }
    return n;
  }
};

TEST_F(ProfilesTest, ShortBindingPathsResolveByActionType) {
  auto set = makeActionSet("resolve");
  auto select = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);
  auto squeeze = makeAction(set, "squeeze", XR_ACTION_TYPE_FLOAT_INPUT);
  auto wrongPose = makeAction(set, "not_a_pose", XR_ACTION_TYPE_BOOLEAN_INPUT);
  auto aim = makeAction(set, "aim", XR_ACTION_TYPE_POSE_INPUT);
  // Three of the four paths are accepted in a form that needs resolving or filtering: the short
  // select path gains /click for both the boolean and the float action, and the short aim path
  // gains /pose. The boolean on grip/pose doesn't fail the call, but it leaves no binding behind.
  ASSERT_EQ(suggest(kSimple, {{select, "/user/hand/left/input/select"},
                              {squeeze, "/user/hand/left/input/select"},
                              {wrongPose, "/user/hand/left/input/grip/pose"},
                              {aim, "/user/hand/right/input/aim"}}),
            XR_SUCCESS);
  EXPECT_EQ(boundComponents(kSimple, select, leftHand_), std::vector<std::string>{"/user/hand/left/input/select/click"});
  EXPECT_EQ(boundComponents(kSimple, squeeze, leftHand_),
            std::vector<std::string>{"/user/hand/left/input/select/click"})
      << "a float tries /value first, then /click";
  EXPECT_TRUE(boundComponents(kSimple, wrongPose, leftHand_).empty()) << "accepted, but a boolean is not bound to a pose";
  EXPECT_EQ(boundComponents(kSimple, aim, rightHand_), std::vector<std::string>{"/user/hand/right/input/aim/pose"});

  auto stick = makeAction(set, "stick", XR_ACTION_TYPE_VECTOR2F_INPUT);
  EXPECT_EQ(suggest(kSimple, {{select, "/user/hand/left/input/trigger/value"}}), XR_ERROR_PATH_UNSUPPORTED);
  EXPECT_EQ(suggest(kPalmo, {{stick, "/user/hand/left/input/thumbstick/click/x"}}), XR_ERROR_PATH_UNSUPPORTED)
      << "vector actions get no suffix";
  // Both calls above returned an error, so the left select binding from the first suggestion must
  // still be there. A suggestion is applied as a whole or not at all.
  EXPECT_EQ(boundComponents(kSimple, select, leftHand_).size(), 1u) << "failed suggestions keep the bindings";

  // This suggestion doesn't mention `select`, yet its binding disappears: the call replaces the
  // profile's complete set of bindings and doesn't merge by action.
  ASSERT_EQ(suggest(kSimple, {{squeeze, "/user/hand/right/input/menu/click"}}), XR_SUCCESS);
  EXPECT_TRUE(boundComponents(kSimple, select, leftHand_).empty()) << "a new suggestion replaces every binding";

  // Attaching freezes the bindings. The rejected suggestion that follows must leave the right-hand
  // menu binding of `squeeze` in place, which the last check confirms.
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  EXPECT_EQ(suggest(kSimple, {{select, "/user/hand/left/input/select/click"}}), XR_ERROR_ACTIONSETS_ALREADY_ATTACHED);
  EXPECT_EQ(boundComponents(kSimple, squeeze, rightHand_).size(), 1u);
}

TEST_F(ProfilesTest, BooleansReadFloatFieldsAboveOneHalf) {
  auto set = makeActionSet("threshold");
  // The action declares the left hand as a subaction path because the state is queried with that
  // path below; OpenXR rejects a query for a subaction path the action wasn't created with.
  auto trigger = makeAction(set, "trigger", XR_ACTION_TYPE_BOOLEAN_INPUT, {leftHand_});
  ASSERT_EQ(suggest(kPalmo, {{trigger, "/user/hand/left/input/trigger/value"}}), XR_SUCCESS);
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  // The two values sit on either side of the strict comparison: 0.5 is not above one half and
  // reads false, 0.51 reads true. The action stays active in both cases, since activity doesn't
  // depend on the value.
  for (float value : {0.5f, 0.51f}) {
    setController(HandType::Left, [&](auto& s) { s.triggerValue = value; });
    ASSERT_EQ(sync(session, set), XR_SUCCESS);
    XrActionStateBoolean state{XR_TYPE_ACTION_STATE_BOOLEAN};
    ASSERT_EQ(trigger->getStateBoolean(leftHand_, &state), XR_SUCCESS);
    EXPECT_EQ(state.currentState, value > 0.5f ? XR_TRUE : XR_FALSE) << value;
    EXPECT_TRUE(state.isActive);
  }
}

TEST_F(ProfilesTest, AHigherPrioritySetClaimsAnInputEqualPrioritiesShare) {
  struct Case {
    std::uint32_t first;
    std::uint32_t second;
    bool secondReceives;
  };
  // With priorities 2 and 1 the first set claims the squeeze input, so `fromB` reads inactive and
  // 0. With 1 and 1 both actions read 0.75.
  for (const Case& c : {Case{2, 1, false}, Case{1, 1, true}}) {
    SCOPED_TRACE(testing::Message() << c.first << " vs " << c.second);
    // A new instance per case keeps the sets, suggested bindings and attachment of one case away
    // from the next, as attached bindings can't be changed any more.
    auto instance = makeInstance();
    auto a = makeActionSet("first", c.first, instance);
    auto b = makeActionSet("second", c.second, instance);
    auto fromA = makeAction(a, "a", XR_ACTION_TYPE_FLOAT_INPUT);
    auto fromB = makeAction(b, "b", XR_ACTION_TYPE_FLOAT_INPUT);
    ASSERT_EQ(suggest(kPalmo, {{fromA, "/user/hand/right/input/squeeze/value"},
                              {fromB, "/user/hand/right/input/squeeze/value"}},
                      instance),
              XR_SUCCESS);
    auto session = makeSession(true, instance);
    ASSERT_EQ(attach(session, {a, b}), XR_SUCCESS);
    setController(HandType::Right, [](auto& s) { s.squeezeValue = 0.75f; });
    // The second set is listed first on purpose. In the 2 against 1 case the first set must still
    // win, so the order of the active list can't be what decides.
    ASSERT_EQ(sync(session, {{b->getHandle(), XR_NULL_PATH}, {a->getHandle(), XR_NULL_PATH}}), XR_SUCCESS);
    XrActionStateFloat state{XR_TYPE_ACTION_STATE_FLOAT};
    ASSERT_EQ(fromA->getStateFloat(XR_NULL_PATH, &state), XR_SUCCESS);
    EXPECT_FLOAT_EQ(state.currentState, 0.75f);
    // `state` still holds 0.75 from the previous query. The expected 0 for a set that lost the
    // input therefore also proves that an inactive action overwrites the old value.
    ASSERT_EQ(fromB->getStateFloat(XR_NULL_PATH, &state), XR_SUCCESS);
    EXPECT_EQ(state.isActive, c.secondReceives ? XR_TRUE : XR_FALSE);
    EXPECT_FLOAT_EQ(state.currentState, c.secondReceives ? 0.75f : 0.0f);
    InstanceHandles::destroyHandle(instance->getHandle());
  }
}

TEST_F(ProfilesTest, GripAndAimPosesAtTheControllersDefaultPoses) {
  // The simulated controllers start at (-0.3, 1.4, -0.5) and (0.3, 1.4, -0.5), identity orientation.
  const XrPosef grip{{0.5f, 0.0f, 0.0f, 0.8660254f}, {0.0f, -0.03f, 0.04f}};
  // Both offsets are relative to the device pose. The grip quaternion above is a 60 degree turn
  // about x (sin 30 = 0.5, cos 30 = 0.866), while aim only moves 5.5 cm along negative z.
  const XrPosef aim{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -0.055f}};
  for (const char* profilePath : {kSimple, kPalmo}) {
    SCOPED_TRACE(profilePath);
    auto instance = makeInstance();
    auto set = makeActionSet("poses", 0, instance);
    auto gripAction = makeAction(set, "grip", XR_ACTION_TYPE_POSE_INPUT, {leftHand_, rightHand_});
    auto aimAction = makeAction(set, "aim", XR_ACTION_TYPE_POSE_INPUT, {leftHand_, rightHand_});
    // The right grip uses the short path and the left one the full path, so both spellings must
    // lead to the same kind of pose binding.
    ASSERT_EQ(suggest(profilePath,
                      {{gripAction, "/user/hand/left/input/grip/pose"}, {gripAction, "/user/hand/right/input/grip"},
                       {aimAction, "/user/hand/left/input/aim/pose"}, {aimAction, "/user/hand/right/input/aim/pose"}},
                      instance),
              XR_SUCCESS);
    auto session = makeSession(true, instance);
    ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
    ASSERT_EQ(sync(session, set), XR_SUCCESS);
    for (auto [hand, x] : {std::pair{leftHand_, -0.3f}, std::pair{rightHand_, 0.3f}}) {
      // The device pose goes on the left of the product, so the offset is applied in the device's
      // own frame. With identity orientation the positions simply add: the left grip lands at
      // (-0.3, 1.37, -0.46) and the left aim at (-0.3, 1.4, -0.555).
      const XrPosefImpl device({0, 0, 0, 1}, {x, 1.4f, -0.5f});
      XrActionPoseInputValue value;
      ASSERT_EQ(gripAction->getPoseInputValue(hand, value), XR_SUCCESS);
      expectPose(value.pose, device * XrPosefImpl(grip), "grip");
      // An exact comparison: orientation and position must each be both valid and tracked, with no
      // other flag set.
      EXPECT_EQ(value.locationFlags, XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                                         XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT |
                                         XR_SPACE_LOCATION_POSITION_TRACKED_BIT);
      ASSERT_EQ(aimAction->getPoseInputValue(hand, value), XR_SUCCESS);
      expectPose(value.pose, device * XrPosefImpl(aim), "aim");
    }
    InstanceHandles::destroyHandle(instance->getHandle());
  }
}

TEST_F(ProfilesTest, APoseActionReadsTheFirstComponentOfItsList) {
  auto set = makeActionSet("first_wins");
  auto pose = makeAction(set, "pose", XR_ACTION_TYPE_POSE_INPUT);
  // Two components feed one action under the same hand. The order of the suggestion is kept in the
  // binding list, and that order decides which pose is reported.
  ASSERT_EQ(suggest(kPalmo, {{pose, "/user/hand/left/input/aim/pose"}, {pose, "/user/hand/left/input/grip/pose"}}),
            XR_SUCCESS);
  EXPECT_EQ(boundComponents(kPalmo, pose, leftHand_),
            (std::vector<std::string>{"/user/hand/left/input/aim/pose", "/user/hand/left/input/grip/pose"}));
  auto session = makeSession();
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  XrActionPoseInputValue value;
  ASSERT_EQ(pose->getPoseInputValue(XR_NULL_PATH, value), XR_SUCCESS);
  // Left device z of -0.5 plus the aim offset of -0.055 gives -0.555. Had the grip been read, the
  // pose would be rotated, with y at 1.37 and z at -0.46, so the two can't be confused.
  expectPose(value.pose, {{0, 0, 0, 1}, {-0.3f, 1.4f, -0.555f}}, "the aim pose, listed first");
}

TEST_F(ProfilesTest, HapticsReachTheControllerState) {
  auto set = makeActionSet("haptics");
  auto buzz = makeAction(set, "buzz", XR_ACTION_TYPE_VIBRATION_OUTPUT, {leftHand_, rightHand_});
  // The profile is fetched before the suggestion is made, so the binding has to show up in this
  // same object. Haptics are applied on it directly, without a session or a sync.
  auto p = profile(kPalmo);
  ASSERT_EQ(suggest(kPalmo, {{buzz, "/user/hand/right/output/haptic"}}), XR_SUCCESS);
  XrHapticVibration vibration{XR_TYPE_HAPTIC_VIBRATION};
  vibration.duration = XR_MIN_HAPTIC_DURATION;
  vibration.frequency = XR_FREQUENCY_UNSPECIFIED;
  vibration.amplitude = 0.4f;
  // OpenXR passes haptic data through a base header, and the `type` field tells the receiver which
  // structure it really points to.
  const auto* header = reinterpret_cast<const XrHapticBaseHeader*>(&vibration);
  ASSERT_EQ(p->applyHapticFeedback(buzz, rightHand_, header), XR_SUCCESS);
  const auto& state = right_->currentState();
  // The two placeholder values are replaced before they are stored: the minimum duration becomes
  // 100000000 ns (100 ms) and the unspecified frequency becomes 1.0. The amplitude is stored as
  // given.
  EXPECT_EQ(state.hapticDuration, 100000000);
  EXPECT_FLOAT_EQ(state.hapticFrequency, 1.0f);
  EXPECT_FLOAT_EQ(state.hapticAmplitude, 0.4f);
  EXPECT_GT(state.hapticStartTime, 0);
  EXPECT_EQ(left_->currentState().hapticAmplitude, 0.0f) << "the left hand has no binding";

  // Explicit values must pass through unchanged: 250 ms and 160 Hz are neither clamped nor
  // replaced by the defaults above.
  vibration.duration = 250000000;
  vibration.frequency = 160.0f;
  ASSERT_EQ(p->applyHapticFeedback(buzz, rightHand_, header), XR_SUCCESS);
  EXPECT_EQ(right_->currentState().hapticDuration, 250000000);
  EXPECT_FLOAT_EQ(right_->currentState().hapticFrequency, 160.0f);

  // A header whose type isn't a haptic vibration must be rejected by its type alone, because there
  // is no vibration data behind it to read.
  XrHapticBaseHeader other{XR_TYPE_ACTION_STATE_FLOAT};
  EXPECT_EQ(p->applyHapticFeedback(buzz, rightHand_, &other), XR_ERROR_VALIDATION_FAILURE);
  // Stopping clears both duration and amplitude, so the controller state no longer describes a
  // running vibration.
  ASSERT_EQ(p->stopHapticFeedback(buzz, rightHand_), XR_SUCCESS);
  EXPECT_EQ(right_->currentState().hapticDuration, 0);
  EXPECT_EQ(right_->currentState().hapticAmplitude, 0.0f);
}

TEST_F(ProfilesTest, LocalizedNamesJoinTheRequestedParts) {
  auto simple = profile(kSimple);
  const XrPath leftSelect = path("/user/hand/left/input/select/click");
  struct Case {
    XrInputSourceLocalizedNameFlags flags;
    XrPath topLevel;
    const char* expected;
  };
  const XrInputSourceLocalizedNameFlags all = XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT |
                                              XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT |
                                              XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT;
  // The parts come in a fixed order: profile, user path, component. The user path and component
  // each bring their own leading space, which stays even when nothing precedes them. In the second
  // case a left-hand source is named " Right Hand", so the hand comes from the top-level argument
  // and not from the source path.
  for (const Case& c : {Case{all, leftHand_, "Khronos Simple Controller Left Hand X"},
                        Case{XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT, rightHand_, " Right Hand"},
                        Case{XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT, leftHand_, " X"}}) {
    std::string name;
    EXPECT_EQ(simple->getLocalizedName(leftSelect, c.topLevel, c.flags, name), XR_SUCCESS);
    EXPECT_EQ(name, c.expected);
  }
  std::string name;
  auto vive = InputSourceService::instance()->getInteractionProfile(instance_, path("/interaction_profiles/htc/vive_controller"));
  // The component is looked up only when its bit is set. This profile can't name the select source
  // and fails here, but the same source succeeds below when just the profile part is requested.
  EXPECT_EQ(vive->getLocalizedName(leftSelect, leftHand_, XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT, name),
            XR_ERROR_PATH_UNSUPPORTED);
  name.clear();
  EXPECT_EQ(vive->getLocalizedName(leftSelect, leftHand_, XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT, name),
            XR_SUCCESS);
  EXPECT_EQ(name, "");
}

TEST_F(ProfilesTest, EachTopLevelPathIsNamedAsWhatItIs) {
  // The head profile is available only on an instance with this extension, so its row in the table
  // needs an instance of its own; the other rows use `instance_`.
  auto headInstance = makeInstance({"XR_VEXAX1_simulator_head_pose"});
  auto headsetProfile =
      InputSourceService::instance()->getInteractionProfile(headInstance, path("/interaction_profiles/vexa/head"));
  ASSERT_NE(headsetProfile, nullptr);
  struct Case {
    std::shared_ptr<InteractionProfile> profile;
    const char* component;
    const char* topLevel;
    const char* userPath;  // the name with only the user-path bit
    // Null for the rows whose source is the bare top-level path: there is no component to name, so
    // the second query is skipped.
    const char* withComponent;
  };
  const Case cases[] = {
      {profile(kPalmo), "/user/hand/left/input/x/click", "/user/hand/left", " Left Hand", " Left Hand X"},
      {profile(kPalmo), "/user/hand/right/input/a/click", "/user/hand/right", " Right Hand", " Right Hand A"},
      {headsetProfile, "/user/head/input/pose", "/user/head", " Head", " Head Pose"},
      {profile(kSimple), "/user/gamepad", "/user/gamepad", " Gamepad", nullptr},
      {profile(kSimple), "/user/treadmill", "/user/treadmill", " Treadmill", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topLevel);
    std::string name;
    EXPECT_EQ(c.profile->getLocalizedName(path(c.component), path(c.topLevel),
                                          XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT, name),
              XR_SUCCESS);
    EXPECT_EQ(name, c.userPath);
    if (c.withComponent != nullptr) {
      // Cleared so that the second comparison holds whether the call assigns to the string or
      // appends to it.
      name.clear();
      EXPECT_EQ(c.profile->getLocalizedName(path(c.component), path(c.topLevel),
                                            XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT |
                                                XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT,
                                            name),
                XR_SUCCESS);
      EXPECT_EQ(name, c.withComponent);
    }
  }
  InstanceHandles::destroyHandle(headInstance->getHandle());
}

TEST_F(ProfilesTest, WritersStoreValuesThatSyncReadsBack) {
  auto palmo = profile(kPalmo);
  const XrPath aim = path("/user/hand/left/input/aim/pose");
  const XrPath grip = path("/user/hand/left/input/grip/pose");
  // The orientation is a 45 degree turn about y (sin 22.5 = 0.3827, cos 22.5 = 0.9239). A rotated
  // target exposes a wrong multiplication order, which an identity orientation would hide.
  const XrPosef target{{0.0f, 0.38268343f, 0.0f, 0.92387953f}, {0.1f, 1.2f, -0.4f}};
  // The state holds one device pose, not one pose per component, so the writer has to take the aim
  // offset out of the target first. Here the device ends up 5.5 cm behind the target along its
  // turned z axis, at about (0.139, 1.2, -0.361).
  ASSERT_EQ(palmo->tryUpdatePoseFieldState(left_, leftHand_, aim, target), XR_SUCCESS);
  const XrPosefImpl device = left_->currentState().location.pose;
  expectPose(device * XrPosefImpl(palmo->pathBinding(aim)->poseOffset), target, "aim reads back unchanged");
  const XrPosef aimOffset{{0, 0, 0, 1}, {0, 0, -0.055f}};
  const XrPosef gripOffset{{0.5f, 0, 0, 0.8660254f}, {0, -0.03f, 0.04f}};
  // Writing aim moves grip as well, because both are derived from the same device pose.
  expectPose(device * XrPosefImpl(palmo->pathBinding(grip)->poseOffset),
             XrPosefImpl(target) * XrPosefImpl(aimOffset).getInverted() * XrPosefImpl(gripOffset),
             "grip: the aim offset removed, the grip offset applied");
  EXPECT_TRUE(left_->currentState().location.positionTracked) << "flags stay";

  // Buttons are stored as floats, so writing true gives 1.0, which is above the one-half threshold
  // at which booleans read true.
  ASSERT_EQ(palmo->tryUpdateBoolFieldState(left_, path("/user/hand/left/input/x/click"), true), XR_SUCCESS);
  EXPECT_EQ(left_->currentState().button1Click, 1.0f);
  ASSERT_EQ(palmo->tryUpdateFloatFieldState(left_, path("/user/hand/left/input/thumbstick/y"), -0.25f), XR_SUCCESS);
  EXPECT_EQ(left_->currentState().thumbstick.y, -0.25f);
  // The parent path writes both axes at once, while /thumbstick/y above addresses a single float
  // inside the same vector.
  ASSERT_EQ(palmo->tryUpdateVec2FieldState(right_, path("/user/hand/right/input/thumbstick"), {0.5f, 0.75f}),
            XR_SUCCESS);
  EXPECT_EQ(right_->currentState().thumbstick.x, 0.5f);
  EXPECT_EQ(right_->currentState().thumbstick.y, 0.75f);

  // Wrong kind, unknown component, no device.
  EXPECT_EQ(palmo->tryUpdateFloatFieldState(left_, aim, 1.0f), XR_ERROR_PATH_INVALID);
  // /thumbstick/x is one axis, so a vector write is refused; only the parent path takes one.
  EXPECT_EQ(palmo->tryUpdateVec2FieldState(left_, path("/user/hand/left/input/thumbstick/x"), {1, 1}),
            XR_ERROR_PATH_INVALID);
  // The a button exists on the right hand only, so the left path is an unknown component even
  // though the device is valid.
  EXPECT_EQ(palmo->tryUpdateBoolFieldState(left_, path("/user/hand/left/input/a/click"), true), XR_ERROR_PATH_INVALID);
  EXPECT_EQ(palmo->tryUpdateBoolFieldState(nullptr, path("/user/hand/left/input/x/click"), true),
            XR_ERROR_PATH_INVALID);
}

TEST_F(ProfilesTest, PalmoProfilesHaveTheirComponentsPerHand) {
  struct Case {
    std::vector<const char*> extensions;
    const char* profilePath;
    int perHand;  // -1: the profile is not added
  };
  const char* kPro = "/interaction_profiles/orsolo/palmo_controller_pro";
  const char* kPlus = "/interaction_profiles/vexa/palmo_controller_plus";
  // Enabling XR_EXT_hand_interaction adds two components per hand: 17 becomes 19 for the base
  // profile and 22 becomes 24 for the plus profile. The pro and plus profiles exist only when
  // their own extension is enabled.
  const Case cases[] = {
      {{}, kPalmo, 17},
      {{}, kPro, -1},
      {{}, kPlus, -1},
      {{"XR_EXT_hand_interaction"}, kPalmo, 19},
      {{"XR_QV_palmo_controller_pro"}, kPro, 27},
      {{"XR_VEXA_palmo_controller_plus"}, kPlus, 22},
      {{"XR_VEXA_palmo_controller_plus", "XR_EXT_hand_interaction"}, kPlus, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profilePath);
    // Extensions are fixed when an instance is created, so each row needs a new one.
    auto instance = makeInstance(c.extensions);
    auto p = InputSourceService::instance()->getInteractionProfile(instance, path(c.profilePath));
    if (c.perHand < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(componentCount(*p, "/user/hand/left"), c.perHand);
      EXPECT_EQ(componentCount(*p, "/user/hand/right"), c.perHand);
      // A vector comparison, so the order counts: left first, then right.
      EXPECT_EQ(p->getTopLevelUserPaths(), (std::vector<XrPath>{leftHand_, rightHand_}));
    }
    InstanceHandles::destroyHandle(instance->getHandle());
  }

  auto palmo = profile(kPalmo);
  // A null result means that the path isn't a component of the profile. The a button belongs to
  // the right hand and the x button to the left.
  EXPECT_EQ(palmo->componentActionTypes(path("/user/hand/left/input/a/click")), nullptr);
  EXPECT_EQ(palmo->componentActionTypes(path("/user/hand/right/input/x/click")), nullptr);
  // Left menu and right system share one field offset within the controller state. They don't
  // collide, because each hand's controller holds its own state.
  EXPECT_EQ(palmo->pathBinding(path("/user/hand/left/input/menu/click"))->stateOffset,
            palmo->pathBinding(path("/user/hand/right/input/system/click"))->stateOffset);
  // The stick as a whole accepts vector actions only, whereas a single axis can feed a float or a
  // boolean action.
  EXPECT_EQ(*palmo->componentActionTypes(path("/user/hand/left/input/thumbstick")),
            (std::unordered_set<XrActionType>{XR_ACTION_TYPE_VECTOR2F_INPUT}));
  EXPECT_EQ(*palmo->componentActionTypes(path("/user/hand/left/input/thumbstick/x")),
            (std::unordered_set<XrActionType>{XR_ACTION_TYPE_BOOLEAN_INPUT, XR_ACTION_TYPE_FLOAT_INPUT}));
  EXPECT_EQ(PathService::instance()->getTopLevelPathFromSource(path("/user/hand/right/input/b/touch")), rightHand_);
}

TEST_F(ProfilesTest, TheHeadsetProfileReadsTheHeadsetPoseUnchanged) {
  auto instance = makeInstance({"XR_VEXAX1_simulator_head_pose"});
  auto headsetProfile = InputSourceService::instance()->getInteractionProfile(instance, path("/interaction_profiles/vexa/head"));
  ASSERT_NE(headsetProfile, nullptr);
  EXPECT_EQ(headsetProfile->componentPaths(), (std::unordered_set<XrPath>{path("/user/head/input/pose")}));
  EXPECT_EQ(headsetProfile->getTopLevelUserPaths(), std::vector<XrPath>{head_});
  // `instance_` was created without the extension, so the same lookup finds nothing there.
  EXPECT_EQ(profile("/interaction_profiles/vexa/head"), nullptr) << "not without the extension";

  auto set = makeActionSet("head", 0, instance);
  auto pose = makeAction(set, "head_pose", XR_ACTION_TYPE_POSE_INPUT);
  auto flag = makeAction(set, "head_flag", XR_ACTION_TYPE_BOOLEAN_INPUT);
  ASSERT_EQ(suggest("/interaction_profiles/vexa/head", {{pose, "/user/head/input/pose"}, {flag, "/user/head/input/pose"}},
                    instance),
            XR_SUCCESS);
  // The suggestion succeeds as a whole, but the boolean action is missing from the bindings
  // altogether, just as a boolean suggested for a grip pose stays unbound.
  EXPECT_TRUE(headsetProfile->getActionBindings().count(flag) == 0) << "only pose actions bind to the head";
  auto session = makeSession(true, instance);
  ASSERT_EQ(attach(session, {set}), XR_SUCCESS);
  ASSERT_EQ(sync(session, set), XR_SUCCESS);
  XrActionPoseInputValue value;
  ASSERT_EQ(pose->getPoseInputValue(XR_NULL_PATH, value), XR_SUCCESS);
  // The expected value is the raw device location with no offset applied, unlike the grip and aim
  // poses of the controllers.
  expectPose(value.pose, headset_->currentState().location.pose, "the headset's location");
  InstanceHandles::destroyHandle(instance->getHandle());
}

}  // namespace
}  // namespace tessaly::test
