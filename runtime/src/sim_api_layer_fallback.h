#pragma once

#include "sim_api_layer_base.h"

namespace tessaly {

// The bottom of the stack: every OpenXR 1.0 core command and xrLocateSpaces
// resolve here when no higher active layer serves them, and fail cleanly with
// XR_ERROR_FUNCTION_UNSUPPORTED after logging the call at verbose level.
class XrApiLayerUnspecified : public XrApiLayerBase {
 public:
  explicit XrApiLayerUnspecified(XrApiStack* stack);
  ~XrApiLayerUnspecified() override = default;
};

}  // namespace tessaly
