#pragma once

// At xrCreateInstance: registers the two simulated Palmo controllers and adds
// the Palmo controller interaction profiles to the new instance (the Pro and
// Plus profiles only when their extensions are enabled).

#include <openxr/openxr.h>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerOmbrixPalmo : public XrApiLayerBase {
 public:
  explicit XrApiLayerOmbrixPalmo(XrApiStack* stack);
  ~XrApiLayerOmbrixPalmo() override = default;

  static XrResult XRAPI_CALL impl_xrCreateInstance(const XrInstanceCreateInfo* createInfo, XrInstance* instance);
};

}  // namespace tessaly
