#pragma once

#include "sim_api_layer_base.h"

namespace tessaly {

// The layer through which the telemetry service learns about the
// application's instance and sessions. It wraps xrCreateInstance,
// xrDestroyInstance and xrCreateSession, which the stack hands out without
// the guarded command wrapper, and runs the command hooks around them itself
// so that they are measured and named like every other command.
class XrApiLayerTelemetry : public XrApiLayerBase {
 public:
  explicit XrApiLayerTelemetry(XrApiStack* stack);
  ~XrApiLayerTelemetry() override = default;

  static XrResult XRAPI_CALL impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance);
  static XrResult XRAPI_CALL impl_xrDestroyInstance(XrInstance instance);
  static XrResult XRAPI_CALL impl_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                  XrSession* session);
};

}  // namespace tessaly
