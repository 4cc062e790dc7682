// What the passthrough benches share: the environment of a case, a case run
// in a child process of its own, and the two-eye frame loop through the
// OpenXR loader and the runtime (batch mode, Vulkan through
// XR_KHR_vulkan_enable2) with a passthrough layer under a projection that is
// a transparent clear.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vulkan_xr_device.h"
#include "../support/xr_session.h"
#include <openxr/tessaly_openxr.h>

namespace passthrough_bench {

constexpr int kSide = 1024;

// The program's name, for its messages; each bench sets it first thing.
inline const char* benchName = "passthrough_bench";

// The environment server's process, when the bench started it: its CPU time
// is measured over each case's timed frames.
inline pid_t serverPid = -1;

// CPU milliseconds per timed frame of the last case: the application with
// the runtime (all its threads, the software device's included), and the
// environment server. Negative when unknown. On a loaded machine these vary
// less than the frame rate and show what each case costs.
struct CaseCpu {
  double clientMs = -1.0;
  double serverMs = -1.0;
};
inline CaseCpu lastCaseCpu;

inline double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process from /proc; negative when it cannot be read.
inline double otherProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return -1.0;
  std::ifstream in("/proc/" + std::to_string(static_cast<long>(pid)) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] inline void fail(const char* what, long code) {
  std::fprintf(stderr, "%s: %s failed (%ld)\n", benchName, what, code);
  std::_Exit(1);
}

inline void check(XrResult result, const char* what) {
  if (XR_FAILED(result)) fail(what, result);
}

// The runtime's configuration for one case, in a folder of its own.
inline void environmentFor(const std::string& textureFormat, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json") << "{ \"use_batch_mode\": true, \"log_level\": \"info\", "
                                     << "\"kqz_texture_format\": \"" << textureFormat << "\", "
                                     << "\"kqz_passthrough_resolution\": { \"width\": " << kSide
                                     << ", \"height\": " << kSide << " } }\n";
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  setenv("VEXA_TESSALY_CONFIG_JSON", (dir / "config.json").c_str(), 1);
  if (std::getenv("XR_RUNTIME_JSON") == nullptr) setenv("XR_RUNTIME_JSON", RUNTIME_MANIFEST, 1);
}

inline void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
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

// How one case sets up its session.
struct CaseSetup {
  std::vector<const char*> extensions;
  bool passthrough = true;
  XrPassthroughLayerPurposeQV purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_QV;
  // Called once the layer exists (styles, geometry), when set.
  std::function<void(XrInstance, XrSession, XrPassthroughQV, XrPassthroughLayerQV, XrSpace)> prepareLayer;
  // Frames before the clock starts: the first build the compositor's
  // pipelines, and the stream's first frames arrive.
  int warmupFrames = 30;
  // Called after each timed frame, when set (work measured beside the frames).
  std::function<void()> afterFrame;
};

// Frames per second of one case; runs in the child.
inline double runCase(const CaseSetup& setup, int frames) {
  const bool passthrough = setup.passthrough;
  const bench::InstanceAndSystem made = bench::createInstanceAndSystem(benchName, setup.extensions, check);
  const XrInstance instance = made.instance;
  const XrSystemId systemId = made.systemId;
  tessaly::test::VulkanXrDevice vulkan;
  if (const std::string failed =
          vulkan.create(&xrGetInstanceProcAddr, instance, systemId, {.validation = false, .applicationName = nullptr});
      !failed.empty()) {
    std::fprintf(stderr, "%s: %s\n", benchName, failed.c_str());
    std::_Exit(1);
  }
  const bench::BegunSession begun = bench::beginSessionInLocalSpace(instance, systemId, vulkan.binding(), check);
  const XrSession session = begun.session;
  const XrSpace space = begun.space;

  XrPassthroughLayerQV layer = XR_NULL_HANDLE;
  if (passthrough) {
    PFN_xrCreatePassthroughQV createPassthrough = nullptr;
    PFN_xrCreatePassthroughLayerQV createLayer = nullptr;
    xrGetInstanceProcAddr(instance, "xrCreatePassthroughQV", reinterpret_cast<PFN_xrVoidFunction*>(&createPassthrough));
    xrGetInstanceProcAddr(instance, "xrCreatePassthroughLayerQV", reinterpret_cast<PFN_xrVoidFunction*>(&createLayer));
    if (!createPassthrough || !createLayer) fail("passthrough commands", 0);
    XrPassthroughCreateInfoQV info{XR_TYPE_PASSTHROUGH_CREATE_INFO_QV};
    info.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_QV;
    XrPassthroughQV handle = XR_NULL_HANDLE;
    check(createPassthrough(session, &info, &handle), "xrCreatePassthroughQV");
    XrPassthroughLayerCreateInfoQV layerInfo{XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_QV};
    layerInfo.passthrough = handle;
    layerInfo.purpose = setup.purpose;
    check(createLayer(session, &layerInfo, &layer), "xrCreatePassthroughLayerQV");
    if (setup.prepareLayer) setup.prepareLayer(instance, session, handle, layer, space);
  }

  const XrExtent2Di eyeSize = bench::recommendedEyeSize(instance, systemId);
  const auto width = static_cast<std::uint32_t>(eyeSize.width);
  const auto height = static_cast<std::uint32_t>(eyeSize.height);
  struct Eye {
    XrSwapchain swapchain = XR_NULL_HANDLE;
    std::vector<XrSwapchainImageVulkan2KHR> images;
    std::vector<VkCommandBuffer> commands;
    std::vector<VkFence> fences;
  } eyes[2];
  for (Eye& eye : eyes) {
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
    eye.commands.resize(count);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = vulkan.commandPool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = count;
    vkAllocateCommandBuffers(vulkan.device, &alloc, eye.commands.data());
    eye.fences.resize(count);
    for (VkFence& fence : eye.fences) {
      VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
      fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
      vkCreateFence(vulkan.device, &fenceInfo, nullptr, &fence);
    }
  }

  // The projection is a transparent clear with an opaque band, so the
  // passthrough shows through most of it.
  auto render = [&](Eye& eye) {
    std::uint32_t index = 0;
    check(xrAcquireSwapchainImage(eye.swapchain, nullptr, &index), "acquire");
    XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    waitInfo.timeout = XR_INFINITE_DURATION;
    check(xrWaitSwapchainImage(eye.swapchain, &waitInfo), "wait");
    vkWaitForFences(vulkan.device, 1, &eye.fences[index], VK_TRUE, UINT64_MAX);
    vkResetFences(vulkan.device, 1, &eye.fences[index]);
    VkCommandBuffer cmd = eye.commands[index];
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    const VkImage image = eye.images[index].image;
    barrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue color{{0.0f, 0.0f, 0.0f, 0.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
    barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    vkQueueSubmit(vulkan.queue, 1, &submit, eye.fences[index]);
    check(xrReleaseSwapchainImage(eye.swapchain, nullptr), "release");
  };

  auto frame = [&] {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    check(xrWaitFrame(session, nullptr, &state), "xrWaitFrame");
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
    for (int e = 0; e < 2; ++e) {
      render(eyes[e]);
      views[e].pose = located[e].pose;
      views[e].fov = located[e].fov;
      views[e].subImage.swapchain = eyes[e].swapchain;
      views[e].subImage.imageRect = {{0, 0}, {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}};
    }
    XrCompositionLayerPassthroughQV passthroughLayer{XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_QV};
    passthroughLayer.flags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    passthroughLayer.layerHandle = layer;
    XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    projection.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    projection.space = space;
    projection.viewCount = 2;
    projection.views = views;
    std::vector<const XrCompositionLayerBaseHeader*> layers;
    if (passthrough) layers.push_back(reinterpret_cast<XrCompositionLayerBaseHeader*>(&passthroughLayer));
    layers.push_back(reinterpret_cast<XrCompositionLayerBaseHeader*>(&projection));
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = state.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    endInfo.layerCount = static_cast<std::uint32_t>(layers.size());
    endInfo.layers = layers.data();
    check(xrEndFrame(session, &endInfo), "xrEndFrame");
  };

  // Warm-up: the first frames build the compositor's pipelines, and the
  // stream's first frames arrive.
  for (int i = 0; i < setup.warmupFrames; ++i) frame();
  if (passthrough) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double start = wallSeconds();
  const double cpuStart = processCpuSeconds();
  const double serverStart = otherProcessCpuSeconds(serverPid);
  for (int i = 0; i < frames; ++i) {
    frame();
    if (setup.afterFrame) setup.afterFrame();
  }
  const double fps = frames / (wallSeconds() - start);
  lastCaseCpu.clientMs = (processCpuSeconds() - cpuStart) * 1000.0 / frames;
  const double serverEnd = otherProcessCpuSeconds(serverPid);
  lastCaseCpu.serverMs = serverStart >= 0.0 && serverEnd >= 0.0 ? (serverEnd - serverStart) * 1000.0 / frames : -1.0;
  vkDeviceWaitIdle(vulkan.device);
  for (Eye& eye : eyes) {
    for (VkFence fence : eye.fences) vkDestroyFence(vulkan.device, fence, nullptr);
    xrDestroySwapchain(eye.swapchain);
  }
  xrDestroySpace(space);
  xrDestroySession(session);
  xrDestroyInstance(instance);
  vulkan.destroy();
  return fps;
}

// Runs one case in a child process; its runtime log comes back in `log`.
inline double runChild(const std::string& mode, const std::string& textureFormat, const std::function<double()>& runCase,
                       const std::filesystem::path& dir, std::string& log) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe", errno);
  const std::filesystem::path logPath = dir / "runtime.log";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    environmentFor(textureFormat, dir);
    if (std::freopen(logPath.c_str(), "w", stderr) == nullptr) std::_Exit(1);
    const double result[3] = {runCase(), lastCaseCpu.clientMs, lastCaseCpu.serverMs};
    const ssize_t written = write(fds[1], result, sizeof(result));
    std::fflush(stderr);
    std::_Exit(written == static_cast<ssize_t>(sizeof(result)) ? 0 : 1);
  }
  close(fds[1]);
  double result[3] = {0.0, -1.0, -1.0};
  const ssize_t got = read(fds[0], result, sizeof(result));
  close(fds[0]);
  const double fps = result[0];
  lastCaseCpu = {result[1], result[2]};
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  log = text.str();
  if (got != static_cast<ssize_t>(sizeof(result))) {
    lastCaseCpu = {};
    // A failed case is reported and skipped; the server child stays under our control.
    const std::size_t tail = log.size() > 2000 ? log.size() - 2000 : 0;
    std::fprintf(stderr, "%s: the %s case failed; the end of its log:\n%s\n", benchName, mode.c_str(),
                 log.c_str() + tail);
    return -1.0;
  }
  return fps;
}

// The runtime's milliseconds per eye fill, from its log line; negative when absent.
inline double fillMilliseconds(const std::string& log) {
  const std::string marker = "Passthrough eye fills: ";
  const std::size_t at = log.rfind(marker);
  if (at == std::string::npos) return -1.0;
  const std::size_t comma = log.find(", ", at);
  return comma == std::string::npos ? -1.0 : std::atof(log.c_str() + comma + 2);
}

}  // namespace passthrough_bench
