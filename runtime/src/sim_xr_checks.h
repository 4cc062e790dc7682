#pragma once

// Argument checks of OpenXR commands, with the runtime's exact messages:
//   "%s should not be XR_NULL_HANDLE"  -> XR_ERROR_HANDLE_INVALID
//   "%s %p not registered"             -> XR_ERROR_HANDLE_INVALID
//   "%s should not be nullptr"         -> XR_ERROR_VALIDATION_FAILURE
//   "%s should have type '%s'"         -> XR_ERROR_VALIDATION_FAILURE
//   "%s should hold only bits of %s, not 0x%llx" -> XR_ERROR_VALIDATION_FAILURE
// Each check logs at error level and answers the matching code, or XR_SUCCESS.

#include <openxr/openxr.h>

#include "logs/sim_log.h"
#include "sim_handle_manager.h"
#include "sim_handle_types.h"
#include "sim_xr_enum_names.h"

namespace tessaly::checks {

// A handle parameter: not null, and registered in the handle registry.
template <class H>
XrResult handle(H value, const char* parameterName) {
  if (value == XR_NULL_HANDLE) {
    SIM_LOG(Error, "%s should not be XR_NULL_HANDLE", parameterName);
    return XR_ERROR_HANDLE_INVALID;
  }
  bool registered = false;
  if constexpr (HandleTraits<H>::checkable) {
    registered = ObjectRegistry::getInstance()->isHandleRegistered(value);
  } else {
    registered = ObjectRegistry::getInstance()->getPtr(value) != nullptr;
  }
  if (!registered) {
    SIM_LOG(Error, "%s %p not registered", HandleTraits<H>::typeName, static_cast<void*>(value));
    return XR_ERROR_HANDLE_INVALID;
  }
  return XR_SUCCESS;
}

// A plain pointer parameter.
inline XrResult notNull(const void* pointer, const char* parameterName) {
  if (pointer == nullptr) {
    SIM_LOG(Error, "%s should not be nullptr", parameterName);
    return XR_ERROR_VALIDATION_FAILURE;
  }
  return XR_SUCCESS;
}

// A typed OpenXR structure: not null, and of the expected structure type.
template <class T>
XrResult typed(const T* structure, XrStructureType expected, const char* parameterName) {
  if (structure == nullptr) {
    SIM_LOG(Error, "%s should not be nullptr", parameterName);
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (structure->type != expected) {
    SIM_LOG(Error, "%s should have type '%s'", parameterName, convertXrEnumToString(expected));
    return XR_ERROR_VALIDATION_FAILURE;
  }
  return XR_SUCCESS;
}

// A flags argument or member: no bit but those its flag type defines
// (`defined`, their union). An application's undefined bit is a mistake the
// runtime would otherwise pass over in silence.
inline XrResult definedBits(XrFlags64 value, XrFlags64 defined, const char* flagType, const char* parameterName) {
  if ((value & ~defined) != 0) {
    SIM_LOG(Error, "%s should hold only bits of %s, not 0x%llx", parameterName, flagType,
            static_cast<unsigned long long>(value));
    return XR_ERROR_VALIDATION_FAILURE;
  }
  return XR_SUCCESS;
}

}  // namespace tessaly::checks

// Returns the check's result from the calling function when it fails.
#define SIM_CHECK(expression)                  \
  do {                                         \
    const XrResult simCheckResult = (expression); \
    if (XR_FAILED(simCheckResult)) {           \
      return simCheckResult;                   \
    }                                          \
  } while (false)
