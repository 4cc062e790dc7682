// The runtime's API layers in the order the stack's set-up creates them. Each
// layer goes into the slot its own type names; a slot without a layer stays
// empty and the set-up log lists it with "[-]".
//
// Creation order, with the layers not built yet marked as absent:
//   Unspecified (0), Core (1), Time (3), EXTDebugUtils (21), Input (2),
//   Rendering (4), RenderingVulkan (9), DebugWindowVulkan (17, not in batch
//   mode), OmbrixPalmo (14), RenderingMetalOnVulkan (11, with interop) or
//   RenderingMetal (10, without), DebugWindowMetal (18, not in batch mode),
//   ConformanceAutomation (19), DataForwarding (55), the tracking layers
//   (22 to 25, 27 to 29, 31 to 33), EXTScene (34), EXTSessionCapture (35),
//   the spatial-entity layers (36 to 43, 44 between 41 and 42),
//   EXTVirtualKeyboard (45), QVSpaceWarp (48), QVRenderModel (49),
//   QVCommonEvents (46), QVDisplayRefreshRate (47), the passthrough layers
//   (50 to 52), VEXAHeadsetId (53), EXTUserPresence (54), Telemetry (57),
//   Template (58), EXTColocationDiscovery (26), EXTDynamicObjectTracker (30),
//   VexaSimulatorHeadPose (56).
// The Metal layers (10, 11, 18) are not offered until the Metal path exists.

#include "data_forwarding/sim_api_layer_data_forwarding.h"
#include "debug_utils/sim_api_layer_ext_debug_utils.h"
#include "rendering/motion_vector/sim_api_layer_qv_space_warp.h"
#include "rendering/sim_api_layer_debug_window_vulkan.h"
#include "input_device/sim_api_layer_ombrix_palmo.h"
#include "rendering/sim_api_layer_rendering.h"
#include "rendering/sim_api_layer_rendering_vulkan.h"
#include "input_device/sim_api_layer_simulator_head_pose.h"
#include "input_device/sim_virtual_keyboard_service.h"
#include "passthrough/sim_api_layer_ext_environment_depth.h"
#include "passthrough/sim_api_layer_qv_passthrough.h"
#include "passthrough/sim_api_layer_qv_triangle_mesh.h"
#include "passthrough/sim_api_layer_vexa_passthrough_color_lut.h"
#include "sim_api_layer_conformance_automation.h"
#include "sim_api_layer_core.h"
#include "sim_api_layer_input.h"
#include "sim_api_layer_render_model.h"
#include "sim_api_layer_ext_user_presence.h"
#include "sim_api_layer_qv_display_refresh_rate.h"
#include "sim_api_layer_template.h"
#include "sim_api_layer_time.h"
#include "sim_api_layer_fallback.h"
#include "sim_api_layer_vexa_headset_id.h"
#include "sim_api_stack.h"
#include "session_capture/sim_api_layer_ext_session_capture.h"
#include "spatial_anchors/requests/sim_anchor_discovery.h"
#include "spatial_anchors/requests/sim_anchor_persistence.h"
#include "spatial_anchors/requests/sim_api_layer_ext_spatial_entity_query.h"
#include "spatial_anchors/requests/sim_api_layer_ext_spatial_entity_sharing.h"
#include "spatial_anchors/requests/sim_api_layer_ext_spatial_entity_storage.h"
#include "spatial_anchors/requests/sim_colocation_discovery.h"
#include "spatial_anchors/requests/sim_spatial_entity_sharing.h"
#include "spatial_anchors/sim_api_layer_ext_dynamic_object_tracker.h"
#include "spatial_anchors/sim_api_layer_ext_scene.h"
#include "spatial_anchors/sim_api_layer_ext_spatial_entity.h"
#include "tracking/body/sim_xrapilayer_ext_body_tracking.h"
#include "tracking/eye/sim_xrapilayer_ext_eye_tracking.h"
#include "tracking/face/sim_xrapilayer_ext_face_tracking.h"
#include "tracking/hands/sim_api_layer_ext_hand_tracking.h"
#include "tracking/hands/sim_hand_interaction_profile.h"
#include "tracking/hands/sim_hand_mesh_service.h"
#include "telemetry/sim_api_layer_telemetry.h"

namespace tessaly {

// Builds the layers but places none: setupXrApiLayers takes the returned list and moves each layer
// into the slot of its type. That caller holds the set-up mutex and the stack's slots are still
// empty, so a constructor run from here cannot reach another layer through the stack:
// getXrApiLayer would throw std::out_of_range, a function lookup would return an empty entry, and
// a nested setupXrApiLayers would lock a mutex its own thread already holds. The list has 47
// layers, or 46 in batch mode.
std::vector<std::shared_ptr<XrApiLayerBase>> createXrApiLayers(XrApiStack* stack, bool batchMode,
                                                               bool interopEnabled) {
  (void)interopEnabled;
  // Holds the layers until set-up moves them out. If a constructor or a push_back throws, the
  // references gathered so far are dropped with the vector and the exception reaches the caller
  // before the stack has changed.
  std::vector<std::shared_ptr<XrApiLayerBase>> layers;
  // A place in this list sets only the order of construction. Which layer lies beneath which
  // follows from the slot numbers, so moving a line leaves the path of a command as it is, while
  // changing a layer's type does not.
  layers.push_back(std::make_shared<XrApiLayerUnspecified>(stack));
  layers.push_back(std::make_shared<XrApiLayerCore>(stack));
  // The time conversions rest on a pair of clock readings tied to this layer's construction, so it
  // has to be made before an application can call them.
  layers.push_back(std::make_shared<XrApiLayerTime>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTDebugUtils>(stack));
  layers.push_back(std::make_shared<XrApiLayerInput>(stack));
  layers.push_back(std::make_shared<XrApiLayerRendering>(stack));
  layers.push_back(std::make_shared<XrApiLayerRenderingVulkan>(stack));
  // Batch mode drops just this window layer; the two rendering layers above are made in both
  // modes. The slot then stays empty, and the stack's lookups step over it.
  if (!batchMode) {
    auto debugWindowVulkan = std::make_shared<XrApiLayerDebugWindowVulkan>(stack);
    // Of the layers made here, this one alone takes a second step after its constructor. The call
    // goes through the concrete type, before the pointer is stored as a base pointer, and has to
    // come before set-up makes the layer reachable.
    debugWindowVulkan->registerFunctionHandlers();
    // The list takes a shared reference of its own, which keeps the layer alive once the local
    // pointer goes out of scope.
    layers.push_back(debugWindowVulkan);
  }
  layers.push_back(std::make_shared<XrApiLayerOmbrixPalmo>(stack));
  layers.push_back(std::make_shared<XrApiConformanceAutomation>(stack));
  layers.push_back(std::make_shared<XrApiLayerDataForwarding>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTBodyTracking>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTBodyTrackingFidelity>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTBodyTrackingFullBody>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTBodyTrackingCalibration>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTEyeTracking>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTFaceTracking>(stack));
  // Needs a slot apart from that of the layer above. If both named the same one, set-up would keep
  // this later layer and drop its reference to the earlier one without an error.
  layers.push_back(std::make_shared<XrApiLayerEXTFaceTracking2>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTHandInteraction>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTHandTracking>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTHandTrackingMesh>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTScene>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTSessionCapture>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTSpatialEntity>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTSpatialEntityQuery>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTSpatialEntityMesh>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTSpatialEntitySharing>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTSpatialEntitySharingVEXA>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTSpatialEntityStorage>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTEnvironmentDepth>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTSpatialEntityDiscovery>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTSpatialEntityPersistence>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTVirtualKeyboard>(stack));
  layers.push_back(std::make_shared<XrApiLayerQVRenderModel>(stack));
  layers.push_back(std::make_shared<XrApiLayerQVSpaceWarp>(stack));
  layers.push_back(std::make_shared<XrApiLayerQVCommonEvents>(stack));
  layers.push_back(std::make_shared<XrApiLayerQVDisplayRefreshRate>(stack));
  layers.push_back(std::make_shared<XrApiLayerQVPassthrough>(stack));
  layers.push_back(std::make_shared<XrApiLayerQVTriangleMesh>(stack));
  layers.push_back(std::make_shared<XrApiLayerVEXAPassthroughColorLut>(stack));
  // Its xrGetSystemProperties hook calls downwards before it adds anything, so a layer that serves
  // the command has to sit in a lower slot. Without one the hook returns
  // XR_ERROR_FUNCTION_UNSUPPORTED and fills in no UUID.
  layers.push_back(std::make_shared<XrApiLayerVEXAHeadsetId>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTUserPresence>(stack));
  layers.push_back(std::make_shared<XrApiLayerTelemetry>(stack));
  layers.push_back(std::make_shared<XrApiLayerTemplate>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTColocationDiscovery>(stack));
  layers.push_back(std::make_shared<XrApiLayerEXTDynamicObjectTracker>(stack));
  // Made last but not topmost: by the slot list above it lands in 56, under Telemetry (57) and
  // Template (58), so a lookup from the top begins at Template.
  layers.push_back(std::make_shared<XrApiLayerSimulatorHeadPose>(stack));
  return layers;
}

}  // namespace tessaly
