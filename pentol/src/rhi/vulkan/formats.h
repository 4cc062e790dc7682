#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>

#include "pentol/src/rhi/image.h"

namespace vexa::pentol::rhi::vulkan {

// The Vulkan format number of an interface format; empty outside 0..49.
std::optional<std::int64_t> formatToInt(ImageFormat format);
// The interface format of a Vulkan format number (the same table read the
// other way); empty for a number no interface format stands for.
std::optional<ImageFormat> intToFormat(std::int64_t vkFormat);
// The Vulkan name of an interface format ("VK_FORMAT_R8G8B8_UNORM"), for
// messages; "an unknown format" outside 0..49.
const char* formatName(ImageFormat format);

// Format classes, by value alone: 22..25 are depth formats, 23 and 25 also
// have stencil; every other value is a colour format.
constexpr bool isDepthFormat(ImageFormat format) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(format) - 22) < 4u;
}
constexpr bool hasStencil(ImageFormat format) {
  return format == ImageFormat::D24_UNORM_S8_UINT || format == ImageFormat::D32_SFLOAT_S8_UINT;
}

// Aspects by use.
VkImageAspectFlags viewAspect(ImageFormat format);
VkImageAspectFlags barrierAspect(ImageFormat format);  // barriers and clears
VkImageAspectFlags defaultRegionAspect(ImageFormat format);  // blits and copies (aspect -1)

// The layout an attachment of this format is used in.
VkImageLayout attachmentLayout(ImageFormat format);

}  // namespace vexa::pentol::rhi::vulkan
