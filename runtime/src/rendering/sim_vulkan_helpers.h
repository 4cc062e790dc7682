#pragma once

// The runtime's small Vulkan toolbox on a bundle's device: one-shot command
// buffers (submitted alone and waited with a queue wait-idle), barriers,
// memory-type search, shader modules, buffers, images, views, copies, blits.
// Failures are logged and returned as the VkResult; out-parameters are left
// as Vulkan left them.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>

namespace tessaly {

class VulkanBundle;

VkCommandBuffer beginSingleTimeCommands(const VulkanBundle& bundle);
void endSingleTimeCommands(const VulkanBundle& bundle, VkCommandBuffer commandBuffer);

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

VkResult createBuffer(const VulkanBundle& bundle, VkDeviceSize size, VkBufferUsageFlags usage,
                      VkMemoryPropertyFlags properties, VkBuffer& buffer, VkDeviceMemory& memory);
// A 2D single-level, single-layer image in device-local memory.
VkResult createImage(const VulkanBundle& bundle, std::uint32_t width, std::uint32_t height, VkFormat format,
                     VkImageUsageFlags usage, VkImage& image, VkDeviceMemory& memory);
// A 2D colour view of mip 0, layer 0.
VkResult createImageView(const VulkanBundle& bundle, VkImage image, VkFormat format, VkImageView& view);

// Tightly packed copies of colour aspect, mip 0, layer 0.
void copyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer buffer, VkImage image, std::uint32_t width,
                       std::uint32_t height);
void copyImageToBuffer(VkCommandBuffer commandBuffer, VkImage image, VkBuffer buffer, std::uint32_t width,
                       std::uint32_t height);
void blitImage(VkCommandBuffer commandBuffer, VkImage src, VkImage dst, std::uint32_t srcWidth,
               std::uint32_t srcHeight, std::uint32_t dstWidth, std::uint32_t dstHeight);

}  // namespace tessaly
