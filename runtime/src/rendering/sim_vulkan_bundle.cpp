/*
 * Gathers what the runtime needs to work with one Vulkan device into a VulkanBundle, either around
 * handles it is given or after making its own instance, debug messenger and device. The self-made
 * path ends by calling the wrapping one, so queue, command pool and rendering library device are
 * set up by the same code in both cases. Teardown follows Vulkan's parent and child order, and the
 * instance and device are destroyed only by a bundle that made them. The rest lets threads
 * register functions that wait for submitted work, call them without holding a lock, and remove
 * them once their calls have ended.
 */
#include "rendering/sim_vulkan_bundle.h"

#include <array>
#include <cstdint>
#include <string>

#include "logs/sim_log.h"
#include "pentol/src/common/json_val.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "rendering/sim_vulkan_loader.h"

namespace tessaly {

namespace {

// What the runtime needs of an instance here: debug messages, window
// surfaces of the X11 desktop window (Xlib and XCB, whichever the window
// back end picks), extended property queries and external memory for images
// shared with the environment server.
constexpr std::array kInstanceExtensions = {
    "VK_EXT_debug_utils",
    "VK_KHR_surface",
    "VK_KHR_get_physical_device_properties2",
    "VK_KHR_external_memory_capabilities",
    "VK_KHR_xlib_surface",
    "VK_KHR_xcb_surface",
};

// And of a device: the window swapchain, dedicated allocations, and imports
// of file-descriptor and host memory.
constexpr std::array kDeviceExtensions = {
    "VK_KHR_swapchain",
    "VK_KHR_dedicated_allocation",
    "VK_KHR_get_memory_requirements2",
    "VK_KHR_external_memory",
    "VK_KHR_external_memory_fd",
    "VK_EXT_external_memory_host",
};

// findVulkanDevice passes over devices reporting this vendor ID whatever their type, so a machine
// that has no others gets a null device.
constexpr std::uint32_t kSkippedVendorId = 0x1002;

void logVkResultFailure(VkResult result) {
  (void)result;
  SIM_LOG(Error, "Met Expectation: vkRet != VK_SUCCESS");
}

// Destroys what create() made so far when a later step fails.
struct OwnedHandles {
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  // Set once a bundle has taken the handles over; the destructor then leaves them alone, as
  // destroying them here would pull them from under the bundle.
  bool keep = false;
  ~OwnedHandles() {
    if (keep) {
      return;
    }
    // The device goes before the instance it was made from, as Vulkan requires. The function
    // pointers are checked too, because a failure can come before they are loaded.
    if (device != VK_NULL_HANDLE && vkDestroyDevice != nullptr) {
      vkDestroyDevice(device, nullptr);
    }
    // The messenger is a child of the instance, so it has to go while the instance still exists.
    if (messenger != VK_NULL_HANDLE && vkDestroyDebugUtilsMessengerEXT != nullptr) {
      vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
    }
    if (instance != VK_NULL_HANDLE && vkDestroyInstance != nullptr) {
      vkDestroyInstance(instance, nullptr);
    }
  }
};

}  // namespace

// The list is filled on the first call and shared afterwards. Its pointers refer to string
// literals, so they stay valid for the whole process and can go straight into create infos.
const std::vector<const char*>& getInstanceExtensionsVec() {
  static const std::vector<const char*> list(kInstanceExtensions.begin(), kInstanceExtensions.end());
  return list;
}

const std::vector<const char*>& getDeviceExtensionsVec() {
  static const std::vector<const char*> list(kDeviceExtensions.begin(), kDeviceExtensions.end());
  return list;
}

const std::unordered_set<XrStructureType>& XrBindingStructureTypes() {
  static const std::unordered_set<XrStructureType> types = {
      static_cast<XrStructureType>(1000023000),  // XR_TYPE_GRAPHICS_BINDING_OPENGL_WIN32_KHR
      static_cast<XrStructureType>(1000023001),  // XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR
      static_cast<XrStructureType>(1000023002),  // XR_TYPE_GRAPHICS_BINDING_OPENGL_XCB_KHR
      static_cast<XrStructureType>(1000023003),  // XR_TYPE_GRAPHICS_BINDING_OPENGL_WAYLAND_KHR
      static_cast<XrStructureType>(1000024001),  // XR_TYPE_GRAPHICS_BINDING_OPENGL_ES_ANDROID_KHR
      static_cast<XrStructureType>(1000025000),  // XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR (also Vulkan 2)
      static_cast<XrStructureType>(1000027000),  // XR_TYPE_GRAPHICS_BINDING_D3D11_KHR
      static_cast<XrStructureType>(1000028000),  // XR_TYPE_GRAPHICS_BINDING_D3D12_KHR
      static_cast<XrStructureType>(1000029000),  // XR_TYPE_GRAPHICS_BINDING_METAL_KHR
      static_cast<XrStructureType>(1000048004),  // XR_TYPE_GRAPHICS_BINDING_EGL_MNDX
  };
  return types;
}

// True reports a conflict, not success. An empty chain, a chain without a binding and one that
// repeats `bindingType` all give false, so false does not prove that the wanted binding is there.
// With 1000025000 wanted, a chain of 1000025000 followed by 1000048004 returns true at its second
// structure.
bool validateChainContainsOneBinding(const XrBaseInStructure* chain, XrStructureType bindingType) {
  const auto& bindings = XrBindingStructureTypes();
  for (const XrBaseInStructure* structure = chain; structure != nullptr; structure = structure->next) {
    if (structure->type != bindingType && bindings.count(structure->type) != 0) {
      return true;
    }
  }
  return false;
}

XrResult enumerateVulkanDevices(VkInstance instance, std::vector<VkPhysicalDevice>& devices) {
  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  // The count starts at zero, so a first call that fails without writing it ends here as well.
  if (count == 0) {
    SIM_LOG(Error, "vkEnumeratePhysicalDevices returns no device");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  devices.resize(count);
  // VK_INCOMPLETE, returned when there are more devices than the first call counted, is a failure
  // here too. The vector has already been resized by then, so its content counts only on
  // XR_SUCCESS.
  if (vkEnumeratePhysicalDevices(instance, &count, devices.data()) != VK_SUCCESS) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

// Runs the choice below with properties asked from Vulkan; the rule itself calls no Vulkan
// function and works on whatever the given function returns.
VkPhysicalDevice findVulkanDevice(const std::vector<VkPhysicalDevice>& devices) {
  return findVulkanDevice(devices, [](VkPhysicalDevice device) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    return properties;
  });
}

VkPhysicalDevice findVulkanDevice(const std::vector<VkPhysicalDevice>& devices,
                                  const std::function<VkPhysicalDeviceProperties(VkPhysicalDevice)>& propertiesOf) {
  // Preference order: discrete, then integrated, then a CPU device (the only
  // kind a machine without a GPU offers).
  constexpr std::array kPreferred = {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
                                     VK_PHYSICAL_DEVICE_TYPE_CPU};
  // The wanted type is the outer loop, so type outranks position and the list order decides only
  // between devices of one type. For an integrated GPU followed by a discrete one, the first pass
  // skips the integrated GPU and returns the discrete one. Types outside the three, such as
  // virtual GPUs, are never chosen.
  for (VkPhysicalDeviceType wanted : kPreferred) {
    for (VkPhysicalDevice device : devices) {
      const VkPhysicalDeviceProperties properties = propertiesOf(device);
      if (properties.vendorID == kSkippedVendorId) {
        continue;
      }
      if (properties.deviceType == wanted) {
        return device;
      }
    }
  }
  return VK_NULL_HANDLE;
}

VKAPI_ATTR VkBool32 VKAPI_CALL debugMessageThunk(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT /*types*/,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void* userData) {
  // The user data is the mutex given when the messenger was made. Vulkan calls back on whichever
  // thread triggered the message, so the lock keeps messages from several threads apart; with null
  // user data the message is logged without a lock.
  auto* mutex = static_cast<std::mutex*>(userData);
  std::unique_lock<std::mutex> lock;
  if (mutex != nullptr) {
    lock = std::unique_lock<std::mutex>(*mutex);
  }
  // Vulkan allows the ID name to be null, and the %s in the log format needs a real string, so
  // null becomes an empty one.
  const char* idName = data != nullptr && data->pMessageIdName != nullptr ? data->pMessageIdName : "";
  const char* message = data != nullptr && data->pMessage != nullptr ? data->pMessage : "";
  if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) != 0) {
    SIM_LOG(Warning, "VK: %s: %s", idName, message);
  }
  if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0) {
    SIM_LOG(Error, "VK: %s: %s", idName, message);
  }
  // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask for it to be
  // aborted.
  return VK_FALSE;
}

// The bundle made here does not own the instance or device, yet its destructor still destroys the
// command pool on that device. The device must therefore outlive the bundle, and must have been
// created with the queue named by the two indices.
std::shared_ptr<VulkanBundle> VulkanBundle::create(VkInstance instance, VkPhysicalDevice physicalDevice,
                                                   VkDevice device, std::uint32_t queueFamilyIndex,
                                                   std::uint32_t queueIndex) {
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, queueFamilyIndex, queueIndex, &queue);

  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets a command buffer of this pool be reset on its own, not only together with the whole pool.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = queueFamilyIndex;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (vkCreateCommandPool(device, &poolInfo, nullptr, &pool) != VK_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: res != VK_SUCCESS");
    return nullptr;
  }

  // From here on the bundle's destructor frees the pool; the failure return above has nothing to
  // free.
  auto bundle = std::make_shared<VulkanBundle>();
  bundle->instance = instance;
  bundle->physicalDevice = physicalDevice;
  bundle->device = device;
  bundle->commandPool = pool;
  bundle->queue = queue;
  bundle->queueFamilyIndex = queueFamilyIndex;
  bundle->queueIndex = queueIndex;
  vkGetPhysicalDeviceMemoryProperties(physicalDevice, &bundle->memoryProperties);
  std::uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, families.data());
  // An index past the family list gives no flags instead of reading beyond the vector: with three
  // families, index 3 yields 0.
  bundle->queueFlags = queueFamilyIndex < familyCount ? families[queueFamilyIndex].queueFlags : 0;
  bundle->rhi = VulkanRhi::create(instance, physicalDevice, device, {queueFamilyIndex}, vexa::pentol::json::JsonVal());
  return bundle;
}

std::shared_ptr<VulkanBundle> VulkanBundle::create() {
  // The Vulkan loader linked into the process serves the runtime's own device.
  if (!initializeVolk(nullptr)) {
    SIM_LOG(Error, "Unexpected Failure: initializeVolk(instanceProcAddr)");
    return nullptr;
  }

  std::vector<const char*> extensions = getInstanceExtensionsVec();
  std::uint32_t available = 0;
  if (vkEnumerateInstanceExtensionProperties(nullptr, &available, nullptr) != VK_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: vkRet != VK_SUCCESS");
  } else {
    std::vector<VkExtensionProperties> properties(available);
    if (vkEnumerateInstanceExtensionProperties(nullptr, &available, properties.data()) != VK_SUCCESS) {
      SIM_LOG(Error, "Met Expectation: vkRet != VK_SUCCESS");
    }
  }

  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  appInfo.pApplicationName = "test_vulkan";
  appInfo.applicationVersion = 1;
  appInfo.pEngineName = "unknown";
  appInfo.engineVersion = 1;
  // Vulkan 1.1 is the version that made vkGetPhysicalDeviceProperties2, which dumpInfo prefers, a
  // core command.
  appInfo.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &appInfo;
  // Each listed extension is a hard requirement: vkCreateInstance fails if one of them is not
  // present.
  instanceInfo.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  instanceInfo.ppEnabledExtensionNames = extensions.data();

  // The create calls below write straight into this object, so each early return destroys whatever
  // exists by then.
  OwnedHandles owned;
  VkResult vkRet = vkCreateInstance(&instanceInfo, nullptr, &owned.instance);
  if (vkRet != VK_SUCCESS) {
    logVkResultFailure(vkRet);
    // After a failed call the output handle is undefined, so it is set back to null to keep the
    // destructor from destroying a stray value.
    owned.instance = VK_NULL_HANDLE;
    return nullptr;
  }
  initializeVolkInstance(owned.instance);

  // The messenger commands of this instance go into the table.
  vkCreateDebugUtilsMessengerEXT = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(owned.instance, "vkCreateDebugUtilsMessengerEXT"));
  vkDestroyDebugUtilsMessengerEXT = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(owned.instance, "vkDestroyDebugUtilsMessengerEXT"));
  // Both commands are needed before a messenger is made, since without the second it could not be
  // removed ahead of the instance.
  if (vkCreateDebugUtilsMessengerEXT == nullptr || vkDestroyDebugUtilsMessengerEXT == nullptr) {
    SIM_LOG(Error, "Failed Expectation: vkCreateDebugUtilsMessengerEXT && vkDestroyDebugUtilsMessengerEXT");
    return nullptr;
  }
  // Vulkan stores only the raw address of this mutex, so on success the bundle takes a share and
  // holds it until the messenger is gone.
  auto messengerMutex = std::make_shared<std::mutex>();
  VkDebugUtilsMessengerCreateInfoEXT debugInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  // These are the two severities debugMessageThunk writes to the log; a further one would need a
  // branch there as well.
  debugInfo.messageSeverity =
      VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  debugInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  debugInfo.pfnUserCallback = &debugMessageThunk;
  debugInfo.pUserData = messengerMutex.get();
  if (vkCreateDebugUtilsMessengerEXT(owned.instance, &debugInfo, nullptr, &owned.messenger) != VK_SUCCESS) {
    SIM_LOG(Error,
            "Met Expectation: vkCreateDebugUtilsMessengerEXT(vkInstance, &debugInfo, nullptr, &vkDebugUtilsMessenger) "
            "!= VK_SUCCESS");
    owned.messenger = VK_NULL_HANDLE;
    return nullptr;
  }

  std::vector<VkPhysicalDevice> devices;
  if (XR_FAILED(enumerateVulkanDevices(owned.instance, devices))) {
    SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(xrRet)");
    return nullptr;
  }
  VkPhysicalDevice physicalDevice = findVulkanDevice(devices);
  if (physicalDevice == VK_NULL_HANDLE) {
    SIM_LOG(Error, "Failed to find a suitable GPU");
    return nullptr;
  }

  std::uint32_t deviceExtensionCount = 0;
  if (vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &deviceExtensionCount, nullptr) != VK_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: vkRet != VK_SUCCESS");
  }

  std::uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, families.data());
  // 0xFFFFFFFF stands for no family found. The first family with graphics wins: if family 0 offers
  // only transfer and family 1 graphics and compute, the result is 1.
  std::uint32_t family = 0xFFFFFFFF;
  for (std::uint32_t i = 0; i < familyCount; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
      family = i;
      break;
    }
  }
  if (family == 0xFFFFFFFF) {
    SIM_LOG(Error, "Met Expectation: queueFamilyIndex == 0xFFFFFFFF");
    return nullptr;
  }

  // Priorities run from 0.0 to 1.0 and rank a device's queues against each other; the single queue
  // made here has nothing to be ranked against.
  const float priority = 0.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = family;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkPhysicalDeviceFeatures features{};
  // The reported features are passed on unchanged as the enabled ones, so the device gets each
  // core feature it supports and no unsupported one is requested.
  vkGetPhysicalDeviceFeatures(physicalDevice, &features);
  const std::vector<const char*>& deviceExtensions = getDeviceExtensionsVec();
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = static_cast<std::uint32_t>(deviceExtensions.size());
  deviceInfo.ppEnabledExtensionNames = deviceExtensions.data();
  deviceInfo.pEnabledFeatures = &features;
  vkRet = vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &owned.device);
  if (vkRet != VK_SUCCESS) {
    logVkResultFailure(vkRet);
    owned.device = VK_NULL_HANDLE;
    return nullptr;
  }
  if (!initializeVolkDevice(owned.device)) {
    SIM_LOG(Error, "Failed Expectation: initializeVolkDevice(vkDevice)");
    return nullptr;
  }

  // One queue was requested from the family, so index 0 is the only valid one.
  auto bundle = create(owned.instance, physicalDevice, owned.device, family, 0);
  if (bundle) {
    // Ownership moves over as a whole: the bundle takes the messenger, its mutex and the duty to
    // destroy instance and device, and `keep` then stops OwnedHandles from destroying them a
    // second time. With a null bundle `keep` stays false and everything is destroyed on return.
    bundle->debugMessenger = owned.messenger;
    bundle->debugMessengerMutex = messengerMutex;
    bundle->ownsInstanceAndDevice_ = true;
    owned.keep = true;
  }
  return bundle;
}

VulkanBundle::~VulkanBundle() {
  SIM_LOG(Verbose, "~VulkanBundle: called");
  // Released first because it was made on the instance and device that may be destroyed below.
  rhi.reset();
  // Without a desktop window nobody runs gfxCleanup: the pool goes with the
  // bundle, before the application destroys its device.
  if (commandPool != VK_NULL_HANDLE) {
    vkDestroyCommandPool(device, commandPool, nullptr);
    commandPool = VK_NULL_HANDLE;
  }
  if (ownsInstanceAndDevice_) {
    // Nobody else holds the runtime's own device: everything made on it goes with it.
    vkDeviceWaitIdle(device);
    vkDestroyDevice(device, nullptr);
  }
  if (debugMessenger != VK_NULL_HANDLE) {
    // Taking the callback's mutex waits for a message that another thread is still logging before
    // the messenger goes.
    std::lock_guard lock(*debugMessengerMutex);
    vkDestroyDebugUtilsMessengerEXT(instance, debugMessenger, nullptr);
    debugMessenger = VK_NULL_HANDLE;
  }
  // The guard's block has ended, so the mutex is unlocked when the bundle gives up its share.
  debugMessengerMutex.reset();
  // The instance goes last, after the device and the messenger made from it.
  if (ownsInstanceAndDevice_) {
    vkDestroyInstance(instance, nullptr);
  }
}

// Ids count up from 1 and are not handed out again, so removing an old id cannot hit a waiter
// added later, and 0 is never a registered id.
std::uint64_t VulkanBundle::addOwnWorkWaiter(OwnWorkWaiter waiter) {
  std::lock_guard lock(ownWorkMutex_);
  const std::uint64_t id = nextOwnWorkWaiter_++;
  ownWorkWaiters_.emplace(id, OwnWorkEntry{std::move(waiter), 0});
  return id;
}

void VulkanBundle::removeOwnWorkWaiter(std::uint64_t id) {
  std::unique_lock lock(ownWorkMutex_);
  // The id is looked up afresh at each wake-up because another thread may have removed the entry
  // while the lock was released. An unknown id passes at once. A waiter must not remove itself
  // from inside its own call: its count would stay above zero and this wait would never end.
  ownWorkCallsEnded_.wait(lock, [&] {
    auto it = ownWorkWaiters_.find(id);
    return it == ownWorkWaiters_.end() || it->second.calls == 0;
  });
  // The wait returns with the lock held, so no new call can begin between the check and this
  // erase.
  ownWorkWaiters_.erase(id);
}

void VulkanBundle::waitForOwnWork() {
  // The waiters are called outside the lock (they wait for the GPU); one
  // being called is not removed until its call ended (removeOwnWorkWaiter),
  // and the map's entries stay where they are while others come and go.
  std::vector<OwnWorkEntry*> calling;
  {
    std::lock_guard lock(ownWorkMutex_);
    for (auto& [id, entry] : ownWorkWaiters_) {
      // All entries are counted under one lock before the first waiter runs. With waiters 1 and 2,
      // removing 2 while 1 is still running blocks until 2 has been called as well, which keeps
      // the collected pointer valid. It is a count, not a flag, because several threads may be
      // calling the same waiter.
      ++entry.calls;
      calling.push_back(&entry);
    }
  }
  for (OwnWorkEntry* entry : calling) {
    entry->waiter();
    {
      std::lock_guard lock(ownWorkMutex_);
      // Once the count drops to zero a remover may erase the entry, so the pointer is not used
      // after this.
      --entry->calls;
    }
    // Removers of different ids share this condition variable, so all are woken and each checks
    // its own entry.
    ownWorkCallsEnded_.notify_all();
  }
}

void VulkanBundle::releaseAfterOwnWork(std::shared_ptr<void> resources) {
  waitForOwnWork();
  // Drops only this function's share: the resources are destroyed here if the caller moved in the
  // last one, otherwise when the remaining holders let go.
  resources.reset();
}

void VulkanBundle::gfxCleanup() {
  vkDestroyCommandPool(device, commandPool, nullptr);
  // The null handle tells the destructor that the pool is gone; a second call here is harmless
  // too, since Vulkan ignores the destruction of a null pool.
  commandPool = VK_NULL_HANDLE;
}

void VulkanBundle::dumpInfo() const {
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  // The pointer is null when the command was not loaded. The older call fills the structure
  // embedded in the newer one, so both branches leave the result in the same place.
  if (vkGetPhysicalDeviceProperties2 != nullptr) {
    vkGetPhysicalDeviceProperties2(physicalDevice, &properties);
  } else {
    vkGetPhysicalDeviceProperties(physicalDevice, &properties.properties);
  }
  // The version is packed into bit fields and printed with the variant last: 0x00401000 comes out
  // as 1.1.0.0.
  const std::uint32_t version = properties.properties.apiVersion;
  SIM_LOG(Info, "Vulkan physical device: %s\n", properties.properties.deviceName);
  SIM_LOG(Info, "           API version: %i.%i.%i.%i\n", static_cast<int>(VK_API_VERSION_MAJOR(version)),
          static_cast<int>(VK_API_VERSION_MINOR(version)), static_cast<int>(VK_API_VERSION_PATCH(version)),
          static_cast<int>(VK_API_VERSION_VARIANT(version)));
}

}  // namespace tessaly
