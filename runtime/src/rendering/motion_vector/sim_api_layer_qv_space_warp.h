#pragma once

// XR_QV_space_warp: tells the application, through a structure chained to
// xrGetSystemProperties, how large to make its motion-vector images.

#include <openxr/openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerQVSpaceWarp : public XrApiLayerBase {
 public:
  explicit XrApiLayerQVSpaceWarp(XrApiStack* stack);
  ~XrApiLayerQVSpaceWarp() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
};

}  // namespace tessaly
