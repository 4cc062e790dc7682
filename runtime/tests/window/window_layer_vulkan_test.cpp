// The desktop window's Vulkan layer in process, on an X server of the test's
// own, with the validation layer watching the application's device, on which
// the window draws: the window's swapchain rebuilt, after a frame that was
// skipped with its image acquired, at an xrPollEvent while the application
// renders on its queue from another thread (no call but the frame and image
// calls may use that queue), and the session ended straight after a frame,
// as an application does that does not wait for its device first.

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../compositor/busy_queue.h"
#include "../compositor/windowed_vulkan_app.h"
#include "input_device/sim_headset.h"
#include "platform/sim_window_subsystem_linux.h"
#include "rendering/sim_api_layer_debug_window_vulkan.h"
#include "sim_api_stack.h"
#include "sim_instance_data.h"

namespace tessaly::test {
namespace {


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
  auto windowLayer = std::dynamic_pointer_cast<XrApiLayerDebugWindowVulkan>(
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
  // The next window frame drawn (one whose predecessor has been presented)
  // acquires and is skipped for the rebuild; frames until then draw nothing.
  const std::string rebuildAsked = "[XrApiLayerDebugWindowVulkan] Recreating swapchain! res = 0, windowResized_ = 1";
  for (int i = 0; i < 50 && logs_.countPrefix(rebuildAsked) == 0; ++i) {
    ASSERT_EQ(frame({layer}), XR_SUCCESS);
  }
  EXPECT_EQ(logs_.countPrefix(rebuildAsked), 1);
  {
    BusyQueue application(vulkan_, 16);
    pollAll(xrInstance_);
  }
  EXPECT_EQ(logs_.countPrefix("[XrApiLayerDebugWindowVulkan] Swapchain created: "), 1) << "rebuilt at the poll";
  // The window frames skipped for the rebuild are routine: each is logged,
  // at the verbose level only.
  const std::string skipped = "gfxPrepareFrame returns false, skipping this frame!";
  EXPECT_GE(logs_.count(skipped), 1);
  const std::vector<std::string> loud = logs_.infoAndAbove();
  EXPECT_EQ(std::count(loud.begin(), loud.end(), skipped), 0) << "a skipped window frame logged at info level";
  for (int i = 0; i < 3; ++i) {
    frameAndPoll(layer);
  }
  // Every window frame drawn was presented at the next xrBeginFrame, the one
  // before the rebuild too: none was dropped with the old swapchain.
  EXPECT_EQ(windowLayer->droppedFrames(), 0u);
  EXPECT_GE(windowLayer->presentedFrames() + 1, windowLayer->drawnFrames());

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
  // The last frame, drawn and never presented (no xrBeginFrame followed, and
  // the application's queue is not the runtime's outside the frame calls),
  // went with the window's swapchain, after its fence; the window is hidden.
  EXPECT_LE(windowLayer->droppedFrames(), 1u);
  EXPECT_EQ(windowLayer->presentedFrames() + windowLayer->droppedFrames(), windowLayer->drawnFrames());
  const auto hidden = windowById(x_.display(), window->id);
  EXPECT_FALSE(hidden && hidden->viewable) << "the window still shows an older frame after the session's end";
  // The counts are told once, as the window goes.
  const std::string told = "Desktop window: " + std::to_string(windowLayer->drawnFrames()) + " of " +
                           std::to_string(windowLayer->endedFrames()) + " ended frames drawn, " +
                           std::to_string(windowLayer->presentedFrames()) + " presented, " +
                           std::to_string(windowLayer->droppedFrames()) + " dropped";
  EXPECT_EQ(logs_.count(told), 1) << told;
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaly::test
