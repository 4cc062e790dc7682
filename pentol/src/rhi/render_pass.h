#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pentol/src/rhi/image.h"
#include "pentol/src/rhi/rhi_types.h"

namespace vexa::pentol::rhi {

enum class LoadOp : std::int32_t { Load = 0, Clear = 1, DontCare = 2 };
enum class StoreOp : std::int32_t { Store = 0, DontCare = 1 };

// Attachments, subpasses and their dependencies.
class RenderPass {
 public:
  virtual ~RenderPass() = default;
  // The number of colour attachments the subpass writes; 0 (with a message)
  // for a subpass the pass does not have.
  virtual std::uint32_t numColorAttachments(std::size_t subpass) const = 0;
};

// Declares a render pass: optional setMultiview, the attachments, then per
// subpass nextSubpass followed by its references and dependencies, then build.
// A pass holds at most 8 references of each kind over all its subpasses.
class RenderPassBuilder {
 public:
  virtual ~RenderPassBuilder() = default;
  virtual std::uint32_t addColorAttachment(const ImageLayout& layout, LoadOp load,
                                           StoreOp store) = 0;
  virtual std::uint32_t addDepthStencilAttachment(const ImageLayout& layout, LoadOp load,
                                                  StoreOp store, LoadOp stencilLoad,
                                                  StoreOp stencilStore) = 0;
  virtual std::uint32_t addResolveAttachment(const ImageLayout& layout) = 0;
  virtual std::uint32_t addFragmentDensityAttachment(const ImageLayout& layout) = 0;
  // Renders every later subpass into `views` layers at once.
  virtual void setMultiview(bool enable, std::uint32_t views) = 0;
  virtual std::uint32_t nextSubpass() = 0;
  // The current subpass reads, as input attachments, what `srcSubpass` wrote.
  virtual void dependsOn(std::uint32_t srcSubpass) = 0;
  virtual void addColorInput(std::uint32_t attachment) = 0;
  virtual void addColorOutput(std::uint32_t attachment) = 0;
  virtual void addResolveOutput(std::uint32_t attachment) = 0;
  virtual void addDepthStencilOutput(std::uint32_t attachment) = 0;
  virtual void preserve(std::uint32_t attachment) = 0;
  // Null on failure.
  virtual std::shared_ptr<RenderPass> build() = 0;
};

// One render-pass instance being recorded.
struct RenderPass_t;

// Image views bound to the attachments of a render pass.
class Framebuffer {
 public:
  virtual ~Framebuffer() = default;
  // Prepares an instance; records nothing yet. Empty vectors mean one
  // full-size viewport and scissor (one per view where the device allows).
  virtual RenderPass_t* beginRendering(Commands* commands, const std::vector<Rect>& viewports,
                                       const std::vector<Rect>& scissors) = 0;
  // Begins the pass (first call, with the clear values) or steps to the next
  // subpass, then executes the secondary recordings, if any.
  virtual void nextSubpass(RenderPass_t* pass, const std::vector<Commands*>& secondaries,
                           const std::vector<ClearValues>& clearValues) = 0;
  virtual void setViewport(RenderPass_t* pass) const = 0;
  virtual void setScissor(RenderPass_t* pass) const = 0;
  virtual void endRendering(RenderPass_t* pass) = 0;
  // The barrier applied to every attachment.
  virtual void insertMemoryBarrier(Commands* commands, const GpuMemoryBarrier& barrier) const = 0;
  // One tile rectangle per subpass.
  virtual std::vector<Rect> subpassTileSizes() const = 0;
  virtual Rect renderGranularity() const = 0;
  // The layout of the first attachment.
  virtual ImageLayout layout() const = 0;
  virtual std::uint32_t renderPassColorAttachmentCount(std::uint32_t subpass) const = 0;

  std::uint64_t subpassCount = 0;
};

}  // namespace vexa::pentol::rhi
