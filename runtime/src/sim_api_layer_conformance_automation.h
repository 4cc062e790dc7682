#pragma once

// XR_EXT_conformance_automation: automated tests drive the simulated devices
// directly, switching a device on or off and setting one input's value or one
// pose input's location, through the current interaction profile of the
// top-level path.

#include <openxr/openxr.h>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiConformanceAutomation : public XrApiLayerBase {
 public:
  explicit XrApiConformanceAutomation(XrApiStack* stack);
  ~XrApiConformanceAutomation() override = default;

  // "XR_EXT_conformance_automation", version 3.
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrSetInputDeviceActiveEXT(XrSession session, XrPath interactionProfile,
                                                            XrPath topLevelPath, XrBool32 isActive);
  static XrResult XRAPI_CALL impl_xrSetInputDeviceStateBoolEXT(XrSession session, XrPath topLevelPath,
                                                               XrPath inputSourcePath, XrBool32 state);
  static XrResult XRAPI_CALL impl_xrSetInputDeviceStateFloatEXT(XrSession session, XrPath topLevelPath,
                                                                XrPath inputSourcePath, float state);
  static XrResult XRAPI_CALL impl_xrSetInputDeviceStateVector2fEXT(XrSession session, XrPath topLevelPath,
                                                                   XrPath inputSourcePath, XrVector2f state);
  static XrResult XRAPI_CALL impl_xrSetInputDeviceLocationEXT(XrSession session, XrPath topLevelPath,
                                                              XrPath inputSourcePath, XrSpace space, XrPosef pose);
};

}  // namespace tessaly
