#pragma once

// Holds a Vulkan queue busy with earlier work for as long as a test likes: a
// submission that waits for an event only the host sets. The software device
// runs a queue's submissions in order, so everything submitted after the gate
// waits behind it until release(). A call that waits for the queue to drain
// cannot return while the gate holds it; returnsWhileHeld tells such calls
// from those that return at once, without hanging the test either way.
//
// The gate's own Vulkan calls go to the Vulkan loader (::vk...).

#include <vulkan/vulkan.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tessaly::test {

class QueueGate {
 public:
  QueueGate(VkDevice device, VkQueue queue, std::uint32_t queueFamily) : device_(device), queue_(queue) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = queueFamily;
    ::vkCreateCommandPool(device_, &poolInfo, nullptr, &pool_);
    VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocInfo.commandPool = pool_;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = 1;
    ::vkAllocateCommandBuffers(device_, &allocInfo, &commands_);
    const VkEventCreateInfo eventInfo{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    ::vkCreateEvent(device_, &eventInfo, nullptr, &event_);
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ::vkCreateFence(device_, &fenceInfo, nullptr, &done_);
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ::vkBeginCommandBuffer(commands_, &beginInfo);
    ::vkCmdWaitEvents(commands_, 1, &event_, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                      nullptr, 0, nullptr, 0, nullptr);
    ::vkEndCommandBuffer(commands_);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands_;
    submitted_ = ::vkQueueSubmit(queue_, 1, &submit, done_) == VK_SUCCESS;
  }
  QueueGate(const QueueGate&) = delete;
  QueueGate& operator=(const QueueGate&) = delete;
  ~QueueGate() {
    if (timer_.joinable()) {
      {
        std::lock_guard lock(timerMutex_);
        cancelled_ = true;
      }
      timerCancelled_.notify_all();
      timer_.join();
    }
    release();
    if (submitted_) {
      ::vkWaitForFences(device_, 1, &done_, VK_TRUE, UINT64_MAX);
    }
    ::vkDestroyFence(device_, done_, nullptr);
    ::vkDestroyEvent(device_, event_, nullptr);
    ::vkDestroyCommandPool(device_, pool_, nullptr);
  }

  bool holding() const { return submitted_; }
  // Lets the gate, and everything queued behind it, run.
  void release() { ::vkSetEvent(device_, event_); }
  // Whether the gate has been let go (by release, or by releaseAfter's thread).
  bool released() const { return ::vkGetEventStatus(device_, event_) == VK_EVENT_SET; }
  // Lets the gate go from a thread of its own once `limit` has passed, unless
  // released before: a call that waits for the queue to drain returns then,
  // too late, instead of hanging the test.
  void releaseAfter(std::chrono::milliseconds limit) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(timerMutex_);
      if (!timerCancelled_.wait_for(lock, limit, [this] { return cancelled_; })) {
        release();
      }
    });
  }

 private:
  VkDevice device_;
  VkQueue queue_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkEvent event_ = VK_NULL_HANDLE;
  VkFence done_ = VK_NULL_HANDLE;
  bool submitted_ = false;
  std::thread timer_;
  std::mutex timerMutex_;
  std::condition_variable timerCancelled_;
  bool cancelled_ = false;
};

// Runs `call` on a thread of its own while the gate holds the queue. True when
// it returned within `limit` (it waited for nothing the gate holds back);
// otherwise the gate is released, so that the call can finish, and false.
inline bool returnsWhileHeld(QueueGate& gate, const std::function<void()>& call,
                             std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  const bool returned = done.wait_for(limit) == std::future_status::ready;
  if (!returned) {
    gate.release();
  }
  thread.join();
  return returned;
}

}  // namespace tessaly::test
