#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <vector>
#include <memory>
#include <string>

#include "pentol/src/rhi/image.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"
#include "pentol/src/rhi/vulkan/vulkan_commands.h"
#include "pentol/src/rhi/vulkan/vulkan_handle.h"
#include "pentol/src/rhi/vulkan/vulkan_memory.h"

namespace vexa::pentol::rhi::vulkan {

// The Vulkan description of a new image (type, flags, usage, tiling, initial
// layout); the format is filled by the caller.
VkImageCreateInfo describeImage(const ImageLayout& layout, const Image::Usage& usage);

// The shape a Vulkan image description asks for, as the rules of
// imageCreationFault judge it.
ImageCreation imageCreationOf(const VkImageCreateInfo& info);

// The Vulkan usage bits of a new image.
VkImageUsageFlags imageUsageFlags(const Image::Usage& usage, ImageFormat format);

// The layout a view of `image` reports: sizes reduced by the base mip level,
// layers and mip levels set to the ranges' counts.
ImageLayout viewLayout(const ImageLayout& image, const Image::View::Range& mips,
                       const Image::View::Range& layers);

// Buffer-image copy regions in Vulkan form: up to 64 without a heap
// allocation; an aspect of -1 becomes the format's default region aspect.
class CopyRegions {
 public:
  CopyRegions(const BufferImageCopyRange* ranges, std::size_t count, ImageFormat format);
  const VkBufferImageCopy* data() const { return heap_.empty() ? local_.data() : heap_.data(); }
  std::uint32_t size() const { return count_; }

 private:
  std::array<VkBufferImageCopy, 64> local_;
  std::vector<VkBufferImageCopy> heap_;
  std::uint32_t count_;
};

// Whether the device can make an image: the rule it breaks and one line that
// names the format, the shape and what is missing.
struct ImageCheck {
  enum class Refusal {
    None,
    Shape,   // a shape Vulkan makes on no device (imageCreationFault)
    Format,  // no such format for its type, tiling, use and flags, or not with that sample count
    Limits,  // beyond the device's extent, level or layer limits for the format
    Failed,  // the device could not be asked
  };
  Refusal refusal = Refusal::None;
  std::string reason;
  explicit operator bool() const { return refusal == Refusal::None; }
};

// The check createVulkanImage makes before any Vulkan object exists, for the
// image a layout and usage describe (format included), or for a description
// whose format is `format`'s Vulkan format.
ImageCheck checkVulkanImage(const DeviceDispatch& vk, const DeviceData& deviceData, const ImageLayout& layout,
                            const Image::Usage& usage);
ImageCheck checkVulkanImage(const DeviceDispatch& vk, const DeviceData& deviceData, const VkImageCreateInfo& info,
                            ImageFormat format);

// A new image with its memory bound (unless deferred); null on failure,
// also (after one "ERROR: " line naming the format, see checkVulkanImage)
// when Vulkan makes no image of that shape, or the device has no image of
// that format for its type, tiling, use and sample count, or none that
// large.
std::shared_ptr<Image> createVulkanImage(const std::shared_ptr<IGarbageCollector>& parent,
                                         const DeviceData& deviceData, const ImageLayout& layout,
                                         const Image::Usage& usage,
                                         const Memory::ExternalNativeMemory* external);

class VulkanImage final
    : public Image,
      public std::enable_shared_from_this<VulkanImage>,
      public has_vulkan_handle<VkImage, &DeviceDispatch::vkDestroyImage, std::shared_ptr<VulkanMemory>> {
 public:
  VulkanImage(std::shared_ptr<IGarbageCollector> parent, const Usage& usage,
              const ImageLayout& layout, VkImage image, std::shared_ptr<VulkanMemory> memory,
              bool ownsHandle);
  ~VulkanImage() override;

  void setDebugName(const std::string& name) override;
  void clear(Commands* commands, const ClearValues& value) override;
  void blit(Commands* commands, const std::shared_ptr<Image>& destination,
            const ImageRange& source, const ImageRange& target, std::uint32_t filter) override;
  void copyToBuffer(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                    const BufferImageCopyRange* ranges, std::size_t count) override;
  std::shared_ptr<View> createView(View::Type type, const View::Range& mips,
                                   const View::Range& layers) override;
  std::uint64_t memorySizeRequired() override;
  void bindMemory(const std::shared_ptr<Memory>& memory, std::uint64_t offset) override;
  void insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier) override;

  // A barrier over the given levels and layers (views and textures use it).
  void insertMemoryBarrier(VulkanCommands* commands, const GpuMemoryBarrier& barrier,
                           const View::Range& mips, const View::Range& layers, bool viewLocal);

  const ImageLayout& layout() const { return layout_; }
  const Usage& usage() const { return usage_; }
  const std::shared_ptr<VulkanMemory>& memory() const { return dependency; }

 private:
  Usage usage_;
  ImageLayout layout_;
  bool ownsHandle_;
};

class VulkanImageView final : public Image::View,
                              public has_vulkan_handle<VkImageView, &DeviceDispatch::vkDestroyImageView,
                                                       std::shared_ptr<VulkanImage>> {
 public:
  VulkanImageView(std::shared_ptr<IGarbageCollector> parent, VkImageView view,
                  std::shared_ptr<VulkanImage> image, const ImageLayout& layout,
                  const Range& mips, const Range& layers)
      : has_vulkan_handle(std::move(parent), view, std::move(image)),
        layout_(layout), mips_(mips), layers_(layers) {}

  std::shared_ptr<Image> image() const override { return dependency; }

  // A barrier over the view's levels and layers.
  void insertMemoryBarrier(VulkanCommands* commands, const GpuMemoryBarrier& barrier,
                           bool viewLocal) {
    if (dependency) {
      dependency->insertMemoryBarrier(commands, barrier, mips_, layers_, viewLocal);
    }
  }

  const ImageLayout& layout() const { return layout_; }
  const Range& mips() const { return mips_; }
  const Range& layers() const { return layers_; }

 private:
  ImageLayout layout_;
  Range mips_;
  Range layers_;
};

}  // namespace vexa::pentol::rhi::vulkan
