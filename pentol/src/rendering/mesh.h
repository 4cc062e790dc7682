#pragma once

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pentol/src/common/triangle_mesh.h"
#include "pentol/src/rendering/loader.h"
#include "pentol/src/rhi/rhi.h"

namespace vexa::pentol::gfx {

// Triangles on the GPU: device-local index and interleaved vertex buffers
// with the vertex layout and index width to draw them with.
class Mesh {
 public:
  virtual ~Mesh() = default;

  std::shared_ptr<rhi::Buffer> indexBuffer;
  std::shared_ptr<rhi::Buffer> vertexBuffer;
  std::uint64_t firstIndex = 0;
  std::uint64_t indexCount = 0;
  std::uint64_t triangleCount = 0;
  XrVector3f extent{0, 0, 0};
  rhi::IndexType indexType = rhi::IndexType::Uint16;
  rhi::VertexInputState vertexInput;
};

// A host-mapped buffer of `vertexCount` interleaved vertices: the present
// arrays (null means absent) packed as position, normal, colour, texture
// coordinate. Fills `layout`'s binding 0 and attributes. Empty on failure.
std::shared_ptr<rhi::Buffer> createStagingVertexBuffer(rhi::Rhi& rhi, std::uint64_t vertexCount,
                                                       const XrVector3f* positions,
                                                       const XrVector3f* normals,
                                                       const XrVector4f* colors,
                                                       const XrVector2f* texCoords,
                                                       rhi::VertexInputState& layout);

// A host-mapped buffer of the indices at `indexSize` bytes (1, 2 or 4) each,
// truncated to that width. Empty on failure.
std::shared_ptr<rhi::Buffer> createStagingIndexBuffer(rhi::Rhi& rhi, std::uint64_t indexCount,
                                                      std::uint32_t indexSize,
                                                      const std::int64_t* indices);

// Uploads vertices and indices into device buffers (the narrowest index
// width the vertex count allows) and makes the mesh. The result carries the
// upload's sync point; it is empty on failure.
Loader<Mesh>::Result createMesh(rhi::Rhi& rhi, geometry::TriangleMesh::Primitive primitive,
                                std::uint64_t triangleCount, std::uint64_t indexCount,
                                const std::int64_t* indices, std::uint64_t vertexCount,
                                const XrVector3f* positions, const XrVector3f* normals,
                                const XrVector4f* colors, const XrVector2f* texCoords,
                                const XrVector3f& boundsMin, const XrVector3f& boundsMax,
                                const std::string& name);

// The process-wide full-screen triangle, made on the loader queue on first
// use and kept until program exit; empty when it could not be made (a later
// call tries again). Not called from a task of the loader queue.
std::shared_ptr<Mesh> loadFullscreenMesh(const std::shared_ptr<rhi::Rhi>& rhi);

}  // namespace vexa::pentol::gfx
