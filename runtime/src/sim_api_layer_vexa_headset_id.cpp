/*
 * Adds the simulated headset's system UUID to the answer of xrGetSystemProperties. The constructor
 * registers the hook, which lets the layers below fill the structure first and then completes a
 * chained headset-id structure.
 */
#include "sim_api_layer_vexa_headset_id.h"

#include <openxr/tessaly_openxr.h>

#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_xr_chain.h"
#include "sim_xr_checks.h"

namespace tessaly {

XrApiLayerVEXAHeadsetId::XrApiLayerVEXAHeadsetId(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::VEXAHeadsetId) {
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerVEXAHeadsetId::getSupportedExtensions() {
  return {{XR_VEXA_HEADSET_ID_EXTENSION_NAME, 2}};
}

XrResult XRAPI_CALL XrApiLayerVEXAHeadsetId::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                        XrSystemProperties* properties) {
  SIM_CHECK(checks::handle(instance, "instance"));
  SIM_CHECK(checks::typed(properties, XR_TYPE_SYSTEM_PROPERTIES, "properties"));
  // The layers below go first; their result is returned unchanged, even
  // XR_ERROR_FUNCTION_UNSUPPORTED when none of them serves the command.
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(XrApiLayerType::VEXAHeadsetId,
                                                                   "xrGetSystemProperties", instance, systemId, properties);
  auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  // On failure, or without the extension enabled, a chained structure stays as the layers below
  // left it.
  if (XR_SUCCEEDED(result) && instanceData && instanceData->isExtensionEnabled(XR_VEXA_HEADSET_ID_EXTENSION_NAME)) {
    if (auto* headsetId = findInChain<XrSystemHeadsetIdPropertiesVEXA>(properties, XR_TYPE_SYSTEM_HEADSET_ID_PROPERTIES_VEXA)) {
      headsetId->id = instanceData->deviceProfile()->systemUuid();
    }
  }
  return result;
}

}  // namespace tessaly
