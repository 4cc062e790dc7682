/*
 * Restyles a passthrough image with Vulkan, drawing it into an output swapchain as one full-screen
 * quad or as one pass per projected geometry instance. initializeResources builds the shared
 * objects, including placeholders that fill the bindings of inactive styles. apply then runs each
 * pass: wait for the previous one, refresh changed styles, write the uniforms, record and submit.
 * The passes share one command slot, two descriptor sets and the same uniform buffers, so the wait
 * must come before these are rewritten. Pipelines are cached under a key made of the active
 * styles, projection and edge drawing.
 */
#include "passthrough/sim_vulkan_post_processor.h"

#include <cstring>
#include <exception>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "logs/sim_log.h"
#include "passthrough/sim_passthrough_color_lut.h"
#include "passthrough/sim_triangle_mesh.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_render_pass.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"
#include "time/sim_time.h"

namespace tessaly_embedded {
extern const unsigned char passthrough_shader_passthrough_styling_vert_spv[];
extern const std::size_t passthrough_shader_passthrough_styling_vert_spv_size;
extern const unsigned char passthrough_shader_passthrough_projected_vert_spv[];
extern const std::size_t passthrough_shader_passthrough_projected_vert_spv_size;
extern const unsigned char passthrough_shader_passthrough_styling_frag_spv[];
extern const std::size_t passthrough_shader_passthrough_styling_frag_spv_size;
}  // namespace tessaly_embedded

namespace tessaly {

using namespace passthrough_style;

namespace {

// Four corners as x, y pairs in strip order: the first three make one triangle and the last three
// the other, together spanning -1 to 1 on both axes.
constexpr float kQuad[8] = {-1.0f, 1.0f, 1.0f, 1.0f, -1.0f, -1.0f, 1.0f, -1.0f};
// Never read (the shader tests the style bits first); large enough for every
// uniform block of the style set.
constexpr VkDeviceSize kEmptyBufferSize = 64;
constexpr VkImageSubresourceRange kColorRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// Vulkan takes SPIR-V as 32-bit words, and a byte array has no such alignment guarantee, so the
// bytes are copied into a word vector. The count rounds up: 10 bytes become 3 words, with the last
// two bytes left at zero.
std::vector<std::uint32_t> spirvWords(const unsigned char* bytes, std::size_t size) {
  std::vector<std::uint32_t> words((size + 3) / 4, 0);
  std::memcpy(words.data(), bytes, size);
  return words;
}

// Clamping holds coordinates at the edge texels instead of wrapping round, so a lookup near 1 does
// not blend the last entry of a colour map with its first. Linear filtering blends neighbouring
// entries, and a maxLod of 0 fits the single mip level the colour maps have.
VkSamplerCreateInfo clampSamplerInfo() {
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = VK_FILTER_LINEAR;
  info.minFilter = VK_FILTER_LINEAR;
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.mipLodBias = 0.0f;
  info.anisotropyEnable = VK_FALSE;
  info.maxAnisotropy = 1.0f;
  info.compareEnable = VK_FALSE;
  info.compareOp = VK_COMPARE_OP_ALWAYS;
  info.minLod = 0.0f;
  info.maxLod = 0.0f;
  info.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
  info.unnormalizedCoordinates = VK_FALSE;
  return info;
}

bool createSampler(VkDevice device, VkSampler* outSampler) {
  const VkSamplerCreateInfo samplerInfo = clampSamplerInfo();
  // The handle is reset on failure because the cleanup code destroys whatever is not
  // VK_NULL_HANDLE.
  if (vkCreateSampler(device, &samplerInfo, nullptr, outSampler) != VK_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: vkCreateSampler(device, &samplerInfo, nullptr, outSampler) != VK_SUCCESS");
    *outSampler = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

VkDescriptorSetLayoutBinding binding(std::uint32_t number, VkDescriptorType type, VkShaderStageFlags stages) {
  VkDescriptorSetLayoutBinding out{};
  out.binding = number;
  out.descriptorType = type;
  out.descriptorCount = 1;
  out.stageFlags = stages;
  return out;
}

// The write points at the caller's struct, which may be a temporary; vkUpdateDescriptorSets reads
// it before returning, so it need not live longer. The set must not be in use by a pending command
// buffer at that time.
void writeBuffer(VkDevice device, VkDescriptorSet set, std::uint32_t number, const VkDescriptorBufferInfo& info) {
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = number;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  write.pBufferInfo = &info;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// Image counterpart of writeBuffer, under the same rules. The sampler and the view go in together,
// and both must outlive the passes that use the set.
void writeImage(VkDevice device, VkDescriptorSet set, std::uint32_t number, const VkDescriptorImageInfo& info) {
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = number;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &info;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// A host-visible buffer of `usage` holding `bytes`.
bool hostBuffer(const std::shared_ptr<VulkanBundle>& bundle, StagingBuffer& buffer, const void* data,
                VkDeviceSize bytes, VkBufferUsageFlags usage) {
  // The buffer is reused when its size matches and created anew otherwise. Usage is not compared,
  // so a given buffer must be passed the same usage on each call. Reuse overwrites the contents in
  // place, so the GPU must have finished reading them.
  if (buffer.buffer() == VK_NULL_HANDLE || buffer.size() != bytes) {
    if (buffer.create(bundle, bytes, usage, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) !=
        VK_SUCCESS) {
      return false;
    }
  }
  // With null data the buffer gets its size but nothing is written to it.
  return data == nullptr || buffer.copyFrom(data, bytes) == VK_SUCCESS;
}

}  // namespace

// ColorMap

bool ColorMap::create(const ColorMapInfo& info) {
  // Starting from nothing lets create run on a map that already holds an image. When a later step
  // fails, the handles made so far stay set for destroy to free; uploadColorMap drops the whole
  // map in that case.
  destroy();
  const VkDevice device = vkBundle_->device;
  const std::uint32_t width = static_cast<std::uint32_t>(info.width);
  // A width of 17 gives a volume of 17x17x17 texels in three dimensions, or a row of 17 texels in
  // one.
  extent_ = info.threeDimensional ? VkExtent3D{width, width, width} : VkExtent3D{width, 1, 1};
  VkImageCreateInfo createInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  createInfo.imageType = info.threeDimensional ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_1D;
  createInfo.format = info.format;
  createInfo.extent = extent_;
  createInfo.mipLevels = 1;
  createInfo.arrayLayers = 1;
  createInfo.samples = VK_SAMPLE_COUNT_1_BIT;
  createInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
  // TRANSFER_DST is for the upload in copyFrom and SAMPLED for the fragment shader. An image with
  // optimal tiling has no layout the host can write directly, hence the staging buffer.
  createInfo.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  createInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  createInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (vkCreateImage(device, &createInfo, nullptr, &img_) != VK_SUCCESS) {
    img_ = VK_NULL_HANDLE;
    SIM_LOG(Error, "Met Expectation: vkCreateImage(vkBundle_->device, &createInfo, nullptr, &img_) != VK_SUCCESS");
    return false;
  }
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(device, img_, &requirements);
  VkMemoryAllocateInfo allocInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocInfo.allocationSize = requirements.size;
  allocInfo.memoryTypeIndex = findMemoryTypeIndex(vkBundle_->memoryProperties, requirements.memoryTypeBits,
                                                  VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (vkAllocateMemory(device, &allocInfo, nullptr, &mem_) != VK_SUCCESS) {
    mem_ = VK_NULL_HANDLE;
    SIM_LOG(Error, "Met Expectation: vkAllocateMemory(vkBundle_->device, &allocInfo, nullptr, &mem_) != VK_SUCCESS");
    SIM_LOG(Error, "Failed to allocate color map memory");
    return false;
  }
  // Vulkan requires memory to be bound before a view is created on the image, so this step cannot
  // move below the next one.
  if (vkBindImageMemory(device, img_, mem_, 0) != VK_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: vkBindImageMemory(vkBundle_->device, img_, mem_, 0) != VK_SUCCESS");
    SIM_LOG(Error, "Failed to bind color map memory");
    return false;
  }
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.image = img_;
  viewInfo.viewType = info.threeDimensional ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_1D;
  viewInfo.format = info.format;
  viewInfo.subresourceRange = kColorRange;
  if (vkCreateImageView(device, &viewInfo, nullptr, &view_) != VK_SUCCESS) {
    view_ = VK_NULL_HANDLE;
    SIM_LOG(Error, "Met Expectation: vkCreateImageView(vkBundle_->device, &createInfo, nullptr, &view_) != VK_SUCCESS");
    return false;
  }
  if (!createSampler(device, &sampler_)) {
    SIM_LOG(Error, "Failed to create color map, cannot create texture sampler");
    return false;
  }
  // The layout named here is the one copyFrom leaves the image in, so a descriptor written from
  // imageInfo_ becomes usable once an upload has succeeded, not right after create.
  imageInfo_ = {sampler_, view_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  return true;
}

bool ColorMap::copyFrom(const StagingBuffer& staging, const ColorMapInfo& /*info*/) {
  // The upload waits for itself only (the staging buffer goes after it);
  // the passes that read the map were waited for before styles change.
  VkCommandBuffer commands = beginSingleTimeCommands(*vkBundle_);
  if (commands == VK_NULL_HANDLE) {
    SIM_LOG(Error, "Failed to record the color map upload");
    return false;
  }
  // Coming from UNDEFINED discards the old texels, which costs nothing because the copy rewrites
  // the full extent. It also lets the same code serve a new image and a reused one, whatever
  // layout the latter was in.
  imageMemoryBarrier(commands, img_, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, kColorRange);
  // The row length and image height stay 0, which Vulkan reads as tightly packed. The staging data
  // must therefore hold width texels, or width cubed for a volume, without padding.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = extent_;
  vkCmdCopyBufferToImage(commands, staging.buffer(), img_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  imageMemoryBarrier(commands, img_, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, kColorRange);
  if (endSingleTimeCommandsFenced(*vkBundle_, commands) != VK_SUCCESS) {
    SIM_LOG(Error, "Failed to submit the color map upload");
    return false;
  }
  return true;
}

// The view goes before its image and the image before its memory. The handles are then nulled, so
// a second call finds nothing to free and create can start again on the same object.
void ColorMap::destroy() {
  if (!vkBundle_) return;
  const VkDevice device = vkBundle_->device;
  if (sampler_ != VK_NULL_HANDLE) vkDestroySampler(device, sampler_, nullptr);
  if (view_ != VK_NULL_HANDLE) vkDestroyImageView(device, view_, nullptr);
  if (img_ != VK_NULL_HANDLE) vkDestroyImage(device, img_, nullptr);
  if (mem_ != VK_NULL_HANDLE) vkFreeMemory(device, mem_, nullptr);
  sampler_ = VK_NULL_HANDLE;
  view_ = VK_NULL_HANDLE;
  img_ = VK_NULL_HANDLE;
  mem_ = VK_NULL_HANDLE;
  imageInfo_ = {};
}

namespace {

// Creates (when needed) and fills one colour map from `info`.
bool uploadColorMap(const std::shared_ptr<VulkanBundle>& bundle, std::unique_ptr<ColorMap>& map,
                    const ColorMapInfo& info, bool recreate) {
  // An existing map is refilled unless recreate asks for a new image. Assigning a new ColorMap
  // replaces the old one, so the GPU must no longer be reading it.
  if (!map || recreate) {
    map = std::make_unique<ColorMap>(bundle);
    if (!map->create(info)) {
      SIM_LOG(Error, "Failed to create color map for passthrough post processing");
      map.reset();
      return false;
    }
  }
  StagingBuffer staging;
  if (!hostBuffer(bundle, staging, info.data, info.size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) {
    SIM_LOG(Error, "Met Expectation: stagingBuffer.copyFrom(config->data, size) != VK_SUCCESS");
    SIM_LOG(Error, "Failed to copy color map data to device memory for passthrough post processing");
    return false;
  }
  return map->copyFrom(staging, info);
}

// The floats are moved in and data points at the vector's own block. A move of the struct keeps
// that block and so the pointer, while a copy would still point into the original. The table needs
// four floats per texel: a resolution of 17 means 4913 texels, 19,652 floats and 78,608 bytes.
ColorMapInfo tableInfo(std::vector<float> floats, std::uint32_t resolution) {
  ColorMapInfo info;
  info.storage = std::move(floats);
  info.data = info.storage.data();
  info.width = resolution;
  info.texelSize = 16;
  info.size = info.storage.size() * sizeof(float);
  info.format = VK_FORMAT_R32G32B32A32_SFLOAT;
  // Tables are three-dimensional whatever their resolution (1 included).
  info.threeDimensional = true;
  return info;
}

}  // namespace

// Divides each of the 256 entries by 255, so 51 becomes 0.2 and 255 becomes 1. One float per texel
// makes the 1024 bytes given as size. As in tableInfo, data points into storage, so the result may
// be moved but not copied and then outlived.
ColorMapInfo convertMapMonoToMono(const MonoToMono& style) {
  ColorMapInfo info;
  info.storage.resize(256);
  for (std::size_t i = 0; i < 256; ++i) {
    info.storage[i] = static_cast<float>(style.map[i]) / 255.0f;
  }
  info.data = info.storage.data();
  info.width = 256;
  info.texelSize = 4;
  info.size = 1024;
  info.format = VK_FORMAT_R32_SFLOAT;
  return info;
}

// VulkanPostProcessor

std::shared_ptr<PostProcessor> VulkanPostProcessor::create(const std::shared_ptr<XrSessionData>& session) {
  // Returning null without a session or a Vulkan bundle is what lets the constructor use vkBundle_
  // unchecked.
  if (!session || !session->getCompositorBundle<VulkanBundle>()) {
    return nullptr;
  }
  return std::shared_ptr<PostProcessor>(new VulkanPostProcessor(session));
}

VulkanPostProcessor::VulkanPostProcessor(const std::shared_ptr<XrSessionData>& session)
    : PostProcessor(session),
      vkBundle_(session->getCompositorBundle<VulkanBundle>()),
      pipelineBuilder_(vkBundle_->device),
      styleSetBuilder_(vkBundle_->device) {
  // Identity matrices give the vertex uniform buffer defined contents until the first projected
  // pass fills in real ones. Each matrix is 16 floats, 64 bytes.
  const glm::mat4 identity(1.0f);
  std::memcpy(mvp_.model, glm::value_ptr(identity), 64);
  std::memcpy(mvp_.view, glm::value_ptr(identity), 64);
  std::memcpy(mvp_.proj, glm::value_ptr(identity), 64);
  // Both entry points may come back null; apply tests them before it draws a mesh, and such a pass
  // then draws nothing.
  cmdBindIndexBuffer_ =
      reinterpret_cast<PFN_vkCmdBindIndexBuffer>(vkGetDeviceProcAddr(vkBundle_->device, "vkCmdBindIndexBuffer"));
  cmdDrawIndexed_ = reinterpret_cast<PFN_vkCmdDrawIndexed>(vkGetDeviceProcAddr(vkBundle_->device, "vkCmdDrawIndexed"));
  // The fragment program serves every pipeline; the vertex stage and its
  // input are set for the full-screen pass or the projection when built.
  const auto fragmentCode = spirvWords(tessaly_embedded::passthrough_shader_passthrough_styling_frag_spv,
                                       tessaly_embedded::passthrough_shader_passthrough_styling_frag_spv_size);
  // The size is passed in bytes, hence words times 4. The result is not looked at here;
  // buildPipeline checks that the fragment module exists before it builds.
  pipelineBuilder_.setFragmentShader(fragmentCode.data(), static_cast<long>(fragmentCode.size() * 4));
}

VulkanPostProcessor::~VulkanPostProcessor() {
  // An exception leaving a destructor would terminate the program, so whatever destroy throws is
  // logged and dropped.
  try {
    destroy();
  } catch (const std::exception& error) {
    SIM_LOG(Error, "Exception in ~VulkanPostProcessor: %s", error.what());
  } catch (...) {
    SIM_LOG(Error, "Exception in ~VulkanPostProcessor");
  }
}

// With projection active the count follows the instances and may be 0, in which case apply returns
// without drawing. Without projection one full-screen pass is enough.
std::size_t VulkanPostProcessor::requiredPasses() const {
  return isActive(kProjectionKind) ? projectedInstanceCount() : 1;
}

XrResult VulkanPostProcessor::initializeResources(std::uint32_t width, std::uint32_t height) {
  auto session = sessionData();
  if (!session || !vkBundle_) {
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const VkDevice device = vkBundle_->device;
  width_ = width;
  height_ = height;
  // Common exit for failures: it logs the message if there is one, frees what has been built so
  // far and drops both swapchains. A null message serves the swapchain case, which has logged
  // already and returns its own result code.
  auto fail = [&](const char* message) {
    if (message != nullptr) {
      SIM_LOG(Error, "%s", message);
    }
    destroy();
    swapchains_[0].reset();
    swapchains_[1].reset();
    return XR_ERROR_RUNTIME_FAILURE;
  };
  // A single command slot, number 0, serves each pass, so at most one pass of this object is in
  // flight. The waits in apply rest on that.
  if (passCommands_.create(vkBundle_, 1) != VK_SUCCESS) {
    return fail("Failed to initialize resources for passthrough post processing");
  }
  XrSwapchainCreateInfo createInfo{XR_TYPE_SWAPCHAIN_CREATE_INFO};
  createInfo.usageFlags = 0x31;
  createInfo.format = VK_FORMAT_R8G8B8A8_SRGB;
  createInfo.sampleCount = 1;
  createInfo.width = width;
  createInfo.height = height;
  createInfo.faceCount = 1;
  createInfo.arraySize = 1;
  createInfo.mipCount = 1;
  for (auto& swapchain : swapchains_) {
    const XrResult result = createXrVkSwapchain(session, createInfo, swapchain);
    if (XR_FAILED(result)) {
      SIM_LOG(Error, "Met Expectation: res = createXrVkSwapchain(sessionData(), createInfo, swapchain) != XR_SUCCESS");
      fail(nullptr);
      return result;
    }
  }
  const std::vector<std::uint8_t> zeros(kEmptyBufferSize, 0);
  if (!hostBuffer(vkBundle_, emptyBuffer_, zeros.data(), kEmptyBufferSize, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT)) {
    return fail("Failed to create an empty buffer");
  }
  {
    // Vulkan wants a valid descriptor behind each binding the shader uses, even while a style is
    // off. These maps of zeros fill the image bindings then: one texel for the 1D ones, and 2x2x2
    // texels (8 floats, 32 bytes) for the 3D ones.
    ColorMapInfo empty1D;
    empty1D.storage.assign(1, 0.0f);
    empty1D.data = empty1D.storage.data();
    empty1D.width = 1;
    empty1D.texelSize = 4;
    empty1D.size = 4;
    empty1D.format = VK_FORMAT_R32_SFLOAT;
    ColorMapInfo empty3D = empty1D;
    empty3D.storage.assign(8, 0.0f);
    // The copy from empty1D also copied its data pointer, which still refers to the one-float
    // storage, so it has to be set again.
    empty3D.data = empty3D.storage.data();
    empty3D.width = 2;
    empty3D.size = 32;
    empty3D.threeDimensional = true;
    if (!uploadColorMap(vkBundle_, emptyColorMap1D_, empty1D, true) ||
        !uploadColorMap(vkBundle_, emptyColorMap3D_, empty3D, true)) {
      return fail("Failed to create an empty color map");
    }
  }
  if (!hostBuffer(vkBundle_, quadBuffer_, kQuad, sizeof(kQuad), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT)) {
    return fail("Failed to initialize resources for passthrough post processing");
  }
  if (!createSampler(device, &sampler_)) {
    return fail("Failed to initialize resources for passthrough post processing");
  }
  // Set 0: the source image, the style bits and the matrices of projected passes.
  {
    // Room for exactly one set: its three descriptors match the three bindings declared below.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                           {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2}};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(device, &poolInfo, nullptr, &descriptorPool_) != VK_SUCCESS) {
      descriptorPool_ = VK_NULL_HANDLE;
      SIM_LOG(Error,
              "Met Expectation: vkCreateDescriptorPool(vkBundle_->device, &poolInfo, nullptr, &descriptorPool_) != "
              "VK_SUCCESS");
      return fail("Failed to initialize resources for passthrough post processing");
    }
    // These numbers are shared with the shaders and with the descriptor writes: 0 is the source
    // image, 1 the style bits in ubo_ and 2 the matrices in mvp_. A change here must be made in
    // those places too.
    const VkDescriptorSetLayoutBinding bindings[3] = {
        binding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT),
        binding(1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT),
        binding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT)};
    VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layoutInfo.bindingCount = 3;
    layoutInfo.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(device, &layoutInfo, nullptr, &descriptorSetLayout_) != VK_SUCCESS) {
      descriptorSetLayout_ = VK_NULL_HANDLE;
      SIM_LOG(Error,
              "Met Expectation: vkCreateDescriptorSetLayout(vkBundle_->device, &layoutInfo, nullptr, "
              "&descriptorSetLayout_) != VK_SUCCESS");
      return fail("Failed to initialize resources for passthrough post processing");
    }
    VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocInfo.descriptorPool = descriptorPool_;
    allocInfo.descriptorSetCount = 1;
    allocInfo.pSetLayouts = &descriptorSetLayout_;
    if (vkAllocateDescriptorSets(device, &allocInfo, &descriptorSet_) != VK_SUCCESS) {
      descriptorSet_ = VK_NULL_HANDLE;
      SIM_LOG(Error,
              "Met Expectation: vkAllocateDescriptorSets(vkBundle_->device, &allocInfo, &descriptorSet_) != "
              "VK_SUCCESS");
      return fail("Failed to initialize resources for passthrough post processing");
    }
  }
  if (!hostBuffer(vkBundle_, postProcessorUniformBuffer_, &ubo_, sizeof(ubo_), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT) ||
      !hostBuffer(vkBundle_, mvpUniformBuffer_, &mvp_, sizeof(mvp_), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT)) {
    return fail("Failed to initialize resources for passthrough post processing");
  }
  // Bindings 1 and 2 are written once, because later passes copy new values into the same two
  // buffers. Binding 0 is left to updateDescriptorSet, since the source image can differ from call
  // to call.
  writeBuffer(device, descriptorSet_, 1, {postProcessorUniformBuffer_.buffer(), 0, sizeof(ubo_)});
  writeBuffer(device, descriptorSet_, 2, {mvpUniformBuffer_.buffer(), 0, sizeof(mvp_)});
  // Render pass: the output is loaded and kept (projected passes draw over
  // each other), and stays a colour attachment between frames.
  {
    if (createLoadedColorRenderPass(device, VK_FORMAT_R8G8B8A8_SRGB, &renderPass_) != VK_SUCCESS) {
      renderPass_ = VK_NULL_HANDLE;
      SIM_LOG(Error, "Met Expectation: vkCreateRenderPass(vkBundle_->device, &passInfo, nullptr, &renderPass_) != "
                     "VK_SUCCESS");
      return fail("Failed to initialize resources for passthrough post processing");
    }
  }
  // Builds one framebuffer per swapchain image for each eye. apply finds them by eye and
  // outputIndex, so they must be pushed in image order. Each one is stored as soon as it exists,
  // so a failure halfway still lets destroy free those already made.
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    auto swapchain = swapchains_[eye].lock();
    auto images = swapchain ? std::dynamic_pointer_cast<VulkanRhiSwapchain>(swapchain->compositorSwapchain()) : nullptr;
    if (!images) {
      SIM_LOG(Error, "Unexpected Failure: swPtr");
      return fail("Failed to initialize resources for passthrough post processing");
    }
    for (std::uint32_t i = 0; i < images->imageCount(); ++i) {
      const VkImageView view = images->imageView(i, 0);
      VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
      framebufferInfo.renderPass = renderPass_;
      framebufferInfo.attachmentCount = 1;
      framebufferInfo.pAttachments = &view;
      framebufferInfo.width = width;
      framebufferInfo.height = height;
      framebufferInfo.layers = 1;
      VkFramebuffer framebuffer = VK_NULL_HANDLE;
      if (vkCreateFramebuffer(device, &framebufferInfo, nullptr, &framebuffer) != VK_SUCCESS) {
        SIM_LOG(Error, "Met Expectation: vkCreateFramebuffer(vkBundle_->device, &framebufferInfo, nullptr, "
                       "&thisViewFrameBuffers[i]) != VK_SUCCESS");
        return fail("Failed to initialize resources for passthrough post processing");
      }
      frameBuffers_[eye].push_back(framebuffer);
    }
  }
  // The style set comes first: manageStylesLifecycle writes its bindings and builds a pipeline
  // from its layout. Passing true empties the pipeline cache before the first build.
  if (!createStyleSet() || !manageStylesLifecycle(true, 0)) {
    return fail("Failed to initialize resources for passthrough post processing");
  }
  // Just pass 0 has been prepared. With several projected instances, or none yet, the processor
  // stays dirty so that apply prepares the others.
  if (requiredPasses() == 1) {
    markClean();
  }
  return XR_SUCCESS;
}

bool VulkanPostProcessor::createStyleSet() {
  // Uniform blocks at 0, 3, 4 and 6, colour maps at 1, 2, 5, 7 and 8.
  const VkShaderStageFlags fragment = VK_SHADER_STAGE_FRAGMENT_BIT;
  const VkDescriptorType ubo = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  const VkDescriptorType image = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  const VkDescriptorType types[9] = {ubo, image, image, ubo, ubo, image, ubo, image, image};
  styleSetBuilder_.clear();
  for (std::uint32_t number = 0; number < 9; ++number) {
    styleSetBuilder_.addBinding(types[number], binding(number, types[number], fragment));
  }
  if (!styleSetBuilder_.create()) {
    SIM_LOG(Error, "Failed to create descriptor set");
    return false;
  }
  return true;
}

// dstSet is left unset because the set belongs to styleSetBuilder_. The write keeps a pointer to
// info, which the callers pass as a temporary, so update has to run before this returns.
void VulkanPostProcessor::writeStyleBuffer(std::uint32_t number, const VkDescriptorBufferInfo& info) {
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstBinding = number;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  write.pBufferInfo = &info;
  styleSetBuilder_.addDescriptorWrite(write);
  styleSetBuilder_.update();
}

// Works like writeStyleBuffer, for the colour map bindings, and updates at once for the same
// reason.
void VulkanPostProcessor::writeStyleImage(std::uint32_t number, const VkDescriptorImageInfo& info) {
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstBinding = number;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &info;
  styleSetBuilder_.addDescriptorWrite(write);
  styleSetBuilder_.update();
}

// Packs what a pipeline is specialised for: the low six bits are the active styles, 0x40 is
// projection and 0x80 is edge drawing, which needs style 0 active and an edge alpha above 0. Style
// bits of 0x09 with projection and visible edges give 0xC9. New values for a style keep the key,
// and so the pipeline, unless the edge alpha moves between zero and a positive value.
std::uint32_t VulkanPostProcessor::pipelineKey() const {
  const bool edges = isActive(0) && styles_[0] && std::get<OpacityAndEdgeColor>(*styles_[0]).edgeColor[3] > 0.0f;
  return static_cast<std::uint32_t>(activeStyles_ & 0x3f) | (isActive(kProjectionKind) ? 0x40u : 0u) |
         (edges ? 0x80u : 0u);
}

// Each pipeline goes together with the layout it was built with. pipeline_ and pipelineLayout_ are
// borrowed from the cache, so they are nulled as well or they would dangle. The GPU must be done
// with the pipelines: apply waits for the previous pass before it gets here.
void VulkanPostProcessor::destroyPipelines() {
  const VkDevice device = vkBundle_->device;
  for (auto& [key, built] : pipelines_) {
    vkDestroyPipeline(device, built.first, nullptr);
    vkDestroyPipelineLayout(device, built.second, nullptr);
  }
  pipelines_.clear();
  pipeline_ = VK_NULL_HANDLE;
  pipelineLayout_ = VK_NULL_HANDLE;
}

bool VulkanPostProcessor::buildPipeline(bool fresh) {
  if (fresh) {
    destroyPipelines();
  }
  // Null until a match is found or built, so a failure leaves no pipeline of other styles behind;
  // apply tests for null before it binds.
  pipeline_ = VK_NULL_HANDLE;
  const std::uint32_t key = pipelineKey();
  // Going back to a combination of styles used before finds its pipeline here and skips the build.
  if (auto kept = pipelines_.find(key); kept != pipelines_.end()) {
    pipeline_ = kept->second.first;
    pipelineLayout_ = kept->second.second;
    pipelineKey_ = key;
    return true;
  }
  // The projection draws the instances' meshes (positions of three floats,
  // triangle lists) with its own vertex program; the full-screen pass draws
  // the quad (two floats, a strip).
  const bool projected = (key & 0x40u) != 0;
  // builderProjected_ is empty until a vertex stage has been set, so the first call enters here
  // whichever way projected stands. It is emptied before the change and set again on success;
  // after a failed vertex shader the build below is skipped and a later call tries once more.
  if (builderProjected_ != projected) {
    using namespace tessaly_embedded;
    const auto vertexCode = projected ? spirvWords(passthrough_shader_passthrough_projected_vert_spv,
                                                   passthrough_shader_passthrough_projected_vert_spv_size)
                                      : spirvWords(passthrough_shader_passthrough_styling_vert_spv,
                                                   passthrough_shader_passthrough_styling_vert_spv_size);
    builderProjected_.reset();
    if (pipelineBuilder_.setVertexShader(vertexCode.data(), static_cast<long>(vertexCode.size() * 4)) == VK_SUCCESS) {
      pipelineBuilder_.setVertexInput({0, projected ? 12u : 8u, VK_VERTEX_INPUT_RATE_VERTEX},
                                      {{0, 0, projected ? VK_FORMAT_R32G32B32_SFLOAT : VK_FORMAT_R32G32_SFLOAT, 0}});
      pipelineBuilder_.setTopology(projected ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST
                                             : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
      builderProjected_ = projected;
    }
  }
  bool built = false;
  if (builderProjected_ && pipelineBuilder_.fragmentStage().module != VK_NULL_HANDLE) {
    // The fragment program keeps only the styles in use (see the shader).
    struct {
      std::uint32_t styles;
      VkBool32 edges;
    } specialization{key & 0x3fu, (key & 0x80u) != 0 ? VK_TRUE : VK_FALSE};
    // Constant 0 is the style mask at byte 0 and constant 1 the edge switch at byte 4, four bytes
    // each, matching the two struct members. VkBool32 is the size Vulkan expects for a boolean
    // constant.
    const VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
    VkSpecializationInfo specializationInfo{};
    specializationInfo.mapEntryCount = 2;
    specializationInfo.pMapEntries = entries;
    specializationInfo.dataSize = sizeof(specialization);
    specializationInfo.pData = &specialization;
    pipelineBuilder_.setSpecialization(VK_SHADER_STAGE_FRAGMENT_BIT, &specializationInfo);
    // The order of the layouts fixes the set numbers: descriptorSetLayout_ becomes set 0 and the
    // style set becomes set 1. apply binds them in that same order.
    const auto [pipeline, layout] =
        pipelineBuilder_.build(renderPass_, {descriptorSetLayout_, styleSetBuilder_.layout()});
    // specializationInfo and the data it points to are locals of this block, so the builder must
    // not be left holding their address.
    pipelineBuilder_.setSpecialization(VK_SHADER_STAGE_FRAGMENT_BIT, nullptr);
    if (pipeline != VK_NULL_HANDLE) {
      pipelines_[key] = {pipeline, layout};
      pipeline_ = pipeline;
      pipelineLayout_ = layout;
      built = true;
    }
  }
  if (!built) {
    SIM_LOG(Error, "Failed to create graphics pipeline.");
    return false;
  }
  // Recorded together with a working pipeline, so comparing it with pipelineKey() tells whether
  // pipeline_ still fits the current styles.
  pipelineKey_ = key;
  return true;
}

// Keeps one style's uniform buffer and binding in step with the style. An inactive style gives up
// its buffer, and its binding is pointed at the placeholder. kind and number are separate
// numberings: kind 5, for instance, is written to binding 6.
bool VulkanPostProcessor::manageUBO(std::size_t kind, VkDeviceSize size, std::uint32_t number) {
  StagingBuffer& buffer = styleBuffers_[kind];
  if (!isActive(kind) || !styles_[kind]) {
    buffer.destroy();
    writeStyleBuffer(number, {emptyBuffer_.buffer(), 0, kEmptyBufferSize});
    return true;
  }
  const void* data = nullptr;
  const Style& style = *styles_[kind];
  // The struct is copied byte for byte from its start, so its member order and the size passed in
  // must match the shader's block. Kinds 4 and 5 send just their weight; their tables go through
  // manageImage.
  switch (kind) {
    case 0: data = &std::get<OpacityAndEdgeColor>(style); break;
    case 3: data = &std::get<BrightnessContrastSaturation>(style); break;
    case 4: data = &std::get<Lut>(style).weight; break;
    case 5: data = &std::get<InterpolatedLut>(style).weight; break;
    default: return false;
  }
  if (!hostBuffer(vkBundle_, buffer, data, size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT)) {
    SIM_LOG(Error,
            "Met Expectation: transferBuffer.create( vkBundle_, Size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, "
            "VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != VK_SUCCESS");
    return false;
  }
  writeStyleBuffer(number, {buffer.buffer(), 0, size});
  return true;
}

// Keeps one colour map slot and its binding in step with a style. kind picks the style, slot the
// stored map and number the binding; kind 5 uses two slots, 3 for its source table and 4 for its
// target. The maps of kinds 1 and 2 are uploaded on each call, into the existing image if there is
// one, while tables are uploaded on change.
bool VulkanPostProcessor::manageImage(std::size_t kind, std::size_t slot, std::uint32_t number, bool threeDimensional) {
  std::unique_ptr<ColorMap>& map = colorMaps_[slot];
  const ColorMap& placeholder = threeDimensional ? *emptyColorMap3D_ : *emptyColorMap1D_;
  if (!isActive(kind) || !styles_[kind]) {
    map.reset();
    writeStyleImage(number, placeholder.imageInfo());
    return true;
  }
  const Style& style = *styles_[kind];
  bool upload = true;
  bool recreate = !map;
  ColorMapInfo info;
  if (kind == 1) {
    info = convertMapMonoToMono(std::get<MonoToMono>(style));
  } else if (kind == 2) {
    const auto& colors = std::get<MonoToRgba>(style).map;
    // 256 colours of four floats make 1024 floats, which is 4096 bytes at 16 bytes per texel.
    info.storage.resize(1024);
    std::memcpy(info.storage.data(), colors.data(), 4096);
    info.data = info.storage.data();
    info.width = 256;
    info.texelSize = 16;
    info.size = 4096;
    info.format = VK_FORMAT_R32G32B32A32_SFLOAT;
  } else {
    std::shared_ptr<XrPassthroughColorLutVEXAData> table;
    if (kind == 4) {
      table = std::get<Lut>(style).lut;
    } else {
      table = slot == 3 ? std::get<InterpolatedLut>(style).source : std::get<InterpolatedLut>(style).target;
    }
    if (!table) {
      return false;
    }
    // A table is uploaded when it changed, or when the slot held another
    // table or none; its contents are taken with its change mark cleared.
    const bool sameTable = map && tableSources_[slot].lock() == table;
    upload = !sameTable || table->dirty();
    // The image's extent depends on the resolution. Another table of the same resolution refills
    // the existing image, while going from 16 to 32 needs a new one.
    recreate = !map || tableResolutions_[slot] != table->resolution();
    if (upload) {
      info = tableInfo(table->takeFlatRGBAFloats(), table->resolution());
      tableSources_[slot] = table;
      tableResolutions_[slot] = table->resolution();
    }
  }
  if (upload && !uploadColorMap(vkBundle_, map, info, recreate)) {
    return false;
  }
  // Written after the upload, because uploadColorMap may have replaced the map and with it the
  // view and sampler the binding must name.
  writeStyleImage(number, map->imageInfo());
  return true;
}

// Prepares the vertex and index buffers of one projected pass. meshes_ is kept at one entry per
// pass, so with three instances passes 0 to 2 own entries 0 to 2, and surplus entries go when
// instances are removed. An entry is left as it is while it was built for the same instance and
// that instance's mesh has not changed.
bool VulkanPostProcessor::manageVertexBuffers(std::size_t pass) {
  const std::size_t passes = requiredPasses();
  while (meshes_.size() < passes) meshes_.push_back(std::make_unique<PassMesh>());
  if (meshes_.size() > passes) meshes_.resize(passes);
  if (!isActive(kProjectionKind) || pass >= meshes_.size()) {
    return true;
  }
  const auto instances = projectedInstances();
  auto instance = pass < instances.size() ? instances[pass] : nullptr;
  if (!instance) {
    return true;
  }
  auto mesh = instance->meshData();
  PassMesh& entry = *meshes_[pass];
  const bool builtForThis = entry.builtFor.lock() == instance && entry.vertices.buffer() != VK_NULL_HANDLE;
  if (builtForThis && !instance->meshDirty.load()) {
    return true;
  }
  if (!mesh) {
    // The mesh is gone: the instance shows no geometry.
    entry.vertices.destroy();
    entry.indices.destroy();
    entry.indexCount = 0;
    entry.builtFor = instance;
    return true;
  }
  // A mesh in the middle of an update keeps its last buffers until it is Ready.
  if (mesh->state() != TriangleMeshState::Ready) {
    return true;
  }
  // Cleared before the mesh is read, so a change that arrives during the copy sets the mark again
  // and a later call picks it up.
  instance->meshDirty = false;
  entry.vertices.destroy();
  entry.indices.destroy();
  entry.indexCount = 0;
  entry.builtFor = instance;
  // Sized by the live counts, not the capacity: 100 vertices of three floats take 1200 bytes, and
  // 200 triangles have 600 indices, which take 2400 bytes.
  const VkDeviceSize vertexBytes = mesh->vertexCount() * 12;
  const VkDeviceSize indexBytes = mesh->indicesCount() * 4;
  // An empty mesh counts as success. Vulkan does not allow buffers of size 0, so none are made;
  // indexCount stays 0 and apply skips the draw.
  if (vertexBytes == 0 || indexBytes == 0) {
    return true;
  }
  if (!hostBuffer(vkBundle_, entry.vertices, mesh->vertexData(), vertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
      !hostBuffer(vkBundle_, entry.indices, mesh->indexData(), indexBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
    SIM_LOG(Error, "Failed to create vertex/index buffer for passthrough_projected_vert");
    // Puts the mark back so that a later call tries the upload again.
    instance->meshDirty = true;
    return false;
  }
  entry.indexCount = static_cast<std::uint32_t>(mesh->indicesCount());
  ++meshUploads_;
  return true;
}

// Brings what a pass needs up to date: geometry, then uniforms, then colour maps, then the
// pipeline. It stops at the first failure, leaving the earlier steps done. Buffers, images and
// descriptors are rewritten here, so the previous pass must have ended.
bool VulkanPostProcessor::manageStylesLifecycle(bool rebuild, std::size_t pass) {
  if (!manageVertexBuffers(pass)) {
    SIM_LOG(Error, "Failed to manage lifecycle of vertex buffers");
    return false;
  }
  // The arguments are style kind, size in bytes and binding. The bindings 0, 3, 4 and 6 must be
  // the uniform ones declared in createStyleSet.
  if (!manageUBO(0, 32, 0) || !manageUBO(3, 12, 3) || !manageUBO(4, 4, 4) || !manageUBO(5, 4, 6)) {
    SIM_LOG(Error, "Failed to manage lifecycle of uniform buffers");
    return false;
  }
  // The arguments are style kind, map slot, binding and whether the map is three-dimensional. The
  // bindings 1, 2, 5, 7 and 8 must be the image ones declared in createStyleSet, and the last
  // argument decides which placeholder is used.
  if (!manageImage(1, 0, 1, false) || !manageImage(2, 1, 2, false) || !manageImage(4, 2, 5, true) ||
      !manageImage(5, 3, 7, true) || !manageImage(5, 4, 8, true)) {
    SIM_LOG(Error, "Failed to manage lifecycle of images");
    return false;
  }
  // A new projection starts the pipelines afresh; another set of styles
  // takes (or builds) the pipeline specialised for it.
  if (rebuild || pipeline_ == VK_NULL_HANDLE || pipelineKey_ != pipelineKey()) {
    return buildPipeline(rebuild);
  }
  return true;
}

// Computes the matrices of one eye and one instance into mvp_, leaving the copy to the GPU to the
// caller. mvp_ is written at the very end, so a failure on the way leaves the old matrices in
// place.
bool VulkanPostProcessor::updateMVP(std::uint32_t eye, std::size_t pass) {
  if (!isActive(kProjectionKind)) {
    return false;
  }
  const auto instances = projectedInstances();
  if (instances.empty()) {
    SIM_LOG(Error, "Projection style is applied, but no geometry instances are provided");
    return false;
  }
  auto instance = pass < instances.size() ? instances[pass] : nullptr;
  if (!instance) {
    SIM_LOG(Error, "Projection style is applied, but geometry instance is not available");
    return false;
  }
  auto session = sessionData();
  if (!session) {
    return false;
  }
  const XrGeometryInstanceTransformQV transform = instance->getTransform();
  XrViewLocateInfo viewLocateInfo{XR_TYPE_VIEW_LOCATE_INFO};
  viewLocateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  // An instance time of 0 stands for now. The views are located in the instance's own base space,
  // so its pose and the eye poses share one frame and need no further conversion.
  viewLocateInfo.displayTime = transform.time == 0 ? XrTimeImpl::nowXrTime() : transform.time;
  viewLocateInfo.space = transform.baseSpace;
  XrViewState viewState{XR_TYPE_VIEW_STATE};
  std::vector<XrSessionData::ViewDesc> viewDescs;
  const XrResult res = session->locateViews(&viewLocateInfo, &viewState, viewDescs);
  // The result is indexed by eye below, so it must hold at least eye + 1 views; a shorter list is
  // treated like a failed call.
  if (XR_FAILED(res) || viewDescs.size() <= eye) {
    SIM_LOG(Error,
            "Met Expectation: res = sessionData_.lock()->locateViews(&viewLocateInfo, &viewState, &viewDescs) != "
            "XR_SUCCESS");
    SIM_LOG(Error, "Failed to locate views! res = %d", static_cast<int>(res));
    return false;
  }
  // OpenXR stores a quaternion as x, y, z, w, whereas this glm constructor takes w first. The
  // product rotates a point and then moves it.
  auto poseMatrix = [](const XrPosef& pose) {
    const glm::quat rotation(pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
    return glm::translate(glm::mat4(1.0f), glm::vec3(pose.position.x, pose.position.y, pose.position.z)) *
           glm::mat4_cast(rotation);
  };
  // Read from right to left: the mesh is scaled in its own axes, then rotated, then moved to its
  // place in the base space.
  const glm::mat4 model =
      poseMatrix(transform.pose) * glm::scale(glm::mat4(1.0f), glm::vec3(transform.scale.x, transform.scale.y,
                                                                         transform.scale.z));
  // The located pose takes eye coordinates to the base space; the view matrix needs the opposite
  // direction, hence the inverse.
  const glm::mat4 view = glm::inverse(poseMatrix(viewDescs[eye].pose));
  const XrFovf& fov = viewDescs[eye].fov;
  // The angles are signed, with left and down normally negative. For 45 degrees on each side, l
  // and d are -1 and r and u are 1, which gives proj[0][0] = 1, proj[1][1] = -1 and offsets of 0
  // in proj[2][0] and proj[2][1]. An uneven field of view makes those offsets non-zero.
  const float l = std::tan(fov.angleLeft);
  const float r = std::tan(fov.angleRight);
  const float u = std::tan(fov.angleUp);
  const float d = std::tan(fov.angleDown);
  // Infinite perspective with reversed depth (1 at 0.05, towards 0 far away)
  // and Vulkan's downward y; glm indexes [column][row].
  glm::mat4 proj(0.0f);
  proj[0][0] = 2.0f / (r - l);
  proj[2][0] = (r + l) / (r - l);
  proj[1][1] = 2.0f / (d - u);
  proj[2][1] = (d + u) / (d - u);
  // Clip z is the constant 0.05 and clip w is the distance in front of the eye, so the depth is
  // 0.05 / distance: 1 at 0.05, 0.05 at 1 and 0.01 at 5.
  proj[3][2] = 0.05f;
  proj[2][3] = -1.0f;
  std::memcpy(mvp_.model, glm::value_ptr(model), 64);
  std::memcpy(mvp_.view, glm::value_ptr(view), 64);
  std::memcpy(mvp_.proj, glm::value_ptr(proj), 64);
  return true;
}

// Overwrites the uniform buffers in place, so the previous pass must have ended. It runs for each
// pass even when no style changed, because the matrices depend on the instance, the eye and the
// current view pose.
bool VulkanPostProcessor::sendStylesToGfx(std::uint32_t eye, std::size_t pass) {
  ubo_ = static_cast<std::uint32_t>(activeStyles_ & 0xffffffffu);
  if (postProcessorUniformBuffer_.copyFrom(&ubo_, sizeof(ubo_)) != VK_SUCCESS) {
    SIM_LOG(Error,
            "Met Expectation: postProcessorUniformBuffer_.copyFrom(&ubo_, "
            "static_cast<VkDeviceSize>(sizeof(PostProcessorUBOData))) != VK_SUCCESS");
    SIM_LOG(Error, "Failed to copy PostProcessorUBOData to GPU");
    return false;
  }
  if (isActive(kProjectionKind)) {
    if (!updateMVP(eye, pass) || mvpUniformBuffer_.copyFrom(&mvp_, sizeof(mvp_)) != VK_SUCCESS) {
      SIM_LOG(Error, "Failed to update or copy MVP to GPU");
      return false;
    }
  }
  return true;
}

void VulkanPostProcessor::finishEarlierWork() {
  // Only this post-processor's previous pass: never the queue or the device.
  passCommands_.wait(0);
}

void VulkanPostProcessor::updateDescriptorSet(VkImageView sourceView) {
  // The layout given here is the one apply moves the source image into before the draw; the two
  // must agree.
  writeImage(vkBundle_->device, descriptorSet_, 0, {sampler_, sourceView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
}

// Draws the styled source into one eye's output and returns once the work is submitted, not when
// it is done. outputIndex selects a framebuffer built on this object's own swapchain for that eye,
// so output must be that swapchain. With projection on and no instances it succeeds and leaves the
// output untouched.
XrResult VulkanPostProcessor::apply(XrSwapchainData& source, std::uint32_t sourceIndex, XrSwapchainData& output,
                                    std::uint32_t outputIndex, std::uint32_t eye) {
  auto sourceImages = std::dynamic_pointer_cast<VulkanRhiSwapchain>(source.compositorSwapchain());
  auto outputImages = std::dynamic_pointer_cast<VulkanRhiSwapchain>(output.compositorSwapchain());
  const VkImageView sourceView = sourceImages ? sourceImages->imageView(sourceIndex, 0) : VK_NULL_HANDLE;
  const VkImage sourceImage = sourceImages ? sourceImages->image(sourceIndex) : VK_NULL_HANDLE;
  const VkImage outputImage = outputImages ? outputImages->image(outputIndex) : VK_NULL_HANDLE;
  // eye is tested before it indexes frameBuffers_, which has entries for eyes 0 and 1; the
  // short-circuit keeps the order.
  if (sourceView == VK_NULL_HANDLE || sourceImage == VK_NULL_HANDLE || outputImage == VK_NULL_HANDLE || eye > 1 ||
      outputIndex >= frameBuffers_[eye].size()) {
    SIM_LOG(Error, "Failed to get image from swapchain");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  const bool projected = isActive(kProjectionKind);
  const std::size_t passes = projected ? projectedInstanceCount() : 1;
  if (passes == 0) {
    return XR_SUCCESS;
  }
  // Read once for the whole call, so that each pass gets the same answer and each instance has its
  // geometry brought up to date.
  const bool dirty = isDirty();
  const std::uint32_t width = output.width();
  const std::uint32_t height = output.height();
  for (std::size_t pass = 0; pass < passes; ++pass) {
    // The previous pass reads the descriptor set, the uniform buffers and the
    // style data rewritten below: it ends first.
    passCommands_.wait(0);
    if (dirty) {
      // Turning projection on or off changes the vertex stage, so the pipelines start over. That
      // happens in pass 0 alone; repeating it would destroy and rebuild them for each instance.
      const bool rebuild = pass == 0 && (isActive(kProjectionKind) != wasActive(kProjectionKind));
      bool done = manageStylesLifecycle(rebuild, pass);
      // The second try does not empty the pipeline cache, and it builds a pipeline just when the
      // one held is missing or has another key.
      if (!done && rebuild) {
        done = manageStylesLifecycle(false, pass);
      }
      // Cleared in the last pass, after the other instances have had their turn.
      if (done && pass + 1 == passes) {
        markClean();
      }
    }
    // The program is specialised for the styles it draws (it leaves out
    // steps that have no effect for them), so it must be the one built for
    // the styles in the uniform block, even after a failed update above.
    if (pipeline_ != VK_NULL_HANDLE && pipelineKey_ != pipelineKey()) {
      buildPipeline(false);
    }
    if (pipeline_ == VK_NULL_HANDLE) {
      return XR_ERROR_RUNTIME_FAILURE;
    }
    updateDescriptorSet(sourceView);
    if (!sendStylesToGfx(eye, pass)) {
      return XR_ERROR_RUNTIME_FAILURE;
    }
    VkCommandBuffer commands = passCommands_.begin(0);
    if (commands == VK_NULL_HANDLE) {
      SIM_LOG(Error, "Failed to record the passthrough post processing pass");
      return XR_ERROR_RUNTIME_FAILURE;
    }
    // The output is prepared in the first pass. Later passes find it as a colour attachment and
    // draw on top, so clearing it again would erase the instances drawn before.
    if (pass == 0) {
      // The output's first use has no contents to keep; later it is left as
      // a colour attachment, where the compositor samples it.
      const VkImageLayout previous = initializedOutputs_.count(outputImage) != 0
                                         ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                         : VK_IMAGE_LAYOUT_UNDEFINED;
      // Meshes may cover just part of the output, so a projected output starts as transparent
      // black. The quad is drawn across the whole area and goes without the clear.
      if (projected) {
        imageMemoryBarrier(commands, outputImage, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, previous,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, kColorRange);
        const VkClearColorValue clear{{0.0f, 0.0f, 0.0f, 0.0f}};
        vkCmdClearColorImage(commands, outputImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &kColorRange);
        imageMemoryBarrier(commands, outputImage, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, kColorRange);
      } else {
        imageMemoryBarrier(commands, outputImage, VK_ACCESS_SHADER_READ_BIT,
                           VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, previous,
                           VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, kColorRange);
      }
    }
    // The passthrough image is left as a colour attachment by its fill.
    imageMemoryBarrier(commands, sourceImage, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, kColorRange);
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = renderPass_;
    begin.framebuffer = frameBuffers_[eye][outputIndex];
    begin.renderArea = {{0, 0}, {width, height}};
    vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {width, height}};
    vkCmdSetViewport(commands, 0, 1, &viewport);
    vkCmdSetScissor(commands, 0, 1, &scissor);
    // Same order as the layouts given to the pipeline build: source image, style bits and matrices
    // as set 0, styles as set 1.
    const VkDescriptorSet sets[2] = {descriptorSet_, styleSetBuilder_.set()};
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 2, sets, 0, nullptr);
    const VkDeviceSize offset = 0;
    if (projected) {
      PassMesh* mesh = pass < meshes_.size() ? meshes_[pass].get() : nullptr;
      // A pass without geometry skips the draw but still runs its render pass and barriers, so the
      // image layouts come out the same either way.
      if (mesh && mesh->indexCount > 0 && mesh->vertices.buffer() != VK_NULL_HANDLE && cmdBindIndexBuffer_ &&
          cmdDrawIndexed_) {
        const VkBuffer vertexBuffer = mesh->vertices.buffer();
        vkCmdBindVertexBuffers(commands, 0, 1, &vertexBuffer, &offset);
        cmdBindIndexBuffer_(commands, mesh->indices.buffer(), 0, VK_INDEX_TYPE_UINT32);
        cmdDrawIndexed_(commands, mesh->indexCount, 1, 0, 0, 0);
      }
    } else {
      const VkBuffer vertexBuffer = quadBuffer_.buffer();
      vkCmdBindVertexBuffers(commands, 0, 1, &vertexBuffer, &offset);
      vkCmdDraw(commands, 4, 1, 0, 0);
    }
    vkCmdEndRenderPass(commands);
    // Returns the source to the colour attachment layout, which the barrier at the start of the
    // next pass, or of the next apply, names as its old layout.
    imageMemoryBarrier(commands, sourceImage, VK_ACCESS_SHADER_READ_BIT,
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, kColorRange);
    // The layout does not change here. The barrier makes the colour writes available to the next
    // pass, which loads and draws over them, and to later sampling.
    imageMemoryBarrier(commands, outputImage, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, kColorRange);
    // Not waited for here: the compositor's sampling of the output comes
    // after it on the same queue, ordered by the barriers above.
    if (passCommands_.end(0) != VK_SUCCESS || passCommands_.submit(0) != VK_SUCCESS) {
      SIM_LOG(Error, "Failed to submit the passthrough post processing pass");
      return XR_ERROR_RUNTIME_FAILURE;
    }
    // Noted after a successful submit, so an output whose first pass failed is still treated as
    // having no contents next time.
    initializedOutputs_.insert(outputImage);
  }
  return XR_SUCCESS;
}

// Frees the GPU objects and nulls or clears what named them. It serves both a failed
// initializeResources and the destructor, so it has to cope with objects that were never made and
// with being called twice.
void VulkanPostProcessor::destroy() {
  if (!vkBundle_) return;
  // The last pass ends before what it reads goes.
  passCommands_.destroy();
  const VkDevice device = vkBundle_->device;
  for (auto& map : colorMaps_) map.reset();
  styleSetBuilder_.destroy();
  if (renderPass_ != VK_NULL_HANDLE) vkDestroyRenderPass(device, renderPass_, nullptr);
  if (descriptorPool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, descriptorPool_, nullptr);
  if (descriptorSetLayout_ != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, descriptorSetLayout_, nullptr);
  destroyPipelines();
  if (sampler_ != VK_NULL_HANDLE) vkDestroySampler(device, sampler_, nullptr);
  // The lists are cleared as well, so a second call does not free the framebuffers again and a new
  // initializeResources starts at index 0.
  for (auto& list : frameBuffers_) {
    for (VkFramebuffer framebuffer : list) vkDestroyFramebuffer(device, framebuffer, nullptr);
    list.clear();
  }
  renderPass_ = VK_NULL_HANDLE;
  descriptorPool_ = VK_NULL_HANDLE;
  descriptorSetLayout_ = VK_NULL_HANDLE;
  descriptorSet_ = VK_NULL_HANDLE;
  sampler_ = VK_NULL_HANDLE;
  meshes_.clear();
  for (auto& buffer : styleBuffers_) buffer.destroy();
  emptyColorMap1D_.reset();
  emptyColorMap3D_.reset();
  emptyBuffer_.destroy();
  quadBuffer_.destroy();
  postProcessorUniformBuffer_.destroy();
  mvpUniformBuffer_.destroy();
  // Vulkan may hand out an old handle value for a new image, so the record of initialised outputs
  // must not carry over to later swapchains.
  initializedOutputs_.clear();
}

}  // namespace tessaly
