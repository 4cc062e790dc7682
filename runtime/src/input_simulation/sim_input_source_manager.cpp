/*
 * Decides, per instance and top-level user path, which interaction profile is current, and routes
 * action syncing, haptics and source names through it. Changes are two-stage: suggested bindings
 * or a new input source put an entry into scheduledProfileChanges, and
 * updateCurrentInteractionProfiles later moves the entries into currentInteractionProfiles and
 * sets the devices' active flags to match. An instance must pass through registerInstance first,
 * since most operations throw for an unknown one. The per-hand choice between controllers and
 * hands is kept in the configuration and applied to a session by initInteractionProfile.
 */
#include "input_simulation/sim_input_source_manager.h"

#include <algorithm>
#include <stdexcept>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_hand.h"
#include "interaction_profiles/sim_generic_profiles.h"
#include "interaction_profiles/sim_interaction_profile.h"
#include "interaction_profiles/sim_interaction_profile_paths.h"
#include "logs/sim_log.h"
#include "sim_action.h"
#include "sim_configuration_registry.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"
#include "sim_session_data.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly {

namespace {

// The namespace of the profiles the standard itself defines.
constexpr const char* kKhrProfilePrefix = "/interaction_profiles/khr/";

// The setting that keeps a hand's input source.
const JsonPointer& inputSourceKey(HandType hand) {
  static const JsonPointer left = "tracking/input/left"_jp;
  static const JsonPointer right = "tracking/input/right"_jp;
  return hand == HandType::Left ? left : right;
}

// The position of a profile in the ranking; one past the end when it is not ranked.
std::size_t rankOf(const std::vector<std::string>& ranking, XrPath profilePath) {
  // Lower is better. An invalid path gets the worst rank, ranking.size(), just like an unranked
  // profile, and is stopped here before pathToString is asked for its text.
  if (profilePath == XR_NULL_PATH || !PathService::instance()->isPathValid(profilePath)) {
    return ranking.size();
  }
  const std::string& text = PathService::instance()->pathToString(profilePath);
  return static_cast<std::size_t>(std::find(ranking.begin(), ranking.end(), text) - ranking.begin());
}

XrPath handPath(HandType hand) {
  return PathService::instance()->getTopLevelPath(hand == HandType::Left ? TopLevelPathID::HandLeft
                                                                         : TopLevelPathID::HandRight);
}

XrHandEXT handOf(HandType hand) { return hand == HandType::Left ? XR_HAND_LEFT_EXT : XR_HAND_RIGHT_EXT; }

// XR_ERROR_FUNCTION_UNSUPPORTED is let through so that one profile lacking an operation does not
// stop the loops over the remaining paths and devices.
bool isFailure(XrResult result) { return XR_FAILED(result) && result != XR_ERROR_FUNCTION_UNSUPPORTED; }

}  // namespace

// After the prefix, "ab/cd" passes: the slash is at 2 and 3 < 5 leaves a type. "ab" has no slash,
// "/cd" has an empty vendor, "ab/" fails 3 < 3, and "ab/cd/ef" has a second slash.
bool isInteractionProfilePathWellFormed(const std::string& path) {
  if (!PathManager::isPathFormatValid(path)) {
    return false;
  }
  static const std::string prefix = "/interaction_profiles/";
  if (path.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  const std::string rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  // Exactly a vendor and a type, both non-empty.
  return slash != std::string::npos && slash > 0 && slash + 1 < rest.size() &&
         rest.find('/', slash + 1) == std::string::npos;
}

InputSourceManager* InputSourceService::instance() {
  return ServiceManager::getInstance().getService<InputSourceService>().get();
}

// For callers that require a registered instance: an unknown or null one throws std::out_of_range.
// Use findData where an unknown instance is a normal case.
InputSourceManager::InstanceProfileData& InputSourceManager::dataOf(const std::shared_ptr<XrInstanceData>& instance) {
  InstanceProfileData* data = findData(instance);
  if (data == nullptr) {
    throw std::out_of_range("unordered_map::at: key not found");
  }
  return *data;
}

InputSourceManager::InstanceProfileData* InputSourceManager::findData(const std::shared_ptr<XrInstanceData>& instance) {
  if (!instance) {
    return nullptr;
  }
  auto it = instanceProfileData_.find(OrderedWeakPtr<XrInstanceData>(instance));
  return it == instanceProfileData_.end() ? nullptr : &it->second;
}

// Looks up the path's current profile path, then the profile object. Null therefore means either
// that the path has no current profile or that its current one was not added to this instance;
// callers treat both alike.
std::shared_ptr<InteractionProfile> InputSourceManager::currentProfile(InstanceProfileData& data,
                                                                       XrPath topLevelPath) const {
  auto current = data.currentInteractionProfiles.find(topLevelPath);
  if (current == data.currentInteractionProfiles.end()) {
    return nullptr;
  }
  auto profile = data.interactionProfiles.find(current->second);
  return profile == data.interactionProfiles.end() ? nullptr : profile->second;
}

// Gives the instance its own set of profile objects, so bindings suggested for one instance do not
// reach another. A second registration is refused, which protects bindings and current profiles
// already stored.
XrResult InputSourceManager::registerInstance(const std::shared_ptr<XrInstanceData>& instance) {
  if (findData(instance) != nullptr) {
    SIM_LOG(Error, "Met Expectation: instanceProfileData_.count(instanceData) != 0");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  InstanceProfileData data;
  const std::shared_ptr<InteractionProfile> generic[] = {
      std::make_shared<KhronosSimpleControllerProfile>(),
      std::make_shared<GoogleDaydreamControllerProfile>(),
      std::make_shared<HTCViveControllerProfile>(),
      std::make_shared<HTCViveProProfile>(),
      std::make_shared<MicrosoftMixedRealityMotionControllerProfile>(),
      std::make_shared<MicrosoftXboxControllerProfile>(),
      std::make_shared<OmbrixPikaControllerProfile>(),
      std::make_shared<ValveIndexControllerProfile>(),
  };
  for (const auto& profile : generic) {
    // Keyed by the path the profile itself reports, the same key that
    // suggestInteractionProfileBindings searches with.
    data.interactionProfiles[profile->interactionProfilePath()] = profile;
  }
  instanceProfileData_.emplace(OrderedWeakPtr<XrInstanceData>(instance), std::move(data));
  // Leads to onDestroyHandle, which drops the entry when the instance goes away.
  instance->addDestroyObserver(this);
  return XR_SUCCESS;
}

// An unknown instance is logged and the erase below then does nothing.
void InputSourceManager::onDestroyHandle(const std::shared_ptr<XrInstanceData>& instance) {
  if (findData(instance) == nullptr) {
    SIM_LOG(Error, "Unexpected Failure: instanceProfileData_.count(instanceData) > 0");
  }
  instanceProfileData_.erase(OrderedWeakPtr<XrInstanceData>(instance));
}

// A profile with the same path is replaced, along with the bindings the old object held. The
// instance lookup comes first, so an unregistered instance throws even if the profile is null.
XrResult InputSourceManager::addInteractionProfile(const std::shared_ptr<XrInstanceData>& instance,
                                                   const std::shared_ptr<InteractionProfile>& profile) {
  InstanceProfileData& data = dataOf(instance);
  if (!profile || !PathService::instance()->isPathValid(profile->interactionProfilePath())) {
    return XR_ERROR_PATH_INVALID;
  }
  data.interactionProfiles[profile->interactionProfilePath()] = profile;
  return XR_SUCCESS;
}

std::shared_ptr<InteractionProfile> InputSourceManager::getInteractionProfile(
    const std::shared_ptr<XrInstanceData>& instance, XrPath profilePath) {
  InstanceProfileData* data = findData(instance);
  if (data == nullptr) {
    return nullptr;
  }
  auto it = data->interactionProfiles.find(profilePath);
  return it == data->interactionProfiles.end() ? nullptr : it->second;
}

// The paths are checked in full before the profile sees the bindings, so an invalid path in the
// last binding leaves the earlier ones unapplied as well.
XrResult InputSourceManager::suggestInteractionProfileBindings(
    const std::shared_ptr<XrInstanceData>& instance, XrPath profilePath,
    const std::vector<SuggestedInteractionBinding>& bindings) {
  InstanceProfileData& data = dataOf(instance);
  if (bindings.empty()) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // A value xrStringToPath never returned is no path at all, for the profile
  // and for every binding alike.
  PathManager* paths = PathService::instance();
  if (!paths->isPathValid(profilePath)) {
    return XR_ERROR_PATH_INVALID;
  }
  for (const SuggestedInteractionBinding& binding : bindings) {
    if (!paths->isPathValid(binding.binding)) {
      return XR_ERROR_PATH_INVALID;
    }
  }
  auto it = data.interactionProfiles.find(profilePath);
  if (it == data.interactionProfiles.end()) {
    // Applications suggest bindings for many vendors' controllers; a
    // well-formed profile path of another vendor that the runtime does not
    // simulate is accepted and ignored, as for a listed-only profile. The
    // "khr" namespace belongs to the standard itself, and every profile it
    // defines for this API version is registered: any other is unsupported.
    const std::string text = paths->pathToString(profilePath);
    // Tests whether the text starts with the prefix. This has to come before the well-formedness
    // test, which a path in this namespace could pass and then be accepted as ignored.
    if (text.rfind(kKhrProfilePrefix, 0) == 0) {
      SIM_LOG(Error, "Interaction profile %s is not defined by OpenXR 1.0", text.c_str());
      return XR_ERROR_PATH_UNSUPPORTED;
    }
    if (!text.empty() && isInteractionProfilePathWellFormed(text)) {
      SIM_LOG(Warning, "Interaction profile %s is not supported and will be ignored.", text.c_str());
      return XR_SUCCESS;
    }
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  const XrResult result = it->second->suggestBindings(bindings);
  // Rejected bindings must not make their profile a candidate for becoming current.
  if (XR_SUCCEEDED(result)) {
    proposeCurrentInteractionProfilesChange(instance, profilePath);
  }
  return result;
}

// Schedules the profile for the top-level paths its bindings use, provided the headset ranks it
// above what is there. With the ranking A, B, C and C current, proposing B schedules it since 1 <
// 2; proposing C afterwards changes nothing since 2 < 1 is false. The outcome thus does not depend
// on the order in which an application suggests ranked profiles.
void InputSourceManager::proposeCurrentInteractionProfilesChange(const std::shared_ptr<XrInstanceData>& instance,
                                                                 XrPath profilePath) {
  InstanceProfileData& data = dataOf(instance);
  const DeviceProfile* deviceProfile = instance->deviceProfile();
  if (deviceProfile == nullptr) {
    return;
  }
  const std::vector<std::string> ranking = deviceProfile->interactionProfilesRanking();
  const std::size_t proposedRank = rankOf(ranking, profilePath);
  if (proposedRank == ranking.size()) {
    return;  // not ranked by this headset: nothing changes
  }
  auto profile = data.interactionProfiles.find(profilePath);
  if (profile == data.interactionProfiles.end()) {
    return;
  }
  // A set, because several actions usually bind to the same top-level path and one comparison per
  // path is enough.
  std::unordered_set<XrPath> topLevelPaths;
  for (const auto& [action, byTopLevel] : profile->second->getActionBindings()) {
    for (const auto& [topLevel, components] : byTopLevel) {
      topLevelPaths.insert(topLevel);
    }
  }
  for (XrPath topLevel : topLevelPaths) {
    auto scheduled = data.scheduledProfileChanges.find(topLevel);
    auto current = data.currentInteractionProfiles.find(topLevel);
    if (scheduled == data.scheduledProfileChanges.end() && current == data.currentInteractionProfiles.end()) {
      data.scheduledProfileChanges[topLevel] = profilePath;
    } else {
      // A scheduled change counts ahead of the current profile, as it is about to replace it.
      // Dereferencing current is valid here because the branch above took the case where both are
      // missing.
      const XrPath existing =
          scheduled != data.scheduledProfileChanges.end() ? scheduled->second : current->second;
      // Strictly better is required, so proposing the same profile again is a no-op. An existing
      // profile the headset does not rank has rank ranking.size() and loses to a ranked one.
      if (proposedRank < rankOf(ranking, existing)) {
        data.scheduledProfileChanges[topLevel] = profilePath;
      }
    }
    // Remembers the choice made from the bindings, so that setInteractionProfile can return a hand
    // to it after a spell of hand tracking.
    data.suggestedInputPaths = data.scheduledProfileChanges;
  }
}

// Overwrites a pending change without consulting the ranking. XR_NULL_PATH is a legal value and
// clears the path's current profile at the next update.
void InputSourceManager::scheduleCurrentInteractionProfileChange(const std::shared_ptr<XrInstanceData>& instance,
                                                                 XrPath profilePath,
                                                                 const std::unordered_set<XrPath>& topLevelPaths) {
  InstanceProfileData& data = dataOf(instance);
  for (XrPath topLevel : topLevelPaths) {
    data.scheduledProfileChanges[topLevel] = profilePath;
  }
}

// Replaces the whole map: a top-level path left out counts as having no suggestion, and choosing
// controllers for it schedules XR_NULL_PATH.
void InputSourceManager::setSuggestedInputPaths(const std::shared_ptr<XrInstanceData>& instance,
                                                const std::unordered_map<XrPath, XrPath>& suggested) {
  dataOf(instance).suggestedInputPaths = suggested;
}

// Returns true if a schedule was applied, even if the new profiles equal the old ones. Until this
// runs, syncing and haptics go on using the previous profiles.
bool InputSourceManager::updateCurrentInteractionProfiles(const std::shared_ptr<XrInstanceData>& instance) {
  InstanceProfileData& data = dataOf(instance);
  if (data.scheduledProfileChanges.empty()) {
    return false;
  }
  for (const auto& [topLevel, profilePath] : data.scheduledProfileChanges) {
    if (profilePath == XR_NULL_PATH) {
      data.currentInteractionProfiles.erase(topLevel);  // back to no current profile
    } else {
      data.currentInteractionProfiles[topLevel] = profilePath;
    }
  }
  // Cleared once applied; otherwise the same changes would be applied again on the next call and
  // undo nothing but still report a change.
  data.scheduledProfileChanges.clear();

  ControllerService* controllers = ControllerService::instance();
  for (const auto& [topLevel, profilePath] : data.currentInteractionProfiles) {
    auto profile = data.interactionProfiles.find(profilePath);
    if (profile == data.interactionProfiles.end()) {
      continue;  // a profile the instance never added drives no device
    }
    for (const auto& device : controllers->getControllers(topLevel)) {
      // Works in both directions: a device whose state type fits the profile is switched on, and
      // another at the same path is switched off. This is how a hand and a controller sharing one
      // path take turns.
      device->setActive(profile->second->isExpectedControllerStateType(*device->copyCurrentState()));
    }
  }
  return true;
}

// Three outcomes: a path with a current profile returns it, a known top-level path without one
// succeeds with XR_NULL_PATH, and a valid path that is not a top-level one is unsupported.
XrResult InputSourceManager::getCurrentInteractionProfile(const std::shared_ptr<XrInstanceData>& instance,
                                                          XrPath topLevelUserPath, XrInteractionProfileState* state) {
  state->type = XR_TYPE_INTERACTION_PROFILE_STATE;
  state->next = nullptr;
  PathManager* paths = PathService::instance();
  if (!paths->isPathValid(topLevelUserPath)) {
    return XR_ERROR_PATH_INVALID;
  }
  InstanceProfileData& data = dataOf(instance);
  auto current = data.currentInteractionProfiles.find(topLevelUserPath);
  if (current != data.currentInteractionProfiles.end()) {
    state->interactionProfile = current->second;
    return XR_SUCCESS;
  }
  if (paths->forEachTopLevelPath([topLevelUserPath](XrPath path) { return path == topLevelUserPath; })) {
    state->interactionProfile = XR_NULL_PATH;
    return XR_SUCCESS;
  }
  return XR_ERROR_PATH_UNSUPPORTED;
}

// Does not throw for an unregistered instance, so XR_NULL_PATH can mean either that or a path
// without a current profile.
XrPath InputSourceManager::getCurrentInteractionProfilePathFromUserPath(
    const std::shared_ptr<XrInstanceData>& instance, XrPath topLevelUserPath) {
  InstanceProfileData* data = findData(instance);
  if (data == nullptr) {
    return XR_NULL_PATH;
  }
  auto current = data->currentInteractionProfiles.find(topLevelUserPath);
  return current == data->currentInteractionProfiles.end() ? XR_NULL_PATH : current->second;
}

// Returns a reference to the live map. updateCurrentInteractionProfiles changes its content and
// onDestroyHandle ends its life, so copy it if it must outlast either.
const std::unordered_map<XrPath, XrPath>& InputSourceManager::getCurrentInteractionProfiles(
    const std::shared_ptr<XrInstanceData>& instance) {
  return dataOf(instance).currentInteractionProfiles;
}

XrResult InputSourceManager::getInputSourceLocalizedName(const std::shared_ptr<XrInstanceData>& instance,
                                                         XrPath sourcePath,
                                                         XrInputSourceLocalizedNameFlags whichComponents,
                                                         std::string& name) {
  PathManager* paths = PathService::instance();
  if (!paths->isPathValid(sourcePath)) {
    return XR_ERROR_PATH_INVALID;
  }
  // The source path is reduced to its top-level path because that is the key of the current
  // profiles; the full path is still needed for the component's name.
  const XrPath topLevel = paths->getTopLevelPathFromSource(sourcePath);
  if (topLevel == XR_NULL_PATH) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  auto profile = currentProfile(dataOf(instance), topLevel);
  if (!profile) {
    return XR_ERROR_PATH_UNSUPPORTED;  // no current profile names this source
  }
  return profile->getLocalizedName(sourcePath, topLevel, whichComponents, name);
}

// Adds to the given set without clearing it, and a source bound more than once appears once. An
// action with no bindings in the current profiles adds nothing and still yields XR_SUCCESS.
XrResult InputSourceManager::enumerateBoundSourcesForAction(const std::shared_ptr<XrInstanceData>& instance,
                                                            const std::shared_ptr<XrActionData>& action,
                                                            std::unordered_set<XrPath>& sources) {
  InstanceProfileData& data = dataOf(instance);
  for (const auto& [topLevel, profilePath] : data.currentInteractionProfiles) {
    auto profile = data.interactionProfiles.find(profilePath);
    if (profile == data.interactionProfiles.end()) {
      continue;
    }
    const auto& bindings = profile->second->getActionBindings();
    auto bound = bindings.find(action);
    if (bound == bindings.end()) {
      continue;
    }
    for (const auto& [boundTopLevel, components] : bound->second) {
      sources.insert(components.begin(), components.end());
    }
  }
  return XR_SUCCESS;
}

// First gathers the top-level paths to sync, then passes their active devices to the current
// profile of each path. A failure ends the loop at once, and devices synced before it keep their
// new values.
XrResult InputSourceManager::syncActionSet(const std::shared_ptr<XrInstanceData>& instance,
                                           const std::shared_ptr<XrActionSetData>& actionSet, XrPath subactionPath,
                                           const ControllersByPath& controllers) {
  InstanceProfileData& data = dataOf(instance);
  std::vector<XrPath> topLevelPaths;
  if (subactionPath != XR_NULL_PATH) {
    if (!PathService::instance()->isPathValid(subactionPath)) {
      return XR_ERROR_PATH_INVALID;
    }
    // A valid path that no action of the set declared is unsupported, as distinct from the invalid
    // path rejected above.
    if (actionSet->getAllSubactionPaths().count(subactionPath) == 0) {
      return XR_ERROR_PATH_UNSUPPORTED;
    }
    topLevelPaths.push_back(subactionPath);
  } else {
    const auto& all = actionSet->getAllSubactionPaths();
    topLevelPaths.assign(all.begin(), all.end());
  }
  // An action without subaction paths takes input from wherever a profile is current, so those
  // paths join the list even if one subaction path was requested. With left requested and left and
  // right current, the list becomes left, right; the search keeps left from being synced twice.
  if (topLevelPaths.empty() || actionSet->hasActionWithoutSubpath()) {
    for (const auto& [topLevel, profilePath] : data.currentInteractionProfiles) {
      if (std::find(topLevelPaths.begin(), topLevelPaths.end(), topLevel) == topLevelPaths.end()) {
        topLevelPaths.push_back(topLevel);
      }
    }
  }

  for (XrPath topLevel : topLevelPaths) {
    auto profile = currentProfile(data, topLevel);
    auto devices = controllers.find(topLevel);
    // No current profile, or no controllers handed in for the path, is a normal condition and not
    // an error.
    if (!profile || devices == controllers.end()) {
      continue;
    }
    for (const auto& device : devices->second) {
      // Here the active flags set by updateCurrentInteractionProfiles and setInputSource take
      // effect: a switched-off device contributes no input.
      if (!device || !device->isActive()) {
        continue;
      }
      const XrResult result = profile->syncActionSet(actionSet, topLevel, device);
      if (isFailure(result)) {
        return result;
      }
    }
  }
  return XR_SUCCESS;
}

// Common path walk for starting and stopping haptics. XR_NULL_PATH addresses the top-level paths
// that have a current profile, another value just that path. The instance comes from the action
// and must be registered.
XrResult InputSourceManager::forEachDrivenProfile(
    const std::shared_ptr<XrActionData>& action, XrPath subactionPath,
    const std::function<XrResult(InteractionProfile&, XrPath)>& apply) {
  const std::shared_ptr<XrInstanceData> instance = action->instanceData();
  if (subactionPath != XR_NULL_PATH && !PathService::instance()->isPathValid(subactionPath)) {
    return XR_ERROR_PATH_INVALID;
  }
  InstanceProfileData& data = dataOf(instance);
  // The paths are copied out first, so the callback runs without an open iteration over the map of
  // current profiles.
  std::vector<XrPath> topLevelPaths;
  if (subactionPath != XR_NULL_PATH) {
    topLevelPaths.push_back(subactionPath);
  } else {
    for (const auto& [topLevel, profilePath] : data.currentInteractionProfiles) {
      topLevelPaths.push_back(topLevel);
    }
  }
  for (XrPath topLevel : topLevelPaths) {
    auto profile = currentProfile(data, topLevel);
    if (!profile) {
      continue;  // nothing drives this path yet: nothing to vibrate
    }
    // One active device of a matching type is enough; if all of them are off, the path is passed
    // over and the call can still succeed.
    if (getDevicesActive(instance, topLevel, profile)) {
      const XrResult result = apply(*profile, topLevel);
      if (isFailure(result)) {
        return result;
      }
    }
  }
  return XR_SUCCESS;
}

XrResult InputSourceManager::applyHapticFeedback(const std::shared_ptr<XrActionData>& action, XrPath subactionPath,
                                                 const XrHapticBaseHeader* hapticFeedback) {
  // Capturing by reference is fine because forEachDrivenProfile calls the function before it
  // returns and does not keep it.
  return forEachDrivenProfile(action, subactionPath, [&](InteractionProfile& profile, XrPath topLevel) {
    return profile.applyHapticFeedback(action, topLevel, hapticFeedback);
  });
}

XrResult InputSourceManager::stopHapticFeedback(const std::shared_ptr<XrActionData>& action, XrPath subactionPath) {
  return forEachDrivenProfile(action, subactionPath, [&](InteractionProfile& profile, XrPath topLevel) {
    return profile.stopHapticFeedback(action, topLevel);
  });
}

// Acts just when the given profile is the current one for the path, so a request about an outdated
// profile returns false and changes nothing. True means the profile matched; it does not promise
// that a device was found.
bool InputSourceManager::setDevicesActive(const std::shared_ptr<XrInstanceData>& instance, XrPath topLevelUserPath,
                                          XrPath profilePath, bool active) {
  InstanceProfileData& data = dataOf(instance);
  auto current = data.currentInteractionProfiles.find(topLevelUserPath);
  if (current == data.currentInteractionProfiles.end() || current->second != profilePath) {
    return false;
  }
  auto profile = currentProfile(data, topLevelUserPath);
  if (!profile) {
    return false;
  }
  for (const auto& device : ControllerService::instance()->getControllers(topLevelUserPath)) {
    // Other device types at the same path keep their state, unlike in
    // updateCurrentInteractionProfiles, which switches them off.
    if (profile->isExpectedControllerStateType(*device->copyCurrentState())) {
      device->setActive(active);
    }
  }
  return true;
}

// The type test matters because a hand and a controller can share a path: an active hand must not
// make a controller profile look driven.
bool InputSourceManager::getDevicesActive(const std::shared_ptr<XrInstanceData>&, XrPath topLevelUserPath,
                                          const std::shared_ptr<InteractionProfile>& profile) {
  for (const auto& device : ControllerService::instance()->getControllers(topLevelUserPath)) {
    if (profile->isExpectedControllerStateType(*device->copyCurrentState()) && device->isActive()) {
      return true;
    }
  }
  return false;
}

// Applies the stored choice of both hands. This schedules changes but does not make them current;
// that takes a call to updateCurrentInteractionProfiles.
void InputSourceManager::initInteractionProfile(const std::shared_ptr<XrSessionData>& session) {
  setInteractionProfile(session, getInputSource(HandType::Left), HandType::Left);
  setInteractionProfile(session, getInputSource(HandType::Right), HandType::Right);
}

// Schedules the profile that belongs to an input source, and does nothing without a session or
// instance. The comparison with the current profile avoids scheduling a change that would have no
// effect.
void InputSourceManager::setInteractionProfile(const std::shared_ptr<XrSessionData>& session, InputSource source,
                                               HandType hand) {
  const std::shared_ptr<XrInstanceData> instance = session ? session->instanceData() : nullptr;
  if (!instance) {
    return;
  }
  InstanceProfileData& data = dataOf(instance);
  const XrPath topLevel = handPath(hand);
  std::shared_ptr<XrHandTrackerEXTData> tracker;
  const bool hasTracker = XrHandTrackerService::instance()->tryGetHand(session, handOf(hand), tracker);
  const XrPath current = getCurrentInteractionProfilePathFromUserPath(instance, topLevel);
  auto suggestedIt = data.suggestedInputPaths.find(topLevel);
  // With no suggestion for this hand the value is XR_NULL_PATH, so returning to controllers clears
  // a current hand profile instead of leaving it in place.
  const XrPath suggested = suggestedIt == data.suggestedInputPaths.end() ? XR_NULL_PATH : suggestedIt->second;

  if (source == InputSource::Controllers) {
    if (current != suggested) {
      data.scheduledProfileChanges[topLevel] = suggested;
    }
  } else if (source == InputSource::Hands) {
    // Resolved on the first use and reused afterwards, since the text is constant.
    static const XrPath handInteraction =
        PathService::instance()->stringToPath(interaction_profile_paths::kHandInteraction);
    // Without a hand tracker in the session no hand data could drive the profile, so the current
    // one stays.
    if (hasTracker && current != handInteraction) {
      data.scheduledProfileChanges[topLevel] = handInteraction;
    }
  }
}

// Controllers is the answer for an unset entry as well as for a value that is neither left nor
// right.
InputSource InputSourceManager::getInputSource(HandType hand) {
  if (hand != HandType::Left && hand != HandType::Right) {
    return InputSource::Controllers;
  }
  const auto value = ConfigurationRegistry::instance()->getIntValue(inputSourceKey(hand));
  return value ? static_cast<InputSource>(*value) : InputSource::Controllers;
}

// The active flags change at once, while the profile change waits for
// updateCurrentInteractionProfiles. The choice is saved last and is stored even if the session has
// no tracker, so a later session picks it up through initInteractionProfile.
void InputSourceManager::setInputSource(const std::shared_ptr<XrSessionData>& session, InputSource source,
                                        HandType hand) {
  setInteractionProfile(session, source, hand);
  const XrPath topLevel = handPath(hand);
  for (const auto& device : ControllerService::instance()->getControllers(topLevel)) {
    // Hand devices are left out here because they follow the opposite condition and are switched
    // below together with their tracker.
    if (!std::dynamic_pointer_cast<Hand>(device)) {
      device->setActive(source == InputSource::Controllers);
    }
  }
  std::shared_ptr<XrHandTrackerEXTData> tracker;
  if (XrHandTrackerService::instance()->tryGetHand(session, handOf(hand), tracker)) {
    // The lookup can succeed without yielding a tracker object, and the hand device is still
    // switched in that case.
    if (tracker) {
      tracker->setActive(source == InputSource::Hands);
    }
    if (auto handDevice = ControllerService::instance()->getController<Hand>(topLevel)) {
      handDevice->setActive(source == InputSource::Hands);
    }
  }
  saveInputSource(hand, source);
}

void InputSourceManager::saveInputSource(HandType hand, InputSource source) {
  // inputSourceKey maps whatever is not left to the right hand's entry, so without this test
  // another value would overwrite the right hand's setting.
  if (hand != HandType::Left && hand != HandType::Right) {
    return;
  }
  // Stored as a plain integer, which getInputSource casts back; renumbering the InputSource
  // enumerators would change the meaning of saved settings.
  ConfigurationRegistry::instance()->setValue(inputSourceKey(hand), nlohmann::json(static_cast<std::int32_t>(source)));
}

}  // namespace tessaly
