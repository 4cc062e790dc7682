#pragma once

// XR_VEXA_passthrough_color_lut: colour look-up tables of a passthrough,
// created, replaced and destroyed by the application and named in the
// look-up-table styles of its layers; the largest table resolution is
// reported in the system properties.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerVEXAPassthroughColorLut : public XrApiLayerBase {
 public:
  explicit XrApiLayerVEXAPassthroughColorLut(XrApiStack* stack);
  ~XrApiLayerVEXAPassthroughColorLut() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrCreatePassthroughColorLutVEXA(XrPassthroughQV passthrough,
                                                                  const XrPassthroughColorLutCreateInfoVEXA* createInfo,
                                                                  XrPassthroughColorLutVEXA* colorLut);
  static XrResult XRAPI_CALL impl_xrDestroyPassthroughColorLutVEXA(XrPassthroughColorLutVEXA colorLut);
  static XrResult XRAPI_CALL impl_xrUpdatePassthroughColorLutVEXA(XrPassthroughColorLutVEXA colorLut,
                                                                  const XrPassthroughColorLutUpdateInfoVEXA* updateInfo);
};

}  // namespace tessaly
