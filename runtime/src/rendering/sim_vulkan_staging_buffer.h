#pragma once

// A buffer of fixed size on a bundle's device, its memory mapped when it was
// asked host-visible: uniform blocks, read-backs and uploads.

#include <vulkan/vulkan.h>

#include <memory>

namespace tessaly {

class VulkanBundle;

class StagingBuffer {
 public:
  StagingBuffer() = default;
  ~StagingBuffer() { destroy(); }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;

  // Empties the buffer first when it holds one.
  VkResult create(std::shared_ptr<VulkanBundle> bundle, VkDeviceSize size, VkBufferUsageFlags usage,
                  VkMemoryPropertyFlags properties);
  // Copies into the mapped memory; VK_ERROR_UNKNOWN (nothing copied) when larger than the buffer.
  VkResult copyFrom(const void* data, VkDeviceSize size);
  // A GPU copy of the other buffer's whole contents into this one, waited on
  // (its own submission only, not the whole queue).
  VkResult copyFrom(const StagingBuffer& other);
  // Makes what the device wrote into the mapped memory visible to the host
  // (after a host-read barrier and a wait for the writing submission): needed
  // only where the memory type the buffer got is not host-coherent, which a
  // type without all the asked properties may be.
  VkResult invalidate();
  void destroy();

  void* mapped() const { return mapped_; }
  VkDeviceSize size() const { return size_; }
  VkBuffer buffer() const { return buffer_; }
  VkDeviceMemory memory() const { return memory_; }
  const std::shared_ptr<VulkanBundle>& bundle() const { return bundle_; }

 private:
  std::shared_ptr<VulkanBundle> bundle_;
  void* mapped_ = nullptr;
  VkDeviceSize size_ = 0;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  bool coherent_ = true;
};

}  // namespace tessaly
