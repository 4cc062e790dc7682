// Passthrough on the layer stack with the environment server ambrel as a
// child on its fixed port: an application creates a running passthrough and a
// reconstruction layer, ends frames with it under a projection of its own
// (an opaque quad), and the composited eye images show the server's room
// around the quad, in JPEG and in shared-surface mode. The server killed in
// mid-session leaves the frames going and the layer empty; restarted, the
// room comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "../compositor/vulkan_app.h"
#include "child_process.h"
#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "ambrel_child.h"
#include "port_check.h"
#include "passthrough/sim_passthrough_impl.h"
#include "passthrough/sim_passthrough_manager.h"
#include "sim_handle_impl.h"
#include "sim_configuration_registry.h"

namespace tessaly::test {
namespace {

constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

const XrCompositionLayerBaseHeader* base(const void* layer) {
  return reinterpret_cast<const XrCompositionLayerBaseHeader*>(layer);
}

// Pixels of the image outside a centred square of `quadFraction` of its side
// that are neither black nor the quad's colour.
struct RoomView {
  int roomPixels = 0;
  int total = 0;
  int startPattern = 0;  // opaque pure red or pure green
  int quadPixels = 0;
};

RoomView roomAround(const Pixels& image, double quadFraction) {
  RoomView view;
  for (std::uint32_t y = 0; y < image.height; y += 4) {
    for (std::uint32_t x = 0; x < image.width; x += 4) {
      const double fx = (x + 0.5) / image.width - 0.5;
      const double fy = (y + 0.5) / image.height - 0.5;
      if (std::abs(fx) < quadFraction && std::abs(fy) < quadFraction) continue;
      const Rgba p = image.at(x, y);
      ++view.total;
      if (!near(p, kBlack, 3) && !near(p, kBlue, 3)) ++view.roomPixels;
      if (p == kBlue) ++view.quadPixels;
      if (p == Rgba{255, 0, 0, 255} || p == Rgba{0, 255, 0, 255}) ++view.startPattern;
    }
  }
  return view;
}

// Names of the shared surfaces a process has mapped: the ones a server made
// and streams. Other tests' servers make surfaces in /dev/shm at the same
// time, so a count of what appeared there would take theirs for this one's.
std::set<std::string> surfacesMappedBy(pid_t pid) {
  std::set<std::string> names;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string marker = "/dev/shm/tessaly_surface_";
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find(marker);
    if (at != std::string::npos) names.insert(line.substr(at + std::string("/dev/shm/").size()));
  }
  return names;
}

// Of the given surfaces, the ones still in /dev/shm.
int leftoverSurfaces(const std::set<std::string>& made) {
  return static_cast<int>(std::count_if(made.begin(), made.end(), [](const std::string& name) {
    return std::filesystem::exists("/dev/shm/" + name);
  }));
}

class PassthroughFrames : public VulkanAppTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    VulkanAppTest::SetUp();
    TESSALY_ASSERT_PORT_FREE(33792);
    setSetting("kqz_texture_format", GetParam());
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/width"_jp, 256);
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/height"_jp, 256);
  }
  void TearDown() override {
    endSession();
    ambrel_.stop();
    setSetting("kqz_texture_format", "");
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution"_jp, nlohmann::json());
    VulkanAppTest::TearDown();
  }

  void startAmbrel() {
    std::string error;
    ASSERT_TRUE(ambrel_.start(error)) << error;
  }

  // The passthrough, running, and one reconstruction layer on it.
  void createPassthrough() {
    XrPassthroughCreateInfoQV info{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
    info.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
    ASSERT_EQ(command<PFN_xrCreatePassthroughQV>("xrCreatePassthroughQV", xrInstance_)(session_, &info, &passthrough_),
              XR_SUCCESS);
    XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
    layerInfo.passthrough = passthrough_;
    layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
    ASSERT_EQ(command<PFN_xrCreatePassthroughLayerQV>("xrCreatePassthroughLayerQV", xrInstance_)(session_, &layerInfo,
                                                                                                &layer_),
              XR_SUCCESS);
  }

  // The passthrough layer, then a quad whose opaque blue fills the centre.
  std::vector<const XrCompositionLayerBaseHeader*> roomLayers() {
    if (quadSwapchain_ == XR_NULL_HANDLE) {
      quadSwapchain_ = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 64, 64);
      fillColor(quadSwapchain_, solid(64, 64, kBlue));
      view_ = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
    }
    passthroughLayer_ = {XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
    passthroughLayer_.flags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    passthroughLayer_.layerHandle = layer_;
    quad_ = {XR_TYPE_COMPOSITION_LAYER_QUAD};
    quad_.space = view_;
    quad_.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    quad_.subImage = subImage(quadSwapchain_, 64, 64);
    quad_.pose.orientation.w = 1.0f;
    quad_.pose.position = {0.0f, 0.0f, -1.0f};
    quad_.size = {0.3f, 0.3f};
    return {base(&passthroughLayer_), base(&quad_)};
  }

  // One frame: the views located (and so sent to the server), the
  // passthrough layer, then a projection whose opaque blue fills the centre.
  XrResult roomFrame() {
    const XrResult result = frame(roomLayers());
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    EXPECT_EQ(locateViews(view_, views), XR_SUCCESS);
    return result;
  }

  // Both eyes' views in `space` at the last frame's display time.
  XrResult locateViews(XrSpace space, XrView (&views)[2]) {
    XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
    info.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    info.displayTime = lastDisplayTime();
    info.space = space;
    XrViewState state{XR_TYPE_VIEW_STATE};
    std::uint32_t count = 0;
    return command<PFN_xrLocateViews>("xrLocateViews")(session_, &info, &state, 2, &count, views);
  }

  // Frames until both eyes show the room around the quad, at most `seconds`.
  bool roomShows(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(roomFrame(), XR_SUCCESS);
      const RoomView left = roomAround(readEye(0), 0.05);
      const RoomView right = roomAround(readEye(1), 0.05);
      if (left.roomPixels > left.total / 4 && right.roomPixels > right.total / 4) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // One alpha-blended frame: the runtime puts its own passthrough layer
  // first; the application submits only its quad. The views are located.
  XrResult alphaBlendFrame() {
    std::vector<const XrCompositionLayerBaseHeader*> layers = roomLayers();
    layers.erase(layers.begin());
    const XrResult result = frame(layers, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND);
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    EXPECT_EQ(locateViews(view_, views), XR_SUCCESS);
    return result;
  }

  // Frames (alpha-blended or with the application's layer) until the left
  // eye shows the room (or, with `room` false, nothing around the quad), at
  // most `seconds`; the longest frame is kept in `longestFrame_`.
  bool framesUntil(bool alphaBlend, bool room, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(alphaBlend ? alphaBlendFrame() : roomFrame(), XR_SUCCESS);
      longestFrame_ = std::max(longestFrame_, std::chrono::steady_clock::now() - before);
      const RoomView view = roomAround(readEye(0), 0.05);
      if (room ? view.roomPixels > view.total / 4 : view.roomPixels == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Frames for `seconds`, whatever they show.
  void framesFor(bool alphaBlend, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(alphaBlend ? alphaBlendFrame() : roomFrame(), XR_SUCCESS);
      longestFrame_ = std::max(longestFrame_, std::chrono::steady_clock::now() - before);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void enableAlphaBlend() {
    setBoolSetting("composition/alpha_blend_enabled", true);
    freshService<CompositorService>();
  }

  AmbrelChild ambrel_;
  std::chrono::steady_clock::duration longestFrame_{};
  XrPassthroughQV passthrough_ = XR_NULL_HANDLE;
  XrPassthroughLayerQV layer_ = XR_NULL_HANDLE;
  XrSwapchain quadSwapchain_ = XR_NULL_HANDLE;
  XrSpace view_ = XR_NULL_HANDLE;
  XrCompositionLayerPassthroughQV passthroughLayer_{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
  XrCompositionLayerQuad quad_{XR_TYPE_COMPOSITION_LAYER_QUAD};
};

TEST_P(PassthroughFrames, RoomShowsAroundAnOpaqueQuad) {
  ASSERT_NO_FATAL_FAILURE(startAmbrel());
  startSession({"XR_QV_passthrough"});
  createPassthrough();
  ASSERT_TRUE(roomShows(20)) << ambrel_.output();
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEye(eye);
    if (getenv("PT_DUMP")) {
      FILE* f = fopen(("/tmp/pt_eye" + std::to_string(eye) + ".ppm").c_str(), "wb");
      fprintf(f, "P6 %u %u 255\n", image.width, image.height);
      for (const Rgba& p : image.data) fwrite(&p, 1, 3, f);
      fclose(f);
    }
    const RoomView whole = roomAround(image, 0.0);
    EXPECT_GT(whole.quadPixels, whole.total / 200) << "the quad is drawn opaque over the room, eye " << eye;
    EXPECT_GT(whole.roomPixels, whole.total / 2) << "the room fills the rest, eye " << eye;
    EXPECT_EQ(whole.startPattern, 0) << "the start pattern never shows, eye " << eye;
  }
  if (std::string(GetParam()) == "gpu_handle") {
    // The device imports host memory as linear images: the compositor
    // samples the shared surfaces themselves, and no eye image is filled.
    auto record = PassthroughService::instance()->getPassthrough(ObjectRegistry::getInstance()->getPtr(session_));
    ASSERT_TRUE(record);
    auto* vulkan = dynamic_cast<XrPassthroughQVDataImplVulkan*>(record->graphicsImpl());
    ASSERT_NE(vulkan, nullptr);
    EXPECT_GT(vulkan->inPlaceImageCount(), 0);
    EXPECT_EQ(vulkan->fillCount(), 0);
  }
}

TEST_P(PassthroughFrames, ServerKilledMidSessionThenBack) {
  ASSERT_NO_FATAL_FAILURE(startAmbrel());
  startSession({"XR_QV_passthrough"});
  createPassthrough();
  ASSERT_TRUE(roomShows(20)) << ambrel_.output();
  const std::set<std::string> made = surfacesMappedBy(ambrel_.pid());
  if (std::string(GetParam()) == "gpu_handle") {
    EXPECT_FALSE(made.empty()) << "the server streams through shared surfaces";
  }
  ambrel_.kill(SIGKILL);
  // The stream's end is noticed within a few frames; every frame goes on.
  bool empty = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!empty && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(roomFrame(), XR_SUCCESS);
    empty = roomAround(readEye(0), 0.05).roomPixels == 0;
  }
  EXPECT_TRUE(empty) << "the layer shows nothing while the server is gone";
  EXPECT_EQ(leftoverSurfaces(made), 0) << "no shared surface outlives the killed server";
  ASSERT_NO_FATAL_FAILURE(startAmbrel());
  EXPECT_TRUE(roomShows(20)) << "the room is back";
}

// A pipelined application: a thread of its own waits for the frames (and
// locates the views at their predicted times there, as a simulation thread
// would), the test's thread begins and ends them and reads the eyes back.
// The server is stopped and started again several times while both run: the
// validation layer reports nothing (threading errors included), nothing
// crashes, the layer empties while the server is gone and the room comes
// back after each restart.
TEST_P(PassthroughFrames, PipelinedFramesThroughServerRestarts) {
  ASSERT_NO_FATAL_FAILURE(startAmbrel());
  startSession({"XR_QV_passthrough"});
  ASSERT_NO_FATAL_FAILURE(createPassthrough());
  ASSERT_TRUE(roomShows(20)) << ambrel_.output();
  const auto waitFrame = command<PFN_xrWaitFrame>("xrWaitFrame");
  const auto beginFrame = command<PFN_xrBeginFrame>("xrBeginFrame");
  const auto endFrame = command<PFN_xrEndFrame>("xrEndFrame");
  const auto locateViews = command<PFN_xrLocateViews>("xrLocateViews");

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<XrFrameState> waited;  // waited for, not begun yet
  bool stop = false;
  std::atomic<int> waitFailures{0};
  std::atomic<int> locateFailures{0};
  std::thread waiter([&] {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || !waited; });
        if (stop) return;
      }
      XrFrameState state{XR_TYPE_FRAME_STATE};
      if (XR_FAILED(waitFrame(session_, nullptr, &state))) ++waitFailures;
      XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
      info.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
      info.displayTime = state.predictedDisplayTime;
      info.space = view_;
      XrViewState viewState{XR_TYPE_VIEW_STATE};
      XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
      std::uint32_t count = 0;
      if (XR_FAILED(locateViews(session_, &info, &viewState, 2, &count, views))) ++locateFailures;
      {
        std::lock_guard lock(mutex);
        waited = state;
      }
      changed.notify_all();
    }
  });
  struct Join {
    std::function<void()> run;
    ~Join() { run(); }
  } join{[&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    waiter.join();
  }};

  // Frames on this thread until the left eye shows the room (or nothing),
  // at most `seconds`.
  auto framesUntil = [&](bool room, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      XrFrameState state{XR_TYPE_FRAME_STATE};
      {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return waited.has_value(); })) {
          ADD_FAILURE() << "the waiting thread gave no frame";
          return false;
        }
        state = *waited;
        waited.reset();
      }
      changed.notify_all();
      EXPECT_EQ(beginFrame(session_, nullptr), XR_SUCCESS);
      const std::vector<const XrCompositionLayerBaseHeader*> layers = roomLayers();
      XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
      endInfo.displayTime = state.predictedDisplayTime;
      endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      endInfo.layerCount = static_cast<std::uint32_t>(layers.size());
      endInfo.layers = layers.data();
      EXPECT_EQ(endFrame(session_, &endInfo), XR_SUCCESS);
      const RoomView view = roomAround(readEye(0), 0.05);
      if (room ? view.roomPixels > view.total / 4 : view.roomPixels == 0) return true;
    }
    return false;
  };

  ASSERT_TRUE(framesUntil(true, 20)) << "the room shows with the frames pipelined";
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    if (restart % 2 == 0) {
      ambrel_.kill(SIGKILL);
    } else {
      ambrel_.stop();
    }
    EXPECT_TRUE(framesUntil(false, 10)) << "the layer shows nothing while the server is gone";
    ASSERT_NO_FATAL_FAILURE(startAmbrel());
    ASSERT_TRUE(framesUntil(true, 20)) << "the room is back";
  }
  EXPECT_EQ(waitFailures.load(), 0);
  EXPECT_EQ(locateFailures.load(), 0);
}

// The room under a projection layer as applications blend theirs over it:
// the views' own located fields of view, transparent but for an opaque blue
// square in the middle. Both layers cover the eyes, so each eye is one draw.
TEST_P(PassthroughFrames, RoomShowsUnderABlendedProjectionInOneDrawPerEye) {
  ASSERT_NO_FATAL_FAILURE(startAmbrel());
  startSession({"XR_QV_passthrough"});
  createPassthrough();
  ASSERT_TRUE(roomShows(20)) << ambrel_.output();
  constexpr std::uint32_t kSide = 64;
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kSide, kSide);
  Pixels pixels{kSide, kSide, std::vector<Rgba>(kSide * kSide, Rgba{0, 0, 0, 0})};
  for (std::uint32_t y = kSide * 3 / 8; y < kSide * 5 / 8; ++y) {
    for (std::uint32_t x = kSide * 3 / 8; x < kSide * 5 / 8; ++x) pixels.data[y * kSide + x] = kBlue;
  }
  fillColor(swapchain, pixels);
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  XrCompositionLayerPassthroughQV passthroughLayer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
  passthroughLayer.flags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
  passthroughLayer.layerHandle = layer_;
  for (int i = 0; i < 3; ++i) {
    XrView located[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    ASSERT_EQ(locateViews(local, located), XR_SUCCESS);
    XrCompositionLayerProjectionView views[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                                 {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
    for (std::uint32_t eye = 0; eye < 2; ++eye) {
      views[eye].pose = located[eye].pose;
      views[eye].fov = located[eye].fov;
      views[eye].subImage = subImage(swapchain, kSide, kSide);
    }
    XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    projection.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    projection.space = local;
    projection.viewCount = 2;
    projection.views = views;
    ASSERT_EQ(frame({base(&passthroughLayer), base(&projection)}), XR_SUCCESS);
  }
  EXPECT_EQ(compositor()->lastFrameWork().draws, 2u) << "the room and the projection, one draw per eye";
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const Pixels image = readEyeAsStored(eye);
    EXPECT_PRED3(near, image.atFraction(0.5, 0.5), kBlue, 2) << "the opaque square over the room, eye " << eye;
    const RoomView around = roomAround(image, 0.2);
    EXPECT_GT(around.roomPixels, around.total / 2) << "the room through the transparent rest, eye " << eye;
    EXPECT_EQ(around.startPattern, 0) << "eye " << eye;
    for (const Rgba& pixel : image.data) {
      ASSERT_EQ(pixel.a, 255) << "the eye image stays opaque, eye " << eye;
    }
  }
}

// Alpha-blended frames show the room through a passthrough layer the
// session makes for the passthrough that exists: the application creates a
// passthrough, destroys it and creates another, and the frames show the
// room again.
TEST_P(PassthroughFrames, AlphaBlendRoomFollowsThePassthroughThatExists) {
  enableAlphaBlend();
  ASSERT_NO_FATAL_FAILURE(startAmbrel());
  startSession({"XR_QV_passthrough"});
  ASSERT_NO_FATAL_FAILURE(createPassthrough());
  ASSERT_TRUE(framesUntil(true, true, 20)) << "the room shows in alpha-blended frames\n" << ambrel_.output();
  ASSERT_EQ(command<PFN_xrDestroyPassthroughLayerQV>("xrDestroyPassthroughLayerQV", xrInstance_)(layer_), XR_SUCCESS);
  ASSERT_EQ(command<PFN_xrDestroyPassthroughQV>("xrDestroyPassthroughQV", xrInstance_)(passthrough_), XR_SUCCESS);
  const XrPassthroughQV first = passthrough_;
  ASSERT_NO_FATAL_FAILURE(createPassthrough());
  EXPECT_NE(passthrough_, first) << "a new passthrough";
  EXPECT_TRUE(framesUntil(true, true, 20)) << "the room shows again\n" << ambrel_.output();
  // The session's frames name a layer of the passthrough of now.
  auto session = ObjectRegistry::getInstance()->getPtr(session_);
  std::size_t layersOfTheSession = PassthroughService::instance()->getLayers(session).size();
  EXPECT_EQ(layersOfTheSession, 2u) << "the application's layer and the frames' own, the old one gone";
}

// The connection's handling is the same in both data modes: the restarts run
// in one.
class ServerRestarts : public PassthroughFrames {};

// The server stopped (SIGSTOP) and continued, killed and restarted, while
// the application's passthrough runs and while alpha-blended frames keep
// one running of their own: no frame waits for the server, the layer
// empties while a killed server is gone, and the room is back soon after
// the server is: within a second and a half more than a new server took to
// show it at the start (its connection and first frames, which a loaded
// machine makes slow), the runtime trying once a second. The figures are
// the restart bench's.
TEST_P(ServerRestarts, AStalledOrRestartedServerNeverHoldsAFrame) {
  struct Case {
    const char* name;
    bool alphaBlend;
    bool kill;
  };
  const Case cases[] = {{"running passthrough, stopped and continued", false, false},
                        {"running passthrough, killed and restarted", false, true},
                        {"alpha-blended frames, stopped and continued", true, false},
                        {"alpha-blended frames, killed and restarted", true, true}};
  const auto longestAllowed = std::chrono::seconds(1) * kSanitizerSlowdown;
  enableAlphaBlend();
  ASSERT_NO_FATAL_FAILURE(startAmbrel());
  startSession({"XR_QV_passthrough"});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(createPassthrough());
  ASSERT_TRUE(framesUntil(false, true, 20)) << "the room shows\n" << ambrel_.output();
  const double firstShown = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double backWithin = firstShown + 1.5 * kSanitizerSlowdown;
  const auto pause = command<PFN_xrPassthroughPauseQV>("xrPassthroughPauseQV", xrInstance_);
  const auto start = command<PFN_xrPassthroughStartQV>("xrPassthroughStartQV", xrInstance_);
  bool running = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The alpha-blended frames hold a connection of their own while the
    // application's passthrough is paused.
    if (c.alphaBlend == running) {
      ASSERT_EQ(running ? pause(passthrough_) : start(passthrough_), XR_SUCCESS);
      running = !running;
    }
    ASSERT_TRUE(framesUntil(c.alphaBlend, true, 20)) << "the room shows\n" << ambrel_.output();
    longestFrame_ = {};
    if (c.kill) {
      ambrel_.kill(SIGKILL);
      EXPECT_TRUE(framesUntil(c.alphaBlend, false, 10)) << "the layer shows nothing while the server is gone";
      framesFor(c.alphaBlend, 1.0);
      ASSERT_NO_FATAL_FAILURE(startAmbrel());
    } else {
      if (c.alphaBlend) {
        // The frames' hold is still to connect while the server is stopped:
        // the application's passthrough is taken from it first.
        ASSERT_EQ(start(passthrough_), XR_SUCCESS);
        framesFor(false, 0.3);
        ambrel_.signal(SIGSTOP);
        ASSERT_EQ(pause(passthrough_), XR_SUCCESS);
      } else {
        ambrel_.signal(SIGSTOP);
      }
      framesFor(c.alphaBlend, 2.0);
      ambrel_.signal(SIGCONT);
    }
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(framesUntil(c.alphaBlend, true, 20)) << "the room is back\n" << ambrel_.output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    EXPECT_LT(seconds, backWithin) << "seconds from the server's return to the room; a new server showed it in "
                                   << firstShown << " s";
    EXPECT_LT(longestFrame_, longestAllowed)
        << "the longest frame: " << std::chrono::duration<double>(longestFrame_).count() << " s";
    std::printf("%s: room back %.2f s after the server (%.2f s at the start); longest frame %.3f s\n", c.name,
                seconds, firstShown, std::chrono::duration<double>(longestFrame_).count());
  }
}

// The application's own calls while the server is stopped (SIGSTOP): a
// start of its paused passthrough, a running passthrough created anew. Each
// returns success while the server's answer is still to come (it does not
// wait for the connection's whole deadline), frames go on, and once the
// server is continued the frames take its answer and the room is back,
// without another call of the application's.
TEST_P(ServerRestarts, TheApplicationsCallsOnAStoppedServerReturnWithoutItsAnswer) {
  struct Case {
    const char* name;
    bool recreate;
  };
  const Case cases[] = {{"xrPassthroughStartQV", false}, {"xrCreatePassthroughQV, running", true}};
  const auto callAllowed = std::chrono::seconds(1) * kSanitizerSlowdown;
  ASSERT_NO_FATAL_FAILURE(startAmbrel());
  startSession({"XR_QV_passthrough"});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(createPassthrough());
  ASSERT_TRUE(framesUntil(false, true, 20)) << "the room shows\n" << ambrel_.output();
  const double firstShown = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double backWithin = firstShown + 1.5 * kSanitizerSlowdown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.recreate) {
      // The layer outlives its passthrough (it shows nothing); the new
      // passthrough comes with a layer of its own.
      ASSERT_EQ(command<PFN_xrDestroyPassthroughQV>("xrDestroyPassthroughQV", xrInstance_)(passthrough_), XR_SUCCESS);
    } else {
      ASSERT_EQ(command<PFN_xrPassthroughPauseQV>("xrPassthroughPauseQV", xrInstance_)(passthrough_), XR_SUCCESS);
    }
    EXPECT_TRUE(framesUntil(false, false, 10)) << "the layer shows nothing";
    ambrel_.signal(SIGSTOP);
    const auto before = std::chrono::steady_clock::now();
    if (c.recreate) {
      ASSERT_NO_FATAL_FAILURE(createPassthrough());
    } else {
      EXPECT_EQ(command<PFN_xrPassthroughStartQV>("xrPassthroughStartQV", xrInstance_)(passthrough_), XR_SUCCESS);
    }
    const auto call = std::chrono::steady_clock::now() - before;
    EXPECT_LT(call, callAllowed) << "the call took " << std::chrono::duration<double>(call).count() << " s";
    longestFrame_ = {};
    framesFor(false, 1.5);
    ambrel_.signal(SIGCONT);
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(framesUntil(false, true, 20)) << "the room is back\n" << ambrel_.output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    EXPECT_LT(seconds, backWithin) << "seconds from the server's return to the room; a new server showed it in "
                                   << firstShown << " s";
    EXPECT_LT(longestFrame_, callAllowed)
        << "the longest frame: " << std::chrono::duration<double>(longestFrame_).count() << " s";
    std::printf("%s: the call took %.3f s; room back %.2f s after the server\n", c.name,
                std::chrono::duration<double>(call).count(), seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PassthroughFrames, ::testing::Values("jpeg", "gpu_handle"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Jpeg, ServerRestarts, ::testing::Values("jpeg"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessaly::test
