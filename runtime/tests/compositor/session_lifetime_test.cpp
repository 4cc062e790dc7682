// Sessions, instances and swapchains that an application makes and destroys
// beside its frames, as the OpenXR API lets it: a second session asked for
// while the first one ends frames on another thread, the instance destroyed
// with its session still running, and quad swapchains destroyed on a thread
// of their own while the frame thread is inside xrEndFrame with compositions
// that sample them still on the GPU. Each case runs without and with the
// desktop window; the validation layer (with its thread checks) watches the
// application's device, and its reports fail the test.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../window/display_support.h"
#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "rendering/sim_vulkan_bundle.h"
#include "sim_api_stack.h"
#include "sim_service_manager.h"
#include "vulkan_app.h"

namespace tessaly::test {
namespace {

using namespace std::chrono_literals;

constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kYellow{255, 255, 0, 255};

// The parameter: whether the desktop window is open (on an X server of the test's own).
class SessionLifetime : public VulkanAppTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool windowed() const { return GetParam(); }
  bool batchMode() const override { return !windowed(); }
  void SetUp() override {
    if (windowed()) {
      x_ = std::make_unique<XServer>();
      ASSERT_TRUE(x_->running());
      setenv("DISPLAY", x_->display().c_str(), 1);
    }
    VulkanAppTest::SetUp();
  }
  void TearDown() override {
    VulkanAppTest::TearDown();
    if (windowed()) {
      // A stack without layers takes the old one's place: its window closes
      // before the X server goes.
      ServiceManager::getInstance().setService<XrApiStack>(std::make_shared<TestStack>());
      stack_.reset();
    }
  }

  // A quad one metre ahead of the eyes, a metre wide: it covers the middle of both eyes.
  static XrCompositionLayerQuad quadAhead(XrSpace view, XrSwapchain swapchain, std::int32_t size) {
    XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
    quad.space = view;
    quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    quad.subImage = subImage(swapchain, size, size);
    quad.pose.orientation.w = 1.0f;
    quad.pose.position.z = -1.0f;
    quad.size = {1.0f, 1.0f};
    return quad;
  }

  std::unique_ptr<XServer> x_;
};

INSTANTIATE_TEST_SUITE_P(Modes, SessionLifetime, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Window" : "Batch"; });

// While one thread ends the first session's frames, another asks for a
// second session on the same device again and again: the runtime composites
// one session at a time and refuses the others with XR_ERROR_LIMIT_REACHED,
// leaving the first one's compositor alone. Once the first session is gone,
// the next one is made and shown.
TEST_P(SessionLifetime, ASecondSessionBesideARunningOneIsRefusedAndTheNextOneAfterItWorks) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  XrSpace view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  constexpr std::int32_t kSize = 64;
  XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kSize, kSize);
  fillColor(swapchain, solid(kSize, kSize, kBlue));
  const XrCompositionLayerQuad quad = quadAhead(view, swapchain, kSize);
  ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)}), XR_SUCCESS);
  logs_.clear();

  std::atomic<bool> done{false};
  std::vector<XrResult> results;
  std::thread second([&] {
    const XrGraphicsBindingVulkan2KHR binding = vulkan_.binding();
    for (int i = 0; i < 20; ++i) {
      XrSession other = XR_NULL_HANDLE;
      const XrResult result = createSession(&binding, &other);
      results.push_back(result);
      if (XR_SUCCEEDED(result)) {
        std::this_thread::sleep_for(5ms);
        command<PFN_xrDestroySession>("xrDestroySession")(other);
      }
      std::this_thread::sleep_for(10ms);
    }
    done = true;
  });
  int frames = 0;
  while (!done.load() || frames < 5) {
    ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)}), XR_SUCCESS);
    ++frames;
  }
  second.join();
  ASSERT_EQ(results.size(), 20u);
  for (const XrResult result : results) {
    EXPECT_EQ(result, XR_ERROR_LIMIT_REACHED);
  }
  EXPECT_EQ(logs_.errors(), std::vector<std::string>{});
  EXPECT_TRUE(near(readEye(0).atFraction(0.5, 0.5), kBlue)) << readEye(0).atFraction(0.5, 0.5);

  // Sessions one after another still work.
  endSession();
  ASSERT_EQ(session_, XR_NULL_HANDLE);
  const XrGraphicsBindingVulkan2KHR binding = vulkan_.binding();
  ASSERT_EQ(createSession(&binding, &session_), XR_SUCCESS);
  beginSession(xrInstance_, session_);
  view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kSize, kSize);
  fillColor(swapchain, solid(kSize, kSize, kYellow));
  const XrCompositionLayerQuad next = quadAhead(view, swapchain, kSize);
  ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&next)}), XR_SUCCESS);
  EXPECT_TRUE(near(readEye(1).atFraction(0.5, 0.5), kYellow)) << readEye(1).atFraction(0.5, 0.5);
  EXPECT_EQ(logs_.errors(), std::vector<std::string>{});
}

// The application destroys its instance with its session running and its
// swapchains and spaces alive, then (as at its exit) its Vulkan device: the
// session goes down the same road as xrDestroySession, so nothing of the
// runtime's is left on the device when it is destroyed, and nothing touches
// it afterwards (the window and its tool windows go later, with the stack).
TEST_P(SessionLifetime, DestroyingTheInstanceTearsItsRunningSessionDownOffTheDevice) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  XrSpace view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  constexpr std::int32_t kSize = 64;
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kSize, kSize);
  fillColor(swapchain, solid(kSize, kSize, kBlue));
  const XrCompositionLayerQuad quad = quadAhead(view, swapchain, kSize);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)}), XR_SUCCESS);
  }

  ASSERT_EQ(command<PFN_xrDestroyInstance>("xrDestroyInstance")(xrInstance_), XR_SUCCESS);
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(session_));
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(swapchain));
  EXPECT_EQ(CompositorService::instance()->compositor(), nullptr);
  session_ = XR_NULL_HANDLE;
  swapchains_.clear();
  spaces_.clear();
  EXPECT_EQ(logs_.count("XrInstanceData::onHandleDestroy(): 1 sessions not destroyed"), 1);

  vulkan_.destroy();
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  EXPECT_EQ(logs_.errors(), std::vector<std::string>{});
}

// A task of the runtime's (an anchor discovery, a cloud query) holds the
// session record while the application destroys the session and then, as
// OpenXR allows right after xrDestroySession, its Vulkan device and
// instance; the task lets go of the record only afterwards, on its own
// thread. Everything of the session's on the application's device goes at
// xrDestroySession, on the destroying thread: the record's bundle with its
// command pool and the rendering library's device with its queued
// destructions. So the device is destroyed with nothing of the runtime's
// left on it, and the record's last release calls nothing on it. The frames
// are alpha-blended, so the session's passthrough objects take part too.
TEST_P(SessionLifetime, ARecordHeldPastTheSessionsDestructionLeavesTheApplicationsDeviceAlone) {
  setBoolSetting("composition/alpha_blend_enabled", true);
  freshService<CompositorService>();
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  XrSpace view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  constexpr std::int32_t kSize = 64;
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kSize, kSize);
  fillColor(swapchain, solid(kSize, kSize, kBlue));
  const XrCompositionLayerQuad quad = quadAhead(view, swapchain, kSize);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)},
                    XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND),
              XR_SUCCESS);
  }
  ASSERT_NE(CompositorService::instance()->lastFrameDesc_.passthroughLayer, XR_NULL_HANDLE);

  std::shared_ptr<XrSessionData> held = ObjectRegistry::getInstance()->getPtr(session_);
  ASSERT_NE(held, nullptr);
  std::weak_ptr<VulkanBundle> weakBundle = held->getCompositorBundle<VulkanBundle>();
  ASSERT_FALSE(weakBundle.expired());
  std::weak_ptr<VulkanRhi> weakRhi = weakBundle.lock()->rhi;
  ASSERT_FALSE(weakRhi.expired());

  // The space and the swapchain are left to the session's teardown.
  ::vkDeviceWaitIdle(vulkan_.device);
  ASSERT_EQ(command<PFN_xrDestroySession>("xrDestroySession")(session_), XR_SUCCESS);
  session_ = XR_NULL_HANDLE;
  swapchains_.clear();
  spaces_.clear();
  EXPECT_EQ(held->getCompositorBundle<VulkanBundle>().get(), nullptr);
  EXPECT_EQ(held->getApplicationBundle<VulkanBundle>().get(), nullptr);
  EXPECT_TRUE(weakBundle.expired()) << weakBundle.use_count() << " holders of the session's bundle are left";
  EXPECT_TRUE(weakRhi.expired()) << weakRhi.use_count() << " holders of the rendering library's device are left";

  vulkan_.destroy();
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});

  std::thread task([record = std::move(held)]() mutable { record.reset(); });
  task.join();
  EXPECT_EQ(VulkanXrDevice::validationErrors(), std::vector<std::string>{});
  // No environment server runs: the passthrough's connection is refused.
  std::vector<std::string> errors = logs_.errors();
  std::erase_if(errors, [](const std::string& line) {
    return line.starts_with("The environment server refused or did not answer the passthrough connection");
  });
  EXPECT_EQ(errors, std::vector<std::string>{});
  setBoolSetting("composition/alpha_blend_enabled", false);
}

// How many swapchains the destroy case makes and destroys: 200, or 100 with
// the window, whose frames are slower (TESSALY_SWAPCHAIN_DESTROY_ROUNDS
// overrides both).
int destroyRounds(bool windowed) {
  if (const char* value = std::getenv("TESSALY_SWAPCHAIN_DESTROY_ROUNDS")) {
    return std::max(1, std::atoi(value));
  }
  return windowed ? 100 : 200;
}

// A worker thread makes a quad swapchain, lets the frame loop show it for a
// few frames, then destroys it while the frame thread is held in a frame
// call (xrWaitFrame, which waits for the composition two frames back) and
// the compositions that sampled it are still queued: from the frame
// that last shows it on, the application puts work of its own ahead of each
// frame's composition that waits for an event, which it sets only once the
// destroy has returned. The destroy must return meanwhile (it records,
// submits and waits for nothing of the frame thread's), and the swapchain's
// images must outlive the compositions that sample them. The application
// keeps its queue to one thread at a time, around its own submissions and
// the calls that use the queue (frames, image acquire and release); the
// destroy is called outside that.
TEST_P(SessionLifetime, SwapchainsDestroyedOnAnotherThreadWhileTheFrameThreadIsHeldInAFrameCall) {
  startSession();
  ASSERT_FALSE(HasFatalFailure());
  const XrSpace view = referenceSpace(XR_REFERENCE_SPACE_TYPE_VIEW);
  const VkDevice device = vulkan_.device;
  const int rounds = destroyRounds(windowed());
  constexpr std::int32_t kSize = 32;

  std::mutex queueMutex;  // the application's own rule for its queue
  std::mutex stateMutex;
  XrSwapchain shown = XR_NULL_HANDLE;  // what the frame loop shows; guarded by stateMutex
  bool gating = false;                 // frames put a gate ahead of their composition; guarded by stateMutex
  std::vector<VkEvent> unset;          // gates not yet opened; guarded by stateMutex
  std::vector<VkEvent> events;         // every gate, destroyed at the end; frame thread only
  std::atomic<std::uint64_t> framesStarted{0};
  // The frame whose xrWaitFrame, xrBeginFrame or xrEndFrame runs now (0: none).
  std::atomic<std::uint64_t> insideWaitFrame{0};
  std::atomic<std::uint64_t> insideBeginFrame{0};
  std::atomic<std::uint64_t> insideEndFrame{0};
  std::atomic<bool> stop{false};
  std::atomic<int> frameFailures{0};

  VkCommandPool gatePool = VK_NULL_HANDLE;
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.queueFamilyIndex = vulkan_.queueFamily;
  ASSERT_EQ(::vkCreateCommandPool(device, &poolInfo, nullptr, &gatePool), VK_SUCCESS);
  auto openGates = [&] {
    std::lock_guard lock(stateMutex);
    for (VkEvent event : unset) {
      ::vkSetEvent(device, event);
    }
    unset.clear();
  };

  auto waitFrame = command<PFN_xrWaitFrame>("xrWaitFrame");
  auto beginFrame = command<PFN_xrBeginFrame>("xrBeginFrame");
  auto endFrame = command<PFN_xrEndFrame>("xrEndFrame");
  auto pollEvent = command<PFN_xrPollEvent>("xrPollEvent");
  std::thread frameThread([&] {
    while (!stop.load()) {
      // Events are polled every frame, as applications do (the window's
      // native events are pumped there).
      XrEventDataBuffer buffer{XR_TYPE_EVENT_DATA_BUFFER};
      while (pollEvent(xrInstance_, &buffer) == XR_SUCCESS) {
        buffer = {XR_TYPE_EVENT_DATA_BUFFER};
      }
      XrFrameState state{XR_TYPE_FRAME_STATE};
      insideWaitFrame = framesStarted.load() + 1;
      const XrResult waited = waitFrame(session_, nullptr, &state);
      insideWaitFrame = 0;
      if (XR_FAILED(waited)) {
        ++frameFailures;
        break;
      }
      XrSwapchain swapchain = XR_NULL_HANDLE;
      bool gate = false;
      std::uint64_t index = 0;
      {
        // A frame numbered after a change of the state sees the change.
        std::lock_guard lock(stateMutex);
        swapchain = shown;
        gate = gating;
        index = framesStarted.fetch_add(1) + 1;
      }
      VkCommandBuffer gateCommands = VK_NULL_HANDLE;
      VkEvent event = VK_NULL_HANDLE;
      if (gate) {
        const VkEventCreateInfo eventInfo{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
        ::vkCreateEvent(device, &eventInfo, nullptr, &event);
        events.push_back(event);
        VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocInfo.commandPool = gatePool;
        allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocInfo.commandBufferCount = 1;
        ::vkAllocateCommandBuffers(device, &allocInfo, &gateCommands);
        VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ::vkBeginCommandBuffer(gateCommands, &beginInfo);
        ::vkCmdWaitEvents(gateCommands, 1, &event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                          nullptr, 0, nullptr, 0, nullptr);
        ::vkEndCommandBuffer(gateCommands);
        // Gating may have ended, and its gates been opened, since this frame
        // read it: such a gate opens at once, or nothing would ever open it.
        std::lock_guard lock(stateMutex);
        if (gating) {
          unset.push_back(event);
        } else {
          ::vkSetEvent(device, event);
        }
      }
      const XrCompositionLayerQuad quad = quadAhead(view, swapchain, kSize);
      const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)};
      XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
      endInfo.displayTime = state.predictedDisplayTime;
      endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      endInfo.layerCount = swapchain != XR_NULL_HANDLE ? 1u : 0u;
      endInfo.layers = swapchain != XR_NULL_HANDLE ? layers : nullptr;
      std::lock_guard queue(queueMutex);
      insideBeginFrame = index;
      XrResult result = beginFrame(session_, nullptr);
      insideBeginFrame = 0;
      if (gateCommands != VK_NULL_HANDLE) {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &gateCommands;
        ::vkQueueSubmit(vulkan_.queue, 1, &submit, VK_NULL_HANDLE);
      }
      if (XR_SUCCEEDED(result)) {
        insideEndFrame = index;
        result = endFrame(session_, &endInfo);
        insideEndFrame = 0;
      }
      if (XR_FAILED(result)) {
        ++frameFailures;
        break;
      }
    }
  });

  // Waits until `done` holds, or fails the test after a while.
  auto waitUntil = [&](const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline || frameFailures.load() != 0) {
        ADD_FAILURE() << "waited in vain for " << what << " (frames started " << framesStarted.load()
                      << ", inside xrWaitFrame of frame " << insideWaitFrame.load() << ", xrBeginFrame of frame "
                      << insideBeginFrame.load() << ", xrEndFrame of frame " << insideEndFrame.load() << ")";
        return false;
      }
      std::this_thread::sleep_for(200us);
    }
    return true;
  };

  auto destroySwapchain = command<PFN_xrDestroySwapchain>("xrDestroySwapchain");
  int returnedWhileHeld = 0;
  int destroyedWhileHeld = 0;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    XrSwapchain swapchain = XR_NULL_HANDLE;
    {
      std::lock_guard queue(queueMutex);
      swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, kSize, kSize);
      swapchains_.pop_back();  // destroyed below, not at the end
      fillColor(swapchain, solid(kSize, kSize, round % 2 == 0 ? kBlue : kYellow));
    }
    {
      std::lock_guard lock(stateMutex);
      shown = swapchain;
    }
    std::uint64_t mark = framesStarted.load();
    if (!waitUntil([&] { return framesStarted.load() >= mark + 3; }, "frames that show the swapchain")) {
      break;
    }
    // A gated frame that still shows it, then frames that no longer do.
    {
      std::lock_guard lock(stateMutex);
      gating = true;
    }
    mark = framesStarted.load();
    if (!waitUntil([&] { return framesStarted.load() >= mark + 1; }, "a gated frame that shows the swapchain")) {
      break;
    }
    {
      std::lock_guard lock(stateMutex);
      shown = XR_NULL_HANDLE;
    }
    // A frame that no longer shows it is held in a frame call: xrWaitFrame
    // waits there for the gated composition two frames back.
    mark = framesStarted.load();
    std::atomic<std::uint64_t>* heldIn = nullptr;
    std::uint64_t heldFrame = 0;
    if (!waitUntil(
            [&] {
              for (std::atomic<std::uint64_t>* inside : {&insideWaitFrame, &insideBeginFrame, &insideEndFrame}) {
                const std::uint64_t frame = inside->load();
                if (frame < mark + 1) {
                  continue;
                }
                // Held there, not passing through.
                std::this_thread::sleep_for(20ms);
                if (inside->load() == frame) {
                  heldIn = inside;
                  heldFrame = frame;
                  return true;
                }
              }
              return false;
            },
            "the frame thread held in a frame call")) {
      break;
    }

    // The destroy returns with the gates still shut, or the gates open after
    // a while so that the test ends (and fails).
    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!returned.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      if (!returned.load()) {
        openGates();
      }
    });
    std::size_t gates = 0;
    {
      std::lock_guard lock(stateMutex);
      gates = unset.size();
    }
    EXPECT_EQ(destroySwapchain(swapchain), XR_SUCCESS);
    // The frame thread stayed in the same frame call all along.
    if (heldIn->load() == heldFrame) {
      ++destroyedWhileHeld;
    }
    bool held = false;
    {
      std::lock_guard lock(stateMutex);
      held = !unset.empty();
    }
    returned = true;
    watchdog.join();
    EXPECT_TRUE(held) << "round " << round << ": xrDestroySwapchain waited for the " << gates
                      << " gated compositions";
    returnedWhileHeld += held ? 1 : 0;
    {
      std::lock_guard lock(stateMutex);
      gating = false;
    }
    openGates();
  }
  // Gating ends also where a round failed, or the frame that was under way
  // would put a gate that nothing opens ahead of its composition.
  stop = true;
  {
    std::lock_guard lock(stateMutex);
    gating = false;
  }
  openGates();
  frameThread.join();
  EXPECT_EQ(frameFailures.load(), 0);
  EXPECT_EQ(returnedWhileHeld, rounds) << "xrDestroySwapchain waited for the queued compositions";
  EXPECT_GT(destroyedWhileHeld, 0) << "no destroy overlapped a held frame call";
  std::printf("%d of %d swapchains destroyed while the frame thread was held in a frame call\n", destroyedWhileHeld,
              rounds);

  // What the compositions kept goes with the next frames.
  for (int i = 0; i < 3; ++i) {
    std::lock_guard queue(queueMutex);
    ASSERT_EQ(frame({}), XR_SUCCESS);
  }
  EXPECT_EQ(compositor()->retiredSwapchains(), 0u);
  EXPECT_EQ(logs_.errors(), std::vector<std::string>{});
  ::vkQueueWaitIdle(vulkan_.queue);
  for (VkEvent event : events) {
    ::vkDestroyEvent(device, event, nullptr);
  }
  ::vkDestroyCommandPool(device, gatePool, nullptr);
}

}  // namespace
}  // namespace tessaly::test
