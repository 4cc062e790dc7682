#pragma once

// Chooses, per OpenXR instance, the current interaction profile of each
// top-level user path and routes everything that depends on that choice: the
// writing of action values during xrSyncActions, the current-profile, bound-
// source and localized-name queries, haptics and the activation of the
// simulated devices. It also keeps each hand's input source (controllers or
// tracked hands) in the persistent user data.

#include <openxr/openxr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_service.h"

namespace tessaly {

class XrInstanceData;
class XrSessionData;
class XrActionSetData;
class XrActionData;
class IController;
class InteractionProfile;
struct SuggestedInteractionBinding;

enum class HandType : std::int32_t {
  Left = 0,
  Right = 1,
};

// The input source of one hand.
enum class InputSource : std::int32_t {
  Controllers = 0,
  Hands = 1,
  None = 2,  // neither the controller nor the hand of that side is active
};

// The simulated devices by top-level user path, as the input layer hands them to a sync.
using ControllersByPath = std::unordered_map<XrPath, std::vector<std::shared_ptr<IController>>>;

class InputSourceManager : public IDestroyObserver<XrInstanceData> {
 public:
  struct InstanceProfileData {
    // Top-level path -> best-ranked profile suggested for it (a copy of the
    // scheduled changes at the last proposal).
    std::unordered_map<XrPath, XrPath> suggestedInputPaths;
    // Profile path -> every profile the instance knows.
    std::unordered_map<XrPath, std::shared_ptr<InteractionProfile>> interactionProfiles;
    // Top-level path -> its current profile; a path without an entry has none.
    std::unordered_map<XrPath, XrPath> currentInteractionProfiles;
    // Top-level path -> profile waiting for the next focused xrSyncActions.
    std::unordered_map<XrPath, XrPath> scheduledProfileChanges;
  };

  InputSourceManager() = default;
  ~InputSourceManager() override = default;

  // Gives the instance its profile table with the eight built-in generic profiles.
  XrResult registerInstance(const std::shared_ptr<XrInstanceData>& instance);
  // Drops the instance's table.
  void onDestroyHandle(const std::shared_ptr<XrInstanceData>& instance) override;
  // Stores a profile under its path (replacing one stored there).
  XrResult addInteractionProfile(const std::shared_ptr<XrInstanceData>& instance,
                                 const std::shared_ptr<InteractionProfile>& profile);
  virtual std::shared_ptr<InteractionProfile> getInteractionProfile(const std::shared_ptr<XrInstanceData>& instance,
                                                                    XrPath profilePath);

  // Hands the bindings to the profile; on success proposes it as current.
  // A profile or binding path value never made is XR_ERROR_PATH_INVALID.
  XrResult suggestInteractionProfileBindings(const std::shared_ptr<XrInstanceData>& instance, XrPath profilePath,
                                             const std::vector<SuggestedInteractionBinding>& bindings);
  // Schedules the profile for the top-level paths it binds where it ranks
  // better than what is scheduled or current there.
  void proposeCurrentInteractionProfilesChange(const std::shared_ptr<XrInstanceData>& instance, XrPath profilePath);
  virtual void scheduleCurrentInteractionProfileChange(const std::shared_ptr<XrInstanceData>& instance,
                                                       XrPath profilePath,
                                                       const std::unordered_set<XrPath>& topLevelPaths);
  void setSuggestedInputPaths(const std::shared_ptr<XrInstanceData>& instance,
                              const std::unordered_map<XrPath, XrPath>& suggested);
  // Applies the scheduled changes of current interaction profiles; true when there were any.
  virtual bool updateCurrentInteractionProfiles(const std::shared_ptr<XrInstanceData>& instance);

  XrResult getCurrentInteractionProfile(const std::shared_ptr<XrInstanceData>& instance, XrPath topLevelUserPath,
                                        XrInteractionProfileState* state);
  virtual XrPath getCurrentInteractionProfilePathFromUserPath(const std::shared_ptr<XrInstanceData>& instance,
                                                              XrPath topLevelUserPath);
  const std::unordered_map<XrPath, XrPath>& getCurrentInteractionProfiles(
      const std::shared_ptr<XrInstanceData>& instance);
  XrResult getInputSourceLocalizedName(const std::shared_ptr<XrInstanceData>& instance, XrPath sourcePath,
                                       XrInputSourceLocalizedNameFlags whichComponents, std::string& name);
  // Adds the input-source paths bound to the action under the current profiles.
  virtual XrResult enumerateBoundSourcesForAction(const std::shared_ptr<XrInstanceData>& instance,
                                                  const std::shared_ptr<XrActionData>& action,
                                                  std::unordered_set<XrPath>& sources);
  // Writes the values of the set's actions for the subaction path from the active devices.
  virtual XrResult syncActionSet(const std::shared_ptr<XrInstanceData>& instance,
                                 const std::shared_ptr<XrActionSetData>& actionSet, XrPath subactionPath,
                                 const ControllersByPath& controllers);

  XrResult applyHapticFeedback(const std::shared_ptr<XrActionData>& action, XrPath subactionPath,
                               const XrHapticBaseHeader* hapticFeedback);
  XrResult stopHapticFeedback(const std::shared_ptr<XrActionData>& action, XrPath subactionPath);

  // Switches the devices of the path that the profile drives, when the profile
  // is current there; false otherwise.
  bool setDevicesActive(const std::shared_ptr<XrInstanceData>& instance, XrPath topLevelUserPath, XrPath profilePath,
                        bool active);
  // Whether a device of the path that the profile drives is active.
  bool getDevicesActive(const std::shared_ptr<XrInstanceData>& instance, XrPath topLevelUserPath,
                        const std::shared_ptr<InteractionProfile>& profile);

  // Applies each hand's stored input source to a new session.
  void initInteractionProfile(const std::shared_ptr<XrSessionData>& session);
  void setInteractionProfile(const std::shared_ptr<XrSessionData>& session, InputSource source, HandType hand);
  InputSource getInputSource(HandType hand);
  void setInputSource(const std::shared_ptr<XrSessionData>& session, InputSource source, HandType hand);
  void saveInputSource(HandType hand, InputSource source);

 private:
  // The instance's table; throws std::out_of_range when the instance was never registered.
  InstanceProfileData& dataOf(const std::shared_ptr<XrInstanceData>& instance);
  InstanceProfileData* findData(const std::shared_ptr<XrInstanceData>& instance);
  std::shared_ptr<InteractionProfile> currentProfile(InstanceProfileData& data, XrPath topLevelPath) const;
  // Runs `apply` on the current profile of the subaction path, or of every
  // top-level path with a current profile when it is XR_NULL_PATH, where that
  // profile's devices are active; stops at the first failure.
  XrResult forEachDrivenProfile(const std::shared_ptr<XrActionData>& action, XrPath subactionPath,
                                const std::function<XrResult(InteractionProfile&, XrPath)>& apply);

  std::unordered_map<OrderedWeakPtr<XrInstanceData>, InstanceProfileData> instanceProfileData_;
};

class InputSourceService : public InputSourceManager, public IService {
 public:
  static InputSourceManager* instance();
};

// Whether a path text has the form of an interaction-profile path,
// "/interaction_profiles/<vendor>/<type>".
bool isInteractionProfilePathWellFormed(const std::string& path);

}  // namespace tessaly
