#pragma once

#include <openxr/openxr.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaly {

class XrApiStack;

// The slot of a layer in the stack; a higher slot is consulted first.
enum class XrApiLayerType : std::int32_t {
  Unspecified = 0,
  Core = 1,
  Input = 2,
  Time = 3,
  Rendering = 4,
  RenderingD3D11 = 5,
  RenderingD3D11OnVulkan = 6,
  RenderingD3D12 = 7,
  RenderingD3D12OnVulkan = 8,
  RenderingVulkan = 9,
  RenderingMetal = 10,
  RenderingMetalOnVulkan = 11,
  OmbrixAudio = 13,
  OmbrixPalmo = 14,
  DebugWindowD3D11 = 15,
  DebugWindowD3D12 = 16,
  DebugWindowVulkan = 17,
  DebugWindowMetal = 18,
  ConformanceAutomation = 19,
  EXTAndroidCreateInstance = 20,
  EXTDebugUtils = 21,
  EXTBodyTracking = 22,
  EXTBodyTrackingFidelity = 23,
  EXTBodyTrackingFullBody = 24,
  EXTBodyTrackingCalibration = 25,
  EXTColocationDiscovery = 26,
  EXTEyeTracking = 27,
  EXTFaceTracking = 28,
  EXTFaceTracking2 = 29,
  EXTDynamicObjectTracker = 30,
  EXTHandInteraction = 31,
  EXTHandTracking = 32,
  EXTHandTrackingMesh = 33,
  EXTScene = 34,
  EXTSessionCapture = 35,
  EXTSpatialEntity = 36,
  EXTSpatialEntityQuery = 37,
  EXTSpatialEntityMesh = 38,
  EXTSpatialEntitySharing = 39,
  EXTSpatialEntitySharingVEXA = 40,
  EXTSpatialEntityStorage = 41,
  EXTSpatialEntityDiscovery = 42,
  EXTSpatialEntityPersistence = 43,
  EXTEnvironmentDepth = 44,
  EXTVirtualKeyboard = 45,
  QVCommonEvents = 46,
  QVDisplayRefreshRate = 47,
  QVSpaceWarp = 48,
  QVRenderModel = 49,
  QVPassthrough = 50,
  QVTriangleMesh = 51,
  VEXAPassthroughColorLut = 52,
  VEXAHeadsetId = 53,
  EXTUserPresence = 54,
  DataForwarding = 55,
  VexaSimulatorHeadPose = 56,
  Telemetry = 57,
  Template = 58,
  Plugins = 59,
};

inline constexpr std::int32_t kXrApiLayerTypeCount = 60;

// The printed name of a slot; "XrApiLayerType(Unknown)" for 12, 48 and values outside 0 to 59.
const char* toString(XrApiLayerType type);

// What a command lookup returns: the implementing function (null when no layer
// serves the command) and the kind it was registered with (2 a layer's own
// implementation, 0 a wrapper of a command lower layers also serve).
struct XrApiLayerFunctionEntry {
  PFN_xrVoidFunction function = nullptr;
  std::uint64_t kind = 0;
};

// Every OpenXR command the runtime answers is implemented by a layer sitting
// in one slot of the stack, with its own table of commands.
class XrApiLayerBase {
 public:
  XrApiLayerBase(XrApiStack* stack, XrApiLayerType type);
  virtual ~XrApiLayerBase() = default;

  // Extension name -> spec version that this layer offers.
  virtual std::unordered_map<std::string, std::uint32_t> getSupportedExtensions();
  // Extensions of which at least one must be enabled for the layer to be active; none = always.
  virtual std::vector<std::string> getRequiredExtensions() const;

  XrApiLayerType getType() const { return type_; }

  // Adds or replaces the entry of a command.
  void registerXrApiFunction(const std::string& name, PFN_xrVoidFunction function, std::uint64_t kind);
  // The same for a function of the command's own type.
  template <class F>
  void registerXrApiFunction(const std::string& name, F* function, std::uint64_t kind) {
    registerXrApiFunction(name, reinterpret_cast<PFN_xrVoidFunction>(function), kind);
  }
  // This layer's own entry, then the nearest active layer below that serves the name.
  XrApiLayerFunctionEntry getXrApiFunctionEntryCombined(std::string name) const;
  // This layer's own entry only (empty when absent).
  XrApiLayerFunctionEntry getOwnXrApiFunctionEntry(const std::string& name) const;

 protected:
  XrApiStack* stack_;
  XrApiLayerType type_;
  std::unordered_map<std::string, XrApiLayerFunctionEntry> functions_;
};

}  // namespace tessaly
