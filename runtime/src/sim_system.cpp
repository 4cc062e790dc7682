/*
 * Answers questions about what the simulated headset offers. Limits and tracking support are
 * constants, the name and the recommended eye sizes come from the instance's device profile, and
 * the blend modes are settled once in the constructor. The instance is held weakly and looked up
 * on each use, so the profile-based answers fall back to empty or zero values when it is gone.
 */
#include "sim_system.h"

#include "compositor/sim_compositor_manager.h"
#include "input_device/sim_device_profile.h"
#include "sim_instance_data.h"

namespace tessaly {

XrSystemImpl::XrSystemImpl(const std::shared_ptr<XrInstanceData>& instance, XrSystemId systemId)
    : instance_(instance), systemId_(systemId) {
  environmentBlendModes_.max_load_factor(1.0f);
  environmentBlendModes_.insert(XR_ENVIRONMENT_BLEND_MODE_OPAQUE);
  // Asked only here, so a later change of the compositor's setting does not reach this object.
  if (CompositorService::instance()->isAlphaBlendEnabled()) {
    environmentBlendModes_.insert(XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND);
  }
}

std::string XrSystemImpl::getSystemName() const {
  // The locked pointer keeps the instance alive while its raw profile pointer is in use.
  auto instance = instance_.lock();
  const DeviceProfile* profile = instance ? instance->deviceProfile() : nullptr;
  return profile ? profile->systemName() : std::string();
}

XrSystemGraphicsProperties XrSystemImpl::getGraphicsProperties() const {
  XrSystemGraphicsProperties properties{};
  properties.maxSwapchainImageHeight = kMaxSwapchainImageSize;
  properties.maxSwapchainImageWidth = kMaxSwapchainImageSize;
  properties.maxLayerCount = kMaxLayerCount;
  return properties;
}

XrSystemTrackingProperties XrSystemImpl::getTrackingProperties() const {
  XrSystemTrackingProperties properties{};
  properties.orientationTracking = XR_TRUE;
  properties.positionTracking = XR_TRUE;
  return properties;
}

std::vector<XrViewConfigurationType> XrSystemImpl::getViewConfigurationTypes() const { return {viewConfigurationType_}; }

XrResult XrSystemImpl::getViewConfigurationProperties(XrViewConfigurationType type,
                                                      XrViewConfigurationProperties* properties) const {
  // Each mismatch gives the same code here; getEnvironmentBlendModes() instead sorts mismatches
  // through errorCodeFromViewConfigurationType().
  if (type != viewConfigurationType_) {
    return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  }
  properties->viewConfigurationType = type;
  properties->fovMutable = XR_TRUE;
  return XR_SUCCESS;
}

std::vector<XrViewConfigurationView> XrSystemImpl::getViewConfigurationViews() const {
  auto instance = instance_.lock();
  const DeviceProfile* profile = instance ? instance->deviceProfile() : nullptr;
  // The getter is virtual, so limits from an override also reach the views.
  const XrSystemGraphicsProperties graphics = getGraphicsProperties();
  std::vector<XrViewConfigurationView> views;
  for (EyeType eye : {EyeType::Left, EyeType::Right}) {
    XrViewConfigurationView view{XR_TYPE_VIEW_CONFIGURATION_VIEW};
    view.next = nullptr;
    // Without a profile the recommended sizes stay 0, as the initialiser left them, but both views
    // are still returned.
    if (profile != nullptr) {
      const auto [width, height] = profile->recommendedEyeResolution(eye);
      view.recommendedImageRectWidth = static_cast<std::uint32_t>(width);
      view.recommendedImageRectHeight = static_cast<std::uint32_t>(height);
    }
    view.maxImageRectWidth = graphics.maxSwapchainImageWidth;
    view.maxImageRectHeight = graphics.maxSwapchainImageHeight;
    view.recommendedSwapchainSampleCount = 1;
    view.maxSwapchainSampleCount = kMaxSwapchainSampleCount;
    views.push_back(view);
  }
  return views;
}

XrResult XrSystemImpl::getEnvironmentBlendModes(XrViewConfigurationType type,
                                                std::vector<XrEnvironmentBlendMode>& modes) const {
  if (type != viewConfigurationType_) {
    return errorCodeFromViewConfigurationType(type);
  }
  // Walks a fixed list because the set has no order of its own. Modes are appended, so entries
  // already in the vector stay.
  for (XrEnvironmentBlendMode mode : {XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND, XR_ENVIRONMENT_BLEND_MODE_OPAQUE}) {
    if (environmentBlendModes_.count(mode) != 0) {
      modes.push_back(mode);
    }
  }
  return XR_SUCCESS;
}

XrResult XrSystemImpl::errorCodeFromViewConfigurationType(XrViewConfigurationType type) const {
  // Tells a type that is known but not offered from other values: mono gives the unsupported code,
  // whereas a secondary view type gives a validation failure.
  if (type == XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO || type == XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) {
    return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  }
  return XR_ERROR_VALIDATION_FAILURE;
}

XrResult XrSystemImpl::isEnvironmentBlendModeSupported(XrEnvironmentBlendMode mode) const {
  return environmentBlendModes_.count(mode) != 0 ? XR_SUCCESS : XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED;
}

}  // namespace tessaly
