/*
 * Builds the Khronos simple controller's component table on top of the Palmo controller state. The
 * constructor sets the path, name and pose offsets, then registers each component with the byte
 * offset of the state field it reads. The base class does the binding, syncing and haptics from
 * that table.
 */
#include "interaction_profiles/sim_generic_profiles.h"

#include "input_device/sim_palmo_controller.h"
#include "interaction_profiles/sim_interaction_profile_paths.h"

namespace tessaly {

namespace {
using Palmo = OmbrixPalmoController;
using Field = PathBinding::FieldType;
constexpr auto kBoolean = XR_ACTION_TYPE_BOOLEAN_INPUT;
constexpr auto kFloat = XR_ACTION_TYPE_FLOAT_INPUT;
constexpr auto kPose = XR_ACTION_TYPE_POSE_INPUT;
constexpr auto kVibration = XR_ACTION_TYPE_VIBRATION_OUTPUT;
}  // namespace

KhronosSimpleControllerProfile::KhronosSimpleControllerProfile() {
  setInteractionProfilePath(interaction_profile_paths::kKhronosSimpleController);
  localizedName_ = "Khronos Simple Controller";
  // Both offsets must be set before the addComponent calls below, because each pose binding copies
  // its offset when it is registered.
  aimPoseOffset_ = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -0.055f}};
  gripPoseOffset_ = {{0.5f, 0.0f, 0.0f, 0.8660254f}, {0.0f, -0.03f, 0.04f}};  // 60 degrees about +X

  // Both hands use the same offsets, since they share one state type; the top-level path decides
  // which controller's record is read.
  const std::size_t button1 = stateOffsetOf(&Palmo::State::button1Click);
  const std::size_t button2 = stateOffsetOf(&Palmo::State::button2Click);
  const std::size_t location = stateOffsetOf(&Palmo::State::location);
  using ID = TopLevelPathID;
  // The field is a float, so a boolean action reads it as pressed above 0.5 while a float action
  // gets the raw value.
  leftSelectClick_ =
      addComponent(ID::HandLeft, "/input/select/click", {kBoolean, kFloat}, Field::Float, button1, Palmo::kXButtonLocName);
  leftMenuClick_ =
      addComponent(ID::HandLeft, "/input/menu/click", {kBoolean, kFloat}, Field::Float, button2, Palmo::kYButtonLocName);
  rightSelectClick_ = addComponent(ID::HandRight, "/input/select/click", {kBoolean, kFloat}, Field::Float, button1,
                                   Palmo::kAButtonLocName);
  rightMenuClick_ =
      addComponent(ID::HandRight, "/input/menu/click", {kBoolean, kFloat}, Field::Float, button2, Palmo::kBButtonLocName);
  leftGripPose_ =
      addComponent(ID::HandLeft, "/input/grip/pose", {kPose}, Field::Pose, location, Palmo::kPoseLocName, PoseKind::Grip);
  leftAimPose_ =
      addComponent(ID::HandLeft, "/input/aim/pose", {kPose}, Field::Pose, location, Palmo::kPoseLocName, PoseKind::Aim);
  // Haptic outputs have no state field and so get no path binding; applyHapticFeedback finds the
  // controller by its top-level path.
  leftHaptic_ = addComponent(ID::HandLeft, "/output/haptic", {kVibration}, Palmo::kHapticLocName);
  rightGripPose_ = addComponent(ID::HandRight, "/input/grip/pose", {kPose}, Field::Pose, location, Palmo::kPoseLocName,
                                PoseKind::Grip);
  rightAimPose_ =
      addComponent(ID::HandRight, "/input/aim/pose", {kPose}, Field::Pose, location, Palmo::kPoseLocName, PoseKind::Aim);
  rightHaptic_ = addComponent(ID::HandRight, "/output/haptic", {kVibration}, Palmo::kHapticLocName);
}

std::vector<XrPath> KhronosSimpleControllerProfile::getTopLevelUserPaths() const {
  PathManager* paths = PathService::instance();
  return {paths->getTopLevelPath(TopLevelPathID::HandLeft), paths->getTopLevelPath(TopLevelPathID::HandRight)};
}

// The pointer cast gives null for another state type, and syncActionSet then skips that device
// instead of reading it at Palmo offsets.
bool KhronosSimpleControllerProfile::isExpectedControllerStateType(const IController::IState& state) const {
  return dynamic_cast<const Palmo::State*>(&state) != nullptr;
}

}  // namespace tessaly
