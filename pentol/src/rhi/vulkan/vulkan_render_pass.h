/*
 * Holds a built render pass and the builder that collects its description. The add calls register
 * attachments, the input, output, resolve and preserve calls name those attachments by number for
 * a subpass, and build returns the finished pass. Beside the Vulkan handle, the pass keeps
 * per-subpass facts that can be asked for later. The builder stores its references in fixed arrays
 * inside itself, so its address and lifetime matter to the descriptions it holds.
 */
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pentol/src/rhi/render_pass.h"
#include "pentol/src/rhi/vulkan/vulkan_handle.h"

namespace vexa::pentol::rhi::vulkan {

// A forward declaration is enough here, because the builder only stores a shared_ptr to this
// class.
class VulkanRhi;

// The handle base is inherited privately, so callers see only what the using declarations below
// bring back. Its template argument picks vkDestroyRenderPass as the destroy function, and the
// collector goes to that base.
class VulkanRenderPass final
    : public RenderPass,
      has_vulkan_handle<VkRenderPass, &DeviceDispatch::vkDestroyRenderPass> {
 public:
  // The defaults describe a single-sampled subpass without color attachments; a view mask of 0
  // means multiview is off in Vulkan.
  struct SubpassInfoItem {
    std::uint32_t samples = VK_SAMPLE_COUNT_1_BIT;
    std::uint32_t colorAttachments = 0;
    std::uint32_t viewMask = 0;
  };

  VulkanRenderPass(std::shared_ptr<IGarbageCollector> collector, VkRenderPass renderPass,
                   std::vector<std::uint32_t> mergedSubpasses,
                   std::vector<SubpassInfoItem> subpassInfo)
      : has_vulkan_handle(std::move(collector), renderPass),
        mergedSubpasses_(std::move(mergedSubpasses)),
        subpassInfo_(std::move(subpassInfo)) {}

  std::uint32_t numColorAttachments(std::size_t subpass) const override;

  using has_vulkan_handle::handle;
  using has_vulkan_handle::use;
  // The index each subpass has after the driver merged subpasses.
  const std::vector<std::uint32_t>& mergedSubpasses() const { return mergedSubpasses_; }
  const std::vector<SubpassInfoItem>& subpassInfo() const { return subpassInfo_; }

 private:
  std::vector<std::uint32_t> mergedSubpasses_;
  std::vector<SubpassInfoItem> subpassInfo_;
};

// Declares attachments and subpasses and builds a render pass. References of
// each kind live in pools of 8 shared by all subpasses, so declaring never
// allocates and the subpass descriptions point straight into the pools.
class VulkanRenderPassBuilder final : public RenderPassBuilder {
 public:
  // The limit counts references of one kind over the whole pass, not per subpass: 5 color outputs
  // in one subpass and 3 in the next already fill that pool.
  static constexpr std::uint32_t kPoolSize = 8;
  // Has the same value as VK_ATTACHMENT_UNUSED, so it cannot collide with a real attachment index.
  static constexpr std::uint32_t kNoAttachment = 0xFFFFFFFFu;

  explicit VulkanRenderPassBuilder(std::shared_ptr<VulkanRhi> rhi);

  std::uint32_t addColorAttachment(const ImageLayout& layout, LoadOp load, StoreOp store) override;
  std::uint32_t addDepthStencilAttachment(const ImageLayout& layout, LoadOp load, StoreOp store,
                                          LoadOp stencilLoad, StoreOp stencilStore) override;
  std::uint32_t addResolveAttachment(const ImageLayout& layout) override;
  std::uint32_t addFragmentDensityAttachment(const ImageLayout& layout) override;
  void setMultiview(bool enable, std::uint32_t views) override;
  std::uint32_t nextSubpass() override;
  void dependsOn(std::uint32_t srcSubpass) override;
  void addColorInput(std::uint32_t attachment) override;
  void addColorOutput(std::uint32_t attachment) override;
  void addResolveOutput(std::uint32_t attachment) override;
  void addDepthStencilOutput(std::uint32_t attachment) override;
  void preserve(std::uint32_t attachment) override;
  std::shared_ptr<RenderPass> build() override;

  std::uint32_t addAttachment(const ImageLayout& layout, LoadOp load, StoreOp store,
                              LoadOp stencilLoad, StoreOp stencilStore);

  // What build will hand to Vulkan (for inspection).
  const std::vector<VkAttachmentDescription2>& attachments() const { return attachments_; }
  // The descriptions point into this builder's own pools, so read them only while the builder is
  // alive.
  const std::vector<VkSubpassDescription2>& subpasses() const { return subpasses_; }
  const std::vector<VkSubpassDependency2>& dependencies() const { return dependencies_; }
  const std::vector<VulkanRenderPass::SubpassInfoItem>& subpassInfo() const { return info_; }
  // The view masks build correlates (after the current subpass is finalized).
  std::vector<std::uint32_t> correlatedViewMasks() const;

 private:
  // The values are array indices, so their order matters. The first four select a pool in
  // references_, while all five select an entry in slices_. Preserves must stay last, since
  // references_ has no fifth pool.
  enum PoolKind { ColorInputs = 0, ColorOutputs, ResolveOutputs, DepthOutputs, Preserves };
  struct Slice {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
  };

  bool checkIndex(std::uint32_t attachment) const;
  void addReference(PoolKind kind, std::uint32_t attachment, VkImageLayout layout,
                    VkImageAspectFlags aspect, const char* fullMessage);
  void finalizeSubpass();

  std::shared_ptr<VulkanRhi> rhi_;
  std::vector<VkAttachmentDescription2> attachments_;
  std::uint32_t densityAttachment_ = kNoAttachment;
  // These arrays live inside the object, so a copied or moved builder would carry descriptions
  // that still point into the old one.
  std::array<std::array<VkAttachmentReference2, kPoolSize>, 4> references_{};
  // Kept apart from references_ because Vulkan takes preserved attachments as plain indices,
  // without a layout or aspect.
  std::array<std::uint32_t, kPoolSize> preserved_{};
  std::array<Slice, 5> slices_{};
  std::vector<VkSubpassDescription2> subpasses_;
  std::vector<VkSubpassDependency2> dependencies_;
  std::vector<VulkanRenderPass::SubpassInfoItem> info_;
  bool multiview_ = false;
  std::uint32_t viewCount_ = 2;
};

}  // namespace vexa::pentol::rhi::vulkan
