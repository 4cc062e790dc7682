// Frames as the common engines run them: xrWaitFrame on a game thread,
// xrBeginFrame and xrEndFrame on a render thread, the game thread one frame
// ahead. While the application's GPU work is held back, the runtime holds
// the game thread in xrWaitFrame and never the render thread in
// xrBeginFrame or xrEndFrame, in batch mode and in the window; once the work
// runs, the frames go on.

#include <condition_variable>
#include <deque>
#include <optional>

#include "../window/window_layer_fixture.h"

namespace tessaly::test {
namespace {

using PipelinedFrames = InEitherMode<WindowLayerVulkan>;

// What the game thread hands the render thread: one waited frame at a time.
struct Waited {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<XrFrameState> frames;
  bool ended = false;
};

// The game thread waits for `count` frames and hands each over; the render
// thread begins, renders (clearing the view's image to `color`, with
// `beforeSubmit` run before the first frame's clear is submitted) and ends
// each. `calls` collects how long each call took, by name.
struct CallTime {
  const char* name;
  Clock::time_point start, end;
};

TEST_P(PipelinedFrames, OnlyTheWaitingThreadIsHeldWhileTheDeviceIsBehind) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  makeProjection();
  ASSERT_FALSE(HasFatalFailure());
  for (int i = 0; i < 4; ++i) {
    renderedFrame(kRed);
  }
  if (!GetParam().batch) {
    windowLayer()->waitForWindow();
  }
  constexpr int kFrames = 120;
  auto waitFrame = command<PFN_xrWaitFrame>("xrWaitFrame");
  auto beginFrame = command<PFN_xrBeginFrame>("xrBeginFrame");
  auto endFrame = command<PFN_xrEndFrame>("xrEndFrame");
  auto acquire = command<PFN_xrAcquireSwapchainImage>("xrAcquireSwapchainImage");
  auto waitImage = command<PFN_xrWaitSwapchainImage>("xrWaitSwapchainImage");
  auto release = command<PFN_xrReleaseSwapchainImage>("xrReleaseSwapchainImage");

  Waited waited;
  std::mutex timesMutex;
  std::vector<CallTime> times;
  auto timed = [&](const char* name, const std::function<XrResult()>& call) {
    CallTime time{name, Clock::now(), {}};
    const XrResult result = call();
    time.end = Clock::now();
    std::lock_guard lock(timesMutex);
    times.push_back(time);
    return result;
  };
  std::atomic<bool> inWait{false};
  std::atomic<int> failures{0};
  std::unique_ptr<QueueGate> gate;
  std::atomic<bool> gateMade{false};
  std::atomic<int> rendered{0};

  std::thread game([&] {
    for (int i = 0; i < kFrames; ++i) {
      XrFrameState state{XR_TYPE_FRAME_STATE};
      inWait.store(true);
      const XrResult result = timed("xrWaitFrame", [&] { return waitFrame(session_, nullptr, &state); });
      inWait.store(false);
      if (result != XR_SUCCESS) {
        failures.fetch_add(1);
        break;
      }
      std::unique_lock lock(waited.mutex);
      waited.changed.wait(lock, [&] { return waited.frames.empty(); });
      waited.frames.push_back(state);
      waited.changed.notify_all();
    }
    std::lock_guard lock(waited.mutex);
    waited.ended = true;
    waited.changed.notify_all();
  });
  std::thread render([&] {
    for (;;) {
      XrFrameState state{XR_TYPE_FRAME_STATE};
      {
        std::unique_lock lock(waited.mutex);
        waited.changed.wait(lock, [&] { return !waited.frames.empty() || waited.ended; });
        if (waited.frames.empty()) {
          return;
        }
        state = waited.frames.front();
        waited.frames.pop_front();
        waited.changed.notify_all();
      }
      if (timed("xrBeginFrame", [&] { return beginFrame(session_, nullptr); }) != XR_SUCCESS) {
        failures.fetch_add(1);
      }
      std::uint32_t index = 0;
      XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
      waitInfo.timeout = XR_INFINITE_DURATION;
      if (acquire(swapchain_, nullptr, &index) != XR_SUCCESS || waitImage(swapchain_, &waitInfo) != XR_SUCCESS) {
        failures.fetch_add(1);
      }
      const bool first = rendered.load() == 0;
      submitClear(images_[index].image, kGreen, [&] {
        if (first) {
          gate = std::make_unique<QueueGate>(vulkan_.device, vulkan_.queue, vulkan_.queueFamily);
          gateMade.store(true);
        }
      });
      if (release(swapchain_, nullptr) != XR_SUCCESS) {
        failures.fetch_add(1);
      }
      const XrCompositionLayerBaseHeader* layers[] = {
          reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection_)};
      XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
      endInfo.displayTime = state.predictedDisplayTime;
      endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      endInfo.layerCount = 1;
      endInfo.layers = layers;
      if (timed("xrEndFrame", [&] { return endFrame(session_, &endInfo); }) != XR_SUCCESS) {
        failures.fetch_add(1);
      }
      rendered.fetch_add(1);
    }
  });
  // Events are polled on this thread meanwhile, as engines poll on yet another.
  std::thread poller;
  std::atomic<bool> polling{true};
  poller = std::thread([&] {
    while (polling.load()) {
      pollAll(xrInstance_);
      std::this_thread::sleep_for(2ms);
    }
  });

  for (const auto deadline = Clock::now() + 60s; !gateMade.load() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  bool heldInWait = false;
  Clock::time_point heldAt = Clock::now();
  if (gateMade.load()) {
    // Held until the game thread waits in xrWaitFrame for the held work and
    // 300 ms have passed; a runtime that held the render thread in a frame
    // call would never get there (the watchdog lets go after a minute).
    for (const auto deadline = heldAt + 60s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (inWait.load() && Clock::now() - heldAt >= 300ms) {
        const int before = rendered.load();
        std::this_thread::sleep_for(100ms);
        if (inWait.load() && rendered.load() == before) {
          heldInWait = true;
          break;
        }
      }
    }
  }
  const auto releasedAt = Clock::now();
  if (gate) {
    gate->release();
  }
  game.join();
  render.join();
  polling.store(false);
  poller.join();
  ASSERT_TRUE(gateMade.load());
  EXPECT_TRUE(heldInWait) << "xrWaitFrame did not hold the game thread while the work was held";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rendered.load(), kFrames);
  int heldCalls = 0;
  for (const CallTime& call : times) {
    if (call.start < releasedAt && std::string(call.name) != "xrWaitFrame") {
      ++heldCalls;
      EXPECT_LT(call.end, releasedAt) << call.name << " waited for the held work";
    }
  }
  EXPECT_GE(heldCalls, 2) << "no frame call of the render thread ran while the work was held";
  std::printf("%s: held %.0f ms; %d render-thread calls ran while held\n", GetParam().name,
              std::chrono::duration<double, std::milli>(releasedAt - heldAt).count(), heldCalls);
  if (!GetParam().batch) {
    EXPECT_TRUE(windowShows(greenish, [&] { renderedFrame(kGreen); })) << "the window does not show the frames";
  }
  ASSERT_EQ(::vkQueueWaitIdle(vulkan_.queue), VK_SUCCESS);
  gate.reset();
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BatchAndWindow, PipelinedFrames, batchAndWindow(), modeName);

}  // namespace
}  // namespace tessaly::test
