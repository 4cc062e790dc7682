// What an application is promised after xrAcquireSwapchainImage and
// xrWaitSwapchainImage: the whole image, every mip level and every array
// layer, in the colour attachment layout (the depth-stencil one for depth
// formats). The application moves every level and layer out of that layout
// and back after each acquire, as a renderer that writes its own mip chain
// does; the validation layer, which tracks the layout of each subresource
// across submissions, reports any that the runtime left elsewhere.

#include "vulkan_app.h"

namespace tessaly::test {
namespace {

struct AcquireCase {
  const char* name;
  VkFormat format;
  std::uint32_t mipCount;
  std::uint32_t arraySize;
};

std::ostream& operator<<(std::ostream& out, const AcquireCase& c) { return out << c.name; }

class AcquireLayouts : public VulkanAppTest, public ::testing::WithParamInterface<AcquireCase> {};

bool isDepth(VkFormat format) {
  return format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
         format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

bool hasStencil(VkFormat format) {
  return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

TEST_P(AcquireLayouts, EveryLevelAndLayerIsInThePromisedLayoutAfterEachAcquire) {
  const AcquireCase& c = GetParam();
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrSwapchain swapchain = createSwapchain(c.format, 64, 64, c.arraySize, c.mipCount);
  ASSERT_NE(swapchain, XR_NULL_HANDLE);

  const bool depth = isDepth(c.format);
  const VkImageLayout promised =
      depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  if (hasStencil(c.format)) {
    aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
  }
  const VkImageSubresourceRange everything{aspect, 0, c.mipCount, 0, c.arraySize};
  auto barrier = [&](VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = everything;
    ::vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &b);
  };

  // More cycles than images: each image's first acquire and a later one.
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    imageCycle(swapchain, [&](VkImage image) {
      VkCommandBuffer commands = beginCommands();
      barrier(commands, image, promised, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      if (depth) {
        const VkClearDepthStencilValue value{0.5f, 1};
        ::vkCmdClearDepthStencilImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &everything);
      } else {
        const VkClearColorValue value{{0.0f, 0.5f, 1.0f, 1.0f}};
        ::vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &everything);
      }
      barrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, promised);
      submitAndWait(commands);
    });
    ASSERT_FALSE(HasFatalFailure());
  }
  // The teardown fails the test on any error the validation layer reported.
}

INSTANTIATE_TEST_SUITE_P(
    MipsLayersAndFormats, AcquireLayouts,
    ::testing::Values(AcquireCase{"colour_1mip_1layer", VK_FORMAT_R8G8B8A8_SRGB, 1, 1},
                      AcquireCase{"colour_1mip_2layers", VK_FORMAT_R8G8B8A8_SRGB, 1, 2},
                      AcquireCase{"colour_3mips_1layer", VK_FORMAT_R8G8B8A8_SRGB, 3, 1},
                      AcquireCase{"colour_3mips_2layers", VK_FORMAT_R8G8B8A8_SRGB, 3, 2},
                      AcquireCase{"depth_1mip_1layer", VK_FORMAT_D32_SFLOAT, 1, 1},
                      AcquireCase{"depth_1mip_2layers", VK_FORMAT_D32_SFLOAT, 1, 2},
                      AcquireCase{"depth_3mips_1layer", VK_FORMAT_D32_SFLOAT, 3, 1},
                      AcquireCase{"depth_3mips_2layers", VK_FORMAT_D32_SFLOAT, 3, 2},
                      AcquireCase{"depth_stencil_1mip_1layer", VK_FORMAT_D24_UNORM_S8_UINT, 1, 1},
                      AcquireCase{"depth_stencil_1mip_2layers", VK_FORMAT_D24_UNORM_S8_UINT, 1, 2},
                      AcquireCase{"depth_stencil_3mips_1layer", VK_FORMAT_D24_UNORM_S8_UINT, 3, 1},
                      AcquireCase{"depth_stencil_3mips_2layers", VK_FORMAT_D24_UNORM_S8_UINT, 3, 2}),
    [](const ::testing::TestParamInfo<AcquireCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaly::test
