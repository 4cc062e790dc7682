#pragma once

// XR_QV_hand_tracking_mesh: the skinned mesh of the hand a tracker follows,
// read from the JSON file the configuration names ("tracking/hand/mesh_path",
// "hand_meshes" {"left", "right"}) into the application's buffers with the
// two-call idiom.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "sim_api_layer_base.h"
#include "sim_service.h"

namespace tessaly {

class XrHandtrackerMeshService : public IService {
 public:
  static constexpr std::uint32_t kJointCount = 26;
  static constexpr std::uint32_t kVertexCount = 1360;
  static constexpr std::uint32_t kIndexCount = 6942;

  static XrHandtrackerMeshService* instance();
  ~XrHandtrackerMeshService() override = default;

  // The mesh of the tracker's hand; XR_ERROR_HANDLE_INVALID for a tracker its service does not hold.
  XrResult getHandMesh(XrHandTrackerEXT handTracker, XrHandTrackingMeshQV* mesh);
  XrResult loadHandMesh(XrHandEXT hand, XrHandTrackingMeshQV* mesh, std::uint32_t joints, std::uint32_t vertices,
                        std::uint32_t indices);

 protected:
  XrHandtrackerMeshService() = default;
};

class XrApiLayerEXTHandTrackingMesh : public XrApiLayerBase {
 public:
  explicit XrApiLayerEXTHandTrackingMesh(XrApiStack* stack);
  ~XrApiLayerEXTHandTrackingMesh() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  static XrResult XRAPI_CALL impl_xrGetHandMeshQV(XrHandTrackerEXT handTracker, XrHandTrackingMeshQV* mesh);
};

}  // namespace tessaly
