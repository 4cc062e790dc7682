#pragma once

// XR_EXT_hand_interaction: the interaction profile
// "/interaction_profiles/ext/hand_interaction_ext" that binds actions to the
// simulated hands (aim, grip, pinch and poke poses; pinch, grasp and
// aim-activate values with their ready flags; with
// XR_VEXA_hand_tracking_microgestures five microgesture clicks), and the layer
// that registers the profile and the two simulated hands for an instance that
// enabled the extension.

#include <openxr/openxr.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "interaction_profiles/sim_interaction_profile.h"
#include "sim_api_layer_base.h"

namespace tessaly {

// The base of the profiles that read simulated hands; a hand whose current
// profile is one of them keeps its pose action spaces while tracked.
class HandBaseProfile : public InteractionProfile {
 public:
  ~HandBaseProfile() override = default;
};

class HandInteractionExtProfile : public HandBaseProfile {
 public:
  // `extensions`: the instance's enabled extensions (name -> spec version).
  explicit HandInteractionExtProfile(const std::unordered_map<std::string, std::uint32_t>& extensions);
  ~HandInteractionExtProfile() override = default;

  // The two hands, left then right.
  std::vector<XrPath> getTopLevelUserPaths() const override;
  // Only the simulated hands' states.
  bool isExpectedControllerStateType(const IController::IState& state) const override;

 private:
  // Component paths per hand (left, right) in declaration order; 0 for components not declared.
  std::array<std::array<XrPath, 2>, 15> components_{};
};

class XrApiLayerEXTHandInteraction : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTHandInteraction(XrApiStack* stack);
  ~XrApiLayerEXTHandInteraction() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance);
};

}  // namespace tessaly
