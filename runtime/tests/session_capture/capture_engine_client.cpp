// Our engine-style client for session capture through the OpenXR loader. Each
// session is run by three threads, as a game engine runs one, with no
// hand-shake of the application's own when the session ends:
//
//   game thread    xrWaitFrame, then xrSyncActions, xrGetActionStateBoolean,
//                  xrLocateSpace (a pose action's space) and xrLocateViews;
//                  the frame is handed to the render thread;
//   render thread  xrBeginFrame, a swapchain image acquired, cleared and
//                  released, xrEndFrame with a projection layer;
//   event thread   xrPollEvent; xrBeginSession at READY, xrEndSession at
//                  STOPPING, and xrRequestExitSession when the mode says.
//
// The session ends at EXITING. Each round then makes a new instance, Vulkan
// device and session: a session's capturer learns its action bindings at the
// instance's first choice of interaction profile, which a later session of
// the same instance does not see.
//
//   replay <rounds> <seed>  batch mode, the runtime replaying a recording
//                  into a replay file ("exec_state": "replay") whose snapshot
//                  group takes every frame: its replay begins at the first
//                  frame after the bindings are known, and the session is
//                  asked to exit at a random point of the 2nd to 5th frame
//                  after that, while the render thread is inside a frame
//                  whose composited image is being copied, or about to be.
//   window <rounds> <seed>  in the window: each round's session prints
//                  "FOCUSED <round>" and is asked to exit at a random point of
//                  the 1st to 6th frame after a line "end" arrives on the
//                  standard input (the test drives the Record & Replay window
//                  meanwhile).
//
// Output lines, flushed: "BEGUN <round>", "FOCUSED <round>", "ENDED <round>
// <frames the render thread ended>", "FAIL <what>" for each result OpenXR does
// not allow where it came (and for a call that has not returned within 120 s,
// after which the program ends at once), "DONE <failures>" at the end. The
// exit status is the number of failures.

#include <openxr/openxr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "loader_vulkan_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<int> failures{0};
std::mutex printMutex;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard lock(printMutex);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

void fail(const std::string& what) {
  failures.fetch_add(1);
  say("FAIL %s", what.c_str());
}

// Each thread's call under way, for the watchdog.
struct CallSlot {
  std::atomic<const char*> call{nullptr};
  std::atomic<std::int64_t> since{0};
};
std::array<CallSlot, 4> slots;
thread_local CallSlot* mySlot = &slots[0];

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One OpenXR call, its result checked against those allowed here.
template <class F>
XrResult call(const char* name, std::initializer_list<XrResult> allowed, F&& f) {
  mySlot->since.store(nowNs());
  mySlot->call.store(name);
  const XrResult result = f();
  mySlot->call.store(nullptr);
  if (std::find(allowed.begin(), allowed.end(), result) == allowed.end()) {
    fail(std::string(name) + " returned " + std::to_string(static_cast<int>(result)));
  }
  return result;
}

void watchdog(const std::atomic<bool>& done) {
  while (!done.load()) {
    std::this_thread::sleep_for(100ms);
    for (const CallSlot& slot : slots) {
      const char* name = slot.call.load();
      if (name != nullptr && nowNs() - slot.since.load() > 120'000'000'000LL) {
        say("FAIL %s did not return within 120 s", name);
        std::_Exit(100);
      }
    }
  }
}

#define CHECK(expression, what)  \
  do {                           \
    if (!(expression)) {         \
      fail(what);                \
      return false;              \
    }                            \
  } while (0)

enum class Mode { Replay, Window };

// The standard input's "end" lines (window mode).
struct Commands {
  std::mutex mutex;
  std::condition_variable changed;
  int ends = 0;
  bool closed = false;

  void read() {
    for (std::string line; std::getline(std::cin, line);) {
      std::lock_guard lock(mutex);
      if (line == "end") ++ends;
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
  // Takes one "end"; false when none came (or the input closed).
  bool takeEnd() {
    std::lock_guard lock(mutex);
    if (ends == 0) return false;
    --ends;
    return true;
  }
};

// The instance's action set: a boolean and a pose action of the left hand,
// suggested for the simple and the Palmo controllers.
struct Actions {
  XrActionSet set = XR_NULL_HANDLE;
  XrAction select = XR_NULL_HANDLE;
  XrAction aim = XR_NULL_HANDLE;
  XrPath left = XR_NULL_PATH;

  bool make(XrInstance instance) {
    XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
    std::strcpy(setInfo.actionSetName, "capture_engine");
    std::strcpy(setInfo.localizedActionSetName, "Capture engine");
    CHECK(xrCreateActionSet(instance, &setInfo, &set) == XR_SUCCESS, "xrCreateActionSet");
    CHECK(xrStringToPath(instance, "/user/hand/left", &left) == XR_SUCCESS, "xrStringToPath");
    XrActionCreateInfo actionInfo{XR_TYPE_ACTION_CREATE_INFO};
    actionInfo.countSubactionPaths = 1;
    actionInfo.subactionPaths = &left;
    actionInfo.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
    std::strcpy(actionInfo.actionName, "select");
    std::strcpy(actionInfo.localizedActionName, "Select");
    CHECK(xrCreateAction(set, &actionInfo, &select) == XR_SUCCESS, "xrCreateAction select");
    actionInfo.actionType = XR_ACTION_TYPE_POSE_INPUT;
    std::strcpy(actionInfo.actionName, "aim");
    std::strcpy(actionInfo.localizedActionName, "Aim");
    CHECK(xrCreateAction(set, &actionInfo, &aim) == XR_SUCCESS, "xrCreateAction aim");
    for (const char* profile :
         {"/interaction_profiles/khr/simple_controller", "/interaction_profiles/ombrix/palmo_controller"}) {
      const bool simple = std::strstr(profile, "simple") != nullptr;
      XrPath profilePath = XR_NULL_PATH;
      XrPath selectPath = XR_NULL_PATH;
      XrPath aimPath = XR_NULL_PATH;
      xrStringToPath(instance, profile, &profilePath);
      xrStringToPath(instance, simple ? "/user/hand/left/input/select/click" : "/user/hand/left/input/x/click",
                     &selectPath);
      xrStringToPath(instance, "/user/hand/left/input/aim/pose", &aimPath);
      const XrActionSuggestedBinding bindings[] = {{select, selectPath}, {aim, aimPath}};
      XrInteractionProfileSuggestedBinding suggestion{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
      suggestion.interactionProfile = profilePath;
      suggestion.countSuggestedBindings = 2;
      suggestion.suggestedBindings = bindings;
      CHECK(xrSuggestInteractionProfileBindings(instance, &suggestion) == XR_SUCCESS,
            std::string("xrSuggestInteractionProfileBindings ") + profile);
    }
    return true;
  }
};

// A frame the game thread waited for, handed to the render thread.
struct WaitedFrame {
  XrTime displayTime = 0;
  std::array<XrView, 2> views{{{XR_TYPE_VIEW}, {XR_TYPE_VIEW}}};
  bool viewsValid = false;
};

// One session's run by the three threads.
class SessionRound {
 public:
  SessionRound(Mode mode, int round, std::mt19937& random, tessaly::test::VulkanSession& xr, const Actions& actions,
               Commands& commands)
      : mode_(mode), round_(round), random_(random), xr_(xr), commands_(commands), actionSet_(actions.set),
        select_(actions.select), aim_(actions.aim), left_(actions.left) {}

  // Makes what the session needs, runs it until EXITING and destroys what it made.
  bool run() {
    if (!prepare()) return false;
    std::thread game([this] { mySlot = &slots[1]; gameLoop(); });
    std::thread render([this] { mySlot = &slots[2]; renderLoop(); });
    std::thread events([this] { mySlot = &slots[3]; eventLoop(); });
    events.join();
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    changed_.notify_all();
    game.join();
    render.join();
    vkDeviceWaitIdle(xr_.vulkan.device);
    for (Slot& slot : commandSlots_) {
      if (slot.fence != VK_NULL_HANDLE) vkDestroyFence(xr_.vulkan.device, slot.fence, nullptr);
    }
    if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(xr_.vulkan.device, pool_, nullptr);
    call("xrDestroySwapchain", {XR_SUCCESS}, [&] { return xrDestroySwapchain(swapchain_); });
    call("xrDestroySpace", {XR_SUCCESS}, [&] { return xrDestroySpace(aimSpace_); });
    call("xrDestroySpace", {XR_SUCCESS}, [&] { return xrDestroySpace(local_); });
    call("xrDestroySession", {XR_SUCCESS}, [&] { return xr_.destroySession(); });
    return true;
  }

 private:
  struct Slot {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool submitted = false;
  };

  bool prepare() {
    const XrGraphicsBindingVulkan2KHR binding = xr_.vulkan.binding();
    XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
    info.next = &binding;
    info.systemId = xr_.system;
    CHECK(XR_SUCCEEDED(call("xrCreateSession", {XR_SUCCESS}, [&] { return xrCreateSession(xr_.instance, &info, &xr_.session); })),
          "xrCreateSession");
    XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    attach.countActionSets = 1;
    attach.actionSets = &actionSet_;
    CHECK(xrAttachSessionActionSets(xr_.session, &attach) == XR_SUCCESS, "xrAttachSessionActionSets");
    XrActionSpaceCreateInfo spaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    spaceInfo.action = aim_;
    spaceInfo.subactionPath = left_;
    spaceInfo.poseInActionSpace.orientation.w = 1.0f;
    CHECK(xrCreateActionSpace(xr_.session, &spaceInfo, &aimSpace_) == XR_SUCCESS, "xrCreateActionSpace");
    XrReferenceSpaceCreateInfo localInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    localInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
    localInfo.poseInReferenceSpace.orientation.w = 1.0f;
    CHECK(xrCreateReferenceSpace(xr_.session, &localInfo, &local_) == XR_SUCCESS, "xrCreateReferenceSpace");

    // One small swapchain, cleared each frame, shown to both eyes.
    std::uint32_t count = 0;
    CHECK(xrEnumerateViewConfigurationViews(xr_.instance, xr_.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                            &count, nullptr) == XR_SUCCESS && count == 2,
          "xrEnumerateViewConfigurationViews");
    std::vector<XrViewConfigurationView> views(count, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
    xrEnumerateViewConfigurationViews(xr_.instance, xr_.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, count,
                                      &count, views.data());
    width_ = std::max<std::int32_t>(64, static_cast<std::int32_t>(views[0].recommendedImageRectWidth / 4));
    height_ = std::max<std::int32_t>(64, static_cast<std::int32_t>(views[0].recommendedImageRectHeight / 4));
    XrSwapchainCreateInfo swapchainInfo{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    swapchainInfo.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
    swapchainInfo.format = VK_FORMAT_R8G8B8A8_SRGB;
    swapchainInfo.sampleCount = 1;
    swapchainInfo.width = static_cast<std::uint32_t>(width_);
    swapchainInfo.height = static_cast<std::uint32_t>(height_);
    swapchainInfo.faceCount = 1;
    swapchainInfo.arraySize = 1;
    swapchainInfo.mipCount = 1;
    CHECK(xrCreateSwapchain(xr_.session, &swapchainInfo, &swapchain_) == XR_SUCCESS, "xrCreateSwapchain");
    CHECK(xrEnumerateSwapchainImages(swapchain_, 0, &count, nullptr) == XR_SUCCESS, "xrEnumerateSwapchainImages");
    images_.assign(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
    CHECK(xrEnumerateSwapchainImages(swapchain_, count, &count,
                                     reinterpret_cast<XrSwapchainImageBaseHeader*>(images_.data())) == XR_SUCCESS,
          "xrEnumerateSwapchainImages");

    // The render thread's own pool, buffers and fences.
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = xr_.vulkan.queueFamily;
    CHECK(vkCreateCommandPool(xr_.vulkan.device, &poolInfo, nullptr, &pool_) == VK_SUCCESS, "vkCreateCommandPool");
    for (Slot& slot : commandSlots_) {
      VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      allocate.commandPool = pool_;
      allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      allocate.commandBufferCount = 1;
      CHECK(vkAllocateCommandBuffers(xr_.vulkan.device, &allocate, &slot.commands) == VK_SUCCESS,
            "vkAllocateCommandBuffers");
      VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
      CHECK(vkCreateFence(xr_.vulkan.device, &fenceInfo, nullptr, &slot.fence) == VK_SUCCESS, "vkCreateFence");
    }
    return true;
  }


 private:
  // Game thread.
  void gameLoop() {
    const XrSession session = xr_.session;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return over_ || running_; });
        if (over_) return;
      }
      XrFrameState state{XR_TYPE_FRAME_STATE};
      const XrResult waited =
          call("xrWaitFrame", {XR_SUCCESS, XR_SESSION_LOSS_PENDING, XR_ERROR_SESSION_NOT_RUNNING},
               [&] { return xrWaitFrame(session, nullptr, &state); });
      if (XR_FAILED(waited)) {
        // The session ended meanwhile.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return over_ || !running_; });
        continue;
      }
      WaitedFrame frame;
      frame.displayTime = state.predictedDisplayTime;
      XrActiveActionSet active{actionSet_, XR_NULL_PATH};
      XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
      sync.countActiveActionSets = 1;
      sync.activeActionSets = &active;
      call("xrSyncActions", {XR_SUCCESS, XR_SESSION_NOT_FOCUSED, XR_SESSION_LOSS_PENDING},
           [&] { return xrSyncActions(session, &sync); });
      XrActionStateGetInfo get{XR_TYPE_ACTION_STATE_GET_INFO};
      get.action = select_;
      XrActionStateBoolean selected{XR_TYPE_ACTION_STATE_BOOLEAN};
      call("xrGetActionStateBoolean", {XR_SUCCESS, XR_SESSION_LOSS_PENDING},
           [&] { return xrGetActionStateBoolean(session, &get, &selected); });
      XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
      call("xrLocateSpace", {XR_SUCCESS, XR_SESSION_LOSS_PENDING},
           [&] { return xrLocateSpace(aimSpace_, local_, state.predictedDisplayTime, &location); });
      XrViewLocateInfo locate{XR_TYPE_VIEW_LOCATE_INFO};
      locate.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
      locate.displayTime = state.predictedDisplayTime;
      locate.space = local_;
      XrViewState viewState{XR_TYPE_VIEW_STATE};
      std::uint32_t viewCount = 0;
      const XrResult located = call("xrLocateViews", {XR_SUCCESS, XR_SESSION_LOSS_PENDING}, [&] {
        return xrLocateViews(session, &locate, &viewState, 2, &viewCount, frame.views.data());
      });
      frame.viewsValid = XR_SUCCEEDED(located) && viewCount == 2 &&
                         (viewState.viewStateFlags & XR_VIEW_STATE_ORIENTATION_VALID_BIT) != 0;
      std::lock_guard lock(mutex_);
      // One frame in the hand-over at a time: the next wait blocks in the
      // runtime until the render thread has begun this one.
      waited_ = frame;
      changed_.notify_all();
    }
  }

  // Render thread.
  void renderLoop() {
    const XrSession session = xr_.session;
    std::uint64_t frameNumber = 0;
    while (true) {
      WaitedFrame frame;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return over_ || waited_.has_value(); });
        if (over_) return;
        frame = *waited_;
        waited_.reset();
      }
      const XrResult begun =
          call("xrBeginFrame",
               {XR_SUCCESS, XR_FRAME_DISCARDED, XR_SESSION_LOSS_PENDING, XR_ERROR_SESSION_NOT_RUNNING},
               [&] { return xrBeginFrame(session, nullptr); });
      if (XR_FAILED(begun)) continue;
      std::uint32_t index = 0;
      if (call("xrAcquireSwapchainImage", {XR_SUCCESS, XR_SESSION_LOSS_PENDING},
               [&] { return xrAcquireSwapchainImage(swapchain_, nullptr, &index); }) != XR_SUCCESS) {
        continue;
      }
      XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
      waitInfo.timeout = XR_INFINITE_DURATION;
      call("xrWaitSwapchainImage", {XR_SUCCESS, XR_SESSION_LOSS_PENDING},
           [&] { return xrWaitSwapchainImage(swapchain_, &waitInfo); });
      clear(images_[index].image, frameNumber++);
      call("xrReleaseSwapchainImage", {XR_SUCCESS, XR_SESSION_LOSS_PENDING},
           [&] { return xrReleaseSwapchainImage(swapchain_, nullptr); });
      std::array<XrCompositionLayerProjectionView, 2> views{};
      for (std::uint32_t eye = 0; eye < 2; ++eye) {
        views[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
        views[eye].pose = frame.viewsValid ? frame.views[eye].pose : XrPosef{{0, 0, 0, 1}, {0, 0, 0}};
        views[eye].fov = frame.viewsValid ? frame.views[eye].fov : XrFovf{-0.8f, 0.8f, 0.8f, -0.8f};
        views[eye].subImage.swapchain = swapchain_;
        views[eye].subImage.imageRect = {{0, 0}, {width_, height_}};
      }
      XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
      projection.space = local_;
      projection.viewCount = 2;
      projection.views = views.data();
      const XrCompositionLayerBaseHeader* layers[] = {
          reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection)};
      XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
      endInfo.displayTime = frame.displayTime;
      endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      endInfo.layerCount = begun == XR_FRAME_DISCARDED ? 0 : 1;
      endInfo.layers = layers;
      const XrResult endResult =
          call("xrEndFrame", {XR_SUCCESS, XR_SESSION_LOSS_PENDING, XR_ERROR_SESSION_NOT_RUNNING},
               [&] { return xrEndFrame(session, &endInfo); });
      if (XR_SUCCEEDED(endResult)) ended_.fetch_add(1);
    }
  }

  // The image to a colour of the frame's, left in the layout it came in.
  void clear(VkImage image, std::uint64_t frameNumber) {
    Slot& slot = commandSlots_[frameNumber % commandSlots_.size()];
    if (slot.submitted) {
      vkWaitForFences(xr_.vulkan.device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
      vkResetFences(xr_.vulkan.device, 1, &slot.fence);
      slot.submitted = false;
    }
    vkResetCommandBuffer(slot.commands, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(slot.commands, &begin);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    vkCmdPipelineBarrier(slot.commands, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &barrier);
    const float shade = static_cast<float>(frameNumber % 16) / 16.0f;
    const VkClearColorValue colour{{0.2f, shade, 0.6f, 1.0f}};
    vkCmdClearColorImage(slot.commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    vkCmdPipelineBarrier(slot.commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &barrier);
    vkEndCommandBuffer(slot.commands);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.commands;
    if (vkQueueSubmit(xr_.vulkan.queue, 1, &submit, slot.fence) == VK_SUCCESS) {
      slot.submitted = true;
    } else {
      fail("vkQueueSubmit");
    }
  }

  // Event thread.
  void eventLoop() {
    const XrSession session = xr_.session;
    std::optional<int> endAfter;  // frames ended before the exit request
    bool askedToExit = false;
    // Two frames at least: the one under way when the bindings became known
    // ends without a copy, the next begins the replay.
    std::uniform_int_distribution<int> frames(2, 5);
    // In the window, from the "end" line on.
    std::uniform_int_distribution<int> laterFrames(1, 6);
    std::uniform_int_distribution<int> withinFrame(0, 30000);
    const auto deadline = Clock::now() + 240s;
    while (Clock::now() < deadline) {
      XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
      const XrResult polled = call("xrPollEvent", {XR_SUCCESS, XR_EVENT_UNAVAILABLE},
                                   [&] { return xrPollEvent(xr_.instance, &event); });
      if (polled == XR_SUCCESS) {
        if (event.type == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED && mode_ == Mode::Replay && !endAfter) {
          // The session's capturer knows its bindings now: its replay begins
          // with the render thread's next frame.
          endAfter = ended_.load() + frames(random_);
        }
        if (event.type != XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) continue;
        const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(event);
        if (changed.session != session) continue;
        switch (changed.state) {
          case XR_SESSION_STATE_READY: {
            XrSessionBeginInfo begin{XR_TYPE_SESSION_BEGIN_INFO};
            begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
            if (call("xrBeginSession", {XR_SUCCESS}, [&] { return xrBeginSession(session, &begin); }) == XR_SUCCESS) {
              {
                std::lock_guard lock(mutex_);
                running_ = true;
              }
              changed_.notify_all();
              say("BEGUN %d", round_);
            }
            break;
          }
          case XR_SESSION_STATE_FOCUSED:
            say("FOCUSED %d", round_);
            break;
          case XR_SESSION_STATE_STOPPING: {
            {
              std::lock_guard lock(mutex_);
              running_ = false;
            }
            changed_.notify_all();
            call("xrEndSession", {XR_SUCCESS}, [&] { return xrEndSession(session); });
            say("ENDED %d %d", round_, ended_.load());
            break;
          }
          case XR_SESSION_STATE_EXITING:
          case XR_SESSION_STATE_LOSS_PENDING:
            return;
          default:
            break;
        }
        continue;
      }
      if (!askedToExit && mode_ == Mode::Window && !endAfter && commands_.takeEnd()) {
        endAfter = ended_.load() + laterFrames(random_);
      }
      if (mode_ == Mode::Replay && !endAfter && ended_.load() > 300) {
        fail("no interaction profile was chosen in 300 frames");
        endAfter = ended_.load();
      }
      if (!askedToExit && endAfter && ended_.load() >= *endAfter) {
        // A random point of the frame under way (frames take some tens of
        // milliseconds here).
        std::this_thread::sleep_for(std::chrono::microseconds(withinFrame(random_)));
        call("xrRequestExitSession", {XR_SUCCESS, XR_ERROR_SESSION_NOT_RUNNING},
             [&] { return xrRequestExitSession(session); });
        askedToExit = true;
        continue;
      }
      std::this_thread::sleep_for(1ms);
    }
    fail("the session did not reach EXITING within 240 s");
  }

  const Mode mode_;
  const int round_;
  std::mt19937& random_;
  tessaly::test::VulkanSession& xr_;
  Commands& commands_;

  const XrActionSet actionSet_;
  const XrAction select_;
  const XrAction aim_;
  const XrPath left_;
  XrSpace aimSpace_ = XR_NULL_HANDLE;
  XrSpace local_ = XR_NULL_HANDLE;
  XrSwapchain swapchain_ = XR_NULL_HANDLE;
  std::vector<XrSwapchainImageVulkan2KHR> images_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  std::array<Slot, 2> commandSlots_{};

  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  bool running_ = false;
  std::optional<WaitedFrame> waited_;
  std::atomic<int> ended_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "replay" && std::string(argv[1]) != "window")) {
    std::fprintf(stderr, "usage: %s replay|window <rounds> <seed>\n", argv[0]);
    return 64;
  }
  const Mode mode = std::string(argv[1]) == "replay" ? Mode::Replay : Mode::Window;
  const int rounds = std::atoi(argv[2]);
  std::mt19937 random(static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  std::atomic<bool> done{false};
  std::thread watching([&] { watchdog(done); });
  Commands commands;
  std::thread input;
  if (mode == Mode::Window) {
    input = std::thread([&] { commands.read(); });
    input.detach();  // ends with the process
  }

  for (int round = 1; round <= rounds && failures.load() == 0; ++round) {
    // Each round has an instance of its own (see above).
    tessaly::test::VulkanSession xr;
    xr.applicationName = "tessaly-capture-engine-client";
    Actions actions;
    if (!xr.prepare({})) {
      fail("the instance and its Vulkan device");
    } else if (actions.make(xr.instance)) {
      SessionRound(mode, round, random, xr, actions, commands).run();
      xrDestroyActionSet(actions.set);
    }
    xr.stop();
  }
  tessaly::test::printValidation();
  done.store(true);
  watching.join();
  say("DONE %d", failures.load());
  return failures.load();
}
