#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pentol/src/rendering/mesh.h"
#include "pentol/src/rhi/rhi.h"

namespace vexa::pentol::gfx {

// An image derived from images by full-screen passes, prepared once with
// every GPU object it needs and recorded any number of times.
class Effect {
 public:
  virtual ~Effect() = default;
  // Records the effect's passes with one `record` call on `recorder`; the
  // caller ends the recording. `rhi` must be the engine's own interface.
  virtual void apply(const std::shared_ptr<rhi::Rhi>& rhi, rhi::CommandRecorder* recorder) = 0;

  // The image that holds the result.
  std::shared_ptr<rhi::Image> image;
  // Objects the passes use without a slice holding them (scratch images,
  // views, textures, the render pass).
  std::vector<std::shared_ptr<void>> resources;
};

// Makes effects: mip chains, diffuse irradiance of a cube map and a
// separable Gaussian blur.
class IEffectsEngine {
 public:
  virtual ~IEffectsEngine() = default;

  // Levels 1 and up of every layer of `image`, each from the level above by
  // one filtered sample (average, minimum or maximum of 2 × 2 texels).
  virtual std::unique_ptr<Effect> createGenerateMipmaps(std::shared_ptr<rhi::Image> image,
                                                        rhi::Texture::ReductionMode mode) = 0;
  // A `size` × `size` cube map of `format` holding the cosine-weighted
  // irradiance of the cube map `input`.
  virtual std::unique_ptr<Effect> createDiffuseConvolution(std::shared_ptr<rhi::Texture> input,
                                                           rhi::ImageFormat format,
                                                           std::uint64_t size) = 0;
  // Level `level` of every layer of `input`, blurred with a Gaussian of
  // standard deviation `sigma` into a one-level image.
  virtual std::unique_ptr<Effect> createSeparableGaussian(std::shared_ptr<rhi::Image> input,
                                                          std::uint64_t level, float sigma) = 0;

  // An engine with its three programs and the full-screen triangle loaded.
  static std::shared_ptr<IEffectsEngine> createInstance(std::shared_ptr<rhi::Rhi> rhi);
};

// One full-screen pass into `framebuffer`: begin, clear to opaque black,
// bind the pipeline, the sets and the mesh, draw, end.
void drawEffect(rhi::Rhi& rhi, rhi::Framebuffer& framebuffer, rhi::Commands* commands,
                rhi::GraphicsPipeline& pipeline, const std::shared_ptr<rhi::PipelineLayout>& layout,
                const std::vector<std::shared_ptr<rhi::DescriptorSet>>& sets, const Mesh& mesh);

class GenerateMipmaps : public Effect {
 public:
  struct Slice {
    std::shared_ptr<rhi::Texture> texture;
    std::shared_ptr<rhi::Framebuffer> framebuffer;
    std::vector<std::shared_ptr<rhi::DescriptorSet>> descriptorSets;
  };
  void apply(const std::shared_ptr<rhi::Rhi>& rhi, rhi::CommandRecorder* recorder) override;

  std::shared_ptr<rhi::Rhi> rhi;
  const rhi::Point_t* imageBinding = nullptr;
  // One per (target level, layer), level-major.
  std::vector<Slice> slices;
  std::shared_ptr<Mesh> fullscreenMesh;
  std::shared_ptr<rhi::GraphicsPipeline> pipeline;
  std::shared_ptr<rhi::PipelineLayout> pipelineLayout;
};

// The rotations that turn a full-screen position (x, y, 1) into the
// direction of cube face f: columns at byte offsets 0, 16 and 32.
struct CubeRotation {
  float columns[3][4];
};
extern const std::array<CubeRotation, 6> kCubeRotations;

class DiffuseConvolution : public Effect {
 public:
  void apply(const std::shared_ptr<rhi::Rhi>& rhi, rhi::CommandRecorder* recorder) override;

  std::shared_ptr<rhi::Rhi> rhi;
  std::array<std::shared_ptr<rhi::Framebuffer>, 6> framebuffers;
  std::shared_ptr<rhi::GraphicsPipeline> pipeline;
  std::shared_ptr<rhi::PipelineLayout> pipelineLayout;
  std::shared_ptr<Mesh> fullscreenMesh;
  std::vector<std::shared_ptr<rhi::DescriptorSet>> descriptorSets;
  const rhi::Point_t* orientationConstant = nullptr;
};

class SeparableGaussian : public Effect {
 public:
  struct Slice {
    std::shared_ptr<rhi::Framebuffer> framebuffer;
    std::shared_ptr<rhi::GraphicsPipeline> pipeline;
    std::shared_ptr<rhi::PipelineLayout> pipelineLayout;
    std::vector<std::shared_ptr<rhi::DescriptorSet>> descriptorSets;
  };
  // One entry of the push-constant block "SampleWeights": a pair of taps
  // read by one linear fetch at `offset` texels, with their summed weight.
  struct Coefficient {
    float offset = 0.0f;
    float weight = 0.0f;
  };
  static constexpr std::size_t kMaxSamples = 16;

  // The normalised entries for `sigma`; `count` gets the number in use.
  static std::array<Coefficient, kMaxSamples> computeCoefficients(float sigma,
                                                                  std::uint64_t& count);

  void apply(const std::shared_ptr<rhi::Rhi>& rhi, rhi::CommandRecorder* recorder) override;

  // Two per layer (horizontal, then vertical), layer by layer.
  std::vector<Slice> slices;
  std::uint64_t sampleCount = 0;
  std::array<Coefficient, kMaxSamples> coefficients{};
  const rhi::Point_t* sampleWeightsConstant = nullptr;
  std::shared_ptr<Mesh> fullscreenMesh;
  std::shared_ptr<rhi::Rhi> rhi;
};

}  // namespace vexa::pentol::gfx
