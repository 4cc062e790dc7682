// An OpenXR application of ours that ends its process without destroying
// anything, as scripts that raised, engines' quick quits and failed test
// assertions do: through Debian's OpenXR loader (XR_RUNTIME_JSON names the
// runtime) it makes a Vulkan device through XR_KHR_vulkan_enable2, a session
// with an attached action set, a space and a swapchain, renders into the
// swapchain and ends frames (syncing its actions and polling events in each),
// and then ends one way:
//
//   tessaly_process_end_client <way> <validation> [anchor] [rounds]
//
//   return          returns from main after its frames
//   exit-main       calls exit(0) on the main thread while a frame thread is in its frame loop
//   exit-thread     calls exit(0) on a thread of its own while the frame thread is in its frame
//                   loop (the main thread waits for the frame thread)
//   remade          destroys its session, device and instance after some frames, makes them
//                   anew, and then ends as exit-thread does; it renders nothing itself, so
//                   that the only Vulkan work of the run is the runtime's
//   exit-composing  queues some 0.4 s of GPU work (without waiting for it) and calls exit(0) on
//                   a thread of its own once a frame call of the frame thread has waited 50 ms
//                   for the runtime's GPU work queued behind it; prints from its last exit
//                   handler whether that call returned ("waiting frame call returned: yes")
//   exit-early      calls exit(0) on the main thread once the session began, before any frame
//   fork            forks while the frame thread is in its frame loop; the child calls exit(0)
//                   at once, with its output going to the parent, which prints it as "child: "
//                   lines, then "child ended: <status> after <ms> ms" and "child changed: <files
//                   of the runtime's data folder that changed meanwhile, or none>"; the parent
//                   then ends as exit-thread does
//   fork-own       ends 3 frames, destroys its session, device and instance, then forks; the
//                   child makes an instance, session and frames of its own (and the anchor) and
//                   ends as exit-thread does, its output printed by the parent as for fork; the
//                   child prints "first frame at: <predicted display time>"; the parent then
//                   returns from main with nothing alive
//   fork-inherit   forks once the frame thread has left its frame loop, with the anchor's save in
//                   flight (the anchor file's lock held until the child ended), then starts
//                   the frame thread anew; the child, with the parent's handles alive,
//                   makes an instance of its own through the runtime's own entry (the loader
//                   serves one instance at a time) and calls exit(0) with it alive; the parent
//                   then ends as exit-thread does
//   sessions       ends a frame in each of 300 sessions one after another on one instance and
//                   device, then ends as exit-thread does in the last
//   instances      ends a frame in the session of each of 30 instances one after another, each
//                   with a Vulkan instance and device of its own, all destroyed but the last,
//                   then ends as exit-thread does in the last
//                   (both render nothing themselves; [rounds] asks for other counts; they print
//                   "descriptors after <n> rounds: <count>" after the 3rd and the last round; with the exit handler counter preloaded,
//                   exit_handler_counter.c, they print "runtime exit handlers after <n> rounds:
//                   <held> held, <registered> registered" and "exit list after <n> rounds:
//                   <places> places" after the 3rd and the last round, and
//                   the counter prints the order of the exit handlers run)
//   exit-window-compiling  ends one frame and calls exit(0) on the main thread as soon as a
//                   thread of the desktop window's device ("w:" and its own name) runs, that
//                   is while the window draws its first frame; with the exit handler counter
//                   preloaded the counter prints the exit order
//   exit-window-frames  ends [rounds] frames (default 10) and then ends as exit-thread does;
//                   with the exit handler counter preloaded the counter prints the exit order
//   exit-destroying calls exit(0) on a thread of its own while the main thread is inside
//                   xrDestroyInstance (the frame thread has stopped its frame loop)
//   throwing-callback  has an XR_EXT_debug_utils messenger whose callback throws on the
//                   runtime's warning of the handles left, and ends as exit-thread does
//
// with <validation> "on" (the Vulkan validation layer watches its instance
// and device) or "off". With "anchor" it also makes a spatial anchor, prints
// "anchor <uuid>", asks for it to be saved and ends at once, without waiting
// for the save (not with exit-early). The Vulkan instance and device, the
// OpenXR handles and the swapchain stay alive to the end. It prints how many
// frames it ended and, from its last exit handler, the validation layer's
// errors and how often its messenger callback threw.
#include "loader_vulkan_session.h"
#include "runtime_library.h"
#include "vulkan_image_uses.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vulkan/vulkan.h>

#include <openxr/tessaly_openxr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sanitizer_build.h"

namespace {

using tessaly::test::ImageUses;
using tessaly::test::VulkanSession;

constexpr std::uint32_t kSize = 128;
constexpr int kFrames = 10;
// The frames of the parent's instance in fork-own.
constexpr int kParentFrames = 3;
// The swapchain of an application that keeps the GPU busy for a while, and
// how often it then clears the image: some 0.4 s of work on the software
// device, well below the while the runtime waits for its own GPU work at
// the end of the process. The runtime's compositions queue behind it, and
// once its ring of frames in flight is full, a frame call waits for them.
constexpr std::uint32_t kLargeSize = 2048;
constexpr int kBusyClears = 160;
// How long a frame call has been waiting when the exit is called.
constexpr std::chrono::milliseconds kWaitingCall{50};

// Everything the application made; never destroyed, as the application ends
// without destroying it (held here, so that it stays reachable to the end).
struct App {
  VulkanSession session;
  ImageUses uses;
  std::uint32_t size = kSize;
  XrSpace local = XR_NULL_HANDLE;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  std::vector<XrSwapchainImageVulkan2KHR> images;
  XrActionSet actionSet = XR_NULL_HANDLE;
  XrAction select = XR_NULL_HANDLE;
  XrDebugUtilsMessengerEXT messenger = XR_NULL_HANDLE;
  std::atomic<int> framesWaited{0};
  // The predicted display time of the first frame waited for.
  std::atomic<XrTime> firstDisplayTime{0};
  std::atomic<int> framesEnded{0};
  std::atomic<bool> failed{false};
  // The exiting thread asks the frame thread to stop its own rendering, and
  // the frame thread tells when it has: from then on only the runtime works
  // on the device. An application that never renders starts so.
  std::atomic<bool> stopRendering{false};
  std::atomic<bool> renderingStopped{false};
  // Asked to, the frame thread queues GPU work in its next frame without
  // waiting for it. It tells when it entered its current xrWaitFrame,
  // xrBeginFrame or xrEndFrame (0 outside them) and how many such calls
  // returned. It leaves its frame loop when asked to.
  std::atomic<bool> busyFrame{false};
  std::atomic<bool> busyQueued{false};
  std::atomic<std::int64_t> frameCallSince{0};
  std::atomic<int> frameCallsReturned{0};
  // The frame calls returned when the exit was called while one waited (-1: none).
  std::atomic<int> returnedAtExit{-1};
  std::atomic<bool> stopFrames{false};
  // The anchor made, once its creation completed (the frame thread polls the events).
  std::atomic<XrSpace> anchor{XR_NULL_HANDLE};
  // What GPU work not waited for holds, and the application of an instance
  // destroyed before this one.
  ImageUses::Kept busyKept;
  App* earlier = nullptr;
};
App* app = nullptr;
// How often the messenger's callback threw.
std::atomic<int> callbackThrows{0};
// Set in a forked child (see __lsan_is_turned_off below).
bool inForkedChild = false;

template <class Pfn>
Pfn command(const char* name) {
  PFN_xrVoidFunction function = nullptr;
  xrGetInstanceProcAddr(app->session.instance, name, &function);
  return reinterpret_cast<Pfn>(function);
}

XrPath path(const char* text) {
  XrPath value = XR_NULL_PATH;
  xrStringToPath(app->session.instance, text, &value);
  return value;
}

// An action set with one action bound to the simple controller's select, attached.
bool attachActions() {
  if (app->actionSet != XR_NULL_HANDLE) {
    XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    attach.countActionSets = 1;
    attach.actionSets = &app->actionSet;
    return XR_SUCCEEDED(xrAttachSessionActionSets(app->session.session, &attach));
  }
  XrActionSetCreateInfo setInfo{XR_TYPE_ACTION_SET_CREATE_INFO};
  std::strcpy(setInfo.actionSetName, "main");
  std::strcpy(setInfo.localizedActionSetName, "Main");
  if (XR_FAILED(xrCreateActionSet(app->session.instance, &setInfo, &app->actionSet))) return false;
  XrActionCreateInfo actionInfo{XR_TYPE_ACTION_CREATE_INFO};
  actionInfo.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
  std::strcpy(actionInfo.actionName, "select");
  std::strcpy(actionInfo.localizedActionName, "Select");
  if (XR_FAILED(xrCreateAction(app->actionSet, &actionInfo, &app->select))) return false;
  const XrActionSuggestedBinding binding{app->select, path("/user/hand/left/input/select/click")};
  XrInteractionProfileSuggestedBinding suggested{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
  suggested.interactionProfile = path("/interaction_profiles/khr/simple_controller");
  suggested.countSuggestedBindings = 1;
  suggested.suggestedBindings = &binding;
  if (XR_FAILED(xrSuggestInteractionProfileBindings(app->session.instance, &suggested))) return false;
  XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  attach.countActionSets = 1;
  attach.actionSets = &app->actionSet;
  return XR_SUCCEEDED(xrAttachSessionActionSets(app->session.session, &attach));
}

// The messenger's callback: throws on the runtime's warning of the handles
// left behind, as a callback that turns warnings into exceptions would.
XrBool32 XRAPI_CALL throwOnLeftovers(XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                                     const XrDebugUtilsMessengerCallbackDataEXT* data, void*) {
  if (data != nullptr && data->message != nullptr && std::strstr(data->message, "still registered") != nullptr) {
    ++callbackThrows;
    throw std::runtime_error(data->message);
  }
  return XR_FALSE;
}

bool createThrowingMessenger() {
  auto create = command<PFN_xrCreateDebugUtilsMessengerEXT>("xrCreateDebugUtilsMessengerEXT");
  if (create == nullptr) return false;
  XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverities = XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                           XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      XR_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT |
                      XR_DEBUG_UTILS_MESSAGE_TYPE_CONFORMANCE_BIT_EXT;
  info.userCallback = &throwOnLeftovers;
  return XR_SUCCEEDED(create(app->session.instance, &info, &app->messenger));
}

struct StartOptions {
  bool validation = false;
  bool anchors = false;
  bool render = true;
  bool messenger = false;
  std::uint32_t size = kSize;
};

bool beginSession(const StartOptions& options);

bool start(const StartOptions& options) {
  app->session.applicationName = "tessaly-process-end-client";
  app->size = options.size;
  app->session.deviceOptions.validation = options.validation;
  std::vector<const char*> extensions;
  if (options.anchors) {
    extensions = {XR_QV_SPATIAL_ENTITY_EXTENSION_NAME, XR_QV_SPATIAL_ENTITY_STORAGE_EXTENSION_NAME};
  }
  if (options.messenger) {
    extensions.push_back(XR_EXT_DEBUG_UTILS_EXTENSION_NAME);
  }
  if (!app->session.start(extensions)) return false;
  if (options.messenger && !createThrowingMessenger()) return false;
  return beginSession(options);
}

// A further session on the instance and device of the last one, which is
// destroyed first (its space and swapchain with it); the application renders
// nothing itself in it.
bool remakeSession() {
  if (XR_FAILED(app->session.destroySession())) return false;
  const XrGraphicsBindingVulkan2KHR binding = app->session.vulkan.binding();
  XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
  info.next = &binding;
  info.systemId = app->session.system;
  if (XR_FAILED(xrCreateSession(app->session.instance, &info, &app->session.session))) return false;
  StartOptions options;
  options.render = false;
  return beginSession(options);
}

// The session's actions attached, the session begun, a space and a swapchain.
bool beginSession(const StartOptions& options) {
  if (!attachActions() || !app->session.begin()) return false;
  if (!options.render) {
    app->stopRendering = true;
  } else if (const std::string failed = app->uses.create(app->session.vulkan.device); !failed.empty()) {
    std::printf("uses: %s\n", failed.c_str());
    return false;
  }
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  if (XR_FAILED(xrCreateReferenceSpace(app->session.session, &spaceInfo, &app->local))) return false;
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  info.format = VK_FORMAT_R8G8B8A8_SRGB;
  info.sampleCount = 1;
  info.width = app->size;
  info.height = app->size;
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  if (XR_FAILED(xrCreateSwapchain(app->session.session, &info, &app->swapchain))) return false;
  std::uint32_t count = 0;
  xrEnumerateSwapchainImages(app->swapchain, 0, &count, nullptr);
  app->images.assign(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
  return XR_SUCCEEDED(xrEnumerateSwapchainImages(app->swapchain, count, &count,
                                                 reinterpret_cast<XrSwapchainImageBaseHeader*>(app->images.data())));
}

// Clears the acquired image on the application's queue, as its renderer
// would, `clears` times; waits for the work unless told not to (then the
// work and what it holds, in the application's busyKept, are left to the
// end of the process).
void render(std::uint32_t index, float shade, int clears = 1, bool wait = true) {
  tessaly::test::VulkanXrDevice& vulkan = app->session.vulkan;
  VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = vulkan.commandPool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(vulkan.device, &allocate, &commands);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(commands, &begin);
  ImageUses::Kept waited;
  ImageUses::Kept& kept = wait ? waited : app->busyKept;
  for (int clear = 0; clear < clears; ++clear) {
    app->uses.clearAsAttachment(commands, {app->images[index].image, VK_FORMAT_R8G8B8A8_SRGB, app->size, app->size}, 0,
                                VK_FORMAT_R8G8B8A8_SRGB, {shade, 0.5f, 1.0f - shade, 1.0f}, kept);
  }
  vkEndCommandBuffer(commands);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  vkQueueSubmit(vulkan.queue, 1, &submit, VK_NULL_HANDLE);
  if (!wait) return;
  vkQueueWaitIdle(vulkan.queue);
  vkFreeCommandBuffers(vulkan.device, vulkan.commandPool, 1, &commands);
  app->uses.release(kept);
}

// A frame call's result; a failure is printed with the call's name.
bool succeeded(const char* call, XrResult result) {
  if (XR_FAILED(result)) std::printf("%s failed: %d\n", call, static_cast<int>(result));
  return XR_SUCCEEDED(result);
}

// The events of the frame: the anchor's creation is noted, the rest passes.
void pollEvents() {
  XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
  while (xrPollEvent(app->session.instance, &event) == XR_SUCCESS) {
    if (event.type == XR_TYPE_EVENT_DATA_SPATIAL_ANCHOR_CREATE_COMPLETE_QV) {
      const auto& created = reinterpret_cast<const XrEventDataSpatialAnchorCreateCompleteQV&>(event);
      if (XR_SUCCEEDED(created.result)) app->anchor = created.space;
    }
    event = {XR_TYPE_EVENT_DATA_BUFFER};
  }
}

std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A frame call (xrWaitFrame, xrBeginFrame, xrEndFrame), with its start told.
template <class Call>
XrResult timedFrameCall(Call&& call) {
  app->frameCallSince = nowNanoseconds();
  const XrResult result = call();
  app->frameCallSince = 0;
  ++app->frameCallsReturned;
  return result;
}

// One frame: events, wait, begin, actions, render into an image, end with a
// projection layer of it.
bool frame() {
  pollEvents();
  XrFrameState state{XR_TYPE_FRAME_STATE};
  if (!succeeded("xrWaitFrame", timedFrameCall([&state] { return xrWaitFrame(app->session.session, nullptr, &state); }))) {
    return false;
  }
  if (app->framesWaited.fetch_add(1) == 0) app->firstDisplayTime = state.predictedDisplayTime;
  if (!succeeded("xrBeginFrame", timedFrameCall([] { return xrBeginFrame(app->session.session, nullptr); }))) {
    return false;
  }
  const XrActiveActionSet active{app->actionSet, XR_NULL_PATH};
  XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
  sync.countActiveActionSets = 1;
  sync.activeActionSets = &active;
  if (!succeeded("xrSyncActions", xrSyncActions(app->session.session, &sync))) return false;
  std::uint32_t index = 0;
  if (!succeeded("xrAcquireSwapchainImage", xrAcquireSwapchainImage(app->swapchain, nullptr, &index))) return false;
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  waitInfo.timeout = XR_INFINITE_DURATION;
  if (!succeeded("xrWaitSwapchainImage", xrWaitSwapchainImage(app->swapchain, &waitInfo))) return false;
  const bool busy = app->busyFrame.exchange(false);
  if (busy) {
    render(index, 0.5f, kBusyClears, false);
    app->busyQueued = true;
  } else if (!app->stopRendering.load()) {
    render(index, static_cast<float>(app->framesEnded.load() % 10) / 10.0f);
  } else {
    app->renderingStopped = true;
  }
  if (!succeeded("xrReleaseSwapchainImage", xrReleaseSwapchainImage(app->swapchain, nullptr))) return false;

  std::array<XrView, 2> views{{{XR_TYPE_VIEW}, {XR_TYPE_VIEW}}};
  XrViewLocateInfo locate{XR_TYPE_VIEW_LOCATE_INFO};
  locate.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  locate.displayTime = state.predictedDisplayTime;
  locate.space = app->local;
  XrViewState viewState{XR_TYPE_VIEW_STATE};
  std::uint32_t viewCount = 0;
  if (!succeeded("xrLocateViews", xrLocateViews(app->session.session, &locate, &viewState, 2, &viewCount, views.data()))) return false;
  std::array<XrCompositionLayerProjectionView, 2> projected{};
  for (std::size_t eye = 0; eye < projected.size(); ++eye) {
    projected[eye] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
    projected[eye].pose = views[eye].pose;
    projected[eye].fov = views[eye].fov;
    const auto size = static_cast<std::int32_t>(app->size);
    projected[eye].subImage = {app->swapchain, {{0, 0}, {size, size}}, 0};
  }
  XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  layer.space = app->local;
  layer.viewCount = 2;
  layer.views = projected.data();
  const auto* layers = reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer);
  XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
  endInfo.displayTime = state.predictedDisplayTime;
  endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  endInfo.layerCount = 1;
  endInfo.layers = &layers;
  if (!succeeded("xrEndFrame", timedFrameCall([&endInfo] { return xrEndFrame(app->session.session, &endInfo); }))) {
    return false;
  }
  ++app->framesEnded;
  return true;
}

// Frames until the process ends, one fails, or the loop is asked to stop.
void frameLoop() {
  while (!app->stopFrames.load()) {
    if (!frame()) {
      app->failed = true;
      std::printf("a frame failed after %d frames\n", app->framesEnded.load());
      return;
    }
  }
}

// Runs `until` between the frames of the frame thread, or (`ownFrames`)
// ends frames on this thread until it is true; false when a frame failed or
// it never became true.
template <class Until>
bool framesUntil(bool ownFrames, Until&& until) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!until()) {
    if (app->failed.load() || std::chrono::steady_clock::now() > deadline) return false;
    if (ownFrames) {
      if (!frame()) return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

// Makes an anchor a metre ahead, prints its uuid and asks for it to be saved
// locally, without waiting for the save.
bool saveAnchor(bool ownFrames) {
  auto create = command<PFN_xrCreateSpatialAnchorQV>("xrCreateSpatialAnchorQV");
  auto uuidOf = command<PFN_xrGetSpaceUuidQV>("xrGetSpaceUuidQV");
  auto save = command<PFN_xrSaveSpaceQV>("xrSaveSpaceQV");
  if (create == nullptr || uuidOf == nullptr || save == nullptr) return false;
  XrSpatialAnchorCreateInfoQV info{XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_QV};
  info.space = app->local;
  info.poseInSpace = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f}};
  info.time = 1;
  XrAsyncRequestIdQV request = 0;
  if (XR_FAILED(create(app->session.session, &info, &request))) return false;
  if (!framesUntil(ownFrames, [] { return app->anchor.load() != XR_NULL_HANDLE; })) return false;
  XrUuidEXT uuid{};
  if (XR_FAILED(uuidOf(app->anchor.load(), &uuid))) return false;
  char text[37];
  const std::uint8_t* b = uuid.data;
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  std::printf("anchor %s\n", text);
  XrSpaceSaveInfoQV saveInfo{XR_TYPE_SPACE_SAVE_INFO_QV};
  saveInfo.space = app->anchor.load();
  saveInfo.location = XR_SPACE_STORAGE_LOCATION_LOCAL_QV;
  saveInfo.persistenceMode = XR_SPACE_PERSISTENCE_MODE_INDEFINITE_QV;
  return XR_SUCCEEDED(save(app->session.session, &saveInfo, &request));
}

// Waits until the frame thread has ended `count` frames, has stopped its own
// rendering (which the validation layer's and the driver's exit handlers
// would pull from under it, as they would from any application's) and has
// just returned from xrWaitFrame again: the rest of that frame (its image,
// xrEndFrame) is still ahead of it. False when it failed.
bool waitForFrames(int count) {
  if (!framesUntil(false, [count] { return app->framesEnded.load() >= count; })) return false;
  app->stopRendering = true;
  if (!framesUntil(false, [] { return app->renderingStopped.load(); })) return false;
  const int waited = app->framesWaited.load();
  while (app->framesWaited.load() == waited) {
    if (app->failed.load()) return false;
  }
  return true;
}

// Waits until the frame thread has ended `count` frames and stopped its own
// rendering, then has it queue work that keeps the GPU busy, and waits until
// one of its frame calls has been waiting a while: for the runtime's GPU work
// queued behind the application's. Notes how many frame calls had returned.
// False when it failed.
bool waitForComposition(int count) {
  if (!waitForFrames(count)) return false;
  app->busyFrame = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (app->failed.load() || std::chrono::steady_clock::now() > deadline) return false;
    // The count first: a call that returns between the two reads is counted,
    // and the next one has only begun.
    const int returned = app->frameCallsReturned.load();
    const std::int64_t since = app->frameCallSince.load();
    if (app->busyQueued.load() && since != 0 &&
        nowNanoseconds() - since > std::chrono::nanoseconds(kWaitingCall).count()) {
      app->returnedAtExit = returned;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The files under `folder` with their size and modification time.
std::map<std::string, std::string> filesUnder(const std::string& folder) {
  std::map<std::string, std::string> files;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      for (const auto& [inner, state] : filesUnder(path)) files[inner] = state;
    } else {
      files[path] = std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                    std::to_string(info.st_mtim.tv_nsec);
    }
  }
  closedir(dir);
  return files;
}

// The runtime's data folder (persistent data, layout files, anchor file).
std::string dataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::string base = (xdg != nullptr && *xdg != '\0') ? xdg : std::string(home != nullptr ? home : "") + "/.local/share";
  return base + "/VexaXR/Tessaly";
}

// Forks; the child runs `child` (which ends its process), its output going
// to a pipe that the parent prints from. The parent tells how and how fast
// the child ended and which of the runtime's files changed while it lived.
// False when the fork failed.
template <class Child>
bool forkAndRunChild(Child&& child) {
  int output[2];
  if (pipe(output) != 0) return false;
  const std::string folder = dataFolder();
  const auto before = filesUnder(folder);
  std::fflush(stdout);
  std::fflush(stderr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t forked = fork();
  if (forked < 0) return false;
  if (forked == 0) {
    inForkedChild = true;
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    close(output[0]);
    close(output[1]);
    child();
    std::exit(1);
  }
  close(output[1]);
  // The child's output, read until it closes its end.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(output[0], buffer, sizeof(buffer))) != 0;) {
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(output[0]);
  int status = 0;
  waitpid(forked, &status, 0);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    std::printf("child: %s\n", text.substr(from, end == std::string::npos ? std::string::npos : end - from).c_str());
    if (end == std::string::npos) break;
    from = end + 1;
  }
  std::printf("child ended: %d after %lld ms\n", status, static_cast<long long>(took));
  std::string changed;
  const auto after = filesUnder(folder);
  for (const auto& [file, state] : after) {
    const auto it = before.find(file);
    if (it == before.end() || it->second != state) changed += " " + file;
  }
  for (const auto& [file, state] : before) {
    if (after.find(file) == after.end()) changed += " " + file;
  }
  std::printf("child changed:%s\n", changed.empty() ? " none" : changed.c_str());
  return true;
}

// A forked child that calls exit(0) at once.
bool forkAndExitChild() {
  return forkAndRunChild([] { std::exit(0); });
}

// A forked child's own instance, session and frames after the parent's were
// all destroyed: it ends as exit-thread does (exit(0) on a thread of its own
// once the frame thread has ended its frames), with the anchor saved just
// before when asked for. Never returns.
void endOwnInstanceInChild(bool anchor);

void runOwnInstanceInChild(const StartOptions& options, bool anchor) {
  app = new App;  // the parent's application state is gone with its handles
  if (!start(options)) {
    std::printf("start failed\n");
    std::exit(1);
  }
  endOwnInstanceInChild(anchor);
}

// A forked child's own instance beside the parent's, whose copies it
// inherited alive: Debian's loader serves one instance at a time, so the
// child makes it through the runtime's own xrGetInstanceProcAddr (the
// library the manifest names, which is the one already loaded). Then it
// calls exit(0) with the instance alive. Nothing more: the software
// driver's state copied from the parent, whose devices are alive there,
// leaves a device the child made without the threads that run its work (a
// frame would wait for it for ever, and so would the driver's exit
// handler). Never returns.
void runOwnInstanceBesideInherited() {
  const char* manifest = std::getenv("XR_RUNTIME_JSON");
  const PFN_xrGetInstanceProcAddr runtime =
      manifest != nullptr ? tessaly::test::runtimeGetInstanceProcAddr(manifest) : nullptr;
  PFN_xrVoidFunction function = nullptr;
  if (runtime != nullptr) runtime(XR_NULL_HANDLE, "xrCreateInstance", &function);
  const auto createInstance = reinterpret_cast<PFN_xrCreateInstance>(function);
  if (createInstance == nullptr) {
    std::printf("no runtime\n");
    std::exit(1);
  }
  XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strcpy(info.applicationInfo.applicationName, "tessaly-process-end-child");
  std::strcpy(info.applicationInfo.engineName, "none");
  info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  XrInstance instance = XR_NULL_HANDLE;
  const XrResult result = createInstance(&info, &instance);
  std::printf("own xrCreateInstance: %d\n", static_cast<int>(result));
  std::exit(XR_SUCCEEDED(result) ? 0 : 1);
}

// The child's frames on a frame thread of their own, the anchor saved, and
// exit(0) on a thread of its own once the frames are ended. Never returns.
void endOwnInstanceInChild(bool anchor) {
  std::printf("started\n");
  std::thread frames(&frameLoop);
  if (anchor && !saveAnchor(false)) std::exit(1);
  if (!framesUntil(false, [] { return app->framesEnded.load() >= 1; })) std::exit(1);
  std::printf("first frame at: %lld\n", static_cast<long long>(app->firstDisplayTime.load()));
  std::thread exiting([] {
    if (waitForFrames(kFrames)) std::exit(0);
  });
  frames.join();
  exiting.join();
  std::exit(1);
}

// The runtime's exit handlers in the C library's list, and registered in
// all, as the preloaded counter tells (exit_handler_counter.c).
void printExitHandlers(int rounds) {
  using HandlersOf = void (*)(const char*, long*, long*);
  const auto handlersOf = reinterpret_cast<HandlersOf>(dlsym(RTLD_DEFAULT, "tessaly_exit_handlers_of"));
  if (handlersOf == nullptr) {
    std::printf("no exit handler counter\n");
    return;
  }
  long held = 0;
  long registered = 0;
  handlersOf("SIMULATOR", &held, &registered);
  std::printf("runtime exit handlers after %d rounds: %ld held, %ld registered\n", rounds, held, registered);
  using ListLength = void (*)(long*, long*);
  if (const auto listLength = reinterpret_cast<ListLength>(dlsym(RTLD_DEFAULT, "tessaly_exit_list_length"))) {
    long length = 0;
    long most = 0;
    listLength(&length, &most);
    std::printf("exit list after %d rounds: %ld places\n", rounds, length);
  }
}

// The process's resident memory (VmRSS), printed as "resident after <n>
// rounds: <kB> kB".
void printResident(int rounds) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  char line[256];
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    long kilobytes = 0;
    if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) {
      std::printf("resident after %d rounds: %ld kB\n", rounds, kilobytes);
    }
  }
  std::fclose(status);
}

// The process's open file descriptors, printed as "descriptors after <n>
// rounds: <count>".
void printDescriptors(int rounds) {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  // The directory's own descriptor, open while it was read, is not counted.
  std::printf("descriptors after %d rounds: %d\n", rounds, count - 1);
}

// Rounds of sessions (one instance) or of instances, each ending a frame;
// the last stays alive. False when one failed.
bool rounds(bool instances, int count, StartOptions options) {
  options.render = false;
  std::vector<App*> earlier;  // kept reachable, as the remade way keeps its first
  for (int round = 1; round <= count; ++round) {
    if (round == 1) {
      if (!start(options)) return false;
    } else if (instances) {
      app->session.stop();
      earlier.push_back(app);
      app = new App;
      if (!start(options)) return false;
    } else if (!remakeSession()) {
      return false;
    }
    if (!frame()) return false;
    if (round == 3 || round == count) {
      printExitHandlers(round);
      printDescriptors(round);
    }
    if (round == 3 || round % 50 == 0 || round == count) printResident(round);
  }
  static std::vector<App*>* const kept = new std::vector<App*>;
  kept->insert(kept->end(), earlier.begin(), earlier.end());
  return true;
}

// Whether a thread of the desktop window's device runs now: the window's
// own device names its driver's threads "w:" and their name.
bool windowDeviceThreadRuns() {
  bool runs = false;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
      FILE* stat = std::fopen(path.c_str(), "r");
      if (stat == nullptr) continue;
      char line[512] = {};
      const bool read = std::fgets(line, sizeof(line), stat) != nullptr;
      std::fclose(stat);
      // "<tid> (<name>) <state> ..."
      const char* open = std::strchr(line, '(');
      const char* close = std::strrchr(line, ')');
      if (read && open != nullptr && close != nullptr && close[1] == ' ' &&
          std::strncmp(open + 1, "w:", 2) == 0 && close[2] == 'R') {
        runs = true;
      }
    }
    closedir(tasks);
  }
  return runs;
}

// The counter notes the exit order from now on, when it is preloaded.
void beginExitOrder() {
  using Begin = void (*)();
  if (const auto begin = reinterpret_cast<Begin>(dlsym(RTLD_DEFAULT, "tessaly_exit_order_begin"))) begin();
}

// Registered first, so it runs last of all exit handlers: what the
// validation layer reported, up to the end.
void reportAtExit() {
  std::printf("frames ended: %d\n", app->framesEnded.load());
  tessaly::test::printValidation();
  std::printf("callback threw: %d\n", callbackThrows.load());
  if (const int returned = app->returnedAtExit.load(); returned >= 0) {
    std::printf("waiting frame call returned: %s\n", app->frameCallsReturned.load() > returned ? "yes" : "no");
  }
  std::printf("ended\n");
  std::fflush(stdout);
}

}  // namespace

#if TESSALY_ADDRESS_SANITIZER
// The leak checker's hook: a forked child's memory is the parent's without
// the parent's threads, whose stacks and locals hold what the check at the
// child's exit would take for leaks. The parent's own end is checked.
extern "C" int __lsan_is_turned_off() { return inForkedChild ? 1 : 0; }
#endif

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string way = argc > 1 ? argv[1] : "";
  const bool validation = argc > 2 && std::string(argv[2]) == "on";
  const bool anchor = argc > 3 && std::string(argv[3]) == "anchor" && way != "exit-early";
  const std::vector<std::string> ways = {"return",     "exit-main",       "exit-thread",      "remade",
                                         "exit-composing", "exit-early", "fork",       "fork-own",
                                         "exit-destroying", "throwing-callback", "sessions", "instances", "fork-inherit",
                                         "exit-window-compiling", "exit-window-frames"};
  if (std::find(ways.begin(), ways.end(), way) == ways.end()) {
    std::fprintf(stderr, "usage: %s <way> on|off [anchor]\n", argv[0]);
    return 2;
  }
  app = new App;
  std::atexit(&reportAtExit);
  StartOptions options;
  options.validation = validation;
  options.anchors = anchor;
  options.render = way != "remade";
  options.messenger = way == "throwing-callback";
  options.size = way == "exit-composing" ? kLargeSize : kSize;
  if (way == "remade") {
    // The first instance: a session that ends frames, destroyed with its
    // device and instance; the next is made from nothing again.
    if (!start(options)) {
      std::printf("start failed\n");
      return 1;
    }
    for (int i = 0; i < kFrames; ++i) {
      if (!frame()) return 1;
    }
    const int firstFrames = app->framesEnded.load();
    app->session.stop();
    std::printf("first instance destroyed after %d frames\n", firstFrames);
    App* const first = app;
    app = new App;  // the first one's handles are gone; its record stays reachable
    app->earlier = first;
  }
  if (way == "sessions" || way == "instances") {
    const bool instances = way == "instances";
    const int asked = argc > 4 ? std::atoi(argv[4]) : 0;
    if (!rounds(instances, asked > 0 ? asked : (instances ? 30 : 300), options)) {
      std::printf("rounds failed\n");
      return 1;
    }
    std::printf("started\n");
    std::thread frames(&frameLoop);
    std::thread exiting([] {
      if (!waitForFrames(kFrames)) return;
      using Begin = void (*)();
      if (const auto begin = reinterpret_cast<Begin>(dlsym(RTLD_DEFAULT, "tessaly_exit_order_begin"))) begin();
      std::exit(0);
    });
    frames.join();
    exiting.join();
    return 1;
  }
  if (way == "fork-own") {
    // The parent's instance: a session that ends frames, all destroyed; the
    // child makes its own.
    StartOptions first = options;
    first.anchors = false;
    first.render = false;  // nothing of the application's own on the device it destroys
    if (!start(first)) {
      std::printf("start failed\n");
      return 1;
    }
    // Fewer frames than the child's, so that a recording with the child's
    // frames in it is told from the parent's.
    for (int i = 0; i < kParentFrames; ++i) {
      if (!frame()) return 1;
    }
    app->session.stop();
    std::printf("first instance destroyed after %d frames\n", app->framesEnded.load());
    if (!forkAndRunChild([&options, anchor] { runOwnInstanceInChild(options, anchor); })) {
      std::printf("fork failed\n");
      return 1;
    }
    return 0;
  }
  if (!start(options)) {
    std::printf("start failed\n");
    return 1;
  }
  std::printf("started\n");
  if (way == "exit-early") {
    std::exit(0);
  }
  if (way == "exit-window-compiling") {
    if (!frame()) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!windowDeviceThreadRuns() && std::chrono::steady_clock::now() < deadline) {
    }
    beginExitOrder();
    std::exit(0);
  }
  if (way == "return") {
    for (int i = 0; i < kFrames; ++i) {
      if (!frame()) return 1;
    }
    if (anchor && !saveAnchor(true)) return 1;
    return 0;
  }
  std::thread frameThread(&frameLoop);
  if (way == "fork-inherit") {
    // The anchor's save is in flight at the fork: the anchor file's lock is
    // held until the child has ended, and the runtime's request waits for it.
    const std::string lockPath = dataFolder() + "/app_anchors.json.lock";
    const int lock = open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
      std::printf("lock failed\n");
      return 1;
    }
    if (!framesUntil(false, [] { return app->framesEnded.load() >= kFrames / 2; }) ||
        (anchor && !saveAnchor(false))) {
      std::printf("fork failed\n");
      return 1;
    }
    // The child calls into the runtime: no thread of the application is
    // inside a call when it forks (a lock such a call holds would stay held
    // in the child). The frame thread starts anew after the fork.
    app->stopFrames = true;
    frameThread.join();
    app->stopFrames = false;
    if (!forkAndRunChild([] { runOwnInstanceBesideInherited(); })) {
      std::printf("fork failed\n");
      return 1;
    }
    frameThread = std::thread(&frameLoop);
    flock(lock, LOCK_UN);
    close(lock);
  }
  if (way == "fork") {
    if (!framesUntil(false, [] { return app->framesEnded.load() >= kFrames / 2; }) || !forkAndExitChild()) {
      std::printf("fork failed\n");
      return 1;
    }
  }
  if (anchor && way != "fork-inherit" && !saveAnchor(false)) return 1;
  if (way == "exit-main") {
    if (!waitForFrames(kFrames)) return 1;
    std::exit(0);
  }
  if (way == "exit-destroying") {
    if (!waitForFrames(kFrames)) return 1;
    app->stopFrames = true;
    frameThread.join();
    std::atomic<bool> destroying{false};
    std::thread exiting([&destroying] {
      while (!destroying.load()) {
      }
      std::exit(0);
    });
    destroying = true;
    const XrResult result = xrDestroyInstance(app->session.instance);
    std::printf("xrDestroyInstance: %d\n", static_cast<int>(result));
    exiting.join();
    return 1;
  }
  const int asked = argc > 4 ? std::atoi(argv[4]) : 0;
  const int frames = way == "exit-window-frames" && asked > 0 ? asked : kFrames;
  std::thread exiting([way, frames] {
    if (way == "exit-composing" ? waitForComposition(frames) : waitForFrames(frames)) {
      if (way == "exit-window-frames") beginExitOrder();
      std::exit(0);
    }
  });
  frameThread.join();
  exiting.join();
  return 1;
}
