#include "rendering/sim_api_layer_debug_window_vulkan.h"

#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_compositor_vulkan.h"
#include "logs/sim_log.h"
#include "platform/sim_window_subsystem_linux.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "rendering/sim_vulkan_render_pass.h"
#include "rendering/sim_vulkan_swapchain.h"
#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_process_end.h"
#include "sim_swapchain_data.h"
#include "sim_xr_checks.h"
#include "ui_subsystem/sim_xrswapchain_preview_window_vulkan.h"

// Vulkan calls of this layer go to the Vulkan loader's own exports (the
// window's objects live on the session's device, which the loader dispatches),
// as do those of the window's ImGui renderer.

namespace tessaly {

namespace {

// The window layer, or none when the window is the process's this one was
// forked from: its sessions then run as in batch mode (the window's display
// connection is shared with that process, and its frames, events and layout
// are that process's).
std::shared_ptr<XrApiLayerDebugWindowVulkan> windowLayer() {
  auto layer = std::dynamic_pointer_cast<XrApiLayerDebugWindowVulkan>(
      XrApiStack::getInstance()->getXrApiLayer(XrApiLayerType::DebugWindowVulkan));
  if (layer && layer->windowOfAnotherProcess()) {
    static std::once_flag told;
    std::call_once(told, [] {
      SIM_LOG(Warning,
              "This process was forked from the one that opened the desktop window: its sessions run without it");
    });
    return nullptr;
  }
  return layer;
}

bool isVulkanSession(XrSession session) {
  auto data = ObjectRegistry::getInstance()->getPtr(session);
  return data && data->getCompositorApi() == GraphicsApi::Vulkan;
}

// The compositor that last received this layer's descriptor-set creator: when
// it serves a session again after xrEndSession, its display textures came from
// the descriptor pool of the previous session and are made anew.
std::weak_ptr<CompositorVulkan> lastCompositor;

}  // namespace

XrApiLayerDebugWindowVulkan::XrApiLayerDebugWindowVulkan(XrApiStack* stack)
    : XrApiLayerDebugWindowBase(stack, XrApiLayerType::DebugWindowVulkan,
                                std::make_shared<WindowSubsystemLinux>(GraphicsApi::Vulkan)) {
  pumpEventsOnPoll_ = true;
}

XrApiLayerDebugWindowVulkan::~XrApiLayerDebugWindowVulkan() = default;

void XrApiLayerDebugWindowVulkan::registerFunctionHandlers() {
  registerXrApiFunction("xrBeginSession", &impl_xrBeginSession, 0);
  registerXrApiFunction("xrBeginFrame", &impl_xrBeginFrame, 0);
  registerXrApiFunction("xrEndSession", &impl_xrEndSession, 0);
  registerXrApiFunction("xrDestroySession", &impl_xrDestroySession, 0);
  registerXrApiFunction("xrEndFrame", &impl_xrEndFrame, 0);
}

WindowSubsystemLinux& XrApiLayerDebugWindowVulkan::window() const {
  return static_cast<WindowSubsystemLinux&>(*windowSubsystem_);
}

std::shared_ptr<VulkanBundle> XrApiLayerDebugWindowVulkan::bundle() const {
  auto session = session_.lock();
  return session ? session->getCompositorBundle<VulkanBundle>() : nullptr;
}

// ---- commands ---------------------------------------------------------------

XrResult XRAPI_CALL XrApiLayerDebugWindowVulkan::impl_xrBeginSession(XrSession session,
                                                                     const XrSessionBeginInfo* beginInfo) {
  SIM_CHECK(checks::handle(session, "session"));
  SIM_CHECK(checks::typed(beginInfo, XR_TYPE_SESSION_BEGIN_INFO, "beginInfo"));
  const XrResult result = callPrevLayer<PFN_xrBeginSession>(XrApiLayerType::DebugWindowVulkan, "xrBeginSession",
                                                            session, beginInfo);
  if (XR_FAILED(result) || !isVulkanSession(session)) {
    return result;
  }
  if (auto layer = windowLayer()) {
    layer->setSession(session);
    layer->fontsDirty_.store(true, std::memory_order_release);
    if (auto compositor = std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor())) {
      compositor->setDescriptorSetCreator(&XrApiLayerDebugWindowVulkan::createImGuiDescriptorSet);
      compositor->setDescriptorSetRemover(&XrApiLayerDebugWindowVulkan::removeImGuiDescriptorSet);
      if (lastCompositor.lock() == compositor) {
        compositor->remakeDisplayTextures();
      }
      lastCompositor = compositor;
    }
  }
  return result;
}

// The window frame of the previous xrEndFrame is presented here: the
// application has not yet queued this frame's work, which the present would
// otherwise wait behind on a device that presents from the host.
XrResult XRAPI_CALL XrApiLayerDebugWindowVulkan::impl_xrBeginFrame(XrSession session,
                                                                   const XrFrameBeginInfo* frameBeginInfo) {
  const XrResult result =
      callPrevLayer<PFN_xrBeginFrame>(XrApiLayerType::DebugWindowVulkan, "xrBeginFrame", session, frameBeginInfo);
  if (XR_FAILED(result) || !isVulkanSession(session)) {
    return result;
  }
  if (auto layer = windowLayer()) {
    layer->presentPendingFrame();
  }
  return result;
}

XrResult XRAPI_CALL XrApiLayerDebugWindowVulkan::impl_xrEndSession(XrSession session) {
  SIM_CHECK(checks::handle(session, "session"));
  // A process that is ending keeps the window's objects on the device.
  if (isVulkanSession(session) && !process_end::ending()) {
    if (auto layer = windowLayer()) {
      layer->cleanupSession();
    }
  }
  return callPrevLayer<PFN_xrEndSession>(XrApiLayerType::DebugWindowVulkan, "xrEndSession", session);
}

XrResult XRAPI_CALL XrApiLayerDebugWindowVulkan::impl_xrDestroySession(XrSession session) {
  SIM_CHECK(checks::handle(session, "session"));
  if (isVulkanSession(session) && !process_end::ending()) {
    if (auto layer = windowLayer()) {
      layer->cleanupSession();
    }
    auto data = ObjectRegistry::getInstance()->getPtr(session);
    if (auto vkBundle = data ? data->getCompositorBundle<VulkanBundle>() : nullptr) {
      vkBundle->gfxCleanup();
    }
  }
  return callPrevLayer<PFN_xrDestroySession>(XrApiLayerType::DebugWindowVulkan, "xrDestroySession", session);
}

XrResult XRAPI_CALL XrApiLayerDebugWindowVulkan::impl_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo) {
  const XrResult result =
      callPrevLayer<PFN_xrEndFrame>(XrApiLayerType::DebugWindowVulkan, "xrEndFrame", session, frameEndInfo);
  if (XR_FAILED(result)) {
    SIM_LOG(Error, "Failed Expectation: XR_SUCCEEDED(result)");
    return result;
  }
  auto data = ObjectRegistry::getInstance()->getPtr(session);
  if (!data || data->getCompositorApi() != GraphicsApi::Vulkan) {
    return result;
  }
  auto layer = windowLayer();
  return layer ? layer->endFrame(data, frameEndInfo) : result;
}

void XrApiLayerDebugWindowVulkan::saveLayout() {
  // Under the frame lock, out of the way of a window frame; one that does
  // not let go within a second is not waited for, and nothing is saved.
  std::unique_lock lock(mutex_, std::defer_lock);
  for (int attempt = 0; attempt < 1000 && !lock.try_lock(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!lock.owns_lock()) {
    SIM_LOG(Warning, "The window's layout is not saved: its frame does not end");
    return;
  }
  XrApiLayerDebugWindowBase::saveLayout();
}

std::optional<VkDescriptorSet> XrApiLayerDebugWindowVulkan::createImGuiDescriptorSet(
    const std::shared_ptr<VulkanBundle>& /*bundle*/, VkImageView view) {
  auto layer = windowLayer();
  if (!layer || !layer->imguiRenderer_) {
    return VK_NULL_HANDLE;
  }
  return ImGui_ImplVulkan_AddTexture(layer->sampler_, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

void XrApiLayerDebugWindowVulkan::removeImGuiDescriptorSet(VkDescriptorSet set) {
  auto layer = windowLayer();
  if (!layer || set == VK_NULL_HANDLE) {
    return;
  }
  std::lock_guard lock(layer->frameFenceMutex_);
  // Without a renderer the pool the set came from is gone, and the set with it.
  if (layer->imguiRenderer_) {
    layer->retiredTextures_.push_back(set);
  }
}

// ---- session ----------------------------------------------------------------

void XrApiLayerDebugWindowVulkan::setSession(XrSession session) {
  auto data = ObjectRegistry::getInstance()->getPtr(session);
  window().setVulkanBundle(data ? data->getCompositorBundle<VulkanBundle>() : nullptr);
  XrApiLayerDebugWindowBase::setSession(session);
}

void XrApiLayerDebugWindowVulkan::cleanupSession() {
  // The tool windows go first and take their GPU objects with them: the last
  // window frame must be done with those. Its fence tells; the queue is the
  // application's and is not touched here.
  waitForFrame();
  window().resetVulkanBundle();
  XrApiLayerDebugWindowBase::cleanupSession();
}

XrResult XrApiLayerDebugWindowVulkan::endFrame(const std::shared_ptr<XrSessionData>& session,
                                               const XrFrameEndInfo* frameEndInfo) {
  // A process that is ending draws no more window frames.
  const process_end::GpuWork gpu;
  if (!gpu) {
    return XR_SUCCESS;
  }
  std::lock_guard lock(mutex_);
  return XrApiLayerDebugWindowBase::endFrame(session, frameEndInfo);
}

void XrApiLayerDebugWindowVulkan::onPopEvent(XrInstance instance, const std::optional<XrEventImpl>& event) {
  // Nor does it pump the window's events (nor rebuild its swapchain).
  const process_end::GpuWork gpu;
  if (!gpu) {
    return;
  }
  // The pump runs under the frame lock too: SDL's window calls and ImGui's
  // input feed are not thread-safe, and applications may poll events on
  // another thread than the one that ends frames.
  std::lock_guard lock(mutex_);
  XrApiLayerDebugWindowBase::onPopEvent(instance, event);
  if (recreateSwapchain_) {
    recreateSwapchain_ = false;
    if (session_.lock()) {
      recreateSwapchain();
    }
  }
}

// ---- graphics set-up ----------------------------------------------------------

void XrApiLayerDebugWindowVulkan::gfxSetup() {
  auto vkBundle = bundle();
  if (!vkBundle) {
    SIM_LOG(Error, "createSurface failed");
    return;
  }
  bundle_ = vkBundle;
  presentedFrames_ = 0;
  droppedFrames_ = 0;
  work_.reset();
  window().setResizeCallback([this] { windowResized_.store(true); });
  ImGui_ImplVulkan_LoadFunctions(
      [](const char* name, void* instance) {
        return ::vkGetInstanceProcAddr(static_cast<VkInstance>(instance), name);
      },
      vkBundle->instance);

  VkResult res = window().createVulkanSurface(vkBundle->instance, &surface_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "Failed to create Vulkan surface: %d", static_cast<int>(res));
    SIM_LOG(Error, "createSurface failed");
    surface_ = VK_NULL_HANDLE;
    return;
  }
  SIM_LOG(Info, "Successfully created Vulkan surface");

  if (createSwapChain(*vkBundle) != VK_SUCCESS) {
    SIM_LOG(Error, "createSwapChain failed");
    return;
  }

  // Cleared each frame and handed to the window system for presenting.
  res = createColorRenderPass(vkBundle->device, renderTarget_.format, VK_ATTACHMENT_LOAD_OP_CLEAR,
                              VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, &renderPass_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateRenderPass failed, %d", static_cast<int>(res));
    SIM_LOG(Error, "createRenderPass failed");
    renderPass_ = VK_NULL_HANDLE;
    return;
  }
  if (createFramebuffers(*vkBundle) != VK_SUCCESS) {
    SIM_LOG(Error, "createFramebuffers failed");
    return;
  }
  VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocateInfo.commandPool = vkBundle->commandPool;
  allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocateInfo.commandBufferCount = 1;
  res = ::vkAllocateCommandBuffers(vkBundle->device, &allocateInfo, &commandBuffer_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "vkAllocateCommandBuffers failed, %d", static_cast<int>(res));
    SIM_LOG(Error, "createCommandBuffer failed");
    commandBuffer_ = VK_NULL_HANDLE;
    return;
  }
  if (createSyncObjects(*vkBundle) != VK_SUCCESS) {
    SIM_LOG(Error, "createSyncObjects failed");
    return;
  }
  // Images the window's frames sample go only after those frames.
  ownWorkWaiter_ = vkBundle->addOwnWorkWaiter([this] { waitForFrame(); });

  std::array<VkDescriptorPoolSize, 11> poolSizes{};
  for (std::uint32_t type = 0; type < poolSizes.size(); ++type) {
    poolSizes[type] = {static_cast<VkDescriptorType>(type), 1000};
  }
  VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = 11000;
  poolInfo.poolSizeCount = static_cast<std::uint32_t>(poolSizes.size());
  poolInfo.pPoolSizes = poolSizes.data();
  ::vkCreateDescriptorPool(vkBundle->device, &poolInfo, nullptr, &descriptorPool_);

  ImGui_ImplVulkan_InitInfo init{};
  init.Instance = vkBundle->instance;
  init.PhysicalDevice = vkBundle->physicalDevice;
  init.Device = vkBundle->device;
  init.QueueFamily = vkBundle->queueFamilyIndex;
  init.Queue = vkBundle->queue;
  init.PipelineCache = VK_NULL_HANDLE;
  init.DescriptorPool = descriptorPool_;
  init.Subpass = 0;
  init.MinImageCount = 2;
  init.ImageCount = 2;
  init.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  init.Allocator = nullptr;
  init.CheckVkResultFn = nullptr;
  if (ImGui::GetCurrentContext() != nullptr) {
    imguiRenderer_ = ImGui_ImplVulkan_Init(&init, renderPass_);
  }

  const VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_LINEAR, -1000.0f, 1000.0f);
  ::vkCreateSampler(vkBundle->device, &samplerInfo, nullptr, &sampler_);

  // The post-processing pass shared by the session's swapchain previews; its
  // targets become ImGui textures of this window and go back when released.
  auto pass = std::make_shared<SwapchainPostProcessingPassVK>();
  if (imguiRenderer_) {
    pass->addTexture_ = [](VkSampler sampler, VkImageView view) {
      return ImGui_ImplVulkan_AddTexture(sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    };
    pass->removeTexture_ = [](VkDescriptorSet set) { ImGui_ImplVulkan_RemoveTexture(set); };
  }
  pass->createResources(vkBundle);
  postProcessingPass_ = pass;

  windowSubsystem_->setFontChangedCallback([this] { fontsDirty_.store(true, std::memory_order_release); });
}

VkResult XrApiLayerDebugWindowVulkan::createSwapChain(const VulkanBundle& vkBundle) {
  VkSurfaceCapabilitiesKHR capabilities{};
  ::vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vkBundle.physicalDevice, surface_, &capabilities);
  std::uint32_t count = 0;
  ::vkGetPhysicalDeviceSurfaceFormatsKHR(vkBundle.physicalDevice, surface_, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  ::vkGetPhysicalDeviceSurfaceFormatsKHR(vkBundle.physicalDevice, surface_, &count, formats.data());
  formats.resize(count);
  ::vkGetPhysicalDeviceSurfacePresentModesKHR(vkBundle.physicalDevice, surface_, &count, nullptr);
  std::vector<VkPresentModeKHR> presentModes(count);
  ::vkGetPhysicalDeviceSurfacePresentModesKHR(vkBundle.physicalDevice, surface_, &count, presentModes.data());
  presentModes.resize(count);
  if (formats.empty()) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] vkCreateSwapchainKHR failed, %d",
            static_cast<int>(VK_ERROR_FORMAT_NOT_SUPPORTED));
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  }

  VkSurfaceFormatKHR format = formats.front();
  for (const VkSurfaceFormatKHR& candidate : formats) {
    if (candidate.format == VK_FORMAT_B8G8R8A8_SRGB && candidate.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
      format = candidate;
      break;
    }
  }
  const bool mailbox =
      std::find(presentModes.begin(), presentModes.end(), VK_PRESENT_MODE_MAILBOX_KHR) != presentModes.end();
  const VkPresentModeKHR presentMode = mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;

  int drawableWidth = 0;
  int drawableHeight = 0;
  getDrawableSize(drawableWidth, drawableHeight);
  VkExtent2D extent = capabilities.currentExtent;
  if (capabilities.currentExtent.width == 0xFFFFFFFF) {
    extent.width = std::clamp(static_cast<std::uint32_t>(std::max(drawableWidth, 0)), capabilities.minImageExtent.width,
                              capabilities.maxImageExtent.width);
    extent.height = std::clamp(static_cast<std::uint32_t>(std::max(drawableHeight, 0)),
                               capabilities.minImageExtent.height, capabilities.maxImageExtent.height);
  }
  SIM_LOG(Info, "[XrApiLayerDebugWindowVulkan] creating swapchain %dx%d (current %dx%d, drawable %dx%d)",
          static_cast<int>(extent.width), static_cast<int>(extent.height),
          static_cast<int>(capabilities.currentExtent.width), static_cast<int>(capabilities.currentExtent.height),
          drawableWidth, drawableHeight);

  std::uint32_t imageCount = capabilities.minImageCount + 1;
  if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < imageCount) {
    imageCount = capabilities.maxImageCount;
  }
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface_;
  info.minImageCount = imageCount;
  info.imageFormat = format.format;
  info.imageColorSpace = format.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = capabilities.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = presentMode;
  info.clipped = VK_TRUE;
  info.oldSwapchain = VK_NULL_HANDLE;
  VkResult res = ::vkCreateSwapchainKHR(vkBundle.device, &info, nullptr, &renderTarget_.swapchain);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] vkCreateSwapchainKHR failed, %d", static_cast<int>(res));
    renderTarget_.swapchain = VK_NULL_HANDLE;
    return res;
  }
  ::vkGetSwapchainImagesKHR(vkBundle.device, renderTarget_.swapchain, &count, nullptr);
  renderTarget_.swapchainImages.resize(count);
  ::vkGetSwapchainImagesKHR(vkBundle.device, renderTarget_.swapchain, &count, renderTarget_.swapchainImages.data());
  renderTarget_.format = format.format;
  renderTarget_.extent = extent;
  renderTarget_.imageViews.assign(count, VK_NULL_HANDLE);
  for (std::uint32_t i = 0; i < count; ++i) {
    res = createImageView(vkBundle, renderTarget_.swapchainImages[i], format.format, renderTarget_.imageViews[i]);
    if (res != VK_SUCCESS) {
      SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] createImageView failed, %d", static_cast<int>(res));
      return res;
    }
  }
  SIM_LOG(Info, "[XrApiLayerDebugWindowVulkan] Swapchain created: %dx%d", static_cast<int>(extent.width),
          static_cast<int>(extent.height));
  return VK_SUCCESS;
}

VkResult XrApiLayerDebugWindowVulkan::createFramebuffers(const VulkanBundle& vkBundle) {
  SIM_LOG(Info, "creating framebuffers %dx%d, size=%d", static_cast<int>(renderTarget_.extent.width),
          static_cast<int>(renderTarget_.extent.height), static_cast<int>(renderTarget_.imageViews.size()));
  renderTarget_.framebuffers.assign(renderTarget_.imageViews.size(), VK_NULL_HANDLE);
  for (std::size_t i = 0; i < renderTarget_.imageViews.size(); ++i) {
    VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = renderPass_;
    info.attachmentCount = 1;
    info.pAttachments = &renderTarget_.imageViews[i];
    info.width = renderTarget_.extent.width;
    info.height = renderTarget_.extent.height;
    info.layers = 1;
    const VkResult res = ::vkCreateFramebuffer(vkBundle.device, &info, nullptr, &renderTarget_.framebuffers[i]);
    if (res != VK_SUCCESS) {
      SIM_LOG(Error, "vkCreateFramebuffer failed, %d", static_cast<int>(res));
      renderTarget_.framebuffers[i] = VK_NULL_HANDLE;
      return res;
    }
  }
  return VK_SUCCESS;
}

VkResult XrApiLayerDebugWindowVulkan::createSyncObjects(const VulkanBundle& vkBundle) {
  VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkResult res = ::vkCreateSemaphore(vkBundle.device, &semaphoreInfo, nullptr, &imageAvailable_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateSemaphore failed, %d", static_cast<int>(res));
    imageAvailable_ = VK_NULL_HANDLE;
    return res;
  }
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  res = ::vkCreateFence(vkBundle.device, &fenceInfo, nullptr, &frameFence_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "vkCreateFence failed, %d", static_cast<int>(res));
    frameFence_ = VK_NULL_HANDLE;
  }
  frameInFlight_ = false;
  presentPending_ = false;
  return res;
}

void XrApiLayerDebugWindowVulkan::getDrawableSize(int& width, int& height) const { window().getDrawableSize(width, height); }

void XrApiLayerDebugWindowVulkan::destroySwapchainObjects(const VulkanBundle& vkBundle) {
  for (VkFramebuffer& framebuffer : renderTarget_.framebuffers) {
    ::vkDestroyFramebuffer(vkBundle.device, framebuffer, nullptr);
    framebuffer = VK_NULL_HANDLE;
  }
  for (VkImageView& view : renderTarget_.imageViews) {
    ::vkDestroyImageView(vkBundle.device, view, nullptr);
    view = VK_NULL_HANDLE;
  }
  if (renderTarget_.swapchain != VK_NULL_HANDLE) {
    ::vkDestroySwapchainKHR(vkBundle.device, renderTarget_.swapchain, nullptr);
    renderTarget_.swapchain = VK_NULL_HANDLE;
  }
  renderTarget_.framebuffers.clear();
  renderTarget_.imageViews.clear();
  renderTarget_.swapchainImages.clear();
}

void XrApiLayerDebugWindowVulkan::recreateSwapchain() {
  auto vkBundle = bundle_;
  if (!vkBundle || surface_ == VK_NULL_HANDLE) {
    return;
  }
  // The window's last submission (its last frame, or the release of the
  // image acquired for the frame that asked for this rebuild) is all that
  // uses the swapchain's images, views and framebuffers, and the acquire's
  // semaphore: its fence tells when they can go. The application's queue is
  // not used here: a frame not yet presented stays unpresented, and its
  // image goes with the old swapchain.
  retireFrame();
  dropPendingFrame();
  releaseFrameLeftovers();
  destroySwapchainObjects(*vkBundle);
  VkResult res = createSwapChain(*vkBundle);
  if (res == VK_SUCCESS) {
    res = createFramebuffers(*vkBundle);
  }
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] recreateSwapchain failed! res = %d", static_cast<int>(res));
  }
}

void XrApiLayerDebugWindowVulkan::waitForFrame() {
  std::lock_guard lock(frameFenceMutex_);
  if (frameInFlight_ && bundle_ && frameFence_ != VK_NULL_HANDLE) {
    ::vkWaitForFences(bundle_->device, 1, &frameFence_, VK_TRUE, UINT64_MAX);
  }
}

void XrApiLayerDebugWindowVulkan::retireFrame() {
  std::lock_guard lock(frameFenceMutex_);
  if (frameInFlight_ && bundle_ && frameFence_ != VK_NULL_HANDLE) {
    ::vkWaitForFences(bundle_->device, 1, &frameFence_, VK_TRUE, UINT64_MAX);
    ::vkResetFences(bundle_->device, 1, &frameFence_);
  }
  frameInFlight_ = false;
}

bool XrApiLayerDebugWindowVulkan::frameCompleted() { return frameCompletedWithin(0); }

bool XrApiLayerDebugWindowVulkan::frameCompletedWithin(std::uint64_t timeout) {
  std::lock_guard lock(frameFenceMutex_);
  if (frameInFlight_ && bundle_ && frameFence_ != VK_NULL_HANDLE) {
    const VkResult res = timeout == 0 ? ::vkGetFenceStatus(bundle_->device, frameFence_)
                                      : ::vkWaitForFences(bundle_->device, 1, &frameFence_, VK_TRUE, timeout);
    if (res != VK_SUCCESS) {
      return false;
    }
    ::vkResetFences(bundle_->device, 1, &frameFence_);
  }
  frameInFlight_ = false;
  return true;
}

bool XrApiLayerDebugWindowVulkan::submit(const VulkanBundle& vkBundle, VkCommandBuffer commandBuffer,
                                         bool waitImage) {
  // An empty batch only waits: its stage is no stage of a command.
  const VkPipelineStageFlags waitStage = commandBuffer != VK_NULL_HANDLE
                                             ? VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT
                                             : VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  if (waitImage) {
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &imageAvailable_;
    info.pWaitDstStageMask = &waitStage;
  }
  if (commandBuffer != VK_NULL_HANDLE) {
    info.commandBufferCount = 1;
    info.pCommandBuffers = &commandBuffer;
  }
  std::lock_guard lock(frameFenceMutex_);
  const VkResult res = ::vkQueueSubmit(vkBundle.queue, 1, &info, frameFence_);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] vkQueueSubmit failed, %d", static_cast<int>(res));
    return false;
  }
  frameInFlight_ = true;
  return true;
}

void XrApiLayerDebugWindowVulkan::releaseAcquiredImage(const VulkanBundle& vkBundle) {
  // The image itself stays acquired: the swapchain it belongs to is rebuilt,
  // or it is the one the next acquire of a usable swapchain does not need.
  submit(vkBundle, VK_NULL_HANDLE, true);
}

void XrApiLayerDebugWindowVulkan::presentPendingFrame() {
  // How long xrBeginFrame waits at most for the last window frame: far
  // beyond any frame of a working device, short of a hang (an application
  // whose queued work waits for something it does only later).
  constexpr std::uint64_t kWaitLimit = 2'000'000'000;
  const process_end::GpuWork gpu;
  if (!gpu) {
    return;
  }
  std::lock_guard lock(mutex_);
  auto vkBundle = bundle_;
  if (!presentPending_ || !vkBundle || renderTarget_.swapchain == VK_NULL_HANDLE) {
    return;
  }
  // The wait is here, before the application's next frame, not in
  // xrEndFrame: the window frame was queued behind the application's frame
  // and its composition, and is not drawn again before it was presented.
  if (!frameCompletedWithin(kWaitLimit)) {
    SIM_LOG(Verbose, "[XrApiLayerDebugWindowVulkan] the last window frame has not completed; it waits");
    return;
  }
  present(*vkBundle);
}

void XrApiLayerDebugWindowVulkan::present(const VulkanBundle& vkBundle) {
  presentPending_ = false;
  // The frame has completed, so the present waits on no semaphore: a
  // present's semaphore wait is covered by no fence, and teardown or a
  // rebuild would have to wait for the whole queue to know it is over.
  VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  info.swapchainCount = 1;
  info.pSwapchains = &renderTarget_.swapchain;
  info.pImageIndices = &presentIndex_;
  const VkResult res = ::vkQueuePresentKHR(vkBundle.queue, &info);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "vkQueuePresentKHR failed: %d", static_cast<int>(res));
  }
  ++presentedFrames_;
}

void XrApiLayerDebugWindowVulkan::dropPendingFrame() {
  if (presentPending_) {
    // Not presented: the image stays acquired and goes with its swapchain.
    SIM_LOG(Verbose, "[XrApiLayerDebugWindowVulkan] a window frame is dropped unpresented");
    presentPending_ = false;
    ++droppedFrames_;
  }
}

void XrApiLayerDebugWindowVulkan::releaseFrameLeftovers() {
  std::lock_guard lock(frameFenceMutex_);
  if (frameInFlight_) {
    return;
  }
  for (VkDescriptorSet set : retiredTextures_) {
    ImGui_ImplVulkan_RemoveTexture(set);
  }
  retiredTextures_.clear();
  if (fontUploadPending_) {
    fontUploadPending_ = false;
    ImGui_ImplVulkan_DestroyFontUploadObjects();
  }
}

void XrApiLayerDebugWindowVulkan::logWork() const {
  if (work_.frames() == 0) {
    return;
  }
  const DebugWindowWork& sum = work_.sum();
  const double n = static_cast<double>(work_.frames());
  SIM_LOG(Info,
          "Desktop window work per window frame, mean of %llu: %.2f render passes (%.0f pixels), %.1f draws (%.0f "
          "pixels), %.2f copies (%.0f pixels)",
          static_cast<unsigned long long>(work_.frames()), static_cast<double>(sum.renderPasses) / n,
          static_cast<double>(sum.passPixels) / n, static_cast<double>(sum.draws) / n,
          static_cast<double>(sum.drawnPixels) / n, static_cast<double>(sum.copies) / n,
          static_cast<double>(sum.copiedPixels) / n);
}

void XrApiLayerDebugWindowVulkan::gfxCleanup() {
  SIM_LOG(Verbose, "void XrApiLayerDebugWindowVulkan::gfxCleanup()");
  auto vkBundle = bundle_;
  // Nothing of the window is pending once its fence signalled: presents wait
  // on no semaphore, and the application's queue is left alone (it is not
  // the runtime's outside the frame calls). A frame not yet presented stays
  // so; its image goes with the swapchain, and the window is hidden.
  retireFrame();
  dropPendingFrame();
  SIM_LOG(Info, "Desktop window: %llu of %llu ended frames drawn, %llu presented, %llu dropped",
          static_cast<unsigned long long>(drawnFrames_), static_cast<unsigned long long>(endedFrames_),
          static_cast<unsigned long long>(presentedFrames_), static_cast<unsigned long long>(droppedFrames_));
  logWork();
  if (imguiRenderer_) {
    releaseFrameLeftovers();
  }
  if (vkBundle && ownWorkWaiter_ != 0) {
    vkBundle->removeOwnWorkWaiter(ownWorkWaiter_);
  }
  ownWorkWaiter_ = 0;
  if (session_.lock() && vkBundle) {
    VkDevice device = vkBundle->device;
    if (imguiRenderer_) {
      // The back end's own objects live on this device and go with the window's.
      SIM_LOG(Info, "Shutdown ImGui Vulkan");
      descriptorSets_.clear();
      std::lock_guard lock(frameFenceMutex_);
      retiredTextures_.clear();  // they go with the pool
      ImGui_ImplVulkan_Shutdown();
      imguiRenderer_ = false;
    }
    ::vkDestroyDescriptorPool(device, descriptorPool_, nullptr);
    ::vkDestroyRenderPass(device, renderPass_, nullptr);
    ::vkDestroyFence(device, frameFence_, nullptr);
    ::vkDestroySemaphore(device, imageAvailable_, nullptr);
    ::vkDestroySampler(device, sampler_, nullptr);
    destroySwapchainObjects(*vkBundle);
    if (commandBuffer_ != VK_NULL_HANDLE && vkBundle->commandPool != VK_NULL_HANDLE) {
      ::vkFreeCommandBuffers(device, vkBundle->commandPool, 1, &commandBuffer_);
    }
    if (surface_ != VK_NULL_HANDLE) {
      ::vkDestroySurfaceKHR(vkBundle->instance, surface_, nullptr);
    }
  }
  descriptorPool_ = VK_NULL_HANDLE;
  renderPass_ = VK_NULL_HANDLE;
  {
    std::lock_guard lock(frameFenceMutex_);
    frameFence_ = VK_NULL_HANDLE;
    frameInFlight_ = false;
    retiredTextures_.clear();
  }
  imageAvailable_ = VK_NULL_HANDLE;
  sampler_ = VK_NULL_HANDLE;
  commandBuffer_ = VK_NULL_HANDLE;
  surface_ = VK_NULL_HANDLE;
  descriptorSets_.clear();
  pendingImages_.clear();
  recreateSwapchain_ = false;
  windowResized_.store(false);
  bundle_.reset();
}

// ---- one window frame -------------------------------------------------------------

void XrApiLayerDebugWindowVulkan::buildFonts() {
  if (!fontsDirty_.exchange(false, std::memory_order_acq_rel) || !imguiRenderer_) {
    return;
  }
  windowSubsystem_->buildFonts();
  // The previous frame has completed (gfxPrepareFrame saw to it), so the old
  // font texture can go. The upload is recorded at the start of the window
  // frame being recorded, ahead of the draws that sample the font; its
  // buffer goes once that frame has completed.
  if (ImGui_ImplVulkan_CreateFontsTexture(commandBuffer_)) {
    int width = 0;
    int height = 0;
    unsigned char* pixels = nullptr;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ++frameWork_.copies;
    frameWork_.copiedPixels += static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  }
  fontUploadPending_ = true;
}

bool XrApiLayerDebugWindowVulkan::gfxPrepareFrame(XrSession /*session*/, const XrSessionData::FrameDesc& /*frame*/) {
  auto vkBundle = bundle_;
  if (!vkBundle || renderTarget_.swapchain == VK_NULL_HANDLE || commandBuffer_ == VK_NULL_HANDLE ||
      frameFence_ == VK_NULL_HANDLE) {
    return false;
  }
  if (recreateSwapchain_) {
    SIM_LOG(Info, "[XrApiLayerDebugWindowVulkan] waiting swapchain recreation ...");
    return false;
  }
  // The last window submission must be done before the command buffer is
  // reset, before the textures it sampled and that were given back go, and
  // before the acquire's semaphore is signalled again; its image must have
  // been presented before the next one is drawn. Nothing here waits for the
  // GPU, which may still be running the application's frame ahead of the
  // window's: while the last window frame is not done, the window draws no
  // new one. A completed frame that xrBeginFrame did not present is
  // presented now when that waits for nothing, that is when the composition
  // just queued (after the application's frame) has completed as well.
  if (!frameCompleted()) {
    SIM_LOG(Verbose, "[XrApiLayerDebugWindowVulkan] the last window frame has not completed yet");
    return false;
  }
  if (presentPending_) {
    auto compositor = std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor());
    if (compositor && !compositor->lastCompositionCompleted()) {
      SIM_LOG(Verbose, "[XrApiLayerDebugWindowVulkan] the last window frame is not presented yet");
      return false;
    }
    present(*vkBundle);
  }
  releaseFrameLeftovers();
  const VkResult res = ::vkAcquireNextImageKHR(vkBundle->device, renderTarget_.swapchain, UINT64_MAX, imageAvailable_,
                                               VK_NULL_HANDLE, &imageIndex_);
  const bool acquired = res == VK_SUCCESS || res == VK_SUBOPTIMAL_KHR;
  const bool resized = windowResized_.load();
  if (res == VK_ERROR_OUT_OF_DATE_KHR || res == VK_SUBOPTIMAL_KHR || resized) {
    SIM_LOG(Info, "[XrApiLayerDebugWindowVulkan] Recreating swapchain! res = %d, windowResized_ = %d",
            static_cast<int>(res), resized ? 1 : 0);
    windowResized_.store(false);
    recreateSwapchain_ = true;
    if (acquired) {
      releaseAcquiredImage(*vkBundle);
    }
    return false;
  }
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] vkAcquireNextImageKHR failed! res = %d", static_cast<int>(res));
    return false;
  }
  if (imageIndex_ >= renderTarget_.swapchainImages.size()) {
    SIM_LOG(Error, "Unexpected Failure: imageIndex_ < renderTarget_.swapchainImages.size()");
    SIM_LOG(Error,
            "imageIndex_ is out of range in renderTarget_.swapchainImages! This could happen when the window is dragged "
            "to a different screen controlled by a different GPU");
    releaseAcquiredImage(*vkBundle);
    return false;
  }
  // Only the window's own command buffer is reset: the bundle's pool also
  // holds other users' recordings, which may still be pending.
  ::vkResetCommandBuffer(commandBuffer_, 0);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  ::vkBeginCommandBuffer(commandBuffer_, &beginInfo);
  frameWork_ = {};
  buildFonts();
  // The previews record their passes into this frame while the tool windows draw.
  if (auto pass = std::dynamic_pointer_cast<SwapchainPostProcessingPassVK>(postProcessingPass_)) {
    pass->beginFrame(commandBuffer_, &frameWork_);
  }
  return true;
}

void XrApiLayerDebugWindowVulkan::gfxImGuiNewFrame() {
  if (imguiRenderer_) {
    ImGui_ImplVulkan_NewFrame();
  }
}

void XrApiLayerDebugWindowVulkan::gfxImGuiEndFrame() {
  if (auto pass = std::dynamic_pointer_cast<SwapchainPostProcessingPassVK>(postProcessingPass_)) {
    pass->endFrame();
  }
  // Application images the frame samples directly: mip 0 of every layer
  // leaves the attachment layout the application left it in for the render
  // pass, and goes back after it.
  const std::uint32_t rw = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  for (const ImageInfo& pending : pendingImages_) {
    imageMemoryBarrier(commandBuffer_, pending.image, rw, VK_ACCESS_SHADER_READ_BIT, pending.layout,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, {pending.aspect, 0, 1, 0, pending.layerCount});
  }
  VkClearValue clear{};
  clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  passBegin.renderPass = renderPass_;
  passBegin.framebuffer = renderTarget_.framebuffers[imageIndex_];
  passBegin.renderArea = {{0, 0}, renderTarget_.extent};
  passBegin.clearValueCount = 1;
  passBegin.pClearValues = &clear;
  ::vkCmdBeginRenderPass(commandBuffer_, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
  ++frameWork_.renderPasses;
  frameWork_.passPixels += static_cast<std::uint64_t>(renderTarget_.extent.width) * renderTarget_.extent.height;
  if (imguiRenderer_) {
    ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), commandBuffer_, VK_NULL_HANDLE);
    if (ImGui::GetDrawData() != nullptr) {
      countDrawData(*ImGui::GetDrawData(), renderTarget_.extent.width, renderTarget_.extent.height, frameWork_);
    }
  }
  // The composition this window shows was submitted earlier on the same
  // queue, with the barrier that hands its images over: no wait here.
  ::vkCmdEndRenderPass(commandBuffer_);
  for (const ImageInfo& pending : pendingImages_) {
    imageMemoryBarrier(commandBuffer_, pending.image, VK_ACCESS_SHADER_READ_BIT, rw,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, pending.layout, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, {pending.aspect, 0, 1, 0, pending.layerCount});
  }
  pendingImages_.clear();
}

void XrApiLayerDebugWindowVulkan::gfxCompleteFrame(XrSession /*session*/, const XrSessionData::FrameDesc& /*frame*/) {
  auto vkBundle = bundle_;
  if (!vkBundle) {
    return;
  }
  if (ImGui::GetCurrentContext() == nullptr) {
    // No UI: the frame still clears and presents the window image.
    gfxImGuiEndFrame();
  }
  ::vkEndCommandBuffer(commandBuffer_);
  // Not waited for: the frame is presented at the next xrBeginFrame once its
  // fence has signalled, and until then the window draws no other.
  if (submit(*vkBundle, commandBuffer_, true)) {
    presentPending_ = true;
    presentIndex_ = imageIndex_;
    work_.add(frameWork_);
  }
}

ImTextureID XrApiLayerDebugWindowVulkan::gfxGetImguiRefCompTexture(std::uint8_t eye) const {
  auto compositor = std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor());
  return compositor ? reinterpret_cast<ImTextureID>(compositor->gfxGetImguiRefCompTexture(eye)) : nullptr;
}

ImTextureID XrApiLayerDebugWindowVulkan::gfxGetImguiLayerTexture(XrSwapchain swapchain, std::uint32_t imageIndex,
                                                                 std::uint32_t arrayIndex) const {
  auto data = ObjectRegistry::getInstance()->getPtr(swapchain);
  if (!data) {
    return nullptr;
  }
  auto vkSwapchain = std::dynamic_pointer_cast<VulkanRhiSwapchain>(data->compositorSwapchain());
  // ImGui samples the image itself through a 2D sampler: a multisampled image
  // is shown by the previews' pass alone, which resolves it first.
  if (!vkSwapchain || imageIndex >= vkSwapchain->imageCount() || vkSwapchain->imageLayout().samples > 1) {
    return nullptr;
  }
  const VkImage image = vkSwapchain->image(imageIndex);
  if (std::none_of(pendingImages_.begin(), pendingImages_.end(),
                   [image](const ImageInfo& pending) { return pending.image == image; })) {
    pendingImages_.push_back({image, static_cast<std::uint32_t>(vkSwapchain->imageViews()[imageIndex].size()),
                              vkSwapchain->barrierAspect(), vkSwapchain->attachmentLayout()});
  }
  const VkImageView view = vkSwapchain->imageView(imageIndex, arrayIndex);
  auto it = descriptorSets_.find(view);
  if (it == descriptorSets_.end()) {
    const VkDescriptorSet set =
        imguiRenderer_ ? ImGui_ImplVulkan_AddTexture(sampler_, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) : VK_NULL_HANDLE;
    it = descriptorSets_.emplace(view, set).first;
  }
  return reinterpret_cast<ImTextureID>(it->second);
}

}  // namespace tessaly
