/*
 * Builds a Vulkan stack step by step, where each step reads the handles and function pointers the
 * previous one left in the object's members: loader functions, instance, physical device, logical
 * device, then the rhi object. initialize() drives the steps, and once the loader functions are
 * in, a failed step goes to cleanupVulkan(), which nulls the handles so that a later call can
 * start over. Function pointers arrive in three tiers (global, instance, device), so a pointer may
 * be called only after its tier is loaded. Teardown runs backwards: rhi, idle wait, device,
 * instance.
 */
#include "vulkan_device.h"

#include <cstring>
#include <future>
#include <map>
#include <set>

#include "ambrel_log.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"

namespace ambrel {

// Serves both as the filter in isDeviceSuitable and as the enable list in createLogicalDeviceVK,
// so a name added here also rules out GPUs that lack it. The extern declaration in the header
// gives this const vector external linkage.
const std::vector<const char*> requiredDeviceExtensions = {
    "VK_KHR_external_memory",
    "VK_EXT_pipeline_creation_cache_control",
    "VK_KHR_dedicated_allocation",
    "VK_KHR_create_renderpass2",
};

namespace {

// Requested without checking first, so a missing one makes vkCreateInstance fail and initialize()
// return false.
const char* const kInstanceExtensions[] = {
    "VK_KHR_external_memory_capabilities",
    "VK_KHR_get_physical_device_properties2",
};

bool deviceOffers(const VulkanFunctions& vk, VkPhysicalDevice device, const char* name) {
  std::uint32_t count = 0;
  // With a null array Vulkan reports just the count; the second call fills the vector sized from
  // it.
  vk.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> props(count);
  vk.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, props.data());
  for (const VkExtensionProperties& p : props) {
    if (std::strcmp(p.extensionName, name) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

VulkanDevice::~VulkanDevice() {
  // The device object first: it waits for its own work and its deferred
  // destructions before the device and instance go.
  if (rhi) {
    // Moving the pointer out empties the member, and reset() then drops this object's reference
    // alone. The wait ends when the callback has run, so another holder of the rhi object keeps
    // this destructor blocked until it lets go.
    std::shared_ptr<vexa::pentol::rhi::vulkan::VulkanRhi> last = std::move(rhi);
    std::promise<void> gone;
    std::future<void> done = gone.get_future();
    last->setDestructorCallback([&gone] { gone.set_value(); });
    last.reset();
    done.wait();
  }
  // Vulkan forbids destroying a device that still has work running. The handle is null after a
  // failed or never started set-up, and the wait is skipped.
  if (device != VK_NULL_HANDLE && vk.vkDeviceWaitIdle) {
    vk.vkDeviceWaitIdle(device);
  }
  cleanupVulkan();
}

bool VulkanDevice::loadGlobalFunctions() {
  // Fresh pointers on every attempt: nothing of an earlier failed one is kept.
  vk = VulkanFunctions{};
  vk.vkGetInstanceProcAddr = vexa::pentol::rhi::vulkan::loaderGetInstanceProcAddr();
  if (vk.vkGetInstanceProcAddr == nullptr) {
    return false;
  }
// One token gives the member, the type and the looked-up string: vkCreateInstance becomes
// vk.vkCreateInstance, PFN_vkCreateInstance and "vkCreateInstance". The null instance is what
// Vulkan asks for when looking up functions that exist before an instance does.
#define AMBREL_GLOBAL(name) \
  vk.name = reinterpret_cast<PFN_##name>(vk.vkGetInstanceProcAddr(VK_NULL_HANDLE, #name));
  AMBREL_GLOBAL(vkEnumerateInstanceLayerProperties)
  AMBREL_GLOBAL(vkEnumerateInstanceExtensionProperties)
  AMBREL_GLOBAL(vkCreateInstance)
#undef AMBREL_GLOBAL
  return vk.vkEnumerateInstanceLayerProperties && vk.vkCreateInstance;
}

bool VulkanDevice::initialize() {
  if (rhi) {
    return true;
  }
  // No handle exists yet at this point, so this exit needs no cleanup.
  if (!loadGlobalFunctions()) {
    AMBREL_LOG_ERROR("Failed to initialize Vulkan (loader)");
    return false;
  }
  // The short-circuit keeps the order: a step runs only if the one before it succeeded and left
  // its handle.
  if (!createInstanceVK() || !getPhysicalDeviceVK() || !createLogicalDeviceVK()) {
    cleanupVulkan();
    return false;
  }
  std::vector<std::uint32_t> families;
  // The same search createLogicalDeviceVK uses, so the index given to the rhi object is the family
  // the device's queue was created from.
  if (std::optional<std::uint32_t> family = findQueueFamilies(physicalDevice)) {
    families.push_back(*family);
  }
  std::unique_ptr<vexa::pentol::rhi::vulkan::VulkanRhi> created =
      vexa::pentol::rhi::vulkan::VulkanRhi::create(instance, physicalDevice, device, families,
                                                   vexa::pentol::json::JsonVal());
  if (!created) {
    cleanupVulkan();
    return false;
  }
  // Assigned last because initialized() tests this pointer: it turns true only with the whole
  // stack in place.
  rhi = std::move(created);
  AMBREL_LOG_INFO("Vulkan initialized successfully");
  return true;
}

bool VulkanDevice::validationLayersSupported() const {
  std::uint32_t count = 0;
  vk.vkEnumerateInstanceLayerProperties(&count, nullptr);
  std::vector<VkLayerProperties> layers(count);
  vk.vkEnumerateInstanceLayerProperties(&count, layers.data());
  for (const VkLayerProperties& layer : layers) {
    if (std::strcmp(layer.layerName, kValidationLayer) == 0) {
      return true;
    }
  }
  return false;
}

bool VulkanDevice::createInstanceVK() {
  AMBREL_LOG_INFO("Creating Vulkan instance");
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "JSON-based Synthetic Environment Server";
  app.applicationVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
  app.pEngineName = "No Engine";
  app.engineVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
  // The unsuffixed vkGetPhysicalDeviceFeatures2 and vkGetPhysicalDeviceProperties2 looked up below
  // are core from Vulkan 1.1, and separate depth-stencil layouts from 1.2, which is why no
  // extension is listed for them.
  app.apiVersion = VK_API_VERSION_1_3;

  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<std::uint32_t>(std::size(kInstanceExtensions));
  info.ppEnabledExtensionNames = kInstanceExtensions;
  // A missing layer is logged but does not stop the set-up; the instance is then created without
  // validation.
  validationEnabled = validationLayersSupported();
  if (validationEnabled) {
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = &kValidationLayer;
  } else {
    AMBREL_LOG_ERROR("Validation layers requested but not available");
  }
  const VkResult result = vk.vkCreateInstance(&info, nullptr, &instance);
  // Vulkan's error codes are negative and its success codes zero or above. The handle is nulled so
  // that cleanupVulkan does not try to destroy it.
  if (result < 0) {
    AMBREL_LOG_ERROR("vkCreateInstance failed with error {}", static_cast<int>(result));
    instance = VK_NULL_HANDLE;
    return false;
  }
#define AMBREL_INSTANCE(name) vk.name = reinterpret_cast<PFN_##name>(vk.vkGetInstanceProcAddr(instance, #name));
  AMBREL_INSTANCE(vkDestroyInstance)
  AMBREL_INSTANCE(vkEnumeratePhysicalDevices)
  AMBREL_INSTANCE(vkGetPhysicalDeviceProperties)
  AMBREL_INSTANCE(vkGetPhysicalDeviceProperties2)
  AMBREL_INSTANCE(vkGetPhysicalDeviceMemoryProperties)
  AMBREL_INSTANCE(vkEnumerateDeviceExtensionProperties)
  AMBREL_INSTANCE(vkGetPhysicalDeviceQueueFamilyProperties)
  AMBREL_INSTANCE(vkGetPhysicalDeviceFeatures2)
  AMBREL_INSTANCE(vkCreateDevice)
  AMBREL_INSTANCE(vkGetDeviceProcAddr)
#undef AMBREL_INSTANCE
  AMBREL_LOG_INFO("Successfully created Vulkan instance");
  return true;
}

// Returns the first family with the graphics bit: for families {transfer, graphics|compute} that
// is 1. Empty when no family has it.
std::optional<std::uint32_t> VulkanDevice::findQueueFamilies(VkPhysicalDevice physical) const {
  std::uint32_t count = 0;
  vk.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vk.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      return i;
    }
  }
  return std::nullopt;
}

bool VulkanDevice::isDeviceSuitable(VkPhysicalDevice physical) const {
  std::uint32_t count = 0;
  vk.vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> props(count);
  vk.vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, props.data());
  // Starts with every required name and strikes out what the device offers; a leftover is missing.
  // Offering three of the four leaves one name, which is logged and makes the device unsuitable.
  std::set<std::string> missing(requiredDeviceExtensions.begin(), requiredDeviceExtensions.end());
  for (const VkExtensionProperties& p : props) {
    missing.erase(p.extensionName);
  }
  for (const std::string& name : missing) {
    AMBREL_LOG_ERROR("Missing required device extension: {}", name);
  }
  return findQueueFamilies(physical).has_value() && missing.empty();
}

bool VulkanDevice::getPhysicalDeviceVK() {
  std::uint32_t count = 0;
  vk.vkEnumeratePhysicalDevices(instance, &count, nullptr);
  if (count == 0) {
    AMBREL_LOG_ERROR("No physical devices found");
    return false;
  }
  std::vector<VkPhysicalDevice> devices(count);
  vk.vkEnumeratePhysicalDevices(instance, &count, devices.data());
  // The second call may return fewer devices than the first announced; shrinking drops the
  // unfilled null handles.
  devices.resize(count);
  AMBREL_LOG_INFO("Found {} physical devices", count);
  // A multimap because two GPUs can share a score; a map would drop the second.
  std::multimap<std::int32_t, VkPhysicalDevice> candidates;
  for (VkPhysicalDevice candidate : devices) {
    VkPhysicalDeviceProperties props{};
    vk.vkGetPhysicalDeviceProperties(candidate, &props);
    AMBREL_LOG_INFO("\t- {}", props.deviceName);
    // A discrete GPU with a 16384 limit scores 17384 and beats an integrated one with 16384, but
    // not one with 32768.
    std::int32_t score = static_cast<std::int32_t>(props.limits.maxImageDimension2D);
    if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
      score += 1000;
    }
    candidates.emplace(score, candidate);
  }
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (isDeviceSuitable(it->second)) {
      // Candidates come best score first, so once a suitable one scores zero or less, the rest
      // cannot do better.
      if (it->first > 0) {
        physicalDevice = it->second;
        return true;
      }
      break;
    }
  }
  AMBREL_LOG_ERROR("No suitable physical Vulkan device found");
  return false;
}

bool VulkanDevice::createLogicalDeviceVK() {
  const std::uint32_t family = findQueueFamilies(physicalDevice).value_or(0);
  VkPhysicalDeviceSeparateDepthStencilLayoutsFeatures separate{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SEPARATE_DEPTH_STENCIL_LAYOUTS_FEATURES};
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  // The driver writes its answer into the chained struct, which is read right after the call.
  features.pNext = &separate;
  vk.vkGetPhysicalDeviceFeatures2(physicalDevice, &features);
  if (!separate.separateDepthStencilLayouts) {
    AMBREL_LOG_ERROR("Separate depth stencil layouts not supported");
    return false;
  }

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;

  std::vector<const char*> extensions = requiredDeviceExtensions;
  externalMemoryHost = deviceOffers(vk, physicalDevice, kExternalMemoryHostExtension);
  if (externalMemoryHost) {
    extensions.push_back(kExternalMemoryHostExtension);
  }

  VkPhysicalDeviceFeatures core{};
  VkPhysicalDeviceSeparateDepthStencilLayoutsFeatures enableSeparate{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SEPARATE_DEPTH_STENCIL_LAYOUTS_FEATURES};
  enableSeparate.separateDepthStencilLayouts = VK_TRUE;
  VkPhysicalDevicePipelineCreationCacheControlFeatures cacheControl{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_CREATION_CACHE_CONTROL_FEATURES};
  cacheControl.pipelineCreationCacheControl = VK_TRUE;
  // The chain runs from info to cacheControl to enableSeparate; a struct left out of it would
  // leave its feature off.
  cacheControl.pNext = &enableSeparate;

  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  info.pNext = &cacheControl;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.pEnabledFeatures = &core;
  const VkResult result = vk.vkCreateDevice(physicalDevice, &info, nullptr, &device);
  if (result < 0) {
    AMBREL_LOG_ERROR("vkCreateDevice failed with error {}", static_cast<int>(result));
    device = VK_NULL_HANDLE;
    return false;
  }
  AMBREL_LOG_INFO("Successfully created Vulkan device");
#define AMBREL_DEVICE(name) vk.name = reinterpret_cast<PFN_##name>(vk.vkGetDeviceProcAddr(device, #name));
  AMBREL_DEVICE(vkDestroyDevice)
  AMBREL_DEVICE(vkGetDeviceQueue)
  AMBREL_DEVICE(vkDeviceWaitIdle)
  AMBREL_DEVICE(vkCreateBuffer)
  AMBREL_DEVICE(vkDestroyBuffer)
  AMBREL_DEVICE(vkGetBufferMemoryRequirements)
  AMBREL_DEVICE(vkAllocateMemory)
  AMBREL_DEVICE(vkFreeMemory)
  AMBREL_DEVICE(vkBindBufferMemory)
  if (externalMemoryHost) {
    // Looked up only when the extension was enabled, since Vulkan gives no pointer for commands of
    // a disabled extension.
    AMBREL_DEVICE(vkGetMemoryHostPointerPropertiesEXT)
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT hostProps{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &hostProps;
    vk.vkGetPhysicalDeviceProperties2(physicalDevice, &props);
    hostPointerAlignment = hostProps.minImportedHostPointerAlignment;
  }
#undef AMBREL_DEVICE
  // Index 0 is the one queue requested above; it is freed together with the device.
  vk.vkGetDeviceQueue(device, family, 0, &graphicsQueue);
  return true;
}

// Can run after any failed step, or twice, because null handles are skipped. The device has to go
// before the instance it came from.
void VulkanDevice::cleanupVulkan() {
  if (device != VK_NULL_HANDLE) {
    if (vk.vkDestroyDevice) {
      vk.vkDestroyDevice(device, nullptr);
    }
    device = VK_NULL_HANDLE;
  }
  // Physical devices belong to the instance and have no destroy call, so forgetting the handle is
  // enough.
  physicalDevice = VK_NULL_HANDLE;
  if (instance != VK_NULL_HANDLE) {
    if (vk.vkDestroyInstance) {
      vk.vkDestroyInstance(instance, nullptr);
    }
    instance = VK_NULL_HANDLE;
  }
}

}  // namespace ambrel
