// An OpenXR application of ours that makes Vulkan instances, devices,
// sessions and OpenXR instances in the orders OpenXR allows and engines use
// (a driver probe, a renderer restarted, a session lost and made again, an
// instance made beside another or after it). One sequence per run; every
// step prints "<step>: <result>", and the end prints the validation layer's
// errors and "done". The test that runs it judges the lines.
//
//   tessaly_sequences_client <sequence>           through the OpenXR loader (XR_RUNTIME_JSON names the runtime)
//   tessaly_sequences_client <sequence> direct    through the runtime's own xrGetInstanceProcAddr: the program
//                                                 loads the library the manifest names and negotiates with it,
//                                                 as a loader that serves several instances at once does
//
// Sequences:
//   second-vulkan-instance-destroyed   a second VkInstance made through the runtime and destroyed, then the
//                                      device on the first one's physical device
//   second-vulkan-instance-alive       the same, the second VkInstance left alive
//   two-vulkan-instances-asked         the physical devices of two VkInstances asked for, a device on each
//   session-again-on-the-device        a session, destroyed, and a second on the same device, each with a
//                                      multisampled storage swapchain (the device made with the feature)
//   refused-session-then-valid         a session refused for a foreign physical device, then a valid one with
//                                      a multisampled storage swapchain
//   second-instance-beside             a second OpenXR instance (other extensions) made while the first lives
//                                      with its session: the first goes on and ends as usual
//   instances-one-after-another        three OpenXR instances one after another, each used and destroyed

#ifndef XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_VULKAN
#endif
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>
#include <openxr/tessaly_openxr.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime_library.h"
#include "vulkan_xr_device.h"

namespace {

// ---- The OpenXR commands ----------------------------------------------------------

// The xrGetInstanceProcAddr every command is fetched through.
PFN_xrGetInstanceProcAddr getProcAddr = nullptr;

template <class Pfn>
Pfn command(XrInstance instance, const char* name) {
  PFN_xrVoidFunction function = nullptr;
  getProcAddr(instance, name, &function);
  if (function == nullptr) {
    std::printf("command %s: missing\n", name);
    std::exit(3);
  }
  return reinterpret_cast<Pfn>(function);
}

XrResult say(const std::string& step, XrResult result) {
  std::printf("%s: %d\n", step.c_str(), static_cast<int>(result));
  return result;
}

// An allocator that fills each freed block with a pattern and keeps it, as
// debugging allocators do: a call into a destroyed Vulkan instance (whose
// handle is a block of its allocator) finds no instance there, every time.
// The blocks go with the allocator, which outlives the instance it serves.
class PoisoningAllocator {
 public:
  PoisoningAllocator() = default;
  PoisoningAllocator(const PoisoningAllocator&) = delete;
  PoisoningAllocator& operator=(const PoisoningAllocator&) = delete;
  ~PoisoningAllocator() {
    for (const auto& [block, size] : sizes_) std::free(block);
  }

  VkAllocationCallbacks callbacks() {
    VkAllocationCallbacks callbacks{};
    callbacks.pUserData = this;
    callbacks.pfnAllocation = &allocate;
    callbacks.pfnReallocation = &reallocate;
    callbacks.pfnFree = &release;
    return callbacks;
  }

 private:
  static void* VKAPI_CALL allocate(void* user, std::size_t size, std::size_t alignment, VkSystemAllocationScope) {
    auto* self = static_cast<PoisoningAllocator*>(user);
    void* block = nullptr;
    if (posix_memalign(&block, std::max<std::size_t>(alignment, sizeof(void*)), size == 0 ? 1 : size) != 0) {
      return nullptr;
    }
    std::lock_guard lock(self->mutex_);
    self->sizes_.emplace_back(block, size);
    return block;
  }
  static void* VKAPI_CALL reallocate(void* user, void* original, std::size_t size, std::size_t alignment,
                                     VkSystemAllocationScope scope) {
    if (original == nullptr) return allocate(user, size, alignment, scope);
    if (size == 0) {
      release(user, original);
      return nullptr;
    }
    void* block = allocate(user, size, alignment, scope);
    if (block == nullptr) return nullptr;
    std::memcpy(block, original, std::min(sizeOf(user, original), size));
    release(user, original);
    return block;
  }
  static void VKAPI_CALL release(void* user, void* block) {
    if (block == nullptr) return;
    std::memset(block, 0xdd, sizeOf(user, block));  // kept, never handed out again
  }
  static std::size_t sizeOf(void* user, void* block) {
    auto* self = static_cast<PoisoningAllocator*>(user);
    std::lock_guard lock(self->mutex_);
    for (const auto& [known, size] : self->sizes_) {
      if (known == block) return size;
    }
    return 0;
  }

  std::mutex mutex_;
  std::vector<std::pair<void*, std::size_t>> sizes_;
};

// ---- One OpenXR instance and its Vulkan objects ---------------------------------------

// A Vulkan instance made through the runtime, with the messenger that collects the validation layer's errors.
struct VulkanInstance {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  const VkAllocationCallbacks* allocator = nullptr;  // the instance's own

  void destroy() {
    if (instance == VK_NULL_HANDLE) return;
    if (messenger != VK_NULL_HANDLE) {
      auto destroyMessenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      destroyMessenger(instance, messenger, nullptr);
    }
    vkDestroyInstance(instance, allocator);
    instance = VK_NULL_HANDLE;
    messenger = VK_NULL_HANDLE;
  }
};

// A device made through the runtime, with one graphics queue and a command pool.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::uint32_t family = 0;

  XrGraphicsBindingVulkan2KHR binding() const {
    XrGraphicsBindingVulkan2KHR bound{XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR};
    bound.instance = instance;
    bound.physicalDevice = physicalDevice;
    bound.device = device;
    bound.queueFamilyIndex = family;
    return bound;
  }
  void destroy() {
    if (device == VK_NULL_HANDLE) return;
    vkDeviceWaitIdle(device);
    vkDestroyDevice(device, nullptr);
    device = VK_NULL_HANDLE;
  }
};

struct Instance {
  XrInstance instance = XR_NULL_HANDLE;
  XrSystemId system = XR_NULL_SYSTEM_ID;

  // Makes the instance with the extensions and gets its system; false when it was refused.
  bool create(const std::string& step, const std::vector<const char*>& extensions) {
    XrInstanceCreateInfo info{XR_TYPE_INSTANCE_CREATE_INFO};
    std::strncpy(info.applicationInfo.applicationName, "tessaly-sequences-client", XR_MAX_APPLICATION_NAME_SIZE - 1);
    std::strncpy(info.applicationInfo.engineName, "none", XR_MAX_ENGINE_NAME_SIZE - 1);
    info.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.enabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    const auto createInstance = command<PFN_xrCreateInstance>(XR_NULL_HANDLE, "xrCreateInstance");
    if (XR_FAILED(say(step, createInstance(&info, &instance)))) {
      instance = XR_NULL_HANDLE;
      return false;
    }
    XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
    getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    return XR_SUCCEEDED(say(step + " system", command<PFN_xrGetSystem>(instance, "xrGetSystem")(instance, &getInfo,
                                                                                                  &system)));
  }

  XrResult destroy(const std::string& step) {
    const XrResult result = command<PFN_xrDestroyInstance>(instance, "xrDestroyInstance")(instance);
    instance = XR_NULL_HANDLE;
    return say(step, result);
  }

  bool requirements() {
    XrGraphicsRequirementsVulkanKHR answer{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
    return XR_SUCCEEDED(command<PFN_xrGetVulkanGraphicsRequirements2KHR>(
        instance, "xrGetVulkanGraphicsRequirements2KHR")(instance, system, &answer));
  }

  // A Vulkan instance made through the runtime, the validation layer on,
  // with the application's allocator when one is given.
  VulkanInstance vulkanInstance(const std::string& step, const VkAllocationCallbacks* allocator = nullptr) {
    VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    appInfo.pApplicationName = "tessaly-sequences-client";
    appInfo.apiVersion = VK_API_VERSION_1_1;
    const char* validation = "VK_LAYER_KHRONOS_validation";
    VkInstanceCreateInfo vkInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    vkInfo.pApplicationInfo = &appInfo;
    if (tessaly::test::VulkanXrDevice::validationLayerInstalled()) {
      vkInfo.enabledLayerCount = 1;
      vkInfo.ppEnabledLayerNames = &validation;
    }
    XrVulkanInstanceCreateInfoKHR info{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
    info.systemId = system;
    info.pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
    info.vulkanCreateInfo = &vkInfo;
    info.vulkanAllocator = allocator;
    VulkanInstance made;
    made.allocator = allocator;
    VkResult vkResult = VK_ERROR_UNKNOWN;
    const XrResult result = command<PFN_xrCreateVulkanInstanceKHR>(instance, "xrCreateVulkanInstanceKHR")(
        instance, &info, &made.instance, &vkResult);
    if (XR_FAILED(say(step, result)) || vkResult != VK_SUCCESS) {
      made.instance = VK_NULL_HANDLE;
      return made;
    }
    auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(made.instance, "vkCreateDebugUtilsMessengerEXT"));
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    messengerInfo.pfnUserCallback = &tessaly::test::VulkanXrDevice::collectValidation;
    if (createMessenger != nullptr) createMessenger(made.instance, &messengerInfo, nullptr, &made.messenger);
    return made;
  }

  // The physical device the runtime hands out for a Vulkan instance.
  XrResult physicalDevice(const std::string& step, VulkanInstance& vulkan) {
    XrVulkanGraphicsDeviceGetInfoKHR getInfo{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
    getInfo.systemId = system;
    getInfo.vulkanInstance = vulkan.instance;
    return say(step, command<PFN_xrGetVulkanGraphicsDevice2KHR>(instance, "xrGetVulkanGraphicsDevice2KHR")(
                         instance, &getInfo, &vulkan.physicalDevice));
  }

  // A device made through the runtime on the physical device of `vulkan`,
  // with shaderStorageImageMultisample when `storageMultisample`.
  Device device(const std::string& step, const VulkanInstance& vulkan, bool storageMultisample) {
    Device made;
    made.instance = vulkan.instance;
    made.physicalDevice = vulkan.physicalDevice;
    std::uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(vulkan.physicalDevice, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(vulkan.physicalDevice, &familyCount, families.data());
    for (std::uint32_t i = 0; i < familyCount; ++i) {
      if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
        made.family = i;
        break;
      }
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueFamilyIndex = made.family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkPhysicalDeviceFeatures features{};
    features.shaderStorageImageMultisample = storageMultisample ? VK_TRUE : VK_FALSE;
    VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.pEnabledFeatures = &features;
    XrVulkanDeviceCreateInfoKHR info{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
    info.systemId = system;
    info.pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
    info.vulkanPhysicalDevice = vulkan.physicalDevice;
    info.vulkanCreateInfo = &deviceInfo;
    VkResult vkResult = VK_ERROR_UNKNOWN;
    const XrResult result = command<PFN_xrCreateVulkanDeviceKHR>(instance, "xrCreateVulkanDeviceKHR")(
        instance, &info, &made.device, &vkResult);
    if (XR_FAILED(say(step, result)) || vkResult != VK_SUCCESS) made.device = VK_NULL_HANDLE;
    return made;
  }
};

// ---- A session and its frames ---------------------------------------------------------

struct Session {
  Instance* owner = nullptr;
  XrSession session = XR_NULL_HANDLE;
  XrSpace local = XR_NULL_HANDLE;

  template <class Pfn>
  Pfn get(const char* name) const {
    return command<Pfn>(owner->instance, name);
  }

  // Makes the session on a binding; false when it was refused.
  bool create(const std::string& step, Instance& instance, const XrGraphicsBindingVulkan2KHR& binding) {
    owner = &instance;
    XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
    info.next = &binding;
    info.systemId = instance.system;
    const XrResult result = get<PFN_xrCreateSession>("xrCreateSession")(instance.instance, &info, &session);
    if (XR_FAILED(say(step, result))) {
      session = XR_NULL_HANDLE;
      return false;
    }
    return true;
  }

  // Polls until the session is READY, begins it and makes its LOCAL space.
  bool begin(const std::string& step) {
    const auto poll = get<PFN_xrPollEvent>("xrPollEvent");
    for (int attempt = 0; attempt < 300; ++attempt) {
      XrEventDataBuffer event{XR_TYPE_EVENT_DATA_BUFFER};
      while (poll(owner->instance, &event) == XR_SUCCESS) {
        if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED &&
            reinterpret_cast<XrEventDataSessionStateChanged&>(event).session == session &&
            reinterpret_cast<XrEventDataSessionStateChanged&>(event).state == XR_SESSION_STATE_READY) {
          XrSessionBeginInfo beginInfo{XR_TYPE_SESSION_BEGIN_INFO};
          beginInfo.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
          if (XR_FAILED(say(step, get<PFN_xrBeginSession>("xrBeginSession")(session, &beginInfo)))) return false;
          XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
          spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
          spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
          return XR_SUCCEEDED(get<PFN_xrCreateReferenceSpace>("xrCreateReferenceSpace")(session, &spaceInfo, &local));
        }
        event = {XR_TYPE_EVENT_DATA_BUFFER};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("%s: never READY\n", step.c_str());
    return false;
  }

  // A 64x64 swapchain of R8G8B8A8_UNORM; with `storageMultisample`, 4
  // samples and storage use besides the colour attachment and sampling.
  XrSwapchain swapchain(const std::string& step, bool storageMultisample) {
    XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
    if (storageMultisample) info.usageFlags |= XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.sampleCount = storageMultisample ? 4 : 1;
    info.width = 64;
    info.height = 64;
    info.faceCount = 1;
    info.arraySize = 1;
    info.mipCount = 1;
    XrSwapchain made = XR_NULL_HANDLE;
    if (XR_FAILED(say(step, get<PFN_xrCreateSwapchain>("xrCreateSwapchain")(session, &info, &made)))) {
      return XR_NULL_HANDLE;
    }
    return made;
  }

  // One frame; with a swapchain, one of its images cycled and shown as a quad a metre ahead.
  XrResult frame(XrSwapchain swapchain) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    XrResult result = get<PFN_xrWaitFrame>("xrWaitFrame")(session, nullptr, &state);
    if (XR_SUCCEEDED(result)) result = get<PFN_xrBeginFrame>("xrBeginFrame")(session, nullptr);
    XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
    if (XR_SUCCEEDED(result) && swapchain != XR_NULL_HANDLE) {
      std::uint32_t index = 0;
      result = get<PFN_xrAcquireSwapchainImage>("xrAcquireSwapchainImage")(swapchain, nullptr, &index);
      XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
      waitInfo.timeout = XR_INFINITE_DURATION;
      if (XR_SUCCEEDED(result)) result = get<PFN_xrWaitSwapchainImage>("xrWaitSwapchainImage")(swapchain, &waitInfo);
      if (XR_SUCCEEDED(result)) {
        result = get<PFN_xrReleaseSwapchainImage>("xrReleaseSwapchainImage")(swapchain, nullptr);
      }
      quad.space = local;
      quad.subImage = {swapchain, {{0, 0}, {64, 64}}, 0};
      quad.pose.orientation.w = 1.0f;
      quad.pose.position = {0.0f, 0.0f, -1.0f};
      quad.size = {1.0f, 1.0f};
    }
    if (XR_FAILED(result)) return result;
    const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)};
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = state.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    endInfo.layerCount = swapchain != XR_NULL_HANDLE ? 1 : 0;
    endInfo.layers = swapchain != XR_NULL_HANDLE ? layers : nullptr;
    return get<PFN_xrEndFrame>("xrEndFrame")(session, &endInfo);
  }

  XrResult destroySwapchain(const std::string& step, XrSwapchain swapchain) {
    return say(step, get<PFN_xrDestroySwapchain>("xrDestroySwapchain")(swapchain));
  }

  XrResult destroy(const std::string& step) {
    if (local != XR_NULL_HANDLE) get<PFN_xrDestroySpace>("xrDestroySpace")(local);
    local = XR_NULL_HANDLE;
    const XrResult result = get<PFN_xrDestroySession>("xrDestroySession")(session);
    session = XR_NULL_HANDLE;
    return say(step, result);
  }
};

// A session on the device that begins, shows a swapchain (multisampled
// storage with `storageMultisample`) in two frames, and is destroyed.
void useDevice(const std::string& step, Instance& instance, const Device& device, bool storageMultisample) {
  Session session;
  if (!session.create(step + " session", instance, device.binding()) || !session.begin(step + " begin")) return;
  const XrSwapchain swapchain = session.swapchain(step + " swapchain", storageMultisample);
  XrResult shown = session.frame(swapchain);
  if (XR_SUCCEEDED(shown)) shown = session.frame(swapchain);
  say(step + " frames", shown);
  vkDeviceWaitIdle(device.device);
  if (swapchain != XR_NULL_HANDLE) session.destroySwapchain(step + " swapchain destroyed", swapchain);
  session.destroy(step + " session destroyed");
}

// An instance with XR_KHR_vulkan_enable2 (and `extensions`), its
// requirements asked; false when it was refused.
bool vulkanInstanceOf(Instance& instance, const std::string& step, std::vector<const char*> extensions = {}) {
  extensions.push_back("XR_KHR_vulkan_enable2");
  return instance.create(step, extensions) && instance.requirements();
}

// ---- The sequences -------------------------------------------------------------------

// A second VkInstance made through the runtime, destroyed (or left alive)
// without asking for its physical device; the device is made on the first
// one's physical device, through the first.
void secondVulkanInstance(bool destroyed) {
  Instance xr;
  if (!vulkanInstanceOf(xr, "instance")) return;
  VulkanInstance first = xr.vulkanInstance("first vulkan instance");
  xr.physicalDevice("first physical device", first);
  PoisoningAllocator poisoning;
  const VkAllocationCallbacks allocator = poisoning.callbacks();
  VulkanInstance second = xr.vulkanInstance("second vulkan instance", &allocator);
  if (destroyed) second.destroy();
  Device device = xr.device("device on the first physical device", first, false);
  if (device.device != VK_NULL_HANDLE) useDevice("device", xr, device, false);
  device.destroy();
  second.destroy();
  first.destroy();
  xr.destroy("instance destroyed");
}

// The physical devices of two VkInstances asked for; a device made on each,
// the first's asked for first, each serving a session.
void twoVulkanInstancesAsked() {
  Instance xr;
  if (!vulkanInstanceOf(xr, "instance")) return;
  VulkanInstance first = xr.vulkanInstance("first vulkan instance");
  xr.physicalDevice("first physical device", first);
  VulkanInstance second = xr.vulkanInstance("second vulkan instance");
  xr.physicalDevice("second physical device", second);
  std::printf("physical devices differ: %d\n", first.physicalDevice != second.physicalDevice ? 1 : 0);
  Device onFirst = xr.device("device on the first physical device", first, false);
  Device onSecond = xr.device("device on the second physical device", second, false);
  if (onFirst.device != VK_NULL_HANDLE) useDevice("first device", xr, onFirst, false);
  if (onSecond.device != VK_NULL_HANDLE) useDevice("second device", xr, onSecond, false);
  onFirst.destroy();
  onSecond.destroy();
  second.destroy();
  first.destroy();
  xr.destroy("instance destroyed");
}

// A device made with shaderStorageImageMultisample serves a session with a
// multisampled storage swapchain; the session is destroyed and a second one
// on the same device gets one too.
void sessionAgainOnTheDevice() {
  Instance xr;
  if (!vulkanInstanceOf(xr, "instance")) return;
  VulkanInstance vulkan = xr.vulkanInstance("vulkan instance");
  xr.physicalDevice("physical device", vulkan);
  Device device = xr.device("device", vulkan, true);
  if (device.device != VK_NULL_HANDLE) {
    useDevice("first", xr, device, true);
    useDevice("second", xr, device, true);
  }
  device.destroy();
  vulkan.destroy();
  xr.destroy("instance destroyed");
}

// A session refused for a physical device that is no physical device of its
// instance, then a valid one on the device (made with
// shaderStorageImageMultisample) with a multisampled storage swapchain.
void refusedSessionThenValid() {
  Instance xr;
  if (!vulkanInstanceOf(xr, "instance")) return;
  VulkanInstance vulkan = xr.vulkanInstance("vulkan instance");
  xr.physicalDevice("physical device", vulkan);
  Device device = xr.device("device", vulkan, true);
  if (device.device != VK_NULL_HANDLE) {
    XrGraphicsBindingVulkan2KHR foreign = device.binding();
    foreign.physicalDevice = reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{0x5eed});
    Session refused;
    refused.create("foreign physical device session", xr, foreign);
    useDevice("valid", xr, device, true);
  }
  device.destroy();
  vulkan.destroy();
  xr.destroy("instance destroyed");
}

// A second OpenXR instance with other extensions (no Vulkan, debug utils)
// asked for while the first lives with its running session and swapchain.
// Where it is made, it is used and destroyed first; the first instance goes
// on: frames, its swapchain and session destroyed, then itself. A third
// instance after both is made and destroyed.
void secondInstanceBeside() {
  Instance first;
  if (!vulkanInstanceOf(first, "first instance")) return;
  VulkanInstance vulkan = first.vulkanInstance("vulkan instance");
  first.physicalDevice("physical device", vulkan);
  Device device = first.device("device", vulkan, false);
  Session session;
  if (device.device == VK_NULL_HANDLE || !session.create("first session", first, device.binding()) ||
      !session.begin("first begin")) {
    return;
  }
  const XrSwapchain swapchain = session.swapchain("first swapchain", false);
  say("first frame", session.frame(swapchain));

  Instance second;
  if (second.create("second instance", {"XR_EXT_debug_utils"})) {
    second.destroy("second instance destroyed");
  }

  XrResult shown = session.frame(swapchain);
  if (XR_SUCCEEDED(shown)) shown = session.frame(swapchain);
  say("first frames after", shown);
  vkDeviceWaitIdle(device.device);
  session.destroySwapchain("first swapchain destroyed", swapchain);
  session.destroy("first session destroyed");
  device.destroy();
  vulkan.destroy();
  first.destroy("first instance destroyed");

  Instance third;
  if (third.create("third instance", {})) third.destroy("third instance destroyed");
}

// Three OpenXR instances one after another, each used and destroyed before
// the next: with XR_KHR_vulkan_enable2 and a session with frames; with it
// and XR_EXT_debug_utils, the same; with no extension, its system asked.
void instancesOneAfterAnother() {
  const std::vector<std::vector<const char*>> extensions = {{}, {"XR_EXT_debug_utils"}};
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    const std::string name = "instance " + std::to_string(i + 1);
    Instance xr;
    if (!vulkanInstanceOf(xr, name, extensions[i])) return;
    VulkanInstance vulkan = xr.vulkanInstance(name + " vulkan instance");
    xr.physicalDevice(name + " physical device", vulkan);
    Device device = xr.device(name + " device", vulkan, false);
    if (device.device != VK_NULL_HANDLE) useDevice(name, xr, device, false);
    device.destroy();
    vulkan.destroy();
    xr.destroy(name + " destroyed");
  }
  Instance plain;
  if (plain.create("instance 3", {})) plain.destroy("instance 3 destroyed");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // every line reaches the test, even before a crash
  const std::string sequence = argc > 1 ? argv[1] : "";
  const bool direct = argc > 2 && std::string(argv[2]) == "direct";
  const char* manifest = std::getenv("XR_RUNTIME_JSON");
  getProcAddr = !direct ? &xrGetInstanceProcAddr
                        : manifest != nullptr ? tessaly::test::runtimeGetInstanceProcAddr(manifest) : nullptr;
  if (getProcAddr == nullptr) {
    std::printf("no xrGetInstanceProcAddr\n");
    return 2;
  }
  if (sequence == "second-vulkan-instance-destroyed") {
    secondVulkanInstance(true);
  } else if (sequence == "second-vulkan-instance-alive") {
    secondVulkanInstance(false);
  } else if (sequence == "two-vulkan-instances-asked") {
    twoVulkanInstancesAsked();
  } else if (sequence == "session-again-on-the-device") {
    sessionAgainOnTheDevice();
  } else if (sequence == "refused-session-then-valid") {
    refusedSessionThenValid();
  } else if (sequence == "second-instance-beside") {
    secondInstanceBeside();
  } else if (sequence == "instances-one-after-another") {
    instancesOneAfterAnother();
  } else {
    std::fprintf(stderr, "unknown sequence '%s'\n", sequence.c_str());
    return 2;
  }
  const std::vector<std::string> validationMessages = tessaly::test::VulkanXrDevice::validationErrors();
  std::printf("validation errors: %zu\n", validationMessages.size());
  for (const auto& message : validationMessages) std::printf("validation: %s\n", message.c_str());
  std::printf("done\n");
  return 0;
}
