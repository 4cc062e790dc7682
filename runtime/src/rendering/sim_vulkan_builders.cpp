/*
 * Gathers the pieces of two kinds of Vulkan objects and creates them in one go: a descriptor set
 * with its own pool and layout, and a graphics pipeline with its layout. For a descriptor set,
 * bindings are recorded first, create() turns them into the objects, and update() then points the
 * recorded writes at the new set. For a pipeline, the constructor fills in the fixed state, the
 * setters add shaders, specialization and vertex input, and build() reads it all. The descriptor
 * builder keeps its objects until destroy() or the next create(), whereas a built pipeline is
 * handed to the caller.
 */
#include "rendering/sim_vulkan_builders.h"

#include "logs/sim_log.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_loader.h"

namespace tessaly {

void DescriptorSetBuilder::addBinding(VkDescriptorType type, VkDescriptorSetLayoutBinding binding) {
  // The pool gets room for one descriptor per call, so a binding is expected to hold a single
  // descriptor of this same type.
  poolSizes_.push_back({type, 1});
  bindings_.push_back(binding);
}

// Only the structure is copied: the image, buffer or texel view data it points to must stay alive
// until update() has run. Its dstSet may be left empty, since update() fills it in.
void DescriptorSetBuilder::addDescriptorWrite(VkWriteDescriptorSet write) { writes_.push_back(write); }

bool DescriptorSetBuilder::create() {
  // Whatever an earlier create() made goes first, and destroying the pool frees its set as well,
  // so the GPU must be done with that set by now. On the first call the handles are null, which
  // Vulkan ignores.
  vkDestroyDescriptorPool(device_, pool_, nullptr);
  vkDestroyDescriptorSetLayout(device_, layout_, nullptr);
  pool_ = VK_NULL_HANDLE;
  layout_ = VK_NULL_HANDLE;
  set_ = VK_NULL_HANDLE;

  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // One pool serves exactly one set, which is why the set is never freed on its own.
  poolInfo.maxSets = 1;
  poolInfo.poolSizeCount = static_cast<std::uint32_t>(poolSizes_.size());
  poolInfo.pPoolSizes = poolSizes_.data();
  if (vkCreateDescriptorPool(device_, &poolInfo, nullptr, &pool_) != VK_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: vkCreateDescriptorPool(device_, &poolInfo, nullptr, &pool_) != VK_SUCCESS");
    return false;
  }
  VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layoutInfo.bindingCount = static_cast<std::uint32_t>(bindings_.size());
  layoutInfo.pBindings = bindings_.data();
  if (vkCreateDescriptorSetLayout(device_, &layoutInfo, nullptr, &layout_) != VK_SUCCESS) {
    SIM_LOG(Error,
            "Met Expectation: vkCreateDescriptorSetLayout(device_, &layoutInfo, nullptr, &layout_) != VK_SUCCESS");
    return false;
  }
  // The set is allocated against the layout just made, so pool and layout must both exist by this
  // point. On a failure here or above, what was already made stays in the members until destroy()
  // or the next create() removes it.
  VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocInfo.descriptorPool = pool_;
  allocInfo.descriptorSetCount = 1;
  allocInfo.pSetLayouts = &layout_;
  if (vkAllocateDescriptorSets(device_, &allocInfo, &set_) != VK_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: vkAllocateDescriptorSets(device_, &allocInfo, &set_) != VK_SUCCESS");
    return false;
  }
  // Cleared only on success: after a failure the recorded bindings are still there for another
  // try. The writes are left alone, as update() has yet to send them.
  poolSizes_.clear();
  bindings_.clear();
  return true;
}

bool DescriptorSetBuilder::update() {
  // The set exists only after create(), so the writes get their target here and not when they are
  // recorded.
  for (VkWriteDescriptorSet& write : writes_) {
    write.dstSet = set_;
  }
  vkUpdateDescriptorSets(device_, static_cast<std::uint32_t>(writes_.size()), writes_.data(), 0, nullptr);
  // Vulkan has read the writes by the time the call returns. Dropping them lets a later update()
  // send only what was added since.
  writes_.clear();
  return true;
}

// Forgets what was recorded but not yet used; the Vulkan objects already made are untouched.
void DescriptorSetBuilder::clear() {
  poolSizes_.clear();
  bindings_.clear();
  writes_.clear();
}

void DescriptorSetBuilder::destroy() {
  if (pool_ != VK_NULL_HANDLE) {
    vkDestroyDescriptorPool(device_, pool_, nullptr);
  }
  if (layout_ != VK_NULL_HANDLE) {
    vkDestroyDescriptorSetLayout(device_, layout_, nullptr);
  }
  // With the handles null again, a second destroy() or a later create() does not free them twice.
  // The set needs no call of its own because it went with the pool.
  pool_ = VK_NULL_HANDLE;
  layout_ = VK_NULL_HANDLE;
  set_ = VK_NULL_HANDLE;
}

// Sets defaults that suit a full-screen or quad draw without blending, depth or culling. Several
// structures point at other members of this object, such as the blend attachment, so the builder
// must stay where it is in memory until build() has run.
GrahicsPipelineBuilder::GrahicsPipelineBuilder(VkDevice device) : device_(device) {
  // Viewport and scissor are left out of the pipeline, so one pipeline serves any target size, but
  // each command buffer must set both before it draws.
  dynamicStates_ = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  dynamicState_ = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamicState_.dynamicStateCount = static_cast<std::uint32_t>(dynamicStates_.size());
  dynamicState_.pDynamicStates = dynamicStates_.data();

  // No vertex buffers by default: the vertex shader has to make its positions itself unless
  // setVertexInput() is called.
  vertexInput_ = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};

  inputAssembly_ = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  // As a strip, four vertices make a quad of two triangles; a triangle list would need six.
  inputAssembly_.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  inputAssembly_.primitiveRestartEnable = VK_FALSE;

  viewport_ = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts must be given even though the rectangles themselves are dynamic.
  viewport_.viewportCount = 1;
  viewport_.scissorCount = 1;

  rasterization_ = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rasterization_.depthClampEnable = VK_FALSE;
  rasterization_.rasterizerDiscardEnable = VK_FALSE;
  rasterization_.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization_.cullMode = VK_CULL_MODE_NONE;
  rasterization_.frontFace = VK_FRONT_FACE_CLOCKWISE;
  rasterization_.depthBiasEnable = VK_FALSE;
  rasterization_.lineWidth = 1.0f;

  multisample_ = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample_.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  multisample_.sampleShadingEnable = VK_FALSE;
  multisample_.minSampleShading = 1.0f;
  multisample_.alphaToCoverageEnable = VK_FALSE;
  multisample_.alphaToOneEnable = VK_FALSE;

  colorBlendAttachment_.blendEnable = VK_FALSE;
  // These factors are those of premultiplied alpha, and have no effect while blendEnable is false.
  colorBlendAttachment_.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
  colorBlendAttachment_.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  colorBlendAttachment_.colorBlendOp = VK_BLEND_OP_ADD;
  colorBlendAttachment_.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  colorBlendAttachment_.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  colorBlendAttachment_.alphaBlendOp = VK_BLEND_OP_ADD;
  colorBlendAttachment_.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;

  colorBlend_ = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  colorBlend_.logicOpEnable = VK_FALSE;
  colorBlend_.logicOp = VK_LOGIC_OP_COPY;
  // Must match the number of colour attachments in the subpass that the pipeline is built for.
  colorBlend_.attachmentCount = 1;
  colorBlend_.pAttachments = &colorBlendAttachment_;

  shaderStages_[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  shaderStages_[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
}

// Only the shader modules belong to the builder. Vulkan lets them go once a pipeline has been
// created from them, so pipelines already built stay usable.
GrahicsPipelineBuilder::~GrahicsPipelineBuilder() {
  if (vertexShader_ && *vertexShader_ != VK_NULL_HANDLE) {
    vkDestroyShaderModule(device_, *vertexShader_, nullptr);
  }
  if (fragmentShader_ && *fragmentShader_ != VK_NULL_HANDLE) {
    vkDestroyShaderModule(device_, *fragmentShader_, nullptr);
  }
}

// Replaces one stage's module and rewrites its stage record from scratch. The old module is
// destroyed before the new one is made, so a failure leaves the stage with no module rather than
// the previous one, and the optional stays empty so that the destructor has nothing to free.
VkResult GrahicsPipelineBuilder::setShader(std::optional<VkShaderModule>& module, VkPipelineShaderStageCreateInfo& stage,
                                           VkShaderStageFlagBits stageBit, const std::uint32_t* code,
                                           long sizeInBytes) {
  if (module && *module != VK_NULL_HANDLE) {
    vkDestroyShaderModule(device_, *module, nullptr);
  }
  module.reset();
  VkShaderModuleCreateInfo createInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Counted in bytes, not in 32-bit words, and Vulkan requires a multiple of four.
  createInfo.codeSize = static_cast<std::size_t>(sizeInBytes);
  createInfo.pCode = code;
  VkShaderModule created = VK_NULL_HANDLE;
  const VkResult ret = vkCreateShaderModule(device_, &createInfo, nullptr, &created);
  if (ret != VK_SUCCESS) {
    SIM_LOG(Error, "Failed to create shader module! ret = %d", static_cast<int>(ret));
    created = VK_NULL_HANDLE;
  } else {
    module = created;
  }
  stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stage.stage = stageBit;
  stage.module = created;
  stage.pName = "main";
  // Specialization set earlier for this stage is lost here, so setSpecialization() has to come
  // after the shader is set.
  stage.pSpecializationInfo = nullptr;
  return ret;
}

VkResult GrahicsPipelineBuilder::setVertexShader(const std::uint32_t* code, long sizeInBytes) {
  return setShader(vertexShader_, shaderStages_[0], VK_SHADER_STAGE_VERTEX_BIT, code, sizeInBytes);
}

VkResult GrahicsPipelineBuilder::setFragmentShader(const std::uint32_t* code, long sizeInBytes) {
  return setShader(fragmentShader_, shaderStages_[1], VK_SHADER_STAGE_FRAGMENT_BIT, code, sizeInBytes);
}

void GrahicsPipelineBuilder::setVertexInput(VkVertexInputBindingDescription binding,
                                            std::vector<VkVertexInputAttributeDescription> attributes) {
  vertexBinding_ = binding;
  // The create structure keeps pointers, not copies, so binding and attributes are stored in
  // members first and the pointers taken from there, never from the parameters.
  vertexAttributes_ = std::move(attributes);
  vertexInput_.vertexBindingDescriptionCount = 1;
  vertexInput_.pVertexBindingDescriptions = &vertexBinding_;
  vertexInput_.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(vertexAttributes_.size());
  vertexInput_.pVertexAttributeDescriptions = vertexAttributes_.data();
}

void GrahicsPipelineBuilder::setSpecialization(VkShaderStageFlagBits stage, const VkSpecializationInfo* info) {
  for (VkPipelineShaderStageCreateInfo& record : shaderStages_) {
    // A record carries its stage only once its shader has been set; before that nothing matches
    // and the call does nothing. The info is kept by pointer, so it and its data must outlive
    // build().
    if (record.stage == stage) {
      record.pSpecializationInfo = info;
    }
  }
}

// Makes the layout first, because the pipeline refers to it, and returns both or two null handles.
// The caller owns the pair and destroys it. Both shaders must have been set successfully, and each
// call makes a new, independent pair.
std::pair<VkPipeline, VkPipelineLayout> GrahicsPipelineBuilder::build(
    VkRenderPass renderPass, const std::vector<VkDescriptorSetLayout>& setLayouts) {
  setLayouts_ = setLayouts;
  VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipelineLayoutInfo.setLayoutCount = static_cast<std::uint32_t>(setLayouts_.size());
  pipelineLayoutInfo.pSetLayouts = setLayouts_.data();
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  if (vkCreatePipelineLayout(device_, &pipelineLayoutInfo, nullptr, &pipelineLayout) != VK_SUCCESS) {
    SIM_LOG(Error,
            "Met Expectation: vkCreatePipelineLayout(device_, &pipelineLayoutInfo, nullptr, &pipelineLayout) != "
            "VK_SUCCESS");
    return {VK_NULL_HANDLE, VK_NULL_HANDLE};
  }
  // No depth-stencil state is given, so the pipeline suits a subpass without a depth attachment.
  VkGraphicsPipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pipelineInfo.stageCount = static_cast<std::uint32_t>(shaderStages_.size());
  pipelineInfo.pStages = shaderStages_.data();
  pipelineInfo.pVertexInputState = &vertexInput_;
  pipelineInfo.pInputAssemblyState = &inputAssembly_;
  pipelineInfo.pViewportState = &viewport_;
  pipelineInfo.pRasterizationState = &rasterization_;
  pipelineInfo.pMultisampleState = &multisample_;
  pipelineInfo.pColorBlendState = &colorBlend_;
  pipelineInfo.pDynamicState = &dynamicState_;
  pipelineInfo.layout = pipelineLayout;
  pipelineInfo.renderPass = renderPass;
  pipelineInfo.subpass = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline) != VK_SUCCESS) {
    SIM_LOG(Error,
            "Met Expectation: vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline) "
            "!= VK_SUCCESS");
    // The layout would otherwise leak, as the caller gets no handle to it when the pipeline fails.
    vkDestroyPipelineLayout(device_, pipelineLayout, nullptr);
    return {VK_NULL_HANDLE, VK_NULL_HANDLE};
  }
  return {pipeline, pipelineLayout};
}

}  // namespace tessaly
