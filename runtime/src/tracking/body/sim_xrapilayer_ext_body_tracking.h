/*
 * Declares four API layers that share one shape: the constructor takes the stack and registers
 * static functions, and getSupportedExtensions names the extension the layer provides. The entry
 * points are static because they are registered as plain function pointers, so they have no layer
 * object to keep state in. Per-tracker state is reached through the tracker handle, and state
 * shared between layers, such as the full-body flag, lives in XrBodyService.
 */
#pragma once

// The body-tracking layers: XR_QV_body_tracking (trackers, skeleton, joint
// locations), XR_VEXA_body_tracking_fidelity, XR_VEXA_body_tracking_full_body
// and XR_VEXA_body_tracking_calibration, all played from the movement-tracking
// recording through the body service.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

// Owns the tracker life cycle: the functions of the fidelity and calibration layers take a handle
// made by xrCreateBodyTrackerQV here.
class XrApiLayerEXTBodyTracking : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTBodyTracking(XrApiStack* stack);
  ~XrApiLayerEXTBodyTracking() override = default;
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrCreateBodyTrackerQV(XrSession session, const XrBodyTrackerCreateInfoQV* createInfo,
                                                        XrBodyTrackerQV* bodyTracker);
  static XrResult XRAPI_CALL impl_xrDestroyBodyTrackerQV(XrBodyTrackerQV bodyTracker);
  static XrResult XRAPI_CALL impl_xrGetBodySkeletonQV(XrBodyTrackerQV bodyTracker, XrBodySkeletonQV* skeleton);
  static XrResult XRAPI_CALL impl_xrLocateBodyJointsQV(XrBodyTrackerQV bodyTracker,
                                                       const XrBodyJointsLocateInfoQV* locateInfo,
                                                       XrBodyJointLocationsQV* locations);
};

// Accepts requests without acting on them, so joint data is the same whichever fidelity was asked
// for.
class XrApiLayerEXTBodyTrackingFidelity : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTBodyTrackingFidelity(XrApiStack* stack);
  ~XrApiLayerEXTBodyTrackingFidelity() override = default;
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrRequestBodyTrackingFidelityVEXA(XrBodyTrackerQV bodyTracker,
                                                                    XrBodyTrackingFidelityVEXA fidelity);
};

// Adds no tracker function: it works by answering xrGetSystemProperties and thereby unlocking the
// full-body joint set in XrApiLayerEXTBodyTracking.
class XrApiLayerEXTBodyTrackingFullBody : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTBodyTrackingFullBody(XrApiStack* stack);
  ~XrApiLayerEXTBodyTrackingFullBody() override = default;
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
};

// Both functions act on the player shared by the trackers; the height is kept there, and the
// played joints do not depend on it.
class XrApiLayerEXTBodyTrackingCalibration : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTBodyTrackingCalibration(XrApiStack* stack);
  ~XrApiLayerEXTBodyTrackingCalibration() override = default;
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrSuggestBodyTrackingCalibrationOverrideVEXA(
      XrBodyTrackerQV bodyTracker, const XrBodyTrackingCalibrationInfoVEXA* calibrationInfo);
  static XrResult XRAPI_CALL impl_xrResetBodyTrackingCalibrationVEXA(XrBodyTrackerQV bodyTracker);
};

}  // namespace tessaly
