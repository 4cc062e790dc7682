/*
 * Builds the table from extension name to headset models by expanding groups of extensions that
 * share one model list. The table is made on the first call of ExtensionsToDevice() and later
 * calls return the same object. Display names come from the device list in the device profile
 * code, with a fallback for a model that is not listed there.
 */
#include "input_device/sim_device_extensions.h"

namespace tessaly {

std::vector<DeviceProfileType> append(std::vector<DeviceProfileType> list, DeviceProfileType type) {
  list.push_back(type);
  return list;
}

const ExtensionsToDeviceMap& ExtensionsToDevice() {
  static const ExtensionsToDeviceMap table = [] {
    const std::vector<DeviceProfileType> standalone{DeviceProfileType::VexaLumo2, DeviceProfileType::VexaLumo3,
                                                    DeviceProfileType::VexaLumoPro};
    // append() takes its list by value, so `standalone` keeps its three models while `all` gets
    // four.
    const std::vector<DeviceProfileType> all = append(standalone, DeviceProfileType::OmbrixTarnelS);
    const std::vector<DeviceProfileType> lumoProOnly{DeviceProfileType::VexaLumoPro};
    const std::vector<DeviceProfileType> lumo3Only{DeviceProfileType::VexaLumo3};
    // An empty list still gives its extensions a row: a lookup finds the name but no model, which
    // differs from a name that is not in the table.
    const std::vector<DeviceProfileType> none;

    // `models` points at the local lists above, so a Group must not outlive this lambda. The map
    // is unaffected, as it stores copies of the lists.
    struct Group {
      const std::vector<DeviceProfileType>* models;
      std::vector<const char*> extensions;
    };
    const Group groups[] = {
        {&all,
         {"XR_VEXA_headset_id", "XR_QV_display_refresh_rate", "XR_VEXA_colocation_discovery",
          "XR_VEXA_spatial_entity_sharing", "XR_VEXA_spatial_entity_group_sharing", "XR_EXT_debug_utils",
          "XR_VEXA_virtual_keyboard", "XR_VEXAX1_simulator_head_pose", "XR_EXT_conformance_automation",
          "XR_KHR_vulkan_enable2", "XR_KHR_vulkan_enable", "XR_KHR_composition_layer_depth",
          "XR_KHR_composition_layer_cylinder", "XR_KHR_convert_timespec_time", "XR_QV_palmo_controller_pro",
          "XR_VEXA_palmo_controller_plus", "XR_KHR_metal_enable", "XR_KHRX2_metal_enable",
          "XR_QV_composition_layer_image_layout", "XR_EXT_user_presence", "XR_EXT_composition_layer_inverted_alpha"}},
        {&standalone,
         {"XR_VEXA_passthrough_color_lut", "XR_QV_triangle_mesh", "XR_QV_passthrough", "XR_QV_render_model",
          "XR_QV_space_warp", "XR_QV_common_events", "XR_VEXA_spatial_entity_discovery",
          "XR_VEXA_spatial_entity_mesh", "XR_VEXA_spatial_entity_persistence", "XR_QV_spatial_entity_storage",
          "XR_QV_spatial_entity_storage_batch", "XR_QV_spatial_entity_sharing", "XR_QV_spatial_entity_user",
          "XR_QV_spatial_entity_query", "XR_QV_spatial_entity_container", "XR_QV_spatial_entity", "XR_QV_scene",
          "XR_QV_hand_tracking_mesh", "XR_EXT_hand_tracking", "XR_QV_face_tracking", "XR_QV_face_tracking2",
          "XR_QV_body_tracking", "XR_VEXA_body_tracking_fidelity", "XR_VEXA_body_tracking_full_body",
          "XR_VEXA_body_tracking_calibration", "XR_EXT_hand_interaction", "XR_VEXA_hand_tracking_microgestures"}},
        {&lumoProOnly, {"XR_QV_eye_tracking_social"}},
        {&lumo3Only, {"XR_VEXA_environment_depth", "XR_VEXA_dynamic_object_tracker"}},
        {&none,
         {"XR_KHR_D3D12_enable", "XR_KHR_D3D11_enable", "XR_KHR_win32_convert_performance_counter_time",
          "XR_OMBRIX_audio_device_guid", "XR_VEXAX1_xru_enable"}},
    };

    ExtensionsToDeviceMap map;
    for (const Group& group : groups) {
      for (const char* extension : group.extensions) {
        // emplace() keeps the first entry for a key, so a name put into two groups would keep the
        // models of the earlier group and ignore the later one. As an example,
        // XR_QV_eye_tracking_social ends up with the Lumo Pro alone, and XR_EXT_hand_tracking with
        // the three standalone models.
        map.emplace(extension, *group.models);
      }
    }
    return map;
  }();
  return table;
}

const char* deviceDisplayName(DeviceProfileType type) {
  // getDeviceName() returns null for a type without a list entry; callers of this function get
  // printable text in either case.
  const char* name = device_profile::getDeviceName(type);
  return name != nullptr ? name : "Unknown";
}

}  // namespace tessaly
