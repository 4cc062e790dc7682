/*
 * Hands out timestamp query indices for a frame slot and later turns their results into busy time
 * and a latest end. allocate counts up from 0 and records the pool's reset along with the first
 * index; collect reads what was handed out and sets the count back to 0. Results are read in
 * pairs, even index as start and the next as end, so callers must take them in that order.
 */
#include "pentol/src/rhi/vulkan/gpu_timing.h"

#include <memory>

#include "pentol/src/rhi/vulkan/vk_result.h"

namespace vexa::pentol::rhi::vulkan {

std::unique_ptr<VulkanTimestampPool> VulkanTimestampPool::create(const DeviceDispatch& vk,
                                                                 VkDevice device) {
  VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = kInitialCapacity;
  VkQueryPool pool = VK_NULL_HANDLE;
  if (!vulkanSucceeded(vk.vkCreateQueryPool(device, &info, nullptr, &pool),
                   "vkCreateQueryPool(device, &info, nullptr, &pool)")) {
    return nullptr;
  }
  return std::unique_ptr<VulkanTimestampPool>(new VulkanTimestampPool(vk, device, pool));
}

VulkanTimestampPool::~VulkanTimestampPool() {
  if (queryPool_ != VK_NULL_HANDLE) {
    vk_->vkDestroyQueryPool(device_, queryPool_, nullptr);
  }
}

std::optional<std::uint32_t> VulkanTimestampPool::allocate(VkCommandBuffer commandBuffer) {
  if (queryPool_ == VK_NULL_HANDLE) {
    return std::nullopt;
  }
  // Each refused request is counted, so the next growth covers the real demand.
  if (used_ == capacity_) {
    printWarning("GPU Timestamps buffer exceeded");
    ++overflow_;
    return std::nullopt;
  }
  if (used_ == 0) {
    if (overflow_ != 0) {
      // Rounds up to a multiple of 16: capacity 16 with 3 refusals gives 34 / 16 * 16 = 32.
      std::uint32_t grown = (capacity_ + overflow_ + 15u) / 16u * 16u;
      printWarning("Trying to resize GPU timestamps buffer to %u\n", grown);
      VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
      info.queryType = VK_QUERY_TYPE_TIMESTAMP;
      info.queryCount = grown;
      VkQueryPool newPool = VK_NULL_HANDLE;
      if (vulkanSucceeded(vk_->vkCreateQueryPool(device_, &info, nullptr, &newPool),
                      "vkCreateQueryPool(logical_, &info, nullptr, &newPool)")) {
        // The old pool goes only once its replacement exists, so a failed creation leaves the old
        // pool and capacity in use. The GPU must be done with the old pool by now.
        vk_->vkDestroyQueryPool(device_, queryPool_, nullptr);
        queryPool_ = newPool;
        capacity_ = grown;
      } else {
        printError("Error: failed to create timestamp pool");
      }
      overflow_ = 0;
    }
    // Queries must be reset before they are written, so this command buffer has to execute ahead
    // of the others that use the slot's indices.
    vk_->vkCmdResetQueryPool(commandBuffer, queryPool_, 0, capacity_);
  }
  return used_++;
}

void VulkanTimestampPool::collect(std::vector<VulkanTimestampValue>& scratch, GpuTiming& timing) {
  if (scratch.size() < capacity_) {
    scratch.resize(capacity_);
  }
  if (queryPool_ != VK_NULL_HANDLE && used_ != 0) {
    std::uint32_t count = used_ < scratch.size() ? used_ : static_cast<std::uint32_t>(scratch.size());
    VulkanTimestampValue* values = scratch.data();
    // There is no wait flag, so VK_NOT_READY is an expected answer and the availability word tells
    // which queries hold a result.
    VkResult result = vk_->vkGetQueryPoolResults(
        device_, queryPool_, 0, count, count * sizeof(VulkanTimestampValue), values,
        sizeof(VulkanTimestampValue), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    bool readable = result == VK_SUCCESS || result == VK_NOT_READY;
    if (result != VK_SUCCESS && result != VK_NOT_READY) {
      vulkanSucceeded(result,
                  "vkGetQueryPoolResults( logical_, pool_, 0, count, count * "
                  "sizeof(VulkanTimestampValue), values, sizeof(VulkanTimestampValue), "
                  "VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT)");
    }
    // An odd count would leave the last start without an end, so such a slot adds nothing.
    if (readable && count % 2 == 0) {
      for (std::uint32_t i = 0; i < count; i += 2) {
        const VulkanTimestampValue& start = values[i];
        const VulkanTimestampValue& end = values[i + 1];
        if (start.available != 0) {
          // Overlaps count twice: pairs 100 to 160 and 150 to 200 add 60 and 50 ticks, with a
          // latest end of 200.
          timing.busy += end.value - start.value;
          if (end.value > timing.latestEnd) {
            timing.latestEnd = end.value;
          }
        } else {
          printWarning("GPU timestamps are invalid");
        }
      }
    }
  }
  used_ = 0;
}

}  // namespace vexa::pentol::rhi::vulkan
