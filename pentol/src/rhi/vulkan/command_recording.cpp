/*
 * Lends out recorders, records command lists with them and recycles their Vulkan command buffers
 * from frame to frame. beginRecording takes a free recorder or builds one and points it at the
 * current frame slot; record fills a buffer, hands it to the queue and notes the resulting queue
 * and value in the pool's lastUse; endRecording puts the recorder back on the free list.
 * advanceFrame switches slots, waits on lastUse and only then resets the slot's pools, so it must
 * not run while a recording is open. One mutex guards the list of recorders, the free list and the
 * frame index, but not record itself.
 */
#include "pentol/src/rhi/vulkan/command_recording.h"

#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_commands.h"

namespace vexa::pentol::rhi::vulkan {

// --- VulkanCommandPool ---------------------------------------------------

std::unique_ptr<VulkanCommandPool> VulkanCommandPool::create(const DeviceDispatch& vk,
                                                             VkDevice device,
                                                             std::uint32_t family) {
  VkCommandPoolCreateInfo create{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Without the flag for resetting single buffers, a used buffer can be begun again only after
  // reset has reset the whole pool.
  create.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  create.queueFamilyIndex = family;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (!vulkanSucceeded(vk.vkCreateCommandPool(device, &create, nullptr, &pool),
                   "vkCreateCommandPool(device, &create, nullptr, &pool)")) {
    return nullptr;
  }
  return std::unique_ptr<VulkanCommandPool>(new VulkanCommandPool(vk, device, pool));
}

VulkanCommandPool::~VulkanCommandPool() {
  // Vulkan requires a count above 0 when freeing, hence the tests for empty lists. The GPU must
  // have finished with the buffers by now.
  if (!primaryBuffers_.empty()) {
    vk_->vkFreeCommandBuffers(device_, pool_, static_cast<std::uint32_t>(primaryBuffers_.size()),
                              primaryBuffers_.data());
  }
  if (!secondaryBuffers_.empty()) {
    vk_->vkFreeCommandBuffers(device_, pool_, static_cast<std::uint32_t>(secondaryBuffers_.size()),
                              secondaryBuffers_.data());
  }
  vk_->vkDestroyCommandPool(device_, pool_, nullptr);
}

// Hands out buffers kept from earlier rounds before asking Vulkan for more: with 3 buffers after a
// reset, the first three calls reuse them and the fourth allocates. The bool is false only on
// failure, which leaves list and counter unchanged.
std::pair<VkCommandBuffer, bool> VulkanCommandPool::allocate(bool primary) {
  std::vector<VkCommandBuffer>& buffers = primary ? primaryBuffers_ : secondaryBuffers_;
  std::size_t& used = primary ? primaryUsed_ : secondaryUsed_;
  if (used < buffers.size()) {
    return {buffers[used++], true};
  }
  VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  info.commandPool = pool_;
  info.level = primary ? VK_COMMAND_BUFFER_LEVEL_PRIMARY : VK_COMMAND_BUFFER_LEVEL_SECONDARY;
  info.commandBufferCount = 1;
  VkCommandBuffer buffer = VK_NULL_HANDLE;
  if (!vulkanSucceeded(vk_->vkAllocateCommandBuffers(device_, &info, &buffer),
                   "vkAllocateCommandBuffers(logical_, &info, &buffer)")) {
    return {VK_NULL_HANDLE, false};
  }
  buffers.push_back(buffer);
  ++used;
  return {buffer, true};
}

// Returns the buffers to their initial state but keeps their handles for allocate to reuse. None
// of them may still be pending on the GPU.
void VulkanCommandPool::reset() {
  (void)vk_->vkResetCommandPool(device_, pool_, 0);
  primaryUsed_ = 0;
  secondaryUsed_ = 0;
}

// --- VulkanCommandRecorder -----------------------------------------------

std::unique_ptr<SyncPoint> VulkanCommandRecorder::record(std::function<void(Commands*)>&& callback) {
  auto point = std::make_unique<VulkanSyncPoint>(device_);
  // The caller begins, ends and submits its own buffer, so the sync point is never raised, and the
  // pool and the timestamps are left alone.
  if (external_) {
    VulkanCommands commands(externalCommandBuffer_, &usedTimePoints_, &queueFamily_);
    callback(&commands);
    usedTimePoints_.clear();
    return point;
  }
  auto [buffer, allocated] = commandPool_->allocate(true);
  // Without a buffer the callback does not run, and the sync point stands for no submission.
  if (!allocated) {
    return point;
  }
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  (void)vk_->vkBeginCommandBuffer(buffer, &begin);

  std::optional<std::uint32_t> startQuery;
  std::optional<std::uint32_t> endQuery;
  if (timestampPool_ != nullptr) {
    startQuery = timestampPool_->allocate(buffer);
    endQuery = timestampPool_->allocate(buffer);
  }
  // A time span needs both ends, so if either query is missing no timestamp is written.
  const bool timed = startQuery && endQuery;
  VkQueryPool queryPool = VK_NULL_HANDLE;
  if (timed) {
    queryPool = timestampPool_->queryPool();
    vk_->vkCmdWriteTimestamp(buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queryPool, *startQuery);
  }

  VulkanCommands commands(buffer, &usedTimePoints_, &queueFamily_);
  callback(&commands);

  if (timed) {
    vk_->vkCmdWriteTimestamp(buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queryPool, *endQuery);
  }
  (void)vk_->vkEndCommandBuffer(buffer);
  commandBuffers_.push_back(buffer);

  auto [queue, value] = queue_->batch(std::move(commandBuffers_), usedTimePoints_, {});
  // A moved-from vector has unspecified contents; clearing makes it surely empty for the next
  // recording.
  commandBuffers_.clear();
  // advanceFrame waits on this before it resets the pool; without it the pool could be reset while
  // the GPU still runs the buffer.
  commandPool_->lastUse.raise(queue, value);
  point->point.raise(queue, value);
  // The recorder is reused, so entries left here would be passed to batch again with the next
  // command list.
  usedTimePoints_.clear();
  return point;
}

// --- VulkanThreadRecorder ------------------------------------------------

VulkanThreadRecorder::VulkanThreadRecorder(IGarbageCollector* owner, const DeviceDispatch& vk,
                                           VkDevice device,
                                           const std::vector<std::unique_ptr<VulkanQueue>>& queues,
                                           bool timestamps, int index)
    : index_(index) {
  // One failed pool leaves owner_ unset, and beginRecording then discards the recorder. queues
  // must not be empty, as the family comes from its first entry.
  bool complete = true;
  const std::uint32_t family = queues.front()->family();
  for (auto& slot : perQueue) {
    PerQueue& perQ = slot[0];
    perQ.commandPool = VulkanCommandPool::create(vk, device, family);
    complete = complete && perQ.commandPool != nullptr;
    if (timestamps) {
      perQ.timestampPool = VulkanTimestampPool::create(vk, device);
      complete = complete && perQ.timestampPool != nullptr;
    }
  }
  if (complete) {
    owner_ = owner;
  }
}

// --- VulkanThreadRecorderPool --------------------------------------------

VulkanThreadRecorderPool::VulkanThreadRecorderPool(
    IGarbageCollector* rhi, const DeviceDispatch& vk, VkDevice device,
    const std::vector<std::unique_ptr<VulkanQueue>>* queues, bool timestamps)
    : rhi_(rhi), vk_(&vk), device_(device), queues_(queues), timestamps_(timestamps) {}

VulkanCommandRecorder* VulkanThreadRecorderPool::beginRecording(void* const* nativeCommandBuffers,
                                                                std::size_t count) {
  std::lock_guard<std::mutex> lock(lock_);
  PerThread* perThread = nullptr;
  // A recorder is built only when none is free, so their number grows to the peak of
  // simultaneously open recordings and stays there.
  if (freeIndices_.empty()) {
    // The index equals the entry's position in threads_, which lets endRecording give back a plain
    // number; removing a failed entry from the end keeps this true.
    const int index = static_cast<int>(threads_.size());
    PerThread& added = threads_.emplace_back(rhi_, *vk_, device_, *queues_, timestamps_, index);
    if (!added.threadRecorder.usable()) {
      printError("error creating new VulkanThreadRecorder");
      threads_.pop_back();
      return nullptr;
    }
    VulkanCommandRecorder& recorder = added.commandRecorder;
    VulkanQueue* first = queues_->front().get();
    recorder.vk_ = vk_;
    recorder.device_ = device_;
    recorder.queue_ = first;
    recorder.queueFamily_ = first->family();
    // Callers and recorders hold raw pointers into the entry, so entries must not move when
    // threads_ grows.
    recorder.threadRecorder_ = &added.threadRecorder;
    perThread = &added;
  } else {
    perThread = &threads_[static_cast<std::size_t>(freeIndices_.back())];
    freeIndices_.pop_back();
  }
  VulkanCommandRecorder& recorder = perThread->commandRecorder;
  // Chosen at each call, since the frame index may have changed since this recorder was last lent
  // out.
  VulkanThreadRecorder::PerQueue& slot = perThread->threadRecorder.perQueue[frameIndex_][0];
  recorder.commandPool_ = slot.commandPool.get();
  recorder.timestampPool_ = slot.timestampPool.get();
  recorder.external_ = count != 0;
  // The array is read only when count is not 0, and only its first element is used.
  recorder.externalCommandBuffer_ =
      count != 0 ? static_cast<VkCommandBuffer>(nativeCommandBuffers[0]) : VK_NULL_HANDLE;
  return &recorder;
}

// The recorder must not be null, nor be used by the caller afterwards: the next beginRecording may
// lend it out again.
void VulkanThreadRecorderPool::endRecording(VulkanCommandRecorder* recorder) {
  std::lock_guard<std::mutex> lock(lock_);
  freeIndices_.push_back(recorder->threadRecorder_->index());
}

std::size_t VulkanThreadRecorderPool::recorderCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return threads_.size();
}

GpuTiming VulkanThreadRecorderPool::advanceFrame() {
  std::lock_guard<std::mutex> lock(lock_);
  // There are two slots in turn: buffers recorded in slot 0 stay untouched through the next
  // advance and are reclaimed at the one after it.
  frameIndex_ = frameIndex_ == 0 ? 1 : 0;
  GpuTiming timing;
  for (PerThread& perThread : threads_) {
    VulkanThreadRecorder::PerQueue& slot = perThread.threadRecorder.perQueue[frameIndex_][0];
    if (slot.commandPool->inUse()) {
      // Waiting must come before the reset, and happens under the lock, so beginRecording on other
      // threads blocks until the GPU is done.
      slot.commandPool->lastUse.waitForIdle();
      slot.commandPool->reset();
    }
    if (slot.timestampPool) {
      slot.timestampPool->collect(timestampValues_, timing);
    }
  }
  return timing;
}

}  // namespace vexa::pentol::rhi::vulkan
