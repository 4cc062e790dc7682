#pragma once

// The runtime's one table of Vulkan entry points, process-wide: every Vulkan
// call of the runtime goes through the function pointers declared here (they
// carry the Vulkan names, inside namespace tessaly, so runtime code reads like
// plain Vulkan code). The table is filled in three steps:
//   initializeVolk: picks the loader's vkGetInstanceProcAddr (only the first
//     successful call chooses it) and loads the global commands;
//   initializeVolkInstance: loads the instance-level and device-level
//     commands from the first instance given, once;
//   initializeVolkDevice: checks that they are loaded when a device comes.
// Device-level commands are taken from the loader's instance-level lookup, so
// they dispatch on the handle they are given and serve every device of the
// process, whatever layers each device was made with, and outlive the
// instance they were looked up on.

#include <vulkan/vulkan.h>

namespace tessaly {

#define TESSALY_VK_GLOBAL_COMMANDS(X)    \
  X(vkCreateInstance)                    \
  X(vkEnumerateInstanceExtensionProperties) \
  X(vkEnumerateInstanceLayerProperties)

#define TESSALY_VK_INSTANCE_COMMANDS(X)           \
  X(vkDestroyInstance)                            \
  X(vkEnumeratePhysicalDevices)                   \
  X(vkGetPhysicalDeviceProperties)                \
  X(vkGetPhysicalDeviceMemoryProperties)          \
  X(vkGetPhysicalDeviceFeatures)                  \
  X(vkGetPhysicalDeviceQueueFamilyProperties)     \
  X(vkGetPhysicalDeviceFormatProperties)          \
  X(vkEnumerateDeviceExtensionProperties)         \
  X(vkCreateDevice)                               \
  X(vkGetDeviceProcAddr)

// Instance-level commands that may be missing (extension commands, or core
// commands newer than the instance's version); a missing one stays null.
#define TESSALY_VK_INSTANCE_OPTIONAL_COMMANDS(X) \
  X(vkGetPhysicalDeviceProperties2)              \
  X(vkCreateDebugUtilsMessengerEXT)              \
  X(vkDestroyDebugUtilsMessengerEXT)

#define TESSALY_VK_DEVICE_COMMANDS(X) \
  X(vkDestroyDevice)                  \
  X(vkDeviceWaitIdle)                 \
  X(vkGetDeviceQueue)                 \
  X(vkQueueSubmit)                    \
  X(vkQueueWaitIdle)                  \
  X(vkCreateCommandPool)              \
  X(vkDestroyCommandPool)             \
  X(vkAllocateCommandBuffers)         \
  X(vkFreeCommandBuffers)             \
  X(vkBeginCommandBuffer)             \
  X(vkEndCommandBuffer)               \
  X(vkCreateFence)                    \
  X(vkDestroyFence)                   \
  X(vkWaitForFences)                  \
  X(vkResetFences)                    \
  X(vkGetFenceStatus)                 \
  X(vkResetCommandBuffer)             \
  X(vkAllocateMemory)                 \
  X(vkFreeMemory)                     \
  X(vkMapMemory)                      \
  X(vkInvalidateMappedMemoryRanges)   \
  X(vkUnmapMemory)                    \
  X(vkCreateBuffer)                   \
  X(vkDestroyBuffer)                  \
  X(vkGetBufferMemoryRequirements)    \
  X(vkBindBufferMemory)               \
  X(vkCreateImage)                    \
  X(vkDestroyImage)                   \
  X(vkGetImageMemoryRequirements)     \
  X(vkBindImageMemory)                \
  X(vkCreateImageView)                \
  X(vkDestroyImageView)               \
  X(vkCreateSampler)                  \
  X(vkDestroySampler)                 \
  X(vkCreateShaderModule)             \
  X(vkDestroyShaderModule)            \
  X(vkCreateRenderPass)               \
  X(vkDestroyRenderPass)              \
  X(vkCreateFramebuffer)              \
  X(vkDestroyFramebuffer)             \
  X(vkCreateDescriptorSetLayout)      \
  X(vkDestroyDescriptorSetLayout)     \
  X(vkCreateDescriptorPool)           \
  X(vkDestroyDescriptorPool)          \
  X(vkAllocateDescriptorSets)         \
  X(vkFreeDescriptorSets)             \
  X(vkUpdateDescriptorSets)           \
  X(vkCreatePipelineLayout)           \
  X(vkDestroyPipelineLayout)          \
  X(vkCreateGraphicsPipelines)        \
  X(vkDestroyPipeline)                \
  X(vkCmdPipelineBarrier)             \
  X(vkCmdCopyBuffer)                  \
  X(vkCmdCopyBufferToImage)           \
  X(vkCmdCopyImageToBuffer)           \
  X(vkCmdBlitImage)                   \
  X(vkCmdClearColorImage)             \
  X(vkCmdClearDepthStencilImage)      \
  X(vkCmdBeginRenderPass)             \
  X(vkCmdEndRenderPass)               \
  X(vkCmdBindPipeline)                \
  X(vkCmdBindVertexBuffers)           \
  X(vkCmdBindDescriptorSets)          \
  X(vkCmdSetViewport)                 \
  X(vkCmdSetScissor)                  \
  X(vkCmdDraw)

#define TESSALY_VK_DECLARE_COMMAND(name) extern PFN_##name name;
TESSALY_VK_GLOBAL_COMMANDS(TESSALY_VK_DECLARE_COMMAND)
TESSALY_VK_INSTANCE_COMMANDS(TESSALY_VK_DECLARE_COMMAND)
TESSALY_VK_INSTANCE_OPTIONAL_COMMANDS(TESSALY_VK_DECLARE_COMMAND)
TESSALY_VK_DEVICE_COMMANDS(TESSALY_VK_DECLARE_COMMAND)
#undef TESSALY_VK_DECLARE_COMMAND
extern PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;

// Sets up the loader. A non-null argument is the application's own
// vkGetInstanceProcAddr; null means the Vulkan loader linked into the process.
// Only the first call decides: every later call answers as the first did.
bool initializeVolk(PFN_vkGetInstanceProcAddr getInstanceProcAddr);
// Loads the commands from the first instance given; always true.
bool initializeVolkInstance(VkInstance instance);
// False (with a message) while no instance is loaded.
bool initializeVolkDevice(VkDevice device);

// The instance the table was loaded from, or null.
VkInstance volkGetLoadedInstance();
// Whether the device-level commands are loaded.
bool volkIsDeviceLoaded();

}  // namespace tessaly
