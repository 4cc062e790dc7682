#pragma once

#include <openxr/openxr.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vexa::pentol::geometry {

// Triangles on the CPU: per-vertex arrays (all but positions may be empty),
// 64-bit indices and the bounding box.
struct TriangleMesh {
  // Any value other than these is drawn as a strip.
  enum class Primitive : std::int32_t { TriangleList = 0, TriangleStrip = 1, TriangleStripRestart = 2 };
  enum class YAxisOrientation : std::int32_t { YUp = 0, YDown = 1 };

  // One triangle that covers the screen square from -1 to 1, with texture
  // coordinates running from 0 to 1 across it; YDown runs it top to bottom.
  static std::unique_ptr<TriangleMesh> fullscreenTriangle(YAxisOrientation orientation);

  std::vector<XrVector3f> positions;
  std::vector<XrVector3f> normals;
  std::vector<XrVector4f> colors;
  std::vector<XrVector2f> texCoords;
  std::vector<std::int64_t> indices;
  std::uint64_t triangleCount = 0;
  Primitive primitive = Primitive::TriangleList;
  XrVector3f boundsMin{0, 0, 0};
  XrVector3f boundsMax{0, 0, 0};
};

}  // namespace vexa::pentol::geometry
