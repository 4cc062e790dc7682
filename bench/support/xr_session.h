#pragma once

// The session set-up the frame-loop benches share: a session on the
// application's Vulkan binding, begun for the stereo view once the runtime
// reports it ready, and a LOCAL reference space. `check` ends the bench on a
// failed call.

#include "vulkan_xr_device.h"

namespace bench {

struct BegunSession {
  XrSession session = XR_NULL_HANDLE;
  XrSpace space = XR_NULL_HANDLE;
};

inline BegunSession beginSessionInLocalSpace(XrInstance instance, XrSystemId systemId,
                                             const XrGraphicsBindingVulkan2KHR& binding,
                                             void (*check)(XrResult, const char*)) {
  BegunSession begun;
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  sessionInfo.next = &binding;
  sessionInfo.systemId = systemId;
  check(xrCreateSession(instance, &sessionInfo, &begun.session), "xrCreateSession");
  for (int i = 0; i < 20; ++i) {
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    if (xrPollEvent(instance, &event) != XR_SUCCESS) continue;
    if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED &&
        reinterpret_cast<XrEventDataSessionStateChanged&>(event).state == XR_SESSION_STATE_READY) {
      break;
    }
  }
  XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  check(xrBeginSession(begun.session, &beginInfo), "xrBeginSession");
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  check(xrCreateReferenceSpace(begun.session, &spaceInfo, &begun.space), "xrCreateReferenceSpace");
  return begun;
}

}  // namespace bench
