// A pipelined client through the OpenXR loader and the runtime (batch mode,
// Vulkan through XR_KHR_vulkan_enable2): one thread calls xrWaitFrame and
// hands each frame to a render thread, which begins it, acquires, renders
// real GPU work into both eyes (linear blits of tiles, their count
// calibrated to about 8 ms a frame on this device), releases and ends it. Each case runs in a process of
// its own:
//   composite  the runtime composites the projection layer
//   no-comp    the runtime's compositor switched off: the client alone
// Printed per case: frames per second, the render thread's time in
// xrAcquireSwapchainImage per frame (all of it, and the first acquire of a
// frame alone), the render thread's processor time there, and the frame
// time's overhead over the display period. The GPU time of the client's work
// per frame is printed once (measured drained, the least of several runs).
//
//   bench_pipelined_frames [frames] [busy processes] [blits per eye]
//
// Without a blit count the bench calibrates one (printed, so that runs to
// compare can be given the same).
// With busy processes, that many spinning processes share the machine (and
// the cores the bench is bound to) while the cases run; they end with it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vulkan_xr_device.h"
#include "../support/xr_session.h"

namespace {

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what, long code) {
  std::fprintf(stderr, "bench_pipelined_frames: %s failed (%ld)\n", what, code);
  std::_Exit(1);
}

void check(XrResult result, const char* what) {
  if (XR_FAILED(result)) fail(what, result);
}

enum class Mode { Composite, NoCompositor };

const char* modeName(Mode mode) { return mode == Mode::Composite ? "composite" : "no-comp"; }

// What one case measured.
struct Result {
  double fps = 0.0;
  double periodMs = 0.0;
  double frameMs = 0.0;         // mean time from one xrEndFrame return to the next
  double acquireMs = 0.0;       // per frame, both eyes
  double firstAcquireMs = 0.0;  // per frame, the first acquire alone
  double firstAcquireMedianMs = 0.0;
  double acquireCpuMs = 0.0;    // the render thread's processor time in the acquires, per frame
  double renderGpuMs = 0.0;     // the client's GPU work per frame, drained
  int blitsPerEye = 0;
  unsigned width = 0, height = 0;
};

void environmentFor(Mode mode, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json") << "{ \"use_batch_mode\": true, \"log_level\": \"error\", "
                                     << "\"disable_compositor\": " << (mode == Mode::NoCompositor ? "true" : "false")
                                     << " }\n";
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

VkFence makeFence(VkDevice device, bool signalled) {
  VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  info.flags = signalled ? static_cast<VkFenceCreateFlags>(VK_FENCE_CREATE_SIGNALED_BIT) : 0u;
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

// The client's rendering of one eye image: `blits` linear blits of a
// texture, each over one of 16 tiles of the image in turn (a unit of work
// small enough to calibrate), so that whole passes over the image overwrite
// what earlier ones left.
constexpr int kTiles = 4;
void recordRender(VkCommandBuffer cmd, VkImage texture, std::uint32_t textureSize, VkImage target,
                  std::uint32_t width, std::uint32_t height, int blits, VkImageLayout from) {
  barrier(cmd, target, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  for (int i = 0; i < blits; ++i) {
    const int tile = i % (kTiles * kTiles);
    const auto x0 = static_cast<std::int32_t>(width * static_cast<std::uint32_t>(tile % kTiles) / kTiles);
    const auto y0 = static_cast<std::int32_t>(height * static_cast<std::uint32_t>(tile / kTiles) / kTiles);
    const auto x1 = static_cast<std::int32_t>(width * static_cast<std::uint32_t>(tile % kTiles + 1) / kTiles);
    const auto y1 = static_cast<std::int32_t>(height * static_cast<std::uint32_t>(tile / kTiles + 1) / kTiles);
    VkImageBlit blit{};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // A slightly different window of the texture each time, so that every
    // blit filters.
    const auto shift = static_cast<std::int32_t>(i % 7);
    blit.srcOffsets[0] = {shift, shift, 0};
    blit.srcOffsets[1] = {static_cast<std::int32_t>(textureSize) - 7 + shift,
                          static_cast<std::int32_t>(textureSize) - 7 + shift, 1};
    blit.dstOffsets[0] = {x0, y0, 0};
    blit.dstOffsets[1] = {x1, y1, 1};
    vkCmdBlitImage(cmd, texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &blit, VK_FILTER_LINEAR);
  }
  barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}

struct EyeSwapchain {
  XrSwapchain swapchain = XR_NULL_HANDLE;
  std::vector<XrSwapchainImageVulkan2KHR> images;
  std::vector<VkCommandBuffer> commands;  // per image
  std::vector<VkFence> fences;            // per image
};

Result runCase(Mode mode, int frames, int blitsPerEye) {
  const bench::InstanceAndSystem made =
      bench::createInstanceAndSystem("bench_pipelined_frames", {"XR_KHR_vulkan_enable2"}, check);
  const XrInstance instance = made.instance;
  const XrSystemId systemId = made.systemId;

  tessaly::test::VulkanXrDevice vulkan;
  if (const std::string failed =
          vulkan.create(&xrGetInstanceProcAddr, instance, systemId, {.validation = false, .applicationName = nullptr});
      !failed.empty()) {
    std::fprintf(stderr, "bench_pipelined_frames: %s\n", failed.c_str());
    std::_Exit(1);
  }
  const VkDevice device = vulkan.device;
  const VkQueue queue = vulkan.queue;

  const bench::BegunSession begun = bench::beginSessionInLocalSpace(instance, systemId, vulkan.binding(), check);
  const XrSession session = begun.session;
  const XrSpace space = begun.space;

  const XrExtent2Di eyeSize = bench::recommendedEyeSize(instance, systemId);
  const auto width = static_cast<std::uint32_t>(eyeSize.width);
  const auto height = static_cast<std::uint32_t>(eyeSize.height);

  // The texture the client's blits read: a gradient made by clears of its quadrants.
  constexpr std::uint32_t kTextureSize = 1024;
  VkImage texture = VK_NULL_HANDLE;
  VkDeviceMemory textureMemory = VK_NULL_HANDLE;
  {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_SRGB;
    info.extent = {kTextureSize, kTextureSize, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    vkCreateImage(device, &info, nullptr, &texture);
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(device, texture, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(req.memoryTypeBits));
    vkAllocateMemory(device, &alloc, nullptr, &textureMemory);
    vkBindImageMemory(device, texture, textureMemory, 0);
    VkCommandBuffer cmd = allocateCommands(device, vulkan.commandPool);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    barrier(cmd, texture, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue colors[4] = {{{0.9f, 0.2f, 0.1f, 1.0f}}, {{0.1f, 0.8f, 0.2f, 1.0f}},
                                         {{0.2f, 0.3f, 0.9f, 1.0f}}, {{0.9f, 0.9f, 0.2f, 1.0f}}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colors[0], 1, &range);
    barrier(cmd, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    vkEndCommandBuffer(cmd);
    VkFence fence = makeFence(device, false);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    vkQueueSubmit(queue, 1, &submit, fence);
    vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
    vkDestroyFence(device, fence, nullptr);
  }

  std::vector<EyeSwapchain> eyes(2);
  for (EyeSwapchain& eye : eyes) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT |
                      XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
    info.format = VK_FORMAT_R8G8B8A8_SRGB;
    info.sampleCount = 1;
    info.width = width;
    info.height = height;
    info.faceCount = info.arraySize = info.mipCount = 1;
    check(xrCreateSwapchain(session, &info, &eye.swapchain), "xrCreateSwapchain");
    std::uint32_t count = 0;
    xrEnumerateSwapchainImages(eye.swapchain, 0, &count, nullptr);
    eye.images.assign(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
    check(xrEnumerateSwapchainImages(eye.swapchain, count, &count,
                                     reinterpret_cast<XrSwapchainImageBaseHeader*>(eye.images.data())),
          "xrEnumerateSwapchainImages");
    for (std::uint32_t i = 0; i < count; ++i) {
      eye.commands.push_back(allocateCommands(device, vulkan.commandPool));
      eye.fences.push_back(makeFence(device, true));
    }
  }

  // The client's GPU time per frame, drained: both eyes' work, least of five.
  double renderGpu = 1e9;
  {
    VkCommandBuffer cmd = allocateCommands(device, vulkan.commandPool);
    VkFence fence = makeFence(device, false);
    for (int run = 0; run < 5; ++run) {
      vkResetCommandBuffer(cmd, 0);
      VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      vkBeginCommandBuffer(cmd, &begin);
      for (EyeSwapchain& eye : eyes) {
        recordRender(cmd, texture, kTextureSize, eye.images[0].image, width, height, blitsPerEye,
                     VK_IMAGE_LAYOUT_UNDEFINED);
      }
      vkEndCommandBuffer(cmd);
      VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &cmd;
      vkResetFences(device, 1, &fence);
      const double t0 = wallSeconds();
      vkQueueSubmit(queue, 1, &submit, fence);
      vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
      renderGpu = std::min(renderGpu, wallSeconds() - t0);
    }
    vkDestroyFence(device, fence, nullptr);
  }

  // The waiting thread: xrWaitFrame, then the frame goes to the render thread.
  const int warmup = 10;
  const int total = warmup + frames;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<XrFrameState> waited;
  std::thread waiter([&] {
    for (int i = 0; i < total; ++i) {
      XrFrameState state{XR_TYPE_FRAME_STATE};
      check(xrWaitFrame(session, nullptr, &state), "xrWaitFrame");
      std::lock_guard lock(mutex);
      waited.push_back(state);
      ready.notify_one();
    }
  });

  std::vector<double> firstAcquires;
  double acquireWall = 0.0, acquireCpu = 0.0, firstAcquireWall = 0.0;
  double start = 0.0;
  std::int64_t period = 0;
  for (int frame = 0; frame < total; ++frame) {
    XrFrameState state{};
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return !waited.empty(); });
      state = waited.front();
      waited.pop_front();
    }
    if (frame == warmup) {
      start = wallSeconds();
      acquireWall = acquireCpu = firstAcquireWall = 0.0;
      firstAcquires.clear();
    }
    period = state.predictedDisplayPeriod;
    check(xrBeginFrame(session, nullptr), "xrBeginFrame");
    XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
    locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    locateInfo.displayTime = state.predictedDisplayTime;
    locateInfo.space = space;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    XrView located[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    std::uint32_t locatedCount = 0;
    check(xrLocateViews(session, &locateInfo, &viewState, 2, &locatedCount, located), "xrLocateViews");

    XrCompositionLayerProjectionView views[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                                 {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
    for (std::uint32_t e = 0; e < 2; ++e) {
      EyeSwapchain& eye = eyes[e];
      std::uint32_t index = 0;
      const double w0 = wallSeconds();
      const double c0 = threadCpuSeconds();
      check(xrAcquireSwapchainImage(eye.swapchain, nullptr, &index), "xrAcquireSwapchainImage");
      const double took = wallSeconds() - w0;
      acquireWall += took;
      acquireCpu += threadCpuSeconds() - c0;
      if (e == 0) {
        firstAcquireWall += took;
        firstAcquires.push_back(took);
      }
      XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
      waitInfo.timeout = XR_INFINITE_DURATION;
      check(xrWaitSwapchainImage(eye.swapchain, &waitInfo), "xrWaitSwapchainImage");
      // The image's command buffer is reused once its last submission is done.
      vkWaitForFences(device, 1, &eye.fences[index], VK_TRUE, UINT64_MAX);
      vkResetFences(device, 1, &eye.fences[index]);
      VkCommandBuffer cmd = eye.commands[index];
      vkResetCommandBuffer(cmd, 0);
      VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      vkBeginCommandBuffer(cmd, &begin);
      recordRender(cmd, texture, kTextureSize, eye.images[index].image, width, height, blitsPerEye,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
      vkEndCommandBuffer(cmd);
      VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &cmd;
      vkQueueSubmit(queue, 1, &submit, eye.fences[index]);
      check(xrReleaseSwapchainImage(eye.swapchain, nullptr), "xrReleaseSwapchainImage");
      views[e].pose = located[e].pose;
      views[e].fov = located[e].fov;
      views[e].subImage.swapchain = eye.swapchain;
      views[e].subImage.imageRect = {{0, 0}, {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}};
    }
    XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    projection.space = space;
    projection.viewCount = 2;
    projection.views = views;
    const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&projection)};
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = state.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    endInfo.layerCount = 1;
    endInfo.layers = layers;
    check(xrEndFrame(session, &endInfo), "xrEndFrame");
  }
  const double elapsed = wallSeconds() - start;
  waiter.join();

  Result result;
  result.fps = frames / elapsed;
  result.periodMs = static_cast<double>(period) * 1e-6;
  result.frameMs = elapsed * 1000.0 / frames;
  result.acquireMs = acquireWall * 1000.0 / frames;
  result.firstAcquireMs = firstAcquireWall * 1000.0 / frames;
  std::sort(firstAcquires.begin(), firstAcquires.end());
  result.firstAcquireMedianMs = firstAcquires.empty() ? 0.0 : firstAcquires[firstAcquires.size() / 2] * 1000.0;
  result.acquireCpuMs = acquireCpu * 1000.0 / frames;
  result.renderGpuMs = renderGpu * 1000.0;
  result.blitsPerEye = blitsPerEye;
  result.width = width;
  result.height = height;

  vkDeviceWaitIdle(device);
  for (EyeSwapchain& eye : eyes) {
    for (VkFence fence : eye.fences) vkDestroyFence(device, fence, nullptr);
    xrDestroySwapchain(eye.swapchain);
  }
  vkDestroyImage(device, texture, nullptr);
  vkFreeMemory(device, textureMemory, nullptr);
  xrDestroySpace(space);
  xrDestroySession(session);
  xrDestroyInstance(instance);
  vulkan.destroy();
  return result;
}

Result runChild(Mode mode, int frames, int blitsPerEye, const std::filesystem::path& dir) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe", errno);
  const std::filesystem::path logPath = dir / "runtime.log";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    environmentFor(mode, dir);
    if (std::freopen(logPath.c_str(), "w", stderr) == nullptr) std::_Exit(1);
    const Result result = runCase(mode, frames, blitsPerEye);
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
  if (got != static_cast<ssize_t>(sizeof(result))) {
    std::ifstream in(logPath);
    std::string line;
    std::fprintf(stderr, "bench_pipelined_frames: the %s case failed; its log:\n", modeName(mode));
    while (std::getline(in, line)) std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(1);
  }
  return result;
}

// Blits per eye for about `targetMs` of GPU work per frame (both eyes): the
// least time of a few drained frames of one pass over each eye, taken once.
int calibrateBlits(double targetMs, const std::filesystem::path& dir) {
  const int pass = kTiles * kTiles;
  const Result one = runChild(Mode::NoCompositor, 5, pass, dir / "calibrate");
  const double perBlit = one.renderGpuMs / (2.0 * pass);
  return std::max(1, static_cast<int>(targetMs / 2.0 / std::max(perBlit, 0.001) + 0.5));
}

// Processes that spin until the bench ends them.
std::vector<pid_t> startBusy(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Bounded: a spinning child outliving the bench stops after ten minutes.
      const double end = wallSeconds() + 600.0;
      volatile std::uint64_t spins = 0;
      while (wallSeconds() < end) {
        for (int k = 0; k < 100000; ++k) spins = spins + 1;
      }
      std::_Exit(0);
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int busy = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaly_bench_pipelined_" + std::to_string(static_cast<long>(getpid())));
  const int blits = argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : calibrateBlits(8.0, dir);
  const std::vector<pid_t> busyPids = startBusy(busy);
  std::printf("bench_pipelined_frames: %d frames per case, a pipelined client (xrWaitFrame on its own thread), "
              "two eyes at the default resolution, batch mode, %d busy processes beside it\n",
              frames, busy);
  const Result composite = runChild(Mode::Composite, frames, blits, dir / "composite");
  const Result alone = runChild(Mode::NoCompositor, frames, blits, dir / "alone");
  for (const pid_t pid : busyPids) kill(pid, SIGKILL);
  for (const pid_t pid : busyPids) waitpid(pid, nullptr, 0);

  std::printf("client: %d linear blits of a 16th per eye at %ux%u, %.2f ms of GPU work per frame (both eyes, "
              "drained)\n",
              composite.blitsPerEye, composite.width, composite.height, composite.renderGpuMs);
  std::printf("  %-10s %8s %10s %12s %14s %16s %14s %10s\n", "case", "fps", "frame", "acquire/fr", "1st acquire",
              "1st acq. median", "acquire cpu", "overhead");
  for (const auto& [name, r] : {std::pair{"composite", composite}, std::pair{"no-comp", alone}}) {
    std::printf("  %-10s %8.1f %7.2f ms %9.3f ms %11.3f ms %13.3f ms %11.3f ms %8.1f %%\n", name, r.fps, r.frameMs,
                r.acquireMs, r.firstAcquireMs, r.firstAcquireMedianMs, r.acquireCpuMs,
                100.0 * (r.frameMs / r.periodMs - 1.0));
  }
  std::printf("  display period %.2f ms; goals with composition: acquire < 1 ms per frame, overhead < 20 %% "
              "(< 40 %% with 6 busy processes)\n",
              composite.periodMs);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
