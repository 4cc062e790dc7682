#pragma once

// A Vulkan session of one of our client applications through the OpenXR
// loader (the program links it; XR_RUNTIME_JSON names the runtime): the
// instance with XR_KHR_vulkan_enable2, its system, a Vulkan device made
// through it on the software device, the session, and the validation
// layer's errors printed at the end. Each step prints its result on a line
// of its own for the test that runs the client.

#include "vulkan_xr_device.h"

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::test {

inline XrInstance createInstance(const std::vector<const char*>& extensions,
                                 const char* applicationName = "tessaly-standard-client") {
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strncpy(info.applicationInfo.applicationName, applicationName, XR_MAX_APPLICATION_NAME_SIZE - 1);
  std::strncpy(info.applicationInfo.engineName, "none", XR_MAX_ENGINE_NAME_SIZE - 1);
  info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.enabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
  XrInstance instance = XR_NULL_HANDLE;
  const XrResult result = xrCreateInstance(&info, &instance);
  std::printf("xrCreateInstance: %d\n", static_cast<int>(result));
  return XR_SUCCEEDED(result) ? instance : XR_NULL_HANDLE;
}

// An instance with XR_KHR_vulkan_enable2 (plus `extensions`), its system, a
// Vulkan device made through it on the software device, and a session on it.
struct VulkanSession {
  const char* applicationName = "tessaly-standard-client";
  VulkanXrDevice::Options deviceOptions;
  XrInstance instance = XR_NULL_HANDLE;
  XrSystemId system = XR_NULL_SYSTEM_ID;
  XrSession session = XR_NULL_HANDLE;
  VulkanXrDevice vulkan;

  // The instance, system and device, without a session.
  bool prepare(std::vector<const char*> extensions) {
    extensions.push_back("XR_KHR_vulkan_enable2");
    instance = createInstance(extensions, applicationName);
    if (instance == XR_NULL_HANDLE) return false;
    XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
    getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    if (XR_FAILED(xrGetSystem(instance, &getInfo, &system))) return false;
    const std::string failure = vulkan.create(xrGetInstanceProcAddr, instance, system, deviceOptions);
    if (!failure.empty()) {
      std::printf("vulkan: %s\n", failure.c_str());
      return false;
    }
    return true;
  }

  bool start(std::vector<const char*> extensions) {
    if (!prepare(std::move(extensions))) return false;
    const XrGraphicsBindingVulkan2KHR binding = vulkan.binding();
    XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
    info.next = &binding;
    info.systemId = system;
    const XrResult result = xrCreateSession(instance, &info, &session);
    std::printf("xrCreateSession: %d\n", static_cast<int>(result));
    return XR_SUCCEEDED(result);
  }

  // Polls events until the session is READY, then begins it.
  bool begin() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
      while (xrPollEvent(instance, &event) == XR_SUCCESS) {
        if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED &&
            reinterpret_cast<XrEventDataSessionStateChanged&>(event).state == XR_SESSION_STATE_READY) {
          XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
          beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
          const XrResult result = xrBeginSession(session, &beginInfo);
          std::printf("xrBeginSession: %d\n", static_cast<int>(result));
          return XR_SUCCEEDED(result);
        }
        event = {XR_TYPE_EVENT_DATA_BUFFER};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("session never READY\n");
    return false;
  }

  XrResult destroySession() {
    const XrResult result = xrDestroySession(session);
    session = XR_NULL_HANDLE;
    return result;
  }

  // The device goes after the session, the instance last.
  void stop() {
    if (session != XR_NULL_HANDLE) destroySession();
    vulkan.destroy();
    if (instance != XR_NULL_HANDLE) xrDestroyInstance(instance);
    instance = XR_NULL_HANDLE;
  }
};

inline void printValidation() {
  const auto errors = VulkanXrDevice::validationErrors();
  std::printf("validation errors: %zu\n", errors.size());
  for (const auto& error : errors) std::printf("validation: %s\n", error.c_str());
}

}  // namespace tessaly::test
