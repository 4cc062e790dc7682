#pragma once

// Helpers for the tables of our input client's session cases: rows of
// expected action states, the default poses of the controllers, localized
// names, haptics and the commands of XR_EXT_conformance_automation.

#include <openxr/openxr.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "input_client_app.h"

namespace tessaly::input_client {

constexpr const char* kPalmo = "/interaction_profiles/ombrix/palmo_controller";
constexpr const char* kSimple = "/interaction_profiles/khr/simple_controller";
constexpr const char* kLeft = "/user/hand/left";
constexpr const char* kRight = "/user/hand/right";
constexpr XrPath kUnknownPath = 0x7777777;  // a path value the runtime never issued
constexpr XrInputSourceLocalizedNameFlags kAllNameParts = XR_INPUT_SOURCE_LOCALIZED_NAME_USER_PATH_BIT |
                                                          XR_INPUT_SOURCE_LOCALIZED_NAME_INTERACTION_PROFILE_BIT |
                                                          XR_INPUT_SOURCE_LOCALIZED_NAME_COMPONENT_BIT;

int count(const std::vector<XrStructureType>& events, XrStructureType type);

// The commands of XR_EXT_conformance_automation.
struct Automation {
  explicit Automation(XrInstance instance);
  bool complete() const { return active && setBool && setFloat && setVector && setLocation; }

  PFN_xrSetInputDeviceActiveEXT active;
  PFN_xrSetInputDeviceStateBoolEXT setBool;
  PFN_xrSetInputDeviceStateFloatEXT setFloat;
  PFN_xrSetInputDeviceStateVector2fEXT setVector;
  PFN_xrSetInputDeviceLocationEXT setLocation;
};

// One input value set through conformance automation on a top-level path.
struct Write {
  const char* what;
  const char* topLevelPath;
  const char* input;
  std::variant<bool, float, XrVector2f> value;
  XrResult expected;
};
void checkWrites(VulkanSessionApp& app, const Automation& automation, const std::vector<Write>& rows);

// One command of a table and the result it must give.
struct Call {
  const char* what;
  std::function<XrResult()> call;
  XrResult expected;
};
void checkCalls(const std::vector<Call>& rows);

// One expected action state after a sync: its value as text and whether it is
// active (an inactive state's value is not compared).
struct StateRow {
  std::string what;
  std::function<XrResult(std::string& value, bool& active)> read;
  std::string value;
  bool active = true;
};
StateRow boolRow(VulkanSessionApp& app, std::string what, XrAction action, XrPath subaction, bool value,
                 bool active = true);
StateRow floatRow(VulkanSessionApp& app, std::string what, XrAction action, XrPath subaction, float value,
                  bool active = true);
StateRow vectorRow(VulkanSessionApp& app, std::string what, XrAction action, XrPath subaction, XrVector2f value,
                   bool active = true);
StateRow poseRow(VulkanSessionApp& app, std::string what, XrAction action, XrPath subaction, bool active);
void checkStates(const std::string& when, const std::vector<StateRow>& rows);

// A float action's changed flag and last change time after a sync; `lastChange` carries the time between calls.
void checkChange(VulkanSessionApp& app, const std::string& what, XrAction action, bool changed, XrTime& lastChange);

// The grip and aim poses of both controllers at their default poses, in STAGE and LOCAL.
void checkDefaultPoses(VulkanSessionApp& app, const std::string& profile, XrAction grip, XrAction aim);

// The localized name of a source (or of `sourcePath` when `source` is null) with the two-call idiom.
XrResult localizedName(VulkanSessionApp& app, const char* source, XrInputSourceLocalizedNameFlags flags,
                       std::string& name, XrPath sourcePath = XR_NULL_PATH);
struct NameRow {
  const char* source;
  XrInputSourceLocalizedNameFlags flags;
  const char* name;
};
void checkNames(VulkanSessionApp& app, const std::vector<NameRow>& rows);

XrHapticVibration shortVibration(float amplitude);
XrResult applyHaptic(XrSession session, XrAction action, XrPath subactionPath, const void* feedback);
XrResult stopHaptic(XrSession session, XrAction action, XrPath subactionPath);

// The render models of the session's headset: list, properties and load with the two-call idiom.
void checkRenderModels(VulkanSessionApp& app);

}  // namespace tessaly::input_client
