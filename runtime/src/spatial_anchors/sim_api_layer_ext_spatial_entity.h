#pragma once

// XR_QV_spatial_entity and XR_QV_spatial_entity_container: anchors created at
// a pose, the status of their components, their supported component types,
// their uuids and the uuids a container anchor holds. Anchors live in the
// anchor service's registry and are reached through anchor spaces. Always
// active.

#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerEXTSpatialEntity : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTSpatialEntity(XrApiStack* stack);
  ~XrApiLayerEXTSpatialEntity() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrCreateSpatialAnchorQV(XrSession session, const XrSpatialAnchorCreateInfoQV* info,
                                                          XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrSetSpaceComponentStatusQV(XrSpace space, const XrSpaceComponentStatusSetInfoQV* info,
                                                              XrAsyncRequestIdQV* requestId);
  static XrResult XRAPI_CALL impl_xrGetSpaceComponentStatusQV(XrSpace space, XrSpaceComponentTypeQV componentType,
                                                              XrSpaceComponentStatusQV* status);
  static XrResult XRAPI_CALL impl_xrEnumerateSpaceSupportedComponentsQV(XrSpace space, uint32_t capacity,
                                                                        uint32_t* count,
                                                                        XrSpaceComponentTypeQV* componentTypes);
  static XrResult XRAPI_CALL impl_xrGetSpaceUuidQV(XrSpace space, XrUuidEXT* uuid);
  static XrResult XRAPI_CALL impl_xrGetSpaceContainerQV(XrSession session, XrSpace space,
                                                        XrSpaceContainerQV* container);
};

}  // namespace tessaly
