/*
 * Takes a bench from nothing to a running OpenXR session. The instance and system come first; with
 * them the caller can ask for the eye size and build its Vulkan binding, which the session step
 * then needs. Handles come back in plain structs without destructors, so destroying them is up to
 * the caller. Each step uses handles made by the one before without testing them, so `check` must
 * not return after a failure. The eye size query takes no `check` and answers 0 x 0 when no views
 * are reported.
 */
#pragma once

// The set-up the frame-loop benches share: an instance with the extensions
// the bench names and its head-mounted system; the recommended size of an eye
// image; a session on the application's Vulkan binding, begun for the stereo
// view once the runtime reports it ready, and a LOCAL reference space.
// `check` ends the bench on a failed call.

#include <cstdint>
#include <cstring>
#include <vector>

#include "vulkan_xr_device.h"

namespace bench {

struct InstanceAndSystem {
  XrInstance instance = XR_NULL_HANDLE;
  XrSystemId systemId = XR_NULL_SYSTEM_ID;
};

inline InstanceAndSystem createInstanceAndSystem(const char* applicationName,
                                                 const std::vector<const char*>& extensions,
                                                 void (*check)(XrResult, const char*)) {
  InstanceAndSystem made;
  XrInstanceCreateInfo createInfo{XR_TYPE_INSTANCE_CREATE_INFO};
  // The struct starts out zeroed and the copy stops one short of the array, so a name that is too
  // long is cut but still terminated.
  std::strncpy(createInfo.applicationInfo.applicationName, applicationName,
               XR_MAX_APPLICATION_NAME_SIZE - 1);
  createInfo.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  createInfo.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  createInfo.enabledExtensionNames = extensions.data();
  check(xrCreateInstance(&createInfo, &made.instance), "xrCreateInstance");
  XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  check(xrGetSystem(made.instance, &systemInfo, &made.systemId), "xrGetSystem");
  return made;
}

// The recommended size of the first stereo view's image.
inline XrExtent2Di recommendedEyeSize(XrInstance instance, XrSystemId systemId) {
  // Asked twice: with capacity 0 for the number of views, then with room for them.
  std::uint32_t viewCount = 0;
  xrEnumerateViewConfigurationViews(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, &viewCount,
                                    nullptr);
  // Every element needs its type set before the second call, as the runtime fills in structs the
  // caller has tagged.
  std::vector<XrViewConfigurationView> views(viewCount, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
  xrEnumerateViewConfigurationViews(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, viewCount,
                                    &viewCount, views.data());
  if (views.empty()) {
    return {0, 0};
  }
  return {static_cast<std::int32_t>(views[0].recommendedImageRectWidth),
          static_cast<std::int32_t>(views[0].recommendedImageRectHeight)};
}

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
    // Made afresh for each poll, because the runtime overwrites the type, which must be set again
    // before the next call.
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
  // The identity rotation. The zeroed quaternion left by the initialiser is not a valid
  // orientation.
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  check(xrCreateReferenceSpace(begun.session, &spaceInfo, &begun.space), "xrCreateReferenceSpace");
  return begun;
}

}  // namespace bench
