#include "compositor/sim_compositor_vulkan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <openxr/tessaly_openxr.h>

#include "compositor/sim_compositor_manager.h"
#include "input_device/sim_headset.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "passthrough/sim_passthrough_data.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_loader.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"

namespace tessaly_embedded {
extern const unsigned char compositor_shader_compositor_vert_spv[];
extern const std::size_t compositor_shader_compositor_vert_spv_size;
extern const unsigned char compositor_shader_compositor_frag_spv[];
extern const std::size_t compositor_shader_compositor_frag_spv_size;
extern const unsigned char compositor_shader_compositor_frag_depth_override_frag_spv[];
extern const std::size_t compositor_shader_compositor_frag_depth_override_frag_spv_size;
}  // namespace tessaly_embedded

namespace tessaly {

namespace {

// One vertex: position (3 floats), texture coordinate (2 floats); 20 bytes.
struct Vertex {
  float position[3];
  float texCoord[2];
};
static_assert(sizeof(Vertex) == 20);

// The uniform blocks as the shaders declare them (std140).
struct UniformBufferObject {
  glm::mat4 model;
  glm::mat4 view;
  glm::mat4 proj;
  glm::vec2 uv0;
  glm::vec2 uv1;
};
static_assert(sizeof(UniformBufferObject) == 208);

struct DepthOverrideInfo {
  float nearZ;
  float farZ;
  float minDepth;
  float maxDepth;
};
static_assert(sizeof(DepthOverrideInfo) == 16);

struct AlphaInfo {
  std::uint32_t blendTextureSrcAlpha;
  std::uint32_t unpremultipliedAlpha;
  std::uint32_t invertedAlpha;
};
static_assert(sizeof(AlphaInfo) == 12);

constexpr std::array<Vertex, 4> kQuadVertices = {{
    {{-1.0f, 1.0f, 0.0f}, {0.0f, 0.0f}},
    {{1.0f, 1.0f, 0.0f}, {1.0f, 0.0f}},
    {{-1.0f, -1.0f, 0.0f}, {0.0f, 1.0f}},
    {{1.0f, -1.0f, 0.0f}, {1.0f, 1.0f}},
}};

// A strip of radius 1 and height 1 around the Y axis, two vertices per degree
// from behind (i = 0) through +X (90), ahead on -Z (180) and -X (270).
std::vector<Vertex> cylinderVertices() {
  std::vector<Vertex> vertices;
  vertices.reserve(CompositorVulkan::kCylinderVertexCount);
  for (int i = 0; i <= 360; ++i) {
    const double a = static_cast<double>(i) * 0.017453292 - 1.5707963267948966;
    const float x = static_cast<float>(std::cos(a));
    const float z = static_cast<float>(-std::sin(a));
    const float u = 1.0f - static_cast<float>(i) / 360.0f;
    vertices.push_back({{x, -0.5f, z}, {u, 1.0f}});
    vertices.push_back({{x, 0.5f, z}, {u, 0.0f}});
  }
  return vertices;
}

// Composition layers are drawn whichever way they face: a cylinder is seen
// from inside and a mirrored projection view is flipped back, both of which
// would be back faces.
constexpr VkCullModeFlags kCullMode = VK_CULL_MODE_NONE;

constexpr XrCompositionLayerFlags kBlendTextureSourceAlpha = 0x2;
constexpr XrCompositionLayerFlags kUnpremultipliedAlpha = 0x4;
constexpr XrCompositionLayerFlags kInvertedAlpha = 0x8;

constexpr VkAccessFlags kMemoryReadWrite = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

std::vector<std::uint32_t> spirvWords(const unsigned char* bytes, std::size_t size) {
  std::vector<std::uint32_t> words((size + 3) / 4, 0);
  std::memcpy(words.data(), bytes, size);
  return words;
}

glm::mat4 rigidTransform(const XrPosef& pose) {
  const glm::quat orientation(pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
  const glm::mat4 translation =
      glm::translate(glm::mat4(1.0f), glm::vec3(pose.position.x, pose.position.y, pose.position.z));
  return translation * glm::mat4_cast(orientation);
}

bool verticalFlipOf(const void* next) {
  for (auto* structure = static_cast<const XrBaseInStructure*>(next); structure != nullptr;
       structure = structure->next) {
    if (structure->type == XR_TYPE_COMPOSITION_LAYER_IMAGE_LAYOUT_QV) {
      const auto* layout = reinterpret_cast<const XrCompositionLayerImageLayoutQV*>(structure);
      return (layout->flags & XR_COMPOSITION_LAYER_IMAGE_LAYOUT_VERTICAL_FLIP_BIT_QV) != 0;
    }
  }
  return false;
}

const XrCompositionLayerDepthInfoKHR* depthInfoOf(const void* next) {
  for (auto* structure = static_cast<const XrBaseInStructure*>(next); structure != nullptr;
       structure = structure->next) {
    if (structure->type == XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR) {
      return reinterpret_cast<const XrCompositionLayerDepthInfoKHR*>(structure);
    }
  }
  return nullptr;
}

std::shared_ptr<VulkanRhiSwapchain> vulkanSwapchainOf(const std::shared_ptr<XrSwapchainData>& data) {
  auto swapchain = data ? std::dynamic_pointer_cast<VulkanRhiSwapchain>(data->compositorSwapchain()) : nullptr;
  if (!swapchain) {
    SIM_LOG(Error, "Unexpected Failure: swPtr");
  }
  return swapchain;
}

VkImageAspectFlags depthAspectOf(std::int64_t format) {
  return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT
             ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
             : VK_IMAGE_ASPECT_DEPTH_BIT;
}

}  // namespace

CompositorVulkan::CompositorVulkan(std::shared_ptr<VulkanBundle> bundle) : bundle(std::move(bundle)) {}

CompositorVulkan::~CompositorVulkan() {
  transformBuffer.destroy();
  depthOverrideBuffer.destroy();
  alphaInfoBuffer.destroy();
}

void CompositorVulkan::createResources() {
  createRenderPass();
  createDescriptorSetLayouts();
  createGraphicsPipelines();
  VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  samplerInfo.magFilter = VK_FILTER_LINEAR;
  samplerInfo.minFilter = VK_FILTER_LINEAR;
  samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  samplerInfo.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  samplerInfo.addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  samplerInfo.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  samplerInfo.anisotropyEnable = VK_FALSE;
  samplerInfo.maxAnisotropy = 1.0f;
  samplerInfo.compareEnable = VK_FALSE;
  samplerInfo.compareOp = VK_COMPARE_OP_ALWAYS;
  samplerInfo.minLod = 0.0f;
  samplerInfo.maxLod = 0.0f;
  samplerInfo.mipLodBias = 0.0f;
  samplerInfo.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
  samplerInfo.unnormalizedCoordinates = VK_FALSE;
  if (const VkResult res = vkCreateSampler(bundle->device, &samplerInfo, nullptr, &sampler); res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create texture sampler! res = %d", static_cast<int>(res));
  }
  // Depth images are read texel by texel: depth formats need not support
  // linear filtering (the software device's do not), and depths are not blended.
  samplerInfo.magFilter = VK_FILTER_NEAREST;
  samplerInfo.minFilter = VK_FILTER_NEAREST;
  samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  if (const VkResult res = vkCreateSampler(bundle->device, &samplerInfo, nullptr, &depthSampler); res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create texture sampler! res = %d", static_cast<int>(res));
  }
  createVertexBuffers();
  createUniformBuffers();
  createDescriptorPool();
  createUboDescriptorSet();
}

void CompositorVulkan::createRenderPass() {
  std::array<VkAttachmentDescription, 2> attachments{};
  attachments[0].format = static_cast<VkFormat>(getDefaultColorSwapchainTextureFormat());
  attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
  attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachments[0].initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  attachments[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  attachments[1].format = static_cast<VkFormat>(getDefaultDepthSwapchainTextureFormat());
  attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
  attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachments[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachments[1].initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;

  VkAttachmentReference colorRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &colorRef;
  subpass.pDepthStencilAttachment = &depthRef;

  VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  info.attachmentCount = static_cast<std::uint32_t>(attachments.size());
  info.pAttachments = attachments.data();
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  if (const VkResult ret = vkCreateRenderPass(bundle->device, &info, nullptr, &renderPass); ret != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create render pass! ret = %d", static_cast<int>(ret));
  }
}

void CompositorVulkan::createDescriptorSetLayouts() {
  std::array<VkDescriptorSetLayoutBinding, 3> uboBindings{};
  for (std::uint32_t i = 0; i < 3; ++i) {
    uboBindings[i].binding = i;
    uboBindings[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    uboBindings[i].descriptorCount = 1;
    uboBindings[i].stageFlags = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  VkDescriptorSetLayoutCreateInfo uboInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  uboInfo.bindingCount = static_cast<std::uint32_t>(uboBindings.size());
  uboInfo.pBindings = uboBindings.data();
  if (const VkResult res = vkCreateDescriptorSetLayout(bundle->device, &uboInfo, nullptr, &uboSetLayout);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create descriptor set layout! res = %d", static_cast<int>(res));
  }

  std::array<VkDescriptorSetLayoutBinding, 2> textureBindings{};
  for (std::uint32_t i = 0; i < 2; ++i) {
    textureBindings[i].binding = i + 1;
    textureBindings[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    textureBindings[i].descriptorCount = 1;
    textureBindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  VkDescriptorSetLayoutCreateInfo textureInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  textureInfo.bindingCount = static_cast<std::uint32_t>(textureBindings.size());
  textureInfo.pBindings = textureBindings.data();
  if (const VkResult res = vkCreateDescriptorSetLayout(bundle->device, &textureInfo, nullptr, &textureSetLayout);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create descriptor set layout! res = %d", static_cast<int>(res));
  }
}

void CompositorVulkan::createGraphicsPipelines() {
  using namespace tessaly_embedded;
  const auto vertCode = spirvWords(compositor_shader_compositor_vert_spv, compositor_shader_compositor_vert_spv_size);
  const auto fragCode = spirvWords(compositor_shader_compositor_frag_spv, compositor_shader_compositor_frag_spv_size);
  const auto depthCode = spirvWords(compositor_shader_compositor_frag_depth_override_frag_spv,
                                    compositor_shader_compositor_frag_depth_override_frag_spv_size);
  const VkShaderModule vert = createShaderModule(bundle->device, vertCode.data(),
                                                 static_cast<long>(compositor_shader_compositor_vert_spv_size))
                                  .value_or(VK_NULL_HANDLE);
  const VkShaderModule frag = createShaderModule(bundle->device, fragCode.data(),
                                                 static_cast<long>(compositor_shader_compositor_frag_spv_size))
                                  .value_or(VK_NULL_HANDLE);
  const VkShaderModule fragDepth =
      createShaderModule(bundle->device, depthCode.data(),
                         static_cast<long>(compositor_shader_compositor_frag_depth_override_frag_spv_size))
          .value_or(VK_NULL_HANDLE);

  const std::array<VkDescriptorSetLayout, 2> setLayouts = {uboSetLayout, textureSetLayout};
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = static_cast<std::uint32_t>(setLayouts.size());
  layoutInfo.pSetLayouts = setLayouts.data();
  if (const VkResult ret = vkCreatePipelineLayout(bundle->device, &layoutInfo, nullptr, &pipelineLayout);
      ret != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create pipeline layout! ret = %d", static_cast<int>(ret));
  }

  const VkVertexInputBindingDescription binding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  const std::array<VkVertexInputAttributeDescription, 2> attributes = {{
      {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, 12},
  }};
  VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vertexInput.vertexBindingDescriptionCount = 1;
  vertexInput.pVertexBindingDescriptions = &binding;
  vertexInput.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
  vertexInput.pVertexAttributeDescriptions = attributes.data();
  VkPipelineInputAssemblyStateCreateInfo inputAssembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  inputAssembly.primitiveRestartEnable = VK_FALSE;
  VkPipelineViewportStateCreateInfo viewportState{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewportState.viewportCount = 1;
  viewportState.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rasterization{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = kCullMode;
  rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
  rasterization.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  multisample.sampleShadingEnable = VK_FALSE;
  multisample.minSampleShading = 1.0f;
  const std::array<VkDynamicState, 2> dynamicStates = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamicState{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamicState.dynamicStateCount = static_cast<std::uint32_t>(dynamicStates.size());
  dynamicState.pDynamicStates = dynamicStates.data();

  // Per slot: fragment module, depth test and write, compare, blending.
  struct Slot {
    VkShaderModule fragment;
    bool depthTest;
    VkCompareOp compare;
    bool blend;
  };
  const std::array<Slot, 8> slots = {{
      {frag, false, VK_COMPARE_OP_GREATER, false},
      {frag, false, VK_COMPARE_OP_GREATER, true},
      {frag, true, VK_COMPARE_OP_LESS, false},
      {frag, true, VK_COMPARE_OP_LESS, true},
      {frag, true, VK_COMPARE_OP_GREATER, false},
      {frag, true, VK_COMPARE_OP_GREATER, true},
      {fragDepth, true, VK_COMPARE_OP_ALWAYS, false},
      {fragDepth, true, VK_COMPARE_OP_ALWAYS, true},
  }};

  pipelines.assign(kPipelineSlots, VK_NULL_HANDLE);
  // Two pipelines per call, four calls.
  for (std::size_t first = 0; first < slots.size(); first += 2) {
    std::array<std::array<VkPipelineShaderStageCreateInfo, 2>, 2> stages{};
    std::array<VkPipelineDepthStencilStateCreateInfo, 2> depthStencil{};
    std::array<VkPipelineColorBlendAttachmentState, 2> blendAttachment{};
    std::array<VkPipelineColorBlendStateCreateInfo, 2> blendState{};
    std::array<VkGraphicsPipelineCreateInfo, 2> infos{};
    for (std::size_t k = 0; k < 2; ++k) {
      const Slot& slot = slots[first + k];
      stages[k][0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
      stages[k][0].stage = VK_SHADER_STAGE_VERTEX_BIT;
      stages[k][0].module = vert;
      stages[k][0].pName = "main";
      stages[k][1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
      stages[k][1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
      stages[k][1].module = slot.fragment;
      stages[k][1].pName = "main";

      depthStencil[k] = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
      depthStencil[k].depthTestEnable = slot.depthTest ? VK_TRUE : VK_FALSE;
      depthStencil[k].depthWriteEnable = slot.depthTest ? VK_TRUE : VK_FALSE;
      depthStencil[k].depthCompareOp = slot.compare;
      depthStencil[k].depthBoundsTestEnable = VK_FALSE;
      depthStencil[k].stencilTestEnable = VK_FALSE;

      // Alpha is never written: the eye images stay opaque.
      blendAttachment[k].colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
      blendAttachment[k].blendEnable = slot.blend ? VK_TRUE : VK_FALSE;
      blendAttachment[k].srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
      blendAttachment[k].dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
      blendAttachment[k].colorBlendOp = VK_BLEND_OP_ADD;
      blendAttachment[k].srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
      blendAttachment[k].dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
      blendAttachment[k].alphaBlendOp = VK_BLEND_OP_ADD;
      blendState[k] = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
      blendState[k].logicOpEnable = VK_FALSE;
      blendState[k].logicOp = VK_LOGIC_OP_COPY;
      blendState[k].attachmentCount = 1;
      blendState[k].pAttachments = &blendAttachment[k];

      infos[k] = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
      infos[k].stageCount = 2;
      infos[k].pStages = stages[k].data();
      infos[k].pVertexInputState = &vertexInput;
      infos[k].pInputAssemblyState = &inputAssembly;
      infos[k].pViewportState = &viewportState;
      infos[k].pRasterizationState = &rasterization;
      infos[k].pMultisampleState = &multisample;
      infos[k].pDepthStencilState = &depthStencil[k];
      infos[k].pColorBlendState = &blendState[k];
      infos[k].pDynamicState = &dynamicState;
      infos[k].layout = pipelineLayout;
      infos[k].renderPass = renderPass;
      infos[k].subpass = 0;
    }
    const VkResult ret =
        vkCreateGraphicsPipelines(bundle->device, VK_NULL_HANDLE, 2, infos.data(), nullptr, &pipelines[first]);
    if (ret != VK_SUCCESS) {
      SIM_LOG(Error, "failed to create graphics pipeline! ret = %d", static_cast<int>(ret));
    }
  }
  vkDestroyShaderModule(bundle->device, vert, nullptr);
  vkDestroyShaderModule(bundle->device, frag, nullptr);
  vkDestroyShaderModule(bundle->device, fragDepth, nullptr);
}

void CompositorVulkan::createVertexBuffers() {
  auto fill = [this](VkDeviceMemory memory, const void* data, std::size_t size) {
    void* mapped = nullptr;
    if (vkMapMemory(bundle->device, memory, 0, size, 0, &mapped) == VK_SUCCESS) {
      std::memcpy(mapped, data, size);
      vkUnmapMemory(bundle->device, memory);
    }
  };
  constexpr VkMemoryPropertyFlags kHostMemory =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  if (const VkResult res = createBuffer(*bundle, sizeof(kQuadVertices), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kHostMemory,
                                        quadVertexBuffer, quadVertexMemory);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create vertex buffer! res = %d", static_cast<int>(res));
  } else {
    fill(quadVertexMemory, kQuadVertices.data(), sizeof(kQuadVertices));
  }
  const std::vector<Vertex> cylinder = cylinderVertices();
  const std::size_t cylinderBytes = cylinder.size() * sizeof(Vertex);
  if (const VkResult res = createBuffer(*bundle, cylinderBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kHostMemory,
                                        cylinderVertexBuffer, cylinderVertexMemory);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create cylinder vertex buffer! res = %d", static_cast<int>(res));
  } else {
    fill(cylinderVertexMemory, cylinder.data(), cylinderBytes);
  }
}

void CompositorVulkan::createUniformBuffers() {
  constexpr VkMemoryPropertyFlags kHostMemory =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  StagingBuffer* buffers[] = {&transformBuffer, &depthOverrideBuffer, &alphaInfoBuffer};
  const VkDeviceSize sizes[] = {sizeof(UniformBufferObject), sizeof(DepthOverrideInfo), sizeof(AlphaInfo)};
  for (std::size_t i = 0; i < 3; ++i) {
    if (buffers[i]->buffer() != VK_NULL_HANDLE) {
      continue;  // kept from an earlier createResources
    }
    if (buffers[i]->create(bundle, sizes[i], VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kHostMemory) != VK_SUCCESS) {
      SIM_LOG(Error, "Met Expectation: res != VK_SUCCESS");
      return;
    }
  }
}

void CompositorVulkan::createDescriptorPool() {
  const std::array<VkDescriptorPoolSize, 2> sizes = {{
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 10},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1000},
  }};
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = 1001;
  info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  info.pPoolSizes = sizes.data();
  if (const VkResult res = vkCreateDescriptorPool(bundle->device, &info, nullptr, &descriptorPool);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create descriptor pool! res = %d", static_cast<int>(res));
  }
}

void CompositorVulkan::createUboDescriptorSet() {
  VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocInfo.descriptorPool = descriptorPool;
  allocInfo.descriptorSetCount = 1;
  allocInfo.pSetLayouts = &uboSetLayout;
  if (const VkResult res = vkAllocateDescriptorSets(bundle->device, &allocInfo, &uboDescriptorSet);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to allocate descriptor set! res = %d", static_cast<int>(res));
    uboDescriptorSet = VK_NULL_HANDLE;
    return;
  }
  const std::array<VkDescriptorBufferInfo, 3> bufferInfos = {{
      {transformBuffer.buffer(), 0, transformBuffer.size()},
      {depthOverrideBuffer.buffer(), 0, depthOverrideBuffer.size()},
      {alphaInfoBuffer.buffer(), 0, alphaInfoBuffer.size()},
  }};
  std::array<VkWriteDescriptorSet, 3> writes{};
  for (std::uint32_t i = 0; i < 3; ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = uboDescriptorSet;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    writes[i].pBufferInfo = &bufferInfos[i];
  }
  vkUpdateDescriptorSets(bundle->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

void CompositorVulkan::destroyResources() {
  const VkDevice device = bundle->device;
  for (auto& eyeTextures : refCompTextures) {
    for (const RefCompTexture& texture : eyeTextures) {
      vkDestroyFramebuffer(device, texture.framebuffer, nullptr);
    }
    eyeTextures.clear();
  }
  imageDescriptorSets.clear();
  cachedWithoutDepth_.clear();
  vkDestroyDescriptorPool(device, descriptorPool, nullptr);
  descriptorPool = VK_NULL_HANDLE;
  uboDescriptorSet = VK_NULL_HANDLE;
  vkDestroyBuffer(device, quadVertexBuffer, nullptr);
  vkFreeMemory(device, quadVertexMemory, nullptr);
  vkDestroyBuffer(device, cylinderVertexBuffer, nullptr);
  vkFreeMemory(device, cylinderVertexMemory, nullptr);
  quadVertexBuffer = cylinderVertexBuffer = VK_NULL_HANDLE;
  quadVertexMemory = cylinderVertexMemory = VK_NULL_HANDLE;
  vkDestroySampler(device, sampler, nullptr);
  vkDestroySampler(device, depthSampler, nullptr);
  sampler = depthSampler = VK_NULL_HANDLE;
  for (VkPipeline& pipeline : pipelines) {
    vkDestroyPipeline(device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
  vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
  vkDestroyDescriptorSetLayout(device, uboSetLayout, nullptr);
  vkDestroyDescriptorSetLayout(device, textureSetLayout, nullptr);
  vkDestroyRenderPass(device, renderPass, nullptr);
  pipelineLayout = VK_NULL_HANDLE;
  uboSetLayout = textureSetLayout = VK_NULL_HANDLE;
  renderPass = VK_NULL_HANDLE;
}

XrResult CompositorVulkan::createCompositorGFXSwapchain(const std::shared_ptr<XrSwapchainData>& swapchain,
                                                        const XrSwapchainCreateInfo& createInfo) {
  auto session = swapchain ? swapchain->getSessionData() : nullptr;
  auto sessionBundle = session ? session->getCompositorBundle<VulkanBundle>() : nullptr;
  auto vkSwapchain =
      sessionBundle ? VulkanRhiSwapchain::create(sessionBundle, &createInfo, swapchain->imageCount()) : nullptr;
  if (vkSwapchain == nullptr) {
    SIM_LOG(Error, "Met Expectation: swapchain == nullptr");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  swapchain->setGfxSwapchains(vkSwapchain, nullptr);
  return XR_SUCCESS;
}

std::shared_ptr<VulkanRhiSwapchain> CompositorVulkan::refCompColorSwapchain(std::uint32_t eye) const {
  auto data = CompositorService::instance()->colorSwapchain(sessionData.lock(), static_cast<std::uint8_t>(eye));
  return data ? std::dynamic_pointer_cast<VulkanRhiSwapchain>(data->compositorSwapchain()) : nullptr;
}

std::shared_ptr<VulkanRhiSwapchain> CompositorVulkan::refCompDepthSwapchain(std::uint32_t eye) const {
  auto data = CompositorService::instance()->depthSwapchain(sessionData.lock(), static_cast<std::uint8_t>(eye));
  return data ? std::dynamic_pointer_cast<VulkanRhiSwapchain>(data->compositorSwapchain()) : nullptr;
}

void CompositorVulkan::updateRefCompLayerSizes(std::uint32_t eye) {
  auto data = CompositorService::instance()->colorSwapchain(sessionData.lock(), static_cast<std::uint8_t>(eye));
  if (data) {
    refCompLayerSizes[eye] = {static_cast<std::int32_t>(data->width()), static_cast<std::int32_t>(data->height())};
  }
}

void CompositorVulkan::updateRefCompTexture(bool sizeChanged) {
  bool ready = !sizeChanged;
  for (std::uint32_t eye = 0; eye < 2 && ready; ++eye) {
    const std::uint32_t index = refCompImageIndex[eye];
    ready = index != XrSwapchainData::kInvalidImageIndex && index < refCompTextures[eye].size() &&
            refCompTextures[eye][index].framebuffer != VK_NULL_HANDLE;
  }
  if (ready) {
    return;
  }
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    if (refCompImageIndex[eye] == XrSwapchainData::kInvalidImageIndex) {
      SIM_LOG(Error, "Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex");
    }
  }
  for (auto& eyeTextures : refCompTextures) {
    for (const RefCompTexture& texture : eyeTextures) {
      vkDestroyFramebuffer(bundle->device, texture.framebuffer, nullptr);
    }
    eyeTextures.clear();
  }
  createRefCompTextures();
}

void CompositorVulkan::createRefCompTextures() {
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    auto color = refCompColorSwapchain(eye);
    auto depth = refCompDepthSwapchain(eye);
    if (!color || !depth) {
      SIM_LOG(Error, "Unexpected Failure: swPtr");
      return;
    }
    refCompTextures[eye].resize(color->imageCount());
    for (std::uint32_t i = 0; i < color->imageCount(); ++i) {
      VkCommandBuffer commandBuffer = beginSingleTimeCommands(*bundle);
      imageMemoryBarrier(commandBuffer, color->image(i), VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
      endSingleTimeCommands(*bundle, commandBuffer);

      const std::array<VkImageView, 2> views = {color->imageView(i, 0), depth->imageView(i, 0)};
      VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
      info.renderPass = renderPass;
      info.attachmentCount = static_cast<std::uint32_t>(views.size());
      info.pAttachments = views.data();
      info.width = static_cast<std::uint32_t>(refCompLayerSizes[eye].width);
      info.height = static_cast<std::uint32_t>(refCompLayerSizes[eye].height);
      info.layers = 1;
      RefCompTexture& texture = refCompTextures[eye][i];
      if (const VkResult res = vkCreateFramebuffer(bundle->device, &info, nullptr, &texture.framebuffer);
          res != VK_SUCCESS) {
        SIM_LOG(Error, "failed to create framebuffer! res=%d", static_cast<int>(res));
        texture.framebuffer = VK_NULL_HANDLE;
        return;
      }
      texture.displayTexture = VK_NULL_HANDLE;
      if (descriptorSetCreator) {
        if (auto display = descriptorSetCreator(bundle, color->imageView(i, 0))) {
          texture.displayTexture = *display;
        } else {
          SIM_LOG(Error, "failed to create ImGui descriptor set!");
        }
      }
    }
  }
}

void CompositorVulkan::clearRefCompTexture() {
  VkCommandBuffer commandBuffer = beginSingleTimeCommands(*bundle);
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const std::uint32_t index = refCompImageIndex[eye];
    if (index == XrSwapchainData::kInvalidImageIndex) {
      SIM_LOG(Error, "Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex");
      break;
    }
    auto color = refCompColorSwapchain(eye);
    auto depth = refCompDepthSwapchain(eye);
    if (!color || !depth || index >= color->imageCount() || index >= depth->imageCount()) {
      break;
    }
    const VkImageSubresourceRange colorRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    imageMemoryBarrier(commandBuffer, color->image(index), kMemoryReadWrite, kMemoryReadWrite,
                       VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, colorRange);
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    vkCmdClearColorImage(commandBuffer, color->image(index), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                         &colorRange);
    imageMemoryBarrier(commandBuffer, color->image(index), kMemoryReadWrite, kMemoryReadWrite,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, colorRange);

    const VkImageSubresourceRange depthRange{depthAspectOf(getDefaultDepthSwapchainTextureFormat()), 0, 1, 0, 1};
    imageMemoryBarrier(commandBuffer, depth->image(index), kMemoryReadWrite, kMemoryReadWrite,
                       VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, depthRange);
    // Depth 0 is the far end of the compositor's reversed depth.
    const VkClearDepthStencilValue far{0.0f, 0};
    vkCmdClearDepthStencilImage(commandBuffer, depth->image(index), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &far, 1,
                                &depthRange);
    imageMemoryBarrier(commandBuffer, depth->image(index), kMemoryReadWrite, kMemoryReadWrite,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, depthRange);
  }
  endSingleTimeCommands(*bundle, commandBuffer);
}

CompositorVulkan::SubUV CompositorVulkan::getSubUV(const XrSwapchainSubImage& subImage, bool verticalFlip) {
  SubUV uv;
  auto data = ObjectRegistry::getInstance()->getPtr(subImage.swapchain);
  if (!data || data->width() == 0 || data->height() == 0) {
    return uv;
  }
  const float w = static_cast<float>(data->width());
  const float h = static_cast<float>(data->height());
  const XrRect2Di& rect = subImage.imageRect;
  const float u0 = static_cast<float>(rect.offset.x) / w;
  const float u1 = u0 + static_cast<float>(rect.extent.width) / w;
  const float top = static_cast<float>(rect.offset.y) / h;
  const float bottom = top + static_cast<float>(rect.extent.height) / h;
  uv.uv0 = {u0, verticalFlip ? bottom : top};
  uv.uv1 = {u1, verticalFlip ? top : bottom};
  return uv;
}

glm::mat4 CompositorVulkan::projectionFromFov(const XrFovf& fov) {
  const float tL = std::tan(fov.angleLeft);
  const float tR = std::tan(fov.angleRight);
  const float tU = std::tan(fov.angleUp);
  const float tD = std::tan(fov.angleDown);
  glm::mat4 m(0.0f);
  // glm indexes [column][row].
  m[0][0] = 2.0f / (tR - tL);
  m[2][0] = (tL + tR) / (tR - tL);
  m[1][1] = 2.0f / (tD - tU);
  m[2][1] = (tD + tU) / (tD - tU);
  m[3][2] = 0.05f;
  m[2][3] = -1.0f;
  return m;
}

std::pair<std::uint32_t, std::uint32_t> CompositorVulkan::cylinderVertexRange(float centralAngle) {
  constexpr double kTwoPi = 6.283185307179586;
  const double degrees = std::floor(static_cast<double>(centralAngle) * 360.0 / kTwoPi);
  std::int64_t count = 2 * static_cast<std::int64_t>(std::max(0.0, degrees)) + 2;
  count = std::min<std::int64_t>(count, kCylinderVertexCount);
  const auto first = static_cast<std::uint32_t>((kCylinderVertexCount - count) / 2);
  return {first, static_cast<std::uint32_t>(count)};
}

CompositorVulkan::MVP CompositorVulkan::getLayerMVP(XrSpace space, const XrPosef& pose, const glm::vec3& scale,
                                                    XrTime displayTime, std::uint32_t eye) {
  MVP mvp;
  auto session = sessionData.lock();
  if (!session) {
    return mvp;
  }
  XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
  locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  locateInfo.displayTime = displayTime;
  locateInfo.space = space;
  XrViewState viewState{XR_TYPE_VIEW_STATE};
  std::vector<XrSessionData::ViewDesc> views;
  const XrResult res = session->locateViews(&locateInfo, &viewState, views);
  if (XR_FAILED(res) || views.size() <= eye) {
    SIM_LOG(Error, "failed to locate views! res = %d", static_cast<int>(res));
    return mvp;
  }
  mvp.view = glm::inverse(rigidTransform(views[eye].pose));
  mvp.model = rigidTransform(pose) * glm::scale(glm::mat4(1.0f), scale);
  mvp.projection = projectionFromFov(views[eye].fov);
  mvp.valid = true;
  return mvp;
}

VkDescriptorSet CompositorVulkan::addImageDescriptorSet(VkImageView colorView, VkImageView depthView) {
  VkDescriptorSet set = VK_NULL_HANDLE;
  auto cached = imageDescriptorSets.find(colorView);
  const bool known = cached != imageDescriptorSets.end();
  if (known) {
    set = cached->second;
    if (depthView == VK_NULL_HANDLE && cachedWithoutDepth_.count(set) != 0) {
      return set;
    }
  } else {
    VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocInfo.descriptorPool = descriptorPool;
    allocInfo.descriptorSetCount = 1;
    allocInfo.pSetLayouts = &textureSetLayout;
    if (const VkResult res = vkAllocateDescriptorSets(bundle->device, &allocInfo, &set); res != VK_SUCCESS) {
      SIM_LOG(Error, "failed to allocate descriptor set! res = %d", static_cast<int>(res));
      return VK_NULL_HANDLE;
    }
  }
  // Binding 2 always names a live view: the depth image when there is one,
  // else the colour image itself (the colour-only shader never reads it, but
  // a set must not keep a view that may be destroyed before its next use).
  const VkDescriptorImageInfo colorInfo{sampler, colorView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo depthInfo{depthView != VK_NULL_HANDLE ? depthSampler : sampler,
                                        depthView != VK_NULL_HANDLE ? depthView : colorView,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  std::array<VkWriteDescriptorSet, 2> writes{};
  for (std::uint32_t i = 0; i < 2; ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = i + 1;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[i].pImageInfo = i == 0 ? &colorInfo : &depthInfo;
  }
  vkUpdateDescriptorSets(bundle->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
  if (depthView == VK_NULL_HANDLE) {
    cachedWithoutDepth_.insert(set);
  } else {
    cachedWithoutDepth_.erase(set);
  }
  if (!known) {
    imageDescriptorSets.emplace(colorView, set);
  }
  return set;
}

void CompositorVulkan::drawLayer(const XrSwapchainSubImage& colorSubImage, const XrSwapchainSubImage* depthSubImage,
                                 VkBuffer vertexBuffer, std::uint32_t vertexCount, std::uint32_t firstVertex,
                                 std::uint32_t eye, const MVP& mvp, const SubUV& subUV, glm::vec2 viewportMin,
                                 glm::vec2 viewportMax, XrCompositionLayerFlags layerFlags, bool passthrough) {
  // 1. The alpha flags of the layer.
  const AlphaInfo alphaInfo{(layerFlags & kBlendTextureSourceAlpha) != 0 ? 1u : 0u,
                            (layerFlags & kUnpremultipliedAlpha) != 0 ? 1u : 0u,
                            (layerFlags & kInvertedAlpha) != 0 ? 1u : 0u};
  alphaInfoBuffer.copyFrom(&alphaInfo, sizeof(alphaInfo));

  // 2. The eye image of this frame.
  const std::uint32_t index = refCompImageIndex[eye];
  if (index == XrSwapchainData::kInvalidImageIndex) {
    SIM_LOG(Error, "Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex");
    SIM_LOG(Error, "Failed Expectation: imageIndexOpt.has_value()");
    return;
  }
  if (index >= refCompTextures[eye].size() || refCompTextures[eye][index].framebuffer == VK_NULL_HANDLE) {
    SIM_LOG_ONCE(Error, "Met Expectation: framebuffer == VK_NULL_HANDLE");
    return;
  }

  // 3., 4. The sources: their last released images.
  auto colorData = ObjectRegistry::getInstance()->getPtr(colorSubImage.swapchain);
  auto colorSwapchain = vulkanSwapchainOf(colorData);
  if (!colorSwapchain || colorData->getLastReleasedImageIndex() < 0) {
    return;
  }
  const auto colorIndex = static_cast<std::uint32_t>(colorData->getLastReleasedImageIndex());
  const std::uint32_t colorLayer = colorSubImage.imageArrayIndex;
  std::shared_ptr<XrSwapchainData> depthData;
  std::shared_ptr<VulkanRhiSwapchain> depthSwapchain;
  std::uint32_t depthIndex = 0;
  const bool depthInUse =
      depthEnabled && depthSubImage != nullptr && depthSubImage->swapchain != XR_NULL_HANDLE;
  if (depthInUse) {
    depthData = ObjectRegistry::getInstance()->getPtr(depthSubImage->swapchain);
    depthSwapchain = vulkanSwapchainOf(depthData);
    if (!depthSwapchain || depthData->getLastReleasedImageIndex() < 0) {
      return;
    }
    depthIndex = static_cast<std::uint32_t>(depthData->getLastReleasedImageIndex());
  }
  const VkImageView colorView = colorSwapchain->imageView(colorIndex, colorLayer);
  const VkImageView depthView = depthInUse ? depthSwapchain->imageView(depthIndex, depthSubImage->imageArrayIndex)
                                           : VK_NULL_HANDLE;
  if (colorView == VK_NULL_HANDLE || (depthInUse && depthView == VK_NULL_HANDLE)) {
    return;
  }
  // 9. (ahead of recording) The set of the source images.
  const VkDescriptorSet imageSet = addImageDescriptorSet(colorView, depthView);
  if (imageSet == VK_NULL_HANDLE) {
    return;
  }

  VkCommandBuffer commandBuffer = beginSingleTimeCommands(*bundle);
  const VkImageSubresourceRange colorRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, colorLayer, 1};
  imageMemoryBarrier(commandBuffer, colorSwapchain->image(colorIndex), kMemoryReadWrite, kMemoryReadWrite,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, colorRange);
  VkImageSubresourceRange depthRange{};
  if (depthInUse) {
    depthRange = {depthAspectOf(depthData->format()), 0, 1, depthSubImage->imageArrayIndex, 1};
    imageMemoryBarrier(commandBuffer, depthSwapchain->image(depthIndex), kMemoryReadWrite, kMemoryReadWrite,
                       VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, depthRange);
  }

  // 5. The eye's render pass.
  const XrExtent2Di size = refCompLayerSizes[eye];
  VkRenderPassBeginInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  passInfo.renderPass = renderPass;
  passInfo.framebuffer = refCompTextures[eye][index].framebuffer;
  passInfo.renderArea = {{0, 0}, {static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)}};
  vkCmdBeginRenderPass(commandBuffer, &passInfo, VK_SUBPASS_CONTENTS_INLINE);

  // 6. The pipeline.
  int slot = 0;
  if (!passthrough) {
    slot = depthInUse ? 6 : (depthEnabled ? 4 : 0);
  }
  if ((layerFlags & kBlendTextureSourceAlpha) != 0) {
    slot += 1;
  }
  lastPipelineSlot_ = slot;
  vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines[static_cast<std::size_t>(slot)]);

  // 7. Viewport, and a scissor of the same rectangle kept inside the image.
  const float width = static_cast<float>(size.width);
  const float height = static_cast<float>(size.height);
  VkViewport viewport{};
  viewport.x = viewportMin.x * width;
  viewport.y = viewportMin.y * height;
  viewport.width = (viewportMax.x - viewportMin.x) * width;
  viewport.height = (viewportMax.y - viewportMin.y) * height;
  viewport.minDepth = 0.0f;
  viewport.maxDepth = 1.0f;
  vkCmdSetViewport(commandBuffer, 0, 1, &viewport);
  const auto clampTo = [](float value, float limit) { return std::clamp(value, 0.0f, limit); };
  const float x0 = clampTo(viewport.x, width);
  const float y0 = clampTo(viewport.y, height);
  const float x1 = clampTo(viewport.x + viewport.width, width);
  const float y1 = clampTo(viewport.y + viewport.height, height);
  VkRect2D scissor{};
  scissor.offset = {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)};
  scissor.extent = {static_cast<std::uint32_t>(std::max(0.0f, x1 - x0)),
                    static_cast<std::uint32_t>(std::max(0.0f, y1 - y0))};
  vkCmdSetScissor(commandBuffer, 0, 1, &scissor);

  // 8. Geometry and transforms.
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(commandBuffer, 0, 1, &vertexBuffer, &offset);
  const UniformBufferObject ubo{mvp.model, mvp.view, mvp.projection, subUV.uv0, subUV.uv1};
  transformBuffer.copyFrom(&ubo, sizeof(ubo));
  const std::array<VkDescriptorSet, 2> sets = {uboDescriptorSet, imageSet};
  vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0,
                          static_cast<std::uint32_t>(sets.size()), sets.data(), 0, nullptr);

  // 10. Draw.
  vkCmdDraw(commandBuffer, vertexCount, 1, firstVertex, 0);
  vkCmdEndRenderPass(commandBuffer);

  // 11. The sources go back to their attachment layouts.
  imageMemoryBarrier(commandBuffer, colorSwapchain->image(colorIndex), kMemoryReadWrite, kMemoryReadWrite,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, colorRange);
  if (depthInUse) {
    imageMemoryBarrier(commandBuffer, depthSwapchain->image(depthIndex), kMemoryReadWrite, kMemoryReadWrite,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, depthRange);
  }
  endSingleTimeCommands(*bundle, commandBuffer);
}

void CompositorVulkan::compositeProjectionLayer(const XrCompositionLayerProjection& layer, std::uint32_t eye) {
  if (layer.views == nullptr || eye >= layer.viewCount) {
    return;
  }
  const XrCompositionLayerProjectionView& view = layer.views[eye];

  // 1. Depth of this view, in depth mode.
  const XrSwapchainSubImage* depthSubImage = nullptr;
  if (depthEnabled) {
    if (const XrCompositionLayerDepthInfoKHR* depthInfo = depthInfoOf(view.next)) {
      depthSubImage = &depthInfo->subImage;
      const DepthOverrideInfo info{depthInfo->nearZ, depthInfo->farZ, depthInfo->minDepth, depthInfo->maxDepth};
      depthOverrideBuffer.copyFrom(&info, sizeof(info));
    }
  }

  // 2. The application's field of view and the simulated eye's.
  float aL = view.fov.angleLeft;
  float aR = view.fov.angleRight;
  float aU = view.fov.angleUp;
  float aD = view.fov.angleDown;
  auto session = sessionData.lock();
  auto instance = session ? session->instanceData() : nullptr;
  auto headset = instance ? instance->getHeadset() : nullptr;
  if (!headset) {
    return;
  }
  const XrFovf eyeFov = headset->currentState().fov[eye];

  // 3. A mirrored view is flipped back.
  float h = 1.0f;
  float v = -1.0f;
  if (aL > 0.0f && aR < 0.0f) {
    aL = -aL;
    aR = -aR;
    h = -1.0f;
  }
  if (aU < 0.0f && aD > 0.0f) {
    aU = -aU;
    aD = -aD;
    v = 1.0f;
  }

  // 4. The image is placed, not reprojected.
  MVP mvp;
  mvp.projection = glm::mat4(1.0f);
  mvp.projection[0][0] = h;
  mvp.projection[1][1] = v;
  mvp.valid = true;

  // 5. Where the application's view lies inside the simulated eye's, by tangents.
  const float teL = std::tan(eyeFov.angleLeft);
  const float teR = std::tan(eyeFov.angleRight);
  const float teU = std::tan(eyeFov.angleUp);
  const float teD = std::tan(eyeFov.angleDown);
  const float S = -teL / (teR - teL);
  const float U = teU / (teU - teD);
  const glm::vec2 minimum{S * (1.0f - std::tan(aL) / teL), U * (1.0f - std::tan(aU) / teU)};
  const glm::vec2 maximum{S + (1.0f - S) * std::tan(aR) / teR, U + (1.0f - U) * std::tan(aD) / teD};

  // 6., 7.
  const SubUV subUV = getSubUV(view.subImage, verticalFlipOf(layer.next));
  drawLayer(view.subImage, depthSubImage, quadVertexBuffer, 4, 0, eye, mvp, subUV, minimum, maximum,
            layer.layerFlags, false);
}

void CompositorVulkan::compositeQuadLayer(const XrCompositionLayerQuad& layer, XrTime displayTime,
                                          std::uint32_t eye) {
  if (!isLayerViewVisible(layer.eyeVisibility, eye)) {
    return;
  }
  const glm::vec3 scale{layer.size.width / 2.0f, layer.size.height / 2.0f, 1.0f};
  const MVP mvp = getLayerMVP(layer.space, layer.pose, scale, displayTime, eye);
  if (!mvp.valid) {
    return;
  }
  const SubUV subUV = getSubUV(layer.subImage, verticalFlipOf(layer.next));
  drawLayer(layer.subImage, nullptr, quadVertexBuffer, 4, 0, eye, mvp, subUV, {0.0f, 0.0f}, {1.0f, 1.0f},
            layer.layerFlags, false);
}

void CompositorVulkan::compositeCylinderLayer(const XrCompositionLayerCylinderKHR& layer, XrTime displayTime,
                                              std::uint32_t eye) {
  if (!isLayerViewVisible(layer.eyeVisibility, eye)) {
    return;
  }
  const glm::vec3 scale{layer.radius, layer.radius * layer.centralAngle / layer.aspectRatio, layer.radius};
  const MVP mvp = getLayerMVP(layer.space, layer.pose, scale, displayTime, eye);
  if (!mvp.valid) {
    return;
  }
  SubUV subUV = getSubUV(layer.subImage, verticalFlipOf(layer.next));
  constexpr float kTwoPi = 6.283185307179586f;
  const float widen = kTwoPi / layer.centralAngle;
  subUV.uv0.x = (subUV.uv0.x - 0.5f) * widen + 0.5f;
  subUV.uv1.x = (subUV.uv1.x - 0.5f) * widen + 0.5f;
  const auto [first, count] = cylinderVertexRange(layer.centralAngle);
  drawLayer(layer.subImage, nullptr, cylinderVertexBuffer, count, first, eye, mvp, subUV, {0.0f, 0.0f}, {1.0f, 1.0f},
            layer.layerFlags, false);
}

void CompositorVulkan::compositePassthroughQVLayer(const XrCompositionLayerBaseHeader& layer, XrTime /*displayTime*/,
                                                   std::uint32_t eye) {
  const auto& passthroughLayer = reinterpret_cast<const XrCompositionLayerPassthroughQV&>(layer);
  auto record = ObjectRegistry::getInstance()->getPtr(passthroughLayer.layerHandle);
  if (!record) {
    return;
  }
  const XrSwapchainSubImage subImage = record->getSubImage(eye);
  if (subImage.swapchain == XR_NULL_HANDLE) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      SIM_LOG(Info, "The following function will be done only once: (Repeated invocations will be ignored)");
      SIM_LOG(Error, "Checked: subImage.swapchain == XR_NULL_HANDLE");
    }
    return;
  }
  MVP mvp;
  mvp.projection = glm::mat4(1.0f);
  mvp.projection[1][1] = -1.0f;
  mvp.valid = true;
  const SubUV subUV = getSubUV(subImage, verticalFlipOf(layer.next));
  drawLayer(subImage, nullptr, quadVertexBuffer, 4, 0, eye, mvp, subUV, {0.0f, 0.0f}, {1.0f, 1.0f},
            layer.layerFlags | kUnpremultipliedAlpha, true);
}

VkDescriptorSet CompositorVulkan::gfxGetImguiRefCompTexture(std::uint32_t eye) {
  const std::uint32_t index = eye < 2 ? refCompImageIndex[eye] : XrSwapchainData::kInvalidImageIndex;
  if (index == XrSwapchainData::kInvalidImageIndex) {
    SIM_LOG(Error, "Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex");
    SIM_LOG(Error, "Failed Expectation: imageIndexOpt");
    return VK_NULL_HANDLE;
  }
  auto color = refCompColorSwapchain(eye);
  if (!color || index >= refCompTextures[eye].size()) {
    return VK_NULL_HANDLE;
  }
  VkCommandBuffer commandBuffer = beginSingleTimeCommands(*bundle);
  imageMemoryBarrier(commandBuffer, color->image(index), VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
  endSingleTimeCommands(*bundle, commandBuffer);
  return refCompTextures[eye][index].displayTexture;
}

void CompositorVulkan::destroySwapchain(const std::shared_ptr<XrSwapchainData>& swapchain) {
  auto vkSwapchain = swapchain ? std::dynamic_pointer_cast<VulkanRhiSwapchain>(swapchain->compositorSwapchain())
                               : nullptr;
  if (!vkSwapchain) {
    return;
  }
  for (std::uint32_t i = 0; i < vkSwapchain->imageCount(); ++i) {
    for (std::uint32_t layer = 0; layer < vkSwapchain->imageViews()[i].size(); ++layer) {
      auto it = imageDescriptorSets.find(vkSwapchain->imageView(i, layer));
      if (it == imageDescriptorSets.end()) {
        continue;
      }
      if (descriptorPool != VK_NULL_HANDLE) {
        vkFreeDescriptorSets(bundle->device, descriptorPool, 1, &it->second);
      }
      cachedWithoutDepth_.erase(it->second);
      imageDescriptorSets.erase(it);
    }
  }
}

}  // namespace tessaly
