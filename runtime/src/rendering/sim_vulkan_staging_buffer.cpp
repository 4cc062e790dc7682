/*
 * Creates a Vulkan buffer with its own memory, fills it from host memory or from another buffer,
 * and releases both. The members are set only once creation and any mapping have succeeded, so a
 * non-null bundle_ marks a live buffer; create and destroy both test it. Host-visible memory stays
 * mapped from create to destroy, and the host copy and invalidate work through that one mapping.
 */
#include "rendering/sim_vulkan_staging_buffer.h"

#include <cstring>

#include "logs/sim_log.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_loader.h"

namespace tessaly {

VkResult StagingBuffer::create(std::shared_ptr<VulkanBundle> bundle, VkDeviceSize size, VkBufferUsageFlags usage,
                               VkMemoryPropertyFlags properties) {
  // The by-value parameter holds its own reference, so destroy() resetting bundle_ cannot release
  // the bundle in use here. If a later step fails, the object stays empty; the old buffer is
  // already gone.
  if (bundle_) {
    destroy();
  }
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint32_t memoryType = 0;
  VkResult ret = createBuffer(*bundle, size, usage, properties, buffer, memory, &memoryType);
  if (ret != VK_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: ret != VK_SUCCESS");
    // What was made before the failing step is not kept.
    if (memory != VK_NULL_HANDLE) {
      vkFreeMemory(bundle->device, memory, nullptr);
    }
    if (buffer != VK_NULL_HANDLE) {
      vkDestroyBuffer(bundle->device, buffer, nullptr);
    }
    return ret;
  }
  void* mapped = nullptr;
  if ((properties & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0) {
    ret = vkMapMemory(bundle->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (ret != VK_SUCCESS) {
      SIM_LOG(Error, "Met Expectation: ret != VK_SUCCESS");
      vkFreeMemory(bundle->device, memory, nullptr);
      vkDestroyBuffer(bundle->device, buffer, nullptr);
      return ret;
    }
  }
  buffer_ = buffer;
  memory_ = memory;
  mapped_ = mapped;
  size_ = size;
  // Judged by the memory type actually obtained, not by the properties asked for. An index out of
  // range counts as non-coherent, so invalidate() then does its work.
  coherent_ = memoryType < bundle->memoryProperties.memoryTypeCount &&
              (bundle->memoryProperties.memoryTypes[memoryType].propertyFlags &
               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  bundle_ = std::move(bundle);
  return VK_SUCCESS;
}

VkResult StagingBuffer::copyFrom(const void* data, VkDeviceSize size) {
  if (size > size_) {
    SIM_LOG(Error, "Met Expectation: size <= size_ != true");
    return VK_ERROR_UNKNOWN;
  }
  // Reached with a null mapping when the memory was not asked host-visible.
  if (mapped_ == nullptr) {
    SIM_LOG(Error, "Met Expectation: mapped_ == nullptr");
    return VK_ERROR_MEMORY_MAP_FAILED;
  }
  std::memcpy(mapped_, data, static_cast<std::size_t>(size));
  return VK_SUCCESS;
}

VkResult StagingBuffer::copyFrom(const StagingBuffer& other) {
  if (other.size_ > size_) {
    SIM_LOG(Error, "Met Expectation: other.size_ <= size_ != true");
    return VK_ERROR_UNKNOWN;
  }
  VkCommandBuffer commandBuffer = beginSingleTimeCommands(*bundle_);
  VkBufferCopy region{};
  region.srcOffset = 0;
  region.dstOffset = 0;
  // The source's full size: 256 bytes copied into a 1024-byte buffer leave its last 768 untouched.
  region.size = other.size_;
  vkCmdCopyBuffer(commandBuffer, other.buffer_, buffer_, 1, &region);
  // Waited on by its own fence: the copy may run every frame.
  return endSingleTimeCommandsFenced(*bundle_, commandBuffer);
}

VkResult StagingBuffer::invalidate() {
  if (mapped_ == nullptr || coherent_) {
    return VK_SUCCESS;
  }
  // Offset 0 with VK_WHOLE_SIZE meets Vulkan's atom-size alignment rule whatever the buffer's
  // size.
  const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory_, 0, VK_WHOLE_SIZE};
  return vkInvalidateMappedMemoryRanges(bundle_->device, 1, &range);
}

void StagingBuffer::destroy() {
  if (!bundle_) {
    return;
  }
  if (mapped_ != nullptr) {
    vkUnmapMemory(bundle_->device, memory_);
  }
  vkDestroyBuffer(bundle_->device, buffer_, nullptr);
  vkFreeMemory(bundle_->device, memory_, nullptr);
  // Dropped only after the handles are destroyed, since they need its device. A repeated
  // destroy(), such as the destructor's, then returns at once.
  bundle_.reset();
  mapped_ = nullptr;
  size_ = 0;
  buffer_ = VK_NULL_HANDLE;
  memory_ = VK_NULL_HANDLE;
  coherent_ = true;
}

}  // namespace tessaly
