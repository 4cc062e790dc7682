#pragma once

// Vulkan applications: XR_KHR_vulkan_enable and XR_KHR_vulkan_enable2
// (extension lists, graphics requirements, the physical device, the
// application's Vulkan instance and device), Vulkan sessions with their bundle
// and compositor, and the swapchains of Vulkan sessions. Every other session
// is handed to the layer below.

#ifndef XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_VULKAN
#endif
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "sim_api_layer_base.h"

namespace tessaly {

class XrApiLayerRenderingVulkan : public XrApiLayerBase {
 public:
  explicit XrApiLayerRenderingVulkan(XrApiStack* stack);
  ~XrApiLayerRenderingVulkan() override = default;

  std::unordered_map<std::string, std::uint32_t> getSupportedExtensions() override;
  std::vector<std::string> getRequiredExtensions() const override;

  static XrResult XRAPI_CALL impl_xrGetVulkanInstanceExtensionsKHR(XrInstance instance, XrSystemId systemId,
                                                                   uint32_t bufferCapacityInput,
                                                                   uint32_t* bufferCountOutput, char* buffer);
  static XrResult XRAPI_CALL impl_xrGetVulkanDeviceExtensionsKHR(XrInstance instance, XrSystemId systemId,
                                                                 uint32_t bufferCapacityInput,
                                                                 uint32_t* bufferCountOutput, char* buffer);
  static XrResult XRAPI_CALL impl_xrGetVulkanGraphicsDeviceKHR(XrInstance instance, XrSystemId systemId,
                                                               VkInstance vkInstance,
                                                               VkPhysicalDevice* vkPhysicalDevice);
  static XrResult XRAPI_CALL impl_xrGetVulkanGraphicsRequirementsKHR(
      XrInstance instance, XrSystemId systemId, XrGraphicsRequirementsVulkanKHR* graphicsRequirements);
  static XrResult XRAPI_CALL impl_xrCreateVulkanInstanceKHR(XrInstance instance,
                                                            const XrVulkanInstanceCreateInfoKHR* createInfo,
                                                            VkInstance* vulkanInstance, VkResult* vulkanResult);
  static XrResult XRAPI_CALL impl_xrCreateVulkanDeviceKHR(XrInstance instance,
                                                          const XrVulkanDeviceCreateInfoKHR* createInfo,
                                                          VkDevice* vulkanDevice, VkResult* vulkanResult);
  static XrResult XRAPI_CALL impl_xrGetVulkanGraphicsDevice2KHR(XrInstance instance,
                                                                const XrVulkanGraphicsDeviceGetInfoKHR* getInfo,
                                                                VkPhysicalDevice* vulkanPhysicalDevice);
  static XrResult XRAPI_CALL impl_xrGetVulkanGraphicsRequirements2KHR(
      XrInstance instance, XrSystemId systemId, XrGraphicsRequirementsVulkanKHR* graphicsRequirements);
  static XrResult XRAPI_CALL impl_xrCreateSession(XrInstance instance, const XrSessionCreateInfo* createInfo,
                                                  XrSession* session);
  static XrResult XRAPI_CALL impl_xrEnumerateSwapchainFormats(XrSession session, uint32_t formatCapacityInput,
                                                              uint32_t* formatCountOutput, int64_t* formats);
  static XrResult XRAPI_CALL impl_xrCreateSwapchain(XrSession session, const XrSwapchainCreateInfo* createInfo,
                                                    XrSwapchain* swapchain);
  static XrResult XRAPI_CALL impl_xrDestroySwapchain(XrSwapchain swapchain);
  static XrResult XRAPI_CALL impl_xrEnumerateSwapchainImages(XrSwapchain swapchain, uint32_t imageCapacityInput,
                                                             uint32_t* imageCountOutput,
                                                             XrSwapchainImageBaseHeader* images);
  static XrResult XRAPI_CALL impl_xrAcquireSwapchainImage(XrSwapchain swapchain,
                                                          const XrSwapchainImageAcquireInfo* acquireInfo,
                                                          uint32_t* index);

  // Whether a session's Vulkan binding names a queue its device has, asked
  // before any Vulkan call is made with it: for a device the instance's
  // device records know (VulkanDeviceRecords), one of the queues its create
  // info asked for; for any other device, a physical device of the binding's
  // instance and a queue of its families. A refusal logs one line and
  // answers XR_ERROR_GRAPHICS_DEVICE_INVALID.
  static XrResult checkBinding(XrInstance instance, const XrGraphicsBindingVulkanKHR& binding);
};

}  // namespace tessaly
