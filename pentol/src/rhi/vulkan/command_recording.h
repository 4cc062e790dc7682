#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pentol/src/rhi/rhi_types.h"
#include "pentol/src/rhi/vulkan/gpu_timing.h"
#include "pentol/src/rhi/vulkan/time_base.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"
#include "pentol/src/rhi/vulkan/vulkan_queue.h"

namespace vexa::pentol::rhi::vulkan {

class IGarbageCollector;
class VulkanThreadRecorder;

// One transient Vulkan command pool with every buffer it ever allocated;
// buffers are handed out again, in order, after each reset.
class VulkanCommandPool {
 public:
  static std::unique_ptr<VulkanCommandPool> create(const DeviceDispatch& vk, VkDevice device,
                                                   std::uint32_t family);
  ~VulkanCommandPool();

  // The next buffer of that level not handed out since the last reset,
  // allocating one when all are out; false when allocation fails.
  std::pair<VkCommandBuffer, bool> allocate(bool primary);

  bool inUse() const { return primaryUsed_ != 0 || secondaryUsed_ != 0; }
  // Resets the whole pool; every buffer can be handed out again.
  void reset();

  // The latest submission that holds a buffer of this pool.
  TimePoint lastUse;

 private:
  VulkanCommandPool(const DeviceDispatch& vk, VkDevice device, VkCommandPool pool)
      : vk_(&vk), device_(device), pool_(pool) {}

  const DeviceDispatch* vk_;
  VkDevice device_;
  VkCommandPool pool_;
  std::vector<VkCommandBuffer> primaryBuffers_;
  std::vector<VkCommandBuffer> secondaryBuffers_;
  std::size_t primaryUsed_ = 0;
  std::size_t secondaryUsed_ = 0;
};

// What beginRecording lends out: records command lists on the current frame
// slot's pools of its thread recorder and batches them on the first queue.
class VulkanCommandRecorder final : public CommandRecorder {
 public:
  std::unique_ptr<SyncPoint> record(std::function<void(Commands*)>&& callback) override;

 private:
  friend class VulkanThreadRecorderPool;

  const DeviceDispatch* vk_ = nullptr;
  std::uint32_t queueFamily_ = 0;
  VulkanQueue* queue_ = nullptr;
  VulkanCommandPool* commandPool_ = nullptr;
  VulkanTimestampPool* timestampPool_ = nullptr;
  std::vector<VkCommandBuffer> commandBuffers_;
  std::vector<TimePoint*> usedTimePoints_;
  VkDevice device_ = VK_NULL_HANDLE;
  VulkanThreadRecorder* threadRecorder_ = nullptr;
  VkCommandBuffer externalCommandBuffer_ = VK_NULL_HANDLE;
  bool external_ = false;
};

// The pools of one recorder: per frame slot, a command pool and (with GPU
// timing) a timestamp pool.
class VulkanThreadRecorder {
 public:
  struct PerQueue {
    std::unique_ptr<VulkanCommandPool> commandPool;
    std::unique_ptr<VulkanTimestampPool> timestampPool;
  };

  VulkanThreadRecorder(IGarbageCollector* owner, const DeviceDispatch& vk, VkDevice device,
                       const std::vector<std::unique_ptr<VulkanQueue>>& queues, bool timestamps,
                       int index);

  // Usable only when every pool could be made.
  bool usable() const { return owner_ != nullptr; }
  int index() const { return index_; }

  std::array<std::array<PerQueue, kQueueTypeCount>, 2> perQueue;

 private:
  IGarbageCollector* owner_ = nullptr;
  int index_ = -1;
};

// The device's recorders; several threads may record at once, each on a
// recorder of its own. Two frame slots alternate at advanceFrame.
class VulkanThreadRecorderPool {
 public:
  VulkanThreadRecorderPool(IGarbageCollector* rhi, const DeviceDispatch& vk, VkDevice device,
                           const std::vector<std::unique_ptr<VulkanQueue>>* queues,
                           bool timestamps);

  // A recorder (reused last-freed-first, or newly made), or null.
  VulkanCommandRecorder* beginRecording(void* const* nativeCommandBuffers, std::size_t count);
  void endRecording(VulkanCommandRecorder* recorder);

  // Switches frame slots, recycles the new slot's command pools once the GPU
  // is done with them and reads its timestamps. Called with no recording open.
  GpuTiming advanceFrame();

  bool timestamps() const { return timestamps_; }
  std::size_t recorderCount();

 private:
  struct PerThread {
    PerThread(IGarbageCollector* owner, const DeviceDispatch& vk, VkDevice device,
              const std::vector<std::unique_ptr<VulkanQueue>>& queues, bool timestamps, int index)
        : threadRecorder(owner, vk, device, queues, timestamps, index) {}
    VulkanThreadRecorder threadRecorder;
    VulkanCommandRecorder commandRecorder;
  };

  IGarbageCollector* rhi_;
  const DeviceDispatch* vk_;
  VkDevice device_;
  const std::vector<std::unique_ptr<VulkanQueue>>* queues_;
  bool timestamps_;
  std::mutex lock_;
  std::deque<PerThread> threads_;  // handed-out recorders never move
  std::vector<int> freeIndices_;
  int frameIndex_ = 0;
  std::vector<VulkanTimestampValue> timestampValues_;
};

}  // namespace vexa::pentol::rhi::vulkan
