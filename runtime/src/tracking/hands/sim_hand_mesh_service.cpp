/*
 * Serves xrGetHandMeshQV by turning a tracker handle into a hand and filling the application's
 * buffers with that hand's mesh. The layer function checks its arguments and passes them to the
 * service, which confirms that the tracker is registered, answers size queries, validates the
 * buffers and then finds the configured JSON document. Reading the entries is left to
 * readHandMesh. The buffer checks come before any configuration access, so a size query succeeds
 * even when no mesh is configured.
 */
#include "tracking/hands/sim_hand_mesh_service.h"

#include <nlohmann/json.hpp>

#include "logs/sim_log.h"
#include "settings/sim_settings_service.h"
#include "sim_configuration_registry.h"
#include "sim_handle_manager.h"
#include "sim_service_manager.h"
#include "sim_xr_checks.h"
#include "tracking/hands/sim_hand_mesh_file.h"
#include "tracking/hands/sim_hand_tracker_service.h"

namespace tessaly {

XrHandtrackerMeshService* XrHandtrackerMeshService::instance() {
  // The service's constructor is protected; a local derived type gives the service manager
  // something it can construct.
  struct make_shared_enabler : XrHandtrackerMeshService {};
  return ServiceManager::getInstance().getService<XrHandtrackerMeshService, make_shared_enabler>().get();
}

XrResult XrHandtrackerMeshService::getHandMesh(XrHandTrackerEXT handTracker, XrHandTrackingMeshQV* mesh) {
  auto tracker = ObjectRegistry::getInstance()->getPtr(handTracker);
  // The tracker may be null for an unknown handle. The registration check covers that, so it has
  // to come before getHand().
  const XrResult registered = XrHandTrackerService::instance()->isRegisteredHandTracker(tracker);
  if (registered != XR_SUCCESS) {
    return registered;
  }
  return loadHandMesh(tracker->getHand(), mesh, kJointCount, kVertexCount, kIndexCount);
}

XrResult XrHandtrackerMeshService::loadHandMesh(XrHandEXT hand, XrHandTrackingMeshQV* mesh, std::uint32_t joints,
                                                std::uint32_t vertices, std::uint32_t indices) {
  // Written before any check, so a caller whose buffers are too small also learns the sizes it
  // needs.
  mesh->jointCountOutput = joints;
  mesh->vertexCountOutput = vertices;
  mesh->indexCountOutput = indices;
  // One zero capacity is enough to make the call a size query: capacities of 26, 0 and 6942 return
  // the counts and fill no buffer.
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
  // All vertex arrays are required, since the reader writes to each of them without testing for
  // null.
  if (mesh->vertexPositions == nullptr || mesh->vertexNormals == nullptr || mesh->vertexUVs == nullptr ||
      mesh->vertexBlendIndices == nullptr || mesh->vertexBlendWeights == nullptr || mesh->indices == nullptr) {
    SIM_LOG(Error, "OpenXR_HandTrackingMesh: mesh vertex validation failure");
    return XR_ERROR_VALIDATION_FAILURE;
  }
  ConfigurationRegistry* configuration = ConfigurationRegistry::instance();
  const std::string path = SettingsService::instance()->getHandMeshesFile();
  // No path, or a path without a configuration, counts as an unsupported function; a document that
  // is there but empty is a runtime failure.
  if (path.empty() || !configuration->checkJsonConfigurationExists(path)) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  const nlohmann::json& document = configuration->getJsonConfiguration(path);
  if (document.is_null() || document.empty()) {
    SIM_LOG(Error, "OpenXR_HandTrackingMesh: config json empty or not found: %s", path.c_str());
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return readHandMesh(document, path, hand, mesh, joints, vertices, indices);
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
  SIM_CHECK(checks::typed(mesh, XR_TYPE_HAND_TRACKING_MESH_QV, "mesh"));
  return XrHandtrackerMeshService::instance()->getHandMesh(handTracker, mesh);
}

}  // namespace tessaly
