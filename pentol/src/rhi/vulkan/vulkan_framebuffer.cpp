/*
 * Creates framebuffers and records render passes on them, subpass by subpass. beginRendering()
 * records no Vulkan command: it resets one state object inside the framebuffer, with the commands,
 * subpass number, viewports and scissors. The first nextSubpass() begins the pass with the union
 * of the scissors as its render area, later calls advance it, and endRendering() closes it. As
 * that state is shared, a framebuffer can serve one rendering at a time. The render pass and image
 * views are kept alive until the destructor's deferred job has waited for the GPU.
 */
#include "pentol/src/rhi/vulkan/vulkan_framebuffer.h"

#include <algorithm>

#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace vexa::pentol::rhi::vulkan {

// The pass must be a VulkanRenderPass, as the cast is unchecked. Skipped entries close the gap:
// {A, empty, B} becomes attachments 0 and 1, and that numbering has to match the pass. Returns
// null if Vulkan fails.
std::shared_ptr<Framebuffer> VulkanRhi::createFramebuffer(
    const std::shared_ptr<RenderPass>& renderPass,
    const std::vector<std::shared_ptr<Image::View>>& attachments, std::uint32_t width,
    std::uint32_t height) {
  std::shared_ptr<VulkanRhi> self = shared_from_this();
  auto record = std::make_unique<VulkanFramebuffer::Attachments>();
  record->renderPass = std::static_pointer_cast<VulkanRenderPass>(renderPass);
  std::vector<VkImageView> handles;
  for (const std::shared_ptr<Image::View>& view : attachments) {
    auto vulkanView = std::dynamic_pointer_cast<VulkanImageView>(view);
    if (!vulkanView) {
      continue;  // empty entries and views of other implementations are left out
    }
    handles.push_back(vulkanView->handle());
    record->views.push_back(std::move(vulkanView));
  }
  VkFramebufferCreateInfo create{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  create.renderPass = record->renderPass->handle();
  create.attachmentCount = static_cast<std::uint32_t>(handles.size());
  create.pAttachments = handles.empty() ? nullptr : handles.data();
  create.width = width;
  create.height = height;
  create.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (!vulkanSucceeded(vk_.vkCreateFramebuffer(logicalDevice_, &create, nullptr, &framebuffer),
                       "vkCreateFramebuffer(vkLogical_, &create, nullptr, &framebuffer)")) {
    return nullptr;
  }
  return std::make_shared<VulkanFramebuffer>(std::move(self), framebuffer, std::move(record));
}

// Returns one rectangle per subpass. The full framebuffer size is the starting value and remains
// the answer when the tile extension is absent, a query fails or no tiles are reported.
std::vector<Rect> VulkanRhi::getFramebufferSubpassTileSizes(const Framebuffer* framebuffer) const {
  const auto* fb = static_cast<const VulkanFramebuffer*>(framebuffer);
  const ImageLayout layout = fb->layout();
  std::vector<Rect> sizes(fb->subpassCount, Rect{0, 0, static_cast<std::uint32_t>(layout.width),
                                                 static_cast<std::uint32_t>(layout.height)});
  if (!hasExtension(Extension::TileProperties) ||
      vk_.vkGetFramebufferTilePropertiesQCOM == nullptr) {
    return sizes;
  }
  VkFramebuffer vkFb = fb->handle();
  // The first call yields the count; the second fills that many entries and may lower the count,
  // hence the resize afterwards.
  std::uint32_t merged = 0;
  if (!vulkanSucceeded(
          vk_.vkGetFramebufferTilePropertiesQCOM(logicalDevice_, vkFb, &merged, nullptr),
          "kExtTab.vkGetFramebufferTilePropertiesQCOM(vkLogical_, vkFb, &merged, nullptr)")) {
    return sizes;
  }
  std::vector<VkTilePropertiesQCOM> props(merged, {VK_STRUCTURE_TYPE_TILE_PROPERTIES_QCOM});
  if (!vulkanSucceeded(
          vk_.vkGetFramebufferTilePropertiesQCOM(logicalDevice_, vkFb, &merged, props.data()),
          "kExtTab.vkGetFramebufferTilePropertiesQCOM(vkLogical_, vkFb, &merged, props.data())")) {
    return sizes;
  }
  props.resize(merged);
  if (props.empty()) {
    return sizes;
  }
  // Holds the tile entry to use for a subpass. With {0, 0, 1} and two tiles, subpasses 0 and 1
  // take the first tile and subpass 2 the second; an index past the end takes the last tile.
  const std::vector<std::uint32_t>& postMerge = fb->renderPass().mergedSubpasses();
  for (std::size_t i = 0; i < sizes.size() && i < postMerge.size(); ++i) {
    const VkTilePropertiesQCOM& tile = postMerge[i] < props.size() ? props[postMerge[i]] : props.back();
    sizes[i] = {tile.origin.x, tile.origin.y, tile.tileSize.width, tile.tileSize.height};
  }
  return sizes;
}

VulkanFramebuffer::VulkanFramebuffer(std::shared_ptr<VulkanRhi> device, VkFramebuffer framebuffer,
                                     std::unique_ptr<Attachments> attachments)
    : device_(std::move(device)), framebuffer_(framebuffer), attachments_(std::move(attachments)) {
  subpassCount = attachments_->renderPass->mergedSubpasses().size();
}

VulkanFramebuffer::~VulkanFramebuffer() {
  const DeviceDispatch* vk = &device_->vk();
  // The job captures values, as this object may be gone when it runs. The views and the render
  // pass in record are let go last, so they outlive the framebuffer; the shared_ptr keeps the
  // lambda copyable.
  auto release = [vk, last = lastUse_, framebuffer = framebuffer_,
                  record = std::shared_ptr<Attachments>(std::move(attachments_))](
                     VkDevice device) mutable {
    last.waitForIdle();
    vk->vkDestroyFramebuffer(device, framebuffer, nullptr);
    record.reset();
  };
  device_->gc(std::move(release));
}

// The returned pointer refers to a member, so the framebuffer keeps ownership and the next call
// overwrites the contents. commands lives on the stack of the record call, so the rendering has to
// end within it.
RenderPass_t* VulkanFramebuffer::beginRendering(Commands* commands,
                                                const std::vector<Rect>& viewports,
                                                const std::vector<Rect>& scissors) {
  VulkanCommands* vc = VulkanCommands::from(commands);
  vc->usedTimePoints->push_back(&lastUse_);
  instance_.commands = vc;
  // Tells nextSubpass() that the pass has not begun yet.
  instance_.subpass = -1;
  const ImageLayout size = layout();
  const float width = static_cast<float>(size.width);
  const float height = static_cast<float>(size.height);
  const VkViewport full{0.0f, 0.0f, width, height, 0.0f, 1.0f};
  const VkRect2D fullScissor{{0, 0},
                             {static_cast<std::uint32_t>(size.width),
                              static_cast<std::uint32_t>(size.height)}};
  if (viewports.empty() && scissors.empty()) {
    std::size_t count = 1;
    const auto& info = attachments_->renderPass->subpassInfo();
    // With per-view viewports Vulkan picks the viewport by view index, so a framebuffer of two
    // layers gets two full-size entries. Otherwise one entry is enough.
    if (!info.empty() && info.back().viewMask != 0 &&
        device_->hasExtension(VulkanRhi::Extension::MultiviewPerViewViewports)) {
      count = static_cast<std::size_t>(size.layers);
    }
    instance_.viewports.resize(count);
    instance_.scissors.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      instance_.viewports[i] = full;
      instance_.scissors[i] = fullScissor;
    }
    return &instance_;
  }
  // Both lists get the longer length, and gaps are filled with the whole framebuffer: one viewport
  // and two scissors give two of each, the second viewport being full-size.
  const std::size_t count = std::max(viewports.size(), scissors.size());
  instance_.viewports.resize(count);
  instance_.scissors.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i < scissors.size()) {
      const Rect& s = scissors[i];
      instance_.scissors[i] = {{s.x, s.y}, {s.width, s.height}};
    } else {
      instance_.scissors[i] = fullScissor;
    }
    if (i < viewports.size()) {
      const Rect& v = viewports[i];
      instance_.viewports[i] = {static_cast<float>(v.x), static_cast<float>(v.y),
                                static_cast<float>(v.width), static_cast<float>(v.height), 0.0f,
                                1.0f};
    } else {
      instance_.viewports[i] = full;
    }
  }
  return &instance_;
}

// Computes the smallest rectangle around the scissors. Scissors at (0, 0) and (50, 20), both 100
// by 100, give (0, 0) with 150 by 120. Load-operation clears stay within this area, so narrow
// scissors also limit the clear.
VkRect2D VulkanFramebuffer::renderArea() const {
  if (instance_.scissors.size() == 0) {
    return {};
  }
  // Summed in 64 bits, since a signed 32-bit offset plus an unsigned extent can exceed the 32-bit
  // range.
  std::int64_t left = instance_.scissors[0].offset.x;
  std::int64_t top = instance_.scissors[0].offset.y;
  std::int64_t right = left + instance_.scissors[0].extent.width;
  std::int64_t bottom = top + instance_.scissors[0].extent.height;
  for (std::size_t i = 1; i < instance_.scissors.size(); ++i) {
    const VkRect2D& s = instance_.scissors[i];
    left = std::min<std::int64_t>(left, s.offset.x);
    top = std::min<std::int64_t>(top, s.offset.y);
    right = std::max<std::int64_t>(right, s.offset.x + static_cast<std::int64_t>(s.extent.width));
    bottom = std::max<std::int64_t>(bottom, s.offset.y + static_cast<std::int64_t>(s.extent.height));
  }
  return {{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)},
          {static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}};
}

// clearValues is used just on the call that begins the pass. It is indexed by attachment and cast,
// so ClearValues must match the layout of VkClearValue.
void VulkanFramebuffer::nextSubpass(RenderPass_t* pass, const std::vector<Commands*>& secondaries,
                                    const std::vector<ClearValues>& clearValues) {
  auto* instance = static_cast<VulkanInstance*>(pass);
  const DeviceDispatch& vk = device_->vk();
  VkCommandBuffer buffer = instance->commands->commandBuffer;
  VkSubpassBeginInfo begin{VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO};
  // Vulkan fixes at the start of a subpass how it is recorded: with secondaries, the primary may
  // not record its own draws or viewport changes in it.
  begin.contents = secondaries.empty() ? VK_SUBPASS_CONTENTS_INLINE
                                       : VK_SUBPASS_CONTENTS_SECONDARY_COMMAND_BUFFERS;
  if (instance->subpass == -1) {
    VkRenderPassBeginInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    info.renderPass = attachments_->renderPass->handle();
    info.framebuffer = framebuffer_;
    info.clearValueCount = static_cast<std::uint32_t>(clearValues.size());
    info.pClearValues =
        clearValues.empty() ? nullptr : reinterpret_cast<const VkClearValue*>(clearValues.data());
    info.renderArea = renderArea();
    vk.vkCmdBeginRenderPass2KHR(buffer, &info, &begin);
  } else {
    VkSubpassEndInfo end{VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
    vk.vkCmdNextSubpass2KHR(buffer, &begin, &end);
  }
  ++instance->subpass;
  if (!secondaries.empty()) {
    std::vector<VkCommandBuffer> buffers;
    for (Commands* secondary : secondaries) {
      VulkanCommands* vc = VulkanCommands::from(secondary);
      // Objects used by a secondary are in flight with the primary, so their time points join the
      // primary's list and get stamped with its batch.
      instance->commands->usedTimePoints->insert(instance->commands->usedTimePoints->end(),
                                                 vc->usedTimePoints->begin(),
                                                 vc->usedTimePoints->end());
      buffers.push_back(vc->commandBuffer);
    }
    vk.vkCmdExecuteCommands(buffer, static_cast<std::uint32_t>(buffers.size()), buffers.data());
  }
}

// Sets dynamic state for draws recorded in the primary, using the count chosen in
// beginRendering(). It must follow beginRendering(), which fills the list.
void VulkanFramebuffer::setViewport(RenderPass_t* pass) const {
  auto* instance = static_cast<VulkanInstance*>(pass);
  device_->vk().vkCmdSetViewport(instance->commands->commandBuffer, 0,
                                 static_cast<std::uint32_t>(instance->viewports.size()),
                                 instance->viewports.data());
}

void VulkanFramebuffer::setScissor(RenderPass_t* pass) const {
  auto* instance = static_cast<VulkanInstance*>(pass);
  device_->vk().vkCmdSetScissor(instance->commands->commandBuffer, 0,
                                static_cast<std::uint32_t>(instance->scissors.size()),
                                instance->scissors.data());
}

// Vulkan allows this just in the last subpass, so nextSubpass() must have run once per subpass
// before.
void VulkanFramebuffer::endRendering(RenderPass_t* pass) {
  auto* instance = static_cast<VulkanInstance*>(pass);
  VkSubpassEndInfo end{VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
  device_->vk().vkCmdEndRenderPass2KHR(instance->commands->commandBuffer, &end);
}

void VulkanFramebuffer::insertMemoryBarrier(Commands* commands,
                                            const GpuMemoryBarrier& barrier) const {
  for (const std::shared_ptr<VulkanImageView>& view : attachments_->views) {
    view->insertMemoryBarrier(VulkanCommands::from(commands), barrier, false);
  }
}

std::vector<Rect> VulkanFramebuffer::subpassTileSizes() const {
  return device_->getFramebufferSubpassTileSizes(this);
}

// Gives the size to which a render area is best aligned; the origin carries no information and
// stays 0.
Rect VulkanFramebuffer::renderGranularity() const {
  VkExtent2D granularity{};
  device_->vk().vkGetRenderAreaGranularity(device_->device(), attachments_->renderPass->handle(),
                                           &granularity);
  return {0, 0, granularity.width, granularity.height};
}

// The first view stands for the whole framebuffer, in beginRendering() and in the tile size query
// alike. Without views the result is a default ImageLayout.
ImageLayout VulkanFramebuffer::layout() const {
  if (attachments_->views.empty()) {
    return {};
  }
  return attachments_->views.front()->layout();
}

std::uint32_t VulkanFramebuffer::renderPassColorAttachmentCount(std::uint32_t subpass) const {
  return attachments_->renderPass->numColorAttachments(subpass);
}

}  // namespace vexa::pentol::rhi::vulkan
