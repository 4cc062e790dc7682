#include <openxr/openxr.h>

// Placeholder entry points until negotiation lands.
extern "C" __attribute__((visibility("default"))) XrResult xrNegotiateLoaderRuntimeInterface(const void*, void*) {
  return XR_ERROR_INITIALIZATION_FAILED;
}

extern "C" __attribute__((visibility("default"))) void registerWindowDelegateVulkan() {}
