#pragma once

// The server's entities: each scene entity with its components and, for every
// bounded extent of an entity that has a pose, one flat-shaded box whose
// colour follows the entity's semantic labels. Boxes are uploaded once into
// GPU buffers and wrapped as drawables of the forward renderer.
#include <openxr/openxr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pentol/src/rendering/forward_renderer.h"
#include "pentol/src/rhi/rhi.h"
#include "protocol/synthetic_environment.pb.h"

namespace ambrel {

// 4 x 4 single-precision matrix, column-major (index = column * 4 + row),
// applied to column vectors.
struct XrMatrix4x4f {
  float m[16];
};

XrMatrix4x4f matrixIdentity();
XrMatrix4x4f matrixScale(const XrVector3f& s);
XrMatrix4x4f matrixTranslate(const XrVector3f& t);
// The rotation of a quaternion, used as given (not normalised).
XrMatrix4x4f matrixRotate(const XrQuaternionf& q);
// Translate(position) x Rotate(orientation).
XrMatrix4x4f matrixPose(const XrPosef& pose);
// a x b: applies b first.
XrMatrix4x4f matrixMultiply(const XrMatrix4x4f& a, const XrMatrix4x4f& b);

// Offset and extent of a box, in the entity's frame.
struct Rect3D {
  XrVector3f offset;
  XrVector3f extent;  // width, height, depth
};

struct LabelColor {
  XrColor4f color;
  float labelThickness;
};
// The colour (and 2D-extent thickness) that the semantic labels give a box.
LabelColor labelColor(const std::string& semanticLabels);

// The GPU vertex of every server mesh: 40 bytes.
struct Vertex {
  XrVector3f position;
  XrVector3f normal;
  XrColor4f color;
};
static_assert(sizeof(Vertex) == 40);

struct Triangle {
  Vertex v[3];
  // A triangle of one colour with its face normal.
  static Triangle make(const XrVector3f& a, const XrVector3f& b, const XrVector3f& c, const XrColor4f& color);
  // Moves the positions through `m` (with the divide by w) and recomputes the normals.
  void transform(const XrMatrix4x4f& m);
};

// A box of triangles with its model-to-world transform and, once uploaded,
// its GPU buffers and drawable.
class BasicMesh {
 public:
  static std::shared_ptr<BasicMesh> createRectangularPrism(const Rect3D& box, const XrPosef& pose,
                                                           const XrColor4f& color);

  std::vector<Vertex> getVertices() const;
  std::vector<Vertex> getVerticesInWorld() const;
  std::vector<std::uint32_t> getVertexIndices() const;
  const XrMatrix4x4f& getTransform() const { return transform; }
  void setTransform(const XrMatrix4x4f& m) { transform = m; }
  void applyTransform(const XrMatrix4x4f& m) { transform = matrixMultiply(m, transform); }
  XrVector3f getMinPoint() const;
  XrVector3f getMaxPoint() const;

  // Uploads the world-space vertices and indices and makes the drawable; the
  // copies are submitted, not awaited. Without success `drawable` stays empty.
  void loadGraphicsResources(const std::shared_ptr<vexa::pentol::rhi::Rhi>& rhi);

  std::shared_ptr<vexa::pentol::rhi::Rhi> rhi;
  std::shared_ptr<vexa::pentol::gfx::Drawable> drawable;
  std::shared_ptr<vexa::pentol::rhi::Buffer> vertexBuffer;
  std::shared_ptr<vexa::pentol::rhi::Buffer> indexBuffer;
  std::shared_ptr<vexa::pentol::rhi::Buffer> vertexStagingBuffer;
  std::shared_ptr<vexa::pentol::rhi::Buffer> indexStagingBuffer;

  std::vector<Triangle> triangles;
  XrMatrix4x4f transform = matrixIdentity();
};

struct RoomLayout {
  std::string floorUuid;
  std::string ceilingUuid;
  std::vector<std::string> wallUuids;
};

class SpatialEntity {
 public:
  // The record of one scene entity (no GPU work).
  static SpatialEntity fromMessage(const kavren::SpatialEntity& entity);

  // Builds the boxes (once) and uploads each of them with `rhi`.
  void loadGraphicsResources(const std::shared_ptr<vexa::pentol::rhi::Rhi>& rhi);
  // The boxes, built on first use: none without a pose.
  std::vector<std::shared_ptr<BasicMesh>>& getBasicMeshes();

  std::string uuid;
  std::vector<XrRect2Df> bounded2D;
  std::vector<Rect3D> bounded3D;  // offset x, y, z; extent width, height, depth as in the scene
  std::vector<XrPosef> locatables;
  std::string semanticLabels;
  std::vector<RoomLayout> roomLayouts;
  std::vector<std::string> dynamicObjects;
  std::shared_ptr<vexa::pentol::rhi::Rhi> rhi;
  std::vector<std::shared_ptr<BasicMesh>> meshes;
};

using SpatialEntityList = std::vector<SpatialEntity>;

}  // namespace ambrel
