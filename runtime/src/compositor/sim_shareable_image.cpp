/*
 * Creates Vulkan images whose memory can leave the device as a file descriptor, and hands that
 * descriptor out on request. Creation first asks the driver whether the format and usage permit
 * it, then makes the image, allocates and binds exportable memory, and adds a view. Each step
 * stores its handle in the object at once, so an early return lets the destructor release what
 * exists so far. The create info and allocation size are kept beside the handles, because an
 * importer has to repeat both exactly.
 */
#include "compositor/sim_shareable_image.h"

#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_loader.h"

namespace tessaly {

namespace {

// No chain is set, since the result is also kept as the importer's description. Type and tiling
// must stay the same as those queried in supported(), or its answer would concern a different
// image.
VkImageCreateInfo imageInfoOf(std::uint32_t width, std::uint32_t height, VkFormat format, VkImageUsageFlags usage) {
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  return info;
}

PFN_vkGetMemoryFdKHR getMemoryFdOf(const VulkanBundle& bundle) {
  // Null on a device that was made without the extension.
  return reinterpret_cast<PFN_vkGetMemoryFdKHR>(vkGetDeviceProcAddr(bundle.device, "vkGetMemoryFdKHR"));
}

}  // namespace

bool ShareableImage::supported(const VulkanBundle& bundle, VkFormat format, VkImageUsageFlags usage) {
  if (bundle.device == VK_NULL_HANDLE || getMemoryFdOf(bundle) == nullptr) {
    return false;
  }
  // The function is looked up under its core name first, then under the KHR alias, which an
  // instance offers when it has the feature only as an extension.
  auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties2>(
      vkGetInstanceProcAddr(bundle.instance, "vkGetPhysicalDeviceImageFormatProperties2"));
  if (properties2 == nullptr) {
    properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties2>(
        vkGetInstanceProcAddr(bundle.instance, "vkGetPhysicalDeviceImageFormatProperties2KHR"));
  }
  if (properties2 == nullptr) {
    return false;
  }
  VkPhysicalDeviceExternalImageFormatInfo external{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO};
  external.handleType = kHandleType;
  VkPhysicalDeviceImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
  // Chaining the handle type turns this into a question about external memory; without it the
  // driver would answer for an ordinary image only.
  info.pNext = &external;
  info.format = format;
  info.type = VK_IMAGE_TYPE_2D;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  VkExternalImageFormatProperties externalProperties{VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
  VkImageFormatProperties2 properties{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  properties.pNext = &externalProperties;
  if (properties2(bundle.physicalDevice, &info, &properties) != VK_SUCCESS) {
    return false;
  }
  // Both directions are needed: this device exports and the other one imports. Feature bits 0x6
  // (exportable 0x2, importable 0x4) pass, while 0x2 alone fails. A dedicated-only format needs no
  // extra test, because create() makes a dedicated allocation.
  const VkExternalMemoryFeatureFlags features = externalProperties.externalMemoryProperties.externalMemoryFeatures;
  return (features & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT) != 0 &&
         (features & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) != 0;
}

std::shared_ptr<ShareableImage> ShareableImage::create(std::shared_ptr<VulkanBundle> bundle, std::uint32_t width,
                                                       std::uint32_t height, VkFormat format,
                                                       VkImageUsageFlags usage) {
  if (!bundle || !supported(*bundle, format, usage)) {
    SIM_LOG_ONCE(Warning,
                 "The session's Vulkan device cannot share images with the desktop window's device "
                 "(VK_KHR_external_memory_fd): the window shows no image of them");
    return nullptr;
  }
  auto made = std::make_shared<ShareableImage>();
  made->bundle_ = bundle;
  made->getMemoryFd_ = getMemoryFdOf(*bundle);
  made->description_.info = imageInfoOf(width, height, format, usage);
  VkExternalMemoryImageCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
  external.handleTypes = kHandleType;
  // The external-memory chain goes on a copy: it points to a local struct, which a pointer kept in
  // description_ would outlive.
  VkImageCreateInfo info = made->description_.info;
  info.pNext = &external;
  if (const VkResult res = vkCreateImage(bundle->device, &info, nullptr, &made->image_); res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateImage of a shareable image failed, %d", static_cast<int>(res));
    // After a failed call the output handle is not to be relied on; null is what the destructor
    // can pass to Vulkan harmlessly.
    made->image_ = VK_NULL_HANDLE;
    return nullptr;
  }
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(bundle->device, made->image_, &requirements);
  VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  dedicated.image = made->image_;
  // The allocation chain runs from the allocation to the export info to the dedicated info. The
  // handle type named here has to include the one exportMemory() asks for later.
  VkExportMemoryAllocateInfo exported{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO};
  exported.pNext = &dedicated;
  exported.handleTypes = kHandleType;
  VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocation.pNext = &exported;
  allocation.allocationSize = requirements.size;
  allocation.memoryTypeIndex =
      findMemoryTypeIndex(bundle->memoryProperties, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (const VkResult res = vkAllocateMemory(bundle->device, &allocation, nullptr, &made->memory_);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "vkAllocateMemory of a shareable image failed, %d", static_cast<int>(res));
    made->memory_ = VK_NULL_HANDLE;
    return nullptr;
  }
  made->description_.allocationSize = requirements.size;
  // Offset 0 is required, because a dedicated allocation belongs to this one image and starts with
  // it.
  if (const VkResult res = vkBindImageMemory(bundle->device, made->image_, made->memory_, 0); res != VK_SUCCESS) {
    SIM_LOG(Error, "vkBindImageMemory of a shareable image failed, %d", static_cast<int>(res));
    return nullptr;
  }
  if (createImageView(*bundle, made->image_, format, made->view_) != VK_SUCCESS) {
    made->view_ = VK_NULL_HANDLE;
    return nullptr;
  }
  return made;
}

// Handles go in reverse order of creation: view, image, memory. Those still null after a partial
// create() are ignored by Vulkan, and a default-constructed object has no bundle and so nothing to
// release.
ShareableImage::~ShareableImage() {
  if (!bundle_) {
    return;
  }
  vkDestroyImageView(bundle_->device, view_, nullptr);
  vkDestroyImage(bundle_->device, image_, nullptr);
  vkFreeMemory(bundle_->device, memory_, nullptr);
}

int ShareableImage::exportMemory() const {
  if (getMemoryFd_ == nullptr || memory_ == VK_NULL_HANDLE) {
    return -1;
  }
  VkMemoryGetFdInfoKHR info{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR};
  info.memory = memory_;
  info.handleType = kHandleType;
  int fd = -1;
  if (const VkResult res = getMemoryFd_(bundle_->device, &info, &fd); res != VK_SUCCESS) {
    SIM_LOG(Error, "vkGetMemoryFdKHR failed, %d", static_cast<int>(res));
    return -1;
  }
  return fd;
}

}  // namespace tessaly
