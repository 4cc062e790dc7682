#include "rendering/sim_api_layer_debug_window_vulkan.h"

#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "compositor/sim_compositor_manager.h"
#include "compositor/sim_shareable_image.h"
#include "logs/sim_log.h"
#include "platform/sim_window_subsystem_linux.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_helpers.h"
#include "sim_api_stack.h"
#include "sim_handle_manager.h"
#include "sim_process_end.h"
#include "sim_xr_checks.h"
#include "utils/sim_imgui_utils.h"
#include "ui_subsystem/sim_xrswapchain_preview_window_vulkan.h"

// The window's own Vulkan calls go to the Vulkan loader's own exports (its
// objects live on the window's device); those on the application's device
// (the frames' fences and the previews' command buffers) too, which dispatch
// on the handles they are given.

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

// The eyes show opaque whatever their alpha channel holds (in the opaque
// mode a copied eye keeps the application's alpha).
constexpr VkComponentMapping kOpaqueComponents{VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B,
                                               VK_COMPONENT_SWIZZLE_ONE};

std::uint64_t packExtent(int width, int height) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::max(width, 0))) << 32) |
         static_cast<std::uint32_t>(std::max(height, 0));
}

}  // namespace

XrApiLayerDebugWindowVulkan::XrApiLayerDebugWindowVulkan(XrApiStack* stack)
    : XrApiLayerDebugWindowBase(stack, XrApiLayerType::DebugWindowVulkan,
                                std::make_shared<WindowSubsystemLinux>(GraphicsApi::Vulkan)) {
  pumpEventsOnPoll_ = true;
}

XrApiLayerDebugWindowVulkan::~XrApiLayerDebugWindowVulkan() {
  // A window still drawing (a session that was never ended) stops with the layer.
  if (presenter_) {
    presenter_->stop();
  }
}

void XrApiLayerDebugWindowVulkan::registerFunctionHandlers() {
  registerXrApiFunction("xrBeginSession", &impl_xrBeginSession, 0);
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
  // Under the frame lock, out of the way of a window frame being built; one
  // that does not let go within a second is not waited for, and nothing is saved.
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
    const std::shared_ptr<VulkanBundle>& /*bundle*/, const CompositorVulkan::EyeImage& image) {
  auto layer = windowLayer();
  if (!layer || !image.image) {
    return VK_NULL_HANDLE;
  }
  return layer->addTexture(*image.image, kOpaqueComponents);
}

void XrApiLayerDebugWindowVulkan::removeImGuiDescriptorSet(VkDescriptorSet set) {
  if (auto layer = windowLayer()) {
    layer->removeTexture(set);
  }
}

// ---- textures of the window's device ------------------------------------------------

VkDescriptorSet XrApiLayerDebugWindowVulkan::addTexture(const ShareableImage& image,
                                                        const VkComponentMapping& components,
                                                        std::shared_ptr<void> keep) {
  // The compositor asks on its own thread, also while the session ends.
  std::lock_guard handed(handedMutex_);
  if (!presenter_ || !imguiRenderer_) {
    return VK_NULL_HANDLE;
  }
  const DebugWindowDevice::Use use;
  DebugWindowDevice::Import imported = presenter_->device().import(image, components);
  if (imported.view == VK_NULL_HANDLE) {
    return VK_NULL_HANDLE;
  }
  const VkDescriptorSet set =
      ImGui_ImplVulkan_AddTexture(sampler_, imported.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  if (set == VK_NULL_HANDLE) {
    presenter_->device().destroy(imported);
    return VK_NULL_HANDLE;
  }
  std::lock_guard lock(texturesMutex_);
  textures_[set] = Texture{imported, std::move(keep), nullptr, false};
  return set;
}

void XrApiLayerDebugWindowVulkan::removeTexture(VkDescriptorSet set, std::shared_ptr<void> alsoKeep) {
  if (set == VK_NULL_HANDLE) {
    return;
  }
  std::lock_guard lock(texturesMutex_);
  auto it = textures_.find(set);
  if (it != textures_.end()) {
    // It goes on the frame thread, once no frame that sampled it is in use.
    it->second.retired = true;
    it->second.alsoKeep = std::move(alsoKeep);
  }
}

namespace {

bool handedOverOrTaken(const DebugWindowPresenter::Handed& handed) {
  const int state = handed.state.load(std::memory_order_acquire);
  return state == DebugWindowPresenter::Pending || state == DebugWindowPresenter::Taken;
}

bool lists(const std::vector<VkDescriptorSet>& textures, VkDescriptorSet set) {
  return std::find(textures.begin(), textures.end(), set) != textures.end();
}

bool lists(const std::array<VkDescriptorSet, 2>& textures, VkDescriptorSet set) {
  return set != VK_NULL_HANDLE && (textures[0] == set || textures[1] == set);
}

}  // namespace

bool XrApiLayerDebugWindowVulkan::textureInUse(VkDescriptorSet set) {
  std::lock_guard handed(handedMutex_);
  return textureInUseLocked(set);
}

bool XrApiLayerDebugWindowVulkan::textureInUseLocked(VkDescriptorSet set) {
  // Something handed over and not yet taken is superseded by what this
  // xrEndFrame hands over: it is skipped now rather than keep the image from
  // being written.
  for (const auto& ended : ended_) {
    if (handedOverOrTaken(*ended) && lists(ended->eyeTextures, set) && !DebugWindowPresenter::skip(*ended)) {
      return true;
    }
  }
  for (const auto& frame : frames_) {
    if (handedOverOrTaken(*frame) && lists(frame->textures, set) && !DebugWindowPresenter::skip(*frame)) {
      return true;
    }
  }
  return false;
}

bool XrApiLayerDebugWindowVulkan::textureBusy(VkDescriptorSet set) {
  std::lock_guard handed(handedMutex_);
  if (textureInUseLocked(set)) {
    return true;
  }
  for (const auto& frame : frames_) {
    if (frame->state.load(std::memory_order_acquire) != DebugWindowPresenter::Free && lists(frame->textures, set)) {
      return true;
    }
  }
  return false;
}

void XrApiLayerDebugWindowVulkan::releaseTextures(bool all) {
  std::vector<Texture> released;
  std::vector<VkDescriptorSet> sets;
  {
    std::lock_guard lock(texturesMutex_);
    for (auto it = textures_.begin(); it != textures_.end();) {
      bool sampled = false;
      if (!all) {
        // Until everything that lists it is free again: the frames' passes
        // on the application's device may have written its source.
        for (const auto& frame : frames_) {
          sampled = sampled || (frame->state.load(std::memory_order_acquire) != DebugWindowPresenter::Free &&
                                lists(frame->textures, it->first));
        }
        for (const auto& ended : ended_) {
          sampled = sampled || (ended->state.load(std::memory_order_acquire) != DebugWindowPresenter::Free &&
                                lists(ended->eyeTextures, it->first));
        }
      }
      if ((it->second.retired || all) && !sampled) {
        sets.push_back(it->first);
        released.push_back(std::move(it->second));
        it = textures_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!sets.empty()) {
    std::lock_guard handed(handedMutex_);
    const DebugWindowDevice::Use use;
    for (VkDescriptorSet set : sets) {
      if (imguiRenderer_) {
        ImGui_ImplVulkan_RemoveTexture(set);
      }
    }
    for (Texture& texture : released) {
      if (presenter_) {
        presenter_->device().destroy(texture.import);
      }
    }
  }
  // The sources (the application's images) go last, outside the lock.
  released.clear();
}

// ---- session ----------------------------------------------------------------

// The session's beginning and end do their work without the locks that the
// frame functions and the event pump take: a frame is not drawn, and the
// resize callback not run, until everything is made, and both stop before
// anything goes. Only those hand-overs take the locks: the frame lock (which
// xrEndFrame holds while it draws) for the frames, the window's own lock
// (which the pump holds while it runs the callback) for the callback. So
// neither xrEndFrame nor xrPollEvent on another thread waits for the
// window's device to be made or destroyed, its warm-up, its thread's end,
// the application's GPU work the frames showed, or a file dialog's end.
void XrApiLayerDebugWindowVulkan::setSession(XrSession session) {
  auto data = ObjectRegistry::getInstance()->getPtr(session);
  window().setVulkanBundle(data ? data->getCompositorBundle<VulkanBundle>() : nullptr);
  XrApiLayerDebugWindowBase::setSession(session);
  fontsDirty_.store(true, std::memory_order_release);
  if (auto compositor = std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor())) {
    compositor->setDescriptorSetCreator(&XrApiLayerDebugWindowVulkan::createImGuiDescriptorSet);
    compositor->setDescriptorSetRemover(&XrApiLayerDebugWindowVulkan::removeImGuiDescriptorSet);
    std::weak_ptr<XrApiLayerDebugWindowVulkan> weak = std::dynamic_pointer_cast<XrApiLayerDebugWindowVulkan>(
        XrApiStack::getInstance()->getXrApiLayer(XrApiLayerType::DebugWindowVulkan));
    compositor->setDisplayTextureReader([weak](VkDescriptorSet set) {
      auto held = weak.lock();
      return held && held->textureInUse(set);
    });
    // The eye images become shareable with the window's device (made
    // again when they were made before, at the session's creation).
    compositor->shareEyeImages();
    if (lastCompositor.lock() == compositor) {
      compositor->remakeDisplayTextures();
    }
    lastCompositor = compositor;
  }
  if (presenter_) {
    // The window's size, as its events tell it from now on to the window's thread.
    window().setResizeCallback([this] {
      int width = 0;
      int height = 0;
      window().getDrawableSize(width, height);
      drawable_.store(packExtent(width, height));
      presenter_->resized();
    });
    int width = 0;
    int height = 0;
    window().getDrawableSize(width, height);
    if (drawable_.exchange(packExtent(width, height)) != packExtent(width, height)) {
      presenter_->resized();
    }
  }
  std::lock_guard lock(mutex_);
  shown_ = true;
}

void XrApiLayerDebugWindowVulkan::cleanupSession() {
  if (!session_.lock()) {
    XrApiLayerDebugWindowBase::cleanupSession();
    return;
  }
  window().setResizeCallback(nullptr);
  {
    std::lock_guard lock(mutex_);
    shown_ = false;
  }
  // The tool windows go first and take their textures with them: the
  // window's thread stops before, and the application's work its frames
  // showed is waited for (on their fences; the queue is not touched).
  quiesce();
  window().resetVulkanBundle();
  XrApiLayerDebugWindowBase::cleanupSession();
}

void XrApiLayerDebugWindowVulkan::quiesce() {
  if (presenter_) {
    presenter_->stop();
  }
  auto settle = [this](Handed& handed) {
    DebugWindowPresenter::skip(handed);
    if (handed.readySubmitted && bundle_) {
      ::vkWaitForFences(bundle_->device, 1, &handed.ready, VK_TRUE, UINT64_MAX);
    }
  };
  for (const auto& frame : frames_) {
    settle(*frame);
  }
  for (const auto& ended : ended_) {
    settle(*ended);
  }
}

XrResult XrApiLayerDebugWindowVulkan::endFrame(const std::shared_ptr<XrSessionData>& session,
                                               const XrFrameEndInfo* frameEndInfo) {
  // A process that is ending draws no more window frames.
  const process_end::GpuWork gpu;
  if (!gpu) {
    return XR_SUCCESS;
  }
  std::lock_guard lock(mutex_);
  if (!shown_) {
    return XR_SUCCESS;  // the session's window is being made, or going
  }
  return XrApiLayerDebugWindowBase::endFrame(session, frameEndInfo);
}

void XrApiLayerDebugWindowVulkan::onPopEvent(XrInstance instance, const std::optional<XrEventImpl>& event) {
  // Nor does it pump the window's events.
  const process_end::GpuWork gpu;
  if (!gpu) {
    return;
  }
  // The pump takes the window's own lock (SDL's window calls are made under
  // it, on whichever thread), never the frame lock: an xrEndFrame on another
  // thread goes on meanwhile, and ImGui's inputs reach its next frame
  // through the window back end's hand-over.
  XrApiLayerDebugWindowBase::onPopEvent(instance, event);
}

// ---- graphics set-up ----------------------------------------------------------

void XrApiLayerDebugWindowVulkan::gfxSetup() {
  auto vkBundle = bundle();
  if (!vkBundle || !window().hasWindow()) {
    SIM_LOG(Error, "createSurface failed");
    return;
  }
  bundle_ = vkBundle;
  finalCounts_ = {};
  finalWork_.reset();
  prepared_ = 0;
  skipped_ = 0;
  nextSerial_ = 0;
  endedHandedOver_ = 0;
  nextExitWatch_ = 1;
  fontsSince_ = 0;
  {
    int width = 0;
    int height = 0;
    window().getDrawableSize(width, height);
    drawable_.store(packExtent(width, height));
  }
  auto started = DebugWindowPresenter::start(vkBundle, window().sdlWindow(), [this] {
    const std::uint64_t packed = drawable_.load();
    return VkExtent2D{static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
  });
  {
    std::lock_guard handed(handedMutex_);
    presenter_ = std::move(started);
  }
  if (!presenter_) {
    SIM_LOG(Error, "createSurface failed");
    return;
  }
  SIM_LOG(Info, "Successfully created Vulkan surface");
  DebugWindowDevice& device = presenter_->device();
  {
    // The window device's part: the renderer (its pipelines are compiled
    // here), its warm-up draw, the textures' sampler.
    const DebugWindowDevice::Use use;
    ImGui_ImplVulkan_LoadFunctions(
        [](const char* name, void* instance) {
          return ::vkGetInstanceProcAddr(static_cast<VkInstance>(instance), name);
        },
        device.instance);

    std::array<VkDescriptorPoolSize, 11> poolSizes{};
    for (std::uint32_t type = 0; type < poolSizes.size(); ++type) {
      poolSizes[type] = {static_cast<VkDescriptorType>(type), 1000};
    }
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = 11000;
    poolInfo.poolSizeCount = static_cast<std::uint32_t>(poolSizes.size());
    poolInfo.pPoolSizes = poolSizes.data();
    ::vkCreateDescriptorPool(device.device, &poolInfo, nullptr, &descriptorPool_);

    ImGui_ImplVulkan_InitInfo init{};
    init.Instance = device.instance;
    init.PhysicalDevice = device.physicalDevice;
    init.Device = device.device;
    init.QueueFamily = device.queueFamily;
    init.Queue = device.queue;
    init.PipelineCache = VK_NULL_HANDLE;
    init.DescriptorPool = descriptorPool_;
    init.Subpass = 0;
    init.MinImageCount = 2;
    init.ImageCount = 2;
    init.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    init.Allocator = nullptr;
    init.CheckVkResultFn = nullptr;
    if (ImGui::GetCurrentContext() != nullptr) {
      {
        std::lock_guard handed(handedMutex_);
        imguiRenderer_ = ImGui_ImplVulkan_Init(&init, presenter_->renderPass());
      }
      if (imguiRenderer_) {
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(ImGui_ImplVulkan_FontDescriptorSet()));
        if (const char* failed = presenter_->warmUp()) {
          SIM_LOG(Warning,
                  "[XrApiLayerDebugWindowVulkan] The desktop window's warm-up draw failed (%s): its drawing code is "
                  "compiled with its first frame instead",
                  failed);
        }
      }
    }

    const VkSamplerCreateInfo samplerInfo = repeatingSamplerInfo(VK_FILTER_LINEAR, -1000.0f, 1000.0f);
    ::vkCreateSampler(device.device, &samplerInfo, nullptr, &sampler_);
  }

  // The frames' command buffers on the application's device, for the
  // previews' passes.
  VkCommandPoolCreateInfo commandPoolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  commandPoolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  commandPoolInfo.queueFamilyIndex = vkBundle->queueFamilyIndex;
  if (::vkCreateCommandPool(vkBundle->device, &commandPoolInfo, nullptr, &applicationPool_) != VK_SUCCESS) {
    applicationPool_ = VK_NULL_HANDLE;
  }

  // The post-processing pass shared by the session's swapchain previews: it
  // runs on the application's device, and its targets become textures of
  // the window's device.
  auto pass = std::make_shared<SwapchainPostProcessingPassVK>();
  if (imguiRenderer_) {
    pass->addTexture_ = [this](const ShareableImage& target, std::shared_ptr<void> keep) {
      return addTexture(target, {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B,
                                 VK_COMPONENT_SWIZZLE_A},
                        std::move(keep));
    };
    pass->removeTexture_ = [this](VkDescriptorSet set, std::shared_ptr<void> alsoKeep) {
      removeTexture(set, std::move(alsoKeep));
    };
    pass->textureInUse_ = [this](VkDescriptorSet set) { return textureBusy(set); };
    pass->textureWritten_ = [this](VkDescriptorSet set) {
      if (building_ != nullptr &&
          std::find(building_->textures.begin(), building_->textures.end(), set) == building_->textures.end()) {
        building_->textures.push_back(set);
      }
    };
  }
  pass->createResources(vkBundle);
  postProcessingPass_ = pass;

  windowSubsystem_->setFontChangedCallback([this] { fontsDirty_.store(true, std::memory_order_release); });
}

void XrApiLayerDebugWindowVulkan::logCounts() {
  SIM_LOG(Info, "Desktop window: %llu of %llu ended frames drawn, %llu presented, %llu dropped, %llu skipped",
          static_cast<unsigned long long>(drawnFrames()), static_cast<unsigned long long>(endedFrames_),
          static_cast<unsigned long long>(presentedFrames()), static_cast<unsigned long long>(droppedFrames()),
          static_cast<unsigned long long>(skippedFrames()));
  const DebugWindowWorkTotal total = work();
  if (total.frames() == 0) {
    return;
  }
  SIM_LOG(Info, "Desktop window work per window frame, mean of %llu: %s",
          static_cast<unsigned long long>(total.frames()), total.meanText().c_str());
}

void XrApiLayerDebugWindowVulkan::gfxCleanup() {
  SIM_LOG(Verbose, "void XrApiLayerDebugWindowVulkan::gfxCleanup()");
  quiesce();
  // The frames not drawn are skipped ones now; each frame's counts are final.
  recycle();
  logCounts();
  if (presenter_) {
    finalCounts_ = presenter_->counts();
    finalWork_ = presenter_->work();
  }
  auto vkBundle = bundle_;
  if (vkBundle) {
    for (const auto& frame : frames_) {
      ::vkDestroyFence(vkBundle->device, frame->ready, nullptr);
      if (frame->applicationCommands != VK_NULL_HANDLE) {
        ::vkFreeCommandBuffers(vkBundle->device, applicationPool_, 1, &frame->applicationCommands);
      }
    }
    for (const auto& ended : ended_) {
      ::vkDestroyFence(vkBundle->device, ended->ready, nullptr);
    }
    ::vkDestroyCommandPool(vkBundle->device, applicationPool_, nullptr);
  }
  {
    std::lock_guard handed(handedMutex_);
    frames_.clear();
    ended_.clear();
  }
  building_ = nullptr;
  lastEnded_ = nullptr;
  applicationPool_ = VK_NULL_HANDLE;
  // The window's objects, after its thread stopped: the textures (their
  // sources go with them), the renderer, the pool, the sampler, then the
  // device itself with the presenter.
  releaseTextures(true);
  if (presenter_) {
    const DebugWindowDevice::Use use;
    VkDevice device = presenter_->device().device;
    if (imguiRenderer_) {
      SIM_LOG(Info, "Shutdown ImGui Vulkan");
      std::lock_guard handed(handedMutex_);
      ImGui_ImplVulkan_Shutdown();
      imguiRenderer_ = false;
    }
    ::vkDestroyDescriptorPool(device, descriptorPool_, nullptr);
    ::vkDestroySampler(device, sampler_, nullptr);
  }
  descriptorPool_ = VK_NULL_HANDLE;
  sampler_ = VK_NULL_HANDLE;
  // The resize callback, which tells the thread, went first (cleanupSession).
  std::unique_ptr<DebugWindowPresenter> presenter;
  {
    std::lock_guard handed(handedMutex_);
    presenter = std::move(presenter_);
  }
  presenter.reset();
  bundle_.reset();
}

// ---- one window frame -------------------------------------------------------------

bool XrApiLayerDebugWindowVulkan::recycle(Handed& handed) {
  const int state = handed.state.load(std::memory_order_acquire);
  if (state != DebugWindowPresenter::Drawn && state != DebugWindowPresenter::Skipped) {
    return false;
  }
  if (handed.readySubmitted) {
    if (::vkGetFenceStatus(bundle_->device, handed.ready) != VK_SUCCESS) {
      return false;
    }
    ::vkResetFences(bundle_->device, 1, &handed.ready);
    handed.readySubmitted = false;
  }
  handed.state.store(DebugWindowPresenter::Free, std::memory_order_release);
  return true;
}

void XrApiLayerDebugWindowVulkan::recycle() {
  if (!bundle_) {
    return;
  }
  for (const auto& ended : ended_) {
    const bool skipped = ended->state.load(std::memory_order_acquire) == DebugWindowPresenter::Skipped;
    if (recycle(*ended) && skipped) {
      ++skipped_;
    }
  }
  for (const auto& frame : frames_) {
    const bool drawn = frame->state.load(std::memory_order_acquire) == DebugWindowPresenter::Drawn;
    // The font atlas reached the window with tool windows it took since the
    // atlas was built.
    if (recycle(*frame) && drawn && fontsSince_ != 0 && frame->serial >= fontsSince_ && !frame->fontPixels.empty()) {
      fontsSince_ = 0;
    }
  }
  releaseTextures(false);
}

namespace {

// What is handed to the window may be held there (waiting, being drawn,
// the tool windows shown) and on the application's device until its work
// has run: more are made as needed.
template <class T>
T* freeOf(std::vector<std::unique_ptr<T>>& pool, VkDevice device, std::mutex& handed) {
  for (const auto& handed : pool) {
    if (handed->state.load(std::memory_order_acquire) == DebugWindowPresenter::Free) {
      return handed.get();
    }
  }
  auto made = std::make_unique<T>();
  const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (::vkCreateFence(device, &fenceInfo, nullptr, &made->ready) != VK_SUCCESS) {
    return nullptr;
  }
  std::lock_guard lock(handed);
  pool.push_back(std::move(made));
  return pool.back().get();
}

}  // namespace

DebugWindowPresenter::Frame* XrApiLayerDebugWindowVulkan::freeFrame() {
  const std::size_t before = frames_.size();
  Frame* frame = freeOf(frames_, bundle_->device, handedMutex_);
  if (frame != nullptr && frames_.size() != before && applicationPool_ != VK_NULL_HANDLE) {
    VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocateInfo.commandPool = applicationPool_;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    if (::vkAllocateCommandBuffers(bundle_->device, &allocateInfo, &frame->applicationCommands) != VK_SUCCESS) {
      frame->applicationCommands = VK_NULL_HANDLE;
    }
  }
  return frame;
}

DebugWindowPresenter::Ended* XrApiLayerDebugWindowVulkan::freeEnded() {
  return freeOf(ended_, bundle_->device, handedMutex_);
}

bool XrApiLayerDebugWindowVulkan::submitReady(Handed& handed, VkCommandBuffer commands) {
  // The fence signals once everything submitted before it (the composition,
  // the hand-over of the eye images) and `commands` have run.
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  if (commands != VK_NULL_HANDLE) {
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
  }
  if (const VkResult res = ::vkQueueSubmit(bundle_->queue, 1, &submit, handed.ready); res != VK_SUCCESS) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] vkQueueSubmit failed, %d", static_cast<int>(res));
    handed.state.store(DebugWindowPresenter::Skipped);
    return false;
  }
  handed.readySubmitted = true;
  return true;
}

void XrApiLayerDebugWindowVulkan::handOverEnded() {
  lastEnded_ = nullptr;
  Ended* ended = freeEnded();
  if (ended == nullptr) {
    return;
  }
  ended->serial = ++endedHandedOver_;
  ended->eyeTextures = {};
  ended->eyeImages = {};
  auto compositor = std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor());
  for (std::uint32_t eye = 0; eye < 2 && compositor; ++eye) {
    if (compositor->refCompImageIndexOf(eye) == XrSwapchainData::kInvalidImageIndex) {
      continue;
    }
    // The first request hands the eye images over to the window (a barrier
    // behind the composition on the application's queue).
    const VkDescriptorSet texture = compositor->gfxGetImguiRefCompTexture(eye);
    std::lock_guard lock(texturesMutex_);
    if (auto it = textures_.find(texture); it != textures_.end()) {
      ended->eyeTextures[eye] = texture;
      ended->eyeImages[eye] = it->second.import.image;
    }
  }
  if (submitReady(*ended, VK_NULL_HANDLE)) {
    presenter_->present(*ended);
    lastEnded_ = ended;
  }
}

void XrApiLayerDebugWindowVulkan::buildFonts() {
  if (!fontsDirty_.exchange(false, std::memory_order_acq_rel) || !imguiRenderer_) {
    return;
  }
  windowSubsystem_->buildFonts();
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(ImGui_ImplVulkan_FontDescriptorSet()));
  if (pixels == nullptr || width <= 0 || height <= 0) {
    return;
  }
  fontPixels_.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  fontWidth_ = width;
  fontHeight_ = height;
  fontsSince_ = nextSerial_ + 1;
}

bool XrApiLayerDebugWindowVulkan::gfxPrepareFrame(XrSession /*session*/, const XrSessionData::FrameDesc& /*frame*/) {
  if (!presenter_ || !bundle_) {
    return false;
  }
  recycle();
  // The window's device compiles its shaders as it first draws them, and
  // the compiler then registers exit handlers of its own, after the
  // runtime's: the runtime's handler (which stops the window's GPU work) is
  // registered again behind them after the window's first frames (and ever
  // more seldom after that, for shaders first drawn later).
  if (presenter_->counts().drawn >= nextExitWatch_ && nextExitWatch_ < (std::uint64_t{1} << 20)) {
    if (auto session = session_.lock()) {
      process_end::watchExitAgain(session->getHandle());
    }
    nextExitWatch_ *= 2;
  }
  // Every ended frame goes to the window; the tool windows are built again
  // only once the window has taken the last ones.
  handOverEnded();
  if (presenter_->toolWindowsPending()) {
    return false;
  }
  building_ = freeFrame();
  if (building_ == nullptr) {
    return false;
  }
  ++prepared_;
  Frame& frame = *building_;
  frame.serial = ++nextSerial_;
  frame.textures.clear();
  frame.importedImages.clear();
  frame.applicationWork = {};
  frame.eyeTextures = lastEnded_ != nullptr ? lastEnded_->eyeTextures : std::array<VkDescriptorSet, 2>{};
  buildFonts();
  // The atlas goes with all tool windows until some that carry it were taken.
  if (fontsSince_ != 0) {
    frame.fontPixels = fontPixels_;
    frame.fontWidth = fontWidth_;
    frame.fontHeight = fontHeight_;
  } else {
    frame.fontPixels.clear();
  }
  // The previews record their passes into this frame's commands on the
  // application's device while the tool windows are built.
  if (frame.applicationCommands != VK_NULL_HANDLE) {
    ::vkResetCommandBuffer(frame.applicationCommands, 0);
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ::vkBeginCommandBuffer(frame.applicationCommands, &beginInfo);
    if (auto pass = std::dynamic_pointer_cast<SwapchainPostProcessingPassVK>(postProcessingPass_)) {
      pass->beginFrame(frame.applicationCommands, &frame.applicationWork);
    }
  }
  return true;
}

void XrApiLayerDebugWindowVulkan::gfxImGuiNewFrame() {
  if (imguiRenderer_) {
    ImGui_ImplVulkan_NewFrame();
  }
}

void XrApiLayerDebugWindowVulkan::gfxImGuiEndFrame() {
  if (building_ == nullptr) {
    return;
  }
  Frame& frame = *building_;
  if (ImDrawData* drawData = ImGui::GetDrawData()) {
    frame.drawData.assign(*drawData);
    // The window's textures the frame samples, each once.
    std::lock_guard lock(texturesMutex_);
    for (int n = 0; n < drawData->CmdListsCount; ++n) {
      for (const ImDrawCmd& command : drawData->CmdLists[n]->CmdBuffer) {
        const auto set = reinterpret_cast<VkDescriptorSet>(command.TextureId);
        auto it = textures_.find(set);
        // The eyes are drawn with those of the ended frame the window draws.
        if (it == textures_.end() || lists(frame.eyeTextures, set) ||
            std::find(frame.importedImages.begin(), frame.importedImages.end(), it->second.import.image) !=
                frame.importedImages.end()) {
          continue;
        }
        if (std::find(frame.textures.begin(), frame.textures.end(), set) == frame.textures.end()) {
          frame.textures.push_back(set);
        }
        frame.importedImages.push_back(it->second.import.image);
      }
    }
  }
}

void XrApiLayerDebugWindowVulkan::gfxCompleteFrame(XrSession /*session*/, const XrSessionData::FrameDesc& /*frame*/) {
  if (building_ == nullptr || !presenter_ || !bundle_) {
    return;
  }
  Frame& frame = *building_;
  building_ = nullptr;
  if (ImGui::GetCurrentContext() == nullptr) {
    // No UI: the window is still cleared and presented.
    frame.drawData = DrawDataCopy();
  }
  // The area behind every window, as the clear: the background colour over
  // the black the window starts from, as a draw of it would blend it (in
  // ImGui's 8-bit vertex colours).
  const ImVec4 background =
      ImGui::GetCurrentContext() != nullptr
          ? ImGui::ColorConvertU32ToFloat4(ImGui::ColorConvertFloat4ToU32(ImGui::StyleColors::GetBackground()))
          : ImVec4(0.0f, 0.0f, 0.0f, 1.0f);
  frame.clearColor = {{background.x * background.w, background.y * background.w, background.z * background.w, 1.0f}};
  bool recorded = false;
  if (auto pass = std::dynamic_pointer_cast<SwapchainPostProcessingPassVK>(postProcessingPass_)) {
    recorded = pass->frameRecorded();
    pass->endFrame();
  }
  VkCommandBuffer commands = VK_NULL_HANDLE;
  if (frame.applicationCommands != VK_NULL_HANDLE) {
    ::vkEndCommandBuffer(frame.applicationCommands);
    if (recorded) {
      commands = frame.applicationCommands;
    }
  }
  if (submitReady(frame, commands)) {
    presenter_->present(frame);
  }
}

ImTextureID XrApiLayerDebugWindowVulkan::gfxGetImguiRefCompTexture(std::uint8_t eye) const {
  auto compositor = std::dynamic_pointer_cast<CompositorVulkan>(CompositorService::instance()->compositor());
  return compositor ? reinterpret_cast<ImTextureID>(compositor->gfxGetImguiRefCompTexture(eye)) : nullptr;
}

ImTextureID XrApiLayerDebugWindowVulkan::gfxGetImguiLayerTexture(XrSwapchain /*swapchain*/,
                                                                 std::uint32_t /*imageIndex*/,
                                                                 std::uint32_t /*arrayIndex*/) const {
  return nullptr;
}

// ---- what the window has done ------------------------------------------------------

bool XrApiLayerDebugWindowVulkan::windowIdle() {
  for (const auto& ended : ended_) {
    if (handedOverOrTaken(*ended)) {
      return false;
    }
  }
  return true;
}

void XrApiLayerDebugWindowVulkan::waitForWindow() {
  if (presenter_) {
    presenter_->waitUntilIdle();
  }
}

std::uint64_t XrApiLayerDebugWindowVulkan::drawnFrames() const {
  return presenter_ ? presenter_->counts().drawn : finalCounts_.drawn;
}

std::uint64_t XrApiLayerDebugWindowVulkan::presentedFrames() const {
  return presenter_ ? presenter_->counts().presented : finalCounts_.presented;
}

std::uint64_t XrApiLayerDebugWindowVulkan::droppedFrames() const {
  return presenter_ ? presenter_->counts().dropped : finalCounts_.dropped;
}

std::uint64_t XrApiLayerDebugWindowVulkan::skippedFrames() const {
  // The ended frames handed over and given up, and those never handed over.
  return skipped_ + (endedFrames_ - endedHandedOver_);
}

DebugWindowWorkTotal XrApiLayerDebugWindowVulkan::work() const {
  return presenter_ ? presenter_->work() : finalWork_;
}

VkExtent2D XrApiLayerDebugWindowVulkan::windowExtent() const {
  return presenter_ ? presenter_->extent() : VkExtent2D{0, 0};
}

}  // namespace tessaly
