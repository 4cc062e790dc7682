/*
 * Connects application actions to fields in device state records. Derived profiles register
 * components, each with its action types and usually a byte offset into the record;
 * suggestBindings then resolves the application's suggestions into a map from action to top-level
 * path to components. During a sync, syncActionSet copies the device state and syncActionValue
 * reads the bound fields from it into the actions. The tryUpdate methods go the other way and
 * write a single field into the device, while the haptic methods write the Palmo controller's
 * vibration fields.
 */
#include "interaction_profiles/sim_interaction_profile.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_locatable_state.h"
#include "input_device/sim_palmo_controller.h"
#include "logs/sim_log.h"
#include "sim_action.h"
#include "sim_instance_data.h"
#include "sim_pose.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {

using FieldType = PathBinding::FieldType;

constexpr XrDuration kMinHapticDuration = 100000000;  // 0.1 s for XR_MIN_HAPTIC_DURATION
// Stored in place of XR_FREQUENCY_UNSPECIFIED, so the controller state holds an ordinary number.
constexpr float kUnspecifiedHapticFrequency = 1.0f;

// The start of a state record (its most-derived object).
const char* recordBytes(const IController::IState& state) {
  // Binding offsets count from the start of the complete object. Casting to a void pointer yields
  // that address even if the IState base lies elsewhere inside it.
  return static_cast<const char*>(dynamic_cast<const void*>(&state));
}
char* recordBytes(IController::IState& state) { return static_cast<char*>(dynamic_cast<void*>(&state)); }

// Copying the bytes avoids alignment and aliasing trouble when a typed value is read at a raw
// offset. T must be trivially copyable and must match the field actually stored there.
template <class T>
T readAt(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <class T>
void writeAt(char* bytes, const T& value) {
  std::memcpy(bytes, &value, sizeof(T));
}

// Writes a controller's haptic fields into its next state, in one step with
// its other writers (the input simulation moves it meanwhile), and makes it
// current.
void setHaptics(OmbrixPalmoController& controller, XrTime startTime, XrDuration duration, float frequency,
                float amplitude) {
  controller.changeNextState([&](OmbrixPalmoController::State& state) {
    state.hapticStartTime = startTime;
    state.hapticDuration = duration;
    state.hapticFrequency = frequency;
    state.hapticAmplitude = amplitude;
  });
  controller.update();
}

// Undoes the pose * offset product that syncActionValue forms, so a component pose written to the
// device reads back the same apart from rounding. With identity rotations and an offset of z =
// −0.055, a component at z = 0 is stored as z = 0.055, and reading gives 0.055 − 0.055 = 0.
XrPosef withoutOffset(const XrPosef& pose, const XrPosef& offset) {
  return XrPosefImpl(pose) * XrPosefImpl(offset).getInverted();
}

}  // namespace

InteractionProfile::InteractionProfile() = default;
InteractionProfile::~InteractionProfile() = default;

void InteractionProfile::setInteractionProfilePath(const char* path) {
  interactionProfilePath_ = PathService::instance()->stringToPath(path);
}

// Registers a component without a state field, such as a haptic output. The full path is the
// top-level text plus the suffix: "/user/hand/left" and "/output/haptic" give
// "/user/hand/left/output/haptic". Registering the same path again replaces its types and name.
XrPath InteractionProfile::addComponent(TopLevelPathID topLevel, std::string_view suffix,
                                        std::initializer_list<XrActionType> types, std::string_view localizedName) {
  PathManager* paths = PathService::instance();
  const std::string& topLevelText = paths->pathToString(paths->getTopLevelPath(topLevel));
  const XrPath component = paths->stringToPath(topLevelText + std::string(suffix));
  // suggestBindings later asks the path manager for the top-level path of this component, which
  // relies on this mapping.
  paths->mapInputSourceToTopLevel(component, topLevelText);
  componentPaths_.insert(component);
  componentActionTypes_[component] = std::unordered_set<XrActionType>(types);
  componentLocalizedNames_[component] = localizedName;
  return component;
}

// Registers a component that reads a state field. The pose kind selects a matching pair: the
// offset applied when the pose is read and the converter that removes it when the pose is written.
// The offset is copied, so derived constructors must set the profile's offsets first.
XrPath InteractionProfile::addComponent(TopLevelPathID topLevel, std::string_view suffix,
                                        std::initializer_list<XrActionType> types, FieldType fieldType,
                                        std::size_t stateOffset, std::string_view localizedName, PoseKind poseKind) {
  const XrPath component = addComponent(topLevel, suffix, types, localizedName);
  PathBinding binding;
  binding.fieldType = fieldType;
  binding.stateOffset = stateOffset;
  switch (poseKind) {
    case PoseKind::Aim:
      binding.converter = PathBinding::PoseConverter(&convertAimPoseToStagePose);
      binding.poseOffset = aimPoseOffset_;
      break;
    case PoseKind::Grip:
      binding.converter = PathBinding::PoseConverter(&convertGripPoseToStagePose);
      binding.poseOffset = gripPoseOffset_;
      break;
    case PoseKind::Pinch:
      binding.converter = PathBinding::PoseConverter(&convertPinchPoseToStagePose);
      binding.poseOffset = pinchPoseOffset_;
      break;
    case PoseKind::Poke:
      binding.converter = PathBinding::PoseConverter(&convertPokePoseToStagePose);
      binding.poseOffset = pokePoseOffset_;
      break;
    // Keeps the binding's default converter and offset.
    case PoseKind::None:
      break;
  }
  pathBindings_[component] = binding;
  return component;
}

const std::unordered_set<XrActionType>* InteractionProfile::componentActionTypes(XrPath component) const {
  auto it = componentActionTypes_.find(component);
  return it == componentActionTypes_.end() ? nullptr : &it->second;
}

// Null means either an unknown component or one registered without a state field, so callers have
// to check before using the offset.
const PathBinding* InteractionProfile::pathBinding(XrPath component) const {
  auto it = pathBindings_.find(component);
  return it == pathBindings_.end() ? nullptr : &it->second;
}

// Resolves and checks the whole list before changing anything, so a failed call leaves the earlier
// bindings in place. A successful call replaces them all instead of adding to them.
XrResult InteractionProfile::suggestBindings(const std::vector<SuggestedInteractionBinding>& bindings) {
  PathManager* paths = PathService::instance();
  // Listed-only profiles end here: the suggestion succeeds but no binding is stored.
  if (componentPaths_.empty()) {
    SIM_LOG(Warning, "Interaction profile %s is not supported and will be ignored.",
            paths->pathToStringNullable(interactionProfilePath_).c_str());
    return XR_SUCCESS;
  }

  // Components in the order the application first suggested them, each with its actions.
  std::vector<std::pair<XrPath, std::vector<std::shared_ptr<XrActionData>>>> grouped;
  std::unordered_map<XrPath, std::size_t> groupIndex;
  for (const auto& suggestion : bindings) {
    XrPath component = XR_NULL_PATH;
    // An exact component path wins and is accepted here even with a null action, which the handle
    // check below then rejects. A null action on a shortened path fails earlier, as an unsupported
    // path.
    if (componentPaths_.count(suggestion.binding) != 0) {
      component = suggestion.binding;
    } else if (suggestion.action && paths->isPathValid(suggestion.binding)) {
      // A path short of its last part: try the suffixes the action type reads.
      std::vector<const char*> suffixes;
      // The order is a preference, as the first registered candidate is taken. On the simple
      // controller, ".../input/select" with a float action tries "/value", which is not
      // registered, and then finds "/click".
      switch (suggestion.action->actionType()) {
        case XR_ACTION_TYPE_POSE_INPUT:
          suffixes = {"/pose"};
          break;
        case XR_ACTION_TYPE_FLOAT_INPUT:
          suffixes = {"/value", "/click"};
          break;
        case XR_ACTION_TYPE_BOOLEAN_INPUT:
          suffixes = {"/click", "/value"};
          break;
        // Other types, such as vector and vibration actions, get no suffixes and must name the
        // component in full.
        default:
          break;
      }
      const std::string base = paths->pathToString(suggestion.binding);
      for (const char* suffix : suffixes) {
        const XrPath candidate = paths->stringToPath(base + suffix);
        if (componentPaths_.count(candidate) != 0) {
          component = candidate;
          break;
        }
      }
    }
    if (component == XR_NULL_PATH) {
      return XR_ERROR_PATH_UNSUPPORTED;
    }
    // grouped.size() is the index a new group is about to get; for a known component emplace
    // leaves the old index alone. Suggestions for A, B, A therefore land in groups 0, 1, 0.
    auto [it, inserted] = groupIndex.emplace(component, grouped.size());
    if (inserted) {
      grouped.push_back({component, {}});
    }
    grouped[it->second].second.push_back(suggestion.action);
  }

  // Checks run in group order, so with several bad actions the error returned belongs to the first
  // group, not necessarily to the first suggestion.
  for (const auto& [component, actions] : grouped) {
    for (const auto& action : actions) {
      if (!action) {
        SIM_LOG(Error, "Invalid action handle");
        return XR_ERROR_HANDLE_INVALID;
      }
      auto actionSet = action->actionSetData();
      if (!actionSet) {
        SIM_LOG(Error, "Action %s doesn't have actionSet", action->name().c_str());
        return XR_ERROR_RUNTIME_FAILURE;
      }
      // Bindings can't change once the action's set has become immutable.
      if (actionSet->isImmutable()) {
        return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
      }
    }
  }

  // Nothing below returns an error, so the old bindings are dropped only when the new ones are
  // certain to be stored.
  actionBindings_.clear();
  for (const auto& [component, actions] : grouped) {
    const auto& types = componentActionTypes_[component];
    const XrPath topLevel = paths->getTopLevelPathFromSource(component);
    for (const auto& action : actions) {
      if (types.count(action->actionType()) == 0) {
        continue;  // a type the component does not offer: dropped without error
      }
      // Order is kept because a pose action reads only the first component in this list.
      actionBindings_[action][topLevel].push_back(component);
    }
  }
  return XR_SUCCESS;
}

// Updates each action of the set from one snapshot, so they all see the same moment of the device.
// The first action that fails ends the sync, leaving later ones with their previous values.
XrResult InteractionProfile::syncActionSet(const std::shared_ptr<XrActionSetData>& actionSet, XrPath topLevelPath,
                                           const std::shared_ptr<IController>& device) const {
  // A copy taken under the device's lock: forwarded controllers are written on another thread.
  const std::unique_ptr<IController::IState> state = device->copyCurrentState();
  // Fields are read by raw offset, so a record of another type must not get past this point. A
  // mismatch counts as success, since the profile simply has nothing to read from that device.
  if (!isExpectedControllerStateType(*state)) {
    return XR_SUCCESS;
  }
  for (const auto& action : actionSet->getActions()) {
    const XrResult result = syncActionValue(action, topLevelPath, actionSet->priority(), *state);
    if (result != XR_SUCCESS) {
      return result;
    }
  }
  return XR_SUCCESS;
}

// Actions without a binding in this profile or under this top-level path are left untouched and
// report success.
XrResult InteractionProfile::syncActionValue(const std::shared_ptr<XrActionData>& action, XrPath topLevelPath,
                                             std::uint32_t priority, const IController::IState& state) const {
  auto bindingsOfAction = actionBindings_.find(action);
  if (bindingsOfAction == actionBindings_.end()) {
    return XR_SUCCESS;
  }
  auto components = bindingsOfAction->second.find(topLevelPath);
  if (components == bindingsOfAction->second.end() || components->second.empty()) {
    return XR_SUCCESS;
  }
  const std::shared_ptr<XrInstanceData> instance = action->instanceData();
  const char* record = recordBytes(state);
  const XrTime time = state.time;

  switch (action->actionType()) {
    case XR_ACTION_TYPE_BOOLEAN_INPUT:
    case XR_ACTION_TYPE_FLOAT_INPUT:
    case XR_ACTION_TYPE_VECTOR2F_INPUT:
      for (XrPath component : components->second) {
        if (instance) {
          // An equal priority passes, so sets of the same priority can share an input. A claim
          // holds back only sets synced after it, which makes the order of the sets matter: once
          // priority 5 has claimed a component, priority 3 skips it.
          if (priority < instance->getHighestActionPriority(component)) {
            continue;  // a set of higher priority claimed this input in the running sync
          }
          instance->updateHighestActionPriority(component, priority);
        }
        const PathBinding* binding = pathBinding(component);
        if (binding == nullptr) {
          continue;
        }
        const char* field = record + binding->stateOffset;
        // Everything but a Bool field is read as a float. For a vector field that is its x, which
        // the vector case below ignores.
        const float scalar =
            binding->fieldType == FieldType::Bool ? (readAt<bool>(field) ? 1.0f : 0.0f) : readAt<float>(field);
        XrActionData::ActionValue value{};
        if (action->actionType() == XR_ACTION_TYPE_BOOLEAN_INPUT) {
          // The comparison is strict: a trigger at exactly 0.5 reads as released, one at 0.51 as
          // pressed.
          value.boolValue = scalar > 0.5f ? XR_TRUE : XR_FALSE;
        } else if (action->actionType() == XR_ACTION_TYPE_FLOAT_INPUT) {
          value.floatValue = scalar;
        } else {
          value.vector2fValue = readAt<XrVector2f>(field);
        }
        // Runs once for each bound component that was not skipped, so an action bound to two
        // buttons gets two values in one sync.
        action->setSimpleActionValue(topLevelPath, time, value);
      }
      return XR_SUCCESS;
    case XR_ACTION_TYPE_POSE_INPUT: {
      // A pose can't be merged from several sources, so the first suggested component supplies it.
      // Poses take no part in the priority claims above.
      const PathBinding* binding = pathBinding(components->second.front());
      if (binding == nullptr) {
        return XR_SUCCESS;
      }
      const auto location = readAt<LocatableState>(record + binding->stateOffset);
      // The offset goes on the right, so it is applied in the device's own frame and turns with
      // the controller.
      const XrPosef pose = XrPosefImpl(location.pose) * XrPosefImpl(binding->poseOffset);
      return action->setPoseValue(topLevelPath, time, location.locationFlags(), pose, location.velocityFlags(),
                                  location.linearVelocity, location.angularVelocity);
    }
    default:
      return XR_SUCCESS;
  }
}

// An action not bound under this top-level path succeeds without effect, and that is decided
// before the controller or the feedback is looked at. A null feedback pointer is therefore an
// error only for a bound action with a controller present.
XrResult InteractionProfile::applyHapticFeedback(std::shared_ptr<XrActionData> action, XrPath topLevelPath,
                                                 const XrHapticBaseHeader* hapticFeedback) {
  auto bindingsOfAction = actionBindings_.find(action);
  if (bindingsOfAction == actionBindings_.end() || bindingsOfAction->second.count(topLevelPath) == 0) {
    return XR_SUCCESS;
  }
  auto controller = ControllerService::instance()->getController<OmbrixPalmoController>(topLevelPath);
  if (!controller) {
    return XR_ERROR_PATH_INVALID;
  }
  // The type must be checked before the cast below, because the header alone doesn't tell how
  // large the structure is.
  if (hapticFeedback == nullptr || hapticFeedback->type != XR_TYPE_HAPTIC_VIBRATION) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const auto* vibration = reinterpret_cast<const XrHapticVibration*>(hapticFeedback);
  // The vibration starts now and the special duration and frequency values are replaced with real
  // numbers; the amplitude is passed on as given.
  setHaptics(*controller, XrTimeImpl::nowXrTime(),
             vibration->duration == XR_MIN_HAPTIC_DURATION ? kMinHapticDuration : vibration->duration,
             vibration->frequency == XR_FREQUENCY_UNSPECIFIED ? kUnspecifiedHapticFrequency : vibration->frequency,
             vibration->amplitude);
  return XR_SUCCESS;
}

XrResult InteractionProfile::stopHapticFeedback(std::shared_ptr<XrActionData> action, XrPath topLevelPath) {
  auto bindingsOfAction = actionBindings_.find(action);
  if (bindingsOfAction == actionBindings_.end() || bindingsOfAction->second.count(topLevelPath) == 0) {
    return XR_SUCCESS;
  }
  auto controller = ControllerService::instance()->getController<OmbrixPalmoController>(topLevelPath);
  if (!controller) {
    return XR_ERROR_PATH_INVALID;
  }
  // Stopping overwrites all four haptic fields with zero, whichever action started the vibration.
  setHaptics(*controller, 0, 0, 0.0f, 0.0f);
  return XR_SUCCESS;
}

// Appends the requested parts to name in a fixed order: profile, user path, component. Every part
// but the profile brings its own leading space, so the headset pose with the last two flags adds "
// Head Pose".
XrResult InteractionProfile::getLocalizedName(XrPath componentPath, XrPath topLevelPath,
                                              XrInputSourceLocalizedNameFlags flags, std::string& name) {
  if ((flags & XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT) != 0) {
    name += localizedName_;
  }
  if ((flags & XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT) != 0) {
    // Each top-level path by what it is; a path that is none of them adds nothing.
    static constexpr std::pair<TopLevelPathID, const char*> kUserPathNames[] = {
        {TopLevelPathID::HandLeft, " Left Hand"}, {TopLevelPathID::HandRight, " Right Hand"},
        {TopLevelPathID::Head, " Head"},          {TopLevelPathID::Gamepad, " Gamepad"},
        {TopLevelPathID::Treadmill, " Treadmill"},
    };
    PathManager* paths = PathService::instance();
    for (const auto& [id, userPathName] : kUserPathNames) {
      if (topLevelPath == paths->getTopLevelPath(id)) {
        name += userPathName;
        break;
      }
    }
  }
  if ((flags & XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT) != 0) {
    auto it = componentLocalizedNames_.find(componentPath);
    // Parts appended before this point stay in name, so callers should not use it after an error.
    if (it == componentLocalizedNames_.end()) {
      return XR_ERROR_PATH_UNSUPPORTED;
    }
    name += " ";
    name += it->second;
  }
  return XR_SUCCESS;
}

// Common gate of the tryUpdate methods. A missing device, a component without a state field and a
// field of the wrong type all give null, which those methods report as XR_ERROR_PATH_INVALID.
const PathBinding* InteractionProfile::writableBinding(const std::shared_ptr<IController>& device,
                                                       XrPath componentPath,
                                                       std::initializer_list<FieldType> accepted) const {
  if (!device) {
    return nullptr;
  }
  const PathBinding* binding = pathBinding(componentPath);
  if (binding == nullptr || std::find(accepted.begin(), accepted.end(), binding->fieldType) == accepted.end()) {
    return nullptr;
  }
  return binding;
}

// write receives the address of the field inside the device's next state and must store exactly
// the bound field type, since nothing here checks the size.
template <class Write>
XrResult InteractionProfile::writeField(const std::shared_ptr<IController>& device, const PathBinding& binding,
                                        Write write) {
  // The field alone changes, in the next state and in one step with the
  // device's other writers; then it is made current.
  device->changeState([&](IController::IState& state) { write(recordBytes(state) + binding.stateOffset); });
  device->update();
  return XR_SUCCESS;
}

XrResult InteractionProfile::tryUpdateBoolFieldState(const std::shared_ptr<IController>& device, XrPath componentPath,
                                                     bool value) {
  const PathBinding* binding = writableBinding(device, componentPath, {FieldType::Bool, FieldType::Float});
  if (binding == nullptr) {
    return XR_ERROR_PATH_INVALID;
  }
  // The variant holds at most one kind of converter; if it isn't the boolean kind, the value is
  // stored unconverted.
  if (auto* convert = std::get_if<PathBinding::BoolConverter>(&binding->converter)) {
    value = (*convert)(this, value);
  }
  return writeField(device, *binding, [&](char* field) {
    if (binding->fieldType == FieldType::Bool) {
      // The stored type follows the field. A button kept as a float gets 1.0 or 0.0, which the 0.5
      // threshold in syncActionValue turns back into the same boolean.
      writeAt(field, value);
    } else {
      writeAt(field, value ? 1.0f : 0.0f);
    }
  });
}

XrResult InteractionProfile::tryUpdateFloatFieldState(const std::shared_ptr<IController>& device,
                                                      XrPath componentPath, float value) {
  // Bool fields are refused, because writing four bytes of float there would overrun the field.
  const PathBinding* binding = writableBinding(device, componentPath, {FieldType::Float});
  if (binding == nullptr) {
    return XR_ERROR_PATH_INVALID;
  }
  if (auto* convert = std::get_if<PathBinding::FloatConverter>(&binding->converter)) {
    value = (*convert)(this, value);
  }
  return writeField(device, *binding, [&](char* field) { writeAt(field, value); });
}

XrResult InteractionProfile::tryUpdatePoseFieldState(const std::shared_ptr<IController>& device, XrPath /*topLevel*/,
                                                     XrPath componentPath, const XrPosef& pose) {
  const PathBinding* binding = writableBinding(device, componentPath, {FieldType::Pose});
  if (binding == nullptr) {
    return XR_ERROR_PATH_INVALID;
  }
  XrPosef value = pose;
  // Aim, grip, pinch and poke poses are turned into the device's own pose here. A component
  // registered with PoseKind::None, such as the headset pose, keeps the default converter.
  if (auto* convert = std::get_if<PathBinding::PoseConverter>(&binding->converter)) {
    value = (*convert)(this, value);
  }
  return writeField(device, *binding, [&](char* field) {
    // The field is a whole LocatableState, so it is read, changed and written back as one record.
    auto location = readAt<LocatableState>(field);
    location.pose = value;  // flags and velocities stay
    writeAt(field, location);
  });
}

XrResult InteractionProfile::tryUpdateVec2FieldState(const std::shared_ptr<IController>& device,
                                                     XrPath componentPath, const XrVector2f& value) {
  const PathBinding* binding = writableBinding(device, componentPath, {FieldType::Vector2f});
  if (binding == nullptr) {
    return XR_ERROR_PATH_INVALID;
  }
  XrVector2f converted = value;
  if (auto* convert = std::get_if<PathBinding::Vector2fConverter>(&binding->converter)) {
    converted = (*convert)(this, converted);
  }
  return writeField(device, *binding, [&](char* field) { writeAt(field, converted); });
}

// The converters read the offset from the profile when called, while syncing uses the copy in the
// binding. An offset changed after registration would make written poses read back shifted.
XrPosef InteractionProfile::convertAimPoseToStagePose(const InteractionProfile* profile, const XrPosef& pose) {
  return withoutOffset(pose, profile->aimPoseOffset_);
}

XrPosef InteractionProfile::convertGripPoseToStagePose(const InteractionProfile* profile, const XrPosef& pose) {
  return withoutOffset(pose, profile->gripPoseOffset_);
}

XrPosef InteractionProfile::convertPinchPoseToStagePose(const InteractionProfile* profile, const XrPosef& pose) {
  return withoutOffset(pose, profile->pinchPoseOffset_);
}

XrPosef InteractionProfile::convertPokePoseToStagePose(const InteractionProfile* profile, const XrPosef& pose) {
  return withoutOffset(pose, profile->pokePoseOffset_);
}

}  // namespace tessaly
