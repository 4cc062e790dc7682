// Textures and the device's sampler cache: sharing, addressing, reduction
// modes (pixels read back under validation) and the cache's hash.
#include <gtest/gtest.h>

#include <cstring>

#include "pentol/src/rhi/vulkan/hashing.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "pentol/src/rhi/vulkan/vulkan_texture.h"
#include "vk_test_device.h"
#include "vk_test_shaders.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
using vexa::pentol::rhi::vulkan::TextureParametersEqual;
using vexa::pentol::rhi::vulkan::TextureParametersHash;
using vexa::pentol::rhi::vulkan::VulkanTexture;
using Usage = GpuMemoryBarrier::Usage;

// Sets just the two filters. The addressing modes stay unset, and their default repeats the edge
// texel outside the image, which the border test below relies on.
Texture::Parameters linearClamp() {
  Texture::Parameters p;
  p.magFilter = p.minFilter = 1;
  return p;
}

// Pins exact hash values, so a change to the order in which members are mixed in, or to how they
// are widened, shows up even when the hash still tells keys apart.
TEST(SamplerHash, KnownAnswers) {
  struct Case {
    Texture::Parameters parameters;
    std::uint64_t hash;
  };
  Texture::Parameters all;
  all.maxLod = 1000.0f;
  all.minLod = 0.0f;
  all.addressModeU = all.addressModeV = all.addressModeW = 1;
  all.mipmapMode = all.minFilter = all.magFilter = 1;
  Texture::Parameters negative;
  negative.addressModeU = -1;  // sign-extended
  Texture::Parameters anisotropic;
  anisotropic.maxAnisotropy = 16.0f;
  anisotropic.addressModeU = 2;
  anisotropic.addressModeV = 3;
  anisotropic.magFilter = 1;
  const Case cases[] = {
      {Texture::Parameters{}, 0x8a7dac61d1331d51ull},
      {all, 0x7397c03e408f1362ull},
      {negative, 0xd76fb62712298e3aull},
      {anisotropic, 0xd9ec34d3116146c4ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextureParametersHash()(c.parameters), c.hash);
  }
  // Negative zero compares equal to zero but has its sign bit set. Hashing the raw bits would give
  // two equal keys different hashes, and a lookup could miss the entry.
  EXPECT_EQ(vexa::pentol::rhi::vulkan::hashField(-0.0f), 0u);
}

// Equal keys must hash alike, but unequal keys may collide. So the hash may leave out the
// reduction mode as long as the comparison looks at it; if both ignored it, a maximum sampler
// could be answered with a cached averaging one.
TEST(SamplerHash, KeysCompareUnsetValuesAsTheirDefaultsAndIncludeTheReductionMode) {
  Texture::Parameters unset;
  Texture::Parameters explicitDefaults;
  // These three values are what the comparison assumes for members left unset.
  explicitDefaults.minLod = 0.0f;
  explicitDefaults.maxLod = -1.0f;
  explicitDefaults.maxAnisotropy = -1.0f;
  EXPECT_TRUE(TextureParametersEqual()(unset, explicitDefaults));
  Texture::Parameters maximum;
  maximum.reductionMode = Texture::ReductionMode::max;
  EXPECT_FALSE(TextureParametersEqual()(unset, maximum));
  // The hash stays blind to the reduction mode and the unnormalized flag.
  Texture::Parameters unnormalized;
  unnormalized.unnormalizedCoordinates = true;
  EXPECT_EQ(TextureParametersHash()(unset), TextureParametersHash()(maximum));
  EXPECT_EQ(TextureParametersHash()(unset), TextureParametersHash()(unnormalized));
  EXPECT_FALSE(TextureParametersEqual()(unset, unnormalized));
}

// A refused texture must leave the cache empty, and the same view must still work afterwards with
// the averaging mode.
TEST(SamplerCache, WithoutMinMaxFilteringOnlyTheAveragingModeMakesASampler) {
  // Swallows what device creation prints, so the later capture holds nothing but the refusal,
  // which is compared in full.
  testing::internal::CaptureStdout();
  auto gpu = makeGpu({});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(gpu->rhi);
  auto image = gpu->rhi->createImage({ImageFormat::R8_UNORM, 2, 2, 0, 1, 1, 1},
                                     {.sampled = true}, nullptr);
  auto view = image->createView(Image::View::Type2D, {}, {});
  Texture::Parameters minimum = linearClamp();
  minimum.reductionMode = Texture::ReductionMode::min;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(gpu->rhi->createTexture(view, minimum));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Error: reduction mode other than weightedAverage, 1, is not supported due to "
            "no support for sampler filter min/max\n");
  EXPECT_EQ(gpu->rhi->samplerCount(), 0u);
  EXPECT_TRUE(gpu->rhi->createTexture(view, linearClamp()));
  EXPECT_EQ(gpu->rhi->samplerCount(), 1u);
}

// Draws a 4x4 target whose every pixel samples the texture at one coordinate.
class Sampling : public testing::Test {
 protected:
  // Each step needs the one before it: the program needs the device, and the pipeline needs the
  // program's layout and the target's render pass. A failed assertion here makes the framework
  // skip the test body.
  void SetUp() override {
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = true, .validation = true, .rendering = true});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gpu_->rhi);
    program_ = loadProgram(rhi(), Program::Type::Graphics,
                           {"fullscreen.vert.spv", "sample.frag.spv"});
    ASSERT_TRUE(program_);
    target_ = std::make_unique<ColourTarget>(rhi(), 4, 4);
    pipeline_ = rhi().createGraphicsPipeline(program_, program_->pipelineLayout(),
                                             target_->renderPass, 0, {}, DepthStencilState{},
                                             {BlendState{}}, VertexInputState{}, RasterState{},
                                             false);
    ASSERT_TRUE(pipeline_);
  }
  void TearDown() override {
    // Read while the device still exists. The message below calls front() just when the check
    // fails, so an empty list is never accessed.
    const std::vector<std::string> errors = gpu_->device->validationErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  vexa::pentol::rhi::vulkan::VulkanRhi& rhi() { return *gpu_->rhi; }

  // A 2x2 image with the given texels.
  std::shared_ptr<Image::View> image(ImageFormat format, const void* texels, std::size_t size) {
    auto image = rhi().createImage({format, 2, 2, 0, 1, 1, 1},
                                   {.sampled = true, .transfer = true}, nullptr);
    auto staging = hostBuffer(rhi(), texels, size, Buffer::Usage{});
    BufferImageCopyRange range;
    range.image.width = range.image.height = 2;
    // Tells the second barrier which shader stage will read the image, here the fragment stage.
    const Point_t* binding = program_->getBinding({Program::Fragment, Program::Binding, "image"});
    // The order matters: the image has to be in the transfer layout before the copy, and in the
    // shader-read layout before a draw samples it.
    rhi().recordCommands(
        [&](Commands* commands) {
          image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::undefined,
                                                Usage::transferDst, true});
          staging->copyToImage(commands, image, &range, 1);
          image->insertMemoryBarrier(commands, {nullptr, binding, Usage::transferDst,
                                                Usage::shaderStage, true});
        },
        nullptr, 0);
    // Waits for the copy to finish while the staging buffer, a local variable, is still alive.
    rhi().flush()->wait();
    return image->createView(Image::View::Type2D, {}, {});
  }

  // The colour every pixel shows when the texture is sampled at `uv`.
  std::uint32_t sample(const std::shared_ptr<Texture>& texture, float u, float v) {
    // A new set for each call, so a set that an earlier draw used is never rewritten.
    auto set = program_->descriptorSetLayout(0)->allocate();
    set->update({{program_->getBinding({Program::Fragment, Program::Binding, "image"}), texture, 0}});
    const Point_t* push = program_->getBinding({Program::Fragment, Program::PushConstant, "Sample"});
    const float uv[2] = {u, v};
    rhi().recordCommands(
        [&](Commands* commands) {
          // The pipeline, the descriptor set and the coordinate all have to be in place before the
          // draw. Three vertices cover the target without a vertex buffer.
          RenderPass_t* pass = target_->begin(commands);
          pipeline_->bind(commands);
          set->bind(commands, program_->pipelineLayout(), 0, PipelineBindPoint::Graphics);
          rhi().setPushConstants(commands, program_->pipelineLayout(), push, uv);
          rhi().draw(commands, 3, 1, 0, 0);
          target_->end(commands, pass);
        },
        nullptr, 0);
    // The pixels may be read back just after the draw has finished on the device.
    rhi().flush()->wait();
    const std::vector<std::uint32_t> pixels = target_->pixels();
    // The coordinate is constant across the draw, so all 16 pixels must agree and the first can
    // stand for them.
    for (std::uint32_t pixel : pixels) EXPECT_EQ(pixel, pixels[0]);
    return pixels[0];
  }

  // Declared first and therefore destroyed last, after the pipeline, target and program that were
  // made from its device.
  std::unique_ptr<Gpu> gpu_;
  std::shared_ptr<Program> program_;
  std::unique_ptr<ColourTarget> target_;
  std::shared_ptr<GraphicsPipeline> pipeline_;
};

TEST_F(Sampling, EqualParametersShareOneSamplerAndBorderAddressingGivesTransparentBlack) {
  // Solid white, so a transparent black result can come from the border alone and not from the
  // image.
  const std::uint32_t white[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  auto view = image(ImageFormat::R8G8B8A8_UNORM, white, sizeof white);
  Texture::Parameters border = linearClamp();
  border.addressModeU = border.addressModeV = border.addressModeW = 1;
  // A baseline is taken first, since just the growth matters: two textures with equal parameters
  // add one sampler.
  const std::size_t before = rhi().samplerCount();
  auto first = std::static_pointer_cast<VulkanTexture>(rhi().createTexture(view, border));
  auto second = std::static_pointer_cast<VulkanTexture>(rhi().createTexture(view, border));
  ASSERT_TRUE(first && second);
  // Both textures hold the same Vulkan sampler handle, although they are separate objects.
  EXPECT_EQ(first->sampler(), second->sampler());
  EXPECT_EQ(rhi().samplerCount(), before + 1);
  EXPECT_EQ(first->imageView(), view);

  auto edge = rhi().createTexture(view, linearClamp());
  // Inside the image the border plays no part, so this shows the texture itself is sound before
  // the outside coordinate is tried.
  EXPECT_EQ(sample(first, 0.5f, 0.5f), 0xFFFFFFFFu);
  EXPECT_EQ(sample(first, 3.0f, 3.0f), 0x00000000u);  // the border
  EXPECT_EQ(sample(edge, 3.0f, 3.0f), 0xFFFFFFFFu);   // the edge texel
}

TEST_F(Sampling, AMaximumReductionSamplerReturnsTheLargestTexelAndIsNotShared) {
  // The mean is 320 / 4 = 80 and the maximum is 200, far enough apart that one mode can't pass for
  // the other.
  const std::uint8_t texels[4] = {0, 40, 80, 200};
  auto view = image(ImageFormat::R8_UNORM, texels, sizeof texels);
  Texture::Parameters maximum = linearClamp();
  maximum.reductionMode = Texture::ReductionMode::max;
  auto averaging = std::static_pointer_cast<VulkanTexture>(rhi().createTexture(view, linearClamp()));
  auto largest = std::static_pointer_cast<VulkanTexture>(rhi().createTexture(view, maximum));
  ASSERT_TRUE(averaging && largest);
  // Same filters and addressing, and the same hash, yet the cache has to keep two samplers.
  EXPECT_NE(averaging->sampler(), largest->sampler());
  // The centre covers all four texels equally.
  EXPECT_EQ(red(sample(largest, 0.5f, 0.5f)), 200u);
  // The tolerance of 2 allows for rounding in the filter weights and in the conversion to 8 bits.
  EXPECT_NEAR(static_cast<int>(red(sample(averaging, 0.5f, 0.5f))), 80, 2);
}

}  // namespace
