/*
 * Answers the OpenXR loader's negotiation call. It restarts the log and telemetry, checks both
 * structures, sets up the API layers and only then fills in the request, so each failing path
 * returns XR_ERROR_INITIALIZATION_FAILED with the request untouched. On success the loader holds
 * the function pointer through which it looks up the runtime's other functions.
 */
#include "interface/sim_loader_interface.h"

#include <exception>

#include "logs/sim_log.h"
#include "logs/sim_logs_manager.h"
#include "sim_api_stack.h"
#include "telemetry/sim_telemetry_service.h"

namespace {

// XrVersion packs 16 bits of major, 16 of minor and 32 of patch. Version 1.0.41 is (1 << 48) | 41,
// which these three split into 1, 0 and 41.
int versionMajor(XrVersion version) { return static_cast<int>((version >> 48) & 0xFFFF); }
int versionMinor(XrVersion version) { return static_cast<int>((version >> 32) & 0xFFFF); }
int versionPatch(XrVersion version) { return static_cast<int>(version & 0xFFFFFFFF); }

}  // namespace

extern "C" XrResult XRAPI_CALL xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo* loaderInfo,
                                                                 XrNegotiateRuntimeRequest* runtimeRequest) {
  using namespace tessaly;

  // Cleared before the first SIM_LOG below, so the lines of this negotiation are kept.
  LogsService::instance()->clear();
  TelemetryService::instance()->startTelemetry();
  SIM_LOG(Verbose, "XrResult xrNegotiateLoaderRuntimeInterface(const XrNegotiateLoaderInfo *, XrNegotiateRuntimeRequest *)");

  // The null test must come first, as the other operands read through the pointer. Version and
  // size must match exactly; a larger structure is refused too.
  if (loaderInfo == nullptr || loaderInfo->structType != XR_LOADER_INTERFACE_STRUCT_LOADER_INFO ||
      loaderInfo->structVersion != XR_LOADER_INFO_STRUCT_VERSION || loaderInfo->structSize != sizeof(XrNegotiateLoaderInfo)) {
    SIM_LOG(Error, "xrNegotiateLoaderRuntimeInterface(): Invalid loaderInfo");
    return XR_ERROR_INITIALIZATION_FAILED;
  }
  if (runtimeRequest == nullptr || runtimeRequest->structType != XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST ||
      runtimeRequest->structVersion != XR_RUNTIME_INFO_STRUCT_VERSION ||
      runtimeRequest->structSize != sizeof(XrNegotiateRuntimeRequest)) {
    SIM_LOG(Error, "xrNegotiateLoaderRuntimeInterface(): Invalid runtimeRequest");
    return XR_ERROR_INITIALIZATION_FAILED;
  }

  SIM_LOG(Info, "xrNegotiateLoaderRuntimeInterface(): loaderInfo: minApiVer(%d.%d.%d) maxApiVer(%d.%d.%d)",
          versionMajor(loaderInfo->minApiVersion), versionMinor(loaderInfo->minApiVersion),
          versionPatch(loaderInfo->minApiVersion), versionMajor(loaderInfo->maxApiVersion),
          versionMinor(loaderInfo->maxApiVersion), versionPatch(loaderInfo->maxApiVersion));

  // Nothing may escape into the loader: a failure while the layers are made
  // fails the negotiation.
  try {
    XrApiStack::getInstance()->setupXrApiLayers();
  } catch (const std::exception& error) {
    SIM_LOG(Error, "xrNegotiateLoaderRuntimeInterface(): setting up the API layers failed: %s", error.what());
    return XR_ERROR_INITIALIZATION_FAILED;
  } catch (...) {
    SIM_LOG(Error, "xrNegotiateLoaderRuntimeInterface(): setting up the API layers failed");
    return XR_ERROR_INITIALIZATION_FAILED;
  }

  // Written last, once nothing can fail any more.
  runtimeRequest->runtimeInterfaceVersion = kRuntimeInterfaceVersion;
  runtimeRequest->runtimeApiVersion = kRuntimeApiVersion;
  runtimeRequest->getInstanceProcAddr = &XrApiStack::sim_xrGetInstanceProcAddr;
  return XR_SUCCESS;
}
