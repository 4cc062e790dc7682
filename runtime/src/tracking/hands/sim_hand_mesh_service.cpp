#include "tracking/hands/sim_hand_mesh_service.h"

#include <nlohmann/json.hpp>

#include "logs/sim_log.h"
#include "settings/sim_settings_service.h"
#include "sim_configuration_registry.h"
#include "sim_handle_manager.h"
#include "sim_service_manager.h"
#include "sim_xr_checks.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly {

XrHandtrackerMeshService* XrHandtrackerMeshService::instance() {
  struct make_shared_enabler : XrHandtrackerMeshService {};
  return ServiceManager::getInstance().getService<XrHandtrackerMeshService, make_shared_enabler>().get();
}

XrResult XrHandtrackerMeshService::getHandMesh(XrHandTrackerEXT handTracker, XrHandTrackingMeshQV* mesh) {
  auto tracker = ObjectRegistry::getInstance()->getPtr(handTracker);
  const XrResult registered = XrHandTrackerService::instance()->isRegisteredHandTracker(tracker);
  if (registered != XR_SUCCESS) {
    return registered;
  }
  return loadHandMesh(tracker->getHand(), mesh, kJointCount, kVertexCount, kIndexCount);
}

XrResult XrHandtrackerMeshService::loadHandMesh(XrHandEXT hand, XrHandTrackingMeshQV* mesh, std::uint32_t joints,
                                                std::uint32_t vertices, std::uint32_t indices) {
  mesh->jointCountOutput = joints;
  mesh->vertexCountOutput = vertices;
  mesh->indexCountOutput = indices;
  if (mesh->jointCapacityInput == 0 || mesh->vertexCapacityInput == 0 || mesh->indexCapacityInput == 0) {
    return XR_SUCCESS;  // the size query of the two-call idiom
  }
  // Buffers at least as large as the mesh are filled; smaller ones cannot hold it.
  if (mesh->jointCapacityInput < joints || mesh->vertexCapacityInput < vertices || mesh->indexCapacityInput < indices) {
    SIM_LOG(Error, "OpenXR_HandTrackingMesh: mesh two call buffer validation failure.");
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (mesh->jointBindPoses == nullptr || mesh->jointParents == nullptr || mesh->jointRadii == nullptr) {
    SIM_LOG(Error, "OpenXR_HandTrackingMesh: mesh joint validation failure");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (mesh->vertexPositions == nullptr || mesh->vertexNormals == nullptr || mesh->vertexUVs == nullptr ||
      mesh->vertexBlendIndices == nullptr || mesh->vertexBlendWeights == nullptr || mesh->indices == nullptr) {
    SIM_LOG(Error, "OpenXR_HandTrackingMesh: mesh vertex validation failure");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  ConfigurationRegistry* configuration = ConfigurationRegistry::instance();
  const std::string path = SettingsService::instance()->getHandMeshesFile();
  if (path.empty() || !configuration->checkJsonConfigurationExists(path)) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  const nlohmann::json& document = configuration->getJsonConfiguration(path);
  if (document.is_null() || document.empty()) {
    SIM_LOG(Error, "OpenXR_HandTrackingMesh: config json empty or not found: %s", path.c_str());
    return XR_ERROR_RUNTIME_FAILURE;
  }
  try {
    const nlohmann::json& handMesh = document.at("hand_meshes").at(hand == XR_HAND_LEFT_EXT ? "left" : "right");
    const nlohmann::json& bindPoses = handMesh.at("joint_bind_poses");
    const nlohmann::json& parents = handMesh.at("joint_parents");
    const nlohmann::json& radii = handMesh.at("joint_radii");
    for (std::uint32_t i = 0; i < joints; ++i) {
      const nlohmann::json& orientation = bindPoses.at(i).at("orientation");
      const nlohmann::json& position = bindPoses.at(i).at("position");
      mesh->jointBindPoses[i].orientation = {orientation.at(0).get<float>(), orientation.at(1).get<float>(),
                                             orientation.at(2).get<float>(), orientation.at(3).get<float>()};
      mesh->jointBindPoses[i].position = {position.at(0).get<float>(), position.at(1).get<float>(),
                                          position.at(2).get<float>()};
      mesh->jointParents[i] = static_cast<XrHandJointEXT>(parents.at(i).get<std::uint32_t>());
      mesh->jointRadii[i] = radii.at(i).get<float>();
    }
    const nlohmann::json& positions = handMesh.at("vertex_positions");
    const nlohmann::json& normals = handMesh.at("vertex_normals");
    const nlohmann::json& uvs = handMesh.at("vertex_uvs");
    const nlohmann::json& blendIndices = handMesh.at("vertex_blend_indices");
    const nlohmann::json& blendWeights = handMesh.at("vertex_blend_weights");
    for (std::uint32_t i = 0; i < vertices; ++i) {
      const nlohmann::json& p = positions.at(i);
      const nlohmann::json& n = normals.at(i);
      const nlohmann::json& uv = uvs.at(i);
      const nlohmann::json& b = blendIndices.at(i);
      const nlohmann::json& w = blendWeights.at(i);
      mesh->vertexPositions[i] = {p.at(0).get<float>(), p.at(1).get<float>(), p.at(2).get<float>()};
      mesh->vertexNormals[i] = {n.at(0).get<float>(), n.at(1).get<float>(), n.at(2).get<float>()};
      mesh->vertexUVs[i] = {uv.at(0).get<float>(), uv.at(1).get<float>()};
      mesh->vertexBlendIndices[i] = {b.at(0).get<std::int16_t>(), b.at(1).get<std::int16_t>(),
                                     b.at(2).get<std::int16_t>(), b.at(3).get<std::int16_t>()};
      mesh->vertexBlendWeights[i] = {w.at(0).get<float>(), w.at(1).get<float>(), w.at(2).get<float>(),
                                     w.at(3).get<float>()};
    }
    const nlohmann::json& triangleIndices = handMesh.at("indices");
    for (std::uint32_t i = 0; i < indices; ++i) {
      mesh->indices[i] = triangleIndices.at(i).get<std::int16_t>();
    }
  } catch (const nlohmann::json::exception& error) {
    SIM_LOG(Error, "Failed to parse hand mesh json: %s", error.what());
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

XrApiLayerEXTHandTrackingMesh::XrApiLayerEXTHandTrackingMesh(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::EXTHandTrackingMesh) {
  registerXrApiFunction("xrGetHandMeshQV", &impl_xrGetHandMeshQV, 2);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerEXTHandTrackingMesh::getSupportedExtensions() {
  return {{XR_QV_HAND_TRACKING_MESH_EXTENSION_NAME, 3}};
}

XrResult XRAPI_CALL XrApiLayerEXTHandTrackingMesh::impl_xrGetHandMeshQV(XrHandTrackerEXT handTracker,
                                                                        XrHandTrackingMeshQV* mesh) {
  SIM_CHECK(checks::handle(handTracker, "handTracker"));
  SIM_CHECK(checks::notNull(mesh, "mesh"));
  return XrHandtrackerMeshService::instance()->getHandMesh(handTracker, mesh);
}

}  // namespace tessaly
