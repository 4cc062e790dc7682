/*
 * Declares one API layer per face-tracking version. They are independent classes with separate
 * handles and structures, so either can be registered without the other's entry points, and both
 * extend the same system-properties query.
 */
#pragma once

// The face-tracking layers: XR_QV_face_tracking (63 expression weights) and
// XR_QV_face_tracking2 (70), both played from the movement-tracking recording
// through the face service.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

// Version 1 of the entry points. They are static because they are registered as plain function
// pointers; a call finds its tracker through the handle it is given, not through a layer object.
class XrApiLayerEXTFaceTracking : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTFaceTracking(XrApiStack* stack);
  ~XrApiLayerEXTFaceTracking() override = default;
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  // Calls the previous layer, then sets the support flag if the application chained the version 1
  // structure.
  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  // Accepts only a create info whose expression set is 0, and yields the null handle if the
  // service cannot set the tracker up.
  static XrResult XRAPI_CALL impl_xrCreateFaceTrackerQV(XrSession session, const XrFaceTrackerCreateInfoQV* createInfo,
                                                        XrFaceTrackerQV* faceTracker);
  static XrResult XRAPI_CALL impl_xrDestroyFaceTrackerQV(XrFaceTrackerQV faceTracker);
  // The caller provides the arrays and must state their exact sizes in expressionWeights.
  static XrResult XRAPI_CALL impl_xrGetFaceExpressionWeightsQV(XrFaceTrackerQV faceTracker,
                                                               const XrFaceExpressionInfoQV* expressionInfo,
                                                               XrFaceExpressionWeightsQV* expressionWeights);
};

// Version 2 of the entry points, with the same flow as version 1. Its handles are a distinct type
// with their own records, so they are not interchangeable with version 1 handles.
class XrApiLayerEXTFaceTracking2 : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTFaceTracking2(XrApiStack* stack);
  ~XrApiLayerEXTFaceTracking2() override = default;
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrCreateFaceTracker2QV(XrSession session,
                                                         const XrFaceTrackerCreateInfo2QV* createInfo,
                                                         XrFaceTracker2QV* faceTracker);
  static XrResult XRAPI_CALL impl_xrDestroyFaceTracker2QV(XrFaceTracker2QV faceTracker);
  // Besides the weights, reports the data source, which version 1 does not.
  static XrResult XRAPI_CALL impl_xrGetFaceExpressionWeights2QV(XrFaceTracker2QV faceTracker,
                                                                const XrFaceExpressionInfo2QV* expressionInfo,
                                                                XrFaceExpressionWeights2QV* expressionWeights);
};

}  // namespace tessaly
