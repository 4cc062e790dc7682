/*
 * Translates the renderer's own pipeline state into Vulkan structures, creates graphics and
 * compute pipelines from them, and binds those pipelines to command buffers. Creation gathers
 * shader stages from a program, a layout and, for graphics, the sample count and colour attachment
 * count of one render pass subpass. The small conversion functions fill the fixed parts, while
 * pipelineDynamicStates decides what is left to be set while recording. Failures print a message
 * and give a null pointer. Both creation methods use the device's shared pipeline cache.
 */
#include "pentol/src/rhi/vulkan/vulkan_pipeline.h"

#include <vector>

#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_render_pass.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace vexa::pentol::rhi::vulkan {

namespace {

// The initializer is positional and must follow the member order of VkStencilOpState. The casts
// change no numbers, so the operation and compare enums have to carry the same values as their
// Vulkan counterparts.
VkStencilOpState stencilFace(const StencilFaceState& face) {
  return {static_cast<VkStencilOp>(face.failOp),     static_cast<VkStencilOp>(face.passOp),
          static_cast<VkStencilOp>(face.depthFailOp), static_cast<VkCompareOp>(face.compareOp),
          face.compareMask,                          face.writeMask,
          face.reference};
}

}  // namespace

VkPipelineDepthStencilStateCreateInfo rhiDepthStencilStateToVkDepthStencilState(
    const DepthStencilState& state) {
  VkPipelineDepthStencilStateCreateInfo info{
      VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // In Vulkan a disabled depth test also stops depth writes, so depthWrite has an effect only
  // together with depthTest.
  info.depthTestEnable = state.depthTest ? VK_TRUE : VK_FALSE;
  info.depthWriteEnable = state.depthWrite ? VK_TRUE : VK_FALSE;
  info.depthCompareOp = static_cast<VkCompareOp>(state.depthCompare);
  info.depthBoundsTestEnable = state.depthBoundsTest ? VK_TRUE : VK_FALSE;
  info.stencilTestEnable = state.stencilTest ? VK_TRUE : VK_FALSE;
  // Both faces are filled even without a stencil test; Vulkan then ignores them.
  info.front = stencilFace(state.front);
  info.back = stencilFace(state.back);
  info.minDepthBounds = 0.0f;
  info.maxDepthBounds = 0.0f;
  return info;
}

// The values follow the member order of VkPipelineColorBlendAttachmentState. The write mask
// applies even when blending is off, so a mask of 0 keeps the attachment unchanged either way.
VkPipelineColorBlendAttachmentState rhiBlendStateToVkBlendState(const BlendState& state) {
  return {state.enable ? VK_TRUE : VK_FALSE,
          static_cast<VkBlendFactor>(state.srcColor),
          static_cast<VkBlendFactor>(state.dstColor),
          static_cast<VkBlendOp>(state.colorOp),
          static_cast<VkBlendFactor>(state.srcAlpha),
          static_cast<VkBlendFactor>(state.dstAlpha),
          static_cast<VkBlendOp>(state.alphaOp),
          static_cast<VkColorComponentFlags>(state.writeMask)};
}

VkIndexType rhiIndexTypeToVkIndexType(IndexType type) {
  // The switch returns for each known type, so the message below is reached only by a number cast
  // to IndexType that matches no enumerator.
  switch (type) {
    case IndexType::Uint8: return VK_INDEX_TYPE_UINT8_EXT;
    case IndexType::Uint16: return VK_INDEX_TYPE_UINT16;
    case IndexType::Uint32: return VK_INDEX_TYPE_UINT32;
  }
  printError("Invalid Index Type: %d\n", static_cast<int>(type));
  return VK_INDEX_TYPE_MAX_ENUM;
}

// createGraphicsPipeline relies on this check before it copies into stack arrays of exactly these
// sizes. A count equal to the maximum passes; one more is refused.
bool vertexInputFits(const VertexInputState& state) {
  if (state.bindingCount > VertexInputState::kMaxBindings ||
      state.attributeCount > VertexInputState::kMaxAttributes) {
    printError("vertex input with %u bindings and %u attributes; at most %u and %u are supported\n",
               state.bindingCount, state.attributeCount, VertexInputState::kMaxBindings,
               VertexInputState::kMaxAttributes);
    return false;
  }
  return true;
}

std::vector<VkDynamicState> pipelineDynamicStates(bool dynamicVertexInput) {
  // These two are dynamic in every graphics pipeline, so a viewport and a scissor must be set on
  // the command buffer before drawing.
  std::vector<VkDynamicState> states = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  if (dynamicVertexInput) {
    states.push_back(VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY_EXT);
    states.push_back(VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
    states.push_back(VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE_EXT);
    // setVertexInput and setPrimitiveTopology also set primitive restart,
    // which a pipeline may only take while recording when it is dynamic.
    states.push_back(VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE);
  }
  return states;
}

void VulkanGraphicsPipeline::bind(Commands* commands) {
  VulkanCommands* vc = VulkanCommands::from(commands);
  use(QueueType::Graphics, vc);
  parent()->vk().vkCmdBindPipeline(vc->commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, handle());
}

void VulkanComputePipeline::bind(Commands* commands) {
  VulkanCommands* vc = VulkanCommands::from(commands);
  use(QueueType::Graphics, vc);
  // Vulkan keeps the compute bind point apart from the graphics one, so this leaves a bound
  // graphics pipeline in place.
  parent()->vk().vkCmdBindPipeline(vc->commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, handle());
}

// The arguments are cast down without a check, so they have to be objects of this Vulkan back end
// and not null. The create structures point to each other and to local vectors, which therefore
// must all stay alive and unchanged until vkCreateGraphicsPipelines returns.
std::shared_ptr<GraphicsPipeline> VulkanRhi::createGraphicsPipeline(
    const std::shared_ptr<Program>& program, const std::shared_ptr<PipelineLayout>& layout,
    const std::shared_ptr<RenderPass>& renderPass, std::size_t subpass,
    const std::vector<Program::Specialization>& specializations,
    const DepthStencilState& depthStencil, const std::vector<BlendState>& blend,
    const VertexInputState& vertexInput, const RasterState& raster, bool dynamicVertexInput) {
  std::shared_ptr<VulkanRhi> self = shared_from_this();
  auto* vkProgram = static_cast<VulkanProgram*>(program.get());
  auto vkLayout = std::static_pointer_cast<VulkanPipelineLayout>(layout);
  auto* vkRenderPass = static_cast<VulkanRenderPass*>(renderPass.get());
  // This must come before the vertex input is copied, because the loops below trust the counts.
  if (!vertexInputFits(vertexInput)) {
    return nullptr;
  }

  // 1-3. Stages with their specialization data.
  const std::vector<StageSpecialization> specialized =
      specializeConstants(vkProgram->modules(), specializations);
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  bool tessellation = false;
  for (std::size_t i = 0; i < vkProgram->modules().size(); ++i) {
    const PipelineData<VkShaderModule>& module = vkProgram->modules()[i];
    VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stage.stage = module.stage;
    stage.module = module.data;
    // Graphics shaders have to name their entry point main; only compute pipelines let the caller
    // choose it.
    stage.pName = "main";
    // specializeConstants answers one element per module in the same order, so index i fits both
    // lists. The pointer leads into specialized, which has to outlive the create call.
    stage.pSpecializationInfo = specialized[i].present ? &specialized[i].info : nullptr;
    stages.push_back(stage);
    tessellation = tessellation || module.stage == VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT ||
                   module.stage == VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
  }

  // 4. Vertex input, filled even when it is dynamic.
  VkVertexInputBindingDescription bindings[VertexInputState::kMaxBindings];
  VkVertexInputAttributeDescription attributes[VertexInputState::kMaxAttributes];
  // Only the first bindingCount elements are written. The rest stay uninitialized, and Vulkan does
  // not read them because it gets the same count.
  for (std::uint32_t i = 0; i < vertexInput.bindingCount; ++i) {
    const auto& b = vertexInput.bindings[i];
    bindings[i] = {b.binding, b.stride, static_cast<VkVertexInputRate>(b.inputRate)};
  }
  for (std::uint32_t i = 0; i < vertexInput.attributeCount; ++i) {
    const auto& a = vertexInput.attributes[i];
    // A format that formatToInt has no number for goes in as VK_FORMAT_UNDEFINED.
    attributes[i] = {a.location, a.binding,
                     static_cast<VkFormat>(formatToInt(a.format).value_or(VK_FORMAT_UNDEFINED)),
                     a.offset};
  }
  VkPipelineVertexInputStateCreateInfo vertexState{
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // Vulkan ignores this structure when VK_DYNAMIC_STATE_VERTEX_INPUT_EXT is among the dynamic
  // states.
  vertexState.vertexBindingDescriptionCount = vertexInput.bindingCount;
  vertexState.pVertexBindingDescriptions = bindings;
  vertexState.vertexAttributeDescriptionCount = vertexInput.attributeCount;
  vertexState.pVertexAttributeDescriptions = attributes;

  // 5-6. Input assembly and tessellation.
  VkPipelineInputAssemblyStateCreateInfo assembly{
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  // Vulkan accepts only patch lists when tessellation stages are present, so the caller's topology
  // is overridden in that case.
  assembly.topology = tessellation ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST
                                   : static_cast<VkPrimitiveTopology>(vertexInput.topology);
  assembly.primitiveRestartEnable = vertexInput.primitiveRestart ? VK_TRUE : VK_FALSE;
  // The override has already happened above; this only tells the caller about it.
  if (tessellation && vertexInput.topology != PrimitiveTopology::PatchList) {
    printError(
        "Warning, using tessellation but vertex input state not PatchList. Forcing PatchList "
        "with %u control points\n",
        vertexInput.patchControlPoints);
  }
  VkPipelineTessellationStateCreateInfo tessellationState{
      VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
  // The caller's count is taken as it is. Vulkan wants it to be above 0 and within the device's
  // maxTessellationPatchSize.
  tessellationState.patchControlPoints = vertexInput.patchControlPoints;

  // 7-8. Viewport (dynamic) and rasterization.
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts are still needed although the rectangles are dynamic; the viewport and scissor
  // pointers stay null.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rasterization{
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = raster.cullMode;
  rasterization.frontFace = static_cast<VkFrontFace>(raster.frontFace);
  // Line width is not dynamic here, so it needs a valid value, and any width other than 1.0 would
  // require the wideLines feature.
  rasterization.lineWidth = 1.0f;

  // 9. Multisampling from the subpass.
  VkPipelineMultisampleStateCreateInfo multisample{
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  const auto& info = vkRenderPass->subpassInfo();
  if (subpass < info.size()) {
    // Each Vulkan sample bit has the value of its sample count, so 4 samples become
    // VK_SAMPLE_COUNT_4_BIT by a plain cast.
    multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(info[subpass].samples);
  } else {
    printError("Invalid subpass index %zu\n", subpass);
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  }

  // 10-11. Depth-stencil and blending.
  const VkPipelineDepthStencilStateCreateInfo depth =
      rhiDepthStencilStateToVkDepthStencilState(depthStencil);
  const std::uint32_t colorCount = vkRenderPass->numColorAttachments(subpass);
  if (blend.size() < colorCount) {
    // Reading past the caller's entries would use undefined blend states.
    printError("%u colour attachments but %zu blend states\n", colorCount, blend.size());
    return nullptr;
  }
  std::vector<VkPipelineColorBlendAttachmentState> blendStates;
  // Surplus blend states are ignored: with two colour attachments and three states, the first two
  // are used in order.
  for (std::uint32_t i = 0; i < colorCount; ++i) {
    blendStates.push_back(rhiBlendStateToVkBlendState(blend[i]));
  }
  VkPipelineColorBlendStateCreateInfo colorBlend{
      VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  colorBlend.attachmentCount = colorCount;
  // A subpass without colour attachments, such as a depth-only one, gives a count of 0 and no
  // array.
  colorBlend.pAttachments = blendStates.empty() ? nullptr : blendStates.data();

  // 12. Dynamic states.
  const std::vector<VkDynamicState> dynamicStates = pipelineDynamicStates(dynamicVertexInput);
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = static_cast<std::uint32_t>(dynamicStates.size());
  dynamic.pDynamicStates = dynamicStates.data();

  // 13-14.
  VkGraphicsPipelineCreateInfo createInfo{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  createInfo.stageCount = static_cast<std::uint32_t>(stages.size());
  createInfo.pStages = stages.data();
  createInfo.pVertexInputState = &vertexState;
  createInfo.pInputAssemblyState = &assembly;
  // Without tessellation stages the structure is left out, so patchControlPoints then has no
  // influence.
  createInfo.pTessellationState = tessellation ? &tessellationState : nullptr;
  createInfo.pViewportState = &viewport;
  createInfo.pRasterizationState = &rasterization;
  createInfo.pMultisampleState = &multisample;
  createInfo.pDepthStencilState = &depth;
  createInfo.pColorBlendState = &colorBlend;
  createInfo.pDynamicState = &dynamic;
  createInfo.layout = vkLayout->handle();
  createInfo.renderPass = vkRenderPass->handle();
  createInfo.subpass = static_cast<std::uint32_t>(subpass);
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult result =
      vk_.vkCreateGraphicsPipelines(logicalDevice_, pipelineCache_, 1, &createInfo, nullptr, &pipeline);
  // Vulkan error codes are negative and VK_SUCCESS is 0. The call to vulkanSucceeded below serves
  // only to report the error, so its answer is dropped.
  if (result < 0) {
    vulkanSucceeded(result,
                    "vkCreateGraphicsPipelines( vkLogical_, vkPipelineCache_, 1, &createInfo, "
                    "nullptr, &pipeline)");
    printError("Failed to create a Vulkan graphics pipeline.");
    return nullptr;
  }
  // The pipeline object keeps the layout alive but not the program, since Vulkan no longer needs
  // shader modules once the pipeline exists.
  return std::make_shared<VulkanGraphicsPipeline>(std::move(self), pipeline, std::move(vkLayout));
}

// Only the program's first module is used, under the entry point the caller names, and no
// specialization constants are passed. As above, the arguments must be Vulkan objects and not
// null.
std::shared_ptr<ComputePipeline> VulkanRhi::createComputePipeline(
    const std::shared_ptr<Program>& program, const std::shared_ptr<PipelineLayout>& layout,
    const std::string& entryPoint) {
  std::shared_ptr<VulkanRhi> self = shared_from_this();
  auto vkProgram = std::static_pointer_cast<VulkanProgram>(program);
  auto vkLayout = std::static_pointer_cast<VulkanPipelineLayout>(layout);
  // front() on an empty list would be undefined, so a program without modules is turned away
  // first.
  if (vkProgram->modules().empty()) {
    printError("Failed to create a Vulkan compute pipeline.");
    return nullptr;
  }
  VkComputePipelineCreateInfo createInfo{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  // The initializer above sets only the outer structure type and zeroes the rest, so the nested
  // stage needs its own type before its fields are filled.
  createInfo.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  createInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  createInfo.stage.module = vkProgram->modules().front().data;
  createInfo.stage.pName = entryPoint.c_str();
  createInfo.layout = vkLayout->handle();
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult result =
      vk_.vkCreateComputePipelines(logicalDevice_, pipelineCache_, 1, &createInfo, nullptr, &pipeline);
  if (result < 0) {
    vulkanSucceeded(result,
                    "vkCreateComputePipelines( vkLogical_, vkPipelineCache_, 1, &createInfo, "
                    "nullptr, &pipeline)");
    printError("Failed to create a Vulkan compute pipeline.");
    return nullptr;
  }
  // Here the program is kept as well as the layout, because program() has to be able to return it.
  return std::make_shared<VulkanComputePipeline>(std::move(self), pipeline, std::move(vkProgram),
                                                 std::move(vkLayout));
}

}  // namespace vexa::pentol::rhi::vulkan
