#pragma once

// The built-in glTF models that applications fetch through XR_QV_render_model:
// the simulated headset's two controllers and the virtual keyboard, keyed by
// their render-model path. Models are process-wide and never removed.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim_handle_data.h"
#include "sim_service.h"

namespace tessaly {

class XrInstanceData;
class XrSessionData;

class RenderModelService : public IService, public IDestroyObserver<XrSessionData> {
 public:
  struct RenderModelProperties {
    std::uint32_t vendorId = 0;
    std::string modelName;
    XrRenderModelKeyQV modelKey = XR_NULL_RENDER_MODEL_KEY_QV;
    std::uint32_t modelVersion = 0;
    XrRenderModelFlagsQV flags = 0;
    const std::uint8_t* data = nullptr;  // the binary glTF file, embedded in the library
    std::uint32_t size = 0;
  };

  static RenderModelService* instance();
  ~RenderModelService() override = default;

  // Models do not belong to sessions: nothing to forget.
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override {}

  // Registers the properties under the path unless the path already has a model.
  void injectRenderModel(const std::string& path, const RenderModelProperties& properties);

  // One entry per registered path, in the map's order.
  std::vector<XrRenderModelPathInfoQV> enumerateRenderModelPaths(const std::shared_ptr<XrSessionData>& session,
                                                                 const std::shared_ptr<XrInstanceData>& instance);
  // XR_ERROR_PATH_INVALID when no model has the path's text.
  XrResult getRenderModelProperties(const std::shared_ptr<XrSessionData>& session,
                                    const std::shared_ptr<XrInstanceData>& instance,
                                    XrRenderModelPropertiesQV* properties, XrPath path);
  // The two-call idiom over the model's bytes; an unknown key gives
  // XR_ERROR_RENDER_MODEL_KEY_INVALID_QV with a count of 0.
  XrResult loadRenderModel(const std::shared_ptr<XrSessionData>& session,
                           const std::shared_ptr<XrInstanceData>& instance, const XrRenderModelLoadInfoQV* info,
                           XrRenderModelBufferQV* buffer);

 protected:
  RenderModelService() = default;

 private:
  std::unordered_map<std::string, RenderModelProperties> models_;
};

namespace render_models {

inline constexpr std::uint32_t kVendorId = 8279457;  // 0x7E55A1
inline constexpr const char* kControllerLeftPath = "/model_qv/controller/left";
inline constexpr const char* kControllerRightPath = "/model_qv/controller/right";
inline constexpr const char* kVirtualKeyboardPath = "/model_vexa/keyboard/virtual";

// The three controller generations of the headset models.
enum class ControllerGeneration {
  Lumo,     // Tarnel S
  Lumo2,    // Lumo 2
  LumoPro,  // Lumo Pro and Lumo 3
};

// The built-in properties of a generation's left or right controller.
RenderModelService::RenderModelProperties controllerModel(ControllerGeneration generation, bool right);
RenderModelService::RenderModelProperties virtualKeyboardModel();

// Registers a generation's controller pair under the two controller paths.
void registerControllerModels(ControllerGeneration generation);
// Registers the keyboard model under its path.
void registerVirtualKeyboardModel();

}  // namespace render_models

}  // namespace tessaly
