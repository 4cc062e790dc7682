#pragma once

// The desktop window's Vulkan layer in process, on an X server of the test's
// own, with the validation layer watching the application's device and the
// window's own: an application that renders an eye-sized view frame by
// frame, and what the tests look at (the window's pixels, its layer, the
// window device's messages).

#include <SDL2/SDL.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../compositor/busy_queue.h"
#include "../compositor/queue_gate.h"
#include "../compositor/windowed_vulkan_app.h"
#include "compositor/sim_compositor_vulkan.h"
#include "platform/sim_window_subsystem_linux.h"
#include "rendering/sim_api_layer_debug_window_vulkan.h"
#include "sim_api_stack.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"

namespace tessaly::test {


using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the left eye shows in the window: the "Composition" window right of
// the tool windows in the default layout (the greeting of a new user, in the
// middle of the window, dims it).
constexpr int kEyeX = 1450;
constexpr int kEyeY = 300;

inline bool reddish(const Screenshot::Rgb& p) { return p.r - p.g > 60 && p.r - p.b > 60; }
inline bool greenish(const Screenshot::Rgb& p) { return p.g - p.r > 60 && p.g - p.b > 60; }

inline bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The messages the window's own Vulkan instance reported (its messenger logs
// the validation layer's warnings and errors as "VK: ...").
inline std::vector<std::string> windowVulkanMessages(const LogCapture& logs) { return logs.startingWith("VK: "); }

class WindowLayerVulkan : public WindowedVulkanAppTest {
 protected:
  void TearDown() override {
    freeSubmittedClears();
    gates_.clear();
    WindowedVulkanAppTest::TearDown();
  }

  std::shared_ptr<XrApiLayerDebugWindowVulkan> windowLayer() const {
    return std::dynamic_pointer_cast<XrApiLayerDebugWindowVulkan>(
        XrApiStack::getInstance()->getXrApiLayer(XrApiLayerType::DebugWindowVulkan));
  }

  // The session begun and the projection made; call under ASSERT_NO_FATAL_FAILURE.
  void startProjecting() {
    startSession();
    if (HasFatalFailure()) {
      return;
    }
    makeProjection();
  }

  // The stopping `session` ended, then made ready again as the runtime makes
  // it after a stop, for xrBeginSession; call under ASSERT_NO_FATAL_FAILURE.
  void endUntilReady(XrSessionData& session) {
    ASSERT_EQ(session.getSessionState(), XR_SESSION_STATE_STOPPING);
    ASSERT_EQ(command<PFN_xrEndSession>("xrEndSession")(session_), XR_SUCCESS);
    pollAll(xrInstance_);
    session.pushSessionState(XR_SESSION_STATE_READY);
    pollAll(xrInstance_);
    ASSERT_EQ(session.getSessionState(), XR_SESSION_STATE_READY);
  }

  // An eye-sized swapchain shown by a projection layer of the eyes' own
  // fields of view.
  void makeProjection() {
    const XrExtent2Di eye = compositor()->refCompLayerSizeOf(0);
    width_ = eye.width;
    height_ = eye.height;
    swapchain_ = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, width_, height_);
    ASSERT_NE(swapchain_, XR_NULL_HANDLE);
    auto enumerate = command<PFN_xrEnumerateSwapchainImages>("xrEnumerateSwapchainImages");
    std::uint32_t count = 0;
    ASSERT_EQ(enumerate(swapchain_, 0, &count, nullptr), XR_SUCCESS);
    images_.assign(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
    ASSERT_EQ(enumerate(swapchain_, count, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(images_.data())),
              XR_SUCCESS);
    local_ = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    views_ = eyeViews(swapchain_, width_, height_);
    projection_ = {XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    projection_.space = local_;
    projection_.viewCount = 2;
    projection_.views = views_.data();
  }

  // How long each call of one frame took.
  struct FrameTimes {
    Clock::time_point waitStart, waitEnd, beginEnd, endStart, endEnd;
  };

  // One frame as an application renders it: xrWaitFrame, xrBeginFrame,
  // `work` on this thread, an image cycle whose clear to `color` is
  // submitted after `beforeSubmit`, xrEndFrame with the projection layer;
  // then the events polled, unless another thread polls them.
  FrameTimes renderedFrame(VkClearColorValue color, const std::function<void()>& work = {},
                           const std::function<void()>& beforeSubmit = {}, bool pollEvents = true,
                           XrDuration* period = nullptr) {
    FrameTimes times;
    XrFrameState state{XR_TYPE_FRAME_STATE};
    times.waitStart = Clock::now();
    EXPECT_EQ(command<PFN_xrWaitFrame>("xrWaitFrame")(session_, nullptr, &state), XR_SUCCESS);
    times.waitEnd = Clock::now();
    if (period != nullptr) {
      *period = state.predictedDisplayPeriod;
    }
    EXPECT_EQ(command<PFN_xrBeginFrame>("xrBeginFrame")(session_, nullptr), XR_SUCCESS);
    times.beginEnd = Clock::now();
    if (work) {
      work();
    }
    std::uint32_t index = 0;
    EXPECT_EQ(command<PFN_xrAcquireSwapchainImage>("xrAcquireSwapchainImage")(swapchain_, nullptr, &index),
              XR_SUCCESS);
    XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    waitInfo.timeout = XR_INFINITE_DURATION;
    EXPECT_EQ(command<PFN_xrWaitSwapchainImage>("xrWaitSwapchainImage")(swapchain_, &waitInfo), XR_SUCCESS);
    submitClear(images_[index].image, color, beforeSubmit);
    EXPECT_EQ(command<PFN_xrReleaseSwapchainImage>("xrReleaseSwapchainImage")(swapchain_, nullptr), XR_SUCCESS);
    const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection_)};
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = state.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    endInfo.layerCount = 1;
    endInfo.layers = layers;
    times.endStart = Clock::now();
    EXPECT_EQ(command<PFN_xrEndFrame>("xrEndFrame")(session_, &endInfo), XR_SUCCESS);
    times.endEnd = Clock::now();
    if (pollEvents) {
      pollAll(xrInstance_);
    }
    return times;
  }

  // Frames until the window shows the left eye as `shows` tells, for at most
  // `limit` (a loaded machine gives the window's low-priority thread little
  // time, so the bound is generous); `frame` ends one frame.
  bool windowShows(const std::function<bool(const Screenshot::Rgb&)>& shows, const std::function<void()>& frame,
                   std::chrono::seconds limit = 120s) {
    const auto window = findWindow(x_.display(), "Tessaly");
    if (!window) {
      ADD_FAILURE() << "no window";
      return false;
    }
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      frame();
      if (const auto shot = screenshot(x_.display(), window->id); shot && shows(shot->at(kEyeX, kEyeY))) {
        return true;
      }
    }
    return false;
  }

  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  XrSwapchain swapchain_ = XR_NULL_HANDLE;
  std::vector<XrSwapchainImageVulkan2KHR> images_;
  XrSpace local_ = XR_NULL_HANDLE;
  std::array<XrCompositionLayerProjectionView, 2> views_{};
  XrCompositionLayerProjection projection_{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  std::deque<std::unique_ptr<QueueGate>> gates_;
};

inline constexpr VkClearColorValue kRed{{1.0f, 0.0f, 0.0f, 1.0f}};
inline constexpr VkClearColorValue kGreen{{0.0f, 1.0f, 0.0f, 1.0f}};

}  // namespace tessaly::test
