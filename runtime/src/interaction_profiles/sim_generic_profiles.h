#pragma once

// The eight profiles every instance gets: the Khronos simple controller, served
// by the simulated Palmo controllers, and seven profiles of other vendors that
// are listed only, so that suggesting bindings for them succeeds and binds nothing.

#include "interaction_profiles/sim_interaction_profile.h"

namespace tessaly {

class KhronosSimpleControllerProfile : public InteractionProfile {
 public:
  KhronosSimpleControllerProfile();
  ~KhronosSimpleControllerProfile() override = default;

  // /user/hand/left, then /user/hand/right.
  std::vector<XrPath> getTopLevelUserPaths() const override;
  // Only Palmo controller states.
  bool isExpectedControllerStateType(const IController::IState& state) const override;

 private:
  XrPath leftSelectClick_ = XR_NULL_PATH;
  XrPath leftMenuClick_ = XR_NULL_PATH;
  XrPath rightSelectClick_ = XR_NULL_PATH;
  XrPath rightMenuClick_ = XR_NULL_PATH;
  XrPath leftGripPose_ = XR_NULL_PATH;
  XrPath leftAimPose_ = XR_NULL_PATH;
  XrPath leftHaptic_ = XR_NULL_PATH;
  XrPath rightGripPose_ = XR_NULL_PATH;
  XrPath rightAimPose_ = XR_NULL_PATH;
  XrPath rightHaptic_ = XR_NULL_PATH;
};

// A profile that has a path and nothing else.
class ListedOnlyInteractionProfile : public InteractionProfile {
 public:
  explicit ListedOnlyInteractionProfile(const char* path) { setInteractionProfilePath(path); }
  ~ListedOnlyInteractionProfile() override = default;
};

class GoogleDaydreamControllerProfile : public ListedOnlyInteractionProfile {
 public:
  GoogleDaydreamControllerProfile() : ListedOnlyInteractionProfile("/interaction_profiles/google/daydream_controller") {}
};

class HTCViveControllerProfile : public ListedOnlyInteractionProfile {
 public:
  HTCViveControllerProfile() : ListedOnlyInteractionProfile("/interaction_profiles/htc/vive_controller") {}
};

class HTCViveProProfile : public ListedOnlyInteractionProfile {
 public:
  HTCViveProProfile() : ListedOnlyInteractionProfile("/interaction_profiles/htc/vive_pro") {}
};

class MicrosoftMixedRealityMotionControllerProfile : public ListedOnlyInteractionProfile {
 public:
  MicrosoftMixedRealityMotionControllerProfile()
      : ListedOnlyInteractionProfile("/interaction_profiles/microsoft/motion_controller") {}
};

class MicrosoftXboxControllerProfile : public ListedOnlyInteractionProfile {
 public:
  MicrosoftXboxControllerProfile() : ListedOnlyInteractionProfile("/interaction_profiles/microsoft/xbox_controller") {}
};

class OmbrixPikaControllerProfile : public ListedOnlyInteractionProfile {
 public:
  OmbrixPikaControllerProfile() : ListedOnlyInteractionProfile("/interaction_profiles/ombrix/pika_controller") {}
};

class ValveIndexControllerProfile : public ListedOnlyInteractionProfile {
 public:
  ValveIndexControllerProfile() : ListedOnlyInteractionProfile("/interaction_profiles/valve/index_controller") {}
};

}  // namespace tessaly
