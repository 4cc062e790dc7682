/*
 * Copies one hand's mesh from parsed JSON into the caller's buffers in two passes. The first pass
 * looks at joint parents, blend indices and triangle indices through lookups that tolerate missing
 * parts, and refuses the mesh at the first index out of range. The second pass reads everything
 * with throwing access, so missing keys, short arrays and wrong types surface there as JSON
 * exceptions. The order matters: the narrowing reads of the second pass rely on the range checks
 * of the first.
 */
#include "tracking/hands/sim_hand_mesh_file.h"

#include <optional>

#include "logs/sim_log.h"

namespace tessaly {

namespace {

using nlohmann::json;

// The element `i` of an array, or null when `array` is not one or is shorter.
const json* elementAt(const json* array, std::uint32_t i) {
  // Accepting null lets lookups be chained: a missing outer array gives a null vertex, and that in
  // turn gives a null index.
  return array != nullptr && array->is_array() && i < array->size() ? &(*array)[i] : nullptr;
}

// Returns null for a missing key or a parent that is no object, so nested calls need no checks in
// between.
const json* memberOf(const json* object, const char* key) {
  if (object == nullptr || !object->is_object()) {
    return nullptr;
  }
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// Why `value` cannot stand for one of `count` things, or nothing when it can.
// Values that are not numbers are left to the reading, which reports them as
// JSON errors.
std::optional<std::string> indexFault(const json* value, std::uint32_t count) {
  if (value == nullptr || !(value->is_number() || value->is_boolean())) {
    return std::nullopt;
  }
  // These are caught here because the library's numeric conversion would accept them silently: 2.7
  // would be read as 2 and true as 1.
  if (value->is_number_float() || value->is_boolean()) {
    return value->dump() + " is not a whole number";
  }
  // The sign is tested before the unsigned read below, where -1 would turn into a huge value and
  // be reported as too large instead of negative.
  if (value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() < 0) {
    return value->dump() + " is negative";
  }
  // Compared in 64 bits, before any narrowing: with a count of 26, 25 passes and 26 fails, and
  // 4294967296 fails too instead of wrapping to 0 in a 32-bit read.
  if (value->get<std::uint64_t>() >= count) {
    return value->dump() + " is not below " + std::to_string(count);
  }
  return std::nullopt;
}

// The first index of the hand's mesh that names nothing the mesh has, as
// "<array>[<i>]: <why>".
std::optional<std::string> meshIndexFault(const json* handMesh, std::uint32_t joints, std::uint32_t vertices,
                                          std::uint32_t indices) {
  const json* parents = memberOf(handMesh, "joint_parents");
  for (std::uint32_t i = 0; i < joints; ++i) {
    // Parents are indices into the same joint list, so the bound is the joint count.
    if (auto fault = indexFault(elementAt(parents, i), joints)) {
      return "joint_parents[" + std::to_string(i) + "]: " + *fault;
    }
  }
  const json* blendIndices = memberOf(handMesh, "vertex_blend_indices");
  for (std::uint32_t i = 0; i < vertices; ++i) {
    const json* vertex = elementAt(blendIndices, i);
    for (std::uint32_t k = 0; k < 4; ++k) {
      // Each vertex names four joints. A vertex that is missing or too short yields null here and
      // passes, to be reported by the second pass.
      if (auto fault = indexFault(elementAt(vertex, k), joints)) {
        return "vertex_blend_indices[" + std::to_string(i) + "][" + std::to_string(k) + "]: " + *fault;
      }
    }
  }
  const json* triangleIndices = memberOf(handMesh, "indices");
  for (std::uint32_t i = 0; i < indices; ++i) {
    // Triangle indices name vertices, so they are bounded by the vertex count, not by the number
    // of indices.
    if (auto fault = indexFault(elementAt(triangleIndices, i), vertices)) {
      return "indices[" + std::to_string(i) + "]: " + *fault;
    }
  }
  return std::nullopt;
}

}  // namespace

XrResult readHandMesh(const json& document, const std::string& path, XrHandEXT hand, XrHandTrackingMeshQV* mesh,
                      std::uint32_t joints, std::uint32_t vertices, std::uint32_t indices) {
  const char* side = hand == XR_HAND_LEFT_EXT ? "left" : "right";
  // Indices are checked before anything is written: a file that names
  // vertices or joints the mesh does not have gives no mesh at all.
  if (auto fault = meshIndexFault(memberOf(memberOf(&document, "hand_meshes"), side), joints, vertices, indices)) {
    SIM_LOG(Error, "OpenXR_HandTrackingMesh: hand mesh file %s refused: %s hand %s", path.c_str(), side,
            fault->c_str());
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  // Every lookup below uses at(), which throws on a missing key or a short array, and get() throws
  // on a type it cannot convert. All of these end in the one handler at the bottom.
  try {
    const json& handMesh = document.at("hand_meshes").at(side);
    const json& bindPoses = handMesh.at("joint_bind_poses");
    const json& parents = handMesh.at("joint_parents");
    const json& radii = handMesh.at("joint_radii");
    for (std::uint32_t i = 0; i < joints; ++i) {
      const json& orientation = bindPoses.at(i).at("orientation");
      const json& position = bindPoses.at(i).at("position");
      // Four numbers in the order of XrQuaternionf: x, y, z, w. They are copied without
      // normalising.
      mesh->jointBindPoses[i].orientation = {orientation.at(0).get<float>(), orientation.at(1).get<float>(),
                                             orientation.at(2).get<float>(), orientation.at(3).get<float>()};
      mesh->jointBindPoses[i].position = {position.at(0).get<float>(), position.at(1).get<float>(),
                                          position.at(2).get<float>()};
      mesh->jointParents[i] = static_cast<XrHandJointEXT>(parents.at(i).get<std::uint32_t>());
      mesh->jointRadii[i] = radii.at(i).get<float>();
    }
    const json& positions = handMesh.at("vertex_positions");
    const json& normals = handMesh.at("vertex_normals");
    const json& uvs = handMesh.at("vertex_uvs");
    const json& blendIndices = handMesh.at("vertex_blend_indices");
    const json& blendWeights = handMesh.at("vertex_blend_weights");
    for (std::uint32_t i = 0; i < vertices; ++i) {
      const json& p = positions.at(i);
      const json& n = normals.at(i);
      const json& uv = uvs.at(i);
      const json& b = blendIndices.at(i);
      const json& w = blendWeights.at(i);
      mesh->vertexPositions[i] = {p.at(0).get<float>(), p.at(1).get<float>(), p.at(2).get<float>()};
      mesh->vertexNormals[i] = {n.at(0).get<float>(), n.at(1).get<float>(), n.at(2).get<float>()};
      mesh->vertexUVs[i] = {uv.at(0).get<float>(), uv.at(1).get<float>()};
      // The 16-bit read keeps its value because each index was found to be below the joint count;
      // with 26 joints the largest is 25.
      mesh->vertexBlendIndices[i] = {b.at(0).get<std::int16_t>(), b.at(1).get<std::int16_t>(),
                                     b.at(2).get<std::int16_t>(), b.at(3).get<std::int16_t>()};
      mesh->vertexBlendWeights[i] = {w.at(0).get<float>(), w.at(1).get<float>(), w.at(2).get<float>(),
                                     w.at(3).get<float>()};
    }
    const json& triangleIndices = handMesh.at("indices");
    for (std::uint32_t i = 0; i < indices; ++i) {
      // Narrowed like the blend indices: with 1360 vertices the largest index that passed the
      // check is 1359, well inside 16 bits.
      mesh->indices[i] = triangleIndices.at(i).get<std::int16_t>();
    }
  } catch (const json::exception& error) {
    SIM_LOG(Error, "Failed to parse hand mesh json: %s", error.what());
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
