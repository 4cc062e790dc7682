#pragma once

// The application's own uses of swapchain images, each the use one of
// OpenXR's usage flags allows, as engines make them: clears through a render
// pass (COLOR_ATTACHMENT or DEPTH_STENCIL_ATTACHMENT), through a view of the
// other format of an sRGB/UNORM pair (MUTABLE_FORMAT), by a transfer clear
// (TRANSFER_DST), by a compute shader's stores through a storage view
// (UNORDERED_ACCESS), copies out (TRANSFER_SRC), and descriptor writes of
// sampled images and input attachments (SAMPLED, INPUT_ATTACHMENT), where
// Vulkan checks the image's usage.
//
// The recordings take every image in the attachment layout OpenXR's Vulkan
// binding hands it out in, and leave it there. The Vulkan objects a recording
// makes (views, framebuffers, descriptor sets) are kept by the caller until
// the GPU has run it, then released.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tessaly::test {

struct UsedImage {
  VkImage image = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t samples = 1;
  std::uint32_t mips = 1;
  std::uint32_t layers = 1;
};

bool isDepthFormat(VkFormat format);
bool hasStencil(VkFormat format);
// The other format of an sRGB/UNORM pair (R8G8B8A8 or B8G8R8A8), or
// VK_FORMAT_UNDEFINED for a format without one.
VkFormat siblingFormat(VkFormat format);
// The layout OpenXR hands an acquired image out in: colour or depth-stencil attachment.
VkImageLayout attachmentLayout(VkFormat format);

class ImageUses {
 public:
  // What recordings made, to be released once the GPU has run them.
  struct Kept {
    std::vector<VkImageView> views;
    std::vector<VkFramebuffer> framebuffers;
    std::vector<VkDescriptorSet> sets;
  };

  ImageUses() = default;
  ImageUses(const ImageUses&) = delete;
  ImageUses& operator=(const ImageUses&) = delete;
  ~ImageUses() { destroy(); }

  // Empty on success, else what failed.
  std::string create(VkDevice device);
  // Destroys what was made (the caller has released every Kept and waited for the GPU).
  void destroy();

  // Clears one layer (level 0) in a render pass over a view of `viewFormat`:
  // the image's own format, or its sibling (MUTABLE_FORMAT). A depth format
  // clears to value[0] (and stencil 0).
  void clearAsAttachment(VkCommandBuffer commands, const UsedImage& image, std::uint32_t layer, VkFormat viewFormat,
                         const std::array<float, 4>& value, Kept& kept);
  // Clears every level and layer with a transfer clear.
  void clearByTransfer(VkCommandBuffer commands, const UsedImage& image, const std::array<float, 4>& value);
  // Stores `value` into every texel of one layer (level 0) from a compute
  // shader, through a storage view of R8G8B8A8_UNORM (the format must be it).
  void storeByCompute(VkCommandBuffer commands, const UsedImage& image, std::uint32_t layer,
                      const std::array<float, 4>& value, Kept& kept);
  // Writes a descriptor of `type` (sampled image, storage image or input
  // attachment) naming a view of one layer (level 0; the depth aspect of a
  // depth format).
  void bind(const UsedImage& image, std::uint32_t layer, VkDescriptorType type, Kept& kept);
  // Copies layer 0, level 0 of a colour image into `buffer`, four bytes a texel, rows packed.
  void copyToBuffer(VkCommandBuffer commands, const UsedImage& image, VkBuffer buffer);

  // Destroys what a recording kept.
  void release(Kept& kept);

 private:
  VkImageView view(const UsedImage& image, std::uint32_t layer, VkFormat format, VkImageAspectFlags aspects,
                   VkImageUsageFlags usage, Kept& kept);
  VkRenderPass renderPass(VkFormat format, std::uint32_t samples);
  VkDescriptorSetLayout setLayout(VkDescriptorType type);
  VkDescriptorSet allocate(VkDescriptorType type, Kept& kept);
  // A new set whose one descriptor of `type` is `view`; null when either is missing.
  VkDescriptorSet written(VkDescriptorType type, VkImageView view, Kept& kept);

  VkDevice device_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkShaderModule store_ = VK_NULL_HANDLE;
  VkPipelineLayout storeLayout_ = VK_NULL_HANDLE;
  VkPipeline storePipeline_ = VK_NULL_HANDLE;
  std::map<VkDescriptorType, VkDescriptorSetLayout> setLayouts_;
  std::map<std::tuple<VkFormat, std::uint32_t>, VkRenderPass> passes_;
};

}  // namespace tessaly::test
