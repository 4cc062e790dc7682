#include "interaction_profiles/sim_headset_profile.h"

#include "input_device/sim_headset.h"
#include "interaction_profiles/sim_interaction_profile_paths.h"

namespace tessaly {

HeadsetProfile::HeadsetProfile() {
  setInteractionProfilePath(interaction_profile_paths::kHead);
  // No converter and the identity offset: the pose reads the headset's location unchanged.
  headPose_ = addComponent(TopLevelPathID::Head, "/input/pose", {XR_ACTION_TYPE_POSE_INPUT},
                           PathBinding::FieldType::Pose, stateOffsetOf(&Headset::State::location), "Pose");
}

std::vector<XrPath> HeadsetProfile::getTopLevelUserPaths() const {
  return {PathService::instance()->getTopLevelPath(TopLevelPathID::Head)};
}

}  // namespace tessaly
