/*
 * Draws swapchain images through a shader pass on the application's Vulkan device and hands the
 * results to ImGui as textures. The pass object holds what previews share (samplers, vertices,
 * pipeline, descriptor pool), while each preview has a uniform block and one target per array
 * layer. A request runs from getImguiTexID to postProcess, which has createResources fill in what
 * is missing and then records one draw, either into the window frame's commands or into a buffer
 * of its own that it waits for. On destruction a preview passes its objects to a shared holder, so
 * that they can outlast frames still using them.
 */
#include "ui_subsystem/sim_xrswapchain_preview_window_vulkan.h"

#include <cstring>

#include "compositor/sim_multisample_resolve.h"
#include "compositor/sim_shareable_image.h"
#include "logs/sim_log.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_swapchain_data.h"
#include "utils/sim_imgui_utils.h"

namespace tessaly_embedded {
// The shaders as SPIR-V bytes, with their sizes in bytes; shaderModule copies them into words
// before use.
extern const unsigned char preview_shader_mv_normalize_vert_spv[];
extern const std::size_t preview_shader_mv_normalize_vert_spv_size;
extern const unsigned char preview_shader_mv_normalize_frag_spv[];
extern const std::size_t preview_shader_mv_normalize_frag_spv_size;
}  // namespace tessaly_embedded

namespace tessaly {

namespace {

// The render pass, the target images and their views must all use this one format, or the
// framebuffers would not match the pass. Being sRGB, it makes the GPU encode the shader's linear
// colours as they are written.
constexpr VkFormat kTargetFormat = VK_FORMAT_R8G8B8A8_SRGB;
constexpr std::uint32_t kMaxPreviewSets = 2000;

// Position x, y and texture u, v of a strip covering the whole target; (0, 0)
// of the texture lands at its top-left corner.
constexpr float kVertices[16] = {-1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                 -1.0f, -1.0f, 0.0f, 0.0f, 1.0f, -1.0f, 1.0f, 0.0f};

// SPIR-V is read as 32-bit words, and a byte array need not be aligned for that, hence the copy.
// The word count is rounded up, so 10 bytes would take 3 words, while the size handed on stays in
// bytes.
std::optional<VkShaderModule> shaderModule(VkDevice device, const unsigned char* code, std::size_t size) {
  std::vector<std::uint32_t> words((size + 3) / 4);
  std::memcpy(words.data(), code, size);
  return createShaderModule(device, words.data(), static_cast<long>(size));
}

}  // namespace

// ---- the pass -------------------------------------------------------------------

SwapchainPostProcessingPassVK::~SwapchainPostProcessingPassVK() {
  // The bundle supplies the device, so without one createResources stopped before it made
  // anything.
  if (!vkBundle_) {
    return;
  }
  VkDevice device = vkBundle_->device;
  vkDestroyBuffer(device, vertexBuffer_, nullptr);
  vkFreeMemory(device, vertexMemory_, nullptr);
  vkDestroyRenderPass(device, renderPass_, nullptr);
  vkDestroySampler(device, sampler_, nullptr);
  vkDestroySampler(device, nearestSampler_, nullptr);
  vkDestroyPipelineLayout(device, pipelineLayout_, nullptr);
  // Vulkan's destroy calls ignore null handles, which is what createResources leaves here when the
  // pipeline could not be built.
  vkDestroyPipeline(device, pipeline_, nullptr);
  // Destroying the pool also frees its sets. PreviewObjects holds the pass until its own sets have
  // gone back, so none is returned to a destroyed pool.
  vkDestroyDescriptorPool(device, descriptorPool_, nullptr);
  vkDestroyDescriptorSetLayout(device, descriptorSetLayout_, nullptr);
  vkBundle_.reset();
}

// Builds the shared objects in the order they depend on each other. A bundle of another graphics
// API fails the cast and leaves the pass without a device; a failed vertex buffer or descriptor
// pool ends the set-up early. The result is not returned: postProcess asks isReady before it uses
// the pass.
void SwapchainPostProcessingPassVK::createResources(const std::shared_ptr<IGfxBundle>& bundle) {
  vkBundle_ = std::dynamic_pointer_cast<VulkanBundle>(bundle);
  if (!vkBundle_) {
    SIM_LOG(Error, "Unexpected Failure: vkBundle");
    return;
  }
  VkDevice device = vkBundle_->device;

  const VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_LINEAR, -1000.0f, 1000.0f);
  vkCreateSampler(device, &samplerInfo, nullptr, &sampler_);
  // The fallback for formats the device cannot filter linearly; samplerFor chooses between the two
  // for each source.
  const VkSamplerCreateInfo nearestInfo = repeatingSamplerInfo(VK_FILTER_NEAREST, -1000.0f, 1000.0f);
  vkCreateSampler(device, &nearestInfo, nullptr, &nearestSampler_);

  VkResult res = createBuffer(*vkBundle_, sizeof(kVertices), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                              VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                              vertexBuffer_, vertexMemory_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create vertex buffer! res = %d", static_cast<int>(res));
    return;
  }
  void* mapped = nullptr;
  // The memory is host coherent, so the copy needs no flush, and it is unmapped at once because
  // the vertices do not change.
  vkMapMemory(device, vertexMemory_, 0, sizeof(kVertices), 0, &mapped);
  std::memcpy(mapped, kVertices, sizeof(kVertices));
  vkUnmapMemory(device, vertexMemory_);

  VkAttachmentDescription attachment{};
  attachment.format = kTargetFormat;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The pass leaves the target in the attachment layout, and the closing barrier in postProcess
  // starts from that layout. Change the two together.
  attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  const VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &colour;
  VkRenderPassCreateInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  passInfo.attachmentCount = 1;
  passInfo.pAttachments = &attachment;
  passInfo.subpassCount = 1;
  passInfo.pSubpasses = &subpass;
  vkCreateRenderPass(device, &passInfo, nullptr, &renderPass_);

  // Sets go back one by one when a preview is released, so hiding and
  // showing previews cannot use the pool up.
  const VkDescriptorPoolSize poolSizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1000},
                                            {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1000}};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Vulkan allows vkFreeDescriptorSets, which PreviewObjects calls, only on a pool created with
  // this flag.
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  // A set takes one descriptor of each type, so the 1000 of each are used up before this count is.
  poolInfo.maxSets = kMaxPreviewSets;
  poolInfo.poolSizeCount = 2;
  poolInfo.pPoolSizes = poolSizes;
  res = vkCreateDescriptorPool(device, &poolInfo, nullptr, &descriptorPool_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create descriptor pool! res = %d", static_cast<int>(res));
    descriptorPool_ = VK_NULL_HANDLE;
    return;
  }

  // Binding 0 is the PostParams block and binding 1 the source layer with its sampler. The writes
  // in createResources and postProcess use the same numbers, and so must the fragment shader.
  const VkDescriptorSetLayoutBinding bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layoutInfo.bindingCount = 2;
  layoutInfo.pBindings = bindings;
  res = vkCreateDescriptorSetLayout(device, &layoutInfo, nullptr, &descriptorSetLayout_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create descriptor set layout! res = %d", static_cast<int>(res));
    descriptorSetLayout_ = VK_NULL_HANDLE;
  }

  const auto vert = shaderModule(device, tessaly_embedded::preview_shader_mv_normalize_vert_spv,
                                 tessaly_embedded::preview_shader_mv_normalize_vert_spv_size);
  const auto frag = shaderModule(device, tessaly_embedded::preview_shader_mv_normalize_frag_spv,
                                 tessaly_embedded::preview_shader_mv_normalize_frag_spv_size);

  VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipelineLayoutInfo.setLayoutCount = 1;
  pipelineLayoutInfo.pSetLayouts = &descriptorSetLayout_;
  res = vkCreatePipelineLayout(device, &pipelineLayoutInfo, nullptr, &pipelineLayout_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create pipeline layout! ret = %d", static_cast<int>(res));
    pipelineLayout_ = VK_NULL_HANDLE;
  }

  // The pipeline needs both stages; when either module is missing, pipeline_ is not created.
  if (vert && frag) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, *vert,
                 "main", nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, *frag,
                 "main", nullptr};
    // One vertex is four floats, 16 bytes: position at offset 0, texture coordinates at offset 8.
    // The 16 floats of kVertices therefore make 4 vertices.
    const VkVertexInputBindingDescription binding{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attributes[] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                            {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}};
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = 2;
    vertexInput.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Four vertices make the two triangles of the strip, which is why postProcess draws exactly 4.
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are fixed here. The rectangles are dynamic state that postProcess sets
    // before its draw, so one pipeline serves swapchains of different sizes.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Nothing is culled, so the winding of the strip does not matter.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    // Blends premultiplied colour over the target. postProcess clears the target to zero first, so
    // the single draw leaves the shader's output as it is: source x 1 + 0 x (1 - alpha).
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blendState{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blendState.attachmentCount = 1;
    blendState.pAttachments = &blend;
    const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamicStates;
    VkGraphicsPipelineCreateInfo pipelineInfo{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pipelineInfo.stageCount = 2;
    pipelineInfo.pStages = stages;
    pipelineInfo.pVertexInputState = &vertexInput;
    pipelineInfo.pInputAssemblyState = &assembly;
    pipelineInfo.pViewportState = &viewport;
    pipelineInfo.pRasterizationState = &raster;
    pipelineInfo.pMultisampleState = &multisample;
    pipelineInfo.pColorBlendState = &blendState;
    pipelineInfo.pDynamicState = &dynamic;
    pipelineInfo.layout = pipelineLayout_;
    pipelineInfo.renderPass = renderPass_;
    pipelineInfo.subpass = 0;
    res = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline_);
    if (res != VK_SUCCESS) {
      SIM_LOG(Error, "failed to create graphics pipeline! ret = %d", static_cast<int>(res));
      pipeline_ = VK_NULL_HANDLE;
    }
  }
  // Modules are needed only while the pipeline is being created, so they go whether or not that
  // succeeded.
  if (vert) {
    vkDestroyShaderModule(device, *vert, nullptr);
  }
  if (frag) {
    vkDestroyShaderModule(device, *frag, nullptr);
  }
}

// Vulkan forbids linear filtering for a format without this feature, which depth formats, for
// instance, often lack. The features for optimal tiling are the ones tested.
VkSampler SwapchainPostProcessingPassVK::samplerFor(VkFormat format) const {
  VkFormatProperties properties{};
  vkGetPhysicalDeviceFormatProperties(vkBundle_->physicalDevice, format, &properties);
  const bool linear = (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
  return linear ? sampler_ : nearestSampler_;
}

// ---- the preview ----------------------------------------------------------------

XrSwapchainPreviewWindowVK::XrSwapchainPreviewWindowVK(const XrApiLayerDebugWindowBase* layer,
                                                       const std::shared_ptr<XrSwapchainData>& swapchain,
                                                       std::shared_ptr<SwapchainPostProcessingPassVK> pass)
    : XrSwapchainPreviewWindow(layer, swapchain), pass_(std::move(pass)) {}

namespace {

// What a preview made on the application's device, destroyed when the last
// holder lets go: by the preview itself, or (when its targets are textures of
// the window) with the last of those textures, once no window frame that
// recorded a pass into them or reads them is in use.
struct PreviewObjects {
  // Declared first and so destroyed last: the layers and the resolver still have the pass and its
  // device when they go. It also keeps the descriptor pool alive for the sets returned below.
  std::shared_ptr<SwapchainPostProcessingPassVK> pass;
  VkBuffer uniformBuffer = VK_NULL_HANDLE;
  VkDeviceMemory uniformMemory = VK_NULL_HANDLE;
  bool mapped = false;
  struct Layer {
    std::shared_ptr<ShareableImage> shared;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
  };
  std::vector<Layer> layers;
  std::unique_ptr<MultisampleResolver> resolver;

  ~PreviewObjects() {
    VkDevice device = pass->vkBundle_->device;
    // Unmapping memory that was not mapped is an error, and the mapping may be missing when the
    // buffer could not be created.
    if (mapped) {
      vkUnmapMemory(device, uniformMemory);
    }
    vkDestroyBuffer(device, uniformBuffer, nullptr);
    vkFreeMemory(device, uniformMemory, nullptr);
    for (Layer& layer : layers) {
      if (layer.set != VK_NULL_HANDLE && pass->descriptorPool_ != VK_NULL_HANDLE) {
        vkFreeDescriptorSets(device, pass->descriptorPool_, 1, &layer.set);
      }
      vkDestroyFramebuffer(device, layer.framebuffer, nullptr);
      // With a shared image, the image and view are borrowed from it and go with its last holder;
      // destroying them here as well would free them twice.
      if (!layer.shared) {
        vkDestroyImageView(device, layer.view, nullptr);
        vkDestroyImage(device, layer.image, nullptr);
        vkFreeMemory(device, layer.memory, nullptr);
      }
    }
    resolver.reset();
  }
};

}  // namespace

// Gathers the preview's Vulkan objects in one PreviewObjects. Without ImGui textures the local
// pointer is the only holder, so everything is destroyed on return. With them, each removeTexture_
// call is given a share, and the objects go when the last share does.
XrSwapchainPreviewWindowVK::~XrSwapchainPreviewWindowVK() {
  if (!pass_ || !pass_->vkBundle_) {
    return;
  }
  auto objects = std::make_shared<PreviewObjects>();
  objects->pass = pass_;
  objects->uniformBuffer = uniformBuffer_;
  objects->uniformMemory = uniformMemory_;
  objects->mapped = uniformMapped_ != nullptr;
  objects->resolver = std::move(resolver_);
  std::vector<VkDescriptorSet> textures;
  for (auto& [layer, target] : targets_) {
    // The values follow the field order of PreviewObjects::Layer, so a field added or moved there
    // has to be matched here.
    objects->layers.push_back({target.shared_, target.targetImage_, target.targetMemory_, target.targetView_,
                               target.framebuffer_, target.descriptorSet_});
    if (target.imguiTexture_ != VK_NULL_HANDLE) {
      textures.push_back(target.imguiTexture_);
    }
  }
  // Each texture holds everything: they all go after the last of them.
  if (pass_->removeTexture_) {
    for (VkDescriptorSet texture : textures) {
      pass_->removeTexture_(texture, objects);
    }
  }
}

// Looks a target up without adding one, unlike the index operator; null until createResources has
// run for that layer.
const XrSwapchainPreviewWindowVK::Target* XrSwapchainPreviewWindowVK::target(std::uint32_t arrayIndex) const {
  auto it = targets_.find(arrayIndex);
  return it != targets_.end() ? &it->second : nullptr;
}

// The edits change postParams_ only. postProcess copies it into the uniform block when it next
// records a pass, so a target that is still in use shows the earlier values a little longer. The
// checkbox needs a bool while the shader block holds a 32-bit integer, hence the copy into doAbs.
void XrSwapchainPreviewWindowVK::populatePostprocessingMenu() {
  ImGui::PushItemWidth(0.65f * ImGui::GetWindowWidth());
  ImGui::SliderFloat("Brightness", &postParams_.scale, 1.0f, 10.0f, "%.3f");
  ImGui::SameLine(0.0f, -1.0f);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 4.0f * ImGui::GetFontSize());
  ImGui::Checkbox("Abs", &absChecked_);
  postParams_.doAbs = absChecked_ ? 1u : 0u;
}

// Creates whatever one array layer still lacks, so it can run on each request and, after a
// failure, take up again at the step that failed. The order follows the dependencies: the image
// before its view, the view before the framebuffer. Nothing is returned; postProcess looks at the
// framebuffer, the descriptor set and the mapping instead.
void XrSwapchainPreviewWindowVK::createResources(const std::shared_ptr<VulkanBundle>& bundle,
                                                 std::uint32_t arrayIndex) {
  auto swapchain = swapchain_.lock();
  if (!swapchain) {
    return;
  }
  VkDevice device = bundle->device;
  if (uniformBuffer_ == VK_NULL_HANDLE) {
    if (createBuffer(*bundle, sizeof(PostParams), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, uniformBuffer_,
                     uniformMemory_) == VK_SUCCESS) {
      // Stays mapped until the preview's objects are destroyed, so postProcess can write new
      // parameters through the pointer. Coherent memory makes them visible without a flush.
      vkMapMemory(device, uniformMemory_, 0, sizeof(PostParams), 0, &uniformMapped_);
    } else {
      // Null handles make the next request try again.
      uniformBuffer_ = VK_NULL_HANDLE;
      uniformMemory_ = VK_NULL_HANDLE;
    }
  }
  Target& target = targets_[arrayIndex];
  constexpr VkImageUsageFlags kTargetUsage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // Shown by the window's own device: the target's memory is shared with it.
  if (target.targetImage_ == VK_NULL_HANDLE && pass_->addTexture_) {
    target.shared_ = ShareableImage::create(bundle, swapchain->width(), swapchain->height(), kTargetFormat, kTargetUsage);
    if (target.shared_) {
      target.targetImage_ = target.shared_->image();
      target.targetView_ = target.shared_->view();
    }
  }
  // Reached when the pass has no addTexture_ or the shared image could not be made. Such a private
  // target can be drawn into, but it is given no ImGui texture below.
  if (target.targetImage_ == VK_NULL_HANDLE) {
    if (createImage(*bundle, swapchain->width(), swapchain->height(), kTargetFormat, kTargetUsage,
                    target.targetImage_, target.targetMemory_) != VK_SUCCESS) {
      target.targetImage_ = VK_NULL_HANDLE;
      target.targetMemory_ = VK_NULL_HANDLE;
      return;
    }
  }
  if (target.targetView_ == VK_NULL_HANDLE) {
    const VkResult res = createImageView(*bundle, target.targetImage_, kTargetFormat, target.targetView_);
    if (res != VK_SUCCESS) {
      SIM_LOG(Error, "vkCreateImageView failed, %d", static_cast<int>(res));
      target.targetView_ = VK_NULL_HANDLE;
      return;
    }
  }
  if (target.imguiTexture_ == VK_NULL_HANDLE && pass_->addTexture_ && target.shared_) {
    target.imguiTexture_ = pass_->addTexture_(*target.shared_, nullptr);
  }
  if (target.descriptorSet_ == VK_NULL_HANDLE) {
    VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocateInfo.descriptorPool = pass_->descriptorPool_;
    allocateInfo.descriptorSetCount = 1;
    allocateInfo.pSetLayouts = &pass_->descriptorSetLayout_;
    const VkResult res = vkAllocateDescriptorSets(device, &allocateInfo, &target.descriptorSet_);
    if (res != VK_SUCCESS) {
      SIM_LOG(Error, "failed to allocate descriptor set! res = %d", static_cast<int>(res));
      target.descriptorSet_ = VK_NULL_HANDLE;
      return;
    }
    // Only the uniform block is bound here. The source view changes with the released image, so
    // postProcess writes binding 1 before each draw.
    const VkDescriptorBufferInfo bufferInfo{uniformBuffer_, 0, sizeof(PostParams)};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = target.descriptorSet_;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &bufferInfo;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
  }
  // One layer deep, because each array index of the swapchain has a target of its own. The size is
  // the swapchain's, which postProcess also uses for its render area.
  if (target.framebuffer_ == VK_NULL_HANDLE) {
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = pass_->renderPass_;
    info.attachmentCount = 1;
    info.pAttachments = &target.targetView_;
    info.width = swapchain->width();
    info.height = swapchain->height();
    info.layers = 1;
    if (vkCreateFramebuffer(device, &info, nullptr, &target.framebuffer_) != VK_SUCCESS) {
      target.framebuffer_ = VK_NULL_HANDLE;
    }
  }
}

// Draws one array layer of a swapchain image into that layer's target and tells whether the target
// has something to show. True can also mean that content recorded earlier was kept. The failure
// checks come before any command is recorded, so a false result leaves the window frame's commands
// as they were.
bool XrSwapchainPreviewWindowVK::postProcess(std::uint32_t imageIndex, std::uint32_t arrayIndex) {
  auto swapchain = swapchain_.lock();
  if (!swapchain || !pass_ || !pass_->vkBundle_ || !pass_->isReady()) {
    return false;
  }
  // Holding the graphics swapchain keeps its images alive for this pass.
  auto source = std::dynamic_pointer_cast<VulkanRhiSwapchain>(swapchain->compositorSwapchain());
  // Both indexes are used below to fetch the image and its view, so they are checked against the
  // actual counts first.
  if (!source || imageIndex >= source->imageCount() || arrayIndex >= swapchain->arraySize()) {
    return false;
  }
  const std::shared_ptr<VulkanBundle> bundle = pass_->vkBundle_;
  createResources(bundle, arrayIndex);
  const Target* layerTarget = target(arrayIndex);
  if (layerTarget == nullptr || layerTarget->framebuffer_ == VK_NULL_HANDLE ||
      layerTarget->descriptorSet_ == VK_NULL_HANDLE || uniformMapped_ == nullptr) {
    return false;
  }
  Target& out = targets_[arrayIndex];
  // Into the window frame being built, once per frame and layer. A target
  // that a window frame still reads, or whose last pass (with its set and
  // the uniform block) may still run on the device, keeps what it has.
  VkCommandBuffer frameCommands = pass_->frameCommands();
  if (frameCommands != VK_NULL_HANDLE &&
      (out.recordedFrame_ == pass_->frame() ||
       (out.imguiTexture_ != VK_NULL_HANDLE && pass_->textureInUse_ && pass_->textureInUse_(out.imguiTexture_)))) {
    // When a preview and a thumbnail ask for the same layer in one frame, the first request
    // records the pass and the second ends here with true. A target that was never written gives
    // false, so its undefined content is not shown.
    return out.written_;
  }
  // Comes after the in-use test because the GPU reads this memory when the commands run, not when
  // they are recorded. All layers of a preview share the one block.
  std::memcpy(uniformMapped_, &postParams_, sizeof(PostParams));
  VkImage sourceImage = source->image(imageIndex);
  VkImageView sourceView = source->imageView(imageIndex, arrayIndex);
  // The pass reads mip 0 of the one layer: that leaves the attachment layout
  // the application released it in, and goes back to it; for depth-stencil
  // formats with both aspects.
  VkImageLayout attachmentLayout = source->attachmentLayout();
  VkImageSubresourceRange sourceRange{source->barrierAspect(), 0, 1, arrayIndex, 1};
  // A multisampled layer is read through its single-sampled stand-in,
  // resolved from it ahead of the pass (below), in the layout the resolve
  // leaves it in.
  const bool multisampled = source->imageLayout().samples > 1;
  if (multisampled) {
    if (!resolver_) {
      resolver_ = std::make_unique<MultisampleResolver>(bundle);
    }
    const MultisampleResolver::Target* resolved = resolver_->target(*source, imageIndex, arrayIndex);
    if (resolved == nullptr) {
      return false;
    }
    sourceImage = resolved->image;
    sourceView = resolved->view;
    attachmentLayout = resolved->layout;
    sourceRange = {resolved->aspect, 0, 1, 0, 1};
  }
  const VkImageSubresourceRange targetRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

  const VkDescriptorBufferInfo bufferInfo{uniformBuffer_, 0, sizeof(PostParams)};
  // The layout named here is the one the source has during the draw. The barrier recorded further
  // down brings it there.
  const VkDescriptorImageInfo imageInfo{pass_->samplerFor(static_cast<VkFormat>(source->getFormat())), sourceView,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet writes[2]{};
  writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, out.descriptorSet_, 0, 0, 1,
               VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bufferInfo, nullptr};
  writes[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, out.descriptorSet_, 1, 0, 1,
               VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &imageInfo, nullptr, nullptr};
  // Has to precede vkCmdBindDescriptorSets: changing an ordinary set after it was bound
  // invalidates the command buffer.
  vkUpdateDescriptorSets(bundle->device, 2, writes, 0, nullptr);

  // The widest access and stage masks, so that the barriers cover whatever use of the images came
  // before or follows.
  const std::uint32_t rw = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  const std::uint32_t all = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  // Outside a window frame the pass gets a one-time command buffer, and its work is not counted.
  VkCommandBuffer commands = frameCommands != VK_NULL_HANDLE ? frameCommands : beginSingleTimeCommands(*bundle);
  DebugWindowWork* work = frameCommands != VK_NULL_HANDLE ? pass_->work() : nullptr;
  // Widened before multiplying, since a product of two 32-bit sizes can overflow: 65536 x 65536
  // would wrap to 0.
  const std::uint64_t targetPixels = std::uint64_t{swapchain->width()} * swapchain->height();
  if (multisampled) {
    resolver_->record(commands, *source, imageIndex, arrayIndex);
    if (work != nullptr) {
      ++work->copies;
      work->copiedPixels += targetPixels;
    }
  }
  imageMemoryBarrier(commands, sourceImage, rw, rw, attachmentLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, all,
                     all, sourceRange);
  // The target's earlier content is cleared anyway: its first barrier (and
  // every later one) starts from UNDEFINED.
  imageMemoryBarrier(commands, out.targetImage_, rw, rw, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, all, all, targetRange);
  VkClearValue clear{};
  clear.color = {{0.0f, 0.0f, 0.0f, 0.0f}};
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = pass_->renderPass_;
  begin.framebuffer = out.framebuffer_;
  begin.renderArea = {{0, 0}, {swapchain->width(), swapchain->height()}};
  begin.clearValueCount = 1;
  begin.pClearValues = &clear;
  vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pass_->pipeline_);
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(swapchain->width()), static_cast<float>(swapchain->height()),
                            0.0f, 1.0f};
  vkCmdSetViewport(commands, 0, 1, &viewport);
  const VkRect2D scissor{{0, 0}, {swapchain->width(), swapchain->height()}};
  vkCmdSetScissor(commands, 0, 1, &scissor);
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(commands, 0, 1, &pass_->vertexBuffer_, &offset);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pass_->pipelineLayout_, 0, 1,
                          &out.descriptorSet_, 0, nullptr);
  vkCmdDraw(commands, 4, 1, 0, 0);
  vkCmdEndRenderPass(commands);
  if (work != nullptr) {
    ++work->renderPasses;
    work->passPixels += targetPixels;
    ++work->draws;
    work->drawnPixels += targetPixels;
  }
  imageMemoryBarrier(commands, sourceImage, rw, rw, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, attachmentLayout, all,
                     all, sourceRange);
  // Makes the target readable for ImGui's draw, which samples it in this layout.
  imageMemoryBarrier(commands, out.targetImage_, rw, rw, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, all, all, targetRange);
  if (frameCommands != VK_NULL_HANDLE) {
    // The window's frame samples the target once these commands have run.
    out.recordedFrame_ = pass_->frame();
    out.written_ = true;
    pass_->markRecorded();
    if (out.imguiTexture_ != VK_NULL_HANDLE && pass_->textureWritten_) {
      pass_->textureWritten_(out.imguiTexture_);
    }
    return true;
  }
  // recordedFrame_ stays as it was, because no window frame contains this pass.
  out.written_ = true;
  // Waited for here: the next request writes the same descriptor set and
  // uniform block.
  endSingleTimeCommandsFenced(*bundle, commands);
  return true;
}

// Asking for the id is what refreshes the preview, since the pass runs as part of the call. The id
// is the target's descriptor set, the form ImGui's Vulkan back end takes. Null means that the pass
// could not run or that the target has no ImGui texture, and the callers then draw an empty area
// of the same size.
ImTextureID XrSwapchainPreviewWindowVK::getImguiTexID(std::uint32_t imageIndex, std::uint32_t arrayIndex) {
  if (!postProcess(imageIndex, arrayIndex)) {
    return nullptr;
  }
  const Target* layerTarget = target(arrayIndex);
  return layerTarget != nullptr ? reinterpret_cast<ImTextureID>(layerTarget->imguiTexture_) : nullptr;
}

}  // namespace tessaly
