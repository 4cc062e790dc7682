#ifndef XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_VULKAN
#endif
#include <vulkan/vulkan.h>

#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include "rendering/sim_vulkan_swapchain.h"

#include <algorithm>

#include "logs/sim_log.h"
#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"
#include "sim_system.h"
#include "sim_xr_checks.h"

namespace tessaly {

namespace rhi = vexa::pentol::rhi;

namespace {

constexpr VkFormat kSupportedFormats[] = {
    VK_FORMAT_R8G8B8A8_SRGB,     // 43, colour
    VK_FORMAT_B8G8R8A8_SRGB,     // 50, colour
    VK_FORMAT_R8G8B8A8_UNORM,    // 37, colour, composited as linear values
    VK_FORMAT_D16_UNORM,         // 124, depth
    VK_FORMAT_D24_UNORM_S8_UINT, // 129, depth and stencil
    VK_FORMAT_D32_SFLOAT,        // 126, depth
    VK_FORMAT_D32_SFLOAT_S8_UINT,// 130, depth and stencil
};

// The usage bits OpenXR defines (0x80 is the input-attachment bit of
// XR_MND_swapchain_usage_input_attachment_bit and its KHR successor).
constexpr XrSwapchainUsageFlags kKnownUsage =
    XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
    XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT | XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT |
    XR_SWAPCHAIN_USAGE_SAMPLED_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT | XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_MND;

// The images of a swapchain: the create info's size, layers, mips and
// samples in `format`.
rhi::ImageLayout imageLayoutOf(const XrSwapchainCreateInfo& createInfo, rhi::ImageFormat format) {
  rhi::ImageLayout layout;
  layout.format = format;
  layout.width = static_cast<std::int32_t>(createInfo.width);
  layout.height = static_cast<std::int32_t>(createInfo.height);
  layout.depth = 0;
  layout.layers = static_cast<std::int32_t>(createInfo.arraySize);
  layout.mipLevels = static_cast<std::int32_t>(createInfo.mipCount);
  layout.samples = static_cast<std::int32_t>(createInfo.sampleCount);
  return layout;
}

// What the runtime itself does with every swapchain image: it hands the
// images out in their attachment layout (which needs the attachment usage of
// the format), samples them (composition, previews, the multisample resolve
// of depth) and copies colour images (composition of a layer that covers an
// eye, the multisample resolve of colour, session capture of the composited
// images).
rhi::Image::Usage runtimeUsage(rhi::ImageFormat format) {
  rhi::Image::Usage usage;
  usage.impliedTransfer = false;
  usage.attachment = true;
  usage.sampled = true;
  usage.transferSource = !rhi::vulkan::isDepthFormat(format);
  return usage;
}

// The runtime's own usage plus what the application asked for. The
// attachment usage is the format's own kind (colour or depth-stencil); a
// request for the other kind is refused by `check`.
rhi::Image::Usage imageUsage(const XrSwapchainCreateInfo& createInfo, rhi::ImageFormat format) {
  rhi::Image::Usage usage = runtimeUsage(format);
  const XrSwapchainUsageFlags asked = createInfo.usageFlags;
  usage.storage = (asked & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) != 0;
  usage.transferSource = usage.transferSource || (asked & XR_SWAPCHAIN_USAGE_TRANSFER_SRC_BIT) != 0;
  usage.transferDestination = (asked & XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT) != 0;
  usage.mutableFormat = (asked & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) != 0;
  usage.inputAttachment = (asked & XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_MND) != 0;
  return usage;
}

}  // namespace

std::vector<VkFormat> VulkanSwapchain::getSupportedSwapchainFormats() {
  return {std::begin(kSupportedFormats), std::end(kSupportedFormats)};
}

bool VulkanSwapchain::isSupportedDepthFormat(VkFormat format) {
  return format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT ||
         format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

XrResult VulkanRhiSwapchain::check(const VulkanBundle& bundle, const XrSessionData& session,
                                   const XrSwapchainCreateInfo& createInfo) {
  // The fields in their order, then the device.
  if ((createInfo.createFlags & XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT) != 0) {
    SIM_LOG(Error, "xrCreateSwapchain: protected content (XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT) is not supported");
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  if ((createInfo.createFlags & ~static_cast<XrSwapchainCreateFlags>(XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT)) != 0) {
    SIM_LOG(Error, "xrCreateSwapchain: createFlags 0x%llx hold bits the runtime does not know",
            static_cast<unsigned long long>(createInfo.createFlags));
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  // The input-attachment bit is known only to an instance that enabled an
  // extension defining it.
  XrSwapchainUsageFlags known = kKnownUsage & ~XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_MND;
  const auto instance = session.instanceData();
  if (instance && (instance->isExtensionEnabled("XR_KHR_swapchain_usage_input_attachment_bit") ||
                   instance->isExtensionEnabled("XR_MND_swapchain_usage_input_attachment_bit"))) {
    known = kKnownUsage;
  }
  if ((createInfo.usageFlags & ~known) != 0) {
    SIM_LOG(Error, "xrCreateSwapchain: usageFlags 0x%llx hold bits the runtime does not know",
            static_cast<unsigned long long>(createInfo.usageFlags));
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  // Only the formats xrEnumerateSwapchainFormats offers: those the
  // compositor reads correctly (an integer or compressed image would be
  // sampled as if it held colour).
  const auto offered = std::find(std::begin(kSupportedFormats), std::end(kSupportedFormats),
                                 static_cast<VkFormat>(createInfo.format));
  const std::optional<rhi::ImageFormat> format =
      offered != std::end(kSupportedFormats) ? rhi::vulkan::intToFormat(createInfo.format) : std::nullopt;
  if (!format) {
    SIM_LOG(Error, "Invalid format %d", static_cast<int>(createInfo.format));
    return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
  }
  const bool depthFormat = rhi::vulkan::isDepthFormat(*format);
  const XrSwapchainUsageFlags otherAttachment =
      depthFormat ? XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT : XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  if ((createInfo.usageFlags & otherAttachment) != 0) {
    SIM_LOG(Error, "xrCreateSwapchain: a %s format (%d) cannot be a %s attachment", depthFormat ? "depth" : "colour",
            static_cast<int>(createInfo.format), depthFormat ? "colour" : "depth-stencil");
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  // The limits the system states: the largest image and, over the views,
  // the largest sample count.
  std::uint32_t maxWidth = XrSystemImpl::kMaxSwapchainImageSize;
  std::uint32_t maxHeight = XrSystemImpl::kMaxSwapchainImageSize;
  std::uint32_t maxSamples = XrSystemImpl::kMaxSwapchainSampleCount;
  if (const auto system = session.system()) {
    const XrSystemGraphicsProperties graphics = system->getGraphicsProperties();
    maxWidth = graphics.maxSwapchainImageWidth;
    maxHeight = graphics.maxSwapchainImageHeight;
    maxSamples = 1;
    for (const XrViewConfigurationView& view : system->getViewConfigurationViews()) {
      maxSamples = std::max(maxSamples, view.maxSwapchainSampleCount);
    }
  }
  const std::uint32_t samples = createInfo.sampleCount;
  if (samples == 0 || (samples & (samples - 1)) != 0 || samples > maxSamples) {
    SIM_LOG(Error, "xrCreateSwapchain: sampleCount %u is not a power of two from 1 to maxSwapchainSampleCount %u",
            samples, maxSamples);
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (createInfo.width == 0 || createInfo.height == 0 || createInfo.width > maxWidth ||
      createInfo.height > maxHeight) {
    SIM_LOG(Error, "xrCreateSwapchain: a %ux%u image is outside 1x1 to %ux%u", createInfo.width, createInfo.height,
            maxWidth, maxHeight);
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Six faces make a cube map: an image of six layers per array element. No
  // layer the runtime composites shows a cube map, and every part that reads
  // swapchains takes one layer per array element, so the runtime has none to
  // offer; one layer where six were asked for would be addressed past its end.
  if (createInfo.faceCount == 6) {
    SIM_LOG(Error, "xrCreateSwapchain: faceCount 6 (a cube map) is not supported");
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  if (createInfo.faceCount != 1) {
    SIM_LOG(Error, "xrCreateSwapchain: faceCount %u is neither 1 nor 6", createInfo.faceCount);
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (createInfo.arraySize == 0 || createInfo.mipCount == 0) {
    SIM_LOG(Error, "xrCreateSwapchain: arraySize %u and mipCount %u must both be at least 1", createInfo.arraySize,
            createInfo.mipCount);
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Multisampled storage images need a device feature, which the format's
  // properties do not tell.
  if ((createInfo.usageFlags & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) != 0 && samples > 1 &&
      !bundle.storageImageMultisample) {
    SIM_LOG(Error,
            "xrCreateSwapchain: %u samples with UNORDERED_ACCESS need shaderStorageImageMultisample, which the "
            "device was not made with through xrCreateVulkanDeviceKHR",
            samples);
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  // What Vulkan and this device make: a shape Vulkan has no image of (more
  // mip levels than the size has, several samples with several levels) or
  // one beyond the device's limits is an invalid request; a format the device
  // has no such image of, or not with that sample count, is unsupported, even
  // for the runtime's own use of it; one it has no such image of with the
  // application's usage added is an unsupported feature.
  if (!bundle.rhi) {
    SIM_LOG(Error, "xrCreateSwapchain: the session's device has no rendering interface");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  using Refusal = rhi::vulkan::ImageCheck::Refusal;
  const rhi::ImageLayout layout = imageLayoutOf(createInfo, *format);
  rhi::vulkan::ImageCheck image = bundle.rhi->checkImage(layout, runtimeUsage(*format));
  if (image.refusal == Refusal::None) {
    image = bundle.rhi->checkImage(layout, imageUsage(createInfo, *format));
    if (image.refusal == Refusal::None) {
      return XR_SUCCESS;
    }
    if (image.refusal != Refusal::Failed) {
      SIM_LOG(Error, "xrCreateSwapchain: usageFlags 0x%llx: %s", static_cast<unsigned long long>(createInfo.usageFlags),
              image.reason.c_str());
      return XR_ERROR_FEATURE_UNSUPPORTED;
    }
  }
  SIM_LOG(Error, "xrCreateSwapchain: %s", image.reason.c_str());
  switch (image.refusal) {
    case Refusal::Format:
      return XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
    case Refusal::Shape:
    case Refusal::Limits:
      return XR_ERROR_VALIDATION_FAILURE;
    default:
      return XR_ERROR_RUNTIME_FAILURE;
  }
}

std::shared_ptr<VulkanRhiSwapchain> VulkanRhiSwapchain::create(const std::shared_ptr<VulkanBundle>& bundle,
                                                               const XrSwapchainCreateInfo* createInfo,
                                                               std::uint32_t imageCount) {
  const std::optional<rhi::ImageFormat> format = rhi::vulkan::intToFormat(createInfo->format);
  if (!format) {
    SIM_LOG(Error, "Invalid format %d", static_cast<int>(createInfo->format));
    return nullptr;
  }
  const rhi::ImageLayout layout = imageLayoutOf(*createInfo, *format);
  const rhi::Image::Usage usage = imageUsage(*createInfo, *format);

  std::vector<std::shared_ptr<VulkanImage>> images;
  std::vector<std::vector<std::shared_ptr<VulkanImageView>>> imageViews;
  for (std::uint32_t i = 0; i < imageCount; ++i) {
    std::shared_ptr<rhi::Image> img = bundle->rhi ? bundle->rhi->createImage(layout, usage, nullptr) : nullptr;
    if (img == nullptr) {
      SIM_LOG(Error, "Met Expectation: img == nullptr");
      SIM_LOG(Error, "Failed to create Vulkan image");
      return nullptr;
    }
    auto image = std::static_pointer_cast<VulkanImage>(img);
    images.push_back(image);
    std::vector<std::shared_ptr<VulkanImageView>> views;
    for (std::uint32_t layer = 0; layer < createInfo->arraySize; ++layer) {
      auto view = image->createView(rhi::Image::View::Type2D, {0, 1}, {layer, 1});
      views.push_back(std::static_pointer_cast<VulkanImageView>(view));
    }
    imageViews.push_back(std::move(views));
  }
  return std::make_shared<VulkanRhiSwapchain>(bundle, layout, std::move(images), std::move(imageViews));
}

VulkanRhiSwapchain::VulkanRhiSwapchain(std::shared_ptr<VulkanBundle> bundle, const rhi::ImageLayout& layout,
                                       std::vector<std::shared_ptr<VulkanImage>> images,
                                       std::vector<std::vector<std::shared_ptr<VulkanImageView>>> imageViews)
    : bundle_(std::move(bundle)),
      imageLayout_(layout),
      images_(std::move(images)),
      imageViews_(std::move(imageViews)) {}

VulkanRhiSwapchain::~VulkanRhiSwapchain() {
  // The acquire transitions' buffers go first, once their submissions are done.
  acquireTransitions_.reset();
  // The runtime's own submissions may still read or write the images (the
  // rendering library's deferred destruction does not know them): the images
  // and their views go only after those have completed.
  struct Resources {
    std::shared_ptr<void> backing;  // released last
    std::vector<std::shared_ptr<VulkanImage>> images;
    std::vector<std::vector<std::shared_ptr<VulkanImageView>>> views;  // released first
  };
  auto resources =
      std::make_shared<Resources>(Resources{std::move(backing_), std::move(images_), std::move(imageViews_)});
  if (bundle_ && (!resources->images.empty() || resources->backing)) {
    bundle_->releaseAfterOwnWork(std::move(resources));
  }
  bundle_.reset();
}

VkResult VulkanRhiSwapchain::transitionForAcquire(std::uint32_t index) {
  if (!bundle_ || index >= images_.size()) {
    return VK_ERROR_UNKNOWN;
  }
  if (!acquireTransitions_) {
    auto transitions = std::make_unique<FencedCommandBuffers>();
    if (const VkResult res = transitions->create(bundle_, static_cast<std::uint32_t>(images_.size()));
        res != VK_SUCCESS) {
      return res;
    }
    acquireTransitions_ = std::move(transitions);
  }
  if (!acquireTransitions_->recorded(index)) {
    VkCommandBuffer commandBuffer = acquireTransitions_->begin(index, true);
    if (commandBuffer == VK_NULL_HANDLE) {
      return VK_ERROR_UNKNOWN;
    }
    // The application is promised the whole image in the attachment layout:
    // every mip level and array layer.
    const VkImageSubresourceRange range{barrierAspect(), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    // Earlier work may still read the image (a composition samples or copies
    // it): the transition waits for everything submitted before it, which
    // needs no access of its own (nothing written before is kept), and every
    // access submitted after it waits for the transition.
    imageMemoryBarrier(commandBuffer, images_[index]->handle(), 0,
                       VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                       attachmentLayout(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       range);
    if (const VkResult res = acquireTransitions_->end(index); res != VK_SUCCESS) {
      return res;
    }
  }
  return acquireTransitions_->submit(index);
}

VkImageLayout VulkanRhiSwapchain::attachmentLayout() const {
  return rhi::vulkan::isDepthFormat(imageLayout_.format) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                                         : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

VkImageAspectFlags VulkanRhiSwapchain::barrierAspect() const {
  return rhi::vulkan::barrierAspect(imageLayout_.format);
}

XrResult VulkanRhiSwapchain::enumerateImages(std::uint32_t capacity, std::uint32_t* countOutput,
                                             XrSwapchainImageBaseHeader* images) const {
  if (countOutput == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  *countOutput = static_cast<std::uint32_t>(images_.size());
  if (capacity == 0) {
    return XR_SUCCESS;
  }
  if (capacity < images_.size()) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  if (images == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto* vulkanImages = reinterpret_cast<XrSwapchainImageVulkanKHR*>(images);
  // Every element must be a Vulkan image structure before one is written.
  for (std::size_t i = 0; i < images_.size(); ++i) {
    SIM_CHECK(checks::typed(&vulkanImages[i], XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR, "images[i]"));
  }
  for (std::size_t i = 0; i < images_.size(); ++i) {
    vulkanImages[i].image = images_[i]->handle();
  }
  return XR_SUCCESS;
}

std::int64_t VulkanRhiSwapchain::getFormat() const {
  const std::optional<std::int64_t> format = rhi::vulkan::formatToInt(imageLayout_.format);
  if (!format) {
    SIM_LOG(Error, "unable to find suitable format");
    return 0;
  }
  return *format;
}

VkImage VulkanRhiSwapchain::image(std::uint32_t index) const {
  return index < images_.size() && images_[index] ? images_[index]->handle() : VK_NULL_HANDLE;
}

VkImageView VulkanRhiSwapchain::imageView(std::uint32_t index, std::uint32_t layer) const {
  if (index >= imageViews_.size() || layer >= imageViews_[index].size() || !imageViews_[index][layer]) {
    return VK_NULL_HANDLE;
  }
  return imageViews_[index][layer]->handle();
}

XrResult createXrVkSwapchain(std::shared_ptr<XrSessionData> session, const XrSwapchainCreateInfo& createInfo,
                             std::weak_ptr<XrSwapchainData>& swapchain) {
  auto bundle = session ? session->getCompositorBundle<VulkanBundle>() : nullptr;
  if (!bundle) {
    SIM_LOG(Error, "Unexpected Failure: vkBundle");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  if (const XrResult refusal = VulkanRhiSwapchain::check(*bundle, *session, createInfo); XR_FAILED(refusal)) {
    return refusal;
  }
  XrSwapchain handle = XR_NULL_HANDLE;
  const XrResult result =
      XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::createHandle(handle, session, &createInfo, false);
  if (XR_FAILED(result)) {
    return result;
  }
  auto data = ObjectRegistry::getInstance()->getPtr(handle);
  auto gfxSwapchain = VulkanRhiSwapchain::create(bundle, &createInfo, data->imageCount());
  if (gfxSwapchain == nullptr) {
    SIM_LOG(Error, "Met Expectation: gfxSwapchain == nullptr");
    // A swapchain without images is of no use to anyone: its handle goes too.
    XrHandleImpl<XrSwapchain_T*, XrSwapchainData>::destroyHandle(handle);
    return XR_ERROR_RUNTIME_FAILURE;
  }
  data->setGfxSwapchains(gfxSwapchain, nullptr);
  swapchain = data;
  return XR_SUCCESS;
}

}  // namespace tessaly
