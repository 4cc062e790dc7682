/*
 * Binds OpenXR actions to fields of the simulated hands' state and sets this up when an instance
 * is created. A table pairs each component path with a field type and an offset into Hand::State,
 * and the profile's constructor declares its rows for both hands. The offsets fit that one state
 * type, which is what the profile's state check tests for. The layer's xrCreateInstance hook calls
 * the previous layer first, because it needs the new instance's data and enabled extensions, then
 * adds the profile to that instance and finds or registers a controller for each hand.
 */
#include "tracking/hands/sim_hand_interaction_profile.h"

#include <openxr/tessaly_openxr.h>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_hand.h"
#include "input_simulation/sim_input_source_manager.h"
#include "interaction_profiles/sim_interaction_profile_paths.h"
#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"

namespace tessaly {

namespace {

using Field = PathBinding::FieldType;
using PoseKind = InteractionProfile::PoseKind;

// Display names passed to addComponent. Several rows share one, so the path suffix, not this name,
// tells components apart.
constexpr const char* kPoseLocName = "Pose";
constexpr const char* kValueLocName = "Value";
constexpr const char* kReadyExtLocName = "Ready";
constexpr const char* kMicroGestureLocName = "Click";

// One component of the profile, declared once per hand. The offset must point at a member of
// Hand::State whose type matches the field; the microgesture flag marks rows that depend on the
// microgesture extension.
struct Row {
  const char* suffix;
  Field field;
  std::size_t offset;
  const char* localizedName;
  PoseKind poseKind;
  bool microgesture;
};

// The row index is also the first index into components_, so the row count here and the array size
// in the header must change together. Ten plain rows come first and five microgesture rows last.
std::array<Row, 15> rows() {
  using S = Hand::State;
  return {{
      {"/input/aim/pose", Field::Pose, stateOffsetOf(&S::aim), kPoseLocName, PoseKind::Aim, false},
      {"/input/grip/pose", Field::Pose, stateOffsetOf(&S::grip), kPoseLocName, PoseKind::Grip, false},
      {"/input/pinch_ext/pose", Field::Pose, stateOffsetOf(&S::pinch), kPoseLocName, PoseKind::Pinch, false},
      {"/input/poke_ext/pose", Field::Pose, stateOffsetOf(&S::poke), kPoseLocName, PoseKind::Poke, false},
      {"/input/pinch_ext/value", Field::Float, stateOffsetOf(&S::pinchValue), kValueLocName, PoseKind::None, false},
      // Ready flags are stored as 1.0 or 0.0, so a boolean action reads them as true above 0.5.
      {"/input/pinch_ext/ready_ext", Field::Float, stateOffsetOf(&S::pinchReady), kReadyExtLocName, PoseKind::None,
       false},
      {"/input/grasp_ext/value", Field::Float, stateOffsetOf(&S::graspValue), kValueLocName, PoseKind::None, false},
      {"/input/grasp_ext/ready_ext", Field::Float, stateOffsetOf(&S::graspReady), kReadyExtLocName, PoseKind::None,
       false},
      {"/input/aim_activate_ext/value", Field::Float, stateOffsetOf(&S::aimActivateValue), kValueLocName,
       PoseKind::None, false},
      {"/input/aim_activate_ext/ready_ext", Field::Float, stateOffsetOf(&S::aimActivateReady), kReadyExtLocName,
       PoseKind::None, false},
      {"/input/swipe_left_vexa/click", Field::Float, stateOffsetOf(&S::swipeLeftClick), kMicroGestureLocName,
       PoseKind::None, true},
      {"/input/swipe_right_vexa/click", Field::Float, stateOffsetOf(&S::swipeRightClick), kMicroGestureLocName,
       PoseKind::None, true},
      {"/input/swipe_forward_vexa/click", Field::Float, stateOffsetOf(&S::swipeForwardClick), kMicroGestureLocName,
       PoseKind::None, true},
      {"/input/swipe_backward_vexa/click", Field::Float, stateOffsetOf(&S::swipeBackwardClick), kMicroGestureLocName,
       PoseKind::None, true},
      {"/input/tap_thumb_vexa/click", Field::Float, stateOffsetOf(&S::tapThumbClick), kMicroGestureLocName,
       PoseKind::None, true},
  }};
}

}  // namespace

HandInteractionExtProfile::HandInteractionExtProfile(const std::unordered_map<std::string, std::uint32_t>& extensions) {
  setInteractionProfilePath(interaction_profile_paths::kHandInteraction);
  localizedName_ = "Hand Interaction";
  // The recorded interaction poses are used as they are.
  aimPoseOffset_ = gripPoseOffset_ = pinchPoseOffset_ = pokePoseOffset_ = XrPosef{{0.0f, 0.0f, 0.0f, 1.0f}, {}};
  // The map is keyed by extension name, so presence of the key means enabled; the version stored
  // with it plays no part.
  const bool microgestures = extensions.count(XR_VEXA_HAND_TRACKING_MICROGESTURES_EXTENSION_NAME) != 0;
  const auto table = rows();
  for (std::size_t side = 0; side < 2; ++side) {
    const TopLevelPathID hand = side == 0 ? TopLevelPathID::HandLeft : TopLevelPathID::HandRight;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const Row& row = table[i];
      // A skipped row keeps its index and leaves its slot at 0. Without the microgesture extension
      // each hand gets 10 components and slots 10 to 14 stay 0; with it each gets 15.
      if (row.microgesture && !microgestures) {
        continue;
      }
      if (row.field == Field::Pose) {
        components_[i][side] = addComponent(hand, row.suffix, {XR_ACTION_TYPE_POSE_INPUT}, row.field, row.offset,
                                            row.localizedName, row.poseKind);
      } else {
        // A float field is offered to both boolean and float actions, so an application can bind a
        // pinch value either as a button or as an analog value.
        components_[i][side] = addComponent(hand, row.suffix, {XR_ACTION_TYPE_BOOLEAN_INPUT, XR_ACTION_TYPE_FLOAT_INPUT},
                                            row.field, row.offset, row.localizedName);
      }
    }
  }
}

std::vector<XrPath> HandInteractionExtProfile::getTopLevelUserPaths() const {
  PathManager* paths = PathService::instance();
  return {paths->getTopLevelPath(TopLevelPathID::HandLeft), paths->getTopLevelPath(TopLevelPathID::HandRight)};
}

bool HandInteractionExtProfile::isExpectedControllerStateType(const IController::IState& state) const {
  // The declared offsets were taken from Hand::State, so reading them from another state type
  // would hit unrelated memory. The cast gives null for such a type.
  return dynamic_cast<const Hand::State*>(&state) != nullptr;
}

XrApiLayerEXTHandInteraction::XrApiLayerEXTHandInteraction(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTHandInteraction) {
  registerXrApiFunction("xrCreateInstance", &impl_xrCreateInstance, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTHandInteraction::getSupportedExtensions() {
  return {{XR_EXT_HAND_INTERACTION_EXTENSION_NAME, 1}, {XR_VEXA_HAND_TRACKING_MICROGESTURES_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTHandInteraction::impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo,
                                                                        XrInstance* instance) {
  // The rest of the chain runs first: *instance holds a handle to look up once creation has
  // succeeded.
  const XrResult result = callPrevLayer<PFN_xrCreateInstance>(XrApiLayerType::EXTHandInteraction, "xrCreateInstance",
                                                              createInfo, instance);
  if (XR_FAILED(result)) {
    return result;
  }
  auto instanceData = ObjectRegistry::getInstance()->getPtr(*instance);
  if (!instanceData) {
    return result;
  }
  const auto extensions = instanceData->enabledExtensions();
  // Microgestures alone register nothing: they add components to this profile, which exists for an
  // instance that enabled the hand interaction extension.
  if (extensions.count(XR_EXT_HAND_INTERACTION_EXTENSION_NAME) == 0) {
    return result;
  }
  InputSourceService::instance()->addInteractionProfile(instanceData,
                                                        std::make_shared<HandInteractionExtProfile>(extensions));
  PathManager* paths = PathService::instance();
  ControllerService* controllers = ControllerService::instance();
  // The hands are process-wide: the first instance that asks makes them, later ones use them.
  for (const auto [path, hand] : {std::pair{TopLevelPathID::HandLeft, XR_HAND_LEFT_EXT},
                                  std::pair{TopLevelPathID::HandRight, XR_HAND_RIGHT_EXT}}) {
    // The factory is passed as a callable so that a hand is built when it is needed. The capture
    // copies the structured binding into a variable of its own, since C++17 lambdas cannot capture
    // a binding directly.
    controllers->findOrRegister<Hand>(paths->getTopLevelPath(path), [hand = hand] { return std::make_shared<Hand>(hand); });
  }
  return result;
}

}  // namespace tessaly
