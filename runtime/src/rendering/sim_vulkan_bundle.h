#pragma once

// One record per Vulkan device that the runtime works with: the instance,
// physical device, device, queue and command pool, the memory properties and
// the rendering library's device on the same handles. Around it: the Vulkan
// extensions the runtime asks for, the choice of the physical device, and the
// check that a session's create chain carries one graphics binding only.

#include <openxr/openxr.h>
#include <vulkan/vulkan.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "compositor/sim_gfx_interfaces.h"

namespace vexa::pentol::rhi::vulkan {
class VulkanRhi;
}

namespace tessaly {

using vexa::pentol::rhi::vulkan::VulkanRhi;

class VulkanBundle : public IGfxBundle {
 public:
  // Wraps handles made by someone else (a Vulkan application's binding); null on failure.
  static std::shared_ptr<VulkanBundle> create(VkInstance instance, VkPhysicalDevice physicalDevice, VkDevice device,
                                              std::uint32_t queueFamilyIndex, std::uint32_t queueIndex);
  // Makes the runtime's own instance and device; null on failure. The bundle
  // then owns both and destroys them (device first) when it goes.
  static std::shared_ptr<VulkanBundle> create();

  ~VulkanBundle() override;

  GraphicsApi getGraphicsApi() const override { return GraphicsApi::Vulkan; }
  // Logs the device's name and API version.
  void dumpInfo() const;
  // Destroys the command pool; the one-shot helpers must not run afterwards.
  void gfxCleanup();

  // The runtime's own submissions on the queue that are not waited for when
  // they are made (the compositor's frame ring, the desktop window's frame)
  // each register a function that blocks until the last of them has
  // completed; the function may be called from any thread.
  using OwnWorkWaiter = std::function<void()>;
  std::uint64_t addOwnWorkWaiter(OwnWorkWaiter waiter);
  // Once it returns, the waiter is called no more: it waits for the calls
  // of it under way (which wait for the GPU; nothing else waits for them).
  void removeOwnWorkWaiter(std::uint64_t id);
  // Blocks until the runtime's own work on the queue has completed. It waits
  // on that work's fences and never touches the queue: the queue is the
  // application's, which may be submitting on it from another thread. No
  // lock is held while it waits: another thread's frame adds, removes and
  // waits for the own work meanwhile.
  void waitForOwnWork();
  // Releases `resources` (images and views, say) once the runtime's own work
  // on the queue has completed. The application's work submitted before the
  // last composition has completed then too: a composition's passes depend
  // on everything submitted before them on the queue.
  void releaseAfterOwnWork(std::shared_ptr<void> resources);

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkCommandPool commandPool = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queueFamilyIndex = 0;
  std::uint32_t queueIndex = 0;
  // What the queue's family can run (graphics, compute, transfer...).
  VkQueueFlags queueFlags = 0;
  // Whether the device was made with shaderStorageImageMultisample, which
  // multisampled storage images need; known only for devices whose creation
  // the runtime saw (xrCreateVulkanDeviceKHR), false for any other.
  bool storageImageMultisample = false;
  VkPhysicalDeviceMemoryProperties memoryProperties{};
  VkDebugUtilsMessengerEXT debugMessenger = VK_NULL_HANDLE;
  std::shared_ptr<std::mutex> debugMessengerMutex;
  std::shared_ptr<VulkanRhi> rhi;

 private:
  bool ownsInstanceAndDevice_ = false;
  // A waiter and how many calls of it are under way.
  struct OwnWorkEntry {
    OwnWorkWaiter waiter;
    int calls = 0;
  };
  std::mutex ownWorkMutex_;
  std::condition_variable ownWorkCallsEnded_;
  std::map<std::uint64_t, OwnWorkEntry> ownWorkWaiters_;
  std::uint64_t nextOwnWorkWaiter_ = 1;
};

// The Vulkan instance and device extensions the runtime needs on this
// platform, in the order they are asked for; built once per process.
const std::vector<const char*>& getInstanceExtensionsVec();
const std::vector<const char*>& getDeviceExtensionsVec();

// The physical devices of an instance; XR_ERROR_RUNTIME_FAILURE when there is
// none or the list cannot be fetched whole.
XrResult enumerateVulkanDevices(VkInstance instance, std::vector<VkPhysicalDevice>& devices);
// The first discrete GPU, else the first integrated GPU, else the first CPU
// device, skipping vendor 0x1002; null when none qualifies.
VkPhysicalDevice findVulkanDevice(const std::vector<VkPhysicalDevice>& devices);
// The same choice on properties given by the caller.
VkPhysicalDevice findVulkanDevice(const std::vector<VkPhysicalDevice>& devices,
                                  const std::function<VkPhysicalDeviceProperties(VkPhysicalDevice)>& propertiesOf);

// The ten graphics-binding structure types of OpenXR.
const std::unordered_set<XrStructureType>& XrBindingStructureTypes();
// True when a structure of the chain (the first one included) is a graphics
// binding of another type than `bindingType`.
bool validateChainContainsOneBinding(const XrBaseInStructure* chain, XrStructureType bindingType);

// The debug messenger's callback: warnings and errors go to the runtime log.
VKAPI_ATTR VkBool32 VKAPI_CALL debugMessageThunk(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void* userData);

}  // namespace tessaly
