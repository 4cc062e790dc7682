#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pentol/src/rhi/rhi_types.h"
#include "pentol/src/rhi/vulkan/time_base.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"

namespace vexa::pentol::rhi::vulkan {

// One Vulkan queue. Finished command lists are collected as batches and sent
// in one vkQueueSubmit at flush; every submission has a 64-bit value that
// only grows, and (queue, value) is a point on the GPU timeline.
class VulkanQueue {
 public:
  struct WaitInfo {
    TimePoint point;
    std::uint32_t stageMask = 0;
  };
  using Point = std::pair<VulkanQueue*, std::uint64_t>;

  static std::unique_ptr<VulkanQueue> create(const DeviceDispatch& vk, VkDevice device,
                                             VkQueue queue, std::uint32_t family,
                                             bool timelineSemaphores);
  // Waits until the GPU has passed this queue's last submission (not for the
  // Vulkan queue to be idle: others may use it), then releases the time base.
  ~VulkanQueue();

  // Adds one batch; answers the point at which it will be complete and
  // stamps every given time point with it. An empty list adds nothing and
  // answers the point at which everything already pending completes.
  Point batch(std::vector<VkCommandBuffer>&& commandBuffers,
              const std::vector<TimePoint*>& timePoints, const std::vector<WaitInfo>& waits);

  // Submits all pending batches in one vkQueueSubmit; a failed submission
  // ends the process. Answers (this queue, last submitted value).
  Point flush();

  TimeBase& timeBase() { return timeBase_; }
  VkQueue queue() const { return queue_; }
  std::uint32_t family() const { return family_; }
  std::uint64_t submitted();

 private:
  struct PendingBatch {
    std::vector<VkCommandBuffer> commandBuffers;
    std::vector<VkSemaphore> waitSemaphores;
    std::vector<std::uint64_t> waitValues;
    std::vector<VkPipelineStageFlags> waitStages;
  };

  VulkanQueue(TimeBase&& timeBase, const DeviceDispatch& vk, VkQueue queue, std::uint32_t family);

  // First member, so that the time base lives exactly as long as the queue.
  TimeBase timeBase_;
  const DeviceDispatch* vk_;
  VkQueue queue_;
  std::uint32_t family_;
  std::uint64_t submitted_ = 0;
  std::vector<PendingBatch> pending_;
  // Scratch space reused by every flush.
  std::vector<VkSubmitInfo> submitInfos_;
  std::vector<VkTimelineSemaphoreSubmitInfo> timelineInfos_;
  std::vector<std::uint64_t> signalValues_;
  std::mutex lock_;
};

// A point on the GPU timeline that a caller can wait for.
class VulkanSyncPoint final : public SyncPoint {
 public:
  explicit VulkanSyncPoint(VkDevice device) : device(device) {}
  VulkanSyncPoint(VkDevice device, VulkanQueue* queue, std::uint64_t value)
      : point(queue, value), device(device) {}

  void wait() override { point.waitForIdle(); }

  TimePoint point;
  VkDevice device;
};

}  // namespace vexa::pentol::rhi::vulkan
