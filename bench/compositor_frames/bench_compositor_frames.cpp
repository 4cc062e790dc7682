// Frames of a two-eye application through the OpenXR loader and the runtime
// (batch mode, Vulkan through XR_KHR_vulkan_enable2), each case in a process
// of its own so that the process's processor time is the case's alone. The
// application's rendering is one clear per eye image, submitted with a fence
// and waited on only before the image's command buffer is reused, as a real
// application does. Cases, for one projection layer and for projection + quad
// + cylinder:
//   composite  the runtime composites; frames per second, the application
//              thread's processor time in xrEndFrame and xrWaitFrame, the
//              process's processor time, the composition's work per frame
//   drained    the same, waiting after each xrEndFrame for the queue to drain:
//              the composition's GPU time per frame (software device: the wait)
//   copy-only  the runtime's compositor switched off and the eye images only
//              copied, by the bench, on the same queue: the bound on this device
//   client     the runtime's compositor switched off and nothing copied: the
//              client's own cost, subtracted to give the runtime-added time
// Each case's processor time is also split by thread: the software device's
// rasterizer threads (where the draws' fragments are shaded) and the others
// (the device's queue, which copies and clears, the runtime's recording, the
// application's own calls and pacing); the runtime-added time is printed so
// split beside the whole, and each layer's time per covered pixel beside the
// rasterizer threads' part of it and what the 2x goal leaves for it.
// Last, what the quad and the cylinder each add to the composition's GPU
// time (drained, projection alone, then with the quad, then with both), and
// what each (and a quad as large as the cylinder) adds alone over the
// projection to the runtime's processor time, for each pixel of the eyes it
// covers (its outline projected through the eyes' views). With three layers
// the render passes' pixels are printed beside the pixels of the layers'
// rectangles.
// The header names what the times depend on: the processor and its vector
// features (avx2, avx512f), and the threads the software device rasterizes
// on; the work per frame (copies with their pixels, render passes, draws)
// is the same on every machine.
//
//   bench_compositor_frames [frames] [parts] [--cores N] [--blend opaque|alpha] [--case NAME --layers N]
//
// With --blend alpha the frames are ended in the alpha-blend mode (offered
// through "composition/alpha_blend_enabled"): the runtime puts its
// passthrough layer under the application's, which draws nothing while no
// environment server sends frames.
// With "parts" only the cases of the last lines run. With --cores N
// the bench and every case run on the first N processors the bench may use
// (as taskset would pin them), which the header names. With --case (composite,
// drained, copy-only or client) only that case runs, in this process, for a
// profiler to look at; --layers gives its layer count (1, 2 or 3; 4 for the
// projection and the cylinder, 5 for the projection and the large quad).

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

#include "vulkan_xr_device.h"
#include "../support/xr_session.h"

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The processor time of this process's threads named "llvmpipe-..." (the
// software device's rasterizer threads, where its fragments are shaded): they
// live as long as the device, so the difference of two readings is theirs
// alone. The rest of the process's time is its other threads': the
// application's, the runtime's and the device's queue (copies, clears, its
// command buffers' execution).
double rasterizerCpuSeconds() {
  double total = 0.0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("llvmpipe-", 0) != 0) continue;
    // A thread's processor clock, as the kernel numbers it from its id.
    const long tid = std::atol(task.path().filename().c_str());
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned long>(tid) << 3) | 6u);
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0) {
      total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
  }
  return total;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Time inside one kind of runtime call.
struct Meter {
  double wall = 0.0;
  double cpu = 0.0;
  template <class F>
  XrResult operator()(F&& call) {
    const double w0 = wallSeconds();
    const double c0 = threadCpuSeconds();
    const XrResult result = call();
    wall += wallSeconds() - w0;
    cpu += threadCpuSeconds() - c0;
    return result;
  }
};

[[noreturn]] void fail(const char* what, long code) {
  std::fprintf(stderr, "bench_compositor_frames: %s failed (%ld)\n", what, code);
  std::_Exit(1);
}

void check(XrResult result, const char* what) {
  if (XR_FAILED(result)) fail(what, result);
}

enum class Mode { Composite, Drained, CopyOnly, Client };

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::Composite: return "composite";
    case Mode::Drained: return "drained";
    case Mode::CopyOnly: return "copy-only";
    case Mode::Client: return "client";
  }
  return "?";
}

// What one case measured, per frame.
struct Result {
  double fps = 0.0;
  double endFrameCpuMs = 0.0;
  double waitFrameCpuMs = 0.0;
  double processCpuMs = 0.0;
  double rasterizerCpuMs = 0.0;  // of processCpuMs, the software device's rasterizer threads'
  double gpuMs = 0.0;
  double gpuMinMs = 0.0;  // the least of the frames: the work itself, with the least interference
  unsigned width = 0, height = 0;
  // The pixels of both eyes the quad and the cylinder cover (wherever they
  // are submitted), from the eyes' last located views.
  double quadPixels = 0.0;
  double largeQuadPixels = 0.0;
  double cylinderPixels = 0.0;
};

// The cases of the projection and the cylinder without the quad, and of the
// projection and a quad about as large as the cylinder in the eyes.
constexpr int kProjectionAndCylinder = 4;
constexpr int kProjectionAndLargeQuad = 5;

// The quad and the cylinder over the projection, in the local space.
constexpr XrVector3f kQuadCentre{-0.4f, 0.0f, -1.5f};
constexpr float kQuadSide = 0.6f;
constexpr float kLargeQuadSide = 1.14f;
constexpr float kCylinderRadius = 2.0f;
constexpr float kCylinderAngle = 1.0f;  // radians
constexpr float kCylinderAspect = 2.0f;

// The area in pixels of the part of the eye image that a polygon of points
// (in the views' space, all ahead of the eye) covers.
double coveredPixels(const XrView& view, unsigned width, unsigned height, const std::vector<XrVector3f>& polygon) {
  // Into the eye's frame: the inverse of its orientation, about its position.
  const XrQuaternionf& q = view.pose.orientation;
  const auto toEye = [&](const XrVector3f& p) {
    const double vx = p.x - view.pose.position.x, vy = p.y - view.pose.position.y, vz = p.z - view.pose.position.z;
    // v' = conj(q) v q, written out.
    const double qx = -q.x, qy = -q.y, qz = -q.z, qw = q.w;
    const double tx = 2.0 * (qy * vz - qz * vy), ty = 2.0 * (qz * vx - qx * vz), tz = 2.0 * (qx * vy - qy * vx);
    return std::array<double, 3>{vx + qw * tx + (qy * tz - qz * ty), vy + qw * ty + (qz * tx - qx * tz),
                                 vz + qw * tz + (qx * ty - qy * tx)};
  };
  const double tL = std::tan(view.fov.angleLeft), tR = std::tan(view.fov.angleRight);
  const double tU = std::tan(view.fov.angleUp), tD = std::tan(view.fov.angleDown);
  std::vector<std::array<double, 2>> points;
  for (const XrVector3f& p : polygon) {
    const auto e = toEye(p);
    const double x = (e[0] / -e[2] - tL) / (tR - tL) * width;
    const double y = (tU - e[1] / -e[2]) / (tU - tD) * height;
    points.push_back({x, y});
  }
  // Cut to the image, one edge at a time.
  const auto clip = [&](int axis, double limit, bool below) {
    std::vector<std::array<double, 2>> kept;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& a = points[i];
      const auto& b = points[(i + 1) % points.size()];
      const bool aIn = below ? a[axis] <= limit : a[axis] >= limit;
      const bool bIn = below ? b[axis] <= limit : b[axis] >= limit;
      if (aIn) kept.push_back(a);
      if (aIn != bIn) {
        const double t = (limit - a[axis]) / (b[axis] - a[axis]);
        kept.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])});
      }
    }
    points = kept;
  };
  clip(0, 0.0, false);
  clip(0, width, true);
  clip(1, 0.0, false);
  clip(1, height, true);
  double area = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& a = points[i];
    const auto& b = points[(i + 1) % points.size()];
    area += a[0] * b[1] - b[0] * a[1];
  }
  return std::abs(area) / 2.0;
}

// The environment blend mode the frames are ended in.
XrEnvironmentBlendMode blendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;

void environmentFor(Mode mode, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const bool compositorOff = mode == Mode::CopyOnly || mode == Mode::Client;
  const bool alphaBlend = blendMode == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND;
  // The composite case logs at info level for the compositor's work line,
  // written once when the session ends.
  std::ofstream(dir / "config.json") << "{ \"use_batch_mode\": true, \"log_level\": \""
                                     << (mode == Mode::Composite ? "info" : "error") << "\", \"disable_compositor\": "
                                     << (compositorOff ? "true" : "false") << ", \"composition\": "
                                     << "{ \"alpha_blend_enabled\": " << (alphaBlend ? "true" : "false") << " } }\n";
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  setenv("VEXA_TESSALY_CONFIG_JSON", (dir / "config.json").c_str(), 1);
  if (std::getenv("XR_RUNTIME_JSON") == nullptr) {
    setenv("XR_RUNTIME_JSON", RUNTIME_MANIFEST, 1);
  }
}

VkCommandBuffer allocateCommands(VkDevice device, VkCommandPool pool) {
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (vkAllocateCommandBuffers(device, &alloc, &cmd) != VK_SUCCESS) fail("vkAllocateCommandBuffers", 0);
  return cmd;
}

VkFence signalledFence(VkDevice device) {
  VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  VkFence fence = VK_NULL_HANDLE;
  vkCreateFence(device, &info, nullptr, &fence);
  return fence;
}

void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_MEMORY_READ_BIT;
  b.dstAccessMask = VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_MEMORY_READ_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
}

// One image of the application's own (the quad's and the cylinder's source).
struct LayerSwapchain {
  XrSwapchain swapchain = XR_NULL_HANDLE;
  std::vector<XrSwapchainImageVulkan2KHR> images;
};

LayerSwapchain makeSwapchain(XrSession session, std::uint32_t width, std::uint32_t height) {
  LayerSwapchain out;
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT |
                    XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  info.format = VK_FORMAT_R8G8B8A8_SRGB;
  info.sampleCount = 1;
  info.width = width;
  info.height = height;
  info.faceCount = info.arraySize = info.mipCount = 1;
  check(xrCreateSwapchain(session, &info, &out.swapchain), "xrCreateSwapchain");
  std::uint32_t count = 0;
  xrEnumerateSwapchainImages(out.swapchain, 0, &count, nullptr);
  out.images.assign(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
  check(xrEnumerateSwapchainImages(out.swapchain, count, &count,
                                   reinterpret_cast<XrSwapchainImageBaseHeader*>(out.images.data())),
        "xrEnumerateSwapchainImages");
  return out;
}

Result runCase(Mode mode, int layerCount, int frames) {
  // The cylinder layer is submitted only on an instance that enabled its extension.
  const bench::InstanceAndSystem made = bench::createInstanceAndSystem(
      "bench_compositor_frames", {"XR_KHR_vulkan_enable2", "XR_KHR_composition_layer_cylinder"}, check);
  const XrInstance instance = made.instance;
  const XrSystemId systemId = made.systemId;

  // Vulkan through the runtime, without the validation layer (it would weigh on the measured time).
  tessaly::test::VulkanXrDevice vulkan;
  if (const std::string failed =
          vulkan.create(&xrGetInstanceProcAddr, instance, systemId, {.validation = false, .applicationName = nullptr});
      !failed.empty()) {
    std::fprintf(stderr, "bench_compositor_frames: %s\n", failed.c_str());
    std::_Exit(1);
  }
  const VkDevice device = vulkan.device;
  const VkQueue queue = vulkan.queue;
  const VkCommandPool pool = vulkan.commandPool;

  const bench::BegunSession begun = bench::beginSessionInLocalSpace(instance, systemId, vulkan.binding(), check);
  const XrSession session = begun.session;
  const XrSpace space = begun.space;

  // One swapchain per eye at the recommended size; one more for the quad and the cylinder.
  const XrExtent2Di eyeSize = bench::recommendedEyeSize(instance, systemId);
  const auto width = static_cast<std::uint32_t>(eyeSize.width);
  const auto height = static_cast<std::uint32_t>(eyeSize.height);
  std::vector<LayerSwapchain> eyes;
  for (std::uint32_t e = 0; e < 2; ++e) eyes.push_back(makeSwapchain(session, width, height));
  LayerSwapchain panel = makeSwapchain(session, 512, 512);

  // The application's command buffers and fences, one per swapchain image.
  struct Submission {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
  };
  auto submissionsFor = [&](const LayerSwapchain& chain) {
    std::vector<Submission> out(chain.images.size());
    for (auto& s : out) {
      s.cmd = allocateCommands(device, pool);
      s.fence = signalledFence(device);
    }
    return out;
  };
  std::vector<std::vector<Submission>> eyeSubmissions = {submissionsFor(eyes[0]), submissionsFor(eyes[1])};
  std::vector<Submission> panelSubmissions = submissionsFor(panel);

  // The copy-only case's destination images, a ring of two frames.
  struct CopyFrame {
    VkImage images[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    VkDeviceMemory memory[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    Submission submission;
  };
  std::vector<CopyFrame> copyRing(mode == Mode::CopyOnly ? 2 : 0);
  for (CopyFrame& frame : copyRing) {
    for (int e = 0; e < 2; ++e) {
      VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
      info.imageType = VK_IMAGE_TYPE_2D;
      info.format = VK_FORMAT_R8G8B8A8_SRGB;
      info.extent = {width, height, 1};
      info.mipLevels = info.arrayLayers = 1;
      info.samples = VK_SAMPLE_COUNT_1_BIT;
      info.tiling = VK_IMAGE_TILING_OPTIMAL;
      info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
      vkCreateImage(device, &info, nullptr, &frame.images[e]);
      VkMemoryRequirements req{};
      vkGetImageMemoryRequirements(device, frame.images[e], &req);
      VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
      alloc.allocationSize = req.size;
      alloc.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(req.memoryTypeBits));
      vkAllocateMemory(device, &alloc, nullptr, &frame.memory[e]);
      vkBindImageMemory(device, frame.images[e], frame.memory[e], 0);
    }
    frame.submission = {allocateCommands(device, pool), signalledFence(device)};
  }

  // Renders one image of a swapchain: a clear, submitted with the image's fence.
  auto render = [&](LayerSwapchain& chain, std::vector<Submission>& submissions, int frame, float hue,
                    bool waitNow) -> std::uint32_t {
    std::uint32_t index = 0;
    check(xrAcquireSwapchainImage(chain.swapchain, nullptr, &index), "acquire");
    XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    waitInfo.timeout = XR_INFINITE_DURATION;
    check(xrWaitSwapchainImage(chain.swapchain, &waitInfo), "wait");
    Submission& s = submissions[index];
    vkWaitForFences(device, 1, &s.fence, VK_TRUE, UINT64_MAX);
    vkResetFences(device, 1, &s.fence);
    vkResetCommandBuffer(s.cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(s.cmd, &begin);
    const VkImage image = chain.images[index].image;
    barrier(s.cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const float shade = static_cast<float>(frame % 60) / 60.0f;
    const VkClearColorValue color{{shade, hue, 1.0f - shade, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(s.cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    barrier(s.cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    vkEndCommandBuffer(s.cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &s.cmd;
    vkQueueSubmit(queue, 1, &submit, s.fence);
    if (waitNow) vkWaitForFences(device, 1, &s.fence, VK_TRUE, UINT64_MAX);
    check(xrReleaseSwapchainImage(chain.swapchain, nullptr), "release");
    return index;
  };

  VkFence drainFence = VK_NULL_HANDLE;
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  vkCreateFence(device, &fenceInfo, nullptr, &drainFence);

  Meter waitFrame, endFrame;
  XrView lastViews[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
  double gpu = 0.0;
  double gpuMin = 1e9;
  // A few frames first: the compositor's images and pipelines are made on the first.
  const int warmup = 5;
  double start = 0.0, cpuStart = 0.0, rasterizerStart = 0.0;
  for (int frame = -warmup; frame < frames; ++frame) {
    if (frame == 0) {
      waitFrame = endFrame = {};
      gpu = 0.0;
      start = wallSeconds();
      cpuStart = processCpuSeconds();
      rasterizerStart = rasterizerCpuSeconds();
    }
    XrFrameState state{XR_TYPE_FRAME_STATE};
    check(waitFrame([&] { return xrWaitFrame(session, nullptr, &state); }), "xrWaitFrame");
    check(xrBeginFrame(session, nullptr), "xrBeginFrame");
    XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
    locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    locateInfo.displayTime = state.predictedDisplayTime;
    locateInfo.space = space;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    XrView located[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    std::uint32_t locatedCount = 0;
    check(xrLocateViews(session, &locateInfo, &viewState, 2, &locatedCount, located), "xrLocateViews");
    lastViews[0] = located[0];
    lastViews[1] = located[1];

    const bool drained = mode == Mode::Drained;
    XrCompositionLayerProjectionView projectionViews[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                                           {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
    std::uint32_t eyeIndex[2] = {0, 0};
    for (std::uint32_t e = 0; e < 2; ++e) {
      eyeIndex[e] = render(eyes[e], eyeSubmissions[e], frame, 0.3f, drained);
      projectionViews[e].pose = located[e].pose;
      projectionViews[e].fov = located[e].fov;
      projectionViews[e].subImage.swapchain = eyes[e].swapchain;
      projectionViews[e].subImage.imageRect = {{0, 0}, {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}};
    }
    if (layerCount > 1) render(panel, panelSubmissions, frame, 0.8f, drained);

    XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    projection.space = space;
    projection.viewCount = 2;
    projection.views = projectionViews;
    XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
    quad.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    quad.space = space;
    quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    quad.subImage.swapchain = panel.swapchain;
    quad.subImage.imageRect = {{0, 0}, {512, 512}};
    quad.pose = {{0.0f, 0.0f, 0.0f, 1.0f}, kQuadCentre};
    const float side = layerCount == kProjectionAndLargeQuad ? kLargeQuadSide : kQuadSide;
    quad.size = {side, side};
    XrCompositionLayerCylinderKHR cylinder{XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR};
    cylinder.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    cylinder.space = space;
    cylinder.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
    cylinder.subImage = quad.subImage;
    cylinder.pose = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    cylinder.radius = kCylinderRadius;
    cylinder.centralAngle = kCylinderAngle;
    cylinder.aspectRatio = kCylinderAspect;
    // Layer counts 1 to 3 take the projection, the quad and the cylinder in
    // turn; 4 is the projection and the cylinder alone, 5 the projection and
    // the large quad.
    const XrCompositionLayerBaseHeader* layers[] = {
        reinterpret_cast<XrCompositionLayerBaseHeader*>(&projection),
        layerCount == kProjectionAndCylinder ? reinterpret_cast<XrCompositionLayerBaseHeader*>(&cylinder)
                                             : reinterpret_cast<XrCompositionLayerBaseHeader*>(&quad),
        reinterpret_cast<XrCompositionLayerBaseHeader*>(&cylinder)};
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = state.predictedDisplayTime;
    endInfo.environmentBlendMode = blendMode;
    endInfo.layerCount = static_cast<std::uint32_t>(layerCount > 3 ? 2 : layerCount);
    endInfo.layers = layers;
    check(endFrame([&] { return xrEndFrame(session, &endInfo); }), "xrEndFrame");

    if (mode == Mode::CopyOnly) {
      // What a compositor that only copies the eye images would submit.
      CopyFrame& copy = copyRing[static_cast<std::size_t>(frame + warmup) % copyRing.size()];
      Submission& s = copy.submission;
      vkWaitForFences(device, 1, &s.fence, VK_TRUE, UINT64_MAX);
      vkResetFences(device, 1, &s.fence);
      vkResetCommandBuffer(s.cmd, 0);
      VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      vkBeginCommandBuffer(s.cmd, &begin);
      for (int e = 0; e < 2; ++e) {
        const VkImage source = eyes[e].images[eyeIndex[e]].image;
        barrier(s.cmd, source, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        barrier(s.cmd, copy.images[e], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageCopy region{};
        region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.extent = {width, height, 1};
        vkCmdCopyImage(s.cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy.images[e],
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        barrier(s.cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
      }
      vkEndCommandBuffer(s.cmd);
      VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &s.cmd;
      vkQueueSubmit(queue, 1, &submit, s.fence);
    }
    if (drained) {
      // Everything the application submitted has finished: what the queue
      // still holds is this frame's composition.
      const double g0 = wallSeconds();
      vkResetFences(device, 1, &drainFence);
      vkQueueSubmit(queue, 0, nullptr, drainFence);
      vkWaitForFences(device, 1, &drainFence, VK_TRUE, UINT64_MAX);
      gpu += wallSeconds() - g0;
      if (frame >= 0) gpuMin = std::min(gpuMin, wallSeconds() - g0);
    }
  }
  const double elapsed = wallSeconds() - start;
  const double cpu = processCpuSeconds() - cpuStart;
  const double rasterizerCpu = rasterizerCpuSeconds() - rasterizerStart;

  Result result;
  result.fps = frames / elapsed;
  result.endFrameCpuMs = endFrame.cpu * 1000.0 / frames;
  result.waitFrameCpuMs = waitFrame.cpu * 1000.0 / frames;
  result.processCpuMs = cpu * 1000.0 / frames;
  result.rasterizerCpuMs = rasterizerCpu * 1000.0 / frames;
  result.gpuMs = gpu * 1000.0 / frames;
  result.gpuMinMs = mode == Mode::Drained ? gpuMin * 1000.0 : 0.0;
  result.width = width;
  result.height = height;
  // The quad's corners; the cylinder's outline, its top edge from left to
  // right and its bottom edge back, at a tenth of a degree.
  const auto quadOutline = [](float side) {
    const float half = side / 2.0f;
    return std::vector<XrVector3f>{{kQuadCentre.x - half, kQuadCentre.y + half, kQuadCentre.z},
                                   {kQuadCentre.x + half, kQuadCentre.y + half, kQuadCentre.z},
                                   {kQuadCentre.x + half, kQuadCentre.y - half, kQuadCentre.z},
                                   {kQuadCentre.x - half, kQuadCentre.y - half, kQuadCentre.z}};
  };
  std::vector<XrVector3f> cylinderOutline;
  const float cylinderHalfHeight = kCylinderRadius * kCylinderAngle / kCylinderAspect / 2.0f;
  const int steps = static_cast<int>(kCylinderAngle * 1800.0 / 3.141592653589793);
  for (int side = 0; side < 2; ++side) {
    for (int i = 0; i <= steps; ++i) {
      const double a = (side == 0 ? i : steps - i) * kCylinderAngle / steps - kCylinderAngle / 2.0;
      cylinderOutline.push_back({static_cast<float>(kCylinderRadius * std::sin(a)),
                                 side == 0 ? cylinderHalfHeight : -cylinderHalfHeight,
                                 static_cast<float>(-kCylinderRadius * std::cos(a))});
    }
  }
  for (const XrView& view : lastViews) {
    result.quadPixels += coveredPixels(view, width, height, quadOutline(kQuadSide));
    result.largeQuadPixels += coveredPixels(view, width, height, quadOutline(kLargeQuadSide));
    result.cylinderPixels += coveredPixels(view, width, height, cylinderOutline);
  }

  vkDeviceWaitIdle(device);
  vkDestroyFence(device, drainFence, nullptr);
  for (CopyFrame& frame : copyRing) {
    for (int e = 0; e < 2; ++e) {
      vkDestroyImage(device, frame.images[e], nullptr);
      vkFreeMemory(device, frame.memory[e], nullptr);
    }
    vkDestroyFence(device, frame.submission.fence, nullptr);
  }
  for (auto* list : {&eyeSubmissions[0], &eyeSubmissions[1], &panelSubmissions}) {
    for (auto& s : *list) vkDestroyFence(device, s.fence, nullptr);
  }
  for (auto& eye : eyes) xrDestroySwapchain(eye.swapchain);
  xrDestroySwapchain(panel.swapchain);
  xrDestroySpace(space);
  xrDestroySession(session);
  xrDestroyInstance(instance);
  vulkan.destroy();
  return result;
}

// Runs one case in a child process; its runtime log goes to `log`.
Result runChild(Mode mode, int layerCount, int frames, const std::filesystem::path& dir, std::string& log) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe", errno);
  const std::filesystem::path logPath = dir / "runtime.log";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    environmentFor(mode, dir);
    if (FILE* redirected = std::freopen(logPath.c_str(), "w", stderr); redirected == nullptr) std::_Exit(1);
    const Result result = runCase(mode, layerCount, frames);
    const ssize_t written = write(fds[1], &result, sizeof(result));
    std::fflush(stderr);
    std::_Exit(written == static_cast<ssize_t>(sizeof(result)) ? 0 : 1);
  }
  close(fds[1]);
  Result result;
  const ssize_t got = read(fds[0], &result, sizeof(result));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  log = text.str();
  if (got != static_cast<ssize_t>(sizeof(result))) {
    std::fprintf(stderr, "bench_compositor_frames: the %s case failed; its log:\n%s\n", modeName(mode), log.c_str());
    std::exit(1);
  }
  return result;
}

// The compositor's line about the work of one frame, if it wrote one.
std::string workLine(const std::string& log) {
  const std::string marker = "Composition work of the last";
  const std::size_t at = log.rfind(marker);
  if (at == std::string::npos) return "(not reported)";
  const std::size_t end = log.find('\n', at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A count of the work line: the number before `after` (as in "(5913600
// pixels per attachment)"), or -1.
long long workCount(const std::string& work, const std::string& after) {
  const std::size_t at = work.find(after);
  if (at == std::string::npos) return -1;
  std::size_t start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(work[start - 1])) != 0) --start;
  return start == at ? -1 : std::atoll(work.substr(start, at - start).c_str());
}

// The processor's model name, as /proc/cpuinfo gives it.
std::string processorName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t at = line.find(':');
      return at == std::string::npos ? line : line.substr(line.find_first_not_of(' ', at + 1));
    }
  }
  return "unknown";
}

// The processor's vector features that decide what a pass over every texel
// costs on the software device: "avx2 avx512f", as /proc/cpuinfo lists them.
std::string vectorFeatures() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    bool avx2 = false, avx512f = false, fma = false;
    for (std::string word; words >> word;) {
      avx2 = avx2 || word == "avx2";
      avx512f = avx512f || word == "avx512f";
      fma = fma || word == "fma";
    }
    return std::string("avx2 ") + (avx2 ? "yes" : "no") + ", avx512f " + (avx512f ? "yes" : "no") + ", fma " +
           (fma ? "yes" : "no");
  }
  return "unknown";
}

// The threads the software device (lavapipe's llvmpipe) runs its rasterizer
// on, counted in a child process that makes a device on the processors this
// process may use, as the cases do; the device's name beside it. -1 when no
// device could be made.
std::pair<int, std::string> softwareDeviceThreads() {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    struct Answer {
      int threads = -1;
      char name[256] = {};
    } answer;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) == VK_SUCCESS) {
      std::uint32_t count = 0;
      vkEnumeratePhysicalDevices(instance, &count, nullptr);
      std::vector<VkPhysicalDevice> devices(count);
      vkEnumeratePhysicalDevices(instance, &count, devices.data());
      for (VkPhysicalDevice physical : devices) {
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(physical, &properties);
        if (properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue.queueFamilyIndex = 0;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queue;
        VkDevice device = VK_NULL_HANDLE;
        if (vkCreateDevice(physical, &deviceInfo, nullptr, &device) != VK_SUCCESS) break;
        answer.threads = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream comm(task.path() / "comm");
          std::string name;
          std::getline(comm, name);
          answer.threads += name.rfind("llvmpipe-", 0) == 0 ? 1 : 0;
        }
        std::snprintf(answer.name, sizeof(answer.name), "%s", properties.deviceName);
        vkDestroyDevice(device, nullptr);
        break;
      }
      vkDestroyInstance(instance, nullptr);
    }
    const ssize_t written = write(fds[1], &answer, sizeof(answer));
    std::_Exit(written == static_cast<ssize_t>(sizeof(answer)) ? 0 : 1);
  }
  close(fds[1]);
  struct {
    int threads = -1;
    char name[256] = {};
  } answer;
  const ssize_t got = read(fds[0], &answer, sizeof(answer));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof(answer))) return {-1, ""};
  return {answer.threads, answer.name};
}

// Keeps the first `count` processors of those the process may use; answers
// them as a list ("0-3", "0,2,4,6"), or an empty text when it cannot.
std::string pinToProcessors(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return {};
  cpu_set_t kept;
  CPU_ZERO(&kept);
  std::vector<int> ids;
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(ids.size()) < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      ids.push_back(cpu);
    }
  }
  if (static_cast<int>(ids.size()) < count || sched_setaffinity(0, sizeof(kept), &kept) != 0) return {};
  const bool consecutive = ids.back() - ids.front() + 1 == static_cast<int>(ids.size());
  if (consecutive) return std::to_string(ids.front()) + "-" + std::to_string(ids.back());
  std::string list;
  for (int id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return list;
}

bool modeNamed(const char* name, Mode& mode) {
  for (Mode candidate : {Mode::Composite, Mode::Drained, Mode::CopyOnly, Mode::Client}) {
    if (std::strcmp(name, modeName(candidate)) == 0) {
      mode = candidate;
      return true;
    }
  }
  return false;
}

void printRow(const char* name, const Result& r) {
  std::printf("  %-10s %8.1f %11.3f ms %12.3f ms %11.3f ms %11.3f ms %9.3f ms %9.3f ms\n", name, r.fps,
              r.endFrameCpuMs, r.waitFrameCpuMs, r.processCpuMs, r.rasterizerCpuMs, r.gpuMs, r.gpuMinMs);
}

void printHeader() {
  std::printf("  %-10s %8s %14s %14s %14s %14s %12s %12s\n", "case", "fps", "xrEndFrame cpu", "xrWaitFrame cpu",
              "process cpu", "rasterizer cpu", "gpu (drain)", "least gpu");
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_compositor_frames [frames] [parts] [--cores N] [--blend opaque|alpha] "
               "[--case composite|drained|copy-only|client --layers 1|2|3|4|5]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 120;
  bool partsOnly = false;  // "parts": only the drained cases of one, two and three layers
  int cores = 0;
  bool oneCase = false;
  Mode caseMode = Mode::Composite;
  int caseLayers = 1;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--cores") == 0 && i + 1 < argc) {
      cores = std::atoi(argv[++i]);
      if (cores < 1) usage();
    } else if (std::strcmp(arg, "--blend") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      if (std::strcmp(name, "alpha") == 0) {
        blendMode = XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND;
      } else if (std::strcmp(name, "opaque") != 0) {
        usage();
      }
    } else if (std::strcmp(arg, "--case") == 0 && i + 1 < argc) {
      oneCase = true;
      if (!modeNamed(argv[++i], caseMode)) usage();
    } else if (std::strcmp(arg, "--layers") == 0 && i + 1 < argc) {
      caseLayers = std::atoi(argv[++i]);
      if (caseLayers < 1 || caseLayers > kProjectionAndLargeQuad) usage();
    } else if (positional == 0 && std::isdigit(static_cast<unsigned char>(arg[0])) != 0) {
      frames = std::max(1, std::atoi(arg));
      ++positional;
    } else if (std::strcmp(arg, "parts") == 0) {
      partsOnly = true;
    } else {
      usage();
    }
  }
  std::string pinned;
  if (cores > 0) {
    pinned = pinToProcessors(cores);
    if (pinned.empty()) {
      std::fprintf(stderr, "bench_compositor_frames: cannot keep %d processors of those this process may use\n", cores);
      return 1;
    }
  }
  std::printf("bench_compositor_frames: %d frames per case, two eyes at the default resolution, batch mode, %s "
              "blend mode, %s\n",
              frames, blendMode == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND ? "alpha" : "opaque",
              pinned.empty() ? "on every processor" : ("pinned to processors " + pinned).c_str());
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int usableCount = sched_getaffinity(0, sizeof(usable), &usable) == 0 ? CPU_COUNT(&usable) : 0;
  const auto [threads, device] = softwareDeviceThreads();
  const char* lpThreads = std::getenv("LP_NUM_THREADS");
  std::printf("  processor: %s; vector features: %s; %d processors usable\n", processorName().c_str(),
              vectorFeatures().c_str(), usableCount);
  std::printf("  software device: %s, %d rasterizer threads%s%s\n", device.empty() ? "none" : device.c_str(), threads,
              lpThreads != nullptr ? ", LP_NUM_THREADS=" : "", lpThreads != nullptr ? lpThreads : "");
  if (oneCase) {
    // In this process: what a profiler attached to the bench sees is the case.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tessaly_bench_compositor_" + std::to_string(static_cast<long>(getpid())));
    environmentFor(caseMode, dir / "case");
    const Result result = runCase(caseMode, caseLayers, frames);
    const char* names[] = {"",
                           "one projection layer",
                           "projection + quad",
                           "projection + quad + cylinder",
                           "projection + cylinder",
                           "projection + a quad as large as the cylinder"};
    std::printf("\n%s, %ux%u per eye\n", names[caseLayers], result.width, result.height);
    printHeader();
    printRow(modeName(caseMode), result);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaly_bench_compositor_" + std::to_string(static_cast<long>(getpid())));
  Result drainedOf[6], compositeOf[6], clientOf[6];
  double copyAddedMs = 0.0;  // what the copy-only loop adds to the client's processor time
  for (int layerCount : {1, 3}) {
    if (partsOnly) break;
    std::string log;
    const Result composite = runChild(Mode::Composite, layerCount, frames, dir / "composite", log);
    const std::string work = workLine(log);
    const Result drained = runChild(Mode::Drained, layerCount, frames, dir / "drained", log);
    const Result copyOnly = runChild(Mode::CopyOnly, layerCount, frames, dir / "copy", log);
    const Result client = runChild(Mode::Client, layerCount, frames, dir / "client", log);
    drainedOf[layerCount] = drained;
    compositeOf[layerCount] = composite;
    clientOf[layerCount] = client;

    std::printf("\n%s, %ux%u per eye\n", layerCount == 1 ? "one projection layer" : "projection + quad + cylinder",
                composite.width, composite.height);
    printHeader();
    for (const auto& [name, r] : {std::pair{"composite", composite}, std::pair{"drained", drained},
                                  std::pair{"copy-only", copyOnly}, std::pair{"client", client}}) {
      printRow(name, r);
    }
    std::printf("  composition work per frame: %s\n", work.c_str());
    std::printf("  xrEndFrame on the application thread: %.1f%% of the composition's GPU time (goal < 10%%)\n",
                drained.gpuMs > 0.0 ? 100.0 * composite.endFrameCpuMs / drained.gpuMs : 0.0);
    std::printf("  frames per second: %.2fx the copy-only loop (goal >= %s)\n",
                copyOnly.fps > 0.0 ? composite.fps / copyOnly.fps : 0.0, layerCount == 1 ? "0.95x" : "0.9x");
    // What the runtime adds to the client's own processor time, and what the
    // copy-only loop's copies add: the bound on this device.
    const double added = composite.processCpuMs - client.processCpuMs;
    const double copyAdded = copyOnly.processCpuMs - client.processCpuMs;
    copyAddedMs = copyAdded;
    std::printf("  runtime-added process cpu: %.3f ms per frame (composite minus client); the copy-only loop adds "
                "%.3f ms (copy-only minus client)",
                added, copyAdded);
    if (copyAdded > 0.0) {
      std::printf(": %.1fx (goal <= 2x)\n", added / copyAdded);
    } else {
      std::printf("\n");
    }
    // The same, split by thread: the software device's rasterizer threads
    // (the draws' fragments) and the others (the copies and the device's
    // queue, the runtime's recording, the application's pacing).
    const double rasterizerAdded = composite.rasterizerCpuMs - client.rasterizerCpuMs;
    const double copyRasterizerAdded = copyOnly.rasterizerCpuMs - client.rasterizerCpuMs;
    std::printf("    of which the rasterizer threads %.3f ms and the other threads %.3f ms; the copy-only loop's: "
                "%.3f ms and %.3f ms\n",
                rasterizerAdded, added - rasterizerAdded, copyRasterizerAdded, copyAdded - copyRasterizerAdded);
    if (layerCount > 1) {
      // The render passes' pixels (per attachment) and the rectangles the
      // draws cover (their scissors), from the work line.
      const long long passPixels = workCount(work, " pixels per attachment)");
      const long long drawnPixels = workCount(work, " pixels), ");
      std::printf("  render-pass pixels per frame: %lld, the layers' rectangles: %lld (goal: no more than the "
                  "rectangles)\n",
                  passPixels, drawnPixels);
    }
    std::printf("  pacing (xrWaitFrame) in the client loop: %.2f%% of a core at %.1f frames per second; "
                "at 90 Hz: %.2f%% (goal < 3%%)\n",
                client.waitFrameCpuMs * client.fps / 10.0, client.fps, client.waitFrameCpuMs * 90.0 / 10.0);
  }
  // What each layer adds to the composition's GPU time: the least time of
  // the drained frames (the one least disturbed by other work on the machine).
  std::string log;
  for (int layerCount : {1, 2, 3}) {
    if (drainedOf[layerCount].fps == 0.0) {
      drainedOf[layerCount] = runChild(Mode::Drained, layerCount, frames, dir / "drained", log);
    }
  }
  std::printf("\ncomposition GPU time per frame, least of the drained frames: projection %.3f ms, + quad %.3f ms "
              "(+%.3f), + cylinder %.3f ms (+%.3f)\n",
              drainedOf[1].gpuMinMs, drainedOf[2].gpuMinMs, drainedOf[2].gpuMinMs - drainedOf[1].gpuMinMs,
              drainedOf[3].gpuMinMs, drainedOf[3].gpuMinMs - drainedOf[2].gpuMinMs);
  // What each adds alone to the runtime's processor time (the process's,
  // less the client's own, which renders the panel whenever a quad or a
  // cylinder shows it), for each pixel of the eyes it covers: the
  // projection and the quad, the projection and a quad as large as the
  // cylinder, and the projection and the cylinder, against the projection
  // alone. Each begins the same render passes, whose own cost weighs less
  // on larger layers: the cylinder is held against the large quad.
  for (int layerCount : {1, 2, kProjectionAndLargeQuad, kProjectionAndCylinder}) {
    if (compositeOf[layerCount].fps == 0.0) {
      compositeOf[layerCount] = runChild(Mode::Composite, layerCount, frames, dir / "composite", log);
    }
  }
  for (int layerCount : {1, 3}) {
    if (clientOf[layerCount].fps == 0.0) {
      clientOf[layerCount] = runChild(Mode::Client, layerCount, frames, dir / "client", log);
    }
  }
  const auto added = [&](int layerCount) {
    return compositeOf[layerCount].processCpuMs - clientOf[layerCount == 1 ? 1 : 3].processCpuMs;
  };
  const Result& pixels = compositeOf[1];
  const double quadNs = (added(2) - added(1)) * 1e6 / pixels.quadPixels;
  const double largeQuadNs = (added(kProjectionAndLargeQuad) - added(1)) * 1e6 / pixels.largeQuadPixels;
  const double cylinderNs = (added(kProjectionAndCylinder) - added(1)) * 1e6 / pixels.cylinderPixels;
  std::printf("runtime-added process cpu per frame: projection %.3f ms; with the quad %.3f ms (+%.3f), with a quad as "
              "large as the cylinder %.3f ms (+%.3f), with the cylinder %.3f ms (+%.3f)\n",
              added(1), added(2), added(2) - added(1), added(kProjectionAndLargeQuad),
              added(kProjectionAndLargeQuad) - added(1), added(kProjectionAndCylinder),
              added(kProjectionAndCylinder) - added(1));
  std::printf("per covered pixel of both eyes: the quad %.0f pixels, %.2f ns of processor each; the large quad %.0f "
              "pixels, %.2f ns each; the cylinder %.0f pixels, %.2f ns each: %.2fx the large quad's (goal <= 1x)\n",
              pixels.quadPixels, quadNs, pixels.largeQuadPixels, largeQuadNs, pixels.cylinderPixels, cylinderNs,
              largeQuadNs > 0.0 ? cylinderNs / largeQuadNs : 0.0);
  // The rasterizer threads' part of it (the client draws nothing there), and
  // what the 2x goal leaves the quad and the cylinder for each pixel they
  // cover once the projection's copy is paid.
  const auto rasterizerNs = [&](int layerCount, double coveredPixels) {
    return (compositeOf[layerCount].rasterizerCpuMs - compositeOf[1].rasterizerCpuMs) * 1e6 / coveredPixels;
  };
  const double largeQuadRasterizerNs = rasterizerNs(kProjectionAndLargeQuad, pixels.largeQuadPixels);
  const double cylinderRasterizerNs = rasterizerNs(kProjectionAndCylinder, pixels.cylinderPixels);
  std::printf("  of which the rasterizer threads: the quad %.2f ns, the large quad %.2f ns, the cylinder %.2f ns "
              "(%.2fx the large quad's)\n",
              rasterizerNs(2, pixels.quadPixels), largeQuadRasterizerNs, cylinderRasterizerNs,
              largeQuadRasterizerNs > 0.0 ? cylinderRasterizerNs / largeQuadRasterizerNs : 0.0);
  if (copyAddedMs > 0.0) {
    std::printf("the 2x goal leaves the quad and the cylinder %.3f ms, %.2f ns for each pixel they cover\n",
                2.0 * copyAddedMs - added(1),
                (2.0 * copyAddedMs - added(1)) * 1e6 / (pixels.quadPixels + pixels.cylinderPixels));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
