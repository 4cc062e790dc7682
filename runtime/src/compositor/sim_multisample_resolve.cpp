/*
 * Makes single-sampled copies of multisampled swapchain images, one target for each source image
 * and layer, so that readers can sample them as plain 2D images. The record method looks up or
 * builds the target through target and makeTarget, then writes the commands that fill it: a
 * transfer resolve for colour, a small render pass for depth, whose pipeline depthPass builds once
 * per format. Targets are kept and filled again on each call, until forget or the destructor
 * destroys them. The mutex guards the cache and, through target, the building of passes and
 * descriptor sets. Since the cache is keyed by image handle, forget has to run before a source's
 * handle can be reused.
 */
#include "compositor/sim_multisample_resolve.h"

#include <array>
#include <cstring>

#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_loader.h"
#include "rendering/sim_vulkan_swapchain.h"

namespace tessaly_embedded {
// Only declared here, so the definitions have to be linked in under these exact names and in this
// namespace. The sizes are in bytes, which is what loadModule expects.
extern const unsigned char compositor_shader_compositor_resolve_depth_vert_spv[];
extern const std::size_t compositor_shader_compositor_resolve_depth_vert_spv_size;
extern const unsigned char compositor_shader_compositor_resolve_depth_frag_spv[];
extern const std::size_t compositor_shader_compositor_resolve_depth_frag_spv_size;
}  // namespace tessaly_embedded

namespace tessaly {

namespace {

// Sets of the depth pass, one per source layer read: a few per multisampled
// depth swapchain (images x layers).
constexpr std::uint32_t kMaxDepthSources = 256;

// The widest access mask, paired below with the all-commands stage wherever the other side of a
// barrier or dependency is work this code knows nothing about.
constexpr VkAccessFlags kMemoryReadWrite = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

// Vulkan takes SPIR-V as 32-bit words, while a byte array need not be aligned for that, so the
// bytes are copied into words first. The word count rounds up: 10 bytes give (10 + 3) / 4 = 3
// words, the last one padded with zeros. The size passed on is still the unrounded byte count.
// Gives a null handle on failure, which depthPass checks before it builds the pipeline.
VkShaderModule loadModule(VkDevice device, const unsigned char* bytes, std::size_t size) {
  std::vector<std::uint32_t> words((size + 3) / 4, 0);
  std::memcpy(words.data(), bytes, size);
  return createShaderModule(device, words.data(), static_cast<long>(size)).value_or(VK_NULL_HANDLE);
}

}  // namespace

// Creates no Vulkan objects: targets and depth passes are made on first use. With a null bundle,
// target gives null on every call and the destructor has nothing to destroy.
MultisampleResolver::MultisampleResolver(std::shared_ptr<VulkanBundle> bundle) : bundle_(std::move(bundle)) {}

// Destroys at once without waiting for the device, so no submitted work may still use a target, a
// pass or the descriptor pool.
MultisampleResolver::~MultisampleResolver() {
  if (!bundle_) {
    return;
  }
  const VkDevice device = bundle_->device;
  // Targets go first, because destroyTarget gives their descriptor sets back to the pool, which
  // must still exist then.
  for (auto& [key, target] : targets_) {
    destroyTarget(target);
  }
  targets_.clear();
  for (auto& [format, pass] : depthPasses_) {
    vkDestroyPipeline(device, pass.pipeline, nullptr);
    vkDestroyRenderPass(device, pass.renderPass, nullptr);
  }
  depthPasses_.clear();
  vkDestroyDescriptorPool(device, pool_, nullptr);
  vkDestroyPipelineLayout(device, pipelineLayout_, nullptr);
  vkDestroyDescriptorSetLayout(device, setLayout_, nullptr);
  vkDestroySampler(device, sampler_, nullptr);
}

// Also takes a target that makeTarget left half built: the vkDestroy calls and vkFreeMemory ignore
// null handles, and only the descriptor set needs a check of its own, since freeing it takes a
// real pool. Views and framebuffer go before the image they refer to, and the image before its
// memory. The reset at the end leaves no stale handles behind.
void MultisampleResolver::destroyTarget(Target& target) {
  const VkDevice device = bundle_->device;
  if (target.sourceSet != VK_NULL_HANDLE && pool_ != VK_NULL_HANDLE) {
    vkFreeDescriptorSets(device, pool_, 1, &target.sourceSet);
  }
  vkDestroyFramebuffer(device, target.framebuffer, nullptr);
  vkDestroyImageView(device, target.attachmentView, nullptr);
  vkDestroyImageView(device, target.view, nullptr);
  vkDestroyImage(device, target.image, nullptr);
  vkFreeMemory(device, target.memory, nullptr);
  target = Target{};
}

// Gives the render pass and pipeline for one depth format, building them on the first request. The
// first build also makes the sampler, set layout, pool and pipeline layout that the formats share.
// Reached only through target, so the mutex is already held; taking it here again would deadlock.
const MultisampleResolver::DepthPass* MultisampleResolver::depthPass(VkFormat format) {
  if (auto it = depthPasses_.find(format); it != depthPasses_.end()) {
    return it->second.pipeline != VK_NULL_HANDLE ? &it->second : nullptr;
  }
  const VkDevice device = bundle_->device;
  DepthPass& pass = depthPasses_[format];  // a failure is remembered: not tried again
  // The set layout stands for the whole shared group: once it exists, later formats skip this
  // block.
  if (setLayout_ == VK_NULL_HANDLE) {
    // Fetched texel by texel: the sampler is never used to filter.
    const VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_NEAREST, 0.0f, 0.0f);
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                               VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    setInfo.bindingCount = 1;
    setInfo.pBindings = &binding;
    // Each set holds one descriptor, so the descriptor count equals the set count. A depth
    // swapchain with 3 images of 2 layers uses up to 6 sets, which leaves room for 42 of that size
    // (252 sets). Past the limit the allocation in makeTarget fails and that source gets no
    // target. Colour targets take no set.
    const VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxDepthSources};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Without this flag destroyTarget could not give back single sets, and only resetting or
    // destroying the whole pool would free them.
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = kMaxDepthSources;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    if (vkCreateSampler(device, &samplerInfo, nullptr, &sampler_) != VK_SUCCESS ||
        vkCreateDescriptorSetLayout(device, &setInfo, nullptr, &setLayout_) != VK_SUCCESS ||
        vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool_) != VK_SUCCESS) {
      SIM_LOG(Error, "failed to create the depth resolve's sampler, set layout or pool");
      return nullptr;
    }
    VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &setLayout_;
    if (vkCreatePipelineLayout(device, &layoutInfo, nullptr, &pipelineLayout_) != VK_SUCCESS) {
      SIM_LOG(Error, "failed to create the depth resolve's pipeline layout");
      pipelineLayout_ = VK_NULL_HANDLE;
      return nullptr;
    }
  }
  // Catches later formats after the pool or pipeline layout failed: the set layout exists by then,
  // so the block above is skipped, but there is no pipeline layout to build with.
  if (pipelineLayout_ == VK_NULL_HANDLE) {
    return nullptr;
  }

  // The target's earlier content is never needed: every pixel is written.
  VkAttachmentDescription attachment{};
  attachment.format = format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // An undefined initial layout lets the pass start from whatever layout the readers left the
  // target in, at the cost of its old content.
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Has to equal the layout that makeTarget stores in the target for depth, since readers take
  // that field as the layout after record.
  attachment.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  const VkAttachmentReference depthRef{0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.pDepthStencilAttachment = &depthRef;
  // Earlier reads of the target (the last frame's draws) end before it is written.
  VkSubpassDependency dependency{};
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  // The source stage covers all commands because the target may have been read at any stage. The
  // wait also comes before the layout change at the start of the pass.
  dependency.srcStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  dependency.srcAccessMask = kMemoryReadWrite;
  dependency.dstAccessMask =
      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  passInfo.attachmentCount = 1;
  passInfo.pAttachments = &attachment;
  passInfo.subpassCount = 1;
  passInfo.pSubpasses = &subpass;
  passInfo.dependencyCount = 1;
  passInfo.pDependencies = &dependency;
  if (const VkResult res = vkCreateRenderPass(device, &passInfo, nullptr, &pass.renderPass); res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create the depth resolve's render pass! res = %d", static_cast<int>(res));
    pass.renderPass = VK_NULL_HANDLE;
    return nullptr;
  }

  using namespace tessaly_embedded;
  const VkShaderModule vert = loadModule(device, compositor_shader_compositor_resolve_depth_vert_spv,
                                         compositor_shader_compositor_resolve_depth_vert_spv_size);
  const VkShaderModule frag = loadModule(device, compositor_shader_compositor_resolve_depth_frag_spv,
                                         compositor_shader_compositor_resolve_depth_frag_spv_size);
  std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
  stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vert;
  stages[0].pName = "main";
  stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = frag;
  stages[1].pName = "main";
  // No vertex buffers are described, so the vertex shader has to produce the positions of the
  // three vertices by itself.
  const VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // With culling off, the winding of the one triangle does not matter.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  multisample.minSampleShading = 1.0f;
  // Depth is written only where the test passes: always.
  VkPipelineDepthStencilStateCreateInfo depthState{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // The test stays enabled although it always passes, because Vulkan writes no depth while the
  // depth test is off.
  depthState.depthTestEnable = VK_TRUE;
  depthState.depthWriteEnable = VK_TRUE;
  depthState.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  // No blend attachments, to match a subpass that has no colour attachment.
  const VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  // Viewport and scissor are set while recording, so one pipeline serves targets of every size in
  // this format.
  const std::array<VkDynamicState, 2> dynamicStates = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = static_cast<std::uint32_t>(dynamicStates.size());
  dynamic.pDynamicStates = dynamicStates.data();
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.stageCount = static_cast<std::uint32_t>(stages.size());
  info.pStages = stages.data();
  info.pVertexInputState = &vertexInput;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depthState;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = pipelineLayout_;
  info.renderPass = pass.renderPass;
  info.subpass = 0;
  // Starts as an error so that a shader module that failed to load ends in the same failure branch
  // as a failed pipeline creation.
  VkResult res = VK_ERROR_INITIALIZATION_FAILED;
  if (vert != VK_NULL_HANDLE && frag != VK_NULL_HANDLE) {
    res = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pass.pipeline);
  }
  // The modules are needed only while the pipeline is being created, and destroying a null one
  // does nothing.
  vkDestroyShaderModule(device, vert, nullptr);
  vkDestroyShaderModule(device, frag, nullptr);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create the depth resolve's pipeline! res = %d", static_cast<int>(res));
    pass.pipeline = VK_NULL_HANDLE;
    return nullptr;
  }
  return &pass;
}

// Builds the objects of one target; nothing is recorded or drawn here. On false the target may be
// half built, with the failed handle set to null, and the caller has to pass it to destroyTarget.
bool MultisampleResolver::makeTarget(const VulkanRhiSwapchain& swapchain, std::uint32_t index, std::uint32_t layer,
                                     Target& target) {
  const auto& shape = swapchain.imageLayout();
  const auto format = static_cast<VkFormat>(swapchain.getFormat());
  const bool depth = VulkanSwapchain::isSupportedDepthFormat(format);
  target.format = format;
  target.extent = {static_cast<std::uint32_t>(shape.width), static_cast<std::uint32_t>(shape.height)};
  target.aspect = swapchain.barrierAspect();
  // The layout the target is in after each record. It matches the final layout of the depth pass,
  // or the destination layout of the colour resolve.
  target.layout = depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  // Must come before the descriptor set is allocated below, since the first call of depthPass
  // creates the pool, set layout and sampler used there.
  const DepthPass* pass = depth ? depthPass(format) : nullptr;
  if (format == VK_FORMAT_UNDEFINED || (depth && pass == nullptr)) {
    return false;
  }
  // Sampled by the readers; a colour target may be copied from as well.
  const VkImageUsageFlags usage =
      depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT
            : VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  if (createImage(*bundle_, target.extent.width, target.extent.height, format, usage, target.image, target.memory) !=
      VK_SUCCESS) {
    return false;
  }
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.image = target.image;
  viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
  viewInfo.format = format;
  // Sampled through one aspect, as the source's own views are.
  viewInfo.subresourceRange = {depth ? static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_DEPTH_BIT)
                                     : static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_COLOR_BIT),
                               0, 1, 0, 1};
  if (vkCreateImageView(bundle_->device, &viewInfo, nullptr, &target.view) != VK_SUCCESS) {
    target.view = VK_NULL_HANDLE;
    return false;
  }
  // A colour target is complete without a framebuffer, and record tells colour from depth by that
  // null framebuffer.
  if (!depth) {
    return true;
  }
  target.renderPass = pass->renderPass;
  target.pipeline = pass->pipeline;
  // The pass's attachment names every aspect, so that its layout transition
  // covers the stencil of a depth-stencil format too.
  viewInfo.subresourceRange.aspectMask = target.aspect;
  if (vkCreateImageView(bundle_->device, &viewInfo, nullptr, &target.attachmentView) != VK_SUCCESS) {
    target.attachmentView = VK_NULL_HANDLE;
    return false;
  }
  VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  framebufferInfo.renderPass = pass->renderPass;
  framebufferInfo.attachmentCount = 1;
  framebufferInfo.pAttachments = &target.attachmentView;
  framebufferInfo.width = target.extent.width;
  framebufferInfo.height = target.extent.height;
  framebufferInfo.layers = 1;
  if (vkCreateFramebuffer(bundle_->device, &framebufferInfo, nullptr, &target.framebuffer) != VK_SUCCESS) {
    target.framebuffer = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocInfo.descriptorPool = pool_;
  allocInfo.descriptorSetCount = 1;
  allocInfo.pSetLayouts = &setLayout_;
  if (const VkResult res = vkAllocateDescriptorSets(bundle_->device, &allocInfo, &target.sourceSet);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to allocate descriptor set! res = %d", static_cast<int>(res));
    target.sourceSet = VK_NULL_HANDLE;
    return false;
  }
  // The source layer's own view, sampled per sample by the pass.
  const VkDescriptorImageInfo imageInfo{sampler_, swapchain.imageView(index, layer),
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  // The set is written once, here, and record only binds it, so it is never updated while a
  // command buffer may be using it. It refers to the source's view, which therefore has to live as
  // long as the target is recorded.
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = target.sourceSet;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &imageInfo;
  vkUpdateDescriptorSets(bundle_->device, 1, &write, 0, nullptr);
  return true;
}

// Finds the target of one source image and layer, or builds it on first use. Layers 0 and 1 of one
// image are separate keys and get separate targets. The pointer leads into the cache and stays
// good only until forget or the destructor removes the entry.
const MultisampleResolver::Target* MultisampleResolver::target(const VulkanRhiSwapchain& swapchain,
                                                               std::uint32_t index, std::uint32_t layer) {
  const VkImage source = swapchain.image(index);
  if (!bundle_ || source == VK_NULL_HANDLE || swapchain.imageView(index, layer) == VK_NULL_HANDLE) {
    return nullptr;
  }
  // Held through the build as well: two threads asking for the same source cannot both create it,
  // and Vulkan requires that allocating from and freeing to one descriptor pool do not overlap.
  std::lock_guard lock(mutex_);
  const auto key = std::make_pair(source, layer);
  if (auto it = targets_.find(key); it != targets_.end()) {
    return &it->second;
  }
  // Enters the cache only when complete. A failure is not stored, so the next call tries again,
  // except that a depth format whose pass failed is turned down at once by depthPass.
  Target made;
  if (!makeTarget(swapchain, index, layer, made)) {
    SIM_LOG_ONCE(Error, "A multisampled image cannot be made single-sampled: it is not drawn");
    destroyTarget(made);
    return nullptr;
  }
  return &targets_.emplace(key, made).first->second;
}

// Records the commands that refill the target from the source's present content, on every call,
// cached or not. The command buffer must be recording and outside a render pass, as both the
// resolve and the start of a pass require. The source is expected in its attachment layout and is
// put back into it. The target is left in its stored layout with no barrier after the write, so a
// reader has to add its own, starting from that layout.
const MultisampleResolver::Target* MultisampleResolver::record(VkCommandBuffer commands,
                                                               const VulkanRhiSwapchain& swapchain,
                                                               std::uint32_t index, std::uint32_t layer) {
  const Target* made = target(swapchain, index, layer);
  // A null command buffer gives null too, but by then the target has been made and cached.
  if (made == nullptr || commands == VK_NULL_HANDLE) {
    return nullptr;
  }
  const VkImage source = swapchain.image(index);
  const VkImageLayout sourceLayout = swapchain.attachmentLayout();
  // Covers the one layer being read, so the other layers of the source keep their layout.
  const VkImageSubresourceRange sourceRange{swapchain.barrierAspect(), 0, 1, layer, 1};
  const VkPipelineStageFlags all = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  if (made->framebuffer == VK_NULL_HANDLE) {
    // Colour: the samples averaged by a resolve.
    const VkImageSubresourceRange targetRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    imageMemoryBarrier(commands, source, kMemoryReadWrite, VK_ACCESS_TRANSFER_READ_BIT, sourceLayout,
                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, all, VK_PIPELINE_STAGE_TRANSFER_BIT, sourceRange);
    // The undefined old layout drops the previous content, which the resolve overwrites in full,
    // and spares tracking the layout the readers left. The wait on all commands keeps the write
    // behind earlier reads.
    imageMemoryBarrier(commands, made->image, kMemoryReadWrite, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, all,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, targetRange);
    VkImageResolve region{};
    // Source layer N always lands in layer 0 of its own target: for layer 1 the source's base
    // layer is 1 and the target's is 0.
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {made->extent.width, made->extent.height, 1};
    ::vkCmdResolveImage(commands, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, made->image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Later work on the source waits for the resolve to finish reading and finds the image in the
    // layout it had before.
    imageMemoryBarrier(commands, source, VK_ACCESS_TRANSFER_READ_BIT, kMemoryReadWrite,
                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, sourceLayout, VK_PIPELINE_STAGE_TRANSFER_BIT, all,
                       sourceRange);
    return made;
  }
  // Depth: the first sample of each pixel, written by the pass.
  imageMemoryBarrier(commands, source, kMemoryReadWrite, VK_ACCESS_SHADER_READ_BIT, sourceLayout,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, all, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                     sourceRange);
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = made->renderPass;
  begin.framebuffer = made->framebuffer;
  begin.renderArea = {{0, 0}, made->extent};
  vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, made->pipeline);
  // The depth range from 0 to 1 leaves the depth values the shader writes unscaled.
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(made->extent.width),
                            static_cast<float>(made->extent.height), 0.0f, 1.0f};
  vkCmdSetViewport(commands, 0, 1, &viewport);
  // The scissor reuses the render area, so drawing can reach the whole target and nothing beyond
  // it.
  vkCmdSetScissor(commands, 0, 1, &begin.renderArea);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 1, &made->sourceSet, 0,
                          nullptr);
  vkCmdDraw(commands, 3, 1, 0, 0);
  vkCmdEndRenderPass(commands);
  imageMemoryBarrier(commands, source, VK_ACCESS_SHADER_READ_BIT, kMemoryReadWrite,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sourceLayout, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                     all, sourceRange);
  return made;
}

// Lists the views that readers sample, not the attachment views, for the targets made from these
// source images, one for each layer read so far. It gives a caller the chance to drop whatever it
// keeps for those views before forget destroys them. Sources without a target add nothing.
std::vector<VkImageView> MultisampleResolver::viewsOf(const std::unordered_set<VkImage>& sources) const {
  std::lock_guard lock(mutex_);
  std::vector<VkImageView> views;
  for (const auto& [key, target] : targets_) {
    if (sources.count(key.first) != 0) {
      views.push_back(target.view);
    }
  }
  return views;
}

// Destroys the targets of these source images for all their layers. The objects go at once, so the
// device must have finished with every command buffer that uses them. Sources that were never
// resolved are ignored.
void MultisampleResolver::forget(const std::unordered_set<VkImage>& sources) {
  std::lock_guard lock(mutex_);
  for (auto it = targets_.begin(); it != targets_.end();) {
    // The set holds images only, so the layer half of the key is left out of the comparison.
    if (sources.count(it->first.first) == 0) {
      ++it;
      continue;
    }
    destroyTarget(it->second);
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = targets_.erase(it);
  }
}

// Counts image and layer pairs, not swapchains: 3 images read in 2 layers each count as 6.
std::size_t MultisampleResolver::targetCount() const {
  std::lock_guard lock(mutex_);
  return targets_.size();
}

}  // namespace tessaly
