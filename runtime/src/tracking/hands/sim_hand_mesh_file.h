#pragma once

// The hand-mesh file: "hand_meshes" {"left", "right"}, each hand with its
// joints ("joint_bind_poses", "joint_parents", "joint_radii"), its vertices
// ("vertex_positions", "vertex_normals", "vertex_uvs",
// "vertex_blend_indices", "vertex_blend_weights") and its triangle
// "indices". Only the entries the mesh holds are read.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tessaly {

// Reads the mesh of `hand` from the parsed file at `path` into the
// application's buffers: `joints` joints, `vertices` vertices and `indices`
// triangle indices.
// - XR_SUCCESS when every entry was read.
// - XR_ERROR_RUNTIME_FAILURE after "Failed to parse hand mesh json: %s" for a
//   missing key, a short array or a value of the wrong type; the entries read
//   before it stay in the buffers.
// - XR_ERROR_FUNCTION_UNSUPPORTED, as when no mesh is configured, after one
//   error line naming the file when an index is not a whole number naming
//   something the mesh has: a joint parent or a blend index at or past
//   `joints`, a triangle index at or past `vertices`, a negative one, or one
//   written as a fraction. Nothing is written then.
XrResult readHandMesh(const nlohmann::json& document, const std::string& path, XrHandEXT hand,
                      XrHandTrackingMeshQV* mesh, std::uint32_t joints, std::uint32_t vertices,
                      std::uint32_t indices);

}  // namespace tessaly
