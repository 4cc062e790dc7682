/*
 * Serves the glTF models embedded in the library to OpenXR callers, looked up by render-model path
 * or by model key. A table pairs each embedded file with its name, key and version, and the
 * register functions at the end copy entries from it into the service's map under fixed paths. A
 * model can be enumerated, described or loaded only after that registration. Queries go from path
 * to properties, which yield the key, and from key to bytes. The map holds pointers to the
 * embedded bytes, so nothing is copied until a caller supplies a buffer.
 */
#include "sim_render_model_service.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "sim_path_service.h"
#include "sim_service_manager.h"

// The model files, embedded at build time from the render-model script's output.
namespace tessaly_embedded {
// Declares the byte array and the size variable that go with one embedded file; both names must
// match the symbols generated at build time, or linking fails.
#define TESSALY_RENDER_MODEL(symbol)          \
  extern const unsigned char symbol[];        \
  extern const std::size_t symbol##_size;
TESSALY_RENDER_MODEL(render_model_lumo_controller_left_glb)
TESSALY_RENDER_MODEL(render_model_lumo_controller_right_glb)
TESSALY_RENDER_MODEL(render_model_lumo2_controller_left_glb)
TESSALY_RENDER_MODEL(render_model_lumo2_controller_right_glb)
TESSALY_RENDER_MODEL(render_model_lumopro_controller_left_glb)
TESSALY_RENDER_MODEL(render_model_lumopro_controller_right_glb)
TESSALY_RENDER_MODEL(render_model_virtual_keyboard_glb)
#undef TESSALY_RENDER_MODEL
}  // namespace tessaly_embedded

namespace tessaly {

namespace {

using Properties = RenderModelService::RenderModelProperties;

// One built-in model file: its name, key, version and bytes.
struct BuiltinModel {
  const char* modelName;
  XrRenderModelKeyQV modelKey;
  std::uint32_t modelVersion;
  const unsigned char* data;
  // An address, because the size is defined in another translation unit and its value is not known
  // while this one compiles; propertiesOf() reads it.
  const std::size_t* size;
};

// Keys are (1 << 32) + n, n = 1 to 7, in this order.
const std::array<BuiltinModel, 7>& builtinModels() {
  using namespace tessaly_embedded;
  // The order is relied on by index: a left and right pair for each ControllerGeneration in enum
  // order, then the keyboard at 6. A new entry placed before the keyboard shifts the positions
  // that controllerModel() and virtualKeyboardModel() use.
  static const std::array<BuiltinModel, 7> models{{
      {"Ombrix Palmo Lumo Left", 0x100000001, 2, render_model_lumo_controller_left_glb,
       &render_model_lumo_controller_left_glb_size},
      {"Ombrix Palmo Lumo Right", 0x100000002, 2, render_model_lumo_controller_right_glb,
       &render_model_lumo_controller_right_glb_size},
      {"Ombrix Palmo Lumo 2 Left", 0x100000003, 2, render_model_lumo2_controller_left_glb,
       &render_model_lumo2_controller_left_glb_size},
      {"Ombrix Palmo Lumo 2 Right", 0x100000004, 2, render_model_lumo2_controller_right_glb,
       &render_model_lumo2_controller_right_glb_size},
      {"Ombrix Controller Left", 0x100000005, 1, render_model_lumopro_controller_left_glb,
       &render_model_lumopro_controller_left_glb_size},
      {"Ombrix Controller Right", 0x100000006, 1, render_model_lumopro_controller_right_glb,
       &render_model_lumopro_controller_right_glb_size},
      {"Vexa Virtual Keyboard", 0x100000007, 1, render_model_virtual_keyboard_glb,
       &render_model_virtual_keyboard_glb_size},
  }};
  return models;
}

Properties propertiesOf(const BuiltinModel& model) {
  Properties properties;
  properties.vendorId = render_models::kVendorId;
  properties.modelName = model.modelName;
  properties.modelKey = model.modelKey;
  properties.modelVersion = model.modelVersion;
  properties.flags = 0;
  properties.data = model.data;
  // Narrowed to the 32-bit size field, so an embedded file must stay below 4 GiB.
  properties.size = static_cast<std::uint32_t>(*model.size);
  return properties;
}

}  // namespace

RenderModelService* RenderModelService::instance() {
  // The service's constructor is protected, which std::make_shared cannot call; this derived
  // struct has a public implicit one. The raw pointer returned stays valid while the registry
  // holds the service.
  struct make_shared_enabler : RenderModelService {};
  return ServiceManager::getInstance().getService<RenderModelService, make_shared_enabler>().get();
}

void RenderModelService::injectRenderModel(const std::string& path, const RenderModelProperties& properties) {
  // emplace leaves an existing entry untouched, so the first registration of a path wins.
  models_.emplace(path, properties);
}

std::vector<XrRenderModelPathInfoQV> RenderModelService::enumerateRenderModelPaths(
    const std::shared_ptr<XrSessionData>&, const std::shared_ptr<XrInstanceData>&) {
  std::vector<XrRenderModelPathInfoQV> paths;
  paths.reserve(models_.size());
  for (const auto& [path, properties] : models_) {
    XrRenderModelPathInfoQV info{XR_TYPE_RENDER_MODEL_PATH_INFO_QV};
    info.next = nullptr;
    // The map stores text, while the API speaks XrPath; getRenderModelProperties() converts back
    // the other way.
    info.path = PathService::instance()->stringToPath(path);
    paths.push_back(info);
  }
  return paths;
}

XrResult RenderModelService::getRenderModelProperties(const std::shared_ptr<XrSessionData>&,
                                                      const std::shared_ptr<XrInstanceData>&,
                                                      XrRenderModelPropertiesQV* properties, XrPath path) {
  auto it = models_.find(PathService::instance()->pathToString(path));
  if (it == models_.end()) {
    return XR_ERROR_PATH_INVALID;
  }
  const RenderModelProperties& model = it->second;
  properties->vendorId = model.vendorId;
  // Bounded by the fixed array in the caller's struct: a longer name is cut short and still
  // null-terminated.
  std::snprintf(properties->modelName, sizeof(properties->modelName), "%s", model.modelName.c_str());
  properties->modelKey = model.modelKey;
  properties->modelVersion = model.modelVersion;
  properties->flags = model.flags;
  return XR_SUCCESS;
}

XrResult RenderModelService::loadRenderModel(const std::shared_ptr<XrSessionData>&,
                                             const std::shared_ptr<XrInstanceData>&,
                                             const XrRenderModelLoadInfoQV* info, XrRenderModelBufferQV* buffer) {
  const RenderModelProperties* model = nullptr;
  // The map is keyed by path, so finding a model by key takes a linear scan, short with so few
  // models.
  for (const auto& [path, properties] : models_) {
    if (properties.modelKey == info->modelKey) {
      model = &properties;
      break;
    }
  }
  if (model == nullptr) {
    buffer->bufferCountOutput = 0;
    return XR_ERROR_RENDER_MODEL_KEY_INVALID_QV;
  }
  // Set before the capacity checks, so the caller learns the needed size even on failure. For a
  // model of 1000 bytes, capacity 0 returns success and a count of 1000, capacity 999 returns
  // XR_ERROR_SIZE_INSUFFICIENT with the same count, and 1000 or more copies the bytes.
  buffer->bufferCountOutput = model->size;
  if (buffer->bufferCapacityInput == 0) {
    return XR_SUCCESS;
  }
  if (buffer->bufferCapacityInput < model->size) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (buffer->buffer == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;  // a capacity without a buffer to fill
  }
  std::memcpy(buffer->buffer, model->data, model->size);
  return XR_SUCCESS;
}

namespace render_models {

Properties controllerModel(ControllerGeneration generation, bool right) {
  // Two entries per generation, left first: LumoPro is 2, so its right controller is 2 * 2 + 1 =
  // 5, the entry with key 0x100000006.
  const std::size_t index = static_cast<std::size_t>(generation) * 2 + (right ? 1 : 0);
  return propertiesOf(builtinModels()[index]);
}

Properties virtualKeyboardModel() { return propertiesOf(builtinModels()[6]); }

// Every generation uses the same two paths, and injection keeps existing entries, so a later call
// with another generation leaves the first pair in place.
void registerControllerModels(ControllerGeneration generation) {
  RenderModelService* service = RenderModelService::instance();
  service->injectRenderModel(kControllerLeftPath, controllerModel(generation, false));
  service->injectRenderModel(kControllerRightPath, controllerModel(generation, true));
}

void registerVirtualKeyboardModel() {
  RenderModelService::instance()->injectRenderModel(kVirtualKeyboardPath, virtualKeyboardModel());
}

}  // namespace render_models

}  // namespace tessaly
