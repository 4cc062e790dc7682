#pragma once

// The interaction-profile paths that the device profiles rank and the
// interaction profiles and input-source manager name.

namespace tessaly::interaction_profile_paths {

inline constexpr const char* kOmbrixPalmoController = "/interaction_profiles/ombrix/palmo_controller";
inline constexpr const char* kPalmoControllerPro = "/interaction_profiles/orsolo/palmo_controller_pro";
inline constexpr const char* kPalmoControllerPlus = "/interaction_profiles/vexa/palmo_controller_plus";
inline constexpr const char* kEyeGazeInteraction = "/interaction_profiles/ext/eye_gaze_interaction";
inline constexpr const char* kKhronosSimpleController = "/interaction_profiles/khr/simple_controller";
inline constexpr const char* kHandInteraction = "/interaction_profiles/ext/hand_interaction_ext";
inline constexpr const char* kPemblet = "/interaction_profiles/vexa/pemblet";
inline constexpr const char* kHead = "/interaction_profiles/vexa/head";

}  // namespace tessaly::interaction_profile_paths
