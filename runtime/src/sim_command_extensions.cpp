/*
 * Tells which extension, or which OpenXR version later than 1.0, an application must have asked
 * for before it may get a command. Two constant tables hold the facts: one pairs commands with
 * extension names, the other pairs core commands with the version that brought them in.
 * XrApiStack::sim_xrGetInstanceProcAddr puts each name it can serve to both lookups and refuses
 * the command if the instance falls short. A name in neither table passes without a check, so a
 * gated command that a layer starts to serve needs its row here. The tables can also be read
 * whole, as a pointer and a count.
 */
#include "sim_command_extensions.h"

#include <string>
#include <unordered_map>

namespace tessaly {

namespace {

// Grouped by extension; the extension names are NUL-terminated literals.
constexpr CommandExtensionRow kCommandExtensionMap[] = {
    // XR_KHR_android_thread_settings
    {"xrSetAndroidApplicationThreadKHR", "XR_KHR_android_thread_settings"},
    // XR_KHR_android_surface_swapchain
    {"xrCreateSwapchainAndroidSurfaceKHR", "XR_KHR_android_surface_swapchain"},
    // XR_KHR_opengl_enable
    {"xrGetOpenGLGraphicsRequirementsKHR", "XR_KHR_opengl_enable"},
    // XR_KHR_opengl_es_enable
    {"xrGetOpenGLESGraphicsRequirementsKHR", "XR_KHR_opengl_es_enable"},
    // XR_KHR_vulkan_enable
    {"xrGetVulkanInstanceExtensionsKHR", "XR_KHR_vulkan_enable"},
    {"xrGetVulkanDeviceExtensionsKHR", "XR_KHR_vulkan_enable"},
    {"xrGetVulkanGraphicsDeviceKHR", "XR_KHR_vulkan_enable"},
    {"xrGetVulkanGraphicsRequirementsKHR", "XR_KHR_vulkan_enable"},
    // XR_KHR_D3D11_enable
    {"xrGetD3D11GraphicsRequirementsKHR", "XR_KHR_D3D11_enable"},
    // XR_KHR_D3D12_enable
    {"xrGetD3D12GraphicsRequirementsKHR", "XR_KHR_D3D12_enable"},
    // XR_KHR_visibility_mask
    {"xrGetVisibilityMaskKHR", "XR_KHR_visibility_mask"},
    // XR_KHR_win32_convert_performance_counter_time
    {"xrConvertWin32PerformanceCounterToTimeKHR", "XR_KHR_win32_convert_performance_counter_time"},
    {"xrConvertTimeToWin32PerformanceCounterKHR", "XR_KHR_win32_convert_performance_counter_time"},
    // XR_KHR_convert_timespec_time
    {"xrConvertTimespecTimeToTimeKHR", "XR_KHR_convert_timespec_time"},
    {"xrConvertTimeToTimespecTimeKHR", "XR_KHR_convert_timespec_time"},
    // XR_KHR_loader_init
    {"xrInitializeLoaderKHR", "XR_KHR_loader_init"},
    // XR_KHR_vulkan_enable2
    {"xrCreateVulkanInstanceKHR", "XR_KHR_vulkan_enable2"},
    {"xrCreateVulkanDeviceKHR", "XR_KHR_vulkan_enable2"},
    {"xrGetVulkanGraphicsDevice2KHR", "XR_KHR_vulkan_enable2"},
    {"xrGetVulkanGraphicsRequirements2KHR", "XR_KHR_vulkan_enable2"},
    // XR_KHR_locate_spaces
    {"xrLocateSpacesKHR", "XR_KHR_locate_spaces"},
    // XR_EXT_performance_settings
    {"xrPerfSettingsSetPerformanceLevelEXT", "XR_EXT_performance_settings"},
    // XR_EXT_thermal_query
    {"xrThermalGetTemperatureTrendEXT", "XR_EXT_thermal_query"},
    // XR_EXT_debug_utils
    {"xrSetDebugUtilsObjectNameEXT", "XR_EXT_debug_utils"},
    {"xrCreateDebugUtilsMessengerEXT", "XR_EXT_debug_utils"},
    {"xrDestroyDebugUtilsMessengerEXT", "XR_EXT_debug_utils"},
    {"xrSubmitDebugUtilsMessageEXT", "XR_EXT_debug_utils"},
    {"xrSessionBeginDebugUtilsLabelRegionEXT", "XR_EXT_debug_utils"},
    {"xrSessionEndDebugUtilsLabelRegionEXT", "XR_EXT_debug_utils"},
    {"xrSessionInsertDebugUtilsLabelEXT", "XR_EXT_debug_utils"},
    // XR_MSFT_spatial_anchor
    {"xrCreateSpatialAnchorMSFT", "XR_MSFT_spatial_anchor"},
    {"xrCreateSpatialAnchorSpaceMSFT", "XR_MSFT_spatial_anchor"},
    {"xrDestroySpatialAnchorMSFT", "XR_MSFT_spatial_anchor"},
    // XR_EXT_conformance_automation
    {"xrSetInputDeviceActiveEXT", "XR_EXT_conformance_automation"},
    {"xrSetInputDeviceStateBoolEXT", "XR_EXT_conformance_automation"},
    {"xrSetInputDeviceStateFloatEXT", "XR_EXT_conformance_automation"},
    {"xrSetInputDeviceStateVector2fEXT", "XR_EXT_conformance_automation"},
    {"xrSetInputDeviceLocationEXT", "XR_EXT_conformance_automation"},
    // XR_MSFT_spatial_graph_bridge
    {"xrCreateSpatialGraphNodeSpaceMSFT", "XR_MSFT_spatial_graph_bridge"},
    {"xrTryCreateSpatialGraphStaticNodeBindingMSFT", "XR_MSFT_spatial_graph_bridge"},
    {"xrDestroySpatialGraphNodeBindingMSFT", "XR_MSFT_spatial_graph_bridge"},
    {"xrGetSpatialGraphNodeBindingPropertiesMSFT", "XR_MSFT_spatial_graph_bridge"},
    // XR_EXT_hand_tracking
    {"xrCreateHandTrackerEXT", "XR_EXT_hand_tracking"},
    {"xrDestroyHandTrackerEXT", "XR_EXT_hand_tracking"},
    {"xrLocateHandJointsEXT", "XR_EXT_hand_tracking"},
    // XR_MSFT_hand_tracking_mesh
    {"xrCreateHandMeshSpaceMSFT", "XR_MSFT_hand_tracking_mesh"},
    {"xrUpdateHandMeshMSFT", "XR_MSFT_hand_tracking_mesh"},
    // XR_MSFT_controller_model
    {"xrGetControllerModelKeyMSFT", "XR_MSFT_controller_model"},
    {"xrLoadControllerModelMSFT", "XR_MSFT_controller_model"},
    {"xrGetControllerModelPropertiesMSFT", "XR_MSFT_controller_model"},
    {"xrGetControllerModelStateMSFT", "XR_MSFT_controller_model"},
    // XR_MSFT_perception_anchor_interop
    {"xrCreateSpatialAnchorFromPerceptionAnchorMSFT", "XR_MSFT_perception_anchor_interop"},
    {"xrTryGetPerceptionAnchorFromSpatialAnchorMSFT", "XR_MSFT_perception_anchor_interop"},
    // XR_MSFT_composition_layer_reprojection
    {"xrEnumerateReprojectionModesMSFT", "XR_MSFT_composition_layer_reprojection"},
    // XR_QV_swapchain_update_state
    {"xrUpdateSwapchainQV", "XR_QV_swapchain_update_state"},
    {"xrGetSwapchainStateQV", "XR_QV_swapchain_update_state"},
    // XR_QV_body_tracking
    {"xrCreateBodyTrackerQV", "XR_QV_body_tracking"},
    {"xrDestroyBodyTrackerQV", "XR_QV_body_tracking"},
    {"xrLocateBodyJointsQV", "XR_QV_body_tracking"},
    {"xrGetBodySkeletonQV", "XR_QV_body_tracking"},
    // XR_MSFT_scene_understanding
    {"xrEnumerateSceneComputeFeaturesMSFT", "XR_MSFT_scene_understanding"},
    {"xrCreateSceneObserverMSFT", "XR_MSFT_scene_understanding"},
    {"xrDestroySceneObserverMSFT", "XR_MSFT_scene_understanding"},
    {"xrCreateSceneMSFT", "XR_MSFT_scene_understanding"},
    {"xrDestroySceneMSFT", "XR_MSFT_scene_understanding"},
    {"xrComputeNewSceneMSFT", "XR_MSFT_scene_understanding"},
    {"xrGetSceneComputeStateMSFT", "XR_MSFT_scene_understanding"},
    {"xrGetSceneComponentsMSFT", "XR_MSFT_scene_understanding"},
    {"xrLocateSceneComponentsMSFT", "XR_MSFT_scene_understanding"},
    {"xrGetSceneMeshBuffersMSFT", "XR_MSFT_scene_understanding"},
    // XR_MSFT_scene_understanding_serialization
    {"xrDeserializeSceneMSFT", "XR_MSFT_scene_understanding_serialization"},
    {"xrGetSerializedSceneFragmentDataMSFT", "XR_MSFT_scene_understanding_serialization"},
    // XR_QV_display_refresh_rate
    {"xrEnumerateDisplayRefreshRatesQV", "XR_QV_display_refresh_rate"},
    {"xrGetDisplayRefreshRateQV", "XR_QV_display_refresh_rate"},
    {"xrRequestDisplayRefreshRateQV", "XR_QV_display_refresh_rate"},
    // XR_HTCX_vive_tracker_interaction
    {"xrEnumerateViveTrackerPathsHTCX", "XR_HTCX_vive_tracker_interaction"},
    // XR_HTC_facial_tracking
    {"xrCreateFacialTrackerHTC", "XR_HTC_facial_tracking"},
    {"xrDestroyFacialTrackerHTC", "XR_HTC_facial_tracking"},
    {"xrGetFacialExpressionsHTC", "XR_HTC_facial_tracking"},
    // XR_QV_color_space
    {"xrEnumerateColorSpacesQV", "XR_QV_color_space"},
    {"xrSetColorSpaceQV", "XR_QV_color_space"},
    // XR_QV_hand_tracking_mesh
    {"xrGetHandMeshQV", "XR_QV_hand_tracking_mesh"},
    // XR_QV_spatial_entity
    {"xrCreateSpatialAnchorQV", "XR_QV_spatial_entity"},
    {"xrGetSpaceUuidQV", "XR_QV_spatial_entity"},
    {"xrEnumerateSpaceSupportedComponentsQV", "XR_QV_spatial_entity"},
    {"xrSetSpaceComponentStatusQV", "XR_QV_spatial_entity"},
    {"xrGetSpaceComponentStatusQV", "XR_QV_spatial_entity"},
    // XR_QV_foveation
    {"xrCreateFoveationProfileQV", "XR_QV_foveation"},
    {"xrDestroyFoveationProfileQV", "XR_QV_foveation"},
    // XR_QV_keyboard_tracking
    {"xrQuerySystemTrackedKeyboardQV", "XR_QV_keyboard_tracking"},
    {"xrCreateKeyboardSpaceQV", "XR_QV_keyboard_tracking"},
    // XR_QV_triangle_mesh
    {"xrCreateTriangleMeshQV", "XR_QV_triangle_mesh"},
    {"xrDestroyTriangleMeshQV", "XR_QV_triangle_mesh"},
    {"xrTriangleMeshGetVertexBufferQV", "XR_QV_triangle_mesh"},
    {"xrTriangleMeshGetIndexBufferQV", "XR_QV_triangle_mesh"},
    {"xrTriangleMeshBeginUpdateQV", "XR_QV_triangle_mesh"},
    {"xrTriangleMeshEndUpdateQV", "XR_QV_triangle_mesh"},
    {"xrTriangleMeshBeginVertexBufferUpdateQV", "XR_QV_triangle_mesh"},
    {"xrTriangleMeshEndVertexBufferUpdateQV", "XR_QV_triangle_mesh"},
    // XR_QV_passthrough
    {"xrCreatePassthroughQV", "XR_QV_passthrough"},
    {"xrDestroyPassthroughQV", "XR_QV_passthrough"},
    {"xrPassthroughStartQV", "XR_QV_passthrough"},
    {"xrPassthroughPauseQV", "XR_QV_passthrough"},
    {"xrCreatePassthroughLayerQV", "XR_QV_passthrough"},
    {"xrDestroyPassthroughLayerQV", "XR_QV_passthrough"},
    {"xrPassthroughLayerPauseQV", "XR_QV_passthrough"},
    {"xrPassthroughLayerResumeQV", "XR_QV_passthrough"},
    {"xrPassthroughLayerSetStyleQV", "XR_QV_passthrough"},
    {"xrCreateGeometryInstanceQV", "XR_QV_passthrough"},
    {"xrDestroyGeometryInstanceQV", "XR_QV_passthrough"},
    {"xrGeometryInstanceSetTransformQV", "XR_QV_passthrough"},
    // XR_QV_render_model
    {"xrEnumerateRenderModelPathsQV", "XR_QV_render_model"},
    {"xrGetRenderModelPropertiesQV", "XR_QV_render_model"},
    {"xrLoadRenderModelQV", "XR_QV_render_model"},
    // XR_VARJO_environment_depth_estimation
    {"xrSetEnvironmentDepthEstimationVARJO", "XR_VARJO_environment_depth_estimation"},
    // XR_VARJO_marker_tracking
    {"xrSetMarkerTrackingVARJO", "XR_VARJO_marker_tracking"},
    {"xrSetMarkerTrackingTimeoutVARJO", "XR_VARJO_marker_tracking"},
    {"xrSetMarkerTrackingPredictionVARJO", "XR_VARJO_marker_tracking"},
    {"xrGetMarkerSizeVARJO", "XR_VARJO_marker_tracking"},
    {"xrCreateMarkerSpaceVARJO", "XR_VARJO_marker_tracking"},
    // XR_VARJO_view_offset
    {"xrSetViewOffsetVARJO", "XR_VARJO_view_offset"},
    // XR_ML_compat
    {"xrCreateSpaceFromCoordinateFrameUIDML", "XR_ML_compat"},
    // XR_ML_marker_understanding
    {"xrCreateMarkerDetectorML", "XR_ML_marker_understanding"},
    {"xrDestroyMarkerDetectorML", "XR_ML_marker_understanding"},
    {"xrSnapshotMarkerDetectorML", "XR_ML_marker_understanding"},
    {"xrGetMarkerDetectorStateML", "XR_ML_marker_understanding"},
    {"xrGetMarkersML", "XR_ML_marker_understanding"},
    {"xrGetMarkerReprojectionErrorML", "XR_ML_marker_understanding"},
    {"xrGetMarkerLengthML", "XR_ML_marker_understanding"},
    {"xrGetMarkerNumberML", "XR_ML_marker_understanding"},
    {"xrGetMarkerStringML", "XR_ML_marker_understanding"},
    {"xrCreateMarkerSpaceML", "XR_ML_marker_understanding"},
    // XR_ML_localization_map
    {"xrEnableLocalizationEventsML", "XR_ML_localization_map"},
    {"xrQueryLocalizationMapsML", "XR_ML_localization_map"},
    {"xrRequestMapLocalizationML", "XR_ML_localization_map"},
    {"xrImportLocalizationMapML", "XR_ML_localization_map"},
    {"xrCreateExportedLocalizationMapML", "XR_ML_localization_map"},
    {"xrDestroyExportedLocalizationMapML", "XR_ML_localization_map"},
    {"xrGetExportedLocalizationMapDataML", "XR_ML_localization_map"},
    // XR_MSFT_spatial_anchor_persistence
    {"xrCreateSpatialAnchorStoreConnectionMSFT", "XR_MSFT_spatial_anchor_persistence"},
    {"xrDestroySpatialAnchorStoreConnectionMSFT", "XR_MSFT_spatial_anchor_persistence"},
    {"xrPersistSpatialAnchorMSFT", "XR_MSFT_spatial_anchor_persistence"},
    {"xrEnumeratePersistedSpatialAnchorNamesMSFT", "XR_MSFT_spatial_anchor_persistence"},
    {"xrCreateSpatialAnchorFromPersistedNameMSFT", "XR_MSFT_spatial_anchor_persistence"},
    {"xrUnpersistSpatialAnchorMSFT", "XR_MSFT_spatial_anchor_persistence"},
    {"xrClearSpatialAnchorStoreMSFT", "XR_MSFT_spatial_anchor_persistence"},
    // XR_MSFT_scene_marker
    {"xrGetSceneMarkerRawDataMSFT", "XR_MSFT_scene_marker"},
    {"xrGetSceneMarkerDecodedStringMSFT", "XR_MSFT_scene_marker"},
    // XR_QV_spatial_entity_query
    {"xrQuerySpacesQV", "XR_QV_spatial_entity_query"},
    {"xrRetrieveSpaceQueryResultsQV", "XR_QV_spatial_entity_query"},
    // XR_QV_spatial_entity_storage
    {"xrSaveSpaceQV", "XR_QV_spatial_entity_storage"},
    {"xrEraseSpaceQV", "XR_QV_spatial_entity_storage"},
    // XR_OMBRIX_audio_device_guid
    {"xrGetAudioOutputDeviceGuidOmbrix", "XR_OMBRIX_audio_device_guid"},
    {"xrGetAudioInputDeviceGuidOmbrix", "XR_OMBRIX_audio_device_guid"},
    // XR_QV_spatial_entity_sharing
    {"xrShareSpacesQV", "XR_QV_spatial_entity_sharing"},
    // XR_QV_scene
    {"xrGetSpaceBoundingBox2DQV", "XR_QV_scene"},
    {"xrGetSpaceBoundingBox3DQV", "XR_QV_scene"},
    {"xrGetSpaceSemanticLabelsQV", "XR_QV_scene"},
    {"xrGetSpaceBoundary2DQV", "XR_QV_scene"},
    {"xrGetSpaceRoomLayoutQV", "XR_QV_scene"},
    // XR_ALMALENCE_digital_lens_control
    {"xrSetDigitalLensControlALMALENCE", "XR_ALMALENCE_digital_lens_control"},
    // XR_QV_scene_capture
    {"xrRequestSceneCaptureQV", "XR_QV_scene_capture"},
    // XR_QV_spatial_entity_container
    {"xrGetSpaceContainerQV", "XR_QV_spatial_entity_container"},
    // XR_VEXA_foveation_eye_tracked
    {"xrGetFoveationEyeTrackedStateVEXA", "XR_VEXA_foveation_eye_tracked"},
    // XR_QV_face_tracking
    {"xrCreateFaceTrackerQV", "XR_QV_face_tracking"},
    {"xrDestroyFaceTrackerQV", "XR_QV_face_tracking"},
    {"xrGetFaceExpressionWeightsQV", "XR_QV_face_tracking"},
    // XR_QV_eye_tracking_social
    {"xrCreateEyeTrackerQV", "XR_QV_eye_tracking_social"},
    {"xrDestroyEyeTrackerQV", "XR_QV_eye_tracking_social"},
    {"xrGetEyeGazesQV", "XR_QV_eye_tracking_social"},
    // XR_QV_passthrough_keyboard_hands
    {"xrPassthroughLayerSetKeyboardHandsIntensityQV", "XR_QV_passthrough_keyboard_hands"},
    // XR_QV_haptic_pcm
    {"xrGetDeviceSampleRateQV", "XR_QV_haptic_pcm"},
    // XR_VEXA_passthrough_preferences
    {"xrGetPassthroughPreferencesVEXA", "XR_VEXA_passthrough_preferences"},
    // XR_VEXA_virtual_keyboard
    {"xrCreateVirtualKeyboardVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrDestroyVirtualKeyboardVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrCreateVirtualKeyboardSpaceVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrSuggestVirtualKeyboardLocationVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrGetVirtualKeyboardScaleVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrSetVirtualKeyboardModelVisibilityVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrGetVirtualKeyboardModelAnimationStatesVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrGetVirtualKeyboardDirtyTexturesVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrGetVirtualKeyboardTextureDataVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrSendVirtualKeyboardInputVEXA", "XR_VEXA_virtual_keyboard"},
    {"xrChangeVirtualKeyboardTextContextVEXA", "XR_VEXA_virtual_keyboard"},
    // XR_OMBRIX_external_camera
    {"xrEnumerateExternalCamerasOMBRIX", "XR_OMBRIX_external_camera"},
    // XR_VEXA_performance_metrics
    {"xrEnumeratePerformanceMetricsCounterPathsVEXA", "XR_VEXA_performance_metrics"},
    {"xrSetPerformanceMetricsStateVEXA", "XR_VEXA_performance_metrics"},
    {"xrGetPerformanceMetricsStateVEXA", "XR_VEXA_performance_metrics"},
    {"xrQueryPerformanceMetricsCounterVEXA", "XR_VEXA_performance_metrics"},
    // XR_QV_spatial_entity_storage_batch
    {"xrSaveSpaceListQV", "XR_QV_spatial_entity_storage_batch"},
    // XR_QV_spatial_entity_user
    {"xrCreateSpaceUserQV", "XR_QV_spatial_entity_user"},
    {"xrGetSpaceUserIdQV", "XR_QV_spatial_entity_user"},
    {"xrDestroySpaceUserQV", "XR_QV_spatial_entity_user"},
    // XR_VEXA_recommended_layer_resolution
    {"xrGetRecommendedLayerResolutionVEXA", "XR_VEXA_recommended_layer_resolution"},
    // XR_VEXA_passthrough_color_lut
    {"xrCreatePassthroughColorLutVEXA", "XR_VEXA_passthrough_color_lut"},
    {"xrDestroyPassthroughColorLutVEXA", "XR_VEXA_passthrough_color_lut"},
    {"xrUpdatePassthroughColorLutVEXA", "XR_VEXA_passthrough_color_lut"},
    // XR_VEXA_spatial_entity_mesh
    {"xrGetSpaceTriangleMeshVEXA", "XR_VEXA_spatial_entity_mesh"},
    // XR_VEXA_body_tracking_calibration
    {"xrSuggestBodyTrackingCalibrationOverrideVEXA", "XR_VEXA_body_tracking_calibration"},
    {"xrResetBodyTrackingCalibrationVEXA", "XR_VEXA_body_tracking_calibration"},
    // XR_VEXA_body_tracking_fidelity
    {"xrRequestBodyTrackingFidelityVEXA", "XR_VEXA_body_tracking_fidelity"},
    // XR_QV_face_tracking2
    {"xrCreateFaceTracker2QV", "XR_QV_face_tracking2"},
    {"xrDestroyFaceTracker2QV", "XR_QV_face_tracking2"},
    {"xrGetFaceExpressionWeights2QV", "XR_QV_face_tracking2"},
    // XR_VEXA_environment_depth
    {"xrCreateEnvironmentDepthProviderVEXA", "XR_VEXA_environment_depth"},
    {"xrDestroyEnvironmentDepthProviderVEXA", "XR_VEXA_environment_depth"},
    {"xrStartEnvironmentDepthProviderVEXA", "XR_VEXA_environment_depth"},
    {"xrStopEnvironmentDepthProviderVEXA", "XR_VEXA_environment_depth"},
    {"xrCreateEnvironmentDepthSwapchainVEXA", "XR_VEXA_environment_depth"},
    {"xrDestroyEnvironmentDepthSwapchainVEXA", "XR_VEXA_environment_depth"},
    {"xrEnumerateEnvironmentDepthSwapchainImagesVEXA", "XR_VEXA_environment_depth"},
    {"xrGetEnvironmentDepthSwapchainStateVEXA", "XR_VEXA_environment_depth"},
    {"xrAcquireEnvironmentDepthImageVEXA", "XR_VEXA_environment_depth"},
    {"xrSetEnvironmentDepthHandRemovalVEXA", "XR_VEXA_environment_depth"},
    // XR_QCOM_tracking_optimization_settings
    {"xrSetTrackingOptimizationSettingsHintQCOM", "XR_QCOM_tracking_optimization_settings"},
    // XR_HTC_passthrough
    {"xrCreatePassthroughHTC", "XR_HTC_passthrough"},
    {"xrDestroyPassthroughHTC", "XR_HTC_passthrough"},
    // XR_HTC_foveation
    {"xrApplyFoveationHTC", "XR_HTC_foveation"},
    // XR_HTC_anchor
    {"xrCreateSpatialAnchorHTC", "XR_HTC_anchor"},
    {"xrGetSpatialAnchorNameHTC", "XR_HTC_anchor"},
    // XR_MNDX_force_feedback_curl
    {"xrApplyForceFeedbackCurlMNDX", "XR_MNDX_force_feedback_curl"},
    // XR_EXT_plane_detection
    {"xrCreatePlaneDetectorEXT", "XR_EXT_plane_detection"},
    {"xrDestroyPlaneDetectorEXT", "XR_EXT_plane_detection"},
    {"xrBeginPlaneDetectionEXT", "XR_EXT_plane_detection"},
    {"xrGetPlaneDetectionStateEXT", "XR_EXT_plane_detection"},
    {"xrGetPlaneDetectionsEXT", "XR_EXT_plane_detection"},
    {"xrGetPlanePolygonBufferEXT", "XR_EXT_plane_detection"},
    // XR_EXT_future
    {"xrPollFutureEXT", "XR_EXT_future"},
    {"xrCancelFutureEXT", "XR_EXT_future"},
    // XR_ML_user_calibration
    {"xrEnableUserCalibrationEventsML", "XR_ML_user_calibration"},
    // XR_VEXA_colocation_discovery
    {"xrStartColocationDiscoveryVEXA", "XR_VEXA_colocation_discovery"},
    {"xrStopColocationDiscoveryVEXA", "XR_VEXA_colocation_discovery"},
    {"xrStartColocationAdvertisementVEXA", "XR_VEXA_colocation_discovery"},
    {"xrStopColocationAdvertisementVEXA", "XR_VEXA_colocation_discovery"},
    // XR_VEXA_spatial_entity_sharing
    {"xrShareSpacesVEXA", "XR_VEXA_spatial_entity_sharing"},
    // XR_VEXA_spatial_entity_discovery
    {"xrDiscoverSpacesVEXA", "XR_VEXA_spatial_entity_discovery"},
    {"xrRetrieveSpaceDiscoveryResultsVEXA", "XR_VEXA_spatial_entity_discovery"},
    // XR_VEXA_spatial_entity_persistence
    {"xrSaveSpacesVEXA", "XR_VEXA_spatial_entity_persistence"},
    {"xrEraseSpacesVEXA", "XR_VEXA_spatial_entity_persistence"},
    // XR_VEXA_dynamic_object_tracker
    {"xrCreateDynamicObjectTrackerVEXA", "XR_VEXA_dynamic_object_tracker"},
    {"xrDestroyDynamicObjectTrackerVEXA", "XR_VEXA_dynamic_object_tracker"},
    {"xrSetDynamicObjectTrackedClassesVEXA", "XR_VEXA_dynamic_object_tracker"},
    {"xrGetSpaceDynamicObjectDataVEXA", "XR_VEXA_dynamic_object_tracker"},
};

// Core commands of a later OpenXR version than 1.0 that a layer serves.
constexpr CommandVersionRow kCommandVersionMap[] = {
    {"xrLocateSpaces", XR_MAKE_VERSION(1, 1, 0)},
};

}  // namespace

// Gives access to the whole extension table without a copy. The rows are constants with static
// storage, so the pointer stays valid for the life of the program, nobody has to free it, and
// several threads may read through it at once. Valid indexes run from 0 to count - 1, and the rows
// come in table order, grouped by extension, not sorted by command.
const CommandExtensionRow* commandExtensionRows(std::size_t& count) {
  // The length has to travel separately because the returned pointer no longer carries the array's
  // size. It is taken from the array itself, so adding or removing a row needs no second edit.
  // Whatever the caller had in the variable is overwritten.
  count = std::size(kCommandExtensionMap);
  return kCommandExtensionMap;
}

// The counterpart of commandExtensionRows for core commands, with the same contract: the table is
// static, read-only and not the caller's to free. It holds a single row at present, so count
// becomes 1 and index 0, xrLocateSpaces, is the only valid one. Callers should still loop up to
// count, since the table grows with each later core command that a layer serves.
const CommandVersionRow* commandVersionRows(std::size_t& count) {
  count = std::size(kCommandVersionMap);
  return kCommandVersionMap;
}

// Returns the lowest OpenXR version an instance must be made for to receive a core command, or 0
// when the table sets no such demand. The result is a packed number with the major version in the
// top bits, then the minor, then the patch, so versions compare as plain integers. For
// xrLocateSpaces it is 1.1.0: an instance made for 1.0.34 compares lower and is refused, one made
// for 1.1.0 or 1.1.5 is not.
XrVersion commandApiVersion(std::string_view command) {
  // A linear scan is enough for a table this short; the much longer extension table gets a hash
  // index instead. The first matching row wins, so a second row for the same command would have no
  // effect.
  for (const auto& row : kCommandVersionMap) {
    // The whole name must match, upper and lower case included. xrLocateSpacesKHR therefore does
    // not match the xrLocateSpaces row: the suffixed command is governed by its extension, and the
    // core one by its version.
    if (row.command == command) {
      return row.version;
    }
  }
  // Zero can stand for "no demand" because version 1.0.0 already packs to a nonzero number. It
  // does not say that the command exists or that it is core 1.0: an extension command such as
  // xrPollFutureEXT and a misspelt name get 0 as well. The stack has found a function entry for
  // the name before it asks, so unknown names are turned away earlier.
  return 0;
}

// Returns the name of the extension a command belongs to, or nullptr when the table has no row for
// it. Together with commandApiVersion it settles how a command is gated: xrLocateSpacesKHR gives
// XR_KHR_locate_spaces here and 0 there, xrLocateSpaces gives nullptr here and 1.1.0 there, and
// xrGetSystemProperties gives nullptr and 0, so nothing about the instance is checked for it. The
// parameter is a string view, which cannot be made from a null character pointer; the stack
// rejects a null name before it gets here.
const char* commandExtension(std::string_view command) {
  // Built by the first call and kept until the program ends. The language lets one thread run the
  // initializer while others that arrive meanwhile wait for it, and later calls only read the map,
  // so lookups need no lock. Should the build run out of memory, the exception leaves the
  // function, the index counts as not built, and the next call starts over;
  // sim_xrGetInstanceProcAddr turns such an exception into XR_ERROR_RUNTIME_FAILURE.
  static const std::unordered_map<std::string_view, const char*> index = [] {
    // Keys and values refer to the table's characters and copy none of them. That holds only
    // because the table has static storage and outlives each lookup; rows made at run time from
    // temporary strings would leave the map with dangling keys.
    std::unordered_map<std::string_view, const char*> map;
    for (const auto& row : kCommandExtensionMap) {
      // Each command belongs under one extension. emplace keeps an existing key, so if a command
      // were listed twice the earlier row would win and the later one would be ignored without a
      // message. One extension may own many commands: the three hand-tracker commands each get an
      // entry of their own, all with the value XR_EXT_hand_tracking. Taking data() drops the
      // length, so the name must end in a NUL right after its last character; a view cut out of a
      // longer string would hand callers the rest of that string too.
      map.emplace(row.command, row.extension.data());
    }
    return map;
  }();
  // Hashes and compares the characters, not the pointer, so the application's own copy of a
  // command name finds the entry. The key is a view as well, which spares the lookup a temporary
  // std::string.
  auto it = index.find(command);
  // nullptr means "not tied to an extension by this table", which is different from an empty name:
  // the stack tests for nullptr and then skips the extension check. A non-null result points into
  // the static table, so the caller may keep it and must not free it. For xrShareSpacesQV it is
  // XR_QV_spatial_entity_sharing, while xrShareSpacesVEXA gives XR_VEXA_spatial_entity_sharing;
  // enabling one of the two does not open the other's command.
  return it == index.end() ? nullptr : it->second;
}

}  // namespace tessaly
