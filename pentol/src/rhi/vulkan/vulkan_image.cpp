/*
 * Creates Vulkan images and records work on them: clears, blits, copies to buffers and layout
 * barriers. Creation turns an ImageLayout and a Usage into a VkImageCreateInfo, checks it against
 * shape rules and device limits, creates the handle, then allocates and binds memory unless the
 * usage defers or aliases it. Images left without memory need bindMemory before the GPU uses them.
 * The recording methods first stamp the objects they touch through use(), so that destruction
 * waits for the batch. Failures during creation are printed and come back as a null pointer.
 */
#include "pentol/src/rhi/vulkan/vulkan_image.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "pentol/src/rhi/vulkan/barriers.h"
#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_buffer.h"

namespace vexa::pentol::rhi::vulkan {

namespace {

// Maps the engine's convention that a count of 0 means "everything from base on" to Vulkan's
// REMAINING constants. With mips {2, 0} on a 5-level image the range covers levels 2, 3 and 4.
// Vulkan rejects a literal count of 0, so ranges should pass through here.
VkImageSubresourceRange subresourceRange(VkImageAspectFlags aspect, const Image::View::Range& mips,
                                         const Image::View::Range& layers) {
  VkImageSubresourceRange range{};
  range.aspectMask = aspect;
  range.baseMipLevel = mips.base;
  range.levelCount = mips.count == 0 ? VK_REMAINING_MIP_LEVELS : mips.count;
  range.baseArrayLayer = layers.base;
  range.layerCount = layers.count == 0 ? VK_REMAINING_ARRAY_LAYERS : layers.count;
  return range;
}

// An aspect of -1 asks for the format's default; any other value is passed on as raw
// VkImageAspectFlags bits.
VkImageAspectFlags regionAspect(std::int32_t aspect, ImageFormat format) {
  return aspect == -1 ? defaultRegionAspect(format) : static_cast<VkImageAspectFlags>(aspect);
}

// Row length and image height are passed through unchanged. Vulkan counts both in texels, not
// bytes, and reads 0 as tightly packed to the image extent. The layer count is also taken
// literally here, without the "0 means the rest" rule of subresourceRange.
VkBufferImageCopy toVulkanCopy(const BufferImageCopyRange& range, ImageFormat format) {
  VkBufferImageCopy copy{};
  copy.bufferOffset = range.bufferOffset;
  copy.bufferRowLength = range.bufferRowLength;
  copy.bufferImageHeight = range.bufferImageHeight;
  copy.imageSubresource.aspectMask = regionAspect(range.image.aspect, format);
  copy.imageSubresource.mipLevel = range.image.mipLevel;
  copy.imageSubresource.baseArrayLayer = range.image.baseArrayLayer;
  copy.imageSubresource.layerCount = range.image.layerCount;
  copy.imageOffset = {range.image.x, range.image.y, range.image.z};
  copy.imageExtent = {range.image.width, range.image.height, range.image.depth};
  return copy;
}

const char* typeName(VkImageType type) {
  return type == VK_IMAGE_TYPE_1D ? "1D" : type == VK_IMAGE_TYPE_2D ? "2D" : "3D";
}

// The separate declaration carries the printf attribute, which lets the compiler check the
// arguments against the format string; GCC does not accept the attribute on a definition.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  // vsnprintf cuts longer text to 511 characters and still ends it with a null, so a long message
  // loses its tail but cannot overrun the buffer.
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  return line;
}

}  // namespace

// Converts the ranges up front into the array that the copy command reads. Small counts use the
// inline array and avoid an allocation; a count above its size moves all regions to the heap
// vector, because Vulkan needs them contiguous and they cannot be split between the two.
CopyRegions::CopyRegions(const BufferImageCopyRange* ranges, std::size_t count, ImageFormat format)
    : count_(static_cast<std::uint32_t>(count)) {
  VkBufferImageCopy* out = local_.data();
  if (count > local_.size()) {
    heap_.resize(count);
    out = heap_.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = toVulkanCopy(ranges[i], format);
  }
}

// Builds the usage mask as a union, so overlapping requests such as transfer and transferSource
// are harmless. The format matters because it decides between depth-stencil and colour attachment
// use and whether implied transfer applies.
VkImageUsageFlags imageUsageFlags(const Image::Usage& usage, ImageFormat format) {
  VkImageUsageFlags flags = 0;
  if (usage.sampled) flags |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (usage.storage) flags |= VK_IMAGE_USAGE_STORAGE_BIT;
  const bool depth = isDepthFormat(format);
  // An explicit transfer request grants both directions unconditionally. The implied one needs a
  // sampled or storage image that is neither depth nor transient: a sampled colour image with
  // impliedTransfer gains both bits, while a sampled depth image with the same flags ends up with
  // SAMPLED alone.
  if (usage.transfer ||
      (usage.impliedTransfer && (usage.sampled || usage.storage) && !depth && !usage.transient)) {
    flags |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  }
  if (usage.transferSource) flags |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (usage.transferDestination) flags |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (usage.attachment) {
    flags |= depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                   : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  }
  if (usage.inputAttachment) flags |= VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  // Transient attachments may live in lazily allocated memory and never reach main memory, so the
  // hint is withheld as soon as a shader could read the contents as a sampled, storage or input
  // image.
  if (usage.attachment && usage.transient && !usage.sampled && !usage.storage &&
      !usage.inputAttachment) {
    flags |= VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT;
  }
  return flags;
}

// Fills in everything except the format, which stays VK_FORMAT_UNDEFINED from the zeroed struct.
// Callers must set info.format before they check or create the image.
VkImageCreateInfo describeImage(const ImageLayout& layout, const Image::Usage& usage) {
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  const ImageCreation shape = imageCreationOf(layout, usage.cubeMap);
  info.imageType = shape.type == ImageCreation::Type::k1D   ? VK_IMAGE_TYPE_1D
                   : shape.type == ImageCreation::Type::k2D ? VK_IMAGE_TYPE_2D
                                                            : VK_IMAGE_TYPE_3D;
  if (shape.cubeCompatible) info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  if (shape.array2DCompatible) info.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
  if (usage.mutableFormat) info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  info.extent = {shape.width, shape.height, shape.depth};
  info.mipLevels = shape.mipLevels;
  info.arrayLayers = shape.arrayLayers;
  // The cast needs layout.samples to be a power of two, since Vulkan's sample bits have the value
  // of the count: 4 samples is bit 0x4. checkVulkanImage examines the count before an image is
  // made from it.
  info.samples = static_cast<VkSampleCountFlagBits>(layout.samples);
  info.usage = imageUsageFlags(usage, layout.format);
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Linear tiling gives texels a row layout the CPU can address through mapped memory; optimal
  // tiling is opaque to the host. Devices usually support fewer formats and usages with linear
  // tiling, so hostAccess can turn an accepted image into a refused one.
  info.tiling = usage.hostAccess ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
  info.initialLayout = usage.storage ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
  return info;
}

// Computes the layout a view presents, with its first mip level as the base size. A 1024x512 image
// viewed from mip 3 becomes 128x64. Layer and level counts are copied as given, so a count of 0
// stays 0 rather than being resolved.
ImageLayout viewLayout(const ImageLayout& image, const Image::View::Range& mips,
                       const Image::View::Range& layers) {
  auto reduce = [&](std::int32_t extent) {
    // Shifting a 32-bit value by 32 or more is undefined, so large bases give 0 directly. The
    // clamp then keeps the smallest size at 1: an extent of 5 at mip 3 shifts to 0 and becomes 1.
    const std::int32_t shifted = mips.base < 31 ? (extent >> mips.base) : 0;
    return std::max<std::int32_t>(shifted, 1);
  };
  ImageLayout view = image;
  view.width = reduce(image.width);
  // A height or depth of 0 marks a dimension the image does not have. It is left alone because
  // reduce would turn it into 1.
  if (image.height >= 1) view.height = reduce(image.height);
  if (image.depth >= 1) view.depth = reduce(image.depth);
  view.layers = static_cast<std::int32_t>(layers.count);
  view.mipLevels = static_cast<std::int32_t>(mips.count);
  return view;
}

// Translates back from the Vulkan description so that the shape rules can judge the very values
// that vkCreateImage would receive. Any image type other than 1D and 2D is taken as 3D.
ImageCreation imageCreationOf(const VkImageCreateInfo& info) {
  ImageCreation shape;
  shape.type = info.imageType == VK_IMAGE_TYPE_1D   ? ImageCreation::Type::k1D
               : info.imageType == VK_IMAGE_TYPE_2D ? ImageCreation::Type::k2D
                                                    : ImageCreation::Type::k3D;
  shape.cubeCompatible = (info.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0;
  shape.array2DCompatible = (info.flags & VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT) != 0;
  shape.width = info.extent.width;
  shape.height = info.extent.height;
  shape.depth = info.extent.depth;
  shape.mipLevels = info.mipLevels;
  shape.arrayLayers = info.arrayLayers;
  shape.samples = static_cast<std::uint32_t>(info.samples);
  return shape;
}

// Decides whether the device can make the image, in order of cost and clarity: the shape rules
// first, then the driver's answer for the format, then its limits. A default-constructed
// ImageCheck means accepted. A refusal carries a kind and a printable reason, and nothing is
// created or printed here.
ImageCheck checkVulkanImage(const DeviceDispatch& vk, const DeviceData& deviceData, const VkImageCreateInfo& info,
                            ImageFormat format) {
  const char* type = typeName(info.imageType);
  const ImageCreation shape = imageCreationOf(info);
  // The shape is judged before the driver is asked, because the format query below receives no
  // extent, level, layer or sample counts and so cannot reject a bad one.
  if (const char* fault = imageCreationFault(shape)) {
    return {ImageCheck::Refusal::Shape,
            formatted("no %s image of format %s of %ux%ux%u, %u levels, %u layers, %u samples can be made (%s)", type,
                      formatName(format), info.extent.width, info.extent.height, info.extent.depth, info.mipLevels,
                      info.arrayLayers, shape.samples, fault)};
  }
  VkImageFormatProperties limits{};
  // The answer holds just for this exact combination of format, type, tiling, usage and flags. All
  // must therefore be final in info before this call; adding a usage bit afterwards would make the
  // check worthless.
  const VkResult result = vk.vkGetPhysicalDeviceImageFormatProperties(
      deviceData.physicalDevice, info.format, info.imageType, info.tiling, info.usage, info.flags, &limits);
  if (result == VK_ERROR_FORMAT_NOT_SUPPORTED) {
    return {ImageCheck::Refusal::Format,
            formatted("the device has no %s image of format %s with usage 0x%x, flags 0x%x and %s tiling", type,
                      formatName(format), static_cast<unsigned>(info.usage), static_cast<unsigned>(info.flags),
                      info.tiling == VK_IMAGE_TILING_LINEAR ? "linear" : "optimal")};
  }
  if (result != VK_SUCCESS) {
    return {ImageCheck::Refusal::Failed,
            formatted("vkGetPhysicalDeviceImageFormatProperties failed for a %s image of format %s: %d", type,
                      formatName(format), static_cast<int>(result))};
  }
  // The sample count must be one the format has for this image (a single
  // bit, checked above, that the mask holds).
  const bool samplesHeld = (limits.sampleCounts & info.samples) == static_cast<VkSampleCountFlags>(info.samples);
  // The limits are inclusive, so an image exactly at maxExtent passes. For samples, a mask of 0x5
  // offers 1 and 4: asking for 4 gives 0x5 & 4 = 4 and holds, asking for 2 gives 0 and does not.
  if (info.extent.width > limits.maxExtent.width || info.extent.height > limits.maxExtent.height ||
      info.extent.depth > limits.maxExtent.depth || info.mipLevels > limits.maxMipLevels ||
      info.arrayLayers > limits.maxArrayLayers || !samplesHeld) {
    // An unavailable sample count is reported as Format even if a size limit is exceeded too, so
    // Limits means that the sample count was fine and a size or count was too large.
    return {samplesHeld ? ImageCheck::Refusal::Limits : ImageCheck::Refusal::Format,
            formatted("the device has no %s image of format %s of %ux%ux%u, %u levels, %u layers, %u samples "
                      "(at most %ux%ux%u, %u levels, %u layers, sample counts 0x%x)",
                      type, formatName(format), info.extent.width, info.extent.height, info.extent.depth,
                      info.mipLevels, info.arrayLayers, static_cast<unsigned>(info.samples), limits.maxExtent.width,
                      limits.maxExtent.height, limits.maxExtent.depth, limits.maxMipLevels, limits.maxArrayLayers,
                      static_cast<unsigned>(limits.sampleCounts))};
  }
  return {};
}

// Answers the same question from the engine's own description, without creating anything. It uses
// describeImage just as createVulkanImage does, which keeps the two in agreement; a change to how
// one builds its info belongs in the other as well.
ImageCheck checkVulkanImage(const DeviceDispatch& vk, const DeviceData& deviceData, const ImageLayout& layout,
                            const Image::Usage& usage) {
  const std::optional<std::int64_t> format = formatToInt(layout.format);
  if (!format) {
    return {ImageCheck::Refusal::Format, "unable to find suitable format"};
  }
  VkImageCreateInfo info = describeImage(layout, usage);
  info.format = static_cast<VkFormat>(*format);
  return checkVulkanImage(vk, deviceData, info, layout.format);
}

// Returns an image with memory bound, or one without memory when the usage is memoryDeferred or
// memoryAliased, in which case the caller supplies it through bindMemory. Until the VulkanImage
// exists nothing owns the raw handle, so each early return after vkCreateImage has to destroy it.
std::shared_ptr<Image> createVulkanImage(const std::shared_ptr<IGarbageCollector>& parent,
                                         const DeviceData& deviceData, const ImageLayout& layout,
                                         const Image::Usage& usage,
                                         const Memory::ExternalNativeMemory* external) {
  const DeviceDispatch& vk = parent->vk();
  const VkDevice device = parent->device();
  VkImageCreateInfo imageCreate = describeImage(layout, usage);
  // Exportable images: the handle types to export are declared on the image
  // (on this platform shared surfaces are plain external memory).
  VkExternalMemoryImageCreateInfo externalCreate{
      VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
  const std::uint32_t handleTypes = external != nullptr ? external->handleTypes : 0;
  // externalCreate is a local chained by address, so it must stay in scope until vkCreateImage has
  // read it.
  if (usage.exportable && handleTypes != 0) {
    externalCreate.handleTypes = handleTypes;
    imageCreate.pNext = &externalCreate;
  }
  const std::optional<std::int64_t> format = formatToInt(layout.format);
  if (!format) {
    printError("unable to find suitable format");
    return nullptr;
  }
  imageCreate.format = static_cast<VkFormat>(*format);
  if (const ImageCheck check = checkVulkanImage(vk, deviceData, imageCreate, layout.format); !check) {
    printError("%s", check.reason.c_str());
    return nullptr;
  }

  VkImage image = VK_NULL_HANDLE;
  if (!vulkanSucceeded(vk.vkCreateImage(device, &imageCreate, nullptr, &image),
                   "vkCreateImage(vkLogical_, &imageCreate, nullptr, &image)")) {
    return nullptr;
  }
  VkMemoryRequirements requirements{};
  vk.vkGetImageMemoryRequirements(device, image, &requirements);
  // The type must be among those the image's requirements allow, with hostAccess steering the
  // choice. This runs even when memory is deferred or aliased, so an image without a matching
  // memory type is refused here rather than at binding.
  const std::optional<std::uint32_t> memoryType =
      chooseMemoryType(requirements.memoryTypeBits, deviceData.memoryTypeFlags, usage.hostAccess);
  if (!memoryType) {
    printError("unable to satisfy image allocation; no matching memory types");
    // The handle is destroyed at once instead of through the collector, because no GPU work has
    // used it yet.
    vk.vkDestroyImage(device, image, nullptr);
    return nullptr;
  }

  std::shared_ptr<VulkanMemory> memory;
  if (!usage.memoryDeferred && !usage.memoryAliased) {
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = *memoryType;
    VkExportMemoryAllocateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO};
    VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    // An exportable image declares the handle types on its allocation too, matching those on the
    // image. Otherwise the allocation is dedicated to this one image, which means the memory must
    // not be shared with another resource and is bound at offset 0 below.
    if (usage.exportable) {
      exportInfo.handleTypes = handleTypes;
      alloc.pNext = &exportInfo;
    } else {
      dedicated.image = image;
      alloc.pNext = &dedicated;
    }
    memory = VulkanMemory::allocate(parent, alloc);
    if (!memory) {
      printError("unable to allocate image memory");
      vk.vkDestroyImage(device, image, nullptr);
      return nullptr;
    }
  }
  // From here the wrapper owns the handle and destroys it through the collector. Memory is passed
  // as null and attached by bindMemory, which makes the Vulkan bind call and stores the dependency
  // together.
  auto result = std::make_shared<VulkanImage>(parent, usage, layout, image, nullptr, true);
  if (memory) {
    result->bindMemory(memory, 0);
  }
  return result;
}

VulkanImage::VulkanImage(std::shared_ptr<IGarbageCollector> parent, const Usage& usage,
                         const ImageLayout& layout, VkImage image,
                         std::shared_ptr<VulkanMemory> memory, bool ownsHandle)
    : has_vulkan_handle(std::move(parent), image, std::move(memory)),
      usage_(usage), layout_(layout), ownsHandle_(ownsHandle) {}

// This body runs before the base's members are destroyed, so clearing the handle here makes the
// VulkanHandle destructor skip its deferred destroy call. The memory dependency is still released
// either way.
VulkanImage::~VulkanImage() {
  if (!ownsHandle_) {
    holder.handle = VK_NULL_HANDLE;  // the caller's image: never destroyed here
  }
}

void VulkanImage::setDebugName(const std::string& name) {
  const DeviceDispatch& vk = parent()->vk();
  // The entry point is null when the debug utils extension is not loaded, so naming quietly does
  // nothing then.
  if (vk.vkSetDebugUtilsObjectNameEXT == nullptr || name.empty()) {
    return;
  }
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = VK_OBJECT_TYPE_IMAGE;
  info.objectHandle = reinterpret_cast<std::uint64_t>(handle());
  info.pObjectName = name.c_str();
  vulkanSucceeded(vk.vkSetDebugUtilsObjectNameEXT(parent()->device(), &info),
              "kExtTab.vkSetDebugUtilsObjectNameEXT(parent()->device(), &info)");
}

// Clears all mip levels and layers and leaves the image in SHADER_READ_ONLY_OPTIMAL, whatever its
// layout was before. It must be recorded outside a render pass, where Vulkan allows these clear
// commands.
void VulkanImage::clear(Commands* commands, const ClearValues& value) {
  VulkanCommands* vc = VulkanCommands::from(commands);
  const DeviceDispatch& vk = parent()->vk();
  // The recording writes the image: it must outlive the recording's batch.
  use(QueueType::Graphics, vc);
  const VkImageSubresourceRange range = subresourceRange(
      barrierAspect(layout_.format), {0, 0}, {0, 0});

  VkImageMemoryBarrier toTransfer{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  toTransfer.srcAccessMask = 0;
  toTransfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // UNDEFINED as the old layout lets the driver discard the contents, which is fine because the
  // clear overwrites the whole range, and it spares the caller from tracking the current layout.
  toTransfer.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  toTransfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  // Equal source and destination families mean no queue ownership transfer. The optional is read
  // unchecked, so the recording must have its queue family set.
  toTransfer.srcQueueFamilyIndex = *vc->queueFamily;
  toTransfer.dstQueueFamilyIndex = *vc->queueFamily;
  toTransfer.image = handle();
  toTransfer.subresourceRange = range;
  vk.vkCmdPipelineBarrier(vc->commandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                          &toTransfer);

  if (isDepthFormat(layout_.format)) {
    VkClearDepthStencilValue depth{value.depthStencil.depth, value.depthStencil.stencil};
    vk.vkCmdClearDepthStencilImage(vc->commandBuffer, handle(),
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &depth, 1, &range);
  } else {
    VkClearColorValue color;
    // VkClearColorValue is a union, so the four words are copied as raw bits and read according to
    // the image's format. For a float or normalized format the word 0x3F800000 means 1.0.
    for (int i = 0; i < 4; ++i) color.uint32[i] = value.colorUint[i];
    vk.vkCmdClearColorImage(vc->commandBuffer, handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            &color, 1, &range);
  }

  // Starts from a copy of the first barrier to keep the same image, range and queue families; the
  // fields that differ are all set below. The transfer write is made available before graphics
  // stages read the image.
  VkImageMemoryBarrier toShader = toTransfer;
  toShader.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  toShader.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
  toShader.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  toShader.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  vk.vkCmdPipelineBarrier(vc->commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                          &toShader);
}

// Scales one region into another image. No barriers are recorded, so the source must already be in
// TRANSFER_SRC_OPTIMAL and the destination in TRANSFER_DST_OPTIMAL. The destination must be a
// non-null VulkanImage, because the cast is unchecked.
void VulkanImage::blit(Commands* commands, const std::shared_ptr<Image>& destination,
                       const ImageRange& source, const ImageRange& target, std::uint32_t filter) {
  VulkanCommands* vc = VulkanCommands::from(commands);
  auto* dst = static_cast<VulkanImage*>(destination.get());
  use(QueueType::Graphics, vc);
  dst->use(QueueType::Graphics, vc);
  auto subresource = [](const ImageRange& range, ImageFormat format) {
    VkImageSubresourceLayers layers{};
    layers.aspectMask = regionAspect(range.aspect, format);
    layers.mipLevel = range.mipLevel;
    layers.baseArrayLayer = range.baseArrayLayer;
    layers.layerCount = range.layerCount;
    return layers;
  };
  // A blit takes two opposite corners instead of an offset and extent, the second being exclusive:
  // x = 16 with width 64 gives 16 and 80. A 2D region needs depth 1, giving z from 0 to 1, since
  // depth 0 would make it empty.
  auto corners = [](const ImageRange& range, VkOffset3D* offsets) {
    offsets[0] = {range.x, range.y, range.z};
    offsets[1] = {range.x + static_cast<std::int32_t>(range.width),
                  range.y + static_cast<std::int32_t>(range.height),
                  range.z + static_cast<std::int32_t>(range.depth)};
  };
  VkImageBlit region{};
  region.srcSubresource = subresource(source, layout_.format);
  corners(source, region.srcOffsets);
  region.dstSubresource = subresource(target, dst->layout_.format);
  corners(target, region.dstOffsets);
  parent()->vk().vkCmdBlitImage(vc->commandBuffer, handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                dst->handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region,
                                filter == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
}

// Expects the image in TRANSFER_SRC_OPTIMAL and records no barrier for the image or the buffer.
// Both are stamped with the batch, so either may be released by the caller while the copy is
// pending.
void VulkanImage::copyToBuffer(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                               const BufferImageCopyRange* ranges, std::size_t count) {
  // Vulkan requires at least one region, so an empty request records nothing and stamps nothing.
  if (count == 0) {
    return;
  }
  VulkanCommands* vc = VulkanCommands::from(commands);
  auto* target = static_cast<VulkanBuffer*>(buffer.get());
  use(QueueType::Graphics, vc);
  target->use(QueueType::Graphics, vc);
  CopyRegions regions(ranges, count, layout_.format);
  parent()->vk().vkCmdCopyImageToBuffer(vc->commandBuffer, handle(),
                                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target->handle(),
                                        regions.size(), regions.data());
}

// The view receives a shared pointer to this image as its dependency, so the image outlives its
// views and using a view also stamps the image. shared_from_this requires that the image is
// already owned by a shared_ptr.
std::shared_ptr<Image::View> VulkanImage::createView(View::Type type, const View::Range& mips,
                                                     const View::Range& layers) {
  std::shared_ptr<VulkanImage> self = shared_from_this();
  VkImageViewCreateInfo create{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  create.image = handle();
  // The engine's view types share Vulkan's numbering from 0 (1D) to 6 (cube array). Casting to
  // unsigned turns negative values into large ones, so they fall back to 1D as well.
  create.viewType = static_cast<std::uint32_t>(type) <= 6u ? static_cast<VkImageViewType>(type)
                                                            : VK_IMAGE_VIEW_TYPE_1D;
  create.format = static_cast<VkFormat>(formatToInt(layout_.format).value_or(VK_FORMAT_UNDEFINED));
  create.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  create.subresourceRange = subresourceRange(viewAspect(layout_.format), mips, layers);
  // The deferred flag has the host read the density map when the command buffer is ended rather
  // than when the pass begins, leaving later time to update it.
  if (usage_.fragmentDensityMap) {
    create.flags |= VK_IMAGE_VIEW_CREATE_FRAGMENT_DENSITY_MAP_DEFERRED_BIT_EXT;
  }
  VkImageView imageView = VK_NULL_HANDLE;
  if (!vulkanSucceeded(parent()->vk().vkCreateImageView(parent()->device(), &create, nullptr, &imageView),
                   "vkCreateImageView(parent()->device(), &create, nullptr, &imageView)")) {
    return nullptr;
  }
  return std::make_shared<VulkanImageView>(holder.collector, imageView, std::move(self),
                                           viewLayout(layout_, mips, layers), mips, layers);
}

// Asks the driver, because alignment and padding make the size differ from a texel count. No bound
// memory is needed, so a caller can size the allocation of a memoryDeferred image with it.
std::uint64_t VulkanImage::memorySizeRequired() {
  VkMemoryRequirements requirements{};
  parent()->vk().vkGetImageMemoryRequirements(parent()->device(), handle(), &requirements);
  return requirements.size;
}

// Binds memory at a byte offset, which must meet the image's alignment, and keeps it alive as the
// image's dependency. Vulkan lets a non-sparse image be bound just once. Memory of another type,
// or null, fails the dynamic cast and leaves the image untouched.
void VulkanImage::bindMemory(const std::shared_ptr<Memory>& memory, std::uint64_t offset) {
  std::shared_ptr<VulkanMemory> realMemory = std::dynamic_pointer_cast<VulkanMemory>(memory);
  if (!realMemory) {
    printError("VulkanImage::bindMemory: invalid memory");
    return;
  }
  if (!vulkanSucceeded(parent()->vk().vkBindImageMemory(parent()->device(), handle(),
                                                    realMemory->handle(), offset),
                   "vkBindImageMemory(this->parent()->device(), handle(), realMemory->handle(), "
                   "offset)")) {
    printError("VulkanImage::bindMemory: failed to bind image memory");
  }
  dependency = std::move(realMemory);
}

// Covers the whole image by passing its full level and layer counts; a count of 0 in the layout
// still works, as it becomes "all remaining" in the overload below.
void VulkanImage::insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier) {
  insertMemoryBarrier(VulkanCommands::from(commands), barrier,
                      {0, static_cast<std::uint32_t>(layout_.mipLevels)},
                      {0, static_cast<std::uint32_t>(layout_.layers)}, false);
}

// Takes an explicit subrange, so that part of an image can change layout while the rest keeps its
// own. The barrier's old layout must match what that range is really in, or be UNDEFINED to drop
// its contents.
void VulkanImage::insertMemoryBarrier(VulkanCommands* commands, const GpuMemoryBarrier& barrier,
                                      const View::Range& mips, const View::Range& layers,
                                      bool viewLocal) {
  const ImageBarrierInfo info = translateImageBarrier(barrier, layout_.format);
  // The image must outlive the batch that changes its layout.
  use(QueueType::Graphics, commands);
  VkImageMemoryBarrier vkBarrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  vkBarrier.srcAccessMask = info.srcAccess;
  vkBarrier.dstAccessMask = info.dstAccess;
  vkBarrier.oldLayout = info.oldLayout;
  vkBarrier.newLayout = info.newLayout;
  vkBarrier.srcQueueFamilyIndex = *commands->queueFamily;
  vkBarrier.dstQueueFamilyIndex = *commands->queueFamily;
  vkBarrier.image = handle();
  vkBarrier.subresourceRange = subresourceRange(info.aspect, mips, layers);
  // REMAINING cannot be compared with 1, so an open-ended range is resolved to a number: 6 layers
  // from base 2 give 4. The clamp keeps a base beyond the last layer from wrapping to a huge
  // unsigned count.
  const std::uint32_t layerCount =
      layers.count != 0 ? layers.count
                        : static_cast<std::uint32_t>(std::max(layout_.layers - static_cast<std::int32_t>(layers.base), 0));
  // View-local dependencies matter for multiview passes, where each view waits just for its own
  // layer. With a single layer there is nothing to separate, so the flag is left off.
  const VkDependencyFlags flags = viewLocal && layerCount > 1 ? VK_DEPENDENCY_VIEW_LOCAL_BIT : 0;
  parent()->vk().vkCmdPipelineBarrier(commands->commandBuffer, info.srcStage, info.dstStage, flags,
                                      0, nullptr, 0, nullptr, 1, &vkBarrier);
}

}  // namespace vexa::pentol::rhi::vulkan
