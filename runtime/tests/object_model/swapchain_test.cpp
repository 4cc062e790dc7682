// Acquire, wait and release sequences of the swapchain record.

#include "om_test_support.h"
#include "sim_swapchain_data.h"

namespace tessaly::test {
namespace {

// Drives swapchains through scripted acquire, wait and release calls, in which an image goes from
// free to acquired to waited and back to free. FollowsAcquireWaitRelease runs each Sequence on its
// own swapchain, checking the result and index of every step and, for a refused one, the log line
// and the unchanged queues. Later steps depend on the queues left by earlier ones. The remaining
// tests cover the recorded create info, the link to the session, and the calls passed on to the
// graphics swapchains.
enum class Op { Acquire, Wait, Release };

struct Step {
  Op op;
  XrResult expected;
  std::int64_t index;  // acquired index, or -1
  const char* message; // the error line, or nullptr
};

struct Sequence {
  const char* name;
  bool isStatic;
  std::int32_t readImage;  // index held by an output-swapchain reader, -1 for none
  std::vector<Step> steps;
};

// Shows the sequence's name in failure output; it has to stay in the same namespace as Sequence to
// be found.
void PrintTo(const Sequence& sequence, std::ostream* os) { *os << sequence.name; }

Step acquire(std::int64_t index) { return {Op::Acquire, XR_SUCCESS, index, nullptr}; }
Step wait() { return {Op::Wait, XR_SUCCESS, -1, nullptr}; }
Step release() { return {Op::Release, XR_SUCCESS, -1, nullptr}; }
// Every refusal here has the same result code, so only the message tells one cause from another.
Step refused(Op op, const char* message) { return {op, XR_ERROR_CALL_ORDER_INVALID, -1, message}; }

// With three images the indices run 0, 1, 2 and then 0 again. Several images may be acquired at
// once, but only one may be waited: after acquiring 0 and 1, the second wait is refused until 0 is
// released. When a reader holds 0 and 0 is next in line, acquire is refused instead of moving on
// to 1. Messages are compared as whole strings, so a change to the log text needs the same change
// here.
const Sequence kSequences[] = {
    {"indices cycle while every image is released",
     false,
     -1,
     {acquire(0), wait(), release(), acquire(1), wait(), release(), acquire(2), wait(), release(), acquire(0)}},
    {"two acquires, then a second wait before a release",
     false,
     -1,
     {acquire(0), acquire(1), wait(),
      refused(Op::Wait, "XrSwapchainImpl::waitImage(): must release the last waited image"), release(), wait(),
      release()}},
    {"wait and release out of order change nothing",
     false,
     -1,
     {refused(Op::Wait, "XrSwapchainImpl::waitImage(): no image has been acquried"),
      refused(Op::Release, "XrSwapchainImpl::releaseImage(): no image has been waited"), acquire(0),
      refused(Op::Release, "XrSwapchainImpl::releaseImage(): no image has been waited"), wait(), release(), acquire(1)}},
    {"all three acquired",
     false,
     -1,
     {acquire(0), acquire(1), acquire(2), refused(Op::Acquire, "XrSwapchainImpl::acquireImage(): all acquired image not released")}},
    {"a static swapchain allows one cycle",
     true,
     -1,
     {acquire(0), wait(), release(), refused(Op::Acquire, "XrSwapchainImpl::acquireImage(): acquire static image twice"),
      refused(Op::Release, "XrSwapchainImpl::releaseImage(): release static image twice"),
      refused(Op::Wait, "XrSwapchainImpl::waitImage(): no image has been acquried")}},
    {"the image held by a reader is not handed out",
     false,
     0,
     {refused(Op::Acquire, "XrSwapchainImpl::acquireImage(): the ready image is being read by the application")}},
};

// Stands in for a graphics swapchain: it notes each call and reports success, so the tests can
// check what was asked, for which index and in which order.
class RecordingGfxSwapchain : public IGfxSwapchain {
 public:
  explicit RecordingGfxSwapchain(GraphicsApi api = GraphicsApi::Vulkan) : api_(api) {}
  GraphicsApi getGraphicsApi() const override { return api_; }
  XrResult waitAndTransitionStates(bool forAcquire, std::uint32_t index) override {
    calls.emplace_back(forAcquire, index);
    return XR_SUCCESS;
  }
  std::vector<std::pair<bool, std::uint32_t>> calls;

 private:
  GraphicsApi api_;
};

class SwapchainTest : public ObjectModelTest {
 protected:
  // Apart from the static flag all swapchains here are alike. The size and format are read back by
  // RecordsTheCreateInfoAndItsSession, so changing them here means changing them there.
  std::shared_ptr<XrSwapchainData> makeSwapchain(const std::shared_ptr<XrSessionData>& session, bool isStatic) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.createFlags = isStatic ? XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT : 0;
    info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
    info.format = 43;
    info.width = 640;
    info.height = 480;
    info.arraySize = info.faceCount = info.mipCount = info.sampleCount = 1;
    XrSwapchain handle = XR_NULL_HANDLE;
    EXPECT_EQ((SwapchainHandles::createHandle(handle, session, &info, false)), XR_SUCCESS);
    return ObjectRegistry::getInstance()->getPtr(handle);
  }
};

class SwapchainSequenceTest : public SwapchainTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(SwapchainSequenceTest, FollowsAcquireWaitRelease) {
  auto session = createSession(instance_);
  auto swapchain = makeSwapchain(session, GetParam().isStatic);
  // A static swapchain has a single image, which is why one cycle uses it up.
  EXPECT_EQ(swapchain->imageCount(), GetParam().isStatic ? 1u : 3u);
  // Set before the first step, so that the reader already holds its image when acquire is tried;
  // -1 means no reader.
  swapchain->setReadImageIndex(GetParam().readImage);
  int stepIndex = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "step " << stepIndex++);
    // Plain auto makes copies, so these snapshots keep the queues as they were before the call.
    const auto freeBefore = swapchain->freeImages();
    const auto acquiredBefore = swapchain->acquiredImages();
    const auto waitedBefore = swapchain->waitedImages();
    // Leaves only this step's lines in the log, so a refused call must produce exactly one.
    logs_.clear();
    XrResult result = XR_SUCCESS;
    // A marker no image index reaches: an acquire that succeeds without writing the index would be
    // caught.
    std::uint32_t index = 0xFFFF;
    switch (step.op) {
      case Op::Acquire:
        result = swapchain->acquireImage(nullptr, &index, true);
        break;
      case Op::Wait:
        result = swapchain->waitImage(nullptr);
        break;
      case Op::Release:
        result = swapchain->releaseImage(nullptr, false);
        break;
    }
    EXPECT_EQ(result, step.expected);
    if (step.index >= 0) {
      EXPECT_EQ(index, static_cast<std::uint32_t>(step.index));
    }
    if (step.message != nullptr) {
      EXPECT_EQ(logs_.messages(), std::vector<std::string>{step.message});
      EXPECT_EQ(swapchain->freeImages(), freeBefore) << "a refused call changes no queue";
      EXPECT_EQ(swapchain->acquiredImages(), acquiredBefore);
      EXPECT_EQ(swapchain->waitedImages(), waitedBefore);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, SwapchainSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& info) {
                           // Sequence names contain spaces, which GoogleTest does not allow here,
                           // so the position in the table is used.
                           return "Sequence" + std::to_string(info.index);
                         });

TEST_F(SwapchainTest, RecordsTheCreateInfoAndItsSession) {
  auto session = createSession(instance_);
  auto swapchain = makeSwapchain(session, false);
  EXPECT_EQ(swapchain->width(), 640u);
  EXPECT_EQ(swapchain->height(), 480u);
  EXPECT_EQ(swapchain->format(), 43);
  EXPECT_FALSE(swapchain->isCompositorSwapchain());
  EXPECT_EQ(swapchain->getSessionData(), session);
  EXPECT_EQ(swapchain->getApplicationApi(), GraphicsApi::Vulkan);
  EXPECT_EQ(session->getSwapchains().count(swapchain), 1u);

  // -1 means nothing has been released yet. Acquire and wait leave it alone; the release then sets
  // it to 0, the index just given back.
  EXPECT_EQ(swapchain->getLastReleasedImageIndex(), -1);
  std::uint32_t index = 0;
  ASSERT_EQ(swapchain->acquireImage(nullptr, &index, true), XR_SUCCESS);
  ASSERT_EQ(swapchain->waitImage(nullptr), XR_SUCCESS);
  EXPECT_EQ(swapchain->getLastReleasedImageIndex(), -1);
  ASSERT_EQ(swapchain->releaseImage(nullptr, false), XR_SUCCESS);
  EXPECT_EQ(swapchain->getLastReleasedImageIndex(), 0);

  ASSERT_EQ(SwapchainHandles::destroyHandle(swapchain->getHandle()), XR_SUCCESS);
  // The session lets go of the record when the handle is destroyed, even though the test still
  // holds a pointer to it.
  EXPECT_TRUE(session->getSwapchains().empty());
}

TEST_F(SwapchainTest, GraphicsSwapchainsSeeEveryAcquireAndRelease) {
  struct Bundle : IGfxBundle {
    GraphicsApi getGraphicsApi() const override { return GraphicsApi::Vulkan; }
  };
  auto session = createSession(instance_);
  // The session needs a compositor bundle first, because setGfxSwapchains checks the swapchain's
  // API against the session's compositor API.
  session->setGfxBundles(std::make_shared<Bundle>(), nullptr);
  auto swapchain = makeSwapchain(session, false);

  auto shared = std::make_shared<RecordingGfxSwapchain>();
  swapchain->setGfxSwapchains(shared, nullptr);
  EXPECT_EQ(swapchain->applicationSwapchain(), shared) << "an empty application swapchain means the compositor's";
  std::uint32_t index = 0;
  ASSERT_EQ(swapchain->acquireImage(nullptr, &index, true), XR_SUCCESS);
  ASSERT_EQ(swapchain->waitImage(nullptr), XR_SUCCESS);
  ASSERT_EQ(swapchain->releaseImage(nullptr, false), XR_SUCCESS);
  // One cycle leaves four entries: forAcquire is true twice and then false twice, since each side
  // is asked in turn and both sides are the same object.
  EXPECT_EQ(shared->calls, (std::vector<std::pair<bool, std::uint32_t>>{{true, 0}, {true, 0}, {false, 0}, {false, 0}}))
      << "application side then compositor side, one object serving both";

  logs_.clear();
  auto metal = std::make_shared<RecordingGfxSwapchain>(GraphicsApi::Metal);
  // Breaks three rules at once: both swapchains are already set, and a Metal one is given as the
  // compositor's in a Vulkan session. Each is logged as a failed check, but the new swapchains are
  // stored anyway.
  swapchain->setGfxSwapchains(metal, std::make_shared<RecordingGfxSwapchain>());
  EXPECT_TRUE(logs_.contains("Unexpected Failure: !compositorSwapchain_"));
  EXPECT_TRUE(logs_.contains("Unexpected Failure: !applicationSwapchain_"));
  EXPECT_TRUE(logs_.contains("Unexpected Failure: compositorSwapchain_->getGraphicsApi() == getSessionData()->getCompositorApi()"));
  EXPECT_EQ(swapchain->compositorSwapchain(), metal);
}

}  // namespace
}  // namespace tessaly::test
