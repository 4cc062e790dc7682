// The swapchain previews and their post-processing pass on the software
// Vulkan device: the pass's target read back pixel by pixel; the Graphics
// window's previews as swapchains come and go, also on other threads.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "passthrough/sim_passthrough_impl.h"
#include "passthrough/sim_passthrough_manager.h"
#include "rendering/sim_api_layer_debug_window_base.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_staging_buffer.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_api_stack.h"
#include "sim_swapchain_data.h"
#include "tool_window_support.h"
#include "ui_subsystem/sim_graphics_details_window.h"
#include "ui_subsystem/sim_xrswapchain_preview_window_vulkan.h"

namespace tessaly::test {
namespace {

// sRGB encoding of a linear value, as the target stores it.
int srgb(double linear) {
  // Out-of-range input saturates as it does in the 8-bit target, so -0.1 gives 0 and 1.6 gives
  // 255. Without the clamp, the power of a value above 1 would exceed 255. Worked value: 0.4
  // encodes to about 0.665, which times 255 rounds to 170.
  linear = std::clamp(linear, 0.0, 1.0);
  const double v = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::lround(v * 255.0));
}

// A desktop-window layer without a window: previews sample nothing through it.
class QuietLayer : public XrApiLayerDebugWindowBase {
 public:
  QuietLayer() : XrApiLayerDebugWindowBase(XrApiStack::getInstance(), XrApiLayerType::DebugWindowVulkan, nullptr) {}
  void gfxSetup() override {}
  void gfxCleanup() override {}
  bool gfxPrepareFrame(XrSession, const XrSessionData::FrameDesc&) override { return true; }
  void gfxImGuiNewFrame() override {}
  void gfxImGuiEndFrame() override {}
  void gfxCompleteFrame(XrSession, const XrSessionData::FrameDesc&) override {}
  void gfxDisableBlending() override {}
  // Previews drawn through this layer get no texture ids from it. Tests that need ids install the
  // pass's addTexture_ callback instead.
  ImTextureID gfxGetImguiLayerTexture(XrSwapchain, std::uint32_t, std::uint32_t) const override { return nullptr; }
  ImTextureID gfxGetImguiRefCompTexture(std::uint8_t) const override { return nullptr; }
};

// Fixture with one device bundle, one post-processing pass and one session per test. Tests make a
// swapchain, clear it to known values with fill(), let a preview process it, and check the result
// with readTarget().
class SwapchainPreviewTest : public ToolWindowTest {
 protected:
  void SetUp() override {
    ToolWindowTest::SetUp();
    bundle_ = VulkanBundle::create();
    ASSERT_NE(bundle_, nullptr);
    // The pass comes after the bundle because its resources are made on that device. Previews
    // receive it by shared pointer, so a test can swap its texture callbacks once for all of them.
    pass_ = std::make_shared<SwapchainPostProcessingPassVK>();
    pass_->createResources(bundle_);
    ASSERT_TRUE(pass_->isReady());
    session_ = makeSession(true);
  }
  void TearDown() override {
    // Work still queued on the device may use images that the resets below can release, so the
    // device must be idle first.
    vkDeviceWaitIdle(bundle_->device);
    session_.reset();
    ToolWindowTest::TearDown();
  }

  // An application swapchain record with Vulkan images, one image released.
  std::shared_ptr<XrSwapchainData> makeSwapchain(VkFormat format, std::uint32_t arraySize, std::uint32_t width = 8,
                                                 std::uint32_t height = 4) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    // Transfer-destination usage is what allows fill() to clear the images; sampled usage is
    // needed for a shader to read them.
    info.usageFlags = XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
    info.format = format;
    info.width = width;
    info.height = height;
    info.sampleCount = 1;
    info.faceCount = 1;
    info.arraySize = arraySize;
    info.mipCount = 1;
    XrSwapchain handle = XR_NULL_HANDLE;
    // createHandle only hands back a handle; the record itself is then looked up in the registry.
    // The returned shared pointer is therefore an extra reference, and a test that wants the
    // record to die must drop it as well as destroy the handle.
    EXPECT_EQ(SwapchainHandles::createHandle(handle, session_, &info, false, 1u), XR_SUCCESS);
    auto swapchain = ObjectRegistry::getInstance()->getPtr(handle);
    // The record is created without images of its own here, so the Vulkan swapchain has to be
    // attached before the first acquire.
    swapchain->setGfxSwapchains(VulkanRhiSwapchain::create(bundle_, &info, 1), nullptr);
    std::uint32_t index = 0;
    XrSwapchainImageAcquireInfo acquire{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
    // OpenXR requires acquire, wait and release in this order. One full cycle leaves a last
    // released image, which is what a preview has to show.
    EXPECT_EQ(swapchain->acquireImage(&acquire, &index, true), XR_SUCCESS);
    XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    wait.timeout = XR_INFINITE_DURATION;
    EXPECT_EQ(swapchain->waitImage(&wait), XR_SUCCESS);
    XrSwapchainImageReleaseInfo release{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
    EXPECT_EQ(swapchain->releaseImage(&release, true), XR_SUCCESS);
    // fill() always clears image 0, so the released image must be that one or the tests would look
    // at unfilled contents.
    EXPECT_EQ(swapchain->getLastReleasedImageIndex(), 0);
    return swapchain;
  }

  // Clears each array layer of image 0 to its value and leaves it in its attachment layout.
  void fill(const std::shared_ptr<XrSwapchainData>& swapchain, const std::vector<std::array<float, 4>>& layers) {
    auto vk = std::dynamic_pointer_cast<VulkanRhiSwapchain>(swapchain->compositorSwapchain());
    const VkImage image = vk->image(0);
    // The format decides three things below: the image aspect, the clear command and the final
    // layout. Vulkan rejects a colour clear on a depth image and the reverse.
    const bool depth = VulkanSwapchain::isSupportedDepthFormat(static_cast<VkFormat>(vk->getFormat()));
    const VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    // Deliberately broad access and stage masks: they cover whatever used the image before or uses
    // it next, at a cost that does not matter in a test.
    const std::uint32_t rw = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    const std::uint32_t all = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
    for (std::uint32_t layer = 0; layer < layers.size(); ++layer) {
      // One mip level and one array layer per pass of the loop, so each layer can get its own
      // value. Layers beyond the size of the list are left untouched.
      const VkImageSubresourceRange range{aspect, 0, 1, layer, 1};
      // An old layout of UNDEFINED discards the previous contents, which is fine because the clear
      // overwrites the whole layer. It also makes the barrier valid whatever layout the image was
      // in.
      imageMemoryBarrier(commands, image, 0, rw, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, all,
                         all, range);
      if (depth) {
        // Only the first of the four floats counts for a depth image; the other three are ignored.
        const VkClearDepthStencilValue value{layers[layer][0], 0};
        vkCmdClearDepthStencilImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
      } else {
        VkClearColorValue value{};
        // The values are linear. For an sRGB format Vulkan encodes them on the clear, and for a
        // signed float format negative values survive.
        std::copy(layers[layer].begin(), layers[layer].end(), value.float32);
        vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
      }
      // OpenXR has Vulkan applications release images in exactly these attachment layouts, so the
      // preview meets the image as it would meet an application's.
      imageMemoryBarrier(commands, image, rw, rw, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                               : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         all, all, range);
    }
    endSingleTimeCommands(*bundle_, commands);
  }

  // The target of a layer read back: one RGBA8 texel (sRGB-encoded).
  std::array<int, 4> readTarget(const XrSwapchainPreviewWindowVK& preview, std::uint32_t layer, std::uint32_t x = 3,
                                std::uint32_t y = 2) {
    // A layer has a target only once it has been processed, so null here means the preview never
    // drew that layer.
    const auto* target = preview.target(layer);
    EXPECT_NE(target, nullptr);
    // EXPECT_NE records the failure but carries on, and the fatal ASSERT macros cannot be used in
    // a function that returns a value. The early return keeps the null from being dereferenced;
    // the caller then sees four zeros.
    if (target == nullptr) {
      return {};
    }
    auto swapchain = preview.swapchain();
    const std::uint32_t width = swapchain->width();
    const std::uint32_t height = swapchain->height();
    StagingBuffer readBack;
    // Four bytes per texel, so the default 8 x 4 swapchain needs 128 bytes. Host-coherent memory
    // makes the copied bytes visible to the CPU without an explicit invalidate.
    EXPECT_EQ(readBack.create(bundle_, width * height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT),
              VK_SUCCESS);
    const std::uint32_t rw = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    const std::uint32_t all = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    // Always array layer 0, whatever the layer argument: each swapchain layer has a separate
    // target image, already chosen by target().
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkCommandBuffer commands = beginSingleTimeCommands(*bundle_);
    imageMemoryBarrier(commands, target->targetImage_, rw, rw, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, all, all, range);
    copyImageToBuffer(commands, target->targetImage_, readBack.buffer(), width, height);
    // The target goes back to the layout it was found in, because the preview may sample it or
    // process into it again. BrightnessAndAbsOnSignedValues reads the same target after each of
    // its four passes.
    imageMemoryBarrier(commands, target->targetImage_, rw, rw, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, all, all, range);
    // The mapped memory is read straight after this, so the copy has to be finished when the call
    // returns.
    endSingleTimeCommands(*bundle_, commands);
    const auto* texels = static_cast<const std::uint8_t*>(readBack.mapped());
    // Rows are tightly packed. The default texel (3, 2) of an 8-wide image starts at byte (2 * 8 +
    // 3) * 4 = 76.
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    return {texels[at], texels[at + 1], texels[at + 2], texels[at + 3]};
  }

  static void expectNear(const std::array<int, 4>& got, const std::array<int, 4>& want) {
    // Two steps of tolerance per channel absorb rounding in the float arithmetic and in the sRGB
    // encoding.
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(got[c], want[c], 2) << "channel " << c;
    }
  }

  std::shared_ptr<VulkanBundle> bundle_;
  std::shared_ptr<SwapchainPostProcessingPassVK> pass_;
  std::shared_ptr<XrSessionData> session_;
};

// A depth value has a single channel, so it appears in red. The first checks pin the defaults,
// absolute value on and brightness 1, before the brightness is raised to 4.
TEST_F(SwapchainPreviewTest, DepthTimesBrightnessShowsInRed) {
  auto swapchain = makeSwapchain(VK_FORMAT_D32_SFLOAT, 1);
  fill(swapchain, {{0.1f, 0.0f, 0.0f, 0.0f}});
  XrSwapchainPreviewWindowVK preview(nullptr, swapchain, pass_);
  EXPECT_EQ(preview.postParams().doAbs, 1u);
  EXPECT_EQ(preview.postParams().scale, 1.0f);
  preview.setPostParams({1, 4.0f});
  ASSERT_TRUE(preview.postProcess(0, 0));
  const auto texel = readTarget(preview, 0);
  // 0.1 x 4 is 0.4, stored as 170. Unscaled, 0.1 would be stored as 89, far outside the tolerance.
  EXPECT_NEAR(texel[0], srgb(0.4), 2) << "0.1 x 4 in red";
  EXPECT_EQ(texel[3], 255) << "alpha 1 x 4, saturated";
}

// Uses a signed float format because a normalized one could not hold the negative inputs that tell
// the two abs settings apart.
TEST_F(SwapchainPreviewTest, BrightnessAndAbsOnSignedValues) {
  auto swapchain = makeSwapchain(VK_FORMAT_R16G16B16A16_SFLOAT, 1);
  fill(swapchain, {{-0.1f, 0.4f, -0.05f, 0.25f}});
  XrSwapchainPreviewWindowVK preview(nullptr, swapchain, pass_);
  struct Case {
    std::uint32_t doAbs;
    float scale;
    std::array<int, 4> expected;
  };
  // In the third row, red is |-0.1| x 4 = 0.4, stored as 170; green is 1.6 and saturates at 255;
  // blue is 0.05 x 4 = 0.2, stored as 124. Alpha is scaled too but not sRGB-encoded: 0.25 x 255
  // rounds to 64, and 0.25 x 4 reaches 255. With abs off, the negative channels end at 0.
  const Case cases[] = {
      {1, 1.0f, {srgb(0.1), srgb(0.4), srgb(0.05), 64}},
      {0, 1.0f, {0, srgb(0.4), 0, 64}},
      {1, 4.0f, {srgb(0.4), 255, srgb(0.2), 255}},
      {0, 4.0f, {0, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "abs " << c.doAbs << " brightness " << c.scale);
    preview.setPostParams({c.doAbs, c.scale});
    // The same preview is processed again for each case, which also checks that new parameters
    // replace the old result in the target.
    ASSERT_TRUE(preview.postProcess(0, 0));
    expectNear(readTarget(preview, 0), c.expected);
  }
}

TEST_F(SwapchainPreviewTest, EachLayerHasItsOwnTargetAndTheRightThumbnailOpensLayerOne) {
  auto swapchain = makeSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 2);
  fill(swapchain, {{1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}});
  auto preview = std::make_shared<XrSwapchainPreviewWindowVK>(nullptr, swapchain, pass_);
  EXPECT_TRUE(preview->isMultiView(nullptr));
  // Content 0 is the left layer, 1 the right and 2 both; a new preview starts on the left at half
  // size.
  EXPECT_EQ(preview->content(), 0);
  EXPECT_EQ(preview->scale(), 0.5f);

  // "Both": two layers side by side, each from its own target.
  std::vector<VkDescriptorSet> textures;
  // Stands in for the registration of a texture with ImGui. The ids are made up (0x1000, 0x1001),
  // non-null and distinct, and serve only to find each texture's draw commands below.
  pass_->addTexture_ = [&](const ShareableImage&, std::shared_ptr<void>) {
    textures.push_back(reinterpret_cast<VkDescriptorSet>(static_cast<std::uintptr_t>(0x1000 + textures.size())));
    return textures.back();
  };
  preview->setContent(2);
  const std::string text = drawn([&] { preview->render(nullptr, nullptr); });
  ASSERT_EQ(textures.size(), 2u);
  // Where each texture was drawn: the right layer's image starts right of the left one's, on the same row.
  std::vector<ImRect> placed;
  // The draw list still holds the captured frame at this point, so it must be examined before the
  // next call of drawn() replaces it.
  const ImDrawList* list = ImGui::FindWindowByName("capture")->DrawList;
  for (VkDescriptorSet texture : textures) {
    // An inverted rectangle: the first vertex added sets both corners, and later ones only widen
    // it. If a texture was never drawn, the rectangle stays inverted and the width check fails.
    ImRect rect(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const ImDrawCmd& command : list->CmdBuffer) {
      if (command.TextureId != reinterpret_cast<ImTextureID>(texture)) {
        continue;
      }
      for (unsigned int i = 0; i < command.ElemCount; ++i) {
        // ImGui's indices are relative to the command's vertex offset, and its own indices start
        // at its index offset. Leaving out either would pick up another command's vertices once a
        // list holds several.
        rect.Add(list->VtxBuffer[list->IdxBuffer[command.IdxOffset + i] + command.VtxOffset].pos);
      }
    }
    placed.push_back(rect);
  }
  EXPECT_EQ(placed[0].GetWidth(), 4.0f) << "half of the 8-texel width";
  EXPECT_GE(placed[1].Min.x, placed[0].Max.x);
  EXPECT_EQ(placed[1].Min.y, placed[0].Min.y);
  EXPECT_NE(text.find("Content:"), std::string::npos) << text;
  ASSERT_NE(preview->target(0), nullptr);
  ASSERT_NE(preview->target(1), nullptr);
  // Pure 0 and 1 are unchanged by sRGB encoding, so the expected texels equal the clear colours.
  // Distinct colours reveal a target filled from the wrong layer.
  expectNear(readTarget(*preview, 0), {255, 0, 0, 255});
  expectNear(readTarget(*preview, 1), {0, 255, 0, 255});

  // A fresh preview opened from the right-eye thumbnail shows layer 1.
  auto right = std::make_shared<XrSwapchainPreviewWindowVK>(nullptr, swapchain, pass_);
  // The last member is the image array index. It is 1 here, so the thumbnail stands for the right
  // eye's layer.
  XrSwapchainSubImage subImage{swapchain->getHandle(), {{0, 0}, {8, 4}}, 1};
  const char* label = "SubImage##layer_0_view_1_subimage";
  // Kept as one lambda because the button must be submitted under the same ids both when the text
  // is captured and when the press is simulated.
  const auto thumbnail = [&] { right->populateSubImageThumbnail(subImage, 10.0f, label); };
  const std::string block = drawn(thumbnail);
  EXPECT_NE(block.find("Off (0, 0) Ext (8, 4)"), std::string::npos) << block;
  EXPECT_NE(right->target(1), nullptr) << "the thumbnail shows layer 1";
  // Only the layer that the sub-image names is processed; the other one gets no target.
  EXPECT_EQ(right->target(0), nullptr);
  // The button's id is nested: the window, then the thumbnail's label, then the button's text. The
  // label's scope keeps the buttons of several thumbnails apart.
  press(idIn(idIn("capture", label), "Open Preview"), thumbnail);
  EXPECT_TRUE(right->isVisible());
  EXPECT_EQ(right->content(), 1);
}

// With an array size of 1 there is nothing to choose between, so the content row is left out while
// the scale and brightness controls stay.
TEST_F(SwapchainPreviewTest, AMonoSwapchainHasNoContentButtons) {
  auto swapchain = makeSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 1);
  XrSwapchainPreviewWindowVK preview(nullptr, swapchain, pass_);
  EXPECT_FALSE(preview.isMultiView(nullptr));
  const std::string text = drawn([&] { preview.render(nullptr, nullptr); });
  EXPECT_EQ(text.find("Content:"), std::string::npos) << text;
  EXPECT_NE(text.find("Scale"), std::string::npos) << text;
  EXPECT_NE(text.find("Brightness"), std::string::npos) << text;
}

// Adds the Graphics window on top of the preview fixture. The window makes and drops the previews
// itself here; the tests only run frames and look at what it holds.
class GraphicsWindowTest : public SwapchainPreviewTest {
 protected:
  void SetUp() override {
    SwapchainPreviewTest::SetUp();
    // Both bundle slots get the same bundle, so swapchain images and preview targets live on one
    // device.
    session_->setGfxBundles(bundle_, bundle_);
    layer_ = std::make_unique<QuietLayer>();
    // Previews made by the window use the fixture's pass, so the texture callbacks a test installs
    // on pass_ see their textures too.
    layer_->postProcessingPass_ = pass_;
    window_ = std::make_shared<GraphicsDetailsWindow>(*layer_);
    window_->setVisible(true);
  }
  void TearDown() override {
    // The window was built on a reference to the layer, so it has to go first. Both go before the
    // base class tears down the session and the device.
    window_.reset();
    layer_.reset();
    SwapchainPreviewTest::TearDown();
  }
  // One frame of the window as the desktop-window layer runs it.
  std::string frameOfWindow() {
    XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
    return drawn([&] {
      for (const char* header : {"Layer Details", "XrSwapchain Previews"}) {
        // Writing 1 into ImGui's state storage opens a collapsing header without a click. It has
        // to happen inside the window that draws the header, since the id depends on the current
        // id stack.
        ImGui::GetStateStorage()->SetInt(ImGui::GetID(header), 1);
      }
      // update() runs even for a hidden window and comes before render(); only the drawing is
      // skipped when the window is hidden.
      window_->update(session_, &info);
      if (window_->isVisible()) {
        window_->render(session_, &info);
      }
    });
  }

  // One frame of the window for `info`, with only "Layer Details" open.
  std::string frameOfLayerDetails(const XrFrameEndInfo& info) {
    return drawn([&] {
      // The preview list stays closed, so a swapchain title found in the text comes from a layer's
      // row and not from that list.
      ImGui::GetStateStorage()->SetInt(ImGui::GetID("Layer Details"), 1);
      window_->update(session_, &info);
      window_->render(session_, &info);
    });
  }

  std::unique_ptr<QuietLayer> layer_;
  std::shared_ptr<GraphicsDetailsWindow> window_;
};

TEST_F(GraphicsWindowTest, OnePreviewPerSwapchainGoneWithItsSwapchain) {
  auto first = makeSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 2);
  auto second = makeSwapchain(VK_FORMAT_D32_SFLOAT, 2);
  const std::string text = frameOfWindow();
  EXPECT_NE(text.find("0 layers submitted"), std::string::npos) << text;
  EXPECT_NE(text.find("Graphics API: Vulkan"), std::string::npos) << text;
  ASSERT_EQ(window_->previews().size(), 2u);
  // The cast shows that a Vulkan session gets the Vulkan kind of preview, not merely some preview.
  EXPECT_NE(std::dynamic_pointer_cast<XrSwapchainPreviewWindowVK>(window_->preview(first)), nullptr);
  EXPECT_EQ(window_->preview(first)->title(),
            "XrSwapchainData#" + std::to_string(reinterpret_cast<std::uintptr_t>(first->getHandle())));

  // Two references keep the record alive: the registry's, dropped here, and the test's, dropped on
  // the next line. No frame runs before the check, so the preview must go with the swapchain and
  // not at the next update.
  SwapchainHandles::destroyHandle(second->getHandle());
  second.reset();
  EXPECT_EQ(window_->previews().size(), 1u) << "dropped at once";
  // A further frame must not bring the preview back.
  frameOfWindow();
  EXPECT_EQ(window_->previews().size(), 1u);
}

TEST_F(GraphicsWindowTest, LayerDetailsShowEveryLayersFields) {
  auto colour = makeSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 2);
  auto depth = makeSwapchain(VK_FORMAT_D32_SFLOAT, 2);
  // The projection layer points into these arrays, and each view points to its depth info, so they
  // must stay in place until the last frame has been drawn.
  std::array<XrCompositionLayerDepthInfoKHR, 2> depthInfos{};
  std::array<XrCompositionLayerProjectionView, 2> views{};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    // The eye number serves as the image array index, so both eyes share one two-layer swapchain
    // for colour and another for depth.
    depthInfos[eye] = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR, nullptr, {depth->getHandle(), {{0, 0}, {8, 4}}, eye},
                       0.0f, 1.0f, 0.1f, 100.0f};
    // Angles are in radians and ordered left, right, up, down: 0.7853982 is 45 degrees and
    // 0.5235988 is 30, which the window prints as "L -45, R 45, U 30, D -30".
    views[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW, &depthInfos[eye], {{0, 0, 0, 1}, {0.0f, 1.5f, 0.0f}},
                  {-0.7853982f, 0.7853982f, 0.5235988f, -0.5235988f}, {colour->getHandle(), {{0, 0}, {8, 4}}, eye}};
  }
  XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  projection.layerFlags = 0x2;
  projection.viewCount = 2;
  projection.views = views.data();
  XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
  quad.eyeVisibility = XR_EYE_VISIBILITY_RIGHT;
  quad.subImage = {colour->getHandle(), {{0, 0}, {8, 4}}, 0};
  quad.pose = {{0, 0, 0, 1}, {1.0f, 0.5f, -2.0f}};
  quad.size = {1.0f, 0.5f};
  const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection),
                                                  reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)};
  XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
  info.layerCount = 2;
  info.layers = layers;
  const auto oneFrame = [&] { return frameOfLayerDetails(info); };
  oneFrame();  // the previews are made
  // The text is taken from the second frame, when the thumbnails have previews to draw from.
  const std::string text = oneFrame();
  for (const char* expected : {"2 layers submitted", "LayerFlags 0x2", "ViewCount 2", "Fov (L -45, R 45, U 30, D -30)",
                               "Position (0.000, 1.500, 0.000)", "XrCompositionLayerDepthInfoKHR", "FarZ 100.000000",
                               "EyeVisibility XR_EYE_VISIBILITY_RIGHT", "Size (1.000, 0.500)",
                               "Position (1.000, 0.500, -2.000)", "ImageArrayIndex 1"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Each sub-image above names a live swapchain, so no row may fall back to this message.
  EXPECT_EQ(text.find("Swapchain not available"), std::string::npos) << text;
}

TEST_F(GraphicsWindowTest, HidingDropsPreviewsAndShowingMakesThemAgainWithDefaults) {
  // The window's textures, counted: every one made is given back.
  int added = 0;
  int removed = 0;
  pass_->addTexture_ = [&](const ShareableImage&, std::shared_ptr<void>) {
    ++added;
    return reinterpret_cast<VkDescriptorSet>(static_cast<std::uintptr_t>(0x1000 + added));
  };
  pass_->removeTexture_ = [&](VkDescriptorSet, std::shared_ptr<void>) { ++removed; };
  auto swapchain = makeSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 2);
  frameOfWindow();
  auto preview = window_->preview(swapchain);
  ASSERT_TRUE(preview);
  // Every setting is moved away from its default, so the checks at the end can tell a newly made
  // preview from a kept one.
  preview->setContent(2);
  preview->setScale(1.0f);
  preview->setPostParams({0, 5.0f});
  preview->setVisible(true);
  frameOfWindow();
  // The second layer is processed only because the content was set to both, so its target proves
  // that the preview was really drawn with that setting.
  ASSERT_NE(std::dynamic_pointer_cast<XrSwapchainPreviewWindowVK>(preview)->target(1), nullptr) << "drawn";

  window_->setVisible(false);
  // The frame after hiding runs update() without render(), and afterwards the window must hold no
  // previews.
  frameOfWindow();
  EXPECT_TRUE(window_->previews().empty());
  // This local reference would keep the preview and its textures alive, so it is dropped before
  // the returned textures are counted.
  preview.reset();
  EXPECT_EQ(added, 2) << "one texture per drawn layer";
  EXPECT_EQ(removed, added) << "all returned with the previews";
  window_->setVisible(true);
  frameOfWindow();
  auto again = window_->preview(swapchain);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content(), 0);
  EXPECT_EQ(again->scale(), 0.5f);
  EXPECT_EQ(again->postParams().doAbs, 1u);
  EXPECT_EQ(again->postParams().scale, 1.0f);
  EXPECT_FALSE(again->isVisible());
}

// Checks that frames survive swapchains disappearing at any moment between or during them, and
// that no preview is left over afterwards.
TEST_F(GraphicsWindowTest, SwapchainsDestroyedOnAnotherThreadWhileFramesRun) {
  std::vector<std::shared_ptr<XrSwapchainData>> swapchains;
  for (int i = 0; i < 6; ++i) {
    swapchains.push_back(makeSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 1));
  }
  frameOfWindow();
  for (const auto& preview : window_->previews()) {
    // Visible previews are drawn each frame, so the frames really use the swapchains that the
    // other thread is destroying.
    preview->setVisible(true);
  }
  std::vector<XrSwapchain> handles;
  for (const auto& swapchain : swapchains) {
    handles.push_back(swapchain->getHandle());
  }
  // With the test's references gone, destroying a handle can end the record itself. The handles
  // were copied out first because the thread needs them.
  swapchains.clear();
  std::thread destroyer([&] {
    for (XrSwapchain handle : handles) {
      SwapchainHandles::destroyHandle(handle);
      // Yielding spreads the destructions over the running frames instead of finishing them in one
      // burst.
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) {
    frameOfWindow();
  }
  // Joining before the last frame guarantees that this frame sees all six swapchains destroyed.
  destroyer.join();
  frameOfWindow();
  EXPECT_TRUE(window_->previews().empty());
}

// A passthrough graphics side that shows, for each eye that has "received"
// a frame, a swapchain of the test's own in place.
class ShownPassthroughImpl : public XrPassthroughQVDataImpl {
 public:
  explicit ShownPassthroughImpl(const std::shared_ptr<XrPassthroughQVData>& record) : XrPassthroughQVDataImpl(record) {
    // The stream counts as connected from the start, so a test needs no streaming server to have
    // its images shown.
    initialized_ = true;
  }
  void show(std::uint8_t eye, const std::shared_ptr<XrSwapchainData>& swapchain) {
    shown_[eye] = swapchain;
    // Both arrays change together: passing null withdraws the image and also marks the eye as
    // having received nothing.
    received_[eye] = swapchain != nullptr;
  }
  // Whether the stream counts as connected (its resources made).
  void setInitialized(bool initialized) { initialized_ = initialized; }
  kavren::TextureConfig createKavrenTextureConfig() override { return {}; }
  // No depth swapchain is made on the graphics side; a depth image comes only from
  // ShownPassthrough::depth.
  XrResult intializeDepthSwapchain() override { return XR_ERROR_FEATURE_UNSUPPORTED; }

 protected:
  std::shared_ptr<XrSwapchainData> inPlaceColorSwapchain(std::uint8_t eye) override { return shown_[eye]; }
  // Images are shown in place through inPlaceColorSwapchain(), so the copy path reports that it
  // copied nothing.
  bool copyColorBufferToSwapchainImage(XrSwapchainData&, std::uint8_t, std::uint32_t) override { return false; }
  void copyDepthBufferToSwapchainImage(XrSwapchainData&, std::uint32_t) override {}
  XrResult initializeGfxResources() override { return XR_SUCCESS; }
  void cleanupGfxResources() override {}

 private:
  // Indexed by eye, 0 or 1; null until show() sets it.
  std::shared_ptr<XrSwapchainData> shown_[2];
};

// A passthrough whose stream needs no server and whose depth swapchain is the
// test's; without one, the record's own answer (the Vulkan passthrough's: none).
class ShownPassthrough : public XrPassthroughQVData {
 public:
  ShownPassthrough() : XrPassthroughQVData(XR_NULL_HANDLE) {}
  XrResult setConnected(bool) override { return XR_SUCCESS; }
  std::shared_ptr<XrSwapchainData> getDepthSwapchain() override {
    return depth ? depth : XrPassthroughQVData::getDepthSwapchain();
  }
  std::shared_ptr<XrSwapchainData> depth;
};

// Hands out one fixed passthrough for every session, or null while none is set, and leaves the
// rest of the service as it is.
class ShownPassthroughService : public PassthroughService {
 public:
  std::shared_ptr<XrPassthroughQVData> getPassthrough(const std::shared_ptr<XrSessionData>&) const override {
    return passthrough;
  }
  std::shared_ptr<XrPassthroughQVData> passthrough;
};

class GraphicsWindowPassthroughTest : public GraphicsWindowTest {
 protected:
  void SetUp() override {
    GraphicsWindowTest::SetUp();
    // The service manager is shared by the whole process, so the previous service is kept and put
    // back in TearDown(). Otherwise later tests would run against this one.
    original_ = ServiceManager::getInstance().getService<PassthroughService>();
    service_ = std::make_shared<ShownPassthroughService>();
    ServiceManager::getInstance().setService<PassthroughService>(service_);
    passthrough_ = std::make_shared<ShownPassthrough>();
    ASSERT_EQ(passthrough_->create(session_, nullptr), XR_SUCCESS);
    auto impl = std::make_unique<ShownPassthroughImpl>(passthrough_);
    // Matches the default size of makeSwapchain(), which is why the depth row reads "Ext (8, 4)".
    impl->setSize(8, 4);
    // The raw pointer is taken before the move, after which the passthrough owns the object. It
    // stays valid as long as that passthrough keeps this implementation.
    impl_ = impl.get();
    passthrough_->setGraphicsImpl(std::move(impl));
    ASSERT_TRUE(ObjectRegistry::getInstance()->registerHandle(record()));
    // Set last, so the service hands out the passthrough only when it is created, has its graphics
    // side and is registered.
    service_->passthrough = passthrough_;
  }
  void TearDown() override {
    ObjectRegistry::getInstance()->deregisterHandle(record());
    ServiceManager::getInstance().setService<PassthroughService>(original_);
    GraphicsWindowTest::TearDown();
  }

  // The passthrough as its base type, so that registering and deregistering use the same static
  // type.
  std::shared_ptr<XrPassthroughQVData> record() const { return passthrough_; }

  std::shared_ptr<PassthroughService> original_;
  // Outlives the session, whose destruction it observes.
  std::shared_ptr<ShownPassthroughService> service_;
  std::shared_ptr<ShownPassthrough> passthrough_;
  ShownPassthroughImpl* impl_ = nullptr;
};

// Builds the title a preview is expected to carry, the handle as a decimal number, so a row can be
// matched to its swapchain.
std::string titleOf(const std::shared_ptr<XrSwapchainData>& swapchain) {
  return "XrSwapchainData#" + std::to_string(reinterpret_cast<std::uintptr_t>(swapchain->getHandle()));
}

// A quad, then a passthrough layer (index 1): the layer's views show its
// passthrough's images, or say that there is none; an enabled environment-depth
// provider adds the depth image of its stream.
TEST_F(GraphicsWindowPassthroughTest, PassthroughLayerShowsItsViewsAndTheEnvironmentDepth) {
  // Each eye gets its own swapchain, so the titles show which eye's image is present.
  auto left = makeSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 1);
  auto right = makeSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 1);
  passthrough_->depth = makeSwapchain(VK_FORMAT_D32_SFLOAT, 1);
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = passthrough_->getHandle();
  layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
  XrPassthroughLayerQV layerHandle = XR_NULL_HANDLE;
  ASSERT_EQ(service_->createLayer(session_, &layerInfo, &layerHandle), XR_SUCCESS);
  XrEnvironmentDepthProviderVEXA provider = XR_NULL_HANDLE;
  ASSERT_EQ(service_->createEnvironmentDepth(session_, &provider), XR_SUCCESS);
  auto depth = service_->getEnvironmentDepth(session_);
  ASSERT_TRUE(depth);

  // The quad shows the left swapchain as well, which is why the checks below only look at the text
  // from "Layer 1: " onwards.
  XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
  quad.subImage = {left->getHandle(), {{0, 0}, {8, 4}}, 0};
  XrCompositionLayerPassthroughQV passthroughLayer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
  passthroughLayer.layerHandle = layerHandle;
  const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad),
                                                  reinterpret_cast<const XrCompositionLayerBaseHeader*>(&passthroughLayer)};
  XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
  info.layerCount = 2;
  info.layers = layers;
  const auto oneFrame = [&] { return frameOfLayerDetails(info); };
  // The passthrough layer's rows begin after its node; the depth's after its label.
  const auto after = [](const std::string& text, const std::string& from) {
    const std::size_t at = text.find(from);
    // A missing marker gives an empty string, so callers can test for absence with empty() instead
    // of handling npos.
    return at == std::string::npos ? std::string() : text.substr(at);
  };
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  struct Case {
    const char* name;
    bool frames;       // both eyes show a frame
    bool depthRunning;  // the provider is started
  };
  // The order matters: depth is off for the first two cases and on for the last two, while the
  // frames come and go on their own. Together they cover all four combinations with a single
  // switch of the provider.
  const Case cases[] = {
      {"no frame yet, no depth", false, false},
      {"both eyes, no depth", true, false},
      {"both eyes and depth", true, true},
      {"no frame yet, depth", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl_->show(0, c.frames ? left : nullptr);
    impl_->show(1, c.frames ? right : nullptr);
    // The provider keeps its state from one case to the next, so it is switched only where the
    // case differs.
    if (depth->isEnabled() != c.depthRunning) {
      ASSERT_EQ(depth->setEnabled(c.depthRunning), XR_SUCCESS);
    }
    oneFrame();  // the previews are made
    const std::string text = after(oneFrame(), "Layer 1: ");
    ASSERT_FALSE(text.empty()) << oneFrame();
    EXPECT_NE(text.find("ViewCount 2"), std::string::npos) << text;
    // The message appears once per view, so two eyes without a frame give two.
    EXPECT_EQ(count(text, "Passthrough swapchain not found"), c.frames ? 0 : 2) << text;
    EXPECT_EQ(text.find(titleOf(left)) != std::string::npos, c.frames) << text;
    EXPECT_EQ(text.find(titleOf(right)) != std::string::npos, c.frames) << text;
    // The number in the label is the layer's index in the frame, here 1 because the quad comes
    // first.
    const std::string depthRows = after(text, "EnvironmentDepth1");
    EXPECT_EQ(!depthRows.empty(), c.depthRunning) << text;
    if (c.depthRunning) {
      EXPECT_NE(depthRows.find(titleOf(passthrough_->depth)), std::string::npos) << depthRows;
      EXPECT_NE(depthRows.find("Off (0, 0) Ext (8, 4)"), std::string::npos) << depthRows;
      EXPECT_NE(depthRows.find("ImageArrayIndex 0"), std::string::npos) << depthRows;
    }
    EXPECT_EQ(text.find("Swapchain not available"), std::string::npos) << text;
  }
}

// Environment depth started while the stream has no depth swapchain to show
// (the Vulkan passthrough never makes one, and a stream that is down has
// none): frame after frame the depth row says it is not available, and the
// log says so at most once.
TEST_F(GraphicsWindowPassthroughTest, DepthWithoutASwapchainShowsNotAvailableAndLogsAtMostOnce) {
  // The depth member of the passthrough stays null in this test, so the base class decides what
  // the depth swapchain is.
  auto left = makeSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 1);
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = passthrough_->getHandle();
  layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
  XrPassthroughLayerQV layerHandle = XR_NULL_HANDLE;
  ASSERT_EQ(service_->createLayer(session_, &layerInfo, &layerHandle), XR_SUCCESS);
  XrEnvironmentDepthProviderVEXA provider = XR_NULL_HANDLE;
  ASSERT_EQ(service_->createEnvironmentDepth(session_, &provider), XR_SUCCESS);
  auto depth = service_->getEnvironmentDepth(session_);
  ASSERT_TRUE(depth);
  ASSERT_EQ(depth->setEnabled(true), XR_SUCCESS);
  XrCompositionLayerPassthroughQV passthroughLayer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
  passthroughLayer.layerHandle = layerHandle;
  // The passthrough layer is alone in the frame and so has index 0, hence the label
  // "EnvironmentDepth0" below.
  const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&passthroughLayer)};
  XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
  info.layerCount = 1;
  info.layers = layers;

  struct Case {
    const char* name;
    bool streamUp;  // the stream's resources exist
  };
  const Case cases[] = {{"stream up, no depth swapchain", true}, {"stream down", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl_->setInitialized(c.streamUp);
    impl_->show(0, c.streamUp ? left : nullptr);
    impl_->show(1, c.streamUp ? left : nullptr);
    // Messages from the setup and from the previous case must not count towards this case's
    // limits.
    logs_.clear();
    // Several frames are needed to tell a message logged once from one logged each frame.
    for (int i = 0; i < 6; ++i) {
      const std::string text = frameOfLayerDetails(info);
      // If the label is missing, find() gives npos, and substr() would throw for a start past the
      // end. The minimum turns this into an empty string, so the next check fails with the text
      // printed.
      const std::string depthRows = text.substr(std::min(text.find("EnvironmentDepth0"), text.size()));
      EXPECT_NE(depthRows.find("Environment depth not available"), std::string::npos) << text;
      EXPECT_EQ(text.find("Swapchain not available"), std::string::npos) << text;
    }
    EXPECT_EQ(logs_.countPrefix("[GraphicsDetailsWindow::populateSwapchainThumbnail]"), 0);
    EXPECT_EQ(logs_.countPrefix("Met Expectation: checkStatus()"), 0);
    // An upper bound and not an exact count, so it holds whether the message appears in this case
    // or was already spent in the one before.
    EXPECT_LE(logs_.countPrefix("[GraphicsDetailsWindow::render] the environment depth"), 1);
  }
}

}  // namespace
}  // namespace tessaly::test
