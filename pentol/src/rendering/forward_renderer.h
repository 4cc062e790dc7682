#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pentol/src/common/asset.h"
#include "pentol/src/rendering/effects.h"
#include "pentol/src/rendering/material.h"
#include "pentol/src/rendering/mesh.h"
#include "pentol/src/rendering/pipeline_helpers.h"
#include "pentol/src/rendering/render_surface.h"
#include "pentol/src/rhi/rhi.h"

namespace vexa::pentol::gfx {

// The renderer's per-frame uniform block, read by every drawable program as
// its "scene" block (set 0, binding 0): one view-projection matrix per view,
// then one eye position per view, then the light position. The caller writes
// the current segment through `mapping`, flushes it and commits the segment
// before each frame.
struct PerFrameData {
  // A block for `count` views (count × 80 + 64 bytes a segment); empty when
  // the buffer or its mapping cannot be made.
  static std::unique_ptr<PerFrameData> create(rhi::Rhi& rhi, std::uint64_t count);

  std::uint64_t count = 0;
  std::shared_ptr<rhi::Buffer> buffer;
  std::unique_ptr<rhi::Buffer::Mapping> mapping;
};

// One resource bound to a drawable's program.
struct DrawableBinding {
  rhi::Program::Resource resource;
  std::shared_ptr<rhi::BindableResource> object;
  std::uint32_t arrayIndex = 0;
  // The program declares it dynamic (a segmented buffer).
  bool dynamic = false;
};

// One object to draw: a mesh, its program by shader names, its material,
// vertex layout and resources.
struct Drawable {
  std::shared_ptr<Mesh> mesh;
  std::uint32_t instanceCount = 1;
  std::vector<std::string> programNames;
  rhi::Program::Type programType = rhi::Program::Type::Graphics;
  Material::Properties material;
  rhi::VertexInputState vertexInput;
  // Per-instance vertex data, bound as binding 1 for two or more instances.
  std::shared_ptr<rhi::Buffer> instanceBuffer;
  std::vector<DrawableBinding> bindings;
};

// What makes two drawables share a graphics pipeline.
struct GraphicsPipelineKey {
  std::uint32_t kind = 0;
  std::shared_ptr<rhi::Program> program;
  std::uint32_t subpass = 0;
  rhi::VertexInputState vertexInput;
  Material::Properties material;

  // Equal programs (by pointer), vertex layouts and materials; the patch
  // control-point count and the material's unused byte take no part.
  struct Comparator {
    bool operator()(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b) const;
  };
  struct Hash {
    std::size_t operator()(const GraphicsPipelineKey& key) const;
  };
};

// What makes two drawables share a descriptor set: the set layout it is
// allocated from and the bindings written into it.
struct DescriptorSetKey {
  std::vector<rhi::ResourceBinding> bindings;
  const rhi::DescriptorSetLayout* layout = nullptr;

  bool operator==(const DescriptorSetKey& other) const;
  struct Hash {
    std::size_t operator()(const DescriptorSetKey& key) const;
  };
};

// The specialization values a program takes for `numViews` views drawn with
// or without multiview: "kMultiview" and "kNumViews" of the vertex stage,
// then of the fragment stage; constants the program lacks are left out.
std::vector<rhi::Program::Specialization> specializeMultiview(const rhi::Program& program,
                                                              std::uint32_t numViews,
                                                              bool multiview);

// Draws drawables into the images of a surface provider, one render-pass
// instance per view (or one for all views with multiview), with caches of
// programs, pipelines and descriptor sets. One thread at a time.
class ForwardRenderer : public Renderer {
 public:
  struct InitConfig {
    bool hdr = false;
    bool normalization = false;
    bool multiview = false;
    bool dynamicState = false;
    bool fragmentDensityMap = false;
    std::uint32_t numViews = 2;
    std::uint32_t samples = 1;
    rhi::ImageFormat colorFormat = rhi::ImageFormat::R8G8B8A8_SRGB;
    rhi::ImageFormat depthFormat = rhi::ImageFormat::D32_SFLOAT_S8_UINT;
    std::vector<rhi::Rect> viewRects;
    std::string skyboxPath;
    bool loadDepth = false;
  };

  // One draw: what a drawable resolved to.
  struct DrawableRenderData {
    std::shared_ptr<Mesh> mesh;
    std::uint32_t instanceCount = 0;
    rhi::VertexInputState vertexInput = defaultVertexInput();
    std::shared_ptr<rhi::Buffer> instanceBuffer;
    Material::Properties material;
    std::vector<std::shared_ptr<rhi::DescriptorSet>> descriptorSets;
    std::shared_ptr<rhi::Program> program;
  };

  // The "PerDraw" push constants of drawables.
  struct PerDraw {
    float currentTime = 0.0f;
    std::int32_t viewIndex = 0;
  };

  // A renderer for `provider`, or empty (with a message) for a refused
  // configuration; refused too is a provider whose depth images have another
  // sample count than `samples` (Vulkan draws a subpass's colour and depth
  // with one count).
  static std::shared_ptr<ForwardRenderer> create(std::shared_ptr<rhi::Rhi> rhi,
                                                 std::shared_ptr<IAssetLoader> assetLoader,
                                                 std::shared_ptr<IRenderSurfaceProvider> provider,
                                                 const InitConfig& config);
  ~ForwardRenderer() override;

  // Records and submits one frame into image set `imageSet`; `size` sets
  // one viewport per view, none the full targets.
  virtual void render(std::optional<rhi::Size> size, std::uint32_t imageSet, double time);

  // Points the renderer at `provider`: a different provider gets new
  // framebuffers; the view rectangles are rebuilt on every call. A provider
  // whose depth images have another sample count than `samples` gets none
  // (one message): `render` then draws nothing.
  void setSurfaceProvider(std::shared_ptr<IRenderSurfaceProvider> provider);

  // Replaces the draw records (an empty list keeps the current ones).
  void setDrawables(const std::vector<std::shared_ptr<Drawable>>& drawables);

  // "_a_b" for {"a", "b"}.
  static std::string getProgramKey(const std::vector<std::string>& names);

  // A vertex layout with no bindings, triangle lists, 4 patch control points.
  static rhi::VertexInputState defaultVertexInput();

  // The main pass over attachments of these layouts; `providerDepth` says
  // whether the depth attachment is the provider's (stored) or the renderer's
  // shared one. The density layout is used with fragmentDensityMap only.
  static std::shared_ptr<rhi::RenderPass> buildMainPass(
      rhi::RenderPassBuilder& builder, const InitConfig& config, const rhi::ImageLayout& colour,
      const rhi::ImageLayout& resolve, const rhi::ImageLayout* density,
      const rhi::ImageLayout& depth, bool providerDepth);
  // The same with the post-processing subpass: with `hdr` the luminance and
  // bloom attachments written by a second subpass that reads the resolved
  // (or only) colour; with `normalization` the final colour written by a
  // second subpass that reads the accumulated colour.
  static std::shared_ptr<rhi::RenderPass> buildMainPass(
      rhi::RenderPassBuilder& builder, const InitConfig& config, const rhi::ImageLayout& colour,
      const rhi::ImageLayout& resolve, const rhi::ImageLayout* density,
      const rhi::ImageLayout& depth, bool providerDepth, const rhi::ImageLayout* luminance,
      const rhi::ImageLayout* bloom, const rhi::ImageLayout* finalColour);

  // The post passes, built for the current surface: bloom extraction (one
  // record per view group), tone map, and normalization (one record per
  // view group, each reading its own layers).
  void createHdr2Bloom(const std::shared_ptr<rhi::Image>& hdr,
                       const std::shared_ptr<rhi::Image>& luminance);
  void createTonemap(const std::shared_ptr<rhi::Image>& hdr,
                     const std::shared_ptr<rhi::Image>& luminance,
                     const std::shared_ptr<rhi::Image>& bloom);
  void createNormalization(const std::shared_ptr<rhi::Image>& accumulation);

  // The per-view rectangles aligned to a horizontal granularity and kept
  // inside `width`.
  static std::vector<rhi::Rect> alignViewRects(const std::vector<rhi::Rect>& rects,
                                               std::uint32_t granularity, std::uint32_t width);

  void drawSingleObject(rhi::Commands* commands, rhi::GraphicsPipeline& pipeline,
                        const std::shared_ptr<rhi::PipelineLayout>& layout,
                        const DrawableRenderData& record);

  std::shared_ptr<rhi::RenderPass> mainPass;
  // The tone-map pass into the provider's image (HDR only).
  std::shared_ptr<rhi::RenderPass> tonemapPass;
  std::vector<std::vector<std::shared_ptr<rhi::Framebuffer>>> framebuffers;
  std::vector<rhi::Rect> viewScissors;
  std::shared_ptr<rhi::Rhi> rhi;
  std::shared_ptr<IAssetLoader> assetLoader;
  std::shared_ptr<IRenderSurfaceProvider> surfaceProvider;
  InitConfig config;
  std::unique_ptr<PerFrameData> perFrameData;
  const rhi::Point_t* perDrawConstant = nullptr;
  std::vector<DrawableRenderData> hdr2BloomData;
  std::shared_ptr<rhi::GraphicsPipeline> hdr2BloomPipeline;
  DrawableRenderData tonemapData;
  std::shared_ptr<rhi::GraphicsPipeline> tonemapPipeline;
  const rhi::Point_t* tonemapPerDraw = nullptr;
  std::vector<DrawableRenderData> normalizationData;
  std::shared_ptr<rhi::GraphicsPipeline> normalizationPipeline;
  // The environment cube map and its diffuse irradiance (skyboxPath only).
  std::shared_ptr<rhi::Texture> skyboxTexture;
  std::shared_ptr<rhi::Texture> irradianceTexture;
  std::vector<DrawableRenderData> drawableData;
  std::unordered_map<GraphicsPipelineKey, std::shared_ptr<rhi::GraphicsPipeline>,
                     GraphicsPipelineKey::Hash, GraphicsPipelineKey::Comparator>
      pipelineCache;
  std::unordered_map<std::string, std::shared_ptr<rhi::Program>> programCache;
  std::unordered_map<DescriptorSetKey, std::shared_ptr<rhi::DescriptorSet>, DescriptorSetKey::Hash>
      descriptorSetCache;
  std::shared_ptr<IEffectsEngine> effects;
  std::unique_ptr<Effect> luminanceMips;
  std::unique_ptr<Effect> bloomMips;
  std::unique_ptr<Effect> bloomBlur;
  VisibilityMaskRenderer visibilityMask;
  // The renderer's own depth image, when a provider image set has none.
  std::shared_ptr<rhi::Image> sharedDepth;
  // The multisampled colour image, with two or more samples.
  std::shared_ptr<rhi::Image> sharedColor;
  // The intermediate images of the post passes.
  std::shared_ptr<rhi::Image> hdrImage;
  std::shared_ptr<rhi::Image> luminanceImage;
  std::shared_ptr<rhi::Image> bloomImage;
  std::shared_ptr<rhi::Image> accumImage;
  // What the passes after the forward pass read, as mip-0 textures whose
  // barriers move them from attachment to shader-read use.
  std::vector<std::shared_ptr<rhi::Texture>> postPassTargets;

 private:
  ForwardRenderer() = default;
  void createFramebuffers(const IRenderSurfaceProvider& provider);
  GraphicsPipelineKey pipelineKey(const DrawableRenderData& record) const;
  void recordForwardPass(rhi::Commands* commands, const std::vector<rhi::Rect>& viewports,
                         std::uint32_t imageSet, PerDraw& perDraw);
  void recordTonemapPass(rhi::Commands* commands, std::uint32_t imageSet, PerDraw& perDraw);
  void loadSkybox();
  std::shared_ptr<rhi::Program> loadPostProgram(const char* name, const unsigned char* vert,
                                                std::size_t vertSize, const unsigned char* frag,
                                                std::size_t fragSize);
};

}  // namespace vexa::pentol::gfx
