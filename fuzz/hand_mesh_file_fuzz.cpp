// The hand-mesh reader on arbitrary documents, for a mesh of 26 joints, 8
// vertices and 12 indices: a hand is read whole, refused as no mesh with
// nothing written, or ends in a JSON error; a read hand's parents and blend
// indices name its joints and its triangle indices name its vertices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "tracking/hands/sim_hand_mesh_file.h"

namespace {

constexpr std::uint32_t kJoints = 26;
constexpr std::uint32_t kVertices = 8;
constexpr std::uint32_t kIndices = 12;
constexpr std::int16_t kMark = -12345;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Parsed as configuration files are: comments allowed.
  const nlohmann::json document =
      nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (document.is_discarded()) return 0;
  for (const XrHandEXT hand : {XR_HAND_LEFT_EXT, XR_HAND_RIGHT_EXT}) {
    std::vector<XrPosef> poses(kJoints);
    std::vector<float> radii(kJoints);
    std::vector<XrHandJointEXT> parents(kJoints, static_cast<XrHandJointEXT>(0x7777));
    std::vector<XrVector3f> positions(kVertices), normals(kVertices);
    std::vector<XrVector2f> uvs(kVertices);
    std::vector<XrVector4sQV> blendIndices(kVertices, XrVector4sQV{kMark, kMark, kMark, kMark});
    std::vector<XrVector4f> blendWeights(kVertices);
    std::vector<std::int16_t> indices(kIndices, kMark);
    XrHandTrackingMeshQV mesh{XR_TYPE_HAND_TRACKING_MESH_QV};
    mesh.jointBindPoses = poses.data();
    mesh.jointRadii = radii.data();
    mesh.jointParents = parents.data();
    mesh.vertexPositions = positions.data();
    mesh.vertexNormals = normals.data();
    mesh.vertexUVs = uvs.data();
    mesh.vertexBlendIndices = blendIndices.data();
    mesh.vertexBlendWeights = blendWeights.data();
    mesh.indices = indices.data();
    const XrResult result =
        tessaly::readHandMesh(document, "fuzz.json", hand, &mesh, kJoints, kVertices, kIndices);
    if (result == XR_SUCCESS) {
      for (const XrHandJointEXT parent : parents) check(static_cast<std::uint32_t>(parent) < kJoints);
      for (const XrVector4sQV& b : blendIndices) {
        for (const std::int16_t joint : {b.x, b.y, b.z, b.w}) check(joint >= 0 && joint < std::int16_t{kJoints});
      }
      for (const std::int16_t index : indices) check(index >= 0 && index < std::int16_t{kVertices});
    } else if (result == XR_ERROR_FUNCTION_UNSUPPORTED) {
      // Refused before anything was written.
      for (const XrHandJointEXT parent : parents) check(parent == 0x7777);
      for (const std::int16_t index : indices) check(index == kMark);
      for (const XrVector4sQV& b : blendIndices) check(b.x == kMark && b.w == kMark);
    } else {
      check(result == XR_ERROR_RUNTIME_FAILURE);
    }
  }
  return 0;
}
