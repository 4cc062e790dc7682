/*
 * Keeps the table of commands a layer registers for itself and answers lookups by command name. A
 * lookup tries the layer's own table first, then walks down the lower slots of the shared stack
 * until an active layer serves the name. The slot number is thus a layer's identity and its
 * priority at once, and it also indexes the printed names.
 */
#include "sim_api_layer_base.h"

#include <array>

#include "sim_api_stack.h"

namespace tessaly {

namespace {

// Indexed by the numeric value of XrApiLayerType, so a new slot needs its entry at the same
// position. An entry left out at the end would still compile, because the remaining elements
// become null.
constexpr std::array<const char*, kXrApiLayerTypeCount> kLayerTypeNames = {
    "Unspecified",
    "Core",
    "Input",
    "Time",
    "Rendering",
    "RenderingD3D11",
    "RenderingD3D11OnVulkan",
    "RenderingD3D12",
    "RenderingD3D12OnVulkan",
    "RenderingVulkan",
    "RenderingMetal",
    "RenderingMetalOnVulkan",
    nullptr,
    "OmbrixAudio",
    "OmbrixPalmo",
    "DebugWindowD3D11",
    "DebugWindowD3D12",
    "DebugWindowVulkan",
    "DebugWindowMetal",
    "ConformanceAutomation",
    "EXTAndroidCreateInstance",
    "EXTDebugUtils",
    "EXTBodyTracking",
    "EXTBodyTrackingFidelity",
    "EXTBodyTrackingFullBody",
    "EXTBodyTrackingCalibration",
    "EXTColocationDiscovery",
    "EXTEyeTracking",
    "EXTFaceTracking",
    "EXTFaceTracking2",
    "EXTDynamicObjectTracker",
    "EXTHandInteraction",
    "EXTHandTracking",
    "EXTHandTrackingMesh",
    "EXTScene",
    "EXTSessionCapture",
    "EXTSpatialEntity",
    "EXTSpatialEntityQuery",
    "EXTSpatialEntityMesh",
    "EXTSpatialEntitySharing",
    "EXTSpatialEntitySharingVEXA",
    "EXTSpatialEntityStorage",
    "EXTSpatialEntityDiscovery",
    "EXTSpatialEntityPersistence",
    "EXTEnvironmentDepth",
    "EXTVirtualKeyboard",
    "QVCommonEvents",
    "QVDisplayRefreshRate",
    nullptr,  // the space-warp slot has no printed name
    "QVRenderModel",
    "QVPassthrough",
    "QVTriangleMesh",
    "VEXAPassthroughColorLut",
    "VEXAHeadsetId",
    "EXTUserPresence",
    "DataForwarding",
    "VexaSimulatorHeadPose",
    "Telemetry",
    "Template",
    "Plugins",
};

}  // namespace

const char* toString(XrApiLayerType type) {
  const auto index = static_cast<std::int32_t>(type);
  // The enum's underlying type is signed, so both bounds are tested before the array is read.
  if (index < 0 || index >= kXrApiLayerTypeCount || kLayerTypeNames[index] == nullptr) {
    return "XrApiLayerType(Unknown)";
  }
  return kLayerTypeNames[index];
}

XrApiLayerBase::XrApiLayerBase(XrApiStack* stack, XrApiLayerType type) : stack_(stack), type_(type) {}

std::unordered_map<std::string, std::uint32_t> XrApiLayerBase::getSupportedExtensions() { return {}; }

std::vector<std::string> XrApiLayerBase::getRequiredExtensions() const { return {}; }

void XrApiLayerBase::registerXrApiFunction(const std::string& name, PFN_xrVoidFunction function, std::uint64_t kind) {
  functions_[name] = XrApiLayerFunctionEntry{function, kind};
}

XrApiLayerFunctionEntry XrApiLayerBase::getOwnXrApiFunctionEntry(const std::string& name) const {
  auto it = functions_.find(name);
  // An absent command gives kind 0, which a registered wrapper has too: callers must test the
  // function pointer, not the kind.
  return it != functions_.end() ? it->second : XrApiLayerFunctionEntry{};
}

XrApiLayerFunctionEntry XrApiLayerBase::getXrApiFunctionEntryCombined(std::string name) const {
  XrApiLayerFunctionEntry own = getOwnXrApiFunctionEntry(name);
  if (own.function != nullptr) {
    return own;
  }
  // A layer in slot 19 asks slot 18, then 17, down to 0. Lower layers are asked for their own
  // entry, not the combined one, so no slot is visited twice.
  for (auto slot = static_cast<std::int32_t>(type_) - 1; slot >= 0; --slot) {
    const auto slotType = static_cast<XrApiLayerType>(slot);
    if (!stack_->isApiLayerActivated(slotType)) {
      continue;
    }
    auto layer = stack_->getXrApiLayer(slotType);
    if (!layer) {
      continue;
    }
    XrApiLayerFunctionEntry entry = layer->getOwnXrApiFunctionEntry(name);
    if (entry.function != nullptr) {
      return entry;
    }
  }
  return {};
}

}  // namespace tessaly
