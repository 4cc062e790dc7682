#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pentol/src/rhi/image.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"
#include "pentol/src/rhi/vulkan/vulkan_handle.h"

namespace vexa::pentol::rhi::vulkan {

// What the device object read of its physical device at creation.
struct DeviceData {
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  // Property flags of every memory type, in index order.
  std::vector<std::uint32_t> memoryTypeFlags;
};

// Picks a memory type among the allowed `bits`. Without host access the
// lowest allowed type; with it the last type that is both coherent and
// cached, else the first coherent one, else the first allowed one.
std::optional<std::uint32_t> chooseMemoryType(std::uint32_t bits,
                                              const std::vector<std::uint32_t>& typeFlags,
                                              bool hostAccess);

// One block of device memory, freed late through deferred destruction.
class VulkanMemory final : public Memory,
                           public std::enable_shared_from_this<VulkanMemory>,
                           public has_vulkan_handle<VkDeviceMemory, &DeviceDispatch::vkFreeMemory> {
 public:
  VulkanMemory(std::shared_ptr<IGarbageCollector> parent, VkDeviceMemory memory, std::uint64_t size)
      : has_vulkan_handle(std::move(parent), memory), size_(size) {}

  // Allocates as described; prints the Vulkan error and answers null on failure.
  static std::shared_ptr<VulkanMemory> allocate(const std::shared_ptr<IGarbageCollector>& parent,
                                                const VkMemoryAllocateInfo& alloc);

  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_;
};

}  // namespace vexa::pentol::rhi::vulkan
