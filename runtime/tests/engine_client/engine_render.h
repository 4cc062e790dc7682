#pragma once

// The engine client's own GPU work on the application's device, as an engine
// renders into swapchain images: one command buffer per frame, two frames in
// flight (the next frame is recorded while the GPU may still run the last
// one), clears, draws of a coloured triangle into one layer through a render
// pass (multisampled where the image is), compute stores and descriptor
// writes, each only as the image's usage flags allow. Images arrive in the
// attachment layout that OpenXR's Vulkan binding promises after
// xrWaitSwapchainImage and leave in it.
//
// Only the render thread uses a renderer (its queue, its pools).

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vulkan_image_uses.h"

namespace tessaly::engine_client {

// One swapchain image as the application sees it (layers: array size
// times face count).
struct ImageTarget : test::UsedImage {
  bool depth = false;
  bool stencil = false;
  std::uint64_t usage = 0;  // the XrSwapchainUsageFlags the swapchain was made with
};

class Renderer {
 public:
  static constexpr std::uint32_t kFramesInFlight = 2;

  // Empty on success, else what failed.
  std::string create(VkDevice device, std::uint32_t queueFamily, VkQueue queue);
  // Waits for the GPU and destroys every object made.
  void destroy();

  // Starts recording frame `frameNumber` (numbers rise by one): waits for
  // the frame that last used this slot and frees what it left.
  void begin(std::uint64_t frameNumber);
  // Every level and layer by a transfer clear where the image takes
  // transfers (TRANSFER_DST), else level 0 of every layer in a render pass.
  void clear(const ImageTarget& target, const std::array<float, 4>& colour);
  // A triangle into one layer of a colour attachment, through a view of
  // target.format (the other format of the image's sRGB/UNORM pair, for an
  // image made MUTABLE_FORMAT).
  void draw(const ImageTarget& target, std::uint32_t layer, const std::array<float, 4>& colour,
            const std::array<float, 4>& rect);
  // Stores `colour` into level 0 of one layer from a compute shader, through
  // a storage view (an R8G8B8A8_UNORM image made UNORDERED_ACCESS).
  void store(const ImageTarget& target, std::uint32_t layer, const std::array<float, 4>& colour);
  // Descriptor writes of one layer as what the usage makes it: a sampled
  // image (SAMPLED), an input attachment (INPUT_ATTACHMENT).
  void bind(const ImageTarget& target, std::uint32_t layer);
  // Submits the frame's work (nothing waits for it), or abandons it.
  void submit(bool run = true);
  // The highest frame number whose GPU work is known to be complete.
  std::uint64_t completedFrame();
  // Waits for every submitted frame.
  void waitIdle();
  // After waitIdle: frame numbers start again from 1.
  void reset();

 private:
  struct Slot {
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::uint64_t frame = 0;
    bool submitted = false;
    std::vector<VkImageView> views;
    std::vector<VkFramebuffer> framebuffers;
    test::ImageUses::Kept uses;
  };
  void release(Slot& slot);
  VkRenderPass renderPass(VkFormat format, std::uint32_t samples);
  VkPipeline pipeline(VkFormat format, std::uint32_t samples);

  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  test::ImageUses uses_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkShaderModule vertex_ = VK_NULL_HANDLE;
  VkShaderModule fragment_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  std::map<std::pair<VkFormat, std::uint32_t>, VkRenderPass> passes_;
  std::map<std::pair<VkFormat, std::uint32_t>, VkPipeline> pipelines_;
  std::array<Slot, kFramesInFlight> slots_{};
  Slot* current_ = nullptr;
  std::uint64_t completed_ = 0;
  std::uint64_t lastFrame_ = 0;
};

}  // namespace tessaly::engine_client
