// The scene renderer: pipeline keys, view rectangles and the main pass as
// plain values, then meshes, pipelines, descriptor sets and the forward
// renderer on a real device with the validation layer on.
#include <gtest/gtest.h>

#include <cstring>

#include "pentol/src/rendering/forward_renderer.h"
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
  auto program = std::shared_ptr<Program>(reinterpret_cast<Program*>(0x1000), [](Program*) {});
  auto other = std::shared_ptr<Program>(reinterpret_cast<Program*>(0x2000), [](Program*) {});
  gfx::GraphicsPipelineKey base;
  base.program = program;
  base.vertexInput.bindingCount = 1;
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
  zero.material = gfx::Material::Properties{0, 0, 0, 0, false, false, false, 0, 0, 0, 0, 0, 0, 0, 0};
  zero.vertexInput.bindingCount = 0;
  zero.vertexInput.attributeCount = 0;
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
  EXPECT_EQ(ForwardRenderer::getProgramKey({"basic"}), "_basic");
  EXPECT_EQ(ForwardRenderer::getProgramKey({"a", "b"}), "_a_b");

  struct Case {
    Rect in;
    std::uint32_t granularity;
    std::uint32_t width;
    Rect out;
  };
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
  std::uint32_t addResolveAttachment(const ImageLayout& l) override {
    return add({"resolve", LoadOp::DontCare, StoreOp::Store, l.samples});
  }
  std::uint32_t addFragmentDensityAttachment(const ImageLayout& l) override {
    return add({"density", LoadOp::Load, StoreOp::DontCare, l.samples});
  }
  void setMultiview(bool enable, std::uint32_t views) override { multiview = {enable, views}; }
  std::uint32_t nextSubpass() override { return subpasses++; }
  void dependsOn(std::uint32_t) override {}
  void addColorInput(std::uint32_t) override {}
  void addColorOutput(std::uint32_t a) override { outputs.push_back("colour " + std::to_string(a)); }
  void addResolveOutput(std::uint32_t a) override { outputs.push_back("resolve " + std::to_string(a)); }
  void addDepthStencilOutput(std::uint32_t a) override { outputs.push_back("depth " + std::to_string(a)); }
  void preserve(std::uint32_t) override {}
  std::shared_ptr<RenderPass> build() override { return nullptr; }

  std::vector<Attachment> attachments;
  std::pair<bool, std::uint32_t> multiview{false, 0};
  std::uint32_t subpasses = 0;
  std::vector<std::string> outputs;

 private:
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
    const ImageLayout single{ImageFormat::R8G8B8A8_UNORM, 8, 8, 0, 2, 1, 1};
    const ImageLayout depth{ImageFormat::D32_SFLOAT, 8, 8, 0, 2, 1,
                            static_cast<std::int32_t>(c.samples)};
    ForwardRenderer::buildMainPass(builder, config, colour, single, nullptr, depth, c.providerDepth);
    EXPECT_EQ(builder.multiview, c.multiviewSetting) << c.name;
    std::vector<std::string> kinds;
    for (const auto& a : builder.attachments) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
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
  OffscreenProvider(Rhi& rhi, std::uint32_t width, std::uint32_t height, std::uint32_t layers,
                    std::uint32_t sets, bool depth)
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
        depth_.push_back({rhi.createImage({ImageFormat::D32_SFLOAT_S8_UINT, w, h, 0, l, 1, 1}, usage, nullptr)});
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
    if (gpu_->rhi) {
      rhi().flush()->wait();
    }
    spy_.reset();
    const std::vector<std::string> errors = gpu_->device->validationErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  vexa::pentol::rhi::vulkan::VulkanRhi& rhi() { return *gpu_->rhi; }

  std::vector<std::uint8_t> bytesOf(Buffer& buffer) {
    auto mapping = buffer.map({0, kEnd});
    EXPECT_TRUE(mapping);
    if (!mapping) return {};
    mapping->invalidate({0, kEnd});
    const auto* first = static_cast<const std::uint8_t*>(mapping->address);
    return std::vector<std::uint8_t>(first, first + buffer.size());
  }

  std::unique_ptr<Gpu> gpu_;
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
    rhi().indexTypeUint8 = c.uint8;
    const std::vector<XrVector3f> positions(c.vertices, XrVector3f{1, 2, 3});
    const std::vector<std::int64_t> indices = {0, 1, 2};
    auto result = gfx::createMesh(rhi(), c.primitive, 1, indices.size(), indices.data(),
                                  c.vertices, positions.data(), nullptr, nullptr, nullptr,
                                  {0, 0, 0}, {1, 2, 3}, "width");
    ASSERT_TRUE(result.value) << c.vertices;
    ASSERT_TRUE(result.syncPoint);
    result.syncPoint->wait();
    const gfx::Mesh& mesh = *result.value;
    EXPECT_EQ(mesh.indexType, c.type) << c.vertices << " vertices, primitive " << int(c.primitive);
    EXPECT_EQ(mesh.vertexInput.topology, c.topology);
    EXPECT_EQ(mesh.vertexInput.primitiveRestart, c.primitive == P::TriangleStripRestart);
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
    EXPECT_EQ(mesh.extent.x, 6.0f);
    EXPECT_EQ(mesh.extent.z, 6.0f);

    // The device buffers hold vertex after vertex at the stride.
    std::vector<std::uint8_t> expected;
    auto append = [&expected](const void* p, std::size_t n) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      expected.insert(expected.end(), b, b + n);
    };
    for (std::size_t v = 0; v < 3; ++v) {
      append(&positions[v], 12);
      if (c.normals) append(&normals[v], 12);
      if (c.colours) append(&colours[v], 16);
      if (c.uvs) append(&uvs[v], 8);
    }
    EXPECT_EQ(bytesOf(*mesh.vertexBuffer), expected);
    const std::vector<std::uint8_t> indexBytes = bytesOf(*mesh.indexBuffer);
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
  EXPECT_EQ(bytesOf(*narrow), (std::vector<std::uint8_t>{44, 0x70, 0xFF}));
  auto wide = gfx::createStagingIndexBuffer(rhi(), 3, 2, indices);
  ASSERT_TRUE(wide);
  EXPECT_EQ(bytesOf(*wide), (std::vector<std::uint8_t>{0x2C, 0x01, 0x70, 0x11, 0xFF, 0xFF}));

  const XrVector3f position{0, 0, 0};
  VertexInputState layout;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(gfx::createStagingIndexBuffer(rhi(), 0, 0, indices));
  EXPECT_FALSE(gfx::createStagingIndexBuffer(rhi(), 3, 0, indices));
  EXPECT_FALSE(gfx::createStagingVertexBuffer(rhi(), 0, &position, nullptr, nullptr, nullptr, layout));
  const std::int64_t three[] = {0, 1, 2};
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
    EXPECT_EQ(ds.depthWriteEnable, c.depth ? VK_TRUE : VK_FALSE);
    EXPECT_EQ(ds.depthCompareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
    EXPECT_EQ(ds.depthBoundsTestEnable, VK_FALSE);
    EXPECT_EQ(ds.stencilTestEnable, VK_TRUE);
    EXPECT_EQ(ds.front.passOp, VK_STENCIL_OP_REPLACE);
    EXPECT_EQ(ds.back.passOp, VK_STENCIL_OP_REPLACE);
    EXPECT_EQ(ds.front.reference, 3u);
    EXPECT_EQ(ds.front.compareOp, VK_COMPARE_OP_ALWAYS);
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

}  // namespace
