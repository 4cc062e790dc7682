#pragma once

// XR_QV_display_refresh_rate: the refresh rates of the simulated headset's
// model, the rate in use, and requests for another one. The change event is
// queued by the headset at the next xrPollEvent.

#include <openxr/openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerQVDisplayRefreshRate : public XrApiLayerBase {
 public:
  explicit XrApiLayerQVDisplayRefreshRate(XrApiStack* stack);
  ~XrApiLayerQVDisplayRefreshRate() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrEnumerateDisplayRefreshRatesQV(XrSession session,
                                                                   uint32_t displayRefreshRateCapacityInput,
                                                                   uint32_t* displayRefreshRateCountOutput,
                                                                   float* displayRefreshRates);
  static XrResult XRAPI_CALL impl_xrGetDisplayRefreshRateQV(XrSession session, float* displayRefreshRate);
  static XrResult XRAPI_CALL impl_xrRequestDisplayRefreshRateQV(XrSession session, float displayRefreshRate);
};

// XR_QV_common_events: serves no command. Enabling it lets the simulated
// headset report changes of its user-present flag as events.
class XrApiLayerQVCommonEvents : public XrApiLayerBase {
 public:
  explicit XrApiLayerQVCommonEvents(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::QVCommonEvents) {}
  ~XrApiLayerQVCommonEvents() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override {
    return {{"XR_QV_common_events", 2}};
  }
};

}  // namespace tessaly
