#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pentol/src/common/asset.h"

#include "pentol/src/common/json_val.h"
#include "pentol/src/rhi/buffer.h"
#include "pentol/src/rhi/descriptor_set.h"
#include "pentol/src/rhi/image.h"
#include "pentol/src/rhi/pipeline.h"
#include "pentol/src/rhi/program.h"
#include "pentol/src/rhi/render_pass.h"
#include "pentol/src/rhi/rhi_types.h"
#include "pentol/src/rhi/texture.h"

namespace vexa::pentol::rhi {

// The rendering library's device object: creates GPU objects, records
// command lists and submits them. Owned through std::shared_ptr.
//
// Calling order of one frame: any number of recordings (beginRecording,
// record, endRecording, or one recordCommands) from one or several threads;
// optionally flush and wait; advanceFrame once, from a thread that has no
// recording open.
class Rhi {
 public:
  // Capabilities, filled once at creation; read them before choosing a technique.
  bool vertexInputDynamicState = false;
  bool extendedDynamicState = false;
  bool layeredRendering = false;
  bool shaderBufferInt64Atomics = false;
  bool shaderSharedInt64Atomics = false;
  bool indexTypeUint8 = false;
  bool textureCompressionAstcHdr = false;
  bool filterMinmaxSingleComponentFormats = false;
  bool cooperativeMatrix = false;
  bool dynamicRendering = false;
  bool externalMemoryFd = false;

  virtual ~Rhi() = default;

  // The settings given at creation, including the keys creation added.
  virtual const json::JsonVal& json() const = 0;

  // A new image with its own memory (unless deferred); `external` supplies the
  // handle types of an exportable image and may be null otherwise.
  virtual std::shared_ptr<Image> createImage(const ImageLayout& layout, const Image::Usage& usage,
                                             const Memory::ExternalNativeMemory* external) = 0;
  // Wraps a native image that the caller keeps owning; null for a null handle.
  virtual std::shared_ptr<Image> importImage(const ImageLayout& layout, const Image::Usage& usage,
                                             void* nativeImage) = 0;
  virtual std::shared_ptr<Buffer> createBuffer(std::size_t size, const Buffer::Usage& usage) = 0;
  // Wraps a native buffer that the caller keeps owning.
  virtual std::shared_ptr<Buffer> importBuffer(std::size_t size, const Buffer::Usage& usage,
                                               void* nativeBuffer) = 0;
  // A framebuffer of one layer over `attachments`, in attachment order.
  virtual std::shared_ptr<Framebuffer> createFramebuffer(
      const std::shared_ptr<RenderPass>& renderPass,
      const std::vector<std::shared_ptr<Image::View>>& attachments, std::uint32_t width,
      std::uint32_t height) = 0;
  // A view plus a sampler shared between textures of equal parameters.
  virtual std::shared_ptr<Texture> createTexture(const std::shared_ptr<Image::View>& view,
                                                 const Texture::Parameters& parameters) = 0;
  virtual std::shared_ptr<Memory> createMemoryFromExternal(
      const Memory::ExternalNativeMemory* external, std::size_t size) = 0;
  virtual std::shared_ptr<Memory> createMemory(std::uint32_t memoryTypeIndex, std::size_t size) = 0;

  // A program from shader files "<name>.vert.spv" and so on, fetched through
  // `loader`. The work runs when the result is first asked for; null on failure.
  // `dynamicResources` name uniform or storage buffers bound with dynamic offsets.
  virtual std::future<std::shared_ptr<Program>> loadProgram(
      const std::shared_ptr<IAssetLoader>& loader, Program::Type type,
      const std::vector<std::string>& shaderNames,
      const std::vector<Program::Resource>& dynamicResources) = 0;
  // A program from SPIR-V in memory, which must stay valid until the result exists.
  virtual std::future<std::shared_ptr<Program>> loadProgram(
      Program::Type type, const std::vector<const void*>& spirvBytecode,
      const std::vector<std::size_t>& bytecodeLengths,
      const std::vector<Program::Resource>& dynamicResources) = 0;
  virtual std::shared_ptr<ComputePipeline> createComputePipeline(
      const std::shared_ptr<Program>& program, const std::shared_ptr<PipelineLayout>& layout,
      const std::string& entryPoint) = 0;
  // Viewport and scissor are always dynamic; `dynamicVertexInput` makes the
  // topology and the vertex input dynamic too.
  virtual std::shared_ptr<GraphicsPipeline> createGraphicsPipeline(
      const std::shared_ptr<Program>& program, const std::shared_ptr<PipelineLayout>& layout,
      const std::shared_ptr<RenderPass>& renderPass, std::size_t subpass,
      const std::vector<Program::Specialization>& specializations,
      const DepthStencilState& depthStencil, const std::vector<BlendState>& blend,
      const VertexInputState& vertexInput, const RasterState& raster,
      bool dynamicVertexInput) = 0;

  // Opens a recording (null when no recorder could be made). A non-zero count
  // records into the caller's first native command buffer, submitting nothing.
  virtual CommandRecorder* beginRecording(void* const* nativeCommandBuffers, std::size_t count) = 0;
  // Closes a recording; null is ignored.
  virtual void endRecording(CommandRecorder* recorder) = 0;
  // One call, one command list, one sync point. When no recorder can be had,
  // nothing is recorded and the sync point is empty.
  virtual std::unique_ptr<SyncPoint> recordCommands(std::function<void(Commands*)>&& callback,
                                                    void* const* nativeCommandBuffers,
                                                    std::size_t count);

  // Recording operations: one Vulkan command (or a short fixed sequence) each.
  virtual void dispatch(Commands* commands, int x, int y, int z) = 0;
  virtual void dispatchIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                                std::uint64_t offset) = 0;
  // `data` holds as many bytes as the block has.
  virtual void setPushConstants(Commands* commands, const std::shared_ptr<PipelineLayout>& layout,
                                const Point_t* binding, const void* data) = 0;
  virtual void drawIndexedIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                                   std::uint64_t offset, std::uint32_t drawCount,
                                   std::uint32_t stride) = 0;
  virtual void drawIndirect(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                            std::uint64_t offset, std::uint32_t drawCount,
                            std::uint32_t stride) = 0;
  virtual void drawIndexed(Commands* commands, std::uint32_t indexCount,
                           std::uint32_t instanceCount, std::uint32_t firstIndex,
                           std::int32_t vertexOffset, std::uint32_t firstInstance) = 0;
  virtual void draw(Commands* commands, std::uint32_t vertexCount, std::uint32_t instanceCount,
                    std::uint32_t firstVertex, std::uint32_t firstInstance) = 0;
  virtual void setViewport(Commands* commands, std::uint32_t first, std::uint32_t count,
                           const Viewport* viewports) = 0;
  virtual void setScissor(Commands* commands, std::uint32_t first, std::uint32_t count,
                          const Rect* scissors) = 0;
  // Needs extendedDynamicState.
  virtual void setPrimitiveTopology(Commands* commands, PrimitiveTopology topology,
                                    bool primitiveRestart) = 0;
  // Vertex and index buffers are not kept alive by the recording: the caller
  // keeps them until its work has completed. At most 2 vertex buffers.
  virtual void bindVertexBuffers(Commands* commands, std::uint32_t firstBinding,
                                 std::uint32_t count, const std::shared_ptr<Buffer>* buffers,
                                 const std::uint64_t* offsets) = 0;
  // Needs vertexInputDynamicState and extendedDynamicState; also sets the
  // topology and primitive restart.
  virtual void setVertexInput(Commands* commands, const VertexInputState& state) = 0;
  virtual void bindIndexBuffer(Commands* commands, const std::shared_ptr<Buffer>& buffer,
                               std::uint64_t offset, IndexType type) = 0;

  // Submits pending work, moves to the next frame slot and returns the GPU
  // busy time measured for the slot being reused, in nanoseconds.
  virtual double advanceFrame() = 0;
  // Submits everything recorded so far.
  virtual std::unique_ptr<SyncPoint> flush() = 0;
  // The device-wide sync point that every flush raises.
  virtual std::shared_ptr<SyncPoint> lastSubmission() = 0;
  // Runs once at the end of the device object's teardown.
  virtual void setDestructorCallback(std::function<void()>&& callback) = 0;
  // Fraction of GPU time busy, measured at the last advanceFrame.
  virtual double gpuUtilization() = 0;

  virtual std::shared_ptr<RenderPassBuilder> createRenderPassBuilder() = 0;

  // Labelled regions of a command list (when debug utils are on).
  virtual void beginDebugMarker(Commands* commands, const std::string& label) = 0;
  virtual void endDebugMarker(Commands* commands) = 0;
};

}  // namespace vexa::pentol::rhi
