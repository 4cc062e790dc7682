/*
 * Picks a memory type index from a mask of allowed types, and wraps a raw Vulkan allocation in a
 * shared VulkanMemory object that remembers its size.
 */
#include "pentol/src/rhi/vulkan/vulkan_memory.h"

#include "pentol/src/rhi/vulkan/vk_result.h"

namespace vexa::pentol::rhi::vulkan {

std::optional<std::uint32_t> chooseMemoryType(std::uint32_t bits,
                                              const std::vector<std::uint32_t>& typeFlags,
                                              bool hostAccess) {
  constexpr std::uint32_t kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  constexpr std::uint32_t kCoherentCached = kCoherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  std::optional<std::uint32_t> choice;
  // The mask has 32 bits, and shifting 1u by 32 or more is undefined, so later types are never
  // looked at.
  const std::uint32_t count = static_cast<std::uint32_t>(typeFlags.size() < 32 ? typeFlags.size() : 32);
  for (std::uint32_t index = 0; index < count; ++index) {
    if ((bits & (1u << index)) == 0) {
      continue;
    }
    if (!hostAccess) {
      return index;
    }
    if (!choice) {
      choice = index;
      continue;
    }
    const std::uint32_t flags = typeFlags[index];
    const bool chosenCoherent = (typeFlags[*choice] & kCoherent) != 0;
    // With types 0 plain, 1 coherent and 2 coherent and cached all allowed, the choice moves from
    // 0 to 1 to 2. A later coherent and cached type replaces an earlier one, but a merely coherent
    // type never replaces a coherent choice.
    if ((flags & kCoherentCached) == kCoherentCached ||
        (!chosenCoherent && (flags & kCoherent) != 0)) {
      choice = index;
    }
  }
  return choice;
}

std::shared_ptr<VulkanMemory> VulkanMemory::allocate(const std::shared_ptr<IGarbageCollector>& parent,
                                                     const VkMemoryAllocateInfo& alloc) {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (!vulkanSucceeded(parent->vk().vkAllocateMemory(parent->device(), &alloc, nullptr, &memory),
                   "vkAllocateMemory(parent->device(), &alloc, nullptr, &memory)")) {
    return nullptr;
  }
  return std::make_shared<VulkanMemory>(parent, memory, alloc.allocationSize);
}

}  // namespace vexa::pentol::rhi::vulkan
