/*
 * Creates Vulkan buffers with their own memory, maps them for the host and records copies, fills
 * and barriers on them. createVulkanBuffer sizes the buffer with shapeBuffer, picks a memory type
 * and hands buffer and memory to a VulkanBuffer. Its map() gives a VulkanMapping, whose flush and
 * invalidate turn a caller's region into an atom-aligned range inside what was mapped. A segmented
 * buffer holds two equal halves, and commitSegment moves the current offset from one to the other.
 * The copy and fill methods record no barriers, so callers order them with insertMemoryBarrier.
 */
#include "pentol/src/rhi/vulkan/vulkan_buffer.h"

#include <algorithm>

#include "pentol/src/rhi/vulkan/barriers.h"
#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"

namespace vexa::pentol::rhi::vulkan {

namespace {
// Rounds up by integer division: 100 with alignment 64 gives 163 / 64 = 2, then 128. An alignment
// of 0 or 1 returns the value unchanged, which also avoids dividing by zero.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}
std::uint64_t alignDown(std::uint64_t value, std::uint64_t alignment) {
  return alignment <= 1 ? value : value / alignment * alignment;
}
}  // namespace

BufferShape shapeBuffer(std::uint64_t size, const Buffer::Usage& usage,
                        std::uint64_t minUniformAlignment, std::uint64_t minStorageAlignment) {
  BufferShape shape;
  if (usage.segmented) {
    // Each segment must start at an offset that can be bound, so the stricter of the two limits
    // wins; both are powers of two, so the larger also satisfies the smaller. With size 100,
    // storage limit 16 and uniform limit 64, a segment takes 128 bytes and the whole buffer 256.
    std::uint64_t alignment = 1;
    if (usage.storage) alignment = minStorageAlignment;
    if (usage.uniform && minUniformAlignment > alignment) alignment = minUniformAlignment;
    shape.segmentSize = alignUp(size, alignment);
    shape.vulkanSize = shape.segmentSize * 2;
  } else {
    shape.segmentSize = size;
    shape.vulkanSize = size;
  }
  if (usage.uniform) shape.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (usage.index) shape.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (usage.vertex) shape.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (usage.storage) shape.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if (usage.indirect) shape.usage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  // A buffer with one of the roles above can be filled by copy or fill commands, but gets no
  // TRANSFER_SRC. A hostAccess buffer without such a role is used for transfers in both
  // directions.
  if (shape.usage != 0) {
    shape.usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  } else if (usage.hostAccess) {
    shape.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  }
  return shape;
}

// Gives the range of memory to map for the buffer bytes from `bottom` to `end`. Non-coherent
// memory is widened to whole atoms, so that later flushes can be aligned and still lie inside the
// mapping. With bottom 100, end 200, memoryOffset 0, atom 64 and memory size 240, the start drops
// to 64 and the stop, rounded to 256, is cut to 240, which gives offset 64 and size 176.
MemoryRange mappedMemoryRange(std::uint64_t bottom, std::uint64_t end, std::uint64_t memoryOffset,
                              bool coherent, std::uint64_t atomSize, std::uint64_t memorySize) {
  const std::uint64_t start = bottom + memoryOffset;
  const std::uint64_t stop = end + memoryOffset;
  if (coherent) {
    return {start, stop - start};
  }
  const std::uint64_t alignedStart = alignDown(start, atomSize);
  // The range may not run past the allocation, and taking the maximum with `stop` keeps the cut
  // from dropping requested bytes.
  const std::uint64_t alignedStop = std::min(alignUp(stop, atomSize), std::max(memorySize, stop));
  return {alignedStart, alignedStop - alignedStart};
}

// `start` and `end` are memory offsets, while `region` counts from `start`. With start 100, end
// 200, region 10 to 50, atom 64 and a mapping of offset 64 and size 176, the bytes 110 to 150
// widen to 64 to 192, so the result is offset 64 and size 128. A region that is empty or begins
// past `end` gives no range.
std::optional<MemoryRange> flushedMemoryRange(std::uint64_t start, std::uint64_t end,
                                              const Buffer::Region& region,
                                              std::uint64_t atomSize, const MemoryRange& mapped) {
  const std::uint64_t first = start + region.bottom;
  // kEnd is a marker and not an offset, so it is tested before `start` is added; other tops are
  // clipped to `end`.
  const std::uint64_t last =
      region.top == Buffer::Region::kEnd ? end : std::min(start + region.top, end);
  if (first >= last) {
    return std::nullopt;
  }
  const std::uint64_t mappedEnd = mapped.offset + mapped.size;
  const std::uint64_t alignedFirst = std::max(alignDown(first, atomSize), mapped.offset);
  const std::uint64_t alignedLast = std::min(alignUp(last, atomSize), mappedEnd);
  return MemoryRange{alignedFirst, alignedLast - alignedFirst};
}

// The buffer is created before its memory because the size and the permitted memory types come
// from the buffer's requirements. When no memory type fits or the allocation fails, the new buffer
// is destroyed before null is returned, since no VulkanBuffer owns it yet.
std::shared_ptr<Buffer> createVulkanBuffer(const std::shared_ptr<IGarbageCollector>& parent,
                                           const DeviceData& deviceData, std::uint64_t size,
                                           const Buffer::Usage& usage) {
  const DeviceDispatch& vk = parent->vk();
  const VkDevice device = parent->device();
  const VkPhysicalDeviceLimits& limits = deviceData.properties.limits;
  const BufferShape shape = shapeBuffer(size, usage, limits.minUniformBufferOffsetAlignment,
                                        limits.minStorageBufferOffsetAlignment);
  VkBufferCreateInfo create{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  create.size = shape.vulkanSize;
  create.usage = shape.usage;
  create.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  if (!vulkanSucceeded(vk.vkCreateBuffer(device, &create, nullptr, &buffer),
                   "vkCreateBuffer(vkLogical_, &create, nullptr, &buffer)")) {
    return nullptr;
  }
  VkMemoryRequirements requirements{};
  vk.vkGetBufferMemoryRequirements(device, buffer, &requirements);
  const std::optional<std::uint32_t> memoryType =
      chooseMemoryType(requirements.memoryTypeBits, deviceData.memoryTypeFlags, usage.hostAccess);
  if (!memoryType) {
    printError("unable to satisfy buffer allocation; no matching memory types");
    vk.vkDestroyBuffer(device, buffer, nullptr);
    return nullptr;
  }
  const bool coherent =
      (deviceData.memoryTypeFlags[*memoryType] & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;

  // The allocation is dedicated to this one buffer, which is why it is bound at offset 0.
  VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  dedicated.buffer = buffer;
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.pNext = &dedicated;
  // The required size can be larger than shape.vulkanSize, so it is the one to allocate.
  alloc.allocationSize = requirements.size;
  alloc.memoryTypeIndex = *memoryType;
  std::shared_ptr<VulkanMemory> memory = VulkanMemory::allocate(parent, alloc);
  if (!memory) {
    vk.vkDestroyBuffer(device, buffer, nullptr);
    return nullptr;
  }
  vulkanSucceeded(vk.vkBindBufferMemory(device, buffer, memory->handle(), 0),
              "vkBindBufferMemory(vkLogical_, buffer, memory->handle(), 0)");
  return std::make_shared<VulkanBuffer>(parent, buffer, std::move(memory), shape.segmentSize,
                                        shape.vulkanSize, coherent, true,
                                        limits.nonCoherentAtomSize);
}

VulkanBuffer::VulkanBuffer(std::shared_ptr<IGarbageCollector> parent, VkBuffer buffer,
                           std::shared_ptr<VulkanMemory> memory, std::uint64_t segmentSize,
                           std::uint64_t totalSize, bool coherent, bool ownsHandle,
                           std::uint64_t nonCoherentAtomSize)
    : has_vulkan_handle(std::move(parent), buffer, std::move(memory)),
      segmentSize_(segmentSize),
      totalSize_(totalSize),
      coherent_(coherent),
      ownsHandle_(ownsHandle),
      nonCoherentAtomSize_(nonCoherentAtomSize) {}

VulkanBuffer::~VulkanBuffer() {
  // This body runs before the base class destructor, so the handle is already null by then.
  if (!ownsHandle_) {
    holder.handle = VK_NULL_HANDLE;  // the caller's buffer: never destroyed here
  }
}

// Remembers the segment just finished and steps to the next one. With segments of 128 in a total
// of 256, the current offset goes 0, 128, 0; an unsegmented buffer has one segment of full size
// and stays at 0. Nothing here waits for the GPU to finish reading the segment that becomes
// current.
void VulkanBuffer::commitSegment() {
  committedOffset_ = currentOffset_;
  currentOffset_ += segmentSize_;
  if (currentOffset_ >= totalSize_) {
    currentOffset_ = 0;
  }
}

Buffer::Region VulkanBuffer::currentSegment() const {
  return {currentOffset_, currentOffset_ + segmentSize_};
}

std::unique_ptr<Buffer::Mapping> VulkanBuffer::map(const Region& region) {
  const std::uint64_t end = endOf(region);
  // Empty regions, regions starting past the buffer and buffers without a memory object cannot be
  // mapped.
  if (region.bottom >= totalSize_ || region.bottom >= end || !dependency) {
    return nullptr;
  }
  const MemoryRange range = mappedMemoryRange(region.bottom, end, memoryOffset_, coherent_,
                                              nonCoherentAtomSize_, dependency->size());
  void* address = nullptr;
  if (!vulkanSucceeded(parent()->vk().vkMapMemory(parent()->device(), dependency->handle(),
                                              range.offset, range.size, 0, &address),
                   "vkMapMemory(parent()->device(), child_->handle(), reg.bottom, length, 0, "
                   "&address)")) {
    return nullptr;
  }
  // The mapping may begin before the requested byte because of atom alignment. If byte 100 was
  // asked for and the range starts at 64, the caller's pointer is 36 bytes into it.
  void* first = static_cast<char*>(address) + (region.bottom + memoryOffset_ - range.offset);
  // The mapping shares ownership of the buffer, so the memory outlives it. The start passed here
  // already includes memoryOffset_, but `end` does not; rangeOf adds it. Vulkan forbids mapping
  // memory that is already mapped, so one mapping must be gone before the next map().
  return std::make_unique<VulkanMapping>(first, shared_from_this(), region.bottom + memoryOffset_,
                                         end, range);
}

void VulkanBuffer::copyTo(Commands* commands, const std::shared_ptr<Buffer>& destination,
                          const Region& source, std::uint64_t destinationOffset) {
  const std::uint64_t end = endOf(source);
  // Vulkan does not accept a copy of zero bytes.
  if (end <= source.bottom) {
    return;
  }
  VulkanCommands* vc = VulkanCommands::from(commands);
  // The cast is unchecked: the destination must be a VulkanBuffer.
  auto* target = static_cast<VulkanBuffer*>(destination.get());
  use(QueueType::Graphics, vc);
  target->use(QueueType::Graphics, vc);
  VkBufferCopy region{source.bottom, destinationOffset, end - source.bottom};
  parent()->vk().vkCmdCopyBuffer(vc->commandBuffer, handle(), target->handle(), 1, &region);
}

void VulkanBuffer::copyToImage(Commands* commands, const std::shared_ptr<Image>& image,
                               const BufferImageCopyRange* ranges, std::size_t count) {
  if (count == 0) {
    return;
  }
  VulkanCommands* vc = VulkanCommands::from(commands);
  auto* target = static_cast<VulkanImage*>(image.get());
  use(QueueType::Graphics, vc);
  target->use(QueueType::Graphics, vc);
  CopyRegions regions(ranges, count, target->layout().format);
  // The image must already be in the transfer destination layout when this command runs; no
  // transition is recorded here.
  parent()->vk().vkCmdCopyBufferToImage(vc->commandBuffer, handle(), target->handle(),
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, regions.size(),
                                        regions.data());
}

void VulkanBuffer::fill(Commands* commands, std::uint32_t value, const Region& region) {
  VulkanCommands* vc = VulkanCommands::from(commands);
  use(QueueType::Graphics, vc);
  // The offset, and a size given explicitly, must be multiples of 4, as vkCmdFillBuffer writes
  // whole 32-bit words.
  const VkDeviceSize size =
      region.top == Region::kEnd ? VK_WHOLE_SIZE : region.top - region.bottom;
  parent()->vk().vkCmdFillBuffer(vc->commandBuffer, handle(), region.bottom, size, value);
}

void VulkanBuffer::insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier,
                                       const Region& region) {
  const BufferBarrierInfo info = translateBufferBarrier(barrier);
  VulkanCommands* vc = VulkanCommands::from(commands);
  use(QueueType::Graphics, vc);
  VkBufferMemoryBarrier vkBarrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  vkBarrier.srcAccessMask = info.srcAccess;
  vkBarrier.dstAccessMask = info.dstAccess;
  // Equal source and destination families mean no ownership transfer, just ordering and
  // visibility. queueFamily must hold a value here.
  vkBarrier.srcQueueFamilyIndex = *vc->queueFamily;
  vkBarrier.dstQueueFamilyIndex = *vc->queueFamily;
  vkBarrier.buffer = handle();
  vkBarrier.offset = region.bottom;
  vkBarrier.size = region.top == Region::kEnd ? VK_WHOLE_SIZE : region.top - region.bottom;
  parent()->vk().vkCmdPipelineBarrier(vc->commandBuffer, info.srcStage, info.dstStage, 0, 0,
                                      nullptr, 1, &vkBarrier, 0, nullptr);
}

void VulkanBuffer::setDebugName(const std::string& name) {
  const DeviceDispatch& vk = parent()->vk();
  // The extension function is optional and stays null when it was not loaded, in which case naming
  // does nothing.
  if (vk.vkSetDebugUtilsObjectNameEXT == nullptr || name.empty()) {
    return;
  }
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = VK_OBJECT_TYPE_BUFFER;
  info.objectHandle = reinterpret_cast<std::uint64_t>(handle());
  info.pObjectName = name.c_str();
  vulkanSucceeded(vk.vkSetDebugUtilsObjectNameEXT(parent()->device(), &info),
              "kExtTab.vkSetDebugUtilsObjectNameEXT(parent()->device(), &info)");
}

// --- VulkanMapping -------------------------------------------------------

VulkanBuffer::VulkanMapping::VulkanMapping(void* mapped, std::shared_ptr<VulkanBuffer> buffer,
                                           std::uint64_t offset, std::uint64_t end,
                                           const MemoryRange& memoryRange)
    : buffer_(std::move(buffer)), offset_(offset), end_(end), memoryRange_(memoryRange) {
  address = mapped;
}

// Unmaps without flushing, so host writes to non-coherent memory need a flush() before the mapping
// is dropped.
VulkanBuffer::VulkanMapping::~VulkanMapping() {
  buffer_->parent()->vk().vkUnmapMemory(buffer_->parent()->device(), buffer_->dependency->handle());
}

// No range means there is nothing to do, either because the memory is coherent or because the
// region is empty; flush and invalidate then return without calling Vulkan.
std::optional<MemoryRange> VulkanBuffer::VulkanMapping::rangeOf(const Region& region) const {
  if (buffer_->coherent_) {
    return std::nullopt;
  }
  return flushedMemoryRange(offset_, end_ + buffer_->memoryOffset_, region,
                            buffer_->nonCoherentAtomSize_, memoryRange_);
}

// Makes host writes in the region available to the device; call it after writing and before
// submitting work that reads them.
void VulkanBuffer::VulkanMapping::flush(const Region& region) const {
  const std::optional<MemoryRange> range = rangeOf(region);
  if (!range) {
    return;
  }
  VkMappedMemoryRange vkRange{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  vkRange.memory = buffer_->dependency->handle();
  vkRange.offset = range->offset;
  vkRange.size = range->size;
  vulkanSucceeded(buffer_->parent()->vk().vkFlushMappedMemoryRanges(buffer_->parent()->device(), 1,
                                                                 &vkRange),
              "vkFlushMappedMemoryRanges(buffer_->parent()->device(), 1, &range)");
}

// The reverse of flush: call it once the GPU's writes have completed and before the host reads
// them. The widening to whole atoms applies here too, so unflushed host writes in neighbouring
// bytes of the same atom may be lost.
void VulkanBuffer::VulkanMapping::invalidate(const Region& region) const {
  const std::optional<MemoryRange> range = rangeOf(region);
  if (!range) {
    return;
  }
  VkMappedMemoryRange vkRange{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  vkRange.memory = buffer_->dependency->handle();
  vkRange.offset = range->offset;
  vkRange.size = range->size;
  vulkanSucceeded(buffer_->parent()->vk().vkInvalidateMappedMemoryRanges(buffer_->parent()->device(),
                                                                      1, &vkRange),
              "vkInvalidateMappedMemoryRanges(buffer_->parent()->device(), 1, &range)");
}

}  // namespace vexa::pentol::rhi::vulkan
