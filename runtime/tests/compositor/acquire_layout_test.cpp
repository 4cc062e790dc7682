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

  // More cycles than images: each image's first acquire and a later one.
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    imageCycle(swapchain, [&](VkImage image) {
      VkCommandBuffer commands = beginCommands();
      imageBarrier(commands, image, promised, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, everything);
      if (depth) {
        const VkClearDepthStencilValue value{0.5f, 1};
        ::vkCmdClearDepthStencilImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &everything);
      } else {
        const VkClearColorValue value{{0.0f, 0.5f, 1.0f, 1.0f}};
        ::vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &everything);
      }
      imageBarrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, promised, everything);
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
