#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pentol/src/rhi/buffer.h"
#include "pentol/src/rhi/vulkan/vk_dispatch.h"
#include "pentol/src/rhi/vulkan/vulkan_commands.h"
#include "pentol/src/rhi/vulkan/vulkan_handle.h"
#include "pentol/src/rhi/vulkan/vulkan_memory.h"

namespace vexa::pentol::rhi::vulkan {

// Sizes and usage of a new buffer.
struct BufferShape {
  std::uint64_t segmentSize = 0;
  std::uint64_t vulkanSize = 0;  // twice the segment size when segmented
  VkBufferUsageFlags usage = 0;
};

// A segmented buffer's segments are aligned to the larger of the device's
// minimum storage (when `storage`) and uniform (when `uniform`) offset alignments.
BufferShape shapeBuffer(std::uint64_t size, const Buffer::Usage& usage,
                        std::uint64_t minUniformAlignment, std::uint64_t minStorageAlignment);

// A byte range of device memory.
struct MemoryRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The memory range to map for buffer bytes [bottom, end) at `memoryOffset`.
// Coherent memory maps exactly; other memory widens the range to whole
// non-coherent atoms (clamped to the allocation), so that every flush and
// invalidate inside it can be aligned.
MemoryRange mappedMemoryRange(std::uint64_t bottom, std::uint64_t end, std::uint64_t memoryOffset,
                              bool coherent, std::uint64_t atomSize, std::uint64_t memorySize);

// The memory range a mapping flushes or invalidates for `region` (relative to
// the mapped region, whose bytes lie at [start, end) in memory): aligned to
// whole atoms and kept inside `mapped`. Empty when there is nothing to do.
std::optional<MemoryRange> flushedMemoryRange(std::uint64_t start, std::uint64_t end,
                                              const Buffer::Region& region,
                                              std::uint64_t atomSize, const MemoryRange& mapped);

// A new buffer with its memory bound; null on failure.
std::shared_ptr<Buffer> createVulkanBuffer(const std::shared_ptr<IGarbageCollector>& parent,
                                           const DeviceData& deviceData, std::uint64_t size,
                                           const Buffer::Usage& usage);

class VulkanBuffer final
    : public Buffer,
      public std::enable_shared_from_this<VulkanBuffer>,
      public has_vulkan_handle<VkBuffer, &DeviceDispatch::vkDestroyBuffer, std::shared_ptr<VulkanMemory>> {
 public:
  class VulkanMapping final : public Mapping {
   public:
    VulkanMapping(void* mapped, std::shared_ptr<VulkanBuffer> buffer, std::uint64_t offset,
                  std::uint64_t end, const MemoryRange& memoryRange);
    ~VulkanMapping() override;
    void flush(const Region& region) const override;
    void invalidate(const Region& region) const override;

   private:
    std::optional<MemoryRange> rangeOf(const Region& region) const;

    std::shared_ptr<VulkanBuffer> buffer_;
    std::uint64_t offset_;  // start of the mapped region in memory
    std::uint64_t end_;     // end of the mapped region, in buffer bytes
    MemoryRange memoryRange_;  // what vkMapMemory mapped
  };

  VulkanBuffer(std::shared_ptr<IGarbageCollector> parent, VkBuffer buffer,
               std::shared_ptr<VulkanMemory> memory, std::uint64_t segmentSize,
               std::uint64_t totalSize, bool coherent, bool ownsHandle,
               std::uint64_t nonCoherentAtomSize);
  ~VulkanBuffer() override;

  void commitSegment() override;
  Region currentSegment() const override;
  std::unique_ptr<Mapping> map(const Region& region) override;
  void copyTo(Commands* commands, const std::shared_ptr<Buffer>& destination,
              const Region& source, std::uint64_t destinationOffset) override;
  void copyToImage(Commands* commands, const std::shared_ptr<Image>& image,
                   const BufferImageCopyRange* ranges, std::size_t count) override;
  void fill(Commands* commands, std::uint32_t value, const Region& region) override;
  std::uint64_t size() const override { return segmentSize_; }
  void insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier,
                           const Region& region) override;
  void setDebugName(const std::string& name) override;

  std::uint64_t committedOffset() const { return committedOffset_; }
  std::uint64_t totalSize() const { return totalSize_; }
  bool coherent() const { return coherent_; }

 private:
  std::uint64_t endOf(const Region& region) const {
    return region.top == Region::kEnd ? totalSize_ : region.top;
  }

  std::uint64_t currentOffset_ = 0;
  std::uint64_t committedOffset_ = 0;
  std::uint64_t memoryOffset_ = 0;
  std::uint64_t segmentSize_;
  std::uint64_t totalSize_;
  bool coherent_;
  bool ownsHandle_;
  std::uint64_t nonCoherentAtomSize_;
};

}  // namespace vexa::pentol::rhi::vulkan
