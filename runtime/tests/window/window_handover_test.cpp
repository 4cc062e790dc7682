// What the application's thread hands to the window's at xrEndFrame, and
// what the window's thread does with it, on an X server of the test's own
// with the validation layer watching both devices: the window draws a frame
// only once the application's work for it has run; a newer ended frame
// replaces one still waiting; the textures a frame being drawn samples stay
// while it samples them, however the application changes its images; the
// window draws nothing once the process ends with handles alive; a window
// frame whose submission failed is drawn whole by the next; a session
// ends safely while another thread pumps the window's events; a lost surface
// ends the window's drawing with one line.

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "sim_process_end.h"
#include "ui_subsystem/sim_graphics_details_window.h"
#include "ui_subsystem/sim_window_manager.h"
#include "ui_subsystem/sim_xrswapchain_preview_window_vulkan.h"
#include "window_layer_fixture.h"

namespace tessaly::test {
namespace {

using TestHold = DebugWindowPresenter::TestHold;

// A clear colour, and whether a pixel of the window shows it (by the
// channels it raises above the others: a dimming overlay, such as that of a
// new user's greeting, keeps them apart).
struct Colour {
  const char* name;
  VkClearColorValue clear;
  bool r, g, b;
};
constexpr Colour kRedColour{"red", {{1.0f, 0.0f, 0.0f, 1.0f}}, true, false, false};
constexpr Colour kGreenColour{"green", {{0.0f, 1.0f, 0.0f, 1.0f}}, false, true, false};
constexpr Colour kBlueColour{"blue", {{0.0f, 0.0f, 1.0f, 1.0f}}, false, false, true};
constexpr Colour kYellowColour{"yellow", {{1.0f, 1.0f, 0.0f, 1.0f}}, true, true, false};

std::function<bool(const Screenshot::Rgb&)> shows(const Colour& colour) {
  return [colour](const Screenshot::Rgb& p) {
    const int channels[3] = {p.r, p.g, p.b};
    const bool raised[3] = {colour.r, colour.g, colour.b};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (raised[i] && !raised[j] && channels[i] - channels[j] <= 60) {
          return false;
        }
        if (raised[i] == raised[j] && std::abs(channels[i] - channels[j]) > 40) {
          return false;
        }
      }
    }
    return true;
  };
}

std::string describe(const Screenshot::Rgb& p) {
  return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}

// Polls `done` every few milliseconds for at most `limit`; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

class WindowHandOver : public WindowLayerVulkan {
 protected:
  // The left eye as the window shows it now.
  std::optional<Screenshot::Rgb> shownEye() {
    const auto window = findWindow(x_.display(), "Tessaly");
    if (!window) {
      return std::nullopt;
    }
    const auto shot = screenshot(x_.display(), window->id);
    if (!shot) {
      return std::nullopt;
    }
    return shot->at(kEyeX, kEyeY);
  }

  // The Graphics window's preview of `swapchain`, shown; null (with a
  // failure) when none comes within some frames.
  std::shared_ptr<XrSwapchainPreviewWindowVK> openPreview(XrSwapchain swapchain) {
    auto graphics = std::dynamic_pointer_cast<GraphicsDetailsWindow>(
        WindowService::instance()->getWindowById(GraphicsDetailsWindow::WINDOW_ID));
    if (!graphics) {
      ADD_FAILURE() << "no Graphics window";
      return nullptr;
    }
    graphics->setVisible(true);
    auto data = ObjectRegistry::getInstance()->getPtr(swapchain);
    // The window's thread makes the preview, and then its target, when it
    // draws the shown Graphics window and then the shown preview; on a
    // loaded machine it draws only the newest of several ended frames, so
    // each frame here is waited for, for as long as it takes.
    auto layer = windowLayer();
    const auto frame = [&] {
      renderedFrame(kRedColour.clear);
      if (layer) {
        layer->waitForWindow();
      }
    };
    std::shared_ptr<XrSwapchainPreviewWindowVK> preview;
    for (const auto deadline = Clock::now() + 60s; !preview && Clock::now() < deadline;) {
      frame();
      preview = std::dynamic_pointer_cast<XrSwapchainPreviewWindowVK>(graphics->preview(data));
    }
    if (!preview) {
      ADD_FAILURE() << "the Graphics window made no preview";
      return nullptr;
    }
    preview->setVisible(true);
    for (const auto deadline = Clock::now() + 60s; !preview->target(0) && Clock::now() < deadline;) {
      frame();
    }
    EXPECT_NE(preview->target(0), nullptr) << "the preview was not drawn";
    return preview;
  }
};

// ---- the application's work before the window's -----------------------------------

// Frames of three colours, each drawn by the window before the next ends, so
// that the images the eye is composited into hold different colours; then a
// fourth frame whose work is held on the application's device. The window's
// thread takes it and waits for that work: meanwhile it draws nothing and
// the window shows the last frame that ran (a thread that did not wait would
// show the frame from the eye image as it was before: an earlier colour).
// Once the work has run, the window shows the fourth frame.
TEST_F(WindowHandOver, WhileAFrameIsHeldOnTheDeviceTheWindowShowsTheLastFrameThatRan) {
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  auto layer = windowLayer();
  ASSERT_TRUE(layer);
  ASSERT_TRUE(windowShows(shows(kRedColour), [&] { renderedFrame(kRedColour.clear); }))
      << "the window does not show the view";
  for (const Colour& colour : {kGreenColour, kBlueColour}) {
    renderedFrame(colour.clear);
    layer->waitForWindow();
    ASSERT_EQ(layer->lastDrawnFrame(), layer->lastEndedFrame()) << colour.name;
  }
  const auto before = shownEye();
  ASSERT_TRUE(before);
  ASSERT_TRUE(shows(kBlueColour)(*before)) << describe(*before);

  const std::uint64_t drawnBefore = layer->drawnFrames();
  std::unique_ptr<QueueGate> gate;
  renderedFrame(kYellowColour.clear, {}, [&] {
    gate = std::make_unique<QueueGate>(vulkan_.device, vulkan_.queue, vulkan_.queueFamily);
  });
  ASSERT_TRUE(gate && gate->holding());
  EXPECT_TRUE(eventually([&] { return layer->windowDrawingNewest(); })) << "the window never took the held frame";
  // A window that did not wait would have drawn it by now.
  eventually([&] { return layer->drawnFrames() != drawnBefore; }, 3s);
  EXPECT_EQ(layer->drawnFrames(), drawnBefore) << "the window drew a frame whose work had not run";
  const auto held = shownEye();
  ASSERT_TRUE(held);
  EXPECT_TRUE(shows(kBlueColour)(*held)) << "the window shows " << describe(*held)
                                         << ", not the last frame that ran (blue)";

  gate->release();
  EXPECT_TRUE(windowShows(shows(kYellowColour), [&] { renderedFrame(kYellowColour.clear); }))
      << "the window never shows the frame once its work ran";
  ASSERT_EQ(::vkQueueWaitIdle(vulkan_.queue), VK_SUCCESS);
  gate.reset();
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

// ---- the newest frame -----------------------------------------------------------

// The window's thread is held between frames while three frames end: each
// replaces the one before it, still waiting. Let go, the thread draws the
// newest alone; the two before it are skipped, none waits any more, and the
// session's counts tell them as skipped.
TEST_F(WindowHandOver, AWindowHeldWhileThreeFramesEndDrawsTheNewestAndSkipsTheTwoBefore) {
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  auto layer = windowLayer();
  ASSERT_TRUE(layer);
  ASSERT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed); })) << "the window does not show the view";
  // Every frame before is drawn or skipped, and counted.
  for (int i = 0; i < 2; ++i) {
    renderedFrame(kRed);
    layer->waitForWindow();
  }
  layer->holdWindowForTests(TestHold::BetweenFrames);
  ASSERT_TRUE(eventually([&] { return layer->windowHeldForTests(); })) << "the window's thread was not held";
  const std::uint64_t drawn = layer->drawnFrames();
  const std::uint64_t skipped = layer->skippedFrames();
  const std::uint64_t ended = layer->lastEndedFrame();
  for (int i = 0; i < 3; ++i) {
    renderedFrame(kGreen);
  }
  EXPECT_EQ(layer->drawnFrames(), drawn) << "the window drew while held";

  layer->holdWindowForTests(TestHold::Off);
  layer->waitForWindow();
  EXPECT_EQ(layer->lastEndedFrame(), ended + 3);
  EXPECT_EQ(layer->lastDrawnFrame(), layer->lastEndedFrame()) << "the window drew an older frame than the newest";
  EXPECT_EQ(layer->drawnFrames(), drawn + 1) << "the window drew more than the newest frame";
  EXPECT_TRUE(layer->windowIdle()) << "frames replaced by a newer one still wait for the window";
  // Each skipped frame is counted once it is reused.
  for (int i = 0; i < 2; ++i) {
    renderedFrame(kGreen);
    layer->waitForWindow();
  }
  EXPECT_EQ(layer->skippedFrames(), skipped + 2);
  EXPECT_TRUE(windowShows(greenish, [&] { renderedFrame(kGreen); }));
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

// ---- textures a frame being drawn samples ------------------------------------------

// The window's thread has taken a frame that shows the eye images and a
// preview of an application swapchain, and is held before drawing it. Then
// the previewed swapchain is destroyed and the eye images are made anew
// (bigger), while frames go on: the window's textures of the destroyed
// images are given back, and stay until the frame that samples them has been
// drawn. Later the session is destroyed while a frame is held the same way.
// The window's device reports nothing.
TEST_F(WindowHandOver, TexturesAFrameBeingDrawnSamplesStayUntilItWasDrawn) {
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  auto layer = windowLayer();
  ASSERT_TRUE(layer);
  ASSERT_TRUE(windowShows(reddish, [&] { renderedFrame(kRed); })) << "the window does not show the view";
  const XrSwapchain previewed = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(previewed, solid(64, 64, {0, 0, 255, 255}));
  const auto preview = openPreview(previewed);
  ASSERT_TRUE(preview);
  for (int i = 0; i < 3; ++i) {
    renderedFrame(kRed);
    layer->waitForWindow();
  }

  layer->holdWindowForTests(TestHold::BeforeDrawing);
  renderedFrame(kRed);
  ASSERT_TRUE(eventually([&] { return layer->windowHeldForTests(); })) << "the window's thread was not held";
  ASSERT_EQ(command<PFN_xrDestroySwapchain>("xrDestroySwapchain")(previewed), XR_SUCCESS);
  const XrExtent2Di eye = compositor()->refCompLayerSizeOf(0);
  const XrSwapchain large = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, eye.width + 32, eye.height + 32);
  fillColor(large, solid(eye.width + 32, eye.height + 32, {0, 255, 0, 255}));
  std::array<XrCompositionLayerProjectionView, 2> grownViews = eyeViews(large, eye.width + 32, eye.height + 32);
  XrCompositionLayerProjection grown{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  grown.space = local_;
  grown.viewCount = 2;
  grown.views = grownViews.data();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&grown)}), XR_SUCCESS);
    pollAll(xrInstance_);
  }
  ASSERT_EQ(compositor()->refCompLayerSizeOf(0).width, eye.width + 32) << "the eye images were not made anew";
  EXPECT_TRUE(layer->windowHeldForTests());
  layer->holdWindowForTests(TestHold::Off);
  EXPECT_TRUE(windowShows(greenish, [&] {
    EXPECT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&grown)}), XR_SUCCESS);
    pollAll(xrInstance_);
  })) << "the window does not show the eye images made anew";
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});

  layer->holdWindowForTests(TestHold::BeforeDrawing);
  ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&grown)}), XR_SUCCESS);
  ASSERT_TRUE(eventually([&] { return layer->windowHeldForTests(); })) << "the window's thread was not held";
  ASSERT_EQ(::vkQueueWaitIdle(vulkan_.queue), VK_SUCCESS);
  ASSERT_EQ(command<PFN_xrDestroySession>("xrDestroySession")(session_), XR_SUCCESS);
  session_ = XR_NULL_HANDLE;
  EXPECT_FALSE(layer->windowHeldForTests()) << "the window's thread outlived its session";
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
}

// ---- a window frame that never ran --------------------------------------------------

// The window's submissions of some window frames fail: the window frame
// after them draws the window's picture whole (the kept picture never got
// what the failed ones recorded), and the window goes on showing the frames.
TEST_F(WindowHandOver, AfterAWindowFrameWhoseSubmissionFailedTheNextDrawsThePictureWhole) {
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  auto layer = windowLayer();
  ASSERT_TRUE(layer);
  ASSERT_TRUE(windowShows(shows(kRedColour), [&] { renderedFrame(kRedColour.clear); }))
      << "the window does not show the view";
  std::uint64_t steady = ~0ull;
  for (int i = 0; i < 6; ++i) {
    renderedFrame(kRedColour.clear);
    layer->waitForWindow();
    steady = std::min(steady, layer->work().last().clearedPixels);
  }
  const VkExtent2D extent = layer->windowExtent();
  const std::uint64_t whole = static_cast<std::uint64_t>(extent.width) * extent.height;
  ASSERT_LT(steady, whole / 4) << "the window draws everything every frame: nothing tells a whole picture";
  logs_.clear();

  // More failed in a row than the window's swapchain has images: each
  // failed one gives its image back.
  constexpr int kFailed = 6;
  const std::uint64_t drawn = layer->drawnFrames();
  layer->failWindowSubmissionsForTests(kFailed);
  for (int i = 0; i < kFailed; ++i) {
    renderedFrame(kRedColour.clear);
    layer->waitForWindow();
  }
  EXPECT_EQ(layer->drawnFrames(), drawn) << "a window frame whose submission failed counts as drawn";
  renderedFrame(kRedColour.clear);
  layer->waitForWindow();
  EXPECT_EQ(layer->drawnFrames(), drawn + 1);
  EXPECT_GT(layer->work().last().clearedPixels, whole / 4)
      << "the window frame after the failed one drew only what changed since that one";
  EXPECT_TRUE(windowShows(shows(kGreenColour), [&] { renderedFrame(kGreenColour.clear); }))
      << "the window shows no frame after the failed one";
  EXPECT_EQ(logs_.countPrefix("[XrApiLayerDebugWindowVulkan] vkQueueSubmit failed"), kFailed);
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
}

// ---- the end of the process ----------------------------------------------------

// Run at exit after the runtime's own end (registered before it): the
// window's thread, held before drawing a frame whose work has run, is let go
// once the process ends with handles alive. It must draw nothing: the exit
// code tells.
std::shared_ptr<XrApiLayerDebugWindowVulkan> layerAtExit;
std::uint64_t drawnAtExit = 0;
void afterTheRuntimesEnd() {
  if (!process_end::ending()) {
    std::fprintf(stderr, "the process did not end with handles alive\n");
    std::_Exit(2);
  }
  layerAtExit->holdWindowForTests(TestHold::Off);
  eventually([] { return !layerAtExit->windowHeldForTests() && !layerAtExit->windowDrawingNewest(); }, 20s);
  if (layerAtExit->drawnFrames() != drawnAtExit) {
    std::fprintf(stderr, "the window drew a frame after the process began to end\n");
    std::_Exit(3);
  }
  std::fprintf(stderr, "no window frame drawn at the end\n");
  std::_Exit(0);
}

TEST_F(WindowHandOver, AFrameTakenBeforeTheProcessEndsIsNotDrawnAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(&afterTheRuntimesEnd);
        startSession();
        makeProjection();
        auto layer = windowLayer();
        if (!layer || !windowShows(reddish, [&] { renderedFrame(kRed); })) {
          std::fprintf(stderr, "the window does not show the view\n");
          std::_Exit(4);
        }
        layer->waitForWindow();
        layer->holdWindowForTests(TestHold::BeforeDrawing);
        renderedFrame(kGreen);
        if (!eventually([&] { return layer->windowHeldForTests(); })) {
          std::fprintf(stderr, "the window's thread was not held\n");
          std::_Exit(5);
        }
        layerAtExit = layer;
        drawnAtExit = layer->drawnFrames();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "no window frame drawn at the end");
}

// ---- the session's end beside the event pump ------------------------------------

// One thread polls events (which pumps the window's events) and asks for new
// window sizes, over and over, while the application's thread ends frames
// and ends and begins its session again, and finally destroys it: the
// resize callback the pump runs never meets the window's thread going.
TEST_F(WindowHandOver, SessionsEndAndBeginWhileAnotherThreadPollsEventsAndResizesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(startProjecting());
  auto layer = windowLayer();
  ASSERT_TRUE(layer);
  auto* backEnd = dynamic_cast<WindowSubsystemLinux*>(layer->windowSubsystem().get());
  ASSERT_TRUE(backEnd && backEnd->sdlWindow());
  const Uint32 windowId = SDL_GetWindowID(backEnd->sdlWindow());
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    auto poll = command<PFN_xrPollEvent>("xrPollEvent");
    for (int i = 0; !done.load(); ++i) {
      // Many new sizes at a time: the pump after a frame runs the resize
      // callback over and over, while the session may be ending.
      for (int j = 0; j < 64; ++j) {
        SDL_Event resized{};
        resized.type = SDL_WINDOWEVENT;
        resized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
        resized.window.windowID = windowId;
        resized.window.data1 = 1200 + ((i + j) % 7) * 10;
        resized.window.data2 = 900 + ((i + j) % 5) * 10;
        SDL_PushEvent(&resized);
      }
      XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
      poll(xrInstance_, &event);
      polls.fetch_add(1);
    }
  });
  auto session = ObjectRegistry::getInstance()->getPtr(session_);
  ASSERT_TRUE(session);
  XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  for (int round = 0; round < 12; ++round) {
    // Stopped (the state pushes are the runtime's own steps, taken by the
    // polling thread), a last frame, and ended at once: the pump after that
    // frame runs beside the session's end; then ready and begun again.
    session->pushSessionState(XR_SESSION_STATE_STOPPING);
    ASSERT_TRUE(eventually([&] {
      renderedFrame(kRed);
      return session->getSessionState() == XR_SESSION_STATE_STOPPING;
    }));
    // This thread polls nothing after it: the other thread's pump does.
    EXPECT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection_)}), XR_SUCCESS);
    ASSERT_EQ(command<PFN_xrEndSession>("xrEndSession")(session_), XR_SUCCESS);
    session->pushSessionState(XR_SESSION_STATE_READY);
    ASSERT_TRUE(eventually([&] { return session->getSessionState() == XR_SESSION_STATE_READY; }));
    ASSERT_EQ(command<PFN_xrBeginSession>("xrBeginSession")(session_, &beginInfo), XR_SUCCESS);
  }
  for (int i = 0; i < 3; ++i) {
    renderedFrame(kRed);
  }
  ASSERT_EQ(::vkQueueWaitIdle(vulkan_.queue), VK_SUCCESS);
  ASSERT_EQ(command<PFN_xrDestroySession>("xrDestroySession")(session_), XR_SUCCESS);
  session_ = XR_NULL_HANDLE;
  const int pollsAtEnd = polls.load();
  eventually([&] { return polls.load() > pollsAtEnd + 10; }, 5s);
  done.store(true);
  poller.join();
  EXPECT_GT(polls.load(), pollsAtEnd) << "the polling thread stopped";
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  EXPECT_EQ(windowVulkanMessages(logs_), std::vector<std::string>{});
}

// ---- a lost surface -------------------------------------------------------------

// The window is destroyed by another client of the X server while the
// session goes on: the window's thread tells once, with the reason, that it
// draws no more, and skips every frame from then on; the frames succeed.
// (In a process of its own: the window system's library of the window's
// back end ends a process whose window another client destroyed when it
// closes its display connection, whatever error handler the process set.)
TEST_F(WindowHandOver, ADestroyedWindowIsToldOnceAndTheWindowDrawsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto fail = [](const std::string& why) {
          std::fprintf(stderr, "%s\n", why.c_str());
          std::_Exit(1);
        };
        startSession();
        makeProjection();
        auto layer = windowLayer();
        if (!layer || !windowShows(reddish, [&] { renderedFrame(kRed); })) {
          fail("the window does not show the view");
        }
        const auto window = findWindow(x_.display(), "Tessaly");
        if (!window) {
          fail("no window");
        }
        logs_.clear();
        // The window system's calls of this process (SDL's) meet errors
        // from now on, which Xlib would end the process for.
        const XErrorsIgnored ignored;
        if (!destroyWindowOfAnotherClient(x_.display(), window->id)) {
          fail("the window could not be destroyed");
        }
        if (!eventually(
                [&] {
                  renderedFrame(kRed);
                  return layer->windowSurfaceLost();
                },
                120s)) {
          fail("the window's thread never found its surface gone");
        }
        layer->waitForWindow();
        const std::uint64_t drawn = layer->drawnFrames();
        for (int i = 0; i < 20; ++i) {
          renderedFrame(kRed);
        }
        layer->waitForWindow();
        if (layer->drawnFrames() != drawn) {
          fail("the window drew after its surface was gone");
        }
        const std::vector<std::string> errors = logs_.errors();
        if (errors.size() != 1 || errors[0].find("the desktop window draws no more frames") == std::string::npos ||
            errors[0].find("res = ") == std::string::npos) {
          fail("the errors logged: " + ::testing::PrintToString(errors));
        }
        std::fprintf(stderr, "told once: %s\n", errors[0].c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "told once: .*vkAcquireNextImageKHR failed! res = -1000000000 \\(the surface is lost\\)");
}

}  // namespace
}  // namespace tessaly::test
