#pragma once

// XR_VEXAX1_simulator_head_pose: at xrCreateInstance, creates and registers
// the simulated headset and, when the extension is enabled, adds the headset
// interaction profile, so that a pose action can be bound to the head.

#include <openxr/openxr.h>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerSimulatorHeadPose : public XrApiLayerBase {
 public:
  explicit XrApiLayerSimulatorHeadPose(XrApiStack* stack);
  ~XrApiLayerSimulatorHeadPose() override = default;

  // "XR_VEXAX1_simulator_head_pose", version 1.
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance);
};

}  // namespace tessaly
