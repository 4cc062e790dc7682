#pragma once

// XR_VEXA_dynamic_object_tracker: one tracker per session with the class of
// objects to track, and the class of a dynamic object read from its anchor
// space. Always active; the trackers live in XrDynamicObjectTrackerService.

#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerEXTDynamicObjectTracker : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTDynamicObjectTracker(XrApiStack* stack);
  ~XrApiLayerEXTDynamicObjectTracker() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrCreateDynamicObjectTrackerVEXA(XrSession session,
                                                                   const XrDynamicObjectTrackerCreateInfoVEXA* createInfo,
                                                                   XrDynamicObjectTrackerVEXA* tracker);
  static XrResult XRAPI_CALL impl_xrDestroyDynamicObjectTrackerVEXA(XrDynamicObjectTrackerVEXA tracker);
  static XrResult XRAPI_CALL impl_xrSetDynamicObjectTrackedClassesVEXA(
      XrDynamicObjectTrackerVEXA tracker, const XrDynamicObjectTrackedClassesSetInfoVEXA* setInfo);
  static XrResult XRAPI_CALL impl_xrGetSpaceDynamicObjectDataVEXA(XrSpace space, XrDynamicObjectDataVEXA* data);
};

}  // namespace tessaly
