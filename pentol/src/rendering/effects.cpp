/*
 * Prepares and records full-screen passes that derive images from other images: mip levels, the
 * diffuse irradiance of a cube map and a separable Gaussian blur. The engine loads its programs
 * and the triangle once, and each create method builds the GPU objects of one effect from them.
 * Those objects move into the effect only at the end, so an effect whose setup stopped early lacks
 * its pipeline or slices and its apply() records nothing. Otherwise apply() hands the recorder one
 * lambda, which calls drawEffect() for each pass and adds the barriers that later reads need.
 */
#include "pentol/src/rendering/effects.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "pentol/src/rendering/embedded_shaders.h"
#include "pentol/src/rendering/material.h"
#include "pentol/src/rendering/pipeline_helpers.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"

namespace vexa::pentol::gfx {

namespace {

// A program and the interface it was made on.
struct ProgramHolder {
  // Declared before the program because members are destroyed in reverse order: the holder lets go
  // of its program first and of the interface after it.
  std::shared_ptr<rhi::Rhi> rhi;
  std::shared_ptr<rhi::Program> program;
};

rhi::ImageLayout layoutOf(const rhi::Image& image) {
  // An image of another class yields a value-initialised layout. Callers clamp the level and layer
  // counts at 0 before casting them to unsigned, since a negative count would turn into a huge
  // one.
  if (const auto* vulkan = dynamic_cast<const rhi::vulkan::VulkanImage*>(&image)) {
    return vulkan->layout();
  }
  return {};
}

std::shared_ptr<rhi::Program> loadEmbedded(rhi::Rhi& rhi, const char* name,
                                           const unsigned char* vert, std::size_t vertSize,
                                           const unsigned char* frag, std::size_t fragSize) {
  // The get() waits for the load, so the engine has its final program pointers when
  // createInstance() returns. A failed load is printed and passed on as null, which the create
  // methods test before they use the program.
  std::shared_ptr<rhi::Program> program =
      rhi.loadProgram(rhi::Program::Type::Graphics, {vert, frag}, {vertSize, fragSize}, {}).get();
  if (!program) {
    std::printf("ERROR: failed to load the %s program\n", name);
  }
  return program;
}

// One colour attachment of `layout`, cleared and stored, written by one subpass.
std::shared_ptr<rhi::RenderPass> singleColourPass(rhi::Rhi& rhi, const rhi::ImageLayout& layout) {
  auto builder = rhi.createRenderPassBuilder();
  if (!builder) {
    return nullptr;
  }
  // The returned index ties the subpass output to this attachment. The old pixels need not be
  // loaded because the triangle covers the whole target, while Store keeps the new ones for
  // whoever samples them later.
  const std::uint32_t colour =
      builder->addColorAttachment(layout, rhi::LoadOp::Clear, rhi::StoreOp::Store);
  builder->nextSubpass();
  builder->addColorOutput(colour);
  return builder->build();
}

void nameSets(const std::vector<std::shared_ptr<rhi::DescriptorSet>>& sets,
              const std::string& prefix) {
  // The number is the set's index, so set 1 of the third mip slice is named
  // GenerateMipmaps_ds_2_1. A null entry is skipped but still uses up its number.
  for (std::size_t j = 0; j < sets.size(); ++j) {
    if (sets[j]) {
      sets[j]->setDebugName(prefix + std::to_string(j));
    }
  }
}

// drawEffect() dereferences each set without a test, so the create methods refuse an effect with a
// null set. An empty vector passes, and drawEffect() then binds no set.
bool allSets(const std::vector<std::shared_ptr<rhi::DescriptorSet>>& sets) {
  return std::all_of(sets.begin(), sets.end(), [](const auto& set) { return set != nullptr; });
}

rhi::Image::Usage sampledAttachment() {
  rhi::Image::Usage usage;
  usage.sampled = true;
  usage.attachment = true;
  return usage;
}

constexpr rhi::RasterState kRaster{0, 2};

// The holders are filled by createInstance() even when a load fails; it is the program inside that
// may be null. That is why the create methods test `blit->program` and not `blit`, and why an
// engine must not be made in another way.
class EffectsEngine : public IEffectsEngine {
 public:
  std::unique_ptr<Effect> createGenerateMipmaps(std::shared_ptr<rhi::Image> image,
                                                rhi::Texture::ReductionMode mode) override;
  std::unique_ptr<Effect> createDiffuseConvolution(std::shared_ptr<rhi::Texture> input,
                                                   rhi::ImageFormat format,
                                                   std::uint64_t size) override;
  std::unique_ptr<Effect> createSeparableGaussian(std::shared_ptr<rhi::Image> input,
                                                  std::uint64_t level, float sigma) override;

  std::shared_ptr<rhi::Rhi> rhi;
  std::shared_ptr<Mesh> fullscreenMesh;
  std::unique_ptr<ProgramHolder> diffuseConvolution;
  std::unique_ptr<ProgramHolder> blit;
  std::unique_ptr<ProgramHolder> gaussian;
};

}  // namespace

// --- engine --------------------------------------------------------------------

std::shared_ptr<IEffectsEngine> IEffectsEngine::createInstance(std::shared_ptr<rhi::Rhi> rhi) {
  if (!rhi) {
    return nullptr;
  }
  auto engine = std::make_shared<EffectsEngine>();
  engine->rhi = rhi;
  namespace s = shaders;
  engine->diffuseConvolution = std::make_unique<ProgramHolder>(ProgramHolder{
      rhi, loadEmbedded(*rhi, "diffuse convolution", s::diffuseConvolution::vert::kData,
                        s::diffuseConvolution::vert::kSize, s::diffuseConvolution::frag::kData,
                        s::diffuseConvolution::frag::kSize)});
  engine->blit = std::make_unique<ProgramHolder>(
      ProgramHolder{rhi, loadEmbedded(*rhi, "blit", s::blit::vert::kData, s::blit::vert::kSize,
                                      s::blit::frag::kData, s::blit::frag::kSize)});
  engine->gaussian = std::make_unique<ProgramHolder>(ProgramHolder{
      rhi, loadEmbedded(*rhi, "Gaussian", s::gaussian::vert::kData, s::gaussian::vert::kSize,
                        s::gaussian::frag::kData, s::gaussian::frag::kSize)});
  // A program that failed to load costs only the effect built on it, whereas all three effects
  // draw this mesh. Either way the engine is still returned, and the create methods test for what
  // they need.
  engine->fullscreenMesh = loadFullscreenMesh(rhi);
  if (!engine->fullscreenMesh) {
    std::printf("ERROR: effects have no full-screen triangle\n");
  }
  return engine;
}

void drawEffect(rhi::Rhi& rhi, rhi::Framebuffer& framebuffer, rhi::Commands* commands,
                rhi::GraphicsPipeline& pipeline, const std::shared_ptr<rhi::PipelineLayout>& layout,
                const std::vector<std::shared_ptr<rhi::DescriptorSet>>& sets, const Mesh& mesh) {
  rhi::RenderPass_t* pass = framebuffer.beginRendering(commands, {}, {});
  rhi::ClearValues black{};
  black.color[3] = 1.0f;
  framebuffer.nextSubpass(pass, {}, {black});
  // Viewport and scissor are set here, for the framebuffer being drawn, which lets one pipeline
  // serve targets of different sizes such as the levels of a mip chain.
  framebuffer.setViewport(pass);
  framebuffer.setScissor(pass);
  pipeline.bind(commands);
  // The position in the vector is the set number, so the vector must keep the order of the
  // program's sets.
  for (std::size_t i = 0; i < sets.size(); ++i) {
    sets[i]->bind(commands, layout, static_cast<std::uint32_t>(i), rhi::PipelineBindPoint::Graphics);
  }
  const std::uint64_t offset = 0;
  rhi.bindVertexBuffers(commands, 0, 1, &mesh.vertexBuffer, &offset);
  // The buffer is bound at offset 0 and the mesh's start goes to the draw call instead, so
  // `firstIndex` counts indices and not bytes.
  rhi.bindIndexBuffer(commands, mesh.indexBuffer, 0, mesh.indexType);
  rhi.drawIndexed(commands, static_cast<std::uint32_t>(mesh.indexCount), 1,
                  static_cast<std::uint32_t>(mesh.firstIndex), 0, 0);
  framebuffer.endRendering(pass);
}

// --- mip chains ------------------------------------------------------------------

std::unique_ptr<Effect> EffectsEngine::createGenerateMipmaps(std::shared_ptr<rhi::Image> image,
                                                             rhi::Texture::ReductionMode mode) {
  auto effect = std::make_unique<GenerateMipmaps>();
  // The passes write into the input image itself, so `image` is set from the start. A non-null
  // image therefore does not tell a caller that there are passes to record.
  effect->image = image;
  if (!image) {
    std::printf("ERROR: GenerateMipmaps: no image\n");
    return effect;
  }
  rhi::Texture::Parameters sampler;
  sampler.magFilter = 1;
  sampler.minFilter = 1;
  sampler.mipmapMode = 0;
  sampler.reductionMode = mode;
  const rhi::ImageLayout layout = layoutOf(*image);
  const std::uint32_t levels = static_cast<std::uint32_t>(std::max(layout.mipLevels, 0));
  const std::uint32_t layers = static_cast<std::uint32_t>(std::max(layout.layers, 0));
  // A single level or an image without layers is no error: there is nothing to derive, and the
  // effect comes back with no slices.
  if (levels < 2 || layers == 0) {
    return effect;
  }
  if (!blit->program || !fullscreenMesh) {
    std::printf("ERROR: GenerateMipmaps: the blit program or the full-screen triangle is missing\n");
    return effect;
  }
  std::shared_ptr<rhi::RenderPass> pass = singleColourPass(*rhi, layout);
  if (!pass) {
    std::printf("ERROR: GenerateMipmaps: no render pass\n");
    return effect;
  }
  effect->resources.push_back(pass);
  std::vector<GenerateMipmaps::Slice> slices;
  slices.reserve(static_cast<std::size_t>(layers) * (levels - 1));
  std::vector<std::shared_ptr<rhi::Image::View>> previous(layers);
  std::vector<std::shared_ptr<rhi::Image::View>> current;
  current.reserve(layers);
  // Level 0 gets views but no slices, as it is only read. With 4 levels and 6 layers the loop
  // makes 24 views and 18 slices, and slice (level - 1) * 6 + layer writes that level and layer.
  // The drawing order in apply() relies on this arrangement.
  for (std::uint32_t level = 0; level < levels; ++level) {
    current.clear();
    for (std::uint32_t layer = 0; layer < layers; ++layer) {
      auto view = image->createView(rhi::Image::View::Type2D, {level, 1}, {layer, 1});
      if (!view) {
        std::printf("ERROR: GenerateMipmaps: no view of level %u, layer %u\n", level, layer);
        return effect;
      }
      current.push_back(view);
      if (level > 0) {
        GenerateMipmaps::Slice slice;
        // The source is the same layer one level up. During level 0 `previous` still holds nulls,
        // which this branch does not touch.
        slice.texture = rhi->createTexture(previous[layer], sampler);
        // The shift halves and rounds down, and the maximum stops at 1, so a 5 × 3 image continues
        // with 2 × 1 and then 1 × 1.
        slice.framebuffer = rhi->createFramebuffer(
            pass, {view}, static_cast<std::uint32_t>(std::max(layout.width >> level, 1)),
            static_cast<std::uint32_t>(std::max(layout.height >> level, 1)));
        if (!slice.texture || !slice.framebuffer) {
          std::printf("ERROR: GenerateMipmaps: no texture or framebuffer for level %u, layer %u\n",
                      level, layer);
          return effect;
        }
        slices.push_back(std::move(slice));
      }
    }
    // This level's views become the sources of the next one. The other vector is cleared at the
    // top of the loop and filled again.
    std::swap(previous, current);
  }
  auto pipeline = compileGfxPipeline(*rhi, blit->program, pass, 0, {}, Material::opaque,
                                     fullscreenMesh->vertexInput, kRaster, false, false);
  const rhi::Point_t* binding =
      blit->program->getBinding({rhi::Program::Fragment, rhi::Program::Binding, "image"});
  if (!pipeline || binding == nullptr) {
    std::printf("ERROR: GenerateMipmaps: no pipeline\n");
    return effect;
  }
  // Each slice needs sets of its own because its source texture differs; the pipeline and its
  // layout are shared by all slices.
  for (std::size_t s = 0; s < slices.size(); ++s) {
    createDescriptorSets(*blit->program, {{binding, slices[s].texture, 0}}, slices[s].descriptorSets);
    if (!allSets(slices[s].descriptorSets)) {
      std::printf("ERROR: GenerateMipmaps: no descriptor set\n");
      return effect;
    }
    nameSets(slices[s].descriptorSets, "GenerateMipmaps_ds_" + std::to_string(s) + "_");
  }
  // From here on nothing can fail. apply() takes slices and a pipeline as proof that the other
  // fields are set too, so a new check that returns early belongs above this line.
  effect->slices = std::move(slices);
  effect->imageBinding = binding;
  effect->pipeline = std::move(pipeline);
  effect->pipelineLayout = blit->program->pipelineLayout();
  effect->rhi = rhi;
  effect->fullscreenMesh = fullscreenMesh;
  return effect;
}

// The interface argument is ignored: this effect pushes no constants and draws with the interface
// it was created on.
void GenerateMipmaps::apply(const std::shared_ptr<rhi::Rhi>&, rhi::CommandRecorder* recorder) {
  if (slices.empty() || !pipeline || !rhi || recorder == nullptr) {
    return;
  }
  recorder->record([this](rhi::Commands* commands) {
    rhi->beginDebugMarker(commands, "GenerateMipmaps_Apply");
    for (const Slice& slice : slices) {
      drawEffect(*rhi, *slice.framebuffer, commands, *pipeline, pipelineLayout,
                 slice.descriptorSets, *fullscreenMesh);
      // The level just written is the source of the next one, so its attachment writes must be
      // finished and visible to shader reads first. Without the barrier, level 2 could sample
      // texels of level 1 that are not yet written.
      slice.framebuffer->insertMemoryBarrier(
          commands, {nullptr, imageBinding, rhi::GpuMemoryBarrier::Usage::attachment,
                     rhi::GpuMemoryBarrier::Usage::shaderStage, true});
    }
    rhi->endDebugMarker(commands);
  });
}

// --- diffuse irradiance --------------------------------------------------------------

const std::array<CubeRotation, 6> kCubeRotations = {{
    {{{0, 0, -1, 0}, {0, -1, 0, 0}, {1, 0, 0, 0}}},
    {{{0, 0, 1, 0}, {0, -1, 0, 0}, {-1, 0, 0, 0}}},
    {{{1, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}}},
    {{{1, 0, 0, 0}, {0, 0, -1, 0}, {0, -1, 0, 0}}},
    {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}}},
    {{{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}}},
}};

std::unique_ptr<Effect> EffectsEngine::createDiffuseConvolution(std::shared_ptr<rhi::Texture> input,
                                                                rhi::ImageFormat format,
                                                                std::uint64_t size) {
  auto effect = std::make_unique<DiffuseConvolution>();
  const rhi::ImageLayout layout{format, static_cast<std::int32_t>(size),
                                static_cast<std::int32_t>(size), 0, 6, 1, 1};
  // The output is read through a cube view: it is made as a cube map.
  rhi::Image::Usage usage = sampledAttachment();
  usage.cubeMap = true;
  // Size 0 is refused before the interface is asked for an image. Once made, the image stays in
  // the effect even if a later step fails, but its faces are then not drawn.
  effect->image = size == 0 ? nullptr : rhi->createImage(layout, usage, nullptr);
  if (!effect->image) {
    std::printf("ERROR: DiffuseConvolution: no output image\n");
    return effect;
  }
  effect->image->setDebugName("DiffuseConvolution_output");
  if (!input || !diffuseConvolution->program || !fullscreenMesh) {
    std::printf("ERROR: DiffuseConvolution: no input, program or full-screen triangle\n");
    return effect;
  }
  std::shared_ptr<rhi::Program> program = diffuseConvolution->program;
  std::shared_ptr<rhi::RenderPass> pass = singleColourPass(*rhi, layout);
  if (!pass) {
    std::printf("ERROR: DiffuseConvolution: no render pass\n");
    return effect;
  }
  effect->resources.push_back(pass);
  std::array<std::shared_ptr<rhi::Framebuffer>, 6> framebuffers;
  for (std::uint32_t face = 0; face < 6; ++face) {
    // Each face is a framebuffer on one layer of the cube, so the layer number must agree with the
    // index into kCubeRotations used by apply().
    auto view = effect->image->createView(rhi::Image::View::Type2D, {0, 1}, {face, 1});
    framebuffers[face] = view ? rhi->createFramebuffer(pass, {view}, static_cast<std::uint32_t>(size),
                                                       static_cast<std::uint32_t>(size))
                              : nullptr;
    if (!framebuffers[face]) {
      std::printf("ERROR: DiffuseConvolution: no framebuffer for face %u\n", face);
      return effect;
    }
  }
  auto pipeline = compileGfxPipeline(*rhi, program, pass, 0, {}, Material::opaque,
                                     fullscreenMesh->vertexInput, kRaster, true, false);
  const rhi::Point_t* binding =
      program->getBinding({rhi::Program::Fragment, rhi::Program::Binding, "irradiance"});
  const rhi::Point_t* orientation =
      program->getBinding({rhi::Program::Vertex, rhi::Program::PushConstant, "Orientation"});
  if (!pipeline || binding == nullptr || orientation == nullptr) {
    std::printf("ERROR: DiffuseConvolution: no pipeline\n");
    return effect;
  }
  std::vector<std::shared_ptr<rhi::DescriptorSet>> sets;
  createDescriptorSets(*program, {{binding, input, 0}}, sets);
  if (!allSets(sets)) {
    std::printf("ERROR: DiffuseConvolution: no descriptor set\n");
    return effect;
  }
  nameSets(sets, "DiffuseConvolution_ds_");
  // The sets read this texture at each run of the passes, so the effect holds a reference and the
  // caller may drop its own.
  effect->resources.push_back(input);
  effect->framebuffers = std::move(framebuffers);
  effect->pipeline = std::move(pipeline);
  effect->descriptorSets = std::move(sets);
  effect->orientationConstant = orientation;
  effect->pipelineLayout = program->pipelineLayout();
  effect->rhi = rhi;
  effect->fullscreenMesh = fullscreenMesh;
  return effect;
}

void DiffuseConvolution::apply(const std::shared_ptr<rhi::Rhi>& pushRhi,
                               rhi::CommandRecorder* recorder) {
  if (!pipeline || !rhi || recorder == nullptr) {
    return;
  }
  // The caller's interface is used for the push constants alone, and null falls back to the stored
  // one. The lambda holds it as a plain reference and the effect as a plain pointer, so both must
  // live until the recorder has run the lambda.
  rhi::Rhi& push = pushRhi ? *pushRhi : *rhi;
  recorder->record([this, &push](rhi::Commands* commands) {
    rhi->beginDebugMarker(commands, "DiffuseConvolution_Apply");
    for (std::size_t face = 0; face < 6; ++face) {
      // The constants change per face, so they are pushed before each draw. For face 0 the columns
      // turn (x, y, 1) into (1, -y, -x): the centre of the screen looks along +X, the direction of
      // cube layer 0.
      push.setPushConstants(commands, pipelineLayout, orientationConstant, &kCubeRotations[face]);
      drawEffect(*rhi, *framebuffers[face], commands, *pipeline, pipelineLayout, descriptorSets,
                 *fullscreenMesh);
    }
    // One barrier after the loop is enough, because the faces read the input and not one another.
    // It makes the finished cube map readable by later graphics work.
    image->insertMemoryBarrier(commands, {nullptr, nullptr, rhi::GpuMemoryBarrier::Usage::attachment,
                                          rhi::GpuMemoryBarrier::Usage::graphics, true});
    rhi->endDebugMarker(commands);
  });
}

// --- separable Gaussian ------------------------------------------------------------

std::array<SeparableGaussian::Coefficient, SeparableGaussian::kMaxSamples>
SeparableGaussian::computeCoefficients(float sigma, std::uint64_t& count) {
  std::array<Coefficient, kMaxSamples> entries{};
  // The kernel reaches 4 sigma, and n counts the taps on one side including the centre. Sigma 1
  // gives r = 4 and n = 5; sigma 10 would want 41 taps and gets 32, so its tail is cut after texel
  // 31. The cap fits kMaxSamples: 32 taps make 16 pairs, and 31 make the centre plus 15 pairs.
  const std::uint32_t r = static_cast<std::uint32_t>(std::ceil(4.0f * std::fabs(sigma)));
  const std::uint32_t n = std::min<std::uint32_t>(r + 1, 32);
  auto g = [sigma](float t) {
    return std::exp(-(t * t) / (2.0f * sigma * sigma)) / (sigma * 2.50662827f);
  };
  std::size_t k = 0;
  std::uint32_t t = 0;
  float total = 0.0f;
  // With an odd count the centre stands alone so that the rest pair up: sigma 1 gives 0, then (1,
  // 2) and (3, 4). An even count pairs from tap 0 instead: sigma 1.2 has n = 6 and gives (0, 1),
  // (2, 3) and (4, 5).
  if (n % 2 == 1) {
    entries[k++] = {0.0f, g(0.0f)};
    total = g(0.0f);
    t = 1;
  }
  float pairs = 0.0f;
  for (; t + 1 < n && k < kMaxSamples; t += 2) {
    const float a = g(static_cast<float>(t));
    const float b = g(static_cast<float>(t + 1));
    const float w = a + b;
    // A linear fetch mixes two neighbouring texels by its distance to each, so one read at their
    // weighted mean, scaled by a + b, equals both taps. For sigma 1, taps 1 and 2 weigh about
    // 0.242 and 0.054, which gives offset 1.18 and weight 0.296.
    entries[k++] = {(static_cast<float>(t) * a + static_cast<float>(t + 1) * b) / w, w};
    pairs += w;
  }
  // A pair counts twice because it stands for both sides of the centre, while a lone centre counts
  // once. Dividing by this total makes the truncated kernel sum to 1, so the blur does not darken
  // the image. Entries from k on stay zero.
  total += 2.0f * pairs;
  for (std::size_t i = 0; i < k; ++i) {
    entries[i].weight /= total;
  }
  count = k;
  return entries;
}

std::unique_ptr<Effect> EffectsEngine::createSeparableGaussian(std::shared_ptr<rhi::Image> input,
                                                               std::uint64_t level, float sigma) {
  auto effect = std::make_unique<SeparableGaussian>();
  if (!input) {
    std::printf("ERROR: SeparableGaussian: no input image\n");
    return effect;
  }
  // Sigma divides in the weights, so zero is refused. NaN needs the explicit test, as it would
  // pass the comparison with 0.
  if (!std::isfinite(sigma) || sigma <= 0.0f) {
    std::printf("ERROR: SeparableGaussian: sigma %g is not a positive finite number\n",
                static_cast<double>(sigma));
    return effect;
  }
  const rhi::ImageLayout source = layoutOf(*input);
  // This must come before the shifts below, which take the level as their count. A negative number
  // of mip levels is clamped to 0, so that it refuses each level instead of becoming a huge
  // unsigned limit.
  if (level >= static_cast<std::uint64_t>(std::max(source.mipLevels, 0))) {
    std::printf("ERROR: SeparableGaussian: level %llu is not below the image's %d mip levels\n",
                static_cast<unsigned long long>(level), source.mipLevels);
    return effect;
  }
  rhi::ImageLayout layout = source;
  // The result has the size of the chosen level: level 2 of a 1024 × 512 image gives 256 × 128. A
  // height of 0 stays 0 in the layout, while the framebuffers take at least 1.
  layout.width = std::max(source.width >> level, 1);
  layout.height = source.height == 0 ? 0 : std::max(source.height >> level, 1);
  layout.mipLevels = 1;
  const std::uint32_t width = static_cast<std::uint32_t>(layout.width);
  const std::uint32_t height = static_cast<std::uint32_t>(std::max(layout.height, 1));
  std::shared_ptr<rhi::RenderPass> pass = singleColourPass(*rhi, layout);
  effect->image = rhi->createImage(layout, sampledAttachment(), nullptr);
  if (!pass || !effect->image) {
    std::printf("ERROR: SeparableGaussian: no render pass or result image\n");
    return effect;
  }
  effect->image->setDebugName("SepGaussian_blurV");
  effect->coefficients = SeparableGaussian::computeCoefficients(sigma, effect->sampleCount);
  const std::uint32_t layers = static_cast<std::uint32_t>(std::max(layout.layers, 0));
  // No layers is not an error: the effect keeps its image and coefficients, and without slices
  // apply() records nothing.
  if (layers == 0) {
    return effect;
  }
  if (!gaussian->program || !fullscreenMesh) {
    std::printf("ERROR: SeparableGaussian: the Gaussian program or the full-screen triangle is missing\n");
    return effect;
  }
  std::shared_ptr<rhi::Program> program = gaussian->program;
  effect->resources.push_back(pass);

  rhi::Texture::Parameters sampler;
  sampler.magFilter = 1;
  sampler.minFilter = 1;
  sampler.mipmapMode = 0;
  // The offsets from computeCoefficients() are in texels, and so are these coordinates. Vulkan
  // allows them only with equal filters, the nearest mipmap mode and a LOD range of 0, so the
  // settings around this line must change together.
  sampler.unnormalizedCoordinates = true;
  sampler.minLod = 0.0f;
  sampler.maxLod = 0.0f;

  rhi::ImageLayout scratchLayout = layout;
  // One scratch layer serves all layers, because each vertical pass reads it before the next
  // layer's horizontal pass overwrites it. Drawing all horizontal passes first would leave only
  // the last layer in it.
  scratchLayout.layers = 1;
  auto scratch = rhi->createImage(scratchLayout, sampledAttachment(), nullptr);
  if (!scratch) {
    std::printf("ERROR: SeparableGaussian: no scratch image\n");
    return effect;
  }
  scratch->setDebugName("SepGaussian_blurH");
  auto scratchView = scratch->createView(rhi::Image::View::Type2D, {0, 1}, {0, 1});
  auto scratchFramebuffer =
      scratchView ? rhi->createFramebuffer(pass, {scratchView}, width, height) : nullptr;
  auto scratchTexture = scratchView ? rhi->createTexture(scratchView, sampler) : nullptr;
  if (!scratchFramebuffer || !scratchTexture) {
    std::printf("ERROR: SeparableGaussian: no scratch framebuffer or texture\n");
    return effect;
  }
  effect->resources.push_back(scratch);
  effect->resources.push_back(scratchView);
  effect->resources.push_back(scratchTexture);

  auto constant = [&](const char* name) {
    return program->getBinding({rhi::Program::Fragment, rhi::Program::SpecializationConstant, name});
  };
  const rhi::Point_t* horizontal = constant("kHorizontal");
  const rhi::Point_t* startsAtZero = constant("kStartsAtZero");
  const rhi::Point_t* numSamples = constant("kNumSamples");
  const rhi::Point_t* binding =
      program->getBinding({rhi::Program::Fragment, rhi::Program::Binding, "image"});
  const rhi::Point_t* weights =
      program->getBinding({rhi::Program::Fragment, rhi::Program::PushConstant, "SampleWeights"});
  if (horizontal == nullptr || startsAtZero == nullptr || numSamples == nullptr ||
      binding == nullptr || weights == nullptr) {
    std::printf("ERROR: SeparableGaussian: the program lacks a constant, its image or its weights\n");
    return effect;
  }
  // The direction must stay the first entry, as it is overwritten below for the second pipeline.
  // Sigma 1 starts with the lone centre and gives 1, 1, 3; sigma 1.2 starts with a pair at about
  // 0.41 and gives 1, 0, 3.
  std::vector<rhi::Program::Specialization> values = {
      {horizontal, 1},
      {startsAtZero, effect->coefficients[0].offset == 0.0f ? 1u : 0u},
      {numSamples, static_cast<std::uint32_t>(effect->sampleCount)}};
  auto horizontalPipeline = compileGfxPipeline(*rhi, program, pass, 0, values, Material::opaque,
                                               fullscreenMesh->vertexInput, kRaster, true, false);
  values[0].value = 0;
  auto verticalPipeline = compileGfxPipeline(*rhi, program, pass, 0, values, Material::opaque,
                                             fullscreenMesh->vertexInput, kRaster, true, false);
  if (!horizontalPipeline || !verticalPipeline) {
    std::printf("ERROR: SeparableGaussian: no pipeline\n");
    return effect;
  }
  std::vector<SeparableGaussian::Slice> slices;
  slices.reserve(2 * static_cast<std::size_t>(layers));
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    // The requested level applies to the input alone; the scratch and result images have one
    // level, so their views use level 0.
    auto inputView = input->createView(rhi::Image::View::Type2D,
                                       {static_cast<std::uint32_t>(level), 1}, {layer, 1});
    auto inputTexture = inputView ? rhi->createTexture(inputView, sampler) : nullptr;
    auto resultView = effect->image->createView(rhi::Image::View::Type2D, {0, 1}, {layer, 1});
    auto resultFramebuffer =
        resultView ? rhi->createFramebuffer(pass, {resultView}, width, height) : nullptr;
    if (!inputTexture || !resultFramebuffer) {
      std::printf("ERROR: SeparableGaussian: no texture or framebuffer for layer %u\n", layer);
      return effect;
    }
    effect->resources.push_back(inputTexture);
    SeparableGaussian::Slice h{scratchFramebuffer, horizontalPipeline, program->pipelineLayout(), {}};
    createDescriptorSets(*program, {{binding, inputTexture, 0}}, h.descriptorSets);
    SeparableGaussian::Slice v{resultFramebuffer, verticalPipeline, program->pipelineLayout(), {}};
    // Vertical slices all read the same scratch texture and differ only in the result layer they
    // write.
    createDescriptorSets(*program, {{binding, scratchTexture, 0}}, v.descriptorSets);
    if (!allSets(h.descriptorSets) || !allSets(v.descriptorSets)) {
      std::printf("ERROR: SeparableGaussian: no descriptor set\n");
      return effect;
    }
    nameSets(h.descriptorSets, "SepGaussian_ds_" + std::to_string(layer) + "_h_");
    nameSets(v.descriptorSets, "SepGaussian_ds_" + std::to_string(layer) + "_v_");
    slices.push_back(std::move(h));
    slices.push_back(std::move(v));
  }
  effect->slices = std::move(slices);
  effect->sampleWeightsConstant = weights;
  effect->fullscreenMesh = fullscreenMesh;
  effect->rhi = rhi;
  return effect;
}

void SeparableGaussian::apply(const std::shared_ptr<rhi::Rhi>& pushRhi,
                              rhi::CommandRecorder* recorder) {
  // No slices (no layers, or a refused effect): nothing to record.
  if (slices.empty() || !rhi || recorder == nullptr) {
    return;
  }
  rhi::Rhi& push = pushRhi ? *pushRhi : *rhi;
  recorder->record([this, &push](rhi::Commands* commands) {
    rhi->beginDebugMarker(commands, "SepGaussian_Apply");
    // One push serves all slices: they share the program's layout, and both directions use the
    // same weights.
    push.setPushConstants(commands, slices.front().pipelineLayout, sampleWeightsConstant,
                          coefficients.data());
    for (const Slice& slice : slices) {
      drawEffect(*rhi, *slice.framebuffer, commands, *slice.pipeline, slice.pipelineLayout,
                 slice.descriptorSets, *fullscreenMesh);
      // After a horizontal slice this makes the scratch image readable for the vertical one that
      // follows; after a vertical slice it does the same for the result layer and its later
      // readers. It therefore belongs inside the loop.
      slice.framebuffer->insertMemoryBarrier(
          commands, {nullptr, nullptr, rhi::GpuMemoryBarrier::Usage::attachment,
                     rhi::GpuMemoryBarrier::Usage::graphics, true});
    }
    rhi->endDebugMarker(commands);
  });
}

}  // namespace vexa::pentol::gfx
