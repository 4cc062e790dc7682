#pragma once

// The layer through which forwarded controllers reach the application: while a
// session has a live data-forwarding connection its actions are synced from
// the two forwarded controllers, and the hands' wrists and gestures follow
// them before the hand joints are located; otherwise every command passes to
// the layer below.

#include <openxr/openxr.h>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerDataForwarding : public XrApiLayerBase {
 public:
  explicit XrApiLayerDataForwarding(XrApiStack* stack);
  ~XrApiLayerDataForwarding() override = default;

  static XrResult XRAPI_CALL impl_xrSyncActions(XrSession session, const XrActionsSyncInfo* syncInfo);
  static XrResult XRAPI_CALL impl_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                  XrSession* session);
  static XrResult XRAPI_CALL impl_xrLocateHandJointsEXT(XrHandTrackerEXT handTracker,
                                                        const XrHandJointsLocateInfoEXT* locateInfo,
                                                        XrHandJointLocationsEXT* locations);
};

}  // namespace tessaly
