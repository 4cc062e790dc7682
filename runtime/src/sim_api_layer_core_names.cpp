// The core layer's xrStructureTypeToString and xrResultToString. Names come
// from the runtime's enumerant tables (the OpenXR registry lists of the
// system headers plus the runtime's own header), limited to the core values
// and the values of the extensions named below.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim_api_layer_core.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_names.h"

namespace tessaly {

namespace {

// Registry extension numbers whose structure types have names.
constexpr int kStructureTypeExtensions[] = {
    7,   9,   11,  15,  16,  18,  19,  20,  24,  25,  26,  28,  29,  30,  31,  32,  34,  35,  40,  41,
    42,  47,  49,  50,  52,  53,  54,  56,  60,  64,  67,  71,  73,  77,  79,  80,  81,  90,  91,  92,
    98,  99,  102, 104, 105, 109, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 125,
    136, 137, 138, 139, 140, 141, 142, 143, 148, 157, 159, 161, 162, 163, 164, 170, 172, 174, 176, 197,
    199, 200, 201, 202, 203, 204, 205, 210, 213, 217, 218, 220, 227, 228, 233, 239, 242, 246, 255, 267,
    270, 288, 292, 318, 319, 320, 321, 374, 376, 429, 430, 470, 471, 472, 473, 474, 475,
};
static_assert(std::size(kStructureTypeExtensions) == 117);

// Registry extension numbers whose result codes have names.
constexpr int kResultExtensions[] = {
    4,   40,  54,  56,  67,  98,  102, 109, 114, 119, 120, 125, 139, 140,
    141, 142, 143, 148, 170, 267, 292, 307, 320, 430, 470, 474, 475, 711,
};
static_assert(std::size(kResultExtensions) == 28);

constexpr std::int64_t kExtensionBase = 1000000000;
constexpr std::int64_t kMaxEnum = 0x7fffffff;

template <std::size_t N>
bool contains(const int (&list)[N], std::int64_t value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The extension number of an extension enumerant value (positive magnitude).
std::int64_t extensionOf(std::int64_t magnitude) { return (magnitude - kExtensionBase) / 1000 + 1; }

const char* structureTypeName(XrStructureType value) {
  const std::int64_t number = value;
  if (number >= kExtensionBase && number != kMaxEnum && !contains(kStructureTypeExtensions, extensionOf(number))) {
    return nullptr;
  }
  return findXrEnumName(value);
}

const char* resultName(XrResult value) {
  const std::int64_t number = value;
  const std::int64_t magnitude = number < 0 ? -number : number;
  if (magnitude >= kExtensionBase && number != kMaxEnum && !contains(kResultExtensions, extensionOf(magnitude))) {
    return nullptr;
  }
  return findXrEnumName(value);
}

// The name as a fixed 64-byte field: the text, NUL bytes after it, byte 63 NUL.
void writeName(char* buffer, const char* name) {
  std::memset(buffer, 0, XR_MAX_STRUCTURE_NAME_SIZE);
  std::strncpy(buffer, name, XR_MAX_STRUCTURE_NAME_SIZE - 1);
}

}  // namespace

XrResult XRAPI_CALL XrApiLayerCore::impl_xrStructureTypeToString(XrInstance instance, XrStructureType value,
                                                                 char buffer[XR_MAX_STRUCTURE_NAME_SIZE]) {
  SIM_CHECK(checks::handle(instance, "xrInstance"));
  SIM_CHECK(checks::notNull(buffer, "buffer"));
  if (const char* name = structureTypeName(value)) {
    writeName(buffer, name);
  } else {
    std::snprintf(buffer, XR_MAX_STRUCTURE_NAME_SIZE, "XR_UNKNOWN_STRUCTURE_TYPE_%d", static_cast<int>(value));
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerCore::impl_xrResultToString(XrInstance instance, XrResult value,
                                                          char buffer[XR_MAX_RESULT_STRING_SIZE]) {
  SIM_CHECK(checks::handle(instance, "xrInstance"));
  SIM_CHECK(checks::notNull(buffer, "buffer"));
  if (const char* name = resultName(value)) {
    writeName(buffer, name);
  } else {
    std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s%d", value < 0 ? "XR_UNKNOWN_FAILURE_" : "XR_UNKNOWN_SUCCESS_",
                  static_cast<int>(value));
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
