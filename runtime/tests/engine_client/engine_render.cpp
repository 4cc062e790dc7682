/*
 * Records and submits one command buffer per frame that clears, fills or otherwise uses images,
 * over a ring of kFramesInFlight slots. Each slot holds a command buffer, a fence and the
 * temporary objects its commands refer to, which are freed only when the slot is reused, reset or
 * destroyed. After create(), a frame is begin(), then any of clear(), draw(), store() and bind(),
 * then submit(); those calls work on the slot that begin() selects and submit() lets go. The
 * fences also tell completedFrame() how far the GPU has come.
 */
#include "engine_render.h"

#include <algorithm>
#include <cstddef>

#include <openxr/openxr.h>

namespace tessaly_embedded {
// The sizes are separate symbols because sizeof cannot be applied to an array declared without its
// length.
extern const unsigned char engine_fill_vert_spv[];
extern const std::size_t engine_fill_vert_spv_size;
extern const unsigned char engine_fill_frag_spv[];
extern const std::size_t engine_fill_frag_spv_size;
}  // namespace tessaly_embedded

namespace tessaly::engine_client {

namespace {

// Sent as push constants, so the order and offsets (colour at 0, rect at 16, 32 bytes in all) must
// match the block the shaders declare.
struct FillConstants {
  float colour[4];
  float rect[4];
};

// The word count is rounded up so that the copy always fits: 10 bytes would take 3 words. The copy
// may go away on return, since Vulkan does not keep the code pointer. create() tests the returned
// handle for null.
VkShaderModule shaderModule(VkDevice device, const unsigned char* code, std::size_t size) {
  // The embedded bytes are not aligned for 32-bit words: copy them.
  std::vector<std::uint32_t> words((size + 3) / 4);
  std::copy(code, code + size, reinterpret_cast<unsigned char*>(words.data()));
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = size;
  info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  vkCreateShaderModule(device, &info, nullptr, &module);
  return module;
}

// A barrier or clear of a combined depth and stencil image has to name both aspects, while a
// depth-only format must not name stencil.
VkImageAspectFlags aspects(const ImageTarget& target) {
  if (!target.depth) return VK_IMAGE_ASPECT_COLOR_BIT;
  return VK_IMAGE_ASPECT_DEPTH_BIT | (target.stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
}

// The layout in which images rest between the operations here. OpenXR hands out Vulkan swapchain
// images in this layout and expects them back in it, so whatever changes it must change it back.
VkImageLayout attachmentLayout(const ImageTarget& target) {
  return target.depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

// Waits for all earlier commands and makes their writes visible to all later ones, over every mip
// level and layer. This is broader than needed but right for any use before or after it. The
// ignored queue families mean that no ownership is transferred.
void barrier(VkCommandBuffer commands, const ImageTarget& target, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = target.image;
  b.subresourceRange = {aspects(target), 0, target.mips, 0, target.layers};
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &b);
}

}  // namespace

// Returns an empty string on success, otherwise what failed. The device is stored first because
// destroy() does nothing without it; after a failure halfway, destroy() can still free the handles
// already made.
std::string Renderer::create(VkDevice device, std::uint32_t queueFamily, VkQueue queue) {
  device_ = device;
  queue_ = queue;
  if (std::string failed = uses_.create(device); !failed.empty()) return failed;
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets begin() reset one slot's command buffer while those of other slots may still be
  // executing; without the flag only the whole pool could be reset.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = queueFamily;
  if (vkCreateCommandPool(device, &poolInfo, nullptr, &pool_) != VK_SUCCESS) return "vkCreateCommandPool failed";
  for (Slot& slot : slots_) {
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &allocate, &slot.commands) != VK_SUCCESS) {
      return "vkAllocateCommandBuffers failed";
    }
    // The fence starts unsignalled, and waiting on it before a submission would never end. Waits
    // are therefore made only where the slot is marked submitted.
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkCreateFence(device, &fenceInfo, nullptr, &slot.fence) != VK_SUCCESS) return "vkCreateFence failed";
  }
  vertex_ = shaderModule(device, tessaly_embedded::engine_fill_vert_spv, tessaly_embedded::engine_fill_vert_spv_size);
  fragment_ =
      shaderModule(device, tessaly_embedded::engine_fill_frag_spv, tessaly_embedded::engine_fill_frag_spv_size);
  if (vertex_ == VK_NULL_HANDLE || fragment_ == VK_NULL_HANDLE) return "shader modules failed";
  // Both stages share the one range, so the push in draw() has to name both stages as well.
  VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(FillConstants)};
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.pushConstantRangeCount = 1;
  layoutInfo.pPushConstantRanges = &range;
  if (vkCreatePipelineLayout(device, &layoutInfo, nullptr, &layout_) != VK_SUCCESS) {
    return "vkCreatePipelineLayout failed";
  }
  return {};
}

// Call this only when the GPU has finished with the slot or its commands were never submitted.
// Framebuffers go before the views they were made from, and the emptied lists keep a second call
// from destroying anything twice.
void Renderer::release(Slot& slot) {
  for (VkFramebuffer framebuffer : slot.framebuffers) vkDestroyFramebuffer(device_, framebuffer, nullptr);
  for (VkImageView view : slot.views) vkDestroyImageView(device_, view, nullptr);
  slot.framebuffers.clear();
  slot.views.clear();
  uses_.release(slot.uses);
}

// A null device means nothing was created or all is already gone, so repeated calls are harmless.
// The wait must come first, because Vulkan forbids destroying objects that pending commands still
// use.
void Renderer::destroy() {
  if (device_ == VK_NULL_HANDLE) return;
  waitIdle();
  for (Slot& slot : slots_) {
    release(slot);
    if (slot.fence != VK_NULL_HANDLE) vkDestroyFence(device_, slot.fence, nullptr);
    // Drops the command buffer handle without freeing it; destroying the pool below frees the
    // buffers.
    slot = Slot{};
  }
  for (auto& [key, pipeline] : pipelines_) vkDestroyPipeline(device_, pipeline, nullptr);
  for (auto& [key, pass] : passes_) vkDestroyRenderPass(device_, pass, nullptr);
  pipelines_.clear();
  passes_.clear();
  if (layout_ != VK_NULL_HANDLE) vkDestroyPipelineLayout(device_, layout_, nullptr);
  if (vertex_ != VK_NULL_HANDLE) vkDestroyShaderModule(device_, vertex_, nullptr);
  if (fragment_ != VK_NULL_HANDLE) vkDestroyShaderModule(device_, fragment_, nullptr);
  if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, pool_, nullptr);
  uses_.destroy();
  layout_ = VK_NULL_HANDLE;
  vertex_ = fragment_ = VK_NULL_HANDLE;
  pool_ = VK_NULL_HANDLE;
  device_ = VK_NULL_HANDLE;
}

// Polls without blocking and returns the highest frame number known to be finished. With frame 7
// signalled and frame 8 still running the answer is 7. The value never falls until reset().
std::uint64_t Renderer::completedFrame() {
  bool pending = false;
  for (Slot& slot : slots_) {
    if (!slot.submitted) continue;
    if (vkGetFenceStatus(device_, slot.fence) == VK_SUCCESS) {
      completed_ = std::max(completed_, slot.frame);
    } else {
      pending = true;
    }
  }
  // With nothing in flight, every frame recorded so far is done.
  if (!pending) completed_ = std::max(completed_, lastFrame_);
  return completed_;
}

// Waits with no time limit. The slots stay marked submitted with their fences signalled, so a
// later wait returns at once and begin() or reset() still resets the fence.
void Renderer::waitIdle() {
  for (Slot& slot : slots_) {
    if (slot.submitted) {
      vkWaitForFences(device_, 1, &slot.fence, VK_TRUE, UINT64_MAX);
      if (slot.frame > completed_) completed_ = slot.frame;
    }
  }
}

// Prepares for a frame count that starts over, keeping the pipelines, render passes and command
// buffers. Without zeroing the two counters, a previous run that reached frame 200 would make the
// new frame 1 look finished at once.
void Renderer::reset() {
  waitIdle();
  for (Slot& slot : slots_) {
    release(slot);
    if (slot.submitted) vkResetFences(device_, 1, &slot.fence);
    slot.submitted = false;
    slot.frame = 0;
  }
  completed_ = 0;
  lastFrame_ = 0;
}

// Frame numbers pick the slots in turn, so this blocks until the frame kFramesInFlight earlier is
// done. With three slots, frame 10 would take slot 1 and wait for frame 7. That wait is what makes
// it valid to free the slot's objects and reset its command buffer below.
void Renderer::begin(std::uint64_t frameNumber) {
  Slot& slot = slots_[frameNumber % kFramesInFlight];
  if (slot.submitted) {
    vkWaitForFences(device_, 1, &slot.fence, VK_TRUE, UINT64_MAX);
    if (slot.frame > completed_) completed_ = slot.frame;
    // A fence has to be unsignalled when it is handed to the next submission.
    vkResetFences(device_, 1, &slot.fence);
    slot.submitted = false;
  }
  release(slot);
  slot.frame = frameNumber;
  lastFrame_ = std::max(lastFrame_, frameNumber);
  vkResetCommandBuffer(slot.commands, 0);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(slot.commands, &beginInfo);
  current_ = &slot;
}

// Clears every layer. The direct clear also covers all mip levels, but Vulkan allows it only on
// images created with transfer-destination usage; others are cleared layer by layer as
// attachments. It must be recorded outside a render pass, which holds because draw() closes its
// own.
void Renderer::clear(const ImageTarget& target, const std::array<float, 4>& colour) {
  const VkCommandBuffer commands = current_->commands;
  if ((target.usage & XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT) == 0) {
    for (std::uint32_t layer = 0; layer < target.layers; ++layer) {
      uses_.clearAsAttachment(commands, target, layer, target.format, colour, current_->uses);
    }
    return;
  }
  barrier(commands, target, attachmentLayout(target), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkImageSubresourceRange range{aspects(target), 0, target.mips, 0, target.layers};
  if (target.depth) {
    // For depth images the first colour component is the depth value, so it should lie between 0
    // and 1; stencil is cleared to 0.
    const VkClearDepthStencilValue value{colour[0], 0};
    vkCmdClearDepthStencilImage(commands, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  } else {
    VkClearColorValue value{};
    for (int i = 0; i < 4; ++i) value.float32[i] = colour[static_cast<std::size_t>(i)];
    vkCmdClearColorImage(commands, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  }
  // Back to the resting layout, which the render pass used by draw() names as its initial layout.
  barrier(commands, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, attachmentLayout(target));
}

// Made on first use for each pair of format and sample count and kept until destroy(), since
// pipelines and framebuffers are built against it.
VkRenderPass Renderer::renderPass(VkFormat format, std::uint32_t samples) {
  const auto key = std::make_pair(format, samples);
  if (auto it = passes_.find(key); it != passes_.end()) return it->second;
  VkAttachmentDescription attachment{};
  attachment.format = format;
  attachment.samples = static_cast<VkSampleCountFlagBits>(samples);
  // Loading keeps what an earlier clear() or draw() put in the image, so several draws can build
  // up one picture.
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The same layout before, during and after means the pass makes no transition of its own; the
  // image must already be in it.
  attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &reference;
  // Makes earlier writes, such as those of a preceding draw, visible before this pass loads and
  // writes the attachment.
  VkSubpassDependency dependency{};
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  dependency.srcStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 1;
  info.pDependencies = &dependency;
  VkRenderPass pass = VK_NULL_HANDLE;
  vkCreateRenderPass(device_, &info, nullptr, &pass);
  passes_[key] = pass;
  return pass;
}

// Cached under the same key as the render pass, because a pipeline can be used only with a
// compatible pass, and format and sample count are what differ between passes here.
VkPipeline Renderer::pipeline(VkFormat format, std::uint32_t samples) {
  const auto key = std::make_pair(format, samples);
  if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second;
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_;
  stages[1].pName = "main";
  // Left empty: no vertex buffers are bound, so the vertex shader has only the vertex index and
  // the push constants to work from.
  VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // Only the counts are fixed. The rectangles are dynamic state set in draw(), so one pipeline
  // serves images of any size.
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(samples);
  // Blending stays off, so the colour replaces what was there, alpha included. That lets a draw
  // write transparent pixels.
  VkPipelineColorBlendAttachmentState blendAttachment{};
  blendAttachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &blendAttachment;
  const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamics;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertexInput;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout_;
  info.renderPass = renderPass(format, samples);
  VkPipeline made = VK_NULL_HANDLE;
  vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &made);
  pipelines_[key] = made;
  return made;
}

// Fills through a view and framebuffer made for this one call. Depth targets are skipped, because
// the render pass and pipeline have a colour attachment only. If the view or framebuffer cannot be
// made, nothing is drawn.
void Renderer::draw(const ImageTarget& target, std::uint32_t layer, const std::array<float, 4>& colour,
                    const std::array<float, 4>& rect) {
  if (target.depth) return;
  const VkCommandBuffer commands = current_->commands;
  // The view is an attachment only: a view of the image's other format may
  // lack the features the image's other uses need.
  VkImageViewUsageCreateInfo viewUsage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
  viewUsage.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.pNext = &viewUsage;
  viewInfo.image = target.image;
  viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
  viewInfo.format = target.format;
  // Mip level 0 of the single requested layer; the other levels keep their contents.
  viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device_, &viewInfo, nullptr, &view) != VK_SUCCESS) return;
  // Handed to the slot at once, so the view is freed with it even if the framebuffer fails.
  // Neither may be destroyed here, because the recorded commands use them until the GPU has run
  // them.
  current_->views.push_back(view);
  const VkRenderPass pass = renderPass(target.format, target.samples);
  VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  framebufferInfo.renderPass = pass;
  framebufferInfo.attachmentCount = 1;
  framebufferInfo.pAttachments = &view;
  framebufferInfo.width = target.width;
  framebufferInfo.height = target.height;
  framebufferInfo.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (vkCreateFramebuffer(device_, &framebufferInfo, nullptr, &framebuffer) != VK_SUCCESS) return;
  current_->framebuffers.push_back(framebuffer);

  VkRenderPassBeginInfo beginInfo{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  beginInfo.renderPass = pass;
  beginInfo.framebuffer = framebuffer;
  beginInfo.renderArea = {{0, 0}, {target.width, target.height}};
  vkCmdBeginRenderPass(commands, &beginInfo, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline(target.format, target.samples));
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(target.width), static_cast<float>(target.height), 0.0f, 1.0f};
  vkCmdSetViewport(commands, 0, 1, &viewport);
  const VkRect2D scissor{{0, 0}, {target.width, target.height}};
  vkCmdSetScissor(commands, 0, 1, &scissor);
  FillConstants constants{};
  for (int i = 0; i < 4; ++i) {
    constants.colour[i] = colour[static_cast<std::size_t>(i)];
    constants.rect[i] = rect[static_cast<std::size_t>(i)];
  }
  vkCmdPushConstants(commands, layout_, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     sizeof(constants), &constants);
  // One triangle with no vertex data; the shaders receive the rectangle unchanged.
  vkCmdDraw(commands, 3, 1, 0, 0);
  vkCmdEndRenderPass(commands);
}

// Whatever the compute write needs is kept in the slot's uses, so it lives as long as the commands
// that refer to it.
void Renderer::store(const ImageTarget& target, std::uint32_t layer, const std::array<float, 4>& colour) {
  uses_.storeByCompute(current_->commands, target, layer, colour, current_->uses);
}

// The two tests are independent: an image with both usages is bound twice, one with neither not at
// all. No command buffer is passed, unlike in store().
void Renderer::bind(const ImageTarget& target, std::uint32_t layer) {
  if ((target.usage & XR_SWAPCHAIN_USAGE_SAMPLED_BIT) != 0) {
    uses_.bind(target, layer, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, current_->uses);
  }
  if ((target.usage & XR_SWAPCHAIN_USAGE_INPUT_ATTACHMENT_BIT_KHR) != 0) {
    uses_.bind(target, layer, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, current_->uses);
  }
}

// Ends the recording and gives up the slot, so another begin() is needed before any further
// recording. With run false the slot stays unmarked, and the next begin() on it does not wait for
// a fence that would never signal.
void Renderer::submit(bool run) {
  vkEndCommandBuffer(current_->commands);
  if (!run) {
    // Nothing of it runs; the slot is free at once.
    release(*current_);
    current_ = nullptr;
    return;
  }
  VkSubmitInfo submitInfo{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submitInfo.commandBufferCount = 1;
  submitInfo.pCommandBuffers = &current_->commands;
  // Vulkan wants access to a queue serialised and no lock is taken here, so the caller has to keep
  // other threads off the queue.
  vkQueueSubmit(queue_, 1, &submitInfo, current_->fence);
  // From here on the slot's objects belong to the GPU until the fence signals; this mark is what
  // makes begin(), reset() and destroy() wait.
  current_->submitted = true;
  current_ = nullptr;
}

}  // namespace tessaly::engine_client
