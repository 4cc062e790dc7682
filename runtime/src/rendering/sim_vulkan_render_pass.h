#pragma once
// Render passes of one subpass over one colour attachment, stored at the
// end, whose writes wait for earlier colour output. Header-only so that
// programs outside the runtime can build exactly the same pass.
#include <vulkan/vulkan.h>

namespace tessaly {

inline VkResult createColorRenderPass(VkDevice device, VkFormat format, VkAttachmentLoadOp loadOp,
                                      VkImageLayout initialLayout, VkImageLayout finalLayout,
                                      VkRenderPass* renderPass) {
  VkAttachmentDescription attachment{};
  attachment.format = format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = loadOp;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = initialLayout;
  attachment.finalLayout = finalLayout;
  VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &reference;
  VkSubpassDependency dependency{};
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.srcAccessMask = 0;
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  passInfo.attachmentCount = 1;
  passInfo.pAttachments = &attachment;
  passInfo.subpassCount = 1;
  passInfo.pSubpasses = &subpass;
  passInfo.dependencyCount = 1;
  passInfo.pDependencies = &dependency;
  return vkCreateRenderPass(device, &passInfo, nullptr, renderPass);
}

// The pass of full-image passes that draw over what an image already holds:
// the attachment is loaded and kept, a colour attachment before and after.
inline VkResult createLoadedColorRenderPass(VkDevice device, VkFormat format, VkRenderPass* renderPass) {
  return createColorRenderPass(device, format, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, renderPass);
}

}  // namespace tessaly
