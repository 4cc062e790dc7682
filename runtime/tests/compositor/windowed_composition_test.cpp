// The Vulkan path with the desktop window open, in process, on an X server of
// the test's own: what the window keeps of the composited eye images over
// many frames, frame capture while the window samples those images, and the
// teardown of swapchains and sessions while the application keeps its queue
// busy on another thread. The validation layer watches the application's
// device throughout; its errors fail the test.

#include "windowed_vulkan_app.h"

#include "busy_queue.h"
#include "recorded_images.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "ktq/RecordFileReader.h"
#include "ktq/StreamId.h"
#include "rendering/sim_api_layer_debug_window_vulkan.h"
#include "sim_api_stack.h"
#include "sim_instance_data.h"
#include "session_capture/sim_session_capture_service.h"
#include "sim_service_manager.h"
#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"
#include "ui_subsystem/sim_graphics_details_window.h"
#include "ui_subsystem/sim_window_manager.h"
#include "ui_subsystem/sim_xrswapchain_preview_window_vulkan.h"

namespace tessaly::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace fs = std::filesystem;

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
    views_ = eyeViews(swapchain, width, height);
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = local_;
    layer.viewCount = 2;
    layer.views = views_.data();
    return layer;
  }

  // Shows the Graphics window and the preview it makes of `swapchain` once
  // frames have gone by; `preview` stays null (with a failure) when none comes.
  void openPreview(XrSwapchain swapchain, std::shared_ptr<XrSwapchainPreviewWindowVK>& preview) {
    auto graphics = std::dynamic_pointer_cast<GraphicsDetailsWindow>(
        WindowService::instance()->getWindowById(GraphicsDetailsWindow::WINDOW_ID));
    ASSERT_NE(graphics, nullptr);
    graphics->setVisible(true);
    auto data = ObjectRegistry::getInstance()->getPtr(swapchain);
    for (const auto deadline = Clock::now() + 60s; !preview && Clock::now() < deadline;) {
      ASSERT_NO_FATAL_FAILURE(drawnFrame());
      preview = std::dynamic_pointer_cast<XrSwapchainPreviewWindowVK>(graphics->preview(data));
    }
    ASSERT_NE(preview, nullptr) << "the Graphics window made no preview";
    preview->setVisible(true);
  }

  // A frame with no layer, once the window's thread has drawn it. The window
  // makes a shown tool window's resources when it draws it, and on a loaded
  // machine draws only the newest of several ended frames: a test waiting for
  // them waits for each frame, for as long as it takes.
  void drawnFrame() {
    ASSERT_EQ(frame({}), XR_SUCCESS);
    if (auto layer = windowLayer()) {
      layer->waitForWindow();
    }
  }

  // The desktop window's layer, which draws on a thread of its own.
  static std::shared_ptr<XrApiLayerDebugWindowVulkan> windowLayer() {
    return std::dynamic_pointer_cast<XrApiLayerDebugWindowVulkan>(
        XrApiStack::getInstance()->getXrApiLayer(XrApiLayerType::DebugWindowVulkan));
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
  // The textures of the grown images go once the window's thread has drawn a
  // frame that no longer samples them, which on a loaded machine can be
  // several frames later: each count is read once two frames were drawn.
  const auto settledCount = [&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(frame({base(&smaller)}), XR_SUCCESS);
      if (auto layer = windowLayer()) {
        layer->waitForWindow();
      }
    }
    return ImGui_ImplVulkan_UserTextureCount();
  };
  int steady = -1;
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(frame({base(&smaller)}), XR_SUCCESS) << "frame " << i;
    if (i == 4) {
      steady = settledCount();
    }
  }
  EXPECT_EQ(settledCount(), steady) << "sets in use of the window's descriptor pool";
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    EXPECT_NE(compositor()->gfxGetImguiRefCompTexture(eye), VK_NULL_HANDLE) << "eye " << eye << " is shown";
  }
}

class CapturedFrames : public WindowedVulkanApp, public ::testing::WithParamInterface<std::uint32_t> {};

// Frames captured while the window shows the eye images: the capture's copy
// starts from the layout the window's hand-over left the image in. The
// application's swapchain has one sample or four (composited through its
// resolved stand-in); the eye image the capture copies shows its colour.
TEST_P(CapturedFrames, WithTheWindowOpenLeaveTheValidationLayerSilent) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64, 1, 1, GetParam());
  ASSERT_NE(swapchain, XR_NULL_HANDLE);
  clearColor(swapchain, {{0.0f, 0.0f, 1.0f, 1.0f}});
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
  EXPECT_PRED3(near, readEye(0).atFraction(0.5, 0.5), (Rgba{0, 0, 255, 255}), 2) << "the captured eye image";
  capturer->setPendingState(ISessionCapturer::State::IDLE);
  pollAll(xrInstance_);
}

INSTANTIATE_TEST_SUITE_P(SampleCounts, CapturedFrames, ::testing::Values(1u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "x"; });

// ---- every reader sees the eye opaque ---------------------------------------------

// The colour images of a recording's colour stream, in the order written.
std::vector<Pixels> colourImagesOf(const fs::path& file) {
  tessaly::test::RecordedImages collector;
  ktq::RecordFileReader reader;
  if (reader.openFile(file.string()) != 0) {
    ADD_FAILURE() << "cannot open " << file;
    return {};
  }
  for (const ktq::StreamId& id : reader.getStreams()) {
    if (id.getTypeId() == ktq::RecordableTypeId::DeviceIndependentRgbImages) {
      reader.setStreamPlayer(id, &collector);
    }
  }
  EXPECT_EQ(reader.readAllRecords(), 0);
  reader.closeFile();
  std::vector<Pixels> images;
  for (const auto& recorded : collector.images) {
    Pixels image{recorded.width, recorded.height, std::vector<Rgba>(recorded.bytes.size() / 4)};
    std::memcpy(image.data.data(), recorded.bytes.data(), image.data.size() * 4);
    images.push_back(std::move(image));
  }
  return images;
}

// A pixel of the window in the middle of the "Composition" window's image.
struct WindowPixel {
  int x = 0, y = 0;
};

// In the opaque blend mode the eye's alpha means nothing: an application
// whose eye-sized swapchain is cleared to alpha 0 (one copy per eye brings
// that alpha into the eye image) shows the same pixels as one cleared to
// alpha 1 in every reader of the eye: in the window's "Composition" window,
// in a captured frame and in the tests' read-back; and so do alpha-blended
// frames, where the room's passthrough layer goes under the application's
// (no room frame comes here: no environment server runs).
TEST_F(WindowedComposition, EveryReaderShowsTheEyeOpaqueWhateverItsAlphaHolds) {
  setBoolSetting("composition/alpha_blend_enabled", true);
  freshService<CompositorService>();
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrExtent2Di eye = compositor()->refCompLayerSizeOf(0);
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, eye.width, eye.height);
  ASSERT_NE(swapchain, XR_NULL_HANDLE);
  XrCompositionLayerProjection layer = projection(swapchain, eye.width, eye.height);
  const auto window = findWindow(x_.display(), "Tessaly");
  ASSERT_TRUE(window);
  const auto windowLayer = this->windowLayer();
  ASSERT_NE(windowLayer, nullptr);

  constexpr Rgba kColour{220, 50, 40, 255};
  const auto width = static_cast<std::uint32_t>(eye.width);
  const auto height = static_cast<std::uint32_t>(eye.height);
  // A frame first: the recording's colour stream takes the eye's size.
  fillColor(swapchain, solid(width, height, kColour));
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  auto capturer = SessionCaptureService::instance().getCapturer(ObjectRegistry::getInstance()->getPtr(session_));
  ASSERT_NE(capturer, nullptr);
  const TempHome files("tessaly_opaque_readers");
  ASSERT_FALSE(files.path().empty());
  const fs::path recording = files.path() / "frames.ktq";
  capturer->setRecordPath(recording.string());
  ASSERT_TRUE(capturer->setPendingState(ISessionCapturer::State::RECORD));
  pollAll(xrInstance_);
  ASSERT_EQ(capturer->getState(), ISessionCapturer::State::RECORD);

  // Points of the "Composition" window where the layer shows (the window's
  // default layout puts it right of the tool windows).
  const std::array<WindowPixel, 3> points{{{1400, 280}, {1450, 300}, {1500, 330}}};
  struct Seen {
    std::vector<Screenshot::Rgb> window;
    Rgba read;
    Rgba stored;
  };
  // Per blend mode, what alpha 1 and alpha 0 showed.
  std::map<std::pair<bool, int>, Seen> seen;
  int captured = 0;
  for (const bool alphaBlend : {false, true}) {
    const XrEnvironmentBlendMode mode = alphaBlend ? XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND
                                                   : XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    for (const int alpha : {255, 0}) {
      SCOPED_TRACE(std::string(alphaBlend ? "alpha blend" : "opaque") + ", alpha " + std::to_string(alpha));
      Rgba texel = kColour;
      texel.a = static_cast<std::uint8_t>(alpha);
      fillColor(swapchain, solid(width, height, texel));
      // Frames until the window has shown the layer's points unchanged for
      // half a second: its thread has drawn the newest frame before each
      // screenshot, and what fades in (the welcome dialog's dimming) has
      // settled. The window system may put up a present a little later than
      // it was handed over, so a few equal screenshots in a row could still
      // show a fade under way.
      std::vector<Screenshot::Rgb> last;
      std::optional<Clock::time_point> sameSince;
      const Clock::time_point giveUp = Clock::now() + 30s;
      for (int i = 0; Clock::now() < giveUp; ++i) {
        ASSERT_EQ(frame({base(&layer)}, mode), XR_SUCCESS);
        pollAll(xrInstance_);
        windowLayer->waitForWindow();
        std::optional<Screenshot> shot;
        if (i < 3 || !(shot = screenshot(x_.display(), window->id))) {
          continue;
        }
        std::vector<Screenshot::Rgb> now;
        for (const WindowPixel& p : points) now.push_back(shot->at(p.x, p.y));
        const bool same = !last.empty() && std::equal(now.begin(), now.end(), last.begin(), [](auto a, auto b) {
          return a.r == b.r && a.g == b.g && a.b == b.b;
        });
        last = now;
        if (!same) {
          sameSince = Clock::now();
        } else if (Clock::now() - *sameSince >= 500ms) {
          break;
        }
      }
      ASSERT_TRUE(sameSince && Clock::now() < giveUp) << "the window's pixels never settled";
      ASSERT_FALSE(last.empty()) << "no screenshot of the window";
      // One frame captured: its eye image as the recording holds it.
      capturer->captureNextFrames(1);
      ASSERT_EQ(frame({base(&layer)}, mode), XR_SUCCESS);
      ++captured;
      const CompositorVulkan::FrameWork work = compositor()->lastFrameWork();
      if (!alphaBlend) {
        EXPECT_EQ(work.copies, 2u) << "one copy per eye";
        EXPECT_EQ(work.renderPasses + work.draws + work.dispatches, 0u) << "and nothing else";
      }
      seen[{alphaBlend, alpha}] = {last, readEye(0).atFraction(0.5, 0.5), readEyeAsStored(0).atFraction(0.5, 0.5)};
    }
  }
  ASSERT_TRUE(capturer->setPendingState(ISessionCapturer::State::IDLE));
  pollAll(xrInstance_);
  const std::vector<Pixels> images = colourImagesOf(recording);
  ASSERT_EQ(static_cast<int>(images.size()), captured) << "one colour record per captured frame";

  const Rgba storedZero = seen[{false, 0}].stored;
  EXPECT_EQ(storedZero.a, 0) << "the copied eye holds the application's alpha 0";
  int image = 0;
  for (const bool alphaBlend : {false, true}) {
    SCOPED_TRACE(alphaBlend ? "alpha blend" : "opaque");
    const Seen& one = seen[{alphaBlend, 255}];
    const Seen& zero = seen[{alphaBlend, 0}];
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Screenshot::Rgb a = one.window[i];
      const Screenshot::Rgb b = zero.window[i];
      EXPECT_TRUE(a.r - a.g > 60 && a.r - a.b > 60) << "the window shows the layer at point " << i << ": " << a.r
                                                     << ", " << a.g << ", " << a.b;
      EXPECT_TRUE(std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1)
          << "the window at point " << i << ": " << a.r << ", " << a.g << ", " << a.b << " with alpha 1, " << b.r
          << ", " << b.g << ", " << b.b << " with alpha 0";
    }
    EXPECT_EQ(one.read, kColour) << "the tests' read-back";
    EXPECT_EQ(zero.read, kColour) << "the tests' read-back";
    const Pixels& capturedOne = images[static_cast<std::size_t>(image++)];
    const Pixels& capturedZero = images[static_cast<std::size_t>(image++)];
    ASSERT_FALSE(capturedOne.data.empty());
    ASSERT_EQ(capturedOne.data.size(), capturedZero.data.size());
    EXPECT_EQ(capturedOne.atFraction(0.5, 0.5), kColour) << "the captured frame";
    EXPECT_EQ(capturedZero.atFraction(0.5, 0.5), kColour) << "the captured frame";
    EXPECT_TRUE(capturedOne.data == capturedZero.data) << "the captured frames' pixels";
  }
  setBoolSetting("composition/alpha_blend_enabled", false);
}

// ---- window frames and the frame rate shown --------------------------------------

// The "10s Window: Avg:" figure of the Graphics window's frame-rate text, or -1.
double windowAverage(const std::string& text) {
  const std::string key = "10s Window: Avg:";
  const std::size_t at = text.find(key);
  return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + key.size());
}

// An application whose frames take longer than the window's: each frame it
// clears a large image over and over on the GPU and waits for that before it
// ends the frame, as many engines wait for their own work. The window shows
// the newest frame, in order, every frame it drew presented, and the
// Graphics window's frame rate over its ten-second window is the
// application's, measured here over the same measurements: ratios of frames,
// whatever the machine's load makes of their durations.
TEST_F(WindowedComposition, TheWindowShowsTheNewestFrameAndTheApplicationsFrameRate) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrExtent2Di eye = compositor()->refCompLayerSizeOf(0);
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, eye.width, eye.height);
  ASSERT_NE(swapchain, XR_NULL_HANDLE);
  XrCompositionLayerProjection layer = projection(swapchain, eye.width, eye.height);
  const auto windowLayer = this->windowLayer();
  ASSERT_NE(windowLayer, nullptr);
  auto graphics = std::dynamic_pointer_cast<GraphicsDetailsWindow>(
      WindowService::instance()->getWindowById(GraphicsDetailsWindow::WINDOW_ID));
  ASSERT_NE(graphics, nullptr);

  // The application's frame: its image cleared 512 times over (longer on the
  // software device than a window frame), waited for.
  auto render = [&] {
    imageCycle(swapchain, [&](VkImage image) {
      const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      VkCommandBuffer commands = beginCommands();
      imageBarrier(commands, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   range);
      for (int i = 0; i < 512; ++i) {
        const VkClearColorValue color{{0.0f, i / 512.0f, 1.0f, 1.0f}};
        ::vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
      }
      imageBarrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   range);
      submitAndWait(commands);
    });
  };
  auto endFrame = command<PFN_xrEndFrame>("xrEndFrame");
  double renderSeconds = 0.0;
  auto oneFrame = [&] {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    ASSERT_EQ(command<PFN_xrWaitFrame>("xrWaitFrame")(session_, nullptr, &state), XR_SUCCESS);
    ASSERT_EQ(command<PFN_xrBeginFrame>("xrBeginFrame")(session_, nullptr), XR_SUCCESS);
    const auto started = std::chrono::steady_clock::now();
    render();
    renderSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const XrCompositionLayerBaseHeader* layers[] = {base(&layer)};
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = state.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    endInfo.layerCount = 1;
    endInfo.layers = layers;
    ASSERT_EQ(endFrame(session_, &endInfo), XR_SUCCESS);
  };
  for (int i = 0; i < 5; ++i) {
    oneFrame();
    ASSERT_FALSE(HasFatalFailure());
  }

  // Frames until the frame-rate text has measured eleven times: the first
  // measurement stays out of the ten-second window, the next ten fill it.
  // The application's rate is taken here over each of those ten intervals,
  // from the frames it ended in it and the interval's length on its own
  // clock (from the frame that ended the last measurement to the one that
  // ends this one), and averaged over the ten as the figure is: a stall of
  // the loaded machine lengthens the interval both see.
  const std::uint64_t endedBefore = windowLayer->endedFrames();
  const std::uint64_t drawnBefore = windowLayer->drawnFrames();
  std::string text = graphics->fpsText();
  int measurements = 0;
  std::uint64_t frames = 0;
  std::uint64_t windowFrames = 0;    // ended from the first measurement to the eleventh
  std::uint64_t intervalFrames = 0;  // ended since the last measurement
  double rateSum = 0.0;
  Clock::time_point windowStart{};
  Clock::time_point intervalStart{};
  Clock::time_point windowEnd{};
  while (measurements < 11 && frames < 5000) {
    oneFrame();
    ASSERT_FALSE(HasFatalFailure());
    ++frames;
    ++intervalFrames;
    const Clock::time_point now = Clock::now();
    if (measurements >= 1) {
      ++windowFrames;
    }
    if (graphics->fpsText() != text) {
      text = graphics->fpsText();
      if (++measurements == 1) {
        windowStart = now;
      } else {
        rateSum += static_cast<double>(intervalFrames) / std::chrono::duration<double>(now - intervalStart).count();
      }
      intervalStart = now;
      intervalFrames = 0;
      windowEnd = now;
    }
  }
  ASSERT_EQ(measurements, 11) << "the frame-rate text measured too seldom in " << frames << " frames";
  const std::uint64_t ended = windowLayer->endedFrames() - endedBefore;
  const std::uint64_t drawn = windowLayer->drawnFrames() - drawnBefore;
  EXPECT_EQ(ended, frames);
  // What the user saw: once the window has caught up it shows the newest
  // frame, it never showed a frame after a newer one, and every window frame
  // it drew was presented. (How many it drew depends on how much of the
  // machine its thread got: it skips frames it has no time for.)
  windowLayer->waitForWindow();
  EXPECT_EQ(windowLayer->lastDrawnFrame(), windowLayer->lastEndedFrame()) << "the window shows an older frame";
  EXPECT_EQ(windowLayer->framesDrawnOutOfOrder(), 0u);
  EXPECT_EQ(windowLayer->presentedFrames(), windowLayer->drawnFrames()) << "drawn frames left unpresented";
  EXPECT_GE(drawn, 11u) << "the window drew a frame for each measurement at least";
  const double seconds = std::chrono::duration<double>(windowEnd - windowStart).count();
  const double applicationRate = rateSum / 10.0;
  const double shown = windowAverage(text);
  EXPECT_NEAR(shown, applicationRate, 0.1 * applicationRate)
      << "the Graphics window shows \"" << text.c_str() << "\" for " << windowFrames << " frames in " << seconds
      << " s";
  std::printf("%llu of %llu ended frames drawn (%llu presented); the Graphics window's 10 s average %.2f frames/s, "
              "the application's %.2f (%llu frames in %.2f s); its rendering %.1f ms a frame\n",
              static_cast<unsigned long long>(drawn), static_cast<unsigned long long>(ended),
              static_cast<unsigned long long>(windowLayer->presentedFrames()), shown, applicationRate,
              static_cast<unsigned long long>(windowFrames), seconds,
              renderSeconds * 1e3 / static_cast<double>(frames + 5));
}

// ---- eye images the window still reads -------------------------------------------

class EyeImagesTheWindowReads : public VulkanAppTest {};

// The window's reader says one image of the left eye is still read (a window
// frame that shows it waits or is being drawn): frame after frame the
// compositor writes the eye into the other images of its swapchain, never
// into that one, and waits for nothing; the right eye, read by nobody, goes
// round all of its images. Once the window lets go, the image is written
// again.
TEST_F(EyeImagesTheWindowReads, AreNotWrittenUntilTheWindowLetsGo) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  auto current = compositor();
  ASSERT_NE(current, nullptr);
  current->shareEyeImages();
  // The display textures name their eye and image.
  current->setDescriptorSetCreator([](const std::shared_ptr<VulkanBundle>&, const CompositorVulkan::EyeImage& image) {
    return std::optional<VkDescriptorSet>(reinterpret_cast<VkDescriptorSet>(std::uintptr_t{16} * (image.eye + 1) + image.index));
  });
  std::optional<std::uint32_t> read;  // the left eye's image the window reads
  current->setDisplayTextureReader([&read](VkDescriptorSet set) {
    return read && reinterpret_cast<std::uintptr_t>(set) == 16 + *read;
  });
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
  fillColor(swapchain, solid(64, 64, {255, 0, 0, 255}));
  XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrCompositionLayerQuad layer = [&] {
    XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
    quad.space = local;
    quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    quad.subImage = subImage(swapchain, 64, 64);
    quad.pose.orientation.w = 1.0f;
    quad.pose.position.z = -1.0f;
    quad.size = {1.0f, 1.0f};
    return quad;
  }();
  ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
  read = current->refCompImageIndexOf(0);
  std::set<std::uint32_t> left;
  std::set<std::uint32_t> right;
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
    left.insert(current->refCompImageIndexOf(0));
    right.insert(current->refCompImageIndexOf(1));
    EXPECT_NE(current->refCompImageIndexOf(0), *read) << "frame " << i << " wrote the image the window reads";
  }
  EXPECT_EQ(left.size(), 2u) << "the other two images of the left eye take turns";
  EXPECT_EQ(right.size(), 3u);
  EXPECT_PRED3(near, readEye(0).atFraction(0.5, 0.5), (Rgba{255, 0, 0, 255}), 2);
  const std::uint32_t letGo = *read;
  read.reset();
  bool written = false;
  for (int i = 0; i < 6 && !written; ++i) {
    ASSERT_EQ(frame({base(&layer)}), XR_SUCCESS);
    written = current->refCompImageIndexOf(0) == letGo;
  }
  EXPECT_TRUE(written) << "the image the window let go is not written again";
}

// ---- previews of depth-stencil swapchains ---------------------------------------

struct PreviewCase {
  const char* name;
  VkFormat format;
};

std::ostream& operator<<(std::ostream& out, const PreviewCase& c) { return out << c.name; }

class DepthStencilPreview : public WindowedVulkanApp, public ::testing::WithParamInterface<PreviewCase> {};

// The Graphics window's preview of a depth-stencil swapchain, both layers
// side by side, drawn in the window's frames: the source image leaves its
// attachment layout and comes back to it with both aspects, as a device
// without separateDepthStencilLayouts requires.
TEST_P(DepthStencilPreview, ShowsBothLayersWithoutAValidationError) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrSwapchain depth = createSwapchain(GetParam().format, 64, 64, 2);
  ASSERT_NE(depth, XR_NULL_HANDLE);
  imageCycle(depth, [&](VkImage image) {
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 2};
    VkCommandBuffer commands = beginCommands();
    imageBarrier(commands, image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
    const VkClearDepthStencilValue value{0.25f, 7};
    ::vkCmdClearDepthStencilImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    imageBarrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, range);
    submitAndWait(commands);
  });
  ASSERT_FALSE(HasFatalFailure());

  std::shared_ptr<XrSwapchainPreviewWindowVK> preview;
  openPreview(depth, preview);
  ASSERT_FALSE(HasFatalFailure());
  preview->setContent(2);
  for (const auto deadline = Clock::now() + 60s;
       !(preview->target(0) && preview->target(1)) && Clock::now() < deadline;) {
    ASSERT_NO_FATAL_FAILURE(drawnFrame());
  }
  EXPECT_NE(preview->target(0), nullptr) << "layer 0 was not drawn";
  EXPECT_NE(preview->target(1), nullptr) << "layer 1 was not drawn";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(frame({}), XR_SUCCESS);
  }
  // The teardown fails the test on any error the validation layer reported.
}

INSTANTIATE_TEST_SUITE_P(Formats, DepthStencilPreview,
                         ::testing::Values(PreviewCase{"D24S8", VK_FORMAT_D24_UNORM_S8_UINT},
                                           PreviewCase{"D32S8", VK_FORMAT_D32_SFLOAT_S8_UINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- previews of multisampled swapchains ----------------------------------------

struct MultisampledPreviewCase {
  const char* name;
  VkFormat format;
  Rgba shown;  // what the preview shows of the cleared image
};

std::ostream& operator<<(std::ostream& out, const MultisampledPreviewCase& c) { return out << c.name; }

class MultisampledPreview : public WindowedVulkanApp, public ::testing::WithParamInterface<MultisampledPreviewCase> {};

// The Graphics window's preview of a 4-sample swapchain the application
// cleared: the preview's pass reads the image's single-sampled stand-in (the
// colour resolved, a depth image's first sample) and shows what was cleared;
// the validation layer sees no image sampled as if it had one sample.
TEST_P(MultisampledPreview, ShowsWhatTheApplicationCleared) {
  const MultisampledPreviewCase& c = GetParam();
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrSwapchain swapchain = createSwapchain(c.format, 64, 64, 1, 1, 4);
  ASSERT_NE(swapchain, XR_NULL_HANDLE);
  const bool depth = c.format != VK_FORMAT_R8G8B8A8_SRGB;
  imageCycle(swapchain, [&](VkImage image) {
    const VkImageAspectFlags aspect =
        depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    const VkImageLayout attachment =
        depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkImageSubresourceRange range{aspect, 0, 1, 0, 1};
    VkCommandBuffer commands = beginCommands();
    imageBarrier(commands, image, attachment, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
    if (depth) {
      const VkClearDepthStencilValue value{0.25f, 7};
      ::vkCmdClearDepthStencilImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    } else {
      const VkClearColorValue value{{0.0f, 1.0f, 0.0f, 1.0f}};
      ::vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    }
    imageBarrier(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, attachment, range);
    submitAndWait(commands);
  });
  ASSERT_FALSE(HasFatalFailure());

  std::shared_ptr<XrSwapchainPreviewWindowVK> preview;
  openPreview(swapchain, preview);
  ASSERT_FALSE(HasFatalFailure());
  for (const auto deadline = Clock::now() + 60s; !preview->target(0) && Clock::now() < deadline;) {
    ASSERT_NO_FATAL_FAILURE(drawnFrame());
  }
  ASSERT_NE(preview->target(0), nullptr) << "layer 0 was not drawn";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(frame({}), XR_SUCCESS);
  }
  ASSERT_EQ(::vkDeviceWaitIdle(vulkan_.device), VK_SUCCESS);
  const Pixels shown =
      readImage(preview->target(0)->targetImage_, 64, 64, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  EXPECT_PRED3(near, shown.atFraction(0.5, 0.5), c.shown, 2);
  EXPECT_PRED3(near, shown.atFraction(0.05, 0.95), c.shown, 2);
  // The teardown fails the test on any error the validation layer reported.
}

INSTANTIATE_TEST_SUITE_P(Formats, MultisampledPreview,
                         ::testing::Values(MultisampledPreviewCase{"R8G8B8A8", VK_FORMAT_R8G8B8A8_SRGB, {0, 255, 0, 255}},
                                           // Depth 0.25 as the red channel, in the target's sRGB encoding.
                                           MultisampledPreviewCase{"D24S8", VK_FORMAT_D24_UNORM_S8_UINT,
                                                                   {linearToSrgb(0.25), 0, 0, 255}},
                                           MultisampledPreviewCase{"D32S8", VK_FORMAT_D32_SFLOAT_S8_UINT,
                                                                   {linearToSrgb(0.25), 0, 0, 255}}),
                         [](const auto& info) { return std::string(info.param.name); });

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
  BusyQueue application(vulkan_, 40);

  auto destroySwapchain = command<PFN_xrDestroySwapchain>("xrDestroySwapchain");
  EXPECT_EQ(destroySwapchain(first), XR_SUCCESS);
  EXPECT_EQ(destroySwapchain(second), XR_SUCCESS);
  swapchains_.clear();
  EXPECT_EQ(command<PFN_xrDestroySession>("xrDestroySession")(session_), XR_SUCCESS);
  session_ = XR_NULL_HANDLE;
}

INSTANTIATE_TEST_SUITE_P(Cases, TeardownBesideTheApplicationsQueue,
                         ::testing::Values(TeardownCase{"batch mode", true}, TeardownCase{"window open", false}),
                         [](const auto& info) { return info.index == 0 ? std::string("Batch") : std::string("Window"); });

}  // namespace
}  // namespace tessaly::test
