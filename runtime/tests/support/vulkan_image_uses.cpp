/*
 * Records single uses of an image into a caller's command buffer (render-pass clear, transfer
 * clear, compute store, copy to a buffer) or writes a descriptor that names it. The recordings
 * expect the image in attachmentLayout() of its format and leave it there, so they can follow one
 * another in the same command buffer. create() must succeed first, since it makes the descriptor
 * pool and the compute pipeline; render passes and set layouts are made on first need and cached
 * until destroy(). Views, framebuffers and descriptor sets go into the caller's Kept, which
 * release() empties once the GPU is done. A recording that can't make its objects returns without
 * reporting it.
 */
#include "vulkan_image_uses.h"

#include <algorithm>
#include <cstddef>

namespace tessaly_embedded {
extern const unsigned char uses_store_comp_spv[];
// Counts bytes, not words: create() rounds it up to size the word buffer and passes it unchanged
// as codeSize.
extern const std::size_t uses_store_comp_spv_size;
}  // namespace tessaly_embedded

namespace tessaly::test {

namespace {

// A layout transition of a combined depth-stencil format has to name both aspects unless a
// separate Vulkan feature is enabled, so D24_UNORM_S8_UINT gives depth and stencil, D32_SFLOAT
// depth alone, and R8G8B8A8 colour.
VkImageAspectFlags allAspects(VkFormat format) {
  if (!isDepthFormat(format)) return VK_IMAGE_ASPECT_COLOR_BIT;
  return VK_IMAGE_ASPECT_DEPTH_BIT | (hasStencil(format) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
}

// Every level and layer between the attachment layout and `layout`, all
// earlier work before, all later work after.
void transition(VkCommandBuffer commands, const UsedImage& image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  // The widest access and stage masks let this one helper serve before and after a transfer, a
  // compute store or a copy without being told which use comes next. It costs GPU parallelism, not
  // correctness.
  barrier.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image.image;
  // The range covers the whole image even when the caller touches one layer, so every level and
  // layer must be in `from` beforehand. Moving just some of them would leave the image in mixed
  // layouts for the next recording.
  barrier.subresourceRange = {allAspects(image.format), 0, image.mips, 0, image.layers};
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                       0, nullptr, 1, &barrier);
}

}  // namespace

// Picks the colour or depth path for aspects, layouts, view usage and clear values. The combined
// depth-stencil formats count as depth here, and a format that is not listed is treated as colour.
bool isDepthFormat(VkFormat format) {
  switch (format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
      return true;
    default:
      return false;
  }
}

// Callers use it to add the stencil aspect and to decide whether a render pass clears and stores
// stencil. A format added here must be in isDepthFormat() too, because allAspects() asks that
// first and would otherwise return colour.
bool hasStencil(VkFormat format) {
  return format == VK_FORMAT_D16_UNORM_S8_UINT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
         format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// The mapping goes both ways, so applying it twice gives the first format back. Both members of a
// pair have the same texel size and channel order, which lets an image made with mutable format be
// viewed as either; only the sRGB encoding differs.
VkFormat siblingFormat(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_R8G8B8A8_UNORM: return VK_FORMAT_R8G8B8A8_SRGB;
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_UNORM: return VK_FORMAT_B8G8R8A8_SRGB;
    default: return VK_FORMAT_UNDEFINED;
  }
}

// The recordings use this as both their starting and their final layout, and renderPass() as its
// initial and final one. The depth-stencil layout is chosen for depth-only formats as well.
VkImageLayout attachmentLayout(VkFormat format) {
  return isDepthFormat(format) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                               : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

// Returns at the first failure and keeps what was made so far; destroy() skips the handles that
// are still null. device_ is set before anything else because setLayout() reads it and destroy()
// does nothing without it.
std::string ImageUses::create(VkDevice device) {
  device_ = device;
  // Each set holds one descriptor, so the 256 sets of maxSets run out first, whatever the mix of
  // types: 200 sampled and 56 storage sets fill the pool. After that allocate() returns null until
  // a release() gives sets back.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 256},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 256},
                                        {VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 256}};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Without this flag release() could not hand single sets back with vkFreeDescriptorSets; the
  // pool could only be reset as a whole.
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = 256;
  poolInfo.poolSizeCount = static_cast<std::uint32_t>(std::size(sizes));
  poolInfo.pPoolSizes = sizes;
  if (vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool_) != VK_SUCCESS) return "vkCreateDescriptorPool failed";

  // The embedded bytes are not aligned for 32-bit words: copy them.
  std::vector<std::uint32_t> words((tessaly_embedded::uses_store_comp_spv_size + 3) / 4);
  // The word count is rounded up so that the byte copy fits: 1000 bytes take 250 words, and 1001
  // would take 251 with the rest of the last word zero.
  std::copy(tessaly_embedded::uses_store_comp_spv,
            tessaly_embedded::uses_store_comp_spv + tessaly_embedded::uses_store_comp_spv_size,
            reinterpret_cast<unsigned char*>(words.data()));
  VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  moduleInfo.codeSize = tessaly_embedded::uses_store_comp_spv_size;
  moduleInfo.pCode = words.data();
  if (vkCreateShaderModule(device, &moduleInfo, nullptr, &store_) != VK_SUCCESS) return "vkCreateShaderModule failed";
  const VkDescriptorSetLayout storageLayout = setLayout(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
  // Sixteen bytes are the four floats of the value that storeByCompute() pushes; the two sizes
  // must change together.
  const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = 1;
  layoutInfo.pSetLayouts = &storageLayout;
  layoutInfo.pushConstantRangeCount = 1;
  layoutInfo.pPushConstantRanges = &range;
  // The null test comes first so that a failed set layout never reaches vkCreatePipelineLayout.
  // Both failures give the same message.
  if (storageLayout == VK_NULL_HANDLE ||
      vkCreatePipelineLayout(device, &layoutInfo, nullptr, &storeLayout_) != VK_SUCCESS) {
    return "vkCreatePipelineLayout failed";
  }
  VkComputePipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  pipelineInfo.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipelineInfo.stage.module = store_;
  pipelineInfo.stage.pName = "main";
  pipelineInfo.layout = storeLayout_;
  if (vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &storePipeline_) != VK_SUCCESS) {
    return "vkCreateComputePipelines failed";
  }
  return {};
}

// May be called repeatedly: a null device_ marks the object as empty, and the destructor calls
// this again after an explicit call. Views and framebuffers in a Kept are unknown here, so
// release() has to run earlier, while device_ and pool_ still exist.
void ImageUses::destroy() {
  if (device_ == VK_NULL_HANDLE) return;
  if (storePipeline_ != VK_NULL_HANDLE) vkDestroyPipeline(device_, storePipeline_, nullptr);
  if (storeLayout_ != VK_NULL_HANDLE) vkDestroyPipelineLayout(device_, storeLayout_, nullptr);
  if (store_ != VK_NULL_HANDLE) vkDestroyShaderModule(device_, store_, nullptr);
  // A cached pass or set layout may be null when its creation failed; Vulkan's destroy functions
  // accept null handles.
  for (auto& [key, pass] : passes_) vkDestroyRenderPass(device_, pass, nullptr);
  for (auto& [type, layout] : setLayouts_) vkDestroyDescriptorSetLayout(device_, layout, nullptr);
  if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, pool_, nullptr);
  passes_.clear();
  setLayouts_.clear();
  storePipeline_ = VK_NULL_HANDLE;
  storeLayout_ = VK_NULL_HANDLE;
  store_ = VK_NULL_HANDLE;
  pool_ = VK_NULL_HANDLE;
  device_ = VK_NULL_HANDLE;
}

// The GPU must have finished the commands that use these objects. Framebuffers go before the views
// they were built on, and the sets return to the pool for later recordings.
void ImageUses::release(Kept& kept) {
  for (VkFramebuffer framebuffer : kept.framebuffers) vkDestroyFramebuffer(device_, framebuffer, nullptr);
  for (VkImageView view : kept.views) vkDestroyImageView(device_, view, nullptr);
  // Vulkan requires a count above zero here, and a Kept from attachment clears alone has no sets.
  if (!kept.sets.empty()) {
    vkFreeDescriptorSets(device_, pool_, static_cast<std::uint32_t>(kept.sets.size()), kept.sets.data());
  }
  // Leaves the caller an empty Kept to record into again, and makes a second release() harmless.
  kept = Kept{};
}

// Makes a 2D view of one layer at level 0. On success `kept` owns it; on failure nothing is kept
// and the null result tells the caller to stop.
VkImageView ImageUses::view(const UsedImage& image, std::uint32_t layer, VkFormat format, VkImageAspectFlags aspects,
                            VkImageUsageFlags usage, Kept& kept) {
  // The view's own use only: a view of another format than the image's may
  // lack features the image's other uses need (an sRGB view of a storage image).
  VkImageViewUsageCreateInfo viewUsage{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
  viewUsage.usage = usage;
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.pNext = &viewUsage;
  info.image = image.image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = format;
  info.subresourceRange = {aspects, 0, 1, layer, 1};
  VkImageView made = VK_NULL_HANDLE;
  if (vkCreateImageView(device_, &info, nullptr, &made) == VK_SUCCESS) kept.views.push_back(made);
  return made;
}

// One pass serves every image with the same format and sample count. A failed creation is cached
// as null too, so later calls for that key return null without trying again.
VkRenderPass ImageUses::renderPass(VkFormat format, std::uint32_t samples) {
  const auto key = std::make_tuple(format, samples);
  if (auto it = passes_.find(key); it != passes_.end()) return it->second;
  const bool depth = isDepthFormat(format);
  const VkImageLayout layout = attachmentLayout(format);
  VkAttachmentDescription attachment{};
  attachment.format = format;
  attachment.samples = static_cast<VkSampleCountFlagBits>(samples);
  // The load operation is the whole clear: clearAsAttachment() begins and ends the pass without
  // drawing.
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = hasStencil(format) ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = hasStencil(format) ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The same layout at both ends means the pass changes no layout, so the image needs no barrier
  // of its own around it.
  attachment.initialLayout = layout;
  attachment.finalLayout = layout;
  const VkAttachmentReference reference{0, layout};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  if (depth) {
    subpass.pDepthStencilAttachment = &reference;
  } else {
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
  }
  // Earlier work on the image before the clear, later work after it.
  VkSubpassDependency dependencies[2]{};
  dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  dependencies[0].dstSubpass = 0;
  dependencies[0].srcStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  dependencies[0].dstStageMask = VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT;
  // Only writes are named as the source, because earlier reads need no memory made available;
  // waiting for their stages is enough.
  dependencies[0].srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  dependencies[0].dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  dependencies[1].srcSubpass = 0;
  dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  dependencies[1].srcStageMask = VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT;
  dependencies[1].dstStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  dependencies[1].srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  dependencies[1].dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 2;
  info.pDependencies = dependencies;
  VkRenderPass pass = VK_NULL_HANDLE;
  vkCreateRenderPass(device_, &info, nullptr, &pass);
  passes_[key] = pass;
  return pass;
}

// Sets and pipeline layouts made for one type share this cached layout. That is what makes a set
// from allocate() compatible with storeLayout_, which create() builds from the storage-image
// entry.
VkDescriptorSetLayout ImageUses::setLayout(VkDescriptorType type) {
  if (auto it = setLayouts_.find(type); it != setLayouts_.end()) return it->second;
  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = type;
  binding.descriptorCount = 1;
  // Input attachments are read by fragment shaders only.
  binding.stageFlags = type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT
                           ? static_cast<VkShaderStageFlags>(VK_SHADER_STAGE_FRAGMENT_BIT)
                           : static_cast<VkShaderStageFlags>(VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = 1;
  info.pBindings = &binding;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  vkCreateDescriptorSetLayout(device_, &info, nullptr, &layout);
  setLayouts_[type] = layout;
  return layout;
}

// The set is recorded in `kept` so that release() can free it. An exhausted pool gives null and
// leaves `kept` as it was.
VkDescriptorSet ImageUses::allocate(VkDescriptorType type, Kept& kept) {
  const VkDescriptorSetLayout layout = setLayout(type);
  VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  info.descriptorPool = pool_;
  info.descriptorSetCount = 1;
  info.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(device_, &info, &set) == VK_SUCCESS) kept.sets.push_back(set);
  return set;
}

VkDescriptorSet ImageUses::written(VkDescriptorType type, VkImageView view, Kept& kept) {
  // Checking the view first avoids taking a set from the pool that nothing could be written into.
  if (view == VK_NULL_HANDLE) return VK_NULL_HANDLE;
  const VkDescriptorSet set = allocate(type, kept);
  if (set == VK_NULL_HANDLE) return set;
  // Storage images are written in the general layout; the others are read in the shader-read one.
  const VkImageLayout layout =
      type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // None of the three descriptor types uses a sampler, so that field stays null.
  const VkDescriptorImageInfo imageInfo{VK_NULL_HANDLE, view, layout};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = type;
  write.pImageInfo = &imageInfo;
  vkUpdateDescriptorSets(device_, 1, &write, 0, nullptr);
  return set;
}

// The view and the render pass are both built from viewFormat, not image.format, since Vulkan
// requires a framebuffer's view to match its pass. If a step fails, no command is recorded, but a
// view already made stays in `kept`.
void ImageUses::clearAsAttachment(VkCommandBuffer commands, const UsedImage& image, std::uint32_t layer,
                                  VkFormat viewFormat, const std::array<float, 4>& value, Kept& kept) {
  const VkImageView attachment =
      view(image, layer, viewFormat, allAspects(viewFormat),
           isDepthFormat(viewFormat) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
           kept);
  const VkRenderPass pass = renderPass(viewFormat, image.samples);
  if (attachment == VK_NULL_HANDLE || pass == VK_NULL_HANDLE) return;
  VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  framebufferInfo.renderPass = pass;
  framebufferInfo.attachmentCount = 1;
  framebufferInfo.pAttachments = &attachment;
  framebufferInfo.width = image.width;
  framebufferInfo.height = image.height;
  framebufferInfo.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (vkCreateFramebuffer(device_, &framebufferInfo, nullptr, &framebuffer) != VK_SUCCESS) return;
  kept.framebuffers.push_back(framebuffer);
  VkClearValue clear{};
  if (isDepthFormat(viewFormat)) {
    clear.depthStencil = {value[0], 0};
  } else {
    // Vulkan takes clear colours as linear and encodes them for an sRGB view, so the view's format
    // decides the stored bytes: 0.5 becomes about 188 through an sRGB view and about 128 through a
    // UNORM one.
    for (std::size_t i = 0; i < 4; ++i) clear.color.float32[i] = value[i];
  }
  VkRenderPassBeginInfo beginInfo{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  beginInfo.renderPass = pass;
  beginInfo.framebuffer = framebuffer;
  beginInfo.renderArea = {{0, 0}, {image.width, image.height}};
  beginInfo.clearValueCount = 1;
  beginInfo.pClearValues = &clear;
  vkCmdBeginRenderPass(commands, &beginInfo, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdEndRenderPass(commands);
}

// Makes no Vulkan objects, hence no Kept parameter. The clear command needs the transfer layout
// and is not allowed inside a render pass, so this must be recorded outside one.
void ImageUses::clearByTransfer(VkCommandBuffer commands, const UsedImage& image, const std::array<float, 4>& value) {
  const VkImageLayout layout = attachmentLayout(image.format);
  transition(commands, image, layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkImageSubresourceRange range{allAspects(image.format), 0, image.mips, 0, image.layers};
  if (isDepthFormat(image.format)) {
    const VkClearDepthStencilValue clear{value[0], 0};
    vkCmdClearDepthStencilImage(commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
  } else {
    VkClearColorValue clear{};
    for (std::size_t i = 0; i < 4; ++i) clear.float32[i] = value[i];
    vkCmdClearColorImage(commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
  }
  transition(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout);
}

void ImageUses::storeByCompute(VkCommandBuffer commands, const UsedImage& image, std::uint32_t layer,
                               const std::array<float, 4>& value, Kept& kept) {
  const VkImageView storage =
      view(image, layer, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_USAGE_STORAGE_BIT, kept);
  const VkDescriptorSet set = written(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, storage, kept);
  // Leaving before the first barrier means a failure records nothing and the image stays in its
  // attachment layout.
  if (set == VK_NULL_HANDLE) return;
  const VkImageLayout layout = attachmentLayout(image.format);
  // The general layout has to match the one written() put into the storage descriptor.
  transition(commands, image, layout, VK_IMAGE_LAYOUT_GENERAL);
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, storePipeline_);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, storeLayout_, 0, 1, &set, 0, nullptr);
  // The value is copied into the command buffer now, so the caller's array need not live until the
  // GPU runs it.
  vkCmdPushConstants(commands, storeLayout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, value.data());
  // Rounds up to whole groups of 8 by 8 texels so that the right and bottom edges are covered: a
  // width of 100 gives 107 / 8 = 13 groups, where plain division would give 12 and miss the last 4
  // columns.
  vkCmdDispatch(commands, (image.width + 7) / 8, (image.height + 7) / 8, 1);
  transition(commands, image, VK_IMAGE_LAYOUT_GENERAL, layout);
}

// Takes no command buffer because no GPU work results: creating the view and updating the set are
// the use itself. The image's layout is not touched, and a failure shows only as missing entries
// in `kept`.
void ImageUses::bind(const UsedImage& image, std::uint32_t layer, VkDescriptorType type, Kept& kept) {
  // A descriptor that shaders read may name just one of depth and stencil, so allAspects() would
  // be wrong here for a combined format.
  const VkImageAspectFlags aspect =
      isDepthFormat(image.format) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  const VkImageUsageFlags usage = type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE      ? VK_IMAGE_USAGE_STORAGE_BIT
                                  : type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT ? VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT
                                                                                : VK_IMAGE_USAGE_SAMPLED_BIT;
  written(type, view(image, layer, image.format, aspect, usage, kept), kept);
}

// The buffer must hold width * height * 4 bytes, so 64 by 32 texels need 8192, and the image must
// be single-sampled, as Vulkan demands for this copy.
void ImageUses::copyToBuffer(VkCommandBuffer commands, const UsedImage& image, VkBuffer buffer) {
  const VkImageLayout layout = attachmentLayout(image.format);
  transition(commands, image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  // A zero bufferRowLength and bufferImageHeight tell Vulkan that rows follow each other without
  // padding.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {image.width, image.height, 1};
  vkCmdCopyImageToBuffer(commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  transition(commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout);
}

}  // namespace tessaly::test
