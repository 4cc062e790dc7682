/*
 * Answers the OpenXR calls of applications that render with Vulkan, from choosing the GPU to
 * acquiring swapchain images. Calls build on each other through VulkanDeviceRecords: a physical
 * device handed out is noted there, device creation accepts only such a device, and session
 * creation compares the binding with the device's record. A session also needs the graphics
 * requirements to have been asked for first. Session creation builds a VulkanBundle and the
 * process's one compositor, which the swapchain calls then use. Session and swapchain calls for
 * another graphics API go on to the previous layer.
 */
#include "rendering/sim_api_layer_rendering_vulkan.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <openxr/tessaly_openxr.h>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "input_simulation/sim_input_source_manager.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_device_records.h"
#include "rendering/sim_vulkan_loader.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_api_stack.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_process_end.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"
#include "sim_xr_checks.h"
#include "sim_xr_two_call.h"

namespace tessaly {

namespace {

// Goes into the warning xrGetVulkanGraphicsDeviceKHR logs when reportVulkanInstance returns true;
// nothing else uses it.
constexpr const char* kQuirkLink =
    "https://registry.khronos.org/OpenXR/specs/1.1/html/xrspec.html#XR_KHR_vulkan_enable2";

// The instance record after the handle checks; XR_ERROR_HANDLE_INVALID when it vanished meanwhile.
XrResult instanceRecord(XrInstance instance, std::shared_ptr<XrInstanceData>& record) {
  // Code after a SIM_CHECK relies on the check having passed. The handle can still disappear
  // between this check and the lookup, so the pointer is tested as well; once obtained, the shared
  // pointer keeps the record alive for the rest of the call.
  SIM_CHECK(checks::handle(instance, "instance"));
  record = ObjectRegistry::getInstance()->getPtr(instance);
  return record ? XR_SUCCESS : XR_ERROR_HANDLE_INVALID;
}

// Needs a non-null record, so callers run it after instanceRecord. A system id the instance does
// not know ends in XR_ERROR_SYSTEM_INVALID.
XrResult systemCheck(const std::shared_ptr<XrInstanceData>& record, XrSystemId systemId) {
  return record->getXrSystem(systemId) ? XR_SUCCESS : XR_ERROR_SYSTEM_INVALID;
}

// The names of a list, one space between them, with the terminating NUL.
std::vector<char> joinedNames(const std::vector<const char*>& names) {
  // The names "A" and "B" give "A B" and a NUL, four characters. An empty list still gives one
  // character, the NUL, so the answer is a valid C string in that case too.
  std::string joined;
  for (const char* name : names) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += name;
  }
  // The extra 1 takes in the terminator that c_str() guarantees after the last character; size()
  // does not count it.
  return std::vector<char>(joined.c_str(), joined.c_str() + joined.size() + 1);
}

// The application's list followed by each runtime name it does not hold yet.
std::vector<const char*> mergedExtensions(std::uint32_t count, const char* const* names,
                                          const std::vector<const char*>& runtimeNames) {
  // A null list counts as empty whatever count says. Just the pointers are copied, so the strings
  // of both lists must outlive the result.
  std::vector<const char*> merged(names, names + (names != nullptr ? count : 0));
  for (const char* name : runtimeNames) {
    bool present = false;
    // The search runs over the merged list, not just the application's part, so a name repeated in
    // the runtime list is added once. Application {A, B} with runtime {B, C} gives {A, B, C}: the
    // application's order stays and additions follow it. Repeats within the application's own list
    // are kept.
    for (const char* existing : merged) {
      if (std::strcmp(existing, name) == 0) {
        present = true;
        break;
      }
    }
    if (!present) {
      merged.push_back(name);
    }
  }
  return merged;
}

void logExtensions(const std::vector<const char*>& names) {
  for (const char* name : names) {
    SIM_LOG(Info, "  %s", name);
  }
}

// Loads the Vulkan functions, lists the devices of vkInstance and lets findVulkanDevice choose
// one. viaEnumerate selects who makes the list: enumerateVulkanDevices, whose error is passed on
// unchanged, or the direct Vulkan calls below. The output is written on success alone, so callers
// must not read it after a failure.
XrResult physicalDeviceOf(VkInstance vkInstance, VkPhysicalDevice* physicalDevice, bool viaEnumerate) {
  if (!initializeVolk(nullptr)) {
    SIM_LOG(Error, "Unexpected Failure: initializeVolk()");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // vkEnumeratePhysicalDevices is a function pointer that volk fills in, so the loader and then
  // the instance must be initialized before the calls below.
  if (!initializeVolkInstance(vkInstance)) {
    SIM_LOG(Error, "Unexpected Failure: initializeVolkInstance(vkInstance)");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  std::vector<VkPhysicalDevice> devices;
  if (viaEnumerate) {
    const XrResult result = enumerateVulkanDevices(vkInstance, devices);
    if (XR_FAILED(result)) {
      SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(result)");
      return result;
    }
  } else {
    // Starting from 0 means that a first call that writes nothing ends in the empty-list error
    // below. The resize after the second call trims the list to the number of devices really
    // written, should it be smaller than the first answer.
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(vkInstance, &count, nullptr);
    devices.resize(count);
    if (count != 0) {
      vkEnumeratePhysicalDevices(vkInstance, &count, devices.data());
      devices.resize(count);
    }
    if (devices.empty()) {
      SIM_LOG(Error, "vkEnumeratePhysicalDevices returns no device");
      return XR_ERROR_RUNTIME_FAILURE;
    }
  }
  const VkPhysicalDevice chosen = findVulkanDevice(devices);
  if (chosen == VK_NULL_HANDLE) {
    SIM_LOG(Error, "Failed to find a suitable GPU");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  *physicalDevice = chosen;
  return XR_SUCCESS;
}

// The record of a session or swapchain and whether it renders with Vulkan;
// the checks log as usual.
template <class Handle, class Record>
XrResult vulkanRecord(Handle handle, const char* name, std::shared_ptr<Record>& record, bool& isVulkan) {
  // On failure isVulkan keeps the caller's value and record may be null, so callers leave on error
  // before they look at either. Handle may be a session or a swapchain, since both records offer
  // getApplicationApi().
  SIM_CHECK(checks::handle(handle, name));
  record = ObjectRegistry::getInstance()->getPtr(handle);
  if (!record) {
    return XR_ERROR_HANDLE_INVALID;
  }
  isVulkan = record->getApplicationApi() == GraphicsApi::Vulkan;
  return XR_SUCCESS;
}

}  // namespace

// The first eight entries belong to the two Vulkan extensions. The rest are core functions that
// other graphics APIs use too, which is why their implementations test for Vulkan and otherwise
// call the previous layer. Waiting for and releasing a swapchain image are not registered here: in
// this layer just the acquire has a Vulkan step.
XrApiLayerRenderingVulkan::XrApiLayerRenderingVulkan(XrApiStack* stack)
    : XrApiLayerBase(stack, XrApiLayerType::RenderingVulkan) {
  registerXrApiFunction("xrGetVulkanInstanceExtensionsKHR", &impl_xrGetVulkanInstanceExtensionsKHR, 2);
  registerXrApiFunction("xrGetVulkanDeviceExtensionsKHR", &impl_xrGetVulkanDeviceExtensionsKHR, 2);
  registerXrApiFunction("xrGetVulkanGraphicsDeviceKHR", &impl_xrGetVulkanGraphicsDeviceKHR, 2);
  registerXrApiFunction("xrGetVulkanGraphicsRequirementsKHR", &impl_xrGetVulkanGraphicsRequirementsKHR, 2);
  registerXrApiFunction("xrCreateVulkanInstanceKHR", &impl_xrCreateVulkanInstanceKHR, 2);
  registerXrApiFunction("xrCreateVulkanDeviceKHR", &impl_xrCreateVulkanDeviceKHR, 2);
  registerXrApiFunction("xrGetVulkanGraphicsDevice2KHR", &impl_xrGetVulkanGraphicsDevice2KHR, 2);
  registerXrApiFunction("xrGetVulkanGraphicsRequirements2KHR", &impl_xrGetVulkanGraphicsRequirements2KHR, 2);
  registerXrApiFunction("xrCreateSession", &impl_xrCreateSession, 0);
  registerXrApiFunction("xrEnumerateSwapchainFormats", &impl_xrEnumerateSwapchainFormats, 0);
  registerXrApiFunction("xrCreateSwapchain", &impl_xrCreateSwapchain, 0);
  registerXrApiFunction("xrDestroySwapchain", &impl_xrDestroySwapchain, 0);
  registerXrApiFunction("xrEnumerateSwapchainImages", &impl_xrEnumerateSwapchainImages, 0);
  registerXrApiFunction("xrAcquireSwapchainImage", &impl_xrAcquireSwapchainImage, 0);
}

// Both Vulkan extensions are offered, so an application may create its Vulkan instance and device
// itself (XR_KHR_vulkan_enable) or have the runtime create them (XR_KHR_vulkan_enable2). The later
// calls must cope with devices from either road.
std::unordered_map<std::string, std::uint32_t> XrApiLayerRenderingVulkan::getSupportedExtensions() {
  return {
      {"XR_KHR_vulkan_enable", 8},
      {"XR_KHR_vulkan_enable2", 2},
      {"XR_KHR_composition_layer_depth", 6},
      {"XR_QV_composition_layer_image_layout", 1},
      {"XR_KHR_composition_layer_cylinder", 4},
  };
}

// Names the two extensions whose functions this layer implements; the composition layer extensions
// it also supports are left out.
std::vector<std::string> XrApiLayerRenderingVulkan::getRequiredExtensions() const {
  return {"XR_KHR_vulkan_enable", "XR_KHR_vulkan_enable2"};
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrGetVulkanInstanceExtensionsKHR(
    XrInstance instance, XrSystemId systemId, uint32_t bufferCapacityInput, uint32_t* bufferCountOutput,
    char* buffer) {
  std::shared_ptr<XrInstanceData> record;
  SIM_CHECK(instanceRecord(instance, record));
  SIM_CHECK(systemCheck(record, systemId));
  // Built at the first call that gets past the checks and then reused, as the list depends on
  // neither the instance nor the system. The count reported includes the terminating NUL, because
  // that is part of the vector.
  static const std::vector<char> answer = joinedNames(getInstanceExtensionsVec());
  return twoCallCopy(answer, bufferCapacityInput, bufferCountOutput, buffer);
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrGetVulkanDeviceExtensionsKHR(XrInstance instance,
                                                                                   XrSystemId systemId,
                                                                                   uint32_t bufferCapacityInput,
                                                                                   uint32_t* bufferCountOutput,
                                                                                   char* buffer) {
  std::shared_ptr<XrInstanceData> record;
  SIM_CHECK(instanceRecord(instance, record));
  SIM_CHECK(systemCheck(record, systemId));
  // The same scheme as for the instance extensions, with a static of its own. systemId is checked
  // but does not change the answer.
  static const std::vector<char> answer = joinedNames(getDeviceExtensionsVec());
  return twoCallCopy(answer, bufferCapacityInput, bufferCountOutput, buffer);
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrGetVulkanGraphicsRequirementsKHR(
    XrInstance instance, XrSystemId systemId, XrGraphicsRequirementsVulkanKHR* graphicsRequirements) {
  std::shared_ptr<XrInstanceData> record;
  SIM_CHECK(instanceRecord(instance, record));
  SIM_CHECK(checks::typed(graphicsRequirements, XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR, "graphicsRequirements"));
  SIM_CHECK(systemCheck(record, systemId));
  // 0x3FF is 1023, so the range runs from 1.0.0 to 1.1023.1023. Vulkan packs its minor version
  // into ten bits, whose largest value is also 1023, so no minor version of Vulkan 1 falls
  // outside.
  graphicsRequirements->minApiVersionSupported = XR_MAKE_VERSION(1, 0, 0);
  graphicsRequirements->maxApiVersionSupported = XR_MAKE_VERSION(1, 0x3FF, 0x3FF);
  // xrCreateSession refuses a Vulkan binding until this note exists for the same instance and
  // system. It is set after the checks, so a failed call does not count as having asked.
  record->setHasGetraphicsRequirementsCalled(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR, systemId);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrGetVulkanGraphicsRequirements2KHR(
    XrInstance instance, XrSystemId systemId, XrGraphicsRequirementsVulkanKHR* graphicsRequirements) {
  // Both extensions use the same structure type, so one implementation serves both, and a call to
  // either one satisfies the check in xrCreateSession.
  return impl_xrGetVulkanGraphicsRequirementsKHR(instance, systemId, graphicsRequirements);
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrGetVulkanGraphicsDeviceKHR(XrInstance instance,
                                                                                 XrSystemId systemId,
                                                                                 VkInstance vkInstance,
                                                                                 VkPhysicalDevice* vkPhysicalDevice) {
  std::shared_ptr<XrInstanceData> record;
  SIM_CHECK(instanceRecord(instance, record));
  SIM_CHECK(systemCheck(record, systemId));
  // The Vulkan loader ends the process on a null instance: it never reaches Vulkan.
  SIM_CHECK(checks::notNull(vkInstance, "vkInstance"));
  // physicalDeviceOf writes through this pointer without testing it, so it must be checked before
  // that call.
  SIM_CHECK(checks::notNull(vkPhysicalDevice, "vkPhysicalDevice"));
  // An application of XR_KHR_vulkan_enable makes its Vulkan instance
  // itself; the first one it reports is the one devices are made through.
  if (VulkanDeviceRecords::instance().reportVulkanInstance(record, vkInstance)) {
    // Just a warning: the call goes on with the instance it was given.
    SIM_LOG(Warning, "OPENXR SPECIFICATION QUIRK: Application doesn't follow %s.", kQuirkLink);
  }
  // false takes the direct Vulkan enumeration, while the XR_KHR_vulkan_enable2 variant passes true
  // and goes through enumerateVulkanDevices.
  const XrResult result = physicalDeviceOf(vkInstance, vkPhysicalDevice, false);
  if (XR_SUCCEEDED(result)) {
    // The note ties the physical device to the Vulkan instance it came from, and
    // xrCreateVulkanDeviceKHR looks it up again. It waits for success because the output is not
    // written before that.
    VulkanDeviceRecords::instance().handOutPhysicalDevice(record, vkInstance, *vkPhysicalDevice);
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrGetVulkanGraphicsDevice2KHR(
    XrInstance instance, const XrVulkanGraphicsDeviceGetInfoKHR* getInfo, VkPhysicalDevice* vulkanPhysicalDevice) {
  std::shared_ptr<XrInstanceData> record;
  SIM_CHECK(instanceRecord(instance, record));
  SIM_CHECK(checks::typed(getInfo, XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR, "getInfo"));
  // getInfo must have passed the type check first, since its systemId is read here.
  SIM_CHECK(systemCheck(record, getInfo->systemId));
  // The Vulkan loader ends the process on a null instance: it never reaches Vulkan.
  SIM_CHECK(checks::notNull(getInfo->vulkanInstance, "getInfo->vulkanInstance"));
  SIM_CHECK(checks::notNull(vulkanPhysicalDevice, "vulkanPhysicalDevice"));
  const XrResult result = physicalDeviceOf(getInfo->vulkanInstance, vulkanPhysicalDevice, true);
  if (XR_SUCCEEDED(result)) {
    // Without this note xrCreateVulkanDeviceKHR answers XR_ERROR_HANDLE_INVALID for the very
    // device returned here.
    VulkanDeviceRecords::instance().handOutPhysicalDevice(record, getInfo->vulkanInstance, *vulkanPhysicalDevice);
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrCreateVulkanInstanceKHR(
    XrInstance instance, const XrVulkanInstanceCreateInfoKHR* createInfo, VkInstance* vulkanInstance,
    VkResult* vulkanResult) {
  std::shared_ptr<XrInstanceData> record;
  SIM_CHECK(instanceRecord(instance, record));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR, "createInfo"));
  SIM_CHECK(systemCheck(record, createInfo->systemId));
  // No create flag is accepted, so a non-zero value is refused before Vulkan is touched.
  if (createInfo->createFlags != 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Vulkan is reached through the application's vkGetInstanceProcAddr, which it must give.
  SIM_CHECK(checks::notNull(reinterpret_cast<const void*>(createInfo->pfnGetInstanceProcAddr),
                            "createInfo->pfnGetInstanceProcAddr"));
  SIM_CHECK(checks::notNull(createInfo->vulkanCreateInfo, "createInfo->vulkanCreateInfo"));
  SIM_CHECK(checks::notNull(vulkanInstance, "vulkanInstance"));
  SIM_CHECK(checks::notNull(vulkanResult, "vulkanResult"));
  // The vkCreateInstance used below comes from volk, so volk is first set up with the
  // application's own entry point.
  if (!initializeVolk(createInfo->pfnGetInstanceProcAddr)) {
    SIM_LOG(Error, "Unexpected Failure: initializeVolk(createInfo->pfnGetInstanceProcAddr)");
    return XR_ERROR_RUNTIME_FAILURE;
  }

  // The application's create info with the runtime's instance extensions
  // added; the application's own chain goes with it.
  VkInstanceCreateInfo copy = *createInfo->vulkanCreateInfo;
  // The vector must live as long as copy is in use, since copy holds a pointer into it. It is not
  // const because the second try removes a name from it.
  std::vector<const char*> extensions =
      mergedExtensions(copy.enabledExtensionCount, copy.ppEnabledExtensionNames, getInstanceExtensionsVec());
  copy.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  copy.ppEnabledExtensionNames = extensions.data();
  SIM_LOG(Info, "vkCreateInstance() with the following extensions:");
  logExtensions(extensions);
  *vulkanResult = vkCreateInstance(&copy, createInfo->vulkanAllocator, vulkanInstance);

  if (*vulkanResult != VK_SUCCESS) {
    // Second try: no portability enumeration and none of the application's layers.
    SIM_LOG(Error, "Met Expectation: *vulkanResult != VK_SUCCESS");
    // Saved for the log line below, because the second try overwrites *vulkanResult.
    const VkResult first = *vulkanResult;
    // remove_if moves the kept names to the front and erase cuts off the rest. With {A,
    // VK_KHR_portability_enumeration, B} the list becomes {A, B}, so the count in copy must drop
    // from 3 to 2 and is set again along with the pointer.
    extensions.erase(std::remove_if(extensions.begin(), extensions.end(),
                                    [](const char* name) {
                                      return std::strcmp(name, "VK_KHR_portability_enumeration") == 0;
                                    }),
                     extensions.end());
    copy.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    copy.ppEnabledExtensionNames = extensions.data();
    // Count and pointer are cleared together, so that Vulkan sees an empty layer list.
    copy.enabledLayerCount = 0;
    copy.ppEnabledLayerNames = nullptr;
    SIM_LOG(Info,
            "vkCreateInstance failed with %d. Now, starting 2nd try, vkCreateInstance() with the following extensions:",
            static_cast<int>(first));
    logExtensions(extensions);
    *vulkanResult = vkCreateInstance(&copy, createInfo->vulkanAllocator, vulkanInstance);
  }
  // Reached after either try, so an instance is recorded no matter which of the two made it.
  if (*vulkanResult == VK_SUCCESS) {
    VulkanDeviceRecords::instance().addVulkanInstance(record, *vulkanInstance);
  }
  // The OpenXR result just says that the runtime failed; the Vulkan code of the last try reaches
  // the application through vulkanResult.
  if (*vulkanResult != VK_SUCCESS) {
    SIM_LOG(Error, "XrApiLayerRenderingVulkan::impl_xrCreateVulkanInstanceKHR():  vkCreateInstance failed %d",
            static_cast<int>(*vulkanResult));
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // Loads the instance's functions, among them the device enumeration that
  // xrGetVulkanGraphicsDevice2KHR and checkBinding call.
  if (!initializeVolkInstance(*vulkanInstance)) {
    SIM_LOG(Error, "Unexpected Failure: initializeVolkInstance(*vulkanInstance)");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrCreateVulkanDeviceKHR(
    XrInstance instance, const XrVulkanDeviceCreateInfoKHR* createInfo, VkDevice* vulkanDevice,
    VkResult* vulkanResult) {
  std::shared_ptr<XrInstanceData> record;
  SIM_CHECK(instanceRecord(instance, record));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR, "createInfo"));
  SIM_CHECK(systemCheck(record, createInfo->systemId));
  // The entry point is required because vkCreateDevice is looked up through it below.
  if (createInfo->createFlags != 0 || createInfo->pfnGetInstanceProcAddr == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  SIM_CHECK(checks::notNull(createInfo->vulkanCreateInfo, "createInfo->vulkanCreateInfo"));
  // The device is made on a physical device the runtime handed out for one
  // of this instance's Vulkan instances, no other: Vulkan itself does not
  // check the handle.
  VulkanDeviceRecords& records = VulkanDeviceRecords::instance();
  // The answer has two levels. No value means this instance was never handed the physical device,
  // which is an invalid handle. A value whose recorded is false means the device is known but its
  // Vulkan instance is not, which ends in a runtime failure further down.
  const std::optional<VulkanDeviceRecords::HandedOut> handedOut =
      records.handedOutFor(instance, createInfo->vulkanPhysicalDevice);
  if (!handedOut) {
    SIM_LOG(Error, "createInfo->vulkanPhysicalDevice %p is not a physical device xrGetVulkanGraphicsDevice2KHR returned",
            static_cast<void*>(createInfo->vulkanPhysicalDevice));
    return XR_ERROR_HANDLE_INVALID;
  }
  SIM_CHECK(checks::notNull(vulkanDevice, "vulkanDevice"));
  SIM_CHECK(checks::notNull(vulkanResult, "vulkanResult"));

  // A shallow copy: the queue list, the features and the chain stay the application's own, and
  // just the extension list is replaced. That is why the device's record below can be made from
  // the application's original create info.
  VkDeviceCreateInfo copy = *createInfo->vulkanCreateInfo;
  const std::vector<const char*> extensions =
      mergedExtensions(copy.enabledExtensionCount, copy.ppEnabledExtensionNames, getDeviceExtensionsVec());
  copy.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  copy.ppEnabledExtensionNames = extensions.data();

  // The device is made through the Vulkan instance its physical device
  // belongs to: another one the application made may be gone.
  if (!handedOut->recorded) {
    SIM_LOG(Error, "XrApiLayerRenderingVulkan::impl_xrCreateVulkanDeviceKHR():  vkInstance not found.");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const VkInstance vkInstance = handedOut->instance;
  // Looked up for the instance that owns the physical device, so the call does not depend on which
  // instance's functions volk has loaded.
  auto createDevice =
      reinterpret_cast<PFN_vkCreateDevice>(createInfo->pfnGetInstanceProcAddr(vkInstance, "vkCreateDevice"));
  if (createDevice == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  *vulkanResult = createDevice(createInfo->vulkanPhysicalDevice, &copy, createInfo->vulkanAllocator, vulkanDevice);
  // The Vulkan code stays in *vulkanResult for the application. Nothing is recorded for a device
  // that was not made.
  if (*vulkanResult != VK_SUCCESS) {
    SIM_LOG(Error, "XrApiLayerRenderingVulkan::impl_xrCreateVulkanDeviceKHR():  vkCreateDevice failed %d",
            static_cast<int>(*vulkanResult));
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // The queues a session on this device may name, and its features.
  records.add(record, *vulkanDevice,
              VulkanDeviceRecords::fromCreateInfo(vkInstance, createInfo->vulkanPhysicalDevice,
                                                  *createInfo->vulkanCreateInfo));
  if (!initializeVolkDevice(*vulkanDevice)) {
    SIM_LOG(Error, "Unexpected Failure: initializeVolkDevice(*vulkanDevice)");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  return XR_SUCCESS;
}

// Checks the binding in one of two ways. A device with a matching record is held to the queues it
// was really made with. For another device just the queue families of its physical device are
// known, which is an upper limit and not proof that the queue was created. The caller tests
// binding.device for null itself.
XrResult XrApiLayerRenderingVulkan::checkBinding(XrInstance instance, const XrGraphicsBindingVulkanKHR& binding) {
  if (binding.instance == VK_NULL_HANDLE || binding.physicalDevice == VK_NULL_HANDLE) {
    SIM_LOG(Error, "xrCreateSession: the Vulkan binding names no %s",
            binding.instance == VK_NULL_HANDLE ? "instance" : "physical device");
    return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  }
  if (const auto created =
          VulkanDeviceRecords::instance().find(instance, binding.device, binding.instance, binding.physicalDevice)) {
    // A device made with one queue of family 0 accepts family 0 with queue 0. Queue 1 is refused
    // because 1 >= 1, and family 1 because the map has no entry for it.
    const auto family = created->queueCounts.find(binding.queueFamilyIndex);
    if (family == created->queueCounts.end() || binding.queueIndex >= family->second) {
      SIM_LOG(Error,
              "xrCreateSession: the Vulkan binding's queue %u of family %u is not among the queues its device was "
              "made with",
              binding.queueIndex, binding.queueFamilyIndex);
      return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    }
    return XR_SUCCESS;
  }
  // A device the runtime did not see made (or whose record names another
  // physical device or Vulkan instance, so is of a device gone): it is made
  // on a physical device of the binding's instance, whose families bound
  // what it can have. Without a loaded Vulkan instance nothing can be asked;
  // the device's set-up refuses the session then.
  if (volkGetLoadedInstance() == VK_NULL_HANDLE || vkGetPhysicalDeviceQueueFamilyProperties == nullptr ||
      vkEnumeratePhysicalDevices == nullptr) {
    return XR_SUCCESS;
  }
  // With no device reported the list is empty, the search below finds nothing and the binding is
  // refused.
  std::uint32_t physicalCount = 0;
  vkEnumeratePhysicalDevices(binding.instance, &physicalCount, nullptr);
  std::vector<VkPhysicalDevice> physicalDevices(physicalCount);
  vkEnumeratePhysicalDevices(binding.instance, &physicalCount, physicalDevices.data());
  physicalDevices.resize(physicalCount);
  // This must come before the queue family query: Vulkan does not check handles, so a physical
  // device foreign to the instance must not be passed to it.
  if (std::find(physicalDevices.begin(), physicalDevices.end(), binding.physicalDevice) == physicalDevices.end()) {
    SIM_LOG(Error, "xrCreateSession: the Vulkan binding's physical device %p is not a physical device of its instance %p",
            static_cast<void*>(binding.physicalDevice), static_cast<void*>(binding.instance));
    return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  }
  std::uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(binding.physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(binding.physicalDevice, &familyCount, families.data());
  // The family index is tested first, which keeps the vector access within bounds. With two
  // families of 16 and 1 queues, family 1 queue 0 passes, family 1 queue 1 is refused, and family
  // 2 is refused without reading the vector.
  if (binding.queueFamilyIndex >= familyCount || binding.queueIndex >= families[binding.queueFamilyIndex].queueCount) {
    SIM_LOG(Error,
            "xrCreateSession: the Vulkan binding's queue %u of family %u is not a queue of its physical device (%u "
            "families)",
            binding.queueIndex, binding.queueFamilyIndex, familyCount);
    return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  }
  return XR_SUCCESS;
}

// The order of steps matters: refusals that need no undoing come first, then the compositor claim,
// the session handle, the Vulkan bundle and the compositor. Each failure after the claim undoes
// what was done up to there, and the application gets its handle in the last step.
XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrCreateSession(XrInstance instance,
                                                                    const XrSessionCreateInfo* createInfo,
                                                                    XrSession* session) {
  std::shared_ptr<XrInstanceData> record;
  SIM_CHECK(instanceRecord(instance, record));
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_SESSION_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(session, "session"));

  // The walk can start at createInfo itself, since it begins with type and next like the
  // structures chained to it. It stops at the first Vulkan binding; whether the chain holds a
  // further one is tested below.
  const XrGraphicsBindingVulkanKHR* binding = nullptr;
  for (auto* structure = reinterpret_cast<const XrBaseInStructure*>(createInfo); structure != nullptr;
       structure = structure->next) {
    if (structure->type == XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR) {
      binding = reinterpret_cast<const XrGraphicsBindingVulkanKHR*>(structure);
      break;
    }
  }
  // Nothing has been claimed or created yet, so the call can be passed on without clean-up.
  if (binding == nullptr) {
    return callPrevLayer<PFN_xrCreateSession>(XrApiLayerType::RenderingVulkan, "xrCreateSession", instance,
                                              createInfo, session);
  }
  // A system the instance never gave comes before any other answer about it;
  // no session create flag is defined.
  SIM_CHECK(systemCheck(record, createInfo->systemId));
  if (createInfo->createFlags != 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The note is kept per structure type and system, so asking for another system's requirements is
  // not enough.
  if (!record->hasGetGraphicsRequirementsCalled(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR, createInfo->systemId)) {
    return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
  }
  // A true result means the chain is refused. The null device is caught here because checkBinding
  // does not test for it.
  if (validateChainContainsOneBinding(reinterpret_cast<const XrBaseInStructure*>(createInfo),
                                      XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR) ||
      binding->device == VK_NULL_HANDLE) {
    return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  }
  // The queue is fetched and a command pool made for it below: the binding
  // must name a queue the device has.
  SIM_CHECK(checkBinding(instance, *binding));
  // Needed even if xrCreateVulkanDeviceKHR did this before: an application using
  // XR_KHR_vulkan_enable makes its device itself, and then this is the first time the runtime
  // loads functions for it.
  if (!initializeVolkDevice(binding->device)) {
    SIM_LOG(Error, "Unexpected Failure: initializeVolkDevice(graphicsBindingVulkan->device)");
    return XR_ERROR_RUNTIME_FAILURE;
  }

  // One session at a time: its compositor is the process's one compositor,
  // which a second session would replace under the first one's frames.
  auto* compositors = CompositorService::instance();
  // From here to the end of the function, each early return must release the claim. One left
  // behind would make later xrCreateSession calls fail with XR_ERROR_LIMIT_REACHED although no
  // session exists.
  if (!compositors->claimCompositor()) {
    SIM_LOG(Warning, "A session already exists: the runtime runs one session at a time (XR_ERROR_LIMIT_REACHED)");
    return XR_ERROR_LIMIT_REACHED;
  }
  // A local handle, so that *session stays untouched if a later step fails.
  XrSession handle = XR_NULL_HANDLE;
  const XrResult result =
      XrHandleImpl<XrSession_T*, XrSessionData>::createHandle(handle, record, createInfo, GraphicsApi::Vulkan);
  if (XR_FAILED(result)) {
    SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(result)");
    compositors->releaseCompositorClaim();
    return result;
  }
  auto vkBundle = VulkanBundle::create(binding->instance, binding->physicalDevice, binding->device,
                                       binding->queueFamilyIndex, binding->queueIndex);
  if (vkBundle == nullptr || vkBundle->rhi == nullptr) {
    SIM_LOG(Error, "Met Expectation: vkBundle == nullptr");
    // A session without its device is of no use: its handle is not left behind.
    XrHandleImpl<XrSession_T*, XrSessionData>::destroyHandle(handle);
    compositors->releaseCompositorClaim();
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // The device's record, when the binding names it as made; a record the
  // binding contradicts is of a device gone.
  VulkanDeviceRecords& devices = VulkanDeviceRecords::instance();
  // The record is the source of this feature flag. For a device without a matching record the
  // bundle keeps the value VulkanBundle::create gave it.
  if (const auto created = devices.find(instance, binding->device, binding->instance, binding->physicalDevice)) {
    vkBundle->storageImageMultisample = created->storageImageMultisample;
  }
  devices.sessionMade(instance, binding->device, binding->instance, binding->physicalDevice);
  vkBundle->dumpInfo();
  auto sessionData = ObjectRegistry::getInstance()->getPtr(handle);
  // The swapchain calls fetch the bundle back from the session with getCompositorBundle and fail
  // without it, so it is attached before the handle goes to the application.
  sessionData->setGfxBundles(vkBundle, nullptr);

  // The compositor is given the same bundle as the session, so both work with one device and
  // queue. It gets its session before it is published through setCompositor, where other code can
  // find it.
  auto compositor = std::make_shared<CompositorVulkan>(vkBundle);
  compositor->setSession(sessionData);
  compositors->setCompositor(compositor);
  // This layer answers Vulkan sessions itself, so the input layer never sees
  // them created: each hand's saved input source is applied here.
  InputSourceService::instance()->initInteractionProfile(sessionData);
  *session = handle;
  return result;
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrEnumerateSwapchainFormats(XrSession session,
                                                                                uint32_t formatCapacityInput,
                                                                                uint32_t* formatCountOutput,
                                                                                int64_t* formats) {
  std::shared_ptr<XrSessionData> record;
  bool isVulkan = false;
  SIM_CHECK(vulkanRecord(session, "session", record, isVulkan));
  if (!isVulkan) {
    return callPrevLayer<PFN_xrEnumerateSwapchainFormats>(XrApiLayerType::RenderingVulkan,
                                                          "xrEnumerateSwapchainFormats", session, formatCapacityInput,
                                                          formatCountOutput, formats);
  }
  const std::vector<VkFormat> supported = VulkanSwapchain::getSupportedSwapchainFormats();
  // The count pointer is required even when the application just asks for the size.
  if (formatCountOutput == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  *formatCountOutput = static_cast<uint32_t>(supported.size());
  // With five formats, capacity 0 returns success and a count of 5, capacity 3 returns
  // XR_ERROR_SIZE_INSUFFICIENT with the count still set to 5, and capacity 5 or more fills the
  // array. formats may be null in the first two cases, as it is tested after them.
  if (formatCapacityInput == 0) {
    return XR_SUCCESS;
  }
  if (formatCapacityInput < supported.size()) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (formats == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  for (std::size_t i = 0; i < supported.size(); ++i) {
    formats[i] = static_cast<int64_t>(supported[i]);
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrCreateSwapchain(XrSession session,
                                                                      const XrSwapchainCreateInfo* createInfo,
                                                                      XrSwapchain* swapchain) {
  std::shared_ptr<XrSessionData> record;
  bool isVulkan = false;
  SIM_CHECK(vulkanRecord(session, "session", record, isVulkan));
  // These checks stand before the test for Vulkan, so the previous layer also receives arguments
  // that have passed them.
  SIM_CHECK(checks::typed(createInfo, XR_TYPE_SWAPCHAIN_CREATE_INFO, "createInfo"));
  SIM_CHECK(checks::notNull(swapchain, "swapchain"));
  if (!isVulkan) {
    return callPrevLayer<PFN_xrCreateSwapchain>(XrApiLayerType::RenderingVulkan, "xrCreateSwapchain", session,
                                                createInfo, swapchain);
  }
  // A shape the session's device cannot make is refused before the handle
  // or any Vulkan object exists.
  const std::shared_ptr<VulkanBundle> bundle = record->getCompositorBundle<VulkanBundle>();
  // The bundle is attached during xrCreateSession; both the shape check and the image creation
  // need it.
  if (!bundle) {
    SIM_LOG(Error, "Unexpected Failure: vkBundle");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  if (const XrResult refusal = VulkanRhiSwapchain::check(*bundle, *record, *createInfo); XR_FAILED(refusal)) {
    return refusal;
  }
  XrSwapchain handle = XR_NULL_HANDLE;
  const XrResult result =
      XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::createHandle(handle, record, createInfo, false);
  if (XR_FAILED(result)) {
    return result;
  }
  // The image count comes from the swapchain's record, so the handle has to exist before the
  // Vulkan images can be made. That order is why a failure below must destroy the handle again.
  auto data = ObjectRegistry::getInstance()->getPtr(handle);
  auto vkSwapchain = VulkanRhiSwapchain::create(bundle, createInfo, data->imageCount());
  if (vkSwapchain == nullptr) {
    SIM_LOG(Error, "Met Expectation: vkSwapchain == nullptr");
    // The application gets no handle, so none is left registered.
    XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(handle);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // Enumerating and acquiring images cast what is attached here back to VulkanRhiSwapchain, so it
  // must be in place before the application gets the handle.
  data->setGfxSwapchains(vkSwapchain, nullptr);
  *swapchain = handle;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrDestroySwapchain(XrSwapchain swapchain) {
  std::shared_ptr<XrSwapchainData> record;
  bool isVulkan = false;
  SIM_CHECK(vulkanRecord(swapchain, "swapchain", record, isVulkan));
  if (!isVulkan) {
    return callPrevLayer<PFN_xrDestroySwapchain>(XrApiLayerType::RenderingVulkan, "xrDestroySwapchain", swapchain);
  }
  // The handle goes first: compositions that begin afterwards cannot find
  // the swapchain, and the compositor keeps its images for those that may
  // still sample them (`record` holds them until then).
  XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(swapchain);
  if (process_end::ending()) {
    return XR_SUCCESS;  // the record and its images are kept until the process is gone
  }
  // The cast gives null when there is no compositor or when it is not the Vulkan one. That is
  // logged, but the call still succeeds, because the handle is already gone.
  auto compositor = std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor());
  if (compositor) {
    compositor->destroySwapchain(record);
  } else {
    SIM_LOG(Error, "Unexpected Failure: compositor");
    SIM_LOG(Error, "impl_xrDestroySwapchain failed to get vulkan compositor");
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrEnumerateSwapchainImages(XrSwapchain swapchain,
                                                                               uint32_t imageCapacityInput,
                                                                               uint32_t* imageCountOutput,
                                                                               XrSwapchainImageBaseHeader* images) {
  std::shared_ptr<XrSwapchainData> record;
  bool isVulkan = false;
  SIM_CHECK(vulkanRecord(swapchain, "swapchain", record, isVulkan));
  if (!isVulkan) {
    return callPrevLayer<PFN_xrEnumerateSwapchainImages>(XrApiLayerType::RenderingVulkan, "xrEnumerateSwapchainImages",
                                                         swapchain, imageCapacityInput, imageCountOutput, images);
  }
  // Null when no swapchain is attached or it is of another kind; the cast tests both at once.
  auto swPtr = std::dynamic_pointer_cast<VulkanRhiSwapchain>(record->applicationSwapchain());
  if (!swPtr) {
    SIM_LOG(Error, "Unexpected Failure: swPtr");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // Capacity, count and null handling are left to enumerateImages, so the arguments go through
  // unchecked here.
  return swPtr->enumerateImages(imageCapacityInput, imageCountOutput, images);
}

XrResult XRAPI_CALL XrApiLayerRenderingVulkan::impl_xrAcquireSwapchainImage(
    XrSwapchain swapchain, const XrSwapchainImageAcquireInfo* acquireInfo, uint32_t* index) {
  std::shared_ptr<XrSwapchainData> record;
  bool isVulkan = false;
  SIM_CHECK(vulkanRecord(swapchain, "swapchain", record, isVulkan));
  if (!isVulkan) {
    return callPrevLayer<PFN_xrAcquireSwapchainImage>(XrApiLayerType::RenderingVulkan, "xrAcquireSwapchainImage",
                                                      swapchain, acquireInfo, index);
  }
  // The acquire info is optional: null is accepted, and the type is checked just when one is
  // given.
  if (acquireInfo != nullptr) {
    SIM_CHECK(checks::typed(acquireInfo, XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO, "acquireInfo"));
  }
  SIM_CHECK(checks::notNull(index, "index"));
  // Everything that can be missing is looked up before acquireImage. Failing after it would leave
  // an image acquired that the application knows nothing about.
  auto session = record->getSessionData();
  auto bundle = session ? session->getCompositorBundle<VulkanBundle>() : nullptr;
  auto swPtr = std::dynamic_pointer_cast<VulkanRhiSwapchain>(record->compositorSwapchain());
  if (!bundle || !swPtr) {
    SIM_LOG(Error, "Unexpected Failure: swPtr");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  // Moves the image cycle on and writes the index that the layout transition below reads.
  const XrResult result = record->acquireImage(acquireInfo, index, true);
  if (XR_FAILED(result)) {
    return result;
  }

  // The acquired image starts each use in its attachment layout, contents
  // undefined. The transition is submitted without waiting for the queue:
  // the application's rendering of this image may overlap the runtime's
  // composition of the previous frame.
  // A process that is ending submits nothing more.
  const process_end::GpuWork gpu;
  // The guard lives to the end of the function and so spans the submission below. When the process
  // is ending the call still reports success, because the image has been acquired and *index is
  // valid.
  if (!gpu) {
    return XR_SUCCESS;
  }
  // A failed transition does not fail the call: the image is already acquired and the application
  // has to release it. The message is logged once, as this runs for each acquired image and could
  // otherwise flood the log.
  if (const VkResult res = swPtr->transitionForAcquire(*index); res != VK_SUCCESS) {
    SIM_LOG_ONCE(Error, "the acquired image's layout transition failed! res = %d", static_cast<int>(res));
  }
  return XR_SUCCESS;
}

}  // namespace tessaly
