// The effects engine on a real device: mip chains, the separable Gaussian
// (its coefficient table and a blurred point) and diffuse irradiance, read
// back texel by texel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "image_io.h"
#include "pentol/src/rendering/effects.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "vk_spy.h"
#include "vk_test_device.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
namespace gfx = vexa::pentol::gfx;
using Coefficient = gfx::SeparableGaussian::Coefficient;

// Two neighbouring taps a and b share one entry: its weight is g(a) + g(b) and its offset their
// weighted mean, so one linearly filtered fetch reads both. For sigma 1, taps 1 and 2 weigh
// 0.24197 and 0.05399, which gives 0.29596 at 1.18243. The centre tap stays alone at offset 0. The
// other entries stand for both sides, so 0.398943 + 2 × (0.295963 + 0.004566) comes to 1.
TEST(GaussianCoefficients, PairsOfTapsNormalisedForEachSigma) {
  struct Case {
    float sigma;
    std::vector<std::pair<float, float>> entries;
  };
  const Case cases[] = {
      {1.0f, {{0, 0.398943f}, {1.18243f, 0.295963f}, {3.02931f, 0.00456569f}}},
      {2.0f,
       {{0, 0.199475f},
        {1.40733f, 0.297023f},
        {3.29421f, 0.0917559f},
        {5.20181f, 0.0109803f},
        {7.13296f, 0.000503265f}}},
  };
  for (const Case& c : cases) {
    std::uint64_t count = 0;
    const auto entries = gfx::SeparableGaussian::computeCoefficients(c.sigma, count);
    // Stops the test on a wrong count, because the loop below indexes the expected table with it.
    ASSERT_EQ(count, c.entries.size()) << c.sigma;
    for (std::size_t i = 0; i < count; ++i) {
      // The offset tolerance is relative above an offset of 1, and the weight tolerance grows
      // above a weight of 0.1: 0.398943 may be off by about 4e-6.
      EXPECT_NEAR(entries[i].offset, c.entries[i].first, 1e-5f * std::max(1.0f, c.entries[i].first))
          << c.sigma << " " << i;
      EXPECT_NEAR(entries[i].weight, c.entries[i].second, 1e-6f * std::max(1.0f, c.entries[i].second / 1e-1f))
          << c.sigma << " " << i;
    }
    // The table has a fixed size and is pushed whole, so the entries past the count have to be
    // zero rather than leftover memory.
    for (std::size_t i = count; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].offset, 0.0f);
      EXPECT_EQ(entries[i].weight, 0.0f);
    }
  }
  // Sigma 8 reaches the 32-tap cap: sixteen pairs, none centred at 0.
  std::uint64_t count = 0;
  const auto wide = gfx::SeparableGaussian::computeCoefficients(8.0f, count);
  ASSERT_EQ(count, 16u);
  // Here the first pair is taps 0 and 1, at g(1) / (g(0) + g(1)) = 0.992218 / 1.992218 = 0.498047,
  // and the last is taps 30 and 31. Mirroring counts tap 0 twice, and the normalisation allows for
  // it: 0.09935 / 1.0498 = 0.09464.
  EXPECT_NEAR(wide[0].offset, 0.498047f, 1e-5f);
  EXPECT_NEAR(wide[0].weight, 0.0946359f, 1e-6f);
  EXPECT_NEAR(wide[15].offset, 30.3831f, 1e-4f);
  EXPECT_NEAR(wide[15].weight, 0.0000680528f, 1e-9f);
  EXPECT_NE(wide[0].offset, 0.0f);
  // The push-constant block is 16 entries of (offset, weight), 128 bytes.
  EXPECT_EQ(sizeof wide, 128u);
  EXPECT_EQ(offsetof(Coefficient, weight), 4u);
}

// Gives a test its own device with validation on, a spy on the RHI and an effects engine. The
// usual path is to create an effect, reset the spy to drop the calls made so far, run the effect,
// then check the spy's counts or the texels read back.
class Effects : public testing::Test {
 protected:
  void SetUp() override {
    // What device creation prints is captured and dropped. The engine gets a second capture of its
    // own, which must stay empty.
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = true, .validation = true, .rendering = true});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gpu_->rhi);
    // The spy exists before the engine, so the engine's creation falls within its lifetime.
    spy_ = std::make_unique<VulkanSpy>(*gpu_->rhi);
    testing::internal::CaptureStdout();
    engine_ = gfx::IEffectsEngine::createInstance(gpu_->rhi);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(engine_);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, so the RHI may be missing. Pending GPU
    // work has to finish before the engine and the spy are released.
    if (gpu_->rhi) gpu_->rhi->flush()->wait();
    engine_.reset();
    spy_.reset();
    // Read after both releases, so that errors raised by them count as well. The streamed message
    // is evaluated only on failure, so front() is not called on an empty list.
    const auto errors = gpu_->device->validationErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  Rhi& rhi() { return *gpu_->rhi; }

  // The image starts without data and is filled through upload(). It is both sampled and an
  // attachment because mip generation reads one level and renders into the next level of the same
  // image.
  std::shared_ptr<Image> image(ImageFormat format, std::int32_t w, std::int32_t h,
                               std::int32_t layers, std::int32_t levels, bool cubeMap = false) {
    Image::Usage usage;
    usage.sampled = true;
    usage.attachment = true;
    usage.cubeMap = cubeMap;
    return rhi().createImage({format, w, h, 0, layers, levels, 1}, usage, nullptr);
  }

  // Records `effect` in a recording of its own and waits for it.
  void run(gfx::Effect& effect) {
    CommandRecorder* recorder = rhi().beginRecording(nullptr, 0);
    // A null recorder ends this helper but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_NE(recorder, nullptr);
    effect.apply(gpu_->rhi, recorder);
    rhi().endRecording(recorder);
    rhi().flush()->wait();
  }

  // The inverse of halfTexels: two bytes per value, in the host's byte order.
  static std::vector<std::uint8_t> halfBytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint16_t h = toHalf(values[i]);
      std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return bytes;
  }

  // Members are destroyed in reverse order, so the engine goes before the spy and the spy before
  // the device, even if TearDown did not reset them.
  std::unique_ptr<Gpu> gpu_;
  std::unique_ptr<VulkanSpy> spy_;
  std::shared_ptr<gfx::IEffectsEngine> engine_;
};

// Red rises while green falls, so min and max must work per channel. In the first block red is 0,
// 1, 4, 5 and green 15, 14, 11, 10: the minimum is (0, 10), which is no texel of the image, and
// the average is (2.5, 12.5).
TEST_F(Effects, MipLevelsAverageOrReduceTwoByTwoBlocks) {
  // A 4 × 4 image whose texel (x, y) is (x + 4y, 15 − x − 4y, x, 1).
  std::vector<float> texels;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      texels.insert(texels.end(), {float(x + 4 * y), float(15 - x - 4 * y), float(x), 1.0f});
    }
  }
  struct Case {
    Texture::ReductionMode mode;
    const char* name;
  };
  for (const Case c : {Case{Texture::ReductionMode::weightedAverage, "average"},
                       Case{Texture::ReductionMode::min, "min"},
                       Case{Texture::ReductionMode::max, "max"}}) {
    // A new image for each mode, so levels written by the previous mode cannot satisfy the checks.
    // Three levels take 4 × 4 down to 1 × 1.
    auto target = image(ImageFormat::R16G16B16A16_SFLOAT, 4, 4, 1, 3);
    upload(rhi(), target, halfBytes(texels), 4, 4, 0, 0);
    testing::internal::CaptureStdout();
    auto effect = engine_->createGenerateMipmaps(target, c.mode);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    ASSERT_TRUE(effect);
    EXPECT_EQ(effect->image, target);
    run(*effect);
    // Reduces a square block of the original texels directly. This also predicts level 2, although
    // that is made from level 1: equal blocks make the average of averages the overall average
    // (7.5 for red), and min and max chain in the same way.
    auto reduce = [&](int channel, int x0, int y0, int size) {
      float sum = 0, lo = 1e9f, hi = -1e9f;
      for (int y = y0; y < y0 + size; ++y) {
        for (int x = x0; x < x0 + size; ++x) {
          const float v = texels[(y * 4 + x) * 4 + channel];
          sum += v;
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      }
      if (c.mode == Texture::ReductionMode::min) return lo;
      if (c.mode == Texture::ReductionMode::max) return hi;
      return sum / float(size * size);
    };
    const auto level1 = halfTexels(readBack(rhi(), target, 2, 2, 8, 1, 0));
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        for (int ch = 0; ch < 4; ++ch) {
          EXPECT_NEAR(level1[(y * 2 + x) * 4 + ch], reduce(ch, 2 * x, 2 * y, 2), 1e-3)
              << c.name << " level 1 (" << x << ", " << y << ") channel " << ch;
        }
      }
    }
    const auto level2 = halfTexels(readBack(rhi(), target, 1, 1, 8, 2, 0));
    for (int ch = 0; ch < 4; ++ch) {
      EXPECT_NEAR(level2[ch], reduce(ch, 0, 0, 4), 1e-2) << c.name << " level 2 channel " << ch;
    }
  }
}

// Nine levels take 256 down to 1, so eight are generated for each of two layers, which makes 16
// slices. A level has to be complete in a layer before the next one can sample it.
TEST_F(Effects, MipSlicesRunLevelByLevelAndLayerByLayer) {
  auto target = image(ImageFormat::R8G8B8A8_UNORM, 256, 256, 2, 9);
  std::vector<std::uint8_t> bytes(256 * 256 * 4 * 2, 0x80);
  upload(rhi(), target, bytes, 256, 256, 0, 0, 2);
  // Drops what the upload left in the spy, so the names compared below come from creating the
  // effect.
  spy_->reset();
  auto effect = engine_->createGenerateMipmaps(target, Texture::ReductionMode::weightedAverage);
  auto& mips = dynamic_cast<gfx::GenerateMipmaps&>(*effect);
  ASSERT_EQ(mips.slices.size(), 16u);
  std::vector<std::string> expected;
  for (int s = 0; s < 16; ++s) {
    expected.push_back("GenerateMipmaps_ds_" + std::to_string(s) + "_0");
    EXPECT_EQ(mips.slices[s].descriptorSets.size(), 1u);
  }
  EXPECT_EQ(spy_->namesOf(VK_OBJECT_TYPE_DESCRIPTOR_SET), expected);
  // (level 1, layer 0), (level 1, layer 1), (level 2, layer 0): the texture
  // of each slice is the level above in the same layer.
  for (std::size_t s = 0; s < 4; ++s) {
    // Slices 0 and 1 read width 256 and write 128; slices 2 and 3 read 128 and write 64.
    const ImageLayout source = mips.slices[s].texture->layout();
    EXPECT_EQ(source.width, s < 2 ? 256 : 128) << s;
    EXPECT_EQ(mips.slices[s].framebuffer->layout().width, s < 2 ? 128 : 64) << s;
  }
  spy_->reset();
  run(*effect);
  EXPECT_EQ(spy_->renderPassInstances(), 16u);
  // The 1 × 1 level of the second layer holds the constant colour.
  const auto last = readBack(rhi(), target, 1, 1, 4, 8, 1);
  EXPECT_NEAR(last[0], 0x80, 1);

  // One level: nothing to generate and nothing recorded.
  auto single = image(ImageFormat::R8G8B8A8_UNORM, 8, 8, 1, 1);
  // An effect with no work is still a real object, and applying it is allowed.
  auto none = engine_->createGenerateMipmaps(single, Texture::ReductionMode::weightedAverage);
  EXPECT_TRUE(dynamic_cast<gfx::GenerateMipmaps&>(*none).slices.empty());
  spy_->reset();
  run(*none);
  EXPECT_EQ(spy_->renderPassInstances(), 0u);
}

// With sigma 2 the kernel reaches 8 texels, so the spot around texel 16 covers 8 to 24 and stays
// clear of the borders of the 33-texel image. Edge addressing therefore has no influence on the
// result or on its sum.
TEST_F(Effects, GaussianBlursABrightTexelIntoTheDiscreteGaussian) {
  constexpr int kSize = 33;
  constexpr int kCentre = 16;
  constexpr float kPeak = 100.0f;
  auto source = image(ImageFormat::R16G16B16A16_SFLOAT, kSize, kSize, 1, 1);
  std::vector<float> texels(kSize * kSize * 4, 0.0f);
  texels[(kCentre * kSize + kCentre) * 4 + 0] = kPeak;
  texels[(kCentre * kSize + kCentre) * 4 + 3] = 1.0f;
  upload(rhi(), source, halfBytes(texels), kSize, kSize, 0, 0);
  auto effect = engine_->createSeparableGaussian(source, 0, 2.0f);
  auto& blur = dynamic_cast<gfx::SeparableGaussian&>(*effect);
  ASSERT_EQ(blur.slices.size(), 2u);
  EXPECT_EQ(blur.sampleCount, 5u);
  // The specialisations: horizontal, starts at zero, five entries; then vertical.
  std::vector<std::vector<std::uint32_t>> specs;
  // The spy has not been reset since SetUp and may hold earlier pipelines, so this effect's two
  // are taken from the end of the list.
  for (const auto& p : spy_->pipelines()) specs.push_back(p.specializationData);
  ASSERT_GE(specs.size(), 2u);
  EXPECT_EQ(specs[specs.size() - 2], (std::vector<std::uint32_t>{1, 1, 5}));
  EXPECT_EQ(specs.back(), (std::vector<std::uint32_t>{0, 1, 5}));
  spy_->reset();
  run(*effect);
  const auto pushes = spy_->pushConstants();
  // Both passes use the same coefficients, so one push before them is enough. It carries 16
  // entries even though five are in use.
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].bytes.size(), 128u);
  EXPECT_EQ(spy_->renderPassInstances(), 2u);

  // The discrete kernel: g(t) / S over |t| ≤ 8.
  auto g = [](float t) { return std::exp(-t * t / 8.0f) / (2.0f * 2.50662827f); };
  float total = g(0);
  for (int t = 1; t <= 8; ++t) total += 2 * g(float(t));
  auto kernel = [&](int t) { return std::abs(t) > 8 ? 0.0f : g(float(t)) / total; };
  const auto out = halfTexels(readBack(rhi(), blur.image, kSize, kSize, 8, 0, 0));
  float sum = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // A separable kernel is the product of its two axes: the centre expects 100 × 0.199475² ≈
      // 3.98. Far from it the expected value nears 0, and the absolute 0.01 is what bounds the
      // error.
      const float expected = kPeak * kernel(x - kCentre) * kernel(y - kCentre);
      const float got = out[(y * kSize + x) * 4];
      sum += got;
      EXPECT_NEAR(got, expected, 0.03f * expected + 0.01f) << x << ", " << y;
    }
  }
  // A normalised kernel moves brightness around without adding or losing it, so red still sums to
  // the peak.
  EXPECT_NEAR(sum, kPeak, 1.0f);
}

// The output takes the size of the chosen level, here 512 >> 3 = 64 by 256 >> 3 = 32, and keeps
// both layers but has a single level. Two directions for two layers make four slices.
TEST_F(Effects, GaussianSizesAndRefusals) {
  auto wide = image(ImageFormat::R16G16B16A16_SFLOAT, 512, 256, 2, 4);
  auto effect = engine_->createSeparableGaussian(wide, 3, 2.0f);
  ASSERT_TRUE(effect->image);
  const ImageLayout layout = dynamic_cast<vulkan::VulkanImage&>(*effect->image).layout();
  EXPECT_EQ(layout.width, 64);
  EXPECT_EQ(layout.height, 32);
  EXPECT_EQ(layout.layers, 2);
  EXPECT_EQ(layout.mipLevels, 1);
  EXPECT_EQ(dynamic_cast<gfx::SeparableGaussian&>(*effect).slices.size(), 4u);

  struct Refusal {
    std::uint64_t level;
    float sigma;
    const char* output;
  };
  // Levels count from 0, so 4 is the first one out of range. NaN needs its own case because it
  // fails every ordered comparison, and a test such as sigma <= 0 would let it through.
  const Refusal refusals[] = {
      {4, 2.0f, "ERROR: SeparableGaussian: level 4 is not below the image's 4 mip levels\n"},
      {0, 0.0f, "ERROR: SeparableGaussian: sigma 0 is not a positive finite number\n"},
      {0, -1.0f, "ERROR: SeparableGaussian: sigma -1 is not a positive finite number\n"},
      {0, NAN, "ERROR: SeparableGaussian: sigma nan is not a positive finite number\n"},
  };
  for (const Refusal& r : refusals) {
    testing::internal::CaptureStdout();
    auto refused = engine_->createSeparableGaussian(wide, r.level, r.sigma);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.output);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(dynamic_cast<gfx::SeparableGaussian&>(*refused).slices.empty());
    // A refusal yields an effect without slices, not null, so callers can apply it unchecked. The
    // reset leaves just what applying it records.
    spy_->reset();
    run(*refused);
    EXPECT_EQ(spy_->renderPassInstances(), 0u);
    EXPECT_TRUE(spy_->pushConstants().empty());
  }
}

// If the light is the same from all directions, the convolution must return it unchanged, which
// holds only when its weights sum to 1. A missing or doubled factor of π would show at once.
TEST_F(Effects, IrradianceOfAConstantEnvironmentIsThatColour) {
  auto cube = image(ImageFormat::R16G16B16A16_SFLOAT, 4, 4, 6, 1, true);
  std::vector<float> texels;
  for (int i = 0; i < 4 * 4 * 6; ++i) texels.insert(texels.end(), {0.5f, 0.25f, 0.75f, 1.0f});
  upload(rhi(), cube, halfBytes(texels), 4, 4, 0, 0, 6);
  Texture::Parameters linear;
  linear.magFilter = linear.minFilter = 1;
  auto texture = rhi().createTexture(cube->createView(Image::View::TypeCube, {0, 0}, {0, 0}), linear);
  auto effect = engine_->createDiffuseConvolution(texture, ImageFormat::R16G16B16A16_SFLOAT, 2);
  ASSERT_TRUE(effect->image);
  // One descriptor set serves six passes, one for each face, and there are as many pushes as
  // passes.
  EXPECT_EQ(spy_->namesOf(VK_OBJECT_TYPE_DESCRIPTOR_SET),
            std::vector<std::string>{"DiffuseConvolution_ds_0"});
  spy_->reset();
  run(*effect);
  EXPECT_EQ(spy_->renderPassInstances(), 6u);
  EXPECT_EQ(spy_->pushConstants().size(), 6u);
  for (std::uint32_t face = 0; face < 6; ++face) {
    const auto out = halfTexels(readBack(rhi(), effect->image, 2, 2, 8, 0, face));
    for (int t = 0; t < 4; ++t) {
      // The colour tolerances are 2% of the expected channel; alpha has to be exactly 1.
      EXPECT_NEAR(out[t * 4 + 0], 0.5f, 0.01f) << face;
      EXPECT_NEAR(out[t * 4 + 1], 0.25f, 0.005f) << face;
      EXPECT_NEAR(out[t * 4 + 2], 0.75f, 0.015f) << face;
      EXPECT_EQ(out[t * 4 + 3], 1.0f);
    }
  }
}

// The centre of a single-texel face lies on its axis, so symmetry alone tells how the six results
// must compare.
TEST_F(Effects, OneTexelIrradianceLooksAlongTheFaceCentres) {
  // +X red, +Y green, +Z blue; the negative faces are black.
  auto cube = image(ImageFormat::R16G16B16A16_SFLOAT, 4, 4, 6, 1, true);
  const float colours[6][4] = {{1, 0, 0, 1}, {0, 0, 0, 1}, {0, 1, 0, 1},
                               {0, 0, 0, 1}, {0, 0, 1, 1}, {0, 0, 0, 1}};
  std::vector<float> texels;
  for (int f = 0; f < 6; ++f) {
    // Appends the face's four floats once for each of its 16 texels; faces follow each other as
    // consecutive layers.
    for (int i = 0; i < 16; ++i) texels.insert(texels.end(), colours[f], colours[f] + 4);
  }
  upload(rhi(), cube, halfBytes(texels), 4, 4, 0, 0, 6);
  Texture::Parameters linear;
  linear.magFilter = linear.minFilter = 1;
  auto texture = rhi().createTexture(cube->createView(Image::View::TypeCube, {0, 0}, {0, 0}), linear);
  auto effect = engine_->createDiffuseConvolution(texture, ImageFormat::R16G16B16A16_SFLOAT, 1);
  run(*effect);
  std::vector<std::vector<float>> faces;
  for (std::uint32_t face = 0; face < 6; ++face) {
    faces.push_back(halfTexels(readBack(rhi(), effect->image, 1, 1, 8, 0, face)));
  }
  // Face 2k looks at the lit face of channel k, face 2k + 1 away from it:
  // the facing texel sees the most of that colour, the opposite one none,
  // and the four side faces see equal amounts.
  for (int k = 0; k < 3; ++k) {
    const float facing = faces[2 * k][k];
    // For an ideal cosine-weighted hemisphere the lit face contributes about 0.55 when faced and
    // 0.11 from the side, so the bounds 0.3 and 0.01 leave ample room for filtering and sampling
    // error.
    EXPECT_GT(facing, 0.3f) << k;
    EXPECT_NEAR(faces[2 * k + 1][k], 0.0f, 1e-3f) << k;
    std::vector<float> sides;
    for (int f = 0; f < 6; ++f) {
      // Integer division gives both faces of an axis the same number: for k = 1 it drops faces 2
      // and 3 and keeps the other four.
      if (f / 2 != k) sides.push_back(faces[f][k]);
    }
    for (float side : sides) {
      EXPECT_NEAR(side, sides[0], 0.01f) << k;
      EXPECT_LT(side, facing) << k;
      EXPECT_GT(side, 0.01f) << k;
    }
  }
}

TEST_F(Effects, EffectsWithoutTheirObjectsRecordNothing) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<gfx::Effect>()> make;
    const char* output;
  };
  // The lambdas delay creation until the loop captures output. The size 0 case also passes a null
  // texture yet expects the message about the output image, which fixes the order of the two
  // checks.
  const Case cases[] = {
      {"mips of no image",
       [&] { return engine_->createGenerateMipmaps(nullptr, Texture::ReductionMode::weightedAverage); },
       "ERROR: GenerateMipmaps: no image\n"},
      {"irradiance of no texture",
       [&] { return engine_->createDiffuseConvolution(nullptr, ImageFormat::R16G16B16A16_SFLOAT, 2); },
       "ERROR: DiffuseConvolution: no input, program or full-screen triangle\n"},
      {"irradiance of size 0",
       [&] { return engine_->createDiffuseConvolution(nullptr, ImageFormat::R16G16B16A16_SFLOAT, 0); },
       "ERROR: DiffuseConvolution: no output image\n"},
      {"blur of no image", [&] { return engine_->createSeparableGaussian(nullptr, 0, 2.0f); },
       "ERROR: SeparableGaussian: no input image\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    // The message belongs to creation and must match exactly; applying the effect afterwards
    // records no pass and no push.
    auto effect = c.make();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.name;
    ASSERT_TRUE(effect) << c.name;
    spy_->reset();
    run(*effect);
    EXPECT_EQ(spy_->renderPassInstances(), 0u) << c.name;
    EXPECT_TRUE(spy_->pushConstants().empty()) << c.name;
  }
}

}  // namespace
