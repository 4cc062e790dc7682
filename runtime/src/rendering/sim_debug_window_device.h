#pragma once

// The desktop window's own Vulkan instance and device, on the physical device
// of the session's device (the same one, found by its device and driver
// UUIDs), with one queue that presents to the window's surface.
//
// The window draws and presents on a device of its own so that its work
// never stands in the application's queue: the software device runs one
// queue's work in order on rasterizer threads shared by every device of its
// instance, so a second device on the application's instance would still
// run the window's draws between the application's. A device of another
// instance has rasterizer threads of its own, which the driver starts when
// the device is made, with the priority of the thread that makes it: the
// window makes its device on its own thread, which runs at a lower priority
// than the application's threads, so that the processors go to the
// application first and the window draws with what is left.
//
// The application's images that the window shows (the composited eyes, the
// previews' targets) are imported from their exportable memory; nothing is
// copied. Vulkan calls go to the Vulkan loader's own exports, which dispatch
// on the handles they are given.

#include <vulkan/vulkan.h>

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaly {

class ShareableImage;
class VulkanBundle;

class DebugWindowDevice {
 public:
  // An image of the application's device, imported: the same memory, a view
  // of it (with the components given) and its size.
  struct Import {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkExtent2D extent{0, 0};
  };

  // Makes the instance (with the window system's surface extensions), the
  // window's surface, and the device with a queue that presents to it; null
  // (logged) on failure. `session` names the physical device.
  static std::unique_ptr<DebugWindowDevice> create(const VulkanBundle& session, SDL_Window* window);

  ~DebugWindowDevice();
  DebugWindowDevice(const DebugWindowDevice&) = delete;
  DebugWindowDevice& operator=(const DebugWindowDevice&) = delete;

  // The same image on this device, its memory imported from `image`; its
  // view reads `components`. An empty import (logged) on failure.
  Import import(const ShareableImage& image, const VkComponentMapping& components);
  void destroy(Import& imported);

  // A stretch of calls into the driver for a window device (its making and
  // destruction, recording, submissions and the waits for them, its
  // swapchain, the renderer's objects on it), from any thread. While the
  // application forks, no such stretch runs: fork() waits for those under
  // way to end (for a while) and holds new ones back until it has returned,
  // so that the window's threads, and the driver's threads of its device,
  // hold none of the driver's or the loader's locks in the child, which may
  // then make an instance and a device of its own. A stretch ends only once
  // the device work it submitted has run. Stretches nest on a thread. A
  // stretch calls nothing of the application's: the lines logged inside it
  // (the device's own Vulkan messages among them) reach the application's
  // messengers once it has ended, and its waits for images let a fork go
  // first (yieldToFork). Most last a window frame's recording and
  // submission; the device's making and the renderer's pipelines, once a
  // session, last longer.
  class Use {
   public:
    Use();
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
  };
  // Inside a stretch, between two bounded waits that do not involve the
  // window device's own work in flight: lets a fork that waits for the
  // stretch go first.
  static void yieldToFork();

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queueFamily = 0;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memoryProperties{};

 private:
  DebugWindowDevice() = default;

  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  std::shared_ptr<std::mutex> messengerMutex_;
};

}  // namespace tessaly
