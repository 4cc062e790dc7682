// The render-pass builder's descriptions and the framebuffer's viewports,
// scissors and render area, read without drawing.
#include <gtest/gtest.h>

#include "pentol/src/rhi/vulkan/vulkan_framebuffer.h"
#include "pentol/src/rhi/vulkan/vulkan_render_pass.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "vk_test_device.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
using vexa::pentol::rhi::vulkan::VulkanFramebuffer;
using vexa::pentol::rhi::vulkan::VulkanRenderPass;
using vexa::pentol::rhi::vulkan::VulkanRenderPassBuilder;

// A 16 by 16 image description; the tests that use it depend on the format and sample count alone.
ImageLayout layoutOf(ImageFormat format, std::int32_t samples = 1) {
  return {format, 16, 16, 0, 1, 1, samples};
}

// Builds a device and RHI for each test. The captured startup output is thrown away so that the
// tests can compare messages exactly.
class RenderPasses : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = true});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gpu_->rhi);
  }
  // Downcasts to reach the Vulkan builder's attachments(), subpasses() and dependencies(), which
  // the tests read directly. The cast is unchecked and relies on the fixture having made a Vulkan
  // RHI.
  std::shared_ptr<VulkanRenderPassBuilder> builder() {
    return std::static_pointer_cast<VulkanRenderPassBuilder>(gpu_->rhi->createRenderPassBuilder());
  }
  std::unique_ptr<Gpu> gpu_;
};

TEST_F(RenderPasses, AttachmentLayoutsFollowFormatAndLoadOperation) {
  enum Kind { Colour, Depth, Resolve };
  struct Case {
    const char* name;
    Kind kind;
    ImageFormat format;
    std::int32_t samples;
    LoadOp load;
    VkImageLayout initial;
    VkImageLayout final;
    VkSampleCountFlagBits vkSamples;
    VkAttachmentLoadOp vkLoad;
    VkAttachmentStoreOp vkStore;
  };
  // A cleared image can start as UNDEFINED, since its old contents are not needed, whereas loaded
  // colour must start in the attachment layout, because a transition from UNDEFINED may discard
  // the contents. The final depth layout depends on whether the format has stencil. A resolve
  // target is described with 1 sample although 4 were passed in, and loads with DONT_CARE because
  // the resolve overwrites it.
  const Case cases[] = {
      {"cleared colour", Colour, ImageFormat::R8G8B8A8_UNORM, 1, LoadOp::Clear,
       VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_SAMPLE_COUNT_1_BIT,
       VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE},
      {"loaded colour", Colour, ImageFormat::R8G8B8A8_UNORM, 1, LoadOp::Load,
       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
       VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE},
      {"loaded D16", Depth, ImageFormat::D16_UNORM, 1, LoadOp::Load, VK_IMAGE_LAYOUT_UNDEFINED,
       VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD,
       VK_ATTACHMENT_STORE_OP_STORE},
      {"D24S8", Depth, ImageFormat::D24_UNORM_S8_UINT, 1, LoadOp::Clear, VK_IMAGE_LAYOUT_UNDEFINED,
       VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_SAMPLE_COUNT_1_BIT,
       VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE},
      {"resolve from 4 samples", Resolve, ImageFormat::R8G8B8A8_UNORM, 4, LoadOp::Clear,
       VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_SAMPLE_COUNT_1_BIT,
       VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_STORE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = builder();
    std::uint32_t index = 0;
    // Each add call returns the attachment's index, which is used below to find the description.
    // The resolve call takes no load or store operation, so that row's load column goes unused.
    switch (c.kind) {
      case Colour: index = b->addColorAttachment(layoutOf(c.format), c.load, StoreOp::Store); break;
      case Depth:
        index = b->addDepthStencilAttachment(layoutOf(c.format), c.load, StoreOp::Store,
                                             LoadOp::DontCare, StoreOp::DontCare);
        break;
      case Resolve: index = b->addResolveAttachment(layoutOf(c.format, c.samples)); break;
    }
    const VkAttachmentDescription2& a = b->attachments().at(index);
    EXPECT_EQ(a.initialLayout, c.initial);
    EXPECT_EQ(a.finalLayout, c.final);
    EXPECT_EQ(a.samples, c.vkSamples);
    EXPECT_EQ(a.loadOp, c.vkLoad);
    EXPECT_EQ(a.storeOp, c.vkStore);
  }
}

TEST_F(RenderPasses, ReferencesSharePoolsOfEightAcrossSubpassesAndRefuseBadIndices) {
  auto b = builder();
  // Five colour attachments take indices 0 to 4 and depth takes 5, so index 4 used below is valid
  // and index 9 is not.
  for (int i = 0; i < 5; ++i) b->addColorAttachment(layoutOf(ImageFormat::R8G8B8A8_UNORM), LoadOp::Clear, StoreOp::Store);
  const std::uint32_t depth = b->addDepthStencilAttachment(layoutOf(ImageFormat::D24_UNORM_S8_UINT),
                                                           LoadOp::Clear, StoreOp::Store,
                                                           LoadOp::Clear, StoreOp::Store);
  // nextSubpass() opens a subpass and returns its index. The outputs, inputs and dependencies
  // added afterwards belong to it until the next call.
  EXPECT_EQ(b->nextSubpass(), 0u);
  for (std::uint32_t i = 0; i < 4; ++i) b->addColorOutput(i);
  b->addDepthStencilOutput(depth);
  EXPECT_EQ(b->nextSubpass(), 1u);
  for (std::uint32_t i = 0; i < 4; ++i) b->addColorOutput(i);
  EXPECT_EQ(b->nextSubpass(), 2u);
  // The two subpasses have used 4 + 4 = 8 colour references, so the limit is reached for the whole
  // pass even though this third subpass has none yet. Both calls print and leave the subpass
  // unchanged.
  testing::internal::CaptureStdout();
  b->addColorOutput(4);  // the ninth of the pass
  b->addColorInput(9);   // no such attachment
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Too many color output attachments\nWARNING: Invalid attachment index 9\n");
  // Still accepted after the colour references have run out, so inputs do not draw on the same
  // allowance.
  b->addColorInput(0);
  auto pass = std::static_pointer_cast<VulkanRenderPass>(b->build());
  ASSERT_TRUE(pass);
  // Refers to the builder's own data, so the builder has to outlive these checks.
  const auto& subpasses = b->subpasses();
  ASSERT_EQ(subpasses.size(), 3u);
  EXPECT_EQ(subpasses[0].colorAttachmentCount, 4u);
  EXPECT_EQ(subpasses[1].colorAttachmentCount, 4u);
  EXPECT_EQ(subpasses[2].colorAttachmentCount, 0u);
  EXPECT_EQ(subpasses[2].inputAttachmentCount, 1u);
  ASSERT_NE(subpasses[0].pDepthStencilAttachment, nullptr);
  EXPECT_EQ(subpasses[0].pDepthStencilAttachment->layout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  // The depth bit 2 and the stencil bit 4, as the format has both aspects.
  EXPECT_EQ(subpasses[0].pDepthStencilAttachment->aspectMask, 6u);
  EXPECT_EQ(subpasses[1].pColorAttachments[0].layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(pass->mergedSubpasses(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(pass->numColorAttachments(1), 4u);
  testing::internal::CaptureStdout();
  // Index 3 is one past the last subpass. It prints an error and answers 0 instead of reading out
  // of range.
  EXPECT_EQ(pass->numColorAttachments(3), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Invalid subpass index 3\n");
}

TEST_F(RenderPasses, MultiviewMasksAndDependencyFlags) {
  struct Case {
    const char* name;
    bool multiview;
    std::uint32_t views;
    bool dependOnFirstWhileCurrent;
    std::uint32_t viewMask;
    std::vector<std::uint32_t> correlated;
    VkDependencyFlags flags;
    const char* output;
  };
  // The view mask has one bit per view: 2 views give 0x3 and 4 give 0xF. In the flags, 1 is the
  // by-region bit and 2 the view-local bit, so 3 is both. Asking for multiview with one view
  // prints a warning and then gives the same result as no multiview.
  const Case cases[] = {
      {"stereo", true, 2, false, 0x3, {0x3}, 3, ""},
      {"stereo, declared while subpass 0 is current", true, 2, true, 0x3, {0x3}, 1, ""},
      {"one view is refused", true, 1, false, 0, {}, 1,
       "WARNING: Multiview requires at least 2 layers, but 1 were provided.\n"},
      {"four views", true, 4, false, 0xF, {0xF}, 3, ""},
      {"no multiview", false, 0, false, 0, {}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = builder();
    // The capture covers setMultiview() alone, so the warning is known to come from there and not
    // from build().
    testing::internal::CaptureStdout();
    b->setMultiview(c.multiview, c.views);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    const std::uint32_t colour = b->addColorAttachment(layoutOf(ImageFormat::R8G8B8A8_UNORM),
                                                       LoadOp::Clear, StoreOp::Store);
    const std::uint32_t other = b->addColorAttachment(layoutOf(ImageFormat::R8G8B8A8_UNORM),
                                                      LoadOp::Clear, StoreOp::Store);
    b->nextSubpass();
    b->addColorOutput(colour);
    if (c.dependOnFirstWhileCurrent) b->dependsOn(0);
    b->nextSubpass();
    // The second subpass reads what the first one wrote, which is what the dependency is for.
    b->addColorInput(colour);
    b->addColorOutput(other);
    if (!c.dependOnFirstWhileCurrent) b->dependsOn(0);
    ASSERT_TRUE(b->build());
    // One dependency in every case, since exactly one of the two dependsOn() calls runs. The fatal
    // check protects the index below.
    ASSERT_EQ(b->dependencies().size(), 1u);
    EXPECT_EQ(b->dependencies()[0].dependencyFlags, c.flags);
    EXPECT_EQ(b->subpasses()[0].viewMask, c.viewMask);
    EXPECT_EQ(b->subpasses()[1].viewMask, c.viewMask);
    EXPECT_EQ(b->correlatedViewMasks(), c.correlated);
  }
}

TEST_F(RenderPasses, ASecondFragmentDensityAttachmentReturnsTheFirst) {
  auto b = builder();
  b->addColorAttachment(layoutOf(ImageFormat::R8G8B8A8_UNORM), LoadOp::Clear, StoreOp::Store);
  const std::uint32_t density = b->addFragmentDensityAttachment(layoutOf(ImageFormat::R8G8_UNORM));
  testing::internal::CaptureStdout();
  // The second request warns and hands back the first index, so a caller may go on using the
  // answer. The attachment count of 2 below confirms that nothing was added.
  EXPECT_EQ(b->addFragmentDensityAttachment(layoutOf(ImageFormat::R8G8_UNORM)), density);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: Fragment density attachment already exists.\n");
  ASSERT_EQ(b->attachments().size(), 2u);
  // The density map is an input that already has contents when the pass starts, so it is loaded
  // and expected in its own layout from the outset.
  EXPECT_EQ(b->attachments()[density].initialLayout, VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT);
  EXPECT_EQ(b->attachments()[density].loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
}

TEST_F(RenderPasses, FramebufferViewportsScissorsAndRenderArea) {
  auto b = builder();
  // Width and height match those given to createFramebuffer() below, and they are the size that
  // every default viewport, scissor and tile is expected to have.
  const ImageLayout layout{ImageFormat::R8G8B8A8_UNORM, 320, 200, 0, 1, 1, 1};
  b->addColorAttachment(layout, LoadOp::Clear, StoreOp::Store);
  b->nextSubpass();
  b->addColorOutput(0);
  b->nextSubpass();
  b->addColorOutput(0);
  auto pass = b->build();
  Image::Usage usage;
  usage.attachment = true;
  auto image = gpu_->rhi->createImage(layout, usage, nullptr);
  auto view = image->createView(Image::View::Type2D, {0, 1}, {0, 1});
  // A missing view is left out without a message.
  auto framebuffer = std::static_pointer_cast<VulkanFramebuffer>(
      gpu_->rhi->createFramebuffer(pass, {view, nullptr}, 320, 200));
  ASSERT_TRUE(framebuffer);
  // One attachment serves both subpasses, so the subpass count comes from the pass and not from
  // the number of views.
  EXPECT_EQ(framebuffer->subpassCount, 2u);
  EXPECT_EQ(framebuffer->renderPassColorAttachmentCount(1), 1u);

  struct Case {
    const char* name;
    std::vector<Rect> viewports;
    std::vector<Rect> scissors;
    std::vector<VkViewport> wantViewports;
    std::vector<VkRect2D> wantScissors;
    VkRect2D area;
  };
  const VkViewport full{0, 0, 320, 200, 0, 1};
  const VkRect2D fullScissor{{0, 0}, {320, 200}};
  // Viewports and scissors are brought to the same count, at least one, by filling up the shorter
  // list with full-size entries. The render area is the box around all scissors: (0,0) to
  // (100,100) and (200,50) to (300,150) give 300 by 150. With one small scissor and two viewports,
  // the added full scissor widens the area to the whole framebuffer. A viewport's negative x is
  // kept as it is.
  const std::vector<Case> cases = {
      {"nothing given", {}, {}, {full}, {fullScissor}, fullScissor},
      {"two viewports, one scissor",
       {{0, 0, 160, 200}, {160, 0, 160, 200}},
       {{10, 20, 30, 40}},
       {{0, 0, 160, 200, 0, 1}, {160, 0, 160, 200, 0, 1}},
       {{{10, 20}, {30, 40}}, fullScissor},
       fullScissor},
      {"negative x", {{-10, 0, 100, 100}}, {}, {{-10, 0, 100, 100, 0, 1}}, {fullScissor}, fullScissor},
      {"two scissors",
       {},
       {{0, 0, 100, 100}, {200, 50, 100, 100}},
       {full, full},
       {{{0, 0}, {100, 100}}, {{200, 50}, {100, 100}}},
       {{0, 0}, {300, 150}}},
      {"five views leave the inline storage",
       {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}},
       {},
       std::vector<VkViewport>(5, VkViewport{0, 0, 1, 1, 0, 1}),
       std::vector<VkRect2D>(5, fullScissor),
       fullScissor},
  };
  // The cases share one framebuffer, and their sizes go up and down, so each beginRendering() must
  // replace the earlier viewports and scissors. Entries left over from a previous case would show
  // as a wrong count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpu_->rhi->recordCommands(
        [&](Commands* commands) {
          RenderPass_t* instance = framebuffer->beginRendering(commands, c.viewports, c.scissors);
          // The returned pointer is the framebuffer's own instance, not a new object, so the next
          // beginRendering() overwrites what it points to.
          EXPECT_EQ(instance, static_cast<const RenderPass_t*>(&framebuffer->instance()));
        },
        nullptr, 0);
    const VulkanFramebuffer::VulkanInstance& instance = framebuffer->instance();
    // beginRendering() enters no subpass yet; -1 stands for the state before the first one.
    EXPECT_EQ(instance.subpass, -1);
    ASSERT_EQ(instance.viewports.size(), c.wantViewports.size());
    ASSERT_EQ(instance.scissors.size(), c.wantScissors.size());
    // The inline storage holds four viewports, so the five-view case is the one that reaches the
    // heap.
    EXPECT_EQ(instance.viewports.onHeap(), c.wantViewports.size() > 4);
    for (std::size_t i = 0; i < c.wantViewports.size(); ++i) {
      EXPECT_EQ(instance.viewports[i].x, c.wantViewports[i].x);
      EXPECT_EQ(instance.viewports[i].y, c.wantViewports[i].y);
      EXPECT_EQ(instance.viewports[i].width, c.wantViewports[i].width);
      EXPECT_EQ(instance.viewports[i].height, c.wantViewports[i].height);
      EXPECT_EQ(instance.viewports[i].maxDepth, 1.0f);
    }
    for (std::size_t i = 0; i < c.wantScissors.size(); ++i) {
      EXPECT_EQ(instance.scissors[i].offset.x, c.wantScissors[i].offset.x);
      EXPECT_EQ(instance.scissors[i].offset.y, c.wantScissors[i].offset.y);
      EXPECT_EQ(instance.scissors[i].extent.width, c.wantScissors[i].extent.width);
      EXPECT_EQ(instance.scissors[i].extent.height, c.wantScissors[i].extent.height);
    }
    const VkRect2D area = framebuffer->renderArea();
    EXPECT_EQ(area.offset.x, c.area.offset.x);
    EXPECT_EQ(area.offset.y, c.area.offset.y);
    EXPECT_EQ(area.extent.width, c.area.extent.width);
    EXPECT_EQ(area.extent.height, c.area.extent.height);
  }

  gpu_->rhi->flush()->wait();  // the recordings hold the framebuffer's last use

  // Without tile properties every subpass is one whole-framebuffer tile.
  const std::vector<Rect> tiles = framebuffer->subpassTileSizes();
  // One tile for each of the two subpasses.
  ASSERT_EQ(tiles.size(), 2u);
  for (const Rect& tile : tiles) {
    EXPECT_EQ(tile.x, 0);
    EXPECT_EQ(tile.width, 320u);
    EXPECT_EQ(tile.height, 200u);
  }
  // The granularity depends on the device, so the test asks just that it is not zero.
  const Rect granularity = framebuffer->renderGranularity();
  EXPECT_GT(granularity.width, 0u);
  EXPECT_GT(granularity.height, 0u);
  EXPECT_EQ(framebuffer->layout().width, 320);
}

}  // namespace
