/*
 * Plain state structs that describe a graphics pipeline, and the interfaces of finished graphics
 * and compute pipelines. A caller fills the structs before creation; the finished object is then
 * bound to a command recording and supplies the layout that push constants and descriptor sets are
 * recorded against.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "pentol/src/rhi/descriptor_set.h"
#include "pentol/src/rhi/image.h"
#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi {

// A forward declaration is enough because only a shared_ptr to it is returned below; code that
// uses the program needs its full definition.
class Program;

// Enumerated fields hold Vulkan's values and pass to Vulkan unchanged.
struct StencilFaceState {
  std::uint32_t failOp = 0;
  std::uint32_t passOp = 0;
  std::uint32_t depthFailOp = 0;
  std::uint32_t compareOp = 0;
  std::uint32_t compareMask = 0;
  // With a mask of 0 stencil operations change no bits, so a material that writes stencil has to
  // set it.
  std::uint32_t writeMask = 0;
  std::uint32_t reference = 0;
};

struct DepthStencilState {
  bool depthTest = false;
  bool depthWrite = false;
  // 0 is VK_COMPARE_OP_NEVER: turning on depthTest without choosing an operation rejects every
  // fragment.
  std::uint32_t depthCompare = 0;
  bool depthBoundsTest = false;
  bool stencilTest = false;
  StencilFaceState front;
  StencilFaceState back;
};

// One per colour attachment of the subpass.
struct BlendState {
  bool enable = false;
  std::uint32_t srcColor = 0;
  std::uint32_t dstColor = 0;
  std::uint32_t colorOp = 0;
  std::uint32_t srcAlpha = 0;
  std::uint32_t dstAlpha = 0;
  std::uint32_t alphaOp = 0;
  // One bit per channel, red lowest; 0xF writes all four.
  std::uint32_t writeMask = 0xF;
};

struct RasterState {
  std::uint32_t frontFace = 0;  // VkFrontFace
  std::uint32_t cullMode = 0;   // VkCullModeFlags
};

// Vulkan's primitive topologies (0 point list ... 10 patch list).
enum class PrimitiveTopology : std::uint32_t {
  PointList = 0,
  LineList = 1,
  LineStrip = 2,
  TriangleList = 3,
  TriangleStrip = 4,
  TriangleFan = 5,
  LineListWithAdjacency = 6,
  LineStripWithAdjacency = 7,
  TriangleListWithAdjacency = 8,
  TriangleStripWithAdjacency = 9,
  PatchList = 10,
};

// 0 is 8-bit indices, 1 16-bit, 2 32-bit.
enum class IndexType : std::uint32_t { Uint8 = 0, Uint16 = 1, Uint32 = 2 };

// At most 2 bindings and 8 attributes.
struct VertexInputState {
  struct Binding {
    std::uint32_t binding = 0;
    std::uint32_t stride = 0;
    std::uint32_t inputRate = 0;  // VkVertexInputRate
  };
  struct Attribute {
    std::uint32_t location = 0;
    std::uint32_t binding = 0;
    ImageFormat format = ImageFormat::R32G32_SFLOAT;
    // Bytes from the start of the vertex within its binding: a normal packed after a three-float
    // position has offset 12.
    std::uint32_t offset = 0;
  };
  static constexpr std::uint32_t kMaxBindings = 2;
  static constexpr std::uint32_t kMaxAttributes = 8;

  // Counts the entries in use from the front of the fixed array, so it must not exceed
  // kMaxBindings.
  std::uint32_t bindingCount = 0;
  Binding bindings[kMaxBindings];
  std::uint32_t attributeCount = 0;
  Attribute attributes[kMaxAttributes];
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
  bool primitiveRestart = false;
  // Vulkan uses this only with PatchList; 3 makes each patch a triangle's worth of control points.
  std::uint32_t patchControlPoints = 3;
};

class GraphicsPipeline {
 public:
  virtual ~GraphicsPipeline() = default;
  virtual void bind(Commands* commands) = 0;
  virtual std::shared_ptr<PipelineLayout> pipelineLayout() const = 0;
};

class ComputePipeline {
 public:
  virtual ~ComputePipeline() = default;
  virtual void bind(Commands* commands) = 0;
  virtual std::shared_ptr<Program> program() const = 0;
  virtual std::shared_ptr<PipelineLayout> pipelineLayout() const = 0;
};

}  // namespace vexa::pentol::rhi
