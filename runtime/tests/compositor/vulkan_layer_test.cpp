// The Vulkan rendering layer and the rendering layer at the API: extension
// lists that open a working instance and device on this machine, graphics
// requirements, sessions and swapchains of Vulkan sessions, the image cycle,
// the frame calls, the reader side of swapchains, and the refusals of bad
// input with their codes and messages.

#include "vulkan_app.h"

#include <cstring>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_swapchain_data.h"

namespace tessaly::test {
namespace {

using Pfn = PFN_xrVoidFunction;

// Handle counts of the registry, taken before and after a call that must be refused: an unchanged
// number shows that the refused call left no entry behind.
std::size_t registeredSessions() { return ObjectRegistry::getInstance()->handleCount<XrSession>(); }
std::size_t registeredSwapchains() { return ObjectRegistry::getInstance()->handleCount<XrSwapchain>(); }

// Cuts at each single space and keeps empty words: "a b" gives {"a", "b"}, while "a " gives {"a",
// ""} and an empty text gives one empty word. The equality checks on the whole text are what
// guarantee that the lists cut here hold no stray spaces.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // `<=` lets a text that ends in a space run one more round with start == size, where substr is
  // still valid and returns the empty last word. The loop leaves through the break, once no
  // further space is found.
  while (start <= text.size()) {
    const std::size_t end = text.find(' ', start);
    words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return words;
}

using VulkanLayer = VulkanAppTest;

// ---- XR_KHR_vulkan_enable -----------------------------------------------------

TEST_F(VulkanLayer, EnableListsOpenAWorkingInstanceAndDeviceOnTheSoftwareDevice) {
  // With this extension the application makes the Vulkan instance and device itself from the two
  // name lists, so the test calls the Vulkan loader directly and fills `vulkan_` by hand instead
  // of using createVulkan().
  const XrInstance handle = instance({"XR_KHR_vulkan_enable"});
  auto instanceExtensions = command<PFN_xrGetVulkanInstanceExtensionsKHR>("xrGetVulkanInstanceExtensionsKHR", handle);
  auto deviceExtensions = command<PFN_xrGetVulkanDeviceExtensionsKHR>("xrGetVulkanDeviceExtensionsKHR", handle);
  const XrSystemId system = XrInstanceData::kSystemId;

  // The two-call idiom counts the terminating NUL.
  std::uint32_t count = 0;
  ASSERT_EQ(instanceExtensions(handle, system, 0, &count, nullptr), XR_SUCCESS);
  std::string text(count, '\0');
  // One byte short is refused, but `count` is still written with the full size; the next call
  // relies on that, since it passes `count` as its capacity.
  EXPECT_EQ(instanceExtensions(handle, system, count - 1, &count, text.data()), XR_ERROR_SIZE_INSUFFICIENT);
  EXPECT_EQ(count, text.size());
  ASSERT_EQ(instanceExtensions(handle, system, count, &count, text.data()), XR_SUCCESS);
  EXPECT_EQ(text.back(), '\0');
  // The NUL is a counted character of this std::string. Left in, it would make the text one longer
  // than the literal below and fail the comparison.
  text.pop_back();
  EXPECT_EQ(text,
            "VK_EXT_debug_utils VK_KHR_surface VK_KHR_get_physical_device_properties2 "
            "VK_KHR_external_memory_capabilities VK_KHR_xlib_surface VK_KHR_xcb_surface");
  // Each of these two calls has one wrong argument: a system id other than kSystemId, then a null
  // count pointer. The codes differ, so a caller can tell them apart.
  EXPECT_EQ(instanceExtensions(handle, 1234, 0, &count, nullptr), XR_ERROR_SYSTEM_INVALID);
  EXPECT_EQ(instanceExtensions(handle, system, 0, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);

  // An application that enables exactly those gets an instance.
  const std::vector<std::string> instanceNames = split(text);
  // Holds bare pointers into the strings of `instanceNames`, which must therefore stay alive and
  // unchanged until vkCreateInstance has returned. The device names below follow the same rule.
  std::vector<const char*> names;
  for (const auto& name : instanceNames) names.push_back(name.c_str());
  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  // At version 1.0 the properties2 and external memory capability queries are not core yet, so the
  // instance gets them through the listed extensions alone, which is what the list has to prove.
  appInfo.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &appInfo;
  instanceInfo.enabledExtensionCount = static_cast<std::uint32_t>(names.size());
  instanceInfo.ppEnabledExtensionNames = names.data();
  ASSERT_EQ(::vkCreateInstance(&instanceInfo, nullptr, &vulkan_.instance), VK_SUCCESS);

  // The physical device: the only device here is a CPU device, and it is chosen.
  auto graphicsDevice = command<PFN_xrGetVulkanGraphicsDeviceKHR>("xrGetVulkanGraphicsDeviceKHR", handle);
  const std::string quirk = "OPENXR SPECIFICATION QUIRK: Application doesn't follow ";
  // Drops the lines logged so far, so that the count below covers just the two
  // xrGetVulkanGraphicsDeviceKHR calls.
  logs_.clear();
  ASSERT_EQ(graphicsDevice(handle, system, vulkan_.instance, &vulkan_.physicalDevice), XR_SUCCESS);
  ASSERT_NE(vulkan_.physicalDevice, VK_NULL_HANDLE);
  VkPhysicalDeviceProperties properties{};
  ::vkGetPhysicalDeviceProperties(vulkan_.physicalDevice, &properties);
  EXPECT_EQ(properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU) << properties.deviceName;
  // The same call for the same instance: it must succeed again, but add no second quirk line.
  ASSERT_EQ(graphicsDevice(handle, system, vulkan_.instance, &vulkan_.physicalDevice), XR_SUCCESS);
  int quirks = 0;
  // rfind with position 0 can match at the very start of the line or not at all, so this is a
  // "starts with" test; a line that mentions the quirk text further in is not counted.
  for (const auto& line : logs_.messages()) quirks += line.rfind(quirk, 0) == 0 ? 1 : 0;
  EXPECT_EQ(quirks, 1) << "the quirk is reported on the first call for an instance only";

  // And a device with exactly the device list.
  ASSERT_EQ(deviceExtensions(handle, system, 0, &count, nullptr), XR_SUCCESS);
  // `count` held the length of the instance list until the sizing call above overwrote it; the
  // buffer must be sized after that call.
  std::string deviceText(count, '\0');
  ASSERT_EQ(deviceExtensions(handle, system, count, &count, deviceText.data()), XR_SUCCESS);
  deviceText.pop_back();
  EXPECT_EQ(deviceText,
            "VK_KHR_swapchain VK_KHR_dedicated_allocation VK_KHR_get_memory_requirements2 VK_KHR_external_memory "
            "VK_KHR_external_memory_fd VK_EXT_external_memory_host");
  const std::vector<std::string> deviceNames = split(deviceText);
  std::vector<const char*> deviceNamePointers;
  for (const auto& name : deviceNames) deviceNamePointers.push_back(name.c_str());
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  // The queue family index stays 0 from the initialisation, and so does the one of the command
  // pool below. The two have to agree, because command buffers of a pool can be submitted only to
  // queues of its family.
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.enabledExtensionCount = static_cast<std::uint32_t>(deviceNamePointers.size());
  deviceInfo.ppEnabledExtensionNames = deviceNamePointers.data();
  ASSERT_EQ(::vkCreateDevice(vulkan_.physicalDevice, &deviceInfo, nullptr, &vulkan_.device), VK_SUCCESS);
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  ASSERT_EQ(::vkCreateCommandPool(vulkan_.device, &poolInfo, nullptr, &vulkan_.commandPool), VK_SUCCESS);
}

// Runs the same checks through the command of each extension. One function pointer type and one
// structure serve both, because the second extension defines its requirements types as aliases of
// the first's.
TEST_F(VulkanLayer, GraphicsRequirementsAnswerTheVersionRangeAndAreRecorded) {
  const XrInstance handle = instance({"XR_KHR_vulkan_enable", "XR_KHR_vulkan_enable2"});
  for (const char* name : {"xrGetVulkanGraphicsRequirementsKHR", "xrGetVulkanGraphicsRequirements2KHR"}) {
    auto requirements = command<PFN_xrGetVulkanGraphicsRequirementsKHR>(name, handle);
    XrGraphicsRequirementsVulkanKHR answer{XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
    ASSERT_EQ(requirements(handle, XrInstanceData::kSystemId, &answer), XR_SUCCESS) << name;
    EXPECT_EQ(answer.minApiVersionSupported, XR_MAKE_VERSION(1, 0, 0));
    // Both ends have major version 1, so each 1.x version up to minor 1023 lies inside the range:
    // 1.3.0 does, 2.0.0 does not.
    EXPECT_EQ(answer.maxApiVersionSupported, XR_MAKE_VERSION(1, 1023, 1023));
    // Only the type tag is wrong, the memory is a real Vulkan requirements structure, so the
    // refusal can come from nothing but the type check.
    XrGraphicsRequirementsVulkanKHR wrong{XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
    logs_.clear();
    EXPECT_EQ(requirements(handle, XrInstanceData::kSystemId, &wrong), XR_ERROR_VALIDATION_FAILURE);
    EXPECT_TRUE(
        logs_.contains("graphicsRequirements should have type 'XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR'"));
    EXPECT_EQ(requirements(handle, 77, &answer), XR_ERROR_SYSTEM_INVALID);
  }
  // The record is kept per structure type and system id. Session creation depends on it: the "no
  // requirements call" case of SessionCreation is refused because the call was not made.
  EXPECT_TRUE(record(handle)->hasGetGraphicsRequirementsCalled(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR,
                                                                XrInstanceData::kSystemId));
}

// ---- XR_KHR_vulkan_enable2 ----------------------------------------------------

TEST_F(VulkanLayer, CreateVulkanInstanceKeepsTheApplicationsChainAndAddsTheRuntimeExtensions) {
  const XrInstance handle = instance({"XR_KHR_vulkan_enable2"});
  // A messenger chained to the create info hears the creation itself.
  struct Heard {
    // Counts callback calls. The callback reaches it through pUserData, so it must outlive the
    // Vulkan instance, whose destruction is reported too.
    int messages = 0;
  } heard;
  VkDebugUtilsMessengerCreateInfoEXT chained{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  chained.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  chained.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  // A lambda without captures converts to the plain function pointer Vulkan wants; that is why the
  // counter comes in as `user` and is not captured.
  chained.pfnUserCallback = [](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                               const VkDebugUtilsMessengerCallbackDataEXT*, void* user) -> VkBool32 {
    ++static_cast<Heard*>(user)->messages;
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would ask for it to be
    // aborted.
    return VK_FALSE;
  };
  chained.pUserData = &heard;
  const char* surface = "VK_KHR_surface";  // already in the runtime's list: not added twice
  VkInstanceCreateInfo vkInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  vkInfo.pNext = &chained;
  vkInfo.enabledExtensionCount = 1;
  vkInfo.ppEnabledExtensionNames = &surface;
  XrVulkanInstanceCreateInfoKHR createInfo{XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
  createInfo.systemId = XrInstanceData::kSystemId;
  createInfo.pfnGetInstanceProcAddr = &::vkGetInstanceProcAddr;
  createInfo.vulkanCreateInfo = &vkInfo;
  auto create = command<PFN_xrCreateVulkanInstanceKHR>("xrCreateVulkanInstanceKHR", handle);
  // Starts as an error, so the VK_SUCCESS expected below can only be there if the runtime wrote
  // the result of vkCreateInstance back.
  VkResult vkResult = VK_ERROR_UNKNOWN;
  logs_.clear();
  ASSERT_EQ(create(handle, &createInfo, &vulkan_.instance, &vkResult), XR_SUCCESS);
  EXPECT_EQ(vkResult, VK_SUCCESS);
  EXPECT_GT(heard.messages, 0) << "the application's chain reached vkCreateInstance";
  // The application asks for VK_KHR_surface and so does the runtime; two requests must end as one
  // logged name. The xcb name comes from the runtime alone and shows that its list was added.
  EXPECT_EQ(logs_.count("  VK_KHR_surface"), 1);
  EXPECT_EQ(logs_.count("  VK_KHR_xcb_surface"), 1);
  EXPECT_FALSE(logs_.contains("  VK_KHR_portability_enumeration"));

  // No creation flags are defined, so a nonzero value is invalid. The call gets `vulkan_.instance`
  // as its output again and has to leave it alone: the destroy below still needs the handle of the
  // first creation.
  createInfo.createFlags = 1;
  EXPECT_EQ(create(handle, &createInfo, &vulkan_.instance, &vkResult), XR_ERROR_VALIDATION_FAILURE);
  // The chained messenger hears the instance's destruction too: destroy it while `heard` lives.
  vulkan_.destroy();
}

// Repairs one input at a time, so each call gets one check further: no physical device, a device
// never handed out, then the right device without a recorded Vulkan instance. The last step breaks
// an earlier input again, to show that it is looked at first.
TEST_F(VulkanLayer, CreateVulkanDeviceBeforeAnyInstanceIsRefused) {
  const XrInstance handle = instance({"XR_KHR_vulkan_enable2"});
  // Has no queues and could not make a device. It does not have to, since each call below is
  // refused before it would be used.
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  XrVulkanDeviceCreateInfoKHR createInfo{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
  createInfo.systemId = XrInstanceData::kSystemId;
  createInfo.pfnGetInstanceProcAddr = &::vkGetInstanceProcAddr;
  createInfo.vulkanCreateInfo = &deviceInfo;
  VkDevice device = VK_NULL_HANDLE;
  VkResult vkResult = VK_SUCCESS;
  auto create = command<PFN_xrCreateVulkanDeviceKHR>("xrCreateVulkanDeviceKHR", handle);
  EXPECT_EQ(create(handle, &createInfo, &device, &vkResult), XR_ERROR_HANDLE_INVALID) << "no physical device";
  // No physical device was chosen for this instance yet: none is the right one.
  createInfo.vulkanPhysicalDevice = reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{0x1});
  // 0x1 is no real handle, so this works only while the runtime compares the value with the device
  // it returned and passes it to no Vulkan function.
  EXPECT_EQ(create(handle, &createInfo, &device, &vkResult), XR_ERROR_HANDLE_INVALID) << "a device never chosen";
  EXPECT_TRUE(logs_.contains("createInfo->vulkanPhysicalDevice 0x1 is not a physical device "
                             "xrGetVulkanGraphicsDevice2KHR returned"));

  // The device the runtime chose on the application's own instance: the
  // missing Vulkan instance of the runtime's records is found next.
  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  // This instance enables no extensions; from 1.1 on the properties2 and external memory
  // capability queries are core.
  appInfo.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &appInfo;
  ASSERT_EQ(::vkCreateInstance(&instanceInfo, nullptr, &vulkan_.instance), VK_SUCCESS);
  XrVulkanGraphicsDeviceGetInfoKHR getInfo{XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
  getInfo.systemId = XrInstanceData::kSystemId;
  getInfo.vulkanInstance = vulkan_.instance;
  auto chosen = command<PFN_xrGetVulkanGraphicsDevice2KHR>("xrGetVulkanGraphicsDevice2KHR", handle);
  // Writes the chosen device straight into `createInfo`, in place of the 0x1, so the next call
  // passes the physical device check.
  ASSERT_EQ(chosen(handle, &getInfo, &createInfo.vulkanPhysicalDevice), XR_SUCCESS);
  // The code changes from a handle error to a runtime failure, which shows that the device was
  // accepted and the lookup of the Vulkan instance failed.
  EXPECT_EQ(create(handle, &createInfo, &device, &vkResult), XR_ERROR_RUNTIME_FAILURE);
  EXPECT_TRUE(logs_.contains("XrApiLayerRenderingVulkan::impl_xrCreateVulkanDeviceKHR():  vkInstance not found."));
  createInfo.pfnGetInstanceProcAddr = nullptr;
  // All else is as in the call before, which ended in a runtime failure; the validation code now
  // shows that the function pointer is checked before the instance is looked up.
  EXPECT_EQ(create(handle, &createInfo, &device, &vkResult), XR_ERROR_VALIDATION_FAILURE);
  vulkan_.destroy();
}

// ---- sessions -----------------------------------------------------------------

struct SessionCase {
  // Free text with spaces, shown in failure messages and by PrintTo. It cannot be part of the
  // test's own name, which is made from the index.
  const char* name;
  // False leaves out the graphics requirements call while the Vulkan instance and device are still
  // made, so that the missing call is the only fault.
  bool askRequirements;
  int binding;  // 0 none, 1 the device's, 2 the device's and a D3D11 one, 3 a null device
  XrResult expected;
};
// The case by its own words, as test names show it.
void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds the parameter to a fixture that already derives from the test base
// class; TestWithParam would bring in a second one.
class SessionCreation : public VulkanAppTest, public ::testing::WithParamInterface<SessionCase> {};

// Makes a real device for each case, then spoils the binding chain as the case says. A success
// must add one session to the registry, a refusal must leave both the registry and the output
// handle as they were.
TEST_P(SessionCreation, RefusesBadGraphicsBindingsAndLeavesNoHandle) {
  const SessionCase& c = GetParam();
  createVulkan({}, c.askRequirements);
  // A fatal assertion inside createVulkan() returns from that helper alone. Without this line the
  // test would go on with a half-made device.
  ASSERT_FALSE(HasFatalFailure());
  XrGraphicsBindingVulkan2KHR bound = vulkan_.binding();
  // Just the common header, type and next pointer, with no D3D11 fields behind it. The runtime has
  // to refuse on the type alone; reading a body would run past this object.
  XrBaseInStructure d3d11{static_cast<XrStructureType>(1000027000), nullptr};  // a D3D11 binding
  const void* chain = nullptr;
  if (c.binding == 1) chain = &bound;
  // The chain is a valid Vulkan binding followed by the D3D11 one: a usable first binding does not
  // make up for a second of another API.
  if (c.binding == 2) {
    bound.next = &d3d11;
    chain = &bound;
  }
  // The binding keeps its real instance and physical device and loses only the device.
  if (c.binding == 3) {
    bound.device = VK_NULL_HANDLE;
    chain = &bound;
  }
  const std::size_t before = registeredSessions();
  XrSession session = XR_NULL_HANDLE;
  EXPECT_EQ(createSession(chain, &session), c.expected) << c.name;
  if (XR_SUCCEEDED(c.expected)) {
    session_ = session;
    EXPECT_EQ(registeredSessions(), before + 1);
    EXPECT_EQ(record(xrInstance_)->getXrSystem(XrInstanceData::kSystemId) != nullptr, true);
    EXPECT_NE(compositor(), nullptr) << "the session's compositor is the current one";
  } else {
    // The variable was set to null before the call, so this shows that a refused creation writes
    // no handle out.
    EXPECT_EQ(session, XR_NULL_HANDLE);
    EXPECT_EQ(registeredSessions(), before) << c.name;
  }
}

// The first two cases differ in the requirements call alone, which has an error code of its own;
// the three binding faults share another. The tests are named by index, /0 to /4, because gtest
// allows only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionCreation,
    ::testing::Values(SessionCase{"a Vulkan binding", true, 1, XR_SUCCESS},
                      SessionCase{"no requirements call", false, 1, XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING},
                      SessionCase{"a second binding of another API", true, 2, XR_ERROR_GRAPHICS_DEVICE_INVALID},
                      SessionCase{"a null device", true, 3, XR_ERROR_GRAPHICS_DEVICE_INVALID},
                      SessionCase{"no graphics binding at all", true, 0, XR_ERROR_GRAPHICS_DEVICE_INVALID}),
    [](const auto& info) { return std::to_string(info.index); });

// ---- swapchains ---------------------------------------------------------------

TEST_F(VulkanLayer, SwapchainFormatsAndImagesOfAVulkanSession) {
  startSession();
  auto formats = command<PFN_xrEnumerateSwapchainFormats>("xrEnumerateSwapchainFormats");
  std::uint32_t count = 0;
  ASSERT_EQ(formats(session_, 0, &count, nullptr), XR_SUCCESS);
  std::vector<std::int64_t> offered(count);
  // Room for 2 of the 7 formats is refused without a partial list being reported as a success, and
  // `count` comes back as 7, which the next call uses as its capacity.
  EXPECT_EQ(formats(session_, 2, &count, offered.data()), XR_ERROR_SIZE_INSUFFICIENT);
  ASSERT_EQ(formats(session_, count, &count, offered.data()), XR_SUCCESS);
  // The comparison includes the order, so moving a format fails as well. By Vulkan's numbering
  // these are the sRGB formats RGBA8 and BGRA8, RGBA8 UNORM, then D16, D24S8, D32 float and D32
  // float with S8.
  EXPECT_EQ(offered, (std::vector<std::int64_t>{43, 50, 37, 124, 129, 126, 130}));

  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_B8G8R8A8_SRGB, 32, 32);
  auto images = command<PFN_xrEnumerateSwapchainImages>("xrEnumerateSwapchainImages");
  std::array<XrSwapchainImageVulkan2KHR, 3> vkImages{};
  // The caller must set the type of every element before the call.
  vkImages.fill({XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
  EXPECT_EQ(images(swapchain, 2, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(vkImages.data())),
            XR_ERROR_SIZE_INSUFFICIENT);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(images(swapchain, 3, &count, reinterpret_cast<XrSwapchainImageBaseHeader*>(vkImages.data())),
            XR_SUCCESS);
  for (const auto& image : vkImages) EXPECT_NE(image.image, VK_NULL_HANDLE);
  EXPECT_EQ(images(swapchain, 3, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);

  // Every offered depth format cycles, with its layout transition on acquire.
  for (std::int64_t depthFormat : {124, 126, 129, 130}) {
    const XrSwapchain depth = createSwapchain(depthFormat, 16, 16);
    ASSERT_NE(depth, XR_NULL_HANDLE) << depthFormat;
    std::uint32_t index = 0;
    // The acquire alone is under test: no wait or release follows, and the image stays acquired.
    ASSERT_EQ(command<PFN_xrAcquireSwapchainImage>("xrAcquireSwapchainImage")(depth, nullptr, &index), XR_SUCCESS);
  }

  // Array layers get a view each.
  const XrSwapchain layered = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 16, 16, 2);
  // The cast gives null when the application's swapchain is not a Vulkan one, and the assertion
  // after it stops the test before the pointer is used.
  auto gfx = std::dynamic_pointer_cast<VulkanRhiSwapchain>(
      ObjectRegistry::getInstance()->getPtr(layered)->applicationSwapchain());
  ASSERT_NE(gfx, nullptr);
  EXPECT_EQ(gfx->imageViews().size(), 3u);
  // The outer index is the image, the inner one the array layer: 3 images with 2 views each, so
  // imageView(2, 1) below is the last view there is.
  EXPECT_EQ(gfx->imageViews()[0].size(), 2u);
  EXPECT_NE(gfx->imageView(2, 1), VK_NULL_HANDLE);
}

TEST_F(VulkanLayer, AFormatNotOfferedIsRefusedWithoutLeavingAHandle) {
  startSession();
  const std::size_t before = registeredSwapchains();
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.format = VK_FORMAT_B8G8R8A8_UNORM;  // 44
  // Everything but the format is valid, so the format alone can cause the refusals below.
  info.sampleCount = info.faceCount = info.arraySize = info.mipCount = 1;
  info.width = info.height = 16;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  logs_.clear();
  EXPECT_EQ(command<PFN_xrCreateSwapchain>("xrCreateSwapchain")(session_, &info, &swapchain),
            XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED);
  EXPECT_TRUE(logs_.contains("Invalid format 44"));
  EXPECT_FALSE(logs_.contains("Met Expectation: vkSwapchain == nullptr")) << "refused before the handle is made";
  EXPECT_EQ(swapchain, XR_NULL_HANDLE);
  EXPECT_EQ(registeredSwapchains(), before);
  // R32_UINT has an image format, but the compositor cannot sample it as colour: not offered, not made.
  info.format = VK_FORMAT_R32_UINT;
  EXPECT_EQ(command<PFN_xrCreateSwapchain>("xrCreateSwapchain")(session_, &info, &swapchain),
            XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED);
  EXPECT_TRUE(logs_.contains("Invalid format 98"));
  EXPECT_EQ(registeredSwapchains(), before);
  // R8G8B8A8_UNORM is offered, and made.
  EXPECT_NE(createSwapchain(VK_FORMAT_R8G8B8A8_UNORM, 16, 16), XR_NULL_HANDLE);
  // `info` still holds the refused format 98, yet the answer is a validation failure and not an
  // unsupported format: the type is checked first.
  info.type = XR_TYPE_SESSION_CREATE_INFO;
  EXPECT_EQ(command<PFN_xrCreateSwapchain>("xrCreateSwapchain")(session_, &info, &swapchain),
            XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("createInfo should have type 'XR_TYPE_SWAPCHAIN_CREATE_INFO'"));
}

// Walks one swapchain of three images through its states. The steps build on each other: which
// call is out of order depends on how many images the earlier calls have acquired, waited for and
// released.
TEST_F(VulkanLayer, TheImageCycleRefusesCallsOutOfOrder) {
  startSession();
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 16, 16);
  auto acquire = command<PFN_xrAcquireSwapchainImage>("xrAcquireSwapchainImage");
  auto wait = command<PFN_xrWaitSwapchainImage>("xrWaitSwapchainImage");
  auto release = command<PFN_xrReleaseSwapchainImage>("xrReleaseSwapchainImage");
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  waitInfo.timeout = 0;  // the timeout is not looked at
  std::uint32_t index = 0;
  logs_.clear();
  EXPECT_EQ(wait(swapchain, &waitInfo), XR_ERROR_CALL_ORDER_INVALID);
  EXPECT_TRUE(logs_.contains("XrSwapchainImpl::waitImage(): no image has been acquried"));
  ASSERT_EQ(acquire(swapchain, nullptr, &index), XR_SUCCESS);
  ASSERT_EQ(wait(swapchain, &waitInfo), XR_SUCCESS);
  ASSERT_EQ(release(swapchain, nullptr), XR_SUCCESS);
  logs_.clear();
  EXPECT_EQ(release(swapchain, nullptr), XR_ERROR_CALL_ORDER_INVALID) << "a second release of the same image";
  EXPECT_TRUE(logs_.contains("XrSwapchainImpl::releaseImage(): no image has been waited"));
  // The full cycle above left every image free, so three acquires in a row succeed without a wait
  // or release between them. The fourth finds no image left.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(acquire(swapchain, nullptr, &index), XR_SUCCESS);
  EXPECT_EQ(acquire(swapchain, nullptr, &index), XR_ERROR_CALL_ORDER_INVALID);
  EXPECT_TRUE(logs_.contains("XrSwapchainImpl::acquireImage(): all acquired image not released"));
  logs_.clear();
  // All three images are still acquired, so a valid call would be refused for its order. The
  // validation code shows that arguments are checked before the state of the images; the next two
  // calls rely on the same order.
  EXPECT_EQ(acquire(swapchain, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("index should not be nullptr"));
  XrSwapchainImageAcquireInfo wrong{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
  EXPECT_EQ(acquire(swapchain, &wrong, &index), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(acquire(XR_NULL_HANDLE, nullptr, &index), XR_ERROR_HANDLE_INVALID);
  EXPECT_TRUE(logs_.contains("swapchain should not be XR_NULL_HANDLE"));
}

// Follows the compositor's resources past the end of the swapchain: the handle goes at once, while
// the descriptor sets and images wait until the GPU can no longer be using them.
TEST_F(VulkanLayer, DestroyingASwapchainForgetsItsCompositorDescriptorSets) {
  startSession();
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 16, 16);
  fillColor(swapchain, solid(16, 16, {255, 0, 0, 255}));
  std::array<XrCompositionLayerProjectionView, 2> views{};
  for (auto& view : views) {
    // Assigns the whole structure and so zeroes every other member; it has to stay ahead of the
    // lines that fill them in.
    view = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
    // Makes the orientation the identity (0, 0, 0, 1). The zeros left by the line above are not a
    // unit quaternion and describe no rotation.
    view.pose.orientation.w = 1.0f;
    // Radians in the order left, right, up, down: about 28.6 degrees to each side.
    view.fov = {-0.5f, 0.5f, 0.5f, -0.5f};
    view.subImage = subImage(swapchain, 16, 16);
  }
  XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  layer.space = local;
  layer.viewCount = 2;
  layer.views = views.data();
  ASSERT_EQ(frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)}), XR_SUCCESS);
  // Both eyes' views sample the same image of the same swapchain, so one cached set is expected
  // and not two.
  ASSERT_EQ(compositor()->cachedImageDescriptorSets(), 1u);
  ASSERT_EQ(command<PFN_xrDestroySwapchain>("xrDestroySwapchain")(swapchain), XR_SUCCESS);
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(swapchain));
  // The composition of the last frame may still sample them: they go (with
  // the swapchain's images) once the compositions in flight have completed.
  for (int i = 0; i < 3; ++i) {
    // A frame without layers is still composited, so these frames move the compositor on without
    // touching the destroyed swapchain.
    ASSERT_EQ(frame({}), XR_SUCCESS);
  }
  EXPECT_EQ(compositor()->cachedImageDescriptorSets(), 0u);
  EXPECT_EQ(compositor()->retiredSwapchains(), 0u);
}

// ---- frames -------------------------------------------------------------------

TEST_F(VulkanLayer, EndFrameRefusalsCompositeNothing) {
  // xrBeginFrame is left out on purpose until the helper frame at the end. The calls with a bad
  // time, a null layer or null pointers are nevertheless refused for those faults and not for the
  // missing begin.
  startSession();
  auto waitFrame = command<PFN_xrWaitFrame>("xrWaitFrame");
  auto endFrame = command<PFN_xrEndFrame>("xrEndFrame");
  XrFrameState state{XR_TYPE_FRAME_STATE};
  ASSERT_EQ(waitFrame(session_, nullptr, &state), XR_SUCCESS);
  XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
  endInfo.displayTime = state.predictedDisplayTime;
  endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;

  logs_.clear();
  EXPECT_EQ(endFrame(session_, &endInfo), XR_ERROR_CALL_ORDER_INVALID) << "xrEndFrame without xrBeginFrame";
  EXPECT_TRUE(logs_.contains("Failed Expectation: frameDesc.beginFrameCalled"));
  // No frame of this session has been composited yet, so a valid index here could only come from
  // the refused call.
  EXPECT_EQ(compositor()->refCompImageIndexOf(0), XrSwapchainData::kInvalidImageIndex) << "nothing composited";

  XrFrameEndInfo badTime = endInfo;
  badTime.displayTime = 0;
  const XrCompositionLayerBaseHeader* nullLayers[] = {nullptr};
  badTime.layerCount = 1;
  badTime.layers = nullLayers;
  EXPECT_EQ(endFrame(session_, &badTime), XR_ERROR_TIME_INVALID) << "the time is checked before the layers";

  XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
  // The first entry is a real pointer, so the message must name index 1: layers are counted from
  // zero, and the check goes past the first one.
  const XrCompositionLayerBaseHeader* secondNull[] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&quad), nullptr};
  XrFrameEndInfo nullLayer = endInfo;
  nullLayer.layerCount = 2;
  nullLayer.layers = secondNull;
  logs_.clear();
  EXPECT_EQ(endFrame(session_, &nullLayer), XR_ERROR_LAYER_INVALID);
  EXPECT_TRUE(logs_.contains("layer 1 should not be nullptr"));
  // The layer count stays 2. A missing array is a validation failure, whereas a null entry inside
  // an array is an invalid layer.
  nullLayer.layers = nullptr;
  EXPECT_EQ(endFrame(session_, &nullLayer), XR_ERROR_VALIDATION_FAILURE);
  logs_.clear();
  EXPECT_EQ(endFrame(session_, nullptr), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("frameEndInfo should not be nullptr"));

  // The frame loop goes on afterwards.
  EXPECT_EQ(frame({}), XR_SUCCESS);
  EXPECT_NE(compositor()->refCompImageIndexOf(0), XrSwapchainData::kInvalidImageIndex);
}

TEST_F(VulkanLayer, LocateViewsFollowsTheTwoCallIdiom) {
  startSession();
  const XrSpace local = referenceSpace(XR_REFERENCE_SPACE_TYPE_LOCAL);
  // Runs one frame first, so that lastDisplayTime() gives a real display time and not its initial
  // zero.
  ASSERT_EQ(frame({}), XR_SUCCESS);
  auto locate = command<PFN_xrLocateViews>("xrLocateViews");
  XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
  info.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  info.displayTime = lastDisplayTime();
  info.space = local;
  XrViewState state{XR_TYPE_VIEW_STATE};
  std::uint32_t count = 0;
  ASSERT_EQ(locate(session_, &info, &state, 0, &count, nullptr), XR_SUCCESS);
  EXPECT_EQ(count, 2u);
  std::array<XrView, 2> views{{{XR_TYPE_VIEW}, {XR_TYPE_VIEW}}};
  // Room for 1 view lies between the sizing call (0) and the full call (2). It is an error, not a
  // request for the first eye alone.
  EXPECT_EQ(locate(session_, &info, &state, 1, &count, views.data()), XR_ERROR_SIZE_INSUFFICIENT);
  EXPECT_EQ(locate(session_, &info, &state, 2, nullptr, views.data()), XR_ERROR_VALIDATION_FAILURE);
  // Spoils the second view only, so the loop over the views fails halfway.
  views[1].type = XR_TYPE_SPACE_LOCATION;
  logs_.clear();
  EXPECT_EQ(locate(session_, &info, &state, 2, &count, views.data()), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(logs_.contains("views[i] should have type 'XR_TYPE_VIEW'"));
  // Each view is checked just before it is written, so a refused call can leave part of the array
  // changed; a caller must not take the array for untouched after an error.
  EXPECT_NE(views[0].fov.angleLeft, 0.0f) << "the view before the wrong one is written";
  // The four lowest bits, 1 + 2 + 4 + 8 = 15: orientation and position, each both valid and
  // tracked.
  EXPECT_EQ(state.viewStateFlags, 0xFu);
}

// ---- the reader side of swapchains ---------------------------------------------

TEST_F(VulkanLayer, OutputSwapchainsReadTheLastReleasedImage) {
  startSession();
  const XrSwapchain swapchain = createSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 16, 16);
  using Acquire = PFN_xrAcquireSwapchainImage;
  using Wait = PFN_xrWaitSwapchainImage;
  using Release = PFN_xrReleaseSwapchainImage;
  // The reader's commands have the same signatures as the application's, so the same function
  // pointer types are used for both sides.
  auto readAcquire = command<Acquire>("xrAcquireOutputSwapchainImage");
  auto readWait = command<Wait>("xrWaitOutputSwapchainImage");
  auto readRelease = command<Release>("xrReleaseOutputSwapchainImage");
  auto acquire = command<Acquire>("xrAcquireSwapchainImage");
  auto wait = command<Wait>("xrWaitSwapchainImage");
  auto release = command<Release>("xrReleaseSwapchainImage");
  XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};

  // A value that no image has, so an index left unwritten cannot pass for a right answer.
  std::uint32_t index = 99;
  // Nothing released yet, every image free: the newest free image.
  ASSERT_EQ(readAcquire(swapchain, nullptr, &index), XR_SUCCESS);
  // The three images are numbered 0 to 2, and with none released yet the reader gets the highest.
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(readAcquire(swapchain, nullptr, &index), XR_ERROR_CALL_ORDER_INVALID) << "one read at a time";
  EXPECT_TRUE(logs_.contains("XrSwapchainImpl::acquireLastReleasedImage(): There is one image being read already"));
  EXPECT_EQ(readWait(swapchain, &waitInfo), XR_SUCCESS);
  ASSERT_EQ(readRelease(swapchain, nullptr), XR_SUCCESS);

  // One image out with the application, none released: no image to read.
  ASSERT_EQ(acquire(swapchain, nullptr, &index), XR_SUCCESS);
  ASSERT_EQ(readAcquire(swapchain, nullptr, &index), XR_SUCCESS);
  // The acquire succeeds without an image, so a reader must look at the index and not at the
  // result alone. Images 1 and 2 are free at this point but are not offered.
  EXPECT_EQ(index, 0xFFFFFFFFu);
  logs_.clear();
  // The empty acquire before it started no read, so there is nothing to give back.
  EXPECT_EQ(readRelease(swapchain, nullptr), XR_ERROR_CALL_ORDER_INVALID);
  EXPECT_TRUE(logs_.contains("XrSwapchainImpl::releaseLastReleasedImage(): no image has been waited"));

  // After a release the reader gets that image, and the application cannot take it meanwhile.
  ASSERT_EQ(wait(swapchain, &waitInfo), XR_SUCCESS);
  ASSERT_EQ(release(swapchain, nullptr), XR_SUCCESS);
  ASSERT_EQ(readAcquire(swapchain, nullptr, &index), XR_SUCCESS);
  EXPECT_EQ(index, 0u);
  std::uint32_t appIndex = 0;
  ASSERT_EQ(acquire(swapchain, nullptr, &appIndex), XR_SUCCESS);
  EXPECT_EQ(appIndex, 1u);
  ASSERT_EQ(acquire(swapchain, nullptr, &appIndex), XR_SUCCESS);
  EXPECT_EQ(appIndex, 2u);
  // The application holds images 1 and 2 and the reader holds 0, so none of the three is left. The
  // reader's hold thus costs the application an image until it is released.
  EXPECT_EQ(acquire(swapchain, nullptr, &appIndex), XR_ERROR_CALL_ORDER_INVALID) << "image 0 is being read";
  // No xrWaitOutputSwapchainImage was made for this read: the release goes through on the acquire
  // alone.
  EXPECT_EQ(readRelease(swapchain, nullptr), XR_SUCCESS);

  // A static swapchain has no reader side.
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.createFlags = XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT;
  info.format = VK_FORMAT_R8G8B8A8_SRGB;
  info.sampleCount = info.faceCount = info.arraySize = info.mipCount = 1;
  info.width = info.height = 16;
  XrSwapchain fixed = XR_NULL_HANDLE;
  ASSERT_EQ(command<PFN_xrCreateSwapchain>("xrCreateSwapchain")(session_, &info, &fixed), XR_SUCCESS);
  // Made with the plain command and not with createSwapchain(), so the test adds it to the
  // fixture's list itself.
  swapchains_.push_back(fixed);
  // None of the three calls depends on the image state here: even the release, which has no
  // acquire before it, reports the missing feature and not a wrong call order.
  EXPECT_EQ(readAcquire(fixed, nullptr, &index), XR_ERROR_FEATURE_UNSUPPORTED);
  EXPECT_EQ(readWait(fixed, &waitInfo), XR_ERROR_FEATURE_UNSUPPORTED);
  EXPECT_EQ(readRelease(fixed, nullptr), XR_ERROR_FEATURE_UNSUPPORTED);
  EXPECT_EQ(readAcquire(XR_NULL_HANDLE, nullptr, &index), XR_ERROR_HANDLE_INVALID);
}

// ---- sessions that no graphics layer claimed -------------------------------------

TEST_F(VulkanLayer, SwapchainCommandsOfOtherSessionsFallThroughToARefusal) {
  const XrInstance handle = instance({"XR_KHR_vulkan_enable2"});
  struct Case {
    GraphicsApi api;
    // Whether the refusal must also log an unexpected failure.
    bool unexpected;
  };
  for (const Case& c : {Case{GraphicsApi::Unknown, false}, Case{GraphicsApi::Metal, true}}) {
    XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
    info.systemId = XrInstanceData::kSystemId;
    XrSession session = XR_NULL_HANDLE;
    // Puts the session into the registry directly, past xrCreateSession and its check of the
    // graphics binding, which would refuse it. The extra parentheses keep the comma in the
    // template arguments from splitting the macro's arguments.
    ASSERT_EQ((XrHandleImpl<XrSession_T*, XrSessionData>::createHandle(session, record(handle), &info, c.api)),
              XR_SUCCESS);
    std::uint32_t count = 0;
    // Cleared in each round, so that the search below sees the lines of this case alone.
    logs_.clear();
    EXPECT_EQ(command<PFN_xrEnumerateSwapchainFormats>("xrEnumerateSwapchainFormats")(session, 0, &count, nullptr),
              XR_ERROR_RUNTIME_FAILURE);
    // The final fallback expects the API to be Unknown. For Unknown that holds and nothing is
    // logged; for Metal it does not, and the line appears. The result code is the same for both.
    EXPECT_EQ(logs_.contains("Unexpected Failure: sessionData->getApplicationApi() == GraphicsApi::Unknown"),
              c.unexpected);
    // Left without format or size. The answer is a runtime failure and not an unsupported format,
    // so the call is refused before the format matters.
    XrSwapchainCreateInfo swapchainInfo{XR_TYPE_SWAPCHAIN_CREATE_INFO};
    XrSwapchain swapchain = XR_NULL_HANDLE;
    EXPECT_EQ(command<PFN_xrCreateSwapchain>("xrCreateSwapchain")(session, &swapchainInfo, &swapchain),
              XR_ERROR_RUNTIME_FAILURE);
    EXPECT_EQ(swapchain, XR_NULL_HANDLE);
    // This session is not the fixture's `session_`, so the loop destroys it itself before the next
    // case makes another.
    command<PFN_xrDestroySession>("xrDestroySession")(session);
  }
}

}  // namespace
}  // namespace tessaly::test
