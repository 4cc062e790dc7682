/*
 * Builds indexed triangle meshes in GPU buffers from separate attribute arrays. createMesh picks
 * the narrowest index width, has the two staging functions pack indices and interleaved vertices
 * into host-mapped buffers, then records copies into buffers for drawing. The vertex layout is
 * filled in while the vertices are packed, and createMesh completes it with the topology.
 * loadFullscreenMesh runs createMesh on the loader queue for one fixed triangle, waits for it, and
 * shares the result between callers on the same device through a list guarded by a mutex.
 */
#include "pentol/src/rendering/mesh.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <cstdio>
#include <cstring>
#include <utility>

#include "pentol/src/common/task_queue.h"

namespace vexa::pentol::gfx {

namespace {

constexpr std::uint64_t kWholeBuffer = rhi::Buffer::Region::kEnd;

rhi::Buffer::Usage hostMapped() {
  rhi::Buffer::Usage usage;
  usage.hostAccess = true;
  return usage;
}

}  // namespace

// Interleaves the given arrays into one binding and describes the outcome in layout. A null array
// is left out, while a non-null one must hold vertexCount elements. On failure it returns null,
// possibly with layout already changed, so the layout is usable only together with a returned
// buffer.
std::shared_ptr<rhi::Buffer> createStagingVertexBuffer(rhi::Rhi& rhi, std::uint64_t vertexCount,
                                                       const XrVector3f* positions,
                                                       const XrVector3f* normals,
                                                       const XrVector4f* colors,
                                                       const XrVector2f* texCoords,
                                                       rhi::VertexInputState& layout) {
  if (vertexCount == 0) {
    std::printf("ERROR: Failed to create staging vertex buffer: vertex count is zero\n");
    return nullptr;
  }
  struct Source {
    const void* data;
    std::uint32_t size;
    rhi::ImageFormat format;
  };
  // The order here fixes both the attribute numbers and the order of the bytes within a vertex.
  // Sizes must match the formats beside them.
  const Source sources[] = {
      {positions, 12, rhi::ImageFormat::R32G32B32_SFLOAT},
      {normals, 12, rhi::ImageFormat::R32G32B32_SFLOAT},
      {colors, 16, rhi::ImageFormat::R32G32B32A32_SFLOAT},
      {texCoords, 8, rhi::ImageFormat::R32G32_SFLOAT},
  };
  struct Present {
    const unsigned char* data;
    std::uint32_t size;
    std::uint32_t offset;
  };
  Present present[4];
  std::uint32_t count = 0;
  std::uint32_t stride = 0;
  for (const Source& source : sources) {
    if (source.data == nullptr) {
      continue;
    }
    // The stride so far is this attribute's offset. Numbers are handed out without gaps: positions
    // and texCoords alone become attributes 0 and 1 at offsets 0 and 12, with a final stride of
    // 20. Shaders therefore see texCoords at 1 here, but at 3 when all four arrays are given.
    layout.attributes[count] = {count, 0, source.format, stride};
    present[count] = {static_cast<const unsigned char*>(source.data), source.size, stride};
    stride += source.size;
    ++count;
  }
  layout.attributeCount = count;
  // Reached when all four arrays are null. Vertices of no bytes would ask for an empty buffer.
  if (stride == 0) {
    std::printf("ERROR: Failed to create staging vertex buffer: vertex size is zero\n");
    return nullptr;
  }
  layout.bindingCount = 1;
  layout.bindings[0] = {0, stride, 0};

  auto buffer = rhi.createBuffer(vertexCount * stride, hostMapped());
  if (!buffer) {
    return nullptr;
  }
  buffer->setDebugName("Gfx_stagingVertexBuffer");
  auto mapping = buffer->map({0, kWholeBuffer});
  if (!mapping) {
    return nullptr;
  }
  auto* out = static_cast<unsigned char*>(mapping->address);
  for (std::uint64_t v = 0; v < vertexCount; ++v) {
    unsigned char* vertex = out + v * stride;
    for (std::uint32_t a = 0; a < count; ++a) {
      // The source advances by the attribute's own size, the target by the full stride. With
      // positions and texCoords, vertex 2 takes its texCoords from byte 16 of their array and puts
      // them at 2 * 20 + 12 = 52.
      std::memcpy(vertex + present[a].offset, present[a].data + v * present[a].size,
                  present[a].size);
    }
  }
  mapping->flush({0, kWholeBuffer});
  return buffer;
}

// Narrows 64-bit indices to the chosen width. createMesh passes a width of 1, 2 or 4 bytes. The
// values are not checked against the vertex count.
std::shared_ptr<rhi::Buffer> createStagingIndexBuffer(rhi::Rhi& rhi, std::uint64_t indexCount,
                                                      std::uint32_t indexSize,
                                                      const std::int64_t* indices) {
  if (indexCount == 0) {
    std::printf("ERROR: Failed to create staging index buffer: index count is zero\n");
    return nullptr;
  }
  if (indexSize == 0) {
    std::printf("ERROR: Failed to create staging index buffer: index size is zero\n");
    return nullptr;
  }
  auto buffer = rhi.createBuffer(indexCount * indexSize, hostMapped());
  if (!buffer) {
    return nullptr;
  }
  buffer->setDebugName("Gfx_stagingIndexBuffer");
  auto mapping = buffer->map({0, kWholeBuffer});
  if (!mapping) {
    return nullptr;
  }
  auto* out = static_cast<unsigned char*>(mapping->address);
  for (std::uint64_t i = 0; i < indexCount; ++i) {
    // Kept to the low bits: the caller chose a width that holds every index.
    const auto value = static_cast<std::uint64_t>(indices[i]);
    // Narrowing keeps the restart marker intact: an index of -1 becomes 0xFF, 0xFFFF or
    // 0xFFFFFFFF, the cut value of its width. The wider cases use memcpy because out is a byte
    // pointer.
    if (indexSize == 1) {
      out[i] = static_cast<std::uint8_t>(value);
    } else if (indexSize == 2) {
      const auto narrow = static_cast<std::uint16_t>(value);
      std::memcpy(out + 2 * i, &narrow, 2);
    } else {
      const auto narrow = static_cast<std::uint32_t>(value);
      std::memcpy(out + std::uint64_t{indexSize} * i, &narrow, 4);
    }
  }
  mapping->flush({0, kWholeBuffer});
  return buffer;
}

// Returns an empty Result when a buffer or the recorder cannot be had. On success the mesh comes
// back with the sync point of its upload, which must be waited for before the buffers' contents
// can be relied on. triangleCount and the bounds are taken as given, without checking them against
// the vertices.
Loader<Mesh>::Result createMesh(rhi::Rhi& rhi, geometry::TriangleMesh::Primitive primitive,
                                std::uint64_t triangleCount, std::uint64_t indexCount,
                                const std::int64_t* indices, std::uint64_t vertexCount,
                                const XrVector3f* positions, const XrVector3f* normals,
                                const XrVector4f* colors, const XrVector2f* texCoords,
                                const XrVector3f& boundsMin, const XrVector3f& boundsMax,
                                const std::string& name) {
  using Primitive = geometry::TriangleMesh::Primitive;
  const bool restart = primitive == Primitive::TriangleStripRestart;
  // With restart the all-ones value of a width is the cut, not a vertex.
  const std::uint64_t limit8 = restart ? 255 : 256;
  const std::uint64_t limit16 = restart ? 65535 : 65536;
  std::uint32_t indexSize = 4;
  // One-byte indices also need support from the device. Without it, even a 3-vertex mesh gets
  // two-byte indices.
  if (rhi.indexTypeUint8 && vertexCount <= limit8) {
    indexSize = 1;
  } else if (vertexCount <= limit16) {
    indexSize = 2;
  }

  // Both staging buffers are attempted before either is tested, so a mesh with neither indices nor
  // vertices prints both errors.
  auto stagingIndices = createStagingIndexBuffer(rhi, indexCount, indexSize, indices);
  rhi::VertexInputState layout;
  layout.bindingCount = 0;
  layout.attributeCount = 0;
  layout.topology = rhi::PrimitiveTopology::TriangleList;
  layout.primitiveRestart = false;
  layout.patchControlPoints = 4;
  auto stagingVertices =
      createStagingVertexBuffer(rhi, vertexCount, positions, normals, colors, texCoords, layout);
  if (!stagingIndices || !stagingVertices) {
    return {};
  }

  rhi::Buffer::Usage vertexUsage;
  vertexUsage.vertex = true;
  rhi::Buffer::Usage indexUsage;
  indexUsage.index = true;
  // The final buffers get the size of the staging segments, so the whole-buffer copies below fit
  // them exactly.
  const rhi::Buffer::Region vertexSegment = stagingVertices->currentSegment();
  const rhi::Buffer::Region indexSegment = stagingIndices->currentSegment();
  auto vertexBuffer = rhi.createBuffer(vertexSegment.top - vertexSegment.bottom, vertexUsage);
  auto indexBuffer = rhi.createBuffer(indexSegment.top - indexSegment.bottom, indexUsage);
  if (!vertexBuffer || !indexBuffer) {
    return {};
  }
  const std::string prefix = "Gfx_" + (name.empty() ? std::string("NO_NAME") : name);
  vertexBuffer->setDebugName(prefix + "_vertexBuffer");
  indexBuffer->setDebugName(prefix + "_indexBuffer");

  rhi::CommandRecorder* recorder = rhi.beginRecording(nullptr, 0);
  if (recorder == nullptr) {
    return {};
  }
  Loader<Mesh>::Result result;
  // Indices and vertices share one recording, so a single sync point covers both copies.
  result.syncPoint = recorder->record([&](rhi::Commands* commands) {
    rhi.beginDebugMarker(commands, "Gfx_CopyStagingBuffers");
    stagingIndices->copyTo(commands, indexBuffer, {0, kWholeBuffer}, 0);
    stagingVertices->copyTo(commands, vertexBuffer, {0, kWholeBuffer}, 0);
    rhi.endDebugMarker(commands);
  });
  rhi.endRecording(recorder);
  rhi.flush();

  // Both strip kinds use the strip topology and differ only in the restart flag. It has to match
  // the flag behind the index limits above, or a real vertex could be read as a cut.
  layout.topology = primitive == Primitive::TriangleList ? rhi::PrimitiveTopology::TriangleList
                                                         : rhi::PrimitiveTopology::TriangleStrip;
  layout.primitiveRestart = restart;

  auto mesh = std::make_shared<Mesh>();
  mesh->indexBuffer = std::move(indexBuffer);
  mesh->vertexBuffer = std::move(vertexBuffer);
  mesh->firstIndex = 0;
  mesh->indexCount = indexCount;
  mesh->triangleCount = triangleCount;
  mesh->extent = {boundsMax.x - boundsMin.x, boundsMax.y - boundsMin.y, boundsMax.z - boundsMin.z};
  // Must name the width the indices were written with, or draws would read them at the wrong step.
  mesh->indexType = indexSize == 1   ? rhi::IndexType::Uint8
                    : indexSize == 2 ? rhi::IndexType::Uint16
                                     : rhi::IndexType::Uint32;
  mesh->vertexInput = layout;
  result.value = std::move(mesh);
  return result;
}

// Returns the shared triangle for this device, making it on first use or after its last user has
// released it. The list holds only weak pointers, so a caller must keep the returned pointer for
// the sharing to work.
std::shared_ptr<Mesh> loadFullscreenMesh(const std::shared_ptr<rhi::Rhi>& rhi) {
  // One triangle per device object: a mesh made on one device cannot be
  // drawn on another, and a triangle kept for good would keep its device
  // object alive for good. Each entry lives as long as its users.
  static std::mutex lock;
  static std::vector<std::pair<std::weak_ptr<rhi::Rhi>, std::weak_ptr<Mesh>>> triangles;
  if (!rhi) {
    return nullptr;
  }
  // Held through the search, the creation and the wait, so two threads asking at once cannot make
  // two triangles for one device. The second waits and then finds the first one's mesh.
  std::lock_guard<std::mutex> guard(lock);
  // Dropping dead entries first keeps the list from growing as devices come and go.
  triangles.erase(std::remove_if(triangles.begin(), triangles.end(),
                                 [](const auto& entry) {
                                   return entry.first.expired() || entry.second.expired();
                                 }),
                  triangles.end());
  for (const auto& entry : triangles) {
    if (entry.first.lock() == rhi) {
      // The mesh can lose its last user between the clean-up and this line, so it is locked again
      // and tested. If it is gone, a new one is made.
      if (auto mesh = entry.second.lock()) {
        return mesh;
      }
    }
  }
  Loader<Mesh> loader(loaderQueue->enqueue([rhi]() -> Loader<Mesh>::Result {
    auto triangle = geometry::TriangleMesh::fullscreenTriangle(
        geometry::TriangleMesh::YAxisOrientation::YDown);
    return createMesh(*rhi, triangle->primitive, triangle->triangleCount, triangle->indices.size(),
                      triangle->indices.data(), triangle->positions.size(),
                      triangle->positions.data(), nullptr, nullptr, triangle->texCoords.data(),
                      triangle->boundsMin, triangle->boundsMax, "fullscreenTriangle");
  }));
  // Waits for the task and its upload, so meshes in the list are ready to draw. An exception from
  // the task passes through here and releases the mutex.
  std::shared_ptr<Mesh> mesh = loader.get();
  // A failed load is not remembered, so the next call tries again.
  if (mesh) {
    triangles.emplace_back(rhi, mesh);
  }
  return mesh;
}

}  // namespace vexa::pentol::gfx
