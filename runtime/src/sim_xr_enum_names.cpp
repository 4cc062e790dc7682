// The name tables are generated when first used from the OpenXR registry
// lists of the system headers, with the vendor names this runtime's
// extensions carry, plus the values newer than those headers.

#include "sim_xr_enum_names.h"

#include <openxr/openxr_reflection.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

namespace {

struct EnumName {
  std::int64_t value;
  const char* name;
};

// Values that the system headers do not list yet.
constexpr EnumName kNewerResults[] = {
    {-1000118000, "XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV"},
    {-1000119000, "XR_ERROR_RENDER_MODEL_KEY_INVALID_QV"},
    {-1000169004, "XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV"},
    {-1000266000, "XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA"},
    {-1000710000, "XR_ERROR_PERMISSION_INSUFFICIENT"},
    {-1000710001, "XR_ERROR_EXTENSION_DEPENDENCY_NOT_ENABLED"},
};

constexpr EnumName kNewerStructureTypes[] = {
    {1000029000, "XR_TYPE_GRAPHICS_BINDING_METAL_KHR"},
    {1000029001, "XR_TYPE_SWAPCHAIN_IMAGE_METAL_KHR"},
    {1000029002, "XR_TYPE_GRAPHICS_REQUIREMENTS_METAL_KHR"},
    {1000113004, "XR_TYPE_SYSTEM_SPATIAL_ENTITY_PROPERTIES_QV"},
    {1000113005, "XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV"},
    {1000113006, "XR_TYPE_EVENT_DATA_SPACE_SET_STATUS_COMPLETE_QV"},
    {1000117001, "XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV"},
    {1000118004, "XR_TYPE_GEOMETRY_INSTANCE_CREATE_INFO_QV"},
    {1000118005, "XR_TYPE_GEOMETRY_INSTANCE_TRANSFORM_QV"},
    {1000118020, "XR_TYPE_PASSTHROUGH_STYLE_QV"},
    {1000119000, "XR_TYPE_RENDER_MODEL_PATH_INFO_QV"},
    {1000119001, "XR_TYPE_RENDER_MODEL_PROPERTIES_QV"},
    {1000119002, "XR_TYPE_RENDER_MODEL_BUFFER_QV"},
    {1000119003, "XR_TYPE_RENDER_MODEL_LOAD_INFO_QV"},
    {1000119004, "XR_TYPE_SYSTEM_RENDER_MODEL_PROPERTIES_QV"},
    {1000156001, "XR_TYPE_SPACE_QUERY_INFO_QV"},
    {1000156003, "XR_TYPE_SPACE_STORAGE_LOCATION_FILTER_INFO_QV"},
    {1000171001, "XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_QV"},
    {1000202004, "XR_TYPE_SYSTEM_EYE_TRACKING_PROPERTIES_QV"},
    {1000219001, "XR_TYPE_SYSTEM_VIRTUAL_KEYBOARD_PROPERTIES_VEXA"},
    {1000219014, "XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_COMMIT_TEXT_VEXA"},
    {1000219015, "XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_BACKSPACE_VEXA"},
    {1000219016, "XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_ENTER_VEXA"},
    {1000219017, "XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_SHOWN_VEXA"},
    {1000219018, "XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_HIDDEN_VEXA"},
    {1000245000, "XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_VEXA"},
    {1000266000, "XR_TYPE_SYSTEM_PASSTHROUGH_COLOR_LUT_PROPERTIES_VEXA"},
    {1000266001, "XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_VEXA"},
    {1000266002, "XR_TYPE_PASSTHROUGH_COLOR_LUT_UPDATE_INFO_VEXA"},
    {1000291000, "XR_TYPE_ENVIRONMENT_DEPTH_PROVIDER_CREATE_INFO_VEXA"},
    {1000291001, "XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_CREATE_INFO_VEXA"},
    {1000291002, "XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_STATE_VEXA"},
    {1000291003, "XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_ACQUIRE_INFO_VEXA"},
    {1000291004, "XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA"},
    {1000291005, "XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VEXA"},
    {1000291006, "XR_TYPE_ENVIRONMENT_DEPTH_HAND_REMOVAL_SET_INFO_VEXA"},
    {1000291007, "XR_TYPE_SYSTEM_ENVIRONMENT_DEPTH_PROPERTIES_VEXA"},
    {1000470000, "XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT"},
    {1000470001, "XR_TYPE_SYSTEM_USER_PRESENCE_PROPERTIES_EXT"},
    {1000471000, "XR_TYPE_SPACES_LOCATE_INFO"},
    {1000471001, "XR_TYPE_SPACE_LOCATIONS"},
    {1000471002, "XR_TYPE_SPACE_VELOCITIES"},
};

// The vendors of the header lists as this runtime's extensions name them.
constexpr std::pair<std::string_view, std::string_view> kVendorNames[] = {
    {"_FB", "_QV"},
    {"_META", "_VEXA"},
    {"_OCULUS", "_OMBRIX"},
};

class NameTable {
 public:
  template <std::size_t N>
  NameTable(const std::vector<EnumName>& registry, const EnumName (&newer)[N]) {
    for (const EnumName& entry : registry) {
      add(entry.value, renamed(entry.name));
    }
    for (const EnumName& entry : newer) {
      add(entry.value, entry.name);
    }
    std::sort(entries_.begin(), entries_.end(), [](const EnumName& a, const EnumName& b) { return a.value < b.value; });
  }

  const char* find(std::int64_t value) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), value,
                               [](const EnumName& entry, std::int64_t v) { return entry.value < v; });
    return (it != entries_.end() && it->value == value) ? it->name : "Unknown";
  }

 private:
  const char* renamed(const char* name) {
    const std::string_view view(name);
    for (const auto& [from, to] : kVendorNames) {
      if (view.size() > from.size() && view.substr(view.size() - from.size()) == from) {
        storage_.push_back(std::string(view.substr(0, view.size() - from.size())) + std::string(to));
        return storage_.back().c_str();
      }
    }
    return name;
  }

  // The first name of a value wins: aliases come after the name they stand for.
  void add(std::int64_t value, const char* name) {
    for (const EnumName& entry : entries_) {
      if (entry.value == value) {
        return;
      }
    }
    entries_.push_back({value, name});
  }

  std::deque<std::string> storage_;
  std::vector<EnumName> entries_;
};

std::vector<EnumName> registryResults() {
  std::vector<EnumName> list;
#define TESSALY_ENUM_ENTRY(name, value) list.push_back({static_cast<std::int64_t>(value), #name});
  XR_LIST_ENUM_XrResult(TESSALY_ENUM_ENTRY)
#undef TESSALY_ENUM_ENTRY
  return list;
}

std::vector<EnumName> registryStructureTypes() {
  std::vector<EnumName> list;
#define TESSALY_ENUM_ENTRY(name, value) list.push_back({static_cast<std::int64_t>(value), #name});
  XR_LIST_ENUM_XrStructureType(TESSALY_ENUM_ENTRY)
#undef TESSALY_ENUM_ENTRY
  return list;
}

}  // namespace

const char* convertXrEnumToString(XrResult result) {
  static const NameTable table(registryResults(), kNewerResults);
  return table.find(result);
}

const char* convertXrEnumToString(XrStructureType type) {
  static const NameTable table(registryStructureTypes(), kNewerStructureTypes);
  return table.find(type);
}

}  // namespace tessaly
