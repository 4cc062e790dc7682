// The spatial-entity service in process, behind a real gRPC server on a
// loopback port, with a stand-in renderer so that the per-client state table,
// the frame streams and every call status can be driven.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "shared_surface/shared_surface.h"

#include "synthetic_environment_service.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ambrel_test::eventually;
using ambrel_test::LogCapture;
using ambrel_test::loopbackChannel;

// What a test sees of one fake client state; it outlives the state.
struct FakeStateRecord {
  kavren::UpdateEyeViewRequest latest() {
    std::lock_guard lock(mutex);
    return latestUpdate;
  }

  std::atomic<int> framesDrawn{0};
  std::atomic<int> streamsStarted{0};
  std::atomic<int> pixelReads{0};
  // How long each draw takes, as a loaded GPU's would, and how long the
  // state's release takes.
  std::chrono::milliseconds drawTime{0};
  std::chrono::milliseconds releaseTime{0};
  std::chrono::milliseconds setupTime{0};
  // While set, a draw that has taken its time goes on until it is cleared:
  // a test holds a state alive for exactly as long as it needs, whatever the
  // machine's speed.
  std::atomic<bool> drawHeld{false};
  std::atomic<int> updates{0};
  // Set when the state is destroyed, and with it its GPU resources.
  std::atomic<bool> released{false};
  std::mutex mutex;
  kavren::UpdateEyeViewRequest latestUpdate;
};

class FakeClientState final : public ambrel::IClientState {
 public:
  FakeClientState(kavren::ConnectPassthroughRequest request, bool setupSucceeds,
                  std::shared_ptr<FakeStateRecord> record)
      : request_(std::move(request)), setupSucceeds_(setupSucceeds), record_(std::move(record)) {}
  ~FakeClientState() override {
    std::this_thread::sleep_for(record_->releaseTime);
    record_->released = true;
  }

  bool setupGraphicsResources() override {
    std::this_thread::sleep_for(record_->setupTime);
    return setupSucceeds_;
  }
  bool draw(std::uint64_t* frameCounter) override {
    if (*frameCounter == 0) {
      ++record_->streamsStarted;
    }
    ++record_->framesDrawn;
    std::this_thread::sleep_for(record_->drawTime);
    while (record_->drawHeld.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::vector<std::uint8_t> getEyePixelData(ambrel::EyeIndex eye, int* width, int* height) override {
    ++record_->pixelReads;
    *width = static_cast<int>(request_.resolution().width());
    *height = static_cast<int>(request_.resolution().height());
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(*width) * *height * 4, 255);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i + (eye == ambrel::EyeIndex::left ? 1 : 0)] = 0;  // left cyan-ish, right yellow-ish
    }
    return pixels;
  }
  void setLatestEyeUpdateRequest(const kavren::UpdateEyeViewRequest& update) override {
    std::lock_guard lock(record_->mutex);
    record_->latestUpdate = update;
    ++record_->updates;
  }
  std::optional<std::array<std::uint32_t, 4>> sharedSurfaceIds() const override {
    if (request_.datatype() != kavren::GpuHandleRGBA) {
      return std::nullopt;
    }
    return std::array<std::uint32_t, 4>{101, 102, 103, 0xfffffff0u};
  }
  kavren::PassthroughFramesDataType dataType() const override { return request_.datatype(); }

 private:
  kavren::ConnectPassthroughRequest request_;
  bool setupSucceeds_;
  std::shared_ptr<FakeStateRecord> record_;
};

// Shared with the test after the service took ownership of the graphics.
struct FakeGraphicsControl {
  std::atomic<bool> gpuUp{true};
  std::atomic<bool> setupSucceeds{true};
  std::atomic<int> initializeCalls{0};
  // The draw and release times of the states made from now on.
  std::atomic<int> drawMilliseconds{0};
  std::atomic<int> releaseMilliseconds{0};
  std::atomic<int> setupMilliseconds{0};
  std::mutex mutex;
  // One record per state made, in the order they were made.
  std::vector<std::shared_ptr<FakeStateRecord>> states;

  std::shared_ptr<FakeStateRecord> state(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < states.size() ? states[index] : nullptr;
  }
  std::size_t stateCount() {
    std::lock_guard lock(mutex);
    return states.size();
  }
};

class FakeGraphics final : public ambrel::IPassthroughGraphics {
 public:
  explicit FakeGraphics(std::shared_ptr<FakeGraphicsControl> control) : control_(std::move(control)) {}
  bool initializeVulkan() override {
    ++control_->initializeCalls;
    return control_->gpuUp;
  }
  void loadResponseIntoSpatialEntities(const kavren::GetSpatialEntitiesResponse&) override {}
  std::shared_ptr<ambrel::IClientState> createClientState(const std::string&,
                                                          const kavren::ConnectPassthroughRequest& request) override {
    auto record = std::make_shared<FakeStateRecord>();
    record->drawTime = std::chrono::milliseconds(control_->drawMilliseconds.load());
    record->releaseTime = std::chrono::milliseconds(control_->releaseMilliseconds.load());
    record->setupTime = std::chrono::milliseconds(control_->setupMilliseconds.load());
    {
      std::lock_guard lock(control_->mutex);
      control_->states.push_back(record);
    }
    return std::make_shared<FakeClientState>(request, control_->setupSucceeds, std::move(record));
  }

 private:
  std::shared_ptr<FakeGraphicsControl> control_;
};

kavren::GetSpatialEntitiesResponse smallScene() {
  kavren::GetSpatialEntitiesResponse scene;
  kavren::SpatialEntity* entity = scene.add_spatialentities();
  entity->mutable_uuid()->set_value("0123abcd-0000-4000-8000-00000000000a");
  entity->add_components()->set_semanticlabels("TABLE");
  return scene;
}

kavren::ConnectPassthroughRequest connectRequest(kavren::PassthroughFramesDataType type, std::uint32_t width = 32,
                                                 std::uint32_t height = 24) {
  kavren::ConnectPassthroughRequest request;
  request.set_datatype(type);
  request.mutable_resolution()->set_width(width);
  request.mutable_resolution()->set_height(height);
  return request;
}

// One runtime's connection: one channel, so one peer address for all its calls.
struct Client {
  explicit Client(int port) : channel(loopbackChannel(port)), stub(kavren::SyntheticEnvironment::NewStub(channel)) {}

  grpc::Status connect(const kavren::ConnectPassthroughRequest& request,
                       kavren::ConnectPassthroughResponse* reply = nullptr) {
    grpc::ClientContext context;
    kavren::ConnectPassthroughResponse ignored;
    return stub->ConnectPassthrough(&context, request, reply != nullptr ? reply : &ignored);
  }
  grpc::Status entities(kavren::GetSpatialEntitiesResponse* reply) {
    grpc::ClientContext context;
    return stub->GetSpatialEntities(&context, google::protobuf::Empty(), reply);
  }
  // Opens StartPassthrough where it is expected to be refused; a stream that
  // runs instead ends at its deadline.
  grpc::Status startAndFinish() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    auto reader = stub->StartPassthrough(&context, google::protobuf::Empty());
    kavren::PassthroughFrame frame;
    while (reader->Read(&frame)) {
    }
    return reader->Finish();
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<kavren::SyntheticEnvironment::Stub> stub;
};

// A running frame stream, read until the test cancels it.
struct FrameStream {
  FrameStream(Client& client) : reader(client.stub->StartPassthrough(&context, google::protobuf::Empty())) {}
  std::vector<kavren::PassthroughFrame> read(int count) {
    std::vector<kavren::PassthroughFrame> frames;
    kavren::PassthroughFrame frame;
    while (static_cast<int>(frames.size()) < count && reader->Read(&frame)) {
      frames.push_back(frame);
    }
    return frames;
  }
  grpc::Status cancel() {
    context.TryCancel();
    kavren::PassthroughFrame frame;
    while (reader->Read(&frame)) {
    }
    return reader->Finish();
  }

  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<kavren::PassthroughFrame>> reader;
};

// An eye-view stream, open until the test finishes it.
struct ViewsStream {
  explicit ViewsStream(Client& client) : writer(client.stub->SendEyeViews(&context, &reply)) {}
  bool write() { return writer->Write(kavren::UpdateEyeViewRequest()); }
  grpc::Status finish() {
    writer->WritesDone();
    return writer->Finish();
  }

  grpc::ClientContext context;
  google::protobuf::Empty reply;
  std::unique_ptr<grpc::ClientWriter<kavren::UpdateEyeViewRequest>> writer;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control = std::make_shared<FakeGraphicsControl>();
    startServer();
  }
  void TearDown() override {
    if (server) {
      server->Shutdown(std::chrono::system_clock::now() + 2s);
    }
  }
  // Serves with the stand-in renderer unless `graphics` is given.
  void startServer(std::unique_ptr<ambrel::IPassthroughGraphics> graphics = nullptr) {
    if (!graphics) {
      graphics = std::make_unique<FakeGraphics>(control);
    }
    service = std::make_unique<ambrel::SyntheticEnvironmentServiceImpl>(smallScene(), std::nullopt,
                                                                       std::move(graphics), startTimeout, goneStatesWait);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    ASSERT_GT(port, 0);
  }
  void restartServer(std::unique_ptr<ambrel::IPassthroughGraphics> graphics = nullptr) {
    server->Shutdown();
    server.reset();
    startServer(std::move(graphics));
  }

  // True when the peer's state is gone from the table: a new frame stream is
  // refused. The server notices a cancelled stream within one frame.
  bool refusedAfterStreamEnded(Client& client) {
    std::this_thread::sleep_for(200ms);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    auto reader = client.stub->StartPassthrough(&context, google::protobuf::Empty());
    kavren::PassthroughFrame frame;
    bool gotFrame = reader->Read(&frame);
    if (gotFrame) {
      context.TryCancel();
      while (reader->Read(&frame)) {
      }
    }
    return !gotFrame && reader->Finish().error_code() == grpc::StatusCode::CANCELLED;
  }

  std::shared_ptr<FakeGraphicsControl> control;
  std::unique_ptr<ambrel::SyntheticEnvironmentServiceImpl> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  // How long a connected state waits for its frame stream, and a connection
  // for the states of gone clients.
  std::chrono::milliseconds startTimeout = ambrel::kClientStartTimeout;
  std::chrono::milliseconds goneStatesWait = ambrel::kGoneClientStatesWait;
};

TEST_F(ServiceTest, EveryClientGetsTheSceneWithOrWithoutPassthrough) {
  Client first(port);
  Client second(port);
  ASSERT_TRUE(first.connect(connectRequest(kavren::JpgRGB)).ok());
  LogCapture log;
  for (Client* client : {&first, &second}) {
    kavren::GetSpatialEntitiesResponse reply;
    ASSERT_TRUE(client->entities(&reply).ok());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(reply, smallScene()));
  }
  EXPECT_TRUE(log.contains("[Ambrel][INFO]: Served spatial entities to client ipv4:127.0.0.1:"));
}

TEST_F(ServiceTest, RefusedCallsAnswerTheirStatusesWithEmptyMessages) {
  Client client(port);
  LogCapture log;

  grpc::Status status = client.startAndFinish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(status.error_message(), "");
  EXPECT_TRUE(log.contains("called StartPassthrough before ConnectPassthrough"));

  grpc::ClientContext context;
  auto reader = client.stub->GetPassthroughFrames(&context, kavren::GetPassthroughFramesRequest());
  kavren::PassthroughFrame frame;
  EXPECT_FALSE(reader->Read(&frame));
  status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "");
}

TEST_F(ServiceTest, ResolutionAboveTheMaximumIsAnInvalidArgument) {
  Client client(port);
  struct Case {
    std::uint32_t width, height;
    grpc::StatusCode code;
  } cases[] = {
      {ambrel::kMaxPassthroughResolution, ambrel::kMaxPassthroughResolution, grpc::StatusCode::OK},
      {ambrel::kMaxPassthroughResolution + 1, 16, grpc::StatusCode::INVALID_ARGUMENT},
      {16, ambrel::kMaxPassthroughResolution + 1, grpc::StatusCode::INVALID_ARGUMENT},
      {0xffffffffu, 0xffffffffu, grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    std::size_t before = control->stateCount();
    grpc::Status status = client.connect(connectRequest(kavren::GpuHandleRGBA, c.width, c.height));
    EXPECT_EQ(status.error_code(), c.code) << c.width << " x " << c.height;
    EXPECT_EQ(control->stateCount(), before + (c.code == grpc::StatusCode::OK ? 1 : 0));
  }
  // The refused request left the accepted state in place.
  std::vector<kavren::PassthroughFrame> frames;
  FrameStream stream(client);
  EXPECT_EQ(stream.read(1).size(), 1u);
  stream.cancel();
}

TEST_F(ServiceTest, JpegFramesCarryBothEyesAtTheRequestedSize) {
  Client client(port);
  kavren::ConnectPassthroughResponse reply;
  LogCapture log;
  ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB, 40, 30), &reply).ok());
  EXPECT_EQ(reply.lefteyetextures_size() + reply.righteyetextures_size() + reply.lefteyedepthtextures_size() +
                reply.righteyedepthtextures_size() + reply.clientstartingpoints_size(),
            0);
  EXPECT_TRUE(log.contains("Resolution: 40 x 30\n\tColor Mode: 0\n\tData Type: 0"));
  EXPECT_TRUE(log.contains("connected to passthrough"));

  FrameStream stream(client);
  std::vector<kavren::PassthroughFrame> frames = stream.read(3);
  ASSERT_EQ(frames.size(), 3u);
  tjhandle decoder = tjInitDecompress();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const kavren::PassthroughFrame& frame = frames[i];
    EXPECT_EQ(frame.frameindex(), 0u);
    EXPECT_TRUE(frame.lefteyedepthbuffer().empty());
    EXPECT_TRUE(frame.righteyedepthbuffer().empty());
    if (i > 0) {
      EXPECT_GE(frame.timestamp(), frames[i - 1].timestamp() + 10'000'000);
    }
    for (const std::string* jpeg : {&frame.lefteyebuffer(), &frame.righteyebuffer()}) {
      int width = 0, height = 0, subsampling = 0, colorspace = 0;
      ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(),
                                    &width, &height, &subsampling, &colorspace),
                0);
      EXPECT_EQ(width, 40);
      EXPECT_EQ(height, 30);
      EXPECT_EQ(subsampling, TJSAMP_444);
    }
  }
  // Left is drawn without green, right without red.
  std::vector<unsigned char> rgb(40 * 30 * 3);
  const std::string& left = frames[0].lefteyebuffer();
  ASSERT_EQ(tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(left.data()), left.size(), rgb.data(), 40, 0,
                          30, TJPF_RGB, 0),
            0);
  EXPECT_GT(rgb[0], 200);
  EXPECT_LT(rgb[1], 50);
  tjDestroy(decoder);

  EXPECT_EQ(control->state(0)->streamsStarted, 1);
  stream.cancel();
  EXPECT_TRUE(refusedAfterStreamEnded(client));
}

TEST_F(ServiceTest, GpuHandleFramesCarryOneIndexBytePerSurface) {
  Client client(port);
  kavren::ConnectPassthroughResponse reply;
  ASSERT_TRUE(client.connect(connectRequest(kavren::GpuHandleRGBA), &reply).ok());
  ASSERT_EQ(reply.lefteyetextures_size(), 1);
  EXPECT_EQ(reply.lefteyetextures(0).value(), 101u);
  EXPECT_EQ(reply.righteyetextures(0).value(), 102u);
  EXPECT_EQ(reply.lefteyedepthtextures(0).value(), 103u);
  EXPECT_EQ(reply.righteyedepthtextures(0).value(), 0xfffffff0u);  // zero-extended, not sign-extended

  FrameStream stream(client);
  for (const kavren::PassthroughFrame& frame : stream.read(2)) {
    for (const std::string* buffer : {&frame.lefteyebuffer(), &frame.righteyebuffer(), &frame.lefteyedepthbuffer(),
                                      &frame.righteyedepthbuffer()}) {
      EXPECT_EQ(*buffer, std::string(1, '\0'));
    }
  }
  stream.cancel();

  // Another data type: the frames carry only their timestamp.
  Client other(port);
  ASSERT_TRUE(other.connect(connectRequest(static_cast<kavren::PassthroughFramesDataType>(5))).ok());
  FrameStream otherStream(other);
  std::vector<kavren::PassthroughFrame> frames = otherStream.read(1);
  ASSERT_EQ(frames.size(), 1u);
  kavren::PassthroughFrame onlyTime;
  onlyTime.set_timestamp(frames[0].timestamp());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(frames[0], onlyTime));
  otherStream.cancel();
}

TEST_F(ServiceTest, WithoutGraphicsPassthroughIsRefusedAndRetriedOnConnect) {
  control->gpuUp = false;
  restartServer();
  Client client(port);
  LogCapture log;
  int callsAtStart = control->initializeCalls;

  EXPECT_EQ(client.connect(connectRequest(kavren::JpgRGB)).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(log.contains("[Ambrel][ERROR]: Failed to setup graphics resources"));
  EXPECT_EQ(control->initializeCalls, callsAtStart + 1);
  grpc::Status status = client.startAndFinish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(status.error_message(), "");
  EXPECT_TRUE(log.contains("[Ambrel][ERROR]: Graphics resources not initialzed successfully"));

  // The GPU comes up later: the next connection tries again and succeeds.
  control->gpuUp = true;
  ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok());
  FrameStream stream(client);
  EXPECT_EQ(stream.read(1).size(), 1u);
  stream.cancel();
}

TEST_F(ServiceTest, FailedClientSetupLeavesNothingToStream) {
  control->setupSucceeds = false;
  Client client(port);
  LogCapture log;
  EXPECT_EQ(client.connect(connectRequest(kavren::GpuHandleRGBA)).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(log.contains("Failed to setup graphics resources for client ipv4:127.0.0.1:"));
  EXPECT_EQ(client.startAndFinish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(control->state(0)->framesDrawn, 0);
}

TEST_F(ServiceTest, ReconnectReplacesTheStateAndTheOldStreamKeepsItsOwn) {
  Client client(port);
  ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok());
  FrameStream oldStream(client);
  ASSERT_EQ(oldStream.read(1).size(), 1u);

  LogCapture log;
  ASSERT_TRUE(client.connect(connectRequest(kavren::GpuHandleRGBA)).ok());
  EXPECT_TRUE(log.contains("already connected to passthrough, destroying old state"));
  ASSERT_EQ(control->stateCount(), 2u);
  // The running stream keeps drawing on the state it found.
  std::vector<kavren::PassthroughFrame> more = oldStream.read(2);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_FALSE(more[1].lefteyebuffer().size() == 1);
  EXPECT_EQ(control->state(1)->framesDrawn, 0);

  // Ending the old stream leaves the new state in place.
  EXPECT_TRUE(oldStream.cancel().error_code() == grpc::StatusCode::CANCELLED);
  std::this_thread::sleep_for(100ms);
  FrameStream newStream(client);
  std::vector<kavren::PassthroughFrame> frames = newStream.read(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].lefteyebuffer(), std::string(1, '\0'));
  newStream.cancel();
}

TEST_F(ServiceTest, EyeViewsOpenedBeforeConnectReachTheState) {
  Client client(port);
  grpc::ClientContext context;
  google::protobuf::Empty reply;
  auto writer = client.stub->SendEyeViews(&context, &reply);
  // The server waits for the connection in 200 ms steps.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok());

  kavren::UpdateEyeViewRequest views;
  for (int i = 1; i <= 3; ++i) {
    views.mutable_lefteyeview()->mutable_pose()->mutable_position()->set_x(static_cast<float>(i));
    views.mutable_righteyeview()->mutable_fov()->set_angleleft(-0.5f * i);
    ASSERT_TRUE(writer->Write(views));
  }
  writer->WritesDone();
  grpc::Status status = writer->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::shared_ptr<FakeStateRecord> state = control->state(0);
  EXPECT_EQ(state->updates, 3);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(state->latest(), views));
}

TEST_F(ServiceTest, EyeViewsWithoutConnectEndCancelledAfterTheWaits) {
  Client client(port);
  grpc::ClientContext context;
  google::protobuf::Empty reply;
  auto start = std::chrono::steady_clock::now();
  auto writer = client.stub->SendEyeViews(&context, &reply);
  writer->Write(kavren::UpdateEyeViewRequest());
  grpc::Status status = writer->Finish();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(status.error_message(), "");
  EXPECT_GE(waited, 3900ms);
  EXPECT_LT(waited, 6s);
}

TEST_F(ServiceTest, ClientsThatLeaveMidStreamDoNotDisturbOthers) {
  Client staying(port);
  ASSERT_TRUE(staying.connect(connectRequest(kavren::JpgRGB)).ok());
  FrameStream stayingStream(staying);
  ASSERT_EQ(stayingStream.read(1).size(), 1u);

  {
    Client leaving(port);
    ASSERT_TRUE(leaving.connect(connectRequest(kavren::GpuHandleRGBA)).ok());
    auto* stream = new FrameStream(leaving);
    ASSERT_EQ(stream->read(1).size(), 1u);
    // The call is abandoned: cancelled without reading its status, and the channel goes away.
    stream->context.TryCancel();
    delete stream;
  }
  // The leaving client's loop ended and its state is gone; the other still streams and is served.
  std::shared_ptr<FakeStateRecord> leftState = control->state(1);
  int drawnAfterLeave = leftState->framesDrawn;
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(leftState->framesDrawn, drawnAfterLeave + 1);
  EXPECT_EQ(stayingStream.read(5).size(), 5u);
  kavren::GetSpatialEntitiesResponse entities;
  EXPECT_TRUE(staying.entities(&entities).ok());
  stayingStream.cancel();
}

// Connected states that no frame stream takes are dropped after a short
// time-out; here it is shorter than the server's own, long enough for a
// client's first calls in a sanitizer build.
class ClientStateLifetimeTest : public ServiceTest {
 protected:
  static constexpr std::chrono::milliseconds kStartTimeout = 3s;
  void SetUp() override {
    startTimeout = kStartTimeout;
    ServiceTest::SetUp();
  }
};

TEST_F(ClientStateLifetimeTest, StatesNoStreamTookAreDroppedOnceAfterTheStartTimeout) {
  LogCapture log;
  Client streaming(port);
  ASSERT_TRUE(streaming.connect(connectRequest(kavren::JpgRGB)).ok());
  FrameStream stream(streaming);
  ASSERT_EQ(stream.read(1).size(), 1u);
  Client idle(port);       // connects and goes away
  Client viewsOnly(port);  // connects and sends eye views, but never asks for frames
  // Its views wait on the server for the connection, so they reach the state
  // as soon as it is made.
  ViewsStream views(viewsOnly);
  ASSERT_TRUE(views.write());
  ASSERT_TRUE(idle.connect(connectRequest(kavren::GpuHandleRGBA)).ok());
  ASSERT_TRUE(viewsOnly.connect(connectRequest(kavren::JpgRGB)).ok());
  std::shared_ptr<FakeStateRecord> streamingState = control->state(0);
  std::shared_ptr<FakeStateRecord> idleState = control->state(1);
  std::shared_ptr<FakeStateRecord> viewsState = control->state(2);
  ASSERT_TRUE(eventually([&] { return viewsState->updates == 1; }, kStartTimeout))
      << "the views did not reach the state within its start time-out";

  // An open eye-view stream does not keep its state alive.
  ASSERT_TRUE(eventually([&] { return idleState->released && viewsState->released; }));
  // Each state's wake-up has come; a while later there is one line for each
  // dropped state, naming its client.
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> dropped =
      log.matching(" did not start passthrough within 3000 ms of connecting, dropping its state");
  EXPECT_EQ(dropped.size(), 2u);
  for (const std::string& line : dropped) {
    EXPECT_TRUE(line.starts_with("[Ambrel][INFO]: Client ipv4:127.0.0.1:")) << line;
  }

  // The stream that began keeps its state and its entry: a second stream on
  // its channel is served from the same state.
  EXPECT_FALSE(streamingState->released);
  EXPECT_EQ(stream.read(3).size(), 3u);
  FrameStream second(streaming);
  EXPECT_EQ(second.read(1).size(), 1u);
  EXPECT_EQ(control->stateCount(), 3u);
  second.cancel();
  stream.cancel();

  // A dropped client is refused its frames as one that never connected.
  LogCapture refusal;
  EXPECT_EQ(idle.startAndFinish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(refusal.contains("called StartPassthrough before ConnectPassthrough"));
  // Its views stream goes on, and its views go nowhere.
  EXPECT_TRUE(views.write());
  EXPECT_TRUE(views.finish().ok());
  EXPECT_EQ(viewsState->updates, 1);
}

TEST_F(ClientStateLifetimeTest, AnUnstartedStatesSharedSurfacesGoAfterTheStartTimeout) {
  restartServer(ambrel::makePassthroughGraphics());
  Client client(port);
  kavren::ConnectPassthroughResponse reply;
  ASSERT_TRUE(client.connect(connectRequest(kavren::GpuHandleRGBA, 64, 48), &reply).ok());
  ASSERT_EQ(reply.lefteyetextures_size(), 1);
  std::vector<std::filesystem::path> objects;
  for (const auto* list : {&reply.lefteyetextures(), &reply.righteyetextures(), &reply.lefteyedepthtextures(),
                           &reply.righteyedepthtextures()}) {
    ASSERT_EQ(list->size(), 1);
    objects.push_back("/dev/shm" + tessaly::shared_surface::objectName(static_cast<std::uint32_t>(list->Get(0).value())));
    EXPECT_TRUE(std::filesystem::exists(objects.back())) << objects.back();
  }
  EXPECT_TRUE(eventually([&] {
    return std::none_of(objects.begin(), objects.end(), [](const auto& object) { return std::filesystem::exists(object); });
  }));
}

// The runtime keeps its eye-view stream open while its passthrough is paused.
TEST_F(ServiceTest, AStateGoesWithItsFrameStreamWhileItsEyeViewStreamStaysOpen) {
  Client client(port);
  ASSERT_TRUE(client.connect(connectRequest(kavren::GpuHandleRGBA)).ok());
  std::shared_ptr<FakeStateRecord> state = control->state(0);
  ViewsStream views(client);
  ASSERT_TRUE(views.write());
  ASSERT_TRUE(eventually([&] { return state->updates == 1; }));
  FrameStream stream(client);
  ASSERT_EQ(stream.read(1).size(), 1u);
  stream.cancel();
  // Well before any start time-out.
  EXPECT_TRUE(eventually([&] { return state->released.load(); }, 2s));
  EXPECT_TRUE(views.write());
  EXPECT_TRUE(views.finish().ok());
}

// A client that goes before its frames start: the runtime cancels its
// eye-view stream when it stops or destroys its passthrough. Its state goes
// at once, not at the start time-out, whether the stream is cancelled or
// finished; a client that connected again keeps its new state.
TEST_F(ServiceTest, AnUnstartedStateGoesWhenItsEyeViewStreamEnds) {
  const std::pair<const char*, std::function<void(ViewsStream&)>> endings[] = {
      {"cancelled", [](ViewsStream& views) {
         views.context.TryCancel();
         views.writer->Finish();
       }},
      {"finished", [](ViewsStream& views) { EXPECT_TRUE(views.finish().ok()); }},
  };
  std::size_t made = 0;
  for (const auto& [ending, end] : endings) {
    SCOPED_TRACE(ending);
    LogCapture log;
    Client client(port);
    ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok());
    std::shared_ptr<FakeStateRecord> state = control->state(made++);
    auto views = std::make_unique<ViewsStream>(client);
    ASSERT_TRUE(views->write());
    ASSERT_TRUE(eventually([&] { return state->updates == 1; }));
    end(*views);
    // Well before the start time-out.
    EXPECT_TRUE(eventually([&] { return state->released.load(); }, 2s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.matching(" closed its eye-view stream before starting passthrough, dropping its state").size(), 1u);
    EXPECT_EQ(client.startAndFinish().error_code(), grpc::StatusCode::CANCELLED);

    // The same channel connects again while an older views stream is open:
    // that stream's end leaves the new state alone.
    views = std::make_unique<ViewsStream>(client);
    ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok());
    std::shared_ptr<FakeStateRecord> older = control->state(made++);
    ASSERT_TRUE(views->write());
    ASSERT_TRUE(eventually([&] { return older->updates == 1; }));
    ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok());
    std::shared_ptr<FakeStateRecord> newer = control->state(made++);
    EXPECT_TRUE(eventually([&] { return older->released.load(); }));
    end(*views);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(newer->released);
    FrameStream stream(client);
    EXPECT_EQ(stream.read(1).size(), 1u);
    stream.cancel();
  }
}

TEST_F(ServiceTest, StatesHeldOnlyByRunningStreamsCountAgainstTheBound) {
  Client client(port);
  ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok());
  FrameStream oldStream(client);
  ASSERT_EQ(oldStream.read(1).size(), 1u);
  // Connecting again replaces the table's entry; the old state lives on in its stream.
  ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok());
  std::vector<std::unique_ptr<Client>> others;
  while (control->stateCount() < ambrel::kMaxClientStates) {
    others.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(others.back()->connect(connectRequest(kavren::JpgRGB)).ok()) << control->stateCount();
  }
  LogCapture log;
  Client oneTooMany(port);
  grpc::Status status = oneTooMany.connect(connectRequest(kavren::JpgRGB));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Too many passthrough clients: at most 16 at a time");
  EXPECT_EQ(log.matching("[Ambrel][WARNING]: Client ipv4:127.0.0.1:").size(), 1u);
  EXPECT_TRUE(log.contains(" refused: the server already holds 16 passthrough client states, its maximum"));
  EXPECT_EQ(control->stateCount(), ambrel::kMaxClientStates);

  // A client that connects again in place of its own unstreamed state is not refused.
  ASSERT_TRUE(others.front()->connect(connectRequest(kavren::GpuHandleRGBA)).ok());
  // Once the old stream ends, its state is gone and its place is free.
  oldStream.cancel();
  ASSERT_TRUE(eventually([&] { return control->state(0)->released.load(); }));
  EXPECT_TRUE(oneTooMany.connect(connectRequest(kavren::JpgRGB)).ok());
}

// One client makes connection after connection, each over a new channel as
// the runtime does; a connected client streams beside it.
TEST_F(ServiceTest, AFloodOfConnectionsIsRefusedBeyondTheBoundWhileAConnectedClientIsServed) {
  // Long enough for the whole flood to come in before the first of its states times out.
  startTimeout = 3s;
  restartServer();
  Client served(port);
  ASSERT_TRUE(served.connect(connectRequest(kavren::JpgRGB)).ok());
  std::shared_ptr<FakeStateRecord> servedState = control->state(0);
  ViewsStream views(served);
  FrameStream stream(served);
  ASSERT_EQ(stream.read(1).size(), 1u);
  std::atomic<bool> flooding{true};
  std::atomic<int> framesDuringFlood{0};
  std::thread reader([&] {
    while (flooding && stream.read(1).size() == 1) {
      ++framesDuringFlood;
    }
  });

  LogCapture log;
  const int flood = 3 * static_cast<int>(ambrel::kMaxClientStates);
  std::map<grpc::StatusCode, int> answers;
  const auto floodStart = std::chrono::steady_clock::now();
  for (int i = 0; i < flood; ++i) {
    Client flooder(port);
    ++answers[flooder.connect(connectRequest(kavren::GpuHandleRGBA)).error_code()];
    EXPECT_TRUE(views.write());
  }
  const auto floodTime = std::chrono::steady_clock::now() - floodStart;
  // The flood's wall time decides how many frames the served client was due.
  std::this_thread::sleep_for(100ms);
  flooding = false;
  reader.join();
  ASSERT_LT(floodTime, startTimeout) << "the flood outlasted the start time-out: its first states were dropped";

  const int accepted = static_cast<int>(ambrel::kMaxClientStates) - 1;
  EXPECT_EQ(answers[grpc::StatusCode::OK], accepted);
  EXPECT_EQ(answers[grpc::StatusCode::RESOURCE_EXHAUSTED], flood - accepted);
  EXPECT_EQ(log.matching(" refused: the server already holds 16 passthrough client states").size(),
            static_cast<std::size_t>(flood - accepted));
  // Refused calls made no state at all.
  EXPECT_EQ(control->stateCount(), ambrel::kMaxClientStates);
  // The served client's frames and eye views went on through the flood.
  const auto floodMs = std::chrono::duration_cast<std::chrono::milliseconds>(floodTime).count();
  EXPECT_GE(framesDuringFlood, floodMs / 40) << floodMs << " ms of flood";
  EXPECT_TRUE(eventually([&] { return servedState->updates == flood; }));

  // Once the flood's states have timed out, a new client connects again.
  ASSERT_TRUE(eventually(
      [&] {
        for (std::size_t i = 1; i < control->stateCount(); ++i) {
          if (!control->state(i)->released) {
            return false;
          }
        }
        return true;
      },
      startTimeout + 5s));
  Client later(port);
  EXPECT_TRUE(later.connect(connectRequest(kavren::GpuHandleRGBA)).ok());
  EXPECT_FALSE(servedState->released);
  EXPECT_EQ(stream.read(2).size(), 2u);
  stream.cancel();
  EXPECT_TRUE(views.finish().ok());
}

// A state's release tears down its GPU resources, which can take a while: a
// connection that lets states go (its client's replaced one, one whose start
// time-out passed while the timer thread was busy) releases them after the
// service lock, so that other clients' calls are not held meanwhile.
TEST_F(ClientStateLifetimeTest, StatesAConnectionLetsGoAreReleasedOutsideTheServiceLock) {
  startTimeout = 300ms;
  restartServer();
  control->releaseMilliseconds = 1500;
  Client other(port);
  // Another client's call while `release` runs; its time.
  auto heldFor = [&](const std::function<void()>& release) {
    std::thread releasing(release);
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    kavren::GetSpatialEntitiesResponse reply;
    EXPECT_TRUE(other.entities(&reply).ok());
    const auto took = std::chrono::steady_clock::now() - before;
    releasing.join();
    return took;
  };

  {
    SCOPED_TRACE("replaced by its client's new connection");
    Client client(port);
    ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok());
    std::shared_ptr<FakeStateRecord> replaced = control->state(control->stateCount() - 1);
    control->releaseMilliseconds = 0;
    const auto took = heldFor([&] { EXPECT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok()); });
    EXPECT_TRUE(replaced->released);
    EXPECT_LT(took, 700ms) << "another client's call waited for the release";
    control->releaseMilliseconds = 1500;
  }
  {
    SCOPED_TRACE("timed out, taken by another connection");
    // The timer thread releases the first state (1.5 s) while the second
    // one's time-out passes; a connection then takes the second.
    Client first(port);
    Client second(port);
    ASSERT_TRUE(first.connect(connectRequest(kavren::JpgRGB)).ok());
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(second.connect(connectRequest(kavren::JpgRGB)).ok());
    std::shared_ptr<FakeStateRecord> late = control->state(control->stateCount() - 1);
    control->releaseMilliseconds = 0;
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(late->released) << "the timer was not busy";
    Client third(port);
    const auto took = heldFor([&] { EXPECT_TRUE(third.connect(connectRequest(kavren::JpgRGB)).ok()); });
    EXPECT_TRUE(late->released);
    EXPECT_LT(took, 700ms) << "another client's call waited for the release";
  }
}

// A client that gives up its ConnectPassthrough while the server still makes
// its state never learns of that state: the server does not keep it (until
// its start time-out, as one of the sixteen) but drops it at once.
TEST_F(ServiceTest, AStateWhoseConnectionWasCancelledIsNotKept) {
  control->setupMilliseconds = 1000;
  Client client(port);
  LogCapture log;
  grpc::ClientContext context;
  grpc::Status status;
  std::thread connecting([&] {
    kavren::ConnectPassthroughResponse reply;
    status = client.stub->ConnectPassthrough(&context, connectRequest(kavren::JpgRGB), &reply);
  });
  ASSERT_TRUE(eventually([&] { return control->stateCount() == 1; }));
  context.TryCancel();
  connecting.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  control->setupMilliseconds = 0;
  EXPECT_TRUE(eventually([&] { return control->state(0)->released.load(); }, 2s)) << "well before its start time-out";
  EXPECT_TRUE(log.waitFor(" cancelled its connection, dropping its state"));
  EXPECT_EQ(client.startAndFinish().error_code(), grpc::StatusCode::CANCELLED);
}

// A client that cancels its frame stream while the server is in the middle
// of a frame for it (a slow draw here) is no longer counted at once: the
// bound counts the clients that are there. Its stream takes no further step
// of the frame (no read-back, no encoding, no next draw) and its state goes
// as soon as the step it was in is done.
TEST_F(ServiceTest, AClientThatCancelledStopsCountingAndDrawingAtOnce) {
  Client leaving(port);
  ASSERT_TRUE(leaving.connect(connectRequest(kavren::JpgRGB)).ok());
  std::shared_ptr<FakeStateRecord> state = control->state(0);
  state->drawHeld = true;  // before its stream begins its first draw
  auto stream = std::make_unique<FrameStream>(leaving);
  ASSERT_TRUE(eventually([&] { return state->framesDrawn == 1; }));
  stream->context.TryCancel();
  stream.reset();
  // The cancellation reaches the server while the draw is held.
  std::this_thread::sleep_for(200ms);
  std::vector<std::unique_ptr<Client>> others;
  for (std::size_t i = 0; i < ambrel::kMaxClientStates; ++i) {
    others.push_back(std::make_unique<Client>(port));
    EXPECT_TRUE(others.back()->connect(connectRequest(kavren::JpgRGB)).ok()) << "client " << i;
  }
  EXPECT_FALSE(state->released) << "all connected while the cancelled stream's draw still ran";
  LogCapture log;
  Client oneTooMany(port);
  EXPECT_EQ(oneTooMany.connect(connectRequest(kavren::JpgRGB)).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(log.contains(" refused: the server already holds 16 passthrough client states, its maximum"));

  state->drawHeld = false;
  ASSERT_TRUE(eventually([&] { return state->released.load(); }, 5s));
  EXPECT_EQ(state->framesDrawn, 1) << "no draw after the cancellation";
  EXPECT_EQ(state->pixelReads, 0) << "no read-back after the cancellation";
}

// The states of clients that have gone do not count against the bound, but
// they hold memory until their streams finish the step they were in: with
// kMaxGoneClientStates of them alive, a connection waits for one to go and
// is served then; it is refused only when none went within the wait.
TEST_F(ServiceTest, AConnectionWaitsForTheStatesOfGoneClients) {
  goneStatesWait = 3000ms;
  restartServer();
  struct Case {
    const char* name;
    bool releasedWithinTheWait;
    grpc::StatusCode answer;
  };
  const Case cases[] = {{"released within the wait", true, grpc::StatusCode::OK},
                        {"still drawing after the wait", false, grpc::StatusCode::RESOURCE_EXHAUSTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gone clients' states stay in their first draw until the test lets
    // them go: half a second after the next connection began, or after its
    // answer.
    std::vector<std::shared_ptr<FakeStateRecord>> going;
    for (std::size_t i = 0; i < ambrel::kMaxGoneClientStates; ++i) {
      Client client(port);
      ASSERT_TRUE(client.connect(connectRequest(kavren::JpgRGB)).ok()) << "client " << i;
      going.push_back(control->state(control->stateCount() - 1));
      going.back()->drawHeld = true;  // before its stream begins its first draw
      FrameStream stream(client);
      ASSERT_TRUE(eventually([&] { return going.back()->framesDrawn == 1; }));
      stream.context.TryCancel();
    }
    std::this_thread::sleep_for(200ms);
    const auto letGo = [&going] {
      for (const auto& state : going) state->drawHeld = false;
    };
    LogCapture log;
    Client next(port);
    const auto before = std::chrono::steady_clock::now();
    std::thread releaser;
    if (c.releasedWithinTheWait) {
      releaser = std::thread([&letGo] {
        std::this_thread::sleep_for(500ms);
        letGo();
      });
    }
    EXPECT_TRUE(std::none_of(going.begin(), going.end(), [](const auto& s) { return s->released.load(); }));
    EXPECT_EQ(next.connect(connectRequest(kavren::JpgRGB)).error_code(), c.answer);
    const auto waited = std::chrono::steady_clock::now() - before;
    if (releaser.joinable()) releaser.join();
    EXPECT_GE(waited, 300ms) << "the connection waited";
    if (c.answer == grpc::StatusCode::OK) {
      EXPECT_TRUE(std::any_of(going.begin(), going.end(), [](const auto& s) { return s->released.load(); }));
    } else {
      EXPECT_TRUE(log.contains(" refused: the server still releases the passthrough client states of 8 clients that "
                               "have gone"));
    }
    letGo();
    ASSERT_TRUE(eventually(
        [&] { return std::all_of(going.begin(), going.end(), [](const auto& s) { return s->released.load(); }); },
        10s));
    for (const auto& state : going) EXPECT_EQ(state->pixelReads, 0);
    if (c.answer != grpc::StatusCode::OK) {
      EXPECT_TRUE(next.connect(connectRequest(kavren::JpgRGB)).ok()) << "served once they went";
    }
  }
}

}  // namespace
