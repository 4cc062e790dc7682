#pragma once

// The values each enumeration the extension commands take names, and the
// argument check that refuses a value naming none:
//   "%s should be a valid %s, not %d"  -> XR_ERROR_VALIDATION_FAILURE

#include <openxr/openxr.h>
#include <openxr/openxr_reflection.h>
#include <openxr/tessaly_openxr.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "logs/sim_log.h"

namespace tessaly {

template <class E>
struct NamedValues;

#define TESSALY_NAMED_VALUES(Enum, ...)                 \
  template <>                                          \
  struct NamedValues<Enum> {                           \
    static constexpr const char* typeName = #Enum;     \
    static constexpr Enum values[] = {__VA_ARGS__};    \
  };

// Object types: the registry's own list (its MAX_ENUM sentinel, which names
// no object type, is refused by the check below).
#define TESSALY_REGISTRY_VALUE(name, value) name,
TESSALY_NAMED_VALUES(XrObjectType, XR_LIST_ENUM_XrObjectType(TESSALY_REGISTRY_VALUE))
#undef TESSALY_REGISTRY_VALUE
TESSALY_NAMED_VALUES(XrDynamicObjectClassVEXA, XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA)
TESSALY_NAMED_VALUES(XrBodyJointSetQV, XR_BODY_JOINT_SET_DEFAULT_QV, XR_BODY_JOINT_SET_FULL_BODY_VEXA)
TESSALY_NAMED_VALUES(XrBodyTrackingFidelityVEXA, XR_BODY_TRACKING_FIDELITY_LOW_VEXA,
                     XR_BODY_TRACKING_FIDELITY_HIGH_VEXA)
TESSALY_NAMED_VALUES(XrWindingOrderQV, XR_WINDING_ORDER_UNKNOWN_QV, XR_WINDING_ORDER_CW_QV, XR_WINDING_ORDER_CCW_QV)
TESSALY_NAMED_VALUES(XrPassthroughLayerPurposeQV, XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV,
                     XR_PASSTHROUGH_LAYER_PURPOSE_PROJECTED_QV,
                     XR_PASSTHROUGH_LAYER_PURPOSE_TRACKED_KEYBOARD_HANDS_QV,
                     XR_PASSTHROUGH_LAYER_PURPOSE_TRACKED_KEYBOARD_MASKED_HANDS_QV)
TESSALY_NAMED_VALUES(XrSpaceQueryActionQV, XR_SPACE_QUERY_ACTION_LOAD_QV)
TESSALY_NAMED_VALUES(XrSpaceComponentTypeQV, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV,
                     XR_SPACE_COMPONENT_TYPE_STORABLE_QV, XR_SPACE_COMPONENT_TYPE_SHARABLE_QV,
                     XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV, XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV,
                     XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV, XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV,
                     XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV, XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA,
                     XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA)
TESSALY_NAMED_VALUES(XrSpacePersistenceModeQV, XR_SPACE_PERSISTENCE_MODE_INVALID_QV,
                     XR_SPACE_PERSISTENCE_MODE_INDEFINITE_QV)
TESSALY_NAMED_VALUES(XrVirtualKeyboardLocationTypeVEXA, XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_CUSTOM_VEXA,
                     XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_FAR_VEXA, XR_VIRTUAL_KEYBOARD_LOCATION_TYPE_DIRECT_VEXA)
TESSALY_NAMED_VALUES(XrVirtualKeyboardInputSourceVEXA, XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_CONTROLLER_RAY_LEFT_VEXA,
                     XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_CONTROLLER_RAY_RIGHT_VEXA,
                     XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_HAND_RAY_LEFT_VEXA,
                     XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_HAND_RAY_RIGHT_VEXA,
                     XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_CONTROLLER_DIRECT_LEFT_VEXA,
                     XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_CONTROLLER_DIRECT_RIGHT_VEXA,
                     XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_HAND_DIRECT_INDEX_TIP_LEFT_VEXA,
                     XR_VIRTUAL_KEYBOARD_INPUT_SOURCE_HAND_DIRECT_INDEX_TIP_RIGHT_VEXA)

#undef TESSALY_NAMED_VALUES

namespace checks {

// An enumeration argument: one of the values its enumeration names.
template <class E>
XrResult named(E value, const char* parameterName) {
  const auto& values = NamedValues<E>::values;
  // Every enumeration's MAX_ENUM sentinel (0x7FFFFFFF) sizes the type and names no value.
  if (static_cast<std::int64_t>(value) != 0x7FFFFFFF &&
      std::find(std::begin(values), std::end(values), value) != std::end(values)) {
    return XR_SUCCESS;
  }
  SIM_LOG(Error, "%s should be a valid %s, not %d", parameterName, NamedValues<E>::typeName, static_cast<int>(value));
  return XR_ERROR_VALIDATION_FAILURE;
}

}  // namespace checks

}  // namespace tessaly
