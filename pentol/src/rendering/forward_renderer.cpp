/*
 * Draws a list of drawables into a surface provider's images in a scene subpass, followed on
 * request either by bloom extraction, mip, blur and tone-map steps or by a normalization subpass.
 * create() checks the configuration and ends in setSurfaceProvider(), which builds images, render
 * passes, framebuffers and post pipelines around the provider's images. setDrawables() then turns
 * drawables into records backed by cached programs, pipelines and descriptor sets; it compiles
 * against mainPass, so a provider has to be in place first. render() records a frame from those
 * records, and records nothing when the requested image set has no framebuffers.
 */
#include "pentol/src/rendering/forward_renderer.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "pentol/src/rendering/embedded_shaders.h"
#include "pentol/src/rendering/ktx_loader.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"

namespace vexa::pentol::gfx {

namespace {

// Both multipliers are odd, so multiplying by either is reversible modulo 2^64 and does not by
// itself merge two different hash states.
constexpr std::uint64_t kM1 = 0x5555555555555555ull;
constexpr std::uint64_t kM2 = 0xF04EEA4971D605C7ull;

// `bits` has to lie between 1 and 63: for 0 the right shift would be by 64, which is undefined for
// a 64-bit value. The callers here pass 21.
std::uint64_t rotl(std::uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

// Folds one value into a running hash. The xor with h >> 32 brings the high half down before each
// multiplication, because a product carries changes upward only and the low bits would otherwise
// never see them. The result depends on the order in which values are mixed.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = ((h ^ (h >> 32)) * kM2) ^ rotl(v, 21);
  return (h ^ (h >> 32)) * kM1;
}

// Goes through the signed 64-bit type so that a negative value is sign-extended: -1 becomes 64 one
// bits.
std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// Numbers the descriptor sets of every renderer in the process.
std::atomic<std::uint64_t> dsCounter{0};

// The shape of an image the renderer did not make.
rhi::ImageLayout layoutOf(const rhi::Image& image) {
  // The layout is known only for the Vulkan image class. Another implementation of rhi::Image
  // yields a default ImageLayout, so callers guard the counts they take from it with std::max.
  if (const auto* vulkan = dynamic_cast<const rhi::vulkan::VulkanImage*>(&image)) {
    return vulkan->layout();
  }
  return {};
}

// The scene subpass draws with `samples` samples, and Vulkan needs its depth
// attachment to have as many. A provider's depth image of another count (its
// single-sample image under a multisampled renderer) cannot be that
// attachment: the configuration is refused with one line. Without depth
// images the renderer's own depth image, made with `samples`, is used.
bool providerDepthFits(const IRenderSurfaceProvider& provider, std::uint32_t samples) {
  for (const auto& set : provider.imagesDepth()) {
    // Sets without a depth image are passed over because createFramebuffers() gives them a view of
    // the renderer's own depth image, which has the right sample count by construction.
    if (set.empty() || !set[0]) continue;
    // A sample count of 0 is read as 1, the same treatment that the callers give config.samples,
    // so 0 and 1 compare as equal.
    const std::int32_t depthSamples = std::max<std::int32_t>(1, layoutOf(*set[0]).samples);
    if (static_cast<std::uint32_t>(depthSamples) != samples) {
      std::printf("ERROR: the surface provider's depth images have %d samples, the renderer draws with %u\n",
                  depthSamples, samples);
      return false;
    }
  }
  // Reached as well when the provider has no depth images at all, which counts as a fit.
  return true;
}

// Usage of the shared colour and shared depth images. They are not marked as sampled, so an image
// that a later pass reads through a texture needs a different usage, such as readAttachment in
// createFramebuffers().
rhi::Image::Usage attachmentUsage() {
  rhi::Image::Usage usage;
  usage.attachment = true;
  usage.transient = true;
  return usage;
}

// Linear filtering and mip selection, clamped to the edge.
rhi::Texture::Parameters linearClamp() {
  // The address modes are not set here, so the clamping comes from the defaults of Parameters.
  rhi::Texture::Parameters parameters;
  parameters.magFilter = 1;
  parameters.minFilter = 1;
  parameters.mipmapMode = 1;
  return parameters;
}

// Cast to rhi::ImageFormat in createFramebuffers() for the HDR, bloom and accumulation images, and
// for the multisampled colour image when HDR is on. Vulkan resolves only between attachments of
// equal format, so the multisampled image and the HDR image it resolves into must keep sharing
// this value.
constexpr std::int32_t kHdrFormatValue = 7;

}  // namespace

// --- keys ------------------------------------------------------------------

bool GraphicsPipelineKey::Comparator::operator()(const GraphicsPipelineKey& a,
                                                 const GraphicsPipelineKey& b) const {
  // Equality test for the pipeline cache. It goes field by field instead of comparing raw memory,
  // so padding and unused array entries cannot make equal keys differ. A new field that changes
  // the compiled pipeline has to be added here, or two different pipelines would share one cache
  // entry.
  const rhi::VertexInputState& x = a.vertexInput;
  const rhi::VertexInputState& y = b.vertexInput;
  if (a.kind != b.kind || a.program != b.program || a.subpass != b.subpass ||
      x.bindingCount != y.bindingCount || x.attributeCount != y.attributeCount ||
      x.topology != y.topology || x.primitiveRestart != y.primitiveRestart) {
    return false;
  }
  // The counts are known to be equal by now, so x's count bounds both arrays. Entries past the
  // count are ignored, and the kMaxBindings test keeps an oversized count inside the array.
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
  // The material takes part even under dynamic state, since pipelineKey() replaces only the vertex
  // input by a common default.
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

// Mixes only fields that the Comparator compares, which guarantees that equal keys get equal
// hashes. Topology, strides and attribute formats are left out: keys that differ only there land
// on the same hash and are told apart by the Comparator. Adding a field here that the Comparator
// ignores would break lookups.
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
  // The program counts by address, so two separately loaded programs make different keys even if
  // their shaders are the same. The key holds a reference to its program, which keeps that address
  // from being reused while the key is in the cache.
  h = mix(h, std::hash<const void*>{}(key.program.get()));
  return static_cast<std::size_t>(((h ^ (h >> 32)) * kM2) ^ rotl(key.kind, 21));
}

// Bindings are compared in order. The same bindings listed in another order make a different key,
// which costs an additional descriptor set but does not bind wrong resources.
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

// Uses just the layout address and the number of bindings. Sets of one layout with equally many
// bindings therefore collide whatever objects they bind, and operator== separates them, so a
// lookup slows down as more drawables share a layout.
std::size_t DescriptorSetKey::Hash::operator()(const DescriptorSetKey& key) const {
  std::uint64_t h = rotl(std::hash<const void*>{}(key.layout), 21);
  h = (h ^ (h >> 32)) * kM1;
  return static_cast<std::size_t>(((h ^ (h >> 32)) * kM2) ^ rotl(key.bindings.size(), 21));
}

// Looks up both constants in the vertex and the fragment stage and returns a value for each one
// found, so four at most. With two views and multiview on, a stage that declares both gets
// kMultiview = 1 and kNumViews = 2; with multiview off, kMultiview is 0 and kNumViews still 2.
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
      // A stage that does not declare the constant has no point to specialize and is left out, so
      // shaders need not declare either of them.
      if (point != nullptr) {
        values.push_back({point, value});
      }
    }
  }
  return values;
}

// --- per-frame block -----------------------------------------------------------

std::unique_ptr<PerFrameData> PerFrameData::create(rhi::Rhi& rhi, std::uint64_t count) {
  // Returns null when the buffer or its mapping cannot be made. ForwardRenderer::create() carries
  // on in that case, and setDrawables() then leaves out the "scene" binding.
  rhi::Buffer::Usage usage;
  usage.uniform = true;
  usage.hostAccess = true;
  usage.segmented = true;
  // Takes 80 bytes for each view and 64 more for the block as a whole: two views need 2 * 80 + 64
  // = 224 bytes. The shaders' "scene" block has to agree with this size.
  auto buffer = rhi.createBuffer(count * 80 + 64, usage);
  if (!buffer) {
    return nullptr;
  }
  buffer->setDebugName("Gfx_perFrameData");
  // The whole buffer is mapped once and the mapping is stored beside it, so the block can be
  // rewritten between frames without mapping it again.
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
  // The checks that refuse a configuration come before the renderer is constructed, so a null
  // result leaves nothing half built. Failures further down, such as a skybox that does not load,
  // leave a renderer with that feature missing.
  if (!rhi || !provider) {
    return nullptr;
  }
  // Both features are needed together: pipelines are compiled with a default vertex input under
  // dynamic state, and drawSingleObject() supplies the real one at draw time.
  if (config.dynamicState && (!rhi->vertexInputDynamicState || !rhi->extendedDynamicState)) {
    std::printf("ERROR: Dynamic vertex input state or extended dynamic state is not supported\n");
    return nullptr;
  }
  // Either option claims the second subpass of the main pass, and buildMainPass() adds one such
  // subpass at most.
  if (config.hdr && config.normalization) {
    std::printf("ERROR: HDR and normalization together is not supported\n");
    return nullptr;
  }
  // The normalization subpass reads its input as a single-sample subpass
  // input, which a multisampled accumulation image cannot be.
  if (config.normalization && config.samples >= 2) {
    std::printf("ERROR: multisampling together with normalization is not supported\n");
    return nullptr;
  }
  if (!providerDepthFits(*provider, std::max<std::uint32_t>(1, config.samples))) {
    return nullptr;
  }
  std::shared_ptr<ForwardRenderer> renderer(new ForwardRenderer());
  // The helpers called below read config, rhi and assetLoader from the members, so these are
  // filled in first.
  renderer->config = config;
  renderer->rhi = std::move(rhi);
  renderer->assetLoader = std::move(assetLoader);
  // One matrix and one eye position per configured view, so that a shader
  // made for fewer views finds its eye and light positions where it reads them.
  renderer->perFrameData = PerFrameData::create(*renderer->rhi, config.numViews);
  // Must precede loadSkybox() and setSurfaceProvider(). The first uses the engine for the
  // irradiance convolution and the second for the HDR mip and blur effects; both skip that work
  // when the engine is null.
  if (config.hdr || !config.skyboxPath.empty()) {
    renderer->effects = IEffectsEngine::createInstance(renderer->rhi);
  }
  if (!config.skyboxPath.empty()) {
    renderer->loadSkybox();
  }
  // Comes last because it builds everything that depends on the surface from the members set
  // above. If it cannot build framebuffers the renderer is still returned, and render() then does
  // nothing.
  renderer->setSurfaceProvider(std::move(provider));
  return renderer;
}

// The explicit resets fix the release order independently of the order in which the members are
// declared. The rhi member is not reset here, so the device object is still referenced while the
// resources made from it go away.
ForwardRenderer::~ForwardRenderer() {
  // Records hold pipelines and sets the caches hold too; release in reverse order.
  postPassTargets.clear();
  accumImage.reset();
  bloomImage.reset();
  luminanceImage.reset();
  hdrImage.reset();
  bloomBlur.reset();
  bloomMips.reset();
  luminanceMips.reset();
  effects.reset();
  irradianceTexture.reset();
  skyboxTexture.reset();
  normalizationPipeline.reset();
  normalizationData.clear();
  tonemapPipeline.reset();
  tonemapData = {};
  hdr2BloomPipeline.reset();
  hdr2BloomData.clear();
  sharedColor.reset();
  sharedDepth.reset();
  descriptorSetCache.clear();
  programCache.clear();
  pipelineCache.clear();
  drawableData.clear();
  perFrameData.reset();
  framebuffers.clear();
  tonemapPass.reset();
  mainPass.reset();
}

// Fills skyboxTexture and, where possible, irradianceTexture. Failures are reported and leave the
// texture concerned null, so users of either must test it.
void ForwardRenderer::loadSkybox() {
  // The load runs asynchronously and get() waits for it, so the caller blocks until the file has
  // been read or has failed.
  std::shared_ptr<rhi::Image> image = loadKtxFile(rhi, assetLoader, config.skyboxPath).get();
  // The skybox is a cube view over all the image's layers: the image must
  // have been made cube compatible (the loader makes only cube maps so),
  // with exactly six layers (the six faces).
  if (image) {
    const rhi::ImageLayout layout = layoutOf(*image);
    const auto* vulkan = dynamic_cast<const rhi::vulkan::VulkanImage*>(image.get());
    // The cube flag is read from the Vulkan image's usage. For another image class it is false and
    // the layout is a default one.
    const rhi::ImageCreation shape = rhi::imageCreationOf(layout, vulkan != nullptr && vulkan->usage().cubeMap);
    if (!shape.cubeCompatible || shape.arrayLayers != 6) {
      std::printf("ERROR: Failed to load skybox texture '%s': it is not a cube map of six square faces "
                  "(%dx%dx%d, %d layers)\n",
                  config.skyboxPath.c_str(), layout.width, layout.height, layout.depth, layout.layers);
      return;
    }
  }
  // A layer count of 0 stands for all layers, which the check above has fixed at six for a cube
  // view.
  std::shared_ptr<rhi::Image::View> view =
      image ? image->createView(rhi::Image::View::TypeCube, {0, 0}, {0, 0}) : nullptr;
  skyboxTexture = view ? rhi->createTexture(view, linearClamp()) : nullptr;
  if (!skyboxTexture) {
    std::printf("ERROR: Failed to load skybox texture '%s'\n", config.skyboxPath.c_str());
    return;
  }
  // Without the effects engine the skybox itself remains usable; only the irradiance cube is
  // missing.
  if (!effects) {
    return;
  }
  std::unique_ptr<Effect> convolution =
      effects->createDiffuseConvolution(skyboxTexture, rhi::ImageFormat::B10G11R11_UFLOAT_PACK32, 8);
  // The convolution is recorded by itself at load time and not as part of a frame, so render()
  // never repeats it.
  rhi::CommandRecorder* recorder = rhi->beginRecording(nullptr, 0);
  if (recorder == nullptr) {
    return;
  }
  convolution->apply(rhi, recorder);
  rhi->endRecording(recorder);
  rhi->flush();
  // The irradiance texture stays null on this path while the skybox texture is kept.
  if (!rhi->layeredRendering) {
    std::printf("WARNING: Layered rendering not supported, cannot use irradiance cubemap\n");
    return;
  }
  std::shared_ptr<rhi::Image::View> irradianceView =
      convolution->image ? convolution->image->createView(rhi::Image::View::TypeCube, {0, 0}, {0, 0})
                         : nullptr;
  irradianceTexture = irradianceView ? rhi->createTexture(irradianceView, linearClamp()) : nullptr;
}

// Rebuilds whatever depends on the surface when the provider changes. Passing the current provider
// again keeps all of that and merely recomputes the view scissors. Passing null when a provider
// was set tears everything down and leaves render() with nothing to draw into.
void ForwardRenderer::setSurfaceProvider(std::shared_ptr<IRenderSurfaceProvider> provider) {
  if (provider != surfaceProvider) {
    surfaceProvider = std::move(provider);
    // Everything tied to the old surface goes before createFramebuffers() runs. That method
    // appends to framebuffers and postPassTargets, and it chooses attachments by testing whether
    // hdrImage and accumImage are set, so leftovers would mix old images into the new
    // framebuffers.
    framebuffers.clear();
    viewScissors.clear();
    mainPass.reset();
    tonemapPass.reset();
    hdr2BloomData.clear();
    hdr2BloomPipeline.reset();
    tonemapData = {};
    tonemapPipeline.reset();
    tonemapPerDraw = nullptr;
    normalizationData.clear();
    normalizationPipeline.reset();
    luminanceMips.reset();
    bloomMips.reset();
    bloomBlur.reset();
    postPassTargets.clear();
    hdrImage.reset();
    luminanceImage.reset();
    bloomImage.reset();
    accumImage.reset();
    if (surfaceProvider) {
      createFramebuffers(*surfaceProvider);
    }
    // The post passes are built only over a complete surface; without one
    // `render` records nothing.
    if (config.hdr && !framebuffers.empty() && hdrImage && luminanceImage && bloomImage &&
        effects) {
      // The effects are made ahead of the two post passes, which take their inputs from the
      // effects' image members.
      luminanceMips =
          effects->createGenerateMipmaps(luminanceImage, rhi::Texture::ReductionMode::weightedAverage);
      bloomMips =
          effects->createGenerateMipmaps(bloomImage, rhi::Texture::ReductionMode::weightedAverage);
      const std::int32_t bloomLevels = layoutOf(*bloomImage).mipLevels;
      // The level argument is the number of bloom levels less one: four levels give 3, and an
      // image with one level gives 0. The max keeps an unknown level count of 0 from wrapping
      // round in the unsigned cast.
      bloomBlur = effects->createSeparableGaussian(
          bloomImage, static_cast<std::uint64_t>(std::max(bloomLevels - 1, 0)), 2.0f);
      // The luminance input is the mipmap effect's image rather than luminanceImage directly, and
      // the tone map likewise takes its bloom from the blur effect.
      createHdr2Bloom(hdrImage, luminanceMips->image);
      createTonemap(hdrImage, luminanceMips->image, bloomBlur->image);
      // render() records the bloom subpass ahead of the luminance effect, so the first frame reads
      // a previous luminance that no frame has produced. Clearing luminanceImage to 0.18
      // beforehand gives it a defined starting value.
      rhi::CommandRecorder* recorder = rhi->beginRecording(nullptr, 0);
      if (recorder != nullptr) {
        recorder->record([this](rhi::Commands* commands) {
          rhi->beginDebugMarker(commands, "RendererForward_InitLuminance");
          rhi::ClearValues start{};
          start.color[0] = 0.18f;
          luminanceImage->clear(commands, start);
          rhi->endDebugMarker(commands);
        });
        rhi->endRecording(recorder);
        rhi->flush();
      }
    }
    // Normalization needs no effects engine, just the accumulation image and framebuffers of a
    // finished main pass.
    if (config.normalization && !framebuffers.empty() && accumImage) {
      createNormalization(accumImage);
    }
  }
  // The first framebuffer speaks for all of them, since they share one size and the main pass.
  // Without framebuffers a granularity of 1 leaves the rectangles unmoved.
  std::uint32_t granularity = 1;
  if (!framebuffers.empty() && !framebuffers[0].empty() && framebuffers[0][0]) {
    granularity = std::max<std::uint32_t>(1, framebuffers[0][0]->renderGranularity().width);
  }
  // This runs even when the provider did not change. A width of 0 for a missing provider turns off
  // the clamp at the right edge.
  viewScissors = alignViewRects(config.viewRects, granularity,
                                surfaceProvider ? surfaceProvider->width() : 0);
}

// Moves each rectangle's left edge down to a multiple of the render granularity and widens it so
// that the old area stays covered. With a granularity of 32, x = 70 has offset 6 and becomes 64.
// The result keeps the order and number of the input, because later code picks rectangles by view
// index.
std::vector<rhi::Rect> ForwardRenderer::alignViewRects(const std::vector<rhi::Rect>& rects,
                                                       std::uint32_t granularity,
                                                       std::uint32_t width) {
  // A granularity of 0 is taken as 1, which avoids a division by zero. The signed 64-bit type
  // keeps the arithmetic below from overflowing or turning unsigned.
  const std::int64_t g = std::max<std::uint32_t>(1, granularity);
  std::vector<rhi::Rect> aligned;
  aligned.reserve(rects.size());
  for (const rhi::Rect& rect : rects) {
    // The remainder is taken twice because % keeps the sign of a negative x. For x = -5 and g = 32
    // the first step gives -5, adding 32 gives 27, and the left edge moves to -32.
    const std::int64_t offset = ((rect.x % g) + g) % g;
    const std::int64_t x = rect.x - offset;
    const std::int64_t rest = rect.width % g;
    // The offset is added to the width because the left edge has moved by that much; without it
    // the rectangle would lose as many columns on the right.
    std::int64_t w = rest == 0 ? offset + rect.width : offset + rect.width + g - rest;
    // Rounding up must not carry the rectangle past the targets' right edge.
    if (width > 0 && x + w > static_cast<std::int64_t>(width)) {
      w = std::max<std::int64_t>(0, static_cast<std::int64_t>(width) - x);
    }
    // Only the horizontal extent is adjusted; y and height pass through unchanged.
    aligned.push_back({static_cast<std::int32_t>(x), rect.y, static_cast<std::uint32_t>(w),
                       rect.height});
  }
  return aligned;
}

// Builds the pass without the additional attachments. With those layouts null the result has the
// scene subpass alone, even if config asks for HDR or normalization.
std::shared_ptr<rhi::RenderPass> ForwardRenderer::buildMainPass(
    rhi::RenderPassBuilder& builder, const InitConfig& config, const rhi::ImageLayout& colour,
    const rhi::ImageLayout& resolve, const rhi::ImageLayout* density,
    const rhi::ImageLayout& depth, bool providerDepth) {
  return buildMainPass(builder, config, colour, resolve, density, depth, providerDepth, nullptr,
                       nullptr, nullptr);
}

// The order in which attachments are added is a contract: colour, resolve, density, depth, then
// luminance and bloom or the final colour. createFramebuffers() lists its views in this order and
// recordForwardPass() its clear values, so a change here has to be made in all three places.
std::shared_ptr<rhi::RenderPass> ForwardRenderer::buildMainPass(
    rhi::RenderPassBuilder& builder, const InitConfig& config, const rhi::ImageLayout& colour,
    const rhi::ImageLayout& resolve, const rhi::ImageLayout* density,
    const rhi::ImageLayout& depth, bool providerDepth, const rhi::ImageLayout* luminance,
    const rhi::ImageLayout* bloom, const rhi::ImageLayout* finalColour) {
  builder.setMultiview(config.multiview, config.multiview ? config.numViews : 1);
  const bool multisampled = config.samples >= 2;
  // A multisampled colour image is not stored because its resolved copy is what later work reads.
  // A single-sample image is itself the result and has to be stored.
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
  // With loadDepth the pass starts from what the depth attachment already holds; otherwise it is
  // cleared. Stencil follows the same choice as depth.
  const rhi::LoadOp depthLoad = config.loadDepth ? rhi::LoadOp::Load : rhi::LoadOp::Clear;
  // A provider's depth image is stored so that its contents outlast the pass. The renderer's own
  // depth image is discarded at the end.
  const rhi::StoreOp depthStore = providerDepth ? rhi::StoreOp::Store : rhi::StoreOp::DontCare;
  const std::uint32_t depthAttachment =
      builder.addDepthStencilAttachment(depth, depthLoad, depthStore, depthLoad, depthStore);
  // The configuration flag alone is not enough: the layouts must be given too, since there is
  // nothing to attach without them. At most one of the two branches below applies.
  const bool hdr = config.hdr && luminance != nullptr && bloom != nullptr;
  const bool normalization = config.normalization && finalColour != nullptr;
  std::uint32_t luminanceAttachment = 0;
  std::uint32_t bloomAttachment = 0;
  std::uint32_t finalAttachment = 0;
  if (hdr) {
    luminanceAttachment = builder.addColorAttachment(*luminance, rhi::LoadOp::Clear, rhi::StoreOp::Store);
    bloomAttachment = builder.addColorAttachment(*bloom, rhi::LoadOp::Clear, rhi::StoreOp::Store);
  } else if (normalization) {
    finalAttachment = builder.addColorAttachment(*finalColour, rhi::LoadOp::Clear, rhi::StoreOp::Store);
  }
  // The returned index names the scene subpass for dependsOn() below. The calls that follow apply
  // to the subpass opened last, so a subpass must be filled in before the next one is opened.
  const std::uint32_t scene = builder.nextSubpass();
  builder.addColorOutput(colourAttachment);
  if (resolveAttachment) {
    builder.addResolveOutput(*resolveAttachment);
  }
  builder.addDepthStencilOutput(depthAttachment);
  if (hdr) {
    builder.nextSubpass();
    // Makes the second subpass wait for the scene's colour writes, which it reads as an input
    // attachment. Without the dependency the two could overlap.
    builder.dependsOn(scene);
    // Reads the resolved image under multisampling and the colour image otherwise, so the bloom
    // shader has a single-sample input either way.
    builder.addColorInput(resolveAttachment ? *resolveAttachment : colourAttachment);
    builder.addColorOutput(luminanceAttachment);
    builder.addColorOutput(bloomAttachment);
  } else if (normalization) {
    builder.nextSubpass();
    builder.dependsOn(scene);
    // The colour attachment can be read directly because create() refuses normalization together
    // with multisampling.
    builder.addColorInput(colourAttachment);
    builder.addColorOutput(finalAttachment);
  }
  return builder.build();
}

// Builds the images, the render passes and the framebuffers for each image set of the provider.
// Every early return comes before the first framebuffer is stored, so a failure leaves
// framebuffers empty, and that is what setSurfaceProvider() and render() test for.
void ForwardRenderer::createFramebuffers(const IRenderSurfaceProvider& provider) {
  const auto& imageSets = provider.images();
  if (imageSets.empty() || imageSets[0].empty() || !imageSets[0][0]) {
    return;
  }
  const std::uint32_t width = provider.width();
  const std::uint32_t height = provider.height();
  const std::uint32_t numViews = std::max<std::uint32_t>(1, config.numViews);
  const std::uint32_t samples = std::max<std::uint32_t>(1, config.samples);
  // create() has made this check for its own provider, but a provider passed later to
  // setSurfaceProvider() arrives here unchecked.
  if (!providerDepthFits(provider, samples)) {
    return;
  }
  const bool multiview = config.multiview;
  const rhi::Image::View::Type viewType =
      multiview ? rhi::Image::View::Type2DArray : rhi::Image::View::Type2D;
  // Views are handled in groups. Two views with multiview make one group of layers 0 and 1, drawn
  // by one framebuffer; without multiview they make two groups of one layer each. All the view
  // lists below are indexed by group.
  const std::uint32_t groupLayers = multiview ? numViews : 1;
  const std::uint32_t step = multiview ? numViews : 1;
  const auto w = static_cast<std::int32_t>(width);
  const auto h = static_cast<std::int32_t>(height);
  const auto layers = static_cast<std::int32_t>(numViews);
  const auto hdrFormat = static_cast<rhi::ImageFormat>(kHdrFormatValue);

  // Makes one attachment view per group, in group order and over mip 0 alone, since a framebuffer
  // attachment view may cover just one level.
  auto groupViews = [&](const std::shared_ptr<rhi::Image>& image) {
    std::vector<std::shared_ptr<rhi::Image::View>> views;
    for (std::uint32_t layer = 0; layer < numViews; layer += step) {
      views.push_back(image->createView(viewType, {0, 1}, {layer, groupLayers}));
    }
    return views;
  };

  // The first image of the first set stands for the whole provider: its layout describes the
  // colour attachment for all sets, so the sets have to agree in format and sample count.
  const rhi::ImageLayout providerColour = layoutOf(*imageSets[0][0]);
  std::vector<std::shared_ptr<rhi::Image::View>> sharedColourViews;
  if (samples >= 2) {
    // The format has to equal that of the resolve target. Without HDR the target is the provider's
    // own image, so config.colorFormat must match the format of the provider's images.
    const rhi::ImageFormat format =
        config.hdr || config.normalization ? hdrFormat : config.colorFormat;
    const rhi::ImageLayout layout{format, w, h, 0, layers, 1, static_cast<std::int32_t>(samples)};
    sharedColor = rhi->createImage(layout, attachmentUsage(), nullptr);
    if (!sharedColor) {
      std::printf("ERROR: failed to create temporary color surface for layer\n");
      return;
    }
    sharedColor->setDebugName("RendererForward_sharedColor");
    sharedColourViews = groupViews(sharedColor);
  }
  const rhi::ImageLayout depthLayout{config.depthFormat, w, h, 0, layers, 1,
                                     static_cast<std::int32_t>(samples)};
  // Made even if the provider has depth images, because a set that lacks one falls back on a view
  // of this image.
  sharedDepth = rhi->createImage(depthLayout, attachmentUsage(), nullptr);
  if (!sharedDepth) {
    std::printf("ERROR: failed to create temporary depth surface for layer\n");
    return;
  }
  sharedDepth->setDebugName("RendererForward_sharedDepth");
  const std::vector<std::shared_ptr<rhi::Image::View>> sharedDepthViews = groupViews(sharedDepth);

  rhi::Image::Usage readAttachment;
  readAttachment.sampled = true;
  readAttachment.attachment = true;
  // The HDR and accumulation images are read by the second subpass as input attachments and need
  // this flag. Luminance and bloom are read through textures alone and do without it.
  rhi::Image::Usage inputAttachment = readAttachment;
  inputAttachment.inputAttachment = true;
  std::vector<std::shared_ptr<rhi::Image::View>> hdrViews;
  std::vector<std::shared_ptr<rhi::Image::View>> luminanceViews;
  std::vector<std::shared_ptr<rhi::Image::View>> bloomViews;
  std::vector<std::shared_ptr<rhi::Image::View>> accumViews;
  if (config.hdr) {
    hdrImage = rhi->createImage({hdrFormat, w, h, 0, layers, 1, 1}, inputAttachment, nullptr);
    if (!hdrImage) {
      std::printf("ERROR: failed to create resolved HDR surface\n");
      return;
    }
    hdrImage->setDebugName("RendererForward_hdr");
    // Length of a full mip chain down to one pixel: for 1920 x 1080, log2(1920) is about 10.9,
    // giving 10 + 1 = 11 levels. The 1u keeps the logarithm defined for an empty surface.
    const std::int32_t levels =
        static_cast<std::int32_t>(std::floor(std::log2(static_cast<double>(std::max({width, height, 1u}))))) + 1;
    luminanceImage = rhi->createImage({rhi::ImageFormat::R16_SFLOAT, w, h, 0, layers, levels, 1},
                                      readAttachment, nullptr);
    if (!luminanceImage) {
      std::printf("ERROR: failed to create luminance surface\n");
      return;
    }
    luminanceImage->setDebugName("RendererForward_luminance");
    // Bloom gets at most four levels. A surface whose larger side is 4 pixels has a chain of three
    // and keeps three.
    bloomImage = rhi->createImage({hdrFormat, w, h, 0, layers, std::min(levels, 4), 1},
                                  readAttachment, nullptr);
    if (!bloomImage) {
      std::printf("ERROR: failed to create bloom surface\n");
      return;
    }
    bloomImage->setDebugName("RendererForward_bloom");
    hdrViews = groupViews(hdrImage);
    luminanceViews = groupViews(luminanceImage);
    bloomViews = groupViews(bloomImage);
    // One single-layer view each: a barrier over a texture of several
    // layers would be view-local, which only a render pass may record.
    for (const auto& image : {hdrImage, luminanceImage, bloomImage}) {
      // Two views give six entries, two for each of the three images. Entries may be null, and
      // recordForwardPass() skips those.
      for (std::uint32_t layer = 0; layer < numViews; ++layer) {
        auto view = image->createView(rhi::Image::View::Type2D, {0, 1}, {layer, 1});
        postPassTargets.push_back(view ? rhi->createTexture(view, linearClamp()) : nullptr);
      }
    }
  }
  if (config.normalization) {
    accumImage = rhi->createImage({hdrFormat, w, h, 0, layers, 1, 1}, inputAttachment, nullptr);
    if (!accumImage) {
      std::printf("ERROR: failed to create accumColor surface\n");
      return;
    }
    accumImage->setDebugName("RendererForward_accumColor");
    accumViews = groupViews(accumImage);
  }

  const auto& depthSets = provider.imagesDepth();
  // Decided by the first set and applied to the whole pass, because the store operation and the
  // depth layout belong to the render pass and not to a framebuffer.
  const bool providerDepth = !depthSets.empty() && !depthSets[0].empty() && depthSets[0][0];
  // The scene draws into the first of these that exists: the multisampled image, the HDR image,
  // the accumulation image, or else the provider's image. The views chosen for the framebuffers
  // below follow the same order of preference.
  rhi::ImageLayout colourLayout = providerColour;
  if (samples >= 2) {
    colourLayout = layoutOf(*sharedColor);
  } else if (hdrImage) {
    colourLayout = layoutOf(*hdrImage);
  } else if (accumImage) {
    colourLayout = layoutOf(*accumImage);
  }
  const rhi::ImageLayout resolveLayout = hdrImage ? layoutOf(*hdrImage) : providerColour;
  std::optional<rhi::ImageLayout> densityLayout;
  // The fragment density map is the second image of a set, after the colour image.
  if (config.fragmentDensityMap && imageSets[0].size() > 1 && imageSets[0][1]) {
    densityLayout = layoutOf(*imageSets[0][1]);
  }
  std::optional<rhi::ImageLayout> luminanceLayout;
  std::optional<rhi::ImageLayout> bloomLayout;
  if (luminanceImage && bloomImage) {
    luminanceLayout = layoutOf(*luminanceImage);
    bloomLayout = layoutOf(*bloomImage);
  }
  auto builder = rhi->createRenderPassBuilder();
  // The optional layouts decide on the second subpass: luminance and bloom bring in the bloom
  // extraction, and the provider's colour layout, passed only with an accumulation image, brings
  // in the normalization.
  mainPass = buildMainPass(*builder, config, colourLayout, resolveLayout,
                           densityLayout ? &*densityLayout : nullptr,
                           providerDepth ? layoutOf(*depthSets[0][0]) : depthLayout, providerDepth,
                           luminanceLayout ? &*luminanceLayout : nullptr,
                           bloomLayout ? &*bloomLayout : nullptr,
                           accumImage ? &providerColour : nullptr);
  if (!mainPass) {
    return;
  }
  // Tone mapping has a render pass of its own because the mip and blur effects must run between
  // the scene and the tone map, which cannot happen inside a single pass.
  if (config.hdr) {
    auto tonemapBuilder = rhi->createRenderPassBuilder();
    tonemapBuilder->setMultiview(multiview, multiview ? numViews : 1);
    const std::uint32_t target =
        tonemapBuilder->addColorAttachment(providerColour, rhi::LoadOp::Clear, rhi::StoreOp::Store);
    tonemapBuilder->nextSubpass();
    tonemapBuilder->addColorOutput(target);
    tonemapPass = tonemapBuilder->build();
    // The main pass is dropped as well, so that a renderer set up for HDR does not end up half
    // built.
    if (!tonemapPass) {
      mainPass.reset();
      return;
    }
  }

  // Each entry holds the main-pass framebuffers of all groups, followed under HDR by as many
  // tone-map framebuffers. Two views without multiview give main passes at 0 and 1 and tone maps
  // at 2 and 3; both record methods find their framebuffers by this arrangement.
  for (std::size_t set = 0; set < imageSets.size(); ++set) {
    const auto& images = imageSets[set];
    std::vector<std::shared_ptr<rhi::Framebuffer>> entry;
    const std::shared_ptr<rhi::Image> colour = images.empty() ? nullptr : images[0];
    const std::shared_ptr<rhi::Image> density =
        config.fragmentDensityMap && images.size() > 1 ? images[1] : nullptr;
    const std::shared_ptr<rhi::Image> depth =
        set < depthSets.size() && !depthSets[set].empty() ? depthSets[set][0] : nullptr;
    // A set without a colour image still gets an empty entry, so that later sets keep their index.
    // render() returns early for such an entry.
    if (!colour) {
      framebuffers.push_back(std::move(entry));
      continue;
    }
    std::uint32_t group = 0;
    for (std::uint32_t layer = 0; layer < numViews; layer += step, ++group) {
      std::vector<std::shared_ptr<rhi::Image::View>> views;
      auto providerView = [&] { return colour->createView(viewType, {0, 1}, {layer, groupLayers}); };
      // Null here means that the scene draws straight into the provider's image.
      std::shared_ptr<rhi::Image::View> mainColour =
          hdrImage ? hdrViews[group] : accumImage ? accumViews[group] : nullptr;
      if (samples >= 2) {
        views.push_back(sharedColourViews[group]);
        // The multisampled image resolves into the HDR image if there is one, and otherwise
        // directly into the provider's image.
        views.push_back(hdrImage ? hdrViews[group] : providerView());
      } else {
        views.push_back(mainColour ? mainColour : providerView());
      }
      if (density) {
        views.push_back(density->createView(viewType, {0, 1}, {0, groupLayers}));
      }
      // The provider's depth image is used where this set has one, and the shared image otherwise.
      views.push_back(depth ? depth->createView(viewType, {0, 1}, {layer, groupLayers})
                            : sharedDepthViews[group]);
      if (hdrImage) {
        views.push_back(luminanceViews[group]);
        views.push_back(bloomViews[group]);
      }
      if (accumImage) {
        // With normalization the provider's image comes last, as the output of the second subpass;
        // the scene itself went to the accumulation image.
        views.push_back(providerView());
      }
      entry.push_back(rhi->createFramebuffer(mainPass, views, width, height));
    }
    if (tonemapPass) {
      for (std::uint32_t layer = 0; layer < numViews; layer += step) {
        entry.push_back(rhi->createFramebuffer(
            tonemapPass, {colour->createView(viewType, {0, 1}, {layer, groupLayers})}, width, height));
      }
    }
    framebuffers.push_back(std::move(entry));
  }
}

// Builds a program from embedded SPIR-V and waits for it. A null result has been reported already;
// the callers return quietly and leave their pipeline unset, which the record methods test.
std::shared_ptr<rhi::Program> ForwardRenderer::loadPostProgram(const char* name,
                                                               const unsigned char* vert,
                                                               std::size_t vertSize,
                                                               const unsigned char* frag,
                                                               std::size_t fragSize) {
  std::shared_ptr<rhi::Program> program =
      rhi->loadProgram(rhi::Program::Type::Graphics, {vert, frag}, {vertSize, fragSize}, {}).get();
  if (!program) {
    std::printf("ERROR: failed to load the %s program; its pass is skipped\n", name);
  }
  return program;
}

namespace {

// A full-screen draw record of `program`.
ForwardRenderer::DrawableRenderData fullscreenRecord(const std::shared_ptr<Mesh>& mesh,
                                                     const std::shared_ptr<rhi::Program>& program) {
  // The mesh must not be null, because its vertex input is copied here. The three callers test it
  // beforehand.
  ForwardRenderer::DrawableRenderData record;
  record.mesh = mesh;
  record.instanceCount = 1;
  record.vertexInput = mesh->vertexInput;
  record.program = program;
  return record;
}

// An empty list counts as complete, since a program without descriptor sets lacks nothing.
bool complete(const std::vector<std::shared_ptr<rhi::DescriptorSet>>& sets) {
  return std::all_of(sets.begin(), sets.end(), [](const auto& set) { return set != nullptr; });
}

// The number appended to the prefix is the descriptor set index. Records of different view groups
// therefore repeat the same names.
void nameSets(const std::vector<std::shared_ptr<rhi::DescriptorSet>>& sets,
              const std::string& prefix) {
  for (std::size_t j = 0; j < sets.size(); ++j) {
    if (sets[j]) sets[j]->setDebugName(prefix + std::to_string(j));
  }
}

}  // namespace

// Prepares the bloom-extraction draw, one record per view group. The members are assigned at the
// very end, so after any failure they stay as setSurfaceProvider() cleared them and the subpass
// runs without a draw.
void ForwardRenderer::createHdr2Bloom(const std::shared_ptr<rhi::Image>& hdr,
                                      const std::shared_ptr<rhi::Image>& luminance) {
  namespace s = shaders::hdr2bloom;
  std::shared_ptr<rhi::Program> program =
      loadPostProgram("hdr2bloom", s::vert::kData, s::vert::kSize, s::frag::kData, s::frag::kSize);
  std::shared_ptr<Mesh> mesh = loadFullscreenMesh(rhi);
  if (!program || !mesh || !hdr || !luminance) {
    return;
  }
  const rhi::ImageLayout layout = layoutOf(*luminance);
  // The last level is the smallest of the chain and holds the average brightness: index 10 of an
  // 11-level image. The max turns an unknown level count of 0 into level 0.
  const std::uint32_t lastLevel = static_cast<std::uint32_t>(std::max(layout.mipLevels - 1, 0));
  auto luminanceView = luminance->createView(rhi::Image::View::Type2DArray, {lastLevel, 1}, {0, 0});
  auto luminanceTexture = luminanceView ? rhi->createTexture(luminanceView, linearClamp()) : nullptr;
  if (!luminanceTexture) {
    std::printf("ERROR: no texture of the adapted luminance; bloom extraction is skipped\n");
    return;
  }
  const std::uint32_t layers = static_cast<std::uint32_t>(std::max(layout.layers, 1));
  // Under multiview one record serves all layers together. Otherwise each layer has its own
  // record, because an input attachment must be the very layer that the current framebuffer draws
  // into.
  const std::uint32_t group = config.multiview ? layers : 1;
  const rhi::Point_t* prev =
      program->getBinding({rhi::Program::Fragment, rhi::Program::Binding, "prevLuminance"});
  const rhi::Point_t* input =
      program->getBinding({rhi::Program::Fragment, rhi::Program::Binding, "inputColor"});
  std::vector<DrawableRenderData> records;
  for (std::uint32_t start = 0; start < layers; start += group) {
    auto view = hdr->createView(group == 1 ? rhi::Image::View::Type2D : rhi::Image::View::Type2DArray,
                                {0, 1}, {start, group});
    DrawableRenderData record = fullscreenRecord(mesh, program);
    createDescriptorSets(*program, {{prev, luminanceTexture, 0}, {input, view, 0}},
                         record.descriptorSets);
    if (!view || !complete(record.descriptorSets)) {
      std::printf("ERROR: no descriptor set for bloom extraction; it is skipped\n");
      return;
    }
    nameSets(record.descriptorSets, "RendererForward_hr2bloom_ds_");
    records.push_back(std::move(record));
  }
  std::vector<rhi::Program::Specialization> values;
  // Only the fragment stage is specialized here, and with the layer count of the luminance image
  // instead of config.numViews.
  if (const rhi::Point_t* numViews = program->getBinding(
          {rhi::Program::Fragment, rhi::Program::SpecializationConstant, "kNumViews"})) {
    values.push_back({numViews, layers});
  }
  // Compiled for subpass 1 of the main pass, so mainPass must have been built with the bloom
  // subpass. Calling front() is valid because layers is at least 1 and the loop has therefore
  // stored a record.
  auto pipeline = compileGfxPipeline(*rhi, program, mainPass, 1, values, Material::overwrite,
                                     records.front().vertexInput, rhi::RasterState{0, 2}, false,
                                     false);
  if (!pipeline) {
    std::printf("ERROR: no bloom-extraction pipeline; the pass is skipped\n");
    return;
  }
  hdr2BloomData = std::move(records);
  hdr2BloomPipeline = std::move(pipeline);
}

// Prepares the tone-map draw. Unlike the bloom extraction it needs one record for all view groups:
// its textures cover all layers, and the view index pushed before each draw tells the shader which
// one to read.
void ForwardRenderer::createTonemap(const std::shared_ptr<rhi::Image>& hdr,
                                    const std::shared_ptr<rhi::Image>& luminance,
                                    const std::shared_ptr<rhi::Image>& bloom) {
  namespace s = shaders::tonemap;
  std::shared_ptr<rhi::Program> program =
      loadPostProgram("tonemap", s::vert::kData, s::vert::kSize, s::frag::kData, s::frag::kSize);
  std::shared_ptr<Mesh> mesh = loadFullscreenMesh(rhi);
  if (!program || !mesh || !hdr || !luminance || !bloom || !tonemapPass) {
    return;
  }
  const auto values = specializeMultiview(*program, config.numViews, config.multiview);
  DrawableRenderData record = fullscreenRecord(mesh, program);
  // Belongs to subpass 0 of the tone-map pass, a different render pass from the one used by the
  // other two post pipelines.
  auto pipeline = compileGfxPipeline(*rhi, program, tonemapPass, 0, values, Material::overwrite,
                                     record.vertexInput, rhi::RasterState{0, 2}, false, false);
  const std::uint32_t lastLevel =
      static_cast<std::uint32_t>(std::max(layoutOf(*luminance).mipLevels - 1, 0));
  // Wraps one mip level over all layers as an array texture, or returns null if the view cannot be
  // made.
  auto texture = [&](const std::shared_ptr<rhi::Image>& image, std::uint32_t level) {
    auto view = image->createView(rhi::Image::View::Type2DArray, {level, 1}, {0, 0});
    return view ? rhi->createTexture(view, linearClamp()) : nullptr;
  };
  auto hdrTexture = texture(hdr, 0);
  auto luminanceTexture = texture(luminance, lastLevel);
  auto bloomTexture = texture(bloom, 0);
  const rhi::Point_t* perDraw =
      program->getBinding({rhi::Program::Vertex, rhi::Program::PushConstant, "PerDraw"});
  // A missing "PerDraw" constant is treated as a failure because recordTonemapPass() pushes it
  // without another test.
  if (!pipeline || !hdrTexture || !luminanceTexture || !bloomTexture || perDraw == nullptr) {
    std::printf("ERROR: no tone-map pipeline or textures; the pass is skipped\n");
    return;
  }
  auto point = [&](const char* name) {
    return program->getBinding({rhi::Program::Fragment, rhi::Program::Binding, name});
  };
  createDescriptorSets(*program,
                       {{point("hdrColor"), hdrTexture, 0},
                        {point("luminance"), luminanceTexture, 0},
                        {point("bloom"), bloomTexture, 0}},
                       record.descriptorSets);
  if (!complete(record.descriptorSets)) {
    std::printf("ERROR: no tone-map descriptor set; the pass is skipped\n");
    return;
  }
  nameSets(record.descriptorSets, "RendererForward_toneMap_ds_");
  // Pipeline, record and push constant are set together, so a non-null tonemapPipeline implies
  // that the other two are valid.
  tonemapData = std::move(record);
  tonemapPipeline = std::move(pipeline);
  tonemapPerDraw = perDraw;
}

// Prepares the draw that turns the accumulation image into the provider's final colour, in subpass
// 1 of the main pass. As with the other post passes, the members are assigned only once everything
// has succeeded.
void ForwardRenderer::createNormalization(const std::shared_ptr<rhi::Image>& accumulation) {
  namespace s = shaders::blendedNormalization;
  std::shared_ptr<rhi::Program> program = loadPostProgram(
      "blendedNormalization", s::vert::kData, s::vert::kSize, s::frag::kData, s::frag::kSize);
  std::shared_ptr<Mesh> mesh = loadFullscreenMesh(rhi);
  if (!program || !mesh || !accumulation) {
    return;
  }
  const auto values = specializeMultiview(*program, config.numViews, config.multiview);
  const rhi::VertexInputState vertexInput = mesh->vertexInput;
  // Under dynamic state the pipeline is compiled with the common default input, and
  // drawSingleObject() sets the mesh's real one from the record.
  auto pipeline = compileGfxPipeline(*rhi, program, mainPass, 1, values, Material::normalization,
                                     config.dynamicState ? defaultVertexInput() : vertexInput,
                                     rhi::RasterState{0, 2}, false, config.dynamicState);
  if (!pipeline) {
    std::printf("ERROR: no normalization pipeline; the pass is skipped\n");
    return;
  }
  const rhi::Point_t* input =
      program->getBinding({rhi::Program::Fragment, rhi::Program::Binding, "inColor"});
  // Each render-pass instance reads the layers it draws: one record per
  // view group (all layers with multiview, one layer each without).
  const std::uint32_t layers =
      static_cast<std::uint32_t>(std::max(layoutOf(*accumulation).layers, 1));
  const std::uint32_t group = config.multiview ? layers : 1;
  std::vector<DrawableRenderData> records;
  for (std::uint32_t start = 0; start < layers; start += group) {
    auto view = accumulation->createView(
        group == 1 ? rhi::Image::View::Type2D : rhi::Image::View::Type2DArray, {0, 1}, {start, group});
    DrawableRenderData record = fullscreenRecord(mesh, program);
    createDescriptorSets(*program, {{input, view, 0}}, record.descriptorSets);
    if (!view || !complete(record.descriptorSets)) {
      std::printf("ERROR: no normalization descriptor set; the pass is skipped\n");
      return;
    }
    nameSets(record.descriptorSets, "RendererForward_normalization_ds_");
    records.push_back(std::move(record));
  }
  normalizationData = std::move(records);
  normalizationPipeline = std::move(pipeline);
}

// --- drawables -------------------------------------------------------------------

std::string ForwardRenderer::getProgramKey(const std::vector<std::string>& names) {
  // Joins the names in order with an underscore before each: "a" and "b" give "_a_b". The order
  // matters, and the string also ends up in the debug names of the descriptor sets.
  std::string key;
  for (const std::string& name : names) {
    key += "_" + name;
  }
  return key;
}

rhi::VertexInputState ForwardRenderer::defaultVertexInput() {
  // Stands in for the real vertex input when that is set at draw time. Since it is the same for
  // every drawable, drawables that differ only in vertex layout share one cached pipeline.
  rhi::VertexInputState state;
  state.bindingCount = 0;
  state.attributeCount = 0;
  state.topology = rhi::PrimitiveTopology::TriangleList;
  state.primitiveRestart = false;
  state.patchControlPoints = 4;
  return state;
}

// setDrawables() stores pipelines under this key and recordForwardPass() looks them up with it, so
// both must build it here from the same record. The record's program has to be set before the
// call. The subpass and kind keep their defaults, as the scene is drawn in the first subpass.
GraphicsPipelineKey ForwardRenderer::pipelineKey(const DrawableRenderData& record) const {
  GraphicsPipelineKey key;
  key.program = record.program;
  key.vertexInput = config.dynamicState ? defaultVertexInput() : record.vertexInput;
  key.material = record.material;
  return key;
}

// Replaces the whole set of records. An empty list is ignored, so the previous drawables go on
// being drawn. The caches are kept between calls, which makes setting similar drawables again
// cheap.
void ForwardRenderer::setDrawables(const std::vector<std::shared_ptr<Drawable>>& drawables) {
  if (drawables.empty()) {
    return;
  }
  // Clearing before resizing yields fresh records. Resizing alone would keep old ones, and their
  // descriptor set lists, which are appended to below, would grow with each call.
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
    // A tessellated drawable computes its final positions in the evaluation stage, so the
    // per-frame block and the push constants are looked up there instead of in the vertex stage.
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
        // Only a successful load is cached, so a failed one is tried again the next time a
        // drawable asks for it.
        programCache.emplace(key, program);
      }
    }
    // Stops at the first program that fails. The records from here on have no program, and
    // recordForwardPass() reports and skips them on every frame.
    if (!program) {
      std::printf("ERROR: Failed to load program %s\n", key.c_str());
      return;
    }
    // Has to come before pipelineKey(), which reads the program from the record.
    record.program = program;

    const GraphicsPipelineKey pipeline = pipelineKey(record);
    if (pipelineCache.find(pipeline) == pipelineCache.end()) {
      const auto specializations = specializeMultiview(*program, config.numViews, config.multiview);
      // The vertex input comes from the key and not from the drawable, so the pipeline matches
      // what its cache entry stands for, whether or not dynamic state is on.
      auto compiled = compileGfxPipeline(*rhi, program, mainPass, 0, specializations,
                                         drawable.material, pipeline.vertexInput,
                                         rhi::RasterState{0, 2}, true, config.dynamicState);
      if (compiled) {
        pipelineCache.emplace(pipeline, std::move(compiled));
        std::printf("INFO: Successfully compiled a graphics pipeline. Cache size: %zu\n",
                    pipelineCache.size());
      } else {
        // Nothing is cached for a failed compile. The drawable keeps its record, and each frame
        // reports the missing pipeline and goes on with the next drawable.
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
    // Sorts the bindings by descriptor set. Drawables whose bindings for a set are equal under the
    // same layout share one allocated set through the cache.
    for (std::size_t set = 0; set < setCount; ++set) {
      DescriptorSetKey setKey;
      setKey.layout = program->descriptorSetLayout(set);
      for (const rhi::ResourceBinding& binding : bindings) {
        const std::optional<std::uint32_t> index = program->getDescriptorSetIndex(binding.resource);
        // Bindings that belong to another set, or to none, are left to the other rounds of the
        // loop.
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
      // A failed allocation is stored as null too, because the position in this list is the set
      // number that drawSingleObject() binds. Leaving it out would shift the later sets down by
      // one.
      record.descriptorSets.push_back(allocated);
      if (!allocated) {
        continue;
      }
      allocated->update(setKey.bindings);
      allocated->setDebugName("RendererForward_ds" + key + "_" + std::to_string(dsCounter++));
      // The set is filled in before it enters the cache, so a later hit can be bound without an
      // update. The key is moved from here and must not be used afterwards.
      descriptorSetCache.emplace(std::move(setKey), allocated);
    }

    // The push constant is looked up in the first program alone, matching recordForwardPass(),
    // which pushes it along with the first drawable.
    if (i == 0) {
      perDrawConstant = program->getBinding(
          {tessellation ? rhi::Program::TessellationEvaluation : rhi::Program::VertexFragment,
           rhi::Program::PushConstant, "PerDraw"});
    }
  }
}

// --- frames ----------------------------------------------------------------------

void ForwardRenderer::render(std::optional<rhi::Size> size, std::uint32_t imageSet, double time) {
  // Covers an index past the provider's sets, a surface that could not be built, and a set without
  // a colour image.
  if (imageSet >= framebuffers.size() || framebuffers[imageSet].empty()) {
    return;
  }
  PerDraw perDraw{static_cast<float>(time), 0};
  std::vector<rhi::Rect> viewports;
  // Every view gets the same rectangle at the origin. Without a size the list stays empty and the
  // views are drawn over the whole target.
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
  // These steps run outside any render pass, after the scene has written its images. The blur
  // comes after the bloom mips because it works on the bloom image whose smaller levels they fill,
  // and the tone map comes last because it reads the results.
  if (config.hdr && tonemapPass) {
    for (Effect* effect : {bloomMips.get(), luminanceMips.get(), bloomBlur.get()}) {
      if (effect != nullptr) {
        effect->apply(rhi, recorder);
      }
    }
    perDraw.viewIndex = 0;
    recorder->record([&](rhi::Commands* commands) { recordTonemapPass(commands, imageSet, perDraw); });
  }
  rhi->endRecording(recorder);
  rhi->flush();
}

// Records the main pass once per view group: the scene subpass with its drawables, then the bloom
// or normalization subpass if the pass has one. Changes perDraw.viewIndex as it goes.
void ForwardRenderer::recordForwardPass(rhi::Commands* commands,
                                        const std::vector<rhi::Rect>& viewports,
                                        std::uint32_t imageSet, PerDraw& perDraw) {
  rhi->beginDebugMarker(commands, "RendererForward_ForwardPass");
  // Colour attachments clear to transparent black, depth to the far plane;
  // the list is longer than the attachments by two entries, as Vulkan allows.
  std::vector<rhi::ClearValues> clears;
  // The clear values must follow the attachment order of buildMainPass(). Under multisampling two
  // colour entries come first, one for the multisampled image and one for its resolve target.
  const std::size_t colourCount = config.samples >= 2 ? 2 : 1;
  for (std::size_t i = 0; i < colourCount; ++i) {
    rhi::ClearValues colour{};
    clears.push_back(colour);
  }
  // Adds an entry under the same condition that gives the pass a density attachment. Without it
  // the depth value would land on the wrong attachment.
  if (config.fragmentDensityMap && surfaceProvider->images()[0].size() > 1) {
    clears.push_back(rhi::ClearValues{});
  }
  rhi::ClearValues depth{};
  // With depthMode 2 the far plane is at depth 0, so clearing to 1 would leave nothing visible.
  depth.depthStencil.depth = visibilityMask.depthMode == 2 ? 0.0f : 1.0f;
  depth.depthStencil.stencil = 0;
  clears.push_back(depth);
  // These two entries serve the luminance and bloom attachments under HDR. Normalization uses the
  // first of them for its final colour, and otherwise both are surplus.
  clears.push_back(rhi::ClearValues{});
  clears.push_back(rhi::ClearValues{});

  const auto& entry = framebuffers[imageSet];
  const std::uint32_t step = config.multiview ? config.numViews : 1;
  // Under HDR the second half of the entry belongs to the tone map. With two views and multiview
  // the entry has two framebuffers: mainCount is 1, step is 2, and the loop runs for view 0 only.
  const std::size_t mainCount = tonemapPass ? entry.size() / 2 : entry.size();
  for (std::uint32_t view = 0; view < config.numViews && view < mainCount * step;
       view += step) {
    rhi::Framebuffer& framebuffer = *entry[view / step];
    perDraw.viewIndex = static_cast<std::int32_t>(view);
    // Copies are taken because the lists are cut down to a single rectangle below, and the next
    // view needs them whole again.
    std::vector<rhi::Rect> groupViewports = viewports;
    std::vector<rhi::Rect> groupScissors = viewScissors;
    // A multiview pass draws all views at once and needs all rectangles; a single-view pass takes
    // just its own.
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
    // The first call opens the scene subpass and hands over the clear values for the whole pass,
    // which is why the second subpass below passes none.
    framebuffer.nextSubpass(pass, {}, clears);
    framebuffer.setViewport(pass);
    framebuffer.setScissor(pass);

    rhi->beginDebugMarker(commands, "RendererForward_ForwardPass_Drawables");
    visibilityMask.render(commands, static_cast<std::int32_t>(view));
    for (std::size_t i = 0; i < drawableData.size(); ++i) {
      const DrawableRenderData& record = drawableData[i];
      // A record without a program cannot form a valid key and is treated as having no pipeline.
      auto found = record.program ? pipelineCache.find(pipelineKey(record)) : pipelineCache.end();
      if (found == pipelineCache.end()) {
        std::printf("ERROR: failed to find graphics pipeline\n");
        continue;
      }
      rhi::GraphicsPipeline& pipeline = *found->second;
      // One push per view is enough, since Vulkan keeps push constants across later binds whose
      // pipeline layouts are compatible.
      if (i == 0 && perDrawConstant != nullptr) {
        rhi->setPushConstants(commands, pipeline.pipelineLayout(), perDrawConstant, &perDraw);
      }
      drawSingleObject(commands, pipeline, record.program->pipelineLayout(), record);
    }
    rhi->endDebugMarker(commands);

    // The second subpass runs even when its pipeline is missing (the pass
    // has to reach its end); only its draw is skipped.
    if (config.hdr && mainPass && framebuffer.subpassCount > 1) {
      rhi->beginDebugMarker(commands, "RendererForward_Hdr2Bloom");
      framebuffer.nextSubpass(pass, {}, {});
      // Records were made one per view group, so the group number selects the one whose input
      // attachment belongs to this framebuffer.
      const std::size_t record = view / step;
      if (hdr2BloomPipeline && record < hdr2BloomData.size()) {
        const DrawableRenderData& data = hdr2BloomData[record];
        drawSingleObject(commands, *hdr2BloomPipeline, data.program->pipelineLayout(), data);
      }
      rhi->endDebugMarker(commands);
    } else if (config.normalization && framebuffer.subpassCount > 1) {
      rhi->beginDebugMarker(commands, "RendererForward_Normalization");
      framebuffer.nextSubpass(pass, {}, {});
      const std::size_t record = view / step;
      if (normalizationPipeline && record < normalizationData.size()) {
        const DrawableRenderData& data = normalizationData[record];
        drawSingleObject(commands, *normalizationPipeline, data.program->pipelineLayout(), data);
      }
      rhi->endDebugMarker(commands);
    }

    framebuffer.endRendering(pass);
    // Without HDR the main pass has just written the provider's image, so it is handed over for
    // presentation here. Under HDR that image is written by the tone map, and recordTonemapPass()
    // does the handover.
    if (!config.hdr && surfaceProvider->requiresPresentLayout()) {
      framebuffer.insertMemoryBarrier(commands, {nullptr, nullptr,
                                                 rhi::GpuMemoryBarrier::Usage::attachment,
                                                 rhi::GpuMemoryBarrier::Usage::present, true});
    }
  }
  // The HDR colour and mip 0 of the luminance and bloom images are read by
  // the effects and the tone map; the depth image is not, so it stays put.
  for (const auto& target : postPassTargets) {
    if (target) {
      target->insertMemoryBarrier(commands, {nullptr, nullptr, rhi::GpuMemoryBarrier::Usage::attachment,
                                             rhi::GpuMemoryBarrier::Usage::graphics, true});
    }
  }
  rhi->endDebugMarker(commands);
}

// Draws the tone-mapped result into the provider's images, one framebuffer per view group. It
// relies on the effects having been recorded before it in the same frame.
void ForwardRenderer::recordTonemapPass(rhi::Commands* commands, std::uint32_t imageSet,
                                        PerDraw& perDraw) {
  if (!tonemapPipeline || !tonemapData.program) {
    return;
  }
  rhi->beginDebugMarker(commands, "RendererForward_Tonemap");
  const auto& entry = framebuffers[imageSet];
  const std::uint32_t step = config.multiview ? config.numViews : 1;
  // Number of view groups, rounded up, which is also the index of the first tone-map framebuffer
  // in the entry. Two views give 2 with a step of 1, and (2 + 2 - 1) / 2 = 1 with multiview.
  const std::size_t groups = (config.numViews + step - 1) / step;
  rhi::ClearValues black{};
  // An alpha of 1 makes the parts of the target that no view covers opaque black.
  black.color[3] = 1.0f;
  for (std::uint32_t view = 0; view < config.numViews; view += step) {
    const std::size_t index = groups + view / step;
    if (index >= entry.size() || !entry[index]) {
      break;
    }
    rhi::Framebuffer& framebuffer = *entry[index];
    perDraw.viewIndex = static_cast<std::int32_t>(view);
    // The aligned view rectangles serve as viewports here. The size given to render() affects the
    // forward pass only.
    std::vector<rhi::Rect> viewports = viewScissors;
    if (!config.multiview && !viewports.empty()) {
      viewports = view < viewports.size() ? std::vector<rhi::Rect>{viewports[view]}
                                          : std::vector<rhi::Rect>{};
    }
    rhi::RenderPass_t* pass = framebuffer.beginRendering(commands, viewports, {});
    framebuffer.nextSubpass(pass, {}, {black});
    framebuffer.setViewport(pass);
    framebuffer.setScissor(pass);
    const auto& layout = tonemapData.program->pipelineLayout();
    // Pushed for every framebuffer, because the view index selects the layer that the shared
    // record's textures are read from.
    rhi->setPushConstants(commands, layout, tonemapPerDraw, &perDraw);
    drawSingleObject(commands, *tonemapPipeline, layout, tonemapData);
    framebuffer.endRendering(pass);
    if (surfaceProvider->requiresPresentLayout()) {
      framebuffer.insertMemoryBarrier(commands, {nullptr, nullptr,
                                                 rhi::GpuMemoryBarrier::Usage::attachment,
                                                 rhi::GpuMemoryBarrier::Usage::present, true});
    }
  }
  rhi->endDebugMarker(commands);
}

// Draws one record with a given pipeline, for scene drawables and full-screen passes alike. The
// caller must have opened the subpass for which the pipeline was compiled.
void ForwardRenderer::drawSingleObject(rhi::Commands* commands, rhi::GraphicsPipeline& pipeline,
                                       const std::shared_ptr<rhi::PipelineLayout>& layout,
                                       const DrawableRenderData& record) {
  if (!record.mesh) {
    return;
  }
  pipeline.bind(commands);
  for (std::size_t set = 0; set < record.descriptorSets.size(); ++set) {
    // Null entries mark sets that could not be allocated. They are skipped, while the index still
    // gives the right number to the sets after them.
    if (record.descriptorSets[set]) {
      record.descriptorSets[set]->bind(commands, layout, static_cast<std::uint32_t>(set),
                                       rhi::PipelineBindPoint::Graphics);
    }
  }
  // The pipelines concerned were compiled with an empty default input, so the real one has to be
  // set before the draw.
  if (config.dynamicState) {
    rhi->setVertexInput(commands, record.vertexInput);
  }
  // A mesh whose vertex input has no bindings is drawn from its index buffer alone.
  if (record.vertexInput.bindingCount >= 1) {
    const std::shared_ptr<rhi::Buffer> buffers[2] = {record.mesh->vertexBuffer,
                                                     record.instanceBuffer};
    const std::uint64_t offsets[2] = {0, 0};
    // The instance buffer is bound to slot 1 only for two or more instances. A record with a
    // single instance binds the vertex buffer alone, even if it carries an instance buffer.
    const bool instanced = record.instanceCount >= 2 && record.instanceBuffer;
    rhi->bindVertexBuffers(commands, 0, instanced ? 2 : 1, buffers, offsets);
  }
  // The index buffer is bound from its start, and firstIndex picks the mesh's range within it, so
  // several meshes can lie in one buffer.
  rhi->bindIndexBuffer(commands, record.mesh->indexBuffer, 0, record.mesh->indexType);
  rhi->drawIndexed(commands, static_cast<std::uint32_t>(record.mesh->indexCount),
                   record.instanceCount, static_cast<std::uint32_t>(record.mesh->firstIndex), 0, 0);
}

}  // namespace vexa::pentol::gfx
