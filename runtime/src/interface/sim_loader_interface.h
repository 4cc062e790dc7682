#pragma once

#include <openxr/tessaly_openxr.h>

// The runtime's one entry point for the OpenXR loader (exported with C linkage).
extern "C" __attribute__((visibility("default"))) XrResult XRAPI_CALL
xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo* loaderInfo, XrNegotiateRuntimeRequest* runtimeRequest);

namespace tessaly {
// The API version the runtime answers: 1.0.41.
inline constexpr XrVersion kRuntimeApiVersion = XR_MAKE_VERSION(1, 0, 41);
inline constexpr uint32_t kRuntimeInterfaceVersion = 1;
}  // namespace tessaly
