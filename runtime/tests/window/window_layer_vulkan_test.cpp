// The desktop window's Vulkan layer in process, on an X server of the test's
// own, with the validation layer watching the application's device, on which
// the window draws: the window's swapchain rebuilt, after a frame that was
// skipped with its image acquired, at an xrPollEvent while the application
// renders on its queue from another thread (no call but the frame and image
// calls may use that queue), and the session ended straight after a frame,
// as an application does that does not wait for its device first.

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "../compositor/windowed_vulkan_app.h"
#include "input_device/sim_headset.h"
#include "platform/sim_window_subsystem_linux.h"
#include "rendering/sim_api_layer_debug_window_base.h"
#include "sim_api_stack.h"
#include "sim_instance_data.h"

namespace tessaly::test {
namespace {

using namespace std::chrono_literals;

class WindowLayerVulkan : public WindowedVulkanAppTest {
 protected:
  // One frame of `layer`, then the events it raised.
  std::vector<std::string> frameAndPoll(const XrCompositionLayerBaseHeader* layer) {
    EXPECT_EQ(frame({layer}), XR_SUCCESS);
    return pollAll(xrInstance_);
  }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The application's own work: an image of its own cleared over and over on
// its queue by a thread of its own, each batch of clears submitted and waited
// for, from construction until destruction; the thread spends nearly all its
// time inside the queue's calls.
class BusyQueue {
 public:
  explicit BusyQueue(const VulkanXrDevice& vulkan) : vulkan_(vulkan) {
    const VkDevice device = vulkan_.device;
    VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {1024, 1024, 1};
    imageInfo.mipLevels = imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    EXPECT_EQ(::vkCreateImage(device, &imageInfo, nullptr, &image_), VK_SUCCESS);
    VkMemoryRequirements requirements{};
    ::vkGetImageMemoryRequirements(device, image_, &requirements);
    VkMemoryAllocateInfo allocInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocInfo.allocationSize = requirements.size;
    allocInfo.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(requirements.memoryTypeBits));
    EXPECT_EQ(::vkAllocateMemory(device, &allocInfo, nullptr, &memory_), VK_SUCCESS);
    ::vkBindImageMemory(device, image_, memory_, 0);
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.queueFamilyIndex = vulkan_.queueFamily;
    EXPECT_EQ(::vkCreateCommandPool(device, &poolInfo, nullptr, &pool_), VK_SUCCESS);
    VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    commandInfo.commandPool = pool_;
    commandInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    commandInfo.commandBufferCount = 1;
    EXPECT_EQ(::vkAllocateCommandBuffers(device, &commandInfo, &commands_), VK_SUCCESS);
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ::vkBeginCommandBuffer(commands_, &beginInfo);
    VkImageMemoryBarrier toTransfer{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    toTransfer.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toTransfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toTransfer.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    toTransfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toTransfer.srcQueueFamilyIndex = toTransfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toTransfer.image = image_;
    toTransfer.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ::vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &toTransfer);
    for (int pass = 0; pass < 16; ++pass) {
      const VkClearColorValue colour{{pass / 16.0f, 0.5f, 0.25f, 1.0f}};
      ::vkCmdClearColorImage(commands_, image_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                             &toTransfer.subresourceRange);
      toTransfer.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      ::vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &toTransfer);
    }
    ::vkEndCommandBuffer(commands_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commands_;
        ::vkQueueSubmit(vulkan_.queue, 1, &submit, VK_NULL_HANDLE);
        ::vkQueueWaitIdle(vulkan_.queue);
        submissions_.fetch_add(1);
      }
    });
    while (submissions_.load() < 2) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~BusyQueue() {
    stop_.store(true);
    thread_.join();
    ::vkDestroyCommandPool(vulkan_.device, pool_, nullptr);
    ::vkDestroyImage(vulkan_.device, image_, nullptr);
    ::vkFreeMemory(vulkan_.device, memory_, nullptr);
  }

 private:
  const VulkanXrDevice& vulkan_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  std::atomic<bool> stop_{false};
  std::atomic<int> submissions_{0};
  std::thread thread_;
};

TEST_F(WindowLayerVulkan, RebuildAtAPollBesideTheApplicationsQueueThenAnEndRightAfterAFrame) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(swapchain, solid(64, 64, {255, 0, 0, 255}));
  XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  std::array<XrCompositionLayerProjectionView, 2> views{};
  auto headset = record(xrInstance_)->getHeadset();
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    views[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
    views[eye].pose.orientation.w = 1.0f;
    views[eye].fov = headset->currentState().fov[eye];
    views[eye].subImage = subImage(swapchain, 64, 64);
  }
  XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  projection.space = local;
  projection.viewCount = 2;
  projection.views = views.data();
  const auto* layer = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection);
  for (int i = 0; i < 3; ++i) {
    frameAndPoll(layer);
  }
  const auto window = findWindow(x_.display(), "Tessaly");
  ASSERT_TRUE(window);

  // The window system tells of a new size while the swapchain still fits the
  // window: the next image is acquired, then the frame is skipped for the
  // rebuild that the next poll makes, while the application uses its queue.
  logs_.clear();
  auto windowLayer = std::dynamic_pointer_cast<XrApiLayerDebugWindowBase>(
      XrApiStack::getInstance()->getXrApiLayer(XrApiLayerType::DebugWindowVulkan));
  ASSERT_TRUE(windowLayer);
  auto* backEnd = dynamic_cast<WindowSubsystemLinux*>(windowLayer->windowSubsystem().get());
  ASSERT_TRUE(backEnd && backEnd->sdlWindow());
  SDL_Event resized{};
  resized.type = SDL_WINDOWEVENT;
  resized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
  resized.window.windowID = SDL_GetWindowID(backEnd->sdlWindow());
  resized.window.data1 = window->width - 10;
  resized.window.data2 = window->height - 10;
  ASSERT_EQ(SDL_PushEvent(&resized), 1) << SDL_GetError();
  frameAndPoll(layer);  // the event is handled at the poll after a drawn frame
  ASSERT_EQ(frame({layer}), XR_SUCCESS);
  EXPECT_EQ(logs_.countPrefix("[XrApiLayerDebugWindowVulkan] Recreating swapchain! res = 0, windowResized_ = 1"), 1);
  {
    BusyQueue application(vulkan_);
    pollAll(xrInstance_);
  }
  EXPECT_EQ(logs_.countPrefix("[XrApiLayerDebugWindowVulkan] Swapchain created: "), 1) << "rebuilt at the poll";
  for (int i = 0; i < 3; ++i) {
    frameAndPoll(layer);
  }

  // The rebuilt swapchain shows the view: the left eye, red, fills the
  // "Composition" window on the right of the tool windows (the greeting of
  // a new user, in the middle of the window, dims it).
  bool shown = false;
  for (int i = 0; i < 50 && !shown; ++i) {
    frameAndPoll(layer);
    const auto shot = screenshot(x_.display(), window->id);
    if (shot) {
      const Screenshot::Rgb pixel = shot->at(1450, 300);
      shown = pixel.r - pixel.g > 60 && pixel.r - pixel.b > 60;
    }
  }
  EXPECT_TRUE(shown) << "the window does not show the view";

  // The application asks to leave and ends the session as soon as it stops,
  // right after its last frame, without waiting for its device.
  ASSERT_EQ(command<PFN_xrRequestExitSession>("xrRequestExitSession")(session_), XR_SUCCESS);
  bool stopping = false;
  for (int i = 0; i < 10 && !stopping; ++i) {
    stopping = contains(frameAndPoll(layer), "XR_SESSION_STATE_STOPPING");
  }
  ASSERT_TRUE(stopping);
  EXPECT_EQ(command<PFN_xrEndSession>("xrEndSession")(session_), XR_SUCCESS);
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaly::test
