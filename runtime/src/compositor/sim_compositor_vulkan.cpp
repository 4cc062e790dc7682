// The Vulkan compositor's resources: render pass, pipelines, buffers,
// sampler and descriptor sets, its eye images with their framebuffers, and the
// clear that starts each frame. The drawing of the layers is in
// sim_compositor_vulkan_layers.cpp, the recording of a frame's passes in
// sim_compositor_vulkan_passes.cpp.

#include "compositor/sim_compositor_vulkan.h"

#include "compositor/sim_compositor_vulkan_details.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <openxr/tessaly_openxr.h>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_shareable_image.h"
#include "input_device/sim_headset.h"
#include "logs/sim_log.h"
#include "logs/sim_log_once.h"
#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "passthrough/sim_passthrough_data.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_loader.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_handle_manager.h"
#include "sim_instance_data.h"
#include "sim_process_end.h"
#include "sim_session_data.h"
#include "sim_swapchain_data.h"

namespace tessaly_embedded {
extern const unsigned char compositor_shader_compositor_vert_spv[];
extern const std::size_t compositor_shader_compositor_vert_spv_size;
extern const unsigned char compositor_shader_compositor_frag_spv[];
extern const std::size_t compositor_shader_compositor_frag_spv_size;
extern const unsigned char compositor_shader_compositor_frag_depth_override_frag_spv[];
extern const std::size_t compositor_shader_compositor_frag_depth_override_frag_spv_size;
extern const unsigned char compositor_shader_compositor_pair_vert_spv[];
extern const std::size_t compositor_shader_compositor_pair_vert_spv_size;
extern const unsigned char compositor_shader_compositor_pair_frag_spv[];
extern const std::size_t compositor_shader_compositor_pair_frag_spv_size;
}  // namespace tessaly_embedded

namespace tessaly {

using namespace compositor_vulkan;

namespace {

// One vertex: position (3 floats), texture coordinate (2 floats); 20 bytes.
struct Vertex {
  float position[3];
  float texCoord[2];
};
static_assert(sizeof(Vertex) == 20);

constexpr std::array<Vertex, 4> kQuadVertices = {{
    {{-1.0f, 1.0f, 0.0f}, {0.0f, 0.0f}},
    {{1.0f, 1.0f, 0.0f}, {1.0f, 0.0f}},
    {{-1.0f, -1.0f, 0.0f}, {0.0f, 1.0f}},
    {{1.0f, -1.0f, 0.0f}, {1.0f, 1.0f}},
}};

// A strip of radius 1 and height 1 around the Y axis, two vertices per degree
// from behind (i = 0) through +X (90), ahead on -Z (180) and -X (270).
std::vector<Vertex> cylinderVertices() {
  std::vector<Vertex> vertices;
  vertices.reserve(CompositorVulkan::kCylinderVertexCount);
  for (int i = 0; i <= 360; ++i) {
    const double a = static_cast<double>(i) * 0.017453292 - 1.5707963267948966;
    const float x = static_cast<float>(std::cos(a));
    const float z = static_cast<float>(-std::sin(a));
    const float u = 1.0f - static_cast<float>(i) / 360.0f;
    vertices.push_back({{x, -0.5f, z}, {u, 1.0f}});
    vertices.push_back({{x, 0.5f, z}, {u, 0.0f}});
  }
  return vertices;
}

// Composition layers are drawn whichever way they face: a cylinder is seen
// from inside and a mirrored projection view is flipped back, both of which
// would be back faces.
constexpr VkCullModeFlags kCullMode = VK_CULL_MODE_NONE;

std::vector<std::uint32_t> spirvWords(const unsigned char* bytes, std::size_t size) {
  std::vector<std::uint32_t> words((size + 3) / 4, 0);
  std::memcpy(words.data(), bytes, size);
  return words;
}

}  // namespace

CompositorVulkan::CompositorVulkan(std::shared_ptr<VulkanBundle> bundle) : bundle(std::move(bundle)) {}

CompositorVulkan::~CompositorVulkan() { destroyFrameRing(); }

void CompositorVulkan::createResources() {
  createRenderPass();
  createDescriptorSetLayouts();
  createGraphicsPipelines();
  VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_LINEAR, 0.0f, 0.0f);
  samplerInfo.compareOp = VK_COMPARE_OP_ALWAYS;
  samplerInfo.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
  if (const VkResult res = vkCreateSampler(bundle->device, &samplerInfo, nullptr, &sampler); res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create texture sampler! res = %d", static_cast<int>(res));
  }
  // Depth images are read texel by texel: depth formats need not support
  // linear filtering (the software device's do not), and depths are not blended.
  samplerInfo.magFilter = VK_FILTER_NEAREST;
  samplerInfo.minFilter = VK_FILTER_NEAREST;
  samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  if (const VkResult res = vkCreateSampler(bundle->device, &samplerInfo, nullptr, &depthSampler); res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create texture sampler! res = %d", static_cast<int>(res));
  }
  // Colour images drawn texel for pixel are read at texel centres, where the
  // linear filter gives the texel itself: the nearest one does the same for
  // a quarter of the reads.
  if (const VkResult res = vkCreateSampler(bundle->device, &samplerInfo, nullptr, &nearestSampler);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create texture sampler! res = %d", static_cast<int>(res));
  }
  createVertexBuffers();
  if (!resolver_) {
    resolver_ = std::make_unique<MultisampleResolver>(bundle);
  }
  createFrameRing();
  createUniformBuffers();
  createDescriptorPool();
  createUboDescriptorSet();
}

void CompositorVulkan::createFrameRing() {
  if (commandPool_ != VK_NULL_HANDLE) {
    return;  // kept from an earlier createResources
  }
  // The compositor's own pool: the desktop window resets the bundle's pool
  // every window frame, which must not touch a composition still in flight.
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = bundle->queueFamilyIndex;
  if (const VkResult res = vkCreateCommandPool(bundle->device, &poolInfo, nullptr, &commandPool_); res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create the compositor's command pool! res = %d", static_cast<int>(res));
    commandPool_ = VK_NULL_HANDLE;
    return;
  }
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(bundle->physicalDevice, &properties);
  const VkDeviceSize alignment = std::max<VkDeviceSize>(1, properties.limits.minUniformBufferOffsetAlignment);
  uniformStride_ = (sizeof(UniformBufferObject) + alignment - 1) / alignment * alignment;
  for (FrameSlot& slot : frames_) {
    std::array<VkCommandBuffer, 2> buffers{};
    VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocInfo.commandPool = commandPool_;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = static_cast<std::uint32_t>(buffers.size());
    if (const VkResult res = vkAllocateCommandBuffers(bundle->device, &allocInfo, buffers.data()); res != VK_SUCCESS) {
      SIM_LOG(Error, "failed to allocate the compositor's command buffers! res = %d", static_cast<int>(res));
      continue;
    }
    slot.commands = buffers[0];
    slot.handoff = buffers[1];
    const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(bundle->device, &fenceInfo, nullptr, &slot.done);
    vkCreateFence(bundle->device, &fenceInfo, nullptr, &slot.handoffDone);
    slot.pending = slot.handoffPending = false;
    slot.draws = 0;
  }
  frameSlot_ = submittedSlot_ = 0;
  recording_ = VK_NULL_HANDLE;
  handedOff_ = false;
  // Images that the ring's submissions read or write go only after those
  // have completed, whichever thread lets them go.
  ownWorkWaiter_ = bundle->addOwnWorkWaiter([this] { waitForSubmitted(); });
}

void CompositorVulkan::waitForSubmitted() {
  std::unique_lock lock(ringMutex_);
  for (FrameSlot& slot : frames_) {
    waitForSlot(lock, slot);
  }
}

void CompositorVulkan::waitForSlot(std::unique_lock<std::mutex>& lock, FrameSlot& slot) {
  waitForFence(lock, slot.done, slot.pending, slot.doneWaiters);
  waitForFence(lock, slot.handoffDone, slot.handoffPending, slot.handoffWaiters);
}

void CompositorVulkan::waitForFence(std::unique_lock<std::mutex>& lock, VkFence fence, bool& pending,
                                    std::uint32_t& waiters) {
  while (pending) {
    // The fence is not reset while this thread waits for it (see
    // awaitFenceWaiters): what signals it is the submission that was pending.
    ++waiters;
    lock.unlock();
    const VkResult res = vkWaitForFences(bundle->device, 1, &fence, VK_TRUE, UINT64_MAX);
    lock.lock();
    --waiters;
    fenceWaitersLeft_.notify_all();
    if (res != VK_SUCCESS) {
      SIM_LOG(Error, "waiting for the composition failed! res = %d", static_cast<int>(res));
    }
    pending = false;
  }
}

void CompositorVulkan::awaitFenceWaiters(std::unique_lock<std::mutex>& lock, const std::uint32_t& waiters) {
  fenceWaitersLeft_.wait(lock, [&waiters] { return waiters == 0; });
}

void CompositorVulkan::waitForFramesInFlight() {
  if (recording_ != VK_NULL_HANDLE) {
    submitFrameCommands();
  }
  waitForSubmitted();
}

bool CompositorVulkan::lastCompositionCompleted() {
  std::lock_guard lock(ringMutex_);
  FrameSlot& slot = frames_[submittedSlot_];
  if (!slot.pending) {
    return true;
  }
  if (vkGetFenceStatus(bundle->device, slot.done) != VK_SUCCESS) {
    return false;
  }
  slot.pending = false;
  return true;
}

bool CompositorVulkan::idleLocked() {
  if (recording_ != VK_NULL_HANDLE) {
    return false;
  }
  for (FrameSlot& slot : frames_) {
    if (slot.pending) {
      if (vkGetFenceStatus(bundle->device, slot.done) != VK_SUCCESS) {
        return false;
      }
      slot.pending = false;
    }
    if (slot.handoffPending) {
      if (vkGetFenceStatus(bundle->device, slot.handoffDone) != VK_SUCCESS) {
        return false;
      }
      slot.handoffPending = false;
    }
  }
  return true;
}

void CompositorVulkan::releaseRetired(std::vector<RetiredSwapchain>& retired) {
  if (retired.empty()) {
    return;
  }
  // The sets of the swapchains' views: those taken out of the cache now,
  // and any a composition added after the swapchain's handle was looked up
  // for the last time.
  std::unordered_set<VkImageView> views;
  std::unordered_set<VkImage> images;
  for (const RetiredSwapchain& entry : retired) {
    views.insert(entry.views.begin(), entry.views.end());
    for (std::uint32_t i = 0; i < entry.swapchain->imageCount(); ++i) {
      images.insert(entry.swapchain->image(i));
    }
  }
  // The single-sampled stand-ins of their multisampled images go too, with
  // the sets made of them.
  if (resolver_) {
    for (VkImageView view : resolver_->viewsOf(images)) {
      views.insert(view);
    }
  }
  {
    std::lock_guard imageSetsLock(imageSetsMutex_);
    std::vector<VkDescriptorSet> sets;
    for (auto it = imageDescriptorSets.begin(); it != imageDescriptorSets.end();) {
      if (views.count(it->first.color) == 0 && views.count(it->first.depth) == 0) {
        ++it;
        continue;
      }
      sets.push_back(it->second);
      it = imageDescriptorSets.erase(it);
    }
    if (!sets.empty() && descriptorPool != VK_NULL_HANDLE) {
      vkFreeDescriptorSets(bundle->device, descriptorPool, static_cast<std::uint32_t>(sets.size()), sets.data());
    }
  }
  if (resolver_) {
    resolver_->forget(images);
  }
  // The swapchains go last, outside every lock of the compositor: their
  // images go after the runtime's other work on the queue.
  retired.clear();
}

std::size_t CompositorVulkan::retiredSwapchains() const {
  std::lock_guard ring(ringMutex_);
  std::size_t count = 0;
  for (const FrameSlot& slot : frames_) {
    count += slot.retired.size();
  }
  std::lock_guard lock(retiredMutex_);
  return count + retiring_.size();
}

void CompositorVulkan::destroyFrameRing() {
  // Whatever destroyed swapchains left goes with the ring, after its work.
  auto releaseAll = [this] {
    std::vector<RetiredSwapchain> released;
    {
      std::lock_guard ring(ringMutex_);
      for (FrameSlot& slot : frames_) {
        std::move(slot.retired.begin(), slot.retired.end(), std::back_inserter(released));
        slot.retired.clear();
      }
      std::lock_guard lock(retiredMutex_);
      std::move(retiring_.begin(), retiring_.end(), std::back_inserter(released));
      retiring_.clear();
    }
    releaseRetired(released);
  };
  if (commandPool_ == VK_NULL_HANDLE) {
    releaseAll();
    for (FrameSlot& slot : frames_) {
      slot.uniforms.destroy();
    }
    return;
  }
  waitForFramesInFlight();
  releaseAll();
  bundle->removeOwnWorkWaiter(ownWorkWaiter_);
  ownWorkWaiter_ = 0;
  {
    // A throttling xrWaitFrame on another thread may still be inside its
    // wait for a fence (let go of the ring's lock, the submission behind it
    // already complete): the fences go once every such wait has left them.
    // Later waits find nothing pending and touch no fence.
    std::unique_lock lock(ringMutex_);
    for (FrameSlot& slot : frames_) {
      awaitFenceWaiters(lock, slot.doneWaiters);
      awaitFenceWaiters(lock, slot.handoffWaiters);
    }
    for (FrameSlot& slot : frames_) {
      vkDestroyFence(bundle->device, slot.done, nullptr);
      vkDestroyFence(bundle->device, slot.handoffDone, nullptr);
      slot.done = slot.handoffDone = VK_NULL_HANDLE;
      slot.pending = slot.handoffPending = false;
      slot.commands = slot.handoff = VK_NULL_HANDLE;
      slot.uniformSet = VK_NULL_HANDLE;
    }
  }
  for (FrameSlot& slot : frames_) {
    slot.uniforms.destroy();
  }
  vkDestroyCommandPool(bundle->device, commandPool_, nullptr);
  commandPool_ = VK_NULL_HANDLE;
}

VkCommandBuffer CompositorVulkan::frameCommands() {
  if (recording_ == VK_NULL_HANDLE) {
    beginFrameCommands();
  }
  return recording_;
}

void CompositorVulkan::throttleFrame(std::uint32_t frameIndex) {
  const process_end::GpuWork gpu;
  auto session = getSession();
  if (!gpu || !session) {
    return;
  }
  // The session's frames ahead and the ring's submissions are read in one
  // step, the session's under the ring's lock: a frame that ended and was
  // submitted in between would otherwise count twice (queued in the
  // session's count, and in the ring's slot that has moved on), and the
  // wait would be for the slot after the one this frame takes. The frame
  // calls never take the ring's lock while they hold the session's.
  std::unique_lock lock(ringMutex_);
  const XrSessionData::FramesAhead ahead = session->framesAhead(frameIndex);
  std::uint32_t unsubmitted = ahead.queued;
  if (ahead.lastEnded > lastSubmittedFrame_) {
    ++unsubmitted;
  }
  if (unsubmitted >= kFramesInFlight) {
    // Every slot is taken by a frame before this one: all that is on the
    // GPU now has to finish first.
    for (FrameSlot& slot : frames_) {
      waitForSlot(lock, slot);
    }
    return;
  }
  waitForSlot(lock, frames_[(frameSlot_ + unsubmitted) % kFramesInFlight]);
}

void CompositorVulkan::beginFrameCommands() {
  if (recording_ != VK_NULL_HANDLE || commandPool_ == VK_NULL_HANDLE) {
    return;
  }
  // The frame composited now: the session's last ended one (the session's
  // lock is taken alone here; throttleFrame takes it inside the ring's).
  if (auto session = getSession()) {
    composingFrame_ = session->lastEndedFrameIndex();
  }
  FrameSlot& slot = frames_[frameSlot_];
  // The slot's last composition must be done before its commands and
  // uniform blocks are written again (the wait lets the ring's lock go,
  // xrWaitFrame has normally waited for it already); what destroyed
  // swapchains left to it goes then too.
  std::vector<RetiredSwapchain> released;
  {
    std::unique_lock lock(ringMutex_);
    waitForSlot(lock, slot);
    released.swap(slot.retired);
  }
  releaseRetired(released);
  if (slot.commands == VK_NULL_HANDLE) {
    return;
  }
  vkResetCommandBuffer(slot.commands, 0);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (vkBeginCommandBuffer(slot.commands, &beginInfo) != VK_SUCCESS) {
    SIM_LOG(Error, "failed to begin the composition's command buffer!");
    return;
  }
  slot.draws = 0;
  frameWork_ = {};
  pendingDraws_.clear();
  sampledImages_.clear();
  pendingResolves_.clear();
  std::lock_guard lock(ringMutex_);
  recording_ = slot.commands;
}

void CompositorVulkan::submitFrameCommands() {
  if (recording_ == VK_NULL_HANDLE) {
    return;
  }
  FrameSlot& slot = frames_[frameSlot_];
  recordFramePasses(recording_);
  if (vkEndCommandBuffer(slot.commands) != VK_SUCCESS) {
    SIM_LOG(Error, "failed to record the composition!");
    std::lock_guard lock(ringMutex_);
    recording_ = VK_NULL_HANDLE;
    lastSubmittedFrame_ = composingFrame_;
    return;
  }
  VkSubmitInfo submitInfo{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submitInfo.commandBufferCount = 1;
  submitInfo.pCommandBuffers = &slot.commands;
  {
    // The recording ends and the submission becomes pending in one step:
    // a swapchain destroyed meanwhile on another thread sees one or the
    // other, and a throttling xrWaitFrame sees the frame ahead of it either
    // as ended or in its slot.
    std::unique_lock lock(ringMutex_);
    recording_ = VK_NULL_HANDLE;
    lastSubmittedFrame_ = composingFrame_;
    // A thread may still be inside a wait for the slot's last composition
    // (which has completed): the fence is reset once it has left.
    awaitFenceWaiters(lock, slot.doneWaiters);
    vkResetFences(bundle->device, 1, &slot.done);
    if (const VkResult res = vkQueueSubmit(bundle->queue, 1, &submitInfo, slot.done); res != VK_SUCCESS) {
      SIM_LOG(Error, "failed to submit the composition! res = %d", static_cast<int>(res));
      return;
    }
    slot.pending = true;
    // Swapchains destroyed until now may be sampled by this composition (or
    // an earlier one): they go once it has completed.
    {
      std::lock_guard retiredLock(retiredMutex_);
      std::move(retiring_.begin(), retiring_.end(), std::back_inserter(slot.retired));
      retiring_.clear();
    }
    submittedSlot_ = frameSlot_;
    frameSlot_ = (frameSlot_ + 1) % kFramesInFlight;
  }
  lastFrameWork_ = frameWork_;
  ++framesSubmitted_;
  handedOff_ = false;
}

void CompositorVulkan::createRenderPass() {
  // The eye images' earlier frames are never needed: a pass clears the image,
  // or its first draw covers it, or it loads what a copy (or a pass after
  // the copy) just wrote.
  auto make = [this](bool withDepth, VkAttachmentLoadOp colorLoad, VkImageLayout colorFrom, VkRenderPass& pass) {
    std::array<VkAttachmentDescription, 2> attachments{};
    attachments[0].format = static_cast<VkFormat>(getDefaultColorSwapchainTextureFormat());
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = colorLoad;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[0].initialLayout = colorFrom;
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachments[1].format = static_cast<VkFormat>(getDefaultDepthSwapchainTextureFormat());
    attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;

    VkAttachmentReference colorRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colorRef;
    subpass.pDepthStencilAttachment = withDepth ? &depthRef : nullptr;

    // Earlier work on the eye images (the window's sampling of an older
    // frame, readers' copies) ends before the pass writes them.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                              VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependency.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                               VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                               VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

    VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = withDepth ? 2u : 1u;
    info.pAttachments = attachments.data();
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 1;
    info.pDependencies = &dependency;
    if (const VkResult ret = vkCreateRenderPass(bundle->device, &info, nullptr, &pass); ret != VK_SUCCESS) {
      SIM_LOG(Error, "failed to create render pass! ret = %d", static_cast<int>(ret));
    }
  };
  make(true, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED, renderPass);
  make(false, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED, colorRenderPass);
  make(false, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED, colorCoverRenderPass);
  make(false, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, colorCopiedRenderPass);
  make(false, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, colorLoadedRenderPass);
}

void CompositorVulkan::createDescriptorSetLayouts() {
  std::array<VkDescriptorSetLayoutBinding, 3> uboBindings{};
  for (std::uint32_t i = 0; i < 3; ++i) {
    uboBindings[i].binding = i;
    uboBindings[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    uboBindings[i].descriptorCount = 1;
    uboBindings[i].stageFlags = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  VkDescriptorSetLayoutCreateInfo uboInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  uboInfo.bindingCount = static_cast<std::uint32_t>(uboBindings.size());
  uboInfo.pBindings = uboBindings.data();
  if (const VkResult res = vkCreateDescriptorSetLayout(bundle->device, &uboInfo, nullptr, &uboSetLayout);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create descriptor set layout! res = %d", static_cast<int>(res));
  }

  std::array<VkDescriptorSetLayoutBinding, 2> textureBindings{};
  for (std::uint32_t i = 0; i < 2; ++i) {
    textureBindings[i].binding = i + 1;
    textureBindings[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    textureBindings[i].descriptorCount = 1;
    textureBindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  VkDescriptorSetLayoutCreateInfo textureInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  textureInfo.bindingCount = static_cast<std::uint32_t>(textureBindings.size());
  textureInfo.pBindings = textureBindings.data();
  if (const VkResult res = vkCreateDescriptorSetLayout(bundle->device, &textureInfo, nullptr, &textureSetLayout);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create descriptor set layout! res = %d", static_cast<int>(res));
  }
}

void CompositorVulkan::createGraphicsPipelines() {
  using namespace tessaly_embedded;
  // A module from embedded SPIR-V bytes, or a null handle.
  const auto loadModule = [this](const unsigned char* bytes, std::size_t size) {
    const auto words = spirvWords(bytes, size);
    return createShaderModule(bundle->device, words.data(), static_cast<long>(size)).value_or(VK_NULL_HANDLE);
  };
  const VkShaderModule vert =
      loadModule(compositor_shader_compositor_vert_spv, compositor_shader_compositor_vert_spv_size);
  const VkShaderModule frag =
      loadModule(compositor_shader_compositor_frag_spv, compositor_shader_compositor_frag_spv_size);
  const VkShaderModule fragDepth = loadModule(compositor_shader_compositor_frag_depth_override_frag_spv,
                                              compositor_shader_compositor_frag_depth_override_frag_spv_size);

  const std::array<VkDescriptorSetLayout, 2> setLayouts = {uboSetLayout, textureSetLayout};
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = static_cast<std::uint32_t>(setLayouts.size());
  layoutInfo.pSetLayouts = setLayouts.data();
  if (const VkResult ret = vkCreatePipelineLayout(bundle->device, &layoutInfo, nullptr, &pipelineLayout);
      ret != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create pipeline layout! ret = %d", static_cast<int>(ret));
  }
  const std::array<VkDescriptorSetLayout, 4> pairSetLayouts = {uboSetLayout, textureSetLayout, uboSetLayout,
                                                               textureSetLayout};
  const VkPushConstantRange placementRange{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
  layoutInfo.setLayoutCount = static_cast<std::uint32_t>(pairSetLayouts.size());
  layoutInfo.pSetLayouts = pairSetLayouts.data();
  layoutInfo.pushConstantRangeCount = 1;
  layoutInfo.pPushConstantRanges = &placementRange;
  if (const VkResult ret = vkCreatePipelineLayout(bundle->device, &layoutInfo, nullptr, &pairPipelineLayout);
      ret != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create pipeline layout! ret = %d", static_cast<int>(ret));
  }

  const VkVertexInputBindingDescription binding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  const std::array<VkVertexInputAttributeDescription, 2> attributes = {{
      {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, 12},
  }};
  VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vertexInput.vertexBindingDescriptionCount = 1;
  vertexInput.pVertexBindingDescriptions = &binding;
  vertexInput.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
  vertexInput.pVertexAttributeDescriptions = attributes.data();
  VkPipelineInputAssemblyStateCreateInfo inputAssembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  inputAssembly.primitiveRestartEnable = VK_FALSE;
  VkPipelineViewportStateCreateInfo viewportState{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewportState.viewportCount = 1;
  viewportState.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rasterization{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = kCullMode;
  rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
  rasterization.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  multisample.sampleShadingEnable = VK_FALSE;
  multisample.minSampleShading = 1.0f;
  const std::array<VkDynamicState, 2> dynamicStates = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamicState{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamicState.dynamicStateCount = static_cast<std::uint32_t>(dynamicStates.size());
  dynamicState.pDynamicStates = dynamicStates.data();

  // Per slot: fragment module, depth test and write, compare, blending.
  struct Slot {
    VkShaderModule fragment;
    bool depthTest;
    VkCompareOp compare;
    bool blend;
  };
  const std::array<Slot, 8> slots = {{
      {frag, false, VK_COMPARE_OP_GREATER, false},
      {frag, false, VK_COMPARE_OP_GREATER, true},
      {frag, true, VK_COMPARE_OP_LESS, false},
      {frag, true, VK_COMPARE_OP_LESS, true},
      {frag, true, VK_COMPARE_OP_GREATER, false},
      {frag, true, VK_COMPARE_OP_GREATER, true},
      {fragDepth, true, VK_COMPARE_OP_ALWAYS, false},
      {fragDepth, true, VK_COMPARE_OP_ALWAYS, true},
  }};

  const VkShaderModule pairVert =
      loadModule(compositor_shader_compositor_pair_vert_spv, compositor_shader_compositor_pair_vert_spv_size);
  const VkShaderModule pairFrag =
      loadModule(compositor_shader_compositor_pair_frag_spv, compositor_shader_compositor_pair_frag_spv_size);

  // The colour shader that writes alpha 1 (the blended-cover pipeline's).
  const VkBool32 opaqueOutput = VK_TRUE;
  const VkSpecializationMapEntry opaqueEntry{0, 0, sizeof(VkBool32)};
  VkSpecializationInfo opaqueSpecialization{};
  opaqueSpecialization.mapEntryCount = 1;
  opaqueSpecialization.pMapEntries = &opaqueEntry;
  opaqueSpecialization.dataSize = sizeof(opaqueOutput);
  opaqueSpecialization.pData = &opaqueOutput;

  pipelines.assign(kPipelineSlots, VK_NULL_HANDLE);
  // Two pipelines per call: slots 0 to 7 for the pass with depth, then 8 and
  // 9 (as 0 and 1) for the colour-only passes; slots 10 and 11 for the
  // colour-only passes too.
  for (std::size_t first = 0; first < kPipelineSlots; first += 2) {
    const std::size_t count = std::min<std::size_t>(2, kPipelineSlots - first);
    std::array<std::array<VkPipelineShaderStageCreateInfo, 2>, 2> stages{};
    std::array<VkPipelineDepthStencilStateCreateInfo, 2> depthStencil{};
    std::array<VkPipelineColorBlendAttachmentState, 2> blendAttachment{};
    std::array<VkPipelineColorBlendStateCreateInfo, 2> blendState{};
    std::array<VkGraphicsPipelineCreateInfo, 2> infos{};
    for (std::size_t k = 0; k < count; ++k) {
      const bool colorOnly = first + k >= slots.size();
      const bool blendedCover = first + k == kBlendedCoverSlot;
      // The pair draws as slot 8 does, with shaders of its own.
      const bool blendedPair = first + k == kBlendedPairSlot;
      // The blended cover is the opaque colour-only draw (slot 8's) with the
      // shader's alpha made 1.
      const Slot& slot =
          slots[colorOnly ? (blendedCover || blendedPair ? 0 : (first + k - slots.size()) % 2) : first + k];
      stages[k][0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
      stages[k][0].stage = VK_SHADER_STAGE_VERTEX_BIT;
      stages[k][0].module = blendedPair ? pairVert : vert;
      stages[k][0].pName = "main";
      stages[k][1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
      stages[k][1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
      stages[k][1].module = blendedPair ? pairFrag : slot.fragment;
      stages[k][1].pName = "main";
      stages[k][1].pSpecializationInfo = blendedCover ? &opaqueSpecialization : nullptr;

      depthStencil[k] = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
      depthStencil[k].depthTestEnable = slot.depthTest ? VK_TRUE : VK_FALSE;
      depthStencil[k].depthWriteEnable = slot.depthTest ? VK_TRUE : VK_FALSE;
      depthStencil[k].depthCompareOp = slot.compare;
      depthStencil[k].depthBoundsTestEnable = VK_FALSE;
      depthStencil[k].stencilTestEnable = VK_FALSE;

      // The eye images stay opaque: blending draws keep the alpha under them;
      // an opaque colour-only draw writes its alpha, which the shader makes 1
      // (what the clear leaves), so that it may stand in for the clear.
      blendAttachment[k].colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
      if (colorOnly && !slot.blend) {
        blendAttachment[k].colorWriteMask |= VK_COLOR_COMPONENT_A_BIT;
      }
      blendAttachment[k].blendEnable = slot.blend ? VK_TRUE : VK_FALSE;
      blendAttachment[k].srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
      blendAttachment[k].dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
      blendAttachment[k].colorBlendOp = VK_BLEND_OP_ADD;
      blendAttachment[k].srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
      blendAttachment[k].dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
      blendAttachment[k].alphaBlendOp = VK_BLEND_OP_ADD;
      blendState[k] = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
      blendState[k].logicOpEnable = VK_FALSE;
      blendState[k].logicOp = VK_LOGIC_OP_COPY;
      blendState[k].attachmentCount = 1;
      blendState[k].pAttachments = &blendAttachment[k];

      infos[k] = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
      infos[k].stageCount = 2;
      infos[k].pStages = stages[k].data();
      infos[k].pVertexInputState = &vertexInput;
      infos[k].pInputAssemblyState = &inputAssembly;
      infos[k].pViewportState = &viewportState;
      infos[k].pRasterizationState = &rasterization;
      infos[k].pMultisampleState = &multisample;
      infos[k].pDepthStencilState = &depthStencil[k];
      infos[k].pColorBlendState = &blendState[k];
      infos[k].pDynamicState = &dynamicState;
      infos[k].layout = blendedPair ? pairPipelineLayout : pipelineLayout;
      infos[k].renderPass = colorOnly ? colorRenderPass : renderPass;
      infos[k].subpass = 0;
    }
    const VkResult ret =
        vkCreateGraphicsPipelines(bundle->device, VK_NULL_HANDLE, static_cast<std::uint32_t>(count), infos.data(),
                                  nullptr, &pipelines[first]);
    if (ret != VK_SUCCESS) {
      SIM_LOG(Error, "failed to create graphics pipeline! ret = %d", static_cast<int>(ret));
    }
  }
  vkDestroyShaderModule(bundle->device, vert, nullptr);
  vkDestroyShaderModule(bundle->device, frag, nullptr);
  vkDestroyShaderModule(bundle->device, fragDepth, nullptr);
  vkDestroyShaderModule(bundle->device, pairVert, nullptr);
  vkDestroyShaderModule(bundle->device, pairFrag, nullptr);
}

void CompositorVulkan::createVertexBuffers() {
  auto fill = [this](VkDeviceMemory memory, const void* data, std::size_t size) {
    void* mapped = nullptr;
    if (vkMapMemory(bundle->device, memory, 0, size, 0, &mapped) == VK_SUCCESS) {
      std::memcpy(mapped, data, size);
      vkUnmapMemory(bundle->device, memory);
    }
  };
  constexpr VkMemoryPropertyFlags kHostMemory =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  if (const VkResult res = createBuffer(*bundle, sizeof(kQuadVertices), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kHostMemory,
                                        quadVertexBuffer, quadVertexMemory);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create vertex buffer! res = %d", static_cast<int>(res));
  } else {
    fill(quadVertexMemory, kQuadVertices.data(), sizeof(kQuadVertices));
  }
  const std::vector<Vertex> cylinder = cylinderVertices();
  const std::size_t cylinderBytes = cylinder.size() * sizeof(Vertex);
  cylinderPositions_.clear();
  for (const Vertex& vertex : cylinder) {
    cylinderPositions_.emplace_back(vertex.position[0], vertex.position[1], vertex.position[2]);
  }
  if (const VkResult res = createBuffer(*bundle, cylinderBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kHostMemory,
                                        cylinderVertexBuffer, cylinderVertexMemory);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create cylinder vertex buffer! res = %d", static_cast<int>(res));
  } else {
    fill(cylinderVertexMemory, cylinder.data(), cylinderBytes);
  }
}

void CompositorVulkan::createUniformBuffers() {
  constexpr VkMemoryPropertyFlags kHostMemory =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // Per draw: the transform, the depth range and the alpha flags, one block each.
  const VkDeviceSize size = uniformStride_ * 3 * kMaxDrawsPerFrame;
  for (FrameSlot& slot : frames_) {
    if (slot.uniforms.buffer() != VK_NULL_HANDLE) {
      continue;  // kept from an earlier createResources
    }
    if (slot.uniforms.create(bundle, size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kHostMemory) != VK_SUCCESS) {
      SIM_LOG(Error, "Met Expectation: res != VK_SUCCESS");
      return;
    }
  }
  // Per draw: the indices of a cylinder strip, at most one per vertex.
  const VkDeviceSize indexBytes = sizeof(std::uint16_t) * kCylinderVertexCount * kMaxDrawsPerFrame;
  for (StagingBuffer& indices : stripIndices_) {
    if (indices.buffer() == VK_NULL_HANDLE &&
        indices.create(bundle, indexBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, kHostMemory) != VK_SUCCESS) {
      SIM_LOG(Error, "Met Expectation: res != VK_SUCCESS");
      return;
    }
  }
}

void CompositorVulkan::createDescriptorPool() {
  const std::array<VkDescriptorPoolSize, 2> sizes = {{
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 3 * kFramesInFlight},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1000},
  }};
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = 1000 + kFramesInFlight;
  info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  info.pPoolSizes = sizes.data();
  if (const VkResult res = vkCreateDescriptorPool(bundle->device, &info, nullptr, &descriptorPool);
      res != VK_SUCCESS) {
    SIM_LOG(Error, "failed to create descriptor pool! res = %d", static_cast<int>(res));
  }
}

void CompositorVulkan::createUboDescriptorSet() {
  for (FrameSlot& slot : frames_) {
    VkDescriptorSetAllocateInfo allocInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocInfo.descriptorPool = descriptorPool;
    allocInfo.descriptorSetCount = 1;
    allocInfo.pSetLayouts = &uboSetLayout;
    if (const VkResult res = vkAllocateDescriptorSets(bundle->device, &allocInfo, &slot.uniformSet);
        res != VK_SUCCESS) {
      SIM_LOG(Error, "failed to allocate descriptor set! res = %d", static_cast<int>(res));
      slot.uniformSet = VK_NULL_HANDLE;
      return;
    }
    const std::array<VkDescriptorBufferInfo, 3> bufferInfos = {{
        {slot.uniforms.buffer(), 0, sizeof(UniformBufferObject)},
        {slot.uniforms.buffer(), 0, sizeof(DepthOverrideInfo)},
        {slot.uniforms.buffer(), 0, sizeof(AlphaInfo)},
    }};
    std::array<VkWriteDescriptorSet, 3> writes{};
    for (std::uint32_t i = 0; i < 3; ++i) {
      writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[i].dstSet = slot.uniformSet;
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
      writes[i].pBufferInfo = &bufferInfos[i];
    }
    vkUpdateDescriptorSets(bundle->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
  }
}

void CompositorVulkan::destroyResources() {
  const VkDevice device = bundle->device;
  destroyFrameRing();
  // The compositions that used the stand-ins have completed.
  resolver_.reset();
  if (framesSubmitted_ != 0) {
    const FrameWork& work = lastFrameWork_;
    SIM_LOG(Info,
            "Composition work of the last of %llu frames: %u render passes (%llu pixels per attachment), %u draws "
            "(%llu pixels), %u clears (%llu pixels), %u copies (%llu pixels)",
            static_cast<unsigned long long>(framesSubmitted_), work.renderPasses,
            static_cast<unsigned long long>(work.passPixels), work.draws,
            static_cast<unsigned long long>(work.drawnPixels), work.clears,
            static_cast<unsigned long long>(work.clearedPixels), work.copies,
            static_cast<unsigned long long>(work.copiedPixels));
  }
  for (auto& eyeTextures : refCompTextures) {
    for (const RefCompTexture& texture : eyeTextures) {
      vkDestroyFramebuffer(device, texture.framebuffer, nullptr);
      vkDestroyFramebuffer(device, texture.colorFramebuffer, nullptr);
    }
    eyeTextures.clear();
  }
  {
    std::lock_guard imageSetsLock(imageSetsMutex_);
    imageDescriptorSets.clear();
    vkDestroyDescriptorPool(device, descriptorPool, nullptr);
    descriptorPool = VK_NULL_HANDLE;
  }
  vkDestroyBuffer(device, quadVertexBuffer, nullptr);
  vkFreeMemory(device, quadVertexMemory, nullptr);
  vkDestroyBuffer(device, cylinderVertexBuffer, nullptr);
  vkFreeMemory(device, cylinderVertexMemory, nullptr);
  quadVertexBuffer = cylinderVertexBuffer = VK_NULL_HANDLE;
  quadVertexMemory = cylinderVertexMemory = VK_NULL_HANDLE;
  vkDestroySampler(device, sampler, nullptr);
  vkDestroySampler(device, depthSampler, nullptr);
  vkDestroySampler(device, nearestSampler, nullptr);
  sampler = depthSampler = nearestSampler = VK_NULL_HANDLE;
  for (VkPipeline& pipeline : pipelines) {
    vkDestroyPipeline(device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
  }
  vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
  vkDestroyPipelineLayout(device, pairPipelineLayout, nullptr);
  pairPipelineLayout = VK_NULL_HANDLE;
  vkDestroyDescriptorSetLayout(device, uboSetLayout, nullptr);
  vkDestroyDescriptorSetLayout(device, textureSetLayout, nullptr);
  vkDestroyRenderPass(device, renderPass, nullptr);
  vkDestroyRenderPass(device, colorRenderPass, nullptr);
  vkDestroyRenderPass(device, colorCoverRenderPass, nullptr);
  vkDestroyRenderPass(device, colorCopiedRenderPass, nullptr);
  vkDestroyRenderPass(device, colorLoadedRenderPass, nullptr);
  pipelineLayout = VK_NULL_HANDLE;
  uboSetLayout = textureSetLayout = VK_NULL_HANDLE;
  renderPass = colorRenderPass = colorCoverRenderPass = colorCopiedRenderPass = colorLoadedRenderPass =
      VK_NULL_HANDLE;
}

namespace {

// The usage of a shareable eye image: what the rendering library gives the
// compositor's colour images (attachment, sampling, copies both ways).
constexpr VkImageUsageFlags kSharedEyeUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// A swapchain over shareable images of the create info's size and format,
// each with its one view; null when one cannot be made. The swapchain holds
// the images and frees them after the runtime's work on the queue.
std::shared_ptr<VulkanRhiSwapchain> sharedColorSwapchain(const std::shared_ptr<VulkanBundle>& bundle,
                                                         const XrSwapchainCreateInfo& createInfo,
                                                         std::uint32_t imageCount,
                                                         std::vector<std::shared_ptr<ShareableImage>>& images) {
  namespace rhi = vexa::pentol::rhi;
  const std::optional<rhi::ImageFormat> format = rhi::vulkan::intToFormat(createInfo.format);
  const auto vkFormat = static_cast<VkFormat>(createInfo.format);
  if (!format || !ShareableImage::supported(*bundle, vkFormat, kSharedEyeUsage)) {
    return nullptr;
  }
  rhi::ImageLayout layout;
  layout.format = *format;
  layout.width = static_cast<std::int32_t>(createInfo.width);
  layout.height = static_cast<std::int32_t>(createInfo.height);
  rhi::Image::Usage usage;
  usage.impliedTransfer = false;
  usage.attachment = true;
  usage.sampled = true;
  usage.transferSource = true;
  usage.transferDestination = true;
  std::vector<std::shared_ptr<VulkanRhiSwapchain::VulkanImage>> wrapped;
  std::vector<std::vector<std::shared_ptr<VulkanRhiSwapchain::VulkanImageView>>> views;
  for (std::uint32_t i = 0; i < imageCount; ++i) {
    auto image = ShareableImage::create(bundle, createInfo.width, createInfo.height, vkFormat, kSharedEyeUsage);
    if (!image) {
      return nullptr;
    }
    // Wrappers only: the shareable image owns the image and its view.
    auto handle = std::make_shared<VulkanRhiSwapchain::VulkanImage>(nullptr, usage, layout, image->image(), nullptr,
                                                                    false);
    views.push_back({std::make_shared<VulkanRhiSwapchain::VulkanImageView>(
        nullptr, image->view(), handle, layout, rhi::Image::View::Range{0, 1}, rhi::Image::View::Range{0, 1})});
    wrapped.push_back(std::move(handle));
    images.push_back(std::move(image));
  }
  auto swapchain = std::make_shared<VulkanRhiSwapchain>(bundle, layout, std::move(wrapped), std::move(views));
  swapchain->keepAlive(std::make_shared<std::vector<std::shared_ptr<ShareableImage>>>(images));
  return swapchain;
}

}  // namespace

XrResult CompositorVulkan::createCompositorGFXSwapchain(const std::shared_ptr<XrSwapchainData>& swapchain,
                                                        const XrSwapchainCreateInfo& createInfo) {
  auto session = swapchain ? swapchain->getSessionData() : nullptr;
  auto sessionBundle = session ? session->getCompositorBundle<VulkanBundle>() : nullptr;
  std::shared_ptr<VulkanRhiSwapchain> vkSwapchain;
  // The eyes' colour images, when the desktop window shows them.
  const bool color = createInfo.format == getDefaultColorSwapchainTextureFormat();
  std::vector<std::shared_ptr<ShareableImage>> shared;
  if (sessionBundle && shareEyeImages_ && color) {
    vkSwapchain = sharedColorSwapchain(sessionBundle, createInfo, swapchain->imageCount(), shared);
  }
  if (!vkSwapchain && sessionBundle) {
    shared.clear();
    vkSwapchain = VulkanRhiSwapchain::create(sessionBundle, &createInfo, swapchain->imageCount());
  }
  if (vkSwapchain == nullptr) {
    SIM_LOG(Error, "Met Expectation: swapchain == nullptr");
    return XR_ERROR_RUNTIME_FAILURE;
  }
  swapchain->setGfxSwapchains(vkSwapchain, nullptr);
  if (color) {
    for (std::uint8_t eye = 0; eye < 2; ++eye) {
      if (CompositorService::instance()->colorSwapchain(session, eye) == swapchain) {
        sharedEyes_[eye].swapchain = vkSwapchain;
        sharedEyes_[eye].images.assign(shared.begin(), shared.end());
      }
    }
  }
  return XR_SUCCESS;
}

void CompositorVulkan::shareEyeImages() {
  if (shareEyeImages_) {
    return;
  }
  shareEyeImages_ = true;
  // The eye images made so far (at the session's creation) are the
  // rendering library's: they are made again, shareable, at their size.
  bool made = false;
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    made = made || refCompColorSwapchain(eye) != nullptr;
  }
  if (made) {
    waitForFramesInFlight();
    const bool withDepth = hasDepthSwapchains();
    destroyCompositorSwapchains();
    createCompositorSwapchains(withDepth);
  }
}

std::shared_ptr<ShareableImage> CompositorVulkan::sharedEyeImage(std::uint32_t eye, std::uint32_t index) const {
  if (eye >= 2 || sharedEyes_[eye].swapchain.lock() != refCompColorSwapchain(eye) ||
      index >= sharedEyes_[eye].images.size()) {
    return nullptr;
  }
  return sharedEyes_[eye].images[index].lock();
}

bool CompositorVulkan::refCompImageInUse(std::uint32_t eye, std::uint32_t index) const {
  if (!displayTextureReader_ || eye >= 2 || index >= refCompTextures[eye].size()) {
    return false;
  }
  const VkDescriptorSet texture = refCompTextures[eye][index].displayTexture;
  return texture != VK_NULL_HANDLE && displayTextureReader_(texture);
}

std::shared_ptr<VulkanRhiSwapchain> CompositorVulkan::refCompColorSwapchain(std::uint32_t eye) const {
  auto data = CompositorService::instance()->colorSwapchain(sessionData.lock(), static_cast<std::uint8_t>(eye));
  return data ? std::dynamic_pointer_cast<VulkanRhiSwapchain>(data->compositorSwapchain()) : nullptr;
}

std::shared_ptr<VulkanRhiSwapchain> CompositorVulkan::refCompDepthSwapchain(std::uint32_t eye) const {
  auto data = CompositorService::instance()->depthSwapchain(sessionData.lock(), static_cast<std::uint8_t>(eye));
  return data ? std::dynamic_pointer_cast<VulkanRhiSwapchain>(data->compositorSwapchain()) : nullptr;
}

void CompositorVulkan::updateRefCompLayerSizes(std::uint32_t eye) {
  auto data = CompositorService::instance()->colorSwapchain(sessionData.lock(), static_cast<std::uint8_t>(eye));
  if (data) {
    refCompLayerSizes[eye] = {static_cast<std::int32_t>(data->width()), static_cast<std::int32_t>(data->height())};
  }
}

void CompositorVulkan::updateRefCompTexture() {
  // The size a frame draws at may differ from the images' own (views smaller
  // than images that once grew): the framebuffers and display textures are
  // made again only when the images (depth images come with the first frame
  // that composites with depth) or that size differ from what they were made
  // for, not on every such frame.
  bool ready = true;
  for (std::uint32_t eye = 0; eye < 2 && ready; ++eye) {
    const std::uint32_t index = refCompImageIndex[eye];
    auto color = refCompColorSwapchain(eye);
    ready = index != XrSwapchainData::kInvalidImageIndex && index < refCompTextures[eye].size() &&
            refCompTextures[eye][index].colorFramebuffer != VK_NULL_HANDLE && color &&
            texturesSwapchain_[eye].lock() == color &&
            texturesDepthSwapchain_[eye].lock() == refCompDepthSwapchain(eye) &&
            texturesSize_[eye].width == refCompLayerSizes[eye].width &&
            texturesSize_[eye].height == refCompLayerSizes[eye].height;
  }
  if (ready) {
    return;
  }
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    if (refCompImageIndex[eye] == XrSwapchainData::kInvalidImageIndex) {
      SIM_LOG(Error, "Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex");
    }
  }
  // Frames in flight still draw through the framebuffers replaced here; the
  // window's frames sample the display textures, which go back to the window.
  waitForFramesInFlight();
  for (auto& eyeTextures : refCompTextures) {
    for (const RefCompTexture& texture : eyeTextures) {
      vkDestroyFramebuffer(bundle->device, texture.framebuffer, nullptr);
      vkDestroyFramebuffer(bundle->device, texture.colorFramebuffer, nullptr);
      if (texture.displayTexture != VK_NULL_HANDLE && descriptorSetRemover_) {
        descriptorSetRemover_(texture.displayTexture);
      }
    }
    eyeTextures.clear();
  }
  createRefCompTextures();
}

VkDescriptorSet CompositorVulkan::makeDisplayTexture(std::uint32_t eye, std::uint32_t index) {
  auto image = sharedEyeImage(eye, index);
  if (!descriptorSetCreator || !image) {
    return VK_NULL_HANDLE;
  }
  if (auto display = descriptorSetCreator(bundle, EyeImage{eye, index, std::move(image)})) {
    return *display;
  }
  SIM_LOG(Error, "failed to create ImGui descriptor set!");
  return VK_NULL_HANDLE;
}

void CompositorVulkan::remakeDisplayTextures() {
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    for (std::uint32_t i = 0; i < refCompTextures[eye].size(); ++i) {
      refCompTextures[eye][i].displayTexture = makeDisplayTexture(eye, i);
    }
  }
}

void CompositorVulkan::createRefCompTextures() {
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    auto color = refCompColorSwapchain(eye);
    auto depth = refCompDepthSwapchain(eye);  // none until a frame composites with depth
    if (!color) {
      SIM_LOG(Error, "Unexpected Failure: swPtr");
      return;
    }
    refCompTextures[eye].resize(color->imageCount());
    texturesSwapchain_[eye] = color;
    texturesDepthSwapchain_[eye] = depth;
    texturesSize_[eye] = refCompLayerSizes[eye];
    for (std::uint32_t i = 0; i < color->imageCount(); ++i) {
      // Recorded ahead of this frame's composition, in the same submission.
      VkCommandBuffer commandBuffer = frameCommands();
      imageMemoryBarrier(commandBuffer, color->image(i), VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});

      RefCompTexture& texture = refCompTextures[eye][i];
      VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
      info.width = static_cast<std::uint32_t>(refCompLayerSizes[eye].width);
      info.height = static_cast<std::uint32_t>(refCompLayerSizes[eye].height);
      info.layers = 1;
      // A framebuffer of the colour view, or of the colour and depth views.
      auto make = [&](VkRenderPass pass, std::initializer_list<VkImageView> views, VkFramebuffer& framebuffer) {
        info.renderPass = pass;
        info.attachmentCount = static_cast<std::uint32_t>(views.size());
        info.pAttachments = views.begin();
        if (const VkResult res = vkCreateFramebuffer(bundle->device, &info, nullptr, &framebuffer);
            res != VK_SUCCESS) {
          SIM_LOG(Error, "failed to create framebuffer! res=%d", static_cast<int>(res));
          framebuffer = VK_NULL_HANDLE;
          return false;
        }
        return true;
      };
      if (!make(colorRenderPass, {color->imageView(i, 0)}, texture.colorFramebuffer)) {
        return;
      }
      if (depth && !make(renderPass, {color->imageView(i, 0), depth->imageView(i, 0)}, texture.framebuffer)) {
        return;
      }
      texture.displayTexture = makeDisplayTexture(eye, i);
    }
  }
}

void CompositorVulkan::clearRefCompTexture() {
  // The clear is each eye's render pass's own (see recordFramePasses); here
  // the frame only starts with no draws.
  for (std::uint32_t eye = 0; eye < 2; ++eye) {
    if (refCompImageIndex[eye] == XrSwapchainData::kInvalidImageIndex) {
      SIM_LOG(Error, "Met Expectation: imageIndex == XrSwapchainData::kInvalidImageIndex");
      break;
    }
  }
  frameCommands();
  pendingDraws_.clear();
  sampledImages_.clear();
  pendingResolves_.clear();
}

}  // namespace tessaly
