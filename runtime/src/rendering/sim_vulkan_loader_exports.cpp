// The Vulkan loader's exported commands that the runtime calls by name (the
// desktop window, its ImGui renderer, the rendering library), bound inside
// the runtime to the Vulkan loader itself. Applications often compile a
// loader shim of their own (volk and the like) whose global function
// pointers carry exactly these names; exported from the program, they would
// take the runtime's calls, which would jump into data. So each name is
// defined here as a small stub that jumps through a pointer that is resolved
// in the Vulkan loader's own library (dlsym on its handle, not the process's
// global lookup) when the runtime is loaded. Inside libSIMULATOR.so the stubs
// are local symbols, so the runtime's calls bind to them.
//
// A command the runtime starts calling by name must be added to the list:
// the library's symbol test reports any Vulkan name it leaves undefined.

#include <dlfcn.h>

#include <cstdio>

#define TESSALY_VK_LOADER_EXPORTS(X)             \
  X(vkAcquireNextImageKHR)                       \
  X(vkAllocateCommandBuffers)                    \
  X(vkAllocateDescriptorSets)                    \
  X(vkAllocateMemory)                            \
  X(vkBeginCommandBuffer)                        \
  X(vkBindBufferMemory)                          \
  X(vkBindImageMemory)                           \
  X(vkCmdBeginRenderPass)                        \
  X(vkCmdBindDescriptorSets)                     \
  X(vkCmdBindIndexBuffer)                        \
  X(vkCmdBindPipeline)                           \
  X(vkCmdBindVertexBuffers)                      \
  X(vkCmdClearColorImage)                        \
  X(vkCmdCopyBufferToImage)                      \
  X(vkCmdCopyImage)                              \
  X(vkCmdCopyImageToBuffer)                      \
  X(vkCmdDispatch)                               \
  X(vkCmdDraw)                                   \
  X(vkCmdDrawIndexed)                            \
  X(vkCmdEndRenderPass)                          \
  X(vkCmdPipelineBarrier)                        \
  X(vkCmdPushConstants)                          \
  X(vkCmdSetScissor)                             \
  X(vkCmdSetViewport)                            \
  X(vkCreateBuffer)                              \
  X(vkCreateComputePipelines)                    \
  X(vkCreateDescriptorPool)                      \
  X(vkCreateDescriptorSetLayout)                 \
  X(vkCreateFence)                               \
  X(vkCreateFramebuffer)                         \
  X(vkCreateGraphicsPipelines)                   \
  X(vkCreateImage)                               \
  X(vkCreateImageView)                           \
  X(vkCreatePipelineLayout)                      \
  X(vkCreateRenderPass)                          \
  X(vkCreateSampler)                             \
  X(vkCreateSemaphore)                           \
  X(vkCreateShaderModule)                        \
  X(vkCreateSwapchainKHR)                        \
  X(vkDestroyBuffer)                             \
  X(vkDestroyDescriptorPool)                     \
  X(vkDestroyDescriptorSetLayout)                \
  X(vkDestroyFence)                              \
  X(vkDestroyFramebuffer)                        \
  X(vkDestroyImage)                              \
  X(vkDestroyImageView)                          \
  X(vkDestroyPipeline)                           \
  X(vkDestroyPipelineLayout)                     \
  X(vkDestroyRenderPass)                         \
  X(vkDestroySampler)                            \
  X(vkDestroySemaphore)                          \
  X(vkDestroyShaderModule)                       \
  X(vkDestroySurfaceKHR)                         \
  X(vkDestroySwapchainKHR)                       \
  X(vkDeviceWaitIdle)                            \
  X(vkEndCommandBuffer)                          \
  X(vkFlushMappedMemoryRanges)                   \
  X(vkFreeCommandBuffers)                        \
  X(vkFreeDescriptorSets)                        \
  X(vkFreeMemory)                                \
  X(vkGetBufferMemoryRequirements)               \
  X(vkGetDeviceProcAddr)                         \
  X(vkGetFenceStatus)                            \
  X(vkGetImageMemoryRequirements)                \
  X(vkGetImageSubresourceLayout)                 \
  X(vkGetInstanceProcAddr)                       \
  X(vkGetPhysicalDeviceFormatProperties)         \
  X(vkGetPhysicalDeviceImageFormatProperties2)   \
  X(vkGetPhysicalDeviceMemoryProperties)         \
  X(vkGetPhysicalDeviceProperties)               \
  X(vkGetPhysicalDeviceProperties2)              \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)   \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR)        \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR)   \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)        \
  X(vkGetSwapchainImagesKHR)                     \
  X(vkMapMemory)                                 \
  X(vkQueuePresentKHR)                           \
  X(vkQueueSubmit)                               \
  X(vkQueueWaitIdle)                             \
  X(vkResetCommandBuffer)                        \
  X(vkResetCommandPool)                          \
  X(vkResetFences)                               \
  X(vkUnmapMemory)                               \
  X(vkUpdateDescriptorSets)                      \
  X(vkWaitForFences)

// Where each stub jumps: the loader's own function.
#define TESSALY_VK_TARGET(name) __attribute__((visibility("hidden"))) void* tessaly_loader_##name = nullptr;
extern "C" {
TESSALY_VK_LOADER_EXPORTS(TESSALY_VK_TARGET)
}

// The stubs: a jump through the pointer, arguments and result untouched.
#if defined(__x86_64__)
#define TESSALY_VK_STUB(name)                                                                         \
  asm(".text\n.p2align 4\n.globl " #name "\n.type " #name ", @function\n" #name                       \
      ":\n\tjmp *tessaly_loader_" #name "(%rip)\n.size " #name ", .-" #name "\n");
#elif defined(__aarch64__)
#define TESSALY_VK_STUB(name)                                                                         \
  asm(".text\n.p2align 4\n.globl " #name "\n.type " #name ", %function\n" #name                       \
      ":\n\tadrp x16, tessaly_loader_" #name "\n\tldr x16, [x16, :lo12:tessaly_loader_" #name          \
      "]\n\tbr x16\n.size " #name ", .-" #name "\n");
#else
#error "Vulkan loader stubs are written for x86-64 and AArch64 only"
#endif
TESSALY_VK_LOADER_EXPORTS(TESSALY_VK_STUB)

namespace {

// Runs when the runtime is loaded, before anything can call Vulkan. The
// loader is already a dependency of the runtime, so this finds it loaded.
__attribute__((constructor(101))) void resolveVulkanLoaderExports() {
  void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (loader == nullptr) {
    loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  }
  if (loader == nullptr) {
    std::fprintf(stderr, "[Tessaly] the Vulkan loader libvulkan.so.1 cannot be opened: %s\n", dlerror());
    return;
  }
#define TESSALY_VK_RESOLVE(name) tessaly_loader_##name = dlsym(loader, #name);
  TESSALY_VK_LOADER_EXPORTS(TESSALY_VK_RESOLVE)
#undef TESSALY_VK_RESOLVE
}

}  // namespace
