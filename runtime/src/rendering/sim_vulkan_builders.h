#pragma once

// Builders of one descriptor set (with its own pool and layout) and of one
// graphics pipeline (triangle strips, dynamic viewport and scissor, no depth).

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tessaly {

class DescriptorSetBuilder {
 public:
  explicit DescriptorSetBuilder(VkDevice device) : device_(device) {}
  ~DescriptorSetBuilder() { destroy(); }
  DescriptorSetBuilder(const DescriptorSetBuilder&) = delete;
  DescriptorSetBuilder& operator=(const DescriptorSetBuilder&) = delete;

  // Adds the binding and a pool size of one descriptor of `type`.
  void addBinding(VkDescriptorType type, VkDescriptorSetLayoutBinding binding);
  // Queues a write; its destination set is filled in by update().
  void addDescriptorWrite(VkWriteDescriptorSet write);
  // Makes the pool, the layout and the set (replacing earlier ones); the
  // bindings are used up, the queued writes stay.
  bool create();
  // Applies the queued writes to the set.
  bool update();
  void clear();
  void destroy();

  VkDescriptorPool pool() const { return pool_; }
  VkDescriptorSetLayout layout() const { return layout_; }
  VkDescriptorSet set() const { return set_; }
  std::size_t pendingWrites() const { return writes_.size(); }
  std::size_t pendingBindings() const { return bindings_.size(); }

 private:
  VkDevice device_ = VK_NULL_HANDLE;
  std::vector<VkDescriptorPoolSize> poolSizes_;
  std::vector<VkDescriptorSetLayoutBinding> bindings_;
  std::vector<VkWriteDescriptorSet> writes_;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout layout_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
};

class GrahicsPipelineBuilder {
 public:
  explicit GrahicsPipelineBuilder(VkDevice device);
  ~GrahicsPipelineBuilder();
  GrahicsPipelineBuilder(const GrahicsPipelineBuilder&) = delete;
  GrahicsPipelineBuilder& operator=(const GrahicsPipelineBuilder&) = delete;

  VkResult setVertexShader(const std::uint32_t* code, long sizeInBytes);
  VkResult setFragmentShader(const std::uint32_t* code, long sizeInBytes);
  void setVertexInput(VkVertexInputBindingDescription binding, std::vector<VkVertexInputAttributeDescription> attributes);
  // Additions for pipelines that differ from the defaults: the primitive
  // topology (a triangle strip unless set), and the specialisation constants
  // of a stage whose shader is set, which the caller keeps alive until
  // build() (null for none; setting that stage's shader again drops them).
  void setTopology(VkPrimitiveTopology topology) { inputAssembly_.topology = topology; }
  void setSpecialization(VkShaderStageFlagBits stage, const VkSpecializationInfo* info);
  // The pipeline and its layout (both the caller's), or (null, null) on failure.
  std::pair<VkPipeline, VkPipelineLayout> build(VkRenderPass renderPass,
                                                const std::vector<VkDescriptorSetLayout>& setLayouts);

  const VkPipelineShaderStageCreateInfo& vertexStage() const { return shaderStages_[0]; }
  const VkPipelineShaderStageCreateInfo& fragmentStage() const { return shaderStages_[1]; }
  const VkPipelineRasterizationStateCreateInfo& rasterization() const { return rasterization_; }
  const VkPipelineInputAssemblyStateCreateInfo& inputAssembly() const { return inputAssembly_; }
  const VkPipelineColorBlendAttachmentState& colorBlendAttachment() const { return colorBlendAttachment_; }

 private:
  VkResult setShader(std::optional<VkShaderModule>& module, VkPipelineShaderStageCreateInfo& stage,
                     VkShaderStageFlagBits stageBit, const std::uint32_t* code, long sizeInBytes);

  VkDevice device_ = VK_NULL_HANDLE;
  std::optional<VkShaderModule> vertexShader_;
  std::optional<VkShaderModule> fragmentShader_;
  std::vector<VkDescriptorSetLayout> setLayouts_;
  VkVertexInputBindingDescription vertexBinding_{};
  std::vector<VkVertexInputAttributeDescription> vertexAttributes_;
  std::array<VkPipelineShaderStageCreateInfo, 2> shaderStages_{};
  std::array<VkDynamicState, 2> dynamicStates_{};
  VkPipelineDynamicStateCreateInfo dynamicState_{};
  VkPipelineVertexInputStateCreateInfo vertexInput_{};
  VkPipelineInputAssemblyStateCreateInfo inputAssembly_{};
  VkPipelineViewportStateCreateInfo viewport_{};
  VkPipelineRasterizationStateCreateInfo rasterization_{};
  VkPipelineMultisampleStateCreateInfo multisample_{};
  VkPipelineColorBlendAttachmentState colorBlendAttachment_{};
  VkPipelineColorBlendStateCreateInfo colorBlend_{};
};

}  // namespace tessaly
