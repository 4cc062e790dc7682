#pragma once

// The runtime's small Vulkan toolbox on a bundle's device: one-shot command
// buffers, command buffers with fences of their own for work that runs every
// frame, barriers, memory-type search, shader modules, buffers, images,
// views, copies, blits. Failures are logged and returned as the VkResult;
// out-parameters are left as Vulkan left them.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tessaly {

class VulkanBundle;

// A one-shot command buffer from the bundle's pool, begun for one submission.
VkCommandBuffer beginSingleTimeCommands(const VulkanBundle& bundle);
// Ends, submits and frees a one-shot command buffer after a wait for the
// whole queue to go idle: for work that runs once (set-up, teardown, resizes).
// Work that runs every frame uses endSingleTimeCommandsFenced or
// FencedCommandBuffers, which never wait for other work on the queue.
void endSingleTimeCommands(const VulkanBundle& bundle, VkCommandBuffer commandBuffer);
// Ends and submits a one-shot command buffer with a fence of its own, waits
// for that fence only and frees the buffer: the call returns once this
// submission has completed, whatever else the queue holds after it.
VkResult endSingleTimeCommandsFenced(const VulkanBundle& bundle, VkCommandBuffer commandBuffer);

// Command buffers of their own, each with a fence of its own, on a pool of
// their own (reset one by one, and recorded without taking the bundle's
// shared pool): for submissions that run every frame. Submitting a buffer never
// waits for the queue; it waits only when that same buffer's previous
// submission is still pending. A buffer may be recorded once and submitted
// again and again, or recorded anew before each submission. Each buffer is
// used from one thread at a time; submissions go to the bundle's queue, whose
// use the caller serialises as for any submission.
class FencedCommandBuffers {
 public:
  FencedCommandBuffers() = default;
  ~FencedCommandBuffers() { destroy(); }
  FencedCommandBuffers(const FencedCommandBuffers&) = delete;
  FencedCommandBuffers& operator=(const FencedCommandBuffers&) = delete;

  // `count` buffers for the bundle's queue family; anything held before is
  // destroyed first. A failure is logged and leaves none.
  VkResult create(std::shared_ptr<VulkanBundle> bundle, std::uint32_t count);
  std::uint32_t count() const { return static_cast<std::uint32_t>(entries_.size()); }
  const std::shared_ptr<VulkanBundle>& bundle() const { return bundle_; }

  // Waits until the buffer's previous submission, if any, has completed, and
  // starts recording it anew; null for an index out of range.
  // `reusable`: the recording may be submitted more than once.
  VkCommandBuffer begin(std::uint32_t index, bool reusable = false);
  // Ends the recording begun last.
  VkResult end(std::uint32_t index);
  // Whether the buffer holds a finished recording to submit (a recording made
  // for one submission is used up by it).
  bool recorded(std::uint32_t index) const;
  // Submits the buffer as last recorded, with its fence, and returns without
  // waiting for it; a previous submission of the same buffer that is still
  // pending is waited for first.
  VkResult submit(std::uint32_t index);
  // True while the buffer's last submission may not have completed.
  bool pending(std::uint32_t index);
  // Blocks until the buffer's last submission has completed (its fence only).
  void wait(std::uint32_t index);
  void waitAll();
  // Waits for every pending submission, then frees the buffers, fences and pool.
  void destroy();

 private:
  struct Entry {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence done = VK_NULL_HANDLE;
    bool submitted = false;  // the fence belongs to a submission not yet seen complete
    bool recorded = false;   // a finished recording that may be submitted
    bool reusable = false;   // the recording may be submitted more than once
  };
  std::shared_ptr<VulkanBundle> bundle_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  std::vector<Entry> entries_;
};

void imageMemoryBarrier(VkCommandBuffer commandBuffer, VkImage image, std::uint32_t srcAccessMask,
                        std::uint32_t dstAccessMask, VkImageLayout oldLayout, VkImageLayout newLayout,
                        std::uint32_t srcStageMask, std::uint32_t dstStageMask, VkImageSubresourceRange range);

// The lowest memory type allowed by `typeBits` that has all of `properties`;
// 0 (with a message) when none has.
std::uint32_t findMemoryTypeIndex(const VkPhysicalDeviceMemoryProperties& memoryProperties, std::uint32_t typeBits,
                                  std::uint32_t properties);

// A sampler's description: `filter` for magnification, minification and mip
// levels, repeating in every direction, no anisotropy, no comparison, no LOD
// bias, levels of detail from `minLod` to `maxLod`.
VkSamplerCreateInfo repeatingSamplerInfo(VkFilter filter, float minLod, float maxLod);

std::optional<VkShaderModule> createShaderModule(VkDevice device, const std::uint32_t* code, long sizeInBytes);

// `memoryType`, when given, receives the index of the memory type allocated from.
VkResult createBuffer(const VulkanBundle& bundle, VkDeviceSize size, VkBufferUsageFlags usage,
                      VkMemoryPropertyFlags properties, VkBuffer& buffer, VkDeviceMemory& memory,
                      std::uint32_t* memoryType = nullptr);
// A 2D single-level, single-layer image in device-local memory.
VkResult createImage(const VulkanBundle& bundle, std::uint32_t width, std::uint32_t height, VkFormat format,
                     VkImageUsageFlags usage, VkImage& image, VkDeviceMemory& memory);
// A 2D colour view of mip 0, layer 0; its components as they are stored
// unless `components` maps them otherwise.
VkResult createImageView(const VulkanBundle& bundle, VkImage image, VkFormat format, VkImageView& view,
                         const VkComponentMapping& components = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G,
                                                                 VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A});

// Tightly packed copies of colour aspect, mip 0, layer 0.
void copyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer buffer, VkImage image, std::uint32_t width,
                       std::uint32_t height);
void copyImageToBuffer(VkCommandBuffer commandBuffer, VkImage image, VkBuffer buffer, std::uint32_t width,
                       std::uint32_t height);
void blitImage(VkCommandBuffer commandBuffer, VkImage src, VkImage dst, std::uint32_t srcWidth,
               std::uint32_t srcHeight, std::uint32_t dstWidth, std::uint32_t dstHeight);

}  // namespace tessaly
