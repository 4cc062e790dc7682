#pragma once

// The Vulkan back end of the passthrough style post-processor: per eye and
// frame it renders the passthrough colour image through the styling shaders
// into an output swapchain of its own, in one full-screen pass, or, on a
// projected layer, one pass per geometry instance that draws the instance's
// mesh with the eye's view and an infinite reversed-depth projection. Style
// data stays on the GPU until something changes. Each pass is submitted with
// a fence of its own and waited for only before the next pass rewrites what
// it reads (descriptor set, uniform buffers, style data); the compositor's
// sampling comes after it on the same queue.

#include <vulkan/vulkan.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "passthrough/sim_passthrough_style.h"
#include "rendering/sim_vulkan_builders.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_staging_buffer.h"

namespace tessaly {

class VulkanBundle;

// The contents of one colour map: `width` texels (one-dimensional) or
// width^3 texels (three-dimensional) of `format`.
struct ColorMapInfo {
  const void* data = nullptr;
  std::uint64_t width = 0;
  std::uint64_t texelSize = 0;
  std::uint64_t size = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
  bool threeDimensional = false;
  std::vector<float> storage;
};

// A small sampled image for a colour map or look-up table.
class ColorMap {
 public:
  explicit ColorMap(std::shared_ptr<VulkanBundle> bundle) : vkBundle_(std::move(bundle)) {}
  ~ColorMap() { destroy(); }
  ColorMap(const ColorMap&) = delete;
  ColorMap& operator=(const ColorMap&) = delete;

  bool create(const ColorMapInfo& info);
  // Uploads the whole staging buffer and leaves the image shader-readable.
  bool copyFrom(const StagingBuffer& staging, const ColorMapInfo& info);
  void destroy();
  const VkDescriptorImageInfo& imageInfo() const { return imageInfo_; }
  VkImage image() const { return img_; }

 private:
  VkDescriptorImageInfo imageInfo_{};
  std::shared_ptr<VulkanBundle> vkBundle_;
  VkImage img_ = VK_NULL_HANDLE;
  VkDeviceMemory mem_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkExtent3D extent_{};
};

// The contents of the grey-to-grey map: byte i becomes i / 255.
ColorMapInfo convertMapMonoToMono(const passthrough_style::MonoToMono& style);

class VulkanPostProcessor : public passthrough_style::PostProcessor {
 public:
  static std::shared_ptr<passthrough_style::PostProcessor> create(const std::shared_ptr<XrSessionData>& session);
  ~VulkanPostProcessor() override;

  XrResult apply(XrSwapchainData& source, std::uint32_t sourceIndex, XrSwapchainData& output,
                 std::uint32_t outputIndex, std::uint32_t eye) override;
  XrResult initializeResources(std::uint32_t width, std::uint32_t height) override;
  void finishEarlierWork() override;

  std::size_t requiredPasses() const;
  // How many times mesh buffers were built for each instance (by handle
  // record), for callers checking that only changed meshes are rebuilt.
  std::uint64_t meshUploads() const { return meshUploads_; }

  // Column-major 4x4 matrices, as the projected vertex shader reads them.
  struct MVP {
    float model[16];
    float view[16];
    float proj[16];
  };

 private:
  explicit VulkanPostProcessor(const std::shared_ptr<XrSessionData>& session);

  struct PassMesh {
    StagingBuffer vertices;
    StagingBuffer indices;
    std::weak_ptr<XrGeometryInstanceQVData> builtFor;
    std::uint32_t indexCount = 0;
  };

  bool createStyleSet();
  // The pipeline for the styles in use (built once per combination and kept
  // with its layout); `fresh` drops every kept pipeline first.
  bool buildPipeline(bool fresh);
  void destroyPipelines();
  // What the current pipeline is specialised for: the active colour-style
  // bits, the projection and whether edges are coloured.
  std::uint32_t pipelineKey() const;
  bool manageStylesLifecycle(bool rebuild, std::size_t pass);
  bool manageUBO(std::size_t kind, VkDeviceSize size, std::uint32_t binding);
  bool manageImage(std::size_t kind, std::size_t slot, std::uint32_t binding, bool threeDimensional);
  void writeStyleBuffer(std::uint32_t binding, const VkDescriptorBufferInfo& info);
  void writeStyleImage(std::uint32_t binding, const VkDescriptorImageInfo& info);
  bool manageVertexBuffers(std::size_t pass);
  bool updateMVP(std::uint32_t eye, std::size_t pass);
  bool sendStylesToGfx(std::uint32_t eye, std::size_t pass);
  void updateDescriptorSet(VkImageView sourceView);
  void destroy();

  std::uint32_t ubo_ = 0;
  MVP mvp_{};
  std::shared_ptr<VulkanBundle> vkBundle_;
  // The command buffer of the passes, with the fence of the last one.
  FencedCommandBuffers passCommands_;  // one buffer: the pass
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptorSetLayout_ = VK_NULL_HANDLE;
  VkDescriptorSet descriptorSet_ = VK_NULL_HANDLE;
  // Describes and builds the pipelines; its vertex stage and input follow
  // whether the projection is drawn (`builderProjected_`, empty until set).
  GrahicsPipelineBuilder pipelineBuilder_;
  std::optional<bool> builderProjected_;
  // Descriptor set 1, the styles' buffers and colour maps.
  DescriptorSetBuilder styleSetBuilder_;
  // The current pipeline and its layout, one of the kept ones.
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  std::uint32_t pipelineKey_ = 0;
  std::map<std::uint32_t, std::pair<VkPipeline, VkPipelineLayout>> pipelines_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  StagingBuffer quadBuffer_;
  std::vector<std::unique_ptr<PassMesh>> meshes_;
  StagingBuffer postProcessorUniformBuffer_;
  StagingBuffer mvpUniformBuffer_;
  std::array<StagingBuffer, passthrough_style::kKindCount> styleBuffers_;
  std::array<std::unique_ptr<ColorMap>, 5> colorMaps_;
  std::unique_ptr<ColorMap> emptyColorMap1D_;
  std::unique_ptr<ColorMap> emptyColorMap3D_;
  StagingBuffer emptyBuffer_;
  std::vector<VkFramebuffer> frameBuffers_[2];
  // Output images written at least once (their layout is then known).
  std::unordered_set<VkImage> initializedOutputs_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t meshUploads_ = 0;
  // The table each look-up-table slot (2 to 4) was last filled from.
  std::array<std::weak_ptr<XrPassthroughColorLutVEXAData>, 5> tableSources_;
  std::array<std::uint32_t, 5> tableResolutions_{};
  PFN_vkCmdBindIndexBuffer cmdBindIndexBuffer_ = nullptr;
  PFN_vkCmdDrawIndexed cmdDrawIndexed_ = nullptr;
};

}  // namespace tessaly
