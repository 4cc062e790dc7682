/*
 * Checks the triangle-mesh calls and passes them on to the mesh records and PassthroughService. A
 * mesh is either immutable, with its buffers given at creation, or mutable, created empty-handed
 * and filled later. For a mutable mesh the application fetches the buffer pointers, opens an
 * update, writes, and closes it with the new counts; a shorter bracket rewrites vertices alone.
 * The calls that fetch or update buffers refuse immutable meshes through one shared helper. Update
 * state and geometry are kept in the record, not here.
 */
#include "passthrough/sim_api_layer_qv_triangle_mesh.h"

#include "logs/sim_log.h"
#include "passthrough/sim_passthrough_manager.h"
#include "passthrough/sim_triangle_mesh.h"
#include "sim_api_stack.h"
#include "sim_session_data.h"
#include "sim_xr_checks.h"
#include "sim_xr_enum_values.h"

namespace tessaly {

namespace {

// Names this layer to its base class. The functions below forward nothing to a lower layer, so
// this is its only use.
constexpr XrApiLayerType kSlot = XrApiLayerType::QVTriangleMesh;

// Logs the refusal and returns the error in one step, so every command that needs a mutable mesh
// answers alike. The command name is passed in because the log line would otherwise not tell which
// call was refused.
XrResult immutableRefusal(const char* command, XrTriangleMeshQV mesh) {
  SIM_LOG(Error, "%s requires mutable mesh, handle %p is immutable", command, static_cast<void*>(mesh));
  return XR_ERROR_VALIDATION_FAILURE;
}

}  // namespace

// All eight functions belong to the extension and are registered with the same value, 2; no core
// call is wrapped.
XrApiLayerQVTriangleMesh::XrApiLayerQVTriangleMesh(XrApiStack* stack) : XrApiLayerBase(stack, kSlot) {
  registerXrApiFunction("xrCreateTriangleMeshQV", &impl_xrCreateTriangleMeshQV, 2);
  registerXrApiFunction("xrDestroyTriangleMeshQV", &impl_xrDestroyTriangleMeshQV, 2);
  registerXrApiFunction("xrTriangleMeshGetVertexBufferQV", &impl_xrTriangleMeshGetVertexBufferQV, 2);
  registerXrApiFunction("xrTriangleMeshGetIndexBufferQV", &impl_xrTriangleMeshGetIndexBufferQV, 2);
  registerXrApiFunction("xrTriangleMeshBeginUpdateQV", &impl_xrTriangleMeshBeginUpdateQV, 2);
  registerXrApiFunction("xrTriangleMeshEndUpdateQV", &impl_xrTriangleMeshEndUpdateQV, 2);
  registerXrApiFunction("xrTriangleMeshBeginVertexBufferUpdateQV", &impl_xrTriangleMeshBeginVertexBufferUpdateQV, 2);
  registerXrApiFunction("xrTriangleMeshEndVertexBufferUpdateQV", &impl_xrTriangleMeshEndVertexBufferUpdateQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerQVTriangleMesh::getSupportedExtensions() {
  return {{"XR_QV_triangle_mesh", 2}};
}

XrResult XRAPI_CALL XrApiLayerQVTriangleMesh::impl_xrCreateTriangleMeshQV(XrSession session,
                                                                          const XrTriangleMeshCreateInfoQV* createInfo,
                                                                          XrTriangleMeshQV* outTriangleMesh) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_TRIANGLE_MESH_CREATE_INFO_QV, "createInfo"));
  SIM_CHECK(checks::named(createInfo->windingOrder, "createInfo->windingOrder"));
  SIM_CHECK(checks::notNull(outTriangleMesh, "outTriangleMesh"));
  // This bit alone decides which kind of mesh is made, and the two tests below hold the buffer
  // pointers to that choice.
  const bool mutableMesh = (createInfo->flags & XR_TRIANGLE_MESH_MUTABLE_BIT_QV) != 0;
  // Either pointer is enough to refuse a mutable mesh, because its contents come through updates.
  // A vertex buffer with a null index buffer thus fails whichever kind is requested: here for a
  // mutable mesh, below for an immutable one.
  if (mutableMesh && (createInfo->vertexBuffer != nullptr || createInfo->indexBuffer != nullptr)) {
    SIM_LOG(Error, "mutable mesh requested, but either vertexBuffer or indexBuffer parameter is not nullptr");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // An immutable mesh has no later chance to receive data, so both buffers must be present now.
  if (!mutableMesh && (createInfo->vertexBuffer == nullptr || createInfo->indexBuffer == nullptr)) {
    SIM_LOG(Error, "immutable mesh requested, but nullptr passed for vertexBuffer or indexBuffer parameter");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto sessionData = ObjectRegistry::getInstance()->getPtr(session);
  if (!sessionData) {
    SIM_LOG(Error, "Session is invalid");
    return XR_ERROR_HANDLE_INVALID;
  }
  return PassthroughService::instance()->createTriangleMesh(sessionData, createInfo, outTriangleMesh);
}

XrResult XRAPI_CALL XrApiLayerQVTriangleMesh::impl_xrDestroyTriangleMeshQV(XrTriangleMeshQV mesh) {
  SIM_CHECK(checks::handle(mesh, "mesh"));
  auto record = ObjectRegistry::getInstance()->getPtr(mesh);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  return PassthroughService::instance()->destroyMesh(record);
}

// Hands the application the pointer through which it writes vertices. Whether an update is open is
// not examined here; beginUpdate and endUpdate on the record deal with that.
XrResult XRAPI_CALL XrApiLayerQVTriangleMesh::impl_xrTriangleMeshGetVertexBufferQV(XrTriangleMeshQV mesh,
                                                                                   XrVector3f** outVertexBuffer) {
  SIM_CHECK(checks::handle(mesh, "mesh"));
  SIM_CHECK(checks::notNull(outVertexBuffer, "outVertexBuffer"));
  auto record = ObjectRegistry::getInstance()->getPtr(mesh);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // The record knows the mesh's kind, so this can be asked only after the lookup. The output
  // pointer is left unwritten on refusal.
  if (record->IsImmutable()) {
    return immutableRefusal("xrTriangleMeshGetVertexBufferQV", mesh);
  }
  *outVertexBuffer = record->vertexData();
  return XR_SUCCESS;
}

// Index counterpart of the vertex buffer call, with the same checks in the same order.
XrResult XRAPI_CALL XrApiLayerQVTriangleMesh::impl_xrTriangleMeshGetIndexBufferQV(XrTriangleMeshQV mesh,
                                                                                  uint32_t** outIndexBuffer) {
  SIM_CHECK(checks::handle(mesh, "mesh"));
  SIM_CHECK(checks::notNull(outIndexBuffer, "outIndexBuffer"));
  auto record = ObjectRegistry::getInstance()->getPtr(mesh);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (record->IsImmutable()) {
    return immutableRefusal("xrTriangleMeshGetIndexBufferQV", mesh);
  }
  *outIndexBuffer = record->indexData();
  return XR_SUCCESS;
}

// Opens a full update, in which both vertices and indices may change; xrTriangleMeshEndUpdateQV
// closes it with the new counts.
XrResult XRAPI_CALL XrApiLayerQVTriangleMesh::impl_xrTriangleMeshBeginUpdateQV(XrTriangleMeshQV mesh) {
  SIM_CHECK(checks::handle(mesh, "mesh"));
  auto record = ObjectRegistry::getInstance()->getPtr(mesh);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (record->IsImmutable()) {
    return immutableRefusal("xrTriangleMeshBeginUpdateQV", mesh);
  }
  return record->beginUpdate();
}

// Closes a full update. A quad, for example, ends with 4 vertices and 2 triangles, which is 6
// indices, since the second count is in triangles and not in indices.
XrResult XRAPI_CALL XrApiLayerQVTriangleMesh::impl_xrTriangleMeshEndUpdateQV(XrTriangleMeshQV mesh,
                                                                             uint32_t vertexCount,
                                                                             uint32_t triangleCount) {
  SIM_CHECK(checks::handle(mesh, "mesh"));
  // Tested before the lookup, so a zero count gives a validation failure even when the handle has
  // no record. Counts of 4 and 0 are refused like 0 and 2. Upper limits are not tested here but
  // left to the record.
  if (vertexCount == 0 || triangleCount == 0) {
    SIM_LOG(Error, "vertexCount and triangleCount must not be zero, cannot update mesh");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto record = ObjectRegistry::getInstance()->getPtr(mesh);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (record->IsImmutable()) {
    return immutableRefusal("xrTriangleMeshEndUpdateQV", mesh);
  }
  return record->endUpdate(vertexCount, triangleCount);
}

// Opens an update of the vertices alone. The count it returns tells the application how many
// vertices the mesh has, as the matching end call takes no counts.
XrResult XRAPI_CALL XrApiLayerQVTriangleMesh::impl_xrTriangleMeshBeginVertexBufferUpdateQV(XrTriangleMeshQV mesh,
                                                                                           uint32_t* outVertexCount) {
  SIM_CHECK(checks::handle(mesh, "mesh"));
  if (outVertexCount == nullptr) {
    SIM_LOG(Error, "nullptr passed for outVertexCount parameter");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto record = ObjectRegistry::getInstance()->getPtr(mesh);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (record->IsImmutable()) {
    return immutableRefusal("xrTriangleMeshBeginVertexBufferUpdateQV", mesh);
  }
  const XrResult result = record->beginVertexUpdate();
  // The count is written only when the bracket has opened; after a failure the caller's variable
  // keeps its old value.
  if (XR_SUCCEEDED(result)) {
    *outVertexCount = static_cast<uint32_t>(record->vertexCount());
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerQVTriangleMesh::impl_xrTriangleMeshEndVertexBufferUpdateQV(XrTriangleMeshQV mesh) {
  SIM_CHECK(checks::handle(mesh, "mesh"));
  auto record = ObjectRegistry::getInstance()->getPtr(mesh);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (record->IsImmutable()) {
    return immutableRefusal("xrTriangleMeshEndVertexBufferUpdateQV", mesh);
  }
  // With no vertices there is nothing a vertex update could have rewritten. The argument itself is
  // valid, so the answer is an unexpected state and not a validation failure.
  if (record->vertexCount() == 0) {
    return XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV;
  }
  return record->endVertexUpdate();
}

}  // namespace tessaly
