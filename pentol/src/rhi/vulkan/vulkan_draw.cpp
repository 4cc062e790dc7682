// The recording operations of the device: draws, dispatches, push constants,
// dynamic state and vertex and index buffers, one Vulkan command each.
#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_buffer.h"
#include "pentol/src/rhi/vulkan/vulkan_pipeline.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace vexa::pentol::rhi::vulkan {

namespace {

VkCommandBuffer bufferOf(Commands* commands) {
  return VulkanCommands::from(commands)->commandBuffer;
}

// An indirect argument buffer stays alive until the recording has completed.
VkBuffer usedIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer) {
  auto* vkBuffer = static_cast<VulkanBuffer*>(buffer.get());
  vkBuffer->use(QueueType::Graphics, VulkanCommands::from(commands));
  return vkBuffer->handle();
}

}  // namespace

// The group counts must not be negative: the cast would turn -1 into 4294967295.
void VulkanRhi::dispatch(Commands* commands, int x, int y, int z) {
  vk_.vkCmdDispatch(bufferOf(commands), static_cast<std::uint32_t>(x),
                    static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z));
}

void VulkanRhi::dispatchIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                                 std::uint64_t offset) {
  vk_.vkCmdDispatchIndirect(bufferOf(commands), usedIndirect(commands, buffer), offset);
}

// Passes the entry's location as the byte offset and its count as the byte size, so data must
// point at count readable bytes. With location 16 and count 64, bytes 16 to 79 of the push
// constants are replaced.
void VulkanRhi::setPushConstants(Commands* commands, const std::shared_ptr<PipelineLayout>& layout,
                                 const Point_t* binding, const void* data) {
  const BindingEntry& entry = bindingEntry(binding);
  const std::uint32_t stage = entry.first.stage;
  vk_.vkCmdPushConstants(bufferOf(commands), static_cast<VulkanPipelineLayout*>(layout.get())->handle(),
                         stage < kStageFlags.size() ? kStageFlags[stage] : 0,
                         entry.second.location, entry.second.count, data);
}

// Reads drawCount argument records from the buffer, the first at offset and the following ones
// stride bytes apart. With offset 0 and stride 20, the third record starts at byte 40.
void VulkanRhi::drawIndexedIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                                    std::uint64_t offset, std::uint32_t drawCount,
                                    std::uint32_t stride) {
  vk_.vkCmdDrawIndexedIndirect(bufferOf(commands), usedIndirect(commands, buffer), offset,
                               drawCount, stride);
}

// Works like the indexed form, but a record has four 32-bit values instead of five, so the
// smallest stride for several draws is 16 rather than 20.
void VulkanRhi::drawIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                             std::uint64_t offset, std::uint32_t drawCount, std::uint32_t stride) {
  vk_.vkCmdDrawIndirect(bufferOf(commands), usedIndirect(commands, buffer), offset, drawCount,
                        stride);
}

// vertexOffset is added to the index before the vertex is fetched and may be negative: index 5
// with offset 100 fetches vertex 105.
void VulkanRhi::drawIndexed(Commands* commands, std::uint32_t indexCount,
                            std::uint32_t instanceCount, std::uint32_t firstIndex,
                            std::int32_t vertexOffset, std::uint32_t firstInstance) {
  vk_.vkCmdDrawIndexed(bufferOf(commands), indexCount, instanceCount, firstIndex, vertexOffset,
                       firstInstance);
}

void VulkanRhi::draw(Commands* commands, std::uint32_t vertexCount, std::uint32_t instanceCount,
                     std::uint32_t firstVertex, std::uint32_t firstInstance) {
  vk_.vkCmdDraw(bufferOf(commands), vertexCount, instanceCount, firstVertex, firstInstance);
}

// The cast passes the caller's array through without converting it, so Viewport must keep the
// exact member layout of VkViewport. setScissor() needs the same of Rect and VkRect2D.
void VulkanRhi::setViewport(Commands* commands, std::uint32_t first, std::uint32_t count,
                            const Viewport* viewports) {
  vk_.vkCmdSetViewport(bufferOf(commands), first, count,
                       reinterpret_cast<const VkViewport*>(viewports));
}

void VulkanRhi::setScissor(Commands* commands, std::uint32_t first, std::uint32_t count,
                           const Rect* scissors) {
  vk_.vkCmdSetScissor(bufferOf(commands), first, count, reinterpret_cast<const VkRect2D*>(scissors));
}

// Both values are dynamic state, so they affect a draw just if the bound pipeline declares them
// dynamic. The enum is cast by value, so PrimitiveTopology has to use Vulkan's numbers.
void VulkanRhi::setPrimitiveTopology(Commands* commands, PrimitiveTopology topology,
                                     bool primitiveRestart) {
  VkCommandBuffer buffer = bufferOf(commands);
  vk_.vkCmdSetPrimitiveTopologyEXT(buffer, static_cast<VkPrimitiveTopology>(topology));
  vk_.vkCmdSetPrimitiveRestartEnableEXT(buffer, primitiveRestart ? VK_TRUE : VK_FALSE);
}

// Offsets go to Vulkan as given. For a segmented buffer the caller has to include the segment's
// offset, as committedOffset() is not added here.
void VulkanRhi::bindVertexBuffers(Commands* commands, std::uint32_t firstBinding,
                                  std::uint32_t count, const std::shared_ptr<Buffer>* buffers,
                                  const std::uint64_t* offsets) {
  // The handles are copied into fixed arrays on the stack, and a larger count would write past
  // them.
  if (count > VertexInputState::kMaxBindings) {
    printError("bindVertexBuffers binds at most %u buffers, %u given\n",
               VertexInputState::kMaxBindings, count);
    return;
  }
  VkBuffer handles[VertexInputState::kMaxBindings];
  VkDeviceSize vkOffsets[VertexInputState::kMaxBindings];
  for (std::uint32_t i = 0; i < count; ++i) {
    // An empty pointer becomes a null handle, which Vulkan accepts here just with the
    // nullDescriptor feature and an offset of 0.
    handles[i] = buffers[i] ? static_cast<VulkanBuffer*>(buffers[i].get())->handle() : VK_NULL_HANDLE;
    vkOffsets[i] = offsets[i];
  }
  vk_.vkCmdBindVertexBuffers(bufferOf(commands), firstBinding, count, handles, vkOffsets);
}

// Records topology and primitive restart along with the bindings and attributes, so one call
// switches the whole input state. A state that vertexInputFits() turns down records nothing; the
// loops below need at most kMaxBindings bindings and kMaxAttributes attributes.
void VulkanRhi::setVertexInput(Commands* commands, const VertexInputState& state) {
  if (!vertexInputFits(state)) {
    return;
  }
  VkVertexInputBindingDescription2EXT bindings[VertexInputState::kMaxBindings];
  VkVertexInputAttributeDescription2EXT attributes[VertexInputState::kMaxAttributes];
  for (std::uint32_t i = 0; i < state.bindingCount; ++i) {
    bindings[i] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT};
    bindings[i].binding = state.bindings[i].binding;
    bindings[i].stride = state.bindings[i].stride;
    bindings[i].inputRate = static_cast<VkVertexInputRate>(state.bindings[i].inputRate);
    // Instance-rate bindings advance once per instance; Vulkan expects 1 for vertex-rate ones as
    // well.
    bindings[i].divisor = 1;
  }
  for (std::uint32_t i = 0; i < state.attributeCount; ++i) {
    attributes[i] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT};
    attributes[i].location = state.attributes[i].location;
    attributes[i].binding = state.attributes[i].binding;
    attributes[i].format = static_cast<VkFormat>(
        formatToInt(state.attributes[i].format).value_or(VK_FORMAT_UNDEFINED));
    attributes[i].offset = state.attributes[i].offset;
  }
  VkCommandBuffer buffer = bufferOf(commands);
  vk_.vkCmdSetVertexInputEXT(buffer, state.bindingCount, bindings, state.attributeCount,
                             attributes);
  vk_.vkCmdSetPrimitiveTopologyEXT(buffer, static_cast<VkPrimitiveTopology>(state.topology));
  vk_.vkCmdSetPrimitiveRestartEnableEXT(buffer, state.primitiveRestart ? VK_TRUE : VK_FALSE);
}

// The offset is in bytes and used as given, without the buffer's committed offset. Vulkan requires
// a multiple of the index size, such as 2 for 16-bit and 4 for 32-bit indices.
void VulkanRhi::bindIndexBuffer(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                                std::uint64_t offset, IndexType type) {
  const VkIndexType indexType = rhiIndexTypeToVkIndexType(type);
  if (indexType == VK_INDEX_TYPE_MAX_ENUM) {
    return;  // an invalid index type is reported and nothing is recorded
  }
  vk_.vkCmdBindIndexBuffer(bufferOf(commands), static_cast<VulkanBuffer*>(buffer.get())->handle(),
                           offset, indexType);
}

}  // namespace vexa::pentol::rhi::vulkan
