/*
 * Forwards the extension listing unchanged: the static entry point asks the stack for the next
 * implementation below this layer and returns whatever that gives.
 */
#include "sim_api_layer_template.h"

#include "sim_api_stack.h"

namespace tessaly {

XrApiLayerTemplate::XrApiLayerTemplate(XrApiStack* stack) : XrApiLayerBase(stack, XrApiLayerType::Template) {
  registerXrApiFunction("xrEnumerateInstanceExtensionProperties", &impl_xrEnumerateInstanceExtensionProperties, 0);
}

XrResult XRAPI_CALL XrApiLayerTemplate::impl_xrEnumerateInstanceExtensionProperties(const char* layerName,
                                                                                    uint32_t propertyCapacityInput,
                                                                                    uint32_t* propertyCountOutput,
                                                                                    XrExtensionProperties* properties) {
  // Looked up on each call by this layer's own type, so the search begins beneath it and the call
  // does not come back here.
  const XrApiLayerFunctionEntry below = XrApiStack::getInstance()->getPrevLayerXrApiFunctionEntry(
      XrApiLayerType::Template, "xrEnumerateInstanceExtensionProperties");
  if (below.function == nullptr) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  // The stored pointer is untyped, so the cast must match the signature of the registered function
  // exactly.
  return reinterpret_cast<PFN_xrEnumerateInstanceExtensionProperties>(below.function)(
      layerName, propertyCapacityInput, propertyCountOutput, properties);
}

}  // namespace tessaly
