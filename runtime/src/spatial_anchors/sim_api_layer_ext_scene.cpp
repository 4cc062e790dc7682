/*
 * Answers an application's questions about an anchor's bounds, labels, room layout and triangle
 * mesh. All queries but the room layout go through readComponent, which checks the space, finds
 * its uuid and copies the component, so outputs are filled from a private copy. Queries of
 * variable size write the count first, stop there when the capacity is 0, and deliver the data
 * when the capacity is large enough. Nothing is remembered between the two calls, so an anchor
 * that has changed meanwhile may need a larger buffer.
 */
#include "spatial_anchors/sim_api_layer_ext_scene.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "logs/sim_log.h"
#include "sim_xr_checks.h"
#include "utils/sim_string_utils.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_spaces.h"

namespace tessaly {

namespace {

// The anchor's component of class T, copied under the registry's lock after
// the space passed the component check.
template <class T>
XrResult readComponent(XrSpace space, std::optional<T>& component) {
  // T::kType ties the class to its component type, so the check and the copy concern the same
  // component. After a failure `component` is left as the caller passed it and must not be
  // dereferenced.
  const XrResult checked = anchor_utils::validateSpaceComponent(space, T::kType);
  if (XR_FAILED(checked)) {
    return checked;
  }
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(space);
  // The copy belongs to the caller and stays valid even if the anchor is destroyed right
  // afterwards.
  component = AnchorService::instance()->copyComponent<T>(uuid);
  // Destroyed between the check and the copy.
  return component ? XR_SUCCESS : XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV;
}

void copyUuid(const AnchorUuid& uuid, XrUuidEXT& out) { std::memcpy(out.data, uuid.data, sizeof(out.data)); }

// The handles of a scene read, checked before anything else. The output is
// checked after the space's component: a component that is not enabled is
// answered as such whatever the output.
XrResult checkHandles(XrSession session, XrSpace space) {
  // The session comes first, so its error is the one returned when both handles are bad.
  SIM_CHECK(checks::handle(session, "session"));
  return checks::handle(space, "space");
}

}  // namespace

XrApiLayerEXTScene::XrApiLayerEXTScene(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::EXTScene) {
  registerXrApiFunction("xrGetSpaceBoundingBox2DQV", &impl_xrGetSpaceBoundingBox2DQV, 2);
  registerXrApiFunction("xrGetSpaceBoundingBox3DQV", &impl_xrGetSpaceBoundingBox3DQV, 2);
  registerXrApiFunction("xrGetSpaceSemanticLabelsQV", &impl_xrGetSpaceSemanticLabelsQV, 2);
  registerXrApiFunction("xrGetSpaceBoundary2DQV", &impl_xrGetSpaceBoundary2DQV, 2);
  registerXrApiFunction("xrGetSpaceRoomLayoutQV", &impl_xrGetSpaceRoomLayoutQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTScene::getSupportedExtensions() {
  return {{XR_QV_SCENE_EXTENSION_NAME, 4}};
}

XrResult XRAPI_CALL XrApiLayerEXTScene::impl_xrGetSpaceBoundingBox2DQV(XrSession session, XrSpace space,
                                                                        XrRect2Df* output) {
  SIM_CHECK(checkHandles(session, space));
  std::optional<Bounded2DComponent> component;
  // The template argument follows from the type of the optional: declaring a Bounded2DComponent
  // selects which component is checked and copied.
  SIM_CHECK(readComponent(space, component));
  SIM_CHECK(checks::notNull(output, "boundingBox2DOutput"));
  *output = component->rect2D;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTScene::impl_xrGetSpaceBoundingBox3DQV(XrSession session, XrSpace space,
                                                                        XrRect3DfQV* output) {
  SIM_CHECK(checkHandles(session, space));
  std::optional<Bounded3DComponent> component;
  SIM_CHECK(readComponent(space, component));
  // The component already holds a value here, since readComponent succeeds only with one; what is
  // left to check is the place to write to.
  SIM_CHECK(checks::notNull(output, "boundingBox3DOutput"));
  *output = component->rect3D;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTScene::impl_xrGetSpaceSemanticLabelsQV(XrSession session, XrSpace space,
                                                                        XrSemanticLabelsQV* output) {
  SIM_CHECK(checkHandles(session, space));
  std::optional<SemanticLabelsComponent> component;
  SIM_CHECK(readComponent(space, component));
  SIM_CHECK(checks::typed(output, XR_TYPE_SEMANTIC_LABELS_QV, "semanticLabelsOutput"));
  // A string under OpenXR's two-call rule: the count includes the terminating NUL.
  const std::string joined = utils::join(component->labels, ",");
  // For example, "TABLE,LAMP" has 10 characters and needs 11; an empty string still needs 1.
  const auto required = static_cast<uint32_t>(joined.size() + 1);
  // Written before the capacity is looked at, so both the size query and the
  // XR_ERROR_SIZE_INSUFFICIENT answer tell the caller how much room is needed.
  output->bufferCountOutput = required;
  if (output->bufferCapacityInput == 0) {
    return XR_SUCCESS;
  }
  // The text is not cut to fit: with 11 bytes required, a capacity of 10 leaves the buffer
  // untouched.
  if (output->bufferCapacityInput < required) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (output->buffer == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // c_str() is followed by a NUL, so copying `required` bytes brings the terminator along.
  std::memcpy(output->buffer, joined.c_str(), required);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTScene::impl_xrGetSpaceBoundary2DQV(XrSession session, XrSpace space,
                                                                     XrBoundary2DQV* output) {
  SIM_CHECK(checkHandles(session, space));
  std::optional<Bounded2DComponent> component;
  SIM_CHECK(readComponent(space, component));
  SIM_CHECK(checks::typed(output, XR_TYPE_BOUNDARY_2D_QV, "boundary2DOutput"));
  // A rectangle has four corners whatever its size, so the count does not depend on the component.
  output->vertexCountOutput = 4;
  if (output->vertexCapacityInput == 0) {
    return XR_SUCCESS;
  }
  // Capacities 1 to 3 are refused; a partial outline is not written.
  if (output->vertexCapacityInput < 4) {
    SIM_LOG(Warning, "impl_xrGetSpaceBoundary2DQV XR_ERROR_SIZE_INSUFFICIENT.");
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (output->vertices == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The rectangle centred on the anchor's origin; its offset is not applied.
  const float w = component->rect2D.extent.width / 2.0f;
  const float h = component->rect2D.extent.height / 2.0f;
  // Runs counter-clockwise from the upper left corner, with x to the right and y up. An extent of
  // 4 by 2 gives w = 2 and h = 1, hence (-2, 1), (-2, -1), (2, -1), (2, 1); the first corner is
  // not repeated to close the outline.
  output->vertices[0] = {-w, h};
  output->vertices[1] = {-w, -h};
  output->vertices[2] = {w, -h};
  output->vertices[3] = {w, h};
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerEXTScene::impl_xrGetSpaceRoomLayoutQV(XrSession session, XrSpace space,
                                                                     XrRoomLayoutQV* output) {
  SIM_CHECK(checkHandles(session, space));
  SIM_CHECK(checks::typed(output, XR_TYPE_ROOM_LAYOUT_QV, "roomLayoutOutput"));
  // The room layout is read whatever its status.
  const AnchorUuid uuid = AnchorSpacesService::instance()->getUUIDFromSpace(space);
  // Copied without readComponent, so a layout that is disabled or pending is returned too. An
  // empty copy gives XR_ERROR_VALIDATION_FAILURE here, not the component code of the other
  // queries.
  const auto component = AnchorService::instance()->copyComponent<RoomLayoutComponent>(uuid);
  if (output == nullptr || !component) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const auto walls = static_cast<uint32_t>(component->walls.size());
  output->wallUuidCountOutput = walls;
  // The size query ends before the floor and ceiling are written. With four walls the first call
  // reports 4, and a second call with room for 4 receives floor, ceiling and walls together.
  if (output->wallUuidCapacityInput == 0) {
    return XR_SUCCESS;
  }
  if (output->wallUuidCapacityInput < walls) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  // A null array is accepted when there are no walls, because the loop below then writes nothing.
  if (output->wallUuids == nullptr && walls > 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  copyUuid(component->floor, output->floorUuid);
  copyUuid(component->ceiling, output->ceilingUuid);
  // Bounded by the number of walls, not the capacity, so surplus elements of the caller's array
  // keep their values.
  for (uint32_t i = 0; i < walls; ++i) {
    copyUuid(component->walls[i], output->wallUuids[i]);
  }
  return XR_SUCCESS;
}

XrApiLayerEXTSpatialEntityMesh::XrApiLayerEXTSpatialEntityMesh(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTSpatialEntityMesh) {
  registerXrApiFunction("xrGetSpaceTriangleMeshVEXA", &impl_xrGetSpaceTriangleMeshVEXA, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTSpatialEntityMesh::getSupportedExtensions() {
  return {{XR_VEXA_SPATIAL_ENTITY_MESH_EXTENSION_NAME, 1}};
}

XrResult XRAPI_CALL XrApiLayerEXTSpatialEntityMesh::impl_xrGetSpaceTriangleMeshVEXA(
    XrSpace space, const XrSpaceTriangleMeshGetInfoVEXA* getInfo, XrSpaceTriangleMeshVEXA* output) {
  SIM_CHECK(checks::handle(space, "space"));
  std::optional<TriangleMeshComponent> component;
  // As in the other queries, the state of the component is reported before a bad getInfo or output
  // is.
  SIM_CHECK(readComponent(space, component));
  SIM_CHECK(checks::typed(getInfo, XR_TYPE_SPACE_TRIANGLE_MESH_GET_INFO_VEXA, "getInfo"));
  SIM_CHECK(checks::typed(output, XR_TYPE_SPACE_TRIANGLE_MESH_VEXA, "triangleMeshOutput"));
  const auto vertices = static_cast<uint32_t>(component->vertices.size());
  const auto indices = static_cast<uint32_t>(component->indices.size());
  // Both counts are set ahead of the checks, so a refused call still tells the caller the size of
  // each array.
  output->vertexCountOutput = vertices;
  output->indexCountOutput = indices;
  // Each array follows the two-call rule on its own: capacity 0 asks for the
  // count, a smaller non-zero capacity is refused before anything is written.
  const bool writeVertices = output->vertexCapacityInput != 0;
  const bool writeIndices = output->indexCapacityInput != 0;
  // With 100 vertices and 300 indices, capacities 100 and 200 are refused as a whole, while 100
  // and 0 deliver the vertices and just the index count.
  if ((writeVertices && output->vertexCapacityInput < vertices) ||
      (writeIndices && output->indexCapacityInput < indices)) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  // A null array passes if it was not asked for or has no elements to receive. Both arrays are
  // tested before either is copied, so a failing call leaves no half-written mesh.
  if ((writeVertices && output->vertices == nullptr && vertices > 0) ||
      (writeIndices && output->indices == nullptr && indices > 0)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (writeVertices) {
    // Copies the component's own number of vertices, which the capacity check above has shown to
    // fit.
    std::copy(component->vertices.begin(), component->vertices.end(), output->vertices);
  }
  if (writeIndices) {
    std::copy(component->indices.begin(), component->indices.end(), output->indices);
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
