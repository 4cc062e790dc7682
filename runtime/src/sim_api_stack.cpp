#include "sim_api_stack.h"

#include "logs/sim_log.h"
#include "sim_api_layer_template.h"
#include "sim_api_layer_unspecified.h"
#include "sim_configuration_registry.h"
#include "sim_service_manager.h"

namespace tessaly {

namespace {
constexpr const char* kProductFlavor = "Public";
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 72;
constexpr int kVersionPatch = 0;
}  // namespace

XrApiStack* XrApiStack::getInstance() {
  struct make_shared_enabler : XrApiStack {};
  return ServiceManager::getInstance().getService<XrApiStack, make_shared_enabler>().get();
}

XrApiStack::XrApiStack() { activeLayers_.set(); }

XrApiStack::~XrApiStack() {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    it->reset();
  }
}

void XrApiStack::setupXrApiLayers() {
  if (!layers_.empty()) {
    return;
  }
  const bool batchMode = ConfigurationRegistry::instance()->getBoolValue("use_batch_mode"_jp).value_or(false);
  SIM_LOG(Info, "Set up XrApiLayers (Product Flavor %s, Version %d.%d.%d, Batchmode %d)", kProductFlavor,
          kVersionMajor, kVersionMinor, kVersionPatch, batchMode ? 1 : 0);
  layers_.assign(kXrApiLayerTypeCount, nullptr);

  // Each layer goes into the slot its own type names. The layers of the
  // feature subsystems join the list as they land.
  auto place = [this](std::shared_ptr<XrApiLayerBase> layer) {
    const auto slot = static_cast<std::size_t>(layer->getType());
    layers_.at(slot) = std::move(layer);
  };
  place(std::make_shared<XrApiLayerUnspecified>(this));
  place(std::make_shared<XrApiLayerTemplate>(this));

  SIM_LOG(Info, "Layers:");
  for (std::int32_t slot = 0; slot < kXrApiLayerTypeCount; ++slot) {
    const auto type = static_cast<XrApiLayerType>(slot);
    const auto& layer = layers_[slot];
    if (!layer) {
      SIM_LOG(Info, "  [-] %s", toString(type));
      continue;
    }
    SIM_LOG(Info, "  [+] %s", toString(type));
    for (const auto& [name, version] : layer->getSupportedExtensions()) {
      SIM_LOG(Info, "      extension %s (%d)", name.c_str(), static_cast<int>(version));
    }
  }
}

std::shared_ptr<XrApiLayerBase> XrApiStack::getXrApiLayer(XrApiLayerType type) const {
  return layers_.at(static_cast<std::size_t>(type));
}

XrApiLayerFunctionEntry XrApiStack::getXrApiFunctionEntry(const std::string& name) const {
  for (auto slot = static_cast<std::int32_t>(layers_.size()) - 1; slot >= 0; --slot) {
    if (layers_[slot]) {
      return layers_[slot]->getXrApiFunctionEntryCombined(name);
    }
  }
  return {};
}

XrApiLayerFunctionEntry XrApiStack::getPrevLayerXrApiFunctionEntry(XrApiLayerType type, const std::string& name) const {
  for (auto slot = static_cast<std::int32_t>(type) - 1; slot >= 0; --slot) {
    const auto& layer = layers_.at(static_cast<std::size_t>(slot));
    if (layer) {
      return layer->getXrApiFunctionEntryCombined(name);
    }
  }
  return {};
}

bool XrApiStack::isApiLayerActivated(XrApiLayerType type) const {
  return activeLayers_.test(static_cast<std::size_t>(type));
}

const XrApiStack::ExtensionMap& XrApiStack::getSupportedExtensions() const {
  if (!supportedExtensions_) {
    ExtensionMap extensions;
    for (const auto& layer : layers_) {
      if (layer) {
        extensions.merge(layer->getSupportedExtensions());
      }
    }
    supportedExtensions_ = std::move(extensions);
  }
  return *supportedExtensions_;
}

XrResult XRAPI_CALL XrApiStack::sim_xrGetInstanceProcAddr(XrInstance instance, const char* name,
                                                          PFN_xrVoidFunction* function) {
  if (function == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  *function = nullptr;
  if (name == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const XrApiLayerFunctionEntry entry = getInstance()->getXrApiFunctionEntry(name);
  if (entry.function == nullptr) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  *function = entry.function;
  return XR_SUCCESS;
}

}  // namespace tessaly
