/*
 * Gathers command buffers into pending batches and sends them together, telling callers the
 * timeline value of a batch before it is submitted. batch predicts that value from submitted_ and
 * the number of batches waiting, and flush later assigns the same values in the same order, so
 * both hold lock_ from start to end. Completion is signalled through the time base: one semaphore
 * value per batch with timeline semaphores, or one fence per flush when they are emulated. A point
 * answered by batch cannot be reached until flush has run.
 */
#include "pentol/src/rhi/vulkan/vulkan_queue.h"

#include <cstdio>
#include <cstdlib>

#include "pentol/src/rhi/vulkan/vk_result.h"

namespace vexa::pentol::rhi::vulkan {

std::unique_ptr<VulkanQueue> VulkanQueue::create(const DeviceDispatch& vk, VkDevice device,
                                                 VkQueue queue, std::uint32_t family,
                                                 bool timelineSemaphores) {
  TimeBase base = TimeBase::create(vk, device, timelineSemaphores);
  return std::unique_ptr<VulkanQueue>(new VulkanQueue(std::move(base), vk, queue, family));
}

VulkanQueue::VulkanQueue(TimeBase&& timeBase, const DeviceDispatch& vk, VkQueue queue,
                         std::uint32_t family)
    : timeBase_(std::move(timeBase)), vk_(&vk), queue_(queue), family_(family) {}

VulkanQueue::~VulkanQueue() {
  // Only this queue's own submissions are waited for, on the time base: the
  // Vulkan queue may be shared with its owner (an application), who may be
  // submitting on it from another thread right now.
  const std::uint64_t last = submitted();
  // A value of zero means nothing was ever submitted. Batches still pending are not part of
  // submitted_, so they are dropped without running; call flush first if their work matters.
  if (queue_ != VK_NULL_HANDLE && last != 0) {
    TimePoint point(this, last);
    timeBase_.wait(point, last);
  }
  timeBase_.cleanup();
}

std::uint64_t VulkanQueue::submitted() {
  std::lock_guard<std::mutex> lock(lock_);
  return submitted_;
}

VulkanQueue::Point VulkanQueue::batch(std::vector<VkCommandBuffer>&& commandBuffers,
                                      const std::vector<TimePoint*>& timePoints,
                                      const std::vector<WaitInfo>& waits) {
  std::lock_guard<std::mutex> lock(lock_);
  if (commandBuffers.empty()) {
    return {this, submitted_ + pending_.size()};
  }
  PendingBatch& added = pending_.emplace_back();
  added.commandBuffers = std::move(commandBuffers);
  if (timeBase_.emulated()) {
    if (!waits.empty()) {
      printError("TODO: batch dependencies with emulated timeline semaphores not supported");
    }
  } else {
    for (const WaitInfo& wait : waits) {
      VulkanQueue* waitQueue = wait.point.queue.load(std::memory_order_relaxed);
      added.waitSemaphores.push_back(waitQueue != nullptr ? waitQueue->timeBase_.semaphore()
                                                          : VK_NULL_HANDLE);
      added.waitValues.push_back(wait.point.value.load(std::memory_order_acquire));
      added.waitStages.push_back(wait.stageMask);
    }
  }
  // The new batch is already in pending_, so the sum includes it: with submitted_ at 5 and one
  // batch waiting before it, this batch gets 5 + 2 = 7.
  std::uint64_t value = submitted_ + pending_.size();
  for (TimePoint* point : timePoints) {
    point->raise(this, value);
  }
  return {this, value};
}

VulkanQueue::Point VulkanQueue::flush() {
  std::lock_guard<std::mutex> lock(lock_);
  if (pending_.empty()) {
    return {this, submitted_};
  }
  const std::size_t count = pending_.size();
  // The arrays get their full length before the loop takes addresses into them, because growing
  // them later would leave those pointers dangling. assign also wipes the pointers of the previous
  // flush.
  submitInfos_.assign(count, VkSubmitInfo{VK_STRUCTURE_TYPE_SUBMIT_INFO});
  signalValues_.resize(count);
  VkFence fence = VK_NULL_HANDLE;
  const bool timeline = !timeBase_.emulated();
  VkSemaphore ownSemaphore = timeBase_.semaphore();
  if (timeline) {
    timelineInfos_.assign(count, VkTimelineSemaphoreSubmitInfo{
                                     VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO});
  }
  for (std::size_t k = 0; k < count; ++k) {
    PendingBatch& pendingBatch = pending_[k];
    VkSubmitInfo& submit = submitInfos_[k];
    submit.commandBufferCount = static_cast<std::uint32_t>(pendingBatch.commandBuffers.size());
    submit.pCommandBuffers = pendingBatch.commandBuffers.data();
    if (timeline) {
      // Continuing from 5 with two batches, this signals 6 and then 7, the values batch has
      // already handed out.
      signalValues_[k] = ++submitted_;
      VkTimelineSemaphoreSubmitInfo& info = timelineInfos_[k];
      info.waitSemaphoreValueCount = static_cast<std::uint32_t>(pendingBatch.waitValues.size());
      info.pWaitSemaphoreValues = pendingBatch.waitValues.data();
      info.signalSemaphoreValueCount = 1;
      info.pSignalSemaphoreValues = &signalValues_[k];
      submit.pNext = &info;
      submit.waitSemaphoreCount = static_cast<std::uint32_t>(pendingBatch.waitSemaphores.size());
      submit.pWaitSemaphores = pendingBatch.waitSemaphores.data();
      submit.pWaitDstStageMask = pendingBatch.waitStages.data();
      submit.signalSemaphoreCount = 1;
      submit.pSignalSemaphores = &ownSemaphore;
    }
  }
  if (!timeline) {
    // Without a semaphore the counter advances by the whole flush, and the one fence signals when
    // the last of its batches is done.
    submitted_ += count;
    fence = timeBase_.submissionFence();
  }
  VkResult result = vk_->vkQueueSubmit(queue_, static_cast<std::uint32_t>(count),
                                       submitInfos_.data(), fence);
  if (result != VK_SUCCESS) {
    printError("vkQueueSubmit failed with %d\n", static_cast<int>(result));
    std::abort();
  }
  timeBase_.fenceSubmitted(fence, submitted_);
  // The submit infos point into the vectors of these batches, so they must live until
  // vkQueueSubmit has returned.
  pending_.clear();
  return {this, submitted_};
}

}  // namespace vexa::pentol::rhi::vulkan
