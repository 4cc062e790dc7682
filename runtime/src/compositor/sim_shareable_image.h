#pragma once

// An image of a session's device whose memory another Vulkan device on the
// same physical device can import: its memory is exportable as an opaque
// file descriptor (VK_KHR_external_memory_fd). The compositor's eye images
// and the swapchain previews' targets are made so when the desktop window
// shows them: the window draws on a device of its own, which imports them
// and samples the same memory, with nothing copied.
//
// The image is created with one mip level, one layer and one sample, optimal
// tiling and exclusive sharing, in a dedicated allocation; it has one 2D view
// of its own. Whoever holds the last reference destroys the view and the
// image and frees the memory, on the session's device: the holder makes sure
// that nothing submitted on that device still uses them.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>

namespace tessaly {

class VulkanBundle;

class ShareableImage {
 public:
  // The kind of handle the memory is exported as and imported from.
  static constexpr VkExternalMemoryHandleTypeFlagBits kHandleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;

  // What an importer needs to make the same image on its own device: the
  // image's create info (without a chain) and the memory's size.
  struct Description {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    VkDeviceSize allocationSize = 0;
  };

  // Whether the device can make images of `format` and `usage` with
  // exportable memory: the device has VK_KHR_external_memory_fd and the
  // format allows it.
  static bool supported(const VulkanBundle& bundle, VkFormat format, VkImageUsageFlags usage);
  // A 2D image of that size, format and usage with exportable memory; null
  // (logged once) on failure.
  static std::shared_ptr<ShareableImage> create(std::shared_ptr<VulkanBundle> bundle, std::uint32_t width,
                                                std::uint32_t height, VkFormat format, VkImageUsageFlags usage);

  ShareableImage() = default;
  ~ShareableImage();
  ShareableImage(const ShareableImage&) = delete;
  ShareableImage& operator=(const ShareableImage&) = delete;

  VkImage image() const { return image_; }
  VkImageView view() const { return view_; }
  const Description& description() const { return description_; }
  VkExtent2D extent() const { return {description_.info.extent.width, description_.info.extent.height}; }
  // A new file descriptor of the image's memory, which the caller owns (an
  // import on success takes it over); -1 on failure.
  int exportMemory() const;

 private:
  std::shared_ptr<VulkanBundle> bundle_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  Description description_;
  PFN_vkGetMemoryFdKHR getMemoryFd_ = nullptr;
};

}  // namespace tessaly
