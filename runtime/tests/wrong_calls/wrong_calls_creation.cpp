// Wrong calls of the commands that make Vulkan objects, sessions and swapchains: create
// infos, graphics bindings and swapchain descriptions an application can get
// wrong. Each wrong create is refused before anything is made; a row that
// makes something by mistake destroys it again.

#include <cstdint>
#include <string>
#include <vector>

#include "wrong_calls_client.h"

namespace tessaly::wrong_calls {

namespace {

// Builds three groups of rows, for the Vulkan commands, for sessions and for swapchains, and has
// runGroup run them while the app's own session is alive. Many rows come from a small factory
// lambda, which fills a valid create info, lets the row's change spoil it, makes the call and
// destroys whatever came out. The graphics rows reach locals of the function that lists them
// through pointers, so they must run before it returns. Here, as in those lambdas, the handle
// rather than the result decides whether something is destroyed, so an object handed out beside an
// error code is not leaked.
XrResult createSession(XrInstance instance, const XrSessionCreateInfo& info) {
  XrSession made = XR_NULL_HANDLE;
  const XrResult result = xrCreateSession(instance, &info, &made);
  if (made != XR_NULL_HANDLE) {
    xrDestroySession(made);
  }
  return result;
}

// One of the instance's commands, looked up through the loader.
template <class Pfn>
Pfn command(XrInstance instance, const char* name) {
  // Commands of an extension are fetched by name rather than linked. The cast below is unchecked,
  // so Pfn has to be the function type that belongs to `name`.
  PFN_xrVoidFunction function = nullptr;
  xrGetInstanceProcAddr(instance, name, &function);
  return reinterpret_cast<Pfn>(function);
}

// A session create info for `system` carrying `binding`.
XrSessionCreateInfo sessionInfo(XrSystemId system, const XrGraphicsBindingVulkan2KHR& binding) {
  XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
  // Stores the address, not a copy: `binding` has to outlive the returned info and the call that
  // reads it. A temporary passed here would leave a dangling pointer.
  info.next = &binding;
  info.systemId = system;
  return info;
}

// The Vulkan commands of XR_KHR_vulkan_enable2 that an application calls before
// its session: requirements, the physical device, and the Vulkan instance and
// device made through the runtime. A Vulkan object made by mistake is destroyed again.
void graphicsRows(App& app) {
  const XrInstance instance = app.instance_;
  const XrSystemId system = app.system_;
  // Being constexpr, it can be read inside the lambdas below that capture nothing.
  constexpr XrSystemId kUnknownSystem = 7;
  const auto requirements =
      command<PFN_xrGetVulkanGraphicsRequirements2KHR>(instance, "xrGetVulkanGraphicsRequirements2KHR");
  const auto physicalDevice = command<PFN_xrGetVulkanGraphicsDevice2KHR>(instance, "xrGetVulkanGraphicsDevice2KHR");
  const auto createInstance = command<PFN_xrCreateVulkanInstanceKHR>(instance, "xrCreateVulkanInstanceKHR");
  const auto createDevice = command<PFN_xrCreateVulkanDeviceKHR>(instance, "xrCreateVulkanDeviceKHR");
  const VkInstance vulkan = app.vulkan_.instance;
  const VkPhysicalDevice gpu = app.vulkan_.physicalDevice;

  // The type is a parameter so that a row can spoil either the id or the structure type.
  // requirementsOf(kUnknownSystem) keeps the right type and has a bad id; passing `system` with
  // another type does the reverse.
  auto requirementsOf = [=](XrSystemId id, XrStructureType type = XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR) {
    XrGraphicsRequirementsVulkan2KHR out{type};
    return requirements(instance, id, &out);
  };
  // Works like requirementsOf, with the Vulkan instance passed in as well. The physical device
  // that comes back is dropped, since it is not an object the caller has to destroy.
  auto deviceOf = [=](XrSystemId id, VkInstance vkInstance,
                      XrStructureType type = XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR) {
    XrVulkanGraphicsDeviceGetInfoKHR info{type};
    info.systemId = id;
    info.vulkanInstance = vkInstance;
    VkPhysicalDevice out = VK_NULL_HANDLE;
    return physicalDevice(instance, &info, &out);
  };
  VkApplicationInfo applicationInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  applicationInfo.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo vkInstanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  // The lambdas below copy vkInstanceInfo, but each copy still points at this local
  // applicationInfo. The rows therefore cannot be kept for use after graphicsRows returns.
  vkInstanceInfo.pApplicationInfo = &applicationInfo;
  // Takes a change and returns a call without arguments, ready to be a row's `run`. The info is
  // built afresh when the row runs, so one row's change does not reach the next, and since each
  // row spoils a single field, the answer can be put down to that field.
  auto instanceWith = [=](auto change) {
    return [=] {
      XrVulkanInstanceCreateInfoKHR info{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
      info.systemId = system;
      info.pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
      info.vulkanCreateInfo = &vkInstanceInfo;
      // Applied after the valid values are set, so that the row's change has the last word.
      change(info);
      VkInstance made = VK_NULL_HANDLE;
      // A separate output from the XrResult: the runtime reports Vulkan's own result here. The row
      // does not compare it.
      VkResult vkResult = VK_SUCCESS;
      const XrResult result = createInstance(instance, &info, &made, &vkResult);
      if (made != VK_NULL_HANDLE) {
        // Null allocator callbacks match the create info, which named none.
        vkDestroyInstance(made, nullptr);
      }
      return result;
    };
  };
  const float priority = 1.0f;
  // The queue family index stays 0 from the initialisation. Vulkan wants at least one queue
  // requested, so this one keeps the device info complete for the rows that spoil something else.
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo vkDeviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  vkDeviceInfo.queueCreateInfoCount = 1;
  // The pointers go from the device info to queueInfo and on to `priority`, both locals here, so
  // the captured copies depend on this function still running.
  vkDeviceInfo.pQueueCreateInfos = &queueInfo;
  // The device counterpart of instanceWith. It starts from the physical device the app already
  // uses, so a row that leaves this field alone names a real one.
  auto deviceWith = [=](auto change) {
    return [=] {
      XrVulkanDeviceCreateInfoKHR info{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
      info.systemId = system;
      info.pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
      info.vulkanPhysicalDevice = gpu;
      info.vulkanCreateInfo = &vkDeviceInfo;
      change(info);
      VkDevice made = VK_NULL_HANDLE;
      VkResult vkResult = VK_SUCCESS;
      const XrResult result = createDevice(instance, &info, &made, &vkResult);
      if (made != VK_NULL_HANDLE) {
        // A device made by mistake goes before the next row runs, so it does not stay alive beside
        // the app's own.
        vkDestroyDevice(made, nullptr);
      }
      return result;
    };
  };
  using InstanceInfo = XrVulkanInstanceCreateInfoKHR;
  using DeviceInfo = XrVulkanDeviceCreateInfoKHR;

  // Rows run in the order listed. Among the device rows, a missing physical device is expected to
  // answer as an invalid handle, while a missing function pointer or create info answers as a
  // validation failure.
  runGroup("graphics", {
      {"xrGetVulkanGraphicsRequirements2KHR", "a system id never handed out", XR_ERROR_SYSTEM_INVALID,
       [=] { return requirementsOf(kUnknownSystem); }},
      {"xrGetVulkanGraphicsRequirements2KHR", "requirements of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return requirementsOf(system, XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR); }},
      {"xrGetVulkanGraphicsRequirements2KHR", "null requirements", XR_ERROR_VALIDATION_FAILURE,
       [=] { return requirements(instance, system, nullptr); }},
      {"xrGetVulkanGraphicsDevice2KHR", "a system id never handed out", XR_ERROR_SYSTEM_INVALID,
       [=] { return deviceOf(kUnknownSystem, vulkan); }},
      {"xrGetVulkanGraphicsDevice2KHR", "get info of another type", XR_ERROR_VALIDATION_FAILURE,
       [=] { return deviceOf(system, vulkan, XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR); }},
      {"xrGetVulkanGraphicsDevice2KHR", "null get info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // A real output is passed, so that the missing get info is the one thing wrong.
         VkPhysicalDevice out = VK_NULL_HANDLE;
         return physicalDevice(instance, nullptr, &out);
       }},
      {"xrGetVulkanGraphicsDevice2KHR", "null physical device output", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Written out in full because deviceOf passes an output of its own and cannot leave it
         // null.
         XrVulkanGraphicsDeviceGetInfoKHR info{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
         info.systemId = system;
         info.vulkanInstance = vulkan;
         return physicalDevice(instance, &info, nullptr);
       }},
      {"xrCreateVulkanInstanceKHR", "a system id never handed out", XR_ERROR_SYSTEM_INVALID,
       instanceWith([](InstanceInfo& info) { info.systemId = kUnknownSystem; })},
      {"xrCreateVulkanInstanceKHR", "createFlags 1, a flag no extension defines", XR_ERROR_VALIDATION_FAILURE,
       instanceWith([](InstanceInfo& info) { info.createFlags = 1; })},
      {"xrCreateVulkanInstanceKHR", "no vkGetInstanceProcAddr", XR_ERROR_VALIDATION_FAILURE,
       instanceWith([](InstanceInfo& info) { info.pfnGetInstanceProcAddr = nullptr; })},
      {"xrCreateVulkanInstanceKHR", "no Vulkan create info", XR_ERROR_VALIDATION_FAILURE,
       instanceWith([](InstanceInfo& info) { info.vulkanCreateInfo = nullptr; })},
      {"xrCreateVulkanInstanceKHR", "create info of another type", XR_ERROR_VALIDATION_FAILURE,
       instanceWith([](InstanceInfo& info) { info.type = XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR; })},
      {"xrCreateVulkanDeviceKHR", "a system id never handed out", XR_ERROR_SYSTEM_INVALID,
       deviceWith([](DeviceInfo& info) { info.systemId = kUnknownSystem; })},
      {"xrCreateVulkanDeviceKHR", "createFlags 1, a flag no extension defines", XR_ERROR_VALIDATION_FAILURE,
       deviceWith([](DeviceInfo& info) { info.createFlags = 1; })},
      {"xrCreateVulkanDeviceKHR", "no vkGetInstanceProcAddr", XR_ERROR_VALIDATION_FAILURE,
       deviceWith([](DeviceInfo& info) { info.pfnGetInstanceProcAddr = nullptr; })},
      {"xrCreateVulkanDeviceKHR", "no Vulkan create info", XR_ERROR_VALIDATION_FAILURE,
       deviceWith([](DeviceInfo& info) { info.vulkanCreateInfo = nullptr; })},
      {"xrCreateVulkanDeviceKHR", "no physical device", XR_ERROR_HANDLE_INVALID,
       deviceWith([](DeviceInfo& info) { info.vulkanPhysicalDevice = VK_NULL_HANDLE; })},
      {"xrCreateVulkanDeviceKHR", "create info of another type", XR_ERROR_VALIDATION_FAILURE,
       deviceWith([](DeviceInfo& info) { info.type = XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR; })},
  });
}

}  // namespace

// Runs the graphics, session and swapchain groups in that order. The handles are copied out of the
// app and captured by value, so the app's instance and session must stay alive until the last row
// has run.
void creationRows(App& app) {
  const XrInstance instance = app.instance_;
  const XrSystemId system = app.system_;
  const XrSession session = app.session_;
  const XrGraphicsBindingVulkan2KHR binding = app.vulkan_.binding();
  // For rows that spoil the graphics binding. Each run changes its own copy, which stays in scope
  // until createSession returns, as the pointer kept by sessionInfo requires.
  auto withBinding = [=](auto change) {
    return [=] {
      XrGraphicsBindingVulkan2KHR changed = binding;
      change(changed);
      return createSession(instance, sessionInfo(system, changed));
    };
  };
  // For rows that spoil the session create info and leave the binding valid. The info points at
  // the copy of the binding held in the closure.
  auto withInfo = [=](auto change) {
    return [=] {
      XrSessionCreateInfo info = sessionInfo(system, binding);
      change(info);
      return createSession(instance, info);
    };
  };

  graphicsRows(app);
  // The app's session is alive throughout, so a runtime with a limit of one session has to look at
  // the arguments before that limit. If it looked at the limit first, the rows with a bad argument
  // would get XR_ERROR_LIMIT_REACHED and fail. The last row, with valid arguments, is where that
  // answer is wanted.
  runGroup("sessions", {
      {"xrCreateSession", "a system id the instance never gave", XR_ERROR_SYSTEM_INVALID,
       withInfo([](XrSessionCreateInfo& info) { info.systemId = 7; })},
      {"xrCreateSession", "createFlags 1, a flag no extension defines", XR_ERROR_VALIDATION_FAILURE,
       withInfo([](XrSessionCreateInfo& info) { info.createFlags = 1; })},
      {"xrCreateSession", "create info of another type", XR_ERROR_VALIDATION_FAILURE,
       withInfo([](XrSessionCreateInfo& info) { info.type = XR_TYPE_SESSION_BEGIN_INFO; })},
      {"xrCreateSession", "null session output", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // Calls the runtime directly because createSession passes an output of its own.
         const XrSessionCreateInfo info = sessionInfo(system, binding);
         return xrCreateSession(instance, &info, nullptr);
       }},
      {"xrCreateSession", "an instance handle never made", XR_ERROR_HANDLE_INVALID,
       [=] {
         XrSession made = XR_NULL_HANDLE;
         const XrSessionCreateInfo info = sessionInfo(system, binding);
         // The cast from an integer works where handles are pointer types, as they are in 64-bit
         // builds.
         return xrCreateSession(reinterpret_cast<XrInstance>(kNeverMadeHandle), &info, &made);
       }},
      {"xrCreateSession", "a queue family the device does not have", XR_ERROR_GRAPHICS_DEVICE_INVALID,
       withBinding([](XrGraphicsBindingVulkan2KHR& changed) { changed.queueFamilyIndex = 7; })},
      {"xrCreateSession", "a queue index beyond the one queue the device was made with",
       XR_ERROR_GRAPHICS_DEVICE_INVALID,
       withBinding([](XrGraphicsBindingVulkan2KHR& changed) { changed.queueIndex = 3; })},
      {"xrCreateSession", "a null VkDevice", XR_ERROR_GRAPHICS_DEVICE_INVALID,
       withBinding([](XrGraphicsBindingVulkan2KHR& changed) { changed.device = VK_NULL_HANDLE; })},
      {"xrCreateSession", "a binding of another graphics API chained after it", XR_ERROR_GRAPHICS_DEVICE_INVALID,
       [=] {
         // Sized as a Vulkan binding, so that a reader of the other API's fields stays inside it.
         XrGraphicsBindingVulkan2KHR other{};
         other.type = XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR;
         XrGraphicsBindingVulkan2KHR first = binding;
         // The chain runs from the create info to the valid Vulkan binding and then to the other
         // one. A runtime that stops at the first binding it knows does not notice the second.
         first.next = &other;
         return createSession(instance, sessionInfo(system, first));
       },
       "OpenXR names no result for bindings of two graphics APIs; the one for an unusable binding"},
      {"xrCreateSession", "a second session beside the live one", XR_ERROR_LIMIT_REACHED,
       [=] { return createSession(instance, sessionInfo(system, binding)); },
       "one session at a time"},
  });

  // The usual two calls: capacity 0 asks for the count, the second call fills the array. The count
  // is also used by rows further down.
  std::uint32_t formatCount = 0;
  xrEnumerateSwapchainFormats(session, 0, &formatCount, nullptr);
  std::vector<std::int64_t> formats(formatCount);
  xrEnumerateSwapchainFormats(session, formatCount, &formatCount, formats.data());
  // The row with capacity 1 needs a list that does not fit. With a single format offered, capacity
  // 1 would be enough and the call would rightly succeed.
  expect("at least two swapchain formats offered", formatCount >= 2, std::to_string(formatCount));
  XrSwapchainCreateInfo valid{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  valid.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  // A fixed format rather than the first one offered, because rows below rely on it being a colour
  // format and sRGB. The runtime has to offer it, or rows that spoil another field could be
  // refused for the format instead.
  valid.format = VK_FORMAT_R8G8B8A8_SRGB;
  valid.sampleCount = 1;
  valid.width = 64;
  valid.height = 64;
  valid.faceCount = 1;
  valid.arraySize = 1;
  valid.mipCount = 1;
  // Same pattern as the factories above, on a copy of `valid`. A change that does nothing gives
  // the valid call itself, which the check at the end of this function uses to show that the
  // refused creates left the session usable.
  auto swapchainWith = [=](auto change) {
    return [=] {
      XrSwapchainCreateInfo info = valid;
      change(info);
      XrSwapchain made = XR_NULL_HANDLE;
      const XrResult result = xrCreateSwapchain(session, &info, &made);
      // Destroyed straight away, so that a swapchain made by mistake does not take up memory or
      // count towards a limit in the rows after it.
      if (made != XR_NULL_HANDLE) {
        xrDestroySwapchain(made);
      }
      return result;
    };
  };
  using Info = XrSwapchainCreateInfo;

  // Where a usage row adds a bit with |=, the valid usage stays: colour attachment 0x1 and sampled
  // 0x20 give 0x21, and adding 0x100 gives 0x121, so the unknown bit is the one difference. Rows
  // that assign the usage with = replace it whole.
  runGroup("swapchains", {
      {"xrEnumerateSwapchainFormats", "null count output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrEnumerateSwapchainFormats(session, 0, nullptr, nullptr); }},
      {"xrEnumerateSwapchainFormats", "capacity 1 for every format", XR_ERROR_SIZE_INSUFFICIENT,
       [=] {
         // Room for the full list although the call states capacity 1. A runtime that ignores the
         // capacity and writes all its formats then stays inside the array, and the row fails by
         // its result instead of damaging memory.
         std::vector<std::int64_t> some(formatCount);
         std::uint32_t count = 0;
         return xrEnumerateSwapchainFormats(session, 1, &count, some.data());
       }},
      {"xrEnumerateSwapchainFormats", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [] {
         // Capacity 0 with no array is a legal way to ask for the count, so the session handle is
         // the one thing wrong in this call.
         std::uint32_t count = 0;
         return xrEnumerateSwapchainFormats(reinterpret_cast<XrSession>(kNeverMadeHandle), 0, &count, nullptr);
       }},
      {"xrCreateSwapchain", "a format not offered (R32_UINT)", XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED,
       swapchainWith([](Info& info) { info.format = VK_FORMAT_R32_UINT; })},
      {"xrCreateSwapchain", "format 0, no format", XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED,
       swapchainWith([](Info& info) { info.format = 0; })},
      {"xrCreateSwapchain", "protected content", XR_ERROR_FEATURE_UNSUPPORTED,
       swapchainWith([](Info& info) { info.createFlags = XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT; })},
      {"xrCreateSwapchain", "a create bit no extension defines", XR_ERROR_FEATURE_UNSUPPORTED,
       swapchainWith([](Info& info) { info.createFlags = 0x100; })},
      {"xrCreateSwapchain", "a usage bit no extension defines", XR_ERROR_FEATURE_UNSUPPORTED,
       swapchainWith([](Info& info) { info.usageFlags |= 0x100; })},
      {"xrCreateSwapchain", "unordered access on an sRGB format", XR_ERROR_FEATURE_UNSUPPORTED,
       swapchainWith([](Info& info) { info.usageFlags |= XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT; })},
      {"xrCreateSwapchain", "a depth-stencil attachment of a colour format", XR_ERROR_FEATURE_UNSUPPORTED,
       swapchainWith([](Info& info) { info.usageFlags = XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT; })},
      {"xrCreateSwapchain", "sampleCount 0", XR_ERROR_VALIDATION_FAILURE,
       swapchainWith([](Info& info) { info.sampleCount = 0; }), "a sample count of no image is invalid"},
      {"xrCreateSwapchain", "sampleCount above the system's maximum", XR_ERROR_VALIDATION_FAILURE,
       swapchainWith([](Info& info) { info.sampleCount = 64; }), "beyond what the system states is invalid"},
      {"xrCreateSwapchain", "width 0", XR_ERROR_VALIDATION_FAILURE,
       swapchainWith([](Info& info) { info.width = 0; }), "an empty image is invalid"},
      {"xrCreateSwapchain", "a height above maxSwapchainImageHeight", XR_ERROR_VALIDATION_FAILURE,
       swapchainWith([](Info& info) { info.height = 100000; }), "beyond what the system states is invalid"},
      {"xrCreateSwapchain", "faceCount 2", XR_ERROR_VALIDATION_FAILURE,
       swapchainWith([](Info& info) { info.faceCount = 2; })},
      {"xrCreateSwapchain", "arraySize 0", XR_ERROR_VALIDATION_FAILURE,
       swapchainWith([](Info& info) { info.arraySize = 0; }), "an image of no layer is invalid"},
      {"xrCreateSwapchain", "mipCount 0", XR_ERROR_VALIDATION_FAILURE,
       swapchainWith([](Info& info) { info.mipCount = 0; }), "an image of no level is invalid"},
      {"xrCreateSwapchain", "create info of another type", XR_ERROR_VALIDATION_FAILURE,
       swapchainWith([](Info& info) { info.type = XR_TYPE_SESSION_CREATE_INFO; })},
      {"xrCreateSwapchain", "a colour attachment of a depth format", XR_ERROR_FEATURE_UNSUPPORTED,
       swapchainWith([](Info& info) {
         // Two fields change because the error lies in the pair: a depth format together with
         // colour usage. The assignment also drops the sampled bit, so colour attachment is the
         // single usage asked for.
         info.format = VK_FORMAT_D32_SFLOAT;
         info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
       })},
      {"xrCreateSwapchain", "null create info", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // A real output is given, so that the refusal can come only from the missing create info.
         XrSwapchain made = XR_NULL_HANDLE;
         return xrCreateSwapchain(session, nullptr, &made);
       }},
      {"xrEnumerateSwapchainFormats", "a capacity with no array", XR_ERROR_VALIDATION_FAILURE,
       [=] {
         // The capacity is the true count, so size cannot be the reason for a refusal. A null
         // array is legal with capacity 0 but not with a capacity above it.
         std::uint32_t count = 0;
         return xrEnumerateSwapchainFormats(session, formatCount, &count, nullptr);
       }},
      {"xrCreateSwapchain", "null swapchain output", XR_ERROR_VALIDATION_FAILURE,
       [=] { return xrCreateSwapchain(session, &valid, nullptr); }},
      {"xrCreateSwapchain", "a session handle never made", XR_ERROR_HANDLE_INVALID,
       [=] {
         // The create info is the valid one, which leaves the session handle as the one reason to
         // refuse.
         XrSwapchain made = XR_NULL_HANDLE;
         return xrCreateSwapchain(reinterpret_cast<XrSession>(kNeverMadeHandle), &valid, &made);
       }},
  });
  // After the wrong ones, the right one is made.
  expect("a valid swapchain after the wrong creates", swapchainWith([](Info&) {})() == XR_SUCCESS);
}

}  // namespace tessaly::wrong_calls
