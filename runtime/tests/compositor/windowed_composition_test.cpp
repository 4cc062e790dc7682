// The Vulkan path with the desktop window open, in process, on an X server of
// the test's own: what the window keeps of the composited eye images over
// many frames, frame capture while the window samples those images, and the
// teardown of swapchains and sessions while the application keeps its queue
// busy on another thread. The validation layer watches the application's
// device throughout; its errors fail the test.

#include "windowed_vulkan_app.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "compositor/sim_compositor_vulkan.h"
#include "input_device/sim_headset.h"
#include "sim_instance_data.h"
#include "session_capture/sim_session_capture_service.h"
#include "sim_service_manager.h"
#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const XrCompositionLayerBaseHeader* base(const void* layer) {
  return reinterpret_cast<const XrCompositionLayerBaseHeader*>(layer);
}

// The windowed fixture with a projection layer of the eyes' own fields of view.
class WindowedVulkanApp : public WindowedVulkanAppTest {
 protected:
  // A projection layer whose two views show `swapchain` with the eyes' own fields of view.
  XrCompositionLayerProjection projection(XrSwapchain swapchain, std::int32_t width, std::int32_t height) {
    if (local_ == XR_NULL_HANDLE) {
      local_ = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    }
    auto headset = record(xrInstance_)->getHeadset();
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      views_[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
      views_[eye].pose.orientation.w = 1.0f;
      views_[eye].fov = headset->currentState().fov[eye];
      views_[eye].subImage = subImage(swapchain, width, height);
    }
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = local_;
    layer.viewCount = 2;
    layer.views = views_.data();
    return layer;
  }

  XrSpace local_ = XR_NULL_HANDLE;
  std::array<XrCompositionLayerProjectionView, 2> views_{};
};

using WindowedComposition = WindowedVulkanApp;

// Views smaller than eye images that once grew: every frame draws at a size
// that differs from the images' own, yet nothing else changes, so the
// textures the window samples the eye images through are neither made anew
// nor left behind frame after frame.
TEST_F(WindowedComposition, SmallerViewsThanTheGrownEyeImagesKeepTheWindowsTexturesSteady) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrExtent2Di recommended = compositor()->refCompLayerSizeOf(0);
  const XrSwapchain large = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, recommended.width + 32, recommended.height + 32);
  const XrSwapchain small = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(large, solid(recommended.width + 32, recommended.height + 32, {255, 0, 0, 255}));
  fillColor(small, solid(64, 64, {0, 255, 0, 255}));

  XrCompositionLayerProjection grown = projection(large, recommended.width + 32, recommended.height + 32);
  ASSERT_EQ(frame({base(&grown)}), XR_SUCCESS);
  ASSERT_EQ(compositor()->refCompLayerSizeOf(0).width, recommended.width + 32) << "the eye images grew";

  XrCompositionLayerProjection smaller = projection(small, 64, 64);
  int steady = -1;
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(frame({base(&smaller)}), XR_SUCCESS) << "frame " << i;
    if (i == 4) {
      steady = ImGui_ImplVulkan_UserTextureCount();
    }
  }
  EXPECT_EQ(ImGui_ImplVulkan_UserTextureCount(), steady) << "sets in use of the window's descriptor pool";
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    EXPECT_NE(compositor()->gfxGetImguiRefCompTexture(eye), VK_NULL_HANDLE) << "eye " << eye << " is shown";
  }
}

// Frames captured while the window shows the eye images: the capture's copy
// starts from the layout the window's hand-over left the image in.
TEST_F(WindowedComposition, FramesCapturedWithTheWindowOpenLeaveTheValidationLayerSilent) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(swapchain, solid(64, 64, {0, 0, 255, 255}));
  XrCompositionLayerProjection layer = projection(swapchain, 64, 64);
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);

  auto capturer = SessionCaptureService::instance().getCapturer(ObjectRegistry::getInstance()->getPtr(session_));
  ASSERT_NE(capturer, nullptr);
  const TempHome files("tessaly_windowed_capture");
  ASSERT_FALSE(files.path().empty());
  capturer->setRecordPath((files.path() / "frames.ktq").string());
  ASSERT_TRUE(capturer->setPendingState(ISessionCapturer::State::RECORD));
  pollAll(xrInstance_);
  ASSERT_EQ(capturer->getState(), ISessionCapturer::State::RECORD);
  logs_.clear();
  capturer->captureNextFrames(3);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  }
  EXPECT_EQ(logs_.countPrefix("timeDomainShift="), 3) << "three frames captured";
  capturer->setPendingState(ISessionCapturer::State::IDLE);
  pollAll(xrInstance_);
}

// ---- teardown beside the application's own queue work ------------------------

struct TeardownCase {
  const char* name;
  bool batch;
};

std::ostream& operator<<(std::ostream& out, const TeardownCase& c) { return out << c.name; }

class TeardownBesideTheApplicationsQueue : public WindowedVulkanApp,
                                           public ::testing::WithParamInterface<TeardownCase> {
 protected:
  bool batchMode() const override { return GetParam().batch; }
};

// The application renders on another thread while it destroys its swapchains
// and the session: the runtime waits for its own work on the GPU, and never
// uses the application's queue from those calls, which Vulkan would see as a
// second thread on the queue at once.
TEST_P(TeardownBesideTheApplicationsQueue, LeavesTheQueueToTheApplication) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrSwapchain first = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 256, 256);
  const XrSwapchain second = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(first, solid(256, 256, {255, 0, 0, 255}));
  fillColor(second, solid(64, 64, {0, 255, 0, 255}));
  XrCompositionLayerProjection layer = projection(first, 256, 256);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  }

  // The application's own image, cleared over and over on its queue.
  const VkDevice device = vulkan_.device;
  VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  imageInfo.imageType = VK_IMAGE_TYPE_2D;
  imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
  imageInfo.extent = {1024, 1024, 1};
  imageInfo.mipLevels = imageInfo.arrayLayers = 1;
  imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
  imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
  imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VkImage image = VK_NULL_HANDLE;
  ASSERT_EQ(::vkCreateImage(device, &imageInfo, nullptr, &image), VK_SUCCESS);
  VkMemoryRequirements requirements{};
  ::vkGetImageMemoryRequirements(device, image, &requirements);
  VkMemoryAllocateInfo allocInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocInfo.allocationSize = requirements.size;
  allocInfo.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(requirements.memoryTypeBits));
  VkDeviceMemory memory = VK_NULL_HANDLE;
  ASSERT_EQ(::vkAllocateMemory(device, &allocInfo, nullptr, &memory), VK_SUCCESS);
  ::vkBindImageMemory(device, image, memory, 0);
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.queueFamilyIndex = vulkan_.queueFamily;
  VkCommandPool pool = VK_NULL_HANDLE;
  ASSERT_EQ(::vkCreateCommandPool(device, &poolInfo, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  commandInfo.commandPool = pool;
  commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  commandInfo.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  ASSERT_EQ(::vkAllocateCommandBuffers(device, &commandInfo, &commands), VK_SUCCESS);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  ::vkBeginCommandBuffer(commands, &beginInfo);
  VkImageMemoryBarrier toTransfer{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  toTransfer.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  toTransfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  toTransfer.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  toTransfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  toTransfer.srcQueueFamilyIndex = toTransfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  toTransfer.image = image;
  toTransfer.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  ::vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &toTransfer);
  // Each clear after the one before it (and after the last submission's).
  VkImageMemoryBarrier afterClear = toTransfer;
  afterClear.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  afterClear.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  for (int pass = 0; pass < 40; ++pass) {
    const VkClearColorValue color{{pass / 40.0f, 0.5f, 0.25f, 1.0f}};
    ::vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1,
                           &toTransfer.subresourceRange);
    ::vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &afterClear);
  }
  ::vkEndCommandBuffer(commands);

  std::atomic<bool> stop{false};
  std::atomic<int> submissions{0};
  std::thread renderer([&] {
    while (!stop.load()) {
      VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &commands;
      ::vkQueueSubmit(vulkan_.queue, 1, &submit, VK_NULL_HANDLE);
      ::vkQueueWaitIdle(vulkan_.queue);
      submissions.fetch_add(1);
    }
  });
  while (submissions.load() < 2) {
    std::this_thread::sleep_for(1ms);
  }

  auto destroySwapchain = command<PFN_xrDestroySwapchain>("xrDestroySwapchain");
  EXPECT_EQ(destroySwapchain(first), XR_SUCCESS);
  EXPECT_EQ(destroySwapchain(second), XR_SUCCESS);
  swapchains_.clear();
  EXPECT_EQ(command<PFN_xrDestroySession>("xrDestroySession")(session_), XR_SUCCESS);
  session_ = XR_NULL_HANDLE;

  stop.store(true);
  renderer.join();
  ::vkDeviceWaitIdle(device);
  ::vkDestroyCommandPool(device, pool, nullptr);
  ::vkDestroyImage(device, image, nullptr);
  ::vkFreeMemory(device, memory, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, TeardownBesideTheApplicationsQueue,
                         ::testing::Values(TeardownCase{"batch mode", true}, TeardownCase{"window open", false}),
                         [](const auto& info) { return info.index == 0 ? std::string("Batch") : std::string("Window"); });

}  // namespace
}  // namespace tessaly::test
