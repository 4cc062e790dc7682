#pragma once

#include <openxr/openxr.h>

#include <bitset>
#include <cstdint>
#include <memory>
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

  // The layer in a slot; empty when the slot holds none.
  std::shared_ptr<XrApiLayerBase> getXrApiLayer(XrApiLayerType type) const;
  // The topmost entry of a command.
  XrApiLayerFunctionEntry getXrApiFunctionEntry(const std::string& name) const;
  // The entry that serves `name` beneath the layer of slot `type`.
  virtual XrApiLayerFunctionEntry getPrevLayerXrApiFunctionEntry(XrApiLayerType type, const std::string& name) const;
  // Whether the layer of a slot is active for the current instance.
  bool isApiLayerActivated(XrApiLayerType type) const;
  // Extension name -> spec version of every extension the layers offer; built on first call.
  virtual const ExtensionMap& getSupportedExtensions() const;

  // The runtime's xrGetInstanceProcAddr.
  static XrResult XRAPI_CALL sim_xrGetInstanceProcAddr(XrInstance instance, const char* name,
                                                       PFN_xrVoidFunction* function);

 protected:
  XrApiStack();

 private:
  std::vector<std::shared_ptr<XrApiLayerBase>> layers_;
  std::bitset<kXrApiLayerTypeCount> activeLayers_;
  mutable std::optional<ExtensionMap> supportedExtensions_;
};

}  // namespace tessaly
