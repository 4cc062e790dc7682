#pragma once

// XR_QV_scene and XR_VEXA_spatial_entity_mesh: read-only views of an anchor's
// scene components (bounding boxes, semantic labels, a 2D boundary, the room
// layout) and of its triangle mesh. The components come from the anchor
// registry; both layers keep no state and are always active.

#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerEXTScene : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTScene(XrApiStack* stack);
  ~XrApiLayerEXTScene() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSpaceBoundingBox2DQV(XrSession session, XrSpace space, XrRect2Df* output);
  static XrResult XRAPI_CALL impl_xrGetSpaceBoundingBox3DQV(XrSession session, XrSpace space, XrRect3DfQV* output);
  static XrResult XRAPI_CALL impl_xrGetSpaceSemanticLabelsQV(XrSession session, XrSpace space,
                                                             XrSemanticLabelsQV* output);
  static XrResult XRAPI_CALL impl_xrGetSpaceBoundary2DQV(XrSession session, XrSpace space, XrBoundary2DQV* output);
  static XrResult XRAPI_CALL impl_xrGetSpaceRoomLayoutQV(XrSession session, XrSpace space, XrRoomLayoutQV* output);
};

class XrApiLayerEXTSpatialEntityMesh : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTSpatialEntityMesh(XrApiStack* stack);
  ~XrApiLayerEXTSpatialEntityMesh() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetSpaceTriangleMeshVEXA(XrSpace space, const XrSpaceTriangleMeshGetInfoVEXA* getInfo,
                                                             XrSpaceTriangleMeshVEXA* output);
};

}  // namespace tessaly
