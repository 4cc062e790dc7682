#pragma once

// XR_VEXA_headset_id: a headset-id structure chained to xrGetSystemProperties
// receives the system UUID of the simulated headset's model.

#include <openxr/openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerVEXAHeadsetId : public XrApiLayerBase {
 public:
  explicit XrApiLayerVEXAHeadsetId(XrApiStack* stack);
  ~XrApiLayerVEXAHeadsetId() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
};

}  // namespace tessaly
