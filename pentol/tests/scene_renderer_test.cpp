// The scene renderer: pipeline keys, view rectangles and the main pass as
// plain values, then meshes, pipelines, descriptor sets and the forward
// renderer on a real device with the validation layer on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>

#include "image_io.h"
#include "ktx_files.h"
#include "pentol/src/rendering/forward_renderer.h"
#include "pentol/src/rendering/ktx_loader.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "pentol/src/rendering/mesh.h"
#include "pentol/src/rendering/pipeline_helpers.h"
#include "pentol/src/rhi/vulkan/vulkan_render_pass.h"
#include "vk_spy.h"
#include "vk_test_device.h"
#include "vk_test_shaders.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
using vexa::pentol::geometry::TriangleMesh;
namespace gfx = vexa::pentol::gfx;
using gfx::ForwardRenderer;
constexpr std::uint64_t kEnd = Buffer::Region::kEnd;

// --- plain values --------------------------------------------------------------

TEST(PipelineKey, EqualityAndHashFollowProgramLayoutAndMaterial) {
  // The addresses are made up and the deleters do nothing, so no Program exists behind these
  // pointers. It works because comparing and hashing a key must use the pointer alone; code that
  // read the program would crash here.
  auto program = std::shared_ptr<Program>(reinterpret_cast<Program*>(0x1000), [](Program*) {});
  auto other = std::shared_ptr<Program>(reinterpret_cast<Program*>(0x2000), [](Program*) {});
  gfx::GraphicsPipelineKey base;
  base.program = program;
  base.vertexInput.bindingCount = 1;
  // The stride of 28 is a 12-byte position followed by a 16-byte colour, which is why the second
  // attribute starts at offset 12.
  base.vertexInput.bindings[0] = {0, 28, 0};
  base.vertexInput.attributeCount = 2;
  base.vertexInput.attributes[0] = {0, 0, ImageFormat::R32G32B32_SFLOAT, 0};
  base.vertexInput.attributes[1] = {1, 0, ImageFormat::R32G32B32A32_SFLOAT, 12};
  base.material = gfx::Material::opaque;

  struct Case {
    const char* change;
    void (*apply)(gfx::GraphicsPipelineKey&);
    bool equal;
  };
  // Rows marked true change something that must not cause another pipeline to be compiled. The
  // binding row writes slot 1 while bindingCount is 1, so the comparison has to stop at the count.
  // Rows marked false change state that is part of the key.
  const Case cases[] = {
      {"nothing", [](gfx::GraphicsPipelineKey&) {}, true},
      {"patch control points", [](gfx::GraphicsPipelineKey& k) { k.vertexInput.patchControlPoints = 9; }, true},
      {"byte after stencilTest", [](gfx::GraphicsPipelineKey& k) { k.material.unused = 5; }, true},
      {"unused binding slot", [](gfx::GraphicsPipelineKey& k) { k.vertexInput.bindings[1].stride = 4; }, true},
      {"stride", [](gfx::GraphicsPipelineKey& k) { k.vertexInput.bindings[0].stride = 32; }, false},
      {"attribute offset", [](gfx::GraphicsPipelineKey& k) { k.vertexInput.attributes[1].offset = 16; }, false},
      {"topology", [](gfx::GraphicsPipelineKey& k) { k.vertexInput.topology = PrimitiveTopology::TriangleStrip; }, false},
      {"primitive restart", [](gfx::GraphicsPipelineKey& k) { k.vertexInput.primitiveRestart = true; }, false},
      {"blend mode", [](gfx::GraphicsPipelineKey& k) { k.material.blendMode = 1; }, false},
      {"third material byte", [](gfx::GraphicsPipelineKey& k) { k.material.variant = 0; }, false},
      {"depth write", [](gfx::GraphicsPipelineKey& k) { k.material.depthWrite = false; }, false},
      {"stencil depth-fail op", [](gfx::GraphicsPipelineKey& k) { k.material.stencilDepthFailOp = 2; }, false},
      {"first word", [](gfx::GraphicsPipelineKey& k) { k.kind = 1; }, false},
  };
  const gfx::GraphicsPipelineKey::Comparator equal;
  const gfx::GraphicsPipelineKey::Hash hash;
  for (const Case& c : cases) {
    gfx::GraphicsPipelineKey changed = base;
    c.apply(changed);
    EXPECT_EQ(equal(base, changed), c.equal) << c.change;
    if (c.equal) {
      // Keys that compare equal must hash equal, or a hash map would miss entries it holds. The
      // reverse is no requirement, since unequal keys may collide, so the hash is not compared in
      // the rows marked false.
      EXPECT_EQ(hash(base), hash(changed)) << c.change;
    }
  }
  gfx::GraphicsPipelineKey otherProgram = base;
  otherProgram.program = other;
  EXPECT_FALSE(equal(base, otherProgram));
  EXPECT_NE(hash(base), hash(otherProgram));

  // The hash mixes the material from its last field to its first, then the
  // layout's counts and the program; the first word last.
  gfx::GraphicsPipelineKey zero;
  // A key of zeros keeps the expected value short: the steps below can leave out the fields they
  // would mix in, and the hash of the null program pointer, rotated left by 21 bits, is the one
  // value written out.
  zero.material = gfx::Material::Properties{0, 0, 0, 0, false, false, false, 0, 0, 0, 0, 0, 0, 0, 0};
  zero.vertexInput.bindingCount = 0;
  zero.vertexInput.attributeCount = 0;
  // Valid for rotations from 1 to 63. A rotation of 0 would shift a 64-bit value by 64, which C++
  // leaves undefined.
  auto rotl = [](std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); };
  std::uint64_t h = 0;
  for (int i = 0; i < 17; ++i) {
    h = ((h ^ (h >> 32)) * 0xF04EEA4971D605C7ull);
    h = (h ^ (h >> 32)) * 0x5555555555555555ull;
  }
  h = ((h ^ (h >> 32)) * 0xF04EEA4971D605C7ull) ^ rotl(std::hash<const void*>{}(nullptr), 21);
  h = (h ^ (h >> 32)) * 0x5555555555555555ull;
  h = ((h ^ (h >> 32)) * 0xF04EEA4971D605C7ull);
  EXPECT_EQ(hash(zero), h);
}

TEST(ForwardRendererValues, ProgramKeysAndViewRectangles) {
  // The key puts an underscore before each name, the first included, and joins them in order. The
  // same key shows up in the message for a program that cannot be loaded.
  EXPECT_EQ(ForwardRenderer::getProgramKey({"basic"}), "_basic");
  EXPECT_EQ(ForwardRenderer::getProgramKey({"a", "b"}), "_a_b");

  struct Case {
    Rect in;
    std::uint32_t granularity;
    std::uint32_t width;
    Rect out;
  };
  // In the first row x goes from 70 down to 64, and the width of 134 is 128, the multiple of 32
  // above 100, plus the 6 texels x moved. In the clamped row x goes from 950 to 928, and the width
  // stops at 72 because 928 + 72 is 1000. y and height pass through unchanged.
  const Case cases[] = {
      {{70, 10, 100, 50}, 32, 1024, {64, 10, 134, 50}},
      {{64, 0, 64, 10}, 32, 1024, {64, 0, 64, 10}},
      {{70, 10, 100, 50}, 1, 1024, {70, 10, 100, 50}},
      {{70, 10, 100, 50}, 0, 1024, {70, 10, 100, 50}},  // no granularity: as 1
      // Rounding up would pass the right edge at 1000: clamped to it.
      {{950, 0, 40, 8}, 32, 1000, {928, 0, 72, 8}},
      {{990, 0, 30, 8}, 1, 1000, {990, 0, 10, 8}},
  };
  for (const Case& c : cases) {
    const std::vector<Rect> out = ForwardRenderer::alignViewRects({c.in}, c.granularity, c.width);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, c.out.x) << c.in.x << "," << c.in.width << " g" << c.granularity;
    EXPECT_EQ(out[0].y, c.out.y);
    EXPECT_EQ(out[0].width, c.out.width) << c.in.x << "," << c.in.width << " g" << c.granularity;
    EXPECT_EQ(out[0].height, c.out.height);
  }
}

// A builder that writes down what it is asked.
class RecordingBuilder : public RenderPassBuilder {
 public:
  // One recorded request. Depth attachments keep just their depth operations here; the stencil
  // pair is dropped.
  struct Attachment {
    std::string kind;
    LoadOp load;
    StoreOp store;
    std::int32_t samples;
  };
  std::uint32_t addColorAttachment(const ImageLayout& l, LoadOp load, StoreOp store) override {
    return add({"colour", load, store, l.samples});
  }
  std::uint32_t addDepthStencilAttachment(const ImageLayout& l, LoadOp load, StoreOp store, LoadOp,
                                          StoreOp) override {
    return add({"depth", load, store, l.samples});
  }
  // The interface passes no load or store operation for a resolve target, so fixed values are
  // recorded to fill the struct. No test reads them as something the caller chose.
  std::uint32_t addResolveAttachment(const ImageLayout& l) override {
    return add({"resolve", LoadOp::DontCare, StoreOp::Store, l.samples});
  }
  std::uint32_t addFragmentDensityAttachment(const ImageLayout& l) override {
    return add({"density", LoadOp::Load, StoreOp::DontCare, l.samples});
  }
  void setMultiview(bool enable, std::uint32_t views) override { multiview = {enable, views}; }
  // Returns the index of the new subpass and counts it. The final value is therefore the number of
  // subpasses asked for.
  std::uint32_t nextSubpass() override { return subpasses++; }
  void dependsOn(std::uint32_t) override {}
  void addColorInput(std::uint32_t) override {}
  void addColorOutput(std::uint32_t a) override { outputs.push_back("colour " + std::to_string(a)); }
  void addResolveOutput(std::uint32_t a) override { outputs.push_back("resolve " + std::to_string(a)); }
  void addDepthStencilOutput(std::uint32_t a) override { outputs.push_back("depth " + std::to_string(a)); }
  void preserve(std::uint32_t) override {}
  // Makes no render pass. The recorded calls are the result, and the test ignores what is built.
  std::shared_ptr<RenderPass> build() override { return nullptr; }

  std::vector<Attachment> attachments;
  std::pair<bool, std::uint32_t> multiview{false, 0};
  std::uint32_t subpasses = 0;
  std::vector<std::string> outputs;

 private:
  // Returns the position in the list as the attachment's index, as the real builder's callers
  // expect. These indices come back through the output calls and give strings such as "depth 2".
  std::uint32_t add(Attachment a) {
    attachments.push_back(a);
    return static_cast<std::uint32_t>(attachments.size() - 1);
  }
};

TEST(ForwardRendererValues, MainPassAttachmentsFollowTheConfiguration) {
  struct Case {
    const char* name;
    bool multiview;
    std::uint32_t samples;
    bool loadDepth;
    bool providerDepth;
    std::pair<bool, std::uint32_t> multiviewSetting;
    std::vector<std::string> kinds;
    LoadOp depthLoad;
    StoreOp depthStore;
    StoreOp colourStore;
    std::vector<std::string> outputs;
  };
  // Depth is stored only if the provider owns the depth image, since nobody reads the shared one
  // after the pass. With four samples the colour itself is not stored, because the resolve
  // attachment carries the result; that extra attachment moves depth from index 1 to index 2.
  const Case cases[] = {
      {"default, provider depth", false, 1, false, true, {false, 1}, {"colour", "depth"},
       LoadOp::Clear, StoreOp::Store, StoreOp::Store, {"colour 0", "depth 1"}},
      {"shared depth", false, 1, false, false, {false, 1}, {"colour", "depth"},
       LoadOp::Clear, StoreOp::DontCare, StoreOp::Store, {"colour 0", "depth 1"}},
      {"multiview, loaded depth", true, 1, true, true, {true, 2}, {"colour", "depth"},
       LoadOp::Load, StoreOp::Store, StoreOp::Store, {"colour 0", "depth 1"}},
      {"four samples", false, 4, false, false, {false, 1}, {"colour", "resolve", "depth"},
       LoadOp::Clear, StoreOp::DontCare, StoreOp::DontCare, {"colour 0", "resolve 1", "depth 2"}},
  };
  for (const Case& c : cases) {
    ForwardRenderer::InitConfig config;
    config.multiview = c.multiview;
    config.samples = c.samples;
    config.loadDepth = c.loadDepth;
    RecordingBuilder builder;
    const ImageLayout colour{ImageFormat::R8G8B8A8_UNORM, 8, 8, 0, 2, 1,
                             static_cast<std::int32_t>(c.samples)};
    // The single-sample layout is for the resolve target. It is passed in every case, but an
    // attachment of it is added only when the renderer draws with more than one sample.
    const ImageLayout single{ImageFormat::R8G8B8A8_UNORM, 8, 8, 0, 2, 1, 1};
    const ImageLayout depth{ImageFormat::D32_SFLOAT, 8, 8, 0, 2, 1,
                            static_cast<std::int32_t>(c.samples)};
    ForwardRenderer::buildMainPass(builder, config, colour, single, nullptr, depth, c.providerDepth);
    EXPECT_EQ(builder.multiview, c.multiviewSetting) << c.name;
    std::vector<std::string> kinds;
    for (const auto& a : builder.attachments) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
    // front() and back() stand for colour and depth. The comparison of the kinds just before shows
    // that these two are the first and last attachments in each row.
    EXPECT_EQ(builder.attachments.front().load, LoadOp::Clear) << c.name;
    EXPECT_EQ(builder.attachments.front().store, c.colourStore) << c.name;
    EXPECT_EQ(builder.attachments.back().load, c.depthLoad) << c.name;
    EXPECT_EQ(builder.attachments.back().store, c.depthStore) << c.name;
    EXPECT_EQ(builder.subpasses, 1u) << c.name;
    EXPECT_EQ(builder.outputs, c.outputs) << c.name;
  }
}

// --- on a device -----------------------------------------------------------------

// Colour (and depth) image sets of one size, one set per eye.
class OffscreenProvider : public gfx::IRenderSurfaceProvider {
 public:
  // Makes one image per set, with the views as array layers. Colour images have one sample
  // whatever depthSamples says, because they are what the renderer resolves into. If depth is
  // false the list of depth images stays empty, and the renderer has to supply its own.
  OffscreenProvider(Rhi& rhi, std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                    std::uint32_t sets, bool depth, std::int32_t depthSamples = 1)
      : width_(width), height_(height) {
    Image::Usage usage;
    usage.attachment = true;
    usage.transfer = true;
    for (std::uint32_t s = 0; s < sets; ++s) {
      const auto w = static_cast<std::int32_t>(width);
      const auto h = static_cast<std::int32_t>(height);
      const auto l = static_cast<std::int32_t>(layers);
      images_.push_back({rhi.createImage({ImageFormat::R8G8B8A8_UNORM, w, h, 0, l, 1, 1}, usage, nullptr)});
      if (depth) {
        depth_.push_back(
            {rhi.createImage({ImageFormat::D32_SFLOAT_S8_UINT, w, h, 0, l, 1, depthSamples}, usage, nullptr)});
      }
    }
  }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::uint32_t msaaSamples() const override { return 1; }
  std::uint32_t sliceCount() const override { return 1; }
  bool requiresPresentLayout() const override { return false; }
  const ImageSets& images() const override { return images_; }
  const ImageSets& imagesDepth() const override { return depth_; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  ImageSets images_;
  ImageSets depth_;
};

// Tests on this fixture draw with validation switched on, and TearDown turns a leftover validation
// error into a failure. A test can therefore pass its own checks and still fail there.
class SceneRenderer : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = true, .validation = true, .rendering = true});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gpu_->rhi);
    spy_ = std::make_unique<VulkanSpy>(rhi());
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed, so the device may not exist. If it does, the
    // work still pending has to finish before the spy is removed and the errors are collected.
    if (gpu_->rhi) {
      rhi().flush()->wait();
    }
    spy_.reset();
    const std::vector<std::string> errors = gpu_->device->validationErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  vexa::pentol::rhi::vulkan::VulkanRhi& rhi() { return *gpu_->rhi; }

  // Copies the whole buffer as bytes, after the caller has waited for the device. A failed mapping
  // counts as a test failure and gives an empty vector.
  std::vector<std::uint8_t> bytesOf(Buffer& buffer) {
    auto mapping = buffer.map({0, kEnd});
    EXPECT_TRUE(mapping);
    if (!mapping) return {};
    mapping->invalidate({0, kEnd});
    const auto* first = static_cast<const std::uint8_t*>(mapping->address);
    return std::vector<std::uint8_t>(first, first + buffer.size());
  }

  std::unique_ptr<Gpu> gpu_;
  // Declared after gpu_ on purpose: members are destroyed in reverse order, so the spy goes before
  // the device it was made from.
  std::unique_ptr<VulkanSpy> spy_;
};

TEST_F(SceneRenderer, CreateMeshChoosesTheIndexWidthFromTheVertexCount) {
  struct Case {
    TriangleMesh::Primitive primitive;
    std::uint64_t vertices;
    bool uint8;
    IndexType type;
    PrimitiveTopology topology;
  };
  using P = TriangleMesh::Primitive;
  // The largest index is the vertex count minus one: 256 vertices reach 255 and still fit 8 bits.
  // With primitive restart the largest value of the type is the restart marker, so 255 is taken
  // and 256 vertices need 16 bits. The same step repeats at 65536. Without the 8-bit feature the
  // narrowest type is 16 bits, even for three vertices.
  const Case cases[] = {
      {P::TriangleList, 256, true, IndexType::Uint8, PrimitiveTopology::TriangleList},
      {P::TriangleStripRestart, 256, true, IndexType::Uint16, PrimitiveTopology::TriangleStrip},
      {P::TriangleStripRestart, 255, true, IndexType::Uint8, PrimitiveTopology::TriangleStrip},
      {P::TriangleList, 65536, true, IndexType::Uint16, PrimitiveTopology::TriangleList},
      {P::TriangleStripRestart, 65536, true, IndexType::Uint32, PrimitiveTopology::TriangleStrip},
      {P::TriangleList, 65537, false, IndexType::Uint32, PrimitiveTopology::TriangleList},
      {P::TriangleList, 3, false, IndexType::Uint16, PrimitiveTopology::TriangleList},
      {P::TriangleStrip, 3, true, IndexType::Uint8, PrimitiveTopology::TriangleStrip},
  };
  for (const Case& c : cases) {
    // Overrides the flag that device creation set, so one device can run both kinds of row. Index
    // buffers are made here but not drawn, so the flag affects nothing but the choice of type.
    rhi().indexTypeUint8 = c.uint8;
    const std::vector<XrVector3f> positions(c.vertices, XrVector3f{1, 2, 3});
    const std::vector<std::int64_t> indices = {0, 1, 2};
    auto result = gfx::createMesh(rhi(), c.primitive, 1, indices.size(), indices.data(),
                                  c.vertices, positions.data(), nullptr, nullptr, nullptr,
                                  {0, 0, 0}, {1, 2, 3}, "width");
    ASSERT_TRUE(result.value) << c.vertices;
    ASSERT_TRUE(result.syncPoint);
    // createMesh returns before its upload has run on the device. The sync point has to be waited
    // on before the buffers are read or the mesh is dropped.
    result.syncPoint->wait();
    const gfx::Mesh& mesh = *result.value;
    EXPECT_EQ(mesh.indexType, c.type) << c.vertices << " vertices, primitive " << int(c.primitive);
    EXPECT_EQ(mesh.vertexInput.topology, c.topology);
    EXPECT_EQ(mesh.vertexInput.primitiveRestart, c.primitive == P::TriangleStripRestart);
    // The shift works because the enum's value is the base-two logarithm of the index size. Three
    // 16-bit indices take 3 << 1, that is 6 bytes.
    EXPECT_EQ(mesh.indexBuffer->size(), 3u << static_cast<std::uint32_t>(c.type));
    EXPECT_EQ(mesh.vertexBuffer->size(), c.vertices * 12);
  }
  rhi().indexTypeUint8 = false;
}

TEST_F(SceneRenderer, CreateMeshUploadsInterleavedVerticesAndNamesItsBuffers) {
  const std::vector<XrVector3f> positions = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  const std::vector<XrVector3f> normals = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  const std::vector<XrVector4f> colours = {{.1f, .2f, .3f, .4f}, {.5f, .6f, .7f, .8f}, {1, 1, 1, 1}};
  const std::vector<XrVector2f> uvs = {{0, 1}, {2, 3}, {4, 5}};
  const std::vector<std::int64_t> indices = {2, 1, 0};

  struct Case {
    bool normals, colours, uvs;
    std::uint32_t stride;
    std::vector<std::pair<ImageFormat, std::uint32_t>> attributes;  // format, offset
  };
  using F = ImageFormat;
  // Attributes come in the order position, normal, colour, texture coordinate, packed without
  // gaps. The full vertex is 12 + 12 + 16 + 8 = 48 bytes. A missing attribute moves the later ones
  // forward: without normals, colour starts at 12. Locations are numbered in the same way, without
  // holes.
  const Case cases[] = {
      {true, true, true, 48, {{F::R32G32B32_SFLOAT, 0}, {F::R32G32B32_SFLOAT, 12}, {F::R32G32B32A32_SFLOAT, 24}, {F::R32G32_SFLOAT, 40}}},
      {false, true, false, 28, {{F::R32G32B32_SFLOAT, 0}, {F::R32G32B32A32_SFLOAT, 12}}},
      {false, false, true, 20, {{F::R32G32B32_SFLOAT, 0}, {F::R32G32_SFLOAT, 12}}},
  };
  for (const Case& c : cases) {
    auto result = gfx::createMesh(rhi(), TriangleMesh::Primitive::TriangleList, 1, 3,
                                  indices.data(), 3, positions.data(),
                                  c.normals ? normals.data() : nullptr,
                                  c.colours ? colours.data() : nullptr, c.uvs ? uvs.data() : nullptr,
                                  {1, 2, 3}, {7, 8, 9}, "");
    ASSERT_TRUE(result.value);
    result.syncPoint->wait();
    const gfx::Mesh& mesh = *result.value;
    EXPECT_EQ(mesh.vertexInput.bindingCount, 1u);
    EXPECT_EQ(mesh.vertexInput.bindings[0].stride, c.stride);
    EXPECT_EQ(mesh.vertexInput.patchControlPoints, 4u);
    ASSERT_EQ(mesh.vertexInput.attributeCount, c.attributes.size());
    for (std::uint32_t a = 0; a < c.attributes.size(); ++a) {
      EXPECT_EQ(mesh.vertexInput.attributes[a].location, a);
      EXPECT_EQ(mesh.vertexInput.attributes[a].binding, 0u);
      EXPECT_EQ(mesh.vertexInput.attributes[a].format, c.attributes[a].first);
      EXPECT_EQ(mesh.vertexInput.attributes[a].offset, c.attributes[a].second);
    }
    EXPECT_EQ(mesh.indexCount, 3u);
    EXPECT_EQ(mesh.triangleCount, 1u);
    // The extent is the upper corner minus the lower corner passed to createMesh: 7 - 1 in x and 9
    // - 3 in z.
    EXPECT_EQ(mesh.extent.x, 6.0f);
    EXPECT_EQ(mesh.extent.z, 6.0f);

    // The device buffers hold vertex after vertex at the stride.
    std::vector<std::uint8_t> expected;
    auto append = [&expected](const void* p, std::size_t n) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      expected.insert(expected.end(), b, b + n);
    };
    // Builds the expected bytes vertex by vertex, in the order of the attributes. Comparing the
    // whole vector also checks that the buffer has no padding at its end.
    for (std::size_t v = 0; v < 3; ++v) {
      append(&positions[v], 12);
      if (c.normals) append(&normals[v], 12);
      if (c.colours) append(&colours[v], 16);
      if (c.uvs) append(&uvs[v], 8);
    }
    EXPECT_EQ(bytesOf(*mesh.vertexBuffer), expected);
    const std::vector<std::uint8_t> indexBytes = bytesOf(*mesh.indexBuffer);
    // Three vertices get 16-bit indices, because the 8-bit feature is not switched on here. The
    // bytes are 2, 1, 0 as little-endian pairs.
    EXPECT_EQ(indexBytes, (std::vector<std::uint8_t>{2, 0, 1, 0, 0, 0}));
  }
  const std::vector<std::string> names = spy_->namesOf(VK_OBJECT_TYPE_BUFFER);
  EXPECT_NE(std::find(names.begin(), names.end(), "Gfx_NO_NAME_vertexBuffer"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Gfx_NO_NAME_indexBuffer"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Gfx_stagingVertexBuffer"), names.end());
}

TEST_F(SceneRenderer, StagingBuffersTruncateIndicesAndRefuseEmptyInput) {
  const std::int64_t indices[] = {300, 70000, -1};
  auto narrow = gfx::createStagingIndexBuffer(rhi(), 3, 1, indices);
  ASSERT_TRUE(narrow);
  // Indices are cut to their low bytes without a message. 300 is 0x12C and leaves 0x2C, which is
  // 44; 70000 is 0x11170 and leaves 0x70, or 0x1170 at two bytes; -1 leaves all bits set. Choosing
  // a width that is large enough is up to createMesh.
  EXPECT_EQ(bytesOf(*narrow), (std::vector<std::uint8_t>{44, 0x70, 0xFF}));
  auto wide = gfx::createStagingIndexBuffer(rhi(), 3, 2, indices);
  ASSERT_TRUE(wide);
  EXPECT_EQ(bytesOf(*wide), (std::vector<std::uint8_t>{0x2C, 0x01, 0x70, 0x11, 0xFF, 0xFF}));

  const XrVector3f position{0, 0, 0};
  VertexInputState layout;
  testing::internal::CaptureStdout();
  // Count and size are both zero here, and the message expected is the one about the count, so the
  // count is checked first. The next call has a count and reaches the check of the size.
  EXPECT_FALSE(gfx::createStagingIndexBuffer(rhi(), 0, 0, indices));
  EXPECT_FALSE(gfx::createStagingIndexBuffer(rhi(), 3, 0, indices));
  EXPECT_FALSE(gfx::createStagingVertexBuffer(rhi(), 0, &position, nullptr, nullptr, nullptr, layout));
  const std::int64_t three[] = {0, 1, 2};
  // Without positions or any other attribute a vertex has no bytes. createMesh must then give up
  // with neither a mesh nor a sync point, so callers have to test the result before waiting.
  auto none = gfx::createMesh(rhi(), TriangleMesh::Primitive::TriangleList, 1, 3, three, 3,
                              nullptr, nullptr, nullptr, nullptr, {}, {}, "none");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Failed to create staging index buffer: index count is zero\n"
            "ERROR: Failed to create staging index buffer: index size is zero\n"
            "ERROR: Failed to create staging vertex buffer: vertex count is zero\n"
            "ERROR: Failed to create staging vertex buffer: vertex size is zero\n");
  EXPECT_FALSE(none.value);
  EXPECT_FALSE(none.syncPoint);
}

// A render pass with `colours` colour attachments and a depth attachment.
std::shared_ptr<RenderPass> passWith(Rhi& rhi, std::uint32_t colours) {
  // Attachments are declared first, and the outputs are added after nextSubpass because they
  // belong to the subpass opened last. With zero colours the pass has depth alone, which the
  // pipeline test below uses.
  auto builder = rhi.createRenderPassBuilder();
  const ImageLayout colour{ImageFormat::R8G8B8A8_UNORM, 8, 8, 0, 1, 1, 1};
  const ImageLayout depth{ImageFormat::D32_SFLOAT_S8_UINT, 8, 8, 0, 1, 1, 1};
  std::vector<std::uint32_t> outputs;
  for (std::uint32_t i = 0; i < colours; ++i) {
    outputs.push_back(builder->addColorAttachment(colour, LoadOp::Clear, StoreOp::Store));
  }
  const std::uint32_t d = builder->addDepthStencilAttachment(depth, LoadOp::Clear, StoreOp::Store,
                                                             LoadOp::Clear, StoreOp::Store);
  builder->nextSubpass();
  for (std::uint32_t o : outputs) builder->addColorOutput(o);
  builder->addDepthStencilOutput(d);
  return builder->build();
}

TEST_F(SceneRenderer, CompileGfxPipelineTurnsMaterialsIntoBlendAndDepthState) {
  auto program = loadProgram(rhi(), Program::Type::Graphics, {"mesh.vert.spv", "basic.frag.spv"});
  ASSERT_TRUE(program);
  VertexInputState input;
  input.bindingCount = 1;
  // A vertex here is a two-component position of 8 bytes and a 16-byte colour, 24 in all, to match
  // the inputs of mesh.vert.spv.
  input.bindings[0] = {0, 24, 0};
  input.attributeCount = 2;
  input.attributes[0] = {0, 0, ImageFormat::R32G32_SFLOAT, 0};
  input.attributes[1] = {1, 0, ImageFormat::R32G32B32A32_SFLOAT, 8};

  struct Case {
    std::int32_t blendMode;
    std::uint32_t colours;
    bool depth;
    bool enable;
    std::array<VkBlendFactor, 4> factors;  // src colour, dst colour, src alpha, dst alpha
    const char* output;
  };
  constexpr VkBlendFactor Z = VK_BLEND_FACTOR_ZERO, O = VK_BLEND_FACTOR_ONE,
                          D = VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
  // Mode 0 writes the source over the target with blending off. Modes 1 to 3 enable it with
  // different factors for colour and alpha. Mode 7 is unknown: it prints a message, and the
  // pipeline is still made as for mode 0. The last two rows have no colour attachment and no
  // depth.
  const Case cases[] = {
      {0, 1, true, false, {O, Z, O, Z}, ""},
      {0, 2, true, false, {O, Z, O, Z}, ""},
      {1, 2, true, true, {O, O, O, O}, ""},
      {2, 1, true, true, {D, O, O, Z}, ""},
      {3, 2, true, true, {D, O, D, O}, ""},
      {7, 1, true, false, {O, Z, O, Z}, "ERROR: Unsupported blend mode\n"},
      {0, 0, true, false, {}, ""},
      {0, 1, false, false, {O, Z, O, Z}, ""},
  };
  for (const Case& c : cases) {
    // Starts from the opaque preset and sets a few depth and stencil fields to values that are
    // checked one by one below. They are the same in every row, so blend mode, attachment count
    // and depth are what varies.
    gfx::Material::Properties material = gfx::Material::opaque;
    material.blendMode = c.blendMode;
    material.colorWriteMask = 0x7;
    material.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    material.stencilTest = true;
    material.stencilPassOp = VK_STENCIL_OP_REPLACE;
    material.stencilReference = 3;
    spy_->reset();
    testing::internal::CaptureStdout();
    auto pipeline = gfx::compileGfxPipeline(rhi(), program, passWith(rhi(), c.colours), 0, {},
                                            material, input, RasterState{0, 2}, c.depth, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    ASSERT_TRUE(pipeline) << c.blendMode << " on " << c.colours;
    const std::vector<VulkanSpy::Pipeline> made = spy_->pipelines();
    ASSERT_EQ(made.size(), 1u);
    // Vulkan wants one blend state for each colour attachment of the subpass. The single blend
    // mode of the material must therefore be repeated for each attachment, and with zero colours
    // the list is empty.
    ASSERT_EQ(made[0].blends.size(), c.colours);
    for (const VkPipelineColorBlendAttachmentState& blend : made[0].blends) {
      EXPECT_EQ(blend.blendEnable, c.enable ? VK_TRUE : VK_FALSE) << c.blendMode;
      EXPECT_EQ(blend.srcColorBlendFactor, c.factors[0]) << c.blendMode;
      EXPECT_EQ(blend.dstColorBlendFactor, c.factors[1]) << c.blendMode;
      EXPECT_EQ(blend.srcAlphaBlendFactor, c.factors[2]) << c.blendMode;
      EXPECT_EQ(blend.dstAlphaBlendFactor, c.factors[3]) << c.blendMode;
      EXPECT_EQ(blend.colorBlendOp, VK_BLEND_OP_ADD);
      EXPECT_EQ(blend.colorWriteMask, 0x7u);
    }
    ASSERT_TRUE(made[0].hasDepthStencil);
    const VkPipelineDepthStencilStateCreateInfo& ds = made[0].depthStencil;
    EXPECT_EQ(ds.depthTestEnable, c.depth ? VK_TRUE : VK_FALSE);
    // Turning depth off for the pipeline overrides the material: writing is off as well, although
    // the material is the same as in the other rows. The stencil test stays on.
    EXPECT_EQ(ds.depthWriteEnable, c.depth ? VK_TRUE : VK_FALSE);
    EXPECT_EQ(ds.depthCompareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
    EXPECT_EQ(ds.depthBoundsTestEnable, VK_FALSE);
    EXPECT_EQ(ds.stencilTestEnable, VK_TRUE);
    // The material has one set of stencil operations, and front and back faces both receive it.
    EXPECT_EQ(ds.front.passOp, VK_STENCIL_OP_REPLACE);
    EXPECT_EQ(ds.back.passOp, VK_STENCIL_OP_REPLACE);
    EXPECT_EQ(ds.front.reference, 3u);
    EXPECT_EQ(ds.front.compareOp, VK_COMPARE_OP_ALWAYS);
    // The 2 in RasterState{0, 2} is the value of VK_CULL_MODE_BACK_BIT. With it, meshes wound the
    // wrong way vanish, which matters for the index order in boxMesh.
    EXPECT_EQ(made[0].cullMode, VK_CULL_MODE_BACK_BIT);
  }
}

TEST_F(SceneRenderer, CreateDescriptorSetsWritesEachBindingIntoItsOwnSet) {
  auto program = loadProgram(rhi(), Program::Type::Graphics, {"basic.vert.spv", "set1.frag.spv"});
  ASSERT_TRUE(program);
  ASSERT_EQ(program->numDescriptorSetLayouts(), 2u);
  Image::Usage usage;
  usage.sampled = true;
  auto image = rhi().createImage({ImageFormat::R8G8B8A8_UNORM, 4, 4, 0, 1, 1, 1}, usage, nullptr);
  auto texture = rhi().createTexture(image->createView(Image::View::Type2D, {0, 1}, {0, 1}), {});
  ASSERT_TRUE(texture);
  const Point_t* sampler = program->getBinding({Program::Fragment, Program::Binding, "image"});
  ASSERT_TRUE(sampler);
  // Starts with three empty entries although the program has two set layouts. The call has to fit
  // the vector to the program, and the second call shows that it also clears entries when a
  // program uses no sets.
  std::vector<std::shared_ptr<DescriptorSet>> sets = {nullptr, nullptr, nullptr};
  // An unknown point goes into no set.
  gfx::createDescriptorSets(*program, {{nullptr, texture, 0}, {sampler, texture, 0}}, sets);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_TRUE(sets[0]);
  EXPECT_TRUE(sets[1]);

  auto noSets = loadProgram(rhi(), Program::Type::Graphics, {"mesh.vert.spv", "basic.frag.spv"});
  ASSERT_TRUE(noSets);
  gfx::createDescriptorSets(*noSets, {}, sets);
  EXPECT_TRUE(sets.empty());
}

// --- the forward renderer ----------------------------------------------------------

// A box face: a rectangle at depth z, one colour.
std::shared_ptr<gfx::Mesh> boxMesh(Rhi& rhi, float x0, float x1, float y0, float y1, float z,
                                   XrVector4f colour) {
  const std::vector<XrVector3f> positions = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
  const std::vector<XrVector4f> colours(4, colour);
  // Counter-clockwise on the framebuffer, whose y runs downwards: front faces.
  const std::vector<std::int64_t> indices = {0, 2, 1, 0, 3, 2};
  auto result = gfx::createMesh(rhi, TriangleMesh::Primitive::TriangleList, 2, indices.size(),
                                indices.data(), positions.size(), positions.data(), nullptr,
                                colours.data(), nullptr, {x0, y0, z}, {x1, y1, z}, "box");
  // Waits for the upload, so the mesh can be drawn at once. If creation failed there is no sync
  // point, and the null mesh goes back to the caller.
  if (result.syncPoint) result.syncPoint->wait();
  return result.value;
}

std::shared_ptr<gfx::Drawable> drawableOf(std::shared_ptr<gfx::Mesh> mesh,
                                          std::vector<std::string> names = {"boxes"}) {
  auto drawable = std::make_shared<gfx::Drawable>();
  // The layout has to be copied before the mesh pointer is moved on the next line; afterwards mesh
  // is null.
  drawable->vertexInput = mesh->vertexInput;
  drawable->mesh = std::move(mesh);
  // With a single name, both stages use it: "boxes" loads boxes.vert.spv and boxes.frag.spv.
  drawable->programNames = std::move(names);
  drawable->material = gfx::Material::opaque;
  return drawable;
}

// Writes one x translation per view into the per-frame block and commits it.
void writeViews(gfx::PerFrameData& block, const std::vector<float>& shifts) {
  const Buffer::Region segment = block.buffer->currentSegment();
  // The mapping covers the whole buffer, so the start of the current segment has to be added to
  // its address.
  auto* base = static_cast<std::uint8_t*>(block.mapping->address) + segment.bottom;
  for (std::size_t v = 0; v < shifts.size(); ++v) {
    // The matrix is column-major, so elements 12 to 14 hold the translation. A shift of -0.5 in a
    // clip space two units wide moves a box 4 pixels to the left on a 16-pixel image. Matrices
    // follow one another every 64 bytes; more shifts than views would run over the data behind
    // them.
    float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, shifts[v], 0, 0, 1};
    std::memcpy(base + 64 * v, matrix, sizeof matrix);
  }
  block.mapping->flush({segment.bottom, segment.top});
  // Committing comes last: it makes the segment just written the one to draw with and moves the
  // CPU to the other. Each render that needs new matrices takes one call of writeViews before it.
  block.buffer->commitSegment();
}

class ForwardRendering : public SceneRenderer {
 protected:
  // Creates a renderer with the current loader_ and keeps what was printed in output_, which the
  // next call overwrites. As gtest allows one capture at a time, a test must not have its own
  // capture open when it calls make.
  std::shared_ptr<ForwardRenderer> make(std::shared_ptr<OffscreenProvider> provider,
                                        const ForwardRenderer::InitConfig& config) {
    testing::internal::CaptureStdout();
    auto renderer = ForwardRenderer::create(gpu_->rhi, loader_, std::move(provider), config);
    output_ = testing::internal::GetCapturedStdout();
    return renderer;
  }

  // Layer `layer` of the colour image of set `set`, as RGBA8 words.
  std::vector<std::uint32_t> pixels(OffscreenProvider& provider, std::size_t set,
                                    std::uint32_t layer) {
    const std::uint32_t w = provider.width();
    const std::uint32_t h = provider.height();
    Buffer::Usage host;
    host.hostAccess = true;
    auto readBack = rhi().createBuffer(w * h * 4, host);
    auto image = provider.images()[set][0];
    rhi().recordCommands(
        [&](Commands* commands) {
          // The renderer leaves the colour image in the attachment state. It is moved to transfer
          // source for the copy and back afterwards, so that the next frame finds it as the
          // renderer expects.
          image->insertMemoryBarrier(commands, {nullptr, nullptr, GpuMemoryBarrier::Usage::attachment,
                                                GpuMemoryBarrier::Usage::transferSrc, true});
          BufferImageCopyRange range;
          range.image.width = w;
          range.image.height = h;
          // Selects the view, since views are layers of one image. The buffer holds one layer, so
          // each call reads a single view.
          range.image.baseArrayLayer = layer;
          image->copyToBuffer(commands, readBack, &range, 1);
          image->insertMemoryBarrier(commands, {nullptr, nullptr, GpuMemoryBarrier::Usage::transferSrc,
                                                GpuMemoryBarrier::Usage::attachment, true});
        },
        nullptr, 0);
    rhi().flush()->wait();
    const std::vector<std::uint8_t> bytes = bytesOf(*readBack);
    std::vector<std::uint32_t> words(w * h);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
  }

  // Green near (pixels 4 to 10 across on a 16-pixel image), then red farther
  // (8 to 14): the overlap stays green only through the depth test.
  void drawNearGreenThenFartherRed(ForwardRenderer& renderer) {
    auto green = drawableOf(boxMesh(rhi(), -0.5f, 0.25f, -0.5f, 0.5f, 0.25f, {0, 1, 0, 1}));
    auto red = drawableOf(boxMesh(rhi(), 0.0f, 0.75f, -0.5f, 0.5f, 0.5f, {1, 0, 0, 1}));
    // Compiling a pipeline prints an INFO line. It is taken in here, so it does not end up in the
    // test log.
    testing::internal::CaptureStdout();
    renderer.setDrawables({green, red});
    testing::internal::GetCapturedStdout();
  }

  void drawBoxesIntoTwoEyes(bool multiview);

  // Held by the fixture so that a test can replace it before calling make, as the skybox tests do
  // with SceneAssets.
  std::shared_ptr<ShaderFileLoader> loader_ = std::make_shared<ShaderFileLoader>();
  std::string output_;
};

// Runs first among the tests that make descriptor sets through a renderer,
// so the process-wide set counter starts at 0 here.
TEST_F(ForwardRendering, EqualDrawablesShareOneProgramPipelineAndDescriptorSet) {
  auto provider = std::make_shared<OffscreenProvider>(rhi(), 16, 16, 2, 1, true);
  auto renderer = make(provider, {});
  ASSERT_TRUE(renderer);
  auto left = boxMesh(rhi(), -1, 0, -1, 1, 0.5f, {1, 0, 0, 1});
  auto right = boxMesh(rhi(), 0, 1, -1, 1, 0.5f, {0, 1, 0, 1});
  auto first = drawableOf(left);
  auto second = drawableOf(left);
  // Differences that take no part in the pipeline or the sets.
  auto third = drawableOf(right);
  // These three fields differ from the first drawable but take no part in the key's comparison, so
  // the pipeline is still shared. The instance count has to survive in the drawable's own record,
  // which is checked below.
  third->instanceCount = 3;
  third->material.unused = 9;
  third->vertexInput.patchControlPoints = 7;
  spy_->reset();
  testing::internal::CaptureStdout();
  renderer->setDrawables({first, second, third});
  // One INFO line for three drawables shows that the second and third found the pipeline in the
  // cache. A further compilation would add a line with a larger cache size.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "INFO: Successfully compiled a graphics pipeline. Cache size: 1\n");
  EXPECT_EQ(loader_->requested(), (std::vector<std::string>{"boxes.vert.spv", "boxes.frag.spv"}));
  EXPECT_EQ(renderer->programCache.size(), 1u);
  EXPECT_EQ(renderer->pipelineCache.size(), 1u);
  EXPECT_EQ(renderer->descriptorSetCache.size(), 1u);
  EXPECT_EQ(spy_->pipelines().size(), 1u);
  ASSERT_EQ(renderer->drawableData.size(), 3u);
  ASSERT_EQ(renderer->drawableData[0].descriptorSets.size(), 1u);
  for (const auto& record : renderer->drawableData) {
    // The vectors hold shared pointers, so equality here means the very same descriptor sets and
    // not sets with equal contents.
    EXPECT_EQ(record.descriptorSets, renderer->drawableData[0].descriptorSets);
    EXPECT_EQ(record.program, renderer->drawableData[0].program);
  }
  EXPECT_EQ(renderer->drawableData[2].instanceCount, 3u);
  EXPECT_EQ(spy_->namesOf(VK_OBJECT_TYPE_DESCRIPTOR_SET),
            std::vector<std::string>{"RendererForward_ds_boxes_0"});
  EXPECT_TRUE(renderer->perDrawConstant);
  // The pipeline is specialised for two views without multiview.
  EXPECT_EQ(spy_->pipelines()[0].specializationData, (std::vector<std::uint32_t>{0, 2}));

  // An empty list keeps the records; they are still drawn.
  renderer->setDrawables({});
  EXPECT_EQ(renderer->drawableData.size(), 3u);
  writeViews(*renderer->perFrameData, {0, 0});
  spy_->reset();
  testing::internal::CaptureStdout();
  renderer->render(Size{16, 16}, 0, 0.5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  rhi().flush()->wait();
  // Two views without multiview make two render-pass instances, and three records in each make six
  // draws. The 3 instances of the third record belong to one draw call and do not raise the count.
  EXPECT_EQ(spy_->renderPassInstances(), 2u);
  EXPECT_EQ(spy_->indexedDraws(), 6u);
  // "PerDraw" once per view, before the first draw: time, then the view index.
  const auto pushes = spy_->pushConstants();
  ASSERT_EQ(pushes.size(), 2u);
  for (std::int32_t view = 0; view < 2; ++view) {
    // Eight bytes: a float for the time, then a 32-bit view index. They are copied out with memcpy
    // because a byte vector gives no alignment for reading them in place.
    ASSERT_EQ(pushes[view].bytes.size(), 8u);
    float time = 0;
    std::int32_t index = -1;
    std::memcpy(&time, pushes[view].bytes.data(), 4);
    std::memcpy(&index, pushes[view].bytes.data() + 4, 4);
    EXPECT_EQ(time, 0.5f);
    EXPECT_EQ(index, view);
    EXPECT_EQ(pushes[view].stages, VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
  }
}

TEST_F(ForwardRendering, AProgramWithoutPerDrawGetsNoPushConstants) {
  auto provider = std::make_shared<OffscreenProvider>(rhi(), 16, 16, 2, 1, true);
  auto renderer = make(provider, {});
  ASSERT_TRUE(renderer);
  testing::internal::CaptureStdout();
  // The first name picks the vertex shader and the second the fragment shader. Neither declares
  // the per-draw block, so the renderer finds no constant to push and leaves perDrawConstant
  // empty.
  renderer->setDrawables({drawableOf(boxMesh(rhi(), -1, 1, -1, 1, 0.5f, {1, 0, 0, 1}), {"plain", "basic"})});
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(renderer->perDrawConstant);
  writeViews(*renderer->perFrameData, {0, 0});
  spy_->reset();
  renderer->render(std::nullopt, 0, 1.0);
  rhi().flush()->wait();
  EXPECT_EQ(spy_->indexedDraws(), 2u);
  EXPECT_TRUE(spy_->pushConstants().empty());
  for (std::uint32_t layer = 0; layer < 2; ++layer) {
    // The box spans the whole clip space and is not shifted, so every pixel of both layers has to
    // be red.
    for (std::uint32_t pixel : pixels(*provider, 0, layer)) ASSERT_EQ(pixel, 0xFF0000FFu);
  }

  // A program that cannot be loaded: the message, and its record is skipped.
  testing::internal::CaptureStdout();
  // setDrawables prints the first message. The record stays without a pipeline, so render prints
  // the second message once for each of the two views and goes on.
  renderer->setDrawables({drawableOf(boxMesh(rhi(), -1, 1, -1, 1, 0.5f, {1, 0, 0, 1}), {"missing"})});
  renderer->render(std::nullopt, 0, 1.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Failed to load program _missing\n"
            "ERROR: failed to find graphics pipeline\n"
            "ERROR: failed to find graphics pipeline\n");
}

TEST_F(ForwardRendering, ConfigurationsShapeFramebuffersAndViewRectangles) {
  auto withDepth = std::make_shared<OffscreenProvider>(rhi(), 64, 32, 2, 2, true);
  auto withoutDepth = std::make_shared<OffscreenProvider>(rhi(), 64, 32, 2, 2, false);
  struct Case {
    const char* name;
    bool multiview;
    bool providerDepth;
    std::size_t perSet;
    std::uint32_t viewMask;
  };
  // perSet is the number of framebuffers for one image set: one per view, or a single one if a
  // multiview pass covers both layers. The mask 0b11 names views 0 and 1; 0 means that the pass
  // does not use multiview.
  const Case cases[] = {
      {"two views", false, true, 2, 0},
      {"two views, shared depth", false, false, 2, 0},
      {"multiview", true, true, 1, 0b11},
  };
  for (const Case& c : cases) {
    ForwardRenderer::InitConfig config;
    config.multiview = c.multiview;
    config.viewRects = {{40, 0, 20, 32}, {5, 0, 10, 32}};
    auto renderer = make(c.providerDepth ? withDepth : withoutDepth, config);
    ASSERT_TRUE(renderer) << c.name << ": " << output_;
    EXPECT_EQ(output_, "") << c.name;
    ASSERT_EQ(renderer->framebuffers.size(), 2u) << c.name;
    for (const auto& entry : renderer->framebuffers) {
      EXPECT_EQ(entry.size(), c.perSet) << c.name;
    }
    auto* pass = dynamic_cast<vexa::pentol::rhi::vulkan::VulkanRenderPass*>(renderer->mainPass.get());
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->subpassInfo().at(0).viewMask, c.viewMask) << c.name;
    // Each view takes 80 bytes, a 64-byte matrix and 16 bytes for the eye position, and 64 bytes
    // follow for the block as a whole. Two views make 224 bytes, and the single view below makes
    // 144.
    EXPECT_EQ(renderer->perFrameData->buffer->size(), 2u * 80 + 64);

    // The granularity depends on the device, so fixed rectangles cannot be expected. The expected
    // ones come from alignViewRects, whose arithmetic has its own test above.
    const std::uint32_t g = renderer->framebuffers[0][0]->renderGranularity().width;
    const std::vector<Rect> expected = ForwardRenderer::alignViewRects(config.viewRects, g, 64);
    ASSERT_EQ(renderer->viewScissors.size(), 2u);
    // Setting a provider rebuilds what depends on the surface. The view rectangles have to be
    // replaced and not added to, so there are still two afterwards.
    renderer->setSurfaceProvider(c.providerDepth ? withDepth : withoutDepth);  // the same again
    ASSERT_EQ(renderer->viewScissors.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(renderer->viewScissors[i].x, expected[i].x);
      EXPECT_EQ(renderer->viewScissors[i].width, expected[i].width);
      // Widened to 64 bits so that the signed x and the unsigned width are added without a
      // conversion that could wrap.
      EXPECT_LE(renderer->viewScissors[i].x + std::int64_t(renderer->viewScissors[i].width), 64);
    }
  }

  // One view: the per-frame block holds one matrix and one eye position.
  ForwardRenderer::InitConfig oneView;
  oneView.numViews = 1;
  auto single = make(std::make_shared<OffscreenProvider>(rhi(), 8, 8, 1, 1, true), oneView);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->perFrameData->buffer->size(), 144u);
  EXPECT_EQ(single->framebuffers.at(0).size(), 1u);

  struct Refusal {
    void (*apply)(ForwardRenderer::InitConfig&);
    const char* output;
  };
  const Refusal refusals[] = {
      {[](ForwardRenderer::InitConfig& c) { c.hdr = c.normalization = true; },
       "ERROR: HDR and normalization together is not supported\n"},
      {[](ForwardRenderer::InitConfig& c) {
         c.normalization = true;
         c.samples = 4;
       },
       "ERROR: multisampling together with normalization is not supported\n"},
  };
  // Each refused configuration gives a null renderer and exactly one line. The checks do not
  // depend on the provider, which is the same one that worked above.
  for (const Refusal& r : refusals) {
    ForwardRenderer::InitConfig config;
    r.apply(config);
    EXPECT_FALSE(make(withDepth, config));
    EXPECT_EQ(output_, r.output);
  }
  ForwardRenderer::InitConfig dynamic;
  dynamic.dynamicState = true;
  // Takes the device feature away by clearing its flag, so the refusal can be tested on a device
  // that has it. The same configuration must work once the flag is set again.
  rhi().vertexInputDynamicState = false;
  EXPECT_FALSE(make(withDepth, dynamic));
  rhi().vertexInputDynamicState = true;
  EXPECT_EQ(output_, "ERROR: Dynamic vertex input state or extended dynamic state is not supported\n");
  EXPECT_TRUE(make(withDepth, dynamic));
}

// Two boxes drawn into both image sets (eyes) of two layers (views) each,
// read back layer by layer.
void ForwardRendering::drawBoxesIntoTwoEyes(bool multiview) {
  constexpr std::uint32_t kSize = 16;
  {
    auto provider = std::make_shared<OffscreenProvider>(rhi(), kSize, kSize, 2, 2, true);
    ForwardRenderer::InitConfig config;
    config.multiview = multiview;
    auto renderer = make(provider, config);
    ASSERT_TRUE(renderer) << output_;
    drawNearGreenThenFartherRed(*renderer);
    spy_->reset();
    // Eye 0 as it is; eye 1 (image set 1) moved half a unit to the left in
    // its second view.
    writeViews(*renderer->perFrameData, {0, -0.5f});
    renderer->render(std::nullopt, 0, 0.0);
    // The first frame may still be running when these matrices are written. That is allowed
    // because the commit inside writeViews moved the CPU to the other segment. There are two, so a
    // third write has to wait for the device, which the flush below does.
    writeViews(*renderer->perFrameData, {-0.5f, 0});
    renderer->render(Size{kSize, kSize}, 1, 0.0);
    rhi().flush()->wait();
    // One render-pass instance per view, or one for both views.
    EXPECT_EQ(spy_->renderPassInstances(), multiview ? 2u : 4u);

    // An image set past the last one records nothing.
    spy_->reset();
    writeViews(*renderer->perFrameData, {5, 5});
    testing::internal::CaptureStdout();
    // The provider has image sets 0 and 1, so index 2 is one past the end. render must return
    // without a message and without opening a render pass.
    renderer->render(std::nullopt, 2, 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(spy_->renderPassInstances(), 0u);

    constexpr std::uint32_t kClear = 0, kGreen = 0xFF00FF00u, kRed = 0xFF0000FFu;
    // Blue carries the per-draw view index: the layer without multiview, 0 with it.
    auto tint = [&](std::uint32_t colour, std::uint32_t layer) {
      // The condition covers all three comparisons before the question mark. In layer 1 without
      // multiview, green 0xFF00FF00 becomes 0xFFFFFF00, because the fragment shader adds the view
      // index as blue.
      return colour == kClear || multiview || layer == 0 ? colour : colour | 0x00FF0000u;
    };
    struct Expect {
      std::size_t set;
      std::uint32_t layer;
      std::vector<std::pair<int, std::uint32_t>> row;  // x on row 8, colour
    };
    // Unshifted, green covers pixels 4 to 9 and the visible red 10 to 13. Shifted by -0.5, both
    // move 4 pixels left: green 0 to 5, red 6 to 9. Pixel 9 in the unshifted rows lies under both
    // boxes and must be green. The shifted view is layer 1 in set 0 and layer 0 in set 1.
    const Expect expects[] = {
        {0, 0, {{2, kClear}, {6, kGreen}, {9, kGreen}, {12, kRed}, {15, kClear}}},
        {0, 1, {{1, kGreen}, {5, kGreen}, {8, kRed}, {12, kClear}}},
        {1, 0, {{1, kGreen}, {5, kGreen}, {8, kRed}, {12, kClear}}},
        {1, 1, {{2, kClear}, {6, kGreen}, {9, kGreen}, {12, kRed}, {15, kClear}}},
    };
    for (const Expect& e : expects) {
      const std::vector<std::uint32_t> image = pixels(*provider, e.set, e.layer);
      for (const auto& [x, colour] : e.row) {
        EXPECT_EQ(image[8 * kSize + x], tint(colour, e.layer))
            << (multiview ? "multiview" : "per view") << " set " << e.set << " layer " << e.layer
            << " x " << x;
      }
      // The boxes reach from row 4 to row 11, so rows 1 and 14 must still show the clear colour.
      EXPECT_EQ(image[1 * kSize + 8], kClear);   // above the boxes
      EXPECT_EQ(image[14 * kSize + 8], kClear);  // below them
    }
  }
}

TEST_F(ForwardRendering, BoxesLandInEachViewOfEachEyeAndTheNearerBoxWins) { drawBoxesIntoTwoEyes(false); }

TEST_F(ForwardRendering, OneMultiviewPassCoversBothLayers) { drawBoxesIntoTwoEyes(true); }

// Four samples with depth: the renderer's own four-sample depth image (a
// provider without depth images) or the provider's four-sample depth images
// take the depth test, and the nearer box wins; the validation layer stays
// silent. A provider whose depth images have one sample cannot be the
// four-sample subpass's depth attachment: refused with one line, at creation
// and when such a provider is set later (then nothing is drawn).
TEST_F(ForwardRendering, FourSampleFramesDrawDepthOrAreRefused) {
  constexpr std::uint32_t kSize = 16;
  ForwardRenderer::InitConfig config;
  config.samples = 4;
  config.numViews = 1;
  config.colorFormat = ImageFormat::R8G8B8A8_UNORM;  // the provider's, which the resolve writes
  const char* const kRefusal = "ERROR: the surface provider's depth images have 1 samples, the renderer draws with 4\n";
  auto singleSampleDepth = std::make_shared<OffscreenProvider>(rhi(), kSize, kSize, 1, 1, true);

  struct Case {
    const char* name;
    bool providerDepth;
  };
  for (const Case c : {Case{"own depth image", false}, Case{"provider's four-sample depth", true}}) {
    // The last argument gives the provider's depth images four samples. It has no effect in the
    // case where the provider has none.
    auto provider = std::make_shared<OffscreenProvider>(rhi(), kSize, kSize, 1, 1, c.providerDepth, 4);
    auto renderer = make(provider, config);
    ASSERT_TRUE(renderer) << c.name << ": " << output_;
    EXPECT_EQ(output_, "") << c.name;
    // The provider's colour image has one sample, so the renderer needs a four-sample colour image
    // of its own to draw into and resolves it into the provider's.
    EXPECT_TRUE(renderer->sharedColor) << c.name;
    drawNearGreenThenFartherRed(*renderer);
    spy_->reset();
    writeViews(*renderer->perFrameData, {0});
    renderer->render(std::nullopt, 0, 0.0);
    rhi().flush()->wait();
    EXPECT_EQ(spy_->renderPassInstances(), 1u) << c.name;
    constexpr std::uint32_t kClear = 0, kGreen = 0xFF00FF00u, kRed = 0xFF0000FFu;
    const std::vector<std::uint32_t> image = pixels(*provider, 0, 0);
    // The colours are the same as with one sample: the edges of the boxes fall exactly between
    // pixels (4, 10 and 14), so all samples of a pixel agree and the resolve blends nothing.
    for (const auto& [x, colour] : std::vector<std::pair<int, std::uint32_t>>{
             {2, kClear}, {6, kGreen}, {9, kGreen}, {12, kRed}, {15, kClear}}) {
      EXPECT_EQ(image[8 * kSize + x], colour) << c.name << " x " << x;
    }

    // The same renderer pointed at a provider with one-sample depth.
    testing::internal::CaptureStdout();
    // After a refusal the renderer must keep nothing of the old surface. Framebuffers and main
    // pass are gone, and that is why the later render opens no render pass.
    renderer->setSurfaceProvider(singleSampleDepth);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kRefusal) << c.name;
    EXPECT_TRUE(renderer->framebuffers.empty()) << c.name;
    EXPECT_FALSE(renderer->mainPass) << c.name;
    spy_->reset();
    renderer->render(std::nullopt, 0, 0.0);
    rhi().flush()->wait();
    EXPECT_EQ(spy_->renderPassInstances(), 0u) << c.name;
  }

  EXPECT_FALSE(make(singleSampleDepth, config));
  EXPECT_EQ(output_, kRefusal);
}

// --- post passes -------------------------------------------------------------------

struct Rgb {
  // Also carries xyY values between the functions below: r holds x, g holds y and b holds Y.
  float r, g, b;
};

// The colour maths the HDR passes apply, on the CPU.
Rgb toXyY(Rgb c) {
  const float X = 0.4124564f * c.r + 0.3575761f * c.g + 0.1804375f * c.b;
  const float Y = 0.2126729f * c.r + 0.7151522f * c.g + 0.0721750f * c.b;
  const float Z = 0.0193339f * c.r + 0.1191920f * c.g + 0.9503041f * c.b;
  // Near black the sum X + Y + Z goes to zero and the divisions below would blow up. A fixed
  // chromaticity with Y = 0 is returned instead, and since its y is not zero, fromXyY can divide
  // by it and gives black.
  if (Y <= 0.0001f) return {0.31271f, 0.32902f, 0.0f};
  const float S = X + Y + Z;
  return {X / S, Y / S, Y};
}
Rgb fromXyY(Rgb v) {
  // The inverse of toXyY. It divides by y, so v.g must not be zero; the dark branch of toXyY takes
  // care of that for black.
  const float X = v.r * v.b / v.g;
  const float Y = v.b;
  const float Z = (1 - v.r - v.g) * v.b / v.g;
  return {3.2404542f * X - 1.5371385f * Y - 0.4985314f * Z,
          -0.9692660f * X + 1.8760108f * Y + 0.0415560f * Z,
          0.0556434f * X - 0.2040259f * Y + 1.0572252f * Z};
}
float aces(float t) {
  // A rational curve that rises from 0 and flattens out. An input of 1 gives 2.54 / 3.16, about
  // 0.80. For large inputs the quotient nears 2.51 / 2.43, a little over 1, so the clamp is needed
  // at the top.
  return std::clamp(t * (2.51f * t + 0.03f) / (t * (2.43f * t + 0.59f) + 0.14f), 0.0f, 1.0f);
}
float bloomLuminance(float Y) {
  // The threshold is 1.2 and the knee 1.08, so bloom starts softly at 0.12. For Y = 1.2, soft is
  // 1.08, its square over 4.32 is 0.27, and the result is 0.27. For Y = 3 the linear part wins: 3
  // - 1.2 = 1.8. The small constants keep both divisions away from zero.
  const float knee = 1.2f * 0.9f;
  float soft = std::clamp(Y - 1.2f + knee, 0.0f, 2 * knee);
  soft = soft * soft / (4 * knee + 0.00001f);
  return Y * (std::max(soft, Y - 1.2f) / std::max(Y, 0.00001f));
}
// The tone-mapped colour of a constant scene c under the average `average`.
Rgb tonemapped(Rgb c, float average) {
  const Rgb xyY = toXyY(c);
  // The higher the average, the lower the exposure: an average of 0.18 gives 1 / 1.728, about
  // 0.58. The max keeps a black scene from dividing by zero. Exposure scales Y alone, so the hue
  // stays.
  const float exposure = 1.0f / (9.6f * std::max(average, 0.001f));
  const Rgb exposed = fromXyY({xyY.r, xyY.g, std::clamp(xyY.b * exposure, 0.0f, 1.0f)});
  const Rgb bloom = fromXyY({xyY.r, xyY.g, bloomLuminance(xyY.b)});
  // Bloom is added after the tone curve, so a component can exceed 1. Tests that compare with
  // 8-bit pixels have to clamp it when that can happen.
  return {aces(exposed.r) + bloom.r, aces(exposed.g) + bloom.g, aces(exposed.b) + bloom.b};
}

// Shaders from the tests' files, texture files from memory.
class SceneAssets : public ShaderFileLoader {
 public:
  // Registering a name again replaces its bytes. The texture test relies on that to give one file
  // name new contents for each row.
  void put(const std::string& name, std::vector<std::uint8_t> bytes) { files_[name] = std::move(bytes); }
  std::unique_ptr<vexa::pentol::Asset> loadAsset(const std::string& name) override {
    auto found = files_.find(name);
    if (found != files_.end()) {
      return vexa::pentol::Asset::createFromMemory(found->second.data(), found->second.size());
    }
    // A texture that was not registered counts as missing and is not looked for on disk. The size
    // test comes first because size() - 4 would wrap for shorter names.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ktx") == 0) return nullptr;
    return ShaderFileLoader::loadAsset(name);
  }

 private:
  std::map<std::string, std::vector<std::uint8_t>> files_;
};

class PostPasses : public ForwardRendering {
 protected:
  // Full height at depth 0.5, drawn with the vertex colour as it is, with no view index added. The
  // post-pass tests need such a constant input to predict the output by arithmetic.
  std::shared_ptr<gfx::Drawable> plainBox(float x0, float x1, XrVector4f colour) {
    return drawableOf(boxMesh(rhi(), x0, x1, -1, 1, 0.5f, colour), {"boxes", "vertex_colour"});
  }
  std::shared_ptr<ForwardRenderer> hdrRenderer(std::shared_ptr<OffscreenProvider> provider,
                                               ForwardRenderer::InitConfig config, XrVector4f colour) {
    // config is a copy, so setting hdr does not touch the caller's. A null result has already been
    // recorded as a failure, and the caller has to stop on it.
    config.hdr = true;
    auto renderer = make(std::move(provider), config);
    EXPECT_TRUE(renderer) << output_;
    if (!renderer) return nullptr;
    EXPECT_EQ(output_, "");
    testing::internal::CaptureStdout();
    renderer->setDrawables({plainBox(-1, 1, colour)});
    testing::internal::GetCapturedStdout();
    return renderer;
  }
  // Draws one frame into image set 0 with unmoved views, expects no message and waits until it is
  // done. When it returns, the images can be read and the matrices written again.
  void frame(ForwardRenderer& renderer) {
    writeViews(*renderer.perFrameData, {0, 0});
    testing::internal::CaptureStdout();
    renderer.render(std::nullopt, 0, 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    rhi().flush()->wait();
  }
  float averageLuminance(ForwardRenderer& renderer, std::uint32_t layer) {
    const auto& image = renderer.luminanceImage;
    // The smallest mip level is a single texel, the average of the whole layer. It is one 16-bit
    // float, hence the two bytes read per texel.
    const std::uint32_t last = dynamic_cast<vulkan::VulkanImage&>(*image).layout().mipLevels - 1;
    const auto bytes = readBack(rhi(), image, 1, 1, 2, last, layer);
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data(), 2);
    return fromHalf(bits);
  }
};

TEST_F(PostPasses, ToneMappedConstantSceneFollowsTheExposureCurveAndTheAdaptation) {
  auto provider = std::make_shared<OffscreenProvider>(rhi(), 16, 16, 2, 1, true);
  const Rgb c{0.6f, 0.3f, 0.15f};
  auto renderer = hdrRenderer(provider, {}, {c.r, c.g, c.b, 1});
  ASSERT_TRUE(renderer);
  EXPECT_EQ(renderer->hdr2BloomData.size(), 2u);
  ASSERT_EQ(renderer->framebuffers.at(0).size(), 4u);  // two main, two tone-map
  // The luminance image goes down to one texel: 16, 8, 4, 2, 1. The bloom image stops after four
  // levels. Level 0 is drawn by another pass, so 4 and 3 levels remain to be filled, as the count
  // of render passes below expects.
  EXPECT_EQ(dynamic_cast<vulkan::VulkanImage&>(*renderer->luminanceImage).layout().mipLevels, 5);
  EXPECT_EQ(dynamic_cast<vulkan::VulkanImage&>(*renderer->bloomImage).layout().mipLevels, 4);
  for (std::uint32_t layer = 0; layer < 2; ++layer) {
    // Read before the first frame: the average starts from 0.18 and not from whatever the memory
    // held, or the adaptation below would have no known start.
    EXPECT_NEAR(averageLuminance(*renderer, layer), 0.18f, 1e-3f);
  }
  const float Y = toXyY(c).b;
  float average = 0.18f;
  for (int n = 1; n <= 3; ++n) {
    spy_->reset();
    frame(*renderer);
    // Each frame moves the stored average a tenth of the way to the luminance of the scene. Here Y
    // is about 0.353, so the average goes from 0.18 to 0.197, 0.213 and 0.227. The tone map of a
    // frame already uses the average updated in that frame.
    average += 0.1f * (Y - average);
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      EXPECT_NEAR(averageLuminance(*renderer, layer), average, 2e-3f) << "frame " << n;
    }
    // Two forward instances, 3 + 4 mip slices per layer (times two layers),
    // two blur passes per layer, two tone-map instances.
    EXPECT_EQ(spy_->renderPassInstances(), 2u + 14u + 4u + 2u);
    const Rgb expected = tonemapped(c, average);
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      for (std::uint32_t pixel : pixels(*provider, 0, layer)) {
        // The curve may give more than 1, which the 8-bit target stores as 255, so the expected
        // value is clamped in the same way. Two steps of tolerance cover the half floats and the
        // rounding in between.
        ASSERT_NEAR(red(pixel), std::min(expected.r, 1.0f) * 255, 2.0) << "frame " << n;
        ASSERT_NEAR(green(pixel), std::min(expected.g, 1.0f) * 255, 2.0) << "frame " << n;
        ASSERT_NEAR(blue(pixel), std::min(expected.b, 1.0f) * 255, 2.0) << "frame " << n;
        ASSERT_EQ(alpha(pixel), 255u);
      }
    }
  }
}

TEST_F(PostPasses, BloomKeepsWhatIsAboveTheSoftThreshold) {
  struct Case {
    float grey;
    float bloom;
  };
  // The wanted values are worked out by hand and first compared with bloomLuminance, so the CPU
  // version is tested too and not just taken as the reference. The rows cover the knee, the range
  // below it, the linear part and a grey under the 0.0001 limit of toXyY.
  for (const Case c : {Case{1.2f, 0.27f}, Case{0.1f, 0.0f}, Case{3.0f, 1.8f}, Case{0.00005f, 0.0f}}) {
    EXPECT_NEAR(bloomLuminance(c.grey), c.bloom, 1e-3f) << c.grey;
    auto provider = std::make_shared<OffscreenProvider>(rhi(), 8, 8, 2, 1, true);
    auto renderer = hdrRenderer(provider, {}, {c.grey, c.grey, c.grey, 1});
    ASSERT_TRUE(renderer);
    frame(*renderer);
    const auto texels = halfTexels(readBack(rhi(), renderer->bloomImage, 8, 8, 8, 0, 1));
    // The same weights as the Y row in toXyY. Bloom is kept as a colour, so its luminance has to
    // be computed before it can be compared.
    const float Y = 0.2126729f * texels[0] + 0.7151522f * texels[1] + 0.0721750f * texels[2];
    EXPECT_NEAR(Y, c.bloom, 0.01f * c.bloom + 2e-3f) << c.grey;
    EXPECT_FALSE(std::isnan(texels[0])) << c.grey;
  }
}

TEST_F(PostPasses, MultisampledAndMultiviewHdrFrames) {
  const Rgb c{0.6f, 0.3f, 0.15f};
  // Four samples: the scene resolves into the HDR image the bloom pass reads.
  // (The provider has no depth images: the shared depth image is
  // multisampled like the colour.) One view: lavapipe leaves a resolve into
  // a later layer of a single-layer render pass empty, in the plain path too.
  {
    auto provider = std::make_shared<OffscreenProvider>(rhi(), 16, 16, 1, 1, false);
    ForwardRenderer::InitConfig config;
    config.samples = 4;
    config.numViews = 1;
    auto renderer = hdrRenderer(provider, config, {c.r, c.g, c.b, 1});
    ASSERT_TRUE(renderer);
    EXPECT_TRUE(renderer->sharedColor);
    frame(*renderer);
    const auto hdr = halfTexels(readBack(rhi(), renderer->hdrImage, 16, 16, 8, 0, 0));
    // Four half floats to a texel, so the index steps from red to red. Every texel is compared,
    // since a constant scene must resolve to the same constant.
    for (std::size_t i = 0; i < hdr.size(); i += 4) {
      ASSERT_NEAR(hdr[i], c.r, 1e-3f);
      ASSERT_NEAR(hdr[i + 1], c.g, 1e-3f);
      ASSERT_NEAR(hdr[i + 2], c.b, 1e-3f);
    }
    // One frame has been drawn, so the average has taken one step from 0.18. The result stays
    // below 1 for this colour, so no clamp is needed.
    const Rgb expected = tonemapped(c, 0.18f + 0.1f * (toXyY(c).b - 0.18f));
    for (std::uint32_t pixel : pixels(*provider, 0, 0)) {
      ASSERT_NEAR(red(pixel), expected.r * 255, 2.0);
    }
  }
  // Multiview: one bloom record over both layers, one pass of each kind.
  {
    auto provider = std::make_shared<OffscreenProvider>(rhi(), 16, 16, 2, 1, true);
    ForwardRenderer::InitConfig config;
    config.multiview = true;
    auto renderer = hdrRenderer(provider, config, {c.r, c.g, c.b, 1});
    ASSERT_TRUE(renderer);
    EXPECT_EQ(renderer->hdr2BloomData.size(), 1u);
    // One framebuffer for the scene and one for the tone map. Without multiview there are two of
    // each, as the test of the exposure curve expects.
    ASSERT_EQ(renderer->framebuffers.at(0).size(), 2u);
    frame(*renderer);
    // Both views of the scene land in the HDR image. (lavapipe drops the
    // layer of primitives it clips, so its multiview full-screen passes fill
    // only layer 0; the values of those passes are checked without multiview.)
    const auto hdr = halfTexels(readBack(rhi(), renderer->hdrImage, 16, 16, 8, 0, 1));
    // The first texel's red and the last texel's green: 255 is the last of the 16 x 16 texels, and
    // each has four values. Layer 1 is read because it is the one a pass without multiview would
    // leave empty.
    ASSERT_NEAR(hdr[0], c.r, 1e-3f);
    ASSERT_NEAR(hdr[4 * 255 + 1], c.g, 1e-3f);
    for (std::uint32_t pixel : pixels(*provider, 0, 0)) {
      ASSERT_GT(green(pixel), 0u);
      ASSERT_EQ(alpha(pixel), 255u);
    }
  }
}

TEST_F(PostPasses, NormalizationDividesByAlphaAndLeavesEmptyPixelsBlack) {
  for (bool multiview : {false, true}) {
    auto provider = std::make_shared<OffscreenProvider>(rhi(), 16, 16, 2, 1, true);
    ForwardRenderer::InitConfig config;
    config.normalization = true;
    config.multiview = multiview;
    auto renderer = make(provider, config);
    ASSERT_TRUE(renderer) << output_;
    EXPECT_EQ(output_, "");
    EXPECT_EQ(renderer->normalizationData.size(), multiview ? 1u : 2u);
    testing::internal::CaptureStdout();
    // Divided by the alpha of 0.5 the colour becomes 0.4, 0.2 and 0.6, which is 102, 51 and 153 in
    // 8 bits. Alpha itself comes out as 1. Where nothing was drawn alpha is 0, and the pass must
    // leave the pixel at zero and not divide.
    renderer->setDrawables({plainBox(-1, 0, {0.2f, 0.1f, 0.3f, 0.5f})});
    testing::internal::GetCapturedStdout();
    // The box covers the left half of view 0 and, moved, the right half of view 1.
    writeViews(*renderer->perFrameData, {0, 1});
    renderer->render(std::nullopt, 0, 0.0);
    rhi().flush()->wait();
    // With multiview, lavapipe drops the layer of the clipped full-screen
    // triangle, so only the first layer is checked there.
    for (std::uint32_t layer = 0; layer < (multiview ? 1u : 2u); ++layer) {
      const auto words = pixels(*provider, 0, layer);
      for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
          const std::uint32_t pixel = words[y * 16 + x];
          // The box reaches from -1 to 0, the left 8 pixels. Moved by 1 in view 1, it fills the
          // right 8. The expected half therefore also shows that each view was normalised from its
          // own layer.
          const bool covered = layer == 0 ? x < 8 : x >= 8;
          if (covered) {
            ASSERT_NEAR(red(pixel), 102, 1) << multiview << " " << layer << " " << x;
            ASSERT_NEAR(green(pixel), 51, 1);
            ASSERT_NEAR(blue(pixel), 153, 1);
            ASSERT_EQ(alpha(pixel), 255u);
          } else {
            ASSERT_EQ(pixel, 0u) << multiview << " " << layer << " " << x;
          }
        }
      }
    }
  }
}

// Builds a KTX cube map in memory with one mip level and the same RGBA half-float colour in every
// texel of the six faces. The loader then runs on a real file layout without a file on disk.
std::vector<std::uint8_t> constantCubeKtx(std::uint32_t size, const float colour[4]) {
  std::vector<std::uint8_t> out = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  auto put = [&](std::uint32_t v) {
    // Writes the lowest byte first whatever the byte order of the host, so the header and the size
    // field read the same everywhere.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (std::uint32_t v : {0x04030201u, 0x140Bu, 2u, 0x1908u, 0x881Au, 0x1908u, size, size, 0u, 0u,
                          6u, 1u, 0u}) {
    put(v);
  }
  // The size field counts one face and not all six: each texel takes 8 bytes, so a 4 x 4 face is
  // 128 bytes, while 768 bytes of pixels follow.
  put(size * size * 8);
  for (int face = 0; face < 6; ++face) {
    for (std::uint32_t t = 0; t < size * size; ++t) {
      for (int ch = 0; ch < 4; ++ch) {
        const std::uint16_t h = toHalf(colour[ch]);
        out.push_back(static_cast<std::uint8_t>(h));
        out.push_back(static_cast<std::uint8_t>(h >> 8));
      }
    }
  }
  return out;
}

// One packed B10G11R11 texel as floats.
Rgb unpackB10G11R11(std::uint32_t bits) {
  // Small floats without a sign bit: a 5-bit exponent with bias 15 above the mantissa. An exponent
  // of 0 means a value without the implied leading 1. For example 0.5 as an 11-bit value is 14 <<
  // 6: the exponent is 14, the mantissa 0, and the result is 2 to the power of -1.
  auto decode = [](std::uint32_t v, int mantissaBits) {
    const std::uint32_t e = v >> mantissaBits;
    const std::uint32_t m = v & ((1u << mantissaBits) - 1);
    if (e == 0) return std::ldexp(float(m), -14 - mantissaBits);
    return std::ldexp(1.0f + float(m) / float(1u << mantissaBits), int(e) - 15);
  };
  // Red is in the low 11 bits, green in the next 11 and blue in the top 10. Blue has one mantissa
  // bit less, so it is coarser than the others.
  return {decode(bits & 0x7FF, 6), decode((bits >> 11) & 0x7FF, 6), decode(bits >> 22, 5)};
}

TEST_F(PostPasses, ASkyboxCubeMapMakesTheIrradianceTexture) {
  auto assets = std::make_shared<SceneAssets>();
  const float colour[4] = {0.5f, 0.25f, 0.75f, 1.0f};
  assets->put("sky.ktx", constantCubeKtx(4, colour));
  // Has to be set before make, which reads the skybox through the loader. The path "sky" is
  // completed to "sky.ktx".
  loader_ = assets;
  auto provider = std::make_shared<OffscreenProvider>(rhi(), 8, 8, 2, 1, true);
  ForwardRenderer::InitConfig config;
  config.skyboxPath = "sky";
  auto renderer = make(provider, config);
  ASSERT_TRUE(renderer) << output_;
  EXPECT_EQ(output_, "");
  ASSERT_TRUE(renderer->effects);
  ASSERT_TRUE(renderer->skyboxTexture);
  ASSERT_TRUE(renderer->irradianceTexture);
  auto irradiance = renderer->irradianceTexture->image();
  EXPECT_EQ(dynamic_cast<vulkan::VulkanImage&>(*irradiance).layout().width, 8);
  EXPECT_EQ(dynamic_cast<vulkan::VulkanImage&>(*irradiance).layout().format,
            ImageFormat::B10G11R11_UFLOAT_PACK32);
  // Light of one colour from all directions averages to that same colour, so the irradiance can be
  // checked without a reference image. Steps of 9 through 8 x 8 texels follow the diagonal, from
  // corner to corner, on three of the faces.
  for (std::uint32_t face : {0u, 3u, 5u}) {
    const auto bytes = readBack(rhi(), irradiance, 8, 8, 4, 0, face);
    for (std::size_t t = 0; t < 64; t += 9) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, bytes.data() + 4 * t, 4);
      const Rgb got = unpackB10G11R11(bits);
      EXPECT_NEAR(got.r, 0.5f, 0.02f) << face;
      EXPECT_NEAR(got.g, 0.25f, 0.01f) << face;
      EXPECT_NEAR(got.b, 0.75f, 0.03f) << face;
    }
  }

  // A missing file: the message, and a renderer without environment textures.
  config.skyboxPath = "nosky";
  // A skybox that cannot be loaded is not fatal: the renderer is made all the same, with both
  // environment textures empty, so code that draws with them has to cope with null.
  auto without = make(provider, config);
  ASSERT_TRUE(without);
  EXPECT_EQ(output_, "ERROR: Failed to load skybox texture 'nosky'\n");
  EXPECT_FALSE(without->skyboxTexture);
  EXPECT_FALSE(without->irradianceTexture);
}

// A KTX format the device has no sampled 2D image of, with the line the
// interface refuses it with; none when the device has them all.
struct LackedFormat {
  std::uint32_t glInternalFormat;
  // Decides how much pixel data the file carries. A 4 x 4 ASTC block takes 16 bytes for 16 texels,
  // which counts as 1 byte per texel and makes the 4 x 4 file exactly one block.
  std::uint32_t bytesPerTexel;  // as the test's 4 x 4 file writes it
  std::string line;
};
std::optional<LackedFormat> formatTheDeviceLacks(VkPhysicalDevice physicalDevice) {
  const struct {
    std::uint32_t gl;
    VkFormat format;
    const char* name;
    std::uint32_t bytesPerTexel;
  } candidates[] = {
      {0x8051, VK_FORMAT_R8G8B8_UNORM, "VK_FORMAT_R8G8B8_UNORM", 3},
      {0x8C41, VK_FORMAT_R8G8B8_SRGB, "VK_FORMAT_R8G8B8_SRGB", 3},
      {0x93B0, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, "VK_FORMAT_ASTC_4x4_UNORM_BLOCK", 1},
  };
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // The first candidate the device lacks is returned. The query uses the usage the loader asks
  // for, which is the 0x7 in the message: transfer source 1, transfer destination 2 and sampled 4.
  // Other query errors do not count as a lacking format.
  for (const auto& c : candidates) {
    VkImageFormatProperties properties{};
    if (vkGetPhysicalDeviceImageFormatProperties(physicalDevice, c.format, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, usage, 0,
                                                 &properties) == VK_ERROR_FORMAT_NOT_SUPPORTED) {
      return LackedFormat{c.gl, c.bytesPerTexel,
                          std::string("ERROR: the device has no 2D image of format ") + c.name +
                              " with usage 0x7, flags 0x0 and optimal tiling\n"};
    }
  }
  return std::nullopt;
}

// Texture files the device cannot take, loaded as textures (headers Vulkan
// cannot create, a format the device lacks) and as the skybox (files the
// loader takes that are no cube map of six square faces): each is refused
// with its one line before Vulkan sees it, the renderer is still made without
// environment textures, and the validation layer stays silent (the fixture
// checks it after the test).
TEST_F(PostPasses, TextureFilesTheDeviceCannotTakeAreRefusedWithTheirLine) {
  const std::string cannotCreate = "ERROR: KTX file describes an image Vulkan cannot create (";
  const std::string notCube = "ERROR: Failed to load skybox texture 'file': it is not a cube map of six square faces (";
  struct Case {
    const char* name;
    KtxSpec spec;
    bool skybox;
    std::string line;
  };
  // The first three rows fail in the loader, because Vulkan could not create such an image. The
  // skybox rows are valid textures that load, and the renderer refuses them afterwards for their
  // shape. Layers are array elements times faces, so the cube-map array of two has 12.
  std::vector<Case> cases = {
      {"cube map wider than high", shaped(4, 2, 0, 0, 6, 3), false,
       cannotCreate + "a cube map that is not a square 2D image of 6 layers or more): 4x2x0, 6 layers, 3 levels\n"},
      {"ASTC 4x4, 1D", shaped(8, 0, 0, 0, 1, 1, 0x93B0, 4), false,
       cannotCreate + "a block-compressed format on an image that is not 2D): 8x0x0, 1 layers, 1 levels\n"},
      {"ASTC 4x4, 3D", shaped(8, 8, 2, 0, 1, 1, 0x93B0, 1), false,
       cannotCreate + "a block-compressed format on an image that is not 2D): 8x8x2, 1 layers, 1 levels\n"},
      {"2D file as the skybox", shaped(4, 4, 0, 0, 1, 1), true, notCube + "4x4x0, 1 layers)\n"},
      {"six layers, not square, as the skybox", shaped(4, 2, 0, 6, 1, 1), true, notCube + "4x2x0, 6 layers)\n"},
      {"six square layers, no cube map, as the skybox", shaped(4, 4, 0, 6, 1, 1), true,
       notCube + "4x4x0, 6 layers)\n"},
      {"cube-map array as the skybox", shaped(4, 4, 0, 2, 6, 1), true, notCube + "4x4x0, 12 layers)\n"},
      {"3D file as the skybox", shaped(4, 4, 4, 0, 1, 1), true, notCube + "4x4x4, 1 layers)\n"},
  };
  if (const auto lacked = formatTheDeviceLacks(gpu_->device->physicalDevice)) {
    cases.push_back({"a format the device lacks", shaped(4, 4, 0, 0, 1, 1, lacked->glInternalFormat,
                                                          lacked->bytesPerTexel),
                     false, lacked->line});
  } else {
    std::cout << "This device has sampled 2D images of every candidate format: no such row.\n";
  }
  auto assets = std::make_shared<SceneAssets>();
  loader_ = assets;
  auto provider = std::make_shared<OffscreenProvider>(rhi(), 8, 8, 2, 1, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name gets new contents for each row, and both ways of loading below find it as
    // "file".
    assets->put("file.ktx", writeKtx(c.spec));
    if (c.skybox) {
      ForwardRenderer::InitConfig config;
      config.skyboxPath = "file";
      auto renderer = make(provider, config);
      ASSERT_TRUE(renderer);
      EXPECT_EQ(output_, c.line);
      EXPECT_FALSE(renderer->skyboxTexture);
      EXPECT_FALSE(renderer->irradianceTexture);
    } else {
      testing::internal::CaptureStdout();
      // loadKtxFile returns a future, and get() waits for it inside the capture. Otherwise the
      // message could be printed after the capture has ended.
      const std::shared_ptr<Image> image = gfx::loadKtxFile(gpu_->rhi, assets, "file").get();
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
      EXPECT_FALSE(image);
    }
    // Checked inside the loop, so that a validation error is reported under the trace of the row
    // that caused it and not in TearDown.
    rhi().flush()->wait();
    const std::vector<std::string> errors = gpu_->device->validationErrors();
    ASSERT_TRUE(errors.empty()) << errors.front();
  }
}

TEST_F(PostPasses, AMissingPostPipelineSkipsOnlyItsPass) {
  auto provider = std::make_shared<OffscreenProvider>(rhi(), 8, 8, 2, 1, true);
  auto renderer = hdrRenderer(provider, {}, {0.6f, 0.3f, 0.15f, 1});
  ASSERT_TRUE(renderer);
  // Without the bloom-extraction pipeline the second subpass still runs
  // (the pass must reach its end) but draws nothing; without the tone-map
  // pipeline its render-pass instances are left out.
  renderer->hdr2BloomPipeline.reset();
  renderer->tonemapPipeline.reset();
  spy_->reset();
  frame(*renderer);
  // Two scene draws; no bloom or tone-map draw. Mips (three levels of
  // each image per layer) and the blur (two passes per layer) still run.
  EXPECT_EQ(spy_->renderPassInstances(), 2u + 2u * (3 + 3) + 4u);
  EXPECT_EQ(spy_->indexedDraws(), 2u + 2u * (3 + 3) + 4u);
  // The scene still reached the HDR image.
  const auto hdr = halfTexels(readBack(rhi(), renderer->hdrImage, 8, 8, 8, 0, 0));
  EXPECT_NEAR(hdr[0], 0.6f, 1e-3f);
}

}  // namespace
