/*
 * Declares the Vulkan framebuffer, which ties a VkFramebuffer to its render pass and views and
 * carries the state of the pass being recorded. Control runs from beginRendering, which hands out
 * a RenderPass_t, through nextSubpass, whose first call begins the pass, to endRendering. The
 * viewport, scissor and subpass calls take that RenderPass_t back, while barriers take the command
 * recording itself.
 */
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pentol/src/common/small_vector.h"
#include "pentol/src/rhi/render_pass.h"
#include "pentol/src/rhi/vulkan/time_base.h"
#include "pentol/src/rhi/vulkan/vulkan_commands.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "pentol/src/rhi/vulkan/vulkan_render_pass.h"

namespace vexa::pentol::rhi {
// The render-pass instance handed out by beginRendering.
struct RenderPass_t {};
}  // namespace vexa::pentol::rhi

namespace vexa::pentol::rhi::vulkan {

class VulkanRhi;

class VulkanFramebuffer final : public Framebuffer {
 public:
  // Shared ownership keeps the render pass and the views alive for as long as the framebuffer
  // holds this struct.
  struct Attachments {
    std::shared_ptr<VulkanRenderPass> renderPass;
    std::vector<std::shared_ptr<VulkanImageView>> views;
  };

  // State of the render-pass instance being recorded.
  struct VulkanInstance : RenderPass_t {
    VulkanCommands* commands = nullptr;
    // Starts one below the first subpass index, 0, so -1 means that no subpass has been entered.
    std::int32_t subpass = -1;
    small_vector<VkViewport, 4> viewports;
    small_vector<VkRect2D, 4> scissors;
  };

  VulkanFramebuffer(std::shared_ptr<VulkanRhi> device, VkFramebuffer framebuffer,
                    std::unique_ptr<Attachments> attachments);
  ~VulkanFramebuffer() override;

  RenderPass_t* beginRendering(Commands* commands, const std::vector<Rect>& viewports,
                               const std::vector<Rect>& scissors) override;
  void nextSubpass(RenderPass_t* pass, const std::vector<Commands*>& secondaries,
                   const std::vector<ClearValues>& clearValues) override;
  void setViewport(RenderPass_t* pass) const override;
  void setScissor(RenderPass_t* pass) const override;
  void endRendering(RenderPass_t* pass) override;
  void insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier) const override;
  std::vector<Rect> subpassTileSizes() const override;
  Rect renderGranularity() const override;
  ImageLayout layout() const override;
  std::uint32_t renderPassColorAttachmentCount(std::uint32_t subpass) const override;

  VkFramebuffer handle() const { return framebuffer_; }
  // Dereferences both pointers unchecked, so attachments_ and its renderPass must be set.
  const VulkanRenderPass& renderPass() const { return *attachments_->renderPass; }
  const VulkanInstance& instance() const { return instance_; }
  // The render area the first nextSubpass begins the pass with: the bounding
  // box of the instance's scissors.
  VkRect2D renderArea() const;

 private:
  std::shared_ptr<VulkanRhi> device_;
  VkFramebuffer framebuffer_;
  std::unique_ptr<Attachments> attachments_;
  // There is one instance per framebuffer, so it has room for the state of a single pass at a
  // time.
  VulkanInstance instance_;
  TimePoint lastUse_;
};

}  // namespace vexa::pentol::rhi::vulkan
