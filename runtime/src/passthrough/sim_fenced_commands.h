#pragma once

// One command buffer of a pool of its own, submitted with a fence of its own.
// A submission is waited for only before the buffer is recorded again, or
// when the buffer goes: per-frame work never waits for the whole queue or
// device, only for its own previous submission.

#include <vulkan/vulkan.h>

#include <cstdint>

namespace tessaly {

class FencedCommands {
 public:
  FencedCommands() = default;
  ~FencedCommands() { destroy(); }
  FencedCommands(const FencedCommands&) = delete;
  FencedCommands& operator=(const FencedCommands&) = delete;

  // The pool (for `queueFamilyIndex`), the buffer and the fence; a second
  // call first destroys what the first made.
  VkResult create(VkDevice device, std::uint32_t queueFamilyIndex);
  // Waits for the previous submission, then begins the buffer for one
  // submission; null when nothing was created.
  VkCommandBuffer begin();
  // Ends the buffer and submits it alone to `queue` with the fence; returns
  // without waiting.
  VkResult submit(VkQueue queue);
  // Waits for the last submission, if one is pending.
  void wait();
  // Waits for the last submission, then frees the pool and the fence.
  void destroy();

  bool created() const { return fence_ != VK_NULL_HANDLE; }
  bool pending() const { return pending_; }

 private:
  VkDevice device_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  bool pending_ = false;
  bool recording_ = false;
};

}  // namespace tessaly
