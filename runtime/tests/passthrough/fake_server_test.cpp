// Passthrough against an environment server of the test's own on the fixed
// port: it counts the eye views that come up, and it can announce and send
// what a faulty or hostile server would (bad surface ids, segments of the
// wrong owner mode or size, wrong headers, too many ids, surface indices out
// of range, corrupt or oversized JPEG images). Every such value is refused
// or skipped with a log line and the application goes on.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "../compositor/vulkan_app.h"
#include "child_process.h"
#include "compositor/sim_compositor_manager.h"
#include "port_check.h"
#include "protocol/synthetic_environment.grpc.pb.h"
#include "shared_surface/shared_surface.h"
#include "sim_configuration_registry.h"

namespace tessaly::test {
namespace {

constexpr std::uint32_t kSide = 64;
constexpr Rgba kBlack{0, 0, 0, 255};

std::string solidJpeg(std::uint32_t width, std::uint32_t height, Rgba color) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = color.r;
    pixels[i + 1] = color.g;
    pixels[i + 2] = color.b;
    pixels[i + 3] = 255;
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, pixels.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBA, &out, &size,
              TJSAMP_444, 95, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// What the server announces and streams.
struct Script {
  std::vector<std::uint64_t> left, right;
  std::string leftBuffer, rightBuffer;
};

class FakeEnvironment final : public kavren::SyntheticEnvironment::Service {
 public:
  grpc::Status ConnectPassthrough(grpc::ServerContext*, const kavren::ConnectPassthroughRequest*,
                                  kavren::ConnectPassthroughResponse* response) override {
    std::chrono::milliseconds delay{};
    {
      std::lock_guard<std::mutex> lock(mutex);
      delay = connectDelay;
    }
    // A stopped or overloaded server answers late.
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mutex);
    ++connects;
    if (full || refusals > 0) {
      refusals = std::max(0, refusals - 1);
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many passthrough clients");
    }
    for (auto id : script.left) response->add_lefteyetextures()->set_value(id);
    for (auto id : script.right) response->add_righteyetextures()->set_value(id);
    return grpc::Status::OK;
  }
  grpc::Status StartPassthrough(grpc::ServerContext* context, const google::protobuf::Empty*,
                                grpc::ServerWriter<kavren::PassthroughFrame>* writer) override {
    {
      // As a server that dropped this client's state refuses its stream.
      std::lock_guard<std::mutex> lock(mutex);
      if (refusedStarts > 0) {
        --refusedStarts;
        return grpc::Status::CANCELLED;
      }
    }
    std::uint64_t index = 0;
    while (!context->IsCancelled()) {
      kavren::PassthroughFrame frame;
      {
        std::lock_guard<std::mutex> lock(mutex);
        frame.set_lefteyebuffer(script.leftBuffer);
        frame.set_righteyebuffer(script.rightBuffer);
      }
      frame.set_frameindex(index++);
      if (!writer->Write(frame)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return grpc::Status::OK;
  }
  grpc::Status SendEyeViews(grpc::ServerContext*, grpc::ServerReader<kavren::UpdateEyeViewRequest>* reader,
                            google::protobuf::Empty*) override {
    kavren::UpdateEyeViewRequest request;
    while (reader->Read(&request)) {
      std::lock_guard<std::mutex> lock(mutex);
      ++eyeViews;
      lastLeftY = request.lefteyeview().pose().position().y();
    }
    return grpc::Status::OK;
  }
  std::mutex mutex;
  Script script;
  int connects = 0;
  // Refuses every connection, as a server holding too many clients does.
  bool full = false;
  // Refuses the next connections, this many.
  int refusals = 0;
  // How long each connection waits for its answer.
  std::chrono::milliseconds connectDelay{0};
  int refusedStarts = 0;
  int eyeViews = 0;
  float lastLeftY = 0.0f;
};

class FakeServerPassthrough : public VulkanAppTest {
 protected:
  void SetUp() override {
    VulkanAppTest::SetUp();
    TESSALY_ASSERT_PORT_FREE(33792);
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/width"_jp, kSide);
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution/height"_jp, kSide);
    grpc::ServerBuilder builder;
    int port = 0;
    // The port alone: another server sharing it would take clients.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:33792", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port == 33792) << "port 33792 is busy";
  }
  void TearDown() override {
    endSession();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    setSetting("kqz_texture_format", "");
    ConfigurationRegistry::instance()->setValue("kqz_passthrough_resolution"_jp, nlohmann::json());
    VulkanAppTest::TearDown();
  }

  XrResult createPassthrough() {
    XrPassthroughCreateInfoQV info{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
    info.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
    const XrResult result =
        command<PFN_xrCreatePassthroughQV>("xrCreatePassthroughQV", xrInstance_)(session_, &info, &passthrough_);
    XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
    layerInfo.passthrough = passthrough_;
    EXPECT_EQ(command<PFN_xrCreatePassthroughLayerQV>("xrCreatePassthroughLayerQV", xrInstance_)(session_, &layerInfo,
                                                                                                &layer_),
              XR_SUCCESS);
    return result;
  }

  XrResult passthroughFrame() {
    XrCompositionLayerPassthroughQV layer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
    layer.flags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    layer.layerHandle = layer_;
    return frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)});
  }

  // Locates the views `times` times (count-only calls when `countOnly`).
  void locate(int times, bool countOnly = false) {
    if (view_ == XR_NULL_HANDLE) view_ = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
    for (int i = 0; i < times; ++i) {
      XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
      info.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
      info.displayTime = lastDisplayTime() > 0 ? lastDisplayTime() : 1;
      info.space = view_;
      XrViewState state{XR_TYPE_VIEW_STATE};
      XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
      std::uint32_t count = 0;
      EXPECT_EQ(command<PFN_xrLocateViews>("xrLocateViews")(session_, &info, &state, countOnly ? 0 : 2, &count,
                                                            countOnly ? nullptr : views),
                XR_SUCCESS);
    }
  }

  int eyeViews() {
    std::lock_guard<std::mutex> lock(service_.mutex);
    return service_.eyeViews;
  }

  // Frames until the left eye's centre leaves black, at most two seconds.
  Rgba centreAfterFrames() {
    Rgba centre = kBlack;
    for (int i = 0; i < 100 && centre == kBlack; ++i) {
      EXPECT_EQ(passthroughFrame(), XR_SUCCESS);
      centre = readEye(0).atFraction(0.5, 0.5);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return centre;
  }

  FakeEnvironment service_;
  std::unique_ptr<grpc::Server> server_;
  XrPassthroughQV passthrough_ = XR_NULL_HANDLE;
  XrPassthroughLayerQV layer_ = XR_NULL_HANDLE;
  XrSpace view_ = XR_NULL_HANDLE;
};

TEST_F(FakeServerPassthrough, EyeViewsGoUpOncePerFrameInStageSpace) {
  service_.script.leftBuffer = service_.script.rightBuffer = solidJpeg(kSide, kSide, {200, 120, 40, 255});
  startSession({"XR_QV_passthrough"});
  ASSERT_EQ(createPassthrough(), XR_SUCCESS);
  locate(3);  // before the first xrWaitFrame: nothing armed
  constexpr int kFrames = 5;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
    locate(1, true);  // count only: sends nothing
    locate(3);        // the first of these sends
  }
  // The writes are asynchronous: wait until they have all arrived.
  for (int i = 0; i < 100 && eyeViews() < kFrames; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(eyeViews(), kFrames);
  {
    std::lock_guard<std::mutex> lock(service_.mutex);
    // LOCAL sits 1.7 m above the STAGE origin: the views go up in stage space.
    EXPECT_GT(service_.lastLeftY, 1.0f);
  }
  // Server bytes are sRGB: the composited eye holds the same bytes.
  EXPECT_PRED3(near, centreAfterFrames(), (Rgba{200, 120, 40, 255}), 3);
}

// A server that no longer holds this client's state refuses its frame
// stream: the runtime connects again, as after a restart of the server, and
// the room comes back.
TEST_F(FakeServerPassthrough, ARefusedStreamConnectsAgain) {
  service_.script.leftBuffer = service_.script.rightBuffer = solidJpeg(kSide, kSide, {60, 90, 210, 255});
  service_.refusedStarts = 1;
  startSession({"XR_QV_passthrough"});
  ASSERT_EQ(createPassthrough(), XR_SUCCESS);
  EXPECT_PRED3(near, centreAfterFrames(), (Rgba{60, 90, 210, 255}), 3);
  std::lock_guard<std::mutex> lock(service_.mutex);
  EXPECT_EQ(service_.connects, 2) << "connected again after the refusal";
  EXPECT_EQ(service_.refusedStarts, 0);
}

// Alpha-blended frames while the server refuses the connection (it is full)
// or none listens: the frames try again once a second, not once a frame,
// none of them waits for an answer, and the failure is logged once.
TEST_F(FakeServerPassthrough, AlphaBlendFramesTryAgainOnceASecondAndLogTheFailureOnce) {
  struct Case {
    const char* name;
    bool serverListens;
  };
  const Case cases[] = {{"a full server", true}, {"no server", false}};
  setBoolSetting("composition/alpha_blend_enabled", true);
  freshService<CompositorService>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.serverListens && server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_.reset();
    }
    {
      std::lock_guard<std::mutex> lock(service_.mutex);
      service_.full = true;
      service_.connects = 0;
    }
    logs_.clear();
    startSession({"XR_QV_passthrough"});
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    int frames = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3500)) {
      const auto before = std::chrono::steady_clock::now();
      ASSERT_EQ(frame({}, XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND), XR_SUCCESS);
      longest = std::max(longest, std::chrono::steady_clock::now() - before);
      ++frames;
    }
    endSession();
    EXPECT_LT(longest, std::chrono::milliseconds(500) * kSanitizerSlowdown) << "the longest of " << frames << " frames";
    if (c.serverListens) {
      std::lock_guard<std::mutex> lock(service_.mutex);
      // The first frame's attempt and one a second after each refusal.
      EXPECT_GE(service_.connects, 3);
      EXPECT_LE(service_.connects, 5) << "over " << frames << " frames";
    }
    EXPECT_EQ(logs_.countPrefix("The environment server refused or did not answer the passthrough connection"), 1)
        << "once, over " << frames << " frames";
  }
  setBoolSetting("composition/alpha_blend_enabled", false);
}

// A server that answers the connection late (stopped, or busy) holds the
// application's own call only briefly: the create returns while the answer
// is still to come, the frames take it when it comes, and a refusal that
// comes late is tried again once a second by the frame calls, logged once.
// The room shows without another call of the application's.
TEST_F(FakeServerPassthrough, ALateAnswerIsTakenByTheFramesAndTheApplicationsCallReturnsFirst) {
  struct Case {
    const char* name;
    int refusals;
  };
  const Case cases[] = {{"answered late", 0}, {"refused late, then answered", 1}};
  const auto callAllowed = std::chrono::seconds(1) * kSanitizerSlowdown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(service_.mutex);
      service_.script.leftBuffer = service_.script.rightBuffer = solidJpeg(kSide, kSide, {150, 40, 200, 255});
      service_.connectDelay = std::chrono::milliseconds(1500);
      service_.refusals = c.refusals;
      service_.connects = 0;
    }
    logs_.clear();
    startSession({"XR_QV_passthrough"});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(createPassthrough(), XR_SUCCESS);
    const auto call = std::chrono::steady_clock::now() - before;
    EXPECT_LT(call, callAllowed) << "xrCreatePassthroughQV took "
                                 << std::chrono::duration<double>(call).count() << " s";
    std::chrono::steady_clock::duration longest{};
    Rgba centre = kBlack;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8) * kSanitizerSlowdown;
    while (centre == kBlack && std::chrono::steady_clock::now() < end) {
      const auto frameStart = std::chrono::steady_clock::now();
      ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
      longest = std::max(longest, std::chrono::steady_clock::now() - frameStart);
      centre = readEye(0).atFraction(0.5, 0.5);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_PRED3(near, centre, (Rgba{150, 40, 200, 255}), 3) << "the room shows";
    EXPECT_LT(longest, std::chrono::milliseconds(500) * kSanitizerSlowdown)
        << "the longest frame: " << std::chrono::duration<double>(longest).count() << " s";
    {
      std::lock_guard<std::mutex> lock(service_.mutex);
      EXPECT_EQ(service_.connects, 1 + c.refusals);
    }
    EXPECT_EQ(logs_.countPrefix("The environment server refused or did not answer the passthrough connection"),
              c.refusals)
        << "a late refusal is logged once";
    EXPECT_EQ(logs_.count("Failed Expectation: ret"), 0) << "the application's call did not fail";
    endSession();
  }
}

// The same server while the application pauses, starts again and destroys
// its passthrough before the answer has come: every call returns at once
// (the attempt in flight is given up or taken over), and the last start
// shows the room.
TEST_F(FakeServerPassthrough, PauseStartAndDestroyBeforeTheAnswerAreTheApplicationsAtOnce) {
  service_.script.leftBuffer = service_.script.rightBuffer = solidJpeg(kSide, kSide, {20, 180, 170, 255});
  service_.connectDelay = std::chrono::milliseconds(1500);
  const auto callAllowed = std::chrono::seconds(1) * kSanitizerSlowdown;
  startSession({"XR_QV_passthrough"});
  auto timed = [&](const char* name, auto call) {
    const auto before = std::chrono::steady_clock::now();
    const XrResult result = call();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, callAllowed) << name << " took " << std::chrono::duration<double>(took).count() << " s";
    return result;
  };
  auto pause = command<PFN_xrPassthroughPauseQV>("xrPassthroughPauseQV", xrInstance_);
  auto start = command<PFN_xrPassthroughStartQV>("xrPassthroughStartQV", xrInstance_);
  EXPECT_EQ(timed("xrCreatePassthroughQV", [&] { return createPassthrough(); }), XR_SUCCESS);
  EXPECT_EQ(passthroughFrame(), XR_SUCCESS);
  EXPECT_EQ(timed("xrPassthroughPauseQV", [&] { return pause(passthrough_); }), XR_SUCCESS);
  EXPECT_EQ(pause(passthrough_), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV) << "paused";
  EXPECT_EQ(timed("xrPassthroughStartQV", [&] { return start(passthrough_); }), XR_SUCCESS);
  EXPECT_EQ(start(passthrough_), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV) << "running";
  EXPECT_PRED3(near, centreAfterFrames(), (Rgba{20, 180, 170, 255}), 3);
  EXPECT_EQ(timed("xrDestroyPassthroughQV",
                  [&] { return command<PFN_xrDestroyPassthroughQV>("xrDestroyPassthroughQV", xrInstance_)(passthrough_); }),
            XR_SUCCESS);
  // A new one, destroyed before its answer.
  EXPECT_EQ(timed("xrCreatePassthroughQV", [&] { return createPassthrough(); }), XR_SUCCESS);
  EXPECT_EQ(timed("xrDestroyPassthroughQV",
                  [&] { return command<PFN_xrDestroyPassthroughQV>("xrDestroyPassthroughQV", xrInstance_)(passthrough_); }),
            XR_SUCCESS);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  EXPECT_EQ(logs_.count("Failed Expectation: ret"), 0);
}

// A passthrough that does not run (made paused, or paused after running)
// is the application's to show in a layer and to destroy: its layer shows
// nothing, and none of this logs an error line of the passthrough's.
TEST_F(FakeServerPassthrough, APausedPassthroughIsShownAsNothingAndDestroyedWithoutAnErrorLine) {
  service_.script.leftBuffer = service_.script.rightBuffer = solidJpeg(kSide, kSide, {90, 200, 30, 255});
  startSession({"XR_QV_passthrough"});
  auto create = command<PFN_xrCreatePassthroughQV>("xrCreatePassthroughQV", xrInstance_);
  auto destroy = command<PFN_xrDestroyPassthroughQV>("xrDestroyPassthroughQV", xrInstance_);
  auto pause = command<PFN_xrPassthroughPauseQV>("xrPassthroughPauseQV", xrInstance_);
  logs_.clear();
  // Made paused, shown, destroyed.
  XrPassthroughCreateInfoQV paused{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
  ASSERT_EQ(create(session_, &paused, &passthrough_), XR_SUCCESS);
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = passthrough_;
  ASSERT_EQ(command<PFN_xrCreatePassthroughLayerQV>("xrCreatePassthroughLayerQV", xrInstance_)(session_, &layerInfo,
                                                                                              &layer_),
            XR_SUCCESS);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  EXPECT_PRED2(sameColour, readEye(0).atFraction(0.5, 0.5), kBlack);
  ASSERT_EQ(destroy(passthrough_), XR_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  // Made running, shown, paused, shown, destroyed.
  ASSERT_EQ(createPassthrough(), XR_SUCCESS);
  EXPECT_PRED3(near, centreAfterFrames(), (Rgba{90, 200, 30, 255}), 3);
  ASSERT_EQ(pause(passthrough_), XR_SUCCESS);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
  EXPECT_PRED2(sameColour, readEye(0).atFraction(0.5, 0.5), kBlack);
  ASSERT_EQ(destroy(passthrough_), XR_SUCCESS);
  for (const char* line : {"Met Expectation: f == enabled_", "pass through not running",
                           "Checked: XR_FAILED(checkStatus())", "Checked: subImage.swapchain == XR_NULL_HANDLE"}) {
    EXPECT_EQ(logs_.count(line), 0) << line;
  }
  std::string errors;
  for (const std::string& line : logs_.errors()) errors += "\n  " + line;
  std::printf("error lines:%s\n", errors.empty() ? " none" : errors.c_str());
}

struct HostileCase {
  const char* name;
  const char* format;
  // Makes the server's script; may create segments that `cleanup` removes.
  std::function<void(Script&, std::vector<std::string>&)> setUp;
  XrResult createResult;
  const char* logPrefix;
};
// The case by its own words, as test names show it.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::uint32_t handMade(std::vector<std::string>& names, std::uint32_t id, mode_t mode, std::size_t size,
                       std::uint32_t width, std::uint32_t magic = shared_surface::kMagic) {
  const std::string name = shared_surface::objectName(id);
  shm_unlink(name.c_str());
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  fchmod(fd, mode);
  ftruncate(fd, static_cast<off_t>(size));
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  shared_surface::Header header;
  header.magic = magic;
  header.width = width;
  header.height = kSide;
  header.bytesPerRow = width * 4;
  std::memcpy(base, &header, sizeof header);
  munmap(base, size);
  close(fd);
  names.push_back(name);
  return id;
}

const std::size_t kFull = shared_surface::kPixelOffset + kSide * kSide * 4;

class HostileServer : public FakeServerPassthrough, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileServer, IsRefusedOrSkippedAndTheApplicationGoesOn) {
  const HostileCase& c = GetParam();
  setSetting("kqz_texture_format", c.format);
  std::vector<std::string> names;
  c.setUp(service_.script, names);
  startSession({"XR_QV_passthrough"});
  EXPECT_EQ(createPassthrough(), c.createResult);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(passthroughFrame(), XR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_PRED2(sameColour, readEye(0).atFraction(0.5, 0.5), kBlack) << "the layer shows nothing";
  EXPECT_GT(logs_.countPrefix(c.logPrefix), 0) << "logged";
  for (const auto& name : names) shm_unlink(name.c_str());
}

std::vector<HostileCase> hostileCases() {
  return {

        HostileCase{"BadId", "gpu_handle",
                    [](Script& s, std::vector<std::string>&) { s.left = {0x1'0000'0000ull}; s.right = {}; },
                    XR_ERROR_RUNTIME_FAILURE, "Shared passthrough surface refused"},
        HostileCase{"GroupReadableSegment", "gpu_handle",
                    [](Script& s, std::vector<std::string>& n) { s.left = {handMade(n, 0x7e5a0001u, 0640, kFull, kSide)}; },
                    XR_ERROR_RUNTIME_FAILURE, "Shared passthrough surface refused"},
        HostileCase{"ShortSegment", "gpu_handle",
                    [](Script& s, std::vector<std::string>& n) { s.left = {handMade(n, 0x7e5a0002u, 0600, kFull - 64, kSide)}; },
                    XR_ERROR_RUNTIME_FAILURE, "Shared passthrough surface refused"},
        HostileCase{"WrongHeader", "gpu_handle",
                    [](Script& s, std::vector<std::string>& n) { s.left = {handMade(n, 0x7e5a0003u, 0600, kFull, kSide / 2)}; },
                    XR_ERROR_RUNTIME_FAILURE, "Shared passthrough surface refused"},
        HostileCase{"TooManyIds", "gpu_handle",
                    [](Script& s, std::vector<std::string>&) { s.left.assign(1000, 0x7e5a0004u); },
                    XR_ERROR_RUNTIME_FAILURE, "The environment server announced"},
        HostileCase{"Index200", "gpu_handle",
                    [](Script& s, std::vector<std::string>& n) {
                      s.left = {handMade(n, 0x7e5a0005u, 0600, kFull, kSide)};
                      s.right = {handMade(n, 0x7e5a0006u, 0600, kFull, kSide)};
                      s.leftBuffer = s.rightBuffer = std::string(1, static_cast<char>(200));
                    },
                    XR_SUCCESS, "Passthrough frame names shared surface -56"},
        HostileCase{"CorruptJpeg", "jpeg",
                    [](Script& s, std::vector<std::string>&) {
                      s.leftBuffer = s.rightBuffer = solidJpeg(kSide, kSide, {9, 9, 9, 255}).substr(0, 200);
                    },
                    XR_SUCCESS, "Passthrough frame for the left eye cannot be decoded"},
        HostileCase{"HugeJpegHeader", "jpeg",
                    [](Script& s, std::vector<std::string>&) {
                      std::string jpeg = solidJpeg(kSide, kSide, {9, 9, 9, 255});
                      for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
                        if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
                            static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
                          jpeg[i + 5] = jpeg[i + 7] = static_cast<char>(0xEA);
                          jpeg[i + 6] = jpeg[i + 8] = static_cast<char>(0x60);
                          break;
                        }
                      }
                      s.leftBuffer = s.rightBuffer = jpeg;
                    },
                    XR_SUCCESS, "Passthrough frame for the left eye cannot be decoded"}};
}

INSTANTIATE_TEST_SUITE_P(Values, HostileServer, ::testing::ValuesIn(hostileCases()),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeServerPassthrough, WithoutServerStartFailsAndLaterConnects) {
  server_->Shutdown(std::chrono::system_clock::now());
  server_.reset();
  service_.script.leftBuffer = service_.script.rightBuffer = solidJpeg(kSide, kSide, {30, 160, 90, 255});
  startSession({"XR_QV_passthrough"});
  EXPECT_EQ(createPassthrough(), XR_ERROR_RUNTIME_FAILURE) << "the handle is written, the start failed";
  ASSERT_NE(passthrough_, XR_NULL_HANDLE);
  auto pause = command<PFN_xrPassthroughPauseQV>("xrPassthroughPauseQV", xrInstance_);
  auto start = command<PFN_xrPassthroughStartQV>("xrPassthroughStartQV", xrInstance_);
  EXPECT_EQ(pause(passthrough_), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV) << "never started";
  EXPECT_EQ(start(passthrough_), XR_ERROR_RUNTIME_FAILURE) << "still no server";
  FakeEnvironment later;
  later.script = service_.script;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:33792", grpc::InsecureServerCredentials());
  builder.RegisterService(&later);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // The channel waits out its reconnect back-off after the failures: a later
  // start connects once it has passed.
  XrResult started = XR_ERROR_RUNTIME_FAILURE;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (started != XR_SUCCESS && std::chrono::steady_clock::now() < end) {
    started = start(passthrough_);
    if (started != XR_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(started, XR_SUCCESS) << "a later start connects";
  EXPECT_EQ(start(passthrough_), XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV);
  EXPECT_PRED3(near, centreAfterFrames(), (Rgba{30, 160, 90, 255}), 3);
  EXPECT_EQ(pause(passthrough_), XR_SUCCESS);
  EXPECT_EQ(command<PFN_xrDestroyPassthroughQV>("xrDestroyPassthroughQV", xrInstance_)(passthrough_), XR_SUCCESS);
  endSession();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

}  // namespace
}  // namespace tessaly::test
