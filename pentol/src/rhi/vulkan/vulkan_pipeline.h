#pragma once

#include <vulkan/vulkan.h>

#include <memory>
#include <vector>

#include "pentol/src/rhi/pipeline.h"
#include "pentol/src/rhi/vulkan/vulkan_descriptor_set.h"
#include "pentol/src/rhi/vulkan/vulkan_handle.h"
#include "pentol/src/rhi/vulkan/vulkan_program.h"

namespace vexa::pentol::rhi::vulkan {

VkPipelineDepthStencilStateCreateInfo rhiDepthStencilStateToVkDepthStencilState(
    const DepthStencilState& state);
VkPipelineColorBlendAttachmentState rhiBlendStateToVkBlendState(const BlendState& state);
// 0 8-bit, 1 16-bit, 2 32-bit; any other value prints a message and answers
// VK_INDEX_TYPE_MAX_ENUM.
VkIndexType rhiIndexTypeToVkIndexType(IndexType type);

// Whether a vertex input fits the fixed arrays of 2 bindings and 8
// attributes; prints a message when it does not.
bool vertexInputFits(const VertexInputState& state);

// Viewport and scissor; with dynamic vertex input also the topology, the
// vertex input, the binding strides and primitive restart.
std::vector<VkDynamicState> pipelineDynamicStates(bool dynamicVertexInput);

class VulkanGraphicsPipeline final
    : public GraphicsPipeline,
      has_vulkan_handle<VkPipeline, &DeviceDispatch::vkDestroyPipeline> {
 public:
  VulkanGraphicsPipeline(std::shared_ptr<IGarbageCollector> collector, VkPipeline pipeline,
                         std::shared_ptr<VulkanPipelineLayout> layout)
      : has_vulkan_handle(std::move(collector), pipeline), layout_(std::move(layout)) {}

  void bind(Commands* commands) override;
  std::shared_ptr<PipelineLayout> pipelineLayout() const override { return layout_; }
  using has_vulkan_handle::handle;

 private:
  std::shared_ptr<VulkanPipelineLayout> layout_;
};

class VulkanComputePipeline final
    : public ComputePipeline,
      has_vulkan_handle<VkPipeline, &DeviceDispatch::vkDestroyPipeline> {
 public:
  VulkanComputePipeline(std::shared_ptr<IGarbageCollector> collector, VkPipeline pipeline,
                        std::shared_ptr<VulkanProgram> program,
                        std::shared_ptr<VulkanPipelineLayout> layout)
      : has_vulkan_handle(std::move(collector), pipeline),
        program_(std::move(program)),
        layout_(std::move(layout)) {}

  void bind(Commands* commands) override;
  std::shared_ptr<Program> program() const override { return program_; }
  std::shared_ptr<PipelineLayout> pipelineLayout() const override { return layout_; }
  using has_vulkan_handle::handle;

 private:
  std::shared_ptr<VulkanProgram> program_;
  std::shared_ptr<VulkanPipelineLayout> layout_;
};

}  // namespace vexa::pentol::rhi::vulkan
