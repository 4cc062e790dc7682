// The Vulkan compositor's frame recording: which of a frame's draws reach
// each eye and how (a copy, one draw for two whole-eye layers, render passes
// bounded to the pixels the layers cover), recorded into the frame's command
// buffer when the frame is submitted.

#include <algorithm>
#include <array>
#include <vector>

#include "compositor/sim_compositor_vulkan.h"
#include "compositor/sim_compositor_vulkan_details.h"
#include "rendering/sim_vulkan_loader.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_swapchain_data.h"

namespace tessaly {

using namespace compositor_vulkan;

namespace {

std::uint64_t pixelsOf(const VkRect2D& rect) {
  return static_cast<std::uint64_t>(rect.extent.width) * static_cast<std::uint64_t>(rect.extent.height);
}

// The smallest rectangle holding both.
VkRect2D boundsOf(const VkRect2D& a, const VkRect2D& b) {
  const std::int64_t left = std::min(a.offset.x, b.offset.x);
  const std::int64_t top = std::min(a.offset.y, b.offset.y);
  const std::int64_t right = std::max(std::int64_t{a.offset.x} + a.extent.width, std::int64_t{b.offset.x} + b.extent.width);
  const std::int64_t bottom =
      std::max(std::int64_t{a.offset.y} + a.extent.height, std::int64_t{b.offset.y} + b.extent.height);
  VkRect2D rect{};
  rect.offset = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
  rect.extent = {static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
  return rect;
}

// Slots 4 and 5 test a layer against the depth the layers before it wrote.
bool depthTested(const int slot) { return slot == 4 || slot == 5; }

// The colour-only passes' pipeline that draws a slot's colours: slots 0 and
// 1 and the depth-writing 6 and 7 (whose colours are theirs) as 8 and 9.
int colorOnlySlot(const int slot) {
  switch (slot) {
    case 0:
    case 6:
      return 8;
    case 1:
    case 7:
      return 9;
    default:
      return slot;
  }
}

}  // namespace

std::vector<CompositorVulkan::LoadedPass> CompositorVulkan::loadedPasses(const std::vector<VkRect2D>& rects) {
  // Draws in order, each joining the pass before it while the pass's bounds
  // with it hold no more pixels than the two apart: every pass then holds no
  // more pixels than its draws' rectangles together, and the order of the
  // draws (which blend over each other) is kept.
  std::vector<LoadedPass> passes;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (!passes.empty()) {
      LoadedPass& last = passes.back();
      const VkRect2D joined = boundsOf(last.area, rects[i]);
      if (pixelsOf(joined) <= pixelsOf(last.area) + pixelsOf(rects[i])) {
        last.area = joined;
        last.end = i + 1;
        continue;
      }
    }
    passes.push_back({i, i + 1, rects[i]});
  }
  return passes;
}

void CompositorVulkan::recordPairedDraw(VkCommandBuffer commandBuffer, const PendingDraw& lower,
                                        const PendingDraw& upper) {
  // The lower layer's quad is drawn; the upper layer's texture parameter
  // follows from the pixel position both quads share:
  //   upper = (origin_lower + lower * span_lower - origin_upper) / span_upper.
  std::array<float, 4> placement{};
  for (int axis = 0; axis < 2; ++axis) {
    const double lowerOrigin = lower.placedOrigin[axis];
    const double lowerSpan = lower.placedSpan[axis];
    const double upperOrigin = upper.placedOrigin[axis];
    const double upperSpan = upper.placedSpan[axis];
    placement[static_cast<std::size_t>(axis)] = static_cast<float>(lowerSpan / upperSpan);
    placement[static_cast<std::size_t>(axis) + 2] = static_cast<float>((lowerOrigin - upperOrigin) / upperSpan);
  }
  FrameSlot& frame = frames_[frameSlot_];
  vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines[kBlendedPairSlot]);
  vkCmdSetViewport(commandBuffer, 0, 1, &lower.viewport);
  vkCmdSetScissor(commandBuffer, 0, 1, &lower.scissor);
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(commandBuffer, 0, 1, &lower.vertexBuffer, &offset);
  const std::array<VkDescriptorSet, 4> sets = {frame.uniformSet, lower.imageSet, frame.uniformSet, upper.imageSet};
  std::array<std::uint32_t, 6> offsets{};
  std::copy(lower.offsets.begin(), lower.offsets.end(), offsets.begin());
  std::copy(upper.offsets.begin(), upper.offsets.end(), offsets.begin() + 3);
  vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pairPipelineLayout, 0,
                          static_cast<std::uint32_t>(sets.size()), sets.data(),
                          static_cast<std::uint32_t>(offsets.size()), offsets.data());
  vkCmdPushConstants(commandBuffer, pairPipelineLayout, VK_SHADER_STAGE_VERTEX_BIT, 0,
                     static_cast<std::uint32_t>(sizeof(placement)), placement.data());
  vkCmdDraw(commandBuffer, lower.vertexCount, 1, lower.firstVertex, 0);
  ++frameWork_.draws;
  frameWork_.drawnPixels += pixelsOf(lower.scissor);
}

void CompositorVulkan::recordDraw(VkCommandBuffer commandBuffer, const PendingDraw& draw, int slot) {
  FrameSlot& frame = frames_[frameSlot_];
  vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines[static_cast<std::size_t>(slot)]);
  vkCmdSetViewport(commandBuffer, 0, 1, &draw.viewport);
  vkCmdSetScissor(commandBuffer, 0, 1, &draw.scissor);
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(commandBuffer, 0, 1, &draw.vertexBuffer, &offset);
  const std::array<VkDescriptorSet, 2> sets = {frame.uniformSet, draw.imageSet};
  vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0,
                          static_cast<std::uint32_t>(sets.size()), sets.data(),
                          static_cast<std::uint32_t>(draw.offsets.size()), draw.offsets.data());
  if (draw.indexCount > 0) {
    vkCmdBindIndexBuffer(commandBuffer, stripIndices_[frameSlot_].buffer(), 0, VK_INDEX_TYPE_UINT16);
    vkCmdDrawIndexed(commandBuffer, draw.indexCount, 1, draw.firstIndex, 0, 0);
  } else {
    vkCmdDraw(commandBuffer, draw.vertexCount, 1, draw.firstVertex, 0);
  }
  ++frameWork_.draws;
  frameWork_.drawnPixels += pixelsOf(draw.scissor);
}

void CompositorVulkan::recordFramePasses(VkCommandBuffer commandBuffer) {
  // 1. The draws each eye shows, in order. Depth counts in an eye only where
  // a layer drawn there is tested against what the layers before it wrote:
  // then the eye is cleared with its depth and drawn with it (the layers
  // that a projection with depth of its own hides over the whole eye were
  // not composited at all). Any other eye, in depth mode too, is drawn as
  // colour alone: the layers' depth images are not read, the eye's is
  // neither cleared nor written, and an opaque layer over the whole eye
  // hides every layer under it (the alpha-blend mode's passthrough under an
  // opaque projection, say): those are not drawn.
  // Then whether the eye's first draw is a copy: a copiable layer under
  // everything else is copied, not drawn. The copy is all a copied eye needs
  // in every blend mode: the eye then holds the layer's alpha, which no
  // reader of the eye uses (each takes the eye as opaque: the desktop window
  // samples it through a view whose alpha reads 1, frame capture sets the
  // alpha of the pixels it copies out).
  std::array<std::vector<const PendingDraw*>, 2> shown;
  for (const PendingDraw& draw : pendingDraws_) {
    if (draw.eye < 2) {
      shown[draw.eye].push_back(&draw);
    }
  }
  std::array<VkImage, 2> eyeImages{};
  std::array<bool, 2> copied{};
  std::array<bool, 2> eyeDepth{};
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    std::vector<const PendingDraw*>& draws = shown[eye];
    eyeDepth[eye] = depthEnabled &&
                    std::any_of(draws.begin(), draws.end(), [](const PendingDraw* d) { return depthTested(d->slot); });
    if (!eyeDepth[eye]) {
      const auto cover = std::find_if(draws.rbegin(), draws.rend(), [](const PendingDraw* d) { return d->coversEye; });
      if (cover != draws.rend()) {
        draws.erase(draws.begin(), std::prev(cover.base()));
      }
    }
    const std::uint32_t index = refCompImageIndex[eye];
    auto color = refCompColorSwapchain(eye);
    if (color && index < color->imageCount()) {
      eyeImages[eye] = color->image(index);
    }
    copied[eye] = !eyeDepth[eye] && !draws.empty() && draws.front()->copiable && eyeImages[eye] != VK_NULL_HANDLE &&
                  draws.front()->colorSource >= 0;
  }
  // The images that draws sample (a copied layer's image is read by the copy;
  // a layer's depth image only in an eye drawn with depth).
  std::vector<bool> sampled(sampledImages_.size(), false);
  std::vector<bool> copySource(sampledImages_.size(), false);
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    for (const PendingDraw* draw : shown[eye]) {
      const bool isCopy = copied[eye] && draw == shown[eye].front();
      if (draw->colorSource >= 0) {
        (isCopy ? copySource : sampled)[static_cast<std::size_t>(draw->colorSource)] = true;
      }
      if (draw->depthSource >= 0 && eyeDepth[eye]) {
        sampled[static_cast<std::size_t>(draw->depthSource)] = true;
      }
    }
  }
  // Multisampled sources into their single-sampled stand-ins, which the
  // draws and copies read in their place: those that are read.
  for (const PendingResolve& resolve : pendingResolves_) {
    bool read = false;
    for (std::size_t i = 0; i < sampledImages_.size() && !read; ++i) {
      read = sampledImages_[i].image == resolve.target && (sampled[i] || copySource[i]);
    }
    if (read && resolver_ &&
        resolver_->record(commandBuffer, *resolve.swapchain, resolve.index, resolve.layer) != nullptr) {
      ++frameWork_.resolves;
    }
  }
  auto barrierOf = [](VkImage image, const VkImageSubresourceRange& range, VkImageLayout from, VkImageLayout to,
                      VkAccessFlags srcAccess, VkAccessFlags dstAccess) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    return barrier;
  };
  auto submitBarriers = [commandBuffer](std::vector<VkImageMemoryBarrier>& barriers, VkPipelineStageFlags src,
                                        VkPipelineStageFlags dst) {
    if (!barriers.empty()) {
      vkCmdPipelineBarrier(commandBuffer, src, dst, 0, 0, nullptr, 0, nullptr,
                           static_cast<std::uint32_t>(barriers.size()), barriers.data());
    }
    barriers.clear();
  };
  const VkImageSubresourceRange eyeRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

  // 2. Sources to the copy and sampling layouts, copied eye images to the
  // copy's, in one barrier; then the copies.
  std::vector<VkImageMemoryBarrier> barriers;
  for (std::size_t i = 0; i < sampledImages_.size(); ++i) {
    const SampledImage& image = sampledImages_[i];
    if (copySource[i]) {
      barriers.push_back(barrierOf(image.image, image.range, image.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   kMemoryReadWrite, VK_ACCESS_TRANSFER_READ_BIT));
    } else if (sampled[i]) {
      barriers.push_back(barrierOf(image.image, image.range, image.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                   kMemoryReadWrite, VK_ACCESS_SHADER_READ_BIT));
    }
  }
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    if (copied[eye]) {
      barriers.push_back(barrierOf(eyeImages[eye], eyeRange, VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kMemoryReadWrite,
                                   VK_ACCESS_TRANSFER_WRITE_BIT));
    }
  }
  submitBarriers(barriers, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    if (!copied[eye]) {
      continue;
    }
    const PendingDraw& draw = *shown[eye].front();
    const SampledImage& source = sampledImages_[static_cast<std::size_t>(draw.colorSource)];
    const XrExtent2Di size = refCompLayerSizes[eye];
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, source.range.baseArrayLayer, 1};
    region.srcOffset = {draw.sourceOffset.x, draw.sourceOffset.y, 0};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height), 1};
    vkCmdCopyImage(commandBuffer, source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, eyeImages[eye],
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    ++frameWork_.copies;
    frameWork_.copiedPixels += static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
  }
  // Copy sources that draws sample too go on to the sampling layout; the rest
  // go back to their attachment layouts.
  for (std::size_t i = 0; i < sampledImages_.size(); ++i) {
    if (copySource[i]) {
      const SampledImage& image = sampledImages_[i];
      barriers.push_back(barrierOf(image.image, image.range, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   sampled[i] ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : image.layout,
                                   VK_ACCESS_TRANSFER_READ_BIT,
                                   sampled[i] ? static_cast<VkAccessFlags>(VK_ACCESS_SHADER_READ_BIT) : kMemoryReadWrite));
    }
  }
  submitBarriers(barriers, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);

  // 3. Each eye's render passes. A copied eye loads what the copy wrote, and
  // the layers over it are drawn in passes bounded to their rectangles (each
  // pass loads and stores only its area); with nothing over it the eye
  // begins no pass and only goes to the layout the passes leave. Any other
  // eye is one pass over the whole eye: drawn with depth, cleared to opaque
  // black and the far depth; as colour alone, cleared to opaque black or
  // left to a first draw that covers the image.
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    const std::uint32_t index = refCompImageIndex[eye];
    if (index == XrSwapchainData::kInvalidImageIndex || index >= refCompTextures[eye].size()) {
      continue;
    }
    const std::vector<const PendingDraw*>& draws = shown[eye];
    const RefCompTexture& texture = refCompTextures[eye][index];
    const XrExtent2Di size = refCompLayerSizes[eye];
    if (copied[eye]) {
      if (draws.size() == 1) {
        barriers.push_back(barrierOf(eyeImages[eye], eyeRange, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                                     kMemoryReadWrite));
        submitBarriers(barriers, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
        continue;
      }
      if (texture.colorFramebuffer == VK_NULL_HANDLE) {
        continue;
      }
      std::vector<VkRect2D> rects;
      for (std::size_t i = 1; i < draws.size(); ++i) {
        rects.push_back(draws[i]->scissor);
      }
      const std::vector<LoadedPass> passes = loadedPasses(rects);
      for (std::size_t p = 0; p < passes.size(); ++p) {
        // The first pass takes the image from the copy's layout.
        VkRenderPassBeginInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        passInfo.renderPass = p == 0 ? colorCopiedRenderPass : colorLoadedRenderPass;
        passInfo.framebuffer = texture.colorFramebuffer;
        passInfo.renderArea = passes[p].area;
        vkCmdBeginRenderPass(commandBuffer, &passInfo, VK_SUBPASS_CONTENTS_INLINE);
        ++frameWork_.renderPasses;
        frameWork_.passPixels += pixelsOf(passInfo.renderArea);
        for (std::size_t i = passes[p].begin; i < passes[p].end; ++i) {
          const PendingDraw& draw = *draws[i + 1];
          recordDraw(commandBuffer, draw, colorOnlySlot(draw.slot));
        }
        vkCmdEndRenderPass(commandBuffer);
      }
      continue;
    }
    const bool withDepth = eyeDepth[eye];
    const PendingDraw* first = draws.empty() ? nullptr : draws.front();
    // A blended first draw over the whole eye would only meet the black
    // clear: it is drawn without blending and stands in for the clear too.
    const bool blendedCover = !withDepth && first != nullptr && first->blendedCoversEye;
    const bool covered = blendedCover || (!withDepth && first != nullptr && first->coversEye);
    // And when the eye's next draw is blended over the whole eye too, the two
    // are one draw: the shader blends the second over the first, opaque or
    // blended onto the clear.
    const PendingDraw* pairedDraw = covered && draws.size() > 1 && draws[1]->blendedCoversEye ? draws[1] : nullptr;
    VkRenderPassBeginInfo passInfo{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    passInfo.renderPass = withDepth ? renderPass : (covered ? colorCoverRenderPass : colorRenderPass);
    passInfo.framebuffer = withDepth ? texture.framebuffer : texture.colorFramebuffer;
    if (passInfo.framebuffer == VK_NULL_HANDLE) {
      continue;
    }
    passInfo.renderArea = {{0, 0}, {static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)}};
    std::array<VkClearValue, 2> clearValues{};
    clearValues[0].color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    // Depth 0 is the far end of the compositor's reversed depth.
    clearValues[1].depthStencil = {0.0f, 0};
    const bool clears = !covered;
    passInfo.clearValueCount = clears ? (withDepth ? 2u : 1u) : 0u;
    passInfo.pClearValues = clears ? clearValues.data() : nullptr;
    vkCmdBeginRenderPass(commandBuffer, &passInfo, VK_SUBPASS_CONTENTS_INLINE);
    const std::uint64_t area = pixelsOf(passInfo.renderArea);
    ++frameWork_.renderPasses;
    frameWork_.passPixels += area;
    if (clears) {
      frameWork_.clears += withDepth ? 2 : 1;
      frameWork_.clearedPixels += (withDepth ? 2 : 1) * area;
    }
    for (const PendingDraw* draw : draws) {
      if (draw == pairedDraw) {
        continue;
      }
      if (pairedDraw != nullptr && draw == first) {
        recordPairedDraw(commandBuffer, *draw, *pairedDraw);
        continue;
      }
      int slot = draw->slot;
      if (blendedCover && draw == first) {
        slot = static_cast<int>(kBlendedCoverSlot);
      } else if (!withDepth) {
        slot = colorOnlySlot(slot);
      }
      recordDraw(commandBuffer, *draw, slot);
    }
    vkCmdEndRenderPass(commandBuffer);
  }

  // 4. The sampled images back to their attachment layouts.
  for (std::size_t i = 0; i < sampledImages_.size(); ++i) {
    if (sampled[i]) {
      const SampledImage& image = sampledImages_[i];
      barriers.push_back(barrierOf(image.image, image.range, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, image.layout,
                                   VK_ACCESS_SHADER_READ_BIT, kMemoryReadWrite));
    }
  }
  submitBarriers(barriers, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  pendingDraws_.clear();
  sampledImages_.clear();
  pendingResolves_.clear();
}

}  // namespace tessaly
