// The compositor manager: per-session compositor swapchains and the compositor in use.

#include "compositor/sim_compositor_manager.h"
#include "om_test_support.h"
#include "sim_swapchain_data.h"

namespace tessaly::test {
namespace {

// Stands in for a real compositor and writes its create and destroy calls into a journal that
// several instances can share, so one vector shows the order of calls across compositors. The
// other overrides do nothing or return fixed values.
class RecordingCompositor : public ICompositor {
 public:
  // The journal is held by reference, so the vector must outlive every compositor that writes to
  // it, including one the manager still holds.
  explicit RecordingCompositor(std::vector<std::string>& journal, std::string name)
      : journal_(journal), name_(std::move(name)) {}
  void createResources() override { journal_.push_back(name_ + " create"); }
  void destroyResources() override { journal_.push_back(name_ + " destroy"); }
  // No graphics back end: nothing is drawn.
  XrResult createCompositorGFXSwapchain(const std::shared_ptr<XrSwapchainData>&, const XrSwapchainCreateInfo&) override {
    return XR_SUCCESS;
  }
  std::int64_t getDefaultColorSwapchainTextureFormat() override { return 43; }
  std::int64_t getDefaultDepthSwapchainTextureFormat() override { return 126; }
  void updateRefCompLayerSizes(std::uint32_t) override {}
  void clearRefCompTexture() override {}
  void compositeProjectionLayer(const XrCompositionLayerProjection&, std::uint32_t) override {}
  void compositeQuadLayer(const XrCompositionLayerQuad&, XrTime, std::uint32_t) override {}
  void compositeCylinderLayer(const XrCompositionLayerCylinderKHR&, XrTime, std::uint32_t) override {}
  void compositePassthroughQVLayer(const XrCompositionLayerBaseHeader&, XrTime, std::uint32_t) override {}
  void updateRefCompTexture() override {}

 private:
  std::vector<std::string>& journal_;
  std::string name_;
};

class CompositorManagerTest : public ObjectModelTest {
 protected:
  // Only the usage differs between callers. Fields not set here are zero from the aggregate
  // initialisation.
  XrSwapchainCreateInfo eyeInfo(std::uint64_t usage) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.usageFlags = usage;
    info.width = 1680;
    info.height = 1760;
    info.arraySize = info.faceCount = info.mipCount = info.sampleCount = 1;
    return info;
  }
  // Color and depth get different usage flags, so a test can tell from a swapchain which of the
  // two descriptions it was made from.
  XrResult createSet(const std::shared_ptr<XrSessionData>& session, std::uint8_t slot, CompositorManager::SwapchainSet& out) {
    const XrSwapchainCreateInfo color = eyeInfo(0x31);
    const XrSwapchainCreateInfo depth = eyeInfo(0x32);
    return CompositorService::instance()->createSwapchainSet(session, &color, &depth, out, slot);
  }
};

TEST_F(CompositorManagerTest, MissingSetsAreReportedOncePerProcessAndKind) {
  auto session = createSession(instance_);
  auto* manager = CompositorService::instance();
  // Messages from creating the session are dropped, because the list below is compared exactly.
  logs_.clear();
  EXPECT_EQ(manager->colorSwapchain(session, 0), nullptr);
  // A different slot than the call before, yet no further message is expected: the limit counts
  // per kind, not per slot.
  EXPECT_EQ(manager->colorSwapchain(session, 1), nullptr);
  EXPECT_EQ(manager->depthSwapchain(session, 0), nullptr);
  EXPECT_EQ(manager->depthSwapchain(session, 0), nullptr);
  // Four failed lookups leave two messages per kind. The limit spans the process, so a failed
  // lookup made earlier in the same process would use these messages up and break the comparison.
  EXPECT_EQ(logs_.messages(), (std::vector<std::string>{
                                  "No available color compositorSwapchain for current session.",
                                  "The above trace will only be logged once. Repeats will not be logged",
                                  "No available depth compositorSwapchain for current session.",
                                  "The above trace will only be logged once. Repeats will not be logged",
                              }));
  EXPECT_TRUE(manager->isInteropEnabled());
  // Asked twice to show that the first call does not change the answer.
  EXPECT_TRUE(manager->isInteropEnabled());
}

TEST_F(CompositorManagerTest, SetsArePerSessionAndSlotAndReplacingOneDestroysTheOld) {
  auto session = createSession(instance_);
  auto* manager = CompositorService::instance();
  CompositorManager::SwapchainSet left;
  CompositorManager::SwapchainSet right;
  ASSERT_EQ(createSet(session, 0, left), XR_SUCCESS);
  ASSERT_EQ(createSet(session, 1, right), XR_SUCCESS);
  EXPECT_EQ(manager->colorSwapchain(session, 0), left.color);
  EXPECT_EQ(manager->depthSwapchain(session, 1), right.depth);
  EXPECT_TRUE(left.color->isCompositorSwapchain());
  EXPECT_EQ(left.color->imageCount(), 3u);
  EXPECT_EQ(left.depth->usageFlags(), 0x32u);
  // Two slots with a color and a depth swapchain each make four.
  EXPECT_EQ(session->getSwapchains().size(), 4u);

  logs_.clear();
  CompositorManager::SwapchainSet again;
  // Slot 0 is still occupied, so this call has to destroy the old pair before the new one takes
  // its place.
  ASSERT_EQ(createSet(session, 0, again), XR_SUCCESS);
  EXPECT_TRUE(logs_.contains("Found not released color swapchain!"));
  EXPECT_TRUE(logs_.contains("Found not released depth swapchain!"));
  auto* registry = ObjectRegistry::getInstance();
  // The test's own set still refers to the old swapchain objects, so their handles can be read
  // after they have left the registry.
  EXPECT_FALSE(registry->isHandleRegistered(left.color->getHandle()));
  EXPECT_FALSE(registry->isHandleRegistered(left.depth->getHandle()));
  EXPECT_EQ(manager->colorSwapchain(session, 0), again.color);
  // Two swapchains went and two came, so the count stays at four. Five or six would mean the
  // session kept a replaced one.
  EXPECT_EQ(session->getSwapchains().size(), 4u);

  // Growing the eye images: the compositor destroys its swapchains itself, then asks for new ones.
  SwapchainHandles::destroyHandle(again.color->getHandle());
  SwapchainHandles::destroyHandle(again.depth->getHandle());
  logs_.clear();
  CompositorManager::SwapchainSet grown;
  ASSERT_EQ(createSet(session, 0, grown), XR_SUCCESS);
  // Swapchains already destroyed are not "not released": they are just replaced.
  EXPECT_EQ(logs_.count("Found not released color swapchain!"), 0);
  EXPECT_EQ(logs_.count("Met Expectation: data == nullptr"), 0);
  EXPECT_EQ(manager->colorSwapchain(session, 0), grown.color);

  // Destroying the session destroys its four compositor swapchains.
  const XrSwapchain handles[] = {grown.color->getHandle(), grown.depth->getHandle(), right.color->getHandle(),
                                 right.depth->getHandle()};
  ASSERT_EQ(SessionHandles::destroyHandle(session->getHandle()), XR_SUCCESS);
  for (XrSwapchain handle : handles) {
    EXPECT_FALSE(registry->isHandleRegistered(handle));
  }
}

TEST_F(CompositorManagerTest, TheCompositorFollowsTheNewestSessionAndGoesWithAnySession) {
  // Declared before the compositors, so it is destroyed after the local pointers to them.
  std::vector<std::string> journal;
  auto* manager = CompositorService::instance();
  auto first = createSession(instance_);
  auto second = createSession(instance_);

  auto a = std::make_shared<RecordingCompositor>(journal, "A");
  // Each compositor is tied to its session before it is installed.
  a->setSession(first);
  manager->setCompositor(a);
  auto b = std::make_shared<RecordingCompositor>(journal, "B");
  b->setSession(second);
  manager->setCompositor(b);
  // The old compositor releases its resources before the new one creates its own.
  EXPECT_EQ(journal, (std::vector<std::string>{"A create", "A destroy", "B create"}));
  EXPECT_EQ(manager->compositor(), b);

  // Destroying the first session still drops the installed compositor.
  ASSERT_EQ(SessionHandles::destroyHandle(first->getHandle()), XR_SUCCESS);
  // B belongs to the second session, yet it goes when the first is destroyed.
  EXPECT_EQ(journal.back(), "B destroy");
  EXPECT_EQ(manager->compositor(), nullptr);
  ASSERT_EQ(SessionHandles::destroyHandle(second->getHandle()), XR_SUCCESS);
  // The four entries are A create, A destroy, B create and B destroy. The second session finds no
  // compositor left, so nothing is destroyed twice.
  EXPECT_EQ(journal.size(), 4u);
}

}  // namespace
}  // namespace tessaly::test
