/*
 * Declares the API layer that puts eye tracking into the runtime's call stack; its constructor
 * registers the entry points by name.
 */
#pragma once

// XR_QV_eye_tracking_social: eye trackers and their gazes, played from the
// movement-tracking recording, and eye-tracking support in the system properties.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

// The entry points are static because they are registered as plain function pointers and get no
// object. They reach their state through the handle registry and the eye service instead.
class XrApiLayerEXTEyeTracking : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTEyeTracking(XrApiStack* stack);
  ~XrApiLayerEXTEyeTracking() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  // Adds to the previous layer's answer rather than replacing it.
  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrCreateEyeTrackerQV(XrSession session, const XrEyeTrackerCreateInfoQV* createInfo,
                                                       XrEyeTrackerQV* eyeTracker);
  static XrResult XRAPI_CALL impl_xrDestroyEyeTrackerQV(XrEyeTrackerQV eyeTracker);
  static XrResult XRAPI_CALL impl_xrGetEyeGazesQV(XrEyeTrackerQV eyeTracker, const XrEyeGazesInfoQV* gazeInfo,
                                                  XrEyeGazesQV* eyeGazes);
};

}  // namespace tessaly
