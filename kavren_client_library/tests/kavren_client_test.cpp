// The environment client: its conversions, its behaviour without a server,
// and real streams from the built `ambrel` on a loopback port.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "kavren_client_library/kavren_client.h"
#include "shared_surface/shared_surface.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A loopback port that takes connections and never answers; `address` is
// empty when no such port could be had.
struct SilentPort {
  // Made before the constructor body runs. A failed socket() leaves -1 here, which both the
  // constructor and the destructor test for before they use the descriptor.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  std::string address;

  SilentPort() {
    // The zeroed port asks bind for any free one. getsockname then overwrites `bound` with the
    // port really taken, which is where `address` gets its number.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    // The steps run strictly in this order and the first failure skips the rest, leaving `address`
    // empty for the tests to assert on. Nothing ever calls accept: the kernel completes the TCP
    // handshake for queued connections by itself, so a client sees an open connection on which no
    // byte ever comes back.
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
        listen(listener, 8) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    }
  }
  ~SilentPort() {
    if (listener >= 0) close(listener);
  }
  // A copy would hold the same descriptor and close it a second time.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
};

TEST(KavrenClientConversions, FormatsLabelsAndComponents) {
  EXPECT_EQ(kavren::fromTextureFormatString("gpu_handle"), kavren::TextureFormat::GpuHandle);
  // Only the exact text counts: a different case or one trailing space already falls back to Jpeg.
  for (const char* other : {"", "jpeg", "GPU_HANDLE", "gpu_handle "}) {
    EXPECT_EQ(kavren::fromTextureFormatString(other), kavren::TextureFormat::Jpeg) << other;
  }

  using Pieces = std::vector<std::string>;
  // Only an empty piece at the very end is dropped: "A," gives one piece, while ",A" and "A,,B"
  // keep their empty ones. Spaces belong to the piece and are not trimmed.
  const std::pair<const char*, Pieces> splits[] = {
      {"", {}},
      {"TABLE", {"TABLE"}},
      {"TABLE,STORAGE", {"TABLE", "STORAGE"}},
      {"A,,B", {"A", "", "B"}},
      {"A,", {"A"}},
      {",A", {"", "A"}},
      {" A , B", {" A ", " B"}},
  };
  for (const auto& [text, pieces] : splits) {
    EXPECT_EQ(kavren::convert::splitLabels(text), pieces) << text;
  }

  // One message is reused for the whole test. Each step below sets another kind and expects the
  // conversion to follow the newest one, so the order of the steps matters when one is added.
  kavren::SpatialEntityComponent component;
  EXPECT_FALSE(kavren::convert::toComponent(component));  // no kind set

  component.mutable_locatable()->mutable_orientation()->set_w(1);
  component.mutable_locatable()->mutable_position()->set_y(2);
  auto pose = kavren::convert::toComponent(component);
  ASSERT_TRUE(pose);
  EXPECT_EQ(pose->type, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV);
  EXPECT_EQ(std::get<XrPosef>(pose->value).orientation.w, 1);
  EXPECT_EQ(std::get<XrPosef>(pose->value).position.y, 2);
  // Converting back and comparing the serialized bytes checks the whole pose at once, including
  // the coordinates that were left at zero.
  EXPECT_EQ(kavren::convert::toPose(std::get<XrPosef>(pose->value)).SerializeAsString(),
            component.locatable().SerializeAsString());

  component.set_storable(kavren::local);
  auto stored = kavren::convert::toComponent(component);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, XR_SPACE_COMPONENT_TYPE_STORABLE_QV);
  EXPECT_EQ(std::get<std::string>(stored->value), "Local");
  // A location the map has no text for is still answered, with an empty text.
  component.set_storable(static_cast<kavren::SpatialEntitySaveLocation>(7));
  auto unknown = kavren::convert::toComponent(component);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<std::string>(unknown->value), "");

  // Asking for the mutable sub-message is enough to make this kind present; no field is set in it,
  // and the record's value is simply true.
  component.mutable_sharable();
  EXPECT_TRUE(std::get<bool>(kavren::convert::toComponent(component)->value));

  // Depth and z exist only in the three-dimensional box, so these two values show that the third
  // axis is carried over and that extent and offset are not swapped.
  component.mutable_bounded3d()->mutable_extent()->set_depth(6);
  component.mutable_bounded3d()->mutable_offset()->set_z(3);
  auto box = kavren::convert::toComponent(component);
  EXPECT_EQ(box->type, XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV);
  EXPECT_EQ(std::get<XrRect3DfQV>(box->value).extent.depth, 6);
  EXPECT_EQ(std::get<XrRect3DfQV>(box->value).offset.z, 3);

  component.mutable_bounded2d()->mutable_extent()->set_height(4);
  EXPECT_EQ(std::get<XrRect2Df>(kavren::convert::toComponent(component)->value).extent.height, 4);

  // Setting an empty text still selects the label kind. The result must therefore be a component
  // holding an empty list, not the empty optional that a component of no kind gives.
  component.set_semanticlabels("");
  auto labels = kavren::convert::toComponent(component);
  ASSERT_TRUE(labels);  // present with no pieces
  EXPECT_EQ(labels->type, XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV);
  EXPECT_TRUE(std::get<std::vector<std::string>>(labels->value).empty());

  // The ceiling is left unset on purpose of the check below: a missing uuid becomes an empty
  // string, and the walls keep the order in which they were added.
  component.mutable_roomlayout()->mutable_flooruuid()->set_value("f");
  component.mutable_roomlayout()->add_walluuids()->set_value("w1");
  component.mutable_roomlayout()->add_walluuids()->set_value("w2");
  auto room = std::get<kavren::SpatialAnchor::RoomLayout>(kavren::convert::toComponent(component)->value);
  EXPECT_EQ(room.floorUuid, "f");
  EXPECT_EQ(room.ceilingUuid, "");
  EXPECT_EQ(room.wallUuids, (Pieces{"w1", "w2"}));

  component.mutable_spacecontainer()->add_uuids()->set_value("s");
  EXPECT_EQ(std::get<kavren::SpatialAnchor::SpaceContainer>(kavren::convert::toComponent(component)->value).uuids,
            Pieces{"s"});

  auto* mesh = component.mutable_trianglemesh();
  mesh->add_vertices()->set_x(1);
  mesh->add_indices(0);
  auto converted = kavren::convert::toComponent(component);
  EXPECT_EQ(converted->type, XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA);
  EXPECT_EQ(std::get<kavren::SpatialAnchor::TriangleMesh>(converted->value).vertices.at(0).x, 1);

  component.mutable_dynamicobject()->set_classtype(kavren::Keyboard);
  auto keyboard = kavren::convert::toComponent(component);
  EXPECT_EQ(keyboard->type, XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA);
  EXPECT_EQ(std::get<kavren::SpatialAnchor::DynamicObject>(keyboard->value).classType, "keyboard");
  // The raw number 3 is still answered with a component, whose class text is "empty".
  component.mutable_dynamicobject()->set_classtype(static_cast<kavren::DynamicObjectType>(3));
  EXPECT_EQ(std::get<kavren::SpatialAnchor::DynamicObject>(kavren::convert::toComponent(component)->value).classType,
            "empty");
}

// A loopback port nothing listens on.
int closedPort() {
  // A real server is started just to learn a port that could be bound. It is then killed and
  // waited for, because its listening socket is certain to be gone only once the process has
  // ended.
  ambrel_test::Ambrel ambrel = ambrel_test::startAmbrel({});
  const int port = ambrel.port;
  ambrel.process->kill(SIGKILL);
  ambrel.process->waitForExit();
  return port;
}

TEST(KavrenClient, WithoutAServerEveryCallFailsPromptly) {
  const int port = closedPort();
  // Taken after closedPort, so the time the helper server needs to start and die does not count
  // towards the 20 s limit.
  const auto begin = std::chrono::steady_clock::now();
  kavren::Client client("127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(client.connectPassthrough({64, 64, kavren::TextureFormat::Jpeg, false}));
  // Capturing begins only after the failed connect, so the text checked below comes from
  // getSpatialAnchors alone.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(client.getSpatialAnchors());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("RPC failed: ")) << out;
  EXPECT_TRUE(out.ends_with("\n"));

  XrView view{XR_TYPE_VIEW};
  EXPECT_FALSE(client.sendViews({view}));  // no stream yet
  // Atomic because the callback runs on the client's receive thread. The counter is declared after
  // the client and so is destroyed first; the stops below have to join that thread while it still
  // exists.
  std::atomic<int> frames{0};
  // Starting succeeds even with no server: true says only that the receive thread was launched.
  // The failure shows up later, through isPassthroughRunning.
  EXPECT_TRUE(client.startPassthrough2([&](const kavren::Framebuffer&) { ++frames; }));
  // The frame stream fails at once and no longer counts as running.
  while (client.isPassthroughRunning() && std::chrono::steady_clock::now() - begin < 20s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(client.isPassthroughRunning());
  EXPECT_EQ(frames.load(), 0);
  // Nothing runs: stopping only joins the ended stream's thread.
  EXPECT_FALSE(client.stopPassthrough());
  // A later start opens new streams; stop joins whatever thread there is,
  // whether or not the stream has failed again by then.
  EXPECT_TRUE(client.startPassthrough2([&](const kavren::Framebuffer&) { ++frames; }));
  // The result is ignored because it depends on timing: true if the stream still ran, false if it
  // had already failed.
  client.stopPassthrough();
  EXPECT_FALSE(client.isPassthroughRunning());
  EXPECT_FALSE(client.stopPassthrough());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

TEST(KavrenClient, ASilentServerDoesNotHoldCallsForever) {
  const SilentPort port;
  ASSERT_FALSE(port.address.empty());
  kavren::Client client(port.address);
  const auto begin = std::chrono::steady_clock::now();
  // The capture spans both calls, so the first text that either of them prints must begin with the
  // failure prefix.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(client.connectPassthrough({64, 64, kavren::TextureFormat::Jpeg, false}));
  EXPECT_FALSE(client.getSpatialAnchors());
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("RPC failed: "));
  // Each of the two calls may use up its full deadline: 2 x 5 s plus 5 s of slack makes 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kavren::kCallDeadline * 2 + 5s);
}

// What the receive thread saw, shared with the test thread. `mutex` guards all the other fields
// while frames may arrive; `frames` counts up from the start, and the rest describe the newest
// frame only.
struct Received {
  std::mutex mutex;
  int frames = 0;
  int width = 0;
  int height = 0;
  std::string leftDepth;
  std::string left;
};

// Runs as the frame callback on the client's receive thread. The buffers are copied into
// `received` because the frame's references end with the callback.
void countFrame(Received& received, const kavren::Framebuffer& frame) {
  int width = 0;
  int height = 0;
  // Frames of a GpuHandle connection carry a single byte instead of an image, so they skip the
  // JPEG header and report a size of 0 x 0.
  if (frame.leftEyeBuffer.size() > 1) {
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colourspace = 0;
    tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(frame.leftEyeBuffer.data()),
                        frame.leftEyeBuffer.size(), &width, &height, &subsampling, &colourspace);
    tjDestroy(handle);
  }
  // Locked only after the header has been parsed, so a waiting test thread is held just for the
  // copying.
  std::lock_guard lock(received.mutex);
  ++received.frames;
  received.width = width;
  received.height = height;
  received.left = frame.leftEyeBuffer;
  received.leftDepth = frame.leftEyeDepthBuffer;
}

// Waits up to 20 s for the total number of frames since the start to reach `count`, not for that
// many new ones.
bool waitForFrames(Received& received, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The inner block releases the lock before the sleep; held through it, the lock would keep
      // the receive thread from recording the very frames waited for.
      std::lock_guard lock(received.mutex);
      if (received.frames >= count) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

XrView facingView() {
  XrView view{XR_TYPE_VIEW};
  // With x, y and z at zero, w = 1 is the identity rotation; an all-zero quaternion would be no
  // rotation at all.
  view.pose.orientation.w = 1;
  view.pose.position.y = 1.6f;
  // The angles are left, right, up and down in radians, so the left and down ones are negative.
  view.fov = {-0.7f, 0.7f, 0.7f, -0.7f};
  return view;
}

// A server that takes the eye-view stream and then reads nothing from it,
// as a stalled server would: once the connection's flow-control window is
// full, a write can only wait. Each write gives up at its deadline, the
// stream is given up with it, and later writes answer at once.
TEST(KavrenClient, AServerThatStopsReadingHoldsAnEyeViewWriteOnlyUntilItsDeadline) {
  class Stalled final : public kavren::SyntheticEnvironment::Service {
   public:
    // The reader is never touched. The handler must not return either, since that would end the
    // stream and make writes fail at once instead of waiting; it leaves only when the call is
    // cancelled.
    grpc::Status SendEyeViews(grpc::ServerContext* context, grpc::ServerReader<kavren::UpdateEyeViewRequest>*,
                              google::protobuf::Empty*) override {
      while (!context->IsCancelled()) std::this_thread::sleep_for(10ms);
      return grpc::Status::OK;
    }
    // Kept open the same way, so that the frame stream counts as running for the whole test.
    grpc::Status StartPassthrough(grpc::ServerContext* context, const google::protobuf::Empty*,
                                  grpc::ServerWriter<kavren::PassthroughFrame>*) override {
      while (!context->IsCancelled()) std::this_thread::sleep_for(10ms);
      return grpc::Status::OK;
    }
  } service;
  grpc::ServerBuilder builder;
  int port = 0;
  // The chosen port is written to `port` by BuildAndStart, not by this call, so it may be read
  // only after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server && port > 0);

  kavren::Client client("127.0.0.1:" + std::to_string(port));
  // No connect comes first: starting alone opens the eye-view stream when none is open.
  ASSERT_TRUE(client.startPassthrough2([](const kavren::Framebuffer&) {}));
  // The only variable both threads use at the same time. `longest`, `writes` and `refused` belong
  // to the writer until join, which makes them readable here.
  std::atomic<bool> finished{false};
  std::chrono::steady_clock::duration longest{};
  int writes = 0;
  bool refused = false;
  // Writes as fast as it can until one is refused. The loop's own limit of 30 s lies below the 45
  // s watch, so only a single write that never returns can let the watch run out.
  std::thread writer([&] {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!refused && std::chrono::steady_clock::now() < end) {
      const auto before = std::chrono::steady_clock::now();
      refused = !client.sendViews({facingView(), facingView()});
      longest = std::max(longest, std::chrono::steady_clock::now() - before);
      ++writes;
    }
    finished = true;
  });
  // A write that waits for good is released by the server's end, so that
  // the test ends either way.
  const auto watch = std::chrono::steady_clock::now() + 45s;
  while (!finished && std::chrono::steady_clock::now() < watch) std::this_thread::sleep_for(20ms);
  // A deadline of now cancels the open calls, which fails a stuck write and lets join return.
  if (!finished) server->Shutdown(std::chrono::system_clock::now());
  writer.join();
  EXPECT_TRUE(refused) << writes << " writes, none refused";
  // The write that meets the full window should wait about 500 ms before it is refused, so the
  // limit is 1.5 s with slack.
  EXPECT_LT(longest, kavren::kViewsWriteDeadline + 1s) << "the longest write, after " << writes << " writes";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.sendViews({facingView()})) << "the stream was given up";
  // 100 ms is well under the 500 ms write deadline, so a write that waited again on the stream
  // would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
  client.stopPassthrough();
  // The handlers leave their loops only on cancellation, which this immediate deadline brings
  // about for any that still run.
  server->Shutdown(std::chrono::system_clock::now());
}

// A server of the test's own that answers every ConnectPassthrough.
class Answering final : public kavren::SyntheticEnvironment::Service {
 public:
  // The eye-view stream is not overridden, so the generated base answers it with UNIMPLEMENTED;
  // connecting is still expected to succeed in the tests that use this service.
  grpc::Status ConnectPassthrough(grpc::ServerContext*, const kavren::ConnectPassthroughRequest*,
                                  kavren::ConnectPassthroughResponse* response) override {
    response->add_lefteyetextures()->set_value(7);
    ++connects;
    return grpc::Status::OK;
  }
  // Atomic because handlers run on the server's threads while the test reads the count.
  std::atomic<int> connects{0};
};

// `port` goes in and comes out: 0 asks for a free port and returns the one bound, any other value
// asks for exactly that port. The server keeps a pointer to `service`, which must therefore
// outlive it.
std::unique_ptr<grpc::Server> serve(grpc::Service& service, int& port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  return builder.BuildAndStart();
}

// The server goes away and comes back on its port while the client keeps
// trying once a second, as the runtime does: the first connection after the
// server is back succeeds, whatever back-off the channel of the failed ones
// is in.
TEST(KavrenClient, AServerThatComesBackIsFoundByTheNextConnection) {
  Answering service;
  int port = 0;
  std::unique_ptr<grpc::Server> server = serve(service, port);
  ASSERT_TRUE(server && port > 0);
  kavren::Client client("127.0.0.1:" + std::to_string(port));
  auto answer = client.connectPassthrough({32, 32, kavren::TextureFormat::Jpeg, false});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first.leftEyeTextures, std::vector<std::uint64_t>{7});
  server->Shutdown(std::chrono::system_clock::now());
  // Destroying the server after its shutdown lets go of the port, which the same test binds again
  // further down.
  server.reset();
  // Four failures a second apart give a channel that was kept between attempts time to build up
  // its reconnect back-off, so the connection after the restart would then fail.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connectPassthrough({32, 32, kavren::TextureFormat::Jpeg, false}));
    // rfind with position 0 can match only at the start, so this checks the status name ahead of
    // the message.
    EXPECT_EQ(client.connectFailure().rfind("UNAVAILABLE", 0), 0u) << client.connectFailure();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "nothing listens: the call fails at once";
    std::this_thread::sleep_for(1s);
  }
  // Remembered because serve writes the bound port back into `port`; the client's target is fixed,
  // so a server on another port would prove nothing.
  const int wanted = port;
  server = serve(service, port);
  ASSERT_TRUE(server && port == wanted);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.connectPassthrough({32, 32, kavren::TextureFormat::Jpeg, false})) << client.connectFailure();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // One connection before the shutdown and one after the restart; the four attempts between them
  // reached no server.
  EXPECT_EQ(service.connects.load(), 2);
  EXPECT_TRUE(client.connectFailure().empty());
  server->Shutdown(std::chrono::system_clock::now());
}

// A connection begun without waiting: its answer is taken by later polls,
// which never wait past their own deadline, also with a server that takes
// the connection and never answers.
TEST(KavrenClient, ABegunConnectionIsPolledWithoutWaitingForTheServer) {
  Answering service;
  int port = 0;
  std::unique_ptr<grpc::Server> server = serve(service, port);
  ASSERT_TRUE(server && port > 0);
  kavren::Client client("127.0.0.1:" + std::to_string(port));
  // With nothing begun the answer is failed, not pending, so a caller that loops while pending
  // cannot hang.
  EXPECT_EQ(client.pollConnectPassthrough(std::chrono::system_clock::now()), kavren::ConnectProgress::failed)
      << "none begun";
  client.beginConnectPassthrough({32, 32, kavren::TextureFormat::Jpeg, false});
  EXPECT_TRUE(client.connectPending());
  kavren::ConnectProgress progress = kavren::ConnectProgress::pending;
  // The loop is limited by the steady clock, which never jumps, while the poll takes its deadline
  // on the system clock, as its parameter demands.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (progress == kavren::ConnectProgress::pending && std::chrono::steady_clock::now() < end) {
    progress = client.pollConnectPassthrough(std::chrono::system_clock::now() + 10ms);
  }
  ASSERT_EQ(progress, kavren::ConnectProgress::connected);
  // The attempt is over as soon as a poll has reported it connected; its answer stays in the
  // client until takeConnection fetches it.
  EXPECT_FALSE(client.connectPending());
  EXPECT_EQ(client.takeConnection().first.leftEyeTextures, std::vector<std::uint64_t>{7});
  server->Shutdown(std::chrono::system_clock::now());

  // A port that takes connections and never answers: every poll returns by
  // its deadline; a cancel ends the attempt at once.
  const SilentPort silentPort;
  ASSERT_FALSE(silentPort.address.empty());
  kavren::Client silent(silentPort.address);
  silent.beginConnectPassthrough({32, 32, kavren::TextureFormat::Jpeg, false});
  // Twenty polls of 20 ms take about 0.4 s together, far inside the 5 s call deadline, so pending
  // is the right answer to each of them.
  for (int i = 0; i < 20; ++i) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.pollConnectPassthrough(std::chrono::system_clock::now() + 20ms), kavren::ConnectProgress::pending);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  }
  const auto before = std::chrono::steady_clock::now();
  silent.cancelConnectPassthrough();
  EXPECT_FALSE(silent.connectPending());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(KavrenClient, TwoClientsOfOneProcessStreamTheirOwnFrames) {
  ambrel_test::Ambrel ambrel = ambrel_test::startAmbrel({ambrel_test::bundledScene()});
  const std::string target = "127.0.0.1:" + std::to_string(ambrel.port);
  // Before the clients: their receiving threads write here until the clients go.
  Received fromSmall, fromLarge;
  kavren::Client small(target);
  kavren::Client large(target);
  // The two clients ask for different sizes, 48 x 32 and 80 x 64, so a frame delivered to the
  // wrong one shows in its JPEG header.
  auto smallAnswer = small.connectPassthrough({48, 32, kavren::TextureFormat::Jpeg, false});
  ASSERT_TRUE(smallAnswer);
  // A Jpeg connection announces no shared surfaces; the images travel inside the frames.
  EXPECT_TRUE(smallAnswer->first.leftEyeTextures.empty());
  EXPECT_TRUE(smallAnswer->first.rightEyeDepthTextures.empty());
  EXPECT_TRUE(smallAnswer->second.empty());
  ASSERT_TRUE(large.connectPassthrough({80, 64, kavren::TextureFormat::Jpeg, true}));

  ASSERT_TRUE(small.startPassthrough2([&](const kavren::Framebuffer& f) { countFrame(fromSmall, f); }));
  ASSERT_TRUE(large.startPassthrough2([&](const kavren::Framebuffer& f) { countFrame(fromLarge, f); }));
  // Refused while the first stream runs, and the first callback must stay in place: the frames
  // counted below still have to reach it.
  EXPECT_FALSE(small.startPassthrough2([](const kavren::Framebuffer&) {}));
  // Two views, one and none are all accepted: the client does not insist on a pair.
  EXPECT_TRUE(small.sendViews({facingView(), facingView()}));
  EXPECT_TRUE(small.sendViews({facingView()}));
  EXPECT_TRUE(small.sendViews({}));
  ASSERT_TRUE(waitForFrames(fromSmall, 5));
  // `large` has sent no eye views, and frames are expected all the same.
  ASSERT_TRUE(waitForFrames(fromLarge, 5));
  {
    std::lock_guard lock(fromSmall.mutex);
    EXPECT_EQ(fromSmall.width, 48);
    EXPECT_EQ(fromSmall.height, 32);
    EXPECT_TRUE(fromSmall.leftDepth.empty());
  }
  {
    std::lock_guard lock(fromLarge.mutex);
    EXPECT_EQ(fromLarge.width, 80);
    EXPECT_EQ(fromLarge.height, 64);
  }
  EXPECT_TRUE(small.isPassthroughRunning());
  EXPECT_TRUE(small.stopPassthrough());
  EXPECT_FALSE(small.isPassthroughRunning());
  EXPECT_FALSE(small.stopPassthrough());
  // Read without the lock, because stopPassthrough has joined the receive thread and nobody writes
  // any more.
  const int stoppedAt = fromSmall.frames;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fromSmall.frames, stoppedAt);

  // The scene's entities as runtime records.
  auto anchors = large.getSpatialAnchors();
  // Fetched while the frame stream of `large` still runs, so a single call has to work beside it.
  ASSERT_TRUE(anchors);
  EXPECT_FALSE(anchors->empty());
  bool labelled = false;
  for (const auto& anchor : *anchors) {
    EXPECT_FALSE(anchor.uuid.empty());
    for (const auto& component : anchor.components) {
      // The type must be tested first: std::get throws when the variant holds another alternative,
      // and && skips it for components that carry no labels.
      labelled |= component.type == XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV &&
                  !std::get<std::vector<std::string>>(component.value).empty();
    }
  }
  EXPECT_TRUE(labelled);
}

TEST(KavrenClient, SharedSurfacesAndAStreamThatEndsByItself) {
  ambrel_test::Ambrel ambrel = ambrel_test::startAmbrel({ambrel_test::bundledScene()});
  Received received;  // outlives the client's receiving thread
  kavren::Client client("127.0.0.1:" + std::to_string(ambrel.port));
  auto answer = client.connectPassthrough({40, 30, kavren::TextureFormat::GpuHandle, false});
  ASSERT_TRUE(answer);
  const kavren::SharedTextures& textures = answer->first;
  for (const auto* list : {&textures.leftEyeTextures, &textures.rightEyeTextures, &textures.leftEyeDepthTextures,
                           &textures.rightEyeDepthTextures}) {
    // Asserted rather than expected, since front() below needs an element.
    ASSERT_EQ(list->size(), 1u);
    auto surface = tessaly::shared_surface::Surface::open(static_cast<std::uint32_t>(list->front()));
    ASSERT_TRUE(surface);
    // The surfaces have the size asked for when connecting, not one of the server's own.
    EXPECT_EQ(surface->header().width, 40u);
    EXPECT_EQ(surface->header().height, 30u);
  }
  ASSERT_TRUE(client.startPassthrough2([&](const kavren::Framebuffer& f) { countFrame(received, f); }));
  ASSERT_TRUE(client.sendViews({facingView(), facingView()}));
  ASSERT_TRUE(waitForFrames(received, 3));
  {
    std::lock_guard lock(received.mutex);
    // With shared surfaces each buffer is one zero byte, not empty; countFrame's size test relies
    // on this.
    EXPECT_EQ(received.left, std::string(1, '\0'));
    EXPECT_EQ(received.leftDepth, std::string(1, '\0'));
  }

  // The server goes away: the stream ends and no longer counts as running.
  // Stopped by a signal, it leaves none of its surfaces behind.
  ambrel.process->kill(SIGTERM);
  ambrel.process->waitForExit();
  // The process is gone by now, but the client learns of it on its receive thread, so the change
  // of state has to be waited for.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client.isPassthroughRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(client.isPassthroughRunning());
  // Made before any stop, so the client still holds the ended stream's unjoined thread; a failed
  // connection has to cope with that, and the stop that follows joins it.
  EXPECT_FALSE(client.connectPassthrough({40, 30, kavren::TextureFormat::Jpeg, false}));
  // The server ended the stream: nothing was running when it is stopped.
  EXPECT_FALSE(client.stopPassthrough());
  EXPECT_FALSE(client.stopPassthrough());
  for (const auto* list : {&textures.leftEyeTextures, &textures.rightEyeTextures, &textures.leftEyeDepthTextures,
                           &textures.rightEyeDepthTextures}) {
    // `textures` refers into `answer`, which the failed reconnect did not change, so these are the
    // ids that could be opened earlier.
    EXPECT_FALSE(tessaly::shared_surface::Surface::open(static_cast<std::uint32_t>(list->front())));
  }
}

}  // namespace
