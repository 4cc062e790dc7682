#pragma once

// The Vulkan side of an OpenXR application: the Vulkan instance and device are
// made through XR_KHR_vulkan_enable2, so the runtime adds the extensions it
// needs; one graphics queue and a command pool come with them. The OpenXR
// commands are fetched through the xrGetInstanceProcAddr the caller hands in:
// the OpenXR loader's in an application, the layer stack's own in process.
// The application's own Vulkan calls go to the Vulkan loader (::vk...).
//
// The validation layer watches the instance and device when it is installed
// (unless the caller turns it off); the errors it reports are collected for
// the caller to check.

#ifndef XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_VULKAN
#endif
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly::test {

class VulkanXrDevice {
 public:
  VulkanXrDevice() = default;
  VulkanXrDevice(const VulkanXrDevice&) = delete;
  VulkanXrDevice& operator=(const VulkanXrDevice&) = delete;
  ~VulkanXrDevice() { destroy(); }

  struct Options {
    // False skips the graphics requirements, as a careless application would.
    bool askRequirements = true;
    // False leaves the validation layer (and the messenger collecting its errors) out,
    // as a program measuring the runtime's own time must.
    bool validation = true;
    const char* applicationName = "tessaly-test-application";
    // The device's enabled features (none when null).
    const VkPhysicalDeviceFeatures* features = nullptr;
    // True passes them in a VkPhysicalDeviceFeatures2 of the create info's
    // chain instead of pEnabledFeatures.
    bool featuresInChain = false;
  };

  // Makes the instance, device, queue and command pool for the system of an
  // OpenXR instance that enabled XR_KHR_vulkan_enable2. Returns what failed,
  // or an empty text.
  std::string create(PFN_xrGetInstanceProcAddr getProcAddr, XrInstance xrInstance, XrSystemId systemId,
                     const Options& options);
  std::string create(PFN_xrGetInstanceProcAddr getProcAddr, XrInstance xrInstance, XrSystemId systemId) {
    return create(getProcAddr, xrInstance, systemId, Options{});
  }
  // Destroys whatever exists (also objects a caller put into the fields), device first.
  void destroy();

  // The binding of this device for xrCreateSession, queue 0 of the graphics family.
  XrGraphicsBindingVulkan2KHR binding() const;

  // Errors the validation layer reported since the last clear, from every device.
  static std::vector<std::string> validationErrors();
  static void clearValidationErrors();
  // Whether the validation layer is installed.
  static bool validationLayerInstalled();
  // The messenger callback that collects those errors, for a Vulkan instance
  // the caller makes itself.
  static VKAPI_ATTR VkBool32 VKAPI_CALL collectValidation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                          VkDebugUtilsMessageTypeFlagsEXT types,
                                                          const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                          void* userData);

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queueFamily = 0;
  VkCommandPool commandPool = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
};

}  // namespace tessaly::test
