// An OpenXR application of ours that asks the runtime, through the OpenXR
// loader (XR_RUNTIME_JSON names the runtime), for swapchains and sessions as
// an engine asks for them, right or wrong. It prints one fact per line; the
// test that runs it judges them.
//
//   tessaly_requests_client usage     every offered format with each set of usage flags: the result, then
//                                     the uses the flags allow and frames that show the images
//   tessaly_requests_client refused   creates the runtime refuses whatever the device: formats not offered,
//                                     protected content, unknown bits, the other kind of attachment,
//                                     multisampled storage
//   tessaly_requests_client featured  multisampled storage on a device made with the feature it needs
//   tessaly_requests_client featured-in-chain  the same, the feature given in a VkPhysicalDeviceFeatures2
//   tessaly_requests_client reused    devices made one after another at the same handle value (a pool
//                                     allocator hands the freed block back): the first through
//                                     xrCreateVulkanDeviceKHR with the feature, the next ones by the
//                                     application itself, without it, on the same or another instance
//   tessaly_requests_client sessions [label]  wrong Vulkan bindings and session create infos, then a valid
//                                     session (with a label: that row alone)
//
// The runtime's Vulkan calls are spied on: this program defines and exports
// the commands that fetch a queue or make an object, and the two look-ups,
// so that the runtime (which calls them by name or looks them up) reaches
// counting versions of them. Each request prints how many such calls the
// runtime made while serving it.
#include "loader_vulkan_session.h"
#include "usage_rows.h"
#include "vulkan_image_uses.h"

#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// ---- The spy -------------------------------------------------------------------

namespace spy {

std::atomic<int> calls{0};

// The Vulkan loader's own command of that name.
template <class Pfn>
Pfn next(const char* name) {
  return reinterpret_cast<Pfn>(dlsym(RTLD_NEXT, name));
}

PFN_vkVoidFunction wrap(const char* name, PFN_vkVoidFunction real);

}  // namespace spy

// The spied commands under their own names, exported: the runtime reaches
// them whether it calls them by name or looks them up. They count every
// call; the program counts around single OpenXR calls, during which the
// application itself makes none.
#define SPY_EXPORT extern "C" __attribute__((visibility("default"))) VKAPI_ATTR

namespace spy {

// Counts a call and makes it with the Vulkan loader's command of that name.
template <class Pfn, class... Arguments>
auto counted(const char* name, Arguments... arguments) {
  static const Pfn real = next<Pfn>(name);
  ++calls;
  return real(arguments...);
}

}  // namespace spy

SPY_EXPORT void VKAPI_CALL vkGetDeviceQueue(VkDevice device, std::uint32_t family, std::uint32_t index,
                                            VkQueue* queue) {
  spy::counted<PFN_vkGetDeviceQueue>("vkGetDeviceQueue", device, family, index, queue);
}
SPY_EXPORT VkResult VKAPI_CALL vkCreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* info,
                                                   const VkAllocationCallbacks* allocator, VkCommandPool* pool) {
  return spy::counted<PFN_vkCreateCommandPool>("vkCreateCommandPool", device, info, allocator, pool);
}
SPY_EXPORT VkResult VKAPI_CALL vkCreateImage(VkDevice device, const VkImageCreateInfo* info,
                                             const VkAllocationCallbacks* allocator, VkImage* image) {
  return spy::counted<PFN_vkCreateImage>("vkCreateImage", device, info, allocator, image);
}
SPY_EXPORT VkResult VKAPI_CALL vkAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                                const VkAllocationCallbacks* allocator, VkDeviceMemory* memory) {
  return spy::counted<PFN_vkAllocateMemory>("vkAllocateMemory", device, info, allocator, memory);
}
SPY_EXPORT VkResult VKAPI_CALL vkCreateImageView(VkDevice device, const VkImageViewCreateInfo* info,
                                                 const VkAllocationCallbacks* allocator, VkImageView* view) {
  return spy::counted<PFN_vkCreateImageView>("vkCreateImageView", device, info, allocator, view);
}
SPY_EXPORT VkResult VKAPI_CALL vkCreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                                              const VkAllocationCallbacks* allocator, VkBuffer* buffer) {
  return spy::counted<PFN_vkCreateBuffer>("vkCreateBuffer", device, info, allocator, buffer);
}
SPY_EXPORT VkResult VKAPI_CALL vkCreateFence(VkDevice device, const VkFenceCreateInfo* info,
                                             const VkAllocationCallbacks* allocator, VkFence* fence) {
  return spy::counted<PFN_vkCreateFence>("vkCreateFence", device, info, allocator, fence);
}
SPY_EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
  static const auto real = spy::next<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
  return spy::wrap(name, real(device, name));
}
SPY_EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  static const auto real = spy::next<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
  return spy::wrap(name, real(instance, name));
}

// A looked-up command: the spy's own where it has one. (The spy's commands
// call the Vulkan loader's exported ones, which dispatch on their handle.)
PFN_vkVoidFunction spy::wrap(const char* name, PFN_vkVoidFunction real) {
  if (real == nullptr || name == nullptr) return real;
  struct Wrapper {
    const char* name;
    PFN_vkVoidFunction function;
  };
  static const Wrapper wrappers[] = {
      {"vkGetDeviceQueue", reinterpret_cast<PFN_vkVoidFunction>(&::vkGetDeviceQueue)},
      {"vkCreateCommandPool", reinterpret_cast<PFN_vkVoidFunction>(&::vkCreateCommandPool)},
      {"vkCreateImage", reinterpret_cast<PFN_vkVoidFunction>(&::vkCreateImage)},
      {"vkAllocateMemory", reinterpret_cast<PFN_vkVoidFunction>(&::vkAllocateMemory)},
      {"vkCreateImageView", reinterpret_cast<PFN_vkVoidFunction>(&::vkCreateImageView)},
      {"vkCreateBuffer", reinterpret_cast<PFN_vkVoidFunction>(&::vkCreateBuffer)},
      {"vkCreateFence", reinterpret_cast<PFN_vkVoidFunction>(&::vkCreateFence)},
      {"vkGetDeviceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(&::vkGetDeviceProcAddr)},
  };
  for (const Wrapper& wrapper : wrappers) {
    if (std::strcmp(wrapper.name, name) == 0) return wrapper.function;
  }
  return real;
}

namespace {

using tessaly::test::ImageUses;
using tessaly::test::UsageRow;
using tessaly::test::UsedImage;
using tessaly::test::colourUsageRows;
using tessaly::test::depthUsageRows;
using tessaly::test::VulkanSession;
using tessaly::test::VulkanXrDevice;

constexpr std::array<float, 4> kWritten = {0.25f, 0.5f, 0.75f, 1.0f};

std::size_t validationCount() { return VulkanXrDevice::validationErrors().size(); }

// ---- The application's side ------------------------------------------------------

struct App {
  VulkanSession session;
  ImageUses uses;
  XrSpace local = XR_NULL_HANDLE;

  bool start(const std::vector<const char*>& extensions) {
    session.applicationName = "tessaly-requests-client";
    return session.start(extensions) && session.begin() && setUp();
  }

  // On a running session: the application's means of using images, and its LOCAL space.
  bool setUp() {
    if (const std::string failed = uses.create(session.vulkan.device); !failed.empty()) {
      std::printf("uses: %s\n", failed.c_str());
      return false;
    }
    XrReferenceSpaceCreateInfo spaceInfo{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
    spaceInfo.poseInReferenceSpace.orientation.w = 1.0f;
    return XR_SUCCEEDED(xrCreateReferenceSpace(session.session, &spaceInfo, &local));
  }

  void stop() {
    vkDeviceWaitIdle(session.vulkan.device);
    uses.destroy();
    if (local != XR_NULL_HANDLE) xrDestroySpace(local);
    local = XR_NULL_HANDLE;
    session.stop();
  }

  // A quad of a swapchain's 64x64 image a metre ahead.
  XrCompositionLayerQuad quad(XrSwapchain swapchain) const {
    XrCompositionLayerQuad layer{XR_TYPE_COMPOSITION_LAYER_QUAD};
    layer.space = local;
    layer.subImage = {swapchain, {{0, 0}, {64, 64}}, 0};
    layer.pose.orientation.w = 1.0f;
    layer.pose.position = {0.0f, 0.0f, -1.0f};
    layer.size = {1.0f, 1.0f};
    return layer;
  }

  VkCommandBuffer beginCommands() {
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = session.vulkan.commandPool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(session.vulkan.device, &info, &commands);
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &beginInfo);
    return commands;
  }

  void submitAndWait(VkCommandBuffer commands) {
    vkEndCommandBuffer(commands);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    vkQueueSubmit(session.vulkan.queue, 1, &submit, VK_NULL_HANDLE);
    vkQueueWaitIdle(session.vulkan.queue);
    vkFreeCommandBuffers(session.vulkan.device, session.vulkan.commandPool, 1, &commands);
  }

  // One image cycle: acquire, wait, record `use` into a command buffer of
  // the application's and run it, release.
  template <class Use>
  XrResult cycle(XrSwapchain swapchain, Use&& use) {
    std::uint32_t count = 0;
    xrEnumerateSwapchainImages(swapchain, 0, &count, nullptr);
    std::vector<XrSwapchainImageVulkan2KHR> images(count, {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR});
    XrResult result = xrEnumerateSwapchainImages(swapchain, count, &count,
                                                 reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data()));
    std::uint32_t index = 0;
    if (XR_SUCCEEDED(result)) result = xrAcquireSwapchainImage(swapchain, nullptr, &index);
    XrSwapchainImageWaitInfo waitInfo{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    waitInfo.timeout = XR_INFINITE_DURATION;
    if (XR_SUCCEEDED(result)) result = xrWaitSwapchainImage(swapchain, &waitInfo);
    if (XR_FAILED(result)) return result;
    ImageUses::Kept kept;
    VkCommandBuffer commands = beginCommands();
    use(commands, images[index].image, kept);
    submitAndWait(commands);
    uses.release(kept);
    return xrReleaseSwapchainImage(swapchain, nullptr);
  }

  // Waits, begins and ends one frame with the layers.
  XrResult frame(const std::vector<const XrCompositionLayerBaseHeader*>& layers) {
    XrFrameState state{XR_TYPE_FRAME_STATE};
    XrResult result = xrWaitFrame(session.session, nullptr, &state);
    if (XR_SUCCEEDED(result)) result = xrBeginFrame(session.session, nullptr);
    if (XR_FAILED(result)) return result;
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = state.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    endInfo.layerCount = static_cast<std::uint32_t>(layers.size());
    endInfo.layers = layers.empty() ? nullptr : layers.data();
    return xrEndFrame(session.session, &endInfo);
  }

  // A host-visible buffer of `size` bytes, mapped.
  bool hostBuffer(VkDeviceSize size, VkBuffer& buffer, VkDeviceMemory& memory, void*& mapped) {
    const VkDevice device = session.vulkan.device;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) return false;
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(session.vulkan.physicalDevice, &properties);
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = properties.memoryTypeCount;
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
      if ((requirements.memoryTypeBits & (1u << i)) != 0 &&
          (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
        allocate.memoryTypeIndex = i;
        break;
      }
    }
    if (allocate.memoryTypeIndex == properties.memoryTypeCount ||
        vkAllocateMemory(device, &allocate, nullptr, &memory) != VK_SUCCESS) {
      return false;
    }
    vkBindBufferMemory(device, buffer, memory, 0);
    return vkMapMemory(device, memory, 0, size, 0, &mapped) == VK_SUCCESS;
  }
};

XrSwapchainCreateInfo swapchainInfo(std::int64_t format, XrSwapchainUsageFlags usage, XrSwapchainCreateFlags flags = 0) {
  XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  info.createFlags = flags;
  info.usageFlags = usage;
  info.format = format;
  info.sampleCount = 1;
  info.width = 64;
  info.height = 64;
  info.faceCount = 1;
  info.arraySize = 1;
  info.mipCount = 1;
  return info;
}

// Creates a swapchain and prints "<what>: <result> vulkan <calls>", plus
// whether a failed create left a handle behind.
XrResult create(XrSession session, const XrSwapchainCreateInfo& info, const std::string& what, XrSwapchain& swapchain) {
  swapchain = XR_NULL_HANDLE;
  const int before = spy::calls.load();
  const XrResult result = xrCreateSwapchain(session, &info, &swapchain);
  std::printf("%s: %d vulkan %d\n", what.c_str(), static_cast<int>(result), spy::calls.load() - before);
  if (XR_FAILED(result)) {
    std::printf("%s handle: %d\n", what.c_str(), swapchain != XR_NULL_HANDLE ? 1 : 0);
  }
  return result;
}

// The end of a scenario: the application stops, the validation layer's errors are told.
int finish(App& app) {
  app.stop();
  tessaly::test::printValidation();
  std::printf("done\n");
  return 0;
}

// ---- usage ------------------------------------------------------------------------

float srgbEncode(float linear) {
  return linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}
float srgbDecode(float encoded) {
  return encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

// The application's uses of one image that its flags allow; the last write
// leaves a colour image holding kWritten, a depth image 0.5. Where copies out
// are allowed, the image is copied into `readBack` at the end.
void useAsAllowed(App& app, VkCommandBuffer commands, const UsedImage& image, XrSwapchainUsageFlags flags,
                  VkBuffer readBack, ImageUses::Kept& kept) {
  const bool depth = tessaly::test::isDepthFormat(image.format);
  const std::array<float, 4> value = depth ? std::array<float, 4>{0.5f, 0, 0, 0} : kWritten;
  if ((flags & XR_SWAPCHAIN_USAGE_SAMPLED_BIT) != 0) {
    app.uses.bind(image, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kept);
  }
  if ((flags & XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR) != 0) {
    app.uses.bind(image, 0, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, kept);
  }
  if ((flags & XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT) != 0) {
    app.uses.clearByTransfer(commands, image, value);
  }
  if ((flags & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) != 0) {
    if (depth) {
      app.uses.bind(image, 0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kept);
    } else {
      app.uses.storeByCompute(commands, image, 0, value, kept);
    }
  }
  const bool attachment = (flags & (XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT |
                                    XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) != 0;
  if (attachment) {
    app.uses.clearAsAttachment(commands, image, 0, image.format, value, kept);
  }
  const VkFormat sibling = tessaly::test::siblingFormat(image.format);
  if (attachment && (flags & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) != 0 && sibling != VK_FORMAT_UNDEFINED) {
    // Through the other format of the pair, the value that stores the same
    // bytes: an sRGB image's texels written through a UNORM view are the
    // encoded values, a UNORM image's through an sRGB view the decoded ones.
    const bool siblingIsSrgb = sibling == VK_FORMAT_R8G8B8A8_SRGB || sibling == VK_FORMAT_B8G8R8A8_SRGB;
    std::array<float, 4> same = value;
    for (std::size_t i = 0; i < 3; ++i) same[i] = siblingIsSrgb ? srgbDecode(value[i]) : srgbEncode(value[i]);
    app.uses.clearAsAttachment(commands, image, 0, sibling, same, kept);
  }
  if (readBack != VK_NULL_HANDLE) {
    app.uses.copyToBuffer(commands, image, readBack);
  }
}

int usage() {
  App app;
  if (!app.start({"XR_KHR_composition_layer_depth"})) return 1;
  const XrSession session = app.session.session;
  std::uint32_t count = 0;
  xrEnumerateSwapchainFormats(session, 0, &count, nullptr);
  std::vector<std::int64_t> formats(count);
  xrEnumerateSwapchainFormats(session, count, &count, formats.data());
  std::string list;
  for (const std::int64_t format : formats) list += " " + std::to_string(format);
  std::printf("formats:%s\n", list.c_str());

  // A colour image under the depth images' projection layers.
  XrSwapchain backdrop = XR_NULL_HANDLE;
  if (XR_FAILED(create(session, swapchainInfo(VK_FORMAT_R8G8B8A8_SRGB, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT),
                       "backdrop", backdrop))) {
    return 1;
  }
  app.cycle(backdrop, [&](VkCommandBuffer commands, VkImage image, ImageUses::Kept& kept) {
    app.uses.clearAsAttachment(commands, {image, VK_FORMAT_R8G8B8A8_SRGB, 64, 64}, 0, VK_FORMAT_R8G8B8A8_SRGB,
                               kWritten, kept);
  });

  for (const std::int64_t format : formats) {
    const auto vkFormat = static_cast<VkFormat>(format);
    const bool depth = tessaly::test::isDepthFormat(vkFormat);
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(app.session.vulkan.physicalDevice, vkFormat, &properties);
    std::printf("format %lld storage: %d\n", static_cast<long long>(format),
                (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0 ? 1 : 0);
    for (const UsageRow& row : depth ? depthUsageRows() : colourUsageRows()) {
      const std::string what = "row " + std::to_string(format) + " " + row.label;
      XrSwapchain swapchain = XR_NULL_HANDLE;
      const std::size_t validationBefore = validationCount();
      if (XR_FAILED(create(session, swapchainInfo(format, row.flags), what, swapchain))) continue;
      // Where copies out are allowed, what the uses wrote is copied into a buffer.
      VkBuffer buffer = VK_NULL_HANDLE;
      VkDeviceMemory memory = VK_NULL_HANDLE;
      void* mapped = nullptr;
      if (!depth && (row.flags & XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT) != 0 &&
          !app.hostBuffer(64 * 64 * 4, buffer, memory, mapped)) {
        return 1;
      }
      XrResult result = app.cycle(swapchain, [&](VkCommandBuffer commands, VkImage image, ImageUses::Kept& kept) {
        useAsAllowed(app, commands, {image, vkFormat, 64, 64}, row.flags, buffer, kept);
      });
      if (mapped != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(mapped);
        std::printf("%s pixel: %u %u %u %u\n", what.c_str(), bytes[0], bytes[1], bytes[2], bytes[3]);
        vkDestroyBuffer(app.session.vulkan.device, buffer, nullptr);
        vkFreeMemory(app.session.vulkan.device, memory, nullptr);
      }
      // Frames that show the image: a quad of it, or a projection layer
      // whose depth it is.
      const XrCompositionLayerQuad quad = app.quad(swapchain);
      XrCompositionLayerDepthInfoKHR depthInfo{XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
      depthInfo.subImage = quad.subImage;
      depthInfo.minDepth = 0.0f;
      depthInfo.maxDepth = 1.0f;
      depthInfo.nearZ = 0.1f;
      depthInfo.farZ = 100.0f;
      std::array<XrCompositionLayerProjectionView, 2> views{};
      for (auto& view : views) {
        view = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
        view.next = &depthInfo;
        view.pose.orientation.w = 1.0f;
        view.fov = {-0.5f, 0.5f, 0.5f, -0.5f};
        view.subImage = {backdrop, {{0, 0}, {64, 64}}, 0};
      }
      XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
      projection.space = app.local;
      projection.viewCount = 2;
      projection.views = views.data();
      const auto* layer = depth ? reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection)
                                : reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad);
      for (int i = 0; i < 2 && XR_SUCCEEDED(result); ++i) result = app.frame({layer});
      vkDeviceWaitIdle(app.session.vulkan.device);
      std::printf("%s used: %d validation %zu\n", what.c_str(), static_cast<int>(result),
                  validationCount() - validationBefore);
      xrDestroySwapchain(swapchain);
    }
  }
  xrDestroySwapchain(backdrop);
  return finish(app);
}

// ---- refused ------------------------------------------------------------------------

int refused() {
  App app;
  if (!app.start({})) return 1;
  const XrSession session = app.session.session;
  struct Row {
    const char* label;
    XrSwapchainCreateInfo info;
  };
  const XrSwapchainUsageFlags colour = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  // Four samples of a storage image: the device is not made with shaderStorageImageMultisample.
  XrSwapchainCreateInfo multisampledStorage = swapchainInfo(37, colour | XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT);
  multisampledStorage.sampleCount = 4;
  const std::vector<Row> rows = {
      {"format 44", swapchainInfo(44, colour)},    // B8G8R8A8_UNORM
      {"format 98", swapchainInfo(98, colour)},    // R32_UINT
      {"format 97", swapchainInfo(97, colour)},    // R16G16B16A16_SFLOAT
      {"format 158", swapchainInfo(158, colour)},  // ASTC_4x4_SRGB_BLOCK
      {"format 0", swapchainInfo(0, colour)},      // UNDEFINED
      {"protected content", swapchainInfo(43, colour, XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT)},
      {"protected static image",
       swapchainInfo(43, colour, XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT | XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT)},
      {"create bit 0x4", swapchainInfo(43, colour, 0x4)},
      {"usage bit 0x100", swapchainInfo(43, colour | 0x100)},
      {"usage bit 0x80000000", swapchainInfo(43, colour | 0x80000000u)},
      {"colour attachment of format 126", swapchainInfo(126, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT)},
      {"depth attachment of format 43", swapchainInfo(43, XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)},
      {"multisampled storage", multisampledStorage},
      // Beside them, made: a static image.
      {"static image", swapchainInfo(43, colour, XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT)},
  };
  for (const Row& row : rows) {
    XrSwapchain swapchain = XR_NULL_HANDLE;
    const std::string what = std::string("refused ") + row.label;
    if (XR_FAILED(create(session, row.info, what, swapchain))) continue;
    // Made: one image cycle, and a frame that shows the image as a quad.
    XrResult result = app.cycle(swapchain, [](VkCommandBuffer, VkImage, ImageUses::Kept&) {});
    const XrCompositionLayerQuad quad = app.quad(swapchain);
    if (XR_SUCCEEDED(result)) result = app.frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)});
    vkDeviceWaitIdle(app.session.vulkan.device);
    std::printf("%s shown: %d\n", what.c_str(), static_cast<int>(result));
    xrDestroySwapchain(swapchain);
  }
  return finish(app);
}

XrSwapchainCreateInfo multisampledStorageInfo() {
  XrSwapchainCreateInfo info = swapchainInfo(37, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT |
                                                     XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT);
  info.sampleCount = 4;
  return info;
}

// On a device made with shaderStorageImageMultisample, a multisampled
// storage image is made, bound as one and shown; the feature is given in
// pEnabledFeatures, or (`inChain`) in a VkPhysicalDeviceFeatures2 of the
// device's create info.
int featured(bool inChain) {
  const XrSwapchainCreateInfo multisampledStorage = multisampledStorageInfo();
  App featured;
  VkPhysicalDeviceFeatures features{};
  features.shaderStorageImageMultisample = VK_TRUE;
  featured.session.deviceOptions.features = &features;
  featured.session.deviceOptions.featuresInChain = inChain;
  if (!featured.start({})) return 1;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  if (XR_SUCCEEDED(create(featured.session.session, multisampledStorage, "multisampled storage with the feature",
                          swapchain))) {
    XrResult result = featured.cycle(swapchain, [&](VkCommandBuffer, VkImage image, ImageUses::Kept& kept) {
      UsedImage used{image, VK_FORMAT_R8G8B8A8_UNORM, 64, 64};
      used.samples = 4;
      featured.uses.bind(used, 0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kept);
    });
    const XrCompositionLayerQuad quad = featured.quad(swapchain);
    if (XR_SUCCEEDED(result)) {
      result = featured.frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)});
    }
    vkDeviceWaitIdle(featured.session.vulkan.device);
    std::printf("multisampled storage with the feature shown: %d\n", static_cast<int>(result));
    xrDestroySwapchain(swapchain);
  }
  return finish(featured);
}

// ---- reused ----------------------------------------------------------------------------

// An allocator that hands a freed block back to the next request of the same
// size and alignment, the most recently freed first, as engines' pool
// allocators do: a device made after another was destroyed gets its handle
// value.
class ReusingAllocator {
 public:
  VkAllocationCallbacks callbacks() {
    VkAllocationCallbacks callbacks{};
    callbacks.pUserData = this;
    callbacks.pfnAllocation = &allocate;
    callbacks.pfnReallocation = &reallocate;
    callbacks.pfnFree = &release;
    return callbacks;
  }

 private:
  using Shape = std::pair<std::size_t, std::size_t>;  // size, alignment

  static void* VKAPI_CALL allocate(void* user, std::size_t size, std::size_t alignment, VkSystemAllocationScope) {
    auto* self = static_cast<ReusingAllocator*>(user);
    const Shape shape{size, std::max<std::size_t>(alignment, sizeof(void*))};
    std::lock_guard lock(self->mutex_);
    void* block = nullptr;
    if (auto& freed = self->freed_[shape]; !freed.empty()) {
      block = freed.back();
      freed.pop_back();
    } else if (posix_memalign(&block, shape.second, size == 0 ? 1 : size) != 0) {
      return nullptr;
    }
    self->shapes_[block] = shape;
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
    auto* self = static_cast<ReusingAllocator*>(user);
    std::size_t old = 0;
    {
      std::lock_guard lock(self->mutex_);
      old = self->shapes_[original].first;
    }
    std::memcpy(block, original, std::min(old, size));
    release(user, original);
    return block;
  }
  static void VKAPI_CALL release(void* user, void* block) {
    if (block == nullptr) return;
    auto* self = static_cast<ReusingAllocator*>(user);
    std::lock_guard lock(self->mutex_);
    auto found = self->shapes_.find(block);
    if (found == self->shapes_.end()) return;
    self->freed_[found->second].push_back(block);
    self->shapes_.erase(found);
  }

  std::mutex mutex_;
  std::map<void*, Shape> shapes_;
  std::map<Shape, std::vector<void*>> freed_;
};

// Devices made one after another at the same handle value. The first is made
// through xrCreateVulkanDeviceKHR with shaderStorageImageMultisample and
// serves a session, which is destroyed with it. The application then makes
// its next device itself, without the feature, on the same physical device
// of the same instance: nothing tells it from the first, and its session is
// made. Then one on a Vulkan instance of its own: its session is made, and
// a multisampled storage swapchain on it refused before Vulkan sees it.
// Then again one on the first instance without the feature: the session on
// the other instance's device told the runtime the first device was gone,
// so this one's multisampled storage swapchain is refused too.
int reused() {
  App client;
  client.session.applicationName = "tessaly-requests-client";
  VulkanSession& app = client.session;
  if (!app.prepare({})) return 1;
  VulkanXrDevice& vulkan = app.vulkan;
  ReusingAllocator pool;
  const VkAllocationCallbacks allocator = pool.callbacks();
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = vulkan.queueFamily;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo plainInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  plainInfo.queueCreateInfoCount = 1;
  plainInfo.pQueueCreateInfos = &queueInfo;

  // A session on `device` (of `instance` and `physicalDevice`), asked for
  // and, with `storage`, a multisampled storage swapchain on it; destroyed.
  auto sessionOn = [&](const std::string& what, VkInstance instance, VkPhysicalDevice physicalDevice, VkDevice device,
                       bool storage) {
    XrGraphicsBindingVulkan2KHR binding{XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR};
    binding.instance = instance;
    binding.physicalDevice = physicalDevice;
    binding.device = device;
    binding.queueFamilyIndex = vulkan.queueFamily;
    XrSessionCreateInfo info{XR_TYPE_SESSION_CREATE_INFO};
    info.next = &binding;
    info.systemId = app.system;
    XrSession session = XR_NULL_HANDLE;
    const XrResult result = xrCreateSession(app.instance, &info, &session);
    std::printf("%s session: %d\n", what.c_str(), static_cast<int>(result));
    if (XR_SUCCEEDED(result) && storage) {
      const std::size_t validationBefore = validationCount();
      XrSwapchain swapchain = XR_NULL_HANDLE;
      if (XR_SUCCEEDED(create(session, multisampledStorageInfo(), what + " multisampled storage", swapchain))) {
        xrDestroySwapchain(swapchain);
      }
      std::printf("%s validation: %zu\n", what.c_str(), validationCount() - validationBefore);
    }
    if (session != XR_NULL_HANDLE) xrDestroySession(session);
  };

  // The first device, through the runtime, with the feature.
  PFN_xrVoidFunction function = nullptr;
  xrGetInstanceProcAddr(app.instance, "xrCreateVulkanDeviceKHR", &function);
  auto createDevice = reinterpret_cast<PFN_xrCreateVulkanDeviceKHR>(function);
  VkPhysicalDeviceFeatures features{};
  features.shaderStorageImageMultisample = VK_TRUE;
  VkDeviceCreateInfo featuredInfo = plainInfo;
  featuredInfo.pEnabledFeatures = &features;
  XrVulkanDeviceCreateInfoKHR deviceCreate{XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
  deviceCreate.systemId = app.system;
  deviceCreate.pfnGetInstanceProcAddr = &::vkGetInstanceProcAddr;
  deviceCreate.vulkanPhysicalDevice = vulkan.physicalDevice;
  deviceCreate.vulkanCreateInfo = &featuredInfo;
  deviceCreate.vulkanAllocator = &allocator;
  VkDevice first = VK_NULL_HANDLE;
  VkResult vkResult = VK_ERROR_UNKNOWN;
  if (createDevice == nullptr || XR_FAILED(createDevice(app.instance, &deviceCreate, &first, &vkResult))) return 1;
  sessionOn("first device", vulkan.instance, vulkan.physicalDevice, first, false);
  vkDestroyDevice(first, &allocator);

  // The application's own device on the same physical device, without the feature.
  VkDevice own = VK_NULL_HANDLE;
  if (vkCreateDevice(vulkan.physicalDevice, &plainInfo, &allocator, &own) != VK_SUCCESS) return 1;
  std::printf("own device at the first one's handle: %d\n", own == first ? 1 : 0);
  sessionOn("own device", vulkan.instance, vulkan.physicalDevice, own, false);
  vkDestroyDevice(own, &allocator);

  // The application's own device on a Vulkan instance of its own.
  VkApplicationInfo appInfo{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  appInfo.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &appInfo;
  VkInstance otherInstance = VK_NULL_HANDLE;
  if (vkCreateInstance(&instanceInfo, nullptr, &otherInstance) != VK_SUCCESS) return 1;
  std::uint32_t count = 1;
  VkPhysicalDevice otherPhysical = VK_NULL_HANDLE;
  vkEnumeratePhysicalDevices(otherInstance, &count, &otherPhysical);
  VkDevice other = VK_NULL_HANDLE;
  if (otherPhysical == VK_NULL_HANDLE || vkCreateDevice(otherPhysical, &plainInfo, &allocator, &other) != VK_SUCCESS) {
    return 1;
  }
  std::printf("device of another instance at the first one's handle: %d\n", other == first ? 1 : 0);
  sessionOn("device of another instance", otherInstance, otherPhysical, other, true);
  vkDestroyDevice(other, &allocator);
  vkDestroyInstance(otherInstance, nullptr);

  // The application's own device on the first instance again, without the feature.
  VkDevice again = VK_NULL_HANDLE;
  if (vkCreateDevice(vulkan.physicalDevice, &plainInfo, &allocator, &again) != VK_SUCCESS) return 1;
  std::printf("own device again at the first one's handle: %d\n", again == first ? 1 : 0);
  sessionOn("own device again", vulkan.instance, vulkan.physicalDevice, again, true);
  vkDestroyDevice(again, &allocator);
  return finish(client);
}

// ---- sessions ------------------------------------------------------------------------

int sessions(const std::string& only) {
  App client;
  client.session.applicationName = "tessaly-requests-client";
  VulkanSession& app = client.session;
  if (!app.prepare({})) return 1;
  VulkanXrDevice& vulkan = app.vulkan;

  // A device the runtime did not see made: one queue of the same family.
  std::uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(vulkan.physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(vulkan.physicalDevice, &familyCount, families.data());
  std::printf("families: %u, queues of family %u: %u\n", familyCount, vulkan.queueFamily,
              families[vulkan.queueFamily].queueCount);
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = vulkan.queueFamily;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  VkDevice unseen = VK_NULL_HANDLE;
  if (vkCreateDevice(vulkan.physicalDevice, &deviceInfo, nullptr, &unseen) != VK_SUCCESS) return 1;

  struct Row {
    std::string label;
    XrGraphicsBindingVulkan2KHR binding;
    XrSessionCreateInfo info;
  };
  XrSessionCreateInfo valid{XR_TYPE_SESSION_CREATE_INFO};
  valid.systemId = app.system;
  auto row = [&](const std::string& label, auto&& change) {
    Row made{label, vulkan.binding(), valid};
    change(made.binding, made.info);
    return made;
  };
  const std::uint32_t familyQueues = families[vulkan.queueFamily].queueCount;
  const std::vector<Row> rows = {
      row("queue family 7", [](auto& b, auto&) { b.queueFamilyIndex = 7; }),
      row("queue family beyond the families",
          [&](auto& b, auto&) { b.queueFamilyIndex = familyCount; }),
      row("queue index 3", [](auto& b, auto&) { b.queueIndex = 3; }),
      row("queue index 1 of a device made with one queue", [](auto& b, auto&) { b.queueIndex = 1; }),
      row("no physical device", [](auto& b, auto&) { b.physicalDevice = VK_NULL_HANDLE; }),
      // A handle no physical device has: compared with the device's own, never handed to Vulkan.
      row("another physical device",
          [](auto& b, auto&) { b.physicalDevice = reinterpret_cast<VkPhysicalDevice>(std::uintptr_t{0x5eed}); }),
      row("no instance", [](auto& b, auto&) { b.instance = VK_NULL_HANDLE; }),
      row("no device", [](auto& b, auto&) { b.device = VK_NULL_HANDLE; }),
      row("unseen device, queue index beyond its family",
          [&](auto& b, auto&) {
            b.device = unseen;
            b.queueIndex = familyQueues;
          }),
      row("unseen device, queue family beyond the families",
          [&](auto& b, auto&) {
            b.device = unseen;
            b.queueFamilyIndex = familyCount;
          }),
      row("create flags 1", [](auto&, auto& i) { i.createFlags = 1; }),
      row("system 7", [](auto&, auto& i) { i.systemId = 7; }),
  };
  for (const Row& r : rows) {
    if (!only.empty() && r.label != only) continue;
    XrSessionCreateInfo info = r.info;
    info.next = &r.binding;
    XrSession session = XR_NULL_HANDLE;
    const int before = spy::calls.load();
    const XrResult result = xrCreateSession(app.instance, &info, &session);
    std::printf("session %s: %d vulkan %d handle %d\n", r.label.c_str(), static_cast<int>(result),
                spy::calls.load() - before, session != XR_NULL_HANDLE ? 1 : 0);
    if (session != XR_NULL_HANDLE) xrDestroySession(session);
  }
  vkDestroyDevice(unseen, nullptr);
  if (!only.empty()) return finish(client);

  // Then the valid session works: it begins and shows a frame.
  const XrGraphicsBindingVulkan2KHR binding = vulkan.binding();
  valid.next = &binding;
  const int before = spy::calls.load();
  XrResult result = xrCreateSession(app.instance, &valid, &app.session);
  std::printf("session valid: %d vulkan %s\n", static_cast<int>(result),
              spy::calls.load() > before ? "used" : "unused");
  if (XR_FAILED(result) || !app.begin() || !client.setUp()) return 1;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  const XrSwapchainUsageFlags colour = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  if (XR_FAILED(create(app.session, swapchainInfo(VK_FORMAT_R8G8B8A8_SRGB, colour), "session valid swapchain",
                       swapchain))) {
    return 1;
  }
  result = client.cycle(swapchain, [&](VkCommandBuffer commands, VkImage image, ImageUses::Kept& kept) {
    client.uses.clearAsAttachment(commands, {image, VK_FORMAT_R8G8B8A8_SRGB, 64, 64}, 0, VK_FORMAT_R8G8B8A8_SRGB,
                                  kWritten, kept);
  });
  const XrCompositionLayerQuad quad = client.quad(swapchain);
  if (XR_SUCCEEDED(result)) result = client.frame({reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)});
  std::printf("session valid frame: %d\n", static_cast<int>(result));
  xrDestroySwapchain(swapchain);
  return finish(client);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // every fact reaches the test, even before a crash
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "usage") return usage();
  if (scenario == "refused") return refused();
  if (scenario == "featured") return featured(false);
  if (scenario == "featured-in-chain") return featured(true);
  if (scenario == "reused") return reused();
  if (scenario == "sessions") return sessions(argc > 2 ? argv[2] : "");
  std::fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
  return 2;
}
