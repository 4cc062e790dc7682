#pragma once

// The headset interaction profile of XR_VEXAX1_simulator_head_pose: one pose
// component, /user/head/input/pose, reading the simulated headset's pose.

#include "interaction_profiles/sim_interaction_profile.h"

namespace tessaly {

class HeadsetProfile : public InteractionProfile {
 public:
  HeadsetProfile();
  ~HeadsetProfile() override = default;

  // /user/head only.
  std::vector<XrPath> getTopLevelUserPaths() const override;

 private:
  XrPath headPose_ = XR_NULL_PATH;
};

}  // namespace tessaly
