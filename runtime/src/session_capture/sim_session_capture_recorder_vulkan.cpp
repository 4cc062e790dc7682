#include <cstdint>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_staging_buffer.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_session_capture_recorder_gfx.h"
#include "sim_swapchain_data.h"

namespace tessaly {

namespace {

// The alpha byte of a 4-byte RGBA or BGRA texel read as a little-endian word.
constexpr std::uint32_t kOpaqueAlpha = 0xFF000000u;

}  // namespace

struct SessionCaptureRecorderVulkan::Staging {
  StagingBuffer buffer;
  // The copy's command buffer and fence: a captured frame waits for its own
  // copy only, never for the queue to go idle.
  FencedCommandBuffers copy;
};

SessionCaptureRecorderVulkan::SessionCaptureRecorderVulkan(const std::shared_ptr<ISessionCapturer>& capturer)
    : SessionCaptureRecorderGfx(capturer), stagingBuffer_(std::make_unique<Staging>()) {}

// Runs on whichever thread lets go of the recorder last: the one ending the
// session, or the frame thread when it was inside a frame then. Either way no
// copy is on the GPU any more (each captured frame waits for its own), the
// command pool and the buffer are this recorder's alone, and both keep the
// bundle they were made on.
SessionCaptureRecorderVulkan::~SessionCaptureRecorderVulkan() = default;

// Makes the host-visible buffer the composited image is copied into. It is
// made again when the image has grown beyond it, so a copy never exceeds it.
bool SessionCaptureRecorderVulkan::initSourceTextureOnce(const std::shared_ptr<XrSessionData>& session,
                                                         const std::shared_ptr<XrSwapchainData>& swapchain) {
  const VkDeviceSize needed = static_cast<VkDeviceSize>(swapchain->width()) * swapchain->height() * 4;
  if (stagingBuffer_->buffer.mapped() && stagingBuffer_->buffer.size() >= needed) {
    return true;
  }
  auto bundle = session->getCompositorBundle<VulkanBundle>();
  if (!bundle || needed == 0) {
    return false;
  }
  const VkResult ret = stagingBuffer_->buffer.create(bundle, needed, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                         VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (ret != VK_SUCCESS) {
    SIM_LOG(Error, "Met Expectation: ret != VK_SUCCESS");
    return false;
  }
  return true;
}

bool SessionCaptureRecorderVulkan::captureGfxFrame(const std::shared_ptr<XrSessionData>& session,
                                                   const std::shared_ptr<XrSwapchainData>& swapchain,
                                                   uint32_t imageIndex, double time,
                                                   const XrSessionData::FrameDesc& frame) {
  auto bundle = session->getCompositorBundle<VulkanBundle>();
  auto swPtr = std::dynamic_pointer_cast<VulkanRhiSwapchain>(swapchain->compositorSwapchain());
  if (!swPtr || !bundle) {
    SIM_LOG(Error, "Unexpected Failure: swPtr");
    return false;
  }
  const VkImage image = swPtr->image(imageIndex);
  if (image == VK_NULL_HANDLE) {
    return false;
  }
  const uint32_t width = swapchain->width();
  const uint32_t height = swapchain->height();
  // The staging buffer must hold the whole image, and the colour stream's rows
  // must lie inside it: otherwise the frame is not captured.
  const auto& stream = frameStream();
  if (!initSourceTextureOnce(session, swapchain) || !stream || stream->width() > width || stream->height() > height) {
    SIM_LOG_ONCE(Warning, "frame %u not captured: the image does not match the recording's image size",
                 frame.frameIndex);
    return false;
  }
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The composited image is read in the layout it really has (the desktop
  // window may have taken it over for sampling) and left in it.
  auto compositor = std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor());
  const VkImageLayout layout =
      compositor ? compositor->composedImageLayout(image) : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  if (stagingBuffer_->copy.bundle() != bundle && stagingBuffer_->copy.create(bundle, 1) != VK_SUCCESS) {
    return false;
  }
  VkCommandBuffer commandBuffer = stagingBuffer_->copy.begin(0);
  if (commandBuffer == VK_NULL_HANDLE) {
    return false;
  }
  imageMemoryBarrier(commandBuffer, image, VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, layout,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, range);
  copyImageToBuffer(commandBuffer, image, stagingBuffer_->buffer.buffer(), width, height);
  // The copy's writes are made available to the host, which reads the
  // mapped memory once the fence below has signalled.
  VkBufferMemoryBarrier toHost{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  toHost.srcQueueFamilyIndex = toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  toHost.buffer = stagingBuffer_->buffer.buffer();
  toHost.offset = 0;
  toHost.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                       &toHost, 0, nullptr);
  imageMemoryBarrier(commandBuffer, image, VK_ACCESS_TRANSFER_READ_BIT, 0, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     layout, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, range);
  if (stagingBuffer_->copy.end(0) != VK_SUCCESS || stagingBuffer_->copy.submit(0) != VK_SUCCESS) {
    return false;
  }
  // The pixels are read from the buffer once the copy has completed.
  stagingBuffer_->copy.wait(0);
  stagingBuffer_->buffer.invalidate();
  // The composited eye is opaque: its alpha channel means nothing (in the
  // opaque blend mode a copied eye keeps the application's alpha), so the
  // captured pixels' alpha is set here, as they are read.
  auto* texels = static_cast<std::uint32_t*>(stagingBuffer_->buffer.mapped());
  const std::uint64_t texelCount = static_cast<std::uint64_t>(width) * height;
  for (std::uint64_t i = 0; i < texelCount; ++i) {
    texels[i] |= kOpaqueAlpha;
  }
  stream->createDataRecord(frame.frameIndex, time, stagingBuffer_->buffer.mapped(), static_cast<uint64_t>(width) * 4);
  return true;
}

}  // namespace tessaly
