#pragma once

// Vulkan swapchains of OpenXR sessions: the formats offered to applications
// and `VulkanRhiSwapchain`, a set of images made on the rendering library's
// device of a session's bundle, with one 2D view per image and array layer.

#include <openxr/openxr.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "compositor/sim_gfx_interfaces.h"
#include "pentol/src/rhi/image.h"

namespace vexa::pentol::rhi::vulkan {
class VulkanImage;
class VulkanImageView;
}  // namespace vexa::pentol::rhi::vulkan

namespace tessaly {

class FencedCommandBuffers;
class VulkanBundle;
class XrSessionData;
class XrSwapchainData;

struct VulkanSwapchain {
  // The formats offered to applications, in the order they are offered; no
  // other format is accepted.
  static std::vector<VkFormat> getSupportedSwapchainFormats();
  static bool isSupportedDepthFormat(VkFormat format);
};

class VulkanRhiSwapchain : public IGfxSwapchain {
 public:
  using VulkanImage = vexa::pentol::rhi::vulkan::VulkanImage;
  using VulkanImageView = vexa::pentol::rhi::vulkan::VulkanImageView;

  // Whether the session's device can make the images of a create info,
  // asked before any handle or Vulkan object exists. A refusal logs one line
  // and answers XR_ERROR_FEATURE_UNSUPPORTED for protected content, a create
  // or usage bit OpenXR does not define, an attachment usage of the other
  // kind than the format's (colour or depth-stencil), six faces (cube maps
  // are not offered), multisampled storage on a device not known to have
  // been made with shaderStorageImageMultisample, and a usage the device has
  // no image of in that format and shape (storage of an sRGB format, say);
  // XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED for a format that is not offered,
  // or one the device has no such image of even for the runtime's own use
  // (not with that sample count either); XR_ERROR_VALIDATION_FAILURE for a
  // face count other than 1 or 6, a sample count that is not a power of two
  // up to the system's maxSwapchainSampleCount, a size of 0 or beyond the
  // system's maximum, no layer or level, and a shape Vulkan or the device
  // cannot make (more mip levels than the size has, several samples with
  // several levels, more layers or a larger extent than the device's
  // limits).
  static XrResult check(const VulkanBundle& bundle, const XrSessionData& session,
                        const XrSwapchainCreateInfo& createInfo);

  // `imageCount` images from the create info's format, size, layers, mips and
  // samples, with the usage the runtime needs plus the create info's usage
  // flags (each made the image's Vulkan usage or create flag); null (with a
  // message) for a format without an image format or a failed image. Create
  // flags are not read; callers check the create info first (check).
  static std::shared_ptr<VulkanRhiSwapchain> create(const std::shared_ptr<VulkanBundle>& bundle,
                                                    const XrSwapchainCreateInfo* createInfo, std::uint32_t imageCount);

  VulkanRhiSwapchain(std::shared_ptr<VulkanBundle> bundle, const vexa::pentol::rhi::ImageLayout& layout,
                     std::vector<std::shared_ptr<VulkanImage>> images,
                     std::vector<std::vector<std::shared_ptr<VulkanImageView>>> imageViews);
  ~VulkanRhiSwapchain() override;

  // The two-call idiom over the images, into an array of XrSwapchainImageVulkanKHR.
  XrResult enumerateImages(std::uint32_t capacity, std::uint32_t* countOutput, XrSwapchainImageBaseHeader* images) const;
  // The Vulkan format number of the images; 0 (with a message) when there is none.
  std::int64_t getFormat() const;
  GraphicsApi getGraphicsApi() const override { return GraphicsApi::Vulkan; }

  const std::shared_ptr<VulkanBundle>& bundle() const { return bundle_; }
  const vexa::pentol::rhi::ImageLayout& imageLayout() const { return imageLayout_; }
  std::size_t imageCount() const { return images_.size(); }
  // The image's Vulkan handle, null for an index out of range.
  VkImage image(std::uint32_t index) const;
  // The view of one image and array layer, null when there is none.
  VkImageView imageView(std::uint32_t index, std::uint32_t layer) const;
  const std::vector<std::shared_ptr<VulkanImage>>& images() const { return images_; }
  const std::vector<std::vector<std::shared_ptr<VulkanImageView>>>& imageViews() const { return imageViews_; }
  // The layout the application is handed and gives back every image in: the
  // colour attachment layout, or the depth-stencil one for depth formats.
  VkImageLayout attachmentLayout() const;
  // The aspects a layout transition of the images names: colour, depth, or
  // depth and stencil together for formats with both (one alone needs
  // separateDepthStencilLayouts, which the application's device may not have
  // enabled).
  VkImageAspectFlags barrierAspect() const;
  // Moves image `index` to the layout an acquired image starts each use in:
  // the colour attachment layout, or the depth-stencil one for depth formats
  // (every mip level and array layer), contents undefined. Nothing waits for other work
  // on the queue: the barrier is recorded once per image in a command buffer
  // of its own and submitted with that buffer's fence, and the call waits
  // only while the same image's previous transition is still pending. On the
  // queue the transition comes after every earlier submission's use of the
  // image (the compositor's last read of it) and before every later one.
  VkResult transitionForAcquire(std::uint32_t index);

  // Keeps `backing` (for example the memory and mapping images made
  // elsewhere are bound to) until the images and views have been released,
  // after the work on the session's queue.
  void keepAlive(std::shared_ptr<void> backing) { backing_ = std::move(backing); }

 private:
  std::shared_ptr<VulkanBundle> bundle_;
  vexa::pentol::rhi::ImageLayout imageLayout_;
  std::vector<std::shared_ptr<VulkanImage>> images_;
  std::vector<std::vector<std::shared_ptr<VulkanImageView>>> imageViews_;
  std::shared_ptr<void> backing_;
  // One command buffer and fence per image, made with the first acquire.
  std::unique_ptr<FencedCommandBuffers> acquireTransitions_;
};

// An OpenXR swapchain of a Vulkan session for the runtime's own use; the
// caller keeps a weak reference and destroys the handle the usual way.
XrResult createXrVkSwapchain(std::shared_ptr<XrSessionData> session, const XrSwapchainCreateInfo& createInfo,
                             std::weak_ptr<XrSwapchainData>& swapchain);

}  // namespace tessaly
