// The frame loop of a Vulkan session never waits for the queue to drain: the
// application's rendering of a frame may still be queued, or the runtime's
// composition of the previous frame still running, while the next frame's
// calls return. Checked with the queue held busy by earlier work (a gate only
// the test opens): every call of a whole frame returns, and once the gate
// opens the queued work runs in order and the frame shows what was rendered.
// With the desktop window open too: its frame is drawn behind the
// application's on the same queue, and xrEndFrame returns while the
// application's frame is still held on the GPU.

#include "windowed_vulkan_app.h"

#include "compositor/sim_compositor_vulkan.h"
#include "queue_gate.h"

namespace tessaly::test {
namespace {

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};

class FrameOverlap : public WindowedVulkanAppTest {
 protected:
  bool batchMode() const override { return true; }
  void SetUp() override {
    WindowedVulkanAppTest::SetUp();
    startSession();
    const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
    width_ = size.width;
    height_ = size.height;
    local_ = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  }

  // A projection layer showing `swapchain` in both eyes with the eyes' own fields of view.
  XrCompositionLayerProjection projection(XrSwapchain swapchain, XrTime displayTime) {
    XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
    locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    locateInfo.displayTime = displayTime;
    locateInfo.space = local_;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    std::array<XrView, 2> located{{{XR_TYPE_VIEW}, {XR_TYPE_VIEW}}};
    std::uint32_t count = 0;
    EXPECT_EQ(command<PFN_xrLocateViews>("xrLocateViews")(session_, &locateInfo, &viewState, 2, &count,
                                                          located.data()),
              XR_SUCCESS);
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      views_[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
      views_[eye].pose.orientation.w = 1.0f;
      views_[eye].fov = located[eye].fov;
      views_[eye].subImage = subImage(swapchain, width_, height_);
    }
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = local_;
    layer.viewCount = 2;
    layer.views = views_.data();
    return layer;
  }

  // One frame as an application renders it: acquire, clear the image, release,
  // end the frame with the image as a projection layer. `beforeRender`, when
  // given, runs right before the clear is submitted; `afterEnd` right after
  // xrEndFrame returned.
  void renderedFrame(XrSwapchain swapchain, const std::vector<XrSwapchainImageVulkan2KHR>& images,
                     VkClearColorValue color, const std::function<void()>& beforeRender = {},
                     const std::function<void()>& afterEnd = {}) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    ASSERT_EQ(command<PFN_xrWaitFrame>("xrWaitFrame")(session_, nullptr, &state), XR_SUCCESS);
    ASSERT_EQ(command<PFN_xrBeginFrame>("xrBeginFrame")(session_, nullptr), XR_SUCCESS);
    std::uint32_t index = 0;
    ASSERT_EQ(command<PFN_xrAcquireSwapchainImage>("xrAcquireSwapchainImage")(swapchain, nullptr, &index),
              XR_SUCCESS);
    XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    waitInfo.timeout = XR_INFINITE_DURATION;
    ASSERT_EQ(command<PFN_xrWaitSwapchainImage>("xrWaitSwapchainImage")(swapchain, &waitInfo), XR_SUCCESS);
    submitClear(images[index].image, color, beforeRender);
    ASSERT_EQ(command<PFN_xrReleaseSwapchainImage>("xrReleaseSwapchainImage")(swapchain, nullptr), XR_SUCCESS);
    const XrCompositionLayerProjection layer = projection(swapchain, state.predictedDisplayTime);
    const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)};
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = state.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    endInfo.layerCount = 1;
    endInfo.layers = layers;
    ASSERT_EQ(command<PFN_xrEndFrame>("xrEndFrame")(session_, &endInfo), XR_SUCCESS);
    if (afterEnd) {
      afterEnd();
    }
  }

  std::vector<XrSwapchainImageVulkan2KHR> imagesOf(XrSwapchain swapchain) {
    auto enumerate = command<PFN_xrEnumerateSwapchainImages>("xrEnumerateSwapchainImages");
    std::uint32_t count = 0;
    EXPECT_EQ(enumerate(swapchain, 0, &count, nullptr), XR_SUCCESS);
    std::vector<XrSwapchainImageVulkan2KHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
    EXPECT_EQ(enumerate(swapchain, count, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
              XR_SUCCESS);
    return images;
  }

  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  XrSpace local_ = XR_NULL_HANDLE;
  std::array<XrCompositionLayerProjectionView, 2> views_{};
};

TEST_F(FrameOverlap, AWholeFrameReturnsWhileEarlierWorkHoldsTheQueue) {
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, width_, height_);
  const std::vector<XrSwapchainImageVulkan2KHR> images = imagesOf(swapchain);
  // Frames before the gate: the compositor's targets and every image's first
  // transition exist, and the eyes show red.
  for (int i = 0; i < 4; ++i) {
    renderedFrame(swapchain, images, {{1.0f, 0.0f, 0.0f, 1.0f}});
  }
  ASSERT_PRED2(sameColour, readEye(0).atFraction(0.5, 0.5), kRed);

  QueueGate gate(vulkan_.device, vulkan_.queue, vulkan_.queueFamily);
  ASSERT_TRUE(gate.holding());
  // Two frames: the second acquires while the first frame's clear and
  // composition are still queued behind the gate.
  const bool returned = returnsWhileHeld(gate, [&] {
    renderedFrame(swapchain, images, {{1.0f, 0.0f, 0.0f, 1.0f}});
    renderedFrame(swapchain, images, {{0.0f, 1.0f, 0.0f, 1.0f}});
  });
  EXPECT_TRUE(returned) << "a call of the frame loop waited for the queue to drain";
  gate.release();

  // Once the queue runs, the work ran in submission order: the acquire's
  // transition before the application's clear, the clear before the composition.
  const Pixels eye = readEye(0);
  EXPECT_PRED2(sameColour, eye.atFraction(0.5, 0.5), kGreen);
  EXPECT_PRED2(sameColour, eye.atFraction(0.1, 0.9), kGreen);
}

}  // namespace
}  // namespace tessaly::test

namespace tessaly::test {
namespace {

using HeldFrames = InEitherMode<FrameOverlap>;

// Each frame's rendering waits on the GPU behind an event that only another
// thread sets, and only after a while: xrEndFrame returns before it is set,
// in batch mode and with the desktop window open. Once the gates open, the
// frames run in order.
TEST_P(HeldFrames, EndFrameReturnsWhileTheApplicationsFrameIsHeldOnTheGpu) {
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, width_, height_);
  const std::vector<XrSwapchainImageVulkan2KHR> images = imagesOf(swapchain);
  // Frames before the gates: the compositor's targets, every image's first
  // transition, the window's swapchain and fonts exist.
  for (int i = 0; i < 4; ++i) {
    renderedFrame(swapchain, images, {{1.0f, 0.0f, 0.0f, 1.0f}});
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "held frame " << i);
    std::unique_ptr<QueueGate> gate;
    bool heldAtReturn = false;
    renderedFrame(
        swapchain, images, {{0.0f, 1.0f, 0.0f, 1.0f}},
        [&] {
          gate = std::make_unique<QueueGate>(vulkan_.device, vulkan_.queue, vulkan_.queueFamily);
          gate->releaseAfter(std::chrono::seconds(3));
        },
        [&] { heldAtReturn = gate && gate->holding() && !gate->released(); });
    ASSERT_TRUE(gate && gate->holding());
    EXPECT_TRUE(heldAtReturn) << "xrEndFrame waited until the application's frame ran on the GPU";
    gate.reset();  // let go now, from this thread
  }
  ASSERT_EQ(::vkQueueWaitIdle(vulkan_.queue), VK_SUCCESS);
  const Pixels eye = readEye(0);
  EXPECT_PRED2(sameColour, eye.atFraction(0.5, 0.5), kGreen);
}

INSTANTIATE_TEST_SUITE_P(BatchAndWindow, HeldFrames, batchAndWindow(), modeName);

}  // namespace
}  // namespace tessaly::test
