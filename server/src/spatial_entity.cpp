/*
 * Converts entity messages into coloured box meshes and uploads them to a graphics device.
 * SpatialEntity::fromMessage sorts a message's components into plain fields, getBasicMeshes builds
 * boxes from those fields on first use, and loadGraphicsResources hands the boxes to the device. A
 * BasicMesh keeps unit-cube triangles plus one matrix, and its world vertices are worked out
 * afresh whenever they are asked for. The matrix helpers are column-major and act on column
 * vectors, a convention that Triangle::transform and matrixMultiply both depend on.
 */
#include "spatial_entity.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ambrel_log.h"

namespace ambrel {

namespace rhi = vexa::pentol::rhi;
namespace gfx = vexa::pentol::gfx;

// Element (row, column) is stored at m[column * 4 + row], so the diagonal sits at 0, 5, 10 and 15.
// The empty braces zero the other twelve.
XrMatrix4x4f matrixIdentity() {
  XrMatrix4x4f r{};
  r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0f;
  return r;
}

XrMatrix4x4f matrixScale(const XrVector3f& s) {
  XrMatrix4x4f r{};
  r.m[0] = s.x;
  r.m[5] = s.y;
  r.m[10] = s.z;
  r.m[15] = 1.0f;
  return r;
}

// The offset fills the last column (12 to 14), where Triangle::transform adds it after the
// products with x, y and z.
XrMatrix4x4f matrixTranslate(const XrVector3f& t) {
  XrMatrix4x4f r = matrixIdentity();
  r.m[12] = t.x;
  r.m[13] = t.y;
  r.m[14] = t.z;
  return r;
}

// Expects a unit quaternion, since nothing here normalises it. A quarter turn about z (z = w =
// 0.7071) gives m[0] = 0, m[1] = 1, m[4] = -1 and m[5] = 0, so the x axis lands on y. An all-zero
// quaternion comes out as the identity.
XrMatrix4x4f matrixRotate(const XrQuaternionf& q) {
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  XrMatrix4x4f r{};
  r.m[0] = 1 - 2 * y * y - 2 * z * z;
  r.m[1] = 2 * x * y + 2 * w * z;
  r.m[2] = 2 * x * z - 2 * w * y;
  r.m[4] = 2 * x * y - 2 * w * z;
  r.m[5] = 1 - 2 * x * x - 2 * z * z;
  r.m[6] = 2 * y * z + 2 * w * x;
  r.m[8] = 2 * x * z + 2 * w * y;
  r.m[9] = 2 * y * z - 2 * w * x;
  r.m[10] = 1 - 2 * x * x - 2 * y * y;
  r.m[15] = 1.0f;
  return r;
}

// Rotates about the origin first and then moves to the position; the reverse order would swing the
// position around the origin too.
XrMatrix4x4f matrixPose(const XrPosef& pose) {
  return matrixMultiply(matrixTranslate(pose.position), matrixRotate(pose.orientation));
}

// Returns a * b, which applies b to a point first and a second. The result is built in a separate
// matrix, so callers may assign it over one of the arguments.
XrMatrix4x4f matrixMultiply(const XrMatrix4x4f& a, const XrMatrix4x4f& b) {
  XrMatrix4x4f r{};
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) {
        // Row `row` of a is read with a stride of 4, while column `col` of b lies contiguous.
        sum += a.m[k * 4 + row] * b.m[col * 4 + k];
      }
      r.m[col * 4 + row] = sum;
    }
  }
  return r;
}

// Picks a colour and a thickness by looking for known words anywhere in the label text,
// case-sensitively. The thickness is later used by getBasicMeshes to widen flat rectangles; text
// that matches no rule gets mid-grey and no extra thickness.
LabelColor labelColor(const std::string& labels) {
  struct Rule {
    const char* word;
    LabelColor value;
  };
  static const Rule kRules[] = {
      {"TABLE", {{0.0f, 0.0f, 0.0f, 1.0f}, 0.0f}},
      {"FLOOR", {{0.32f, 0.32f, 0.32f, 1.0f}, 0.0f}},
      {"CEILING", {{0.863f, 0.863f, 0.863f, 1.0f}, 0.0f}},
      {"WALL_FACE", {{0.7f, 0.7f, 0.7f, 1.0f}, 0.0f}},
      {"STORAGE", {{0.47f, 0.47f, 0.47f, 1.0f}, 0.0f}},
      {"WINDOW_FRAME", {{0.13f, 0.13f, 0.97f, 1.0f}, 0.01f}},
      {"DOOR_FRAME", {{0.3f, 0.13f, 0.0f, 1.0f}, 0.01f}},
      {"BED", {{0.67f, 0.0f, 0.0f, 1.0f}, 0.0f}},
  };
  // Table order is the priority when several words occur: "WALL_FACE,TABLE" yields the TABLE
  // colour because that rule is tested first.
  for (const Rule& rule : kRules) {
    if (labels.find(rule.word) != std::string::npos) {
      return rule.value;
    }
  }
  return {{0.3f, 0.3f, 0.3f, 1.0f}, 0.0f};
}

namespace {

XrVector3f sub(const XrVector3f& a, const XrVector3f& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// Normalised cross product of the edges a-b and a-c, pointing towards the side from which a, b, c
// run counter-clockwise. For (1,0,0), (0,0,0), (0,1,0) it is (0,0,-1).
XrVector3f faceNormal(const XrVector3f& a, const XrVector3f& b, const XrVector3f& c) {
  const XrVector3f u = sub(b, a);
  const XrVector3f v = sub(c, a);
  XrVector3f n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
  const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  // A triangle without area has a zero cross product; it keeps the zero normal instead of dividing
  // by zero.
  if (length > 0.0f) {
    n = {n.x / length, n.y / length, n.z / length};
  }
  return n;
}

}  // namespace

// All three corners share the face normal, which gives flat shading with hard edges.
Triangle Triangle::make(const XrVector3f& a, const XrVector3f& b, const XrVector3f& c, const XrColor4f& color) {
  const XrVector3f n = faceNormal(a, b, c);
  return Triangle{{{a, n, color}, {b, n, color}, {c, n, color}}};
}

void Triangle::transform(const XrMatrix4x4f& m) {
  for (Vertex& vertex : v) {
    const XrVector3f p = vertex.position;
    const float w = m.m[3] * p.x + m.m[7] * p.y + m.m[11] * p.z + m.m[15];
    // The matrices built by the helpers above have 0, 0, 0, 1 as their bottom row, so w is 1 for
    // them and the division changes nothing.
    vertex.position = {(m.m[0] * p.x + m.m[4] * p.y + m.m[8] * p.z + m.m[12]) / w,
                       (m.m[1] * p.x + m.m[5] * p.y + m.m[9] * p.z + m.m[13]) / w,
                       (m.m[2] * p.x + m.m[6] * p.y + m.m[10] * p.z + m.m[14]) / w};
  }
  // The normal is derived again from the moved corners, not multiplied by the matrix, so it stays
  // perpendicular to the face under uneven scaling.
  const XrVector3f n = faceNormal(v[0].position, v[1].position, v[2].position);
  for (Vertex& vertex : v) {
    vertex.normal = n;
  }
}

// The triangles stay in unit-cube space and only the mesh's matrix carries size and place. The
// offset is therefore the box's corner at the cube's origin, not its centre.
std::shared_ptr<BasicMesh> BasicMesh::createRectangularPrism(const Rect3D& box, const XrPosef& pose,
                                                             const XrColor4f& color) {
  // The unit cube's twelve triangles, counter-clockwise seen from outside.
  static const float kCorners[12][3][3] = {
      {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}}, {{1, 1, 0}, {1, 0, 0}, {0, 1, 0}},
      {{0, 1, 1}, {0, 0, 1}, {1, 0, 1}}, {{1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
      {{0, 1, 1}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 1}, {1, 1, 1}, {1, 1, 0}},
      {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {{1, 0, 0}, {1, 0, 1}, {0, 0, 1}},
      {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{0, 0, 1}, {0, 1, 1}, {0, 1, 0}},
      {{1, 1, 0}, {1, 0, 1}, {1, 0, 0}}, {{1, 1, 1}, {1, 0, 1}, {1, 1, 0}},
  };
  auto mesh = std::make_shared<BasicMesh>();
  for (const auto& t : kCorners) {
    auto corner = [](const float* c) { return XrVector3f{c[0], c[1], c[2]}; };
    mesh->triangles.push_back(Triangle::make(corner(t[0]), corner(t[1]), corner(t[2]), color));
  }
  // Each later step multiplies from the left, so a point is scaled, then offset, then posed. With
  // extent 2 and offset -1 on an axis, cube coordinates 0 and 1 become -1 and 1 before the pose;
  // offsetting first would give -2 and 0.
  mesh->transform = matrixScale(box.extent);
  mesh->transform = matrixMultiply(matrixTranslate(box.offset), mesh->transform);
  mesh->transform = matrixMultiply(matrixPose(pose), mesh->transform);
  return mesh;
}

// Returns the untransformed corners; getVerticesInWorld is the counterpart with the matrix
// applied.
std::vector<Vertex> BasicMesh::getVertices() const {
  std::vector<Vertex> result;
  result.reserve(triangles.size() * 3);
  for (const Triangle& t : triangles) {
    result.insert(result.end(), std::begin(t.v), std::end(t.v));
  }
  return result;
}

std::vector<Vertex> BasicMesh::getVerticesInWorld() const {
  std::vector<Vertex> result;
  result.reserve(triangles.size() * 3);
  // The loop takes each triangle by value on purpose: transforming the stored one would apply the
  // matrix again on every call.
  for (Triangle t : triangles) {
    t.transform(transform);
    result.insert(result.end(), std::begin(t.v), std::end(t.v));
  }
  return result;
}

// Vertices are not shared between triangles, because each face needs its own normals, so the
// indices simply count up: 0 to 35 for a box. They match the order in which getVerticesInWorld
// emits corners.
std::vector<std::uint32_t> BasicMesh::getVertexIndices() const {
  std::vector<std::uint32_t> result(triangles.size() * 3);
  for (std::size_t i = 0; i < result.size(); ++i) {
    result[i] = static_cast<std::uint32_t>(i);
  }
  return result;
}

// Lowest world coordinate on each axis separately, so the result need not be an actual corner of
// the mesh. A mesh without triangles reports the origin.
XrVector3f BasicMesh::getMinPoint() const {
  const std::vector<Vertex> vertices = getVerticesInWorld();
  if (vertices.empty()) {
    return {0, 0, 0};
  }
  XrVector3f r = vertices[0].position;
  for (const Vertex& v : vertices) {
    r = {std::min(r.x, v.position.x), std::min(r.y, v.position.y), std::min(r.z, v.position.z)};
  }
  return r;
}

XrVector3f BasicMesh::getMaxPoint() const {
  const std::vector<Vertex> vertices = getVerticesInWorld();
  if (vertices.empty()) {
    return {0, 0, 0};
  }
  XrVector3f r = vertices[0].position;
  for (const Vertex& v : vertices) {
    r = {std::max(r.x, v.position.x), std::max(r.y, v.position.y), std::max(r.z, v.position.z)};
  }
  return r;
}

// Uploads world-space vertices, so the matrix is baked into the buffer and a later change to it
// shows only after another load. Any early return leaves `drawable` as it was.
void BasicMesh::loadGraphicsResources(const std::shared_ptr<rhi::Rhi>& device) {
  rhi = device;
  const std::vector<Vertex> vertices = getVerticesInWorld();
  const std::vector<std::uint32_t> indices = getVertexIndices();
  const std::size_t vertexBytes = vertices.size() * sizeof(Vertex);
  const std::size_t indexBytes = indices.size() * sizeof(std::uint32_t);

  rhi::Buffer::Usage vertexUsage;
  vertexUsage.vertex = true;
  rhi::Buffer::Usage indexUsage;
  indexUsage.index = true;
  rhi::Buffer::Usage hostUsage;
  hostUsage.hostAccess = true;
  vertexBuffer = rhi->createBuffer(vertexBytes, vertexUsage);
  indexBuffer = rhi->createBuffer(indexBytes, indexUsage);
  // The device buffers are not requested with host access, so the data is written into these
  // host-visible ones and copied across by recorded commands.
  vertexStagingBuffer = rhi->createBuffer(vertexBytes, hostUsage);
  indexStagingBuffer = rhi->createBuffer(indexBytes, hostUsage);
  if (!vertexBuffer || !indexBuffer || !vertexStagingBuffer || !indexStagingBuffer) {
    AMBREL_MESH_LOG_ERROR("Failed to create buffers for spatial entity mesh");
    return;
  }

  std::unique_ptr<rhi::Buffer::Mapping> vertexMapping = vertexStagingBuffer->map({});
  std::unique_ptr<rhi::Buffer::Mapping> indexMapping = indexStagingBuffer->map({});
  if (!vertexMapping || !indexMapping) {
    AMBREL_MESH_LOG_ERROR("Failed to create buffers for spatial entity mesh");
    return;
  }
  std::memcpy(vertexMapping->address, vertices.data(), vertexBytes);
  // Flushing follows the write and precedes the recorded copy, so that the copy sees the new
  // bytes.
  vertexMapping->flush({});
  std::memcpy(indexMapping->address, indices.data(), indexBytes);
  indexMapping->flush({});

  rhi::CommandRecorder* recorder = rhi->beginRecording(nullptr, 0);
  if (recorder == nullptr) {
    AMBREL_MESH_LOG_ERROR("Failed to start graphics command recording session");
    return;
  }
  // The lambda reaches the buffers through `this`; they are members, so they outlive this call as
  // long as the mesh does.
  recorder->record([this](rhi::Commands* commands) {
    vertexStagingBuffer->copyTo(commands, vertexBuffer, {}, 0);
    indexStagingBuffer->copyTo(commands, indexBuffer, {}, 0);
  });
  rhi->endRecording(recorder);

  const XrVector3f min = getMinPoint();
  const XrVector3f max = getMaxPoint();
  auto mesh = std::make_shared<gfx::Mesh>();
  mesh->indexBuffer = indexBuffer;
  mesh->vertexBuffer = vertexBuffer;
  mesh->firstIndex = 0;
  mesh->indexCount = indices.size();
  mesh->triangleCount = indices.size() / 3;
  // Size along the world axes, not the box's own: a 1 by 1 square turned 45 degrees in its plane
  // measures about 1.41 each way.
  mesh->extent = sub(max, min);
  mesh->indexType = rhi::IndexType::Uint32;
  rhi::VertexInputState& input = mesh->vertexInput;
  input.bindingCount = 1;
  input.bindings[0] = {0, static_cast<std::uint32_t>(sizeof(Vertex)), 0};
  input.attributeCount = 3;
  // The byte offsets 0, 12 and 24 must follow the layout of Vertex: three floats of position,
  // three of normal, four of colour. Reordering its fields means changing these too.
  input.attributes[0] = {0, 0, rhi::ImageFormat::R32G32B32_SFLOAT, 0};
  input.attributes[1] = {1, 0, rhi::ImageFormat::R32G32B32_SFLOAT, 12};
  input.attributes[2] = {2, 0, rhi::ImageFormat::R32G32B32A32_SFLOAT, 24};
  input.topology = rhi::PrimitiveTopology::TriangleList;
  input.primitiveRestart = false;
  input.patchControlPoints = 4;

  auto result = std::make_shared<gfx::Drawable>();
  result->instanceCount = 1;
  result->mesh = mesh;
  result->vertexInput = mesh->vertexInput;
  result->material = gfx::Material::opaque;
  result->programNames = {"basic"};
  drawable = std::move(result);
}

// Repeated components accumulate in their lists, except semantic labels, where the last one wins.
// Unset submessages read as protobuf defaults, so a missing position becomes zeros.
SpatialEntity SpatialEntity::fromMessage(const kavren::SpatialEntity& message) {
  SpatialEntity entity;
  entity.uuid = message.uuid().value();
  for (const kavren::SpatialEntityComponent& component : message.components()) {
    switch (component.componentType_case()) {
      case kavren::SpatialEntityComponent::kLocatable: {
        const kavren::Pose& pose = component.locatable();
        entity.locatables.push_back(XrPosef{
            {pose.orientation().x(), pose.orientation().y(), pose.orientation().z(), pose.orientation().w()},
            {pose.position().x(), pose.position().y(), pose.position().z()}});
        break;
      }
      case kavren::SpatialEntityComponent::kBounded2D: {
        const kavren::Rect2D& rect = component.bounded2d();
        entity.bounded2D.push_back(
            XrRect2Df{{rect.offset().x(), rect.offset().y()}, {rect.extent().width(), rect.extent().height()}});
        break;
      }
      case kavren::SpatialEntityComponent::kBounded3D: {
        const kavren::Rect3D& rect = component.bounded3d();
        entity.bounded3D.push_back(Rect3D{{rect.offset().x(), rect.offset().y(), rect.offset().z()},
                                          {rect.extent().width(), rect.extent().height(), rect.extent().depth()}});
        break;
      }
      case kavren::SpatialEntityComponent::kSemanticLabels:
        entity.semanticLabels = component.semanticlabels();
        break;
      case kavren::SpatialEntityComponent::kRoomLayout: {
        const kavren::RoomLayout& layout = component.roomlayout();
        RoomLayout room{layout.flooruuid().value(), layout.ceilinguuid().value(), {}};
        for (const kavren::Uuid& wall : layout.walluuids()) {
          room.wallUuids.push_back(wall.value());
        }
        entity.roomLayouts.push_back(std::move(room));
        break;
      }
      case kavren::SpatialEntityComponent::kDynamicObject:
        entity.dynamicObjects.push_back(component.dynamicobject().classtype() == kavren::Keyboard ? "keyboard"
                                                                                                 : "empty");
        break;
      // Components with no type set, or one not handled above, are skipped silently.
      default:
        break;
    }
  }
  // Extra poses are kept and only warned about; getBasicMeshes places everything with the first.
  if (entity.locatables.size() > 1) {
    logPrintf(pindle::logging::kWarning, "Multiple locatable components found for entity %s",
              entity.uuid.c_str());
  }
  return entity;
}

// Builds the meshes once and returns the entity's own list, so edits to the pose, bounds or labels
// after the first successful build have no effect on it. Without a pose there is nowhere to place
// a box, and the list stays empty.
std::vector<std::shared_ptr<BasicMesh>>& SpatialEntity::getBasicMeshes() {
  if (!meshes.empty() || locatables.empty()) {
    return meshes;
  }
  const LabelColor label = labelColor(semanticLabels);
  const float e = label.labelThickness;
  const XrPosef& pose = locatables.front();
  for (const XrRect2Df& rect : bounded2D) {
    // Gives the flat rectangle a depth from -e to e + 0.01. A plain label (e = 0) spans 0 to 0.01,
    // while a door or window frame (e = 0.01) spans -0.01 to 0.02 and so sticks out on both sides
    // of a wall in the same plane.
    const Rect3D box{{rect.offset.x, rect.offset.y, -e}, {rect.extent.width, rect.extent.height, e + (e + 0.01f)}};
    meshes.push_back(BasicMesh::createRectangularPrism(box, pose, label.color));
  }
  // Offsets are swapped together with extents: width 1, height 2, depth 3 becomes a box of 1 by 3
  // by 2.
  for (const Rect3D& rect : bounded3D) {
    // The box's second and third axes are the extent's depth and height.
    const Rect3D box{{rect.offset.x, rect.offset.z, rect.offset.y}, {rect.extent.x, rect.extent.z, rect.extent.y}};
    meshes.push_back(BasicMesh::createRectangularPrism(box, pose, label.color));
  }
  return meshes;
}

// Building happens on demand here, so getBasicMeshes need not be called beforehand. An entity with
// no pose or no bounds uploads nothing.
void SpatialEntity::loadGraphicsResources(const std::shared_ptr<rhi::Rhi>& device) {
  rhi = device;
  for (const std::shared_ptr<BasicMesh>& mesh : getBasicMeshes()) {
    mesh->loadGraphicsResources(rhi);
  }
}

}  // namespace ambrel
