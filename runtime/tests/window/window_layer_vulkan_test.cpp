// The desktop window's Vulkan layer in process, on an X server of the test's
// own, with the validation layer watching the application's device and the
// window's own: the window draws on a thread and a device of its own, and no
// call of the application's frame loop waits for it. An application whose
// GPU work for one frame is held back is not held by the window (in the
// window and in batch mode alike) and sees that frame in the window once it
// ran; one whose frames take as long on its thread as on the device keeps
// its frame period; the window's swapchain is made again after a resize; the
// eyes are shown after the session was ended and begun again on the same
// compositor; the session's end tells what the window did; a minimised
// window waits to be shown again without a line a frame. A wait for the
// runtime's own work on a device holds no lock while it waits.

#include <condition_variable>
#include <future>

#include "rendering/sim_vulkan_bundle.h"
#include "window_layer_fixture.h"

namespace tessaly::test {
namespace {

// ---- the swapchain made again, and the session's end ----------------------------

TEST_F(WindowLayerVulkan, ARebuiltSwapchainShowsTheViewAndTheEndTellsWhatTheWindowDid) {
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  auto layer = windowLayer();
  ASSERT_TRUE(layer);
  const auto red = [&] { renderedFrame(kRed); };
  ASSERT_TRUE(windowShows(reddish, red)) << "the window does not show the view";
  const auto window = findWindow(x_.display(), "Tessaly");
  ASSERT_TRUE(window);

  // The window system tells of a new size while the application renders on
  // its queue from another thread: the window's thread makes its swapchain
  // again before its next frame, on its own device, and never touches the
  // application's queue.
  logs_.clear();
  auto* backEnd = dynamic_cast<WindowSubsystemLinux*>(layer->windowSubsystem().get());
  ASSERT_TRUE(backEnd && backEnd->sdlWindow());
  SDL_Event resized{};
  resized.type = SDL_WINDOWEVENT;
  resized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
  resized.window.windowID = SDL_GetWindowID(backEnd->sdlWindow());
  resized.window.data1 = window->width - 10;
  resized.window.data2 = window->height - 10;
  ASSERT_EQ(SDL_PushEvent(&resized), 1) << SDL_GetError();
  red();  // the event is handled at the poll after the frame
  red();  // a frame for the window to draw after the rebuild
  const std::string rebuilt = "[XrApiLayerDebugWindowVulkan] Swapchain created: ";
  {
    BusyQueue application(vulkan_, 16);
    for (const auto deadline = Clock::now() + 120s; logs_.countPrefix(rebuilt) == 0 && Clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(logs_.countPrefix("[XrApiLayerDebugWindowVulkan] Recreating swapchain! res = 0, windowResized_ = 1"), 1);
  EXPECT_EQ(logs_.countPrefix(rebuilt), 1) << "made again once";
  // The rebuilt swapchain shows the view.
  ASSERT_TRUE(windowShows(reddish, red)) << "the window does not show the view after the rebuild";
  EXPECT_EQ(layer->droppedFrames(), 0u) << "every window frame drawn was presented";

  // The application asks to leave and ends the session as soon as it stops,
  // right after its last frame, without waiting for its device.
  ASSERT_EQ(command<PFN_xrRequestExitSession>("xrRequestExitSession")(session_), XR_SUCCESS);
  bool stopping = false;
  for (int i = 0; i < 10 && !stopping; ++i) {
    EXPECT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection_)}), XR_SUCCESS);
    stopping = contains(pollAll(xrInstance_), "XR_SESSION_STATE_STOPPING");
  }
  ASSERT_TRUE(stopping);
  EXPECT_EQ(command<PFN_xrEndSession>("xrEndSession")(session_), XR_SUCCESS);
  const auto hidden = windowById(x_.display(), window->id);
  EXPECT_FALSE(hidden && hidden->viewable) << "the window still shows an older frame after the session's end";
  // Each ended frame was drawn or skipped, each drawn frame presented; the
  // counts are told once, as the window goes.
  EXPECT_EQ(layer->drawnFrames() + layer->skippedFrames(), layer->endedFrames());
  EXPECT_EQ(layer->presentedFrames() + layer->droppedFrames(), layer->drawnFrames());
  EXPECT_GE(layer->presentedFrames(), 2u);
  const std::string told = "Desktop window: " + std::to_string(layer->drawnFrames()) + " of " +
                           std::to_string(layer->endedFrames()) + " ended frames drawn, " +
                           std::to_string(layer->presentedFrames()) + " presented, " +
                           std::to_string(layer->droppedFrames()) + " dropped, " +
                           std::to_string(layer->skippedFrames()) + " skipped";
  EXPECT_EQ(logs_.count(told), 1) << told;
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

// ---- a frame held back on the GPU -------------------------------------------------

using HeldFrame = InEitherMode<WindowLayerVulkan>;

// The application's GPU work for one frame waits for an event the test sets
// a while later (at least 300 ms, and not before the application is held).
// Meanwhile the application goes on with its frames: no xrBeginFrame and no
// xrEndFrame waits for the held work (each returns while it is held), and
// xrWaitFrame holds the application once the compositor's frames in flight
// wait behind it, after the same number of frames in the window as in batch
// mode. The window goes on showing the last frame that ran until the held
// one has run, then shows it; the frame that ended while the window waited
// for the held one is the newest, and the window shows that one next.
TEST_P(HeldFrame, NoFrameCallButTheWaitWaitsAndTheWindowShowsTheFrameOnceItRan) {
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  const bool window = !GetParam().batch;
  if (window) {
    ASSERT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed); })) << "the window does not show the view";
  } else {
    for (int i = 0; i < 4; ++i) {
      renderedFrame(kRed);
    }
  }

  // The held frame and those after it clear to green, on a thread of their
  // own (the application's frame thread); the test thread watches.
  std::unique_ptr<QueueGate> gate;
  std::atomic<bool> gateMade{false};
  std::atomic<int> endedWhileHeld{0};
  std::atomic<bool> waiting{false};  // inside an xrWaitFrame that began while held
  std::atomic<bool> released{false};
  std::mutex timesMutex;
  std::vector<FrameTimes> times;
  // The window drew the last red frame: it takes the held frame at once and
  // waits for it to run.
  if (window) {
    windowLayer()->waitForWindow();
  }
  // What the window showed once it had caught up after the release.
  std::atomic<bool> caughtUp{false};
  std::atomic<std::uint64_t> endedAtCatchUp{0};
  std::atomic<std::uint64_t> drawnAtCatchUp{0};
  auto catchUp = [&] {
    if (window && released.load() && !caughtUp.load()) {
      const auto layer = windowLayer();
      layer->waitForWindow();
      endedAtCatchUp.store(layer->lastEndedFrame());
      drawnAtCatchUp.store(layer->lastDrawnFrame());
      caughtUp.store(true);
    }
  };
  std::thread application([&] {
    for (int i = 0; i < 6; ++i) {
      const bool first = i == 0;
      waiting.store(!first && !released.load());
      // The first frame begun after the release ends no frame until the
      // window has drawn or skipped those ended before it.
      const FrameTimes frame = renderedFrame(kGreen, catchUp, [&] {
        if (first) {
          gate = std::make_unique<QueueGate>(vulkan_.device, vulkan_.queue, vulkan_.queueFamily);
          gateMade.store(true);
        }
      });
      waiting.store(false);
      // The window takes the held frame before the next one ends (and waits
      // for it to run); the next one is then still to be drawn after it.
      for (const auto deadline = Clock::now() + 60s; window && first && !windowLayer()->windowDrawingNewest() &&
                                                     Clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
      }
      if (!first && !released.load()) {
        endedWhileHeld.fetch_add(1);
      }
      std::lock_guard lock(timesMutex);
      times.push_back(frame);
    }
  });
  for (const auto deadline = Clock::now() + 60s; !gateMade.load() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(gateMade.load());
  ASSERT_TRUE(gate->holding());
  const auto heldAt = Clock::now();
  // Held until the application waits in xrWaitFrame for the held work (it
  // cannot go on: the compositor's frames in flight wait behind it) and
  // 300 ms have passed; a runtime that held it in another call would never
  // get there, and the watchdog lets go after a minute.
  bool heldInWait = false;
  for (const auto deadline = heldAt + 60s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (waiting.load() && Clock::now() - heldAt >= 300ms) {
      // Still waiting a moment later: the wait is for the held work.
      std::this_thread::sleep_for(100ms);
      if (waiting.load()) {
        heldInWait = true;
        break;
      }
    }
    if (endedWhileHeld.load() >= 5) {
      break;  // never held: judged below
    }
  }
  if (window) {
    // The held frame has not run: the window shows the frame before it.
    const auto found = findWindow(x_.display(), "Tessaly");
    ASSERT_TRUE(found);
    const auto shot = screenshot(x_.display(), found->id);
    ASSERT_TRUE(shot);
    EXPECT_TRUE(reddish(shot->at(kEyeX, kEyeY))) << "the window shows a frame that has not run";
  }
  const auto releasedAt = Clock::now();
  released.store(true);
  gate->release();
  application.join();
  EXPECT_TRUE(heldInWait) << "xrWaitFrame did not hold the application while its work was held";
  EXPECT_EQ(endedWhileHeld.load(), static_cast<int>(CompositorVulkan::kFramesInFlight) - 1)
      << "frames ended behind the held one before xrWaitFrame held the application";
  double longestBegin = 0.0;
  double longestEnd = 0.0;
  for (const FrameTimes& frame : times) {
    // A call that began while the work was held ended before it was let go.
    if (frame.waitEnd < releasedAt) {
      EXPECT_LT(frame.beginEnd, releasedAt) << "xrBeginFrame waited for the held work";
    }
    if (frame.endStart < releasedAt) {
      EXPECT_LT(frame.endEnd, releasedAt) << "xrEndFrame waited for the held work";
    }
    longestBegin = std::max(longestBegin, std::chrono::duration<double, std::milli>(frame.beginEnd - frame.waitEnd).count());
    longestEnd = std::max(longestEnd, std::chrono::duration<double, std::milli>(frame.endEnd - frame.endStart).count());
  }
  std::printf("%s: held %.0f ms; longest xrBeginFrame %.2f ms, xrEndFrame %.2f ms\n", GetParam().name,
              std::chrono::duration<double, std::milli>(releasedAt - heldAt).count(), longestBegin, longestEnd);
  if (window) {
    EXPECT_TRUE(caughtUp.load());
    EXPECT_EQ(drawnAtCatchUp.load(), endedAtCatchUp.load())
        << "once the held frame had run, the window showed an older frame than the newest ended";
    // Once it has run, the window shows it.
    EXPECT_TRUE(windowShows(greenish, [&] { renderedFrame(kGreen); })) << "the window never shows the held frame";
  }
  ASSERT_EQ(::vkQueueWaitIdle(vulkan_.queue), VK_SUCCESS);
  gate.reset();
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BatchAndWindow, HeldFrame, batchAndWindow(), modeName);

// ---- frames as long on the application's thread as on the device ---------------

// Each frame the application works T on its thread and submits work that
// runs T on the device (it waits for an event set T after its submission),
// and never waits for its device itself. The one frame's work on the device
// overlaps the next frame's on the thread: the frame period stays near T. A
// runtime that waited for the last frame's device work in a frame call (for
// the window's frame behind it) would make it 2T.
TEST_F(WindowLayerVulkan, FramesAsLongOnTheThreadAsOnTheDeviceKeepTheirPeriod) {
  constexpr auto kT = 100ms;
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  ASSERT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed); })) << "the window does not show the view";
  const auto spin = [&] {
    for (const auto until = Clock::now() + kT; Clock::now() < until;) {
    }
  };
  std::vector<Clock::time_point> ends;
  for (int i = 0; i < 24; ++i) {
    const FrameTimes frame = renderedFrame(kRed, spin, [&] {
      gates_.push_back(std::make_unique<QueueGate>(vulkan_.device, vulkan_.queue, vulkan_.queueFamily));
      gates_.back()->releaseAfter(kT);
    });
    ends.push_back(frame.endEnd);
    // Gates whose work has run go (each waits for its own work).
    while (gates_.size() > 4) {
      gates_.pop_front();
    }
  }
  // The period from the fourth frame on, as its median: a loaded machine's
  // stalls lengthen some periods, not the middle of them.
  std::vector<double> periods;
  for (std::size_t i = 4; i < ends.size(); ++i) {
    periods.push_back(std::chrono::duration<double, std::milli>(ends[i] - ends[i - 1]).count());
  }
  std::sort(periods.begin(), periods.end());
  const double median = periods[periods.size() / 2];
  std::printf("frame period: median %.1f ms (T %.0f ms), shortest %.1f, longest %.1f\n", median,
              std::chrono::duration<double, std::milli>(kT).count(), periods.front(), periods.back());
  const double bound = 1.5 * std::chrono::duration<double, std::milli>(kT).count();
  EXPECT_LT(median, bound) << "the frame period is near 2T: a frame call waited for the device";
  EXPECT_GE(windowLayer()->presentedFrames(), 2u);
  ASSERT_EQ(::vkQueueWaitIdle(vulkan_.queue), VK_SUCCESS);
  gates_.clear();
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
}

// ---- the eyes after the session was begun again --------------------------------

// An eye-sized opaque view whose alpha is 0 comes into the eye image by a
// copy (its alpha too); the window reads the eye with alpha one. The session
// is ended and begun again on the same compositor: the window's textures of
// the eye images came from the window of the earlier begin and are made anew
// from the new one, still read with alpha one, and the view shows again.
TEST_F(WindowLayerVulkan, TheEyesShowOpaqueAfterTheSessionIsBegunAgain) {
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  const XrCompositionLayerBaseHeader* layer = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection_);
  fillColor(swapchain_, solid(static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_), {230, 20, 20, 0}));
  const auto transparentRed = [&] { EXPECT_EQ(frame({layer}), XR_SUCCESS); };
  ASSERT_TRUE(windowShows(reddish, transparentRed)) << "the window does not show the view before the end";
  ASSERT_EQ(readEyeAsStored(0).atFraction(0.5, 0.5).a, 0) << "the eye holds the view's alpha 0";
  const std::weak_ptr<CompositorVulkan> before = compositor();

  // Stopped and ended (not asked to exit by the application), then ready
  // and begun again.
  auto session = ObjectRegistry::getInstance()->getPtr(session_);
  ASSERT_TRUE(session);
  session->pushSessionState(XR_SESSION_STATE_STOPPING);
  EXPECT_EQ(frame({layer}), XR_SUCCESS);
  pollAll(xrInstance_);
  ASSERT_NO_FATAL_FAILURE(endUntilReady(*session));
  XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  logs_.clear();
  ASSERT_EQ(command<PFN_xrBeginSession>("xrBeginSession")(session_, &beginInfo), XR_SUCCESS);
  ASSERT_EQ(compositor(), before.lock()) << "the same compositor serves the session";

  fillColor(swapchain_, solid(static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_), {20, 230, 20, 0}));
  EXPECT_TRUE(windowShows(greenish, [&] {
    EXPECT_EQ(frame({layer}), XR_SUCCESS);
    pollAll(xrInstance_);
  })) << "the window does not show the view after the session was begun again";
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

// ---- a minimised window ----------------------------------------------------------------

// While the window is minimised (its surface of no size) the frames go on and
// the window draws none of them, without a line a frame (no error at all);
// shown again, it draws the view again.
TEST_F(WindowLayerVulkan, AMinimisedWindowWaitsToBeShownAgainWithoutALineAFrame) {
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  auto layer = windowLayer();
  ASSERT_TRUE(layer);
  ASSERT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed); })) << "the window does not show the view";
  logs_.clear();
  layer->minimiseWindowForTests(true);
  auto frames = [&](int count) {
    for (int i = 0; i < count; ++i) {
      renderedFrame(kRed);
      layer->waitForWindow();
    }
  };
  frames(5);
  const std::uint64_t drawn = layer->drawnFrames();
  const auto windowLines = [&] {
    int lines = 0;
    for (const std::string& line : logs_.infoAndAbove()) {
      lines += line.find("XrApiLayerDebugWindowVulkan") != std::string::npos ? 1 : 0;
    }
    return lines;
  };
  const int linesWhenMinimised = windowLines();
  EXPECT_LE(linesWhenMinimised, 2) << ::testing::PrintToString(logs_.infoAndAbove());
  frames(25);
  EXPECT_EQ(layer->drawnFrames(), drawn) << "a minimised window drew";
  EXPECT_EQ(windowLines(), linesWhenMinimised) << ::testing::PrintToString(logs_.infoAndAbove());
  EXPECT_EQ(logs_.errors(), std::vector<std::string>{});
  layer->minimiseWindowForTests(false);
  EXPECT_TRUE(windowShows(greenish, [&] { renderedFrame(kGreen); })) << "the window shown again draws nothing";
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

// ---- the runtime's own work on a device -------------------------------------------

// One thread waits for the runtime's own work (a waiter that waits until the
// test lets it go, as one waits for a composition on the GPU): meanwhile
// another adds a waiter of its own, waits for its own work with it... no:
// adds and removes one, as a frame that makes and drops its ring does. Both
// return while the first still waits; the waiter being called is removed
// only after its call.
TEST(OwnWork, AWaitForTheOwnWorkHoldsNoLockWhileItWaits) {
  auto bundle = std::make_shared<VulkanBundle>();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool removedDuringCall = false;
  std::atomic<bool> removed{false};
  const std::uint64_t blocking = bundle->addOwnWorkWaiter([&] {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    removedDuringCall = removed.load();
  });
  std::thread waiting([&] { bundle->waitForOwnWork(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return entered; }));
  }
  auto addedAndRemoved = std::async(std::launch::async, [&] {
    const std::uint64_t other = bundle->addOwnWorkWaiter([] {});
    bundle->removeOwnWorkWaiter(other);
  });
  const bool returned = addedAndRemoved.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "adding a waiter waited for another thread's wait";
  std::thread removing([&] {
    bundle->removeOwnWorkWaiter(blocking);
    removed.store(true);
  });
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  waiting.join();
  removing.join();
  if (!returned) {
    addedAndRemoved.wait();
  }
  EXPECT_FALSE(removedDuringCall) << "a waiter went while it was called";
  EXPECT_TRUE(removed.load());
  bundle->waitForOwnWork();  // none left
}

}  // namespace
}  // namespace tessaly::test
