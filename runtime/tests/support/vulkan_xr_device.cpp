/*
 * Sets up a Vulkan instance, device, graphics queue and command pool through an OpenXR runtime's
 * Vulkan commands, so that the runtime takes part in creating them. create() runs in dependency
 * order: commands, requirements, instance, optional messenger, physical device, queue family,
 * device, pool. It returns an empty string on success or the text of the first failing step.
 * binding() then packs the handles for an OpenXR session, and destroy() takes everything down in
 * reverse. Validation errors go into one list for the whole process, shared by all devices, until
 * clearValidationErrors() empties it.
 */
#include "vulkan_xr_device.h"

#include <cstring>
#include <mutex>

namespace tessaly::test {

namespace {

// Vulkan may call the messenger from whichever thread makes a Vulkan call, so the list is touched
// only under this lock.
std::mutex validationMutex;
std::vector<std::string> validationMessages;

// An OpenXR command fetched by name, or null with `error` telling why.
template <class Pfn>
Pfn command(PFN_xrGetInstanceProcAddr getProcAddr, XrInstance instance, const char* name, std::string& error) {
  PFN_xrVoidFunction function = nullptr;
  const XrResult result = getProcAddr(instance, name, &function);
  if (XR_FAILED(result) || function == nullptr) {
    // `error` is written on failure only. create() can therefore fetch four commands with one
    // string and test it once; if several are missing, the last one is named.
    error = std::string(name) + " not available: " + std::to_string(result);
    return nullptr;
  }
  return reinterpret_cast<Pfn>(function);
}

// The wide integer takes both XrResult and VkResult codes.
std::string failed(const char* what, std::int64_t result) { return std::string(what) + " failed: " + std::to_string(result); }

}  // namespace

// Keeps the text of error messages and drops other severities. The text is copied because Vulkan
// guarantees the callback data only during the call.
VKAPI_ATTR VkBool32 VKAPI_CALL VulkanXrDevice::collectValidation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                                 VkDebugUtilsMessageTypeFlagsEXT,
                                                                 const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                                 void*) {
  if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0 && data != nullptr && data->pMessage) {
    std::lock_guard lock(validationMutex);
    validationMessages.emplace_back(data->pMessage);
  }
  // False lets the Vulkan call that raised the message go on; true would make it fail.
  return VK_FALSE;
}

// Asks for the count, then for the entries. With no layers the list is empty and the answer is
// false.
bool VulkanXrDevice::validationLayerInstalled() {
  std::uint32_t count = 0;
  ::vkEnumerateInstanceLayerProperties(&count, nullptr);
  std::vector<VkLayerProperties> layers(count);
  ::vkEnumerateInstanceLayerProperties(&count, layers.data());
  for (const auto& layer : layers) {
    if (std::strcmp(layer.layerName, "VK_LAYER_KHRONOS_validation") == 0) {
      return true;
    }
  }
  return false;
}

// Returns a copy made under the lock, so the caller can walk it while other threads still add
// messages.
std::vector<std::string> VulkanXrDevice::validationErrors() {
  std::lock_guard lock(validationMutex);
  return validationMessages;
}

void VulkanXrDevice::clearValidationErrors() {
  std::lock_guard lock(validationMutex);
  validationMessages.clear();
}

// After a failure the handles made so far stay in the members, and destroy() cleans them up. A
// second create() without destroy() in between would overwrite live handles.
std::string VulkanXrDevice::create(PFN_xrGetInstanceProcAddr getProcAddr, XrInstance xrInstance, XrSystemId systemId,
                                   const Options& options) {
  std::string error;
  auto requirements = command<PFN_xrGetVulkanGraphicsRequirements2KHR>(
      getProcAddr, xrInstance, "xrGetVulkanGraphicsRequirements2KHR", error);
  auto createInstance =
      command<PFN_xrCreateVulkanInstanceKHR>(getProcAddr, xrInstance, "xrCreateVulkanInstanceKHR", error);
  auto graphicsDevice =
      command<PFN_xrGetVulkanGraphicsDevice2KHR>(getProcAddr, xrInstance, "xrGetVulkanGraphicsDevice2KHR", error);
  auto createDevice = command<PFN_xrCreateVulkanDeviceKHR>(getProcAddr, xrInstance, "xrCreateVulkanDeviceKHR", error);
  if (!error.empty()) {
    return error;
  }

  // The version range in the answer is not looked at. The call itself matters: OpenXR refuses to
  // create a Vulkan session when the application never asked.
  if (options.askRequirements) {
    XrGraphicsRequirementsVulkanKHR answer{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
    if (const XrResult result = requirements(xrInstance, systemId, &answer); XR_FAILED(result)) {
      return failed("xrGetVulkanGraphicsRequirements2KHR", result);
    }
  }

  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  appInfo.pApplicationName = options.applicationName;
  appInfo.apiVersion = VK_API_VERSION_1_1;
  const char* validation = "VK_LAYER_KHRONOS_validation";
  VkInstanceCreateInfo vkInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  vkInfo.pApplicationInfo = &appInfo;
  // If the layer is not installed, creation goes on without it. The messenger below is still made,
  // so the error list may then stay empty for lack of checks.
  if (options.validation && validationLayerInstalled()) {
    vkInfo.enabledLayerCount = 1;
    vkInfo.ppEnabledLayerNames = &validation;
  }
  XrVulkanInstanceCreateInfoKHR instanceInfo{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
  instanceInfo.systemId = systemId;
  instanceInfo.pfnGetInstanceProcAddr = &::vkGetInstanceProcAddr;
  instanceInfo.vulkanCreateInfo = &vkInfo;
  // Two results come back: the XrResult tells whether the runtime handled the request, vkResult
  // whether Vulkan made the object. Either can fail alone, so both are tested, here and for the
  // device.
  VkResult vkResult = VK_ERROR_UNKNOWN;
  if (const XrResult result = createInstance(xrInstance, &instanceInfo, &instance, &vkResult); XR_FAILED(result)) {
    return failed("xrCreateVulkanInstanceKHR", result);
  }
  if (vkResult != VK_SUCCESS) {
    return failed("vkCreateInstance", vkResult);
  }

  if (options.validation) {
    // The runtime enables VK_EXT_debug_utils on the instances it creates.
    auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        ::vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    // Extension functions are looked up by name, and the lookup gives null when the instance lacks
    // the extension.
    if (createMessenger == nullptr) {
      return "vkCreateDebugUtilsMessengerEXT not available";
    }
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messengerInfo.messageType =
        VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    messengerInfo.pfnUserCallback = &collectValidation;
    if (const VkResult result = createMessenger(instance, &messengerInfo, nullptr, &messenger); result != VK_SUCCESS) {
      return failed("vkCreateDebugUtilsMessengerEXT", result);
    }
  }

  XrVulkanGraphicsDeviceGetInfoKHR getInfo{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
  getInfo.systemId = systemId;
  getInfo.vulkanInstance = instance;
  // The runtime names the physical device. On a machine with several GPUs, picking another one
  // could break sharing images with the runtime.
  if (const XrResult result = graphicsDevice(xrInstance, &getInfo, &physicalDevice); XR_FAILED(result)) {
    return failed("xrGetVulkanGraphicsDevice2KHR", result);
  }

  std::uint32_t familyCount = 0;
  ::vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  ::vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &familyCount, families.data());
  bool found = false;
  // Takes the first family with graphics: if family 0 offers only transfer and family 1 graphics,
  // queueFamily becomes 1.
  for (std::uint32_t i = 0; i < familyCount && !found; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
      queueFamily = i;
      found = true;
    }
  }
  if (!found) {
    return "no graphics queue family";
  }
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = queueFamily;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  // Vulkan forbids giving features both in the chain and through pEnabledFeatures, so exactly one
  // path is used. The struct is declared outside the branch because deviceInfo points to it until
  // createDevice has run. Null features take the second path and enable none.
  VkPhysicalDeviceFeatures2 chainedFeatures{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  if (options.featuresInChain && options.features != nullptr) {
    chainedFeatures.features = *options.features;
    deviceInfo.pNext = &chainedFeatures;
  } else {
    deviceInfo.pEnabledFeatures = options.features;
  }
  XrVulkanDeviceCreateInfoKHR deviceCreate{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
  deviceCreate.systemId = systemId;
  deviceCreate.pfnGetInstanceProcAddr = &::vkGetInstanceProcAddr;
  deviceCreate.vulkanPhysicalDevice = physicalDevice;
  deviceCreate.vulkanCreateInfo = &deviceInfo;
  if (const XrResult result = createDevice(xrInstance, &deviceCreate, &device, &vkResult); XR_FAILED(result)) {
    return failed("xrCreateVulkanDeviceKHR", result);
  }
  if (vkResult != VK_SUCCESS) {
    return failed("vkCreateDevice", vkResult);
  }
  ::vkGetDeviceQueue(device, queueFamily, 0, &queue);
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets command buffers from this pool be reset and recorded again one at a time.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = queueFamily;
  if (const VkResult result = ::vkCreateCommandPool(device, &poolInfo, nullptr, &commandPool); result != VK_SUCCESS) {
    return failed("vkCreateCommandPool", result);
  }
  return {};
}

// Works after a partial create() and when called twice, since handles are tested before use and
// nulled afterwards. The wait comes first because the pool and device must not go while the GPU
// still uses them.
void VulkanXrDevice::destroy() {
  if (device != VK_NULL_HANDLE) {
    ::vkDeviceWaitIdle(device);
    if (commandPool != VK_NULL_HANDLE) {
      ::vkDestroyCommandPool(device, commandPool, nullptr);
    }
    ::vkDestroyDevice(device, nullptr);
  }
  commandPool = VK_NULL_HANDLE;
  device = VK_NULL_HANDLE;
  queue = VK_NULL_HANDLE;
  if (instance != VK_NULL_HANDLE) {
    // The messenger belongs to the instance and has to go before it. It outlives the device, so
    // errors reported while the device is destroyed are still collected.
    if (messenger != VK_NULL_HANDLE) {
      auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          ::vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      destroyMessenger(instance, messenger, nullptr);
    }
    ::vkDestroyInstance(instance, nullptr);
  }
  messenger = VK_NULL_HANDLE;
  instance = VK_NULL_HANDLE;
  // Only forgotten, not destroyed: a physical device belongs to its instance.
  physicalDevice = VK_NULL_HANDLE;
}

// Hands out the handles without giving up ownership, so the session using them must end before
// destroy(). Queue index 0 is the single queue create() asked for.
XrGraphicsBindingVulkan2KHR VulkanXrDevice::binding() const {
  XrGraphicsBindingVulkan2KHR bound{XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR};
  bound.instance = instance;
  bound.physicalDevice = physicalDevice;
  bound.device = device;
  bound.queueFamilyIndex = queueFamily;
  bound.queueIndex = 0;
  return bound;
}

}  // namespace tessaly::test
