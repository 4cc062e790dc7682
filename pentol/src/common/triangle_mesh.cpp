/*
 * Builds a mesh on the CPU whose single oversized triangle covers the whole screen square.
 */
#include "pentol/src/common/triangle_mesh.h"

#include <algorithm>

namespace vexa::pentol::geometry {

std::unique_ptr<TriangleMesh> TriangleMesh::fullscreenTriangle(YAxisOrientation orientation) {
  auto mesh = std::make_unique<TriangleMesh>();
  const float s = orientation == YAxisOrientation::YDown ? -1.0f : 1.0f;
  // For YUp the corners are (-1, -1), (3, -1) and (-1, 3), so the long edge just touches the
  // square's corner (1, 1). YDown negates each y, which also reverses the winding.
  mesh->positions = {{-1, -s, 1}, {3, -s, 1}, {-1, 3 * s, 1}};
  for (const XrVector3f& p : mesh->positions) {
    mesh->texCoords.push_back({(p.x + 1) / 2, (p.y + 1) / 2});
  }
  mesh->indices = {0, 1, 2};
  mesh->triangleCount = 1;
  mesh->primitive = Primitive::TriangleList;
  // The vertex bounds, so that the extent of a mesh made from it is defined.
  mesh->boundsMin = mesh->boundsMax = mesh->positions[0];
  for (const XrVector3f& p : mesh->positions) {
    mesh->boundsMin = {std::min(mesh->boundsMin.x, p.x), std::min(mesh->boundsMin.y, p.y),
                       std::min(mesh->boundsMin.z, p.z)};
    mesh->boundsMax = {std::max(mesh->boundsMax.x, p.x), std::max(mesh->boundsMax.y, p.y),
                       std::max(mesh->boundsMax.z, p.z)};
  }
  return mesh;
}

}  // namespace vexa::pentol::geometry
