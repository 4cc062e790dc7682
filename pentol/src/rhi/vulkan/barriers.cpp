/*
 * Turns a pair of abstract usages into the stages, access masks and, for images, layouts that a
 * Vulkan barrier needs. Two constant tables indexed by the usage's number hold the answers; where
 * the answer depends on the image format, on srcWrites or on a program binding, the row holds a
 * rule that the translate functions resolve. Refused usages end the process before a result is
 * built. Nothing here keeps state or records a command, so the caller issues the barrier from the
 * returned values.
 */
#include "pentol/src/rhi/vulkan/barriers.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/program_binding.h"
#include "pentol/src/rhi/vulkan/vk_result.h"

namespace vexa::pentol::rhi::vulkan {

namespace {

using Usage = GpuMemoryBarrier::Usage;

// How one side of an image barrier finds its stage and layout.
enum class Stage : std::uint8_t {
  Fixed,       // the row's stage
  Attachment,  // colour output, or the fragment tests for depth formats
  Binding,     // the shader stage of the side's binding
  // Marks a side that has no translation. Both translate functions refuse such a usage before they
  // would use its stage.
  Refused,
};
enum class Layout : std::uint8_t {
  Fixed,                // the row's layout
  Attachment,           // the format's attachment layout
  // The two IfWrites rules mirror each other: with the first on the source and the second on the
  // destination, srcWrites alone picks the direction of the transition.
  AttachmentIfWrites,   // attachment layout with srcWrites, else shader read-only
  ReadOnlyIfWrites,     // shader read-only with srcWrites, else attachment layout
};

// stage and layout count only where their rule is Fixed; under the other rules the 0 and
// VK_IMAGE_LAYOUT_UNDEFINED in the table are fillers that must not reach a barrier.
struct ImageSide {
  Stage stageRule;
  VkPipelineStageFlags stage;
  Layout layoutRule;
  VkImageLayout layout;
};

// The sides are separate because a usage can mean different things before and after the barrier:
// present waits on all graphics stages as a source but on the bottom of the pipe as a destination,
// and undefined is accepted only as a source.
struct ImageUsageRow {
  ImageSide source;
  ImageSide destination;
};

constexpr VkPipelineStageFlags kAllGraphics = VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT;
constexpr VkImageLayout kReadOnly = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

// By GpuMemoryBarrier::Usage value.
constexpr std::array<ImageUsageRow, 11> kImageUsages = {{
    // attachment
    {{Stage::Attachment, 0, Layout::Attachment, VK_IMAGE_LAYOUT_UNDEFINED},
     {Stage::Attachment, 0, Layout::Attachment, VK_IMAGE_LAYOUT_UNDEFINED}},
    // graphics
    {{Stage::Fixed, kAllGraphics, Layout::AttachmentIfWrites, VK_IMAGE_LAYOUT_UNDEFINED},
     {Stage::Fixed, kAllGraphics, Layout::ReadOnlyIfWrites, VK_IMAGE_LAYOUT_UNDEFINED}},
    // shaderStage
    {{Stage::Binding, 0, Layout::Fixed, kReadOnly}, {Stage::Binding, 0, Layout::Fixed, kReadOnly}},
    // present
    {{Stage::Fixed, kAllGraphics, Layout::Fixed, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR},
     {Stage::Fixed, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, Layout::Fixed,
      VK_IMAGE_LAYOUT_PRESENT_SRC_KHR}},
    // computeWrite
    {{Stage::Fixed, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, Layout::Fixed, VK_IMAGE_LAYOUT_GENERAL},
     {Stage::Fixed, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, Layout::Fixed, VK_IMAGE_LAYOUT_GENERAL}},
    // computeRead
    {{Stage::Fixed, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, Layout::Fixed, kReadOnly},
     {Stage::Fixed, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, Layout::Fixed, kReadOnly}},
    // vertex
    {{Stage::Fixed, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, Layout::Fixed, kReadOnly},
     {Stage::Fixed, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, Layout::Fixed, kReadOnly}},
    // indirect
    {{Stage::Refused, 0, Layout::Fixed, VK_IMAGE_LAYOUT_UNDEFINED},
     {Stage::Refused, 0, Layout::Fixed, VK_IMAGE_LAYOUT_UNDEFINED}},
    // transferSrc
    {{Stage::Fixed, VK_PIPELINE_STAGE_TRANSFER_BIT, Layout::Fixed,
      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
     {Stage::Fixed, VK_PIPELINE_STAGE_TRANSFER_BIT, Layout::Fixed,
      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}},
    // transferDst
    {{Stage::Fixed, VK_PIPELINE_STAGE_TRANSFER_BIT, Layout::Fixed,
      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},
     {Stage::Fixed, VK_PIPELINE_STAGE_TRANSFER_BIT, Layout::Fixed,
      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL}},
    // undefined
    {{Stage::Fixed, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, Layout::Fixed, VK_IMAGE_LAYOUT_UNDEFINED},
     {Stage::Refused, 0, Layout::Fixed, VK_IMAGE_LAYOUT_UNDEFINED}},
}};

// One row serves both sides of a buffer barrier, as a buffer has no layout and its access does not
// depend on the direction. Rows with accepted false hold zeros that are never used.
struct BufferUsageRow {
  bool accepted;
  Stage stageRule;
  VkPipelineStageFlags stage;
  VkAccessFlags access;
};

// Covers reads and writes together, because translateBufferBarrier does not consult srcWrites to
// tell them apart.
constexpr VkAccessFlags kShaderReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;

// By GpuMemoryBarrier::Usage value.
constexpr std::array<BufferUsageRow, 11> kBufferUsages = {{
    {false, Stage::Refused, 0, 0},                                          // attachment
    {true, Stage::Fixed, kAllGraphics, kShaderReadWrite},                   // graphics
    {true, Stage::Binding, 0, kShaderReadWrite},                            // shaderStage
    {false, Stage::Refused, 0, 0},                                          // present
    {true, Stage::Fixed, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite},  // computeWrite
    {true, Stage::Fixed, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT},
    {true, Stage::Fixed, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT},
    {true, Stage::Fixed, VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT, VK_ACCESS_INDIRECT_COMMAND_READ_BIT},
    {true, Stage::Fixed, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT},
    {true, Stage::Fixed, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT},
    {false, Stage::Refused, 0, 0},                                          // undefined
}};

// Guards the lookups in both tables. The bound comes from kImageUsages but also holds for
// kBufferUsages, which has the same 11 rows; a new usage needs a row in each, at the position of
// its enum value.
std::size_t usageIndex(Usage usage) {
  const auto index = static_cast<std::size_t>(usage);
  if (index >= kImageUsages.size()) {
    fatal("FATAL: unknown GpuMemoryBarrier usage");
  }
  return index;
}

VkPipelineStageFlags attachmentStage(ImageFormat format, bool lateTests) {
  // Colour formats have a single attachment stage, so lateTests matters for depth formats only.
  if (!isDepthFormat(format)) {
    return VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  }
  return lateTests ? VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT
                   : VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
}

// For the graphics usage with srcWrites true, the source side gives the attachment layout and the
// destination side shader read-only; with srcWrites false the two swap.
VkImageLayout sideLayout(const ImageSide& side, ImageFormat format, bool srcWrites) {
  switch (side.layoutRule) {
    case Layout::Fixed: return side.layout;
    case Layout::Attachment: return attachmentLayout(format);
    case Layout::AttachmentIfWrites: return srcWrites ? attachmentLayout(format) : kReadOnly;
    case Layout::ReadOnlyIfWrites: return srcWrites ? kReadOnly : attachmentLayout(format);
  }
  return side.layout;
}

}  // namespace

// Example: a depth image going from attachment to computeRead with srcWrites true gets late
// fragment tests to compute shader, attachment layout to shader read-only, and memory write to
// memory read.
ImageBarrierInfo translateImageBarrier(const GpuMemoryBarrier& barrier, ImageFormat format) {
  if (barrier.src == Usage::indirect || barrier.dst == Usage::indirect) {
    fatal("FATAL: Tried to use indirect as image barrier usage. This is only for buffers");
  }
  // Vulkan does not allow a transition into the undefined layout. As a source it is fine and means
  // that the old contents may be discarded.
  if (barrier.dst == Usage::undefined) {
    fatal("GpuMemoryBarrier::Usage::undefined is not supported for destination");
  }
  // The tests above have already turned away the refused rows, so both sides found here have a
  // usable stage rule.
  const ImageSide& source = kImageUsages[usageIndex(barrier.src)].source;
  const ImageSide& destination = kImageUsages[usageIndex(barrier.dst)].destination;
  const bool writes = barrier.srcWrites;

  ImageBarrierInfo info;
  // A depth attachment writes at the late and reads at the early fragment tests.
  info.srcStage = source.stageRule == Stage::Attachment ? attachmentStage(format, writes)
                  : source.stageRule == Stage::Binding  ? bindingPipelineStage(barrier.srcBinding)
                                                        : source.stage;
  info.dstStage = destination.stageRule == Stage::Attachment ? attachmentStage(format, !writes)
                  : destination.stageRule == Stage::Binding
                      ? bindingPipelineStage(barrier.dstBinding)
                      : destination.stage;
  info.oldLayout = sideLayout(source, format, writes);
  info.newLayout = sideLayout(destination, format, writes);
  // The access masks follow the direction only, not the usage; the stages do the narrowing.
  if (writes) {
    info.srcAccess = VK_ACCESS_MEMORY_WRITE_BIT;
    // Presentation needs no destination access, since the presentation engine makes the image
    // visible to itself.
    info.dstAccess = barrier.dst == Usage::present ? 0 : VK_ACCESS_MEMORY_READ_BIT;
  } else {
    info.srcAccess = VK_ACCESS_MEMORY_READ_BIT;
    info.dstAccess = VK_ACCESS_MEMORY_WRITE_BIT;
  }
  info.aspect = barrierAspect(format);
  return info;
}

// Example: computeWrite to indirect gives compute shader with shader read and write, then draw
// indirect with indirect command read. The result is the same for either value of srcWrites.
BufferBarrierInfo translateBufferBarrier(const GpuMemoryBarrier& barrier) {
  const BufferUsageRow& source = kBufferUsages[usageIndex(barrier.src)];
  const BufferUsageRow& destination = kBufferUsages[usageIndex(barrier.dst)];
  if (!source.accepted || !destination.accepted) {
    fatal("Fatal: Buffers cannot be used as present/attachment");
  }
  BufferBarrierInfo info;
  // A binding is looked up only for the shaderStage usage; for the other usages the pointer is not
  // touched and may stay null.
  info.srcStage = source.stageRule == Stage::Binding ? bindingPipelineStage(barrier.srcBinding)
                                                     : source.stage;
  info.dstStage = destination.stageRule == Stage::Binding
                      ? bindingPipelineStage(barrier.dstBinding)
                      : destination.stage;
  info.srcAccess = source.access;
  info.dstAccess = destination.access;
  return info;
}

}  // namespace vexa::pentol::rhi::vulkan
