#pragma once

// The runtime's model of one OpenXR interaction profile: which components
// (full input and output paths) it offers under which top-level user paths,
// the action types each accepts, where each component's value lives in a
// simulated device's state record, its display name, and the bindings the
// application suggested. Concrete profiles fill the tables in their
// constructors; every operation on the tables lives here.

#include <openxr/openxr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "input_device/sim_controller.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_path_service.h"

namespace tessaly {

class XrActionData;
class XrActionSetData;
class InteractionProfile;

// One binding of xrSuggestInteractionProfileBindings: an action and the path suggested for it.
struct SuggestedInteractionBinding {
  std::shared_ptr<XrActionData> action;
  XrPath binding = XR_NULL_PATH;
};

// Where a component's value lives in a device's state record.
struct PathBinding {
  enum class FieldType : std::uint8_t {
    Bool = 0,      // a one-byte boolean
    Float = 1,     // a 32-bit float
    Pose = 2,      // a LocatableState record
    Vector2f = 3,  // two consecutive floats, x then y
  };
  using BoolConverter = bool (*)(const InteractionProfile*, bool);
  using FloatConverter = float (*)(const InteractionProfile*, float);
  using PoseConverter = XrPosef (*)(const InteractionProfile*, const XrPosef&);
  using Vector2fConverter = XrVector2f (*)(const InteractionProfile*, const XrVector2f&);
  // Applied to a value written through one of the four writers; none stores it unchanged.
  using Converter = std::variant<std::monostate, BoolConverter, FloatConverter, PoseConverter, Vector2fConverter>;

  FieldType fieldType = FieldType::Float;
  std::size_t stateOffset = 0;  // bytes from the start of the device's state record
  Converter converter;
  XrPosef poseOffset{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};  // composed onto a read pose
};

// The byte position of a member in a device's state record, measured on a
// record of that type. State records are polymorphic, so offsetof does not apply.
template <class S, class F>
std::size_t stateOffsetOf(F S::*member) {
  static const S probe{};
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                  reinterpret_cast<const char*>(&probe));
}

class InteractionProfile {
 public:
  using ActionBindings =
      std::unordered_map<OrderedWeakPtr<XrActionData>, std::unordered_map<XrPath, std::vector<XrPath>>>;

  virtual ~InteractionProfile() = 0;

  virtual XrPath interactionProfilePath() const { return interactionProfilePath_; }
  // Per action, per top-level user path, the bound components of the last successful suggestion.
  virtual const ActionBindings& getActionBindings() const { return actionBindings_; }
  // The top-level user paths the profile serves; none in the base.
  virtual std::vector<XrPath> getTopLevelUserPaths() const { return {}; }

  // Resolves every suggested path to a component and replaces all bindings; a
  // profile without components accepts and ignores the suggestion.
  virtual XrResult suggestBindings(const std::vector<SuggestedInteractionBinding>& bindings);
  // Writes the values of the set's actions bound under the top-level path from the device's state.
  virtual XrResult syncActionSet(const std::shared_ptr<XrActionSetData>& actionSet, XrPath topLevelPath,
                                 const std::shared_ptr<IController>& device) const;
  virtual XrResult applyHapticFeedback(std::shared_ptr<XrActionData> action, XrPath topLevelPath,
                                       const XrHapticBaseHeader* hapticFeedback);
  virtual XrResult stopHapticFeedback(std::shared_ptr<XrActionData> action, XrPath topLevelPath);
  // Appends the profile name, the hand and the component name as the flags ask.
  virtual XrResult getLocalizedName(XrPath componentPath, XrPath topLevelPath, XrInputSourceLocalizedNameFlags flags,
                                    std::string& name);

  // Writers of simulated device state (conformance automation): the value goes
  // through the component's converter into the device's state, which the
  // device adopts at once. XR_ERROR_PATH_INVALID for no device, an unknown
  // component or a field of another kind.
  virtual XrResult tryUpdateBoolFieldState(const std::shared_ptr<IController>& device, XrPath componentPath,
                                           bool value);
  virtual XrResult tryUpdateFloatFieldState(const std::shared_ptr<IController>& device, XrPath componentPath,
                                            float value);
  virtual XrResult tryUpdatePoseFieldState(const std::shared_ptr<IController>& device, XrPath topLevelPath,
                                           XrPath componentPath, const XrPosef& pose);
  virtual XrResult tryUpdateVec2FieldState(const std::shared_ptr<IController>& device, XrPath componentPath,
                                           const XrVector2f& value);

  // Whether the profile drives devices with this kind of state; every kind in the base.
  virtual bool isExpectedControllerStateType(const IController::IState& state) const { return true; }

  // One action's values from a device state, with the action-set priority rules.
  XrResult syncActionValue(const std::shared_ptr<XrActionData>& action, XrPath topLevelPath, std::uint32_t priority,
                           const IController::IState& state) const;

  // The device pose whose aim (grip, pinch, poke) pose is `pose`.
  static XrPosef convertAimPoseToStagePose(const InteractionProfile* profile, const XrPosef& pose);
  static XrPosef convertGripPoseToStagePose(const InteractionProfile* profile, const XrPosef& pose);
  static XrPosef convertPinchPoseToStagePose(const InteractionProfile* profile, const XrPosef& pose);
  static XrPosef convertPokePoseToStagePose(const InteractionProfile* profile, const XrPosef& pose);

  // Which of the profile's pose offsets (and conversions) a pose component carries.
  enum class PoseKind { None, Aim, Grip, Pinch, Poke };

  // Read-only views of the tables.
  const std::string& localizedName() const { return localizedName_; }
  const std::unordered_set<XrPath>& componentPaths() const { return componentPaths_; }
  const std::unordered_set<XrActionType>* componentActionTypes(XrPath component) const;
  const PathBinding* pathBinding(XrPath component) const;

 protected:
  InteractionProfile();

  // Sets the profile path from its text.
  void setInteractionProfilePath(const char* path);
  // Creates one component: the top-level path's text followed by `suffix`,
  // mapped to its top-level path, with its accepted action types, its state
  // field (none for outputs) and its display name. Returns its path.
  XrPath addComponent(TopLevelPathID topLevel, std::string_view suffix, std::initializer_list<XrActionType> types,
                      std::string_view localizedName);
  XrPath addComponent(TopLevelPathID topLevel, std::string_view suffix, std::initializer_list<XrActionType> types,
                      PathBinding::FieldType fieldType, std::size_t stateOffset, std::string_view localizedName,
                      PoseKind poseKind = PoseKind::None);

  XrPath interactionProfilePath_ = XR_NULL_PATH;
  std::string localizedName_;
  std::unordered_set<XrPath> componentPaths_;
  ActionBindings actionBindings_;
  std::unordered_map<XrPath, std::unordered_set<XrActionType>> componentActionTypes_;
  std::unordered_map<XrPath, PathBinding> pathBindings_;
  std::unordered_map<XrPath, std::string_view> componentLocalizedNames_;
  XrPosef aimPoseOffset_{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  // A quarter turn about +X.
  XrPosef gripPoseOffset_{{0.70710677f, 0.0f, 0.0f, 0.70710677f}, {0.0f, 0.0f, 0.0f}};
  XrPosef pinchPoseOffset_{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  XrPosef pokePoseOffset_{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

 private:
  // The binding of a component for a writer that accepts the given field types.
  const PathBinding* writableBinding(const std::shared_ptr<IController>& device, XrPath componentPath,
                                     std::initializer_list<PathBinding::FieldType> accepted) const;
  // Copies the device's current state, lets `write` change the bytes at the
  // binding's offset, and hands the copy back to the device.
  template <class Write>
  XrResult writeField(const std::shared_ptr<IController>& device, const PathBinding& binding, Write write);
};

}  // namespace tessaly
