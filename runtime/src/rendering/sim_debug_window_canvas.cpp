/*
 * Keeps a window's picture in an image of its own, redraws the parts that changed since the last
 * frame, and copies the whole picture into the image shown. record() drives a frame: it finds the
 * eye quads, works out what lies over each, compares the draw data with the last frame's, then
 * draws into the overlay and after it into the canvas. Eye views bypass the renderer's own draws
 * and are redrawn in each recorded frame, with what covers them folded into constants or read from
 * the overlay. The shown members describe what the canvas holds, and the next frame builds on them
 * when valid_ is set.
 */
#include "rendering/sim_debug_window_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "logs/sim_log.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_render_pass.h"

namespace tessaly_embedded {
// setUp() reads these bytes as 32-bit words, so their definitions must be aligned to four bytes.
extern const unsigned char imgui_renderer_shader_window_eye_vert_spv[];
extern const std::size_t imgui_renderer_shader_window_eye_vert_spv_size;
extern const unsigned char imgui_renderer_shader_window_eye_frag_spv[];
extern const std::size_t imgui_renderer_shader_window_eye_frag_spv_size;
}  // namespace tessaly_embedded

namespace tessaly {

namespace {

// A pixel is inside an eye's quad when its centre is farther than this from
// the quad's edges: pixels on an edge are left to the rasterizer's own rule
// (they are drawn the plain way, with the rest around the eye).
constexpr float kEdgeMargin = 1.0f / 256.0f;

// The eye's push constants (window_eye.frag).
struct EyeConstants {
  // The block is pushed as raw bytes, so the order and offsets must match the shader's: the four
  // pairs sit at 0, 8, 16 and 24, the three four-float members at 32, 48 and 64. That is 80 bytes
  // without padding, within the 128 that Vulkan guarantees for push constants.
  float origin[2];
  float size[2];
  float uvOrigin[2];
  float uvSize[2];
  float tint[4];
  // The washes over an eye view, folded by coverEye() into one multiply and one add per channel.
  // Scale 1 and offset 0 leave the colour as it is.
  float scale[4];
  float offset[4];
};

// One command that draws one axis-aligned rectangle of one colour: two
// triangles that meet on a diagonal, texture coordinates that follow x and y
// alone (framebuffer pixels).
struct QuadShape {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float u[2]{};  // at x0 and x1
  float v[2]{};  // at y0 and y1
  ImU32 colour = 0;
};

// Recognises the shape from the six vertices alone: it takes their bounding box, then requires
// that each vertex sits on a corner of it, that texture coordinates agree along each side, and
// that the two triangles together fill the box. On false, shape is left untouched.
bool quadShape(const ImDrawData& drawData, const ImDrawList& list, const ImDrawCmd& command, QuadShape& shape) {
  if (command.UserCallback != nullptr || command.TextureId == nullptr || command.ElemCount != 6) {
    return false;
  }
  const ImVec2 offset = drawData.DisplayPos;
  const ImVec2 scale = drawData.FramebufferScale;
  ImDrawVert corners[6];
  for (int k = 0; k < 6; ++k) {
    // Indices count from the command's VtxOffset, not from the start of the list's vertex buffer,
    // so both offsets are needed.
    corners[k] =
        list.VtxBuffer[static_cast<int>(command.VtxOffset + list.IdxBuffer[static_cast<int>(command.IdxOffset) + k])];
    corners[k].pos = ImVec2((corners[k].pos.x - offset.x) * scale.x, (corners[k].pos.y - offset.y) * scale.y);
  }
  QuadShape q;
  q.x0 = q.x1 = corners[0].pos.x;
  q.y0 = q.y1 = corners[0].pos.y;
  q.colour = corners[0].col;
  for (const ImDrawVert& c : corners) {
    q.x0 = std::min(q.x0, c.pos.x);
    q.x1 = std::max(q.x1, c.pos.x);
    q.y0 = std::min(q.y0, c.pos.y);
    q.y1 = std::max(q.y1, c.pos.y);
  }
  bool seenU[2]{}, seenV[2]{};
  int triangles[2]{};  // the corners each triangle uses, as bits
  for (int k = 0; k < 6; ++k) {
    const ImDrawVert& c = corners[k];
    // Exact float comparison works here because the box edges were picked from these same values
    // by min and max. A vertex between the edges matches neither side and the shape is refused.
    const int right = c.pos.x == q.x1 ? 1 : 0;
    const int bottom = c.pos.y == q.y1 ? 1 : 0;
    if ((c.pos.x != q.x0 && right == 0) || (c.pos.y != q.y0 && bottom == 0) || c.col != q.colour ||
        (seenU[right] && q.u[right] != c.uv.x) || (seenV[bottom] && q.v[bottom] != c.uv.y)) {
      return false;
    }
    q.u[right] = c.uv.x;
    q.v[bottom] = c.uv.y;
    seenU[right] = seenV[bottom] = true;
    // Corners are numbered right + 2 * bottom: top left is bit 0x1, top right 0x2, bottom left
    // 0x4, bottom right 0x8. Triangles of top left, top right, bottom right and of top left,
    // bottom right, bottom left give 0xB and 0xD: together 0xF, shared 0x9, the falling diagonal.
    // The rising diagonal shares 0x6.
    triangles[k / 3] |= 1 << (right + 2 * bottom);
  }
  // All four corners, two opposite ones shared (so three each).
  const int shared = triangles[0] & triangles[1];
  // A box without width or height fails here too: its vertices all count as right or as bottom, so
  // the other corners stay unset. An accepted shape therefore has a size above zero on both axes.
  if ((triangles[0] | triangles[1]) != 0xF || (shared != 0x9 && shared != 0x6)) {
    return false;
  }
  shape = q;
  return true;
}

// The pixels whose centres lie inside [low, high) on one axis by more than
// the margin: [first, end).
std::int32_t firstInside(float low) { return static_cast<std::int32_t>(std::floor(low + kEdgeMargin - 0.5f)) + 1; }
// Pixel i has its centre at i + 0.5. For edges at 10 and 20 the two functions give 10 and 20, so
// pixels 10 to 19. For edges at 10.5 and 20.5 the centres of pixels 10 and 20 lie on the edges,
// and the range becomes 11 to 20, which leaves both out.
std::int32_t endInside(float high) { return static_cast<std::int32_t>(std::ceil(high - kEdgeMargin - 0.5f)); }

PixelRect insideOf(const QuadShape& q) {
  return {firstInside(q.x0), firstInside(q.y0), endInside(q.x1), endInside(q.y1)};
}

// One mip level and one layer, as createImage() makes them; the target image is addressed the same
// way.
constexpr VkImageSubresourceRange kColour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// The rectangle must not be inverted: the sizes are cast to unsigned, so an x1 below x0 would turn
// into a huge width.
VkRect2D toRect2D(const PixelRect& r) {
  return {{r.x0, r.y0}, {static_cast<std::uint32_t>(r.x1 - r.x0), static_cast<std::uint32_t>(r.y1 - r.y0)}};
}

// Used for render areas, which may take in pixels between the rectangles. Those keep their
// content, because the render pass loads and stores what it does not draw.
PixelRect boundsOf(const std::vector<PixelRect>& rects) {
  PixelRect all;
  for (const PixelRect& r : rects) {
    all = all.bounds(r);
  }
  return all;
}

}  // namespace

// ---- making and destroying ------------------------------------------------------

std::unique_ptr<DebugWindowCanvas> DebugWindowCanvas::create(VkDevice device,
                                                             const VkPhysicalDeviceMemoryProperties& memory,
                                                             VkFormat format, VkExtent2D extent) {
  std::unique_ptr<DebugWindowCanvas> canvas(new DebugWindowCanvas());
  // Set before anything can fail: a canvas given up below runs its destructor, which needs the
  // device to release whatever setUp() had made by then.
  canvas->device_ = device;
  canvas->format_ = format;
  canvas->extent_ = extent;
  if (extent.width == 0 || extent.height == 0 || !canvas->setUp(memory)) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] the window's picture (%ux%u) could not be made", extent.width,
            extent.height);
    return nullptr;
  }
  return canvas;
}

// Fills the image step by step and returns at the first failure without cleaning up; the handles
// made so far stay in the image for destroyImage(). The render pass must exist already, since the
// framebuffer is made against it.
bool DebugWindowCanvas::createImage(const VkPhysicalDeviceMemoryProperties& memory, VkImageUsageFlags usage,
                                    Image& image) {
  VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  imageInfo.imageType = VK_IMAGE_TYPE_2D;
  imageInfo.format = format_;
  imageInfo.extent = {extent_.width, extent_.height, 1};
  imageInfo.mipLevels = 1;
  imageInfo.arrayLayers = 1;
  imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
  imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
  imageInfo.usage = usage;
  imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (::vkCreateImage(device_, &imageInfo, nullptr, &image.image) != VK_SUCCESS) {
    // A failed create call leaves the handle's value unspecified, so it is set back to null.
    // Vulkan's destroy calls ignore null handles, which lets one destructor serve a half-made
    // canvas.
    image.image = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements requirements{};
  ::vkGetImageMemoryRequirements(device_, image.image, &requirements);
  VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocateInfo.allocationSize = requirements.size;
  allocateInfo.memoryTypeIndex =
      findMemoryTypeIndex(memory, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (::vkAllocateMemory(device_, &allocateInfo, nullptr, &image.memory) != VK_SUCCESS) {
    image.memory = VK_NULL_HANDLE;
    return false;
  }
  if (::vkBindImageMemory(device_, image.image, image.memory, 0) != VK_SUCCESS) {
    return false;
  }
  VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  viewInfo.image = image.image;
  viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
  viewInfo.format = format_;
  viewInfo.subresourceRange = kColour;
  if (::vkCreateImageView(device_, &viewInfo, nullptr, &image.view) != VK_SUCCESS) {
    image.view = VK_NULL_HANDLE;
    return false;
  }
  VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  framebufferInfo.renderPass = renderPass_;
  framebufferInfo.attachmentCount = 1;
  framebufferInfo.pAttachments = &image.view;
  framebufferInfo.width = extent_.width;
  framebufferInfo.height = extent_.height;
  framebufferInfo.layers = 1;
  if (::vkCreateFramebuffer(device_, &framebufferInfo, nullptr, &image.framebuffer) != VK_SUCCESS) {
    image.framebuffer = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// Goes from user to used: framebuffer, view, image, then the memory below it. The device must have
// finished with all of them. The reset keeps a second call from freeing the same handles again.
void DebugWindowCanvas::destroyImage(Image& image) {
  ::vkDestroyFramebuffer(device_, image.framebuffer, nullptr);
  ::vkDestroyImageView(device_, image.view, nullptr);
  ::vkDestroyImage(device_, image.image, nullptr);
  ::vkFreeMemory(device_, image.memory, nullptr);
  image = Image{};
}

// Builds everything in order of dependence: render pass, images with their framebuffers, the
// overlay's descriptor set, the pipeline layout, the two pipelines. Each early return leaves the
// members made so far to the destructor.
bool DebugWindowCanvas::setUp(const VkPhysicalDeviceMemoryProperties& memory) {
  // Drawn over what it holds: loaded, kept, a colour attachment before and after.
  if (createLoadedColorRenderPass(device_, format_, &renderPass_) != VK_SUCCESS) {
    renderPass_ = VK_NULL_HANDLE;
    return false;
  }
  // Both images are drawn into, but they are read differently: the canvas is the source of the
  // copy to the window, while the overlay is sampled by the eye's fragment shader.
  if (!createImage(memory, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, canvas_) ||
      !createImage(memory, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, overlay_)) {
    return false;
  }
  // The overlay is read texel by texel; the eyes through their own samplers.
  const VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_NEAREST, 0.0f, 0.0f);
  if (::vkCreateSampler(device_, &samplerInfo, nullptr, &sampler_) != VK_SUCCESS) {
    sampler_ = VK_NULL_HANDLE;
    return false;
  }
  // One combined image sampler, as each of the renderer's textures is: the
  // eyes' descriptor sets are the renderer's.
  const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layoutInfo.bindingCount = 1;
  layoutInfo.pBindings = &binding;
  if (::vkCreateDescriptorSetLayout(device_, &layoutInfo, nullptr, &setLayout_) != VK_SUCCESS) {
    setLayout_ = VK_NULL_HANDLE;
    return false;
  }
  const VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.maxSets = 1;
  poolInfo.poolSizeCount = 1;
  poolInfo.pPoolSizes = &poolSize;
  if (::vkCreateDescriptorPool(device_, &poolInfo, nullptr, &pool_) != VK_SUCCESS) {
    pool_ = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocateInfo.descriptorPool = pool_;
  allocateInfo.descriptorSetCount = 1;
  allocateInfo.pSetLayouts = &setLayout_;
  if (::vkAllocateDescriptorSets(device_, &allocateInfo, &overlaySet_) != VK_SUCCESS) {
    overlaySet_ = VK_NULL_HANDLE;
    return false;
  }
  // The layout named here is a promise about the moment of drawing, which is why record() moves
  // the overlay into it before the canvas pass begins. The set is written once and stays good,
  // since the overlay's view lasts as long as the canvas.
  const VkDescriptorImageInfo imageInfo{sampler_, overlay_.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = overlaySet_;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &imageInfo;
  ::vkUpdateDescriptorSets(device_, 1, &write, 0, nullptr);

  // Set 0 is the eye's texture, set 1 the overlay. They can share a layout because each is a
  // single combined image sampler at binding 0.
  const VkDescriptorSetLayout setLayouts[] = {setLayout_, setLayout_};
  const VkPushConstantRange pushRange{VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(EyeConstants)};
  VkPipelineLayoutCreateInfo pipelineLayoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipelineLayoutInfo.setLayoutCount = 2;
  pipelineLayoutInfo.pSetLayouts = setLayouts;
  pipelineLayoutInfo.pushConstantRangeCount = 1;
  pipelineLayoutInfo.pPushConstantRanges = &pushRange;
  if (::vkCreatePipelineLayout(device_, &pipelineLayoutInfo, nullptr, &pipelineLayout_) != VK_SUCCESS) {
    pipelineLayout_ = VK_NULL_HANDLE;
    return false;
  }

  const auto vertex = createShaderModule(
      device_, reinterpret_cast<const std::uint32_t*>(tessaly_embedded::imgui_renderer_shader_window_eye_vert_spv),
      static_cast<long>(tessaly_embedded::imgui_renderer_shader_window_eye_vert_spv_size));
  const auto fragment = createShaderModule(
      device_, reinterpret_cast<const std::uint32_t*>(tessaly_embedded::imgui_renderer_shader_window_eye_frag_spv),
      static_cast<long>(tessaly_embedded::imgui_renderer_shader_window_eye_frag_spv_size));
  bool made = false;
  if (vertex && fragment) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = *vertex;
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = *fragment;
    stages[1].pName = "main";
    // Left empty on purpose: no vertex buffer is bound for the eye draws, so the vertex shader has
    // to make its corners from the vertex index.
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // The eye and what is over it replace what the canvas held there.
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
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
    // One pipeline reads the overlay, the other does not.
    const VkSpecializationMapEntry entry{0, 0, sizeof(VkBool32)};
    made = true;
    for (VkPipeline* pipeline : {&washedPipeline_, &overlaidPipeline_}) {
      const VkBool32 overlaid = pipeline == &overlaidPipeline_ ? VK_TRUE : VK_FALSE;
      const VkSpecializationInfo specialization{1, &entry, sizeof(overlaid), &overlaid};
      // pipelineInfo points at the stages array, so changing the entry here is enough to give each
      // pipeline its own value of specialization constant 0.
      stages[1].pSpecializationInfo = &specialization;
      if (::vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, pipeline) != VK_SUCCESS) {
        *pipeline = VK_NULL_HANDLE;
        // The loop goes on after a failure; a pipeline that was made is released by the
        // destructor.
        made = false;
      }
    }
  }
  // Modules are needed only while pipelines are being created, so they go on success and on
  // failure alike, including the case where just one of the two was made.
  for (const auto& module : {vertex, fragment}) {
    if (module) {
      ::vkDestroyShaderModule(device_, *module, nullptr);
    }
  }
  return made;
}

// Work that uses these objects must have finished on the device. The overlay's descriptor set has
// no call of its own: it goes with its pool. The render pass is destroyed after the framebuffers
// made against it.
DebugWindowCanvas::~DebugWindowCanvas() {
  ::vkDestroyPipeline(device_, washedPipeline_, nullptr);
  ::vkDestroyPipeline(device_, overlaidPipeline_, nullptr);
  ::vkDestroyPipelineLayout(device_, pipelineLayout_, nullptr);
  ::vkDestroyDescriptorPool(device_, pool_, nullptr);
  ::vkDestroyDescriptorSetLayout(device_, setLayout_, nullptr);
  ::vkDestroySampler(device_, sampler_, nullptr);
  destroyImage(overlay_);
  destroyImage(canvas_);
  ::vkDestroyRenderPass(device_, renderPass_, nullptr);
}

// ---- what a window frame draws ----------------------------------------------------

std::vector<DebugWindowCanvas::EyeQuad> DebugWindowCanvas::findEyeQuads(
    const ImDrawData& drawData, const std::array<VkDescriptorSet, 2>& eyeTextures) const {
  std::vector<EyeQuad> quads;
  const PixelRect framebuffer{0, 0, static_cast<std::int32_t>(extent_.width),
                              static_cast<std::int32_t>(extent_.height)};
  for (int n = 0; n < drawData.CmdListsCount; ++n) {
    const ImDrawList& list = *drawData.CmdLists[n];
    for (int c = 0; c < list.CmdBuffer.Size; ++c) {
      const ImDrawCmd& command = list.CmdBuffer[c];
      const auto texture = reinterpret_cast<VkDescriptorSet>(command.TextureId);
      QuadShape shape;
      // An eye's texture drawn opaque over one rectangle.
      if (texture == VK_NULL_HANDLE ||
          std::find(eyeTextures.begin(), eyeTextures.end(), texture) == eyeTextures.end() ||
          !quadShape(drawData, list, command, shape) || (shape.colour >> IM_COL32_A_SHIFT & 0xFF) != 0xFF) {
        // Such a command is not lost: it stays an ordinary draw item and reaches the canvas
        // through collectItems(). Full alpha is required because the eye pipelines replace the
        // canvas's pixels without blending.
        continue;
      }
      EyeQuad quad;
      quad.list = n;
      quad.command = c;
      quad.texture = texture;
      const PixelRect scissor = commandScissor(drawData, command).intersect(framebuffer);
      // A quad from x 10.25 to 20.5 has pixels 10 to 19 inside, while its bounds, rounded outward,
      // run to 20. Column 20 is then an edge pixel, drawn by the renderer with the surroundings.
      quad.inside = insideOf(shape).intersect(scissor);
      quad.bounds =
          PixelRect{static_cast<std::int32_t>(std::floor(shape.x0)), static_cast<std::int32_t>(std::floor(shape.y0)),
                    static_cast<std::int32_t>(std::ceil(shape.x1)), static_cast<std::int32_t>(std::ceil(shape.y1))}
              .intersect(scissor);
      // Eye views apart from each other: none is drawn over another.
      bool apart = true;
      // The first quad in draw order wins; a later one that overlaps it is left to the ordinary
      // items, where it is drawn over the first like anything else.
      for (const EyeQuad& other : quads) {
        apart = apart && !other.bounds.overlaps(quad.bounds);
      }
      if (!apart) {
        continue;
      }
      quad.origin[0] = shape.x0;
      quad.origin[1] = shape.y0;
      quad.size[0] = shape.x1 - shape.x0;
      quad.size[1] = shape.y1 - shape.y0;
      quad.uvOrigin[0] = shape.u[0];
      quad.uvOrigin[1] = shape.v[0];
      // May be negative: a picture shown mirrored, with u going from 1 to 0, has origin 1 and size
      // -1, and the mapping still holds.
      quad.uvSize[0] = shape.u[1] - shape.u[0];
      quad.uvSize[1] = shape.v[1] - shape.v[0];
      const ImVec4 tint = ImGui::ColorConvertU32ToFloat4(shape.colour);
      quad.tint[0] = tint.x;
      quad.tint[1] = tint.y;
      quad.tint[2] = tint.z;
      quad.tint[3] = tint.w;
      quads.push_back(quad);
    }
  }
  return quads;
}

// Sorts the commands drawn after the eye into two kinds: washes over the entire view, folded into
// scale and offset, and everything else, whose rectangles go to quad.overlaid. The snapshot must
// describe the same draw data, as both are indexed by the same list and command numbers.
void DebugWindowCanvas::coverEye(const ImDrawData& drawData, const DrawDataSnapshot& snapshot, const Scene& scene,
                                 EyeQuad& quad) const {
  quad.overlaid.clear();
  for (int k = 0; k < 4; ++k) {
    quad.scale[k] = 1.0f;
    quad.offset[k] = 0.0f;
  }
  for (int n = quad.list; n < drawData.CmdListsCount; ++n) {
    const ImDrawList& list = *drawData.CmdLists[n];
    // In the eye's own list the walk starts just after the eye's command; later lists are taken
    // from their start. Earlier draws do not matter, since the opaque eye hides them.
    for (int c = n == quad.list ? quad.command + 1 : 0; c < list.CmdBuffer.Size; ++c) {
      const PixelRect over = snapshot.commandBounds(n, c).intersect(quad.inside);
      if (over.empty()) {
        continue;
      }
      // A wash: the atlas's white texel in one colour over the whole eye
      // view, inside its scissor.
      const ImDrawCmd& command = list.CmdBuffer[c];
      QuadShape shape;
      // A wash that reaches only part of the view, by its shape or by its scissor, fails the last
      // two tests and is handled as an overlaid rectangle, because one scale and offset must hold
      // for the whole view.
      const bool wash = scene.fontTexture != nullptr && command.TextureId == scene.fontTexture &&
                        quadShape(drawData, list, command, shape) && shape.u[0] == scene.whiteTexel.x &&
                        shape.u[1] == scene.whiteTexel.x && shape.v[0] == scene.whiteTexel.y &&
                        shape.v[1] == scene.whiteTexel.y && insideOf(shape).intersect(quad.inside) == quad.inside &&
                        commandScissor(drawData, command).intersect(quad.inside) == quad.inside;
      if (!wash) {
        addDisjoint(quad.overlaid, over);
        continue;
      }
      // Blended as the renderer blends: colour by its alpha, alpha by one.
      const ImVec4 colour = ImGui::ColorConvertU32ToFloat4(shape.colour);
      const float alpha = colour.w;
      const float values[4] = {colour.x, colour.y, colour.z, 1.0f};
      for (int k = 0; k < 4; ++k) {
        // Each wash maps a colour d to d * (1 - alpha) + c * alpha, and such steps compose. Black
        // at alpha 0.5 and then white at 0.5 take the scale from 1 to 0.5 to 0.25 and the offset
        // from 0 to 0 to 0.5. Draw order matters, so the folding must follow it.
        quad.scale[k] *= 1.0f - alpha;
        quad.offset[k] = quad.offset[k] * (1.0f - alpha) + values[k] * alpha;
      }
    }
  }
}

// Lists one item for each command and rectangle that meet, with the common part as its scissor.
// Items come out in draw order, which blending depends on. The rectangles should not overlap: a
// pixel in two of them would be blended twice by the same command.
void DebugWindowCanvas::collectItems(const ImDrawData& drawData, const DrawDataSnapshot& snapshot,
                                     const std::vector<PixelRect>& rects, int afterList, int afterCommand,
                                     std::vector<ImGui_ImplVulkan_DrawItem>& items) const {
  // With -1 for both, the walk takes every command from the first list on, since no list number
  // equals afterList. With an eye's numbers it takes those drawn after that eye.
  for (int n = std::max(afterList, 0); n < drawData.CmdListsCount; ++n) {
    const ImDrawList& list = *drawData.CmdLists[n];
    for (int c = n == afterList ? afterCommand + 1 : 0; c < list.CmdBuffer.Size; ++c) {
      const PixelRect covered = snapshot.commandBounds(n, c);
      if (covered.empty()) {
        continue;
      }
      for (const PixelRect& rect : rects) {
        const PixelRect inside = covered.intersect(rect);
        if (!inside.empty()) {
          items.push_back({n, c, toRect2D(inside)});
        }
      }
    }
  }
}

// Leaves the render pass open for the caller to end. The layout recorded in the image is the
// barrier's old layout, so it has to follow each transition; an undefined one lets the driver
// discard the content.
void DebugWindowCanvas::beginPass(VkCommandBuffer commands, Image& image, const PixelRect& area) {
  // No source access is named because the earlier uses waited for, the copy from the canvas and
  // the sampling of the overlay, only read.
  imageMemoryBarrier(commands, image.image, 0,
                     VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, image.layout,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, kColour);
  image.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = renderPass_;
  begin.framebuffer = image.framebuffer;
  begin.renderArea = toRect2D(area);
  ::vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent_.width), static_cast<float>(extent_.height),
                            0.0f, 1.0f};
  ::vkCmdSetViewport(commands, 0, 1, &viewport);
}

// Must be called inside a render pass. The pass itself loads its attachment, so this is the one
// place where old pixels are wiped, and only in the given rectangles.
void DebugWindowCanvas::clear(VkCommandBuffer commands, const std::vector<PixelRect>& rects,
                              const VkClearColorValue& colour, DebugWindowWork& work) {
  // Vulkan does not accept a clear with zero rectangles.
  if (rects.empty()) {
    return;
  }
  VkClearAttachment attachment{};
  attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  attachment.colorAttachment = 0;
  attachment.clearValue.color = colour;
  std::vector<VkClearRect> clears;
  for (const PixelRect& rect : rects) {
    clears.push_back({toRect2D(rect), 0, 1});
  }
  ::vkCmdClearAttachments(commands, 1, &attachment, static_cast<std::uint32_t>(clears.size()), clears.data());
  work.clearedPixels += totalArea(rects);
}

// Expects a command buffer outside any render pass and leaves it so, with the target in
// targetLayout. The counters in work are added to, not reset.
void DebugWindowCanvas::record(VkCommandBuffer commands, const Scene& scene, VkImage target, VkImageLayout targetLayout,
                               DebugWindowWork& work) {
  const PixelRect framebuffer{0, 0, static_cast<std::int32_t>(extent_.width),
                              static_cast<std::int32_t>(extent_.height)};
  const ImDrawData* data = scene.drawData != nullptr && scene.drawData->Valid ? scene.drawData : nullptr;
  // What the canvas shows counts from the submission of this frame on
  // (submitted()); a picture not known to be shown is drawn anew whole,
  // over whatever its images hold (and in whatever layout).
  const bool valid = valid_;
  // Nothing below sets this again, so a frame that is recorded but not submitted makes the next
  // one draw everything anew.
  valid_ = false;
  recordedWhole_ = false;
  if (!valid) {
    canvas_.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    overlay_.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  }

  // What the draw data draws now; the same as the last window frame's when
  // the tool windows are the same.
  const std::array<VkDescriptorSet, 2> eyes = scene.eyeTextures;
  // Gives the two eyes the keys 1 and 2 in place of their descriptor sets, so an eye whose set
  // differs from the last frame's does not by itself look like a changed draw. Other textures go
  // by their own value.
  const auto key = [&eyes](ImTextureID texture) -> std::uint64_t {
    for (std::size_t k = 0; k < eyes.size(); ++k) {
      if (eyes[k] != VK_NULL_HANDLE && texture == reinterpret_cast<ImTextureID>(eyes[k])) {
        return k + 1;
      }
    }
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(texture));
  };
  const bool snapshotTaken = data == nullptr || scene.drawDataChanged || !valid || !shown_.valid();
  if (data == nullptr) {
    next_.clear();
  } else if (snapshotTaken) {
    next_.assign(*data, extent_.width, extent_.height, key);
  }
  // When no snapshot was taken, the draw data is unchanged and the one behind the shown picture
  // still describes it, so the list and command numbers below fit either.
  const DrawDataSnapshot& now = snapshotTaken ? next_ : shown_;
  std::vector<EyeQuad> quads = data != nullptr ? findEyeQuads(*data, eyes) : std::vector<EyeQuad>{};
  std::vector<PixelRect> insides;
  std::vector<std::vector<PixelRect>> overlaid;
  for (EyeQuad& quad : quads) {
    coverEye(*data, now, scene, quad);
    insides.push_back(quad.inside);
    overlaid.push_back(quad.overlaid);
  }

  // The pixels whose draws changed.
  std::vector<PixelRect> changed;
  // Compared as bytes because the clear colour is a union of float and integer forms. Values that
  // are equal but stored differently cost a full redraw, nothing worse.
  const bool sameClear = std::memcmp(&shownClear_, &scene.clearColor, sizeof(VkClearColorValue)) == 0;
  // Moved eye views force a full redraw: the diff looks at draws, while the pixels inside a former
  // eye view were filled by the eye's own pipeline.
  if (!valid || scene.redrawAll || !sameClear || insides != shownEyes_ || (data == nullptr && shown_.valid())) {
    changed.push_back(framebuffer);
  } else if (snapshotTaken && data != nullptr) {
    shown_.diff(next_, changed);
  }
  // Those of textures whose pictures changed: the ones named, and the eyes'
  // where they are not drawn as an eye view.
  for (int n = 0; data != nullptr && n < data->CmdListsCount; ++n) {
    const ImDrawList& list = *data->CmdLists[n];
    for (int c = 0; c < list.CmdBuffer.Size; ++c) {
      const auto texture = reinterpret_cast<VkDescriptorSet>(list.CmdBuffer[c].TextureId);
      if (texture == VK_NULL_HANDLE) {
        continue;
      }
      const bool named =
          std::find(scene.changedTextures.begin(), scene.changedTextures.end(), texture) != scene.changedTextures.end();
      const bool eye = std::find(eyes.begin(), eyes.end(), texture) != eyes.end() &&
                       std::none_of(quads.begin(), quads.end(),
                                    [&](const EyeQuad& quad) { return quad.list == n && quad.command == c; });
      // A new picture in the same texture leaves the draw data as it was, so the diff cannot see
      // it and the command's pixels are added by hand.
      if (named || eye) {
        now.addCommandPixels(n, c, changed);
      }
    }
  }
  // Drawn into the canvas: all that, and the edges of the eye views (their
  // pixels that the eye's draw does not fill), outside the eye views.
  std::vector<PixelRect> around = changed;
  for (const EyeQuad& quad : quads) {
    addDisjoint(around, quad.bounds);
  }
  // Eye views are cut out because their pixels are written by the eye draws further down. With a
  // quad that sits exactly on pixel edges, bounds and inside are equal, so a frame without changes
  // leaves nothing here.
  around = subtractRects(around, insides);
  // Drawn into the overlay: what changed where more than washes is drawn
  // over an eye view (all of that where it was not so before).
  std::vector<std::vector<PixelRect>> over(quads.size());
  std::vector<PixelRect> overAll;
  // Compared for all eyes together: one difference redraws the overlaid rectangles of each eye. A
  // rectangle that was not overlaid before has no usable content in the overlay, so the changed
  // pixels alone would not be enough.
  const bool sameOverlaid = overlaid == shownOverlaid_;
  for (std::size_t k = 0; k < quads.size(); ++k) {
    for (const PixelRect& rect : quads[k].overlaid) {
      if (!sameOverlaid) {
        over[k].push_back(rect);
        continue;
      }
      for (const PixelRect& part : changed) {
        const PixelRect inside = part.intersect(rect);
        if (!inside.empty()) {
          over[k].push_back(inside);
        }
      }
    }
    overAll.insert(overAll.end(), over[k].begin(), over[k].end());
  }

  // Vertices are uploaded once and serve both passes; a frame that only refreshes the eye views
  // skips the upload.
  const bool drawsItems = data != nullptr && data->TotalVtxCount > 0 && (!around.empty() || !overAll.empty());
  const bool uploaded = drawsItems && ImGui_ImplVulkan_UploadDrawData(data);
  std::vector<ImGui_ImplVulkan_DrawItem> items;
  const auto drawItems = [&] {
    if (uploaded && !items.empty()) {
      ImGui_ImplVulkan_RenderDrawItems(data, commands, items.data(), items.size());
      countDrawItems(*data, items.data(), items.size(), work);
    }
  };

  if (!overAll.empty()) {
    const PixelRect area = boundsOf(overAll);
    beginPass(commands, overlay_, area);
    ++work.renderPasses;
    work.passPixels += area.area();
    // Starting from transparent black, the overlay collects only what is drawn over the eye, with
    // its coverage in alpha. Old content has to go first, or translucent windows would build up
    // from frame to frame.
    clear(commands, overAll, VkClearColorValue{{0.0f, 0.0f, 0.0f, 0.0f}}, work);
    items.clear();
    for (std::size_t k = 0; k < quads.size() && data != nullptr; ++k) {
      // Includes the washes that lie in these rectangles, in their place among the other draws.
      // That is why the overlaid draws below use a neutral scale and offset.
      collectItems(*data, now, over[k], quads[k].list, quads[k].command, items);
    }
    drawItems();
    ::vkCmdEndRenderPass(commands);
    imageMemoryBarrier(commands, overlay_.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, kColour);
    overlay_.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }

  // The eye views' draws read the overlay (where it holds nothing, never
  // its texels): it is in the sampling layout from the first.
  if (!quads.empty() && overlay_.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) {
    // Reached when no overlay pass ran since the layout was last undefined. The set is bound for
    // both pipelines, so the layout must be right even when nothing is overlaid.
    imageMemoryBarrier(commands, overlay_.image, 0, VK_ACCESS_SHADER_READ_BIT, overlay_.layout,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, kColour);
    overlay_.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }
  // The eye views are added whether or not the tool windows changed, so their latest pictures get
  // into each frame.
  std::vector<PixelRect> drawn = around;
  for (const PixelRect& inside : insides) {
    drawn.push_back(inside);
  }
  if (!drawn.empty()) {
    const PixelRect area = boundsOf(drawn);
    beginPass(commands, canvas_, area);
    ++work.renderPasses;
    work.passPixels += area.area();
    // Cleared before the items, which then blend over the background just as in a full redraw.
    clear(commands, around, scene.clearColor, work);
    items.clear();
    if (data != nullptr) {
      collectItems(*data, now, around, -1, -1, items);
    }
    drawItems();
    // Each eye view: where only washes are over it, the eye with them folded
    // in; elsewhere the eye under the overlay.
    VkPipeline bound = VK_NULL_HANDLE;
    for (const EyeQuad& quad : quads) {
      EyeConstants constants{};
      std::memcpy(constants.origin, quad.origin, sizeof(constants.origin));
      std::memcpy(constants.size, quad.size, sizeof(constants.size));
      std::memcpy(constants.uvOrigin, quad.uvOrigin, sizeof(constants.uvOrigin));
      std::memcpy(constants.uvSize, quad.uvSize, sizeof(constants.uvSize));
      std::memcpy(constants.tint, quad.tint, sizeof(constants.tint));
      // Splits the eye view into two sets of rectangles without a common pixel. The overlay may
      // hold stale texels outside the overlaid ones, and the draws for the washed part use the
      // pipeline that does not read it.
      const std::vector<PixelRect> washed = subtractRects({quad.inside}, quad.overlaid);
      for (const bool withOverlay : {false, true}) {
        const std::vector<PixelRect>& rects = withOverlay ? quad.overlaid : washed;
        if (rects.empty()) {
          continue;
        }
        const VkPipeline pipeline = withOverlay ? overlaidPipeline_ : washedPipeline_;
        if (pipeline != bound) {
          ::vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
          // Set again with the pipeline, since the renderer's item draws come between beginPass()
          // and this point.
          const VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent_.width), static_cast<float>(extent_.height),
                                    0.0f, 1.0f};
          ::vkCmdSetViewport(commands, 0, 1, &viewport);
          bound = pipeline;
        }
        const VkDescriptorSet sets[] = {quad.texture, overlaySet_};
        ::vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 2, sets, 0, nullptr);
        for (int k = 0; k < 4; ++k) {
          constants.scale[k] = withOverlay ? 1.0f : quad.scale[k];
          constants.offset[k] = withOverlay ? 0.0f : quad.offset[k];
        }
        ::vkCmdPushConstants(commands, pipelineLayout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(constants), &constants);
        for (const PixelRect& rect : rects) {
          // The constants do not depend on the rectangle: the same three vertices are drawn each
          // time, and the scissor alone limits them to it.
          const VkRect2D scissor = toRect2D(rect);
          ::vkCmdSetScissor(commands, 0, 1, &scissor);
          ::vkCmdDraw(commands, 3, 1, 0, 0);
          ++work.draws;
          work.drawnPixels += rect.area();
        }
      }
    }
    ::vkCmdEndRenderPass(commands);
  }

  // The picture, into the image shown.
  imageMemoryBarrier(commands, canvas_.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                     canvas_.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, kColour);
  // Stays this way until the next beginPass() on the canvas, which takes it as the old layout.
  canvas_.layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  // The target's wait (an acquired image's semaphore) is at colour output.
  imageMemoryBarrier(commands, target, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, kColour);
  // Copies without scaling or conversion, so the target must be at least as large as the canvas,
  // have a compatible format and allow transfer writes.
  VkImageCopy copy{};
  copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.extent = {extent_.width, extent_.height, 1};
  ::vkCmdCopyImage(commands, canvas_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  ++work.copies;
  work.copiedPixels += framebuffer.area();
  imageMemoryBarrier(commands, target, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, targetLayout, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, kColour);

  // Swapped only when a new snapshot was taken; otherwise next_ holds older draws and shown_ is
  // still right. From here on the reference taken above no longer names this frame's snapshot.
  if (snapshotTaken) {
    std::swap(shown_, next_);
  }
  shownClear_ = scene.clearColor;
  shownEyes_ = insides;
  shownOverlaid_ = overlaid;
  // Draws whose vertices could not be uploaded are missing from the picture.
  recordedWhole_ = !drawsItems || uploaded;
}

}  // namespace tessaly
