// How long passthrough eye images live. Shared surfaces are shown in place:
// the runtime samples the server's surfaces through images bound to its own
// mapping of them. The server letting go of its surfaces, the stream ending
// and a new server with new surfaces must never leave an image on memory
// that is gone: frames go on, the eye shows the last pixels, then nothing,
// then the new server's colour, with the validation layer silent (and
// AddressSanitizer clean in its build). A decoded JPEG frame fills each
// eye's image once; frames drawn while no new frame came reuse it, and
// frames that hide the room fill nothing.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../compositor/vulkan_app.h"
#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "passthrough/sim_passthrough_impl.h"
#include "passthrough/sim_passthrough_manager.h"
#include "port_check.h"
#include "protocol/synthetic_environment.grpc.pb.h"
#include "shared_surface/shared_surface.h"
#include "sim_configuration_registry.h"
#include "sim_handle_impl.h"

namespace tessaly::test {
namespace {

constexpr std::uint32_t kSide = 64;

std::string solidJpeg(Rgba color) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kSide) * kSide * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = color.r;
    pixels[i + 1] = color.g;
    pixels[i + 2] = color.b;
    pixels[i + 3] = 255;
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, pixels.data(), kSide, 0, kSide, TJPF_RGBA, &out, &size, TJSAMP_444, 95, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// Streams one solid colour from two surfaces per eye (frames alternate
// between them); can drop its surfaces while streaming, or end the stream.
// With `jpegFrames` set, it sends that many JPEG frames of the colour
// instead and then keeps the stream open without sending more; with
// kJpegStream, JPEG frames of the colour of the moment (setColor) until the
// stream ends.
constexpr int kJpegStream = -1;

class SolidSurfaceServer final : public kavren::SyntheticEnvironment::Service {
 public:
  explicit SolidSurfaceServer(Rgba color, int jpegFrames = 0) : color_(color), jpegFrames_(jpegFrames) {}

  grpc::Status ConnectPassthrough(grpc::ServerContext*, const kavren::ConnectPassthroughRequest*,
                                  kavren::ConnectPassthroughResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int eye = 0; eye < 2; ++eye) {
      for (int i = 0; i < 2; ++i) {
        auto surface = shared_surface::Surface::create(kSide, kSide, shared_surface::PixelFormat::RGBA8);
        if (!surface) return grpc::Status(grpc::StatusCode::INTERNAL, "no surface");
        auto* pixels = reinterpret_cast<Rgba*>(surface->pixels());
        for (std::uint32_t p = 0; p < kSide * kSide; ++p) pixels[p] = color_;
        (eye == 0 ? response->add_lefteyetextures() : response->add_righteyetextures())->set_value(surface->id());
        surfaces_.push_back(std::move(surface));
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status StartPassthrough(grpc::ServerContext* context, const google::protobuf::Empty*,
                                grpc::ServerWriter<kavren::PassthroughFrame>* writer) override {
    std::uint64_t index = 0;
    if (jpegFrames_ == kJpegStream) {
      while (!context->IsCancelled() && !endStream_.load()) {
        std::string jpeg;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (jpegColor_ != color_ || jpeg_.empty()) {
            jpegColor_ = color_;
            jpeg_ = solidJpeg(color_);
          }
          jpeg = jpeg_;
        }
        kavren::PassthroughFrame frame;
        frame.set_lefteyebuffer(jpeg);
        frame.set_righteyebuffer(jpeg);
        frame.set_frameindex(index++);
        if (!writer->Write(frame)) break;
        written_ = index;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return grpc::Status::OK;
    }
    if (jpegFrames_ > 0) {
      const std::string jpeg = solidJpeg(color_);
      for (int i = 0; i < jpegFrames_; ++i) {
        kavren::PassthroughFrame frame;
        frame.set_lefteyebuffer(jpeg);
        frame.set_righteyebuffer(jpeg);
        frame.set_frameindex(index++);
        if (!writer->Write(frame)) return grpc::Status::OK;
      }
      sent_ = true;
      while (!context->IsCancelled() && !endStream_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return grpc::Status::OK;
    }
    while (!context->IsCancelled() && !endStream_.load()) {
      kavren::PassthroughFrame frame;
      const char surface = static_cast<char>(index % 2);
      frame.set_lefteyebuffer(std::string(1, surface));
      frame.set_righteyebuffer(std::string(1, surface));
      frame.set_frameindex(index++);
      if (!writer->Write(frame)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return grpc::Status::OK;
  }

  grpc::Status SendEyeViews(grpc::ServerContext*, grpc::ServerReader<kavren::UpdateEyeViewRequest>* reader,
                            google::protobuf::Empty*) override {
    kavren::UpdateEyeViewRequest request;
    while (reader->Read(&request)) {
    }
    return grpc::Status::OK;
  }

  // Unmaps (and unlinks) the server's side of every surface.
  void dropSurfaces() {
    std::lock_guard<std::mutex> lock(mutex_);
    surfaces_.clear();
  }
  void endStream() { endStream_ = true; }
  // The JPEG frames have all been written.
  bool sent() const { return sent_.load(); }
  // The colour of the streamed JPEG frames from the next one on.
  void setColor(Rgba color) {
    std::lock_guard<std::mutex> lock(mutex_);
    color_ = color;
  }
  // Frames of the stream written so far.
  std::uint64_t written() const { return written_.load(); }

 private:
  Rgba color_;
  Rgba jpegColor_{};
  std::string jpeg_;
  std::atomic<std::uint64_t> written_{0};
  int jpegFrames_;
  std::atomic<bool> sent_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<shared_surface::Surface>> surfaces_;
  std::atomic<bool> endStream_{false};
};

class SurfaceLifetime : public VulkanAppTest {
 protected:
  void SetUp() override {
    VulkanAppTest::SetUp();
    TESSALY_ASSERT_PORT_FREE(33792);
    setSetting("kqz_texture_format", "gpu_handle");
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/width"_jp, kSide);
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/height"_jp, kSide);
  }
  void TearDown() override {
    endSession();
    stopServer();
    setSetting("kqz_texture_format", "");
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution"_jp, nlohmann::json());
    VulkanAppTest::TearDown();
  }

  void startServer(Rgba color, int jpegFrames = 0) {
    service_ = std::make_unique<SolidSurfaceServer>(color, jpegFrames);
    grpc::ServerBuilder builder;
    int port = 0;
    TESSALY_ASSERT_PORT_FREE(33792);
    // The port alone: another server sharing it would take clients.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:33792", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port == 33792) << "port 33792 is busy";
  }
  void stopServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
    service_.reset();
  }

  void startPassthrough() {
    startSession({"XR_QV_passthrough"});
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

  // One frame of the passthrough layer alone; the left eye's centre pixel.
  Rgba frameCentre() {
    XrCompositionLayerPassthroughQV layer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
    layer.flags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    layer.layerHandle = layer_;
    EXPECT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)}), XR_SUCCESS);
    const Pixels eye = readEye(0);
    if (eye.data.empty()) {
      // No composited image (readEye has said why): a colour no eye shows.
      return Rgba{0, 0, 0, 0};
    }
    return eye.at(eye.width / 2, eye.height / 2);
  }

  // Frames until the centre shows `color`, at most `seconds`.
  bool shows(Rgba color, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (near(frameCentre(), color, 3)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  XrPassthroughQVDataImplVulkan* graphics() {
    auto record = PassthroughService::instance()->getPassthrough(ObjectRegistry::getInstance()->getPtr(session_));
    return record ? dynamic_cast<XrPassthroughQVDataImplVulkan*>(record->graphicsImpl()) : nullptr;
  }

  std::unique_ptr<SolidSurfaceServer> service_;
  std::unique_ptr<grpc::Server> server_;
  XrPassthroughQV passthrough_ = XR_NULL_HANDLE;
  XrPassthroughLayerQV layer_ = XR_NULL_HANDLE;
};

TEST_F(SurfaceLifetime, ImagesNeverOutliveTheMappingAcrossServerRestarts) {
  constexpr Rgba kFirst{200, 60, 40, 255};
  constexpr Rgba kSecond{40, 90, 210, 255};
  constexpr Rgba kBlack{0, 0, 0, 255};
  ASSERT_NO_FATAL_FAILURE(startServer(kFirst));
  ASSERT_NO_FATAL_FAILURE(startPassthrough());
  ASSERT_TRUE(shows(kFirst, 10)) << "the first server's colour shows";
  ASSERT_NE(graphics(), nullptr);
  EXPECT_EQ(graphics()->inPlaceImageCount(), 4) << "every colour surface is sampled in place";
  EXPECT_EQ(graphics()->fillCount(), 0);

  // The server lets go of its side of the surfaces while it still streams:
  // the runtime's own mapping keeps the pixels the images read.
  service_->dropSurfaces();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(near(frameCentre(), kFirst, 3)) << "frame " << i << " still shows the last pixels";
  }

  // The stream ends: the images go (after the work that samples them), the
  // layer shows nothing, frames go on.
  service_->endStream();
  stopServer();
  EXPECT_TRUE(shows(kBlack, 10)) << "the layer shows nothing without a server";
  for (int i = 0; i < 5; ++i) frameCentre();

  // A new server with new surfaces: its colour, through new images.
  ASSERT_NO_FATAL_FAILURE(startServer(kSecond));
  ASSERT_TRUE(shows(kSecond, 15)) << "the new server's colour shows";
  EXPECT_EQ(graphics()->inPlaceImageCount(), 4);
}

}  // namespace
}  // namespace tessaly::test

namespace tessaly::test {
namespace {

TEST_F(SurfaceLifetime, AJpegFrameFillsEachEyeOnceWhateverTheFramesDrawn) {
  constexpr Rgba kColor{30, 170, 90, 255};
  constexpr int kServerFrames = 3;
  setSetting("kqz_texture_format", "jpeg");
  ASSERT_NO_FATAL_FAILURE(startServer(kColor, kServerFrames));
  ASSERT_NO_FATAL_FAILURE(startPassthrough());
  ASSERT_TRUE(shows(kColor, 10)) << "the server's colour shows";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!service_->sent() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(service_->sent());
  // Whatever arrived is decoded and filled within a few frames; after that
  // frames only reuse the images.
  for (int i = 0; i < 5; ++i) frameCentre();
  ASSERT_NE(graphics(), nullptr);
  const std::int64_t fills = graphics()->fillCount();
  EXPECT_GE(fills, 1);
  EXPECT_LE(fills, 2 * kServerFrames) << "at most one fill per eye and received frame";
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(near(frameCentre(), kColor, 3)) << "frame " << i << " still shows the image";
  }
  EXPECT_EQ(graphics()->fillCount(), fills) << "no new frame, no fill";
}

}  // namespace
}  // namespace tessaly::test

namespace tessaly::test {
namespace {

// In the alpha-blend mode an opaque projection over the whole eye hides the
// room the runtime's passthrough layer streams: while it does, the room's
// image is not filled (its frames still arrive), and the first frame whose
// projection lets the room through shows the room's newest frame.
TEST_F(SurfaceLifetime, ARoomHiddenUnderAnOpaqueProjectionIsNotFilledAndShowsAtOnceAfter) {
  constexpr Rgba kFirst{30, 170, 90, 255};
  constexpr Rgba kSecond{200, 60, 40, 255};
  constexpr Rgba kLayer{40, 60, 230, 255};
  setSetting("kqz_texture_format", "jpeg");
  setBoolSetting("composition/alpha_blend_enabled", true);
  freshService<CompositorService>();
  struct AlphaBlendOff {
    ~AlphaBlendOff() { setBoolSetting("composition/alpha_blend_enabled", false); }
  } alphaBlendOff;
  ASSERT_NO_FATAL_FAILURE(startServer(kFirst, kJpegStream));
  ASSERT_NO_FATAL_FAILURE(startPassthrough());
  const auto roomFrame = [&](const std::vector<const XrCompositionLayerBaseHeader*>& layers) {
    EXPECT_EQ(frame(layers, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND), XR_SUCCESS);
    const Pixels eye = readEye(0);
    return eye.data.empty() ? Rgba{0, 0, 0, 0} : eye.atFraction(0.5, 0.5);
  };
  bool shown = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !shown && std::chrono::steady_clock::now() < end;) {
    shown = near(roomFrame({}), kFirst, 3);
  }
  ASSERT_TRUE(shown) << "the room shows";
  ASSERT_NE(graphics(), nullptr);

  // The application's projection: eye-sized views of its colour, opaque, or
  // blended and transparent.
  const XrExtent2Di size = compositor()->refCompLayerSizeOf(0);
  const auto width = static_cast<std::uint32_t>(size.width);
  const auto height = static_cast<std::uint32_t>(size.height);
  const XrSwapchain opaque = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, width, height);
  fillColor(opaque, solid(width, height, kLayer));
  const XrSwapchain clear = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, width, height);
  fillColor(clear, solid(width, height, Rgba{0, 0, 0, 0}));
  const std::array<XrCompositionLayerProjectionView, 2> opaqueViews = eyeViews(opaque, size.width, size.height);
  const std::array<XrCompositionLayerProjectionView, 2> clearViews = eyeViews(clear, size.width, size.height);
  XrCompositionLayerProjection hiding{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  hiding.space = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  hiding.viewCount = 2;
  hiding.views = opaqueViews.data();
  XrCompositionLayerProjection showing = hiding;
  showing.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
  showing.views = clearViews.data();
  const auto* hidingLayer = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&hiding);
  const auto* showingLayer = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&showing);

  // Hidden: the room changes colour meanwhile, and its frames of the new
  // colour arrive, unfilled.
  EXPECT_PRED3(near, roomFrame({hidingLayer}), kLayer, 2) << "the projection hides the room";
  const std::int64_t fills = graphics()->fillCount();
  const std::uint64_t before = service_->written();
  service_->setColor(kSecond);
  bool arrived = false;
  int hiddenFrames = 0;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !arrived && std::chrono::steady_clock::now() < end; ++hiddenFrames) {
    EXPECT_PRED3(near, roomFrame({hidingLayer}), kLayer, 2) << "hidden frame " << hiddenFrames;
    // Frames are taken in the order they were written: frame `before` may
    // still have the first colour, the ones after it have the second.
    arrived = graphics()->framesReceived(0) >= before + 3 && graphics()->framesReceived(1) >= before + 3;
  }
  ASSERT_TRUE(arrived) << "the room's frames go on arriving while it is hidden";
  EXPECT_GT(hiddenFrames, 0);
  EXPECT_EQ(graphics()->fillCount(), fills) << "no fill while the room is hidden, in " << hiddenFrames << " frames";

  // Let through at once: the newest frame, filled in this frame.
  EXPECT_PRED3(near, roomFrame({showingLayer}), kSecond, 3) << "the room's newest frame shows";
  EXPECT_GT(graphics()->fillCount(), fills);
  EXPECT_LE(graphics()->fillCount(), fills + 2) << "one fill per eye";
}

}  // namespace
}  // namespace tessaly::test
