/*
 * Draws ImGui data into an offscreen image with ImGui's Vulkan renderer. ImGuiVulkanTarget::create
 * builds the Vulkan objects in order of dependence, then starts the renderer and uploads the font
 * atlas; record adds the drawing and the optional read-back copy to the caller's command buffer,
 * which the caller must submit and wait for before reading the pixels. ImGuiTexture stands apart
 * from the target: it is created, then filled by upload, and its owner must call destroy.
 */
#include "imgui_vulkan_target.h"

#include <utility>

#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_render_pass.h"
#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

namespace tessaly::test {

namespace {

constexpr VkImageSubresourceRange kColour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
// Coherent memory needs no flush after the host writes texels and no invalidate before it reads
// pixels.
constexpr VkMemoryPropertyFlags kHostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// The step's name when `result` is a failure.
std::string failed(const char* step, VkResult result) {
  // The number is the raw VkResult: running out of device memory (-2) on the first step gives "the
  // image: -2".
  return result == VK_SUCCESS ? std::string() : std::string(step) + ": " + std::to_string(result);
}

}  // namespace

bool uploadFontAtlas(const VulkanBundle& bundle) {
  VkCommandBuffer commands = beginSingleTimeCommands(bundle);
  const bool made = ImGui_ImplVulkan_CreateFontsTexture(commands);
  endSingleTimeCommands(bundle, commands);
  // Frees the staging memory the copy reads from, so it must come after the commands have
  // finished.
  ImGui_ImplVulkan_DestroyFontUploadObjects();
  return made;
}

// ---- textures ----------------------------------------------------------------------

VkResult ImGuiTexture::create(const VulkanBundle& bundle, VkExtent2D size, VkFormat format, VkComponentSwizzle alpha) {
  extent = size;
  VkResult result = createImage(bundle, size.width, size.height, format,
                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, image, memory);
  if (result != VK_SUCCESS) {
    return result;
  }
  // Only alpha is remapped: with VK_COMPONENT_SWIZZLE_ONE a texel stored with alpha 0 is sampled
  // as 1. If the view fails, the image and memory stay in the members for destroy.
  return createImageView(bundle, image, format, view,
                         {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, alpha});
}

VkResult ImGuiTexture::upload(const std::shared_ptr<VulkanBundle>& bundle,
                              const std::vector<std::uint8_t>& texels) const {
  StagingBuffer staging;
  // Nothing is recorded until the staging buffer is filled, so a failure here leaves the image as
  // it was. The later copy covers the full extent: a 2 by 2 RGBA image needs 16 bytes.
  VkResult result = staging.create(bundle, texels.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHostVisible);
  if (result == VK_SUCCESS) {
    result = staging.copyFrom(texels.data(), texels.size());
  }
  if (result != VK_SUCCESS) {
    return result;
  }
  // After every earlier command: an image uploaded again may still be read
  // by the frames drawn before.
  VkCommandBuffer commands = beginSingleTimeCommands(*bundle);
  // The undefined old layout suits a first upload and a repeated one alike: the old texels are
  // dropped, and the copy replaces them all.
  imageMemoryBarrier(commands, image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, kColour);
  copyBufferToImage(commands, staging.buffer(), image, extent.width, extent.height);
  imageMemoryBarrier(commands, image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, kColour);
  // Waits for the copy, which reads from `staging`, a local that goes away on return.
  endSingleTimeCommands(*bundle, commands);
  return VK_SUCCESS;
}

// Does not wait for the device: no pending commands may still use the texture. Resetting the
// members makes a second call harmless, as Vulkan ignores null handles here.
void ImGuiTexture::destroy(VkDevice device) {
  vkDestroyImageView(device, view, nullptr);
  vkDestroyImage(device, image, nullptr);
  vkFreeMemory(device, memory, nullptr);
  *this = ImGuiTexture{};
}

// ---- the target ------------------------------------------------------------------------

std::string ImGuiVulkanTarget::create(std::shared_ptr<VulkanBundle> bundle, const Options& options) {
  // Allows create to be called again. After a failed create, `bundle_` stays set, so the next
  // destroy releases whatever was made.
  destroy();
  bundle_ = std::move(bundle);
  options_ = options;
  const VkDevice device = bundle_->device;
  const VkExtent2D extent = options.extent;
  // Each step below runs only while `failure` is empty, so the first failure is the one reported
  // and the later handles stay null.
  std::string failure =
      failed("the image", createImage(*bundle_, extent.width, extent.height, options.format,
                                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                          options.usage,
                                      image_, memory_));
  if (failure.empty()) {
    failure = failed("its view", createImageView(*bundle_, image_, options.format, view_));
  }
  if (failure.empty()) {
    // Starting from the undefined layout with a clear, the pass accepts the image in whatever
    // layout the last drawing or copy left it.
    failure = failed("the render pass",
                     createColorRenderPass(device, options.format, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                           VK_IMAGE_LAYOUT_UNDEFINED, options.finalLayout, &renderPass_));
  }
  if (failure.empty()) {
    VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebufferInfo.renderPass = renderPass_;
    framebufferInfo.attachmentCount = 1;
    framebufferInfo.pAttachments = &view_;
    framebufferInfo.width = extent.width;
    framebufferInfo.height = extent.height;
    framebufferInfo.layers = 1;
    failure = failed("the framebuffer", vkCreateFramebuffer(device, &framebufferInfo, nullptr, &framebuffer_));
  }
  if (failure.empty()) {
    // The font atlas's descriptor set and the user textures'.
    const VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Lets single descriptor sets be given back to the pool, not just the whole pool reset.
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = 16;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &poolSize;
    failure = failed("the descriptor pool", vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool_));
  }
  if (failure.empty() && options.readBack) {
    // Four bytes a pixel, so `format` must have that size when reading back: 640 by 480 takes
    // 1,228,800 bytes. The cast makes the product 64 bits wide.
    failure = failed("the read-back buffer",
                     readBack_.create(bundle_, static_cast<VkDeviceSize>(extent.width) * extent.height * 4,
                                      VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostVisible));
  }
  if (!failure.empty()) {
    return failure;
  }
  // The entry points of the Vulkan loader linked in, in place of any a
  // caller loaded before.
  if (!ImGui_ImplVulkan_LoadFunctions(
          [](const char* name, void* instance) {
            // `instance` is the user pointer passed as the last argument below.
            return ::vkGetInstanceProcAddr(static_cast<VkInstance>(instance), name);
          },
          bundle_->instance)) {
    return "the renderer's entry points";
  }
  ImGui_ImplVulkan_InitInfo info{};
  info.Instance = bundle_->instance;
  info.PhysicalDevice = bundle_->physicalDevice;
  info.Device = device;
  info.QueueFamily = bundle_->queueFamilyIndex;
  info.Queue = bundle_->queue;
  info.DescriptorPool = pool_;
  info.ImageCount = 2;
  if (!ImGui_ImplVulkan_Init(&info, renderPass_)) {
    return "the renderer";
  }
  // Set before the font upload, so that destroy shuts the renderer down even if that upload fails.
  rendererInitialised_ = true;
  if (!uploadFontAtlas(*bundle_)) {
    return "the font atlas";
  }
  return {};
}

void ImGuiVulkanTarget::destroy() {
  // `bundle_` tells whether there is anything to release, so the destructor may follow an explicit
  // destroy.
  if (!bundle_) {
    return;
  }
  const VkDevice device = bundle_->device;
  vkDeviceWaitIdle(device);
  // The renderer goes first, while the device and the pool its descriptor sets came from still
  // exist.
  if (rendererInitialised_) {
    ImGui_ImplVulkan_Shutdown();
    rendererInitialised_ = false;
  }
  // Handles a failed create never filled are null, which these calls ignore.
  vkDestroyDescriptorPool(device, pool_, nullptr);
  vkDestroyFramebuffer(device, framebuffer_, nullptr);
  vkDestroyRenderPass(device, renderPass_, nullptr);
  vkDestroyImageView(device, view_, nullptr);
  vkDestroyImage(device, image_, nullptr);
  vkFreeMemory(device, memory_, nullptr);
  readBack_.destroy();
  // Cleared so that a later create that stops early does not leave old handles to be destroyed
  // twice.
  pool_ = VK_NULL_HANDLE;
  framebuffer_ = VK_NULL_HANDLE;
  renderPass_ = VK_NULL_HANDLE;
  view_ = VK_NULL_HANDLE;
  image_ = VK_NULL_HANDLE;
  memory_ = VK_NULL_HANDLE;
  // Last, as this may be the final reference keeping the device alive.
  bundle_.reset();
}

void ImGuiVulkanTarget::record(VkCommandBuffer commands, ImDrawData* data, const VkClearColorValue& clear) const {
  const VkExtent2D extent = options_.extent;
  VkClearValue clearValue{};
  clearValue.color = clear;
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = renderPass_;
  begin.framebuffer = framebuffer_;
  begin.renderArea = {{0, 0}, extent};
  begin.clearValueCount = 1;
  begin.pClearValues = &clearValue;
  vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
  if (data != nullptr) {
    ImGui_ImplVulkan_RenderDrawData(data, commands);
  }
  vkCmdEndRenderPass(commands);
  if (options_.readBack) {
    // Recorded after the render pass has ended. The old layout must be the one the pass left the
    // image in, hence `finalLayout`; the barrier also makes the copy wait for the colour writes.
    imageMemoryBarrier(commands, image_, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                       options_.finalLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, kColour);
    copyImageToBuffer(commands, image_, readBack_.buffer(), extent.width, extent.height);
  }
}

}  // namespace tessaly::test
