// The built `ambrel` drawing a one-box room for real gRPC clients on
// loopback: JPEG frames, frames in shared surfaces, call order, several
// clients and clients that go away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <openxr/openxr.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "protocol/synthetic_environment.grpc.pb.h"
#include "shared_surface/shared_surface.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ambrel_test::ChildProcess;
using ambrel_test::startAmbrel;
using ambrel_test::TempDir;
namespace surfaces = tessaly::shared_surface;

// One red ("BED") unit box centred on its entity's pose.
const char* kBoxScene = R"({
  "anchors": ["b0000000-0000-4000-8000-000000000001"],
  "components": {
    "Locatable": [{"anchor": "b0000000-0000-4000-8000-000000000001",
                   "pose": {"orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0},
                            "position": {"x": 0.0, "y": 0.0, "z": -3.0}}}],
    "Bounded3D": [{"anchor": "b0000000-0000-4000-8000-000000000001",
                   "rect3D": {"offset": {"x": -0.5, "y": -0.5, "z": -0.5},
                              "extent": {"width": 1.0, "height": 1.0, "depth": 1.0}}}],
    "SemanticLabels": [{"anchor": "b0000000-0000-4000-8000-000000000001", "labels": ["BED"]}]
  }
})";

struct Rgb {
  int r, g, b;
};

// A decoded picture, four bytes per pixel with no padding between rows. A width of 0 marks a
// failed decode, so check it before reading pixels.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  // Does no range check: x and y must lie inside the picture. At width 64, pixel (32, 32) starts
  // at byte (32 x 64 + 32) x 4 = 8320. Alpha is dropped.
  Rgb at(int x, int y) const {
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

// Reads the header first, because the buffer can only be sized once width and height are known,
// then decodes into tightly packed RGBA. There is no early return, so the handle is destroyed on
// failure too.
Image decodeJpeg(const std::string& jpeg) {
  Image image;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &image.width,
                          &image.height, &subsampling, &colourspace) == 0) {
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    if (tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), image.rgba.data(),
                      image.width, image.width * 4, image.height, TJPF_RGBA, 0) != 0) {
      // Drops a partly filled picture, so that callers see width 0 instead of half-decoded pixels.
      image = Image{};
    }
  }
  tjDestroy(handle);
  return image;
}

// The basic shader's colour at a world point of a face: label colour x 0.4
// plus 0.6 x the normal's dot product with (light - p) / |light - p|^2.
Rgb shaded(float r, float g, float b, XrVector3f p, XrVector3f n) {
  // The light sits at (10, 10, 10). The vector to it is not normalised before the dot product, so
  // the term shrinks with distance. For p = (0, 0, -2.5) and n = (0, 0, 1) it is 0.6 x 12.5 /
  // 356.25, about 0.021, and a red of 0.67 comes out as 74.
  const XrVector3f l{10 - p.x, 10 - p.y, 10 - p.z};
  const float lengthSquared = l.x * l.x + l.y * l.y + l.z * l.z;
  const float term = 0.6f * (n.x * l.x + n.y * l.y + n.z * l.z) / lengthSquared;
  auto channel = [term](float c) {
    // The term is negative on a face turned away from the light, so the sum is clamped before it
    // is scaled to 0 to 255.
    return static_cast<int>(std::lround(std::clamp(c * 0.4f + term, 0.0f, 1.0f) * 255.0f));
  };
  return {channel(r), channel(g), channel(b)};
}

::testing::AssertionResult near(Rgb actual, Rgb expected, int tolerance) {
  // Each channel is judged on its own and the limit is inclusive: with a tolerance of 8, a
  // difference of 8 passes and 9 fails.
  if (std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance &&
      std::abs(actual.b - expected.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << actual.r << ", " << actual.g << ", " << actual.b << ") instead of ("
                                       << expected.r << ", " << expected.g << ", " << expected.b << ")";
}

// A view with 90 degrees across and 90 degrees down, whatever the image's aspect ratio, so at
// distance d it reaches d to each side. Only a turn about y can be given: (0, 1) looks down -z and
// (1, 0) is a half turn. The pair must have unit length to be a rotation.
kavren::View viewFrom(XrVector3f position, float yawQuaternionY = 0.0f, float yawQuaternionW = 1.0f) {
  kavren::View view;
  view.mutable_pose()->mutable_position()->set_x(position.x);
  view.mutable_pose()->mutable_position()->set_y(position.y);
  view.mutable_pose()->mutable_position()->set_z(position.z);
  view.mutable_pose()->mutable_orientation()->set_y(yawQuaternionY);
  view.mutable_pose()->mutable_orientation()->set_w(yawQuaternionW);
  const float quarter = static_cast<float>(M_PI / 4);
  view.mutable_fov()->set_angleleft(-quarter);
  view.mutable_fov()->set_angleright(quarter);
  view.mutable_fov()->set_angleup(quarter);
  view.mutable_fov()->set_angledown(-quarter);
  return view;
}

// One client channel with its three calls.
class Client {
 public:
  explicit Client(int port)
      : channel_(ambrel_test::loopbackChannel(port)), stub_(kavren::SyntheticEnvironment::NewStub(channel_)) {}
  // A failed ASSERT returns from the test at once, so the destructor is what ends calls that are
  // still open.
  ~Client() { stop(); }

  grpc::Status connect(kavren::PassthroughFramesDataType type, std::uint32_t width, std::uint32_t height,
                       kavren::ConnectPassthroughResponse* reply = nullptr) {
    grpc::ClientContext context;
    // Turns a server that never answers into a failed status after 20 s instead of a hung test.
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    kavren::ConnectPassthroughRequest request;
    request.set_datatype(type);
    request.mutable_resolution()->set_width(width);
    request.mutable_resolution()->set_height(height);
    kavren::ConnectPassthroughResponse ignored;
    // gRPC needs somewhere to put the reply, so a caller that passes none gets a local one that is
    // thrown away.
    return stub_->ConnectPassthrough(&context, request, reply ? reply : &ignored);
  }

  bool sendViews(const kavren::View& left, const kavren::View& right) {
    // The stream opens on the first call and is reused by later ones, until endViews resets the
    // writer and the next call opens another.
    if (!viewsWriter_) {
      viewsContext_ = std::make_unique<grpc::ClientContext>();
      viewsWriter_ = stub_->SendEyeViews(viewsContext_.get(), &viewsReply_);
    }
    kavren::UpdateEyeViewRequest update;
    *update.mutable_lefteyeview() = left;
    *update.mutable_righteyeview() = right;
    // True means only that gRPC took the message for sending. The server may apply it some frames
    // later, which is why tests go through readUntilBoxShows.
    return viewsWriter_->Write(update);
  }

  // Does not report a refusal itself: a refused call shows up as the first read returning false.
  void start() {
    framesContext_ = std::make_unique<grpc::ClientContext>();
    reader_ = stub_->StartPassthrough(framesContext_.get(), google::protobuf::Empty());
  }
  // Blocks until a frame arrives or the stream ends, and returns false at the end. start must have
  // been called, since there is no reader before it.
  bool read(kavren::PassthroughFrame* frame) { return reader_->Read(frame); }

  // Ends the frame stream; the status it ended with.
  grpc::Status endFrames() {
    // Nothing open counts as success, so stop can run after a test has already ended its streams.
    if (!reader_) {
      return grpc::Status::OK;
    }
    // Cancel first, then read until the stream is empty, then Finish, which waits for the final
    // status. Without the cancel, the loop would go on for as long as the server kept sending
    // frames. The usual result is therefore CANCELLED, caused by this client.
    framesContext_->TryCancel();
    kavren::PassthroughFrame frame;
    while (reader_->Read(&frame)) {
    }
    grpc::Status status = reader_->Finish();
    reader_.reset();
    return status;
  }
  grpc::Status endViews() {
    if (!viewsWriter_) {
      return grpc::Status::OK;
    }
    // Unlike the frame stream, this one is closed in an orderly way: the server is told that no
    // more views will come, and Finish waits for its answer. The status is therefore the server's
    // own verdict, and the wait lasts as long as its handler does.
    viewsWriter_->WritesDone();
    grpc::Status status = viewsWriter_->Finish();
    viewsWriter_.reset();
    return status;
  }
  void stop() {
    endFrames();
    endViews();
  }

  kavren::SyntheticEnvironment::Stub& stub() { return *stub_; }

 private:
  // Declared before the stub because members are initialised in this order and the stub is made
  // from the channel.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kavren::SyntheticEnvironment::Stub> stub_;
  // The contexts and the reply must outlive the calls using them. Members are destroyed in reverse
  // order, so each reader or writer goes before its context, and viewsReply_ stays valid for
  // Finish to fill in.
  std::unique_ptr<grpc::ClientContext> viewsContext_;
  google::protobuf::Empty viewsReply_;
  std::unique_ptr<grpc::ClientWriter<kavren::UpdateEyeViewRequest>> viewsWriter_;
  std::unique_ptr<grpc::ClientContext> framesContext_;
  std::unique_ptr<grpc::ClientReader<kavren::PassthroughFrame>> reader_;
};

// Each test gets its own fixture and so its own server process, with no clients or state left from
// another test.
class AmbrelPassthrough : public testing::Test {
 protected:
  void SetUp() override {
    const std::string scene = dir_.write("box.json", kBoxScene);
    ambrel_ = startAmbrel({scene});
    // A fatal failure here skips the test body, but TearDown still runs, which is why that checks
    // for a process first.
    ASSERT_GT(ambrel_.port, 0);
    // Where the reader put the box: the eye looks at it from 3 m in front.
    Client client(ambrel_.port);
    grpc::ClientContext context;
    kavren::GetSpatialEntitiesResponse entities;
    ASSERT_TRUE(client.stub().GetSpatialEntities(&context, google::protobuf::Empty(), &entities).ok());
    ASSERT_EQ(entities.spatialentities_size(), 1);
    for (const auto& component : entities.spatialentities(0).components()) {
      if (component.has_locatable()) {
        const auto& p = component.locatable().position();
        box_ = {p.x(), p.y(), p.z()};
      }
    }
    // An unturned eye looks down -z, so 3 m along +z puts the box's centre straight ahead and its
    // front face, half a metre nearer, at 2.5 m.
    eye_ = {box_.x, box_.y, box_.z + 3.0f};
  }

  // The validation layer found nothing wrong in what the server did.
  void TearDown() override {
    if (ambrel_.process) {
      EXPECT_EQ(ambrel_.process->out().find("Validation Error"), std::string::npos) << ambrel_.process->out();
    }
  }

  // Frames until one shows the box at the image centre (the views reach the
  // server on their own stream); false when none does.
  bool readUntilBoxShows(Client& client, kavren::PassthroughFrame* frame, Image* left = nullptr) {
    // The limit is on frames, not on time: a stream that stays open but sends nothing would block
    // in read. On success `frame` holds the frame that matched, with both eyes' buffers from the
    // same moment.
    for (int i = 0; i < 300; ++i) {
      if (!client.read(frame)) {
        return false;
      }
      if (frame->lefteyebuffer().size() <= 1) {
        return true;  // shared surfaces: the caller looks at them
      }
      Image image = decodeJpeg(frame->lefteyebuffer());
      // The clear colour has red 0, while the box has at least 0.67 x 0.4 x 255, about 68,
      // wherever the light adds to it. A limit of 40 separates the two despite JPEG loss. The
      // width test comes first because an empty picture has no pixel to read.
      if (image.width > 0 && image.at(image.width / 2, image.height / 2).r > 40) {
        if (left) *left = std::move(image);
        return true;
      }
    }
    return false;
  }

  // The colour the box's front face has at its centre.
  Rgb boxCentreColour() const {
    // The front face is half the box's depth nearer the eye, and its normal points along +z
    // towards it.
    return shaded(0.67f, 0.0f, 0.0f, {box_.x, box_.y, box_.z + 0.5f}, {0, 0, 1});
  }

  TempDir dir_;
  ambrel_test::Ambrel ambrel_;
  XrVector3f box_{0, 0, 0};
  XrVector3f eye_{0, 0, 0};
};

TEST_F(AmbrelPassthrough, JpegFramesShowTheBoxWhereTheProjectionPutsIt) {
  struct Size {
    std::uint32_t width, height;
  };
  // Each size uses a new client on the same server. The second size is not square, so mixed-up
  // width and height would show.
  for (Size size : {Size{64, 64}, Size{640, 480}}) {
    SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
    Client client(ambrel_.port);
    kavren::ConnectPassthroughResponse reply;
    ASSERT_TRUE(client.connect(kavren::JpgRGB, size.width, size.height, &reply).ok());
    EXPECT_EQ(reply.lefteyetextures_size(), 0);
    EXPECT_EQ(reply.righteyetextures_size(), 0);
    EXPECT_EQ(reply.lefteyedepthtextures_size(), 0);
    EXPECT_EQ(reply.righteyedepthtextures_size(), 0);
    ASSERT_TRUE(client.sendViews(viewFrom(eye_), viewFrom(eye_)));
    client.start();
    kavren::PassthroughFrame frame;
    Image left;
    ASSERT_TRUE(readUntilBoxShows(client, &frame, &left));

    const int w = static_cast<int>(size.width);
    const int h = static_cast<int>(size.height);
    ASSERT_EQ(left.width, w);
    ASSERT_EQ(left.height, h);
    // The face 2.5 m away spans 0.5 / 2.5 of the half-width on each side of
    // the centre: columns 0.4 w to 0.6 w, rows 0.4 h to 0.6 h.
    const Rgb box = boxCentreColour();
    const Rgb clear{0, 0, 0};
    // At w = 64 the edges are 25.6 and 38.4, giving x0 = 25 and x1 = 39. The samples inside are
    // columns 28 and 35, those outside 21 and 42. The gap of a few pixels keeps them off the edge,
    // where JPEG compression blurs the two colours together.
    const int x0 = static_cast<int>(0.4 * w), x1 = static_cast<int>(std::ceil(0.6 * w));
    const int y0 = static_cast<int>(0.4 * h), y1 = static_cast<int>(std::ceil(0.6 * h));
    EXPECT_TRUE(near(left.at(w / 2, h / 2), box, 8));
    EXPECT_TRUE(near(left.at(x0 + 3, h / 2), box, 12));
    EXPECT_TRUE(near(left.at(x1 - 4, h / 2), box, 12));
    EXPECT_TRUE(near(left.at(w / 2, y0 + 3), box, 12));
    EXPECT_TRUE(near(left.at(w / 2, y1 - 4), box, 12));
    EXPECT_TRUE(near(left.at(x0 - 4, h / 2), clear, 12));
    EXPECT_TRUE(near(left.at(x1 + 3, h / 2), clear, 12));
    EXPECT_TRUE(near(left.at(w / 2, y0 - 4), clear, 12));
    EXPECT_TRUE(near(left.at(2, 2), clear, 4));
    EXPECT_TRUE(near(left.at(w - 3, h - 3), clear, 4));
    // Both eyes were given the same view.
    EXPECT_EQ(frame.lefteyebuffer(), frame.righteyebuffer());

    // Later frames: index 0, empty depth, timestamps that never go back,
    // the same picture.
    std::uint64_t last = frame.timestamp();
    for (int i = 0; i < 5; ++i) {
      kavren::PassthroughFrame next;
      ASSERT_TRUE(client.read(&next));
      EXPECT_EQ(next.frameindex(), 0u);
      EXPECT_TRUE(next.lefteyedepthbuffer().empty());
      EXPECT_TRUE(next.righteyedepthbuffer().empty());
      // Equal timestamps are accepted; only a step backwards fails.
      EXPECT_GE(next.timestamp(), last);
      last = next.timestamp();
      EXPECT_EQ(next.lefteyebuffer(), frame.lefteyebuffer());
    }
    // CANCELLED is the result of endFrames' own TryCancel. The view stream is closed normally, so
    // it has to end with OK.
    EXPECT_EQ(client.endFrames().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(client.endViews().ok());
  }
  EXPECT_TRUE(ambrel_.process->running());
}

TEST_F(AmbrelPassthrough, EyesWithoutAUsableViewKeepTheClearColour) {
  Client client(ambrel_.port);
  ASSERT_TRUE(client.connect(kavren::JpgRGB, 32, 32).ok());
  // No views yet: clear images, no NaN anywhere.
  client.start();
  kavren::PassthroughFrame frame;
  // Frames must flow even though no view has been sent; a server that waited for one would block
  // this read.
  ASSERT_TRUE(client.read(&frame));
  Image before = decodeJpeg(frame.lefteyebuffer());
  ASSERT_EQ(before.width, 32);
  EXPECT_TRUE(near(before.at(16, 16), {0, 0, 0}, 4));
  // The right eye's field of view has no width: only the left eye shows the box.
  kavren::View flat = viewFrom(eye_);
  flat.mutable_fov()->set_angleright(flat.fov().angleleft());
  ASSERT_TRUE(client.sendViews(viewFrom(eye_), flat));
  // Both views travel in one message, so once the left eye shows the box the right eye's view has
  // arrived too. A black right image then means that the view was rejected, not that it was late.
  ASSERT_TRUE(readUntilBoxShows(client, &frame));
  Image right = decodeJpeg(frame.righteyebuffer());
  ASSERT_EQ(right.width, 32);
  for (int y = 0; y < 32; y += 3) {
    for (int x = 0; x < 32; x += 3) {
      ASSERT_TRUE(near(right.at(x, y), {0, 0, 0}, 4)) << x << ", " << y;
    }
  }
}

TEST_F(AmbrelPassthrough, SharedSurfacesCarryColourAndDepthAndGoWithTheStream) {
  const std::uint32_t w = 64, h = 48;
  // The JPEG render of the same view, to compare with.
  Image reference;
  {
    // The block ends this client and its streams before the surface client connects. Only the
    // decoded reference picture is kept.
    Client jpeg(ambrel_.port);
    ASSERT_TRUE(jpeg.connect(kavren::JpgRGB, w, h).ok());
    ASSERT_TRUE(jpeg.sendViews(viewFrom(eye_), viewFrom(eye_)));
    jpeg.start();
    kavren::PassthroughFrame frame;
    ASSERT_TRUE(readUntilBoxShows(jpeg, &frame, &reference));
  }

  Client client(ambrel_.port);
  kavren::ConnectPassthroughResponse reply;
  ASSERT_TRUE(client.connect(kavren::GpuHandleRGBA, w, h, &reply).ok());
  ASSERT_EQ(reply.lefteyetextures_size(), 1);
  ASSERT_EQ(reply.righteyetextures_size(), 1);
  ASSERT_EQ(reply.lefteyedepthtextures_size(), 1);
  ASSERT_EQ(reply.righteyedepthtextures_size(), 1);
  EXPECT_EQ(reply.clientstartingpoints_size(), 0);
  // The order matters below: 0 and 1 are the left and right colour surfaces, 2 and 3 the left and
  // right depth surfaces.
  const std::uint64_t ids[4] = {reply.lefteyetextures(0).value(), reply.righteyetextures(0).value(),
                                reply.lefteyedepthtextures(0).value(), reply.righteyedepthtextures(0).value()};
  std::vector<std::unique_ptr<surfaces::Surface>> mapped;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(ids[i], 0u);
    // The message carries 64-bit ids but the surface functions take 32 bits, so this check makes
    // the narrowing below lossless.
    ASSERT_LE(ids[i], 0xFFFFFFFFu);
    const auto id = static_cast<std::uint32_t>(ids[i]);
    struct stat info {};
    ASSERT_EQ(stat(("/dev/shm" + surfaces::objectName(id)).c_str(), &info), 0);
    // Only the owner may read and write the segment; group and others get nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, getuid());
    auto surface = surfaces::Surface::open(id);
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->header().width, w);
    EXPECT_EQ(surface->header().height, h);
    EXPECT_EQ(surface->header().format, i < 2 ? surfaces::PixelFormat::RGBA8 : surfaces::PixelFormat::R16);
    // Rows have no padding: 64 x 4 = 256 bytes for colour and 64 x 2 = 128 for depth. The two
    // lambdas below compute their offsets from w and depend on this.
    EXPECT_EQ(surface->header().bytesPerRow, i < 2 ? w * 4 : w * 2);
    mapped.push_back(std::move(surface));
  }

  // lavapipe lets the GPU copy straight into the segments.
  EXPECT_TRUE(ambrel_.process->waitForOut("frames are copied into its shared surfaces by the GPU"));
  ASSERT_TRUE(client.sendViews(viewFrom(eye_), viewFrom(eye_)));
  client.start();
  auto pixel = [&](int surface, int x, int y) {
    const std::uint8_t* p = mapped[surface]->pixels() + static_cast<std::size_t>(y) * w * 4 + x * 4;
    return Rgb{p[0], p[1], p[2]};
  };
  auto depth = [&](int surface, int x, int y) {
    // The cast comes before the index, so this counts 16-bit values, not bytes. At (32, 24) the
    // index is 24 x 64 + 32 = 1568, which is byte 3136.
    return reinterpret_cast<const std::uint16_t*>(mapped[surface]->pixels())[static_cast<std::size_t>(y) * w + x];
  };
  bool shown = false;
  for (int i = 0; i < 300 && !shown; ++i) {
    kavren::PassthroughFrame frame;
    ASSERT_TRUE(client.read(&frame));
    for (const std::string* buffer : {&frame.lefteyebuffer(), &frame.righteyebuffer(), &frame.lefteyedepthbuffer(),
                                      &frame.righteyedepthbuffer()}) {
      // In this mode each buffer, depth included, is a single zero byte. The string is built with
      // an explicit length because one made from the literal "\0" would be empty.
      ASSERT_EQ(*buffer, std::string(1, '\0'));
    }
    EXPECT_EQ(frame.frameindex(), 0u);
    // A frame is announced once its pixels are in place, so its surfaces
    // can be read until the next frame.
    shown = pixel(0, w / 2, h / 2).r > 40;
  }
  ASSERT_TRUE(shown);
  // The pixels are still read after this. An existing mapping stays valid when the segment's name
  // is removed, so the surfaces in `mapped` can be compared even if the server has already cleaned
  // up.
  client.endFrames();
  for (int surface = 0; surface < 2; ++surface) {
    for (std::uint32_t y = 2; y < h; y += 5) {
      for (std::uint32_t x = 2; x < w; x += 5) {
        // The tolerance is wide because the reference went through JPEG while the surface holds
        // raw pixels. The check against the computed colour below has no such loss and allows only
        // 2.
        ASSERT_TRUE(near(pixel(surface, x, y), reference.at(x, y), 14)) << surface << ": " << x << ", " << y;
      }
    }
  }
  EXPECT_TRUE(near(pixel(0, w / 2, h / 2), boxCentreColour(), 2));
  for (int surface = 2; surface < 4; ++surface) {
    // Nothing is drawn in the corners, so they keep the far end of the 16-bit range.
    EXPECT_EQ(depth(surface, 1, 1), 65535);
    EXPECT_EQ(depth(surface, w - 2, h - 2), 65535);
    // 2.5 m in front of the eye: (f / (f - n)) (1 - n / 2.5) of the range.
    const double expected = 100.0 / 99.9 * (1.0 - 0.1 / 2.5) * 65535.0;
    // The expected value is about 62977. Near this distance, 40 steps correspond to roughly 4 cm
    // of depth.
    EXPECT_NEAR(depth(surface, w / 2, h / 2), expected, 40.0);
  }

  // Once the client's calls have ended, the server removes its segments.
  client.endViews();
  auto anyLeft = [&] {
    for (std::uint64_t id : ids) {
      if (std::filesystem::exists("/dev/shm" + surfaces::objectName(static_cast<std::uint32_t>(id)))) {
        return true;
      }
    }
    return false;
  };
  // Polled because the client's calls can return before the server has finished tidying up. All
  // four names have to disappear within the 10 s.
  EXPECT_TRUE(ambrel_test::eventually([&] { return !anyLeft(); }, 10s));
  EXPECT_TRUE(ambrel_.process->running());
}

TEST_F(AmbrelPassthrough, CallOrderAndReconnectingWhileStreaming) {
  Client client(ambrel_.port);
  // Started before connecting: refused, nothing drawn.
  client.start();
  kavren::PassthroughFrame frame;
  EXPECT_FALSE(client.read(&frame));
  // The failed read gives no reason, so the server's log is used to show that the call order was
  // what it refused.
  EXPECT_TRUE(ambrel_.process->waitForOut("called StartPassthrough before ConnectPassthrough"));

  // Eye views with no state: refused after the waits, about 4 s.
  {
    Client lonely(ambrel_.port);
    const auto begin = std::chrono::steady_clock::now();
    // The result is ignored, since a write may succeed before the server refuses the stream. The
    // verdict comes from endViews, which blocks through the server's waits and so makes the
    // elapsed time measurable.
    lonely.sendViews(viewFrom(eye_), viewFrom(eye_));
    EXPECT_EQ(lonely.endViews().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 3500ms);
  }

  // A second connect while streaming: the running stream keeps its own
  // state; once it ends, the new state is still there to stream from.
  ASSERT_TRUE(client.connect(kavren::JpgRGB, 32, 32).ok());
  ASSERT_TRUE(client.sendViews(viewFrom(eye_), viewFrom(eye_)));
  client.start();
  ASSERT_TRUE(readUntilBoxShows(client, &frame));
  // The new size differs from the first one so that a frame's width tells which state drew it: 32
  // for the old, 48 for the new.
  ASSERT_TRUE(client.connect(kavren::JpgRGB, 48, 48).ok());
  EXPECT_TRUE(ambrel_.process->waitForOut("already connected to passthrough, destroying old state"));
  ASSERT_TRUE(client.read(&frame));
  EXPECT_EQ(decodeJpeg(frame.lefteyebuffer()).width, 32);
  client.endFrames();
  // Closing the view stream makes the next sendViews open a fresh one instead of writing to the
  // stream opened before the second connect.
  client.endViews();
  ASSERT_TRUE(client.sendViews(viewFrom(eye_), viewFrom(eye_)));
  client.start();
  ASSERT_TRUE(readUntilBoxShows(client, &frame));
  EXPECT_EQ(decodeJpeg(frame.lefteyebuffer()).width, 48);
}

TEST_F(AmbrelPassthrough, ClientsSeeTheirOwnViewsAndOnesThatLeaveDoNotStopOthers) {
  ChildProcess killed(PROBE_CLIENT_PATH, {std::to_string(ambrel_.port), "passthrough"});
  // Waits until the probe reports that it is streaming, so that the kill below hits a client in
  // the middle of its stream.
  ASSERT_TRUE(killed.waitForOut("streaming", 20s)) << killed.out();

  Client facing(ambrel_.port);
  Client away(ambrel_.port);
  ASSERT_TRUE(facing.connect(kavren::JpgRGB, 64, 64).ok());
  ASSERT_TRUE(away.connect(kavren::JpgRGB, 64, 64).ok());
  ASSERT_TRUE(facing.sendViews(viewFrom(eye_), viewFrom(eye_)));
  // Turned half a circle about the vertical: the box is behind.
  ASSERT_TRUE(away.sendViews(viewFrom(eye_, 1.0f, 0.0f), viewFrom(eye_, 1.0f, 0.0f)));
  facing.start();
  away.start();
  kavren::PassthroughFrame frame;
  ASSERT_TRUE(readUntilBoxShows(facing, &frame));

  // One client is killed, another leaves without ending its calls.
  killed.kill(SIGKILL);
  {
    // At the end of this block ~Client cancels the frame stream. No views were sent, so there is
    // no view stream to close.
    Client leaving(ambrel_.port);
    ASSERT_TRUE(leaving.connect(kavren::JpgRGB, 16, 16).ok());
    leaving.start();
    ASSERT_TRUE(leaving.read(&frame));
  }

  // The reads alternate, so both streams must keep delivering. These calls have no deadline: a
  // stalled stream would hang here, not fail.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(facing.read(&frame));
    ASSERT_TRUE(away.read(&frame));
  }
  // Both clients read into the same `frame`, which last held a picture from `away`, so a new one
  // is read before each check.
  ASSERT_TRUE(facing.read(&frame));
  EXPECT_TRUE(near(decodeJpeg(frame.lefteyebuffer()).at(32, 32), boxCentreColour(), 8));
  ASSERT_TRUE(away.read(&frame));
  Image behind = decodeJpeg(frame.lefteyebuffer());
  ASSERT_EQ(behind.width, 64);
  EXPECT_TRUE(near(behind.at(32, 32), {0, 0, 0}, 4));
  EXPECT_TRUE(ambrel_.process->running());
}

TEST_F(AmbrelPassthrough, SetUpLogsItsStepsInOrder) {
  const std::string out = ambrel_.process->out();
  std::size_t at = 0;
  for (const char* line :
       {"[Ambrel][INFO]: Creating Vulkan instance\n", "[Ambrel][INFO]: Successfully created Vulkan instance\n",
        "[Ambrel][INFO]: Found ", " physical devices\n[Ambrel][INFO]: \t- ",
        "[Ambrel][INFO]: Successfully created Vulkan device\n", "[Ambrel][INFO]: Vulkan initialized successfully\n",
        "Server started on"}) {
    // Each search starts just after the start of the previous match, so a line that was logged too
    // early is not found. The text is split around the device count, which may be any number.
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << out;
    at = found + 1;
  }
  // The tests run with the validation layer available.
  EXPECT_EQ(out.find("Validation layers requested but not available"), std::string::npos);
}

}  // namespace
