/*
 * Declares the layer for application-supplied triangle meshes as a set of static OpenXR entry
 * points. Apart from creation, which takes a session, they all work on a mesh handle.
 */
#pragma once

// XR_QV_triangle_mesh: triangle meshes an application hands the runtime,
// fixed at creation or rewritten through update brackets, for the geometry
// instances of projected passthrough layers.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"

namespace tessaly {

// Declares no data members; everything that lasts between calls belongs to the mesh behind the
// handle.
class XrApiLayerQVTriangleMesh : public XrApiLayerBase {
 public:
  explicit XrApiLayerQVTriangleMesh(XrApiStack* stack);
  ~XrApiLayerQVTriangleMesh() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  // The flags in createInfo choose between the two kinds: a mutable mesh must come with null
  // buffers, an immutable one with both.
  static XrResult XRAPI_CALL impl_xrCreateTriangleMeshQV(XrSession session, const XrTriangleMeshCreateInfoQV* createInfo,
                                                         XrTriangleMeshQV* outTriangleMesh);
  static XrResult XRAPI_CALL impl_xrDestroyTriangleMeshQV(XrTriangleMeshQV mesh);
  static XrResult XRAPI_CALL impl_xrTriangleMeshGetVertexBufferQV(XrTriangleMeshQV mesh, XrVector3f** outVertexBuffer);
  static XrResult XRAPI_CALL impl_xrTriangleMeshGetIndexBufferQV(XrTriangleMeshQV mesh, uint32_t** outIndexBuffer);
  // Begin and end form a pair, with the buffers written in between. The counts are given at the
  // end, once the application knows what it wrote.
  static XrResult XRAPI_CALL impl_xrTriangleMeshBeginUpdateQV(XrTriangleMeshQV mesh);
  static XrResult XRAPI_CALL impl_xrTriangleMeshEndUpdateQV(XrTriangleMeshQV mesh, uint32_t vertexCount,
                                                            uint32_t triangleCount);
  // The lighter pair for moving vertices: the count goes out at the start and none comes back at
  // the end.
  static XrResult XRAPI_CALL impl_xrTriangleMeshBeginVertexBufferUpdateQV(XrTriangleMeshQV mesh,
                                                                          uint32_t* outVertexCount);
  static XrResult XRAPI_CALL impl_xrTriangleMeshEndVertexBufferUpdateQV(XrTriangleMeshQV mesh);
};

}  // namespace tessaly
