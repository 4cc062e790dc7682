/*
 * Makes real Vulkan devices for the tests and converts JSON values between the library's type and
 * nlohmann's. One DeviceOptions value steers both halves of a setup: TestDevice::create enables
 * features and extensions on the Vulkan side, and settingsFor writes the claims that the device
 * object is given. makeGpu joins the two, so a change to one function usually needs its
 * counterpart in the other. Validation errors arrive through a callback on whichever thread makes
 * the Vulkan call, so their list is kept under a mutex.
 */
#include "vk_test_device.h"

#include <cstring>

namespace pentol_test {

namespace {

// The user pointer is the TestDevice that create() stored in pUserData. It lives on the heap, so
// its address stays the same when the unique_ptr is handed to the caller.
VKAPI_ATTR VkBool32 VKAPI_CALL onValidationMessage(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  // Severity bits grow with importance: a warning is 0x100 and an error 0x1000, so the warnings
  // that the messenger also delivers are dropped here.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    static_cast<TestDevice*>(user)->recordValidationError(data->pMessage);
  }
  // VK_FALSE lets the Vulkan call that raised the message carry on.
  return VK_FALSE;
}

// Asks twice, as Vulkan expects: with a null array the first call only writes the count, and the
// second fills an array of that size.
bool hasDeviceExtension(VkPhysicalDevice physical, const char* name) {
  std::uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> props(count);
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, props.data());
  for (const auto& p : props) {
    if (std::strcmp(p.extensionName, name) == 0) return true;
  }
  return false;
}

}  // namespace

// Stores each handle in the result as soon as it exists. A failure return drops the half-built
// object, and its destructor then releases just the handles that were set.
std::unique_ptr<TestDevice> TestDevice::create(const DeviceOptions& options) {
  auto result = std::make_unique<TestDevice>();
  TestDevice& td = *result;

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "pentol_tests";
  app.apiVersion = VK_API_VERSION_1_3;
  std::vector<const char*> layers;
  std::vector<const char*> instanceExtensions;
  if (options.validation) {
    layers.push_back("VK_LAYER_KHRONOS_validation");
  }
  // The messenger's functions belong to the debug utils extension, so validation needs it even
  // when debugUtils is off.
  if (options.validation || options.debugUtils) {
    instanceExtensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  }
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &app;
  instanceInfo.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  instanceInfo.ppEnabledLayerNames = layers.data();
  instanceInfo.enabledExtensionCount = static_cast<std::uint32_t>(instanceExtensions.size());
  instanceInfo.ppEnabledExtensionNames = instanceExtensions.data();
  if (vkCreateInstance(&instanceInfo, nullptr, &td.instance) != VK_SUCCESS) {
    return nullptr;
  }
  if (options.validation) {
    VkDebugUtilsMessengerCreateInfoEXT messenger{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT |
                                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    messenger.pfnUserCallback = &onValidationMessage;
    messenger.pUserData = &td;
    auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(td.instance, "vkCreateDebugUtilsMessengerEXT"));
    createMessenger(td.instance, &messenger, nullptr, &td.messenger_);
  }

  // The first device; a CPU device is as good as any other here.
  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(td.instance, &count, nullptr);
  if (count == 0) {
    return nullptr;
  }
  std::vector<VkPhysicalDevice> physicals(count);
  vkEnumeratePhysicalDevices(td.instance, &count, physicals.data());
  td.physicalDevice = physicals[0];

  std::uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(td.physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(td.physicalDevice, &familyCount, families.data());
  // Takes the lowest-numbered family with graphics: if family 0 only does transfers and family 1
  // does graphics, the result is 1.
  for (std::uint32_t i = 0; i < familyCount; ++i) {
    if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      td.family = i;
      break;
    }
  }

  float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = td.family;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;

  VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  features12.timelineSemaphore = options.timelineSemaphore ? VK_TRUE : VK_FALSE;
  features12.hostQueryReset = options.hostQueryReset ? VK_TRUE : VK_FALSE;
  std::vector<const char*> deviceExtensions;
  // The feature itself is switched on in features12. The extension is named only when the device
  // lists it, because vkCreateDevice fails on an unlisted name; externalMemoryFd has no such
  // check, so a device without it ends in null.
  if (options.hostQueryReset && hasDeviceExtension(td.physicalDevice, "VK_EXT_host_query_reset")) {
    deviceExtensions.push_back("VK_EXT_host_query_reset");
  }
  if (options.externalMemoryFd) {
    deviceExtensions.push_back(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
  }
  VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertexInput{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT};
  VkPhysicalDeviceFeatures core{};
  if (options.rendering) {
    features11.multiview = VK_TRUE;
    features12.samplerFilterMinmax = VK_TRUE;
    // lavapipe sends each view to its layer only when the vertex stage
    // writes the layer itself; the tests' multiview shaders do.
    features12.shaderOutputLayer = VK_TRUE;
    vertexInput.vertexInputDynamicState = VK_TRUE;
    // Topology and primitive restart are core dynamic state of Vulkan 1.3.
    features12.pNext = &features11;
    // Completes the chain deviceInfo, features12, features11, vertexInput. The last one describes
    // an extension's feature, so it is linked only in this branch, which also adds the extension's
    // name.
    features11.pNext = &vertexInput;
    core.tessellationShader = VK_TRUE;
    // Multiview passes may give one viewport per view.
    core.multiViewport = VK_TRUE;
    deviceExtensions.push_back(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
  }
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.pNext = &features12;
  deviceInfo.pEnabledFeatures = &core;
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = static_cast<std::uint32_t>(deviceExtensions.size());
  deviceInfo.ppEnabledExtensionNames = deviceExtensions.data();
  if (vkCreateDevice(td.physicalDevice, &deviceInfo, nullptr, &td.device) != VK_SUCCESS) {
    return nullptr;
  }
  vkGetDeviceQueue(td.device, td.family, 0, &td.queue);
  return result;
}

// The order matters: the device goes first, once idle, while the messenger can still record errors
// raised by destroying it. The messenger then goes before the instance it was made from. The null
// checks let this run on an object that create() gave up on halfway.
TestDevice::~TestDevice() {
  if (device != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(device);
    vkDestroyDevice(device, nullptr);
  }
  if (messenger_ != VK_NULL_HANDLE) {
    auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    destroyMessenger(instance, messenger_, nullptr);
  }
  if (instance != VK_NULL_HANDLE) {
    vkDestroyInstance(instance, nullptr);
  }
}

std::vector<std::string> TestDevice::validationErrors() {
  std::lock_guard<std::mutex> lock(lock_);
  return errors_;
}

// Copies the text, since the message is only guaranteed to exist during the callback.
void TestDevice::recordValidationError(const char* message) {
  std::lock_guard<std::mutex> lock(lock_);
  errors_.emplace_back(message);
}

std::unique_ptr<Gpu> makeGpu(const DeviceOptions& options) {
  return makeGpu(options, settingsFor(options));
}

// The returned pointer is set even when no Vulkan device could be made, so callers must check the
// members. Settings may differ from what the options would claim.
std::unique_ptr<Gpu> makeGpu(const DeviceOptions& options, const nlohmann::json& settings) {
  auto gpu = std::make_unique<Gpu>();
  gpu->device = TestDevice::create(options);
  if (!gpu->device) {
    return gpu;
  }
  gpu->rhi = vexa::pentol::rhi::vulkan::VulkanRhi::create(
      gpu->device->instance, gpu->device->physicalDevice, gpu->device->device,
      {gpu->device->family}, toJsonVal(settings));
  return gpu;
}

// Keys appear on first use, so default options give an empty object. With timelineSemaphore and
// validation set, the result is
// {"device":{"features":{"timelineSemaphore":true}},"extensions":{"enabled":["VK_EXT_debug_utils"]}}.
nlohmann::json settingsFor(const DeviceOptions& options) {
  nlohmann::json settings = nlohmann::json::object();
  if (options.timelineSemaphore) {
    settings["device"]["features"]["timelineSemaphore"] = true;
  }
  if (options.rendering) {
    for (const char* feature : {"vertexInputDynamicState", "extendedDynamicState",
                                "extendedDynamicState2", "filterMinmaxSingleComponentFormats"}) {
      settings["device"]["features"][feature] = true;
    }
  }
  nlohmann::json extensions = nlohmann::json::array();
  if (options.hostQueryReset) extensions.push_back("VK_EXT_host_query_reset");
  if (options.externalMemoryFd) extensions.push_back("VK_KHR_external_memory_fd");
  // create() enables debug utils for either option, so either one claims it, and the name is
  // listed once when both are set.
  if (options.debugUtils || options.validation) extensions.push_back("VK_EXT_debug_utils");
  if (!extensions.empty()) {
    settings["extensions"]["enabled"] = extensions;
  }
  return settings;
}

// Recurses into arrays and objects. Both integer kinds are read as signed 64-bit numbers, while
// 1.0 stays a real; kinds without a counterpart, such as binary, become null.
vexa::pentol::json::JsonVal toJsonVal(const nlohmann::json& value) {
  using vexa::pentol::json::JsonVal;
  switch (value.type()) {
    case nlohmann::json::value_t::null: return JsonVal();
    case nlohmann::json::value_t::boolean: return JsonVal(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return JsonVal(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return JsonVal(value.get<double>());
    case nlohmann::json::value_t::string: return JsonVal(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      JsonVal::ArrayType items;
      for (const auto& item : value) items.push_back(toJsonVal(item));
      return JsonVal(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      JsonVal::ObjectType members;
      for (const auto& [key, item] : value.items()) members.emplace(key, toJsonVal(item));
      return JsonVal(std::move(members));
    }
    default: return JsonVal();
  }
}

nlohmann::json toJson(const vexa::pentol::json::JsonVal& value) {
  using vexa::pentol::json::JsonVal;
  switch (value.type()) {
    case JsonVal::Null: return nullptr;
    case JsonVal::Boolean: return value.asBool();
    case JsonVal::Integer: return value.asInteger();
    case JsonVal::Real: return value.asReal();
    case JsonVal::String: return value.asString();
    case JsonVal::Array: {
      // Starts from an explicit array because a default json value is null: an empty array must
      // come back as [] and not as null. The object case below does the same.
      nlohmann::json items = nlohmann::json::array();
      for (const JsonVal& item : value.asArray()) items.push_back(toJson(item));
      return items;
    }
    case JsonVal::Object: {
      nlohmann::json members = nlohmann::json::object();
      for (const auto& [key, item] : value.asObject()) members[key] = toJson(item);
      return members;
    }
  }
  return nullptr;
}

}  // namespace pentol_test
