#pragma once

// Declarations of the system's own extensions that the object model uses and
// the shared OpenXR header does not (yet) carry: the passthrough structures
// that alpha-blended frames and passthrough composition layers use. Each block
// stands aside when the shared header defines the extension.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include "sim_handle_types.h"

#ifndef XR_QV_passthrough
#define XR_QV_passthrough 1

typedef XrFlags64 XrPassthroughFlagsQV;
static const XrPassthroughFlagsQV XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV = 0x00000001;
static const XrPassthroughFlagsQV XR_PASSTHROUGH_LAYER_DEPTH_BIT_QV = 0x00000002;

typedef enum XrPassthroughLayerPurposeQV {
  XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV = 0,
  XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV = 1,
  XR_PASSTHROUGH_LAYER_PURPOSE_MAX_ENUM_QV = 0x7FFFFFFF
} XrPassthroughLayerPurposeQV;

inline constexpr XrStructureType XR_TYPE_PASSTHROUGH_CREATE_INFO_QV = static_cast<XrStructureType>(1000118001);
inline constexpr XrStructureType XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV = static_cast<XrStructureType>(1000118002);
inline constexpr XrStructureType XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV = static_cast<XrStructureType>(1000118003);

typedef struct XrPassthroughCreateInfoQV {
  XrStructureType type;
  const void* next;
  XrPassthroughFlagsQV flags;
} XrPassthroughCreateInfoQV;

typedef struct XrPassthroughLayerCreateInfoQV {
  XrStructureType type;
  const void* next;
  XrPassthroughQV passthrough;
  XrPassthroughFlagsQV flags;
  XrPassthroughLayerPurposeQV purpose;
} XrPassthroughLayerCreateInfoQV;

typedef struct XrCompositionLayerPassthroughQV {
  XrStructureType type;
  const void* next;
  XrCompositionLayerFlags flags;
  XrSpace space;
  XrPassthroughLayerQV layerHandle;
} XrCompositionLayerPassthroughQV;

#endif  // XR_QV_passthrough
