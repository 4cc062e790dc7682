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

// The name only where it is the registry's own as the system's OpenXR headers
// spell it; null for a value those headers do not hold and for one whose name
// the runtime gives its own vendors' suffix.
const char* findXrRegistryEnumName(XrResult result);
const char* findXrRegistryEnumName(XrStructureType type);

}  // namespace tessaly
