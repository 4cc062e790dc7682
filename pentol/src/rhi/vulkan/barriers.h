#pragma once

#include <vulkan/vulkan.h>

#include "pentol/src/rhi/image.h"
#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi::vulkan {

// What one GpuMemoryBarrier becomes for an image of a given format.
struct ImageBarrierInfo {
  VkPipelineStageFlags srcStage = 0;
  VkPipelineStageFlags dstStage = 0;
  VkImageLayout oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImageLayout newLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkAccessFlags srcAccess = 0;
  VkAccessFlags dstAccess = 0;
  VkImageAspectFlags aspect = 0;
};

// What one GpuMemoryBarrier becomes for a buffer.
struct BufferBarrierInfo {
  VkPipelineStageFlags srcStage = 0;
  VkPipelineStageFlags dstStage = 0;
  VkAccessFlags srcAccess = 0;
  VkAccessFlags dstAccess = 0;
};

// Usages an image does not accept (indirect; undefined as destination) are
// programming errors: the process ends with the refusal's message.
ImageBarrierInfo translateImageBarrier(const GpuMemoryBarrier& barrier, ImageFormat format);

// Usages a buffer does not accept (attachment, present, undefined) end the
// process likewise.
BufferBarrierInfo translateBufferBarrier(const GpuMemoryBarrier& barrier);

}  // namespace vexa::pentol::rhi::vulkan
