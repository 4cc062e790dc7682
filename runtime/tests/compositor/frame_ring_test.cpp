// The compositor's frame ring against the threads of an engine: an
// xrWaitFrame that the ring holds on the game thread (inside its wait for a
// composition's fence) while another thread destroys the session, and with
// it the compositor and its ring. The fences go only once no thread waits on
// them any more. The runtime's Vulkan calls go through its own table of entry
// points, in which the test puts watchers for the waits and the destruction
// of fences.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rendering/sim_vulkan_loader.h"
#include "vulkan_app.h"

namespace tessaly::test {
namespace {

using namespace std::chrono_literals;

// What the watchers saw; one test at a time.
struct FenceWatch {
  std::mutex mutex;
  std::condition_variable changed;
  PFN_vkWaitForFences wait = nullptr;
  PFN_vkDestroyFence destroy = nullptr;
  // The game thread, held inside its wait (after the fence signalled) until `let`.
  bool inside = false;
  bool let = false;
  VkFence held = VK_NULL_HANDLE;
  int othersWaitedOnHeld = 0;    // waits of other threads on the held fence that returned
  bool destroyedWhileInside = false;
};
FenceWatch* watch = nullptr;
thread_local bool holdThisThread = false;

VKAPI_ATTR VkResult VKAPI_CALL watchedWait(VkDevice device, std::uint32_t count, const VkFence* fences,
                                           VkBool32 waitAll, std::uint64_t timeout) {
  const VkResult result = watch->wait(device, count, fences, waitAll, timeout);
  std::unique_lock lock(watch->mutex);
  if (holdThisThread) {
    holdThisThread = false;
    watch->held = fences[0];
    watch->inside = true;
    watch->changed.notify_all();
    watch->changed.wait_for(lock, 60s, [] { return watch->let; });
    watch->inside = false;
  } else if (count == 1 && fences[0] == watch->held) {
    ++watch->othersWaitedOnHeld;
    watch->changed.notify_all();
  }
  return result;
}

VKAPI_ATTR void VKAPI_CALL watchedDestroy(VkDevice device, VkFence fence, const VkAllocationCallbacks* allocator) {
  {
    std::lock_guard lock(watch->mutex);
    if (watch->inside && fence == watch->held) {
      watch->destroyedWhileInside = true;
      watch->changed.notify_all();
    }
  }
  watch->destroy(device, fence, allocator);
}

class FrameRing : public VulkanAppTest {
 protected:
  void TearDown() override {
    if (watch != nullptr) {
      tessaly::vkWaitForFences = watch->wait;
      tessaly::vkDestroyFence = watch->destroy;
      delete watch;
      watch = nullptr;
    }
    VulkanAppTest::TearDown();
  }
};

TEST_F(FrameRing, FencesOutliveAThrottledWaitWhileTheSessionIsDestroyed) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  constexpr std::int32_t kSize = 64;
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kSize, kSize);
  fillColor(swapchain, solid(kSize, kSize, Rgba{0, 255, 0, 255}));
  XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
  quad.space = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
  quad.subImage = subImage(swapchain, kSize, kSize);
  quad.pose.orientation.w = 1.0f;
  quad.pose.position.z = -1.0f;
  quad.size = {1.0f, 1.0f};
  // Every slot of the ring holds a submitted composition.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)}), XR_SUCCESS);
  }

  watch = new FenceWatch;
  watch->wait = tessaly::vkWaitForFences;
  watch->destroy = tessaly::vkDestroyFence;
  tessaly::vkWaitForFences = &watchedWait;
  tessaly::vkDestroyFence = &watchedDestroy;

  // The game thread's next xrWaitFrame waits for the composition whose slot
  // its frame takes, and stays inside that wait.
  std::atomic<XrResult> waited{XR_RESULT_MAX_ENUM};
  const XrSession session = session_;
  std::thread game([&] {
    holdThisThread = true;
    XrFrameState state{XR_TYPE_FRAME_STATE};
    waited = command<PFN_xrWaitFrame>("xrWaitFrame")(session, nullptr, &state);
  });
  bool inside = false;
  {
    std::unique_lock lock(watch->mutex);
    inside = watch->changed.wait_for(lock, 60s, [] { return watch->inside; });
  }
  EXPECT_TRUE(inside) << "xrWaitFrame did not wait for a composition";
  // Another thread destroys the session meanwhile; the compositor waits for
  // its compositions (the held one's has completed) and tears its ring down.
  std::atomic<XrResult> destroyed{XR_RESULT_MAX_ENUM};
  std::thread destroyer;
  if (inside) {
    destroyer = std::thread([&] { destroyed = command<PFN_xrDestroySession>("xrDestroySession")(session); });
    // Once the destroying thread has seen the held composition complete,
    // its fence would go at once unless the compositor waited for the game
    // thread to leave it: given half a second to show.
    std::unique_lock lock(watch->mutex);
    EXPECT_TRUE(watch->changed.wait_for(lock, 60s, [] { return watch->othersWaitedOnHeld > 0; }))
        << "the session's destruction did not wait for the held composition";
    watch->changed.wait_for(lock, 500ms, [] { return watch->destroyedWhileInside; });
    EXPECT_FALSE(watch->destroyedWhileInside) << "a fence was destroyed while the game thread waited on it";
  }
  {
    std::lock_guard lock(watch->mutex);
    watch->let = true;
  }
  watch->changed.notify_all();
  game.join();
  if (destroyer.joinable()) {
    destroyer.join();
  } else {
    destroyed = command<PFN_xrDestroySession>("xrDestroySession")(session);
  }
  session_ = XR_NULL_HANDLE;
  swapchains_.clear();
  spaces_.clear();
  EXPECT_EQ(destroyed.load(), XR_SUCCESS);
  // The wait ended with the session: its frame, or none.
  EXPECT_TRUE(waited.load() == XR_SUCCESS || waited.load() == XR_ERROR_SESSION_NOT_RUNNING) << waited.load();
}

}  // namespace
}  // namespace tessaly::test
