#pragma once

// The one place where Vulkan entry points are loaded. Each device object keeps
// its own table (several devices may live in one process, one per session),
// filled through the loader's vkGetInstanceProcAddr / vkGetDeviceProcAddr.

#include <vulkan/vulkan.h>

#include <cstdint>

namespace vexa::pentol::rhi::vulkan {

// Instance-level entry points the device object needs.
#define PENTOL_VK_INSTANCE_FUNCTIONS(X) \
  X(vkGetDeviceProcAddr)                \
  X(vkGetPhysicalDeviceProperties)      \
  X(vkGetPhysicalDeviceMemoryProperties) \
  X(vkGetPhysicalDeviceImageFormatProperties)

// Core device-level entry points.
#define PENTOL_VK_DEVICE_FUNCTIONS(X) \
  X(vkGetDeviceQueue)                 \
  X(vkQueueSubmit)                    \
  X(vkQueueWaitIdle)                  \
  X(vkCreateFence)                    \
  X(vkDestroyFence)                   \
  X(vkResetFences)                    \
  X(vkWaitForFences)                  \
  X(vkCreateSemaphore)                \
  X(vkDestroySemaphore)               \
  X(vkCreateCommandPool)              \
  X(vkDestroyCommandPool)             \
  X(vkResetCommandPool)               \
  X(vkAllocateCommandBuffers)         \
  X(vkFreeCommandBuffers)             \
  X(vkBeginCommandBuffer)             \
  X(vkEndCommandBuffer)               \
  X(vkCreateQueryPool)                \
  X(vkDestroyQueryPool)               \
  X(vkGetQueryPoolResults)            \
  X(vkCreatePipelineCache)            \
  X(vkDestroyPipelineCache)           \
  X(vkAllocateMemory)                 \
  X(vkFreeMemory)                     \
  X(vkMapMemory)                      \
  X(vkUnmapMemory)                    \
  X(vkFlushMappedMemoryRanges)        \
  X(vkInvalidateMappedMemoryRanges)   \
  X(vkCreateImage)                    \
  X(vkDestroyImage)                   \
  X(vkGetImageMemoryRequirements)     \
  X(vkBindImageMemory)                \
  X(vkCreateImageView)                \
  X(vkDestroyImageView)               \
  X(vkCreateBuffer)                   \
  X(vkDestroyBuffer)                  \
  X(vkGetBufferMemoryRequirements)    \
  X(vkBindBufferMemory)               \
  X(vkCmdResetQueryPool)              \
  X(vkCmdWriteTimestamp)              \
  X(vkCmdPipelineBarrier)             \
  X(vkCmdClearColorImage)             \
  X(vkCmdClearDepthStencilImage)      \
  X(vkCmdBlitImage)                   \
  X(vkCmdCopyImageToBuffer)           \
  X(vkCmdCopyBufferToImage)           \
  X(vkCmdCopyBuffer)                  \
  X(vkCmdFillBuffer)                  \
  X(vkCreateSampler)                  \
  X(vkDestroySampler)                 \
  X(vkCreateDescriptorSetLayout)      \
  X(vkDestroyDescriptorSetLayout)     \
  X(vkCreateDescriptorPool)           \
  X(vkDestroyDescriptorPool)          \
  X(vkAllocateDescriptorSets)         \
  X(vkFreeDescriptorSets)             \
  X(vkUpdateDescriptorSets)           \
  X(vkCreatePipelineLayout)           \
  X(vkDestroyPipelineLayout)          \
  X(vkCreateShaderModule)             \
  X(vkDestroyShaderModule)            \
  X(vkCreateGraphicsPipelines)        \
  X(vkCreateComputePipelines)         \
  X(vkDestroyPipeline)                \
  X(vkDestroyRenderPass)              \
  X(vkCreateFramebuffer)              \
  X(vkDestroyFramebuffer)             \
  X(vkGetRenderAreaGranularity)       \
  X(vkCmdBindPipeline)                \
  X(vkCmdBindDescriptorSets)          \
  X(vkCmdPushConstants)               \
  X(vkCmdDraw)                        \
  X(vkCmdDrawIndexed)                 \
  X(vkCmdDrawIndirect)                \
  X(vkCmdDrawIndexedIndirect)         \
  X(vkCmdDispatch)                    \
  X(vkCmdDispatchIndirect)            \
  X(vkCmdSetViewport)                 \
  X(vkCmdSetScissor)                  \
  X(vkCmdBindVertexBuffers)           \
  X(vkCmdBindIndexBuffer)             \
  X(vkCmdExecuteCommands)

// Optional entry points, loaded by VulkanRhi::create when their condition holds.
#define PENTOL_VK_OPTIONAL_FUNCTIONS(X) \
  X(vkCreateRenderPass2KHR)             \
  X(vkCmdSetVertexInputEXT)             \
  X(vkCmdSetPrimitiveTopologyEXT)       \
  X(vkCmdSetPrimitiveRestartEnableEXT)  \
  X(vkCmdBindVertexBuffers2EXT)         \
  X(vkCmdBeginRenderPass2KHR)           \
  X(vkCmdNextSubpass2KHR)               \
  X(vkCmdEndRenderPass2KHR)             \
  X(vkWaitSemaphoresKHR)                \
  X(vkGetFramebufferTilePropertiesQCOM) \
  X(vkSetDebugUtilsObjectNameEXT)       \
  X(vkCmdBeginDebugUtilsLabelEXT)       \
  X(vkCmdEndDebugUtilsLabelEXT)         \
  X(vkGetMemoryFdPropertiesKHR)

struct DeviceDispatch {
#define PENTOL_VK_DECLARE(name) PFN_##name name = nullptr;
  PENTOL_VK_INSTANCE_FUNCTIONS(PENTOL_VK_DECLARE)
  PENTOL_VK_DEVICE_FUNCTIONS(PENTOL_VK_DECLARE)
  PENTOL_VK_OPTIONAL_FUNCTIONS(PENTOL_VK_DECLARE)
#undef PENTOL_VK_DECLARE
  // Only looked up (its type belongs to the Metal platform header).
  PFN_vkVoidFunction vkCreateMetalSurfaceEXT = nullptr;

  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
};

// The loader's own vkGetInstanceProcAddr.
PFN_vkGetInstanceProcAddr loaderGetInstanceProcAddr();

// Fills the instance-level and core device-level entry points. On a missing
// one prints "ERROR: failed to load address for '<name>'" and answers false.
bool loadCoreEntryPoints(DeviceDispatch& table, VkInstance instance, VkDevice device);

// One optional entry point: the device's own address for `name`, else for its
// core alias (when the extension was promoted), else the instance-level one.
// Null when the loader has none.
PFN_vkVoidFunction lookUpEntryPoint(const DeviceDispatch& table, const char* name,
                                    const char* coreAlias);

}  // namespace vexa::pentol::rhi::vulkan
