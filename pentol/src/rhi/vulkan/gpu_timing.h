#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pentol/src/rhi/vulkan/vk_dispatch.h"

namespace vexa::pentol::rhi::vulkan {

// One query result read with 64-bit values and availability.
struct VulkanTimestampValue {
  std::uint64_t value = 0;
  std::uint64_t available = 0;
};

// Latest end and summed busy time of a frame slot's recordings, in ticks.
struct GpuTiming {
  std::uint64_t latestEnd = 0;
  std::uint64_t busy = 0;
};

// The timestamp queries of one recorder's frame slot. Each recording takes
// two (start and end); the pool grows at the start of a slot after overflow.
class VulkanTimestampPool {
 public:
  static constexpr std::uint32_t kInitialCapacity = 16;

  // A pool of 16 queries; answers null (after the Vulkan error) on failure.
  static std::unique_ptr<VulkanTimestampPool> create(const DeviceDispatch& vk, VkDevice device);
  ~VulkanTimestampPool();

  // The next query index of the current frame slot, or none. The first query
  // of a slot records the reset of the whole pool into `commandBuffer`.
  std::optional<std::uint32_t> allocate(VkCommandBuffer commandBuffer);

  // Reads the slot's results into `scratch` and adds complete pairs to
  // `timing`; then starts the slot afresh.
  void collect(std::vector<VulkanTimestampValue>& scratch, GpuTiming& timing);

  VkQueryPool queryPool() const { return queryPool_; }
  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t used() const { return used_; }

 private:
  VulkanTimestampPool(const DeviceDispatch& vk, VkDevice device, VkQueryPool pool)
      : vk_(&vk), device_(device), queryPool_(pool) {}

  const DeviceDispatch* vk_;
  VkDevice device_;
  VkQueryPool queryPool_;
  std::uint32_t used_ = 0;
  std::uint32_t overflow_ = 0;
  std::uint32_t capacity_ = kInitialCapacity;
};

}  // namespace vexa::pentol::rhi::vulkan
