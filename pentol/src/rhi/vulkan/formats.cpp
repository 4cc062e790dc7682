/*
 * Translates interface image formats to Vulkan format numbers and names and back, and chooses
 * aspect masks and attachment layouts by format class. One table serves both directions:
 * formatToInt and formatName index it by the enum's numeric value, while intToFormat searches it
 * and returns the position. The aspect and layout functions bypass the table and rely on
 * isDepthFormat and hasStencil, so the table's order, the enum and those value ranges have to
 * change together.
 */
#include "pentol/src/rhi/vulkan/formats.h"

#include <array>

namespace vexa::pentol::rhi::vulkan {

namespace {
// Vulkan formats, with their names, by interface format value.
struct VulkanFormat {
  std::int64_t value;
  const char* name;
};
// Pastes and stringizes the same token, so a number and its name cannot drift apart.
#define PENTOL_VK_FORMAT(name) VulkanFormat{VK_FORMAT_##name, "VK_FORMAT_" #name}
// The position is the interface value: D16_UNORM sits at 22 and D32_SFLOAT_S8_UINT at 25, the
// range isDepthFormat tests. With fewer than 50 entries the tail would be filled with value 0 and
// a null name.
constexpr std::array<VulkanFormat, 50> kVulkanFormats = {
    PENTOL_VK_FORMAT(R8G8B8_SRGB),
    PENTOL_VK_FORMAT(R8G8B8A8_SRGB),
    PENTOL_VK_FORMAT(B8G8R8A8_SRGB),
    PENTOL_VK_FORMAT(R8G8B8_UNORM),
    PENTOL_VK_FORMAT(R8G8B8A8_UNORM),
    PENTOL_VK_FORMAT(A2R10G10B10_UNORM_PACK32),
    PENTOL_VK_FORMAT(B10G11R11_UFLOAT_PACK32),
    PENTOL_VK_FORMAT(R16G16B16A16_SFLOAT),
    PENTOL_VK_FORMAT(R16G16B16_SFLOAT),
    PENTOL_VK_FORMAT(R16_SFLOAT),
    PENTOL_VK_FORMAT(R16_UNORM),
    PENTOL_VK_FORMAT(R8_UNORM),
    PENTOL_VK_FORMAT(R8_UINT),
    PENTOL_VK_FORMAT(R32G32B32A32_SFLOAT),
    PENTOL_VK_FORMAT(R32G32B32_SFLOAT),
    PENTOL_VK_FORMAT(R32G32_SFLOAT),
    PENTOL_VK_FORMAT(R16G16_SFLOAT),
    PENTOL_VK_FORMAT(R16G16_UINT),
    PENTOL_VK_FORMAT(R16G16_UNORM),
    PENTOL_VK_FORMAT(R32_SFLOAT),
    PENTOL_VK_FORMAT(R32_UINT),
    PENTOL_VK_FORMAT(R8G8_UNORM),
    PENTOL_VK_FORMAT(D16_UNORM),
    PENTOL_VK_FORMAT(D24_UNORM_S8_UINT),
    PENTOL_VK_FORMAT(D32_SFLOAT),
    PENTOL_VK_FORMAT(D32_SFLOAT_S8_UINT),
    PENTOL_VK_FORMAT(ASTC_4x4_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_4x4_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_5x4_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_5x4_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_5x5_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_5x5_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_6x5_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_6x5_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_6x6_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_6x6_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_8x5_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_8x5_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_8x6_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_8x6_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_8x8_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_8x8_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_10x5_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_10x5_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_10x10_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_10x10_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_12x10_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_12x10_UNORM_BLOCK),
    PENTOL_VK_FORMAT(ASTC_12x12_SRGB_BLOCK),
    PENTOL_VK_FORMAT(ASTC_12x12_UNORM_BLOCK),
};
#undef PENTOL_VK_FORMAT
}  // namespace

std::optional<std::int64_t> formatToInt(ImageFormat format) {
  // The unsigned cast turns a negative value into a huge one (-1 becomes 4294967295), so the
  // single comparison rejects both ends.
  const auto index = static_cast<std::uint32_t>(static_cast<std::int32_t>(format));
  if (index > 49u) {
    return std::nullopt;
  }
  return kVulkanFormats[index].value;
}

const char* formatName(ImageFormat format) {
  const auto index = static_cast<std::uint32_t>(static_cast<std::int32_t>(format));
  return index > 49u ? "an unknown format" : kVulkanFormats[index].name;
}

std::optional<ImageFormat> intToFormat(std::int64_t vkFormat) {
  // The table has no duplicates, so the first match is the only one; VK_FORMAT_D16_UNORM is found
  // at i = 22.
  for (std::size_t i = 0; i < kVulkanFormats.size(); ++i) {
    if (kVulkanFormats[i].value == vkFormat) {
      return static_cast<ImageFormat>(static_cast<std::int32_t>(i));
    }
  }
  return std::nullopt;
}

VkImageAspectFlags viewAspect(ImageFormat format) {
  // Depth alone even when the format has stencil, because a view that is sampled may select just
  // one of the two.
  return isDepthFormat(format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

VkImageAspectFlags barrierAspect(ImageFormat format) {
  if (!isDepthFormat(format)) return VK_IMAGE_ASPECT_COLOR_BIT;
  // Without separate depth/stencil layouts, Vulkan wants a barrier on a combined format to name
  // both aspects.
  return hasStencil(format) ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                            : VK_IMAGE_ASPECT_DEPTH_BIT;
}

VkImageAspectFlags defaultRegionAspect(ImageFormat format) {
  if (!isDepthFormat(format)) return VK_IMAGE_ASPECT_COLOR_BIT;
  return hasStencil(format) ? VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_DEPTH_BIT;
}

VkImageLayout attachmentLayout(ImageFormat format) {
  if (!isDepthFormat(format)) return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  return hasStencil(format) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                            : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
}

}  // namespace vexa::pentol::rhi::vulkan
