// The Vulkan compositor's drawing: where each layer kind lands in an eye
// image (projection views placed by their fields of view, quads and cylinders
// reprojected through the simulated eyes, passthrough over the whole eye) and
// the one draw that every layer kind shares.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <openxr/tessaly_openxr.h>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "compositor/sim_compositor_vulkan_details.h"
#include "compositor/sim_multisample_resolve.h"
#include "input_device/sim_headset.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "pentol/src/rhi/vulkan/formats.h"
#include "passthrough/sim_passthrough_data.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_loader.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"

namespace tessaly {

using namespace compositor_vulkan;

namespace {

constexpr XrCompositionLayerFlags kBlendTextureSourceAlpha = 0x2;
constexpr XrCompositionLayerFlags kUnpremultipliedAlpha = 0x4;
constexpr XrCompositionLayerFlags kInvertedAlpha = 0x8;

glm::mat4 rigidTransform(const XrPosef& pose) {
  const glm::quat orientation(pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
  const glm::mat4 translation =
      glm::translate(glm::mat4(1.0f), glm::vec3(pose.position.x, pose.position.y, pose.position.z));
  return translation * glm::mat4_cast(orientation);
}

bool verticalFlipOf(const void* next) {
  for (auto* structure = static_cast<const XrBaseInStructure*>(next); structure != nullptr;
       structure = structure->next) {
    if (structure->type == XR_TYPE_COMPOSITION_LAYER_IMAGE_LAYOUT_QV) {
      const auto* layout = reinterpret_cast<const XrCompositionLayerImageLayoutQV*>(structure);
      return (layout->flags & XR_COMPOSITION_LAYER_IMAGE_LAYOUT_VERTICAL_FLIP_BIT_QV) != 0;
    }
  }
  return false;
}

const XrCompositionLayerDepthInfoKHR* depthInfoOf(const void* next) {
  for (auto* structure = static_cast<const XrBaseInStructure*>(next); structure != nullptr;
       structure = structure->next) {
    if (structure->type == XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR) {
      return reinterpret_cast<const XrCompositionLayerDepthInfoKHR*>(structure);
    }
  }
  return nullptr;
}

bool coversWholeEye(const VkViewport& viewport, XrExtent2Di size) {
  return viewport.x <= 0.0f && viewport.y <= 0.0f && viewport.x + viewport.width >= static_cast<float>(size.width) &&
         viewport.y + viewport.height >= static_cast<float>(size.height);
}

std::shared_ptr<VulkanRhiSwapchain> vulkanSwapchainOf(const std::shared_ptr<XrSwapchainData>& data) {
  auto swapchain = data ? std::dynamic_pointer_cast<VulkanRhiSwapchain>(data->compositorSwapchain()) : nullptr;
  if (!swapchain) {
    SIM_LOG(Error, "Unexpected Failure: swPtr");
  }
  return swapchain;
}

}  // namespace

CompositorVulkan::SubUV CompositorVulkan::getSubUV(const XrSwapchainSubImage& subImage, bool verticalFlip) {
  SubUV uv;
  auto data = ObjectRegistry::getInstance()->getPtr(subImage.swapchain);
  if (!data || data->width() == 0 || data->height() == 0) {
    return uv;
  }
  const float w = static_cast<float>(data->width());
  const float h = static_cast<float>(data->height());
  const XrRect2Di& rect = subImage.imageRect;
  const float u0 = static_cast<float>(rect.offset.x) / w;
  const float u1 = u0 + static_cast<float>(rect.extent.width) / w;
  const float top = static_cast<float>(rect.offset.y) / h;
  const float bottom = top + static_cast<float>(rect.extent.height) / h;
  uv.uv0 = {u0, verticalFlip ? bottom : top};
  uv.uv1 = {u1, verticalFlip ? top : bottom};
  return uv;
}

glm::mat4 CompositorVulkan::projectionFromFov(const XrFovf& fov) {
  const float tL = std::tan(fov.angleLeft);
  const float tR = std::tan(fov.angleRight);
  const float tU = std::tan(fov.angleUp);
  const float tD = std::tan(fov.angleDown);
  glm::mat4 m(0.0f);
  // glm indexes [column][row].
  m[0][0] = 2.0f / (tR - tL);
  m[2][0] = (tL + tR) / (tR - tL);
  m[1][1] = 2.0f / (tD - tU);
  m[2][1] = (tD + tU) / (tD - tU);
  m[3][2] = 0.05f;
  m[2][3] = -1.0f;
  return m;
}

std::pair<std::uint32_t, std::uint32_t> CompositorVulkan::cylinderVertexRange(float centralAngle) {
  constexpr double kTwoPi = 6.283185307179586;
  const double degrees = std::floor(static_cast<double>(centralAngle) * 360.0 / kTwoPi);
  std::int64_t count = 2 * static_cast<std::int64_t>(std::max(0.0, degrees)) + 2;
  count = std::min<std::int64_t>(count, kCylinderVertexCount);
  const auto first = static_cast<std::uint32_t>((kCylinderVertexCount - count) / 2);
  return {first, static_cast<std::uint32_t>(count)};
}

CompositorVulkan::MVP CompositorVulkan::getLayerMVP(XrSpace space, const XrPosef& pose, const glm::vec3& scale,
                                                    XrTime displayTime, std::uint32_t eye) {
  MVP mvp;
  auto session = sessionData.lock();
  if (!session) {
    return mvp;
  }
  XrViewLocateInfo locateInfo{XR_TYPE_VIEW_LOCATE_INFO};
  locateInfo.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  locateInfo.displayTime = displayTime;
  locateInfo.space = space;
  XrViewState viewState{XR_TYPE_VIEW_STATE};
  std::vector<XrSessionData::ViewDesc> views;
  const XrResult res = session->locateViews(&locateInfo, &viewState, views);
  if (XR_FAILED(res) || views.size() <= eye) {
    SIM_LOG(Error, "failed to locate views! res = %d", static_cast<int>(res));
    return mvp;
  }
  mvp.view = glm::inverse(rigidTransform(views[eye].pose));
  mvp.model = rigidTransform(pose) * glm::scale(glm::mat4(1.0f), scale);
  mvp.projection = projectionFromFov(views[eye].fov);
  mvp.valid = true;
  return mvp;
}

VkDescriptorSet CompositorVulkan::addImageDescriptorSet(VkImageView colorView, VkImageView depthView,
                                                        bool nearest) {
  const ImageSetKey key{colorView, depthView, nearest};
  std::lock_guard imageSetsLock(imageSetsMutex_);
  if (auto cached = imageDescriptorSets.find(key); cached != imageDescriptorSets.end()) {
    return cached->second;
  }
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocInfo.descriptorPool = descriptorPool;
  allocInfo.descriptorSetCount = 1;
  allocInfo.pSetLayouts = &textureSetLayout;
  if (const VkResult res = vkAllocateDescriptorSets(bundle->device, &allocInfo, &set); res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to allocate descriptor set! res = %d", static_cast<int>(res));
    return VK_NULL_HANDLE;
  }
  // Binding 2 always names a live view: the depth image when there is one,
  // else the colour image itself (the colour-only shader never reads it, but
  // a set must not keep a view that may be destroyed before its next use).
  const VkDescriptorImageInfo colorInfo{nearest ? nearestSampler : sampler, colorView,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo depthInfo{depthView != VK_NULL_HANDLE ? depthSampler : sampler,
                                        depthView != VK_NULL_HANDLE ? depthView : colorView,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  std::array<VkWriteDescriptorSet, 2> writes{};
  for (std::uint32_t i = 0; i < 2; ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = i + 1;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[i].pImageInfo = i == 0 ? &colorInfo : &depthInfo;
  }
  vkUpdateDescriptorSets(bundle->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
  imageDescriptorSets.emplace(key, set);
  return set;
}

const MultisampleResolver::Target* CompositorVulkan::resolvedSource(
    const std::shared_ptr<VulkanRhiSwapchain>& swapchain, std::uint32_t index, std::uint32_t layer) {
  if (!resolver_) {
    return nullptr;
  }
  const MultisampleResolver::Target* target = resolver_->target(*swapchain, index, layer);
  if (target == nullptr) {
    return nullptr;
  }
  const bool pending = std::any_of(pendingResolves_.begin(), pendingResolves_.end(),
                                   [target](const PendingResolve& resolve) { return resolve.target == target->image; });
  if (!pending) {
    pendingResolves_.push_back({swapchain, index, layer, target->image});
  }
  return target;
}

void CompositorVulkan::drawLayer(const XrSwapchainSubImage& colorSubImage, const XrSwapchainSubImage* depthSubImage,
                                 VkBuffer vertexBuffer, std::uint32_t vertexCount, std::uint32_t firstVertex,
                                 std::uint32_t eye, const MVP& mvp, const SubUV& subUV, glm::vec2 viewportMin,
                                 glm::vec2 viewportMax, XrCompositionLayerFlags layerFlags, bool passthrough,
                                 bool placed, std::optional<VkRect2D> footprint,
                                 const std::vector<std::uint16_t>& strip) {
  // 1. The alpha flags of the layer.
  const AlphaInfo alphaInfo{(layerFlags & kBlendTextureSourceAlpha) != 0 ? 1u : 0u,
                            (layerFlags & kUnpremultipliedAlpha) != 0 ? 1u : 0u,
                            (layerFlags & kInvertedAlpha) != 0 ? 1u : 0u};

  // 2. The eye image of this frame.
  const std::uint32_t index = refCompImageIndex[eye];
  if (index == XrSwapchainData::kInvalidImageIndex) {
    SIM_LOG(Error, "Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex");
    SIM_LOG(Error, "Failed Expectation: imageIndexOpt.has_value()");
    return;
  }
  if (index >= refCompTextures[eye].size() || refCompTextures[eye][index].colorFramebuffer == VK_NULL_HANDLE ||
      (depthEnabled && refCompTextures[eye][index].framebuffer == VK_NULL_HANDLE)) {
    SIM_LOG_ONCE(Error, "Met Expectation: framebuffer == VK_NULL_HANDLE");
    return;
  }

  // The rectangle the layer lands in: the viewport, and a scissor of the
  // pixels whose centres it covers, kept inside the image.
  const XrExtent2Di size = refCompLayerSizes[eye];
  const float width = static_cast<float>(size.width);
  const float height = static_cast<float>(size.height);
  const VkViewport viewport = eyeViewport(viewportMin, viewportMax, eye);
  // The first pixel whose centre lies at or past `edge`, within the image.
  const auto firstCentre = [](float edge, float limit) { return std::clamp(std::ceil(edge - 0.5f), 0.0f, limit); };
  const float x0 = firstCentre(viewport.x, width);
  const float y0 = firstCentre(viewport.y, height);
  const float x1 = firstCentre(viewport.x + viewport.width, width);
  const float y1 = firstCentre(viewport.y + viewport.height, height);
  VkRect2D scissor{};
  scissor.offset = {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)};
  scissor.extent = {static_cast<std::uint32_t>(std::max(0.0f, x1 - x0)),
                    static_cast<std::uint32_t>(std::max(0.0f, y1 - y0))};
  // A reprojected layer draws only where its geometry can land.
  if (footprint) {
    const std::int64_t left = std::max<std::int64_t>(scissor.offset.x, footprint->offset.x);
    const std::int64_t top = std::max<std::int64_t>(scissor.offset.y, footprint->offset.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{scissor.offset.x} + scissor.extent.width,
                                                      std::int64_t{footprint->offset.x} + footprint->extent.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{scissor.offset.y} + scissor.extent.height,
                                                       std::int64_t{footprint->offset.y} + footprint->extent.height);
    scissor.offset = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
    scissor.extent = {static_cast<std::uint32_t>(std::max<std::int64_t>(0, right - left)),
                      static_cast<std::uint32_t>(std::max<std::int64_t>(0, bottom - top))};
  }
  // A layer that covers no pixel of the eye (a rectangle of no area, or one
  // outside the eye) draws nothing: no Vulkan call is made for it, and no
  // viewport or scissor without area is recorded.
  if (!(viewport.width > 0.0f) || !(viewport.height > 0.0f) || scissor.extent.width == 0 ||
      scissor.extent.height == 0) {
    return;
  }

  // The frame's recording is open before any source is looked up: a
  // swapchain destroyed on another thread meanwhile waits for it.
  VkCommandBuffer commandBuffer = frameCommands();
  if (commandBuffer == VK_NULL_HANDLE) {
    return;
  }

  // 3., 4. The sources: their last released images.
  auto colorData = ObjectRegistry::getInstance()->getPtr(colorSubImage.swapchain);
  auto colorSwapchain = vulkanSwapchainOf(colorData);
  if (!colorSwapchain || colorData->getLastReleasedImageIndex() < 0) {
    return;
  }
  const auto colorIndex = static_cast<std::uint32_t>(colorData->getLastReleasedImageIndex());
  const std::uint32_t colorLayer = colorSubImage.imageArrayIndex;
  std::shared_ptr<XrSwapchainData> depthData;
  std::shared_ptr<VulkanRhiSwapchain> depthSwapchain;
  std::uint32_t depthIndex = 0;
  const bool depthInUse =
      depthEnabled && depthSubImage != nullptr && depthSubImage->swapchain != XR_NULL_HANDLE;
  if (depthInUse) {
    depthData = ObjectRegistry::getInstance()->getPtr(depthSubImage->swapchain);
    depthSwapchain = vulkanSwapchainOf(depthData);
    if (!depthSwapchain || depthData->getLastReleasedImageIndex() < 0) {
      return;
    }
    depthIndex = static_cast<std::uint32_t>(depthData->getLastReleasedImageIndex());
  }
  VkImageView colorView = colorSwapchain->imageView(colorIndex, colorLayer);
  VkImageView depthView = depthInUse ? depthSwapchain->imageView(depthIndex, depthSubImage->imageArrayIndex)
                                     : VK_NULL_HANDLE;
  if (colorView == VK_NULL_HANDLE || (depthInUse && depthView == VK_NULL_HANDLE)) {
    return;
  }
  // A multisampled source is sampled through its single-sampled stand-in,
  // resolved from it when the frame is recorded.
  const MultisampleResolver::Target* colorResolved = nullptr;
  const MultisampleResolver::Target* depthResolved = nullptr;
  if (colorSwapchain->imageLayout().samples > 1) {
    colorResolved = resolvedSource(colorSwapchain, colorIndex, colorLayer);
    if (colorResolved == nullptr) {
      return;
    }
    colorView = colorResolved->view;
  }
  if (depthInUse && depthSwapchain->imageLayout().samples > 1) {
    depthResolved = resolvedSource(depthSwapchain, depthIndex, depthSubImage->imageArrayIndex);
    if (depthResolved == nullptr) {
      return;
    }
    depthView = depthResolved->view;
  }

  // 9. (ahead of recording) The set of the source images. A placed image
  // drawn texel for pixel (same size, whole-pixel offset) is read at texel
  // centres, where the nearest texel is what the linear filter gives.
  const auto whole = [](float value) { return std::fabs(value - std::round(value)) < 1e-3f; };
  const XrExtent2Di& rect = colorSubImage.imageRect.extent;
  const bool texelForPixel = placed && std::fabs(std::fabs(viewport.width) - static_cast<float>(rect.width)) < 1e-3f &&
                             std::fabs(std::fabs(viewport.height) - static_cast<float>(rect.height)) < 1e-3f &&
                             whole(viewport.x) && whole(viewport.y);
  const VkDescriptorSet imageSet = addImageDescriptorSet(colorView, depthView, texelForPixel);
  if (imageSet == VK_NULL_HANDLE) {
    return;
  }

  // This draw's uniform blocks in the frame's slot.
  FrameSlot& frame = frames_[frameSlot_];
  if (frame.uniformSet == VK_NULL_HANDLE || frame.uniforms.mapped() == nullptr) {
    return;
  }
  if (frame.draws >= kMaxDrawsPerFrame) {
    SIM_LOG_ONCE(Error, "Too many layer draws in one frame; the rest are skipped");
    return;
  }
  const VkDeviceSize blockOffset = uniformStride_ * 3 * frame.draws;
  // A strip's indices go to the draw's place in the slot's index buffer.
  std::uint32_t firstIndex = 0;
  if (!strip.empty()) {
    StagingBuffer& indices = stripIndices_[frameSlot_];
    if (indices.mapped() == nullptr) {
      return;
    }
    firstIndex = frame.draws * kCylinderVertexCount;
    std::memcpy(static_cast<std::uint16_t*>(indices.mapped()) + firstIndex, strip.data(),
                strip.size() * sizeof(std::uint16_t));
  }
  ++frame.draws;
  auto* blocks = static_cast<unsigned char*>(frame.uniforms.mapped()) + blockOffset;
  const UniformBufferObject ubo{mvp.model, mvp.view, mvp.projection, subUV.uv0, subUV.uv1};
  const DepthOverrideInfo depthOverride{depthOverride_[0], depthOverride_[1], depthOverride_[2], depthOverride_[3]};
  std::memcpy(blocks, &ubo, sizeof(ubo));
  std::memcpy(blocks + uniformStride_, &depthOverride, sizeof(depthOverride));
  std::memcpy(blocks + 2 * uniformStride_, &alphaInfo, sizeof(alphaInfo));

  // The sources are sampled during the frame's passes.
  auto addSampled = [this](VkImage image, VkImageSubresourceRange range, VkImageLayout layout) {
    for (std::size_t i = 0; i < sampledImages_.size(); ++i) {
      const SampledImage& sampled = sampledImages_[i];
      if (sampled.image == image && sampled.range.aspectMask == range.aspectMask &&
          sampled.range.baseArrayLayer == range.baseArrayLayer) {
        return static_cast<int>(i);
      }
    }
    sampledImages_.push_back({image, range, layout});
    return static_cast<int>(sampledImages_.size() - 1);
  };
  const int colorSource =
      colorResolved != nullptr
          ? addSampled(colorResolved->image, {colorResolved->aspect, 0, 1, 0, 1}, colorResolved->layout)
          : addSampled(colorSwapchain->image(colorIndex), {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, colorLayer, 1},
                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  int depthSource = -1;
  if (depthResolved != nullptr) {
    depthSource = addSampled(depthResolved->image, {depthResolved->aspect, 0, 1, 0, 1}, depthResolved->layout);
  } else if (depthInUse) {
    depthSource = addSampled(depthSwapchain->image(depthIndex),
                             {vexa::pentol::rhi::vulkan::barrierAspect(depthSwapchain->imageLayout().format), 0, 1,
                              depthSubImage->imageArrayIndex, 1},
                             VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  }

  // The pipeline.
  int slot = 0;
  if (!passthrough) {
    slot = depthInUse ? 6 : (depthEnabled ? 4 : 0);
  }
  const bool blend = (layerFlags & kBlendTextureSourceAlpha) != 0;
  if (blend) {
    slot += 1;
  }
  lastPipelineSlot_ = slot;

  PendingDraw draw;
  draw.eye = eye;
  draw.slot = slot;
  draw.vertexBuffer = vertexBuffer;
  draw.vertexCount = vertexCount;
  draw.firstVertex = firstVertex;
  draw.indexCount = static_cast<std::uint32_t>(strip.size());
  draw.firstIndex = firstIndex;
  draw.viewport = viewport;
  draw.scissor = scissor;
  draw.imageSet = imageSet;
  draw.offsets = {static_cast<std::uint32_t>(blockOffset), static_cast<std::uint32_t>(blockOffset + uniformStride_),
                  static_cast<std::uint32_t>(blockOffset + 2 * uniformStride_)};
  const bool overWholeEye = placed && coversWholeEye(viewport, size);
  draw.coversEye = overWholeEye && !blend;
  draw.blendedCoversEye = overWholeEye && blend;
  draw.colorSource = colorSource;
  draw.depthSource = depthSource;
  if (placed) {
    // A placed quad is the square from -1 to 1 through a diagonal projection
    // of 1 or -1 per axis (1 across and -1 down keep the image as it is, the
    // others mirror it): texture parameter 0 lands on one edge of the
    // viewport, 1 on the other.
    const float across = mvp.projection[0][0];
    const float down = mvp.projection[1][1];
    draw.placedOrigin = {viewport.x + (1.0f - across) * 0.5f * viewport.width,
                         viewport.y + (1.0f + down) * 0.5f * viewport.height};
    draw.placedSpan = {across * viewport.width, -down * viewport.height};
  }
  // Texel for pixel from the image's corner to the eye's, not mirrored, in
  // the eye images' own format: the draw's pixels are the texels themselves
  // (its depth, if it has any, counts only in an eye where a later layer is
  // tested against it, which is not copied).
  const XrOffset2Di& rectOffset = colorSubImage.imageRect.offset;
  draw.copiable = draw.coversEye && texelForPixel && !passthrough && std::round(viewport.x) == 0.0f &&
                  std::round(viewport.y) == 0.0f && viewport.width > 0.0f && viewport.height > 0.0f &&
                  rect.width == size.width && rect.height == size.height && mvp.projection[0][0] == 1.0f &&
                  mvp.projection[1][1] == -1.0f && subUV.uv0.x < subUV.uv1.x && subUV.uv0.y < subUV.uv1.y &&
                  rectOffset.x >= 0 && rectOffset.y >= 0 &&
                  colorSwapchain->getFormat() == getDefaultColorSwapchainTextureFormat() &&
                  colorSwapchain->imageLayout().samples == 1;
  draw.sourceOffset = {rectOffset.x, rectOffset.y};
  pendingDraws_.push_back(draw);
}

std::optional<VkRect2D> CompositorVulkan::footprintOf(const MVP& mvp, const glm::vec3* points, std::size_t count,
                                                      std::uint32_t eye) const {
  // Clip w is the distance ahead of the eye; the near plane lies at 0.05 m
  // (clip z is 0.05 everywhere), and geometry nearer than it is clipped.
  constexpr float kNear = 0.05f;
  if (count == 0) {
    return std::nullopt;
  }
  const XrExtent2Di size = refCompLayerSizes[eye];
  const glm::mat4 transform = mvp.projection * mvp.view * mvp.model;
  glm::vec2 low{0.0f, 0.0f};
  glm::vec2 high{0.0f, 0.0f};
  for (std::size_t i = 0; i < count; ++i) {
    const glm::vec4 clip = transform * glm::vec4(points[i], 1.0f);
    if (!(clip.w >= kNear)) {
      return std::nullopt;
    }
    // The viewport is the whole eye: NDC -1..1 maps to 0..width and 0..height.
    const glm::vec2 pixel{(clip.x / clip.w * 0.5f + 0.5f) * static_cast<float>(size.width),
                          (clip.y / clip.w * 0.5f + 0.5f) * static_cast<float>(size.height)};
    low = i == 0 ? pixel : glm::min(low, pixel);
    high = i == 0 ? pixel : glm::max(high, pixel);
  }
  // A pixel more on each side: its centre may be covered while the bounds
  // end just short of it. Far outside the eye the bounds are cut to it.
  const auto edge = [](float value, std::int32_t limit) {
    return static_cast<std::int64_t>(std::clamp(value, -1.0f, static_cast<float>(limit) + 1.0f));
  };
  const std::int64_t left = std::max<std::int64_t>(0, edge(std::floor(low.x), size.width) - 1);
  const std::int64_t top = std::max<std::int64_t>(0, edge(std::floor(low.y), size.height) - 1);
  const std::int64_t right = std::min<std::int64_t>(size.width, edge(std::ceil(high.x), size.width) + 1);
  const std::int64_t bottom = std::min<std::int64_t>(size.height, edge(std::ceil(high.y), size.height) + 1);
  VkRect2D rect{};
  rect.offset = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
  rect.extent = {static_cast<std::uint32_t>(std::max<std::int64_t>(0, right - left)),
                 static_cast<std::uint32_t>(std::max<std::int64_t>(0, bottom - top))};
  return rect;
}

std::vector<std::uint16_t> CompositorVulkan::cylinderStrip(const MVP& mvp, std::uint32_t first, std::uint32_t count,
                                                          std::uint32_t eye) const {
  // The strip's vertices come in pairs, one per degree: pair j is vertices
  // first + 2j and first + 2j + 1, and the strip of every k-th pair (and the
  // last) covers the same outline with chords k degrees long. Each chord is
  // held against the arc at a quarter, half and three quarters of its
  // length: the chord's point there shows the texel the arc's point with the
  // same texture coordinate shows, so their distance in the eye image is
  // how far the chords move both the outline and the picture. The caller
  // asks only for arcs whose vertices (at least one pair) are all in the
  // buffer and ahead of the near plane.
  constexpr float kTolerance = 0.25f;  // pixels
  constexpr std::array<std::uint32_t, 12> kSteps = {30, 24, 20, 15, 12, 10, 8, 6, 5, 4, 3, 2};
  const std::uint32_t pairs = count / 2;
  const XrExtent2Di size = refCompLayerSizes[eye];
  const glm::mat4 transform = mvp.projection * mvp.view * mvp.model;
  const auto pixelOf = [&](const glm::vec3& point) {
    const glm::vec4 clip = transform * glm::vec4(point, 1.0f);
    return glm::vec2{(clip.x / clip.w * 0.5f + 0.5f) * static_cast<float>(size.width),
                     (clip.y / clip.w * 0.5f + 0.5f) * static_cast<float>(size.height)};
  };
  // The arc's point at a degree (fractions too), as the vertices are made.
  const auto arcPoint = [](double degree, float y) {
    const double a = degree * 0.017453292 - 1.5707963267948966;
    return glm::vec3{static_cast<float>(std::cos(a)), y, static_cast<float>(-std::sin(a))};
  };
  const auto holds = [&](std::uint32_t step) {
    for (std::uint32_t j = 0; j + 1 < pairs; j = std::min(j + step, pairs - 1)) {
      const std::uint32_t next = std::min(j + step, pairs - 1);
      for (std::uint32_t side = 0; side < 2; ++side) {
        const std::uint32_t a = first + 2 * j + side;
        const std::uint32_t b = first + 2 * next + side;
        for (const float s : {0.25f, 0.5f, 0.75f}) {
          const glm::vec3 chord = glm::mix(cylinderPositions_[a], cylinderPositions_[b], s);
          const glm::vec3 arc = arcPoint(a / 2 + static_cast<double>(s) * (b / 2 - a / 2), cylinderPositions_[a].y);
          if (!(glm::length(pixelOf(chord) - pixelOf(arc)) <= kTolerance)) {
            return false;
          }
        }
      }
    }
    return true;
  };
  for (const std::uint32_t step : kSteps) {
    if (!holds(step)) {
      continue;
    }
    std::vector<std::uint16_t> indices;
    for (std::uint32_t j = 0;; j = std::min(j + step, pairs - 1)) {
      indices.push_back(static_cast<std::uint16_t>(first + 2 * j));
      indices.push_back(static_cast<std::uint16_t>(first + 2 * j + 1));
      if (j + 1 >= pairs) {
        break;
      }
    }
    return indices;
  }
  return {};
}

void CompositorVulkan::compositeProjectionLayer(const XrCompositionLayerProjection& layer, std::uint32_t eye) {
  if (layer.views == nullptr || eye >= layer.viewCount) {
    return;
  }
  const XrCompositionLayerProjectionView& view = layer.views[eye];

  // 1. Depth of this view, in depth mode.
  const XrSwapchainSubImage* depthSubImage = nullptr;
  if (depthEnabled) {
    if (const XrCompositionLayerDepthInfoKHR* depthInfo = depthInfoOf(view.next)) {
      depthSubImage = &depthInfo->subImage;
      depthOverride_ = {depthInfo->nearZ, depthInfo->farZ, depthInfo->minDepth, depthInfo->maxDepth};
    }
  }

  // 2., 3., 5. Where the view lands in the eye.
  const std::optional<ViewPlacement> placement = placeProjectionView(view, eye);
  if (!placement) {
    return;
  }

  // 4. The image is placed, not reprojected.
  MVP mvp;
  mvp.projection = glm::mat4(1.0f);
  mvp.projection[0][0] = placement->across;
  mvp.projection[1][1] = placement->down;
  mvp.valid = true;

  // 6., 7.
  const SubUV subUV = getSubUV(view.subImage, verticalFlipOf(layer.next));
  drawLayer(view.subImage, depthSubImage, quadVertexBuffer, 4, 0, eye, mvp, subUV, placement->minimum,
            placement->maximum, layer.layerFlags, false, true);
}

std::optional<CompositorVulkan::ViewPlacement> CompositorVulkan::placeProjectionView(
    const XrCompositionLayerProjectionView& view, std::uint32_t eye) const {
  // The application's field of view and the simulated eye's.
  float aL = view.fov.angleLeft;
  float aR = view.fov.angleRight;
  float aU = view.fov.angleUp;
  float aD = view.fov.angleDown;
  auto session = sessionData.lock();
  auto instance = session ? session->instanceData() : nullptr;
  auto headset = instance ? instance->getHeadset() : nullptr;
  if (!headset) {
    return std::nullopt;
  }
  const XrFovf eyeFov = headset->currentState().fov[eye];

  // A flipped view (its left angle right of its right one, or its down
  // angle above its up one) shows the same range of angles mirrored: the two
  // angles change places and the image is drawn mirrored in that direction.
  // A view that spans no angle in either direction covers nothing.
  ViewPlacement placement;
  if (aL > aR) {
    std::swap(aL, aR);
    placement.across = -1.0f;
  }
  if (aD > aU) {
    std::swap(aU, aD);
    placement.down = 1.0f;
  }
  if (!(aL < aR) || !(aD < aU)) {
    return std::nullopt;
  }

  // Where the application's view lies inside the simulated eye's, by tangents.
  const float teL = std::tan(eyeFov.angleLeft);
  const float teR = std::tan(eyeFov.angleRight);
  const float teU = std::tan(eyeFov.angleUp);
  const float teD = std::tan(eyeFov.angleDown);
  const float S = -teL / (teR - teL);
  const float U = teU / (teU - teD);
  placement.minimum = {S * (1.0f - std::tan(aL) / teL), U * (1.0f - std::tan(aU) / teU)};
  placement.maximum = {S + (1.0f - S) * std::tan(aR) / teR, U + (1.0f - U) * std::tan(aD) / teD};
  return placement;
}

VkViewport CompositorVulkan::eyeViewport(glm::vec2 minimum, glm::vec2 maximum, std::uint32_t eye) const {
  const XrExtent2Di size = refCompLayerSizes[eye];
  const float width = static_cast<float>(size.width);
  const float height = static_cast<float>(size.height);
  VkViewport viewport{};
  viewport.x = minimum.x * width;
  viewport.y = minimum.y * height;
  viewport.width = (maximum.x - minimum.x) * width;
  viewport.height = (maximum.y - minimum.y) * height;
  viewport.minDepth = 0.0f;
  viewport.maxDepth = 1.0f;
  return viewport;
}

bool CompositorVulkan::hidesLayersBelow(const XrCompositionLayerBaseHeader& header, std::uint32_t eye) {
  if (header.type != XR_TYPE_COMPOSITION_LAYER_PROJECTION || eye >= 2) {
    return false;
  }
  const auto& layer = reinterpret_cast<const XrCompositionLayerProjection&>(header);
  if ((layer.layerFlags & kBlendTextureSourceAlpha) != 0 || layer.views == nullptr || eye >= layer.viewCount) {
    return false;
  }
  // Its images are drawable: the session's checks of the frame's layers
  // refuse sub-images (and depth sub-images) that name no released image.
  const XrCompositionLayerProjectionView& view = layer.views[eye];
  if (depthEnabled && depthInfoOf(view.next) == nullptr) {
    return false;
  }
  const std::optional<ViewPlacement> placement = placeProjectionView(view, eye);
  return placement && coversWholeEye(eyeViewport(placement->minimum, placement->maximum, eye), refCompLayerSizes[eye]);
}

void CompositorVulkan::compositeQuadLayer(const XrCompositionLayerQuad& layer, XrTime displayTime,
                                          std::uint32_t eye) {
  if (!isLayerViewVisible(layer.eyeVisibility, eye)) {
    return;
  }
  const glm::vec3 scale{layer.size.width / 2.0f, layer.size.height / 2.0f, 1.0f};
  const MVP mvp = getLayerMVP(layer.space, layer.pose, scale, displayTime, eye);
  if (!mvp.valid) {
    return;
  }
  const SubUV subUV = getSubUV(layer.subImage, verticalFlipOf(layer.next));
  constexpr std::array<glm::vec3, 4> kCorners = {
      {{-1.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 0.0f}, {-1.0f, -1.0f, 0.0f}, {1.0f, -1.0f, 0.0f}}};
  drawLayer(layer.subImage, nullptr, quadVertexBuffer, 4, 0, eye, mvp, subUV, {0.0f, 0.0f}, {1.0f, 1.0f},
            layer.layerFlags, false, false, footprintOf(mvp, kCorners.data(), kCorners.size(), eye));
}

void CompositorVulkan::compositeCylinderLayer(const XrCompositionLayerCylinderKHR& layer, XrTime displayTime,
                                              std::uint32_t eye) {
  if (!isLayerViewVisible(layer.eyeVisibility, eye)) {
    return;
  }
  const glm::vec3 scale{layer.radius, layer.radius * layer.centralAngle / layer.aspectRatio, layer.radius};
  const MVP mvp = getLayerMVP(layer.space, layer.pose, scale, displayTime, eye);
  if (!mvp.valid) {
    return;
  }
  SubUV subUV = getSubUV(layer.subImage, verticalFlipOf(layer.next));
  constexpr float kTwoPi = 6.283185307179586f;
  const float widen = kTwoPi / layer.centralAngle;
  subUV.uv0.x = (subUV.uv0.x - 0.5f) * widen + 0.5f;
  subUV.uv1.x = (subUV.uv1.x - 0.5f) * widen + 0.5f;
  const auto [first, count] = cylinderVertexRange(layer.centralAngle);
  const std::optional<VkRect2D> footprint =
      cylinderPositions_.size() >= std::size_t{first} + count
          ? footprintOf(mvp, cylinderPositions_.data() + first, count, eye)
          : std::nullopt;
  // The arc's own vertices where fewer of them would show the same: thin
  // triangles cost the software device more for each pixel they cover.
  const std::vector<std::uint16_t> strip = footprint ? cylinderStrip(mvp, first, count, eye)
                                                     : std::vector<std::uint16_t>{};
  drawLayer(layer.subImage, nullptr, cylinderVertexBuffer, count, first, eye, mvp, subUV, {0.0f, 0.0f}, {1.0f, 1.0f},
            layer.layerFlags, false, false, footprint, strip);
}

void CompositorVulkan::compositePassthroughQVLayer(const XrCompositionLayerBaseHeader& layer, XrTime /*displayTime*/,
                                                   std::uint32_t eye) {
  const auto& passthroughLayer = reinterpret_cast<const XrCompositionLayerPassthroughQV&>(layer);
  auto record = ObjectRegistry::getInstance()->getPtr(passthroughLayer.layerHandle);
  if (!record) {
    return;
  }
  const XrSwapchainSubImage subImage = record->getSubImage(eye);
  // A passthrough with no frame to show (paused, gone, its connection still
  // being made): the layer shows nothing, as the application may ask.
  if (subImage.swapchain == XR_NULL_HANDLE) {
    return;
  }
  MVP mvp;
  mvp.projection = glm::mat4(1.0f);
  mvp.projection[1][1] = -1.0f;
  mvp.valid = true;
  const SubUV subUV = getSubUV(subImage, verticalFlipOf(layer.next));
  drawLayer(subImage, nullptr, quadVertexBuffer, 4, 0, eye, mvp, subUV, {0.0f, 0.0f}, {1.0f, 1.0f},
            layer.layerFlags | kUnpremultipliedAlpha, true, true);
}

VkDescriptorSet CompositorVulkan::gfxGetImguiRefCompTexture(std::uint32_t eye) {
  const std::uint32_t index = eye < 2 ? refCompImageIndex[eye] : XrSwapchainData::kInvalidImageIndex;
  if (index == XrSwapchainData::kInvalidImageIndex) {
    // No eye image this frame (the compositor switched off by configuration,
    // or its image not acquired, which the composition tells once): the
    // window would ask for it again every frame.
    SIM_LOG_ONCE(Error, "Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex");
    SIM_LOG_ONCE(Error, "Failed Expectation: imageIndexOpt");
    return VK_NULL_HANDLE;
  }
  auto color = refCompColorSwapchain(eye);
  if (!color || index >= refCompTextures[eye].size()) {
    return VK_NULL_HANDLE;
  }
  // Both eye images of the last frame go to the sampling layout once, in a
  // small submission behind the composition on the same queue: the window's
  // own submission comes after it, and nothing here waits for the GPU.
  FrameSlot& slot = frames_[submittedSlot_];
  if (!handedOff_ && slot.handoff != VK_NULL_HANDLE) {
    handedOff_ = true;
    std::unique_lock lock(ringMutex_);
    waitForFence(lock, slot.handoffDone, slot.handoffPending, slot.handoffWaiters);
    awaitFenceWaiters(lock, slot.handoffWaiters);
    vkResetCommandBuffer(slot.handoff, 0);
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(slot.handoff, &beginInfo);
    for (std::uint32_t e = 0; e < 2; ++e) {
      auto eyeColor = refCompColorSwapchain(e);
      const std::uint32_t eyeIndex = refCompImageIndex[e];
      if (!eyeColor || eyeIndex >= eyeColor->imageCount()) {
        continue;
      }
      imageMemoryBarrier(slot.handoff, eyeColor->image(eyeIndex), VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
    }
    vkEndCommandBuffer(slot.handoff);
    vkResetFences(bundle->device, 1, &slot.handoffDone);
    VkSubmitInfo submitInfo{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submitInfo.commandBufferCount = 1;
    submitInfo.pCommandBuffers = &slot.handoff;
    if (vkQueueSubmit(bundle->queue, 1, &submitInfo, slot.handoffDone) == VK_SUCCESS) {
      slot.handoffPending = true;
    }
  }
  return refCompTextures[eye][index].displayTexture;
}

VkImageLayout CompositorVulkan::composedImageLayout(VkImage image) const {
  for (std::uint32_t eye = 0; eye < 2 && handedOff_; ++eye) {
    auto color = refCompColorSwapchain(eye);
    if (color && image != VK_NULL_HANDLE && color->image(refCompImageIndex[eye]) == image) {
      return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
  }
  return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

void CompositorVulkan::destroySwapchain(const std::shared_ptr<XrSwapchainData>& swapchain) {
  auto vkSwapchain = swapchain ? std::dynamic_pointer_cast<VulkanRhiSwapchain>(swapchain->compositorSwapchain())
                               : nullptr;
  if (!vkSwapchain) {
    return;
  }
  RetiredSwapchain retired{vkSwapchain, {}};
  for (std::uint32_t i = 0; i < vkSwapchain->imageCount(); ++i) {
    for (std::uint32_t layer = 0; layer < vkSwapchain->imageViews()[i].size(); ++layer) {
      retired.views.insert(vkSwapchain->imageView(i, layer));
    }
  }
  // The handle is gone, so compositions that begin from now on cannot draw
  // the swapchain. When none is being recorded and none submitted is still
  // on the GPU (by the fences' status, without waiting), it goes at once,
  // with everything retired earlier. Otherwise (or while another thread
  // holds the ring's lock for a moment) it waits for the next submitted
  // frame's slot.
  std::vector<RetiredSwapchain> released;
  {
    std::unique_lock ring(ringMutex_, std::try_to_lock);
    if (ring.owns_lock() && idleLocked()) {
      for (FrameSlot& slot : frames_) {
        std::move(slot.retired.begin(), slot.retired.end(), std::back_inserter(released));
        slot.retired.clear();
      }
      std::lock_guard lock(retiredMutex_);
      std::move(retiring_.begin(), retiring_.end(), std::back_inserter(released));
      retiring_.clear();
      released.push_back(std::move(retired));
    }
  }
  if (!released.empty()) {
    releaseRetired(released);
    return;
  }
  std::lock_guard lock(retiredMutex_);
  retiring_.push_back(std::move(retired));
}

}  // namespace tessaly
