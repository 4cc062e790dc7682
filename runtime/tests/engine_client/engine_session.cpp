/*
 * Plays a game engine against an OpenXR runtime from several threads and checks each result
 * against the list allowed for that call. runSeed makes one instance and one Vulkan device, then a
 * SessionRun for the planned sessions in turn. There the main thread makes and destroys objects at
 * random while a render thread runs the frames; plans can add a game thread that waits for frames,
 * an event thread and a thread that troubles the server. They meet in Shared: frames mark the
 * objects they name with their number, and the main thread destroys an object once calls and GPU
 * have passed its marks.
 */
#include "engine_session.h"

#define XR_USE_GRAPHICS_API_VULKAN
#include <vulkan/vulkan.h>

#include <openxr/openxr_platform.h>
#include <malloc.h>
#include <openxr/tessaly_openxr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine_calls.h"
#include "engine_render.h"
#include "vulkan_xr_device.h"

namespace tessaly::engine_client {

namespace {

using Clock = std::chrono::steady_clock;
constexpr float kPi = 3.14159265f;

std::string hex(const void* handle) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", handle);
  return text;
}
// Takes a handle as a pointer type or a 64-bit integer, the two forms the OpenXR and Vulkan
// headers give handles. The cast result matches the overload above exactly, so the template does
// not call itself.
template <class H>
std::string hex(H handle) {
  return hex(reinterpret_cast<const void*>(handle));
}

void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---------------------------------------------------------------------------
// Validation messages of the application's device, attributed to the thread
// and the OpenXR call they came from.

std::mutex validationMutex;
// Keyed by message id and kept for the whole process, so the limit on printed messages in
// onValidation counts across sessions and devices.
std::map<std::string, int> validationCounts;
// Errors the validation layer found in the application's own calls on this
// thread: a frame whose recording had one is not submitted, so that the GPU
// never runs work that addresses what does not exist.
thread_local int ownValidationErrors = 0;

// Runs inside the Vulkan call that upset the validation layer, on that call's thread. This is why
// mySlot can name the OpenXR call in progress and why a thread-local count can belong to the
// thread that records. A null call in the slot means the application itself called Vulkan;
// otherwise the runtime did, within the named OpenXR call.
VKAPI_ATTR VkBool32 VKAPI_CALL onValidation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                            VkDebugUtilsMessageTypeFlagsEXT,
                                            const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) == 0 || data == nullptr) return VK_FALSE;
  const std::string id = data->pMessageIdName ? data->pMessageIdName : "?";
  // renderFrame compares this count before and after recording into an image to learn which
  // swapchain an error belongs to. Errors raised inside an OpenXR call are left out, because they
  // say nothing about the application's own commands.
  if (mySlot().call.load() == nullptr) ++ownValidationErrors;
  int seen = 0;
  {
    // The lock covers the count alone; the text is built and reported afterwards, so other threads
    // do not wait for it. With the number copied out, two threads reporting the same id get
    // different numbers, and the fourth message of a kind is the first that is not printed.
    std::lock_guard lock(validationMutex);
    seen = ++validationCounts[id];
  }
  // The first few of each kind are printed whole; the rest are counted.
  if (seen <= 3) {
    const char* call = mySlot().call.load();
    std::string message = data->pMessage ? data->pMessage : "";
    if (message.size() > 700) message = message.substr(0, 700) + "...";
    fault("validation", id + " in thread " + std::string(1, threadLetter()) + " " +
                            (call ? std::string("during ") + call + "(" + mySlot().detail + ")"
                                  : std::string("in the application's own Vulkan call")) +
                            ": " + message);
  }
  // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would ask the layer to
  // abort it.
  return VK_FALSE;
}

// The Vulkan side of one session's device: the support library's device,
// with a messenger of ours beside its own.
struct Device {
  test::VulkanXrDevice vulkan;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  Renderer renderer;
  bool rendererMade = false;

  // Returns an empty string on success, else what failed. The messenger comes last because it
  // needs the Vulkan instance that vulkan.create makes. Where the debug command is not handed out,
  // messenger stays null, the run goes on without these messages and destroy skips it.
  std::string create(XrInstance instance, XrSystemId system) {
    test::VulkanXrDevice::Options options;
    options.applicationName = "tessaly-engine-client";
    std::string failed = vulkan.create(&xrGetInstanceProcAddr, instance, system, options);
    if (!failed.empty()) return failed;
    auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(vulkan.instance, "vkCreateDebugUtilsMessengerEXT"));
    if (createMessenger != nullptr) {
      VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
      info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
      info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
      info.pfnUserCallback = &onValidation;
      createMessenger(vulkan.instance, &info, nullptr, &messenger);
    }
    return {};
  }
  // Kept apart from create because the second session renders nothing and its device does without
  // a renderer. The flag is set before the renderer reports success, so destroy also calls
  // renderer.destroy after a creation that failed half-way.
  std::string makeRenderer() {
    rendererMade = true;
    return renderer.create(vulkan.device, vulkan.queueFamily, vulkan.queue);
  }
  // The device goes first, while both messengers still hear what it left.
  void destroy() {
    // The GPU must be idle before the renderer's objects and the command pool go, and both must go
    // before the device that owns them. The pool and device handles are nulled here because
    // vulkan.destroy runs afterwards on the same struct and must not meet handles that are already
    // dead.
    if (vulkan.device != VK_NULL_HANDLE) {
      vkDeviceWaitIdle(vulkan.device);
      if (rendererMade) renderer.destroy();
      rendererMade = false;
      if (vulkan.commandPool != VK_NULL_HANDLE) vkDestroyCommandPool(vulkan.device, vulkan.commandPool, nullptr);
      vulkan.commandPool = VK_NULL_HANDLE;
      setPhase("vkDestroyDevice");
      vkDestroyDevice(vulkan.device, nullptr);
      vulkan.device = VK_NULL_HANDLE;
    }
    // A messenger is a child of the Vulkan instance, so it has to go while vulkan.instance is
    // still valid, ahead of vulkan.destroy.
    if (messenger != VK_NULL_HANDLE) {
      auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(vulkan.instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroyMessenger) destroyMessenger(vulkan.instance, messenger, nullptr);
      messenger = VK_NULL_HANDLE;
    }
    vulkan.destroy();
  }
};

// ---------------------------------------------------------------------------
// Objects the main thread makes and hands to the render thread.

struct Swapchain {
  int id = 0;
  XrSwapchain handle = XR_NULL_HANDLE;
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  bool depth = false;
  bool stencil = false;
  std::vector<VkImage> images;
  // Render thread only.
  bool staticDone = false;
  bool broken = false;  // the application's commands on it were refused by the validation layer
  // Under the shared lock.
  bool retiring = false;
  std::uint64_t namedInFrame = 0;     // the last frame whose calls named it
  std::uint64_t renderedInFrame = 0;  // the last frame whose GPU work wrote it

  bool isStatic() const { return (info.createFlags & XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT) != 0; }
  // Tells which swapchains a projection, quad or cylinder layer may show. Depth images enter a
  // frame as depth info beside a projection, and colour cube maps are rendered at times but not
  // shown.
  bool layerSource() const { return !depth && info.faceCount == 1; }
  std::string describe() const {
    char text[160];
    std::snprintf(text, sizeof(text), "sc%d fmt %lld %ux%u x%u mips %u layers %u faces %u usage 0x%llx%s", id,
                  static_cast<long long>(info.format), info.width, info.height, info.sampleCount, info.mipCount,
                  info.arraySize, info.faceCount, static_cast<unsigned long long>(info.usageFlags),
                  isStatic() ? " static" : "");
    return text;
  }
  // Describes one image to the renderer. The index must lie below images.size(), which renderFrame
  // checks before it keeps an acquired index. Vulkan counts faces as array layers, so an array of
  // 2 with 6 faces gives 12 layers.
  ImageTarget target(std::uint32_t index) const {
    ImageTarget t;
    t.image = images[index];
    t.format = static_cast<VkFormat>(info.format);
    t.width = info.width;
    t.height = info.height;
    t.samples = info.sampleCount;
    t.mips = info.mipCount;
    t.layers = info.arraySize * info.faceCount;
    t.depth = depth;
    t.stencil = stencil;
    t.usage = info.usageFlags;
    return t;
  }
};

// A reference space with the marks that keep it alive. No GPU work writes a space, so
// renderedInFrame stays 0 and the GPU half of the test in retire is met from the start; the field
// is there because retire is one template for swapchains, spaces and passthrough layers.
struct Space {
  int id = 0;
  XrSpace handle = XR_NULL_HANDLE;
  std::string what;
  bool retiring = false;
  std::uint64_t namedInFrame = 0;
  std::uint64_t renderedInFrame = 0;
};

// Like a Space, it is named by frames and not written by the GPU, so renderedInFrame stays 0. It
// may outlive the passthrough it was made from: destroyPassthrough leaves it in the shared list,
// and frames go on naming it.
struct PassthroughLayer {
  int id = 0;
  XrPassthroughLayerQV handle = XR_NULL_HANDLE;
  XrPassthroughQV passthrough = XR_NULL_HANDLE;  // the one it was made for
  bool retiring = false;
  std::uint64_t namedInFrame = 0;
  std::uint64_t renderedInFrame = 0;
};

// RoomCheck makes renderFrame end frames without layers. Nothing sets the mode back within a
// session; the next session starts in Normal because it has a Shared of its own.
enum class RenderMode { Normal, RoomCheck };

// What the threads of one session share, under one lock.
struct Shared {
  std::mutex mutex;
  // One condition variable serves the waits of every thread here, so a waiter can be woken by a
  // change that does not concern it and has to test its own predicate. Whoever changes a field
  // that a predicate reads must use notify_all: notify_one could wake the wrong thread and leave
  // the right one asleep.
  std::condition_variable changed;
  std::vector<std::shared_ptr<Swapchain>> swapchains;
  std::vector<std::shared_ptr<Space>> spaces;
  std::vector<std::shared_ptr<PassthroughLayer>> passthroughLayers;
  // Both counters hold frame numbers, which retire compares with the marks on an object. gpuDone
  // may trail framesDone, since a frame's calls can be over while the GPU still works on it.
  std::uint64_t framesDone = 0;  // frames whose calls are over (ended or discarded)
  std::uint64_t gpuDone = 0;     // frames whose GPU work has completed
  // Read together with inEndFrame by destroySwapchain: a changed count says that an xrEndFrame has
  // begun since it last looked, the flag says that it has not been seen to end. The flag alone
  // could still belong to an earlier call.
  std::uint64_t endFrameEntries = 0;
  bool inEndFrame = false;
  bool stop = false;
  bool renderEnded = false;
  // Pipelined frames: the frame the game thread waited for, until the render
  // thread takes it (one at a time), and whether the game thread has ended.
  std::deque<XrFrameState> waited;
  bool gameEnded = false;
  // The session's end mid-frame: `ending` from when it begins (the frame
  // calls may answer XR_ERROR_SESSION_NOT_RUNNING from then on); the render
  // thread inside the frame it began, and the game thread inside xrWaitFrame,
  // as the end finds them; whether the event thread is asked to end the
  // session; whether xrEndSession has returned, and when.
  bool ending = false;
  bool renderInFrame = false;
  bool gameInWait = false;
  bool endRequested = false;
  bool sessionEnded = false;
  double endedAt = 0.0;
  RenderMode mode = RenderMode::Normal;
  // Atomic so that the main thread can read displayTime, written by the render thread, and state,
  // written by whichever thread polls events, without taking the lock.
  std::atomic<XrTime> displayTime{0};
  std::atomic<int> state{XR_SESSION_STATE_UNKNOWN};
  std::atomic<std::uint64_t> frames{0};
};

// The colour of a frame, varied so that the application's images change.
std::array<float, 4> colourOf(std::uint64_t frame, int salt) {
  // Red moves by 37 modulo 256 per frame, and as 37 is odd, 256 frames pass before a value
  // returns. For swapchain 2, frame 1 gives 37 + 202 = 239, or 0.94, and frame 2 gives 276 mod 256
  // = 20, or 0.08. Callers add 7 or 11 to the frame, which shifts the value by 3 or 151 steps, so
  // that what is drawn differs from the clear.
  const float t = static_cast<float>((frame * 37 + static_cast<std::uint64_t>(salt) * 101) % 256) / 255.0f;
  return {t, 1.0f - t, 0.5f, 0.75f};
}

XrPosef identityPose() {
  XrPosef pose{};
  // A zeroed quaternion has no unit length, and OpenXR refuses such a pose as invalid; w = 1 makes
  // it the identity.
  pose.orientation.w = 1.0f;
  return pose;
}

bool isDepthFormat(std::int64_t format) { return test::isDepthFormat(static_cast<VkFormat>(format)); }
bool hasStencil(std::int64_t format) { return test::hasStencil(static_cast<VkFormat>(format)); }

// The Vulkan usage and create flags that let the application use an image
// as its OpenXR usage flags allow, and the runtime read it (sampled).
std::pair<VkImageUsageFlags, VkImageCreateFlags> vulkanUsage(XrSwapchainUsageFlags usage) {
  VkImageUsageFlags flags = VK_IMAGE_USAGE_SAMPLED_BIT;
  if ((usage & XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) != 0) flags |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if ((usage & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0) flags |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  if ((usage & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) != 0) flags |= VK_IMAGE_USAGE_STORAGE_BIT;
  if ((usage & XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT) != 0) flags |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if ((usage & XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT) != 0) flags |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if ((usage & XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR) != 0) flags |= VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  const VkImageCreateFlags create =
      (usage & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) != 0 ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
  return {flags, create};
}

// Session states an application may see next after a state.
bool legalStep(int from, int to) {
  // A state without an entry, such as EXITING, has no legal successor, and no state lists itself,
  // so a repeated state is illegal too. FOCUSED to STOPPING is refused, for example, because the
  // way there leads through VISIBLE and SYNCHRONIZED.
  static const std::map<int, std::set<int>> next = {
      {XR_SESSION_STATE_UNKNOWN, {XR_SESSION_STATE_IDLE}},
      {XR_SESSION_STATE_IDLE, {XR_SESSION_STATE_READY, XR_SESSION_STATE_EXITING, XR_SESSION_STATE_LOSS_PENDING}},
      {XR_SESSION_STATE_READY, {XR_SESSION_STATE_SYNCHRONIZED, XR_SESSION_STATE_LOSS_PENDING}},
      {XR_SESSION_STATE_SYNCHRONIZED,
       {XR_SESSION_STATE_VISIBLE, XR_SESSION_STATE_STOPPING, XR_SESSION_STATE_LOSS_PENDING}},
      {XR_SESSION_STATE_VISIBLE,
       {XR_SESSION_STATE_FOCUSED, XR_SESSION_STATE_SYNCHRONIZED, XR_SESSION_STATE_LOSS_PENDING}},
      {XR_SESSION_STATE_FOCUSED, {XR_SESSION_STATE_VISIBLE, XR_SESSION_STATE_LOSS_PENDING}},
      {XR_SESSION_STATE_STOPPING, {XR_SESSION_STATE_IDLE, XR_SESSION_STATE_LOSS_PENDING}},
      {XR_SESSION_STATE_LOSS_PENDING, {XR_SESSION_STATE_EXITING}},
  };
  const auto it = next.find(from);
  return it != next.end() && it->second.count(to) != 0;
}

// ---------------------------------------------------------------------------
// The environment server, through the driver that owns it.

class ServerControl {
 public:
  // Uses the two descriptors without closing them; a negative one means that there is no driver.
  // One object serves the sessions in turn, so trouble near the end of one session still excuses
  // refusals early in the next.
  ServerControl(int in, int out) : in_(in), out_(out) {}
  bool available() const { return in_ >= 0 && out_ >= 0; }

  // Sends one command and waits for the driver's answer; false when it failed.
  bool command(ServerAction action) {
    // The protocol is one line each way: a word with its newline goes out, and the reply is read
    // byte by byte up to its newline, so nothing beyond that line is consumed. A reply that begins
    // with "ok" counts as success.
    const char* word = action == ServerAction::Stop       ? "stop\n"
                       : action == ServerAction::Continue ? "cont\n"
                       : action == ServerAction::Kill     ? "kill\n"
                                                          : "start\n";
    {
      // Marked before the word is sent, because another thread may meet the stopping server while
      // the command is still under way, and its refusal must be excused. The lock is let go for
      // the write and the read, so that troubled does not have to wait for the driver.
      std::lock_guard lock(mutex_);
      if (action == ServerAction::Stop || action == ServerAction::Kill) up_ = false;
      troubledAt_ = now();
    }
    if (!available()) {
      trace("server %s skipped: no driver to ask", serverActionName(action));
      return false;
    }
    trace("server %s", serverActionName(action));
    if (::write(out_, word, std::strlen(word)) <= 0) return false;
    std::string answer;
    char c = 0;
    while (::read(in_, &c, 1) == 1 && c != '\n') answer += c;
    trace("server %s: %s", serverActionName(action), answer.c_str());
    // Stamped a second time so that the window in troubled runs from the driver's answer; a slow
    // restart would otherwise use it up. After Start and Continue the server counts as up only if
    // the answer was ok.
    std::lock_guard lock(mutex_);
    if (action == ServerAction::Continue || action == ServerAction::Start) up_ = answer.rfind("ok", 0) == 0;
    troubledAt_ = now();
    return answer.rfind("ok", 0) == 0;
  }

  // Whether the server was down or in trouble during the last `seconds`:
  // a refusal from it is then no fault of the runtime.
  bool troubled(double seconds) {
    // troubledAt_ is -1 until the first command, which keeps an undisturbed server out of trouble.
    // With a window of 3 s, a server that is up and last answered at 10.0 s counts as troubled
    // until 13.0 s; one that is down counts whatever the window.
    std::lock_guard lock(mutex_);
    return !up_ || (troubledAt_ > 0 && now() - troubledAt_ < seconds);
  }

 private:
  int in_;
  int out_;
  std::mutex mutex_;
  bool up_ = true;
  double troubledAt_ = -1.0;
};

// ---------------------------------------------------------------------------
// The passthrough commands.

struct PassthroughCommands {
  PFN_xrCreatePassthroughQV create = nullptr;
  PFN_xrDestroyPassthroughQV destroy = nullptr;
  PFN_xrPassthroughStartQV start = nullptr;
  PFN_xrPassthroughPauseQV pause = nullptr;
  PFN_xrCreatePassthroughLayerQV createLayer = nullptr;
  PFN_xrDestroyPassthroughLayerQV destroyLayer = nullptr;
  PFN_xrPassthroughLayerSetStyleQV setStyle = nullptr;

  template <class P>
  static P get(XrInstance instance, const char* name) {
    // Starts as null and stays so for a command the runtime does not hand out. runSeed reports a
    // table with such a gap, and step does not enter passthroughStep with one.
    PFN_xrVoidFunction f = nullptr;
    xrGetInstanceProcAddr(instance, name, &f);
    return reinterpret_cast<P>(f);
  }
  void load(XrInstance instance) {
    create = get<PFN_xrCreatePassthroughQV>(instance, "xrCreatePassthroughQV");
    destroy = get<PFN_xrDestroyPassthroughQV>(instance, "xrDestroyPassthroughQV");
    start = get<PFN_xrPassthroughStartQV>(instance, "xrPassthroughStartQV");
    pause = get<PFN_xrPassthroughPauseQV>(instance, "xrPassthroughPauseQV");
    createLayer = get<PFN_xrCreatePassthroughLayerQV>(instance, "xrCreatePassthroughLayerQV");
    destroyLayer = get<PFN_xrDestroyPassthroughLayerQV>(instance, "xrDestroyPassthroughLayerQV");
    setStyle = get<PFN_xrPassthroughLayerSetStyleQV>(instance, "xrPassthroughLayerSetStyleQV");
  }
  bool complete() const { return create && destroy && start && pause && createLayer && destroyLayer && setStyle; }
};

// ---------------------------------------------------------------------------
// What one instance offers, found once.

struct InstanceInfo {
  // Doubles as a sign of life: SessionRun::end nulls it when a session ends by destroying the
  // instance, and runSeed's loop stops on that. The system id and the commands below are valid for
  // this one instance.
  XrInstance instance = XR_NULL_HANDLE;
  XrSystemId system = XR_NULL_SYSTEM_ID;
  // The extensions that were both wanted and offered. renderFrame asks this set before it chains
  // depth info, builds a cylinder or sets the inverted-alpha flag, since using an extension that
  // was not enabled would be the application's own mistake.
  std::set<std::string> enabled;
  std::vector<XrViewConfigurationView> views;
  std::uint32_t maxSamples = 1;
  bool alphaBlendOffered = false;
  PassthroughCommands passthrough;
};

// ---------------------------------------------------------------------------
// One session's run.

class SessionRun {
 public:
  // The plans, info, device and server are held by reference and must outlive the run. The device,
  // the instance and the server pass on to the next session; Shared, the threads and the random
  // generator are new for each.
  SessionRun(const SeedPlan& plan, const SessionPlan& session, int index, InstanceInfo& info, Device& device,
             ServerControl& server, std::function<Device*()> secondDevice)
      : plan_(plan),
        session_(session),
        index_(index),
        info_(info),
        device_(device),
        server_(server),
        secondDevice_(std::move(secondDevice)),
        random_(session.mainSeed) {}

  // Runs the session to its end; false when the instance is gone with it.
  bool run();

 private:
  // Main thread.
  bool start();
  void busy();
  void step();
  // Polls events on the calling thread, unless they are polled on the event
  // thread (which polls with pollEventsNow).
  void pollEvents();
  void pollEventsNow();
  void waitForState(XrSessionState wanted, double seconds, bool* reached = nullptr);
  void createSwapchain();
  void destroySwapchain(bool atEndFrame);
  void createSpace();
  void destroySpace();
  void locate();
  void actions();
  void actionSetChurn();
  void passthroughStep();
  void passthroughBurst();
  bool ensureRunningPassthrough();
  void createPassthroughLayer();
  void destroyPassthroughLayer();
  void destroyPassthrough();
  void secondSession();
  void roomCheck();
  void end();
  // The end mid-frame (main thread), and its exit request and xrEndSession
  // (the event thread, or the main thread when events are polled there).
  void endMidFrame();
  void requestExitAndEnd();
  void stopRender();
  // Event thread.
  void eventLoop();
  void startEvents();
  void stopEvents();
  template <class R>
  void retire(const std::shared_ptr<R>& item);
  template <class R>
  void forget(std::vector<std::shared_ptr<R>>& list, const std::shared_ptr<R>& item);
  void serverThread();
  // A refusal from the runtime is allowed while the server is down and for
  // kServerTroubleSeconds after it was stopped, continued, killed or started
  // (the runtime's own calls wait for the server's answer half a second at
  // most, so a stopped server does not fail them).
  static constexpr double kServerTroubleSeconds = 3.0;
  std::vector<XrResult> passthroughAllowed(std::initializer_list<XrResult> valid,
                                           double troubleWindow = kServerTroubleSeconds);
  // A passthrough call whose allowed results are judged when it returned:
  // the server may have gone down while it ran.
  template <class F>
  XrResult passthroughCall(const char* command, const std::string& detail, std::initializer_list<XrResult> valid,
                           F&& call);

  // Render thread; `waited`: the frame state of a frame the game thread
  // waited for (null: the render thread waits for its frames itself).
  void renderLoop();
  void renderFrame(std::mt19937_64& random, bool& lastBegunNotEnded, const XrFrameState* waited = nullptr);
  // Game thread (pipelined frames): xrWaitFrame, and the frame handed to the render thread.
  void gameLoop();
  // Render thread, in seeds that end mid-frame: stays inside the frame it
  // has begun once the end begins, until xrEndSession has returned.
  void lingerInFrame(std::uint64_t frame);
  // The results a frame call may have now: `usual` while the session runs,
  // XR_ERROR_SESSION_NOT_RUNNING too once its end has begun, nothing else
  // once xrEndSession has returned.
  std::vector<XrResult> frameResults(std::initializer_list<XrResult> usual);

  // Draws from [0, 1). For the main thread only: the generator has no lock, and two threads
  // drawing from it would race.
  double chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

  const SeedPlan& plan_;
  const SessionPlan& session_;
  int index_;
  InstanceInfo& info_;
  Device& device_;
  ServerControl& server_;
  std::function<Device*()> secondDevice_;
  std::mt19937_64 random_;

  XrSession session_handle_ = XR_NULL_HANDLE;
  XrSpace local_ = XR_NULL_HANDLE;
  std::vector<std::int64_t> colourFormats_;
  std::vector<std::int64_t> depthFormats_;
  Shared shared_;
  std::thread render_;
  std::thread game_;
  std::thread events_;
  std::atomic<bool> eventsStop_{false};
  // Guards secondStates_, which the event thread fills.
  std::mutex eventMutex_;
  std::thread serverThread_;
  std::atomic<bool> serverDone_{false};
  double startedAt_ = 0;
  // One run of numbers for swapchains, spaces and passthrough layers, so that an id in a trace
  // means one object of the session. Only the main thread counts it up.
  int nextId_ = 1;
  bool secondDone_ = false;
  bool burstDone_ = false;

  // Actions.
  XrActionSet actionSet_ = XR_NULL_HANDLE;
  XrAction boolAction_ = XR_NULL_HANDLE;
  XrAction floatAction_ = XR_NULL_HANDLE;
  XrAction vectorAction_ = XR_NULL_HANDLE;
  XrAction poseAction_ = XR_NULL_HANDLE;
  XrPath hands_[2] = {XR_NULL_PATH, XR_NULL_PATH};
  int churnCounter_ = 0;

  // Passthrough, as the application believes it to be.
  XrPassthroughQV passthrough_ = XR_NULL_HANDLE;
  bool passthroughRunning_ = false;

  // States the second session went through.
  std::vector<XrSessionState> secondStates_;
};

// Main thread's half of the handoff. Once retiring is set, renderFrame no longer picks the object,
// so its marks rise no further than the frame under way. With namedInFrame 12 and renderedInFrame
// 11 it is free at framesDone 12 and gpuDone 11. The counters move as frames finish, so the wait
// needs the render thread to go on or to have ended; renderEnded frees it at once, as renderLoop
// sets that after the GPU is idle.
template <class R>
void SessionRun::retire(const std::shared_ptr<R>& item) {
  std::unique_lock lock(shared_.mutex);
  item->retiring = true;
  const bool free = shared_.changed.wait_for(lock, std::chrono::seconds(20), [&] {
    return shared_.renderEnded || (item->namedInFrame <= shared_.framesDone && item->renderedInFrame <= shared_.gpuDone);
  });
  if (!free) {
    fault("handoff", "the render thread did not let go of object " + std::to_string(item->id) +
                         " within 20 s (frames done " + std::to_string(shared_.framesDone) + ", GPU done " +
                         std::to_string(shared_.gpuDone) + ")");
  }
}

// Comes after retire and before the handle is destroyed, so that locate and the random picks
// cannot meet a dead handle later. The caller's shared_ptr keeps the object itself for the destroy
// call.
template <class R>
void SessionRun::forget(std::vector<std::shared_ptr<R>>& list, const std::shared_ptr<R>& item) {
  std::lock_guard lock(shared_.mutex);
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Times the call itself, because the allowed results are worked out only once it has returned. The
// window grows by the call's length: a call that ran 0.5 s looks back 3.5 s, so that trouble from
// up to 3 s before its start still counts.
template <class F>
XrResult SessionRun::passthroughCall(const char* command, const std::string& detail,
                                     std::initializer_list<XrResult> valid, F&& call) {
  enterCall(command, detail);
  const double began = now();
  const XrResult result = call();
  const double seconds = now() - began;
  leaveCall();
  return checkResult(command, detail, passthroughAllowed(valid, kServerTroubleSeconds + seconds), result, seconds);
}

std::vector<XrResult> SessionRun::passthroughAllowed(std::initializer_list<XrResult> valid, double troubleWindow) {
  std::vector<XrResult> allowed(valid);
  // A server that was down or stopped lately may refuse the connection.
  // (Alpha-blended frames keep the session's passthrough running through a
  // hold of their own: the application's start and pause still answer to
  // its own calls alone.)
  if (server_.troubled(troubleWindow)) allowed.push_back(XR_ERROR_RUNTIME_FAILURE);
  return allowed;
}

// False means that the session cannot run, and run then cleans up. OpenXR fixes much of the order:
// a session accepts action sets once, before their state is read, and xrBeginSession is legal only
// when the session is READY. The frame threads start last, when the LOCAL space and the actions
// exist.
bool SessionRun::start() {
  const XrGraphicsBindingVulkan2KHR binding = device_.vulkan.binding();
  XrSessionCreateInfo createInfo{XR_TYPE_SESSION_CREATE_INFO};
  createInfo.next = &binding;
  createInfo.systemId = info_.system;
  setPhase("xrCreateSession");
  if (XR_FAILED(xrCall("xrCreateSession", "first session", {XR_SUCCESS},
                       [&] { return xrCreateSession(info_.instance, &createInfo, &session_handle_); }))) {
    return false;
  }
  shared_.state = XR_SESSION_STATE_UNKNOWN;
  // Must follow xrCreateSession: pollEventsNow tells the sessions apart by session_handle_, and a
  // state change met while the handle is still null would be booked to the second session.
  startEvents();
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  spaceInfo.poseInReferenceSpace = identityPose();
  xrCall("xrCreateReferenceSpace", "LOCAL", {XR_SUCCESS},
         [&] { return xrCreateReferenceSpace(session_handle_, &spaceInfo, &local_); });
  auto local = std::make_shared<Space>();
  local->id = nextId_++;
  local->handle = local_;
  local->what = "LOCAL";
  // Needs no lock yet, as the render thread does not exist and the event thread does not touch
  // this list. LOCAL goes in first, and destroySpace relies on finding it at index 0.
  shared_.spaces.push_back(local);

  std::uint32_t count = 0;
  xrCall("xrEnumerateSwapchainFormats", "count", {XR_SUCCESS},
         [&] { return xrEnumerateSwapchainFormats(session_handle_, 0, &count, nullptr); });
  std::vector<std::int64_t> formats(count);
  xrCall("xrEnumerateSwapchainFormats", "list", {XR_SUCCESS},
         [&] { return xrEnumerateSwapchainFormats(session_handle_, count, &count, formats.data()); });
  // Sorted once into two lists, so that createSwapchain can decide between depth and colour first
  // and then draw evenly among the formats of that kind.
  for (std::int64_t format : formats) (isDepthFormat(format) ? depthFormats_ : colourFormats_).push_back(format);
  if (colourFormats_.empty()) fault("no-colour-format", "xrEnumerateSwapchainFormats offered no colour format");

  // Actions: a set with one action of each type, bound to the simple controller.
  XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
  // Action set names must be unique within the instance, and a set belongs to the instance, so it
  // outlives its session. As end destroys this one only about half the time, the session's index
  // in the name keeps the next session from a duplicate-name error.
  std::snprintf(setInfo.actionSetName, sizeof(setInfo.actionSetName), "engine_%d", index_);
  std::snprintf(setInfo.localizedActionSetName, sizeof(setInfo.localizedActionSetName), "Engine %d", index_);
  xrCall("xrCreateActionSet", setInfo.actionSetName, {XR_SUCCESS},
         [&] { return xrCreateActionSet(info_.instance, &setInfo, &actionSet_); });
  xrCall("xrStringToPath", "/user/hand/left", {XR_SUCCESS},
         [&] { return xrStringToPath(info_.instance, "/user/hand/left", &hands_[0]); });
  xrCall("xrStringToPath", "/user/hand/right", {XR_SUCCESS},
         [&] { return xrStringToPath(info_.instance, "/user/hand/right", &hands_[1]); });
  // Both hands are declared as subaction paths, because OpenXR refuses a query or an action space
  // for a path the action was not created with; actions uses each hand that way as well as the
  // null path.
  auto makeAction = [&](const char* name, XrActionType type, XrAction& out) {
    XrActionCreateInfo actionInfo{XR_TYPE_ACTION_CREATE_INFO};
    std::snprintf(actionInfo.actionName, sizeof(actionInfo.actionName), "%s", name);
    std::snprintf(actionInfo.localizedActionName, sizeof(actionInfo.localizedActionName), "%s", name);
    actionInfo.actionType = type;
    actionInfo.countSubactionPaths = 2;
    actionInfo.subactionPaths = hands_;
    xrCall("xrCreateAction", name, {XR_SUCCESS}, [&] { return xrCreateAction(actionSet_, &actionInfo, &out); });
  };
  makeAction("select", XR_ACTION_TYPE_BOOLEAN_INPUT, boolAction_);
  makeAction("squeeze", XR_ACTION_TYPE_FLOAT_INPUT, floatAction_);
  makeAction("thumb", XR_ACTION_TYPE_VECTOR2F_INPUT, vectorAction_);
  makeAction("grip", XR_ACTION_TYPE_POSE_INPUT, poseAction_);
  std::vector<XrActionSuggestedBinding> bindings;
  auto bind = [&](XrAction action, const char* path) {
    XrPath p = XR_NULL_PATH;
    xrCall("xrStringToPath", path, {XR_SUCCESS}, [&] { return xrStringToPath(info_.instance, path, &p); });
    bindings.push_back({action, p});
  };
  bind(boolAction_, "/user/hand/left/input/select/click");
  bind(boolAction_, "/user/hand/right/input/select/click");
  // A float action on a click input: OpenXR turns the boolean into 0.0 or 1.0. The vector action
  // gets no binding, as the simple controller has no two-dimensional input, so reading it has to
  // succeed with the action inactive.
  bind(floatAction_, "/user/hand/right/input/select/click");
  bind(poseAction_, "/user/hand/left/input/grip/pose");
  bind(poseAction_, "/user/hand/right/input/grip/pose");
  XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  xrCall("xrStringToPath", "simple controller", {XR_SUCCESS}, [&] {
    return xrStringToPath(info_.instance, "/interaction_profiles/khr/simple_controller", &suggested.interactionProfile);
  });
  suggested.countSuggestedBindings = static_cast<std::uint32_t>(bindings.size());
  suggested.suggestedBindings = bindings.data();
  xrCall("xrSuggestInteractionProfileBindings", "simple controller", {XR_SUCCESS},
         [&] { return xrSuggestInteractionProfileBindings(info_.instance, &suggested); });
  XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  attach.countActionSets = 1;
  attach.actionSets = &actionSet_;
  xrCall("xrAttachSessionActionSets", "", {XR_SUCCESS},
         [&] { return xrAttachSessionActionSets(session_handle_, &attach); });

  // Two swapchains to begin with, as an engine makes its eye buffers first.
  createSwapchain();
  // Either call may add nothing, when the random shape is refused; renderFrame copes with empty
  // lists.
  createSwapchain();

  bool ready = false;
  waitForState(XR_SESSION_STATE_READY, 10.0, &ready);
  if (!ready) {
    fault("session-state", "the session did not become READY within 10 s");
    return false;
  }
  XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  setPhase("xrBeginSession");
  if (XR_FAILED(xrCall("xrBeginSession", "", {XR_SUCCESS}, [&] { return xrBeginSession(session_handle_, &beginInfo); }))) {
    return false;
  }
  setPhase("session running");
  // From here on the lists in shared_ may be read or changed only under the mutex. The threads
  // capture this, so the object must live until stopRender has joined them.
  render_ = std::thread([this] { renderLoop(); });
  if (plan_.pipelined) game_ = std::thread([this] { gameLoop(); });
  return true;
}

// Where the plan has an event thread, a call from the main thread does nothing, so loops such as
// waitForState can call it freely and in that case merely watch shared_.state.
void SessionRun::pollEvents() {
  if (!plan_.eventThread || threadLetter() == 'E') {
    pollEventsNow();
  }
}

// Empties the instance's queue, at most 64 events per call, so that a runtime which keeps
// producing them cannot hold the caller. The queue carries the events of both sessions; the handle
// in the event tells them apart.
void SessionRun::pollEventsNow() {
  for (int i = 0; i < 64; ++i) {
    // Made anew for each call: the runtime overwrites type with that of the event, and xrPollEvent
    // needs the buffer type there on entry.
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    const XrResult result = xrCall("xrPollEvent", "", {XR_SUCCESS, XR_EVENT_UNAVAILABLE},
                                   [&] { return xrPollEvent(info_.instance, &event); });
    if (result != XR_SUCCESS) return;
    if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(event);
      if (changed.session == session_handle_) {
        const int from = shared_.state.load();
        trace("session %d state %d -> %d", index_, from, static_cast<int>(changed.state));
        // Compared with the state stored last, which holds because one thread at a time polls; two
        // pollers could store their changes out of order. An illegal step is reported and stored
        // all the same, so that the next step is judged from where the session is.
        if (!legalStep(from, changed.state)) {
          fault("session-state", "session " + std::to_string(index_) + " went from state " + std::to_string(from) +
                                     " to " + std::to_string(changed.state));
        }
        shared_.state = changed.state;
      } else {
        std::lock_guard lock(eventMutex_);
        secondStates_.push_back(changed.state);
        trace("second session state %d", static_cast<int>(changed.state));
      }
    }
  }
}

// Looks about every 3 ms and can miss a state that passes in between. It serves for states that
// last: READY until xrBeginSession, STOPPING until xrEndSession, EXITING for good. On a timeout it
// sets reached to false and leaves the report to the caller.
void SessionRun::waitForState(XrSessionState wanted, double seconds, bool* reached) {
  const double until = now() + seconds;
  while (now() < until) {
    pollEvents();
    if (shared_.state.load() == wanted) {
      if (reached) *reached = true;
      return;
    }
    sleepSeconds(0.003);
  }
  if (reached) *reached = false;
}

// Draws a random shape, asks Vulkan what the device can make of it, and derives from that which
// results the runtime may give. A swapchain enters the shared list only once it has been created
// and its images are known.
void SessionRun::createSwapchain() {
  int live = 0;
  {
    std::lock_guard lock(shared_.mutex);
    live = static_cast<int>(shared_.swapchains.size());
  }
  // The count still holds after the lock is released, because the main thread alone adds and
  // removes swapchains.
  if (live >= plan_.maxSwapchains) return;
  auto sc = std::make_shared<Swapchain>();
  sc->id = nextId_++;
  const bool depth = !depthFormats_.empty() && chance() < 0.3;
  const auto& formats = depth ? depthFormats_ : colourFormats_;
  if (formats.empty()) return;
  XrSwapchainCreateInfo& info = sc->info;
  info.format = formats[random_() % formats.size()];
  // The usage flags engines set: render targets (a few colour images only
  // uploaded to, by transfers), sampled, copied to and from, viewed in the
  // other format of their sRGB/UNORM pair, written by compute shaders.
  if (depth) {
    info.usageFlags = XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  } else {
    // A colour image without the attachment bit can be cleared by a transfer but not drawn into,
    // so renderFrame tests this bit before it draws.
    info.usageFlags = chance() < 0.85 ? XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT : XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
    if (chance() < 0.3) info.usageFlags |= XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT;
    if (chance() < 0.3 && test::siblingFormat(static_cast<VkFormat>(info.format)) != VK_FORMAT_UNDEFINED) {
      info.usageFlags |= XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
    }
    if (chance() < 0.25) info.usageFlags |= XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT;
  }
  if (chance() < 0.7) info.usageFlags |= XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  if (chance() < 0.5) info.usageFlags |= XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
  // No input attachments: the runtime offers no extension that defines their usage bit.
  static const std::uint32_t sizes[] = {64, 128, 200, 256, 512, 640, 1024};
  info.width = sizes[random_() % std::size(sizes)];
  info.height = chance() < 0.3 ? info.width : sizes[random_() % std::size(sizes)];
  // Sample counts up to the system's maximum, the ones the device cannot make among them.
  info.sampleCount = chance() < 0.5 ? 1 : 1 + static_cast<std::uint32_t>(random_() % info_.maxSamples);
  // One level, or 2 to 4. The smallest edge in sizes is 64, which has room for 7 levels, so the
  // size itself never rules the count out.
  info.mipCount = chance() < 0.7 ? 1 : 2 + static_cast<std::uint32_t>(random_() % 3);
  info.arraySize = chance() < 0.6 ? 1 : 2 + static_cast<std::uint32_t>(random_() % 2);
  info.faceCount = chance() < 0.1 ? 6 : 1;
  // Vulkan demands square images for cube maps, and the flag added in deviceMakes would otherwise
  // make the shape invalid.
  if (info.faceCount == 6) info.height = info.width;
  info.createFlags = chance() < 0.1 ? XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT : 0;
  sc->depth = depth;
  sc->stencil = hasStencil(info.format);

  // What the device can make: a valid shape must be made, another may be
  // refused; a shape it makes, but not with the usage asked for, must be
  // refused as an unsupported feature (storage of an sRGB format, say).
  auto deviceMakes = [&](XrSwapchainUsageFlags usage) {
    // Multisampled storage images need shaderStorageImageMultisample, which
    // this application's device is not made with.
    if ((usage & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) != 0 && info.sampleCount > 1) return false;
    auto [vkUsage, vkFlags] = vulkanUsage(usage);
    // The query must carry the cube flag too: limits such as the sample counts can differ with the
    // create flags, and the answer has to be for the image the runtime would really make.
    if (info.faceCount == 6) vkFlags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    VkImageFormatProperties properties{};
    const VkResult query = vkGetPhysicalDeviceImageFormatProperties(
        device_.vulkan.physicalDevice, static_cast<VkFormat>(info.format), VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
        vkUsage, vkFlags, &properties);
    // Vulkan's sample bits have the value of the count they stand for, so the count can be tested
    // against the mask directly. The power-of-two test is still needed: 3 passes the mask test
    // when 1 or 2 samples are supported, but 3 & 2 is 2 and turns it down, while for 4 the result
    // of 4 & 3 is 0. Vulkan also rules out several samples together with several mip levels.
    return query == VK_SUCCESS && (properties.sampleCounts & info.sampleCount) != 0 &&
           (info.sampleCount & (info.sampleCount - 1)) == 0 && info.mipCount <= properties.maxMipLevels &&
           (info.sampleCount == 1 || info.mipCount == 1) &&
           info.arraySize * info.faceCount <= properties.maxArrayLayers &&
           info.width <= properties.maxExtent.width && info.height <= properties.maxExtent.height;
  };
  const XrSwapchainUsageFlags attachment =
      depth ? XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
  // Two questions for two kinds of refusal. On a device that offers 2 samples, 2 samples with
  // UNORDERED_ACCESS gives shapeMade true and deviceCan false, and XR_ERROR_FEATURE_UNSUPPORTED is
  // the one right answer. With 3 samples shapeMade is false; then any of several errors will do,
  // but not success.
  const bool shapeMade = deviceMakes(attachment);
  const bool deviceCan = shapeMade && deviceMakes(info.usageFlags);
  // Six faces may be refused (cube layers are not composited); never handed out as fewer layers.
  std::vector<XrResult> allowed = {XR_SUCCESS};
  if (!shapeMade) {
    allowed = {XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED, XR_ERROR_VALIDATION_FAILURE, XR_ERROR_FEATURE_UNSUPPORTED,
               XR_ERROR_LIMIT_REACHED, XR_ERROR_RUNTIME_FAILURE};
  } else if (!deviceCan) {
    allowed = {XR_ERROR_FEATURE_UNSUPPORTED};
  } else if (info.faceCount == 6) {
    allowed.insert(allowed.end(), {XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED, XR_ERROR_VALIDATION_FAILURE,
                                   XR_ERROR_FEATURE_UNSUPPORTED, XR_ERROR_LIMIT_REACHED});
  }
  const std::string detail =
      sc->describe() + (!shapeMade   ? " (the device cannot make it)"
                        : !deviceCan ? " (the device cannot make it with that usage)"
                                     : "");
  const XrResult result =
      xrCalls("xrCreateSwapchain", detail, allowed, [&] { return xrCreateSwapchain(session_handle_, &info, &sc->handle); });
  if (XR_FAILED(result)) return;
  if (!deviceCan) {
    // Made although the device cannot make it (a fault already): an
    // application cannot use it.
    xrCall("xrDestroySwapchain", sc->describe() + " (made although the device cannot make it)", {XR_SUCCESS},
           [&] { return xrDestroySwapchain(sc->handle); });
    return;
  }
  std::uint32_t count = 0;
  xrCall("xrEnumerateSwapchainImages", sc->describe(), {XR_SUCCESS},
         [&] { return xrEnumerateSwapchainImages(sc->handle, 0, &count, nullptr); });
  std::vector<XrSwapchainImageVulkan2KHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
  xrCall("xrEnumerateSwapchainImages", sc->describe(), {XR_SUCCESS}, [&] {
    return xrEnumerateSwapchainImages(sc->handle, count, &count,
                                      reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data()));
  });
  for (const auto& image : images) sc->images.push_back(image.image);
  if (sc->images.empty()) return;
  // Published last, with info and images complete: the render thread copies the pointer under the
  // lock and afterwards reads both without it.
  std::lock_guard lock(shared_.mutex);
  shared_.swapchains.push_back(sc);
}

// Retires a random swapchain, takes it off the list and destroys it; the last one stays, so that
// frames keep something to show. With atEndFrame the destroy call is timed to run while the render
// thread is in xrEndFrame.
void SessionRun::destroySwapchain(bool atEndFrame) {
  std::shared_ptr<Swapchain> sc;
  {
    std::lock_guard lock(shared_.mutex);
    if (shared_.swapchains.size() <= 1) return;
    sc = shared_.swapchains[random_() % shared_.swapchains.size()];
  }
  retire(sc);
  forget(shared_.swapchains, sc);
  if (atEndFrame) {
    // Destroy it while the render thread is inside xrEndFrame with other swapchains.
    std::unique_lock lock(shared_.mutex);
    // A new entry is waited for, so the count must differ from the one read here while the call is
    // still under way. Discarded frames do not enter xrEndFrame and a frame may be slow, so after
    // 300 ms the swapchain is destroyed without the overlap.
    const std::uint64_t entries = shared_.endFrameEntries;
    shared_.changed.wait_for(lock, std::chrono::milliseconds(300),
                             [&] { return shared_.renderEnded || (shared_.endFrameEntries != entries && shared_.inEndFrame); });
  }
  xrCall("xrDestroySwapchain", sc->describe() + (atEndFrame ? " beside xrEndFrame" : ""), {XR_SUCCESS},
         [&] { return xrDestroySwapchain(sc->handle); });
}

void SessionRun::createSpace() {
  auto space = std::make_shared<Space>();
  space->id = nextId_++;
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  const XrReferenceSpaceType types[] = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                        XR_REFERENCE_SPACE_TYPE_STAGE};
  spaceInfo.referenceSpaceType = types[random_() % 3];
  // The angle lies between 0 and pi and becomes a turn about the y axis. The half angles give the
  // quaternion its unit length, without which the runtime would refuse the pose: an angle of 1.571
  // gives (0, 0.707, 0, 0.707).
  const float angle = static_cast<float>(chance()) * kPi;
  spaceInfo.poseInReferenceSpace.orientation = {0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)};
  spaceInfo.poseInReferenceSpace.position = {static_cast<float>(chance() - 0.5), static_cast<float>(chance() - 0.5),
                                             static_cast<float>(-chance())};
  space->what = spaceInfo.referenceSpaceType == XR_REFERENCE_SPACE_TYPE_VIEW    ? "VIEW"
                : spaceInfo.referenceSpaceType == XR_REFERENCE_SPACE_TYPE_LOCAL ? "LOCAL"
                                                                                 : "STAGE";
  if (XR_FAILED(xrCall("xrCreateReferenceSpace", space->what, {XR_SUCCESS},
                       [&] { return xrCreateReferenceSpace(session_handle_, &spaceInfo, &space->handle); }))) {
    return;
  }
  std::lock_guard lock(shared_.mutex);
  shared_.spaces.push_back(space);
}

void SessionRun::destroySpace() {
  std::shared_ptr<Space> space;
  {
    std::lock_guard lock(shared_.mutex);
    // Also keeps the modulus below from being zero. With 3 spaces the index is 1 plus 0 or 1, so
    // LOCAL at index 0 cannot be drawn.
    if (shared_.spaces.size() <= 1) return;
    // The first space (LOCAL) stays: the frames place their layers in it.
    space = shared_.spaces[1 + random_() % (shared_.spaces.size() - 1)];
  }
  retire(space);
  forget(shared_.spaces, space);
  xrCall("xrDestroySpace", "space" + std::to_string(space->id) + " " + space->what, {XR_SUCCESS},
         [&] { return xrDestroySpace(space->handle); });
}

void SessionRun::locate() {
  std::vector<std::shared_ptr<Space>> spaces;
  {
    std::lock_guard lock(shared_.mutex);
    // Copied so that the lock is not held over a call into the runtime. The handles stay valid
    // meanwhile, because this same thread is the one that destroys spaces. LOCAL is always in the
    // list, so the modulus is not zero; a and b may be the same space.
    spaces = shared_.spaces;
  }
  // displayTime is 0 until the first frame, and OpenXR refuses times of zero or less, so the time
  // is raised to at least 1.
  const XrTime time = std::max<XrTime>(shared_.displayTime.load(), 1);
  const auto& a = spaces[random_() % spaces.size()];
  const auto& b = spaces[random_() % spaces.size()];
  if (chance() < 0.5) {
    XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
    xrCall("xrLocateSpace", "space" + std::to_string(a->id) + " in space" + std::to_string(b->id), {XR_SUCCESS},
           [&] { return xrLocateSpace(a->handle, b->handle, time, &location); });
  } else {
    XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
    locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    locateInfo.displayTime = time;
    locateInfo.space = a->handle;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    std::uint32_t count = 0;
    xrCall("xrLocateViews", "in space" + std::to_string(a->id), {XR_SUCCESS},
           [&] { return xrLocateViews(session_handle_, &locateInfo, &viewState, 2, &count, views); });
  }
}

// Syncs, then reads one action of each type. The reads must succeed even when the session is not
// focused or nothing is bound; the state then says that the action is inactive.
// XR_SESSION_NOT_FOCUSED is a success code here.
void SessionRun::actions() {
  XrActiveActionSet active{actionSet_, XR_NULL_PATH};
  XrActionsSyncInfo syncInfo{XR_TYPE_ACTIONS_SYNC_INFO};
  syncInfo.countActiveActionSets = 1;
  syncInfo.activeActionSets = &active;
  xrCall("xrSyncActions", "", {XR_SUCCESS, XR_SESSION_NOT_FOCUSED},
         [&] { return xrSyncActions(session_handle_, &syncInfo); });
  XrActionStateGetInfo getInfo{XR_TYPE_ACTION_STATE_GET_INFO};
  getInfo.subactionPath = chance() < 0.5 ? XR_NULL_PATH : hands_[random_() % 2];
  getInfo.action = boolAction_;
  XrActionStateBoolean boolean{XR_TYPE_ACTION_STATE_BOOLEAN};
  xrCall("xrGetActionStateBoolean", "select", {XR_SUCCESS},
         [&] { return xrGetActionStateBoolean(session_handle_, &getInfo, &boolean); });
  getInfo.action = floatAction_;
  XrActionStateFloat value{XR_TYPE_ACTION_STATE_FLOAT};
  xrCall("xrGetActionStateFloat", "squeeze", {XR_SUCCESS},
         [&] { return xrGetActionStateFloat(session_handle_, &getInfo, &value); });
  getInfo.action = vectorAction_;
  XrActionStateVector2f vector{XR_TYPE_ACTION_STATE_VECTOR2F};
  xrCall("xrGetActionStateVector2f", "thumb", {XR_SUCCESS},
         [&] { return xrGetActionStateVector2f(session_handle_, &getInfo, &vector); });
  getInfo.action = poseAction_;
  XrActionStatePose pose{XR_TYPE_ACTION_STATE_POSE};
  xrCall("xrGetActionStatePose", "grip", {XR_SUCCESS},
         [&] { return xrGetActionStatePose(session_handle_, &getInfo, &pose); });
  // This space is made, located and destroyed on one thread within one step and does not enter
  // shared_.spaces, so no frame can name it and it needs no retire.
  if (chance() < 0.3) {
    XrActionSpaceCreateInfo spaceInfo{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    spaceInfo.action = poseAction_;
    spaceInfo.subactionPath = hands_[random_() % 2];
    spaceInfo.poseInActionSpace = identityPose();
    XrSpace space = XR_NULL_HANDLE;
    if (XR_SUCCEEDED(xrCall("xrCreateActionSpace", "grip", {XR_SUCCESS},
                            [&] { return xrCreateActionSpace(session_handle_, &spaceInfo, &space); }))) {
      XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
      const XrTime time = std::max<XrTime>(shared_.displayTime.load(), 1);
      xrCall("xrLocateSpace", "grip in LOCAL", {XR_SUCCESS},
             [&] { return xrLocateSpace(space, local_, time, &location); });
      xrCall("xrDestroySpace", "grip", {XR_SUCCESS}, [&] { return xrDestroySpace(space); });
    }
  }
}

// Makes and destroys an action set beside the attached one without attaching it. The session's
// index and a counter, as in churn_2_5, give each set a name of its own within the instance.
void SessionRun::actionSetChurn() {
  XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
  ++churnCounter_;
  std::snprintf(setInfo.actionSetName, sizeof(setInfo.actionSetName), "churn_%d_%d", index_, churnCounter_);
  std::snprintf(setInfo.localizedActionSetName, sizeof(setInfo.localizedActionSetName), "Churn %d %d", index_,
                churnCounter_);
  setInfo.priority = static_cast<std::uint32_t>(random_() % 4);
  XrActionSet set = XR_NULL_HANDLE;
  if (XR_FAILED(xrCall("xrCreateActionSet", setInfo.actionSetName, {XR_SUCCESS},
                       [&] { return xrCreateActionSet(info_.instance, &setInfo, &set); }))) {
    return;
  }
  XrActionCreateInfo actionInfo{XR_TYPE_ACTION_CREATE_INFO};
  std::snprintf(actionInfo.actionName, sizeof(actionInfo.actionName), "fire");
  std::snprintf(actionInfo.localizedActionName, sizeof(actionInfo.localizedActionName), "Fire");
  actionInfo.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
  XrAction action = XR_NULL_HANDLE;
  xrCall("xrCreateAction", "fire", {XR_SUCCESS}, [&] { return xrCreateAction(set, &actionInfo, &action); });
  // Half the time the action is destroyed on its own; otherwise it goes with its set, which takes
  // its actions along.
  if (action != XR_NULL_HANDLE && chance() < 0.5) {
    xrCall("xrDestroyAction", "fire", {XR_SUCCESS}, [&] { return xrDestroyAction(action); });
  }
  xrCall("xrDestroyActionSet", setInfo.actionSetName, {XR_SUCCESS}, [&] { return xrDestroyActionSet(set); });
}

// Answers true when nothing had to be done or the create or start call succeeded. passthrough_ and
// passthroughRunning_ change only after a call has answered, so a refused create leaves the handle
// null and the next call tries again.
bool SessionRun::ensureRunningPassthrough() {
  const auto& c = info_.passthrough;
  if (passthrough_ == XR_NULL_HANDLE) {
    XrPassthroughCreateInfoQV createInfo{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
    createInfo.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
    XrPassthroughQV made = XR_NULL_HANDLE;
    const XrResult result = passthroughCall("xrCreatePassthroughQV", "running", {XR_SUCCESS},
                                            [&] { return c.create(session_handle_, &createInfo, &made); });
    if (result == XR_SUCCESS || result == XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV) {
      passthrough_ = made;
      passthroughRunning_ = true;
    }
    return result == XR_SUCCESS;
  }
  if (!passthroughRunning_) {
    const XrResult result = passthroughCall("xrPassthroughStartQV", hex(passthrough_), {XR_SUCCESS},
                                            [&] { return c.start(passthrough_); });
    if (result == XR_SUCCESS || result == XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV) passthroughRunning_ = true;
    return result == XR_SUCCESS;
  }
  return true;
}

void SessionRun::createPassthroughLayer() {
  if (passthrough_ == XR_NULL_HANDLE) return;
  auto layer = std::make_shared<PassthroughLayer>();
  layer->id = nextId_++;
  XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
  layerInfo.passthrough = passthrough_;
  layerInfo.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
  layer->passthrough = passthrough_;
  if (XR_FAILED(xrCall("xrCreatePassthroughLayerQV", "of " + hex(passthrough_), {XR_SUCCESS}, [&] {
        return info_.passthrough.createLayer(session_handle_, &layerInfo, &layer->handle);
      }))) {
    return;
  }
  std::lock_guard lock(shared_.mutex);
  shared_.passthroughLayers.push_back(layer);
}

void SessionRun::destroyPassthroughLayer() {
  std::shared_ptr<PassthroughLayer> layer;
  {
    std::lock_guard lock(shared_.mutex);
    if (shared_.passthroughLayers.empty()) return;
    layer = shared_.passthroughLayers[random_() % shared_.passthroughLayers.size()];
  }
  retire(layer);
  forget(shared_.passthroughLayers, layer);
  xrCall("xrDestroyPassthroughLayerQV", "ptl" + std::to_string(layer->id), {XR_SUCCESS},
         [&] { return info_.passthrough.destroyLayer(layer->handle); });
}

// Does nothing without a passthrough, so passthroughBurst and end can call it unasked. Both fields
// are reset whatever the call answered, since a handle must not be used again after its destroy.
void SessionRun::destroyPassthrough() {
  if (passthrough_ == XR_NULL_HANDLE) return;
  // Its layers may go on in the frames: they are the session's, not its children.
  xrCall("xrDestroyPassthroughQV", hex(passthrough_), {XR_SUCCESS},
         [&] { return info_.passthrough.destroy(passthrough_); });
  passthrough_ = XR_NULL_HANDLE;
  passthroughRunning_ = false;
}

// Without a passthrough one is made, running with probability 0.7. With one, pick shares out the
// step: 0.30 start or pause, 0.15 a new layer, 0.10 a layer destroyed, 0.20 a new style, 0.10 the
// passthrough destroyed, 0.15 nothing. Creating it paused goes through plain xrCall, so there a
// troubled server does not excuse a refusal.
void SessionRun::passthroughStep() {
  const auto& c = info_.passthrough;
  const double pick = chance();
  if (passthrough_ == XR_NULL_HANDLE) {
    XrPassthroughCreateInfoQV createInfo{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
    const bool running = chance() < 0.7;
    createInfo.flags = running ? XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV : 0;
    XrPassthroughQV made = XR_NULL_HANDLE;
    const XrResult result =
        running ? passthroughCall("xrCreatePassthroughQV", "running", {XR_SUCCESS},
                                  [&] { return c.create(session_handle_, &createInfo, &made); })
                : xrCall("xrCreatePassthroughQV", "paused", {XR_SUCCESS},
                         [&] { return c.create(session_handle_, &createInfo, &made); });
    if (result == XR_SUCCESS || result == XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV) {
      passthrough_ = made;
      passthroughRunning_ = running;
    }
  } else if (pick < 0.3) {
    const bool start = !passthroughRunning_;
    const XrResult result =
        passthroughCall(start ? "xrPassthroughStartQV" : "xrPassthroughPauseQV", hex(passthrough_), {XR_SUCCESS},
                        [&] { return start ? c.start(passthrough_) : c.pause(passthrough_); });
    // Follows the outcome, not the intent: after a refused start the flag stays false, and the
    // next toggle tries to start again. The unexpected-state error is taken to mean that the
    // passthrough was already as asked.
    if (result == XR_SUCCESS || result == XR_ERROR_UNEXPECTED_STATE_PASSTHROUGH_QV) passthroughRunning_ = start;
  } else if (pick < 0.45) {
    createPassthroughLayer();
  } else if (pick < 0.55) {
    destroyPassthroughLayer();
  } else if (pick < 0.75) {
    std::shared_ptr<PassthroughLayer> layer;
    {
      std::lock_guard lock(shared_.mutex);
      if (!shared_.passthroughLayers.empty()) {
        layer = shared_.passthroughLayers[random_() % shared_.passthroughLayers.size()];
      }
    }
    // Styled whether its passthrough lives or not: a layer whose passthrough
    // is gone is still the application's (it shows nothing).
    if (layer) {
      // Styles are set while frames may show the layer.
      XrPassthroughStyleQV style{XR_TYPE_PASSTHROUGH_STYLE_QV};
      style.textureOpacityFactor = static_cast<float>(0.3 + 0.7 * chance());
      style.edgeColor = {static_cast<float>(chance()), static_cast<float>(chance()), 0.2f,
                         chance() < 0.5 ? 0.0f : 1.0f};
      xrCall("xrPassthroughLayerSetStyleQV", "ptl" + std::to_string(layer->id), {XR_SUCCESS},
             [&] { return c.setStyle(layer->handle, &style); });
    }
  } else if (pick < 0.85) {
    destroyPassthrough();
  }
}

void SessionRun::passthroughBurst() {
  // As an application that recreates its passthrough every other frame.
  destroyPassthrough();
  trace("burst of %d passthrough recreations", session_.burstCount);
  // Made running, shown for a few frames (the views reach the server), destroyed.
  for (int i = 0; i < session_.burstCount; ++i) {
    ensureRunningPassthrough();
    // Read after the passthrough has been made, so that a slow creation does not shorten the time
    // it is left running. The main thread does nothing else during the burst than poll and locate.
    const double until = now() + session_.burstSpacing;
    while (now() < until) {
      pollEvents();
      locate();
      sleepSeconds(0.01);
    }
    destroyPassthrough();
  }
}

// Runs a whole session on the main thread, on a device of its own, while the first session's
// render thread goes on. secondDone_ is set before the early returns, which limits it to one try
// per SessionRun whether or not a session could be made.
void SessionRun::secondSession() {
  secondDone_ = true;
  Device* second = secondDevice_();
  if (second == nullptr) return;
  const XrGraphicsBindingVulkan2KHR binding = second->vulkan.binding();
  XrSessionCreateInfo createInfo{XR_TYPE_SESSION_CREATE_INFO};
  createInfo.next = &binding;
  createInfo.systemId = info_.system;
  XrSession other = XR_NULL_HANDLE;
  setPhase("second session");
  // A runtime may refuse a session beyond its limit; the first must go on either way.
  const XrResult created = xrCall("xrCreateSession", "second session beside the first",
                                  {XR_SUCCESS, XR_ERROR_LIMIT_REACHED},
                                  [&] { return xrCreateSession(info_.instance, &createInfo, &other); });
  if (created != XR_SUCCESS) {
    setPhase("session running");
    return;
  }
  {
    std::lock_guard lock(eventMutex_);
    secondStates_.clear();
  }
  // Searches the list and not just its last entry, because the state may have moved on between two
  // looks. The lock is needed as the event thread may be appending at the same time.
  auto secondSaw = [this](XrSessionState state) {
    std::lock_guard lock(eventMutex_);
    return std::find(secondStates_.begin(), secondStates_.end(), state) != secondStates_.end();
  };
  XrSpace space = XR_NULL_HANDLE;
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  spaceInfo.poseInReferenceSpace = identityPose();
  xrCall("xrCreateReferenceSpace", "second session LOCAL", {XR_SUCCESS},
         [&] { return xrCreateReferenceSpace(other, &spaceInfo, &space); });
  XrSwapchainCreateInfo scInfo{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  scInfo.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  scInfo.format = colourFormats_.empty() ? static_cast<std::int64_t>(VK_FORMAT_R8G8B8A8_SRGB) : colourFormats_.front();
  scInfo.sampleCount = 1;
  scInfo.width = scInfo.height = 128;
  scInfo.faceCount = scInfo.arraySize = scInfo.mipCount = 1;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  xrCall("xrCreateSwapchain", "second session 128x128", {XR_SUCCESS},
         [&] { return xrCreateSwapchain(other, &scInfo, &swapchain); });
  // Its own frames, on this thread, while the first session's go on.
  const double until = now() + 3.0;
  bool ready = false;
  while (now() < until && !ready) {
    pollEvents();
    ready = secondSaw(XR_SESSION_STATE_READY);
    sleepSeconds(0.003);
  }
  if (!ready) fault("session-state", "the second session did not become READY within 3 s");
  // Half of the second sessions ask for their exit and are ended in order; the others are
  // destroyed while they run, which OpenXR allows.
  const bool exitProperly = chance() < 0.5;
  if (ready) {
    XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
    beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    xrCall("xrBeginSession", "second session", {XR_SUCCESS}, [&] { return xrBeginSession(other, &beginInfo); });
    const int frames = 5 + static_cast<int>(random_() % 20);
    bool stopping = false;
    // Runs 5 to 24 plain frames. With a proper exit the loop goes on after them until STOPPING has
    // been seen, at most to 400 rounds in case it does not come. For frames = 12, rounds 0 to 11
    // are plain, round 12 requests the exit, and the frames continue until the runtime answers.
    for (int i = 0; i < 400 && (i < frames || (exitProperly && !stopping)); ++i) {
      if (i == frames && exitProperly) {
        xrCall("xrRequestExitSession", "second session", {XR_SUCCESS}, [&] { return xrRequestExitSession(other); });
      }
      XrFrameState frameState{XR_TYPE_FRAME_STATE};
      xrCall("xrWaitFrame", "second session", {XR_SUCCESS}, [&] { return xrWaitFrame(other, nullptr, &frameState); });
      xrCall("xrBeginFrame", "second session", {XR_SUCCESS}, [&] { return xrBeginFrame(other, nullptr); });
      XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
      const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)};
      std::uint32_t layerCount = 0;
      // Even rounds show a quad and odd ones end an empty frame. Nothing writes the image between
      // its wait and its release, so what the quad shows is undefined; this session exercises the
      // calls and not the picture.
      if (swapchain != XR_NULL_HANDLE && i % 2 == 0) {
        std::uint32_t index = 0;
        XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
        waitInfo.timeout = XR_INFINITE_DURATION;
        xrCall("xrAcquireSwapchainImage", "second session", {XR_SUCCESS},
               [&] { return xrAcquireSwapchainImage(swapchain, nullptr, &index); });
        xrCall("xrWaitSwapchainImage", "second session", {XR_SUCCESS},
               [&] { return xrWaitSwapchainImage(swapchain, &waitInfo); });
        xrCall("xrReleaseSwapchainImage", "second session", {XR_SUCCESS},
               [&] { return xrReleaseSwapchainImage(swapchain, nullptr); });
        quad.space = space;
        quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
        quad.subImage.swapchain = swapchain;
        quad.subImage.imageRect = {{0, 0}, {128, 128}};
        quad.pose = identityPose();
        quad.pose.position.z = -1.0f;
        quad.size = {0.5f, 0.5f};
        layerCount = 1;
      }
      XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
      endInfo.displayTime = frameState.predictedDisplayTime;
      endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
      endInfo.layerCount = layerCount;
      endInfo.layers = layers;
      xrCall("xrEndFrame", "second session", {XR_SUCCESS}, [&] { return xrEndFrame(other, &endInfo); });
      pollEvents();
      stopping = secondSaw(XR_SESSION_STATE_STOPPING);
    }
    if (exitProperly) {
      if (!stopping) fault("session-state", "the second session did not reach STOPPING after its exit request");
      xrCall("xrEndSession", "second session", {XR_SUCCESS}, [&] { return xrEndSession(other); });
    }
  }
  // What is not destroyed here, the space and perhaps the swapchain, goes with the session in
  // xrDestroySession.
  if (swapchain != XR_NULL_HANDLE && chance() < 0.5) {
    xrCall("xrDestroySwapchain", "second session", {XR_SUCCESS}, [&] { return xrDestroySwapchain(swapchain); });
  }
  xrCall("xrDestroySession", exitProperly ? "second session" : "second session, running", {XR_SUCCESS},
         [&] { return xrDestroySession(other); });
  setPhase("session running");
}

// Plays the planned events in list order. Their times count in seconds from startedAt_, and an
// event whose time has already passed runs at once. Waiting in pieces of 10 ms lets busy end the
// thread without sitting out the events still to come.
void SessionRun::serverThread() {
  setThreadLetter('S');
  ServerAction undo = ServerAction::Continue;
  bool troubled = false;
  for (const ServerEvent& event : session_.server) {
    while (!serverDone_ && now() - startedAt_ < event.at) sleepSeconds(0.01);
    if (serverDone_) break;
    server_.command(event.action);
    // Remembers whether the last event left the server down and what mends it: a killed server has
    // to be started, a stopped one continued. After Stop and then Continue troubled is false
    // again, and nothing is sent at the end.
    troubled = event.action == ServerAction::Stop || event.action == ServerAction::Kill;
    undo = event.action == ServerAction::Kill ? ServerAction::Start : ServerAction::Continue;
  }
  // The session's end finds the server as it began.
  if (troubled) server_.command(undo);
}

// One random action of the main thread. A second session or a burst whose time has come takes the
// whole step. Otherwise pick shares out 0.10 to create and 0.07 to destroy a swapchain, 0.04 and
// 0.03 likewise for spaces, 0.21 to locate, 0.20 to actions, 0.03 to action sets and 0.20 to
// passthrough; the remaining 0.12 polls events and does no more.
void SessionRun::step() {
  pollEvents();
  const double elapsed = now() - startedAt_;
  if (!secondDone_ && session_.secondSessionAt >= 0 && elapsed >= session_.secondSessionAt) {
    secondSession();
    return;
  }
  // A negative time in the plan means that the session has no burst, as with secondSessionAt
  // above.
  if (!burstDone_ && session_.burstAt >= 0 && elapsed >= session_.burstAt) {
    burstDone_ = true;
    passthroughBurst();
    return;
  }
  const double pick = chance();
  if (pick < 0.10) {
    createSwapchain();
  } else if (pick < 0.17) {
    destroySwapchain(chance() < 0.7);
  } else if (pick < 0.21) {
    createSpace();
  } else if (pick < 0.24) {
    destroySpace();
  } else if (pick < 0.45) {
    locate();
  } else if (pick < 0.65) {
    actions();
  } else if (pick < 0.68) {
    actionSetChurn();
  } else if (pick < 0.88) {
    if (plan_.passthrough && info_.passthrough.complete()) passthroughStep();
  }
}

// The clock is read between steps, so a burst or second session begun late runs past
// session_.seconds to its own end. The pauses of 2 to 20 ms shift where the main thread's calls
// fall within the render thread's frames.
void SessionRun::busy() {
  while (now() - startedAt_ < session_.seconds) {
    step();
    sleepSeconds(0.002 + 0.018 * chance());
  }
  // The server's troubles end with the busy time: everything it was told is undone.
  serverDone_ = true;
  // Joined before roomCheck and end run, so that no planned command reaches the server during
  // them.
  if (serverThread_.joinable()) serverThread_.join();
}

void SessionRun::roomCheck() {
  // The application's own passthrough runs (made anew when it was destroyed),
  // and the frames are alpha-blended and empty: the room alone is composited.
  // A server restarted by an earlier session is given time to be found again.
  for (int i = 0; i < 600 && server_.troubled(6.0); ++i) {
    // At most 600 rounds of 10 ms, about 6 s, which matches the window passed to troubled: a
    // server mended just before the wait leaves the window at about the time the rounds run out.
    pollEvents();
    sleepSeconds(0.01);
  }
  if (!ensureRunningPassthrough()) {
    trace("room check skipped: no running passthrough");
    return;
  }
  {
    std::lock_guard lock(shared_.mutex);
    // renderFrame reads the mode once per frame under the same lock, so a frame already past that
    // point still finishes in the old mode.
    shared_.mode = RenderMode::RoomCheck;
  }
  std::printf("ROOMCHECK BEGIN session %d\n", index_);
  // Flushed at once, so that a reader of the output learns of the check while its 3 s are still
  // running.
  std::fflush(stdout);
  const double until = now() + 3.0;
  while (now() < until) {
    pollEvents();
    sleepSeconds(0.01);
  }
}

// Ends both frame threads; a second call finds nothing to join. In a pipelined run the render
// thread does not look at stop: the game thread does, and the render thread goes on beginning the
// frames handed to it until gameEnded. If it left first, the game thread could hang in
// xrWaitFrame, which waits for the frame before to begin.
void SessionRun::stopRender() {
  {
    std::lock_guard lock(shared_.mutex);
    shared_.stop = true;
  }
  shared_.changed.notify_all();
  if (render_.joinable()) render_.join();
  if (game_.joinable()) game_.join();
}

// The bound within which every thread returns once xrEndSession has returned.
constexpr double kEndBoundSeconds = 10.0;

void SessionRun::endMidFrame() {
  // The render thread stays inside the next frame it begins; the game
  // thread goes on: it hands that frame's successor over and waits in
  // xrWaitFrame for the one after, which waits for the successor to begin.
  {
    std::lock_guard lock(shared_.mutex);
    // From now on frameResults also accepts XR_ERROR_SESSION_NOT_RUNNING, and the next frame to
    // reach lingerInFrame stays open there.
    shared_.ending = true;
  }
  shared_.changed.notify_all();
  bool arranged = false;
  {
    std::unique_lock lock(shared_.mutex);
    arranged = shared_.changed.wait_for(lock, std::chrono::seconds(10), [this] {
      // With the render thread inside frame 50, frame 51 lies in waited and the game thread waits
      // for 52, which cannot come before 51 begins. The three signs are needed together, since
      // gameInWait alone may still show the wait for 51. A thread that has ended stops the wait
      // early, and renderInFrame then decides what is traced.
      return (shared_.renderInFrame && shared_.gameInWait && !shared_.waited.empty()) || shared_.gameEnded ||
             shared_.renderEnded;
    }) && shared_.renderInFrame;
  }
  // Not a fault of the runtime: the application's threads were slow to get there.
  trace("mid-frame end: %s", arranged ? "the render thread inside its frame, the game thread in xrWaitFrame"
                                      : "not arranged within 10 s; the session ends as the threads are");
  // No hand-shake of the application's own: the frame the game thread
  // handed over is never begun, nothing lets the game thread's wait go but
  // the session's end.
  if (plan_.eventThread) {
    // Hands the ending to the event thread, so that it comes from a thread outside the frame loop.
    // The 30 s leave room for that thread's own wait of up to 10 s for STOPPING.
    std::unique_lock lock(shared_.mutex);
    shared_.endRequested = true;
    shared_.changed.notify_all();
    if (!shared_.changed.wait_for(lock, std::chrono::seconds(30), [this] { return shared_.sessionEnded; })) {
      fault("end-mid-frame", "the event thread did not end the session within 30 s");
    }
  } else {
    // The mutex must be free at this point, because requestExitAndEnd takes it to set
    // sessionEnded.
    requestExitAndEnd();
  }
  std::unique_lock lock(shared_.mutex);
  // Both threads have to come back by themselves: stop is not set yet, so sessionEnded and the
  // runtime letting go of xrWaitFrame are what frees them. A thread that hangs is named here,
  // before the join in stopRender would wait for it without a limit.
  const bool returned = shared_.changed.wait_for(lock, std::chrono::duration<double>(kEndBoundSeconds), [this] {
    return shared_.renderEnded && shared_.gameEnded;
  });
  if (!returned) {
    fault("end-mid-frame", std::string(shared_.gameEnded ? "" : "the game thread (in xrWaitFrame) ") +
                               (shared_.renderEnded ? "" : "the render thread ") + "did not return within " +
                               std::to_string(static_cast<int>(kEndBoundSeconds)) + " s of xrEndSession");
  } else {
    trace("mid-frame end: every thread returned %.3f s after xrEndSession", now() - shared_.endedAt);
  }
}

// Runs on the thread that polls events, so it has to poll for STOPPING itself. Even if that state
// does not come it calls xrEndSession and sets sessionEnded, because lingerInFrame, both frame
// loops and endMidFrame wait for that flag.
void SessionRun::requestExitAndEnd() {
  xrCall("xrRequestExitSession", "mid-frame", {XR_SUCCESS}, [&] { return xrRequestExitSession(session_handle_); });
  bool stopping = false;
  for (const double until = now() + 10.0; now() < until;) {
    pollEventsNow();
    if (shared_.state.load() == XR_SESSION_STATE_STOPPING) {
      stopping = true;
      break;
    }
    sleepSeconds(0.002);
  }
  if (!stopping) fault("session-state", "no STOPPING within 10 s of xrRequestExitSession");
  // At once, on the thread that saw STOPPING.
  xrCall("xrEndSession", "mid-frame", {XR_SUCCESS}, [&] { return xrEndSession(session_handle_); });
  {
    std::lock_guard lock(shared_.mutex);
    shared_.sessionEnded = true;
    shared_.endedAt = now();
  }
  shared_.changed.notify_all();
}

void SessionRun::startEvents() {
  if (!plan_.eventThread) return;
  eventsStop_ = false;
  events_ = std::thread([this] { eventLoop(); });
}

// Has to come before the session or the instance is destroyed, since the event thread calls
// xrPollEvent on the instance and compares events with the session's handle. In a plan without an
// event thread there is nothing to join.
void SessionRun::stopEvents() {
  eventsStop_ = true;
  shared_.changed.notify_all();
  if (events_.joinable()) events_.join();
}

void SessionRun::eventLoop() {
  setThreadLetter('E');
  while (!eventsStop_.load()) {
    pollEventsNow();
    bool endNow = false;
    {
      std::lock_guard lock(shared_.mutex);
      // endRequested stays set, so sessionEnded is what keeps the next round from ending the
      // session a second time. The braces release the lock before requestExitAndEnd takes it.
      endNow = shared_.endRequested && !shared_.sessionEnded;
    }
    if (endNow) requestExitAndEnd();
    sleepSeconds(0.002);
  }
}

// Sits between the release of the frame's images and xrEndFrame. Before the end begins and after
// it is over it returns at once. In between it raises renderInFrame, which endMidFrame waits for,
// and sleeps until the session has ended; an xrEndFrame that follows is then expected to fail with
// XR_ERROR_SESSION_NOT_RUNNING.
void SessionRun::lingerInFrame(std::uint64_t frame) {
  std::unique_lock lock(shared_.mutex);
  if (!shared_.ending || shared_.sessionEnded) return;
  shared_.renderInFrame = true;
  trace("frame %llu begun; the render thread stays inside it until the session has ended",
        static_cast<unsigned long long>(frame));
  shared_.changed.notify_all();
  if (!shared_.changed.wait_for(lock, std::chrono::seconds(30),
                                [this] { return shared_.sessionEnded || shared_.stop; })) {
    fault("end-mid-frame", "the session did not end within 30 s while the render thread was inside a frame");
  }
  shared_.renderInFrame = false;
}

std::vector<XrResult> SessionRun::frameResults(std::initializer_list<XrResult> usual) {
  std::lock_guard lock(shared_.mutex);
  // With usual = {XR_SUCCESS} the answer is success alone while the session runs, success or the
  // not-running error during the end, and that error alone afterwards. A caller that knows the
  // session has ended can therefore pass an empty list.
  if (shared_.sessionEnded) return {XR_ERROR_SESSION_NOT_RUNNING};
  std::vector<XrResult> allowed(usual);
  if (shared_.ending) allowed.push_back(XR_ERROR_SESSION_NOT_RUNNING);
  return allowed;
}

// Stops the threads the way the plan asks, then takes the session apart. The objects are destroyed
// without retire, which is possible because stopRender has joined the render thread and waitIdle
// has let the GPU finish.
void SessionRun::end() {
  setPhase("session end");
  trace("session %d ends: %s", index_, endName(session_.end));
  switch (session_.end) {
    case SessionEnd::RequestExit: {
      // Ending mid-frame needs a pipelined plan, for half of what it sets up is the game thread
      // blocked in xrWaitFrame.
      if (plan_.endMidFrame && plan_.pipelined) {
        endMidFrame();
      } else {
        // The render thread stops before the end: every frame the game
        // thread waited for has been begun.
        xrCall("xrRequestExitSession", "", {XR_SUCCESS}, [&] { return xrRequestExitSession(session_handle_); });
        bool stopping = false;
        waitForState(XR_SESSION_STATE_STOPPING, 10.0, &stopping);
        if (!stopping) fault("session-state", "no STOPPING within 10 s of xrRequestExitSession");
        stopRender();
        xrCall("xrEndSession", "", {XR_SUCCESS}, [&] { return xrEndSession(session_handle_); });
      }
      // After endMidFrame this is the call that joins the threads; after the ordinary way they are
      // already joined and it changes nothing.
      stopRender();
      bool exiting = false;
      waitForState(XR_SESSION_STATE_EXITING, 5.0, &exiting);
      if (!exiting) fault("session-state", "no EXITING within 5 s of xrEndSession after an exit request");
      break;
    }
    case SessionEnd::DestroyRunning:
    case SessionEnd::DestroyInstance:
      stopRender();
      break;
  }
  // The main thread may use the renderer here because the render thread, its only other user, has
  // been joined.
  device_.renderer.waitIdle();
  // The next session numbers its frames from 1 again.
  device_.renderer.reset();
  // Some of what the session holds is destroyed by the application, the rest by the session.
  if (session_.end != SessionEnd::DestroyInstance) {
    std::vector<std::shared_ptr<Swapchain>> swapchains;
    std::vector<std::shared_ptr<PassthroughLayer>> layers;
    {
      std::lock_guard lock(shared_.mutex);
      swapchains = shared_.swapchains;
      layers = shared_.passthroughLayers;
    }
    for (const auto& sc : swapchains) {
      if (chance() < 0.5) {
        xrCall("xrDestroySwapchain", sc->describe() + " at the end", {XR_SUCCESS},
               [&] { return xrDestroySwapchain(sc->handle); });
      }
    }
    for (const auto& layer : layers) {
      if (chance() < 0.5) {
        xrCall("xrDestroyPassthroughLayerQV", "ptl" + std::to_string(layer->id) + " at the end", {XR_SUCCESS},
               [&] { return info_.passthrough.destroyLayer(layer->handle); });
      }
    }
    if (chance() < 0.5) destroyPassthrough();
    if (chance() < 0.5) {
      xrCall("xrDestroyActionSet", "engine set at the end", {XR_SUCCESS},
             [&] { return xrDestroyActionSet(actionSet_); });
    }
    stopEvents();
    setPhase("xrDestroySession");
    xrCall("xrDestroySession", session_.end == SessionEnd::RequestExit ? "ended" : "running, not ended", {XR_SUCCESS},
           [&] { return xrDestroySession(session_handle_); });
  } else {
    stopEvents();
    setPhase("xrDestroyInstance");
    xrCall("xrDestroyInstance", "with its session and children alive", {XR_SUCCESS},
           [&] { return xrDestroyInstance(info_.instance); });
    // Tells run and runSeed that the instance is gone. Without this runSeed would start the next
    // session on a dead handle and destroy it a second time.
    info_.instance = XR_NULL_HANDLE;
  }
  if (session_.roomCheck) {
    std::printf("ROOMCHECK END session %d\n", index_);
    std::fflush(stdout);
  }
  setPhase("between sessions");
}

bool SessionRun::run() {
  std::printf("SESSION %d BEGIN\n", index_);
  std::fflush(stdout);
  if (!start()) {
    // start fails before the frame threads exist but perhaps after the event thread has begun, and
    // both stop functions accept either case. The result is still true, as the instance is there
    // for the next session.
    stopRender();
    stopEvents();
    if (session_handle_ != XR_NULL_HANDLE) {
      xrCall("xrDestroySession", "after a failed start", {XR_SUCCESS}, [&] { return xrDestroySession(session_handle_); });
    }
    return true;
  }
  // Set before the server thread starts, because that thread, step and busy measure their planned
  // times from it.
  startedAt_ = now();
  if (!session_.server.empty()) serverThread_ = std::thread([this] { serverThread(); });
  busy();
  if (session_.roomCheck) roomCheck();
  end();
  // What the process holds: the allocator's free memory (which it keeps in
  // its arenas, hundreds of MB after sessions that made and freed large
  // buffers on many threads) is given back first, so that growth from
  // session to session is memory still in use.
  const long untrimmed = residentKilobytes();
  ::malloc_trim(0);
  std::printf("RSS after session %d: %ld kB, heap in use %ld kB, before the heap was trimmed %ld kB\n", index_,
              residentKilobytes(), heapInUseKilobytes(), untrimmed);
  std::fflush(stdout);
  return info_.instance != XR_NULL_HANDLE;
}

// ---------------------------------------------------------------------------
// The render thread.

void SessionRun::renderLoop() {
  setThreadLetter('R');
  // A generator of its own with its own seed: sharing random_ would race with the main thread, and
  // the pace of the frames would change the main thread's draws.
  std::mt19937_64 random(session_.renderSeed);
  // Lives across frames. renderFrame sets it when a frame stays begun without its end, and the
  // next xrBeginFrame is then expected to answer XR_FRAME_DISCARDED.
  bool begunNotEnded = false;
  for (;;) {
    if (!plan_.pipelined) {
      {
        std::lock_guard lock(shared_.mutex);
        if (shared_.stop) break;
      }
      renderFrame(random, begunNotEnded);
      continue;
    }
    // Every frame the game thread waited for is begun (its next xrWaitFrame
    // waits for that), until it has ended, or until the session has ended
    // mid-frame: then the frame handed over last is begun once more (the
    // session is not running) and the thread returns, as an engine's render
    // thread does once the session is not running.
    XrFrameState state{XR_TYPE_FRAME_STATE};
    bool ended = false;
    {
      std::unique_lock lock(shared_.mutex);
      shared_.changed.wait(lock,
                           [this] { return !shared_.waited.empty() || shared_.gameEnded || shared_.sessionEnded; });
      // Read under the same lock as the queue, so the two belong together. An empty queue ends the
      // thread, as the game thread has finished or the session is over; a frame still queued after
      // the game thread has ended is begun first.
      ended = shared_.sessionEnded;
      if (shared_.waited.empty()) break;
      state = shared_.waited.front();
      shared_.waited.pop_front();
    }
    // Wakes the game thread, which hands over its next frame only once the queue is empty.
    shared_.changed.notify_all();
    if (ended) {
      xrCalls("xrBeginFrame", "after the session ended", frameResults({}),
              [&] { return xrBeginFrame(session_handle_, nullptr); });
      break;
    }
    renderFrame(random, begunNotEnded, &state);
  }
  // The wait comes before the flags, because retire takes renderEnded as proof that neither a call
  // nor the GPU uses an object any more. frames holds the number of the last frame begun, so the
  // counters then say that everything up to it is done.
  device_.renderer.waitIdle();
  {
    std::lock_guard lock(shared_.mutex);
    shared_.renderEnded = true;
    shared_.gpuDone = shared_.frames.load();
    shared_.framesDone = shared_.frames.load();
  }
  shared_.changed.notify_all();
}

// Waits for frames ahead of the render thread. With frame N handed over, xrWaitFrame for N + 1
// returns once N has begun, so at most one frame lies in the queue while the next is being waited
// for.
void SessionRun::gameLoop() {
  setThreadLetter('G');
  for (;;) {
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.stop) break;
    }
    XrFrameState frameState{XR_TYPE_FRAME_STATE};
    {
      std::lock_guard lock(shared_.mutex);
      // Raised and announced before the call, since a thread blocked in xrWaitFrame can tell
      // nobody. For a moment the flag is therefore true although the runtime has not been entered
      // yet.
      shared_.gameInWait = true;
    }
    shared_.changed.notify_all();
    const XrResult waitedFor = xrCalls("xrWaitFrame", "game thread", frameResults({XR_SUCCESS}),
                                       [&] { return xrWaitFrame(session_handle_, nullptr, &frameState); });
    {
      std::lock_guard lock(shared_.mutex);
      shared_.gameInWait = false;
    }
    // The session is not running: the game thread's frame loop is over.
    if (waitedFor == XR_ERROR_SESSION_NOT_RUNNING && plan_.endMidFrame) break;
    // Other failures are retried after 10 ms, so that a lasting error does not spin, and stop is
    // looked at again at the top of the loop.
    if (XR_FAILED(waitedFor)) {
      sleepSeconds(0.01);
      continue;
    }
    // Handed over as soon as the render thread has taken the last one; a
    // frame waited for after the stop is not rendered (nothing waits behind it).
    std::unique_lock lock(shared_.mutex);
    shared_.changed.wait(lock, [this] { return shared_.waited.empty() || shared_.stop || shared_.sessionEnded; });
    if (shared_.stop || shared_.sessionEnded) break;
    shared_.waited.push_back(frameState);
    lock.unlock();
    shared_.changed.notify_all();
  }
  {
    std::lock_guard lock(shared_.mutex);
    // Says that no further frame will come; the render thread leaves as soon as the queue is
    // empty.
    shared_.gameEnded = true;
  }
  shared_.changed.notify_all();
}

// Carries one frame from its wait to its end: objects are taken under the lock, layers built,
// images acquired, rendered and released, then the frame is ended or discarded. The objects are
// marked with the frame's number before the lock is let go, and framesDone reaches that number at
// the very end; in between, retire keeps the main thread from destroying them.
void SessionRun::renderFrame(std::mt19937_64& random, bool& begunNotEnded, const XrFrameState* waited) {
  // Hides SessionRun::chance on purpose of threading: that one draws from the main thread's
  // generator, this one from the render thread's.
  auto chance = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(random); };
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  if (waited != nullptr) {
    frameState = *waited;
  } else if (XR_FAILED(xrCall("xrWaitFrame", "", {XR_SUCCESS},
                              [&] { return xrWaitFrame(session_handle_, nullptr, &frameState); }))) {
    sleepSeconds(0.01);
    return;
  }
  shared_.displayTime = frameState.predictedDisplayTime;
  // XR_FRAME_DISCARDED is a success code, so such a frame is rendered like any other. After a
  // failure no frame has begun: no number is used up, and begunNotEnded keeps its value for the
  // next try.
  const XrResult begun = xrCalls("xrBeginFrame", begunNotEnded ? "after a discarded frame" : "",
                                 frameResults({begunNotEnded ? XR_FRAME_DISCARDED : XR_SUCCESS}),
                                 [&] { return xrBeginFrame(session_handle_, nullptr); });
  if (XR_FAILED(begun)) return;
  // Numbers start at 1 and count begun frames, so a mark of 0 on an object means that no frame has
  // used it yet, and it passes the test in retire.
  const std::uint64_t frame = ++shared_.frames;

  RenderMode mode;
  {
    std::lock_guard lock(shared_.mutex);
    mode = shared_.mode;
  }
  const bool roomCheck = mode == RenderMode::RoomCheck;
  // A discarded frame is begun and not ended; an empty one is ended without layers. In the room
  // check no frame is discarded and all are empty, so that only the room can be seen.
  const bool discard = !roomCheck && chance() < 0.03;
  const bool empty = roomCheck || !frameState.shouldRender || chance() < 0.07;
  XrEnvironmentBlendMode blend = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  // Outside the room check, blocks of 40 frames alternate: for frame 55, 55 / 40 is 1, which is
  // odd, so it is blended; for frame 85 it is 2 and the frame is opaque.
  if (info_.alphaBlendOffered && plan_.passthrough && (roomCheck || (frame / 40) % 2 == 1)) {
    blend = XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND;
  }

  // The frame's objects, taken while the main thread may be retiring others.
  std::vector<std::shared_ptr<Swapchain>> colour;
  std::vector<std::shared_ptr<Swapchain>> depth;
  std::vector<std::shared_ptr<Swapchain>> offscreen;
  std::vector<std::shared_ptr<Space>> spaces;
  std::vector<std::shared_ptr<PassthroughLayer>> passthroughLayers;
  if (!empty) {
    std::lock_guard lock(shared_.mutex);
    // Everything taken may be named by this frame: marked now, under the
    // lock, so that the main thread's retiring waits for the frame's end.
    for (const auto& sc : shared_.swapchains) {
      // A retiring object must be passed over, because a new mark would raise the number that
      // retire is waiting for and could keep it waiting frame after frame.
      if (sc->retiring || sc->broken) continue;
      sc->namedInFrame = frame;
      (sc->layerSource() ? colour : sc->depth ? depth : offscreen).push_back(sc);
    }
    for (const auto& space : shared_.spaces) {
      if (space->retiring) continue;
      space->namedInFrame = frame;
      spaces.push_back(space);
    }
    for (const auto& layer : shared_.passthroughLayers) {
      if (layer->retiring) continue;
      layer->namedInFrame = frame;
      passthroughLayers.push_back(layer);
    }
  }
  std::vector<std::shared_ptr<Swapchain>> used;
  std::vector<std::shared_ptr<Space>> usedSpaces;
  std::vector<std::shared_ptr<PassthroughLayer>> usedLayers;
  // Keeps a swapchain shown by several layers down to one entry, since the loop below acquires,
  // renders and releases once per entry.
  auto use = [&](const std::shared_ptr<Swapchain>& sc) {
    if (std::find(used.begin(), used.end(), sc) == used.end()) used.push_back(sc);
  };
  auto pickSpace = [&]() -> XrSpace {
    if (spaces.empty()) return local_;
    const auto& space = spaces[random() % spaces.size()];
    usedSpaces.push_back(space);
    return space->handle;
  };
  // Gives a rectangle that lies inside the image. For a width of 64 the offset is 0 to 16 and up
  // to 16 more are cut off the far side, so the extent is 32 to 64: offset 10 and a cut of 5 give
  // an extent of 49, which ends at 59.
  auto pickRect = [&](const Swapchain& sc) {
    XrRect2Di rect;
    const auto w = static_cast<std::int32_t>(sc.info.width);
    const auto h = static_cast<std::int32_t>(sc.info.height);
    rect.offset = {static_cast<std::int32_t>(random() % static_cast<std::uint64_t>(w / 4 + 1)),
                   static_cast<std::int32_t>(random() % static_cast<std::uint64_t>(h / 4 + 1))};
    rect.extent = {std::max(1, w - rect.offset.x - static_cast<std::int32_t>(random() % static_cast<std::uint64_t>(w / 4 + 1))),
                   std::max(1, h - rect.offset.y - static_cast<std::int32_t>(random() % static_cast<std::uint64_t>(h / 4 + 1)))};
    return rect;
  };
  // Only what the instance enabled: the extensions the runtime did not offer were left out.
  const bool invertedAlpha = info_.enabled.count("XR_EXT_composition_layer_inverted_alpha") != 0;
  const bool depthLayers = info_.enabled.count("XR_KHR_composition_layer_depth") != 0;
  const bool cylinderLayers = info_.enabled.count("XR_KHR_composition_layer_cylinder") != 0;
  auto layerFlags = [&] {
    XrCompositionLayerFlags flags = 0;
    if (chance() < 0.5) flags |= XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    if (chance() < 0.2) flags |= XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT;
    if (chance() < 0.1) flags |= XR_COMPOSITION_LAYER_CORRECT_CHROMATIC_ABERRATION_BIT;
    if (invertedAlpha && chance() < 0.2) flags |= XR_COMPOSITION_LAYER_INVERTED_ALPHA_BIT_EXT;
    return flags;
  };

  // Layers: built now, their images rendered below.
  std::vector<XrCompositionLayerProjection> projections;
  std::vector<std::array<XrCompositionLayerProjectionView, 2>> projectionViews;
  std::vector<std::array<XrCompositionLayerDepthInfoKHR, 2>> depthInfos;
  std::vector<XrCompositionLayerQuad> quads;
  std::vector<XrCompositionLayerCylinderKHR> cylinders;
  std::vector<XrCompositionLayerPassthroughQV> passthroughs;
  std::vector<int> order;  // 0 projection, 1 quad, 2 cylinder, 3 passthrough, by index
  // Has one entry per view or layer shown, so a pair that occurs twice is written twice. Depth
  // images are not entered; they get the clear and nothing else.
  std::vector<std::pair<std::shared_ptr<Swapchain>, std::uint32_t>> drawInto;  // swapchain, array layer
  // The reserved room is needed for correctness. Projections keep pointers to their views, and
  // views to their depth infos, until xrEndFrame; a reallocation would leave these dangling. A
  // frame has at most 4 layers and each adds at most one element per vector, so whoever raises
  // layerCount must raise these numbers too.
  projections.reserve(4);
  projectionViews.reserve(4);
  depthInfos.reserve(4);
  quads.reserve(4);
  cylinders.reserve(4);
  passthroughs.reserve(4);
  std::string describe;
  if (!empty && !discard) {
    const int layerCount = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < layerCount; ++i) {
      // Splits into 0.35 projection, 0.25 quad, 0.20 cylinder and 0.20 passthrough. A kind whose
      // images or extension are lacking falls through to a passthrough layer, or to no layer if
      // there is none, so a frame can end with fewer than layerCount layers.
      const double kind = chance();
      if (kind < 0.35 && !colour.empty()) {
        XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
        locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
        locateInfo.displayTime = frameState.predictedDisplayTime;
        locateInfo.space = local_;
        XrViewState viewState{XR_TYPE_VIEW_STATE};
        XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
        std::uint32_t count = 0;
        // Done before the vectors grow, so that a failed call leaves no unfilled entry behind.
        if (XR_FAILED(xrCall("xrLocateViews", "for a projection layer", {XR_SUCCESS}, [&] {
              return xrLocateViews(session_handle_, &locateInfo, &viewState, 2, &count, views);
            }))) {
          continue;
        }
        projectionViews.emplace_back();
        depthInfos.emplace_back();
        auto& pv = projectionViews.back();
        auto& di = depthInfos.back();
        const auto& first = colour[random() % colour.size()];
        const auto& second = chance() < 0.5 ? first : colour[random() % colour.size()];
        const bool withDepth = depthLayers && !depth.empty() && chance() < 0.6;
        const auto depthSc = withDepth ? depth[random() % depth.size()] : nullptr;
        for (std::uint32_t eye = 0; eye < 2; ++eye) {
          const auto& sc = eye == 0 ? first : second;
          use(sc);
          pv[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
          pv[eye].pose = views[eye].pose;
          pv[eye].fov = views[eye].fov;
          pv[eye].subImage.swapchain = sc->handle;
          pv[eye].subImage.imageRect = pickRect(*sc);
          // The eyes take different array layers where there are several: with an arraySize of 3
          // the left eye takes 0 and the right eye 1. With a single layer both take 0, and if they
          // also share the swapchain they show two rectangles of the same image.
          pv[eye].subImage.imageArrayIndex = sc->info.arraySize > 1 ? eye % sc->info.arraySize : 0;
          drawInto.emplace_back(sc, pv[eye].subImage.imageArrayIndex);
          if (depthSc) {
            use(depthSc);
            di[eye] = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
            di[eye].subImage.swapchain = depthSc->handle;
            di[eye].subImage.imageRect = pickRect(*depthSc);
            di[eye].subImage.imageArrayIndex = static_cast<std::uint32_t>(random() % depthSc->info.arraySize);
            di[eye].minDepth = 0.0f;
            di[eye].maxDepth = 1.0f;
            di[eye].nearZ = 0.1f;
            di[eye].farZ = 100.0f;
            pv[eye].next = &di[eye];
          }
        }
        XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
        projection.layerFlags = layerFlags();
        projection.space = local_;
        projection.viewCount = 2;
        projection.views = pv.data();
        projections.push_back(projection);
        order.push_back(0);
        describe += " projection[" + first->describe() + (second != first ? ", " + second->describe() : "") +
                    (depthSc ? ", depth " + depthSc->describe() : "") + "]";
      } else if (kind < 0.6 && !colour.empty()) {
        const auto& sc = colour[random() % colour.size()];
        use(sc);
        XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
        quad.layerFlags = layerFlags();
        quad.space = pickSpace();
        const XrEyeVisibility visibility[] = {XR_EYE_VISIBILITY_BOTH, XR_EYE_VISIBILITY_LEFT, XR_EYE_VISIBILITY_RIGHT};
        quad.eyeVisibility = visibility[random() % 3];
        quad.subImage.swapchain = sc->handle;
        quad.subImage.imageRect = pickRect(*sc);
        quad.subImage.imageArrayIndex = static_cast<std::uint32_t>(random() % sc->info.arraySize);
        drawInto.emplace_back(sc, quad.subImage.imageArrayIndex);
        quad.pose = identityPose();
        quad.pose.position = {static_cast<float>(chance() - 0.5), static_cast<float>(chance() - 0.5),
                              -1.0f - static_cast<float>(chance() * 2)};
        quad.size = {0.2f + static_cast<float>(chance()), 0.2f + static_cast<float>(chance())};
        quads.push_back(quad);
        order.push_back(1);
        describe += " quad[" + sc->describe() + "]";
      } else if (kind < 0.8 && cylinderLayers && !colour.empty()) {
        const auto& sc = colour[random() % colour.size()];
        use(sc);
        XrCompositionLayerCylinderKHR cylinder{XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR};
        cylinder.layerFlags = layerFlags();
        cylinder.space = pickSpace();
        cylinder.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
        cylinder.subImage.swapchain = sc->handle;
        cylinder.subImage.imageRect = pickRect(*sc);
        cylinder.subImage.imageArrayIndex = static_cast<std::uint32_t>(random() % sc->info.arraySize);
        drawInto.emplace_back(sc, cylinder.subImage.imageArrayIndex);
        cylinder.pose = identityPose();
        cylinder.radius = 0.5f + static_cast<float>(chance() * 2.5);
        // Reaches from 0.3 up towards 2 pi, the upper limit OpenXR sets for the angle; a draw of
        // 0.5 gives 0.3 + 0.5 * 5.98 = 3.29.
        cylinder.centralAngle = 0.3f + static_cast<float>(chance()) * (2 * kPi - 0.3f);
        cylinder.aspectRatio = 0.5f + static_cast<float>(chance() * 1.5);
        cylinders.push_back(cylinder);
        order.push_back(2);
        describe += " cylinder[" + sc->describe() + "]";
      } else if (!passthroughLayers.empty()) {
        const auto& layer = passthroughLayers[random() % passthroughLayers.size()];
        usedLayers.push_back(layer);
        XrCompositionLayerPassthroughQV passthrough{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
        passthrough.flags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
        passthrough.layerHandle = layer->handle;
        passthroughs.push_back(passthrough);
        order.push_back(3);
        describe += " passthrough[ptl" + std::to_string(layer->id) + "]";
      }
    }
  }
  // Now and then an image rendered that no layer shows (a cube map, a
  // render target kept for later).
  if (!empty && !offscreen.empty() && chance() < 0.3) use(offscreen[random() % offscreen.size()]);
  if (!empty && !depth.empty() && chance() < 0.1) use(depth[random() % depth.size()]);

  {
    std::lock_guard lock(shared_.mutex);
    for (const auto& sc : used) sc->namedInFrame = frame;
    for (const auto& space : usedSpaces) space->namedInFrame = frame;
    for (const auto& layer : usedLayers) layer->namedInFrame = frame;
  }

  // Acquire, render, release: each swapchain's image once per frame.
  std::vector<std::pair<std::shared_ptr<Swapchain>, std::uint32_t>> acquired;
  for (const auto& sc : used) {
    // OpenXR lets the image of a static swapchain be acquired once. Later frames pass it by here,
    // while their layers go on showing what was rendered that first time.
    if (sc->isStatic() && sc->staticDone) continue;
    std::uint32_t index = 0;
    if (XR_FAILED(xrCall("xrAcquireSwapchainImage", sc->describe(), {XR_SUCCESS},
                         [&] { return xrAcquireSwapchainImage(sc->handle, nullptr, &index); }))) {
      continue;
    }
    XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    waitInfo.timeout = XR_INFINITE_DURATION;
    xrCall("xrWaitSwapchainImage", sc->describe(), {XR_SUCCESS},
           [&] { return xrWaitSwapchainImage(sc->handle, &waitInfo); });
    if (index < sc->images.size()) acquired.emplace_back(sc, index);
  }
  if (!acquired.empty()) {
    // Counts the errors of this frame's recording up to submit. An error in begin enters the
    // total, which stops the submission, but is not laid to a swapchain.
    ownValidationErrors = 0;
    device_.renderer.begin(frame);
    std::string brokenNames;
    for (const auto& [sc, index] : acquired) {
      // A rise while this swapchain is being recorded is put down to it, which works because the
      // layer reports within the offending call and on this thread.
      const int before = ownValidationErrors;
      const ImageTarget target = sc->target(index);
      const XrSwapchainUsageFlags usage = sc->info.usageFlags;
      // Clearing first gives the shown layers content even when the draw of chance below adds
      // nothing to them.
      device_.renderer.clear(target, colourOf(frame, sc->id));
      for (const auto& [drawn, layer] : drawInto) {
        if (drawn != sc) continue;
        // Each layer shown is written as the usage allows: drawn into as an
        // attachment, also through a view of the other format of the pair
        // (MUTABLE_FORMAT), or stored into by a compute shader
        // (UNORDERED_ACCESS, single-sampled).
        const double how = chance();
        // An image fit for both ways gets a store with probability 0.3, a draw with 0.3 and no
        // more than the clear with 0.4. An attachment that cannot be stored into is drawn with
        // 0.6, and an image with neither usage keeps its clear.
        if ((usage & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) != 0 && target.samples == 1 &&
            target.format == VK_FORMAT_R8G8B8A8_UNORM && how < 0.3) {
          device_.renderer.store(target, layer, colourOf(frame + 11, sc->id));
        } else if ((usage & XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) != 0 && how < 0.6) {
          ImageTarget view = target;
          // Changing the format in the copy asks the renderer for a view in that format; the image
          // keeps its own. createSwapchain sets the mutable bit only where a sibling format
          // exists, so the result is not VK_FORMAT_UNDEFINED.
          if ((usage & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) != 0 && chance() < 0.5) {
            view.format = test::siblingFormat(target.format);
          }
          device_.renderer.draw(view, layer, colourOf(frame + 7, sc->id), {-0.8f, -0.8f, 0.9f, 0.9f});
        }
        if (chance() < 0.2) device_.renderer.bind(target, layer);
      }
      if (ownValidationErrors != before) {
        sc->broken = true;
        brokenNames += " " + sc->describe();
      }
    }
    if (ownValidationErrors > 0) {
      // The images lack what the application asked for: its work is not
      // submitted, and these swapchains are not used again.
      const std::string& names = brokenNames;
      fault("recording-abandoned", "frame " + std::to_string(frame) +
                                       ": the application's commands addressed subresources the runtime's images "
                                       "lack (see the validation faults); not submitted; not used again:" + names);
    }
    // Called in either case, because the renderer has to close the frame it began; false makes it
    // abandon the commands instead of handing them to the queue.
    device_.renderer.submit(ownValidationErrors == 0);
    std::lock_guard lock(shared_.mutex);
    // Set before framesDone reaches this frame, so that retire cannot let an object go on the
    // calls alone while the GPU is still writing it.
    for (const auto& [sc, index] : acquired) sc->renderedInFrame = frame;
  }
  // Releasing comes after submit: the work on an image has to be in the queue before the image is
  // given back, since the runtime may read it from then on.
  for (const auto& entry : acquired) {
    const auto& sc = entry.first;
    xrCall("xrReleaseSwapchainImage", sc->describe(), {XR_SUCCESS},
           [&] { return xrReleaseSwapchainImage(sc->handle, nullptr); });
    if (sc->isStatic()) sc->staticDone = true;
  }

  // In seeds that end mid-frame, the end comes now, while this frame is begun.
  if (plan_.endMidFrame) lingerInFrame(frame);

  // The images have been released although the frame is not ended, and framesDone still moves on
  // below, because no later call of this frame names its objects.
  if (discard) {
    trace("frame %llu discarded (begun, not ended)", static_cast<unsigned long long>(frame));
    begunNotEnded = true;
  } else {
    std::vector<const XrCompositionLayerBaseHeader*> layers;
    // One running index per kind turns order back into pointers: for the order 1, 0, 1 the layers
    // are quads[0], projections[0], quads[1]. The addresses are taken now that the vectors no
    // longer grow.
    std::size_t p = 0, q = 0, c = 0, t = 0;
    for (int kind : order) {
      switch (kind) {
        case 0: layers.push_back(reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projections[p++])); break;
        case 1: layers.push_back(reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quads[q++])); break;
        case 2: layers.push_back(reinterpret_cast<const XrCompositionLayerBaseHeader*>(&cylinders[c++])); break;
        case 3: layers.push_back(reinterpret_cast<const XrCompositionLayerBaseHeader*>(&passthroughs[t++])); break;
      }
    }
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = frameState.predictedDisplayTime;
    endInfo.environmentBlendMode = blend;
    endInfo.layerCount = static_cast<std::uint32_t>(layers.size());
    endInfo.layers = layers.data();
    {
      std::lock_guard lock(shared_.mutex);
      ++shared_.endFrameEntries;
      shared_.inEndFrame = true;
    }
    shared_.changed.notify_all();
    char detail[64];
    std::snprintf(detail, sizeof(detail), "frame %llu, %zu layers%s", static_cast<unsigned long long>(frame),
                  layers.size(), blend == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND ? ", alpha blend" : "");
    const XrResult ended = xrCalls("xrEndFrame", detail + describe, frameResults({XR_SUCCESS}),
                                   [&] { return xrEndFrame(session_handle_, &endInfo); });
    // A refused frame stays begun: the next xrBeginFrame discards it.
    begunNotEnded = XR_FAILED(ended);
  }
  {
    std::lock_guard lock(shared_.mutex);
    // The counters move for discarded frames as well. gpuDone may stay below frame while the GPU
    // is busy and catches up in a later frame or when renderLoop ends; the notify that follows
    // lets retire look again.
    shared_.inEndFrame = false;
    shared_.framesDone = frame;
    shared_.gpuDone = device_.renderer.completedFrame();
  }
  shared_.changed.notify_all();
}

}  // namespace

// Runs one plan from instance to teardown and returns the number of faults. The sessions use the
// same instance and device in turn; one that destroys the instance ends the loop, and those
// planned after it are not run.
int runSeed(const SeedPlan& plan, const RunOptions& options) {
  setThreadLetter('M');
  if (!options.tracePath.empty()) openTrace(options.tracePath);
  ServerControl server(options.controlIn, options.controlOut);

  InstanceInfo info;
  std::vector<const char*> wanted = {"XR_KHR_vulkan_enable2"};
  if (plan.depthLayers) wanted.push_back("XR_KHR_composition_layer_depth");
  if (plan.cylinderLayers) wanted.push_back("XR_KHR_composition_layer_cylinder");
  if (plan.invertedAlpha) wanted.push_back("XR_EXT_composition_layer_inverted_alpha");
  if (plan.passthrough) wanted.push_back("XR_QV_passthrough");
  std::uint32_t count = 0;
  xrCall("xrEnumerateInstanceExtensionProperties", "count", {XR_SUCCESS},
         [&] { return xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr); });
  std::vector<XrExtensionProperties> offered(count, {XR_TYPE_EXTENSION_PROPERTIES});
  xrCall("xrEnumerateInstanceExtensionProperties", "list", {XR_SUCCESS},
         [&] { return xrEnumerateInstanceExtensionProperties(nullptr, count, &count, offered.data()); });
  std::vector<const char*> enabled;
  for (const char* name : wanted) {
    // Asking for an extension that is not offered would make xrCreateInstance fail, so the wishes
    // are cut down to the offers, and info.enabled records what is left for renderFrame.
    const bool there = std::any_of(offered.begin(), offered.end(),
                                   [&](const XrExtensionProperties& p) { return std::strcmp(p.extensionName, name) == 0; });
    if (there) {
      enabled.push_back(name);
      info.enabled.insert(name);
    } else {
      trace("extension %s is not offered", name);
    }
  }
  XrInstanceCreateInfo createInfo{XR_TYPE_INSTANCE_CREATE_INFO};
  std::snprintf(createInfo.applicationInfo.applicationName, sizeof(createInfo.applicationInfo.applicationName),
                "tessaly-engine-client");
  std::snprintf(createInfo.applicationInfo.engineName, sizeof(createInfo.applicationInfo.engineName), "engine");
  createInfo.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  createInfo.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
  createInfo.enabledExtensionNames = enabled.data();
  setPhase("xrCreateInstance");
  if (XR_FAILED(xrCall("xrCreateInstance", "", {XR_SUCCESS},
                       [&] { return xrCreateInstance(&createInfo, &info.instance); }))) {
    return faultCount();
  }
  XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  xrCall("xrGetSystem", "HMD", {XR_SUCCESS}, [&] { return xrGetSystem(info.instance, &systemInfo, &info.system); });
  xrCall("xrEnumerateViewConfigurationViews", "count", {XR_SUCCESS}, [&] {
    return xrEnumerateViewConfigurationViews(info.instance, info.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                             &count, nullptr);
  });
  info.views.assign(count, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
  xrCall("xrEnumerateViewConfigurationViews", "list", {XR_SUCCESS}, [&] {
    return xrEnumerateViewConfigurationViews(info.instance, info.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
                                             count, &count, info.views.data());
  });
  // Bounds the random sample counts in createSwapchain. It starts at 1, so the modulus there is
  // not zero even if no view is listed.
  for (const auto& view : info.views) info.maxSamples = std::max(info.maxSamples, view.maxSwapchainSampleCount);
  xrCall("xrEnumerateEnvironmentBlendModes", "count", {XR_SUCCESS}, [&] {
    return xrEnumerateEnvironmentBlendModes(info.instance, info.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                            &count, nullptr);
  });
  std::vector<XrEnvironmentBlendMode> modes(count);
  xrCall("xrEnumerateEnvironmentBlendModes", "list", {XR_SUCCESS}, [&] {
    return xrEnumerateEnvironmentBlendModes(info.instance, info.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
                                            count, &count, modes.data());
  });
  info.alphaBlendOffered =
      std::find(modes.begin(), modes.end(), XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND) != modes.end();
  if (plan.passthrough) {
    info.passthrough.load(info.instance);
    if (!info.passthrough.complete()) fault("missing-command", "a passthrough command is not handed out");
    if (!info.alphaBlendOffered) trace("alpha blending is not offered");
  }

  setPhase("Vulkan device");
  Device device;
  const std::string failed = device.create(info.instance, info.system);
  if (!failed.empty()) {
    fault("vulkan", failed);
    xrDestroyInstance(info.instance);
    return faultCount();
  }
  if (const std::string rendererFailed = device.makeRenderer(); !rendererFailed.empty()) {
    fault("vulkan", rendererFailed);
  }
  std::unique_ptr<Device> second;
  // Made on the first call and kept for later sessions, as a plan may need no second device at
  // all. A failed creation leaves second null: that session goes without, and a later one tries
  // again.
  auto secondDevice = [&]() -> Device* {
    if (!second) {
      second = std::make_unique<Device>();
      const std::string secondFailed = second->create(info.instance, info.system);
      if (!secondFailed.empty()) {
        fault("vulkan", "second device: " + secondFailed);
        second.reset();
      }
    }
    return second.get();
  };

  std::printf("RSS after set-up: %ld kB, heap in use %ld kB\n", residentKilobytes(), heapInUseKilobytes());
  std::fflush(stdout);
  for (std::size_t i = 0; i < plan.sessions.size() && info.instance != XR_NULL_HANDLE; ++i) {
    SessionRun run(plan, plan.sessions[i], static_cast<int>(i + 1), info, device, server, secondDevice);
    run.run();
  }
  if (info.instance != XR_NULL_HANDLE) {
    setPhase("xrDestroyInstance");
    xrCall("xrDestroyInstance", "", {XR_SUCCESS}, [&] { return xrDestroyInstance(info.instance); });
    info.instance = XR_NULL_HANDLE;
  }
  // What the runtime left on the application's devices is reported here.
  setPhase("device teardown");
  // The devices have outlived the instance for this moment: whatever the runtime made on them
  // should be gone by now, and the messengers report the objects that are still there when each
  // device is destroyed.
  if (second) second->destroy();
  device.destroy();
  setPhase("exit");
  std::printf("RSS at the end: %ld kB, peak %ld kB\n", residentKilobytes(), peakResidentKilobytes());
  std::fflush(stdout);
  return faultCount();
}

}  // namespace tessaly::engine_client
