/*
 * Answers xrGetSystemProperties for the space-warp extension: the query goes down the stack first,
 * and on the way back the motion-vector image size is written into the structure the caller
 * chained, worked out anew from the device profile at each call.
 */
#include "rendering/motion_vector/sim_api_layer_qv_space_warp.h"

#include <openxr/tessaly_openxr.h>

#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_xr_chain.h"

namespace tessaly {

XrApiLayerQVSpaceWarp::XrApiLayerQVSpaceWarp(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::QVSpaceWarp) {
  registerXrApiFunction("xrGetSystemProperties", &impl_xrGetSystemProperties, 0);
}

std::unordered_map<std::string, std::uint32_t> XrApiLayerQVSpaceWarp::getSupportedExtensions() {
  return {{XR_QV_SPACE_WARP_EXTENSION_NAME, 2}};
}

XrResult XRAPI_CALL XrApiLayerQVSpaceWarp::impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                                      XrSystemProperties* properties) {
  // The layers below validate the arguments.
  const XrResult result = callPrevLayer<PFN_xrGetSystemProperties>(XrApiLayerType::QVSpaceWarp, "xrGetSystemProperties",
                                                                   instance, systemId, properties);
  // A failed query ends here, before the chain is walked: the arguments may be what the layers
  // below rejected.
  if (XR_FAILED(result)) {
    return result;
  }
  // The structure is optional: without it, or for an instance the registry does not know, the
  // result from below goes back as it is.
  auto* spaceWarp = findInChain<XrSystemSpaceWarpPropertiesQV>(properties, XR_TYPE_SYSTEM_SPACE_WARP_PROPERTIES_QV);
  auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
  if (spaceWarp == nullptr || !instanceData) {
    return result;
  }
  // A quarter of one eye's recommended image, whether or not the extension is enabled.
  const auto [width, height] = instanceData->deviceProfile()->recommendedEyeResolution(EyeType::Left);
  // The cast drops any fraction: an eye 2064 wide gives 516, one 1001 wide gives 250.
  spaceWarp->recommendedMotionVectorImageRectWidth = static_cast<std::uint32_t>(width / 4);
  spaceWarp->recommendedMotionVectorImageRectHeight = static_cast<std::uint32_t>(height / 4);
  return result;
}

}  // namespace tessaly
