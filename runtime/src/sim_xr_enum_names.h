#pragma once

#include <openxr/openxr.h>

namespace tessaly {

// Enumerant names for messages: "XR_ERROR_RUNTIME_FAILURE", "XR_TYPE_VIEW", ...;
// "Unknown" for values outside the registry tables. The texts are static.
const char* convertXrEnumToString(XrResult result);
const char* convertXrEnumToString(XrStructureType type);

}  // namespace tessaly
