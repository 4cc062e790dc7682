#pragma once

// Brings Vulkan up once for the whole server: instance, physical device,
// logical device with one graphics queue, and the rendering library's device
// object on them. Entry points come from the Vulkan loader through the
// rendering library's loader module, looked up afresh on every attempt.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace ambrel {

// The entry points the set-up and the shared-surface export use.
struct VulkanFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkEnumerateInstanceLayerProperties vkEnumerateInstanceLayerProperties = nullptr;
  PFN_vkEnumerateInstanceExtensionProperties vkEnumerateInstanceExtensionProperties = nullptr;
  PFN_vkCreateInstance vkCreateInstance = nullptr;
  PFN_vkDestroyInstance vkDestroyInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceProperties2 vkGetPhysicalDeviceProperties2 = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties vkEnumerateDeviceExtensionProperties = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties vkGetPhysicalDeviceQueueFamilyProperties = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 vkGetPhysicalDeviceFeatures2 = nullptr;
  PFN_vkCreateDevice vkCreateDevice = nullptr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
  // Device level.
  PFN_vkDestroyDevice vkDestroyDevice = nullptr;
  PFN_vkGetDeviceQueue vkGetDeviceQueue = nullptr;
  PFN_vkDeviceWaitIdle vkDeviceWaitIdle = nullptr;
  PFN_vkCreateBuffer vkCreateBuffer = nullptr;
  PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
  PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
  PFN_vkAllocateMemory vkAllocateMemory = nullptr;
  PFN_vkFreeMemory vkFreeMemory = nullptr;
  PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
  PFN_vkGetMemoryHostPointerPropertiesEXT vkGetMemoryHostPointerPropertiesEXT = nullptr;
};

// The validation layer's name.
inline constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
// Device extensions the server needs, tested and enabled.
extern const std::vector<const char*> requiredDeviceExtensions;
// Enabled as well when the device offers it: lets a buffer live in a
// shared-memory segment, so frames are copied there by the GPU.
inline constexpr const char* kExternalMemoryHostExtension = "VK_EXT_external_memory_host";

class VulkanDevice {
 public:
  ~VulkanDevice();

  // Runs the whole set-up unless it already succeeded; false (everything
  // made so far destroyed) when a step fails.
  bool initialize();
  bool initialized() const { return rhi != nullptr; }

  bool validationLayersSupported() const;
  std::optional<std::uint32_t> findQueueFamilies(VkPhysicalDevice device) const;
  bool isDeviceSuitable(VkPhysicalDevice device) const;

  VulkanFunctions vk;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue graphicsQueue = VK_NULL_HANDLE;
  bool validationEnabled = false;
  bool externalMemoryHost = false;
  VkDeviceSize hostPointerAlignment = 0;
  std::shared_ptr<vexa::pentol::rhi::vulkan::VulkanRhi> rhi;

 private:
  bool loadGlobalFunctions();
  bool createInstanceVK();
  bool getPhysicalDeviceVK();
  bool createLogicalDeviceVK();
  void cleanupVulkan();
};

}  // namespace ambrel
