#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "pentol/src/rhi/rhi_types.h"
#include "pentol/src/rhi/vulkan/time_base.h"

namespace vexa::pentol::rhi::vulkan {

// The Vulkan form of a command list being recorded. Lives on the stack of
// one record call; nothing may keep it after the callback returns.
class VulkanCommands final : public Commands {
 public:
  VulkanCommands(VkCommandBuffer buffer, std::vector<TimePoint*>* used, const std::uint32_t* family)
      : commandBuffer(buffer), usedTimePoints(used), queueFamily(family) {}

  static VulkanCommands* from(Commands* commands) { return static_cast<VulkanCommands*>(commands); }

  VkCommandBuffer commandBuffer;
  // Time points of the objects this recording uses; stamped when it is batched.
  std::vector<TimePoint*>* usedTimePoints;
  // Source and destination family of barriers (no ownership transfer).
  const std::uint32_t* queueFamily;
};

}  // namespace vexa::pentol::rhi::vulkan
