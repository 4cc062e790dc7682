#pragma once

// Multisampled application images made single-sampled for the passes that
// sample them (the compositor's draws, the swapchain previews), which read
// them through 2D samplers. A colour image is resolved (its samples averaged)
// into a single-sampled image of its own format. A depth image is read for
// the depth of each pixel: a small pass writes the first sample of each
// pixel (what a resolve of mode "sample zero" gives) into a single-sampled
// image of its format, without the depth-resolve modes of Vulkan 1.2, which
// the application's device need not have.
//
// The single-sampled images are kept per source image and array layer and
// written again each time they are recorded; they go with forget() once no
// recorded work uses them any more.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessaly {

class VulkanBundle;
class VulkanRhiSwapchain;

class MultisampleResolver {
 public:
  // The single-sampled image standing for one array layer of a multisampled image.
  struct Target {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;  // colour or depth aspect, as the source's views
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{0, 0};
    // The aspects its layout transitions name, and the layout a resolve leaves it in.
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Depth: the pass (its render pass and pipeline, kept by the resolver),
    // its framebuffer and the set that reads the source layer.
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkImageView attachmentView = VK_NULL_HANDLE;  // every aspect of the format
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkDescriptorSet sourceSet = VK_NULL_HANDLE;
  };

  explicit MultisampleResolver(std::shared_ptr<VulkanBundle> bundle);
  ~MultisampleResolver();
  MultisampleResolver(const MultisampleResolver&) = delete;
  MultisampleResolver& operator=(const MultisampleResolver&) = delete;

  // The target of layer `layer` of image `index` of a multisampled swapchain,
  // made on first use; null (with a message) when it cannot be made. Any
  // thread; the target stays until forget().
  const Target* target(const VulkanRhiSwapchain& swapchain, std::uint32_t index, std::uint32_t layer);
  // Records the resolve of that layer into its target (made first when
  // needed): the source leaves its attachment layout for the resolve and goes
  // back to it, and the target is left in `Target::layout`. Earlier work on
  // the queue that reads or writes either image comes first. The target, or
  // null when nothing was recorded.
  const Target* record(VkCommandBuffer commands, const VulkanRhiSwapchain& swapchain, std::uint32_t index,
                       std::uint32_t layer);
  // The views of the targets made for these source images (the caller drops
  // what it made of them), and the targets themselves: only once no recorded
  // work uses them.
  std::vector<VkImageView> viewsOf(const std::unordered_set<VkImage>& sources) const;
  void forget(const std::unordered_set<VkImage>& sources);
  std::size_t targetCount() const;

 private:
  // The depth pass of one format.
  struct DepthPass {
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
  };
  const DepthPass* depthPass(VkFormat format);
  bool makeTarget(const VulkanRhiSwapchain& swapchain, std::uint32_t index, std::uint32_t layer, Target& target);
  void destroyTarget(Target& target);

  std::shared_ptr<VulkanBundle> bundle_;
  mutable std::mutex mutex_;
  std::map<std::pair<VkImage, std::uint32_t>, Target> targets_;
  // Shared by the depth passes: made with the first depth target.
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  std::map<VkFormat, DepthPass> depthPasses_;
};

}  // namespace tessaly
