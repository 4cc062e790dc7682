#pragma once

// XR_QV_render_model: the application lists the paths of the built-in
// controller and keyboard models, reads their properties and loads a model's
// binary glTF data. A session must list the paths before it asks for
// properties; the layer remembers which sessions did until they are destroyed.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerQVRenderModel : public XrApiLayerBase {
 public:
  explicit XrApiLayerQVRenderModel(XrApiStack* stack);
  ~XrApiLayerQVRenderModel() override = default;

  // "XR_QV_render_model", version 4.
  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;

  // Whether the session has listed the render-model paths.
  static bool hasEnumeratedPaths(XrSession session);

  static XrResult XRAPI_CALL impl_xrEnumerateRenderModelPathsQV(XrSession session, uint32_t pathCapacityInput,
                                                                uint32_t* pathCountOutput,
                                                                XrRenderModelPathInfoQV* paths);
  static XrResult XRAPI_CALL impl_xrGetRenderModelPropertiesQV(XrSession session, XrPath path,
                                                               XrRenderModelPropertiesQV* properties);
  static XrResult XRAPI_CALL impl_xrLoadRenderModelQV(XrSession session, const XrRenderModelLoadInfoQV* info,
                                                      XrRenderModelBufferQV* buffer);
  static XrResult XRAPI_CALL impl_xrGetSystemProperties(XrInstance instance, XrSystemId systemId,
                                                        XrSystemProperties* properties);
  static XrResult XRAPI_CALL impl_xrDestroySession(XrSession session);
};

}  // namespace tessaly
