/*
 * Turns constant tables of component rows into the components of the three Palmo profiles. A row
 * pairs a path suffix with a kind, and addRow derives from that kind the accepted action types and
 * the place in the controller state that the component reads. The shared base constructor sets the
 * pose offsets, then adds the button rows, the rows common to both hands and, if the extension is
 * enabled, the hand interaction rows. The derived constructors run after it and set the profile
 * path and display name; Pro and Plus also append rows of their own for each hand.
 */
#include "interaction_profiles/sim_palmo_profiles.h"

#include <cstddef>

#include "input_device/sim_palmo_controller.h"
#include "interaction_profiles/sim_interaction_profile_paths.h"

namespace tessaly {

namespace {

using Palmo = OmbrixPalmoController;
using State = OmbrixPalmoController::State;
using Field = PathBinding::FieldType;
using PoseKind = InteractionProfile::PoseKind;

}  // namespace

// Defined outside the unnamed namespace because the header forward-declares it for addRow and
// addRows; a definition inside would be a different type.
struct PalmoComponentRow {
  // What a component reads and which action types it accepts.
  enum class Kind {
    Value,        // boolean and float actions on a float field
    ThumbstickX,  // boolean and float actions on the x of `thumbstick`
    ThumbstickY,
    Thumbstick,  // vector2f actions on `thumbstick`
    Pose,        // pose actions on `location`
    Haptic,      // vibration output, no field
  };

  // Starts with a slash and is appended to the hand's path: "/input/x/click" under /user/hand/left
  // gives /user/hand/left/input/x/click.
  const char* suffix;
  Kind kind;
  // Points to a float member, so it cannot name `thumbstick` or `location`; rows of the other
  // kinds hold nullptr and addRow picks the member itself.
  float OmbrixPalmoController::State::*field;  // Value rows only
  const char* localizedName;
  // Passed on for Pose rows only; addRow ignores it for the other kinds.
  InteractionProfile::PoseKind poseKind = InteractionProfile::PoseKind::None;
};

namespace {

using ComponentRow = PalmoComponentRow;
using Kind = PalmoComponentRow::Kind;

// Per hand, first the left-hand buttons, then the right-hand buttons.
const ComponentRow kLeftButtons[] = {
    {"/input/x/click", Kind::Value, &State::button1Click, Palmo::kXButtonLocName},
    {"/input/x/touch", Kind::Value, &State::button1Touch, Palmo::kXButtonLocName},
    {"/input/y/click", Kind::Value, &State::button2Click, Palmo::kYButtonLocName},
    {"/input/y/touch", Kind::Value, &State::button2Touch, Palmo::kYButtonLocName},
    {"/input/menu/click", Kind::Value, &State::menuClick, Palmo::kMenuButtonLocName},
};
// Reads the same state members as the left-hand rows: button1Click is X on the left and A on the
// right, and menuClick serves menu on the left and system on the right.
const ComponentRow kRightButtons[] = {
    {"/input/a/click", Kind::Value, &State::button1Click, Palmo::kAButtonLocName},
    {"/input/a/touch", Kind::Value, &State::button1Touch, Palmo::kAButtonLocName},
    {"/input/b/click", Kind::Value, &State::button2Click, Palmo::kBButtonLocName},
    {"/input/b/touch", Kind::Value, &State::button2Touch, Palmo::kBButtonLocName},
    {"/input/system/click", Kind::Value, &State::menuClick, Palmo::kSystemButtonLocName},
};
// Then, for the left hand and then the right hand.
const ComponentRow kBothHands[] = {
    {"/input/squeeze/value", Kind::Value, &State::squeezeValue, Palmo::kSqueezeLocName},
    {"/input/trigger/value", Kind::Value, &State::triggerValue, Palmo::kTriggerLocName},
    {"/input/trigger/touch", Kind::Value, &State::triggerTouch, Palmo::kTriggerLocName},
    {"/input/thumbstick/x", Kind::ThumbstickX, nullptr, Palmo::kThumbstickLocName},
    {"/input/thumbstick/y", Kind::ThumbstickY, nullptr, Palmo::kThumbstickLocName},
    {"/input/thumbstick/click", Kind::Value, &State::thumbstickClick, Palmo::kThumbstickLocName},
    {"/input/thumbstick/touch", Kind::Value, &State::thumbstickTouch, Palmo::kThumbstickLocName},
    {"/input/thumbrest/touch", Kind::Value, &State::thumbrestTouch, Palmo::kThumbrestLocName},
    {"/input/thumbstick", Kind::Thumbstick, nullptr, Palmo::kThumbstickLocName},
    {"/input/grip/pose", Kind::Pose, nullptr, Palmo::kPoseLocName, PoseKind::Grip},
    {"/input/aim/pose", Kind::Pose, nullptr, Palmo::kPoseLocName, PoseKind::Aim},
    {"/output/haptic", Kind::Haptic, nullptr, Palmo::kHapticLocName},
};
// Only with XR_EXT_hand_interaction.
const ComponentRow kHandInteraction[] = {
    {"/input/pinch_ext/pose", Kind::Pose, nullptr, Palmo::kPoseLocName, PoseKind::Pinch},
    {"/input/poke_ext/pose", Kind::Pose, nullptr, Palmo::kPoseLocName, PoseKind::Poke},
};
// Ten more rows per hand, which makes 27 components a hand, or 29 with hand interaction. The
// trigger and thumb haptics each appear under two spellings, and each spelling becomes a component
// of its own.
const ComponentRow kProAdditions[] = {
    {"/input/thumbrest/force", Kind::Value, &State::thumbrestForce, Palmo::kThumbrestLocName},
    {"/input/stylus_qv/force", Kind::Value, &State::stylusForce, Palmo::kStylusLocName},
    {"/input/trigger/curl_qv", Kind::Value, &State::triggerCurl, Palmo::kTriggerLocName},
    {"/input/trigger/slide_qv", Kind::Value, &State::triggerSlide, Palmo::kTriggerLocName},
    {"/input/trigger/proximity_qv", Kind::Value, &State::triggerProximity, Palmo::kTriggerLocName},
    {"/input/thumb_qv/proximity_qv", Kind::Value, &State::thumbProximity, Palmo::kThumbrestLocName},
    {"/output/haptic_trigger_qv", Kind::Haptic, nullptr, Palmo::kHapticLocName},
    {"/output/haptic_thumb_qv", Kind::Haptic, nullptr, Palmo::kHapticLocName},
    {"/output/trigger_haptic_qv", Kind::Haptic, nullptr, Palmo::kHapticLocName},
    {"/output/thumb_haptic_qv", Kind::Haptic, nullptr, Palmo::kHapticLocName},
};
// Four of the five rows read the same state members as Pro rows, under other suffixes;
// triggerForce is read only here. A hand ends up with 22 components, or 24 with hand interaction.
const ComponentRow kPlusAdditions[] = {
    {"/input/thumb_vexa/proximity_vexa", Kind::Value, &State::thumbProximity, Palmo::kThumbrestLocName},
    {"/input/trigger/proximity_vexa", Kind::Value, &State::triggerProximity, Palmo::kTriggerLocName},
    {"/input/trigger/curl_vexa", Kind::Value, &State::triggerCurl, Palmo::kTriggerLocName},
    {"/input/trigger/slide_vexa", Kind::Value, &State::triggerSlide, Palmo::kTriggerLocName},
    {"/input/trigger/force", Kind::Value, &State::triggerForce, Palmo::kTriggerLocName},
};

constexpr TopLevelPathID kHands[] = {TopLevelPathID::HandLeft, TopLevelPathID::HandRight};

}  // namespace

void OmbrixControllerBaseProfile::addRow(TopLevelPathID hand, const PalmoComponentRow& row) {
  constexpr auto kBoolean = XR_ACTION_TYPE_BOOLEAN_INPUT;
  constexpr auto kFloat = XR_ACTION_TYPE_FLOAT_INPUT;
  // Offset of the whole vector; the x and y rows add the position of their float inside XrVector2f
  // to it.
  const std::size_t thumbstick = stateOffsetOf(&State::thumbstick);
  XrPath component = XR_NULL_PATH;
  switch (row.kind) {
    case Kind::Value:
      // The row's field must not be nullptr here, because stateOffsetOf applies it to a probe
      // object. Clicks and touches are float members too, so one field type serves every Value
      // row.
      component = addComponent(hand, row.suffix, {kBoolean, kFloat}, Field::Float, stateOffsetOf(row.field),
                               row.localizedName);
      break;
    case Kind::ThumbstickX:
      // If `thumbstick` were at byte 32, x would be read at 32 and y at 36, as XrVector2f is two
      // 4-byte floats. offsetof works on this plain C struct, though not on the polymorphic state
      // record.
      component = addComponent(hand, row.suffix, {kBoolean, kFloat}, Field::Float,
                               thumbstick + offsetof(XrVector2f, x), row.localizedName);
      break;
    case Kind::ThumbstickY:
      component = addComponent(hand, row.suffix, {kBoolean, kFloat}, Field::Float,
                               thumbstick + offsetof(XrVector2f, y), row.localizedName);
      break;
    case Kind::Thumbstick:
      component = addComponent(hand, row.suffix, {XR_ACTION_TYPE_VECTOR2F_INPUT}, Field::Vector2f, thumbstick,
                               row.localizedName);
      break;
    case Kind::Pose:
      // Grip, aim, pinch and poke rows all read `location`; only poseKind tells them apart.
      component = addComponent(hand, row.suffix, {XR_ACTION_TYPE_POSE_INPUT}, Field::Pose,
                               stateOffsetOf(&State::location), row.localizedName, row.poseKind);
      break;
    case Kind::Haptic:
      // Uses the overload without a field, since an output reads nothing from the state.
      component = addComponent(hand, row.suffix, {XR_ACTION_TYPE_VIBRATION_OUTPUT}, row.localizedName);
      break;
  }
  components_.push_back(component);
}

OmbrixControllerBaseProfile::OmbrixControllerBaseProfile(const EnabledExtensions& extensions) {
  // OpenXR positions are in metres, so this is a shift of 5.5 cm towards -Z with no rotation.
  aimPoseOffset_ = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -0.055f}};
  // A quaternion holds the sine and cosine of half the angle: sin 30° = 0.5 and cos 30° =
  // 0.8660254.
  gripPoseOffset_ = {{0.5f, 0.0f, 0.0f, 0.8660254f}, {0.0f, -0.03f, 0.04f}};  // 60 degrees about +X
  // Pinch and poke copy the aim offset, so these two lines must stay below its assignment.
  pinchPoseOffset_ = aimPoseOffset_;
  pokePoseOffset_ = aimPoseOffset_;

  addRows(kLeftButtons, TopLevelPathID::HandLeft);
  addRows(kRightButtons, TopLevelPathID::HandRight);
  // Only the presence of the key counts; the number stored with it is not looked at.
  const bool handInteraction = extensions.count("XR_EXT_hand_interaction") != 0;
  for (TopLevelPathID hand : kHands) {
    addRows(kBothHands, hand);
    if (handInteraction) {
      addRows(kHandInteraction, hand);
    }
  }
}

std::vector<XrPath> OmbrixControllerBaseProfile::getTopLevelUserPaths() const {
  PathManager* paths = PathService::instance();
  return {paths->getTopLevelPath(TopLevelPathID::HandLeft), paths->getTopLevelPath(TopLevelPathID::HandRight)};
}

// Goes by the dynamic type, so a class derived from State passes as well. Casting the address
// rather than the reference makes a mismatch give nullptr instead of throwing std::bad_cast.
bool OmbrixControllerBaseProfile::isExpectedControllerStateType(const IController::IState& state) const {
  return dynamic_cast<const State*>(&state) != nullptr;
}

OmbrixPalmoControllerProfile::OmbrixPalmoControllerProfile(const EnabledExtensions& extensions)
    : OmbrixControllerBaseProfile(extensions) {
  setInteractionProfilePath(interaction_profile_paths::kOmbrixPalmoController);
  localizedName_ = "Ombrix Palmo Controller";
}

VexaLumoPalmoProControllerProfile::VexaLumoPalmoProControllerProfile(const EnabledExtensions& extensions)
    : OmbrixControllerBaseProfile(extensions) {
  setInteractionProfilePath(interaction_profile_paths::kPalmoControllerPro);
  localizedName_ = "Vexa Lumo Palmo Pro Controller";
  // The base constructor has already added the shared rows for both hands, so these come last in
  // components_.
  for (TopLevelPathID hand : kHands) {
    addRows(kProAdditions, hand);
  }
}

std::vector<XrPath> VexaLumoPalmoProControllerProfile::getTopLevelUserPaths() const {
  return OmbrixControllerBaseProfile::getTopLevelUserPaths();
}

VexaLumoPalmoPlusControllerProfile::VexaLumoPalmoPlusControllerProfile(const EnabledExtensions& extensions)
    : OmbrixControllerBaseProfile(extensions) {
  setInteractionProfilePath(interaction_profile_paths::kPalmoControllerPlus);
  localizedName_ = "Vexa Lumo Palmo Plus Controller";
  for (TopLevelPathID hand : kHands) {
    addRows(kPlusAdditions, hand);
  }
}

std::vector<XrPath> VexaLumoPalmoPlusControllerProfile::getTopLevelUserPaths() const {
  return OmbrixControllerBaseProfile::getTopLevelUserPaths();
}

}  // namespace tessaly
