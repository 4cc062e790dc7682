/*
 * Extends xrCreateInstance. The call first goes down to the previous layer, and the rest runs only
 * when that succeeded and the new handle resolves to instance data. Two kinds of state are then
 * filled: devices in the process-wide ControllerService, one per hand, and interaction profiles
 * that belong to the new instance alone.
 */
#include "input_device/sim_api_layer_ombrix_palmo.h"

#include "input_device/sim_controller_service.h"
#include "input_device/sim_palmo_controller.h"
#include "input_simulation/sim_input_source_manager.h"
#include "interaction_profiles/sim_palmo_profiles.h"
#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"

namespace tessaly {

XrApiLayerOmbrixPalmo::XrApiLayerOmbrixPalmo(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::OmbrixPalmo) {
  registerXrApiFunction("xrCreateInstance", &impl_xrCreateInstance, 0);
}

XrResult XRAPI_CALL XrApiLayerOmbrixPalmo::impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo,
                                                                 XrInstance* instance) {
  const XrResult result =
      callPrevLayer<PFN_xrCreateInstance>(XrApiLayerType::OmbrixPalmo, "xrCreateInstance", createInfo, instance);
  // The handle in *instance is read below, so a failed creation has to return before that.
  if (XR_FAILED(result)) {
    return result;
  }
  auto instanceData = ObjectRegistry::getInstance()->getPtr(*instance);
  if (!instanceData) {
    // Without instance data there is nothing to attach profiles to; the application still gets the
    // lower layer's result.
    return result;
  }
  const EnabledExtensions extensions = instanceData->enabledExtensions();

  // The controllers are process-wide: the first instance makes them, later ones use them.
  PathManager* paths = PathService::instance();
  ControllerService* controllers = ControllerService::instance();
  for (const auto [path, hand] : {std::pair{TopLevelPathID::HandLeft, HandType::Left},
                                  std::pair{TopLevelPathID::HandRight, HandType::Right}}) {
    // The lambda runs only when no OmbrixPalmoController is under the path yet. The returned
    // pointer is dropped, so a refused registration does not fail xrCreateInstance. `hand = hand`
    // copies the structured binding, which C++17 does not let a lambda capture by its plain name.
    controllers->findOrRegister<OmbrixPalmoController>(paths->getTopLevelPath(path), [hand = hand] {
      return std::make_shared<OmbrixPalmoController>(hand);
    });
  }

  InputSourceManager* inputSources = InputSourceService::instance();
  inputSources->addInteractionProfile(instanceData, std::make_shared<OmbrixPalmoControllerProfile>(extensions));
  if (extensions.count("XR_QV_palmo_controller_pro") != 0) {
    inputSources->addInteractionProfile(instanceData, std::make_shared<VexaLumoPalmoProControllerProfile>(extensions));
  }
  if (extensions.count("XR_VEXA_palmo_controller_plus") != 0) {
    inputSources->addInteractionProfile(instanceData,
                                        std::make_shared<VexaLumoPalmoPlusControllerProfile>(extensions));
  }
  return result;
}

}  // namespace tessaly
