#pragma once

// Swapchain previews of sessions whose compositor works in Vulkan. A small
// GPU pass copies the shown array layer into an image the preview keeps for
// that layer, multiplying it by a brightness factor and optionally taking
// absolute values, so that depth, motion vectors and other data that are dark
// or negative as colours can be seen. The pass is made once per session and
// shared by its previews. It runs on the application's device (the source is
// the application's image): while the desktop window builds a frame, each
// pass is recorded into that frame's commands on the application's device,
// which xrEndFrame submits; the target's memory is shared with the window's
// own device, which samples it. A target that a window frame may still read
// keeps what it shows: its pass waits for a later frame. Otherwise (no
// window frame) a pass runs as a submission of its own that is waited for on
// its own fence alone.

#include <vulkan/vulkan.h>

#include <array>
#include <functional>
#include <map>
#include <memory>

#include "rendering/sim_debug_window_work.h"
#include "ui_subsystem/sim_xrswapchain_preview_window.h"

namespace tessaly {

class MultisampleResolver;
class ShareableImage;
class VulkanBundle;

class SwapchainPostProcessingPassVK : public ISwapchainPostProcessingPass {
 public:
  // How the pass's targets become textures of the window and give them back
  // (with what else must live as long as the window may read them); whether
  // a window frame that may read a texture is still in use. Unset, the
  // previews render their targets without textures.
  using TextureAdder = std::function<VkDescriptorSet(const ShareableImage&, std::shared_ptr<void>)>;
  using TextureRemover = std::function<void(VkDescriptorSet, std::shared_ptr<void>)>;
  using TextureBusy = std::function<bool(VkDescriptorSet)>;
  // Told of each texture whose target a pass was recorded into for the window
  // frame being built (which the frame then holds, drawn or not).
  using TextureWritten = std::function<void(VkDescriptorSet)>;

  ~SwapchainPostProcessingPassVK() override;
  // Creates the pass's objects on a Vulkan bundle; failures are logged and leave objects unmade.
  void createResources(const std::shared_ptr<IGfxBundle>& bundle) override;

  bool isReady() const { return pipeline_ != VK_NULL_HANDLE && descriptorSetLayout_ != VK_NULL_HANDLE; }
  // The sampler a source of `format` is read through.
  VkSampler samplerFor(VkFormat format) const;

  // The desktop window's frame being recorded, from its start to the start
  // of its render pass: the passes of that frame go into `commands`. The
  // window records a frame only once its previous one has completed.
  void beginFrame(VkCommandBuffer commands, DebugWindowWork* work = nullptr) {
    frameCommands_ = commands;
    work_ = work;
    recorded_ = false;
    ++frame_;
  }
  void endFrame() {
    frameCommands_ = VK_NULL_HANDLE;
    work_ = nullptr;
  }
  // Whether a pass was recorded into the frame's commands.
  bool frameRecorded() const { return recorded_; }
  void markRecorded() { recorded_ = true; }
  // The window frame's work counter, while one is recorded.
  DebugWindowWork* work() const { return work_; }
  VkCommandBuffer frameCommands() const { return frameCommands_; }
  std::uint64_t frame() const { return frame_; }

  std::shared_ptr<VulkanBundle> vkBundle_;
  VkBuffer vertexBuffer_ = VK_NULL_HANDLE;
  VkDeviceMemory vertexMemory_ = VK_NULL_HANDLE;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  // For sources whose format cannot be filtered linearly (depth-stencil
  // formats, often): the target has the source's size, so each texel is read
  // at its centre and both samplers give the same values.
  VkSampler nearestSampler_ = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptorSetLayout_ = VK_NULL_HANDLE;
  TextureAdder addTexture_;
  TextureRemover removeTexture_;
  TextureBusy textureInUse_;
  TextureWritten textureWritten_;

 private:
  VkCommandBuffer frameCommands_ = VK_NULL_HANDLE;
  DebugWindowWork* work_ = nullptr;
  bool recorded_ = false;
  std::uint64_t frame_ = 0;
};

class XrSwapchainPreviewWindowVK : public XrSwapchainPreviewWindow {
 public:
  // The post-processed copy of one array layer.
  struct Target {
    // The image, shareable with the window's device when there is a window.
    std::shared_ptr<ShareableImage> shared_;
    VkImage targetImage_ = VK_NULL_HANDLE;
    VkDeviceMemory targetMemory_ = VK_NULL_HANDLE;  // of an image that is not shared
    VkImageView targetView_ = VK_NULL_HANDLE;
    VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
    VkDescriptorSet imguiTexture_ = VK_NULL_HANDLE;
    // The pass's set: the uniform block and the source layer. One per
    // target, as both layers may be drawn in one window frame.
    VkDescriptorSet descriptorSet_ = VK_NULL_HANDLE;
    // The window frame the pass was last recorded into (0: none), and
    // whether it ever ran.
    std::uint64_t recordedFrame_ = 0;
    bool written_ = false;
  };

  XrSwapchainPreviewWindowVK(const XrApiLayerDebugWindowBase* layer, const std::shared_ptr<XrSwapchainData>& swapchain,
                             std::shared_ptr<SwapchainPostProcessingPassVK> pass);
  ~XrSwapchainPreviewWindowVK() override;

  void populatePostprocessingMenu() override;
  // Post-processes the layer of the image and answers its ImGui texture.
  ImTextureID getImguiTexID(std::uint32_t imageIndex, std::uint32_t arrayIndex) override;

  // Runs the pass for one image and array layer into that layer's target
  // (made on first use); false when it could not run.
  bool postProcess(std::uint32_t imageIndex, std::uint32_t arrayIndex);
  // The target of an array layer, or none before it was first drawn.
  const Target* target(std::uint32_t arrayIndex) const;

 private:
  void createResources(const std::shared_ptr<VulkanBundle>& bundle, std::uint32_t arrayIndex);

  std::shared_ptr<SwapchainPostProcessingPassVK> pass_;
  VkBuffer uniformBuffer_ = VK_NULL_HANDLE;
  VkDeviceMemory uniformMemory_ = VK_NULL_HANDLE;
  void* uniformMapped_ = nullptr;
  std::map<std::uint32_t, Target> targets_;
  // The single-sampled stand-ins of a multisampled swapchain's layers.
  std::unique_ptr<MultisampleResolver> resolver_;
};

}  // namespace tessaly
