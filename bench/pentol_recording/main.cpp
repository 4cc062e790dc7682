// Frames of N small recordings each, with timeline semaphores and with their
// fence emulation; then buffers created, used and released every frame.
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace {

using namespace vexa::pentol;
using Clock = std::chrono::steady_clock;

// An instance and a device for one mode, with the timeline semaphore feature on or off as asked.
// run() makes it before the pentol object, so on return it is destroyed last.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::uint32_t family = 0;

  explicit Device(bool timeline) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    vkCreateInstance(&info, nullptr, &instance);
    // Asks for one device at most, so the first listed is used for both modes.
    std::uint32_t count = 1;
    vkEnumeratePhysicalDevices(instance, &count, &physical);
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, props.data());
    for (std::uint32_t i = 0; i < families; ++i) {
      if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        family = i;
        break;
      }
    }
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan12Features features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    // When false, the device cannot create timeline semaphores, and run() leaves the setting out
    // as well, so pentol has to use its fence emulation.
    features.timelineSemaphore = timeline;
    VkDeviceCreateInfo create{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    create.pNext = &features;
    create.queueCreateInfoCount = 1;
    create.pQueueCreateInfos = &queue;
    vkCreateDevice(physical, &create, nullptr, &device);
  }
  ~Device() {
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
  }
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run(bool timeline) {
  Device device(timeline);
  json::JsonVal settings;
  if (timeline) settings["device"]["features"]["timelineSemaphore"] = true;
  std::shared_ptr<rhi::vulkan::VulkanRhi> gpu = rhi::vulkan::VulkanRhi::create(
      device.instance, device.physical, device.device, {device.family}, std::move(settings));
  if (!gpu) {
    std::printf("no device\n");
    return;
  }
  const char* mode = timeline ? "timeline" : "emulated";

  rhi::Buffer::Usage usage;
  usage.hostAccess = true;
  // Shared by both measurements: the fills write to it, and later each staging buffer is copied
  // into it.
  auto target = gpu->createBuffer(4096, usage);
  constexpr int kFrames = 2000;
  constexpr int kPerFrame = 8;
  auto start = Clock::now();
  // No frame waits for its own work. The single flush and wait after the loop falls inside the
  // timed span, so the figure covers 16,000 recordings up to their completion.
  for (int frame = 0; frame < kFrames; ++frame) {
    for (int i = 0; i < kPerFrame; ++i) {
      // Each of the eight recordings fills the same first 256 bytes with its own index, which
      // keeps the work per recording small beside the cost of recording it.
      gpu->recordCommands(
          [&](rhi::Commands* commands) { target->fill(commands, i, {0, 256}); }, nullptr, 0);
    }
    gpu->advanceFrame();
  }
  gpu->flush()->wait();
  double seconds = secondsSince(start);
  // A total of 0.2 s, for example, prints as 100 us per frame and 12.5 us per list.
  std::printf("%-9s recording: %d frames x %d lists: %.1f us/frame, %.2f us/list\n", mode,
              kFrames, kPerFrame, seconds * 1e6 / kFrames, seconds * 1e6 / (kFrames * kPerFrame));

  start = Clock::now();
  constexpr int kBuffers = 2000;
  for (int frame = 0; frame < kBuffers; ++frame) {
    // A new buffer each frame, so the time per turn includes its creation, one full copy of 4096
    // bytes and its release.
    auto staging = gpu->createBuffer(4096, usage);
    gpu->recordCommands(
        [&](rhi::Commands* commands) { staging->copyTo(commands, target, {0, 4096}, 0); },
        nullptr, 0);
    staging.reset();  // destroyed on the worker once the copy has run
    gpu->advanceFrame();
  }
  gpu->flush()->wait();
  seconds = secondsSince(start);
  std::printf("%-9s staging buffers: %d created, used, released: %.1f us each\n", mode, kBuffers,
              seconds * 1e6 / kBuffers);
  // The buffer goes before the object that made it, and that object before the Vulkan device,
  // which is destroyed on return.
  target.reset();
  gpu.reset();
}

}  // namespace

int main() {
  run(true);
  run(false);
  return 0;
}
