#include "rendering/sim_debug_window_device.h"

#include <SDL2/SDL_vulkan.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "compositor/sim_shareable_image.h"
#include "logs/sim_log.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"

namespace tessaly {

namespace {

// The identity of a physical device as another instance sees it.
struct DeviceIdentity {
  bool known = false;
  std::array<std::uint8_t, VK_UUID_SIZE> device{};
  std::array<std::uint8_t, VK_UUID_SIZE> driver{};
  VkPhysicalDeviceProperties properties{};
};

DeviceIdentity identityOf(VkInstance instance, VkPhysicalDevice physicalDevice) {
  DeviceIdentity identity;
  ::vkGetPhysicalDeviceProperties(physicalDevice, &identity.properties);
  auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
      ::vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2"));
  if (properties2 == nullptr) {
    properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        ::vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2KHR"));
  }
  if (properties2 != nullptr) {
    VkPhysicalDeviceIDProperties ids{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    properties.pNext = &ids;
    properties2(physicalDevice, &properties);
    std::memcpy(identity.device.data(), ids.deviceUUID, VK_UUID_SIZE);
    std::memcpy(identity.driver.data(), ids.driverUUID, VK_UUID_SIZE);
    identity.known = true;
  }
  return identity;
}

bool sameDevice(const DeviceIdentity& a, const DeviceIdentity& b) {
  if (a.known && b.known) {
    return a.device == b.device && a.driver == b.driver;
  }
  return a.properties.vendorID == b.properties.vendorID && a.properties.deviceID == b.properties.deviceID &&
         std::strcmp(a.properties.deviceName, b.properties.deviceName) == 0;
}

bool instanceHasExtension(const char* name) {
  std::uint32_t count = 0;
  ::vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> extensions(count);
  ::vkEnumerateInstanceExtensionProperties(nullptr, &count, extensions.data());
  for (const VkExtensionProperties& extension : extensions) {
    if (std::strcmp(extension.extensionName, name) == 0) {
      return true;
    }
  }
  return false;
}

// The window's instance is made without the Mesa drivers' shader disk cache.
// Those drivers end the cache's worker thread from an exit handler, which a
// process forked from this one runs too, where the thread does not exist:
// joining it reads the thread's stack, which the C library of the child may
// have unmapped once it holds more stacks than it keeps (the second
// instance's threads make that likely). With the cache off the instance has
// no such thread. The variable is set only while the instance and device are
// made, and left as it was when the process had set it itself; other drivers
// do not read it. (setenv beside another thread's getenv is the hazard this
// takes: it lasts the making of the device, once per session.)
class ShaderCacheOff {
 public:
  ShaderCacheOff() : wasSet_(std::getenv(kName) != nullptr) {
    if (!wasSet_) {
      ::setenv(kName, "true", 1);
    }
  }
  ~ShaderCacheOff() {
    if (!wasSet_) {
      ::unsetenv(kName);
    }
  }
  ShaderCacheOff(const ShaderCacheOff&) = delete;
  ShaderCacheOff& operator=(const ShaderCacheOff&) = delete;

 private:
  static constexpr const char* kName = "MESA_SHADER_CACHE_DISABLE";
  bool wasSet_;
};

// The window devices' stretches in the driver, and a fork of the
// application's that waits for them (see DebugWindowDevice::Use). Never
// destroyed: a child made anew after a fork (the parent's copy stays, as the
// parent's threads may have held its lock).
struct ForkGate {
  std::mutex mutex;
  std::condition_variable changed;
  int users = 0;
  std::atomic<bool> forking{false};
  bool waitedInVain = false;  // the last fork went before the stretches ended
};
std::atomic<ForkGate*> forkGate{new ForkGate};
// The calling thread's stretches (nested ones counted).
thread_local int usesOfThisThread = 0;

// How long a fork waits for the stretches under way: a window frame's takes
// milliseconds (the device's making and the renderer's pipelines, once a
// session, tens of them on the software device); a stretch that never ends
// must not keep the application from forking.
constexpr std::chrono::seconds kForkWait{5};

// fork()'s preparation, in the forking thread: no new stretch begins, and
// those of other threads end. No log here: the forking thread may hold
// anything, the log's lock too.
void beforeFork() {
  ForkGate& gate = *forkGate.load();
  std::unique_lock lock(gate.mutex);
  gate.forking.store(true);
  gate.waitedInVain =
      !gate.changed.wait_for(lock, kForkWait, [&gate] { return gate.users <= usesOfThisThread; });
}

void afterForkInParent() {
  ForkGate& gate = *forkGate.load();
  bool inVain = false;
  {
    std::lock_guard lock(gate.mutex);
    gate.forking.store(false);
    inVain = gate.waitedInVain;
    gate.waitedInVain = false;
  }
  gate.changed.notify_all();
  if (inVain) {
    SIM_LOG(Warning, "The application forked while the desktop window's device was still busy after %d s",
            static_cast<int>(kForkWait.count()));
  }
}

// In the child, on its only thread: the other threads' stretches are gone
// with them; the forking thread's own go on.
void afterForkInChild() {
  auto* gate = new ForkGate;
  gate->users = usesOfThisThread;
  forkGate.store(gate);
}

[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);

}  // namespace

DebugWindowDevice::Use::Use() {
  ForkGate& gate = *forkGate.load();
  std::unique_lock lock(gate.mutex);
  // A thread inside a stretch goes on (the fork waits for it to end).
  if (usesOfThisThread == 0) {
    gate.changed.wait(lock, [&gate] { return !gate.forking.load(); });
  }
  ++gate.users;
  ++usesOfThisThread;
  // What the stretch logs reaches the application's messengers after it:
  // the application may fork while holding what its messenger takes.
  deferMessengerCalls();
}

DebugWindowDevice::Use::~Use() {
  ForkGate& gate = *forkGate.load();
  {
    std::lock_guard lock(gate.mutex);
    --gate.users;
    --usesOfThisThread;
  }
  gate.changed.notify_all();
  // Outside the stretch now (the outermost one hands the lines on).
  deliverDeferredMessengerCalls();
}

void DebugWindowDevice::yieldToFork() {
  ForkGate& gate = *forkGate.load();
  if (!gate.forking.load() || usesOfThisThread == 0) {
    return;
  }
  std::unique_lock lock(gate.mutex);
  const int mine = usesOfThisThread;
  gate.users -= mine;
  usesOfThisThread = 0;
  gate.changed.notify_all();
  gate.changed.wait(lock, [&gate] { return !gate.forking.load(); });
  gate.users += mine;
  usesOfThisThread = mine;
}

std::unique_ptr<DebugWindowDevice> DebugWindowDevice::create(const VulkanBundle& session, SDL_Window* window) {
  if (window == nullptr) {
    SIM_LOG(Error, "The desktop window's device needs a window");
    return nullptr;
  }
  const ShaderCacheOff shaderCacheOff;
  std::unique_ptr<DebugWindowDevice> made(new DebugWindowDevice());

  unsigned int surfaceExtensionCount = 0;
  if (SDL_Vulkan_GetInstanceExtensions(window, &surfaceExtensionCount, nullptr) != SDL_TRUE) {
    SIM_LOG(Error, "SDL_Vulkan_GetInstanceExtensions failed: %s", SDL_GetError());
    return nullptr;
  }
  std::vector<const char*> extensions(surfaceExtensionCount);
  SDL_Vulkan_GetInstanceExtensions(window, &surfaceExtensionCount, extensions.data());
  const bool debugUtils = instanceHasExtension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  if (debugUtils) {
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  }
  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  appInfo.pApplicationName = "Tessaly desktop window";
  appInfo.pEngineName = "Tessaly";
  appInfo.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &appInfo;
  instanceInfo.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  instanceInfo.ppEnabledExtensionNames = extensions.data();
  if (const VkResult res = ::vkCreateInstance(&instanceInfo, nullptr, &made->instance); res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateInstance of the desktop window failed, %d", static_cast<int>(res));
    made->instance = VK_NULL_HANDLE;
    return nullptr;
  }
  // The validation layer's messages, and the driver's, go to the runtime's log.
  if (debugUtils) {
    auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        ::vkGetInstanceProcAddr(made->instance, "vkCreateDebugUtilsMessengerEXT"));
    made->messengerMutex_ = std::make_shared<std::mutex>();
    VkDebugUtilsMessengerCreateInfoEXT debugInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    debugInfo.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    debugInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    debugInfo.pfnUserCallback = &debugMessageThunk;
    debugInfo.pUserData = made->messengerMutex_.get();
    if (createMessenger == nullptr ||
        createMessenger(made->instance, &debugInfo, nullptr, &made->messenger_) != VK_SUCCESS) {
      made->messenger_ = VK_NULL_HANDLE;
    }
  }
  if (SDL_Vulkan_CreateSurface(window, made->instance, &made->surface) != SDL_TRUE) {
    SIM_LOG(Error, "Failed to create Vulkan surface: %s", SDL_GetError());
    made->surface = VK_NULL_HANDLE;
    return nullptr;
  }

  // The session's physical device, as this instance enumerates it.
  const DeviceIdentity wanted = identityOf(session.instance, session.physicalDevice);
  std::uint32_t count = 0;
  ::vkEnumeratePhysicalDevices(made->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  ::vkEnumeratePhysicalDevices(made->instance, &count, devices.data());
  for (VkPhysicalDevice candidate : devices) {
    if (sameDevice(identityOf(made->instance, candidate), wanted)) {
      made->physicalDevice = candidate;
      break;
    }
  }
  if (made->physicalDevice == VK_NULL_HANDLE) {
    SIM_LOG(Error, "The desktop window finds no physical device \"%s\" of its own", wanted.properties.deviceName);
    return nullptr;
  }
  std::uint32_t familyCount = 0;
  ::vkGetPhysicalDeviceQueueFamilyProperties(made->physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  ::vkGetPhysicalDeviceQueueFamilyProperties(made->physicalDevice, &familyCount, families.data());
  bool found = false;
  for (std::uint32_t i = 0; i < familyCount && !found; ++i) {
    VkBool32 presents = VK_FALSE;
    ::vkGetPhysicalDeviceSurfaceSupportKHR(made->physicalDevice, i, made->surface, &presents);
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 && presents == VK_TRUE) {
      made->queueFamily = i;
      found = true;
    }
  }
  if (!found) {
    SIM_LOG(Error, "The desktop window's device has no queue that draws and presents");
    return nullptr;
  }
  const float priority = 0.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = made->queueFamily;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  const std::array<const char*, 2> deviceExtensions = {VK_KHR_SWAPCHAIN_EXTENSION_NAME,
                                                       VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = static_cast<std::uint32_t>(deviceExtensions.size());
  deviceInfo.ppEnabledExtensionNames = deviceExtensions.data();
  if (const VkResult res = ::vkCreateDevice(made->physicalDevice, &deviceInfo, nullptr, &made->device);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateDevice of the desktop window failed, %d", static_cast<int>(res));
    made->device = VK_NULL_HANDLE;
    return nullptr;
  }
  ::vkGetDeviceQueue(made->device, made->queueFamily, 0, &made->queue);
  ::vkGetPhysicalDeviceMemoryProperties(made->physicalDevice, &made->memoryProperties);
  return made;
}

DebugWindowDevice::~DebugWindowDevice() {
  if (device != VK_NULL_HANDLE) {
    ::vkDeviceWaitIdle(device);
    ::vkDestroyDevice(device, nullptr);
  }
  if (surface != VK_NULL_HANDLE) {
    ::vkDestroySurfaceKHR(instance, surface, nullptr);
  }
  if (messenger_ != VK_NULL_HANDLE) {
    auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        ::vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    std::lock_guard lock(*messengerMutex_);
    if (destroyMessenger != nullptr) {
      destroyMessenger(instance, messenger_, nullptr);
    }
  }
  if (instance != VK_NULL_HANDLE) {
    ::vkDestroyInstance(instance, nullptr);
  }
}

DebugWindowDevice::Import DebugWindowDevice::import(const ShareableImage& image, const VkComponentMapping& components) {
  Import imported;
  const ShareableImage::Description& description = image.description();
  VkExternalMemoryImageCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
  external.handleTypes = ShareableImage::kHandleType;
  VkImageCreateInfo info = description.info;
  info.pNext = &external;
  if (const VkResult res = ::vkCreateImage(device, &info, nullptr, &imported.image); res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateImage of an imported image failed, %d", static_cast<int>(res));
    imported.image = VK_NULL_HANDLE;
    return imported;
  }
  const int fd = image.exportMemory();
  if (fd < 0) {
    destroy(imported);
    return imported;
  }
  VkMemoryRequirements requirements{};
  ::vkGetImageMemoryRequirements(device, imported.image, &requirements);
  VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  dedicated.image = imported.image;
  VkImportMemoryFdInfoKHR importInfo{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR};
  importInfo.pNext = &dedicated;
  importInfo.handleType = ShareableImage::kHandleType;
  importInfo.fd = fd;
  VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocation.pNext = &importInfo;
  allocation.allocationSize = description.allocationSize;
  allocation.memoryTypeIndex =
      findMemoryTypeIndex(memoryProperties, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (const VkResult res = ::vkAllocateMemory(device, &allocation, nullptr, &imported.memory); res != VK_SUCCESS) {
    // The descriptor stays the caller's when the import fails.
    ::close(fd);
    SIM_LOG(Error, "vkAllocateMemory of an imported image failed, %d", static_cast<int>(res));
    imported.memory = VK_NULL_HANDLE;
    destroy(imported);
    return imported;
  }
  if (const VkResult res = ::vkBindImageMemory(device, imported.image, imported.memory, 0); res != VK_SUCCESS) {
    SIM_LOG(Error, "vkBindImageMemory of an imported image failed, %d", static_cast<int>(res));
    destroy(imported);
    return imported;
  }
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.image = imported.image;
  viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
  viewInfo.format = description.info.format;
  viewInfo.components = components;
  viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (const VkResult res = ::vkCreateImageView(device, &viewInfo, nullptr, &imported.view); res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateImageView of an imported image failed, %d", static_cast<int>(res));
    imported.view = VK_NULL_HANDLE;
    destroy(imported);
    return imported;
  }
  imported.extent = image.extent();
  return imported;
}

void DebugWindowDevice::destroy(Import& imported) {
  if (imported.view != VK_NULL_HANDLE) {
    ::vkDestroyImageView(device, imported.view, nullptr);
  }
  if (imported.image != VK_NULL_HANDLE) {
    ::vkDestroyImage(device, imported.image, nullptr);
  }
  if (imported.memory != VK_NULL_HANDLE) {
    ::vkFreeMemory(device, imported.memory, nullptr);
  }
  imported = Import{};
}

}  // namespace tessaly
