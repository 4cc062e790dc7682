/*
 * The constructor builds an image and records one command buffer of clears, then a private thread
 * resubmits that same buffer until the destructor raises a stop flag and joins it. Nothing is
 * recorded again after construction, so the thread and its owner share just two atomics: the flag
 * going in and a pass count coming out. Construction returns once the count shows the loop is
 * running, and destruction frees the Vulkan objects only after the join.
 */
#pragma once

// The application's own work on its queue: an image of its own cleared over
// and over by a thread of its own, each batch of clears submitted and waited
// for, from construction until destruction; the thread spends nearly all its
// time inside the queue's calls. Its Vulkan calls go to the Vulkan loader.

#include <vulkan/vulkan.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vulkan_xr_device.h"

namespace tessaly::test {

class BusyQueue {
 public:
  // `clears`: the clears of one batch, each ordered after the one before it
  // (and after the last batch's).
  BusyQueue(const VulkanXrDevice& vulkan, int clears) : vulkan_(vulkan) {
    const VkDevice device = vulkan_.device;
    VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {1024, 1024, 1};
    imageInfo.mipLevels = imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    EXPECT_EQ(::vkCreateImage(device, &imageInfo, nullptr, &image_), VK_SUCCESS);
    VkMemoryRequirements requirements{};
    ::vkGetImageMemoryRequirements(device, image_, &requirements);
    VkMemoryAllocateInfo allocInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocInfo.allocationSize = requirements.size;
    // Takes the lowest memory type the image allows: bits 0b1010 give index 1. No property flags
    // are checked, which suits an image that is never mapped.
    allocInfo.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(requirements.memoryTypeBits));
    EXPECT_EQ(::vkAllocateMemory(device, &allocInfo, nullptr, &memory_), VK_SUCCESS);
    ::vkBindImageMemory(device, image_, memory_, 0);
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = vulkan_.queueFamily;
    EXPECT_EQ(::vkCreateCommandPool(device, &poolInfo, nullptr, &pool_), VK_SUCCESS);
    VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandInfo.commandPool = pool_;
    commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    commandInfo.commandBufferCount = 1;
    EXPECT_EQ(::vkAllocateCommandBuffers(device, &commandInfo, &commands_), VK_SUCCESS);
    // No one-time flag is set because the buffer is submitted repeatedly. Simultaneous use isn't
    // requested either, so each submission must finish before the next, which the thread's idle
    // wait provides.
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ::vkBeginCommandBuffer(commands_, &beginInfo);
    VkImageMemoryBarrier toTransfer{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // The source scope covers the final clears of the previous submission. Starting from UNDEFINED
    // is valid on every run and may discard the old pixels, which the clears overwrite anyway.
    toTransfer.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toTransfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toTransfer.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    toTransfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toTransfer.srcQueueFamilyIndex = toTransfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toTransfer.image = image_;
    toTransfer.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ::vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &toTransfer);
    // Old and new layout are now equal, so this is purely a write-after-write dependency between
    // clears; without it they could overlap on the GPU.
    VkImageMemoryBarrier afterClear = toTransfer;
    afterClear.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    for (int pass = 0; pass < clears; ++pass) {
      // With 4 clears, red takes 0, 0.25, 0.5 and 0.75. With 0 the loop is skipped, so nothing is
      // divided by zero.
      const VkClearColorValue colour{{static_cast<float>(pass) / static_cast<float>(clears), 0.5f, 0.25f, 1.0f}};
      ::vkCmdClearColorImage(commands_, image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                             &toTransfer.subresourceRange);
      ::vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &afterClear);
    }
    ::vkEndCommandBuffer(commands_);
    // Started last, since the loop reads the recorded buffer and the queue through `this`.
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commands_;
        ::vkQueueSubmit(vulkan_.queue, 1, &submit, VK_NULL_HANDLE);
        ::vkQueueWaitIdle(vulkan_.queue);
        submissions_.fetch_add(1);
      }
    });
    // Two passes mean the buffer has already been resubmitted once before the caller continues.
    while (submissions_.load() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The running thread holds this object's address, so it must not be copied.
  BusyQueue(const BusyQueue&) = delete;
  BusyQueue& operator=(const BusyQueue&) = delete;
  // The thread's last batch was waited for before it ends.
  ~BusyQueue() {
    // Must precede the join, or the loop would never end. Destroying the pool afterwards also
    // frees its command buffer.
    stop_.store(true);
    thread_.join();
    ::vkDestroyCommandPool(vulkan_.device, pool_, nullptr);
    ::vkDestroyImage(vulkan_.device, image_, nullptr);
    ::vkFreeMemory(vulkan_.device, memory_, nullptr);
  }

 private:
  // Held by reference: the device must outlive this object.
  const VulkanXrDevice& vulkan_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  std::atomic<bool> stop_{false};
  std::atomic<int> submissions_{0};
  std::thread thread_;
};

}  // namespace tessaly::test
