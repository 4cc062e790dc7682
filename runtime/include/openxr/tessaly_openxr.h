#ifndef TESSALY_OPENXR_H_
#define TESSALY_OPENXR_H_ 1

/*
 * OpenXR declarations the runtime needs beyond the core headers installed on
 * the system (OpenXR 1.0.20): the loader negotiation records, newer core, KHR
 * and EXT items, and the runtime's own extensions (XR_QV_*, XR_VEXA_*,
 * XR_VEXAX1_*). Include it after <openxr/openxr.h>.
 */

#include <openxr/openxr.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Loader negotiation
 * ------------------------------------------------------------------------- */

#define XR_CURRENT_LOADER_RUNTIME_VERSION 1
#define XR_LOADER_INFO_STRUCT_VERSION 1
#define XR_RUNTIME_INFO_STRUCT_VERSION 1

typedef enum XrLoaderInterfaceStructs {
    XR_LOADER_INTERFACE_STRUCT_UNINTIALIZED = 0,
    XR_LOADER_INTERFACE_STRUCT_LOADER_INFO = 1,
    XR_LOADER_INTERFACE_STRUCT_API_LAYER_REQUEST = 2,
    XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST = 3,
    XR_LOADER_INTERFACE_STRUCT_API_LAYER_CREATE_INFO = 4,
    XR_LOADER_INTERFACE_STRUCT_API_LAYER_NEXT_INFO = 5,
    XR_LOADER_INTERFACE_STRUCTS_MAX_ENUM = 0x7FFFFFFF
} XrLoaderInterfaceStructs;

/* What the loader tells the runtime (read only). */
typedef struct XrNegotiateLoaderInfo {
    XrLoaderInterfaceStructs structType;  /* XR_LOADER_INTERFACE_STRUCT_LOADER_INFO */
    uint32_t structVersion;               /* XR_LOADER_INFO_STRUCT_VERSION */
    size_t structSize;                    /* sizeof(XrNegotiateLoaderInfo) */
    uint32_t minInterfaceVersion;
    uint32_t maxInterfaceVersion;
    XrVersion minApiVersion;
    XrVersion maxApiVersion;
} XrNegotiateLoaderInfo;

/* What the runtime answers. */
typedef struct XrNegotiateRuntimeRequest {
    XrLoaderInterfaceStructs structType;  /* XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST */
    uint32_t structVersion;               /* XR_RUNTIME_INFO_STRUCT_VERSION */
    size_t structSize;                    /* sizeof(XrNegotiateRuntimeRequest) */
    uint32_t runtimeInterfaceVersion;
    XrVersion runtimeApiVersion;
    PFN_xrGetInstanceProcAddr getInstanceProcAddr;
} XrNegotiateRuntimeRequest;

typedef XrResult(XRAPI_PTR* PFN_xrNegotiateLoaderRuntimeInterface)(const XrNegotiateLoaderInfo* loaderInfo,
                                                                    XrNegotiateRuntimeRequest* runtimeRequest);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(XrNegotiateLoaderInfo) == 40, "loader info record is 40 bytes");
static_assert(sizeof(XrNegotiateRuntimeRequest) == 40, "runtime request record is 40 bytes");
#endif

#endif /* TESSALY_OPENXR_H_ */
