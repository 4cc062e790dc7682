#include "pentol/src/rendering/forward_renderer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "pentol/src/rhi/vulkan/vulkan_image.h"

namespace vexa::pentol::gfx {

namespace {

constexpr std::uint64_t kM1 = 0x5555555555555555ull;
constexpr std::uint64_t kM2 = 0xF04EEA4971D605C7ull;

std::uint64_t rotl(std::uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = ((h ^ (h >> 32)) * kM2) ^ rotl(v, 21);
  return (h ^ (h >> 32)) * kM1;
}

std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// Numbers the descriptor sets of every renderer in the process.
std::atomic<std::uint64_t> dsCounter{0};

// The shape of an image the renderer did not make.
rhi::ImageLayout layoutOf(const rhi::Image& image) {
  if (const auto* vulkan = dynamic_cast<const rhi::vulkan::VulkanImage*>(&image)) {
    return vulkan->layout();
  }
  return {};
}

rhi::Image::Usage attachmentUsage() {
  rhi::Image::Usage usage;
  usage.attachment = true;
  usage.transient = true;
  return usage;
}

}  // namespace

// --- keys ------------------------------------------------------------------

bool GraphicsPipelineKey::Comparator::operator()(const GraphicsPipelineKey& a,
                                                 const GraphicsPipelineKey& b) const {
  const rhi::VertexInputState& x = a.vertexInput;
  const rhi::VertexInputState& y = b.vertexInput;
  if (a.kind != b.kind || a.program != b.program || a.subpass != b.subpass ||
      x.bindingCount != y.bindingCount || x.attributeCount != y.attributeCount ||
      x.topology != y.topology || x.primitiveRestart != y.primitiveRestart) {
    return false;
  }
  for (std::uint32_t i = 0; i < x.bindingCount && i < rhi::VertexInputState::kMaxBindings; ++i) {
    const auto& p = x.bindings[i];
    const auto& q = y.bindings[i];
    if (p.binding != q.binding || p.stride != q.stride || p.inputRate != q.inputRate) return false;
  }
  for (std::uint32_t i = 0; i < x.attributeCount && i < rhi::VertexInputState::kMaxAttributes; ++i) {
    const auto& p = x.attributes[i];
    const auto& q = y.attributes[i];
    if (p.location != q.location || p.binding != q.binding || p.format != q.format ||
        p.offset != q.offset) {
      return false;
    }
  }
  const Material::Properties& m = a.material;
  const Material::Properties& n = b.material;
  return m.depthCompareOp == n.depthCompareOp && m.blendMode == n.blendMode &&
         m.variant == n.variant && m.colorWriteMask == n.colorWriteMask &&
         m.depthWrite == n.depthWrite && m.depthTest == n.depthTest &&
         m.stencilTest == n.stencilTest && m.stencilCompareOp == n.stencilCompareOp &&
         m.stencilCompareMask == n.stencilCompareMask && m.stencilWriteMask == n.stencilWriteMask &&
         m.stencilReference == n.stencilReference && m.stencilFailOp == n.stencilFailOp &&
         m.stencilPassOp == n.stencilPassOp && m.stencilDepthFailOp == n.stencilDepthFailOp;
}

std::size_t GraphicsPipelineKey::Hash::operator()(const GraphicsPipelineKey& key) const {
  const Material::Properties& m = key.material;
  std::uint64_t h = 0;
  h = mix(h, widen(m.stencilDepthFailOp));
  h = mix(h, widen(m.stencilPassOp));
  h = mix(h, widen(m.stencilFailOp));
  h = mix(h, m.stencilReference);
  h = mix(h, m.stencilWriteMask);
  h = mix(h, m.stencilCompareMask);
  h = mix(h, widen(m.stencilCompareOp));
  h = mix(h, m.stencilTest ? 1 : 0);
  h = mix(h, m.depthTest ? 1 : 0);
  h = mix(h, m.depthWrite ? 1 : 0);
  h = mix(h, m.colorWriteMask);
  h = mix(h, m.variant);
  h = mix(h, widen(m.blendMode));
  h = mix(h, widen(m.depthCompareOp));
  h = mix(h, key.vertexInput.attributeCount);
  h = mix(h, key.vertexInput.bindingCount);
  h = mix(h, key.subpass);
  h = mix(h, std::hash<const void*>{}(key.program.get()));
  return static_cast<std::size_t>(((h ^ (h >> 32)) * kM2) ^ rotl(key.kind, 21));
}

bool DescriptorSetKey::operator==(const DescriptorSetKey& other) const {
  if (layout != other.layout || bindings.size() != other.bindings.size()) {
    return false;
  }
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (bindings[i].resource != other.bindings[i].resource ||
        bindings[i].object != other.bindings[i].object ||
        bindings[i].arrayElement != other.bindings[i].arrayElement) {
      return false;
    }
  }
  return true;
}

std::size_t DescriptorSetKey::Hash::operator()(const DescriptorSetKey& key) const {
  std::uint64_t h = rotl(std::hash<const void*>{}(key.layout), 21);
  h = (h ^ (h >> 32)) * kM1;
  return static_cast<std::size_t>(((h ^ (h >> 32)) * kM2) ^ rotl(key.bindings.size(), 21));
}

std::vector<rhi::Program::Specialization> specializeMultiview(const rhi::Program& program,
                                                              std::uint32_t numViews,
                                                              bool multiview) {
  std::vector<rhi::Program::Specialization> values;
  for (rhi::Program::Stage stage : {rhi::Program::Vertex, rhi::Program::Fragment}) {
    const std::pair<const char*, std::uint32_t> constants[] = {
        {"kMultiview", multiview ? 1u : 0u}, {"kNumViews", numViews}};
    for (const auto& [name, value] : constants) {
      const rhi::Point_t* point =
          program.getBinding({stage, rhi::Program::SpecializationConstant, name});
      if (point != nullptr) {
        values.push_back({point, value});
      }
    }
  }
  return values;
}

// --- per-frame block -----------------------------------------------------------

std::unique_ptr<PerFrameData> PerFrameData::create(rhi::Rhi& rhi, std::uint64_t count) {
  rhi::Buffer::Usage usage;
  usage.uniform = true;
  usage.hostAccess = true;
  usage.segmented = true;
  auto buffer = rhi.createBuffer(count * 80 + 64, usage);
  if (!buffer) {
    return nullptr;
  }
  buffer->setDebugName("Gfx_perFrameData");
  auto mapping = buffer->map({0, rhi::Buffer::Region::kEnd});
  if (!mapping) {
    return nullptr;
  }
  auto data = std::make_unique<PerFrameData>();
  data->count = count;
  data->buffer = std::move(buffer);
  data->mapping = std::move(mapping);
  return data;
}

// --- creation and surfaces -----------------------------------------------------

std::shared_ptr<ForwardRenderer> ForwardRenderer::create(
    std::shared_ptr<rhi::Rhi> rhi, std::shared_ptr<IAssetLoader> assetLoader,
    std::shared_ptr<IRenderSurfaceProvider> provider, const InitConfig& config) {
  if (!rhi || !provider) {
    return nullptr;
  }
  if (config.dynamicState && (!rhi->vertexInputDynamicState || !rhi->extendedDynamicState)) {
    std::printf("ERROR: Dynamic vertex input state or extended dynamic state is not supported\n");
    return nullptr;
  }
  if (config.hdr && config.normalization) {
    std::printf("ERROR: HDR and normalization together is not supported\n");
    return nullptr;
  }
  // The post-processing passes and the environment map are not available yet.
  if (config.hdr) {
    std::printf("ERROR: the forward renderer does not support the option hdr yet\n");
    return nullptr;
  }
  if (config.normalization) {
    std::printf("ERROR: the forward renderer does not support the option normalization yet\n");
    return nullptr;
  }
  if (!config.skyboxPath.empty()) {
    std::printf("ERROR: the forward renderer does not support the option skyboxPath yet\n");
    return nullptr;
  }
  std::shared_ptr<ForwardRenderer> renderer(new ForwardRenderer());
  renderer->config = config;
  renderer->rhi = std::move(rhi);
  renderer->assetLoader = std::move(assetLoader);
  // One matrix and one eye position per configured view, so that a shader
  // made for fewer views finds its eye and light positions where it reads them.
  renderer->perFrameData = PerFrameData::create(*renderer->rhi, config.numViews);
  renderer->setSurfaceProvider(std::move(provider));
  return renderer;
}

ForwardRenderer::~ForwardRenderer() {
  // Records hold pipelines and sets the caches hold too; release in reverse order.
  sharedColor.reset();
  sharedDepth.reset();
  descriptorSetCache.clear();
  programCache.clear();
  pipelineCache.clear();
  drawableData.clear();
  perFrameData.reset();
  framebuffers.clear();
  mainPass.reset();
}

void ForwardRenderer::setSurfaceProvider(std::shared_ptr<IRenderSurfaceProvider> provider) {
  if (provider != surfaceProvider) {
    surfaceProvider = std::move(provider);
    framebuffers.clear();
    viewScissors.clear();
    if (surfaceProvider) {
      createFramebuffers(*surfaceProvider);
    }
  }
  std::uint32_t granularity = 1;
  if (!framebuffers.empty() && !framebuffers[0].empty() && framebuffers[0][0]) {
    granularity = std::max<std::uint32_t>(1, framebuffers[0][0]->renderGranularity().width);
  }
  viewScissors = alignViewRects(config.viewRects, granularity,
                                surfaceProvider ? surfaceProvider->width() : 0);
}

std::vector<rhi::Rect> ForwardRenderer::alignViewRects(const std::vector<rhi::Rect>& rects,
                                                       std::uint32_t granularity,
                                                       std::uint32_t width) {
  const std::int64_t g = std::max<std::uint32_t>(1, granularity);
  std::vector<rhi::Rect> aligned;
  aligned.reserve(rects.size());
  for (const rhi::Rect& rect : rects) {
    const std::int64_t offset = ((rect.x % g) + g) % g;
    const std::int64_t x = rect.x - offset;
    const std::int64_t rest = rect.width % g;
    std::int64_t w = rest == 0 ? offset + rect.width : offset + rect.width + g - rest;
    // Rounding up must not carry the rectangle past the targets' right edge.
    if (width > 0 && x + w > static_cast<std::int64_t>(width)) {
      w = std::max<std::int64_t>(0, static_cast<std::int64_t>(width) - x);
    }
    aligned.push_back({static_cast<std::int32_t>(x), rect.y, static_cast<std::uint32_t>(w),
                       rect.height});
  }
  return aligned;
}

std::shared_ptr<rhi::RenderPass> ForwardRenderer::buildMainPass(
    rhi::RenderPassBuilder& builder, const InitConfig& config, const rhi::ImageLayout& colour,
    const rhi::ImageLayout& resolve, const rhi::ImageLayout* density,
    const rhi::ImageLayout& depth, bool providerDepth) {
  builder.setMultiview(config.multiview, config.multiview ? config.numViews : 1);
  const bool multisampled = config.samples >= 2;
  const std::uint32_t colourAttachment =
      multisampled ? builder.addColorAttachment(colour, rhi::LoadOp::Clear, rhi::StoreOp::DontCare)
                   : builder.addColorAttachment(colour, rhi::LoadOp::Clear, rhi::StoreOp::Store);
  std::optional<std::uint32_t> resolveAttachment;
  if (multisampled) {
    resolveAttachment = builder.addResolveAttachment(resolve);
  }
  if (config.fragmentDensityMap && density != nullptr) {
    builder.addFragmentDensityAttachment(*density);
  }
  const rhi::LoadOp depthLoad = config.loadDepth ? rhi::LoadOp::Load : rhi::LoadOp::Clear;
  const rhi::StoreOp depthStore = providerDepth ? rhi::StoreOp::Store : rhi::StoreOp::DontCare;
  const std::uint32_t depthAttachment =
      builder.addDepthStencilAttachment(depth, depthLoad, depthStore, depthLoad, depthStore);
  builder.nextSubpass();
  builder.addColorOutput(colourAttachment);
  if (resolveAttachment) {
    builder.addResolveOutput(*resolveAttachment);
  }
  builder.addDepthStencilOutput(depthAttachment);
  return builder.build();
}

void ForwardRenderer::createFramebuffers(const IRenderSurfaceProvider& provider) {
  const auto& imageSets = provider.images();
  if (imageSets.empty() || imageSets[0].empty() || !imageSets[0][0]) {
    return;
  }
  const std::uint32_t width = provider.width();
  const std::uint32_t height = provider.height();
  const std::uint32_t numViews = std::max<std::uint32_t>(1, config.numViews);
  const std::uint32_t samples = std::max<std::uint32_t>(1, config.samples);
  const bool multiview = config.multiview;
  const rhi::Image::View::Type viewType =
      multiview ? rhi::Image::View::Type2DArray : rhi::Image::View::Type2D;
  const std::uint32_t groupLayers = multiview ? numViews : 1;
  const std::uint32_t step = multiview ? numViews : 1;

  auto groupViews = [&](const std::shared_ptr<rhi::Image>& image) {
    std::vector<std::shared_ptr<rhi::Image::View>> views;
    for (std::uint32_t layer = 0; layer < numViews; layer += step) {
      views.push_back(image->createView(viewType, {0, 1}, {layer, groupLayers}));
    }
    return views;
  };

  const rhi::ImageLayout providerColour = layoutOf(*imageSets[0][0]);
  std::vector<std::shared_ptr<rhi::Image::View>> sharedColourViews;
  if (samples >= 2) {
    const rhi::ImageLayout layout{config.colorFormat, static_cast<std::int32_t>(width),
                                  static_cast<std::int32_t>(height), 0,
                                  static_cast<std::int32_t>(numViews), 1,
                                  static_cast<std::int32_t>(samples)};
    sharedColor = rhi->createImage(layout, attachmentUsage(), nullptr);
    if (!sharedColor) {
      std::printf("ERROR: failed to create temporary color surface for layer\n");
      return;
    }
    sharedColor->setDebugName("RendererForward_sharedColor");
    sharedColourViews = groupViews(sharedColor);
  }
  const rhi::ImageLayout depthLayout{config.depthFormat, static_cast<std::int32_t>(width),
                                     static_cast<std::int32_t>(height), 0,
                                     static_cast<std::int32_t>(numViews), 1,
                                     static_cast<std::int32_t>(samples)};
  sharedDepth = rhi->createImage(depthLayout, attachmentUsage(), nullptr);
  if (!sharedDepth) {
    std::printf("ERROR: failed to create temporary depth surface for layer\n");
    return;
  }
  sharedDepth->setDebugName("RendererForward_sharedDepth");
  const std::vector<std::shared_ptr<rhi::Image::View>> sharedDepthViews = groupViews(sharedDepth);

  const auto& depthSets = provider.imagesDepth();
  const bool providerDepth = !depthSets.empty() && !depthSets[0].empty() && depthSets[0][0];
  const rhi::ImageLayout colourLayout =
      samples >= 2 ? layoutOf(*sharedColor) : providerColour;
  std::optional<rhi::ImageLayout> densityLayout;
  if (config.fragmentDensityMap && imageSets[0].size() > 1 && imageSets[0][1]) {
    densityLayout = layoutOf(*imageSets[0][1]);
  }
  auto builder = rhi->createRenderPassBuilder();
  mainPass = buildMainPass(*builder, config, colourLayout, providerColour,
                           densityLayout ? &*densityLayout : nullptr,
                           providerDepth ? layoutOf(*depthSets[0][0]) : depthLayout, providerDepth);
  if (!mainPass) {
    return;
  }

  for (std::size_t set = 0; set < imageSets.size(); ++set) {
    const auto& images = imageSets[set];
    std::vector<std::shared_ptr<rhi::Framebuffer>> entry;
    const std::shared_ptr<rhi::Image> colour = images.empty() ? nullptr : images[0];
    const std::shared_ptr<rhi::Image> density =
        config.fragmentDensityMap && images.size() > 1 ? images[1] : nullptr;
    const std::shared_ptr<rhi::Image> depth =
        set < depthSets.size() && !depthSets[set].empty() ? depthSets[set][0] : nullptr;
    std::uint32_t group = 0;
    for (std::uint32_t layer = 0; layer < numViews; layer += step, ++group) {
      if (!colour) {
        break;
      }
      std::vector<std::shared_ptr<rhi::Image::View>> views;
      const auto colourView = colour->createView(viewType, {0, 1}, {layer, groupLayers});
      if (samples >= 2) {
        views.push_back(sharedColourViews[group]);
        views.push_back(colourView);
      } else {
        views.push_back(colourView);
      }
      if (density) {
        views.push_back(density->createView(viewType, {0, 1}, {0, groupLayers}));
      }
      views.push_back(depth ? depth->createView(viewType, {0, 1}, {layer, groupLayers})
                            : sharedDepthViews[group]);
      entry.push_back(rhi->createFramebuffer(mainPass, views, width, height));
    }
    framebuffers.push_back(std::move(entry));
  }
}

// --- drawables -------------------------------------------------------------------

std::string ForwardRenderer::getProgramKey(const std::vector<std::string>& names) {
  std::string key;
  for (const std::string& name : names) {
    key += "_" + name;
  }
  return key;
}

rhi::VertexInputState ForwardRenderer::defaultVertexInput() {
  rhi::VertexInputState state;
  state.bindingCount = 0;
  state.attributeCount = 0;
  state.topology = rhi::PrimitiveTopology::TriangleList;
  state.primitiveRestart = false;
  state.patchControlPoints = 4;
  return state;
}

GraphicsPipelineKey ForwardRenderer::pipelineKey(const DrawableRenderData& record) const {
  GraphicsPipelineKey key;
  key.program = record.program;
  key.vertexInput = config.dynamicState ? defaultVertexInput() : record.vertexInput;
  key.material = record.material;
  return key;
}

void ForwardRenderer::setDrawables(const std::vector<std::shared_ptr<Drawable>>& drawables) {
  if (drawables.empty()) {
    return;
  }
  drawableData.clear();
  drawableData.resize(drawables.size());
  for (std::size_t i = 0; i < drawables.size(); ++i) {
    drawableData[i].mesh = drawables[i]->mesh;
    drawableData[i].instanceCount = drawables[i]->instanceCount;
    drawableData[i].instanceBuffer = drawables[i]->instanceBuffer;
  }
  for (std::size_t i = 0; i < drawables.size(); ++i) {
    const Drawable& drawable = *drawables[i];
    DrawableRenderData& record = drawableData[i];
    record.vertexInput = drawable.vertexInput;
    record.material = drawable.material;

    const std::string key = getProgramKey(drawable.programNames);
    const bool tessellation = drawable.programType == rhi::Program::Type::Tessellation;
    const rhi::Program::Resource scene{tessellation ? rhi::Program::TessellationEvaluation
                                                    : rhi::Program::Vertex,
                                       rhi::Program::Binding, "scene"};
    std::vector<rhi::Program::Resource> dynamicResources = {scene};
    for (const DrawableBinding& binding : drawable.bindings) {
      if (binding.dynamic) {
        dynamicResources.push_back(binding.resource);
      }
    }

    std::shared_ptr<rhi::Program> program;
    auto cached = programCache.find(key);
    if (cached != programCache.end()) {
      program = cached->second;
    } else {
      program = rhi->loadProgram(assetLoader, drawable.programType, drawable.programNames,
                                 dynamicResources)
                    .get();
      if (program) {
        programCache.emplace(key, program);
      }
    }
    if (!program) {
      std::printf("ERROR: Failed to load program %s\n", key.c_str());
      return;
    }
    record.program = program;

    const GraphicsPipelineKey pipeline = pipelineKey(record);
    if (pipelineCache.find(pipeline) == pipelineCache.end()) {
      const auto specializations = specializeMultiview(*program, config.numViews, config.multiview);
      auto compiled = compileGfxPipeline(*rhi, program, mainPass, 0, specializations,
                                         drawable.material, pipeline.vertexInput,
                                         rhi::RasterState{0, 2}, true, config.dynamicState);
      if (compiled) {
        pipelineCache.emplace(pipeline, std::move(compiled));
        std::printf("INFO: Successfully compiled a graphics pipeline. Cache size: %zu\n",
                    pipelineCache.size());
      } else {
        std::printf("INFO: failed to create graphics pipeline\n");
      }
    }

    std::vector<rhi::ResourceBinding> bindings;
    for (const DrawableBinding& binding : drawable.bindings) {
      bindings.push_back({program->getBinding(binding.resource), binding.object, binding.arrayIndex});
    }
    // Without a per-frame block there is nothing to bind as "scene".
    if (perFrameData) {
      bindings.push_back({program->getBinding(scene), perFrameData->buffer, 0});
    }
    const std::size_t setCount = program->numDescriptorSetLayouts();
    for (std::size_t set = 0; set < setCount; ++set) {
      DescriptorSetKey setKey;
      setKey.layout = program->descriptorSetLayout(set);
      for (const rhi::ResourceBinding& binding : bindings) {
        const std::optional<std::uint32_t> index = program->getDescriptorSetIndex(binding.resource);
        if (index && *index == set) {
          setKey.bindings.push_back(binding);
        }
      }
      auto found = descriptorSetCache.find(setKey);
      if (found != descriptorSetCache.end()) {
        record.descriptorSets.push_back(found->second);
        continue;
      }
      std::shared_ptr<rhi::DescriptorSet> allocated = program->descriptorSetLayout(set)->allocate();
      record.descriptorSets.push_back(allocated);
      if (!allocated) {
        continue;
      }
      allocated->update(setKey.bindings);
      allocated->setDebugName("RendererForward_ds" + key + "_" + std::to_string(dsCounter++));
      descriptorSetCache.emplace(std::move(setKey), allocated);
    }

    if (i == 0) {
      perDrawConstant = program->getBinding(
          {tessellation ? rhi::Program::TessellationEvaluation : rhi::Program::VertexFragment,
           rhi::Program::PushConstant, "PerDraw"});
    }
  }
}

// --- frames ----------------------------------------------------------------------

void ForwardRenderer::render(std::optional<rhi::Size> size, std::uint32_t imageSet, double time) {
  if (imageSet >= framebuffers.size() || framebuffers[imageSet].empty()) {
    return;
  }
  PerDraw perDraw{static_cast<float>(time), 0};
  std::vector<rhi::Rect> viewports;
  if (size) {
    viewports.assign(config.numViews, rhi::Rect{0, 0, size->width, size->height});
  }
  rhi::CommandRecorder* recorder = rhi->beginRecording(nullptr, 0);
  if (recorder == nullptr) {
    return;
  }
  recorder->record([&](rhi::Commands* commands) {
    recordForwardPass(commands, viewports, imageSet, perDraw);
  });
  rhi->endRecording(recorder);
  rhi->flush();
}

void ForwardRenderer::recordForwardPass(rhi::Commands* commands,
                                        const std::vector<rhi::Rect>& viewports,
                                        std::uint32_t imageSet, PerDraw& perDraw) {
  rhi->beginDebugMarker(commands, "RendererForward_ForwardPass");
  // Colour attachments clear to transparent black, depth to the far plane;
  // the list is longer than the attachments by two entries, as Vulkan allows.
  std::vector<rhi::ClearValues> clears;
  const std::size_t colourCount = config.samples >= 2 ? 2 : 1;
  for (std::size_t i = 0; i < colourCount; ++i) {
    rhi::ClearValues colour{};
    clears.push_back(colour);
  }
  if (config.fragmentDensityMap && surfaceProvider->images()[0].size() > 1) {
    clears.push_back(rhi::ClearValues{});
  }
  rhi::ClearValues depth{};
  depth.depthStencil.depth = visibilityMask.depthMode == 2 ? 0.0f : 1.0f;
  depth.depthStencil.stencil = 0;
  clears.push_back(depth);
  clears.push_back(rhi::ClearValues{});
  clears.push_back(rhi::ClearValues{});

  const auto& entry = framebuffers[imageSet];
  const std::uint32_t step = config.multiview ? config.numViews : 1;
  for (std::uint32_t view = 0; view < config.numViews && view < entry.size() * step;
       view += step) {
    rhi::Framebuffer& framebuffer = *entry[view / step];
    perDraw.viewIndex = static_cast<std::int32_t>(view);
    std::vector<rhi::Rect> groupViewports = viewports;
    std::vector<rhi::Rect> groupScissors = viewScissors;
    if (!config.multiview) {
      auto cut = [view](std::vector<rhi::Rect>& list) {
        if (!list.empty()) {
          // A view without its own rectangle is drawn over the whole target.
          list = view < list.size() ? std::vector<rhi::Rect>{list[view]} : std::vector<rhi::Rect>{};
        }
      };
      cut(groupViewports);
      cut(groupScissors);
    }
    rhi::RenderPass_t* pass = framebuffer.beginRendering(commands, groupViewports, groupScissors);
    framebuffer.nextSubpass(pass, {}, clears);
    framebuffer.setViewport(pass);
    framebuffer.setScissor(pass);

    rhi->beginDebugMarker(commands, "RendererForward_ForwardPass_Drawables");
    visibilityMask.render(commands, static_cast<std::int32_t>(view));
    for (std::size_t i = 0; i < drawableData.size(); ++i) {
      const DrawableRenderData& record = drawableData[i];
      auto found = record.program ? pipelineCache.find(pipelineKey(record)) : pipelineCache.end();
      if (found == pipelineCache.end()) {
        std::printf("ERROR: failed to find graphics pipeline\n");
        continue;
      }
      rhi::GraphicsPipeline& pipeline = *found->second;
      if (i == 0 && perDrawConstant != nullptr) {
        rhi->setPushConstants(commands, pipeline.pipelineLayout(), perDrawConstant, &perDraw);
      }
      drawSingleObject(commands, pipeline, record.program->pipelineLayout(), record);
    }
    rhi->endDebugMarker(commands);

    framebuffer.endRendering(pass);
    if (surfaceProvider->requiresPresentLayout()) {
      framebuffer.insertMemoryBarrier(commands, {nullptr, nullptr,
                                                 rhi::GpuMemoryBarrier::Usage::attachment,
                                                 rhi::GpuMemoryBarrier::Usage::present, true});
    }
  }
  rhi->endDebugMarker(commands);
}

void ForwardRenderer::drawSingleObject(rhi::Commands* commands, rhi::GraphicsPipeline& pipeline,
                                       const std::shared_ptr<rhi::PipelineLayout>& layout,
                                       const DrawableRenderData& record) {
  if (!record.mesh) {
    return;
  }
  pipeline.bind(commands);
  for (std::size_t set = 0; set < record.descriptorSets.size(); ++set) {
    if (record.descriptorSets[set]) {
      record.descriptorSets[set]->bind(commands, layout, static_cast<std::uint32_t>(set),
                                       rhi::PipelineBindPoint::Graphics);
    }
  }
  if (config.dynamicState) {
    rhi->setVertexInput(commands, record.vertexInput);
  }
  if (record.vertexInput.bindingCount >= 1) {
    const std::shared_ptr<rhi::Buffer> buffers[2] = {record.mesh->vertexBuffer,
                                                     record.instanceBuffer};
    const std::uint64_t offsets[2] = {0, 0};
    const bool instanced = record.instanceCount >= 2 && record.instanceBuffer;
    rhi->bindVertexBuffers(commands, 0, instanced ? 2 : 1, buffers, offsets);
  }
  rhi->bindIndexBuffer(commands, record.mesh->indexBuffer, 0, record.mesh->indexType);
  rhi->drawIndexed(commands, static_cast<std::uint32_t>(record.mesh->indexCount),
                   record.instanceCount, static_cast<std::uint32_t>(record.mesh->firstIndex), 0, 0);
}

}  // namespace vexa::pentol::gfx
