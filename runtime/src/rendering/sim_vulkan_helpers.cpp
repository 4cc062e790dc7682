/*
 * Wraps recurring Vulkan work on a bundle's device: recording and submitting commands, and making
 * buffers, images, views, samplers and shader modules. One-shot command buffers come from the
 * bundle's pool and are freed by the end function that submits them. FencedCommandBuffers instead
 * keeps its own pool and, per entry, a fence with flags for an outstanding submission and a usable
 * recording. An entry goes through begin, end and submit in that order; begin and submit call wait
 * first, so the previous submission is waited for before its buffer or fence is reset. The copy
 * and blit functions only record, and expect their images in the transfer layouts already.
 */
#include "rendering/sim_vulkan_helpers.h"

#include "logs/sim_log.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_loader.h"

namespace tessaly {

// The buffer must go to one of the two end functions with the same bundle, since they free it to
// the pool it came from. Vulkan wants a pool used by one thread at a time, and that covers
// recording into its buffers as well as allocating them.
VkCommandBuffer beginSingleTimeCommands(const VulkanBundle& bundle) {
  VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocInfo.commandPool = bundle.commandPool;
  allocInfo.commandBufferCount = 1;
  VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(bundle.device, &allocInfo, &commandBuffer);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(commandBuffer, &beginInfo);
  return commandBuffer;
}

void endSingleTimeCommands(const VulkanBundle& bundle, VkCommandBuffer commandBuffer) {
  vkEndCommandBuffer(commandBuffer);
  VkSubmitInfo submitInfo{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submitInfo.commandBufferCount = 1;
  submitInfo.pCommandBuffers = &commandBuffer;
  vkQueueSubmit(bundle.queue, 1, &submitInfo, VK_NULL_HANDLE);
  // A command buffer may not be freed while it is pending, so this wait has to stay between the
  // submission and the free. It also stands in for a fence, which is why the submission passes
  // none.
  vkQueueWaitIdle(bundle.queue);
  vkFreeCommandBuffers(bundle.device, bundle.commandPool, 1, &commandBuffer);
}

// The result is that of the first step to fail among making the fence, submitting and waiting. The
// command buffer is freed on every path, so the caller must not use it again even after an error.
VkResult endSingleTimeCommandsFenced(const VulkanBundle& bundle, VkCommandBuffer commandBuffer) {
  vkEndCommandBuffer(commandBuffer);
  const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  VkResult res = vkCreateFence(bundle.device, &fenceInfo, nullptr, &fence);
  if (res == VK_SUCCESS) {
    VkSubmitInfo submitInfo{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submitInfo.commandBufferCount = 1;
    submitInfo.pCommandBuffers = &commandBuffer;
    res = vkQueueSubmit(bundle.queue, 1, &submitInfo, fence);
    if (res == VK_SUCCESS) {
      // With the longest timeout the wait ends in practice only on completion or on an error such
      // as a lost device, which then becomes the result.
      res = vkWaitForFences(bundle.device, 1, &fence, VK_TRUE, UINT64_MAX);
    }
    vkDestroyFence(bundle.device, fence, nullptr);
  }
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "one-shot submission failed! res = %d", static_cast<int>(res));
  }
  vkFreeCommandBuffers(bundle.device, bundle.commandPool, 1, &commandBuffer);
  return res;
}

// Builds the pool, then the buffers, then one fence per buffer. Any failure after the pool exists
// is undone by destroy().
VkResult FencedCommandBuffers::create(std::shared_ptr<VulkanBundle> bundle, std::uint32_t count) {
  destroy();
  // Checked after destroy(), so a call refused here still leaves the object empty.
  if (!bundle || bundle->device == VK_NULL_HANDLE) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Without this flag the pool's buffers could only be reset all together, and begin() resets a
  // single one.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = bundle->queueFamilyIndex;
  VkResult res = vkCreateCommandPool(bundle->device, &poolInfo, nullptr, &pool_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create a command pool! res = %d", static_cast<int>(res));
    pool_ = VK_NULL_HANDLE;
    return res;
  }
  // Set as soon as the pool exists, because destroy() takes a null bundle_ to mean that there is
  // nothing to release on a device.
  bundle_ = std::move(bundle);
  std::vector<VkCommandBuffer> buffers(count, VK_NULL_HANDLE);
  // Vulkan does not accept an allocation of zero buffers, so a count of 0 skips it and succeeds
  // with a pool and no entries.
  if (count > 0) {
    VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocInfo.commandPool = pool_;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = count;
    res = vkAllocateCommandBuffers(bundle_->device, &allocInfo, buffers.data());
  }
  // Done even when the allocation failed: the loop below then does not run, and the entries keep
  // null fences, which vkDestroyFence accepts.
  entries_.resize(count);
  for (std::uint32_t i = 0; i < count && res == VK_SUCCESS; ++i) {
    entries_[i].commands = buffers[i];
    // The fence starts unsignalled, so waiting on it before a first submission would not return.
    // The submitted flag, false at first, is what keeps wait() away from it.
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    res = vkCreateFence(bundle_->device, &fenceInfo, nullptr, &entries_[i].done);
  }
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to make fenced command buffers! res = %d", static_cast<int>(res));
    destroy();
  }
  return res;
}

VkCommandBuffer FencedCommandBuffers::begin(std::uint32_t index, bool reusable) {
  if (index >= entries_.size()) {
    return VK_NULL_HANDLE;
  }
  // A command buffer may not be reset or recorded while the device may still be executing it.
  wait(index);
  Entry& entry = entries_[index];
  // Cleared before recording starts, so that a failed begin, or a recording never ended, cannot be
  // passed to submit().
  entry.recorded = false;
  entry.reusable = reusable;
  vkResetCommandBuffer(entry.commands, 0);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  // A recording begun with the one-time flag becomes invalid once its submission has run, so a
  // reusable one is begun without it.
  beginInfo.flags = reusable ? 0u : static_cast<VkCommandBufferUsageFlags>(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
  if (const VkResult res = vkBeginCommandBuffer(entry.commands, &beginInfo); res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to begin a command buffer! res = %d", static_cast<int>(res));
    return VK_NULL_HANDLE;
  }
  return entry.commands;
}

VkResult FencedCommandBuffers::end(std::uint32_t index) {
  if (index >= entries_.size()) {
    return VK_ERROR_UNKNOWN;
  }
  const VkResult res = vkEndCommandBuffer(entries_[index].commands);
  // Only a recording that ended well counts; after a failure submit() refuses the entry until it
  // is recorded anew.
  entries_[index].recorded = res == VK_SUCCESS;
  return res;
}

bool FencedCommandBuffers::recorded(std::uint32_t index) const {
  return index < entries_.size() && entries_[index].recorded;
}

// Also refuses an index out of range, since recorded() is false for one.
VkResult FencedCommandBuffers::submit(std::uint32_t index) {
  if (!recorded(index)) {
    return VK_ERROR_UNKNOWN;
  }
  // The fence may not be reset while a submission still uses it. The wait also keeps a reusable
  // buffer from being pending twice, which Vulkan allows only for recordings begun with the
  // simultaneous-use flag.
  wait(index);
  Entry& entry = entries_[index];
  // The fence is still signalled from the previous round, and vkQueueSubmit needs it unsignalled.
  vkResetFences(bundle_->device, 1, &entry.done);
  VkSubmitInfo submitInfo{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submitInfo.commandBufferCount = 1;
  submitInfo.pCommandBuffers = &entry.commands;
  const VkResult res = vkQueueSubmit(bundle_->queue, 1, &submitInfo, entry.done);
  // The submitted flag stays false here, so a later wait() does not block on a fence that no
  // submission will signal.
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to submit a command buffer! res = %d", static_cast<int>(res));
    return res;
  }
  entry.submitted = true;
  // A one-time recording is used up now and needs begin() and end() before the next submit(); a
  // reusable one stays ready.
  entry.recorded = entry.reusable;
  return VK_SUCCESS;
}

// Asks the fence without blocking and clears the flag once it is seen signalled, so later calls no
// longer query the device. Any other status, an error included, still counts as pending.
bool FencedCommandBuffers::pending(std::uint32_t index) {
  if (index >= entries_.size() || !entries_[index].submitted) {
    return false;
  }
  if (vkGetFenceStatus(bundle_->device, entries_[index].done) == VK_SUCCESS) {
    entries_[index].submitted = false;
  }
  return entries_[index].submitted;
}

// Returns at once for an index out of range or an entry with nothing outstanding, so callers need
// not check first.
void FencedCommandBuffers::wait(std::uint32_t index) {
  if (index < entries_.size() && entries_[index].submitted) {
    vkWaitForFences(bundle_->device, 1, &entries_[index].done, VK_TRUE, UINT64_MAX);
    entries_[index].submitted = false;
  }
}

void FencedCommandBuffers::waitAll() {
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    wait(i);
  }
}

void FencedCommandBuffers::destroy() {
  // No bundle means no pool: nothing was created, or it was already released. This lets create()
  // and the destructor call destroy() in any state.
  if (!bundle_) {
    entries_.clear();
    return;
  }
  // Neither the fences nor the pool may be destroyed while a submission still uses them.
  waitAll();
  for (Entry& entry : entries_) {
    vkDestroyFence(bundle_->device, entry.done, nullptr);
  }
  entries_.clear();
  // The buffers go with their pool.
  vkDestroyCommandPool(bundle_->device, pool_, nullptr);
  pool_ = VK_NULL_HANDLE;
  // Released last, since the calls above need the bundle's device; this may be the last reference
  // to it.
  bundle_.reset();
}

void imageMemoryBarrier(VkCommandBuffer commandBuffer, VkImage image, std::uint32_t srcAccessMask,
                        std::uint32_t dstAccessMask, VkImageLayout oldLayout, VkImageLayout newLayout,
                        std::uint32_t srcStageMask, std::uint32_t dstStageMask, VkImageSubresourceRange range) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = srcAccessMask;
  barrier.dstAccessMask = dstAccessMask;
  barrier.oldLayout = oldLayout;
  barrier.newLayout = newLayout;
  // Ignored on both sides means that no queue family ownership is transferred: the barrier only
  // orders access and changes the layout.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = range;
  vkCmdPipelineBarrier(commandBuffer, srcStageMask, dstStageMask, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

std::uint32_t findMemoryTypeIndex(const VkPhysicalDeviceMemoryProperties& memoryProperties, std::uint32_t typeBits,
                                  std::uint32_t properties) {
  for (std::uint32_t i = 0; i < memoryProperties.memoryTypeCount; ++i) {
    // Bit i of typeBits allows type i, and extra property flags do no harm. For example, typeBits
    // 10 (binary 1010) allows types 1 and 3. With properties 6, a type 1 with flags 1 fails
    // because 1 & 6 is 0, while a type 3 with flags 14 passes because 14 & 6 is 6, so 3 is
    // returned.
    if ((typeBits & (1u << i)) != 0 && (memoryProperties.memoryTypes[i].propertyFlags & properties) == properties) {
      return i;
    }
  }
  SIM_LOG(Error, "Memory type %d with properties %d not found.", static_cast<int>(typeBits),
          static_cast<int>(properties));
  return 0;
}

VkSamplerCreateInfo repeatingSamplerInfo(VkFilter filter, float minLod, float maxLod) {
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = filter;
  info.minFilter = filter;
  // Mip levels follow the texel filter: nearest picks one level, any other filter blends between
  // two.
  info.mipmapMode = filter == VK_FILTER_NEAREST ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  info.addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  info.mipLodBias = 0.0f;
  info.anisotropyEnable = VK_FALSE;
  info.maxAnisotropy = 1.0f;
  info.compareEnable = VK_FALSE;
  info.minLod = minLod;
  info.maxLod = maxLod;
  info.unnormalizedCoordinates = VK_FALSE;
  return info;
}

std::optional<VkShaderModule> createShaderModule(VkDevice device, const std::uint32_t* code, long sizeInBytes) {
  VkShaderModuleCreateInfo createInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan takes the size in bytes although the code is in 32-bit words, so a module of 5 words is
  // passed as 20. It must be a multiple of 4.
  createInfo.codeSize = static_cast<std::size_t>(sizeInBytes);
  createInfo.pCode = code;
  VkShaderModule module = VK_NULL_HANDLE;
  const VkResult ret = vkCreateShaderModule(device, &createInfo, nullptr, &module);
  if (ret != VK_SUCCESS) {
    SIM_LOG(Error, "Failed to create shader module! ret = %d", static_cast<int>(ret));
    return std::nullopt;
  }
  return module;
}

// Creates the buffer first, because the size and allowed types of its memory are known only once
// it exists. On success the caller owns both the buffer and the memory.
VkResult createBuffer(const VulkanBundle& bundle, VkDeviceSize size, VkBufferUsageFlags usage,
                      VkMemoryPropertyFlags properties, VkBuffer& buffer, VkDeviceMemory& memory,
                      std::uint32_t* memoryType) {
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bufferInfo.size = size;
  bufferInfo.usage = usage;
  bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult res = vkCreateBuffer(bundle.device, &bufferInfo, nullptr, &buffer);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create buffer! res = %d", static_cast<int>(res));
    return res;
  }
  VkMemoryRequirements requirements{};
  vkGetBufferMemoryRequirements(bundle.device, buffer, &requirements);
  VkMemoryAllocateInfo allocInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  // The required size can exceed the requested one through alignment or padding, so it is what
  // gets allocated.
  allocInfo.allocationSize = requirements.size;
  allocInfo.memoryTypeIndex = findMemoryTypeIndex(bundle.memoryProperties, requirements.memoryTypeBits, properties);
  if (memoryType != nullptr) {
    *memoryType = allocInfo.memoryTypeIndex;
  }
  res = vkAllocateMemory(bundle.device, &allocInfo, nullptr, &memory);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to allocate buffer memory! res = %d", static_cast<int>(res));
    return res;
  }
  vkBindBufferMemory(bundle.device, buffer, memory, 0);
  return VK_SUCCESS;
}

VkResult createImage(const VulkanBundle& bundle, std::uint32_t width, std::uint32_t height, VkFormat format,
                     VkImageUsageFlags usage, VkImage& image, VkDeviceMemory& memory) {
  VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  imageInfo.imageType = VK_IMAGE_TYPE_2D;
  imageInfo.extent = {width, height, 1};
  imageInfo.mipLevels = 1;
  imageInfo.arrayLayers = 1;
  imageInfo.format = format;
  // Optimal tiling leaves the texel order to the driver, so pixels go in and out through copies
  // rather than mapped memory.
  imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The image has no defined contents or layout yet; a barrier from the undefined layout has to
  // come before its first use.
  imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  imageInfo.usage = usage;
  imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
  imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult res = vkCreateImage(bundle.device, &imageInfo, nullptr, &image);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateImage() failed. Result %d", static_cast<int>(res));
    return res;
  }
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(bundle.device, image, &requirements);
  VkMemoryAllocateInfo allocInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocInfo.allocationSize = requirements.size;
  allocInfo.memoryTypeIndex = findMemoryTypeIndex(bundle.memoryProperties, requirements.memoryTypeBits,
                                                  VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  res = vkAllocateMemory(bundle.device, &allocInfo, nullptr, &memory);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "vkAllocateMemory failed. Result %d", static_cast<int>(res));
    return res;
  }
  vkBindImageMemory(bundle.device, image, memory, 0);
  return VK_SUCCESS;
}

VkResult createImageView(const VulkanBundle& bundle, VkImage image, VkFormat format, VkImageView& view,
                         const VkComponentMapping& components) {
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.image = image;
  viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
  viewInfo.format = format;
  viewInfo.components = components;
  // In order: aspect, first mip and mip count, first layer and layer count. This covers all of a
  // colour image made by createImage.
  viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  const VkResult res = vkCreateImageView(bundle.device, &viewInfo, nullptr, &view);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateImageView() failed. Result %d", static_cast<int>(res));
  }
  return res;
}

namespace {

VkBufferImageCopy colorRegion(std::uint32_t width, std::uint32_t height) {
  VkBufferImageCopy region{};
  region.bufferOffset = 0;
  // Zero for row length and image height means rows follow each other without padding. At 4 bytes
  // per texel, a 64 by 32 image has rows of 256 bytes and takes 8192 bytes of the buffer.
  region.bufferRowLength = 0;
  region.bufferImageHeight = 0;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageOffset = {0, 0, 0};
  region.imageExtent = {width, height, 1};
  return region;
}

}  // namespace

// The image must be in the transfer destination layout when the command executes, and the buffer
// must hold the whole packed image from offset 0.
void copyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer buffer, VkImage image, std::uint32_t width,
                       std::uint32_t height) {
  const VkBufferImageCopy region = colorRegion(width, height);
  vkCmdCopyBufferToImage(commandBuffer, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// The image must be in the transfer source layout. Before the CPU reads the buffer, the submission
// has to have completed.
void copyImageToBuffer(VkCommandBuffer commandBuffer, VkImage image, VkBuffer buffer, std::uint32_t width,
                       std::uint32_t height) {
  const VkBufferImageCopy region = colorRegion(width, height);
  vkCmdCopyImageToBuffer(commandBuffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
}

void blitImage(VkCommandBuffer commandBuffer, VkImage src, VkImage dst, std::uint32_t srcWidth,
               std::uint32_t srcHeight, std::uint32_t dstWidth, std::uint32_t dstHeight) {
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[0] = {0, 0, 0};
  // The second offset is the corner just past the region, so the whole of mip 0 is covered. Where
  // the two sizes differ the blit scales: 200 by 100 into 100 by 50 halves each side, with linear
  // filtering.
  blit.srcOffsets[1] = {static_cast<std::int32_t>(srcWidth), static_cast<std::int32_t>(srcHeight), 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.dstOffsets[0] = {0, 0, 0};
  blit.dstOffsets[1] = {static_cast<std::int32_t>(dstWidth), static_cast<std::int32_t>(dstHeight), 1};
  vkCmdBlitImage(commandBuffer, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                 &blit, VK_FILTER_LINEAR);
}

}  // namespace tessaly
