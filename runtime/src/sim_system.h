#pragma once

// The one simulated headset system of an instance: its view configuration,
// blend modes, graphics and tracking properties and its name.

#include <openxr/openxr.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace tessaly {

class XrInstanceData;

class XrSystemImpl {
 public:
  static constexpr std::uint32_t kMaxSwapchainImageSize = 8192;
  static constexpr std::uint32_t kMaxLayerCount = 32;
  static constexpr std::uint32_t kMaxSwapchainSampleCount = 4;

  XrSystemImpl(const std::shared_ptr<XrInstanceData>& instance, XrSystemId systemId);
  virtual ~XrSystemImpl() = default;

  XrSystemId systemId() const { return systemId_; }
  std::string getSystemName() const;
  virtual XrSystemGraphicsProperties getGraphicsProperties() const;
  XrSystemTrackingProperties getTrackingProperties() const;
  std::vector<XrViewConfigurationType> getViewConfigurationTypes() const;
  bool hasViewConfigurationType(XrViewConfigurationType type) const { return type == viewConfigurationType_; }
  XrResult getViewConfigurationProperties(XrViewConfigurationType type, XrViewConfigurationProperties* properties) const;
  // Eye 0 (left) then eye 1 (right).
  virtual std::vector<XrViewConfigurationView> getViewConfigurationViews() const;
  // Appends the offered modes (alpha blend before opaque).
  XrResult getEnvironmentBlendModes(XrViewConfigurationType type, std::vector<XrEnvironmentBlendMode>& modes) const;
  XrResult errorCodeFromViewConfigurationType(XrViewConfigurationType type) const;
  virtual XrResult isEnvironmentBlendModeSupported(XrEnvironmentBlendMode mode) const;

 private:
  std::weak_ptr<XrInstanceData> instance_;
  XrSystemId systemId_;
  XrViewConfigurationType viewConfigurationType_ = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  std::unordered_set<XrEnvironmentBlendMode> environmentBlendModes_;
};

}  // namespace tessaly
