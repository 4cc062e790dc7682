// The core layer's xrStructureTypeToString and xrResultToString. Names come
// from the runtime's enumerant tables (the OpenXR registry lists of the
// system headers plus the runtime's own header), limited to the core values
// and the values of the extensions named below. A value of an extension gets
// its name on an instance that enabled that extension. On other instances it
// keeps its name only where that is the registry's own, as the system headers
// spell it: a name the runtime renamed for its own vendors, or one newer than
// those headers, is printed in the generic form, as for a value nobody defined.

#include <openxr/openxr_reflection.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sim_api_layer_core.h"
#include "sim_instance_data.h"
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

// Registry numbers of extensions that the system headers do not list, by the
// names this runtime offers them under.
constexpr std::pair<std::string_view, int> kNewerExtensionNumbers[] = {
    {"XR_KHR_metal_enable", 30},
    {"XR_QV_body_tracking", 77},
    {"XR_HTC_facial_tracking", 105},
    {"XR_QV_spatial_entity", 114},
    {"XR_QV_keyboard_tracking", 117},
    {"XR_QV_render_model", 120},
    {"XR_VARJO_view_offset", 122},
    {"XR_ML_compat", 138},
    {"XR_ML_marker_understanding", 139},
    {"XR_ML_localization_map", 140},
    {"XR_MSFT_scene_marker", 148},
    {"XR_QV_spatial_entity_query", 157},
    {"XR_QV_spatial_entity_storage", 159},
    {"XR_QV_spatial_entity_sharing", 170},
    {"XR_QV_scene", 176},
    {"XR_ALMALENCE_digital_lens_control", 197},
    {"XR_QV_scene_capture", 199},
    {"XR_QV_spatial_entity_container", 200},
    {"XR_VEXA_foveation_eye_tracked", 201},
    {"XR_QV_face_tracking", 202},
    {"XR_QV_eye_tracking_social", 203},
    {"XR_QV_passthrough_keyboard_hands", 204},
    {"XR_QV_haptic_pcm", 210},
    {"XR_QV_composition_layer_depth_test", 213},
    {"XR_VEXA_passthrough_preferences", 218},
    {"XR_VEXA_virtual_keyboard", 220},
    {"XR_OMBRIX_external_camera", 227},
    {"XR_VEXA_performance_metrics", 233},
    {"XR_QV_spatial_entity_storage_batch", 239},
    {"XR_QV_spatial_entity_user", 242},
    {"XR_VEXA_headset_id", 246},
    {"XR_VEXA_recommended_layer_resolution", 255},
    {"XR_VEXA_passthrough_color_lut", 267},
    {"XR_VEXA_spatial_entity_mesh", 270},
    {"XR_VEXA_body_tracking_full_body", 275},
    {"XR_VEXA_body_tracking_calibration", 284},
    {"XR_VEXA_body_tracking_fidelity", 285},
    {"XR_QV_face_tracking2", 288},
    {"XR_VEXA_dynamic_object_tracker", 289},
    {"XR_VEXA_environment_depth", 292},
    {"XR_QCOM_tracking_optimization_settings", 307},
    {"XR_HTC_passthrough", 318},
    {"XR_HTC_foveation", 319},
    {"XR_HTC_anchor", 320},
    {"XR_MNDX_force_feedback_curl", 376},
    {"XR_EXT_plane_detection", 430},
    {"XR_EXT_future", 470},
    {"XR_EXT_user_presence", 471},
    {"XR_KHR_locate_spaces", 472},
    {"XR_ML_user_calibration", 473},
};

// Extensions whose own values alias those of an earlier extension (the
// Vulkan 2 binding, swapchain image and requirements structures are the
// Vulkan ones): enabling them names the earlier extension's values too.
constexpr std::pair<std::string_view, int> kAliasedExtensionNumbers[] = {
    {"XR_KHR_vulkan_enable2", 26},
    {"XR_KHRX2_metal_enable", 30},
};

// The vendors of the header lists as this runtime's extensions name them.
constexpr std::pair<std::string_view, std::string_view> kVendorPrefixes[] = {
    {"XR_FB_", "XR_QV_"},
    {"XR_META_", "XR_VEXA_"},
    {"XR_OCULUS_", "XR_OMBRIX_"},
};

std::string offeredName(std::string_view registryName) {
  for (const auto& [from, to] : kVendorPrefixes) {
    if (registryName.substr(0, from.size()) == from) {
      return std::string(to) + std::string(registryName.substr(from.size()));
    }
  }
  return std::string(registryName);
}

// Extension name (as offered) to the registry numbers whose values it brings.
const std::unordered_multimap<std::string, int>& extensionNumbers() {
  static const std::unordered_multimap<std::string, int> table = [] {
    std::unordered_multimap<std::string, int> numbers;
#define TESSALY_EXTENSION_ENTRY(name, number) numbers.emplace(offeredName(#name), number);
    XR_LIST_EXTENSIONS(TESSALY_EXTENSION_ENTRY)
#undef TESSALY_EXTENSION_ENTRY
    for (const auto& [name, number] : kNewerExtensionNumbers) {
      numbers.emplace(std::string(name), number);
    }
    for (const auto& [name, number] : kAliasedExtensionNumbers) {
      numbers.emplace(std::string(name), number);
    }
    return numbers;
  }();
  return table;
}

// The registry numbers of the extensions an instance enabled.
std::unordered_set<std::int64_t> enabledExtensionNumbers(XrInstance instance) {
  std::unordered_set<std::int64_t> numbers;
  auto data = ObjectRegistry::getInstance()->getPtr(instance);
  if (!data) {
    return numbers;
  }
  const auto& table = extensionNumbers();
  for (const auto& [name, version] : data->enabledExtensions()) {
    auto [first, last] = table.equal_range(name);
    for (auto it = first; it != last; ++it) {
      numbers.insert(it->second);
    }
  }
  return numbers;
}

// A name for a core value or a value of an extension in `names`: any name of
// the tables when the instance enabled the extension, else only the
// registry's own; null for values of other extensions.
template <std::size_t N, class Value>
const char* coreOrListedValueName(Value value, std::int64_t magnitude, const int (&names)[N],
                        const std::unordered_set<std::int64_t>& enabled) {
  if (magnitude >= kExtensionBase && static_cast<std::int64_t>(value) != kMaxEnum) {
    const std::int64_t extension = extensionOf(magnitude);
    if (!contains(names, extension)) {
      return nullptr;
    }
    if (enabled.count(extension) == 0) {
      return findXrRegistryEnumName(value);
    }
  }
  return findXrEnumName(value);
}

const char* structureTypeName(XrStructureType value, const std::unordered_set<std::int64_t>& enabled) {
  return coreOrListedValueName(value, static_cast<std::int64_t>(value), kStructureTypeExtensions, enabled);
}

const char* resultName(XrResult value, const std::unordered_set<std::int64_t>& enabled) {
  const std::int64_t number = value;
  return coreOrListedValueName(value, number < 0 ? -number : number, kResultExtensions, enabled);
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
  if (const char* name = structureTypeName(value, enabledExtensionNumbers(instance))) {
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
  if (const char* name = resultName(value, enabledExtensionNumbers(instance))) {
    writeName(buffer, name);
  } else {
    std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s%d", value < 0 ? "XR_UNKNOWN_FAILURE_" : "XR_UNKNOWN_SUCCESS_",
                  static_cast<int>(value));
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
