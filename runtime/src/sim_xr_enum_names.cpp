// The name tables are generated when first used from the OpenXR registry
// lists of the system headers, with the vendor names this runtime's
// extensions carry, plus the values newer than those headers.

#include "sim_xr_enum_names.h"

#include <openxr/openxr_reflection.h>
#include <openxr/tessaly_openxr.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

namespace {

// One row of a table: a number and the text shown for it. Results and structure types share this
// row type, since both fit in 64 bits.
struct EnumName {
  std::int64_t value;
  // Not owned. It points to a string literal, or to a renamed copy kept in the table's storage_.
  const char* name;
  // The name as the system headers' registry lists spell it.
  bool registrySpelling = false;
};

// Values newer than the system headers: the declarations of the runtime's own
// OpenXR header (so a name and its number cannot drift apart), then a few
// registry values that the header does not declare yet.
#define TESSALY_NEWER(name) {static_cast<std::int64_t>(name), #name}
// The order of the rows does not matter, as NameTable sorts them. They keep registrySpelling at
// false, so findXrRegistryEnumName() does not report them as registry names.
constexpr EnumName kNewerResults[] = {
    TESSALY_NEWER(XR_ERROR_PERMISSION_INSUFFICIENT),
    TESSALY_NEWER(XR_ERROR_EXTENSION_DEPENDENCY_NOT_ENABLED),
    TESSALY_NEWER(XR_ERROR_DISPLAY_REFRESH_RATE_UNSUPPORTED_QV),
    TESSALY_NEWER(XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV),
    TESSALY_NEWER(XR_ERROR_FEATURE_ALREADY_CREATED_PASSTHROUGH_QV),
    TESSALY_NEWER(XR_ERROR_FEATURE_REQUIRED_PASSTHROUGH_QV),
    TESSALY_NEWER(XR_ERROR_NOT_PERMITTED_PASSTHROUGH_QV),
    TESSALY_NEWER(XR_ERROR_INSUFFICIENT_RESOURCES_PASSTHROUGH_QV),
    TESSALY_NEWER(XR_ERROR_UNKNOWN_PASSTHROUGH_QV),
    TESSALY_NEWER(XR_ERROR_RENDER_MODEL_KEY_INVALID_QV),
    TESSALY_NEWER(XR_RENDER_MODEL_UNAVAILABLE_QV),
    TESSALY_NEWER(XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV),
    TESSALY_NEWER(XR_ERROR_SPACE_COMPONENT_NOT_ENABLED_QV),
    TESSALY_NEWER(XR_ERROR_SPACE_COMPONENT_STATUS_PENDING_QV),
    TESSALY_NEWER(XR_ERROR_SPACE_COMPONENT_STATUS_ALREADY_SET_QV),
    TESSALY_NEWER(XR_ERROR_SPACE_CLOUD_STORAGE_DISABLED_QV),
    TESSALY_NEWER(XR_ERROR_PASSTHROUGH_COLOR_LUT_BUFFER_SIZE_MISMATCH_VEXA),
    TESSALY_NEWER(XR_ENVIRONMENT_DEPTH_NOT_AVAILABLE_VEXA),
};

// Kept apart from the results because the two enums reuse numbers: 0 is both XR_SUCCESS and
// XR_TYPE_UNKNOWN. In the last five rows number and text are written separately, so the compiler
// cannot catch a mismatch between them.
constexpr EnumName kNewerStructureTypes[] = {
    TESSALY_NEWER(XR_TYPE_SPACES_LOCATE_INFO),
    TESSALY_NEWER(XR_TYPE_SPACE_LOCATIONS),
    TESSALY_NEWER(XR_TYPE_SPACE_VELOCITIES),
    TESSALY_NEWER(XR_TYPE_GRAPHICS_BINDING_METAL_KHR),
    TESSALY_NEWER(XR_TYPE_SWAPCHAIN_IMAGE_METAL_KHR),
    TESSALY_NEWER(XR_TYPE_GRAPHICS_REQUIREMENTS_METAL_KHR),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT),
    TESSALY_NEWER(XR_TYPE_SYSTEM_USER_PRESENCE_PROPERTIES_EXT),
    TESSALY_NEWER(XR_TYPE_COMPOSITION_LAYER_IMAGE_LAYOUT_QV),
    TESSALY_NEWER(XR_TYPE_COMPOSITION_LAYER_ALPHA_BLEND_QV),
    TESSALY_NEWER(XR_TYPE_COMPOSITION_LAYER_DEPTH_TEST_QV),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_COLOR_SPACE_PROPERTIES_QV),
    TESSALY_NEWER(XR_TYPE_HAND_TRACKING_MESH_QV),
    TESSALY_NEWER(XR_TYPE_HAND_TRACKING_SCALE_QV),
    TESSALY_NEWER(XR_TYPE_HAND_TRACKING_AIM_STATE_QV),
    TESSALY_NEWER(XR_TYPE_HAND_TRACKING_CAPSULES_STATE_QV),
    TESSALY_NEWER(XR_TYPE_BODY_TRACKER_CREATE_INFO_QV),
    TESSALY_NEWER(XR_TYPE_BODY_JOINTS_LOCATE_INFO_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_BODY_TRACKING_PROPERTIES_QV),
    TESSALY_NEWER(XR_TYPE_BODY_JOINT_LOCATIONS_QV),
    TESSALY_NEWER(XR_TYPE_BODY_SKELETON_QV),
    TESSALY_NEWER(XR_TYPE_EYE_TRACKER_CREATE_INFO_QV),
    TESSALY_NEWER(XR_TYPE_EYE_GAZES_INFO_QV),
    TESSALY_NEWER(XR_TYPE_EYE_GAZES_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_EYE_TRACKING_PROPERTIES_QV),
    TESSALY_NEWER(XR_TYPE_FACE_EXPRESSION_INFO_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES_QV),
    TESSALY_NEWER(XR_TYPE_FACE_TRACKER_CREATE_INFO_QV),
    TESSALY_NEWER(XR_TYPE_FACE_EXPRESSION_WEIGHTS_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES2_QV),
    TESSALY_NEWER(XR_TYPE_FACE_TRACKER_CREATE_INFO2_QV),
    TESSALY_NEWER(XR_TYPE_FACE_EXPRESSION_INFO2_QV),
    TESSALY_NEWER(XR_TYPE_FACE_EXPRESSION_WEIGHTS2_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES_QV),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_CREATE_INFO_QV),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV),
    TESSALY_NEWER(XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV),
    TESSALY_NEWER(XR_TYPE_GEOMETRY_INSTANCE_CREATE_INFO_QV),
    TESSALY_NEWER(XR_TYPE_GEOMETRY_INSTANCE_TRANSFORM_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES2_QV),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_STYLE_QV),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_COLOR_MAP_MONO_TO_RGBA_QV),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_COLOR_MAP_MONO_TO_MONO_QV),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_BRIGHTNESS_CONTRAST_SATURATION_QV),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_PASSTHROUGH_STATE_CHANGED_QV),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_KEYBOARD_HANDS_INTENSITY_QV),
    TESSALY_NEWER(XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV),
    TESSALY_NEWER(XR_TYPE_RENDER_MODEL_PATH_INFO_QV),
    TESSALY_NEWER(XR_TYPE_RENDER_MODEL_PROPERTIES_QV),
    TESSALY_NEWER(XR_TYPE_RENDER_MODEL_BUFFER_QV),
    TESSALY_NEWER(XR_TYPE_RENDER_MODEL_LOAD_INFO_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_RENDER_MODEL_PROPERTIES_QV),
    TESSALY_NEWER(XR_TYPE_RENDER_MODEL_CAPABILITIES_REQUEST_QV),
    TESSALY_NEWER(XR_TYPE_COMPOSITION_LAYER_SPACE_WARP_INFO_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_QV),
    TESSALY_NEWER(XR_TYPE_HAPTIC_PCM_VIBRATION_QV),
    TESSALY_NEWER(XR_TYPE_DEVICE_PCM_SAMPLE_RATE_STATE_QV),
    TESSALY_NEWER(XR_TYPE_SPACE_USER_CREATE_INFO_QV),
    TESSALY_NEWER(XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_VEXA),
    TESSALY_NEWER(XR_TYPE_SYSTEM_PROPERTIES_BODY_TRACKING_FULL_BODY_VEXA),
    TESSALY_NEWER(XR_TYPE_SYSTEM_PROPERTIES_BODY_TRACKING_FIDELITY_VEXA),
    TESSALY_NEWER(XR_TYPE_BODY_TRACKING_FIDELITY_STATUS_VEXA),
    TESSALY_NEWER(XR_TYPE_BODY_TRACKING_CALIBRATION_STATUS_VEXA),
    TESSALY_NEWER(XR_TYPE_BODY_TRACKING_CALIBRATION_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_SYSTEM_PROPERTIES_BODY_TRACKING_CALIBRATION_VEXA),
    TESSALY_NEWER(XR_TYPE_SYSTEM_VIRTUAL_KEYBOARD_PROPERTIES_VEXA),
    TESSALY_NEWER(XR_TYPE_VIRTUAL_KEYBOARD_CREATE_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_VIRTUAL_KEYBOARD_SPACE_CREATE_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_VIRTUAL_KEYBOARD_LOCATION_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_VIRTUAL_KEYBOARD_MODEL_VISIBILITY_SET_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_VIRTUAL_KEYBOARD_ANIMATION_STATE_VEXA),
    TESSALY_NEWER(XR_TYPE_VIRTUAL_KEYBOARD_MODEL_ANIMATION_STATES_VEXA),
    TESSALY_NEWER(XR_TYPE_VIRTUAL_KEYBOARD_TEXTURE_DATA_VEXA),
    TESSALY_NEWER(XR_TYPE_VIRTUAL_KEYBOARD_INPUT_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_VIRTUAL_KEYBOARD_TEXT_CONTEXT_CHANGE_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_COMMIT_TEXT_VEXA),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_BACKSPACE_VEXA),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_ENTER_VEXA),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_SHOWN_VEXA),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_VIRTUAL_KEYBOARD_HIDDEN_VEXA),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_COLOR_LUT_CREATE_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_COLOR_LUT_UPDATE_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_SYSTEM_PASSTHROUGH_COLOR_LUT_PROPERTIES_VEXA),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_COLOR_MAP_LUT_VEXA),
    TESSALY_NEWER(XR_TYPE_PASSTHROUGH_COLOR_MAP_INTERPOLATED_LUT_VEXA),
    TESSALY_NEWER(XR_TYPE_ENVIRONMENT_DEPTH_PROVIDER_CREATE_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_CREATE_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_ENVIRONMENT_DEPTH_SWAPCHAIN_STATE_VEXA),
    TESSALY_NEWER(XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_ACQUIRE_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VIEW_VEXA),
    TESSALY_NEWER(XR_TYPE_ENVIRONMENT_DEPTH_IMAGE_VEXA),
    TESSALY_NEWER(XR_TYPE_ENVIRONMENT_DEPTH_HAND_REMOVAL_SET_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_SYSTEM_ENVIRONMENT_DEPTH_PROPERTIES_VEXA),
    TESSALY_NEWER(XR_TYPE_DYNAMIC_OBJECT_TRACKER_CREATE_INFO_VEXA),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_TRACKER_CREATE_RESULT_VEXA),
    TESSALY_NEWER(XR_TYPE_EVENT_DATA_DYNAMIC_OBJECT_SET_TRACKED_CLASSES_RESULT_VEXA),
    {1000113004, "XR_TYPE_SYSTEM_SPATIAL_ENTITY_PROPERTIES_QV"},
    {1000113005, "XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV"},
    {1000113006, "XR_TYPE_EVENT_DATA_SPACE_SET_STATUS_COMPLETE_QV"},
    {1000156001, "XR_TYPE_SPACE_QUERY_INFO_QV"},
    {1000156003, "XR_TYPE_SPACE_STORAGE_LOCATION_FILTER_INFO_QV"},
};

#undef TESSALY_NEWER

// The vendors of the header lists as this runtime's extensions name them.
constexpr std::pair<std::string_view, std::string_view> kVendorNames[] = {
    {"_FB", "_QV"},
    {"_META", "_VEXA"},
    {"_OCULUS", "_OMBRIX"},
};

// Maps numbers to names for one enum. The constructor merges the registry list with the newer
// rows, sorts them and leaves one name per number; after that the table does not change, and
// lookups are binary searches. Rows may point into the table's own storage_, so a copy of the
// table would depend on the original staying alive. The tables here are built in place and handed
// out by const reference.
class NameTable {
 public:
  template <std::size_t N>
  NameTable(const std::vector<EnumName>& registry, const EnumName (&newer)[N]) {
    for (const EnumName& entry : registry) {
      // The list passed in may be a temporary: its names are literals, so copying the pointers is
      // enough.
      const char* name = renamed(entry.name);
      // Compares addresses, not text: renamed() returns the pointer it was given when no vendor
      // suffix matched, so equality means the header's spelling was kept.
      entries_.push_back({entry.value, name, name == entry.name});
    }
    // Appended after the registry rows so that, for a number in both lists, the registry row comes
    // first and is the one kept.
    entries_.insert(entries_.end(), std::begin(newer), std::end(newer));
    // The first name of a value wins: aliases come after the name they stand for.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const EnumName& a, const EnumName& b) { return a.value < b.value; });
    // unique() drops only neighbours, so it needs the sort above. Rows {5, A}, {3, B}, {5, C}
    // become {3, B}, {5, A}, {5, C} and finally {3, B}, {5, A}.
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const EnumName& a, const EnumName& b) { return a.value == b.value; }),
                   entries_.end());
  }

  const char* find(std::int64_t value) const {
    const EnumName* entry = lookUp(value);
    return entry != nullptr ? entry->name : nullptr;
  }

  // Stricter than find(): a name whose vendor suffix was changed, or one that came only from the
  // newer list, gives null although the number is known.
  const char* findRegistrySpelling(std::int64_t value) const {
    const EnumName* entry = lookUp(value);
    return entry != nullptr && entry->registrySpelling ? entry->name : nullptr;
  }

 private:
  // Swaps a vendor suffix at the end of the name and leaves a vendor in the middle alone.
  // XR_TYPE_HAND_TRACKING_MESH_FB loses its last 3 characters and gains _QV. A name without a
  // listed suffix comes back as the same pointer, which the constructor relies on.
  const char* renamed(const char* name) {
    const std::string_view view(name);
    for (const auto& [from, to] : kVendorNames) {
      // The size test comes first because the subtraction would wrap around for a name shorter
      // than the suffix, and substr() would then throw.
      if (view.size() > from.size() && view.substr(view.size() - from.size()) == from) {
        storage_.push_back(std::string(view.substr(0, view.size() - from.size())) + std::string(to));
        return storage_.back().c_str();
      }
    }
    return name;
  }

  const EnumName* lookUp(std::int64_t value) const {
    // Finds the first row not below the value. With rows 3 and 5, looking for 4 lands on 5, which
    // the equality test below rejects; looking for 6 lands on end().
    auto it = std::lower_bound(entries_.begin(), entries_.end(), value,
                               [](const EnumName& entry, std::int64_t v) { return entry.value < v; });
    return (it != entries_.end() && it->value == value) ? &*it : nullptr;
  }

  // A deque, because push_back() does not move the strings already in it. In a vector, growth
  // could move them and leave earlier c_str() pointers dangling.
  std::deque<std::string> storage_;
  // Sorted by value with no value twice once the constructor is done; lookUp() depends on it.
  std::vector<EnumName> entries_;
};

// Collects the result codes of the system headers in the order those list them. That order
// matters, since the first name of a number wins.
std::vector<EnumName> registryResults() {
  std::vector<EnumName> list;
// XR_LIST_ENUM_XrResult calls the macro once per name and number, so each becomes a push_back;
// #name makes the text a literal that outlives the list.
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

const NameTable& resultTable() {
  // Built on the first call, and once only even if several threads make that call together. Later
  // calls just return the same table.
  static const NameTable table(registryResults(), kNewerResults);
  return table;
}

const NameTable& structureTypeTable() {
  static const NameTable table(registryStructureTypes(), kNewerStructureTypes);
  return table;
}

}  // namespace

// The argument's enum type selects the table, so a plain integer has to be cast first.
const char* findXrEnumName(XrResult result) { return resultTable().find(result); }

const char* findXrEnumName(XrStructureType type) { return structureTypeTable().find(type); }

const char* findXrRegistryEnumName(XrResult result) { return resultTable().findRegistrySpelling(result); }

const char* findXrRegistryEnumName(XrStructureType type) { return structureTypeTable().findRegistrySpelling(type); }

const char* convertXrEnumToString(XrResult result) {
  const char* name = findXrEnumName(result);
  // The fallback keeps the result non-null, so it can go straight into a %s format. The text
  // belongs to the table or is a literal, and callers must not free it.
  return name != nullptr ? name : "Unknown";
}

const char* convertXrEnumToString(XrStructureType type) {
  const char* name = findXrEnumName(type);
  // checks::typed() puts this text into its error message, where a null would be undefined
  // behaviour for %s.
  return name != nullptr ? name : "Unknown";
}

}  // namespace tessaly
