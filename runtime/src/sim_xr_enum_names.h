#pragma once

#include <openxr/openxr.h>

namespace tessaly {

// Enumerant names for messages: "XR_ERROR_RUNTIME_FAILURE", "XR_TYPE_VIEW", ...;
// "Unknown" for values outside the registry tables. The texts are static.
const char* convertXrEnumToString(XrResult result);
const char* convertXrEnumToString(XrStructureType type);

// The same names, or null for a value the tables do not hold.
const char* findXrEnumName(XrResult result);
const char* findXrEnumName(XrStructureType type);

}  // namespace tessaly
