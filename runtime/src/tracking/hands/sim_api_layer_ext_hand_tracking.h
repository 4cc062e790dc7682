#pragma once

// XR_EXT_hand_tracking: hand trackers and their joints, hand-tracking support
// in the system properties, the wrists back at their defaults when a session
// begins, and controller pose spaces invalidated while a hand is tracked.

#include <openxr/openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerEXTHandTracking : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTHandTracking(XrApiStack* stack);
  ~XrApiLayerEXTHandTracking() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrBeginSession(XrSession session, const XrSessionBeginInfo* beginInfo);
  static XrResult XRAPI_CALL impl_xrEndSession(XrSession session);
  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrLocateSpace(XrSpace space, XrSpace baseSpace, XrTime time,
                                                XrSpaceLocation* location);
  static XrResult XRAPI_CALL impl_xrCreateHandTrackerEXT(XrSession session, const XrHandTrackerCreateInfoEXT* createInfo,
                                                         XrHandTrackerEXT* handTracker);
  static XrResult XRAPI_CALL impl_xrDestroyHandTrackerEXT(XrHandTrackerEXT handTracker);
  static XrResult XRAPI_CALL impl_xrLocateHandJointsEXT(XrHandTrackerEXT handTracker,
                                                        const XrHandJointsLocateInfoEXT* locateInfo,
                                                        XrHandJointLocationsEXT* locations);
};

}  // namespace tessaly
