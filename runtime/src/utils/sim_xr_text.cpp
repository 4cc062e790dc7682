/*
 * Turns OpenXR layer types and space handles into short texts for the tool windows. Layer types
 * are mapped by value alone, while a space is first looked up in the object registry, because its
 * kind is stored in the data behind the handle.
 */
#include "utils/sim_xr_text.h"

#include <openxr/tessaly_openxr.h>

#include "sim_format_string.h"
#include "sim_handle_manager.h"
#include "sim_space_data.h"
#include "sim_xr_enum_names.h"

namespace tessaly {

const char* xrLayerTypeToString(XrStructureType type) {
  // Switching on a plain integer lets the labels include constants that are not enumerators of
  // XrStructureType.
  switch (static_cast<std::int64_t>(type)) {
    case XR_TYPE_COMPOSITION_LAYER_PROJECTION:
      return "Projection";
    case XR_TYPE_COMPOSITION_LAYER_QUAD:
      return "Quad";
    case XR_TYPE_COMPOSITION_LAYER_CUBE_KHR:
      return "Cube (KHR)";
    case XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR:
      return "Cylinder (KHR)";
    case XR_TYPE_COMPOSITION_LAYER_EQUIRECT_KHR:
      return "Equirect (KHR)";
    case XR_TYPE_COMPOSITION_LAYER_EQUIRECT2_KHR:
      return "Equirect2 (KHR)";
    case XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV:
      return "Passthrough (QV)";
    default:
      return convertXrEnumToString(type);
  }
}

std::string xrSpaceToString(XrSpace space) {
  if (space == XR_NULL_HANDLE) {
    return "<null>";
  }
  auto data = ObjectRegistry::getInstance()->getPtr(space);
  // A handle that is not null but has no registered data gets its own text, so the two cases can
  // be told apart on screen.
  if (!data) {
    return "<no_space_data>";
  }
  if (data->spaceKind() == XrSpaceData::SpaceKind::ReferenceSpace) {
    switch (static_cast<std::int64_t>(data->referenceSpaceType())) {
      case XR_REFERENCE_SPACE_TYPE_VIEW:
        return "View";
      case XR_REFERENCE_SPACE_TYPE_LOCAL:
        return "Local";
      case XR_REFERENCE_SPACE_TYPE_STAGE:
        return "Stage";
      case XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT:
        return "Unbounded (MSFT)";
      case XR_REFERENCE_SPACE_TYPE_COMBINED_EYE_VARJO:
        return "CombinedEye (Varjo)";
      // These known types are still shown as unknown, but with their constant's name; other values
      // end as "Unknown Reference Space (Unknown)".
      case XR_REFERENCE_SPACE_TYPE_LOCALIZATION_MAP_ML:
        return formatString("Unknown Reference Space (%s)", "XR_REFERENCE_SPACE_TYPE_LOCALIZATION_MAP_ML");
      case XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR:
        return formatString("Unknown Reference Space (%s)", "XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR");
      case XR_REFERENCE_SPACE_TYPE_MAX_ENUM:
        return formatString("Unknown Reference Space (%s)", "XR_REFERENCE_SPACE_TYPE_MAX_ENUM");
      default:
        return formatString("Unknown Reference Space (%s)", "Unknown");
    }
  }
  // The handle is narrowed to unsigned, so where that has 32 bits only the low half of a 64-bit
  // handle is shown.
  return formatString("%s#%u", "XrSpaceData", static_cast<unsigned>(handleValue(space)));
}

}  // namespace tessaly
