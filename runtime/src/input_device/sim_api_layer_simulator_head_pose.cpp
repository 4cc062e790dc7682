/*
 * Extends xrCreateInstance, after the previous layer has created the instance, with a simulated
 * headset under the head path. The device and the interaction profile are handled separately: the
 * profile depends on the enabled extension, while the headset is looked up or made for every
 * instance whose data is found. Errors met here do not change the result, which stays that of the
 * previous layer.
 */
#include "input_device/sim_api_layer_simulator_head_pose.h"

#include "input_device/sim_controller_service.h"
#include "input_device/sim_headset.h"
#include "input_simulation/sim_input_source_manager.h"
#include "interaction_profiles/sim_headset_profile.h"
#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"

namespace tessaly {

XrApiLayerSimulatorHeadPose::XrApiLayerSimulatorHeadPose(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::VexaSimulatorHeadPose) {
  registerXrApiFunction("xrCreateInstance", &impl_xrCreateInstance, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerSimulatorHeadPose::getSupportedExtensions() {
  return {{"XR_VEXAX1_simulator_head_pose", 1}};
}

XrResult XRAPI_CALL XrApiLayerSimulatorHeadPose::impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo,
                                                                       XrInstance* instance) {
  const XrResult result = callPrevLayer<PFN_xrCreateInstance>(XrApiLayerType::VexaSimulatorHeadPose,
                                                              "xrCreateInstance", createInfo, instance);
  if (XR_FAILED(result)) {
    return result;
  }
  auto instanceData = ObjectRegistry::getInstance()->getPtr(*instance);
  if (!instanceData) {
    return result;
  }
  // Only the profile hangs on the extension. The headset below must stay outside this condition,
  // or an application that does not enable the extension would have no head device.
  if (instanceData->isExtensionEnabled("XR_VEXAX1_simulator_head_pose")) {
    InputSourceService::instance()->addInteractionProfile(instanceData, std::make_shared<HeadsetProfile>());
  }
  // The headset is process-wide: the first instance makes it; a later one
  // uses it, and it serves the later one once the instance it served is gone.
  auto headset = ControllerService::instance()->findOrRegister<Headset>(
      PathService::instance()->getTopLevelPath(TopLevelPathID::Head),
      [&instanceData] { return std::make_shared<Headset>(instanceData); });
  // Empty when registerController() refused the new headset, for example because a device of an
  // overlapping type is already under the head path.
  if (headset) {
    headset->bindInstance(instanceData);
  }
  return result;
}

}  // namespace tessaly
