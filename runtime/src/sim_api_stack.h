#pragma once

#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim_api_layer_base.h"
#include "sim_service.h"

namespace tessaly {

// The process-wide stack of API layers, one per XrApiLayerType slot. Every
// OpenXR command of the application is found through its lookup, which the
// loader receives as the runtime's xrGetInstanceProcAddr.
class XrApiStack : public IService {
 public:
  using ExtensionMap = std::unordered_map<std::string, std::uint32_t>;

  static XrApiStack* getInstance();

  ~XrApiStack() override;

  // Creates the runtime's layers into their slots and logs the set-up; runs
  // only while the stack holds no layers, so only the first call has effect.
  void setupXrApiLayers();

  // The layer in a slot; empty when the slot holds none. Throws
  // std::out_of_range for a slot beyond the set-up slots.
  std::shared_ptr<XrApiLayerBase> getXrApiLayer(XrApiLayerType type) const;
  // The topmost entry of a command: the own table of the highest occupied
  // slot, then the active layers below it, nearest first.
  XrApiLayerFunctionEntry getXrApiFunctionEntry(const std::string& name) const;
  // The entry that serves `name` beneath the layer of slot `type`.
  virtual XrApiLayerFunctionEntry getPrevLayerXrApiFunctionEntry(XrApiLayerType type, const std::string& name) const;

  // Recomputes the active layers for a new instance from its enabled
  // extensions (name -> spec version): a layer is active when it requires no
  // extension or at least one of those it requires is enabled.
  void filterActiveLayers(const ExtensionMap& enabledExtensions);
  // Whether the layer of a slot is active for the current instance; throws
  // std::out_of_range for a value outside 0 to 59.
  bool isApiLayerActivated(XrApiLayerType type) const;

  // Extension name -> spec version of the extensions that the created layers
  // offer and the configured headset model allows; built on the first call.
  virtual const ExtensionMap& getSupportedExtensions() const;

  // The runtime's xrGetInstanceProcAddr.
  static XrResult XRAPI_CALL sim_xrGetInstanceProcAddr(XrInstance instance, const char* name,
                                                       PFN_xrVoidFunction* function);

 protected:
  XrApiStack();
  // Puts a layer into the slot its type names, replacing what the slot held;
  // the slots exist once set-up ran.
  void setXrApiLayer(std::shared_ptr<XrApiLayerBase> layer);

 private:
  ExtensionMap buildSupportedExtensions() const;

  std::mutex setupMutex_;
  std::vector<std::shared_ptr<XrApiLayerBase>> layers_;
  // Bit n set when slot n is active; written by xrCreateInstance on one
  // application thread while lookups read it on others.
  std::atomic<std::uint64_t> activeLayers_;
  mutable std::once_flag supportedExtensionsOnce_;
  mutable std::optional<ExtensionMap> supportedExtensions_;
};

// What the set-up creates, in creation order; each layer then goes into the
// slot its own type names. `batchMode` leaves out the desktop-window layers,
// `interopEnabled` picks the Metal-on-Vulkan layer over the Metal one.
std::vector<std::shared_ptr<XrApiLayerBase>> createXrApiLayers(XrApiStack* stack, bool batchMode,
                                                               bool interopEnabled);

}  // namespace tessaly

namespace tessaly {

// Calls the command `name` as served beneath the layer of slot `type`, with
// the command's own prototype `Pfn`; XR_ERROR_FUNCTION_UNSUPPORTED when no
// layer below serves it.
template <class Pfn, class... Args>
XrResult callPrevLayer(XrApiLayerType type, const char* name, Args... args) {
  const XrApiLayerFunctionEntry below = XrApiStack::getInstance()->getPrevLayerXrApiFunctionEntry(type, name);
  if (below.function == nullptr) {
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  return reinterpret_cast<Pfn>(below.function)(args...);
}

}  // namespace tessaly
