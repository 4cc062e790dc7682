// The hand-mesh file read in process from the bundled mesh, whole or with one
// value damaged: indices that name no vertex or joint, negative ones, and
// fractions where an index belongs are refused with one line naming the file
// and nothing written; values at the edge of what the mesh has are read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_test_support.h"
#include "tracking/hands/sim_hand_mesh_file.h"

namespace tessaly {
namespace {

using nlohmann::json;

constexpr std::uint32_t kJoints = 26;
constexpr std::uint32_t kVertices = 1360;
constexpr std::uint32_t kIndices = 6942;

const json& bundledMesh() {
  static const json mesh = json::parse(std::ifstream(std::string(HAND_ASSET_DIR) + "/hand_mesh.json"));
  return mesh;
}

// The application's buffers, filled with a mark that no read value has.
struct MeshBuffers {
  std::vector<XrPosef> poses = std::vector<XrPosef>(kJoints);
  std::vector<float> radii = std::vector<float>(kJoints, -7.0f);
  std::vector<XrHandJointEXT> parents = std::vector<XrHandJointEXT>(kJoints, static_cast<XrHandJointEXT>(77));
  std::vector<XrVector3f> positions = std::vector<XrVector3f>(kVertices);
  std::vector<XrVector3f> normals = std::vector<XrVector3f>(kVertices);
  std::vector<XrVector2f> uvs = std::vector<XrVector2f>(kVertices);
  std::vector<XrVector4sQV> blendIndices = std::vector<XrVector4sQV>(kVertices, XrVector4sQV{-9, -9, -9, -9});
  std::vector<XrVector4f> blendWeights = std::vector<XrVector4f>(kVertices);
  std::vector<std::int16_t> indices = std::vector<std::int16_t>(kIndices, -9);
  XrHandTrackingMeshQV mesh{XR_TYPE_HAND_TRACKING_MESH_QV};

  MeshBuffers() {
    mesh.jointCapacityInput = kJoints;
    mesh.jointBindPoses = poses.data();
    mesh.jointRadii = radii.data();
    mesh.jointParents = parents.data();
    mesh.vertexCapacityInput = kVertices;
    mesh.vertexPositions = positions.data();
    mesh.vertexNormals = normals.data();
    mesh.vertexUVs = uvs.data();
    mesh.vertexBlendIndices = blendIndices.data();
    mesh.vertexBlendWeights = blendWeights.data();
    mesh.indexCapacityInput = kIndices;
    mesh.indices = indices.data();
  }
  bool untouched() const {
    return radii[0] == -7.0f && parents[0] == 77 && blendIndices[0].x == -9 && indices[0] == -9;
  }
};

XrResult read(const json& document, XrHandEXT hand, MeshBuffers& buffers) {
  return readHandMesh(document, "meshes/damaged.json", hand, &buffers.mesh, kJoints, kVertices, kIndices);
}

struct Damage {
  const char* name;
  const char* pointer;  // JSON pointer inside "hand_meshes"
  json value;
  const char* fault;  // the refusal's end; empty when the file is read
};

TEST(HandMeshFile, IndicesThatNameNothingTheMeshHasAreRefused) {
  const Damage damages[] = {
      {"triangle index at the vertex count", "/right/indices/100", 1360, "indices[100]: 1360 is not below 1360"},
      {"triangle index read as -25536 before", "/right/indices/7", 40000, "indices[7]: 40000 is not below 1360"},
      {"negative triangle index", "/right/indices/0", -1, "indices[0]: -1 is negative"},
      {"triangle index written as 1e10", "/right/indices/5", 1e10, "indices[5]: 10000000000.0 is not a whole number"},
      {"triangle index true", "/right/indices/6", true, "indices[6]: true is not a whole number"},
      {"blend index at the joint count", "/right/vertex_blend_indices/3/2", 26,
       "vertex_blend_indices[3][2]: 26 is not below 26"},
      {"blend index read as -25536 before", "/right/vertex_blend_indices/0/0", 40000,
       "vertex_blend_indices[0][0]: 40000 is not below 26"},
      {"blend index -1.5", "/right/vertex_blend_indices/10/1", -1.5,
       "vertex_blend_indices[10][1]: -1.5 is not a whole number"},
      {"parent at the joint count", "/right/joint_parents/4", 26, "joint_parents[4]: 26 is not below 26"},
      {"parent -1", "/right/joint_parents/2", -1, "joint_parents[2]: -1 is negative"},
      {"parent 1e10", "/right/joint_parents/3", 1e10, "joint_parents[3]: 10000000000.0 is not a whole number"},
      // Read: the last of each range, and values past the entries the mesh holds.
      {"last vertex", "/right/indices/6941", 1359, ""},
      {"last joint as blend index", "/right/vertex_blend_indices/1359/3", 25, ""},
      {"last joint as parent", "/right/joint_parents/25", 25, ""},
      {"an extra index is not read", "/right/indices/6942", 99999, ""},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    json document = bundledMesh();
    document["hand_meshes"][json::json_pointer(damage.pointer)] = damage.value;
    test::LogCapture log;
    MeshBuffers right;
    const XrResult result = read(document, XR_HAND_RIGHT_EXT, right);
    if (std::string(damage.fault).empty()) {
      EXPECT_EQ(result, XR_SUCCESS);
      EXPECT_EQ(log.countPrefix("OpenXR_HandTrackingMesh: "), 0);
      continue;
    }
    EXPECT_EQ(result, XR_ERROR_FUNCTION_UNSUPPORTED);
    EXPECT_TRUE(right.untouched());
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{std::string("OpenXR_HandTrackingMesh: hand mesh file meshes/damaged.json "
                                                   "refused: right hand ") +
                                       damage.fault});
    // The other hand of the same file is read.
    MeshBuffers left;
    EXPECT_EQ(read(document, XR_HAND_LEFT_EXT, left), XR_SUCCESS);
    EXPECT_EQ(left.indices, bundledMesh()["hand_meshes"]["left"]["indices"].get<std::vector<std::int16_t>>());
  }
}

// Wrong kinds and short arrays stay JSON errors, with what was read before
// them left in the buffers.
TEST(HandMeshFile, JsonErrorsKeepWhatWasReadBeforeThem) {
  json document = bundledMesh();
  document["hand_meshes"]["left"]["indices"][3] = "12";
  test::LogCapture log;
  MeshBuffers left;
  EXPECT_EQ(read(document, XR_HAND_LEFT_EXT, left), XR_ERROR_RUNTIME_FAILURE);
  EXPECT_EQ(log.countPrefix("Failed to parse hand mesh json: "), 1);
  EXPECT_EQ(left.indices[2], bundledMesh()["hand_meshes"]["left"]["indices"][2].get<std::int16_t>());
  EXPECT_EQ(left.indices[3], -9);
}

}  // namespace
}  // namespace tessaly
