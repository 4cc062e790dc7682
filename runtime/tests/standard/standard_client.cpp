// An OpenXR application of ours for rules every runtime keeps, run through the
// OpenXR loader (XR_RUNTIME_JSON names the runtime's manifest). It prints one
// fact per line.
//
//   tessaly_standard_client names [extension...]   result and structure-type names
//   tessaly_standard_client debug                   debug-utils names and messengers on a Vulkan session
//   tessaly_standard_client teardown [implicit]     swapchain and session destroyed while the GPU renders
//                                                   and composites
//                                                   (implicit: the session's teardown destroys the swapchain)
//   tessaly_standard_client pacing                  frame loops whose frames end late, or at once
//   tessaly_standard_client shapes                  swapchains of shapes the device cannot make, and
//                                                   their neighbours that it can
#include "loader_vulkan_session.h"

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>

namespace {

using tessaly::test::createInstance;
using tessaly::test::printValidation;
using tessaly::test::VulkanSession;

template <class Pfn>
Pfn proc(XrInstance instance, const char* name) {
  PFN_xrVoidFunction function = nullptr;
  xrGetInstanceProcAddr(instance, name, &function);
  return reinterpret_cast<Pfn>(function);
}

int names(const std::vector<const char*>& extensions) {
  XrInstance instance = createInstance(extensions);
  if (instance == XR_NULL_HANDLE) return 1;
  for (std::int64_t value : {0LL, -1LL, 2LL, -5LL, -1000118000LL, -1000101000LL, 0x7fffffffLL}) {
    char buffer[XR_MAX_RESULT_STRING_SIZE] = {};
    const XrResult result = xrResultToString(instance, static_cast<XrResult>(value), buffer);
    std::printf("result %lld: %s (%d)\n", static_cast<long long>(value), buffer, static_cast<int>(result));
  }
  for (std::int64_t value : {0LL, 1LL, 14LL, 1000040000LL, 1000470000LL, 1000471000LL, 1000245000LL, 1000019001LL,
                             1000025000LL, 1000090000LL, 1000018000LL, 1000091000LL, 1000101000LL}) {
    char buffer[XR_MAX_STRUCTURE_NAME_SIZE] = {};
    const XrResult result = xrStructureTypeToString(instance, static_cast<XrStructureType>(value), buffer);
    std::printf("structure %lld: %s (%d)\n", static_cast<long long>(value), buffer, static_cast<int>(result));
  }
  xrDestroyInstance(instance);
  return 0;
}

// ---- Debug utils -------------------------------------------------------------

// What one messenger heard. Its callback checks first whether the
// application has already let go of it: a call then is a runtime fault.
struct Heard {
  const char* label;
  int messages = 0;
  std::vector<std::string> objects;  // "<type> <name>" of each object of each message
};

std::mutex heardMutex;
std::set<const void*> released;  // user data the application has freed
int lateCalls = 0;

XRAPI_ATTR XrBool32 XRAPI_CALL onMessage(XrDebugUtilsMessageSeverityFlagsEXT, XrDebugUtilsMessageTypeFlagsEXT,
                                         const XrDebugUtilsMessengerCallbackDataEXT* data, void* userData) {
  std::lock_guard lock(heardMutex);
  if (released.count(userData) != 0) {
    ++lateCalls;
    return XR_FALSE;
  }
  auto* heard = static_cast<Heard*>(userData);
  ++heard->messages;
  for (std::uint32_t i = 0; i < data->objectCount; ++i) {
    heard->objects.push_back(std::to_string(static_cast<int>(data->objects[i].objectType)) + " " +
                             (data->objects[i].objectName ? data->objects[i].objectName : "(null)"));
  }
  return XR_FALSE;
}

XrDebugUtilsMessengerEXT addMessenger(XrInstance instance, Heard* heard) {
  XrDebugUtilsMessengerCreateInfoEXT info{XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverities = XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                           XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageTypes = XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      XR_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_TYPE_CONFORMANCE_BIT_EXT;
  info.userCallback = &onMessage;
  info.userData = heard;
  XrDebugUtilsMessengerEXT messenger = XR_NULL_HANDLE;
  const XrResult result =
      proc<PFN_xrCreateDebugUtilsMessengerEXT>(instance, "xrCreateDebugUtilsMessengerEXT")(instance, &info, &messenger);
  std::printf("messenger %s: %d\n", heard->label, static_cast<int>(result));
  return messenger;
}

// The application frees a messenger's user data.
void release(Heard* heard) {
  std::lock_guard lock(heardMutex);
  released.insert(heard);
  delete heard;
}

int debug() {
  VulkanSession app;
  if (!app.start({"XR_EXT_debug_utils"})) return 1;
  auto setName = proc<PFN_xrSetDebugUtilsObjectNameEXT>(app.instance, "xrSetDebugUtilsObjectNameEXT");
  auto submit = proc<PFN_xrSubmitDebugUtilsMessageEXT>(app.instance, "xrSubmitDebugUtilsMessageEXT");
  auto destroyMessenger = proc<PFN_xrDestroyDebugUtilsMessengerEXT>(app.instance, "xrDestroyDebugUtilsMessengerEXT");

  // Handle values are unique across types, so an instance and a session never
  // share one; names are kept per object type and value all the same.
  std::printf("instance and session share a handle value: %d\n",
              reinterpret_cast<std::uint64_t>(app.instance) == reinterpret_cast<std::uint64_t>(app.session) ? 1 : 0);
  XrDebugUtilsObjectNameInfoEXT instanceName{XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, XR_OBJECT_TYPE_INSTANCE,
                                             reinterpret_cast<std::uint64_t>(app.instance), "main instance"};
  XrDebugUtilsObjectNameInfoEXT sessionName{XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, XR_OBJECT_TYPE_SESSION,
                                            reinterpret_cast<std::uint64_t>(app.session), "main session"};
  std::printf("name instance: %d\n", static_cast<int>(setName(app.instance, &instanceName)));
  std::printf("name session: %d\n", static_cast<int>(setName(app.instance, &sessionName)));

  auto* live = new Heard{"live"};
  auto* gone = new Heard{"gone"};
  addMessenger(app.instance, live);
  XrDebugUtilsMessengerEXT goneMessenger = addMessenger(app.instance, gone);

  XrDebugUtilsObjectNameInfoEXT objects[] = {
      {XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, XR_OBJECT_TYPE_SESSION,
       reinterpret_cast<std::uint64_t>(app.session), nullptr},
      {XR_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr, XR_OBJECT_TYPE_INSTANCE,
       reinterpret_cast<std::uint64_t>(app.instance), nullptr},
  };
  XrDebugUtilsMessengerCallbackDataEXT data{XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  data.messageId = "names";
  data.functionName = "debug";
  data.message = "which objects";
  data.objectCount = 2;
  data.objects = objects;
  std::printf("submit: %d\n", static_cast<int>(submit(app.instance, XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
                                                      XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, &data)));
  {
    std::lock_guard lock(heardMutex);
    for (const auto& object : live->objects) std::printf("object %s\n", object.c_str());
  }

  // The application destroys a messenger and frees what its callback uses;
  // the session's teardown that follows must not reach it.
  std::printf("destroy messenger: %d\n", static_cast<int>(destroyMessenger(goneMessenger)));
  release(gone);
  int before = 0;
  {
    std::lock_guard lock(heardMutex);
    before = live->messages;
  }
  std::printf("xrDestroySession: %d\n", static_cast<int>(app.destroySession()));
  {
    std::lock_guard lock(heardMutex);
    std::printf("live messenger heard the teardown: %d\n", live->messages > before ? 1 : 0);
  }

  // A messenger of a destroyed instance hears nothing afterwards, also when
  // the runtime goes on logging for a new instance.
  app.stop();
  release(live);
  XrInstance next = createInstance({"XR_EXT_debug_utils"});
  if (next != XR_NULL_HANDLE) {
    auto* fresh = new Heard{"fresh"};
    addMessenger(next, fresh);
    XrSystemProperties wrong{XR_TYPE_INSTANCE_PROPERTIES};
    std::printf("error on the new instance: %d\n", static_cast<int>(xrGetSystemProperties(next, 1, &wrong)));
    xrDestroyInstance(next);
    {
      std::lock_guard lock(heardMutex);
      std::printf("new instance's messenger heard: %d\n", fresh->messages > 0 ? 1 : 0);
    }
    release(fresh);
  }
  std::lock_guard lock(heardMutex);
  std::printf("calls after release: %d\n", lateCalls);
  return 0;
}

// ---- Teardown while the GPU renders -------------------------------------------

int teardown(bool implicit) {
  VulkanSession app;
  if (!app.start({})) return 1;
  if (!app.begin()) return 1;

  std::uint32_t count = 0;
  xrEnumerateSwapchainFormats(app.session, 0, &count, nullptr);
  std::vector<std::int64_t> formats(count);
  xrEnumerateSwapchainFormats(app.session, count, &count, formats.data());
  if (formats.empty()) return 1;
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
  info.format = formats.front();
  info.sampleCount = 1;
  info.width = 2048;
  info.height = 2048;
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  std::printf("xrCreateSwapchain: %d\n", static_cast<int>(xrCreateSwapchain(app.session, &info, &swapchain)));
  xrEnumerateSwapchainImages(swapchain, 0, &count, nullptr);
  std::vector<XrSwapchainImageVulkan2KHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
  xrEnumerateSwapchainImages(swapchain, count, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data()));

  std::uint32_t index = 0;
  xrAcquireSwapchainImage(swapchain, nullptr, &index);
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  waitInfo.timeout = XR_INFINITE_DURATION;
  xrWaitSwapchainImage(swapchain, &waitInfo);

  // Much more work than the software device finishes at once: the whole
  // image cleared again and again.
  VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = app.vulkan.commandPool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(app.vulkan.device, &allocate, &commands);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(commands, &beginInfo);
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = images[index].image;
  barrier.subresourceRange = range;
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &barrier);
  for (int pass = 0; pass < 150; ++pass) {
    const float shade = static_cast<float>(pass % 10) / 10.0f;
    const VkClearColorValue color{{shade, 0.5f, 1.0f - shade, 1.0f}};
    vkCmdClearColorImage(commands, images[index].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
  }
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &barrier);
  vkEndCommandBuffer(commands);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  std::printf("vkQueueSubmit: %d\n", static_cast<int>(vkQueueSubmit(app.vulkan.queue, 1, &submit, VK_NULL_HANDLE)));

  // Straight away, without waiting for the GPU: the image is released and
  // shown in a frame, whose composition the queue runs after the clearing.
  xrReleaseSwapchainImage(swapchain, nullptr);
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  XrSpace space = XR_NULL_HANDLE;
  xrCreateReferenceSpace(app.session, &spaceInfo, &space);
  XrFrameState frameState{XR_TYPE_FRAME_STATE};
  xrWaitFrame(app.session, nullptr, &frameState);
  xrBeginFrame(app.session, nullptr);
  XrCompositionLayerProjectionView views[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                               {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
  for (XrCompositionLayerProjectionView& view : views) {
    view.pose.orientation.w = 1.0f;
    view.fov = {-0.8f, 0.8f, 0.8f, -0.8f};
    view.subImage.swapchain = swapchain;
    view.subImage.imageRect = {{0, 0}, {2048, 2048}};
  }
  XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  layer.space = space;
  layer.viewCount = 2;
  layer.views = views;
  const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&layer)};
  XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
  endInfo.displayTime = frameState.predictedDisplayTime;
  endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  endInfo.layerCount = 1;
  endInfo.layers = layers;
  std::printf("xrEndFrame: %d\n", static_cast<int>(xrEndFrame(app.session, &endInfo)));
  if (!implicit) {
    std::printf("xrDestroySwapchain: %d\n", static_cast<int>(xrDestroySwapchain(swapchain)));
  }
  std::printf("xrDestroySession: %d\n", static_cast<int>(app.destroySession()));

  vkQueueWaitIdle(app.vulkan.queue);
  vkFreeCommandBuffers(app.vulkan.device, app.vulkan.commandPool, 1, &commands);
  app.stop();
  printValidation();
  std::printf("done\n");
  return 0;
}

// ---- Frame pacing ---------------------------------------------------------------

// The client's clock: XrTime through XR_KHR_convert_timespec_time.
using TimespecToTime = XrResult(XRAPI_PTR*)(XrInstance, const timespec*, XrTime*);
using TimeToTimespec = XrResult(XRAPI_PTR*)(XrInstance, XrTime, timespec*);

struct XrClock {
  TimespecToTime toTime = nullptr;
  TimeToTimespec toTimespec = nullptr;
  XrInstance instance = XR_NULL_HANDLE;

  XrTime now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    XrTime time = 0;
    toTime(instance, &ts, &time);
    return time;
  }
  // The client's work for a frame: it ends at `end`.
  void sleepUntil(XrTime end) const {
    timespec ts{};
    toTimespec(instance, end, &ts);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
};

struct Frame {
  XrTime called = 0;    // when xrWaitFrame was called
  XrTime returned = 0;  // when xrWaitFrame returned
  XrFrameState state{XR_TYPE_FRAME_STATE};
};

// Runs `count` frames without layers; `workEnd` says when the work between
// xrBeginFrame and xrEndFrame ends (0: no work). After each frame the client
// waits until its queue, on which the runtime composes, is idle: xrWaitFrame
// holds an application back while the device is behind (it waits there for
// the composition before last), and a loaded machine can keep even the
// composition of a frame without layers on the device for longer than a
// period. Waited for here, as part of the frame's work, it leaves
// xrWaitFrame nothing but its pacing.
template <class WorkEnd>
bool runFrames(XrSession session, VkQueue queue, const XrClock& clock, int count, std::vector<Frame>& frames,
               WorkEnd workEnd) {
  for (int i = 0; i < count; ++i) {
    Frame frame;
    XrFrameWaitInfo waitInfo{XR_TYPE_FRAME_WAIT_INFO};
    frame.called = clock.now();
    const XrResult waited = xrWaitFrame(session, &waitInfo, &frame.state);
    frame.returned = clock.now();
    const XrResult begun = xrBeginFrame(session, nullptr);
    if (const XrTime end = workEnd(frame); end != 0) clock.sleepUntil(end);
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = frame.state.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    const XrResult ended = xrEndFrame(session, &endInfo);
    vkQueueWaitIdle(queue);
    if (waited != XR_SUCCESS || begun != XR_SUCCESS || ended != XR_SUCCESS) {
      std::printf("frame %d: wait %d begin %d end %d\n", i, static_cast<int>(waited), static_cast<int>(begun),
                  static_cast<int>(ended));
      return false;
    }
    frames.push_back(frame);
  }
  return true;
}

// A late client: each frame's work ends 0.5 ms after the next period boundary
// (the display times lie on the boundaries, so the client reads them from
// there), so each of its waits is called just after a boundary that the
// previous frame's wait did not take. The wait must go on at once from that
// boundary instead of rounding up to a further one. Then an early client (no
// work at all): its waits still block until their boundaries. Facts are
// structural, so that a loaded machine does not change them: a client slowed
// down by the machine calls later than 0.5 ms after the boundary, but its
// waits still take the last boundary before their call and return without
// sleeping, while a runtime that rounds up takes the boundary after the
// call and sleeps until it whenever the call is late.
int pacing() {
  VulkanSession app;
  if (!app.start({"XR_KHR_convert_timespec_time"})) return 1;
  if (!app.begin()) return 1;
  XrClock clock;
  clock.instance = app.instance;
  clock.toTime = proc<TimespecToTime>(app.instance, "xrConvertTimespecTimeToTimeKHR");
  clock.toTimespec = proc<TimeToTimespec>(app.instance, "xrConvertTimeToTimespecTimeKHR");
  if (clock.toTime == nullptr || clock.toTimespec == nullptr) return 1;

  constexpr XrTime kLate = 500'000;
  std::vector<Frame> late;
  const bool lateRan = runFrames(app.session, app.vulkan.queue, clock, 90, late, [&](const Frame& frame) {
    const XrTime period = frame.state.predictedDisplayPeriod;
    const XrTime phase = frame.state.predictedDisplayTime % period;
    const XrTime nextBoundary = frame.returned - (frame.returned - phase) % period + period;
    return nextBoundary + kLate;
  });
  std::vector<Frame> early;
  const bool earlyRan = lateRan && runFrames(app.session, app.vulkan.queue, clock, 30, early, [](const Frame&) { return XrTime{0}; });
  if (!earlyRan) return 1;

  std::vector<Frame> all = late;
  all.insert(all.end(), early.begin(), early.end());
  const XrTime period = late.back().state.predictedDisplayPeriod;
  bool increasing = true;
  for (std::size_t i = 1; i < all.size(); ++i) {
    increasing = increasing && all[i].state.predictedDisplayTime > all[i - 1].state.predictedDisplayTime;
  }
  // A frame's display time lies a fixed time ahead of the boundary (a
  // multiple of the period) its wait was paced to. A wait returns at or after
  // its boundary, so a display time less the last boundary before the wait's
  // return is at most that time ahead, and equal to it for every frame whose
  // wait returned within a period of its boundary.
  XrTime ahead = 0;
  for (const Frame& frame : all) {
    ahead = std::max(ahead, frame.state.predictedDisplayTime - frame.returned / period * period);
  }
  // Every late frame but the first (whose call came after no work).
  int fromLastBoundary = 0;
  int atOnce = 0;
  for (std::size_t i = 1; i < late.size(); ++i) {
    const Frame& frame = late[i];
    const XrTime boundary = frame.state.predictedDisplayTime - ahead;
    fromLastBoundary += boundary == frame.called / period * period ? 1 : 0;
    // It returned before the boundary after its call: it did not sleep.
    atOnce += frame.returned / period == frame.called / period ? 1 : 0;
  }
  const int lateWaits = static_cast<int>(late.size()) - 1;
  std::printf("period: %lld\n", static_cast<long long>(period));
  std::printf("late: most waits took the last boundary before their call: %d\n",
              2 * fromLastBoundary > lateWaits ? 1 : 0);
  std::printf("late: most waits returned at once: %d\n", 2 * atOnce > lateWaits ? 1 : 0);
  std::printf("display times increase: %d\n", increasing ? 1 : 0);
  // Without waiting, 30 frames without work pass in far less than 28 periods.
  const XrTime earlySpan = early.back().returned - early.front().returned;
  std::printf("early: the waits kept one frame per period: %d\n", earlySpan >= 28 * period ? 1 : 0);
  std::fprintf(stderr, "late waits: %d, from the last boundary before the call: %d, returned at once: %d\n",
               lateWaits, fromLastBoundary, atOnce);
  app.stop();
  std::printf("done\n");
  return 0;
}

// ---- Swapchain shapes ------------------------------------------------------------

struct Shape {
  std::string name;
  std::int64_t format;
  std::uint32_t width, height, sampleCount, faceCount, arraySize, mipCount;
};

// Swapchains of shapes the device cannot make: each create's result on a
// line of its own. The shapes it makes go once through the image cycle. The
// device's own facts (the layer limit of format 43 for the runtime's usage,
// which sample counts it has) are printed for the test to judge the rows
// that depend on them; the validation layer's errors come last.
int shapes() {
  VulkanSession app;
  if (!app.start({})) return 1;
  if (!app.begin()) return 1;

  // The usage the runtime makes swapchain images with.
  const VkImageUsageFlags common = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT |
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VkImageFormatProperties limits{};
  for (const auto& [format, usage] : {std::pair{VK_FORMAT_D32_SFLOAT, common | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT},
                                      std::pair{VK_FORMAT_R8G8B8A8_SRGB, common | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT}}) {
    if (vkGetPhysicalDeviceImageFormatProperties(app.vulkan.physicalDevice, format, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, usage, 0, &limits) != VK_SUCCESS) {
      return 1;
    }
    for (std::uint32_t samples : {2u, 4u}) {
      std::printf("format %d has %u samples: %d\n", static_cast<int>(format), samples,
                  (limits.sampleCounts & samples) != 0 ? 1 : 0);
    }
  }
  const std::uint32_t layers = limits.maxArrayLayers;  // of format 43
  std::printf("layer limit: %u\n", layers);
  const std::vector<Shape> shapes = {
      {"3 samples", 43, 64, 64, 3, 1, 1, 1},
      {"0 samples", 43, 64, 64, 0, 1, 1, 1},
      {"8 samples", 43, 64, 64, 8, 1, 1, 1},
      {"2 samples", 43, 64, 64, 2, 1, 1, 1},
      {"4 samples, 2 mips", 43, 64, 64, 4, 1, 1, 2},
      {"depth, 4 samples, 2 mips", 126, 64, 64, 4, 1, 1, 2},
      {"8 mips for 64x64", 43, 64, 64, 1, 1, 1, 8},
      {"6 faces", 43, 64, 64, 1, 6, 1, 1},
      {"6 faces of 2 layers", 43, 64, 64, 1, 6, 2, 1},
      {"2 faces", 43, 64, 64, 1, 2, 1, 1},
      {"0 faces", 43, 64, 64, 1, 0, 1, 1},
      {"0 wide", 43, 0, 64, 1, 1, 1, 1},
      {"8193 wide", 43, 8193, 16, 1, 1, 1, 1},
      {"no layer", 43, 64, 64, 1, 1, 0, 1},
      {"no mip", 43, 64, 64, 1, 1, 1, 0},
      {"one layer beyond the device's limit", 43, 4, 4, 1, 1, layers + 1, 1},
      {"format 44", 44, 64, 64, 1, 1, 1, 1},
      // Neighbours the device makes.
      {"4 samples", 43, 64, 64, 4, 1, 1, 1},
      {"depth, 4 samples", 126, 64, 64, 4, 1, 2, 1},
      {"7 mips for 64x64, 3 layers", 43, 64, 64, 1, 1, 3, 7},
      {"the device's layer limit", 43, 1, 1, 1, 1, layers, 1},
      {"8192 wide", 43, 8192, 1, 1, 1, 1, 1},
  };
  for (const Shape& shape : shapes) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    const bool depth = shape.format == 126;
    info.usageFlags = (depth ? XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) |
                      XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
    info.format = shape.format;
    info.sampleCount = shape.sampleCount;
    info.width = shape.width;
    info.height = shape.height;
    info.faceCount = shape.faceCount;
    info.arraySize = shape.arraySize;
    info.mipCount = shape.mipCount;
    XrSwapchain swapchain = XR_NULL_HANDLE;
    const XrResult result = xrCreateSwapchain(app.session, &info, &swapchain);
    std::printf("shape %s: %d\n", shape.name.c_str(), static_cast<int>(result));
    if (XR_FAILED(result)) {
      std::printf("shape %s left a handle: %d\n", shape.name.c_str(), swapchain != XR_NULL_HANDLE ? 1 : 0);
      continue;
    }
    // One image cycle: the acquire's transition covers every level and layer.
    std::uint32_t index = 0;
    XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    waitInfo.timeout = XR_INFINITE_DURATION;
    XrResult cycle = xrAcquireSwapchainImage(swapchain, nullptr, &index);
    if (XR_SUCCEEDED(cycle)) cycle = xrWaitSwapchainImage(swapchain, &waitInfo);
    if (XR_SUCCEEDED(cycle)) cycle = xrReleaseSwapchainImage(swapchain, nullptr);
    std::printf("cycle %s: %d\n", shape.name.c_str(), static_cast<int>(cycle));
    xrDestroySwapchain(swapchain);
  }
  app.stop();
  printValidation();
  std::printf("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // every fact reaches the test, even before a crash
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "names") return names(std::vector<const char*>(argv + 2, argv + argc));
  if (scenario == "debug") return debug();
  if (scenario == "teardown") return teardown(argc > 2 && std::string(argv[2]) == "implicit");
  if (scenario == "pacing") return pacing();
  if (scenario == "shapes") return shapes();
  std::fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
  return 2;
}
