/*
 * Records and submits one reusable Vulkan command buffer, blocking the CPU only on that buffer's
 * own fence. After create, begin and submit alternate: recording_ says the buffer is open,
 * pending_ that the fence has a submission to signal. Nothing here locks, so the caller must
 * serialize calls on one object and uses of the queue.
 */
#include "passthrough/sim_fenced_commands.h"

#include "rendering/sim_vulkan_loader.h"

namespace tessaly {

VkResult FencedCommands::create(VkDevice device, std::uint32_t queueFamilyIndex) {
  destroy();
  // Set before anything can fail, because destroy() returns at once without a device and would
  // leave a half-made object's pool behind.
  device_ = device;
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = queueFamilyIndex;
  VkResult result = vkCreateCommandPool(device_, &poolInfo, nullptr, &pool_);
  if (result != VK_SUCCESS) {
    // The handle is not to be relied on after a failed call, so it is cleared before destroy()
    // tests it.
    pool_ = VK_NULL_HANDLE;
    destroy();
    return result;
  }
  VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocInfo.commandPool = pool_;
  allocInfo.commandBufferCount = 1;
  result = vkAllocateCommandBuffers(device_, &allocInfo, &commands_);
  if (result != VK_SUCCESS) {
    commands_ = VK_NULL_HANDLE;
    destroy();
    return result;
  }
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  result = vkCreateFence(device_, &fenceInfo, nullptr, &fence_);
  if (result != VK_SUCCESS) {
    fence_ = VK_NULL_HANDLE;
    destroy();
  }
  return result;
}

VkCommandBuffer FencedCommands::begin() {
  if (!created()) {
    return VK_NULL_HANDLE;
  }
  // A buffer must not be reset while its submission is still executing.
  wait();
  if (recording_) {
    // A recording that was never submitted starts over.
    vkEndCommandBuffer(commands_);
    recording_ = false;
  }
  vkResetCommandBuffer(commands_, 0);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (vkBeginCommandBuffer(commands_, &beginInfo) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  recording_ = true;
  return commands_;
}

VkResult FencedCommands::submit(VkQueue queue) {
  if (!recording_) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // Cleared before the steps that can fail, so after a failed submit the buffer must go through
  // begin() again.
  recording_ = false;
  VkResult result = vkEndCommandBuffer(commands_);
  if (result != VK_SUCCESS) {
    return result;
  }
  VkSubmitInfo submitInfo{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submitInfo.commandBufferCount = 1;
  submitInfo.pCommandBuffers = &commands_;
  result = vkQueueSubmit(queue, 1, &submitInfo, fence_);
  // Only an accepted submission signals the fence; marking a refused one as pending would make
  // wait() block forever.
  pending_ = result == VK_SUCCESS;
  return result;
}

void FencedCommands::wait() {
  if (!pending_) {
    return;
  }
  vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX);
  // vkQueueSubmit needs an unsignalled fence, so it is reset here for the next submission.
  vkResetFences(device_, 1, &fence_);
  pending_ = false;
}

void FencedCommands::destroy() {
  if (device_ == VK_NULL_HANDLE) {
    return;
  }
  wait();
  if (fence_ != VK_NULL_HANDLE) {
    vkDestroyFence(device_, fence_, nullptr);
  }
  if (pool_ != VK_NULL_HANDLE) {
    // Destroying the pool frees its command buffer.
    vkDestroyCommandPool(device_, pool_, nullptr);
  }
  device_ = VK_NULL_HANDLE;
  pool_ = VK_NULL_HANDLE;
  commands_ = VK_NULL_HANDLE;
  fence_ = VK_NULL_HANDLE;
  recording_ = false;
}

}  // namespace tessaly
