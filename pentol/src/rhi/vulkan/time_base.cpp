/*
 * Lets the CPU wait until a queue has reached a given value, using a timeline semaphore or,
 * failing that, ordinary fences filed under values. In the fence mode, submissionFence lends a
 * fence, fenceSubmitted files it under its value, and a finished wait or markFenceComplete retires
 * the fences up to that value for reuse. The Emulation mutex guards these collections, and its
 * condition variable wakes waiters whose value had no fence yet.
 */
#include "pentol/src/rhi/vulkan/time_base.h"

#include <utility>

#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_queue.h"

namespace vexa::pentol::rhi::vulkan {

void TimePoint::waitForIdle() {
  std::uint64_t v = value.load(std::memory_order_acquire);
  if (v == 0) {
    return;
  }
  VulkanQueue* q = queue.load(std::memory_order_relaxed);
  if (q == nullptr) {
    return;
  }
  q->timeBase().wait(*this, v);
}

TimeBase TimeBase::create(const DeviceDispatch& vk, VkDevice device, bool timelineSemaphores) {
  TimeBase base(&vk, device);
  if (timelineSemaphores) {
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = 0;
    VkSemaphoreCreateInfo create{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    create.pNext = &type;
    VkSemaphore timelineSemaphore = VK_NULL_HANDLE;
    if (vulkanSucceeded(vk.vkCreateSemaphore(device, &create, nullptr, &timelineSemaphore),
                    "vkCreateSemaphore(logical, &create, nullptr, &timelineSemaphore)") &&
        timelineSemaphore != VK_NULL_HANDLE) {
      // Leaves emulation_ null, which is how the other methods tell the two modes apart.
      base.semaphore_ = timelineSemaphore;
      return base;
    }
  }
  printWarning("timeline semaphore creation failed. using emulation fallback");
  base.emulation_ = std::make_unique<Emulation>();
  return base;
}

TimeBase::TimeBase(TimeBase&& other) noexcept { *this = std::move(other); }

TimeBase& TimeBase::operator=(TimeBase&& other) noexcept {
  if (this != &other) {
    // Releases what this object holds before taking over; the semaphore is then exchanged for null
    // so that the two objects never destroy the same one.
    cleanup();
    vk_ = other.vk_;
    device_ = other.device_;
    semaphore_ = std::exchange(other.semaphore_, VK_NULL_HANDLE);
    emulation_ = std::move(other.emulation_);
  }
  return *this;
}

TimeBase::~TimeBase() { cleanup(); }

VkFence TimeBase::submissionFence() {
  if (!emulation_) {
    return VK_NULL_HANDLE;
  }
  Emulation& em = *emulation_;
  std::lock_guard<std::mutex> lock(em.lock);
  VkFence fence = VK_NULL_HANDLE;
  if (!em.freeFences.empty()) {
    fence = em.freeFences.back();
    em.freeFences.pop_back();
    // Fences return to the free list still signalled, and a submission needs an unsignalled one.
    vulkanSucceeded(vk_->vkResetFences(device_, 1, &fence), "vkResetFences(logical_, 1, &fence)");
  } else {
    VkFenceCreateInfo create{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!vulkanSucceeded(vk_->vkCreateFence(device_, &create, nullptr, &fence),
                     "vkCreateFence(logical_, &create, nullptr, &fence)")) {
      fence = VK_NULL_HANDLE;
    }
  }
  return fence;
}

void TimeBase::fenceSubmitted(VkFence fence, std::uint64_t value) {
  if (!emulation_ || fence == VK_NULL_HANDLE) {
    return;
  }
  Emulation& em = *emulation_;
  std::lock_guard<std::mutex> lock(em.lock);
  if (!em.pendingFences.emplace(value, fence).second) {
    em.freeFences.push_back(fence);  // values only grow; kept for reuse all the same
  }
  em.changed.notify_all();
}

void TimeBase::markFenceComplete(VkFence fence, std::uint64_t value) {
  if (!emulation_) {
    return;
  }
  std::lock_guard<std::mutex> lock(emulation_->lock);
  markFenceCompleteLocked(fence, value);
}

void TimeBase::markFenceCompleteLocked(VkFence fence, std::uint64_t value) {
  (void)fence;
  Emulation& em = *emulation_;
  // Completions may be reported out of order, so the value must never step back.
  if (value > em.completedValue) {
    em.completedValue = value;
  }
  // Reaching a value implies all smaller ones: with 3, 5 and 8 pending, value 5 retires 3 and 5
  // and keeps 8.
  auto end = em.pendingFences.upper_bound(value);
  for (auto it = em.pendingFences.begin(); it != end; ++it) {
    // A fence that another thread is still waiting on must not be reset, so it is parked in
    // retired until its last waiter lets go.
    if (em.waiters.count(it->second) != 0) {
      em.retired.insert(it->second);
    } else {
      em.freeFences.push_back(it->second);
    }
  }
  em.pendingFences.erase(em.pendingFences.begin(), end);
  em.changed.notify_all();
}

void TimeBase::wait(TimePoint& reference, std::uint64_t value) {
  if (value == 0) {
    return;
  }
  if (emulation_) {
    waitEmulated(value);
    return;
  }
  if (semaphore_ == VK_NULL_HANDLE) {
    printWarning("trying to wait on a NULL timeline semaphore handle");
    return;
  }
  VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  info.semaphoreCount = 1;
  info.pSemaphores = &semaphore_;
  info.pValues = &value;
  (void)vk_->vkWaitSemaphoresKHR(device_, &info, ~std::uint64_t{0});
  // Clears the reference only if it still holds the awaited value: after a wait for 7, a reference
  // that has moved on to 9 stays 9.
  std::uint64_t expected = value;
  reference.value.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

void TimeBase::waitEmulated(std::uint64_t value) {
  Emulation& em = *emulation_;
  std::unique_lock<std::mutex> lock(em.lock);
  for (;;) {
    if (em.completedValue >= value) {
      return;
    }
    // The smallest pending value that is not below the target will do: with 4 and 9 pending, a
    // wait for 6 uses the fence of 9.
    auto covering = em.pendingFences.lower_bound(value);
    if (covering == em.pendingFences.end()) {
      // The value belongs to a batch not yet flushed: wait for a registration.
      em.changed.wait(lock);
      continue;
    }
    VkFence fence = covering->second;
    std::uint64_t key = covering->first;
    // Counted before the lock is dropped, so a concurrent completion parks the fence instead of
    // freeing it for reuse.
    ++em.waiters[fence];
    lock.unlock();
    VkResult result = vk_->vkWaitForFences(device_, 1, &fence, VK_TRUE, ~std::uint64_t{0});
    vulkanSucceeded(result,
                "vkWaitForFences(logical, waitingFenceCount, waitFences, VK_TRUE, uint64_t{~0ULL})");
    lock.lock();
    auto waiting = em.waiters.find(fence);
    // The count must drop before markFenceCompleteLocked runs. If the fence is still pending, that
    // call can then free it directly; if another thread has already retired it, the last waiter
    // frees it here.
    if (--waiting->second == 0) {
      em.waiters.erase(waiting);
      if (em.retired.erase(fence) != 0) {
        em.freeFences.push_back(fence);
      }
    }
    markFenceCompleteLocked(fence, key);
    return;
  }
}

void TimeBase::cleanup() {
  if (vk_ == nullptr) {
    return;
  }
  if (emulation_) {
    Emulation& em = *emulation_;
    // A filed fence sits in just one of the three collections, so it is destroyed once. No thread
    // may be waiting and the GPU must be done with the fences.
    for (auto& [value, fence] : em.pendingFences) {
      vk_->vkDestroyFence(device_, fence, nullptr);
    }
    for (VkFence fence : em.retired) {
      vk_->vkDestroyFence(device_, fence, nullptr);
    }
    while (!em.freeFences.empty()) {
      vk_->vkDestroyFence(device_, em.freeFences.back(), nullptr);
      em.freeFences.pop_back();
    }
    emulation_.reset();
  }
  if (semaphore_ != VK_NULL_HANDLE) {
    vk_->vkDestroySemaphore(device_, semaphore_, nullptr);
    semaphore_ = VK_NULL_HANDLE;
  }
}

}  // namespace vexa::pentol::rhi::vulkan
