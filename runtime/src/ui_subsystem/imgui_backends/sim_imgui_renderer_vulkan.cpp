/*
 * Draws Dear ImGui's draw data with Vulkan, through a table of function pointers loaded before the
 * renderer's objects are made. Init builds one file-wide renderer: sampler, layouts, pipeline, the
 * font's descriptor set and a ring of vertex and index buffers. Each frame's geometry is copied
 * into the next ring slot, then recorded either whole by RenderDrawData or, after a separate
 * UploadDrawData, as chosen items by RenderDrawItems. Textures travel as descriptor sets stored in
 * ImGui's texture ids, and a font upload rewrites the font's set in place. Replaced font textures
 * wait in a retired list until the caller says that the upload has finished.
 */
#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "logs/sim_log.h"
#include "rendering/sim_vulkan_helpers.h"

namespace tessaly_embedded {
// SPIR-V code of the two shader stages. createPipeline hands each array with its size in bytes to
// shaderModule.
extern const unsigned char imgui_renderer_shader_imgui_renderer_vert_spv[];
extern const std::size_t imgui_renderer_shader_imgui_renderer_vert_spv_size;
extern const unsigned char imgui_renderer_shader_imgui_renderer_frag_spv[];
extern const std::size_t imgui_renderer_shader_imgui_renderer_frag_spv_size;
}  // namespace tessaly_embedded

namespace {

// ---- entry points ---------------------------------------------------------------

#define TESSALY_IMGUI_RENDERER_COMMANDS(X) \
  X(vkGetPhysicalDeviceMemoryProperties)   \
  X(vkCreateBuffer)                        \
  X(vkDestroyBuffer)                       \
  X(vkGetBufferMemoryRequirements)         \
  X(vkBindBufferMemory)                    \
  X(vkCreateImage)                         \
  X(vkDestroyImage)                        \
  X(vkGetImageMemoryRequirements)          \
  X(vkBindImageMemory)                     \
  X(vkCreateImageView)                     \
  X(vkDestroyImageView)                    \
  X(vkAllocateMemory)                      \
  X(vkFreeMemory)                          \
  X(vkMapMemory)                           \
  X(vkUnmapMemory)                         \
  X(vkCreateSampler)                       \
  X(vkDestroySampler)                      \
  X(vkCreateDescriptorSetLayout)           \
  X(vkDestroyDescriptorSetLayout)          \
  X(vkAllocateDescriptorSets)              \
  X(vkFreeDescriptorSets)                  \
  X(vkUpdateDescriptorSets)                \
  X(vkCreatePipelineLayout)                \
  X(vkDestroyPipelineLayout)               \
  X(vkCreateShaderModule)                  \
  X(vkDestroyShaderModule)                 \
  X(vkCreateGraphicsPipelines)             \
  X(vkDestroyPipeline)                     \
  X(vkCmdPipelineBarrier)                  \
  X(vkCmdCopyBufferToImage)                \
  X(vkCmdBindPipeline)                     \
  X(vkCmdBindVertexBuffers)                \
  X(vkCmdBindIndexBuffer)                  \
  X(vkCmdBindDescriptorSets)               \
  X(vkCmdPushConstants)                    \
  X(vkCmdSetViewport)                      \
  X(vkCmdSetScissor)                       \
  X(vkCmdDrawIndexed)

// Each name in the command list becomes a pointer member of the same name, so calls read
// vk.vkCreateBuffer and so on. Adding a name to the list both declares the pointer and makes
// loadCommands require it.
struct Commands {
#define TESSALY_DECLARE(name) PFN_##name name = nullptr;
  TESSALY_IMGUI_RENDERER_COMMANDS(TESSALY_DECLARE)
#undef TESSALY_DECLARE
};

// The table used for the Vulkan calls below. It is replaced as a whole by loadCommands, and it
// outlives Shutdown, so a later Init finds commandsLoaded set and does not load again.
Commands vk;
bool commandsLoaded = false;

// Looks up every listed function by name through the given loader. Returns true only if all were
// found.
bool loadCommands(PFN_vkVoidFunction (*loader)(const char*, void*), void* userData) {
  // The pointers go into a local table first, so a loader that misses one function leaves the
  // table in use as it was.
  Commands loaded;
  bool complete = true;
#define TESSALY_LOAD(name)                                                   \
  loaded.name = reinterpret_cast<PFN_##name>(loader(#name, userData));       \
  if (loaded.name == nullptr) {                                              \
    SIM_LOG(Error, "[ImGui Vulkan renderer] %s could not be loaded", #name); \
    complete = false;                                                        \
  }
  // A missing function clears `complete` but does not stop the loop, so the log names all that are
  // missing in one run.
  TESSALY_IMGUI_RENDERER_COMMANDS(TESSALY_LOAD)
#undef TESSALY_LOAD
  if (complete) {
    vk = loaded;
    commandsLoaded = true;
  }
  return complete;
}

// ---- renderer state ---------------------------------------------------------------

// The display's scale and translation, the vertex shader's push constants.
struct DisplayTransform {
  // Clip position is display position * scale + translate on each axis. setupRenderState computes
  // both. The struct's 16 bytes are also the size of the pipeline layout's push constant range, so
  // the shader's block has to change together with it.
  float scale[2];
  float translate[2];
};

// A buffer whose memory stays mapped for the host to write.
struct HostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // The size asked for, which can be less than the memory allocated for it. It is set only once
  // the buffer is bound and mapped, so 0 means there is no usable buffer and reserve makes one.
  VkDeviceSize size = 0;
  // Host address of the first byte, valid until destroyHostBuffer. The memory is host coherent, so
  // writes through it need no flush.
  void* mapped = nullptr;
};

// An image of the font atlas with its memory and view.
struct FontTexture {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
};

// The vertices and indices of one frame.
struct FrameSlot {
  HostBuffer vertices;
  HostBuffer indices;
};

struct Renderer {
  // A copy of the caller's struct. The handles and the allocator pointer inside it still belong to
  // the caller and have to stay valid until Shutdown has destroyed the objects made with them.
  ImGui_ImplVulkan_InitInfo info;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  // Read once in Init and used to pick a memory type for each buffer and image.
  VkPhysicalDeviceMemoryProperties memoryProperties{};
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkSampler fontSampler = VK_NULL_HANDLE;
  // The texture the font's descriptor set names, and the ones it named
  // before, kept until the upload that replaced them has completed.
  FontTexture font;
  // Filled by a font upload that replaces a texture, and emptied by DestroyFontUploadObjects or
  // Shutdown.
  std::vector<FontTexture> retiredFonts;
  // Allocated once in Init and rewritten by each font upload. The handle stays the same, so
  // texture ids that already hold it go on working after the atlas is rebuilt.
  VkDescriptorSet fontSet = VK_NULL_HANDLE;
  // Staging buffer of the latest font upload. The GPU reads it when the caller's command buffer
  // runs, so it has to live until that submission has completed.
  HostBuffer fontUpload;
  // One slot for each image of ImageCount, used in turn. The vector is sized once in Init and not
  // resized while the renderer lives, which keeps the `uploaded` pointer into it valid.
  std::vector<FrameSlot> frames;
  std::size_t nextFrame = 0;
  // The slot the last upload filled, and where each of its lists' vertices
  // and indices begin in it.
  FrameSlot* uploaded = nullptr;
  // Pairs of first vertex and first index, by list number. Lists of 100 vertices with 150 indices
  // and 40 vertices with 60 indices give {0, 0} and {100, 150}.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listOffsets;
  // Goes up for each set AddTexture hands out and down for each one RemoveTexture frees. The
  // font's set is not counted.
  int userTextures = 0;
};

// Null before Init, after Shutdown and after a failed Init. The entry points test it first, so
// calls made in those states do nothing or return an empty result.
std::unique_ptr<Renderer> renderer;

// True for VK_SUCCESS; any other result goes to the caller's check function too.
bool succeeded(const Renderer& r, VkResult result, const char* what) {
  if (result == VK_SUCCESS) {
    return true;
  }
  SIM_LOG(Error, "[ImGui Vulkan renderer] %s failed, %d", what, static_cast<int>(result));
  if (r.info.CheckVkResultFn != nullptr) {
    r.info.CheckVkResultFn(result);
  }
  return false;
}

// Releases whichever parts exist, so it also cleans up after a createHostBuffer that stopped
// halfway. The GPU must have finished with the buffer.
void destroyHostBuffer(const Renderer& r, HostBuffer& b) {
  if (b.mapped != nullptr) {
    vk.vkUnmapMemory(r.info.Device, b.memory);
  }
  if (b.buffer != VK_NULL_HANDLE) {
    vk.vkDestroyBuffer(r.info.Device, b.buffer, r.info.Allocator);
  }
  if (b.memory != VK_NULL_HANDLE) {
    vk.vkFreeMemory(r.info.Device, b.memory, r.info.Allocator);
  }
  // Resetting the struct turns size back to 0 and the handles to null, so a second destroy finds
  // nothing to release and reserve knows it has to build a new buffer.
  b = HostBuffer{};
}

// Makes the buffer, gives it memory of its own and leaves that mapped. `b` must be empty on entry,
// since its handles are overwritten. On failure it is empty again and nothing made here is left
// behind.
bool createHostBuffer(const Renderer& r, VkDeviceSize size, VkBufferUsageFlags usage, HostBuffer& b) {
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bufferInfo.size = size;
  bufferInfo.usage = usage;
  bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (!succeeded(r, vk.vkCreateBuffer(r.info.Device, &bufferInfo, r.info.Allocator, &b.buffer), "vkCreateBuffer")) {
    // Vulkan leaves output handles undefined when a create call fails, so they are set to null
    // before any cleanup looks at them.
    b.buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements requirements{};
  vk.vkGetBufferMemoryRequirements(r.info.Device, b.buffer, &requirements);
  VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocateInfo.allocationSize = requirements.size;
  // Host visible lets the CPU map the memory, and host coherent makes its writes reach the device
  // without explicit flushes, which nothing here issues.
  allocateInfo.memoryTypeIndex =
      tessaly::findMemoryTypeIndex(r.memoryProperties, requirements.memoryTypeBits,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (!succeeded(r, vk.vkAllocateMemory(r.info.Device, &allocateInfo, r.info.Allocator, &b.memory),
                 "vkAllocateMemory")) {
    b.memory = VK_NULL_HANDLE;
    destroyHostBuffer(r, b);
    return false;
  }
  if (!succeeded(r, vk.vkBindBufferMemory(r.info.Device, b.buffer, b.memory, 0), "vkBindBufferMemory") ||
      !succeeded(r, vk.vkMapMemory(r.info.Device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory")) {
    // Whether the bind or the map failed, nothing is mapped at this point. Clearing the pointer
    // keeps destroyHostBuffer from unmapping.
    b.mapped = nullptr;
    destroyHostBuffer(r, b);
    return false;
  }
  b.size = size;
  return true;
}

// Grows the buffer to hold `needed` bytes; what it held is lost.
bool reserve(const Renderer& r, HostBuffer& b, VkDeviceSize needed, VkBufferUsageFlags usage) {
  // A buffer that is large enough is kept with its old contents, so in steady use a frame
  // allocates nothing.
  if (b.size >= needed) {
    return true;
  }
  // Growth starts at 64 KiB, or at the current size, and doubles until it fits. A need of 200000
  // bytes from an empty buffer goes 65536, 131072, 262144, so a slowly growing interface is not
  // reallocated every frame.
  VkDeviceSize size = std::max<VkDeviceSize>(b.size, 64 * 1024);
  while (size < needed) {
    size *= 2;
  }
  // The old buffer goes at once, so no submitted command buffer may still read it. If making the
  // new one fails, the buffer stays empty and the next call tries again.
  destroyHostBuffer(r, b);
  return createHostBuffer(r, size, usage, b);
}

// Releases whichever of the three exist, the view before the image it was made from, and leaves
// the struct empty. No pending command buffer may still sample the image.
void destroyFontTexture(const Renderer& r, FontTexture& t) {
  const VkDevice device = r.info.Device;
  if (t.view != VK_NULL_HANDLE) {
    vk.vkDestroyImageView(device, t.view, r.info.Allocator);
  }
  if (t.image != VK_NULL_HANDLE) {
    vk.vkDestroyImage(device, t.image, r.info.Allocator);
  }
  if (t.memory != VK_NULL_HANDLE) {
    vk.vkFreeMemory(device, t.memory, r.info.Allocator);
  }
  t = FontTexture{};
}

void destroyRetiredFonts(Renderer& r) {
  for (FontTexture& t : r.retiredFonts) {
    destroyFontTexture(r, t);
  }
  r.retiredFonts.clear();
}

// A sampled RGBA8 image of `extent` with its memory and view; empty (with
// nothing left made) on failure.
FontTexture createFontTexture(const Renderer& r, VkExtent3D extent) {
  const VkDevice device = r.info.Device;
  FontTexture t;
  VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  imageInfo.imageType = VK_IMAGE_TYPE_2D;
  imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
  imageInfo.extent = extent;
  imageInfo.mipLevels = 1;
  imageInfo.arrayLayers = 1;
  imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
  imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Transfer destination is for the copy from the staging buffer and sampled is for drawing.
  // Optimal tiling cannot be written from the host in a portable way, hence the staging copy.
  imageInfo.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!succeeded(r, vk.vkCreateImage(device, &imageInfo, r.info.Allocator, &t.image), "vkCreateImage")) {
    return {};
  }
  VkMemoryRequirements requirements{};
  vk.vkGetImageMemoryRequirements(device, t.image, &requirements);
  VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocateInfo.allocationSize = requirements.size;
  allocateInfo.memoryTypeIndex = tessaly::findMemoryTypeIndex(r.memoryProperties, requirements.memoryTypeBits,
                                                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!succeeded(r, vk.vkAllocateMemory(device, &allocateInfo, r.info.Allocator, &t.memory), "vkAllocateMemory")) {
    t.memory = VK_NULL_HANDLE;
    destroyFontTexture(r, t);
    return {};
  }
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.image = t.image;
  viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
  viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
  viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (!succeeded(r, vk.vkBindImageMemory(device, t.image, t.memory, 0), "vkBindImageMemory") ||
      !succeeded(r, vk.vkCreateImageView(device, &viewInfo, r.info.Allocator, &t.view), "vkCreateImageView")) {
    // The view is null after either failure, since the bind comes first and a failed view creation
    // leaves the handle undefined. The image and its memory are then released.
    t.view = VK_NULL_HANDLE;
    destroyFontTexture(r, t);
    return {};
  }
  return t;
}

// Everything the renderer made; its descriptor sets stay with the pool.
void destroyRenderer(Renderer& r) {
  // Also used on a half-built renderer when Init fails, so each handle is tested before it is
  // destroyed. The device must have finished all work that uses these objects.
  const VkDevice device = r.info.Device;
  for (FrameSlot& frame : r.frames) {
    destroyHostBuffer(r, frame.vertices);
    destroyHostBuffer(r, frame.indices);
  }
  r.frames.clear();
  destroyHostBuffer(r, r.fontUpload);
  destroyFontTexture(r, r.font);
  destroyRetiredFonts(r);
  if (r.pipeline != VK_NULL_HANDLE) {
    vk.vkDestroyPipeline(device, r.pipeline, r.info.Allocator);
  }
  if (r.pipelineLayout != VK_NULL_HANDLE) {
    vk.vkDestroyPipelineLayout(device, r.pipelineLayout, r.info.Allocator);
  }
  if (r.setLayout != VK_NULL_HANDLE) {
    vk.vkDestroyDescriptorSetLayout(device, r.setLayout, r.info.Allocator);
  }
  if (r.fontSampler != VK_NULL_HANDLE) {
    vk.vkDestroySampler(device, r.fontSampler, r.info.Allocator);
  }
  r.pipeline = VK_NULL_HANDLE;
  r.pipelineLayout = VK_NULL_HANDLE;
  r.setLayout = VK_NULL_HANDLE;
  r.fontSampler = VK_NULL_HANDLE;
}

VkShaderModule shaderModule(const Renderer& r, const unsigned char* code, std::size_t size) {
  // The embedded bytes carry no alignment: the words are copied out.
  std::vector<std::uint32_t> words((size + 3) / 4);
  std::memcpy(words.data(), code, size);
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan takes this size in bytes, not words, and requires a multiple of 4.
  info.codeSize = size;
  info.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (!succeeded(r, vk.vkCreateShaderModule(r.info.Device, &info, r.info.Allocator, &module),
                 "vkCreateShaderModule")) {
    return VK_NULL_HANDLE;
  }
  return module;
}

// Builds the pipeline for the render pass and subpass given to Init. It needs r.pipelineLayout, so
// it runs last in createDeviceObjects. Both shader modules are released on every path.
bool createPipeline(Renderer& r) {
  const VkShaderModule vertex = shaderModule(r, tessaly_embedded::imgui_renderer_shader_imgui_renderer_vert_spv,
                                             tessaly_embedded::imgui_renderer_shader_imgui_renderer_vert_spv_size);
  const VkShaderModule fragment = shaderModule(r, tessaly_embedded::imgui_renderer_shader_imgui_renderer_frag_spv,
                                               tessaly_embedded::imgui_renderer_shader_imgui_renderer_frag_spv_size);
  bool made = false;
  if (vertex != VK_NULL_HANDLE && fragment != VK_NULL_HANDLE) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vertex,
                 "main", nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                 fragment, "main", nullptr};

    const VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    // The locations 0, 1 and 2 have to match the vertex shader's inputs. Offsets are taken from
    // ImDrawVert itself, so a reordered vertex struct still reads correctly.
    const VkVertexInputAttributeDescription attributes[] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, uv))},
        // ImU32 colours hold R in their lowest byte: R, G, B, A in memory.
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<std::uint32_t>(offsetof(ImDrawVert, col))}};
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = 3;
    vertexInput.pVertexAttributeDescriptions = attributes;

    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are fixed here. The values are dynamic state, set while recording, so a
    // change of window size needs no new pipeline.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // With culling off, triangles of either winding are drawn, so the order of the vertices does
    // not matter.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // A zero-cleared init info has 0 samples, which is not a valid count, so it is taken as 1.
    // Otherwise the count has to match the render pass's attachments.
    multisample.rasterizationSamples = r.info.MSAASamples != 0 ? r.info.MSAASamples : VK_SAMPLE_COUNT_1_BIT;
    // ImGui's colours are not premultiplied: colour over what is there by the
    // source's alpha; the target's alpha gathers coverage.
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    // Alpha uses factor ONE where colour uses the source's alpha. Drawing alpha 0.5 over a target
    // alpha of 0.5 gives 0.5 + 0.5 * 0.5 = 0.75, whereas the colour factors would give 0.5.
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blendState{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    // Vulkan wants one blend state for each colour attachment of the subpass, so the subpass has
    // to have exactly one. No depth-stencil state is given either, so it should have no such
    // attachment.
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
    pipelineInfo.layout = r.pipelineLayout;
    pipelineInfo.renderPass = r.renderPass;
    pipelineInfo.subpass = r.info.Subpass;
    made = succeeded(r,
                     vk.vkCreateGraphicsPipelines(r.info.Device, r.info.PipelineCache, 1, &pipelineInfo,
                                                  r.info.Allocator, &r.pipeline),
                     "vkCreateGraphicsPipelines");
    if (!made) {
      r.pipeline = VK_NULL_HANDLE;
    }
  }
  // A pipeline does not need its modules once it is created. The null test covers the case where
  // only one of the two could be made.
  for (VkShaderModule module : {vertex, fragment}) {
    if (module != VK_NULL_HANDLE) {
      vk.vkDestroyShaderModule(r.info.Device, module, r.info.Allocator);
    }
  }
  return made;
}

// Makes the objects in order of need: the set layout goes into the pipeline layout, and that into
// the pipeline. On failure it returns at once with the failed handle null, and Init's call to
// destroyRenderer releases what was made before.
bool createDeviceObjects(Renderer& r) {
  // Used for the font's texture alone; callers of AddTexture bring their own sampler.
  const VkSamplerCreateInfo samplerInfo = tessaly::repeatingSamplerInfo(VK_FILTER_LINEAR, -1000.0f, 1000.0f);
  if (!succeeded(r, vk.vkCreateSampler(r.info.Device, &samplerInfo, r.info.Allocator, &r.fontSampler),
                 "vkCreateSampler")) {
    r.fontSampler = VK_NULL_HANDLE;
    return false;
  }
  // Every texture, the font's and the users', is one combined image sampler.
  const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layoutInfo.bindingCount = 1;
  layoutInfo.pBindings = &binding;
  if (!succeeded(r, vk.vkCreateDescriptorSetLayout(r.info.Device, &layoutInfo, r.info.Allocator, &r.setLayout),
                 "vkCreateDescriptorSetLayout")) {
    r.setLayout = VK_NULL_HANDLE;
    return false;
  }
  const VkPushConstantRange pushRange{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(DisplayTransform)};
  VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipelineLayoutInfo.setLayoutCount = 1;
  pipelineLayoutInfo.pSetLayouts = &r.setLayout;
  pipelineLayoutInfo.pushConstantRangeCount = 1;
  pipelineLayoutInfo.pPushConstantRanges = &pushRange;
  if (!succeeded(r,
                 vk.vkCreatePipelineLayout(r.info.Device, &pipelineLayoutInfo, r.info.Allocator, &r.pipelineLayout),
                 "vkCreatePipelineLayout")) {
    r.pipelineLayout = VK_NULL_HANDLE;
    return false;
  }
  return createPipeline(r);
}

// Takes one set from the caller's pool and writes the texture into it. The pool has to be free of
// use by other threads during the call. A full pool gives a null set, which the draw loops skip.
VkDescriptorSet allocateTextureSet(Renderer& r, VkSampler sampler, VkImageView view, VkImageLayout layout) {
  VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocateInfo.descriptorPool = r.info.DescriptorPool;
  allocateInfo.descriptorSetCount = 1;
  allocateInfo.pSetLayouts = &r.setLayout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!succeeded(r, vk.vkAllocateDescriptorSets(r.info.Device, &allocateInfo, &set), "vkAllocateDescriptorSets")) {
    return VK_NULL_HANDLE;
  }
  // The layout is the one the image will be in when it is sampled. Nothing here moves the image
  // into it.
  const VkDescriptorImageInfo imageInfo{sampler, view, layout};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &imageInfo;
  vk.vkUpdateDescriptorSets(r.info.Device, 1, &write, 0, nullptr);
  return set;
}

// The state every draw command starts from: pipeline, buffers, viewport and
// the display transform. Textures are bound per command.
void setupRenderState(const Renderer& r, const ImDrawData& drawData, VkPipeline pipeline,
                      VkCommandBuffer commandBuffer, const FrameSlot* frame, float framebufferWidth,
                      float framebufferHeight) {
  vk.vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // Without vertices there is no slot to bind, but pipeline, viewport and transform are still set
  // for the user callbacks that may run.
  if (frame != nullptr) {
    const VkDeviceSize offset = 0;
    vk.vkCmdBindVertexBuffers(commandBuffer, 0, 1, &frame->vertices.buffer, &offset);
    vk.vkCmdBindIndexBuffer(commandBuffer, frame->indices.buffer, 0,
                            sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  }
  const VkViewport viewport{0.0f, 0.0f, framebufferWidth, framebufferHeight, 0.0f, 1.0f};
  vk.vkCmdSetViewport(commandBuffer, 0, 1, &viewport);
  // Display coordinates from DisplayPos to DisplayPos + DisplaySize map to
  // clip space -1 to 1; both grow downwards.
  DisplayTransform transform{};
  // With DisplayPos.x 100 and DisplaySize.x 800, scale is 0.0025 and translate is -1 - 0.25 =
  // -1.25. Position 100 then maps to -1 and position 900 to 1. The display size must not be zero.
  transform.scale[0] = 2.0f / drawData.DisplaySize.x;
  transform.scale[1] = 2.0f / drawData.DisplaySize.y;
  transform.translate[0] = -1.0f - drawData.DisplayPos.x * transform.scale[0];
  transform.translate[1] = -1.0f - drawData.DisplayPos.y * transform.scale[1];
  vk.vkCmdPushConstants(commandBuffer, r.pipelineLayout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(transform),
                        &transform);
}

}  // namespace

// ---- entry points ---------------------------------------------------------------------

bool ImGui_ImplVulkan_LoadFunctions(PFN_vkVoidFunction (*loader)(const char* functionName, void* userData),
                                    void* userData) {
  // To take effect in place of the default lookup it has to come before Init, which loads
  // functions itself only if none are loaded yet.
  return loader != nullptr && loadCommands(loader, userData);
}

// Checks the input, loads functions if needed, then builds the renderer in a local and publishes
// it at the end. A failed call therefore leaves no renderer, and Init can be called again. An
// ImGui context must be current.
bool ImGui_ImplVulkan_Init(ImGui_ImplVulkan_InitInfo* info, VkRenderPass renderPass) {
  if (renderer) {
    SIM_LOG(Error, "[ImGui Vulkan renderer] already initialised");
    return false;
  }
  // ImageCount becomes the number of frame slots, and the upload takes a remainder by it, so zero
  // is refused here.
  if (info == nullptr || info->Device == VK_NULL_HANDLE || info->PhysicalDevice == VK_NULL_HANDLE ||
      info->DescriptorPool == VK_NULL_HANDLE || renderPass == VK_NULL_HANDLE || info->ImageCount == 0 ||
      ImGui::GetCurrentContext() == nullptr) {
    SIM_LOG(Error, "[ImGui Vulkan renderer] incomplete init info, or no ImGui context");
    return false;
  }
  if (!commandsLoaded) {
    VkInstance instance = info->Instance;
    // A lambda without captures converts to the plain function pointer loadCommands expects. The
    // instance travels as the user data, which works because VkInstance is a pointer type.
    const auto viaLoader = [](const char* name, void* userData) {
      return ::vkGetInstanceProcAddr(static_cast<VkInstance>(userData), name);
    };
    if (!loadCommands(viaLoader, instance)) {
      return false;
    }
  }
  auto made = std::make_unique<Renderer>();
  made->info = *info;
  made->renderPass = renderPass;
  vk.vkGetPhysicalDeviceMemoryProperties(info->PhysicalDevice, &made->memoryProperties);
  if (!createDeviceObjects(*made)) {
    destroyRenderer(*made);
    return false;
  }
  made->frames.resize(info->ImageCount);
  // The atlas's one set, from the pool now, on the pool's thread: uploads
  // only write it (between frames).
  {
    // The set is only allocated here and names no texture until the first font upload writes it.
    // Later uploads then need nothing from the pool.
    VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocateInfo.descriptorPool = made->info.DescriptorPool;
    allocateInfo.descriptorSetCount = 1;
    allocateInfo.pSetLayouts = &made->setLayout;
    if (!succeeded(*made, vk.vkAllocateDescriptorSets(made->info.Device, &allocateInfo, &made->fontSet),
                   "vkAllocateDescriptorSets")) {
      made->fontSet = VK_NULL_HANDLE;
      destroyRenderer(*made);
      return false;
    }
  }
  renderer = std::move(made);

  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = "tessaly_vulkan";
  // Tells ImGui that VtxOffset is honoured, so it can split a list of more than 65536 vertices
  // into commands with 16-bit indices. Both draw loops must therefore add command.VtxOffset.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  return true;
}

void ImGui_ImplVulkan_Shutdown() {
  if (!renderer) {
    return;
  }
  // The device must be idle with regard to this renderer. Sets from AddTexture are not freed here,
  // and their count ends with the renderer.
  destroyRenderer(*renderer);
  renderer.reset();
  // The ImGui context may already be gone at this point. If it is still there, its texture id is
  // cleared so that it does not keep the font's set.
  if (ImGui::GetCurrentContext() != nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->SetTexID(nullptr);
    io.BackendRendererName = nullptr;
    io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
  }
}

void ImGui_ImplVulkan_NewFrame() {
  // Nothing to prepare: the buffers are filled when the frame's draw data is
  // rendered, and the font texture is made by CreateFontsTexture.
}

// Turns a command's clip rectangle into a scissor. Returns false if nothing of it lies inside the
// framebuffer, and `scissor` is then not to be used.
bool ImGui_ImplVulkan_CommandScissor(const ImDrawData& drawData, const ImDrawCmd& command, VkRect2D& scissor) {
  const float framebufferWidth = drawData.DisplaySize.x * drawData.FramebufferScale.x;
  const float framebufferHeight = drawData.DisplaySize.y * drawData.FramebufferScale.y;
  // Clip rectangles are in display coordinates; scissors in framebuffer pixels.
  const ImVec2 clipOffset = drawData.DisplayPos;
  const ImVec2 clipScale = drawData.FramebufferScale;
  // Clamped to the framebuffer because Vulkan forbids negative scissor offsets. With DisplayPos.x
  // 100 and scale 2, a clip from 90 to 210 gives -20, clamped to 0, and 220, so offset 0 and width
  // 220.
  const float x0 = std::max((command.ClipRect.x - clipOffset.x) * clipScale.x, 0.0f);
  const float y0 = std::max((command.ClipRect.y - clipOffset.y) * clipScale.y, 0.0f);
  const float x1 = std::min((command.ClipRect.z - clipOffset.x) * clipScale.x, framebufferWidth);
  const float y1 = std::min((command.ClipRect.w - clipOffset.y) * clipScale.y, framebufferHeight);
  if (x1 <= x0 || y1 <= y0) {
    return false;
  }
  scissor = {{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)},
             {static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}};
  // The casts drop fractions, so a rectangle 0.5 pixels wide passes the test above but ends with
  // width 0 and counts as invisible.
  return scissor.extent.width > 0 && scissor.extent.height > 0;
}

namespace {
// Number of uploads still to fail on purpose. Being atomic, it can be set from a different thread
// than the one that uploads.
std::atomic<int> failingUploads{0};
}  // namespace

void ImGui_ImplVulkan_FailUploadsForTests(int count) { failingUploads.store(count); }

// Copies all lists into one slot and remembers it for drawing. Returns false without a renderer,
// without vertices or if a buffer cannot be made, and then nothing counts as uploaded.
bool ImGui_ImplVulkan_UploadDrawData(const ImDrawData* drawData) {
  if (!renderer || drawData == nullptr) {
    return false;
  }
  Renderer& r = *renderer;
  // Cleared before anything can fail, so RenderDrawItems cannot draw from an older frame's buffers
  // after a failed upload.
  r.uploaded = nullptr;
  r.listOffsets.clear();
  if (drawData->TotalVtxCount <= 0) {
    return false;
  }
  // The load keeps ordinary uploads from counting below zero, and fetch_sub claims one failure.
  // With a count of 2 the next two uploads that have vertices fail and the third goes through. No
  // frame slot is used up by these.
  if (failingUploads.load() > 0 && failingUploads.fetch_sub(1) > 0) {
    return false;
  }
  // Every list's vertices and indices, one after the other, in the next frame slot.
  FrameSlot* frame = &r.frames[r.nextFrame];
  // With 3 slots the order is 0, 1, 2, 0. Nothing here waits for the GPU, so a slot's earlier
  // draws must have completed when its turn comes again. Each upload takes a slot, so several in
  // one frame go round the ring sooner.
  r.nextFrame = (r.nextFrame + 1) % r.frames.size();
  const VkDeviceSize vertexBytes = static_cast<VkDeviceSize>(drawData->TotalVtxCount) * sizeof(ImDrawVert);
  const VkDeviceSize indexBytes = static_cast<VkDeviceSize>(drawData->TotalIdxCount) * sizeof(ImDrawIdx);
  // Asking for at least 4 index bytes makes sure that an index buffer exists to be bound, even
  // when there are vertices but no indices. A need of 0 would be met by the empty buffer.
  if (!reserve(r, frame->vertices, vertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
      !reserve(r, frame->indices, std::max<VkDeviceSize>(indexBytes, 4), VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
    return false;
  }
  auto* vertices = static_cast<ImDrawVert*>(frame->vertices.mapped);
  auto* indices = static_cast<ImDrawIdx*>(frame->indices.mapped);
  std::uint32_t vertexOffset = 0;
  std::uint32_t indexOffset = 0;
  for (int n = 0; n < drawData->CmdListsCount; ++n) {
    const ImDrawList* list = drawData->CmdLists[n];
    // Pushed for empty lists too, so that the position in listOffsets equals the list's number.
    r.listOffsets.push_back({vertexOffset, indexOffset});
    if (list->VtxBuffer.Size > 0) {
      std::memcpy(vertices, list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    }
    if (list->IdxBuffer.Size > 0) {
      std::memcpy(indices, list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    }
    vertices += list->VtxBuffer.Size;
    indices += list->IdxBuffer.Size;
    vertexOffset += static_cast<std::uint32_t>(list->VtxBuffer.Size);
    indexOffset += static_cast<std::uint32_t>(list->IdxBuffer.Size);
  }
  // Set last, once both buffers are filled.
  r.uploaded = frame;
  return true;
}

// Records the chosen commands from the last upload. `drawData` has to be the data that was
// uploaded, as the stored offsets are looked up by its list numbers. It changes no renderer state,
// so one upload can be drawn by several calls, each setting up its own command buffer.
void ImGui_ImplVulkan_RenderDrawItems(const ImDrawData* drawData, VkCommandBuffer commandBuffer,
                                      const ImGui_ImplVulkan_DrawItem* items, std::size_t count) {
  if (!renderer || drawData == nullptr || renderer->uploaded == nullptr || count == 0) {
    return;
  }
  Renderer& r = *renderer;
  const float framebufferWidth = drawData->DisplaySize.x * drawData->FramebufferScale.x;
  const float framebufferHeight = drawData->DisplaySize.y * drawData->FramebufferScale.y;
  setupRenderState(r, *drawData, r.pipeline, commandBuffer, r.uploaded, framebufferWidth, framebufferHeight);
  // Starts as null in each call because the command buffer may have no set bound yet. Runs of
  // items with the same texture then bind it once.
  VkDescriptorSet bound = VK_NULL_HANDLE;
  for (std::size_t i = 0; i < count; ++i) {
    const ImGui_ImplVulkan_DrawItem& item = items[i];
    // An item naming a list or command that does not exist is skipped, not treated as an error.
    if (item.list < 0 || item.list >= drawData->CmdListsCount ||
        static_cast<std::size_t>(item.list) >= r.listOffsets.size()) {
      continue;
    }
    const ImDrawList* list = drawData->CmdLists[item.list];
    if (item.command < 0 || item.command >= list->CmdBuffer.Size) {
      continue;
    }
    const ImDrawCmd& command = list->CmdBuffer[item.command];
    const auto texture = reinterpret_cast<VkDescriptorSet>(command.TextureId);
    // User callbacks are not run here, unlike in RenderDrawData. The scissor comes from the item,
    // so an empty one has to be filtered out at this point.
    if (command.UserCallback != nullptr || command.ElemCount == 0 || texture == VK_NULL_HANDLE ||
        item.scissor.extent.width == 0 || item.scissor.extent.height == 0) {
      continue;
    }
    vk.vkCmdSetScissor(commandBuffer, 0, 1, &item.scissor);
    if (texture != bound) {
      vk.vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipelineLayout, 0, 1, &texture, 0,
                                 nullptr);
      bound = texture;
    }
    const auto [vertexOffset, indexOffset] = r.listOffsets[static_cast<std::size_t>(item.list)];
    // A list whose indices begin at 150 and a command with IdxOffset 6 give first index 156. The
    // vertex offset is added by the GPU to each index, so the indices stay as ImGui wrote them.
    vk.vkCmdDrawIndexed(commandBuffer, command.ElemCount, 1, indexOffset + command.IdxOffset,
                        static_cast<std::int32_t>(vertexOffset + command.VtxOffset), 0);
  }
}

// Uploads and records the whole draw data in one go, in list order, which is also the order of
// overlap. The command buffer has to be inside a render pass that suits the pipeline.
void ImGui_ImplVulkan_RenderDrawData(ImDrawData* drawData, VkCommandBuffer commandBuffer, VkPipeline pipeline) {
  if (!renderer || drawData == nullptr) {
    return;
  }
  Renderer& r = *renderer;
  const float framebufferWidth = drawData->DisplaySize.x * drawData->FramebufferScale.x;
  const float framebufferHeight = drawData->DisplaySize.y * drawData->FramebufferScale.y;
  // A minimised window has no area. Returning here also avoids dividing by a zero display size in
  // setupRenderState, and no callbacks run.
  if (framebufferWidth <= 0.0f || framebufferHeight <= 0.0f) {
    return;
  }
  // A pipeline of the caller's own has to be compatible with this renderer's layout, because the
  // push constants and texture sets are bound through that.
  if (pipeline == VK_NULL_HANDLE) {
    pipeline = r.pipeline;
  }
  if (drawData->TotalVtxCount > 0 && !ImGui_ImplVulkan_UploadDrawData(drawData)) {
    return;
  }
  // Without vertices the loop still runs, with a null frame, so that user callbacks are called
  // while draws are skipped.
  FrameSlot* frame = drawData->TotalVtxCount > 0 ? r.uploaded : nullptr;

  setupRenderState(r, *drawData, pipeline, commandBuffer, frame, framebufferWidth, framebufferHeight);
  VkDescriptorSet bound = VK_NULL_HANDLE;
  std::uint32_t listVertexOffset = 0;
  std::uint32_t listIndexOffset = 0;
  for (int n = 0; n < drawData->CmdListsCount; ++n) {
    const ImDrawList* list = drawData->CmdLists[n];
    for (const ImDrawCmd& command : list->CmdBuffer) {
      if (command.UserCallback != nullptr) {
        // This value is a marker that ImGui defines, not a function to call. It asks for the
        // starting state again, usually after a callback that changed it.
        if (command.UserCallback == ImDrawCallback_ResetRenderState) {
          setupRenderState(r, *drawData, pipeline, commandBuffer, frame, framebufferWidth, framebufferHeight);
        } else {
          command.UserCallback(list, &command);
        }
        // Either way the texture is bound again by the next draw.
        bound = VK_NULL_HANDLE;
        continue;
      }
      // A command without a texture (an image that has none yet) draws nothing.
      const auto texture = reinterpret_cast<VkDescriptorSet>(command.TextureId);
      VkRect2D scissor{};
      if (!ImGui_ImplVulkan_CommandScissor(*drawData, command, scissor) || command.ElemCount == 0 ||
          texture == VK_NULL_HANDLE || frame == nullptr) {
        continue;
      }
      vk.vkCmdSetScissor(commandBuffer, 0, 1, &scissor);
      if (texture != bound) {
        vk.vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipelineLayout, 0, 1, &texture,
                                   0, nullptr);
        bound = texture;
      }
      vk.vkCmdDrawIndexed(commandBuffer, command.ElemCount, 1, listIndexOffset + command.IdxOffset,
                          static_cast<std::int32_t>(listVertexOffset + command.VtxOffset), 0);
    }
    // Advanced by the full list size even if commands were skipped, which gives the same running
    // sums the upload used to lay out the lists.
    listVertexOffset += static_cast<std::uint32_t>(list->VtxBuffer.Size);
    listIndexOffset += static_cast<std::uint32_t>(list->IdxBuffer.Size);
  }
}

bool ImGui_ImplVulkan_CreateFontsTexture(VkCommandBuffer commandBuffer) {
  if (!renderer || ImGui::GetCurrentContext() == nullptr) {
    return false;
  }
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // ImGui builds the atlas on this call if that has not been done, and it keeps ownership of the
  // pixels.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  if (!ImGui_ImplVulkan_CreateFontsTextureFromPixels(commandBuffer, pixels, width, height)) {
    return false;
  }
  // Set only after the upload is recorded. On failure the atlas keeps the id it had.
  ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(renderer->fontSet));
  return true;
}

// Records the upload of width * height RGBA pixels, 4 bytes each with no padding between rows. The
// pixels are copied before it returns, so the caller may free them. The command buffer must be
// outside a render pass and be submitted before or with the first draw that uses the new texture.
bool ImGui_ImplVulkan_CreateFontsTextureFromPixels(VkCommandBuffer commandBuffer, const unsigned char* pixels,
                                                   int width, int height) {
  if (!renderer || renderer->fontSet == VK_NULL_HANDLE || pixels == nullptr || width <= 0 || height <= 0) {
    return false;
  }
  Renderer& r = *renderer;
  // Widened to 64 bits before multiplying: 32768 * 32768 * 4 is 4294967296, too large for a 32-bit
  // value.
  const VkDeviceSize bytes = static_cast<VkDeviceSize>(width) * static_cast<VkDeviceSize>(height) * 4;
  const VkExtent3D extent{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1};
  // The new texture and its upload buffer are made before anything of the
  // current texture changes: a failure leaves the atlas drawing with the
  // texture it has.
  destroyHostBuffer(r, r.fontUpload);
  FontTexture made = createFontTexture(r, extent);
  if (made.view == VK_NULL_HANDLE) {
    return false;
  }
  if (!createHostBuffer(r, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, r.fontUpload)) {
    destroyFontTexture(r, made);
    return false;
  }
  // Names the layout the image has after the second barrier, not its layout now. That is valid
  // because sampling happens only after the recorded upload has run.
  const VkDescriptorImageInfo image{r.fontSampler, made.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = r.fontSet;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  vk.vkUpdateDescriptorSets(r.info.Device, 1, &write, 0, nullptr);
  std::memcpy(r.fontUpload.mapped, pixels, static_cast<std::size_t>(bytes));

  // Undefined to transfer destination, the copy, then to sampling by fragment shaders.
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = made.image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The image is new, so there is no earlier access to wait for, and the undefined old layout lets
  // the driver ignore its contents.
  barrier.srcAccessMask = 0;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  vk.vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                          nullptr, 0, nullptr, 1, &barrier);
  // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed, as
  // the pixels are.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = extent;
  vk.vkCmdCopyBufferToImage(commandBuffer, r.fontUpload.buffer, made.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                            &region);
  // Makes the copied texels visible to fragment shaders. Without this barrier a draw could sample
  // the image before the copy is done or in the wrong layout.
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  vk.vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                          nullptr, 0, nullptr, 1, &barrier);

  // The set names the new texture now; the old one goes once the upload the
  // caller submits has completed (DestroyFontUploadObjects).
  if (r.font.view != VK_NULL_HANDLE) {
    r.retiredFonts.push_back(r.font);
  }
  r.font = made;
  return true;
}

// The same handle from Init to Shutdown. For code that uploads from its own pixels, since that
// path leaves the atlas's texture id alone.
VkDescriptorSet ImGui_ImplVulkan_FontDescriptorSet() { return renderer ? renderer->fontSet : VK_NULL_HANDLE; }

// Call it once the submission with the font copy has completed and no pending frame samples a
// replaced texture, as both are destroyed at once. The current font texture stays.
void ImGui_ImplVulkan_DestroyFontUploadObjects() {
  if (renderer) {
    destroyHostBuffer(*renderer, renderer->fontUpload);
    destroyRetiredFonts(*renderer);
  }
}

// The caller keeps ownership of the sampler and view, which must outlive the set's use. The result
// goes into an ImTextureID, and null means there is no renderer or the allocation failed.
VkDescriptorSet ImGui_ImplVulkan_AddTexture(VkSampler sampler, VkImageView imageView, VkImageLayout imageLayout) {
  if (!renderer) {
    return VK_NULL_HANDLE;
  }
  const VkDescriptorSet set = allocateTextureSet(*renderer, sampler, imageView, imageLayout);
  if (set != VK_NULL_HANDLE) {
    ++renderer->userTextures;
  }
  return set;
}

void ImGui_ImplVulkan_RemoveTexture(VkDescriptorSet descriptorSet) {
  if (!renderer || descriptorSet == VK_NULL_HANDLE) {
    return;
  }
  // The pool must have been created with the flag that allows single sets to be freed, and no
  // pending command buffer may still use the set. The image view and sampler are left to their
  // owner.
  vk.vkFreeDescriptorSets(renderer->info.Device, renderer->info.DescriptorPool, 1, &descriptorSet);
  --renderer->userTextures;
}

int ImGui_ImplVulkan_UserTextureCount() { return renderer ? renderer->userTextures : 0; }
