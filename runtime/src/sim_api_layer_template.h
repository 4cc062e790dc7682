#pragma once

#include "sim_api_layer_base.h"

namespace tessaly {

// The top of the stack and the shape of a wrapping layer: it serves
// xrEnumerateInstanceExtensionProperties by handing the call to the layer below.
class XrApiLayerTemplate : public XrApiLayerBase {
 public:
  explicit XrApiLayerTemplate(XrApiStack* stack);
  ~XrApiLayerTemplate() override = default;

  static XrResult XRAPI_CALL impl_xrEnumerateInstanceExtensionProperties(const char* layerName,
                                                                         uint32_t propertyCapacityInput,
                                                                         uint32_t* propertyCountOutput,
                                                                         XrExtensionProperties* properties);
};

}  // namespace tessaly
