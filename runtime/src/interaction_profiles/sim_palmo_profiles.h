#pragma once

// The three interaction profiles of the simulated Palmo controllers: the plain
// profile, always available, and the Pro and Plus profiles, available when the
// application enables their extensions.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "interaction_profiles/sim_interaction_profile.h"

namespace tessaly {

using EnabledExtensions = std::unordered_map<std::string, std::uint32_t>;

// One row of the Palmo component tables (suffix, field, action types, name).
struct PalmoComponentRow;

// The components every Palmo profile shares (17 per hand; 19 with XR_EXT_hand_interaction).
class OmbrixControllerBaseProfile : public InteractionProfile {
 public:
  explicit OmbrixControllerBaseProfile(const EnabledExtensions& extensions);
  ~OmbrixControllerBaseProfile() override = default;

  // /user/hand/left, then /user/hand/right.
  std::vector<XrPath> getTopLevelUserPaths() const override;
  // Only Palmo controller states.
  bool isExpectedControllerStateType(const IController::IState& state) const override;

 protected:
  // Creates the component of a table row for one hand.
  void addRow(TopLevelPathID hand, const PalmoComponentRow& row);
  template <std::size_t N>
  void addRows(const PalmoComponentRow (&rows)[N], TopLevelPathID hand) {
    for (const PalmoComponentRow& row : rows) {
      addRow(hand, row);
    }
  }

  std::vector<XrPath> components_;  // every component this profile created, in creation order
};

class OmbrixPalmoControllerProfile : public OmbrixControllerBaseProfile {
 public:
  explicit OmbrixPalmoControllerProfile(const EnabledExtensions& extensions);
};

class VexaLumoPalmoProControllerProfile : public OmbrixControllerBaseProfile {
 public:
  explicit VexaLumoPalmoProControllerProfile(const EnabledExtensions& extensions);
  std::vector<XrPath> getTopLevelUserPaths() const override;
};

class VexaLumoPalmoPlusControllerProfile : public OmbrixControllerBaseProfile {
 public:
  explicit VexaLumoPalmoPlusControllerProfile(const EnabledExtensions& extensions);
  std::vector<XrPath> getTopLevelUserPaths() const override;
};

}  // namespace tessaly
