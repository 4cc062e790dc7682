// A small OpenXR application: it asks the loader for the runtime's instance
// extensions and creates an instance, printing what each command answered.
// Run it with XR_RUNTIME_JSON=<build>/runtime/tessaly_runtime.json.
#include <openxr/openxr.h>

#include <cstdio>
#include <cstring>
#include <vector>

// Returns 0 even when a command fails, so a caller has to judge the run by the printed results.
int main() {
  uint32_t count = 0;
  // A capacity of 0 asks only for the count; the second call fills an array of that size.
  XrResult result = xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr);
  std::printf("xrEnumerateInstanceExtensionProperties: %d (%u extensions)\n", static_cast<int>(result), count);
  if (XR_SUCCEEDED(result) && count > 0) {
    // OpenXR requires `type` to be set in every element before the call, hence the fill value.
    std::vector<XrExtensionProperties> properties(count, {XR_TYPE_EXTENSION_PROPERTIES});
    if (XR_SUCCEEDED(xrEnumerateInstanceExtensionProperties(nullptr, count, &count, properties.data()))) {
      for (const auto& property : properties) {
        std::printf("  extension %s (%u)\n", property.extensionName, property.extensionVersion);
      }
    }
  }

  XrInstanceCreateInfo createInfo{XR_TYPE_INSTANCE_CREATE_INFO};
  // The structure starts zeroed and at most size - 1 characters are copied, so the last byte stays
  // a terminator.
  std::strncpy(createInfo.applicationInfo.applicationName, "tessaly-loader-client", XR_MAX_APPLICATION_NAME_SIZE - 1);
  std::strncpy(createInfo.applicationInfo.engineName, "none", XR_MAX_ENGINE_NAME_SIZE - 1);
  createInfo.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  XrInstance instance = XR_NULL_HANDLE;
  result = xrCreateInstance(&createInfo, &instance);
  std::printf("xrCreateInstance: %d\n", static_cast<int>(result));
  // Only a successful creation yields a handle to query and destroy.
  if (XR_SUCCEEDED(result)) {
    XrInstanceProperties properties{XR_TYPE_INSTANCE_PROPERTIES};
    if (XR_SUCCEEDED(xrGetInstanceProperties(instance, &properties))) {
      std::printf("runtime: %s %u.%u.%u\n", properties.runtimeName, XR_VERSION_MAJOR(properties.runtimeVersion),
                  XR_VERSION_MINOR(properties.runtimeVersion), XR_VERSION_PATCH(properties.runtimeVersion));
    }
    xrDestroyInstance(instance);
  }
  return 0;
}
