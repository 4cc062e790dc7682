// Programs, pipelines, descriptor sets and draws on a real device with the
// validation layer on: pixels and bytes read back.
#include <gtest/gtest.h>

#include <cstring>

#include "pentol/src/rhi/vulkan/vulkan_pipeline.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "vk_test_device.h"
#include "vk_test_shaders.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
using Usage = GpuMemoryBarrier::Usage;
constexpr std::uint64_t kEnd = Buffer::Region::kEnd;

// Pixels are read as little-endian words of R8G8B8A8, so red is the lowest byte and alpha the
// highest: 0xFF0000FF is the byte sequence FF 00 00 FF.
constexpr std::uint32_t kRed = 0xFF0000FFu;
constexpr std::uint32_t kGreen = 0xFF00FF00u;
constexpr std::uint32_t kBlue = 0xFFFF0000u;

// The arguments are positional, in the order vertex, index, uniform, storage, indirect. Flags not
// named here, such as segmented and hostAccess, keep their defaults and are set by the caller
// where needed.
Buffer::Usage usageOf(bool vertex, bool index, bool uniform, bool storage, bool indirect) {
  Buffer::Usage usage;
  usage.vertex = vertex;
  usage.index = index;
  usage.uniform = uniform;
  usage.storage = storage;
  usage.indirect = indirect;
  return usage;
}

// A position-only vertex layout (binding 0, vec2 at location 0).
VertexInputState positionsOnly(std::uint32_t stride = 8) {
  VertexInputState state;
  state.bindingCount = 1;
  state.bindings[0] = {0, stride, 0};
  state.attributeCount = 1;
  state.attributes[0] = {0, 0, ImageFormat::R32G32_SFLOAT, 0};
  return state;
}

// Position and colour interleaved in one buffer.
VertexInputState interleaved() {
  VertexInputState state;
  state.bindingCount = 1;
  // A vertex is a vec2 and a vec4, six floats or 24 bytes, and the colour starts at byte 8 after
  // the position.
  state.bindings[0] = {0, 24, 0};
  state.attributeCount = 2;
  state.attributes[0] = {0, 0, ImageFormat::R32G32_SFLOAT, 0};
  state.attributes[1] = {1, 0, ImageFormat::R32G32B32A32_SFLOAT, 8};
  return state;
}

// Position and colour in two buffers.
VertexInputState separate() {
  VertexInputState state;
  state.bindingCount = 2;
  state.bindings[0] = {0, 8, 0};
  // The colours have a stride of their own, 16 bytes for a vec4. Location 1 stays the same as in
  // the interleaved layout, but now reads binding 1 at offset 0, so one vertex shader fits both.
  state.bindings[1] = {1, 16, 0};
  state.attributeCount = 2;
  state.attributes[0] = {0, 0, ImageFormat::R32G32_SFLOAT, 0};
  state.attributes[1] = {1, 1, ImageFormat::R32G32B32A32_SFLOAT, 0};
  return state;
}

// Two triangles over x in [x0, x1], all of y.
std::vector<float> quad(float x0, float x1) {
  // Six x, y pairs in clip space, without shared vertices. For example, quad(-1, 0) covers the
  // left half of the target.
  return {x0, -1, x1, -1, x1, 1, x0, -1, x1, 1, x0, 1};
}

// One blend state for one colour output, so a pipeline made with it needs a subpass that has
// exactly one.
const std::vector<BlendState> kOneOpaque = {BlendState{}};

TEST(PipelineConversions, StateRecordsBecomeVulkanStructures) {
  using namespace vexa::pentol::rhi::vulkan;
  DepthStencilState depth;
  depth.depthTest = true;
  depth.depthCompare = VK_COMPARE_OP_LESS_OR_EQUAL;
  depth.stencilTest = true;
  // The values differ from field to field, so a conversion that swapped two operations or masks
  // would show in the checks below.
  depth.front = {1, 2, 3, 4, 0xF0, 0x0F, 7};
  const VkPipelineDepthStencilStateCreateInfo vkDepth = rhiDepthStencilStateToVkDepthStencilState(depth);
  EXPECT_EQ(vkDepth.depthTestEnable, VK_TRUE);
  // depthTest was set without a write flag, and the conversion must not switch writing on as well.
  EXPECT_EQ(vkDepth.depthWriteEnable, VK_FALSE);
  EXPECT_EQ(vkDepth.depthCompareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
  EXPECT_EQ(vkDepth.stencilTestEnable, VK_TRUE);
  EXPECT_EQ(vkDepth.front.passOp, 2);
  EXPECT_EQ(vkDepth.front.compareMask, 0xF0u);
  EXPECT_EQ(vkDepth.front.reference, 7u);
  EXPECT_EQ(vkDepth.maxDepthBounds, 0.0f);

  // The write mask 0x7 covers red, green and blue and leaves alpha out. Colour and alpha get
  // different factors and operations, so mixing up the two halves would be noticed.
  const BlendState blend{true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                         VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO,
                         VK_BLEND_OP_MAX, 0x7};
  const VkPipelineColorBlendAttachmentState vkBlend = rhiBlendStateToVkBlendState(blend);
  EXPECT_EQ(vkBlend.blendEnable, VK_TRUE);
  EXPECT_EQ(vkBlend.dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(vkBlend.alphaBlendOp, VK_BLEND_OP_MAX);
  EXPECT_EQ(vkBlend.colorWriteMask, 0x7u);

  struct IndexCase {
    std::uint32_t type;
    VkIndexType vk;
    const char* output;
  };
  // Value 3 lies outside the known index types. It must give the MAX_ENUM marker and a message,
  // while the valid types must print nothing.
  const IndexCase indexCases[] = {
      {0, VK_INDEX_TYPE_UINT8_EXT, ""},
      {1, VK_INDEX_TYPE_UINT16, ""},
      {2, VK_INDEX_TYPE_UINT32, ""},
      {3, VK_INDEX_TYPE_MAX_ENUM, "ERROR: Invalid Index Type: 3\n"},
  };
  for (const IndexCase& c : indexCases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(rhiIndexTypeToVkIndexType(static_cast<IndexType>(c.type)), c.vk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  }

  // The lists are compared in order. The flag for dynamic vertex input keeps viewport and scissor
  // in front and adds four states behind them.
  EXPECT_EQ(pipelineDynamicStates(false),
            (std::vector<VkDynamicState>{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR}));
  EXPECT_EQ(pipelineDynamicStates(true),
            (std::vector<VkDynamicState>{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                         VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
                                         VK_DYNAMIC_STATE_VERTEX_INPUT_EXT,
                                         VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE,
                                         VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE}));
}

class Drawing : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = true, .validation = true, .rendering = true});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gpu_->rhi);
    // The dynamic vertex input tests rely on both capabilities, so a device without them stops
    // here and not in the middle of a draw.
    ASSERT_TRUE(rhi().vertexInputDynamicState && rhi().extendedDynamicState);
  }
  void TearDown() override {
    // gtest runs TearDown even after SetUp has failed, hence the null check. The wait lets
    // submitted work finish before the validation errors are collected.
    if (gpu_->rhi) {
      rhi().flush()->wait();
    }
    const std::vector<std::string> errors = gpu_->device->validationErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  vexa::pentol::rhi::vulkan::VulkanRhi& rhi() { return *gpu_->rhi; }

  // Fills in default depth and raster state and a single opaque colour output. The dynamic flag
  // leaves the vertex layout to be set while recording; otherwise the layout given as input is
  // fixed in the pipeline.
  std::shared_ptr<GraphicsPipeline> pipeline(const std::shared_ptr<Program>& program,
                                             const std::shared_ptr<RenderPass>& pass,
                                             const VertexInputState& input, bool dynamic = false,
                                             std::size_t subpass = 0) {
    return rhi().createGraphicsPipeline(program, program->pipelineLayout(), pass, subpass, {},
                                        DepthStencilState{}, kOneOpaque, input, RasterState{},
                                        dynamic);
  }

  std::unique_ptr<Gpu> gpu_;
};

TEST_F(Drawing, BasicProgramDrawsTheCommittedColourOfADynamicUniformBuffer) {
  const std::vector<Program::Resource> dynamic = {{Program::Vertex, Program::Binding, "scene"}};
  auto loader = std::make_shared<ShaderFileLoader>();
  auto fromLoader = rhi().loadProgram(loader, Program::Type::Graphics, {"basic"}, dynamic).get();
  // From the bare name "basic" the graphics loader asks for the vertex stage first and then the
  // fragment stage, adding the suffixes itself.
  EXPECT_EQ(loader->requested(), (std::vector<std::string>{"basic.vert.spv", "basic.frag.spv"}));
  auto fromMemory =
      loadProgram(rhi(), Program::Type::Graphics, {"basic.vert.spv", "basic.frag.spv"}, dynamic);

  // A program loaded by name and one built from shader files in memory must behave alike, so both
  // go through the same drawing.
  for (const auto& program : {fromLoader, fromMemory}) {
    ASSERT_TRUE(program);
    ColourTarget target(rhi(), 8, 8);
    auto pipe = pipeline(program, target.renderPass, positionsOnly());
    ASSERT_TRUE(pipe);
    const std::vector<float> positions = {-1, -1, 1, -1, 1, 1, -1, 1};
    // The four corners are shared by two triangles through the indices, so the draw needs six
    // indices but only four vertices.
    const std::uint16_t indices[] = {0, 1, 2, 0, 2, 3};
    auto vertices = hostBuffer(rhi(), positions.data(), positions.size() * 4,
                               usageOf(true, false, false, false, false));
    auto index = hostBuffer(rhi(), indices, sizeof indices, usageOf(false, true, false, false, false));
    Buffer::Usage uniform = usageOf(false, false, true, false, false);
    uniform.segmented = true;
    auto scene = hostBuffer(rhi(), nullptr, 16, uniform);
    auto writeColour = [&](std::array<float, 4> colour) {
      // The order matters: take the current segment, write it, flush the mapping so the device can
      // see the bytes, then commit. Committing is what makes later binds use this segment.
      const Buffer::Region segment = scene->currentSegment();
      auto mapping = scene->map(segment);
      std::memcpy(mapping->address, colour.data(), 16);
      mapping->flush({0, kEnd});
      scene->commitSegment();
    };
    auto set = program->descriptorSetLayout(0)->allocate();
    ASSERT_TRUE(set);
    // The set is written once for both draws. What moves from one segment to the next is the
    // dynamic offset.
    set->update({{program->getBinding(dynamic[0]), scene, 0}});

    auto drawOnce = [&] {
      rhi().recordCommands(
          [&](Commands* commands) {
            RenderPass_t* pass = target.begin(commands);
            pipe->bind(commands);
            // The offset of the committed segment is supplied with this bind, so writeColour has
            // to run before the recording that is meant to show its colour.
            set->bind(commands, program->pipelineLayout(), 0, PipelineBindPoint::Graphics);
            const std::uint64_t offset = 0;
            rhi().bindVertexBuffers(commands, 0, 1, &vertices, &offset);
            rhi().bindIndexBuffer(commands, index, 0, IndexType::Uint16);
            rhi().drawIndexed(commands, 6, 1, 0, 0, 0);
            target.end(commands, pass);
          },
          nullptr, 0);
      // The target can be read back only after the batch has been submitted and finished.
      rhi().flush()->wait();
      return target.pixels();
    };
    writeColour({1, 0, 0, 1});
    for (std::uint32_t pixel : drawOnce()) ASSERT_EQ(pixel, kRed);
    writeColour({0, 1, 0, 1});  // the other segment; the set is not updated
    for (std::uint32_t pixel : drawOnce()) ASSERT_EQ(pixel, kGreen);
  }
}

TEST_F(Drawing, OnePipelineWithDynamicVertexInputDrawsTwoVertexLayouts) {
  auto program = loadProgram(rhi(), Program::Type::Graphics, {"mesh.vert.spv", "basic.frag.spv"});
  ASSERT_TRUE(program);
  ColourTarget target(rhi(), 8, 8);
  // The last argument makes the vertex input dynamic. The interleaved layout passed here is no
  // longer binding for the draws, which set their own.
  auto pipe = pipeline(program, target.renderPass, interleaved(), true);
  ASSERT_TRUE(pipe);
  // Left half red, interleaved; right half blue, positions and colours apart.
  std::vector<float> left;
  const std::vector<float> leftPositions = quad(-1, 0);
  for (std::size_t v = 0; v < 6; ++v) {
    // Each vertex becomes x, y, r, g, b, a, so the buffer ends up with 36 floats, or 144 bytes,
    // matching the 24-byte stride.
    left.insert(left.end(), {leftPositions[2 * v], leftPositions[2 * v + 1], 1, 0, 0, 1});
  }
  const std::vector<float> rightPositions = quad(0, 1);
  std::vector<float> rightColours;
  for (int v = 0; v < 6; ++v) rightColours.insert(rightColours.end(), {0, 0, 1, 1});
  const Buffer::Usage vertex = usageOf(true, false, false, false, false);
  // The order of the array matters: the second draw takes two buffers starting at index 1, so
  // positions land in binding 0 and colours in binding 1.
  std::shared_ptr<Buffer> buffers[] = {
      hostBuffer(rhi(), left.data(), left.size() * 4, vertex),
      hostBuffer(rhi(), rightPositions.data(), rightPositions.size() * 4, vertex),
      hostBuffer(rhi(), rightColours.data(), rightColours.size() * 4, vertex)};
  const std::uint64_t offsets[] = {0, 0};
  rhi().recordCommands(
      [&](Commands* commands) {
        RenderPass_t* pass = target.begin(commands);
        pipe->bind(commands);
        // With dynamic vertex input the pipeline supplies no layout of its own, so one has to be
        // recorded before the first draw.
        rhi().setVertexInput(commands, interleaved());
        rhi().bindVertexBuffers(commands, 0, 1, &buffers[0], offsets);
        rhi().draw(commands, 6, 1, 0, 0);
        // Only the layout and the buffers change here. The pipeline stays bound, which is the
        // point of the test.
        rhi().setVertexInput(commands, separate());
        rhi().bindVertexBuffers(commands, 0, 2, &buffers[1], offsets);
        rhi().draw(commands, 6, 1, 0, 0);
        target.end(commands, pass);
      },
      nullptr, 0);
  rhi().flush()->wait();
  const std::vector<std::uint32_t> pixels = target.pixels();
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Clip-space x = 0 falls at (0 + 1) / 2 * 8 = 4, on the border between two pixels. No pixel
      // centre lies on the shared edge, so columns 0 to 3 are red and 4 to 7 blue.
      ASSERT_EQ(pixels[y * 8 + x], x < 4 ? kRed : kBlue) << x << "," << y;
    }
  }
}

TEST_F(Drawing, MultiviewPassWritesTwoLayersAndASecondSubpassReadsTheFirst) {
  constexpr std::int32_t kSize = 8;
  const ImageLayout layout{ImageFormat::R8G8B8A8_UNORM, kSize, kSize, 0, 2, 1, 1};
  Image::Usage usage;
  usage.attachment = true;
  usage.inputAttachment = true;
  usage.transfer = true;
  auto first = rhi().createImage(layout, usage, nullptr);
  auto second = rhi().createImage(layout, usage, nullptr);
  ASSERT_TRUE(first && second);
  // Each view spans both array layers, because with multiview the view index chooses the layer
  // that is written.
  auto firstView = first->createView(Image::View::Type2DArray, {0, 1}, {0, 2});
  auto secondView = second->createView(Image::View::Type2DArray, {0, 1}, {0, 2});

  auto builder = rhi().createRenderPassBuilder();
  builder->setMultiview(true, 2);
  // The attachments are numbered in the order they are added, and the framebuffer's views must
  // follow the same order: the first image for a, the second for b.
  const std::uint32_t a = builder->addColorAttachment(layout, LoadOp::Clear, StoreOp::Store);
  const std::uint32_t b = builder->addColorAttachment(layout, LoadOp::Clear, StoreOp::Store);
  // nextSubpass also opens the first subpass, so the two calls describe two subpasses, numbered 0
  // and 1.
  builder->nextSubpass();
  builder->addColorOutput(a);
  builder->nextSubpass();
  builder->addColorInput(a);
  builder->addColorOutput(b);
  // The second subpass reads what the first wrote. Without this dependency nothing would order the
  // read after the write.
  builder->dependsOn(0);
  auto renderPass = builder->build();
  ASSERT_TRUE(renderPass);
  auto framebuffer = rhi().createFramebuffer(renderPass, {firstView, secondView}, kSize, kSize);
  ASSERT_TRUE(framebuffer);

  auto views = loadProgram(rhi(), Program::Type::Graphics,
                           {"multiview.vert.spv", "basic.frag.spv"});
  auto reader = loadProgram(rhi(), Program::Type::Graphics,
                            {"multiview.vert.spv", "input.frag.spv"});
  ASSERT_TRUE(views && reader);
  // A pipeline works only in the subpass it was built for, hence 0 and 1. Both have an empty
  // vertex input, so the vertex shader has to produce the three vertices by itself.
  auto pipe0 = pipeline(views, renderPass, VertexInputState{}, false, 0);
  auto pipe1 = pipeline(reader, renderPass, VertexInputState{}, false, 1);
  ASSERT_TRUE(pipe0 && pipe1);
  auto set = reader->descriptorSetLayout(0)->allocate();
  // The input attachment is bound through an ordinary descriptor set, and must be the same view
  // that the framebuffer uses for attachment a.
  set->update({{reader->getBinding({Program::Fragment, Program::Binding, "previous"}), firstView, 0}});

  Buffer::Usage host;
  host.hostAccess = true;
  // Two layers of 8 by 8 pixels at 4 bytes each take 512 bytes.
  auto readFirst = rhi().createBuffer(kSize * kSize * 4 * 2, host);
  auto readSecond = rhi().createBuffer(kSize * kSize * 4 * 2, host);
  BufferImageCopyRange ranges[2];
  for (std::uint32_t layer = 0; layer < 2; ++layer) {
    // Layers are packed one after the other: layer 0 starts at byte 0 and layer 1 at 8 * 8 * 4 =
    // 256.
    ranges[layer].bufferOffset = layer * kSize * kSize * 4;
    ranges[layer].image.width = ranges[layer].image.height = kSize;
    ranges[layer].image.baseArrayLayer = layer;
  }
  rhi().recordCommands(
      [&](Commands* commands) {
        RenderPass_t* pass = framebuffer->beginRendering(commands, {}, {});
        // As in the builder, the first nextSubpass enters subpass 0. It takes a clear value for
        // each of the two attachments, since both are loaded with Clear.
        framebuffer->nextSubpass(pass, {}, {ClearValues{}, ClearValues{}});
        // Viewport and scissor are dynamic states of these pipelines. Set once here, they stay in
        // force for the draw in the second subpass as well.
        framebuffer->setViewport(pass);
        framebuffer->setScissor(pass);
        pipe0->bind(commands);
        rhi().draw(commands, 3, 1, 0, 0);
        framebuffer->nextSubpass(pass, {}, {});
        pipe1->bind(commands);
        set->bind(commands, reader->pipelineLayout(), 0, PipelineBindPoint::Graphics);
        rhi().draw(commands, 3, 1, 0, 0);
        framebuffer->endRendering(pass);
        // The attachment writes must be finished and visible before the copies read the images, so
        // the barrier stands between the end of the pass and the first copy.
        framebuffer->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::attachment,
                                                    Usage::transferSrc, true});
        first->copyToBuffer(commands, readFirst, ranges, 2);
        second->copyToBuffer(commands, readSecond, ranges, 2);
      },
      nullptr, 0);
  rhi().flush()->wait();
  auto words = [](Buffer& buffer) {
    auto mapping = buffer.map({0, kEnd});
    // Invalidating makes the device's writes visible to the host, and so has to come before the
    // copy out of the mapping.
    mapping->invalidate({0, kEnd});
    std::vector<std::uint32_t> out(kSize * kSize * 2);
    std::memcpy(out.data(), mapping->address, out.size() * 4);
    return out;
  };
  const std::vector<std::uint32_t> firstPixels = words(*readFirst);
  const std::vector<std::uint32_t> secondPixels = words(*readSecond);
  // Words 0 to 63 are layer 0 and words 64 to 127 layer 1. Red in one and green in the other shows
  // that the two views were drawn with different view indices.
  for (std::size_t i = 0; i < kSize * kSize; ++i) {
    ASSERT_EQ(firstPixels[i], kRed);
    ASSERT_EQ(firstPixels[kSize * kSize + i], kGreen);
    // The second subpass adds blue to the red it reads, giving 0xFFFF00FF.
    ASSERT_EQ(secondPixels[i], kRed | kBlue);
    // lavapipe reads a multiview input attachment from the first layer in
    // every view, so only the blue the second subpass adds is certain here.
    ASSERT_EQ(blue(secondPixels[kSize * kSize + i]), 0xFFu);
    ASSERT_EQ(alpha(secondPixels[kSize * kSize + i]), 0xFFu);
  }
}

TEST_F(Drawing, DispatchAndDispatchIndirectFillStorageBuffers) {
  auto loader = std::make_shared<ShaderFileLoader>();
  auto program = rhi().loadProgram(loader, Program::Type::Compute, {"fill"}, {}).get();
  ASSERT_TRUE(program);
  EXPECT_EQ(loader->requested(), std::vector<std::string>{"fill.comp.spv"});
  auto pipe = rhi().createComputePipeline(program, program->pipelineLayout(), "main");
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->program(), program);
  constexpr std::uint32_t kCount = 256;
  const Buffer::Usage storage = usageOf(false, false, false, true, false);
  auto direct = hostBuffer(rhi(), nullptr, kCount * 4, storage);
  auto indirect = hostBuffer(rhi(), nullptr, kCount * 4, storage);
  // Four groups cover the 256 elements, so the shader must handle 64 per group. The three words
  // have the layout of VkDispatchIndirectCommand, and both dispatches therefore do the same amount
  // of work.
  const std::uint32_t groups[] = {kCount / 64, 1, 1};
  auto arguments = hostBuffer(rhi(), groups, sizeof groups, usageOf(false, false, false, false, true));
  const Point_t* data = program->getBinding({Program::Compute, Program::Binding, "data"});
  const Point_t* params = program->getBinding({Program::Compute, Program::PushConstant, "Params"});
  ASSERT_TRUE(data && params);
  // Both sets are bound within one recording. Reusing a single set would mean updating it after it
  // was bound, which Vulkan does not allow for an ordinary set.
  auto directSet = program->descriptorSetLayout(0)->allocate();
  auto indirectSet = program->descriptorSetLayout(0)->allocate();
  directSet->update({{data, direct, 0}});
  indirectSet->update({{data, indirect, 0}});
  rhi().recordCommands(
      [&](Commands* commands) {
        pipe->bind(commands);
        const std::uint32_t base1 = 1000;
        directSet->bind(commands, pipe->pipelineLayout(), 0, PipelineBindPoint::Compute);
        rhi().setPushConstants(commands, pipe->pipelineLayout(), params, &base1);
        rhi().dispatch(commands, kCount / 64, 1, 1);
        // A different base for the second dispatch shows that each one ran with its own push
        // constant and its own buffer.
        const std::uint32_t base2 = 5000;
        indirectSet->bind(commands, pipe->pipelineLayout(), 0, PipelineBindPoint::Compute);
        rhi().setPushConstants(commands, pipe->pipelineLayout(), params, &base2);
        rhi().dispatchIndirect(commands, arguments, 0);
        direct->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::computeWrite,
                                               Usage::transferSrc, true}, {0, kEnd});
      },
      nullptr, 0);
  arguments.reset();  // the recording keeps the indirect buffer alive
  rhi().flush()->wait();
  // Element i must hold base + i, so the direct buffer ends with 1255 and the indirect one with
  // 5255. A missing group would leave a run of 64 wrong values.
  for (auto& [buffer, base] : {std::pair{direct, 1000u}, std::pair{indirect, 5000u}}) {
    auto mapping = buffer->map({0, kEnd});
    mapping->invalidate({0, kEnd});
    const auto* values = static_cast<const std::uint32_t*>(mapping->address);
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(values[i], base + i);
  }
}

TEST_F(Drawing, AnIndirectDrawBufferOutlivesItsReleaseAndOversizedInputsAreRefused) {
  auto program = loadProgram(rhi(), Program::Type::Graphics, {"mesh.vert.spv", "basic.frag.spv"});
  ColourTarget target(rhi(), 8, 8);
  auto pipe = pipeline(program, target.renderPass, interleaved());
  ASSERT_TRUE(pipe);
  std::vector<float> vertices;
  const std::vector<float> positions = quad(-1, 1);
  for (std::size_t v = 0; v < 6; ++v) {
    vertices.insert(vertices.end(), {positions[2 * v], positions[2 * v + 1], 0, 1, 0, 1});
  }
  auto vertexBuffer = hostBuffer(rhi(), vertices.data(), vertices.size() * 4,
                                 usageOf(true, false, false, false, false));
  const std::uint32_t command[] = {6, 1, 0, 0};  // vertices, instances, first vertex, first instance
  std::string refusals;
  auto arguments = hostBuffer(rhi(), command, sizeof command, usageOf(false, false, false, false, true));
  rhi().recordCommands(
      [&](Commands* commands) {
        RenderPass_t* pass = target.begin(commands);
        pipe->bind(commands);
        const std::uint64_t offset = 0;
        rhi().bindVertexBuffers(commands, 0, 1, &vertexBuffer, &offset);
        // One draw is read from offset 0 with a stride of 16 bytes, the size of the four words in
        // the command.
        rhi().drawIndirect(commands, arguments, 0, 1, 16);
        // Refused with a message, recording nothing the validation layer could see.
        testing::internal::CaptureStdout();
        // The refused calls come after the valid draw and inside the open pass. Had one of them
        // been recorded, the validation layer could report it and TearDown would fail.
        rhi().bindIndexBuffer(commands, vertexBuffer, 0, static_cast<IndexType>(3));
        VertexInputState tooMany = interleaved();
        // Nine attributes exceed the limit of eight, while the single binding is still allowed.
        tooMany.attributeCount = 9;
        rhi().setVertexInput(commands, tooMany);
        std::shared_ptr<Buffer> three[3] = {vertexBuffer, vertexBuffer, vertexBuffer};
        const std::uint64_t zeros[3] = {0, 0, 0};
        rhi().bindVertexBuffers(commands, 0, 3, three, zeros);
        // The capture ends inside the recording callback, so the text holds just these three
        // messages in the order of the calls. It is compared after the batch has finished.
        refusals = testing::internal::GetCapturedStdout();
        target.end(commands, pass);
      },
      nullptr, 0);
  arguments.reset();  // released while the batch is not even submitted
  rhi().flush()->wait();
  // Green everywhere means the draw found its arguments intact although the caller had already let
  // go of the buffer.
  for (std::uint32_t pixel : target.pixels()) ASSERT_EQ(pixel, kGreen);
  EXPECT_EQ(refusals,
            "ERROR: Invalid Index Type: 3\n"
            "ERROR: vertex input with 1 bindings and 9 attributes; at most 2 and 8 are supported\n"
            "ERROR: bindVertexBuffers binds at most 2 buffers, 3 given\n");

  // The same limits hold for a layout fixed in the pipeline. Creation must then return null with
  // the message, here for three bindings against a limit of two.
  VertexInputState threeBindings = interleaved();
  threeBindings.bindingCount = 3;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(pipeline(program, target.renderPass, threeBindings));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: vertex input with 3 bindings and 2 attributes; at most 2 and 8 are supported\n");
}

TEST_F(Drawing, TessellationProgramWithTriangleListWarnsOnceAndDraws) {
  // The four stages are given in pipeline order: vertex, tessellation control, tessellation
  // evaluation, fragment.
  auto program = loadProgram(rhi(), Program::Type::Tessellation,
                             {"tess.vert.spv", "tess.tesc.spv", "tess.tese.spv", "basic.frag.spv"});
  ASSERT_TRUE(program);
  ColourTarget target(rhi(), 8, 8);
  VertexInputState input = positionsOnly();
  // The topology is deliberately not the patch list that tessellation requires. Creation must
  // replace it and keep the three control points given here.
  input.topology = PrimitiveTopology::TriangleList;
  input.patchControlPoints = 3;
  testing::internal::CaptureStdout();
  auto pipe = pipeline(program, target.renderPass, input);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pipe);
  const std::string warning =
      "ERROR: Warning, using tessellation but vertex input state not PatchList. Forcing "
      "PatchList with 3 control points\n";
  // The whole captured text is compared, so a second copy of the warning or another message would
  // fail as well.
  EXPECT_EQ(out, warning);
  const std::vector<float> positions = quad(-1, 1);
  auto vertices = hostBuffer(rhi(), positions.data(), positions.size() * 4,
                             usageOf(true, false, false, false, false));
  rhi().recordCommands(
      [&](Commands* commands) {
        RenderPass_t* pass = target.begin(commands);
        pipe->bind(commands);
        const std::uint64_t offset = 0;
        rhi().bindVertexBuffers(commands, 0, 1, &vertices, &offset);
        // With three control points per patch, the six vertices form two patches, one for each
        // triangle of the quad.
        rhi().draw(commands, 6, 1, 0, 0);
        target.end(commands, pass);
      },
      nullptr, 0);
  rhi().flush()->wait();
  // The buffer holds positions alone, so the green comes from the shaders. A gap between the two
  // patches would show as a pixel of another colour.
  for (std::uint32_t pixel : target.pixels()) ASSERT_EQ(pixel, kGreen);
}

}  // namespace
