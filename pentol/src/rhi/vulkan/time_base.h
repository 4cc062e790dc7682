#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "pentol/src/rhi/rhi_types.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"

namespace vexa::pentol::rhi::vulkan {

class VulkanQueue;

// A point on the GPU timeline: a queue and one of its submission values.
// Only ever raised: writers store the queue, then raise the value with an
// atomic maximum, so readers never see the value go down.
struct TimePoint {
  std::atomic<VulkanQueue*> queue{nullptr};
  std::atomic<std::uint64_t> value{0};

  TimePoint() = default;
  TimePoint(VulkanQueue* q, std::uint64_t v) : queue(q), value(v) {}
  TimePoint(const TimePoint& other) { *this = other; }
  TimePoint& operator=(const TimePoint& other) {
    std::uint64_t v = other.value.load(std::memory_order_acquire);
    queue.store(other.queue.load(std::memory_order_relaxed), std::memory_order_relaxed);
    value.store(v, std::memory_order_release);
    return *this;
  }

  void raise(VulkanQueue* q, std::uint64_t v) {
    queue.store(q, std::memory_order_relaxed);
    std::uint64_t current = value.load(std::memory_order_relaxed);
    while (current < v &&
           !value.compare_exchange_weak(current, v, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
  }

  // Blocks until the GPU has passed this point; value 0 returns at once.
  void waitForIdle();
};

// The last use of an object: one time point per queue type.
template <std::size_t N>
struct CommandReference {
  std::array<TimePoint, N> points{};

  TimePoint& operator[](QueueType type) { return points[static_cast<std::size_t>(type)]; }
  const TimePoint& operator[](QueueType type) const {
    return points[static_cast<std::size_t>(type)];
  }

  void waitForIdle() {
    for (TimePoint& point : points) {
      point.waitForIdle();
    }
  }
};

// What lets a thread wait until the GPU has passed a queue's value: a
// timeline semaphore that the queue's submissions signal, or, where timeline
// semaphores are not available, one fence per submission kept by value.
class TimeBase {
 public:
  static TimeBase create(const DeviceDispatch& vk, VkDevice device, bool timelineSemaphores);

  TimeBase(TimeBase&& other) noexcept;
  TimeBase& operator=(TimeBase&& other) noexcept;
  TimeBase(const TimeBase&) = delete;
  TimeBase& operator=(const TimeBase&) = delete;
  ~TimeBase();

  bool emulated() const { return emulation_ != nullptr; }
  VkSemaphore semaphore() const { return semaphore_; }

  // Emulation: a fence for the submission about to be made (a free one,
  // reset, or a new one); null when none could be had.
  VkFence submissionFence();
  // Emulation: registers `fence` for `value` once the submission that signals
  // it has been made. Waiters see the fence only from then on, so no thread
  // waits on a fence while vkQueueSubmit still uses it.
  void fenceSubmitted(VkFence fence, std::uint64_t value);
  // Emulation: records that `fence`, registered for `value`, has signalled.
  void markFenceComplete(VkFence fence, std::uint64_t value);

  // Blocks until the GPU has passed `value` on this queue. After a timeline
  // wait the reference is cleared (if it still holds `value`), so later waits
  // on it return at once.
  void wait(TimePoint& reference, std::uint64_t value);

  // Destroys the semaphore or the fences; the queue's submissions have completed by then.
  void cleanup();

 private:
  struct Emulation {
    std::deque<VkFence> freeFences;             // ready for reuse, used as a stack
    std::map<std::uint64_t, VkFence> pendingFences;  // by submission value
    // Threads inside vkWaitForFences, by fence: a completed fence goes back to
    // freeFences only when its last waiter has returned, so it is never reset
    // while another thread still waits on it.
    std::unordered_map<VkFence, std::uint32_t> waiters;
    std::unordered_set<VkFence> retired;  // complete, still waited on
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t completedValue = 0;
  };

  TimeBase(const DeviceDispatch* vk, VkDevice device) : vk_(vk), device_(device) {}
  void markFenceCompleteLocked(VkFence fence, std::uint64_t value);
  void waitEmulated(std::uint64_t value);

  const DeviceDispatch* vk_ = nullptr;
  VkDevice device_ = VK_NULL_HANDLE;
  VkSemaphore semaphore_ = VK_NULL_HANDLE;
  std::unique_ptr<Emulation> emulation_;
};

}  // namespace vexa::pentol::rhi::vulkan
