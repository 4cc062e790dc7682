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

// A new image with its memory bound (unless deferred); null on failure,
// also (after one "ERROR: " line naming the format) when the device has no
// image of that format for its type, tiling and use, or none that large.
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
