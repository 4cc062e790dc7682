/*
 * Keeps the runtime's API layers in numbered slots and answers the loader's command lookups from
 * them. Set-up has to come first, since without layers a function lookup finds nothing and the
 * cached extension map would stay empty for good. A new instance's extensions then decide, through
 * filterActiveLayers, which bits of the activity mask are set. sim_xrGetInstanceProcAddr takes a
 * command's entry from the topmost occupied slot and checks the instance's extensions and version
 * before it hands out the hooked pointer, while a layer reaches what lies beneath it through the
 * previous-layer lookup.
 */
#include "sim_api_stack.h"

#include <stdexcept>

#include "compositor/sim_compositor_manager.h"
#include "input_device/sim_device_extensions.h"
#include "logs/sim_log.h"
#include "sim_command_extensions.h"
#include "sim_command_hooks.h"
#include "sim_configuration_registry.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_service_manager.h"

namespace tessaly {

namespace {
constexpr const char* kProductFlavor = "Public";
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 72;
constexpr int kVersionPatch = 0;
// One bit for each slot: a count of 3 would give binary 1000 - 1 = 111. The count must stay below
// 64 for the shift to be defined.
constexpr std::uint64_t kAllSlots = (std::uint64_t{1} << kXrApiLayerTypeCount) - 1;
}  // namespace

XrApiStack* XrApiStack::getInstance() {
  // The stack's constructor is protected, so a local derived type gives the service manager
  // something it can construct.
  struct make_shared_enabler : XrApiStack {};
  return ServiceManager::getInstance().getService<XrApiStack, make_shared_enabler>().get();
}

// Until the first filterActiveLayers call every slot counts as active, even an empty one.
XrApiStack::XrApiStack() : activeLayers_(kAllSlots) {}

XrApiStack::~XrApiStack() {
  // Releases from the top slot down, so the layers beneath are still held while an upper one goes;
  // a vector's own clean-up does not promise that order.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    it->reset();
  }
  supportedExtensions_.reset();
}

void XrApiStack::setupXrApiLayers() {
  std::lock_guard lock(setupMutex_);
  if (!layers_.empty()) {
    return;
  }
  const bool batchMode = ConfigurationRegistry::instance()->getBoolValue("use_batch_mode"_jp).value_or(false);
  const bool interopEnabled = CompositorService::instance()->isInteropEnabled();
  if (interopEnabled) {
    SIM_LOG(Info, "Interop is activated. All other graphics API will be supported through the Vulkan compositor");
  }
  SIM_LOG(Info, "Set up XrApiLayers (Product Flavor %s, Version %d.%d.%d, Batchmode %d)", kProductFlavor,
          kVersionMajor, kVersionMinor, kVersionPatch, batchMode ? 1 : 0);

  // Filled aside and moved in at the end: if creating a layer throws, layers_ stays empty and a
  // later call can set up again.
  std::vector<std::shared_ptr<XrApiLayerBase>> slots(kXrApiLayerTypeCount);
  for (auto& layer : createXrApiLayers(this, batchMode, interopEnabled)) {
    // The slot is read before the move empties the pointer. A second layer of the same type would
    // replace the first.
    const auto slot = static_cast<std::size_t>(layer->getType());
    slots.at(slot) = std::move(layer);
  }
  layers_ = std::move(slots);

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

void XrApiStack::setXrApiLayer(std::shared_ptr<XrApiLayerBase> layer) {
  const auto slot = static_cast<std::size_t>(layer->getType());
  layers_.at(slot) = std::move(layer);
}

std::shared_ptr<XrApiLayerBase> XrApiStack::getXrApiLayer(XrApiLayerType type) const {
  return layers_.at(static_cast<std::size_t>(type));
}

XrApiLayerFunctionEntry XrApiStack::getXrApiFunctionEntry(const std::string& name) const {
  for (auto slot = static_cast<std::int32_t>(layers_.size()) - 1; slot >= 0; --slot) {
    if (layers_[slot]) {
      // The first occupied slot decides, even with an empty entry; any search further down is up
      // to that layer's combined lookup.
      return layers_[slot]->getXrApiFunctionEntryCombined(name);
    }
  }
  return {};
}

XrApiLayerFunctionEntry XrApiStack::getPrevLayerXrApiFunctionEntry(XrApiLayerType type, const std::string& name) const {
  // Starting one below the caller keeps a layer from finding itself: slot 53 begins at 52, and
  // slot 0 skips the loop and gets an empty entry.
  for (auto slot = static_cast<std::int32_t>(type) - 1; slot >= 0; --slot) {
    const auto& layer = layers_.at(static_cast<std::size_t>(slot));
    if (layer) {
      return layer->getXrApiFunctionEntryCombined(name);
    }
  }
  return {};
}

void XrApiStack::filterActiveLayers(const ExtensionMap& enabledExtensions) {
  std::uint64_t active = 0;
  for (std::size_t slot = 0; slot < layers_.size(); ++slot) {
    if (!layers_[slot]) {
      continue;
    }
    const std::vector<std::string> required = layers_[slot]->getRequiredExtensions();
    bool enabled = required.empty();
    for (const auto& name : required) {
      enabled = enabled || enabledExtensions.count(name) != 0;
    }
    if (enabled) {
      active |= std::uint64_t{1} << slot;
    }
  }
  SIM_LOG(Info, "Activated XrApi Layers for this XrInstance:");
  for (std::int32_t slot = 0; slot < kXrApiLayerTypeCount; ++slot) {
    if (active & (std::uint64_t{1} << slot)) {
      SIM_LOG(Info, "    ... %s", toString(static_cast<XrApiLayerType>(slot)));
    }
  }
  // Stored in one go, so a concurrent reader sees the old mask or the new one and not a half-built
  // one.
  activeLayers_.store(active);
}

bool XrApiStack::isApiLayerActivated(XrApiLayerType type) const {
  const auto slot = static_cast<std::int32_t>(type);
  if (slot < 0 || slot >= kXrApiLayerTypeCount) {
    throw std::out_of_range("bitset test argument out of range");
  }
  // With a mask of binary 1011, slot 2 shifts it to 10 and yields false, slot 3 shifts it to 1 and
  // yields true. The range check above keeps the shift width valid.
  return (activeLayers_.load() >> slot) & 1U;
}

const XrApiStack::ExtensionMap& XrApiStack::getSupportedExtensions() const {
  // If the build throws, the flag stays unset and the next call builds again. After a success the
  // map is fixed, so a layer put into a slot later does not show up in it.
  std::call_once(supportedExtensionsOnce_, [this] { supportedExtensions_ = buildSupportedExtensions(); });
  return *supportedExtensions_;
}

XrApiStack::ExtensionMap XrApiStack::buildSupportedExtensions() const {
  const DeviceProfileType model = DeviceProfile::getDeviceProfileType();
  const ExtensionsToDeviceMap& devices = ExtensionsToDevice();
  ExtensionMap result;
  bool missing = false;
  for (auto slot = static_cast<std::int32_t>(layers_.size()) - 1; slot >= 0; --slot) {
    if (!layers_[slot]) {
      continue;
    }
    const char* layerName = toString(static_cast<XrApiLayerType>(slot));
    for (const auto& [name, version] : layers_[slot]->getSupportedExtensions()) {
      // Slots are walked from the top, so the first version accepted, that of the higher layer, is
      // the one kept.
      if (result.count(name) != 0) {
        SIM_LOG(Warning, "%s has duplicated extension %s (%d)", layerName, name.c_str(), static_cast<int>(version));
        continue;
      }
      auto row = devices.find(name);
      if (row == devices.end()) {
        SIM_LOG(Error, "Make sure to add extension %s to ExtensionsToDevice map", name.c_str());
        missing = true;
        continue;
      }
      bool offered = false;
      for (DeviceProfileType type : row->second) {
        offered = offered || type == model;
      }
      if (offered) {
        result.emplace(name, version);
      } else {
        SIM_LOG(Warning, "Extension %s is not supported for device type %s", name.c_str(), deviceDisplayName(model));
      }
    }
  }
  if (missing) {
    SIM_LOG(Error, "Missing extensions were found, see logs. Force quitting to address.");
    SIM_LOG(Error, "Unexpected Failure: false");
  }
  return result;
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
  // Handed to the loader without a hook of its own: nothing may escape from here.
  try {
    const XrApiLayerFunctionEntry entry = getInstance()->getXrApiFunctionEntry(name);
    if (entry.function == nullptr) {
      return XR_ERROR_FUNCTION_UNSUPPORTED;
    }
    // A command of an extension, or core only from a later OpenXR version, is
    // handed out only to an instance that enabled the extension or was made
    // for that version.
    const char* extension = commandExtension(name);
    const XrVersion version = commandApiVersion(name);
    // Other commands skip this block and need no instance lookup. xrLocateSpaces enters it for its
    // version: an instance made for 1.0 gets XR_ERROR_FUNCTION_UNSUPPORTED, one made for 1.1.0
    // gets the pointer.
    if (extension != nullptr || version != 0) {
      auto instanceData = ObjectRegistry::getInstance()->getPtr(instance);
      if (!instanceData) {
        return XR_ERROR_HANDLE_INVALID;
      }
      if (extension != nullptr && !instanceData->isExtensionEnabled(extension)) {
        return XR_ERROR_FUNCTION_UNSUPPORTED;
      }
      if (version != 0 && instanceData->apiVersion() < version) {
        return XR_ERROR_FUNCTION_UNSUPPORTED;
      }
    }
    *function = hookCommand(name, entry.function);
    return XR_SUCCESS;
  } catch (...) {
    *function = nullptr;
    return XR_ERROR_RUNTIME_FAILURE;
  }
}

}  // namespace tessaly
