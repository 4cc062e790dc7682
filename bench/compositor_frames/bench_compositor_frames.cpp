// Drives N frames of a two-eye projection layer through the OpenXR loader and
// the runtime (batch mode, Vulkan through XR_KHR_vulkan_enable2). The
// application's own rendering is one clear per eye image. Prints frames per
// second and, per frame, the time spent inside the runtime's calls: wall time
// (which includes the software GPU's work that the compositor waits for and
// xrWaitFrame's pacing sleep) and the calling thread's processor time.
//
//   bench_compositor_frames [frames] [--no-pacing-wait]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vulkan_xr_device.h"

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Time inside one kind of runtime call.
struct Meter {
  const char* name;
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
  std::exit(1);
}

void check(XrResult result, const char* what) {
  if (XR_FAILED(result)) fail(what, result);
}

void quietEnvironment() {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaly_bench_compositor_" + std::to_string(static_cast<long>(getpid())));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json") << "{ \"use_batch_mode\": true, \"log_level\": \"error\" }\n";
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  setenv("VEXA_TESSALY_CONFIG_JSON", (dir / "config.json").c_str(), 1);
  if (std::getenv("XR_RUNTIME_JSON") == nullptr) {
    setenv("XR_RUNTIME_JSON", RUNTIME_MANIFEST, 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  quietEnvironment();
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;

  // Instance and system.
  const char* extensions[] = {"XR_KHR_vulkan_enable2"};
  XrInstanceCreateInfo createInfo{XR_TYPE_INSTANCE_CREATE_INFO};
  std::strcpy(createInfo.applicationInfo.applicationName, "bench_compositor_frames");
  createInfo.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
  createInfo.enabledExtensionCount = 1;
  createInfo.enabledExtensionNames = extensions;
  XrInstance instance = XR_NULL_HANDLE;
  check(xrCreateInstance(&createInfo, &instance), "xrCreateInstance");
  XrSystemGetInfo systemInfo{XR_TYPE_SYSTEM_GET_INFO};
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrSystemId systemId = XR_NULL_SYSTEM_ID;
  check(xrGetSystem(instance, &systemInfo, &systemId), "xrGetSystem");

  // Vulkan through the runtime, without the validation layer (it would weigh on the runtime's measured time).
  tessaly::test::VulkanXrDevice vulkan;
  if (const std::string failed =
          vulkan.create(&xrGetInstanceProcAddr, instance, systemId, {.validation = false, .applicationName = nullptr});
      !failed.empty()) {
    std::fprintf(stderr, "bench_compositor_frames: %s\n", failed.c_str());
    return 1;
  }
  const VkDevice device = vulkan.device;
  const VkQueue queue = vulkan.queue;
  const VkCommandPool pool = vulkan.commandPool;

  // Session.
  const XrGraphicsBindingVulkan2KHR binding = vulkan.binding();
  XrSessionCreateInfo sessionInfo{XR_TYPE_SESSION_CREATE_INFO};
  sessionInfo.next = &binding;
  sessionInfo.systemId = systemId;
  XrSession session = XR_NULL_HANDLE;
  check(xrCreateSession(instance, &sessionInfo, &session), "xrCreateSession");
  for (int i = 0; i < 20; ++i) {
    XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
    if (xrPollEvent(instance, &event) != XR_SUCCESS) continue;
    if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED &&
        reinterpret_cast<XrEventDataSessionStateChanged&>(event).state == XR_SESSION_STATE_READY) {
      break;
    }
  }
  XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
  beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  check(xrBeginSession(session, &beginInfo), "xrBeginSession");
  XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
  XrSpace space = XR_NULL_HANDLE;
  check(xrCreateReferenceSpace(session, &spaceInfo, &space), "xrCreateReferenceSpace");

  // One swapchain per eye at the recommended size.
  std::uint32_t viewCount = 0;
  xrEnumerateViewConfigurationViews(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, &viewCount,
                                    nullptr);
  std::vector<XrViewConfigurationView> configViews(viewCount, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
  xrEnumerateViewConfigurationViews(instance, systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, viewCount,
                                    &viewCount, configViews.data());
  struct Eye {
    XrSwapchain swapchain = XR_NULL_HANDLE;
    std::vector<XrSwapchainImageVulkan2KHR> images;
    std::uint32_t width = 0, height = 0;
  };
  std::vector<Eye> eyes(2);
  for (std::uint32_t e = 0; e < 2; ++e) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
    info.format = VK_FORMAT_R8G8B8A8_SRGB;
    info.sampleCount = 1;
    info.width = eyes[e].width = configViews[e].recommendedImageRectWidth;
    info.height = eyes[e].height = configViews[e].recommendedImageRectHeight;
    info.faceCount = info.arraySize = info.mipCount = 1;
    check(xrCreateSwapchain(session, &info, &eyes[e].swapchain), "xrCreateSwapchain");
    std::uint32_t count = 0;
    xrEnumerateSwapchainImages(eyes[e].swapchain, 0, &count, nullptr);
    eyes[e].images.assign(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
    check(xrEnumerateSwapchainImages(eyes[e].swapchain, count, &count,
                                     reinterpret_cast<XrSwapchainImageBaseHeader*>(eyes[e].images.data())),
          "xrEnumerateSwapchainImages");
  }

  Meter waitFrame{"xrWaitFrame"}, beginFrame{"xrBeginFrame"}, images{"swapchain images"}, endFrame{"xrEndFrame"},
      views{"xrLocateViews"};
  double appRender = 0.0;
  const double start = wallSeconds();
  for (int frame = 0; frame < frames; ++frame) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    check(waitFrame([&] { return xrWaitFrame(session, nullptr, &state); }), "xrWaitFrame");
    check(beginFrame([&] { return xrBeginFrame(session, nullptr); }), "xrBeginFrame");
    XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
    locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    locateInfo.displayTime = state.predictedDisplayTime;
    locateInfo.space = space;
    XrViewState viewState{XR_TYPE_VIEW_STATE};
    XrView located[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
    std::uint32_t located_count = 0;
    check(views([&] { return xrLocateViews(session, &locateInfo, &viewState, 2, &located_count, located); }),
          "xrLocateViews");

    XrCompositionLayerProjectionView projectionViews[2] = {{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW},
                                                           {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW}};
    for (std::uint32_t e = 0; e < 2; ++e) {
      std::uint32_t index = 0;
      check(images([&] { return xrAcquireSwapchainImage(eyes[e].swapchain, nullptr, &index); }), "acquire");
      XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
      waitInfo.timeout = XR_INFINITE_DURATION;
      check(images([&] { return xrWaitSwapchainImage(eyes[e].swapchain, &waitInfo); }), "wait");

      // The application's rendering: one clear of the eye image.
      const double r0 = wallSeconds();
      VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      alloc.commandPool = pool;
      alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      alloc.commandBufferCount = 1;
      VkCommandBuffer cmd = VK_NULL_HANDLE;
      vkAllocateCommandBuffers(device, &alloc, &cmd);
      VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      vkBeginCommandBuffer(cmd, &begin);
      VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = eyes[e].images[index].image;
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &barrier);
      const float shade = static_cast<float>(frame % 60) / 60.0f;
      const VkClearColorValue color{{shade, 0.3f, 1.0f - shade, 1.0f}};
      vkCmdClearColorImage(cmd, barrier.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1,
                           &barrier.subresourceRange);
      std::swap(barrier.oldLayout, barrier.newLayout);
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &barrier);
      vkEndCommandBuffer(cmd);
      VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &cmd;
      vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
      vkQueueWaitIdle(queue);
      vkFreeCommandBuffers(device, pool, 1, &cmd);
      appRender += wallSeconds() - r0;

      check(images([&] { return xrReleaseSwapchainImage(eyes[e].swapchain, nullptr); }), "release");
      projectionViews[e].pose = located[e].pose;
      projectionViews[e].fov = located[e].fov;
      projectionViews[e].subImage.swapchain = eyes[e].swapchain;
      projectionViews[e].subImage.imageRect = {{0, 0},
                                               {static_cast<std::int32_t>(eyes[e].width),
                                                static_cast<std::int32_t>(eyes[e].height)}};
    }
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = space;
    layer.viewCount = 2;
    layer.views = projectionViews;
    const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&layer)};
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = state.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    endInfo.layerCount = 1;
    endInfo.layers = layers;
    check(endFrame([&] { return xrEndFrame(session, &endInfo); }), "xrEndFrame");
  }
  const double elapsed = wallSeconds() - start;

  std::printf("frames: %d of %ux%u per eye, in %.2f s: %.1f frames per second\n", frames, eyes[0].width,
              eyes[0].height, elapsed, frames / elapsed);
  std::printf("application rendering (wall): %.3f ms per frame\n", appRender * 1000.0 / frames);
  std::printf("%-18s %12s %12s   (per frame)\n", "runtime call", "wall ms", "thread cpu ms");
  double totalCpu = 0.0;
  double totalWallWithoutPacing = 0.0;
  for (const Meter* m : {&waitFrame, &beginFrame, &views, &images, &endFrame}) {
    std::printf("%-18s %12.3f %12.3f\n", m->name, m->wall * 1000.0 / frames, m->cpu * 1000.0 / frames);
    totalCpu += m->cpu;
    if (m != &waitFrame) totalWallWithoutPacing += m->wall;
  }
  std::printf("runtime, all calls: %.3f ms processor time per frame; %.3f ms wall outside xrWaitFrame\n",
              totalCpu * 1000.0 / frames, totalWallWithoutPacing * 1000.0 / frames);

  for (auto& eye : eyes) xrDestroySwapchain(eye.swapchain);
  xrDestroySpace(space);
  xrDestroySession(session);
  xrDestroyInstance(instance);
  vulkan.destroy();
  return 0;
}
