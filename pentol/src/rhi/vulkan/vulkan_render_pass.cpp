/*
 * Builds a Vulkan render pass step by step: attachments are declared first and named by index,
 * then nextSubpass opens a subpass and the output, input, preserve and dependency calls apply to
 * the one opened last. References of all subpasses share one pool per kind, and a slice marks the
 * part that belongs to the open subpass. Closing a subpass turns its slices into pointers and
 * counts in its description and records its sample count, colour count and view mask. build closes
 * the last subpass, creates the pass and hands those records to the resulting object.
 */
#include "pentol/src/rhi/vulkan/vulkan_render_pass.h"

#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace vexa::pentol::rhi::vulkan {

// An index out of range is reported and answered with 0, the same answer as for a subpass without
// colour outputs.
std::uint32_t VulkanRenderPass::numColorAttachments(std::size_t subpass) const {
  if (subpass >= subpassInfo_.size()) {
    printError("Invalid subpass index %zu\n", subpass);
    return 0;
  }
  return subpassInfo_[subpass].colorAttachments;
}

VulkanRenderPassBuilder::VulkanRenderPassBuilder(std::shared_ptr<VulkanRhi> rhi)
    : rhi_(std::move(rhi)) {}

std::uint32_t VulkanRenderPassBuilder::addColorAttachment(const ImageLayout& layout, LoadOp load,
                                                          StoreOp store) {
  return addAttachment(layout, load, store, LoadOp::DontCare, StoreOp::DontCare);
}

std::uint32_t VulkanRenderPassBuilder::addDepthStencilAttachment(const ImageLayout& layout,
                                                                 LoadOp load, StoreOp store,
                                                                 LoadOp stencilLoad,
                                                                 StoreOp stencilStore) {
  return addAttachment(layout, load, store, stencilLoad, stencilStore);
}

// A resolve target must be single-sampled, so the sample count of the given layout is overridden
// in a copy. Its old content is not loaded because the resolve overwrites it.
std::uint32_t VulkanRenderPassBuilder::addResolveAttachment(const ImageLayout& layout) {
  ImageLayout single = layout;
  single.samples = VK_SAMPLE_COUNT_1_BIT;
  return addAttachment(single, LoadOp::DontCare, StoreOp::Store, LoadOp::DontCare,
                       StoreOp::DontCare);
}

// The load and store operations are cast directly, so the enumerators must keep Vulkan's numeric
// values. The answer is the position in attachments_, which the reference calls and the
// framebuffer order depend on; entries are therefore appended and never reordered.
std::uint32_t VulkanRenderPassBuilder::addAttachment(const ImageLayout& layout, LoadOp load,
                                                     StoreOp store, LoadOp stencilLoad,
                                                     StoreOp stencilStore) {
  VkAttachmentDescription2 description{VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
  description.format = static_cast<VkFormat>(formatToInt(layout.format).value_or(VK_FORMAT_UNDEFINED));
  description.samples = static_cast<VkSampleCountFlagBits>(layout.samples);
  description.loadOp = static_cast<VkAttachmentLoadOp>(load);
  description.storeOp = static_cast<VkAttachmentStoreOp>(store);
  description.stencilLoadOp = static_cast<VkAttachmentLoadOp>(stencilLoad);
  description.stencilStoreOp = static_cast<VkAttachmentStoreOp>(stencilStore);
  if (isDepthFormat(layout.format)) {
    description.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    description.finalLayout = hasStencil(layout.format)
                                  ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                  : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  } else {
    // Loading needs the real current layout, so an image to be loaded must already be in the
    // colour attachment layout when the pass begins. In the other cases UNDEFINED lets the driver
    // discard the old content.
    description.initialLayout = load == LoadOp::Load ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                                     : VK_IMAGE_LAYOUT_UNDEFINED;
    description.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  }
  attachments_.push_back(description);
  return static_cast<std::uint32_t>(attachments_.size() - 1);
}

// A render pass has one density map, so a second call warns, ignores its layout and answers the
// index of the first. The map takes an index in attachments_ like the others, but it is attached
// to the whole pass in build and not to a subpass.
std::uint32_t VulkanRenderPassBuilder::addFragmentDensityAttachment(const ImageLayout& layout) {
  if (densityAttachment_ != kNoAttachment) {
    printWarning("Fragment density attachment already exists.");
    return densityAttachment_;
  }
  VkAttachmentDescription2 description{VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
  description.format = static_cast<VkFormat>(formatToInt(layout.format).value_or(VK_FORMAT_UNDEFINED));
  description.samples = static_cast<VkSampleCountFlagBits>(layout.samples);
  description.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  description.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  description.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  description.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  description.initialLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
  description.finalLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
  attachments_.push_back(description);
  densityAttachment_ = static_cast<std::uint32_t>(attachments_.size() - 1);
  return densityAttachment_;
}

// A refused call leaves the earlier setting in place. The setting is read when a subpass is
// closed, so it affects the open subpass and later ones but not those already closed. Vulkan wants
// the view masks of a pass to be all zero or all non-zero, so call this before the second
// nextSubpass.
void VulkanRenderPassBuilder::setMultiview(bool enable, std::uint32_t views) {
  if (enable && views < 2) {
    printWarning("Multiview requires at least 2 layers, but %d were provided.\n",
                 static_cast<int>(views));
    return;
  }
  multiview_ = enable;
  viewCount_ = views;
}

std::uint32_t VulkanRenderPassBuilder::nextSubpass() {
  // The previous subpass must be closed before the slices move, since closing reads them.
  // Afterwards each slice starts empty where the last one ended: after two colour outputs in the
  // first subpass, its slice goes from [0, 2) to [2, 2).
  finalizeSubpass();
  for (Slice& slice : slices_) {
    slice.first = slice.end;
  }
  VkSubpassDescription2 description{VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
  description.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpasses_.push_back(description);
  return static_cast<std::uint32_t>(subpasses_.size() - 1);
}

// The open subpass is the destination. Its fragment shader may read input attachments only after
// the source subpass has written its colour outputs; depth writes are not covered by these masks.
void VulkanRenderPassBuilder::dependsOn(std::uint32_t srcSubpass) {
  if (subpasses_.empty()) {
    // A dependency needs a destination subpass.
    printWarning("dependsOn called before the first subpass; ignored\n");
    return;
  }
  VkSubpassDependency2 dependency{VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2};
  dependency.srcSubpass = srcSubpass;
  dependency.dstSubpass = static_cast<std::uint32_t>(subpasses_.size() - 1);
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dependency.dstAccessMask = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
  dependency.viewOffset = 0;
  // By-region lets tile-based GPUs satisfy the dependency tile by tile, which input attachments
  // allow because they are read at the same pixel.
  dependency.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
  // With multiview, each view waits only for the same view of the source. The mask of the first
  // subpass is filled in when it is closed, so it can be read here once a second subpass is open.
  if (subpasses_[0].viewMask != 0) {
    dependency.dependencyFlags |= VK_DEPENDENCY_VIEW_LOCAL_BIT;
  }
  dependencies_.push_back(dependency);
}

bool VulkanRenderPassBuilder::checkIndex(std::uint32_t attachment) const {
  if (attachment >= attachments_.size()) {
    printWarning("Invalid attachment index %d\n", static_cast<int>(attachment));
    return false;
  }
  return true;
}

// Shared path of the input and output calls. A bad index, a missing subpass or a full pool is
// reported and the reference is left out, while building continues. The end of a slice never goes
// back, so kPoolSize limits the references of one kind over all subpasses together, not per
// subpass.
void VulkanRenderPassBuilder::addReference(PoolKind kind, std::uint32_t attachment,
                                           VkImageLayout layout, VkImageAspectFlags aspect,
                                           const char* fullMessage) {
  if (!checkIndex(attachment)) {
    return;
  }
  if (subpasses_.empty()) {
    printWarning("attachment reference declared before the first subpass; ignored\n");
    return;
  }
  Slice& slice = slices_[kind];
  if (slice.end >= kPoolSize) {
    printError("%s\n", fullMessage);
    return;
  }
  VkAttachmentReference2& reference = references_[kind][slice.end++];
  reference = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2};
  reference.attachment = attachment;
  reference.layout = layout;
  reference.aspectMask = aspect;
}

void VulkanRenderPassBuilder::addColorInput(std::uint32_t attachment) {
  addReference(ColorInputs, attachment, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_IMAGE_ASPECT_COLOR_BIT, "Too many color input attachments");
}

void VulkanRenderPassBuilder::addColorOutput(std::uint32_t attachment) {
  // The reference uses the layout in which the attachment leaves the pass. The range test guards
  // the array access; a bad index gets a placeholder layout and is then rejected by addReference.
  const VkImageLayout layout =
      attachment < attachments_.size() ? attachments_[attachment].finalLayout : VK_IMAGE_LAYOUT_UNDEFINED;
  addReference(ColorOutputs, attachment, layout, VK_IMAGE_ASPECT_COLOR_BIT,
               "Too many color output attachments");
}

// Vulkan pairs resolve and colour outputs by position and reads as many resolve entries as there
// are colour outputs, so a subpass that resolves needs one call here for each colour output, in
// the same order.
void VulkanRenderPassBuilder::addResolveOutput(std::uint32_t attachment) {
  const VkImageLayout layout =
      attachment < attachments_.size() ? attachments_[attachment].finalLayout : VK_IMAGE_LAYOUT_UNDEFINED;
  addReference(ResolveOutputs, attachment, layout, VK_IMAGE_ASPECT_COLOR_BIT,
               "Too many resolve output attachments");
}

// A subpass has at most one depth attachment: finalizeSubpass takes the first reference of the
// slice, and a further call in the same subpass would only use up a pool slot.
void VulkanRenderPassBuilder::addDepthStencilOutput(std::uint32_t attachment) {
  const VkImageLayout layout =
      attachment < attachments_.size() ? attachments_[attachment].finalLayout : VK_IMAGE_LAYOUT_UNDEFINED;
  addReference(DepthOutputs, attachment, layout,
               VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
               "Too many depth stencil output attachments");
}

// Preserved attachments are plain indices without a layout, so they have their own pool, with the
// same checks and limit as the references. They keep their content across a subpass that does not
// use them.
void VulkanRenderPassBuilder::preserve(std::uint32_t attachment) {
  if (!checkIndex(attachment)) {
    return;
  }
  if (subpasses_.empty()) {
    printWarning("attachment reference declared before the first subpass; ignored\n");
    return;
  }
  Slice& slice = slices_[Preserves];
  if (slice.end >= kPoolSize) {
    printError("Too many preserve attachments\n");
    return;
  }
  preserved_[slice.end++] = attachment;
}

void VulkanRenderPassBuilder::finalizeSubpass() {
  // Each closed subpass adds one entry to info_, so equal sizes mean there is nothing to close.
  // This makes the call harmless on the first nextSubpass, when both are 0.
  if (subpasses_.size() <= info_.size()) {
    return;  // no subpass, or the current one is finalized already
  }
  VkSubpassDescription2& description = subpasses_.back();
  auto count = [this](PoolKind kind) { return slices_[kind].end - slices_[kind].first; };
  // The description keeps addresses inside the pools until build passes them to Vulkan, so pool
  // entries must not move or be rewritten after this.
  auto first = [this](PoolKind kind) { return &references_[kind][slices_[kind].first]; };

  description.inputAttachmentCount = count(ColorInputs);
  description.pInputAttachments = count(ColorInputs) ? first(ColorInputs) : nullptr;
  description.colorAttachmentCount = count(ColorOutputs);
  description.pColorAttachments = count(ColorOutputs) ? first(ColorOutputs) : nullptr;
  description.pResolveAttachments = count(ResolveOutputs) ? first(ResolveOutputs) : nullptr;
  description.pDepthStencilAttachment = count(DepthOutputs) ? first(DepthOutputs) : nullptr;
  const std::uint32_t preservedCount = slices_[Preserves].end - slices_[Preserves].first;
  description.preserveAttachmentCount = preservedCount;
  description.pPreserveAttachments =
      preservedCount ? &preserved_[slices_[Preserves].first] : nullptr;
  description.viewMask = multiview_ ? ~(~0u << (viewCount_ % 32)) : 0;

  VulkanRenderPass::SubpassInfoItem item;
  // A subpass with neither a colour nor a depth output renders single-sampled.
  if (description.pDepthStencilAttachment != nullptr) {
    // Depth decides the sample count when present, otherwise the first colour output does. The
    // remaining colour outputs are not compared with it.
    item.samples = attachments_[description.pDepthStencilAttachment->attachment].samples;
  } else if (description.colorAttachmentCount > 0) {
    item.samples = attachments_[description.pColorAttachments[0].attachment].samples;
  }
  item.colorAttachments = description.colorAttachmentCount;
  item.viewMask = description.viewMask;
  info_.push_back(item);
}

std::vector<std::uint32_t> VulkanRenderPassBuilder::correlatedViewMasks() const {
  // Correlated masks must not share a view, so the views of all subpasses
  // form one mask (one per subpass would repeat the same views).
  std::uint32_t mask = 0;
  if (multiview_) {
    for (const VkSubpassDescription2& description : subpasses_) {
      mask |= description.viewMask;
    }
  }
  // Two subpasses that both have mask 0b11 give the single mask 0b11. The masks are filled in by
  // finalizeSubpass, so the last subpass must be closed before this is called.
  return mask == 0 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{mask};
}

std::shared_ptr<RenderPass> VulkanRenderPassBuilder::build() {
  // No later nextSubpass will close the last subpass, so it is done here, before its view mask and
  // pointers are read.
  finalizeSubpass();
  const std::vector<std::uint32_t> correlated = correlatedViewMasks();

  VkRenderPassCreateInfo2 createInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
  createInfo.attachmentCount = static_cast<std::uint32_t>(attachments_.size());
  createInfo.pAttachments = attachments_.empty() ? nullptr : attachments_.data();
  createInfo.subpassCount = static_cast<std::uint32_t>(subpasses_.size());
  createInfo.pSubpasses = subpasses_.empty() ? nullptr : subpasses_.data();
  createInfo.dependencyCount = static_cast<std::uint32_t>(dependencies_.size());
  createInfo.pDependencies = dependencies_.empty() ? nullptr : dependencies_.data();
  createInfo.correlatedViewMaskCount = static_cast<std::uint32_t>(correlated.size());
  createInfo.pCorrelatedViewMasks = correlated.empty() ? nullptr : correlated.data();

  VkRenderPassFragmentDensityMapCreateInfoEXT density{
      VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT};
  if (densityAttachment_ != kNoAttachment) {
    density.fragmentDensityMapAttachment = {densityAttachment_,
                                            VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT};
    createInfo.pNext = &density;
  }

  // Starts as the identity, for example {0, 1, 2}, which stays the answer when the driver gives no
  // merge feedback.
  std::vector<std::uint32_t> merged(subpasses_.size());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    merged[i] = static_cast<std::uint32_t>(i);
  }

  // Feedback is requested only where the extension exists and there are at least two subpasses to
  // merge.
  const bool feedback = rhi_->hasExtension(VulkanRhi::Extension::SubpassMergeFeedback) &&
                        subpasses_.size() >= 2;
  std::vector<VkRenderPassSubpassFeedbackInfoEXT> feedbackInfo(feedback ? subpasses_.size() : 0);
  std::vector<VkRenderPassSubpassFeedbackCreateInfoEXT> feedbackCreate(feedbackInfo.size());
  for (std::size_t i = 0; i < feedbackInfo.size(); ++i) {
    feedbackInfo[i] = {};
    feedbackCreate[i] = {VK_STRUCTURE_TYPE_RENDER_PASS_SUBPASS_FEEDBACK_CREATE_INFO_EXT};
    feedbackCreate[i].pSubpassFeedback = &feedbackInfo[i];
    // Puts the feedback request in front of whatever the subpass already chains. Both vectors have
    // their final size, so the addresses stored here stay valid through the create call.
    feedbackCreate[i].pNext = subpasses_[i].pNext;
    subpasses_[i].pNext = &feedbackCreate[i];
  }

  VkRenderPass renderpass = VK_NULL_HANDLE;
  const bool created = vulkanSucceeded(
      rhi_->vk().vkCreateRenderPass2KHR(rhi_->device(), &createInfo, nullptr, &renderpass),
      "kExtTab.vkCreateRenderPass2KHR(rhi_->device(), &createInfo, nullptr, &renderpass)");
  // Done before the failure check, so that the subpasses are unchained on both paths.
  for (std::size_t i = 0; i < feedbackCreate.size(); ++i) {
    subpasses_[i].pNext = feedbackCreate[i].pNext;  // nothing points at the locals afterwards
  }
  if (!created) {
    return nullptr;
  }
  for (std::size_t i = 0; i < feedbackInfo.size(); ++i) {
    // Callers need the subpass number after merging: if the driver folds the second of three
    // subpasses into the first, the result is {0, 0, 1}. A subpass that was not merged gives a
    // warning, not a failure.
    merged[i] = feedbackInfo[i].postMergeIndex;
    if (feedbackInfo[i].subpassMergeStatus != VK_SUBPASS_MERGE_STATUS_MERGED_EXT) {
      printWarning("Failed to merge subpass %zu: %s (%u)\n", i, feedbackInfo[i].description,
                   static_cast<unsigned>(feedbackInfo[i].subpassMergeStatus));
    }
  }
  return std::make_shared<VulkanRenderPass>(rhi_, renderpass, std::move(merged), std::move(info_));
}

}  // namespace vexa::pentol::rhi::vulkan
