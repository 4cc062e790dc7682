/*
 * Draws and presents the desktop window's frames on a thread of lower priority, with a Vulkan
 * device of its own. The application's side hands over ended frames and tool windows through two
 * atomic slots that hold the newest of each; what is pushed out of a slot while still Pending
 * becomes Skipped. The thread turns a handed object from Pending to Taken, and to Drawn or Skipped
 * once it has done with it, while the counter handedOver_ wakes it for new work, a test's hold or
 * a stop. For each ended frame it waits for the application's fence, acquires an image, records,
 * submits, presents and waits for its own fence, so one window frame at a time is in flight.
 * Stopping joins the thread before any Vulkan object is destroyed.
 */
#include "rendering/sim_debug_window_presenter.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "logs/sim_log.h"
#include "rendering/sim_debug_window_canvas.h"
#include "rendering/sim_vulkan_bundle.h"
#include "rendering/sim_vulkan_render_pass.h"
#include "sim_process_end.h"
#include "ui_subsystem/imgui_backends/sim_imgui_renderer_vulkan.h"

namespace tessaly {

namespace {

// How much lower than the application's threads the window's thread runs,
// and with it the driver's threads of its device: the scheduler gives a
// thread of nice 10 about a tenth of the processor time of a thread of nice
// 0 when both want it, and all of it when the application leaves it idle.
constexpr int kWindowNice = 10;
// Each wait of the window's thread lasts at most this long, so that it sees
// a request to stop, or the end of the process, in time.
constexpr std::uint64_t kWaitStep = 50'000'000;

// The kernel's id of the calling thread, the number that setpriority and /proc/self/task go by;
// pthread_self() returns a handle of another kind.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Lists the process's threads from the directory the kernel keeps for them, one entry per thread
// id. The set is empty when the directory cannot be opened, and it is a picture of one moment:
// threads may start or end while it is read.
std::set<pid_t> tasksOfProcess() {
  std::set<pid_t> tasks;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      // Leaves out "." and ".."; the other entries are decimal thread ids.
      if (entry->d_name[0] != '.') {
        tasks.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
      }
    }
    ::closedir(dir);
  }
  return tasks;
}

// The driver's threads that making the window's device started are named
// after the window ("w:" and their own name), so that a profile or a thread
// list tells them from the application's.
void nameDriverThreads(const std::set<pid_t>& before) {
  // `before` was listed ahead of the device's making and this list comes after it, so the
  // difference is the threads that started in between.
  for (pid_t task : tasksOfProcess()) {
    if (before.count(task) != 0) {
      continue;
    }
    const std::string path = "/proc/self/task/" + std::to_string(task) + "/comm";
    std::string name;
    {
      // The reading stream closes with its block, before the same file is opened for writing
      // below.
      std::ifstream in(path);
      std::getline(in, name);
    }
    // An empty name means that the file could not be read, as when the thread has ended since it
    // was listed. A name with the prefix has been dealt with already.
    if (name.empty() || name.rfind("w:", 0) == 0) {
      continue;
    }
    std::ofstream out(path);
    // Linux keeps at most 15 characters of a thread's name, so the new one is cut to that:
    // "worker-0" becomes "w:worker-0", and a name of 15 characters loses its last two.
    out << ("w:" + name).substr(0, 15);
  }
}

}  // namespace

// ---- the draw data's copy --------------------------------------------------------

void DrawDataCopy::assign(const ImDrawData& drawData) {
  // A deep copy, because ImGui reuses its own lists for its next frame while the window's thread
  // may still read these, possibly for many window frames. The copy points into this object's
  // buffers, so it holds until the next assign().
  valid_ = drawData.Valid;
  // Taken here, where the ImGui context can be asked, and kept with the copy for the canvas to
  // read later; zero when there is no context.
  whiteTexel_ = ImGui::GetCurrentContext() != nullptr ? ImGui::GetIO().Fonts->TexUvWhitePixel : ImVec2();
  // A negative count becomes 0 before the cast, which would otherwise turn it into a huge size.
  const auto count = static_cast<std::size_t>(std::max(drawData.CmdListsCount, 0));
  // The lists grow in number but are not dropped: after a frame of five lists, one of three leaves
  // five in lists_ and three in pointers_, and the two spare ones keep their buffers for later.
  // Being held by pointer, they stay where they are when lists_ itself moves.
  while (lists_.size() < count) {
    // No shared data is needed, since these lists are filled by copying buffers and not through
    // ImGui's drawing calls.
    lists_.push_back(std::make_unique<ImDrawList>(nullptr));
  }
  pointers_.resize(count);
  // Each list's buffers keep their memory from frame to frame.
  auto copy = [](auto& to, const auto& from) {
    to.resize(from.Size);
    // An empty vector may have no memory at all, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (from.Size > 0) {
      std::memcpy(to.Data, from.Data, static_cast<std::size_t>(from.Size) * sizeof(from.Data[0]));
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    const ImDrawList& from = *drawData.CmdLists[i];
    ImDrawList& to = *lists_[i];
    copy(to.CmdBuffer, from.CmdBuffer);
    copy(to.IdxBuffer, from.IdxBuffer);
    copy(to.VtxBuffer, from.VtxBuffer);
    to.Flags = from.Flags;
    pointers_[i] = &to;
  }
  data_ = ImDrawData();
  data_.Valid = drawData.Valid;
  data_.CmdListsCount = static_cast<int>(count);
  data_.TotalIdxCount = drawData.TotalIdxCount;
  data_.TotalVtxCount = drawData.TotalVtxCount;
  // Set after pointers_ has its final size, as resizing may move its memory.
  data_.CmdLists = pointers_.data();
  data_.DisplayPos = drawData.DisplayPos;
  data_.DisplaySize = drawData.DisplaySize;
  data_.FramebufferScale = drawData.FramebufferScale;
}

// ---- start and stop ---------------------------------------------------------------

std::unique_ptr<DebugWindowPresenter> DebugWindowPresenter::start(std::shared_ptr<VulkanBundle> session,
                                                                 SDL_Window* window,
                                                                 std::function<VkExtent2D()> drawableSize) {
  // Returns once the thread has made the device and everything in setUp(), or has failed to. The
  // device is made on the new thread so that the driver's threads inherit the nice value that
  // thread gives itself first.
  std::unique_ptr<DebugWindowPresenter> presenter(new DebugWindowPresenter());
  presenter->session_ = session;
  presenter->drawableSize_ = std::move(drawableSize);
  std::promise<bool> ready;
  std::future<bool> started = ready.get_future();
  // The thread uses the presenter through a plain pointer. That holds because the destructor joins
  // the thread before the members go.
  DebugWindowPresenter* self = presenter.get();
  presenter->thread_ = std::thread([self, session, window, ready = std::move(ready)]() mutable {
    // Raising a thread's nice value needs no privilege; the driver's threads
    // that this thread starts inherit it.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), kWindowNice);
    ::pthread_setname_np(::pthread_self(), "tessaly-window");
    // Must come before the device is made: a driver thread already in this list would not be
    // renamed.
    const std::set<pid_t> before = tasksOfProcess();
    bool ok = false;
    {
      // Both guards end with this block, before run() begins. A Use held through run() would make
      // every fork of the application wait out its whole limit, since a fork waits for the
      // stretches of other threads to end.
      const process_end::GpuWork gpu;
      if (gpu) {
        const DebugWindowDevice::Use use;
        self->device_ = DebugWindowDevice::create(*session, window);
        nameDriverThreads(before);
        ok = self->device_ && self->setUp();
      }
    }
    // Tells start() the result before the frame loop begins, as the loop returns only on a stop.
    // After a failure the thread simply ends.
    ready.set_value(ok);
    if (ok) {
      self->run(session, window);
    }
  });
  // Destroying the presenter here joins the thread and frees whatever setUp() had made before it
  // failed.
  if (!started.get()) {
    presenter.reset();
    return nullptr;
  }
  return presenter;
}

// May be called more than once: a second call finds the thread no longer joinable. The counter has
// to change after the flag is set, because an atomic wait returns only for a changed value, and
// the thread sleeps on handedOver_ and not on stop_.
void DebugWindowPresenter::stop() {
  stop_.store(true);
  handedOver_.fetch_add(1);
  handedOver_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Changing the counter wakes the thread whether a hold is set, moved to the other point or lifted,
// so that it looks at testHold_ again.
void DebugWindowPresenter::holdForTests(TestHold hold) {
  testHold_.store(static_cast<int>(hold));
  handedOver_.fetch_add(1);
  handedOver_.notify_all();
}

// Returns true when the thread may go on from `point` and false when it must stop. heldNow_ is
// true while the thread rests here, so it shows that a hold has taken effect.
bool DebugWindowPresenter::waitWhileHeld(TestHold point) {
  for (;;) {
    // Read before the flags are looked at. If a stop or a new hold arrives between those checks
    // and the wait, the counter no longer equals `seen` and the wait returns at once; read later,
    // the wake-up could be missed.
    const std::uint64_t seen = handedOver_.load(std::memory_order_acquire);
    if (stop_.load()) {
      heldNow_.store(false);
      return false;
    }
    if (testHold_.load() != static_cast<int>(point)) {
      heldNow_.store(false);
      return true;
    }
    heldNow_.store(true);
    handedOver_.wait(seen, std::memory_order_acquire);
  }
}

// Ends the window's drawing for the rest of the session: draw() skips the ended frames that
// follow. The exchange lets the first call through to the log, so repeated failures tell it once.
void DebugWindowPresenter::loseSurface(const char* call, VkResult res) {
  if (surfaceLost_.exchange(true)) {
    return;
  }
  const char* reason = "an error";
  switch (res) {
    case VK_ERROR_SURFACE_LOST_KHR: reason = "the surface is lost"; break;
    case VK_ERROR_DEVICE_LOST: reason = "the device is lost"; break;
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: reason = "the window is in use"; break;
    case VK_ERROR_INITIALIZATION_FAILED: reason = "the window system failed"; break;
    case VK_ERROR_OUT_OF_HOST_MEMORY: reason = "out of host memory"; break;
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: reason = "out of device memory"; break;
    default: break;
  }
  SIM_LOG(Error,
          "[XrApiLayerDebugWindowVulkan] %s failed! res = %d (%s): the desktop window draws no more frames; the "
          "session goes on without it",
          call, static_cast<int>(res), reason);
}

DebugWindowPresenter::~DebugWindowPresenter() {
  // Comes first because the thread uses the swapchain, the canvas and the device destroyed below.
  stop();
  if (!device_) {
    return;
  }
  const DebugWindowDevice::Use use;
  // Nothing of the window's device is in flight once its thread has ended:
  // each frame it submitted was waited for.
  destroySwapchain();
  canvas_.reset();
  VkDevice device = device_->device;
  // The buffer exists only if its pool does. The destroy calls that follow need no such check,
  // since Vulkan ignores a null handle there, which also covers a setUp() that stopped half way.
  if (commands_ != VK_NULL_HANDLE) {
    ::vkFreeCommandBuffers(device, pool_, 1, &commands_);
  }
  ::vkDestroyCommandPool(device, pool_, nullptr);
  ::vkDestroySemaphore(device, imageAvailable_, nullptr);
  ::vkDestroyFence(device, frameDone_, nullptr);
  ::vkDestroyRenderPass(device, renderPass_, nullptr);
  // Reset here and not left to the member's own destruction, which would run after `use` has
  // ended: destroying the device and the instance belongs inside the stretch too.
  device_.reset();
}

// Runs on the window's thread inside the stretch that start()'s lambda holds. On failure it frees
// nothing itself; the destructor does.
bool DebugWindowPresenter::setUp() {
  VkDevice device = device_->device;
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets the one command buffer be reset by itself for each frame; without this flag
  // vkResetCommandBuffer is not allowed on it.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = device_->queueFamily;
  if (::vkCreateCommandPool(device, &poolInfo, nullptr, &pool_) != VK_SUCCESS) {
    pool_ = VK_NULL_HANDLE;
    SIM_LOG(Error, "createCommandBuffer failed");
    return false;
  }
  VkCommandBufferAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocateInfo.commandPool = pool_;
  allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocateInfo.commandBufferCount = 1;
  if (const VkResult res = ::vkAllocateCommandBuffers(device, &allocateInfo, &commands_); res != VK_SUCCESS) {
    SIM_LOG(Error, "vkAllocateCommandBuffers failed, %d", static_cast<int>(res));
    SIM_LOG(Error, "createCommandBuffer failed");
    commands_ = VK_NULL_HANDLE;
    return false;
  }
  // One semaphore and one fence are enough because a frame is waited for before the next begins.
  // The fence starts unsignalled, and frameSubmitted_ tells whether there is anything to wait for.
  const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  const VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (::vkCreateSemaphore(device, &semaphoreInfo, nullptr, &imageAvailable_) != VK_SUCCESS ||
      ::vkCreateFence(device, &fenceInfo, nullptr, &frameDone_) != VK_SUCCESS) {
    SIM_LOG(Error, "createSyncObjects failed");
    return false;
  }
  // A window of no size counts as a failure here as well, so start() returns null for it.
  if (createSwapchain() != VK_SUCCESS) {
    SIM_LOG(Error, "createSwapChain failed");
    return false;
  }
  return true;
}

// ---- the swapchain ------------------------------------------------------------------

VkResult DebugWindowPresenter::createSwapchain() {
  // Expects the former swapchain to be destroyed already. A failure may leave some of the objects
  // made; the callers clear them through destroySwapchain(), directly or in the destructor.
  VkDevice device = device_->device;
  VkPhysicalDevice physicalDevice = device_->physicalDevice;
  VkSurfaceKHR surface = device_->surface;
  VkSurfaceCapabilitiesKHR capabilities{};
  if (const VkResult res = ::vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &capabilities);
      res != VK_SUCCESS) {
    return res;
  }
  std::uint32_t count = 0;
  ::vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  ::vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &count, formats.data());
  // The second call writes back how many entries it filled in, which may be fewer than the first
  // announced.
  formats.resize(count);
  ::vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &count, nullptr);
  std::vector<VkPresentModeKHR> modes(count);
  ::vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &count, modes.data());
  modes.resize(count);
  if (formats.empty()) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] vkCreateSwapchainKHR failed, %d",
            static_cast<int>(VK_ERROR_FORMAT_NOT_SUPPORTED));
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  }
  // Falls back on the surface's first format when the preferred sRGB one is not offered.
  VkSurfaceFormatKHR format = formats.front();
  for (const VkSurfaceFormatKHR& candidate : formats) {
    if (candidate.format == VK_FORMAT_B8G8R8A8_SRGB && candidate.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
      format = candidate;
      break;
    }
  }
  // Mailbox replaces a waiting image by a newer one, so the window shows the latest picture
  // without queueing. FIFO, used otherwise, is the mode Vulkan requires every surface to support.
  const bool mailbox = std::find(modes.begin(), modes.end(), VK_PRESENT_MODE_MAILBOX_KHR) != modes.end();
  const VkExtent2D drawable = drawableSize_ ? drawableSize_() : VkExtent2D{0, 0};
  // A test makes the window look minimised by giving it the size such a window reports.
  if (minimisedForTests_.load()) {
    capabilities.currentExtent = VkExtent2D{0, 0};
  }
  VkExtent2D extent = capabilities.currentExtent;
  // This value means that the surface has no size of its own and takes the swapchain's. The
  // drawable size is then used within the surface's limits: with limits of 1 to 4096, a width of
  // 5000 becomes 4096.
  if (capabilities.currentExtent.width == 0xFFFFFFFF) {
    extent.width =
        std::clamp(drawable.width, capabilities.minImageExtent.width, capabilities.maxImageExtent.width);
    extent.height =
        std::clamp(drawable.height, capabilities.minImageExtent.height, capabilities.maxImageExtent.height);
  }
  if (extent.width == 0 || extent.height == 0) {
    // A window of no size (minimised) has no image to draw into; the next
    // frame tries again (rebuildSwapchain tells it once).
    minimised_ = true;
    // The same result as for an outdated swapchain; minimised_ is what tells rebuildSwapchain()
    // the two apart.
    return VK_ERROR_OUT_OF_DATE_KHR;
  }
  SIM_LOG(Info, "[XrApiLayerDebugWindowVulkan] creating swapchain %dx%d (current %dx%d, drawable %dx%d)",
          static_cast<int>(extent.width), static_cast<int>(extent.height),
          static_cast<int>(capabilities.currentExtent.width), static_cast<int>(capabilities.currentExtent.height),
          static_cast<int>(drawable.width), static_cast<int>(drawable.height));
  // One image above the minimum leaves one to draw into while the window system holds others. A
  // maximum of 0 means no limit: a minimum of 2 gives 3 images, or 2 when the maximum is 2 as
  // well.
  std::uint32_t imageCount = capabilities.minImageCount + 1;
  if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < imageCount) {
    imageCount = capabilities.maxImageCount;
  }
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface;
  info.minImageCount = imageCount;
  info.imageFormat = format.format;
  info.imageColorSpace = format.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  // The window's picture is copied into the image where the surface allows it.
  copiesPicture_ = (capabilities.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0;
  // The colour attachment use is asked for in both cases, since the window is drawn straight into
  // the image whenever there is no canvas.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (copiesPicture_ ? VK_IMAGE_USAGE_TRANSFER_DST_BIT : 0);
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = capabilities.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  if (const VkResult res = ::vkCreateSwapchainKHR(device, &info, nullptr, &swapchain_); res != VK_SUCCESS) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] vkCreateSwapchainKHR failed, %d", static_cast<int>(res));
    swapchain_ = VK_NULL_HANDLE;
    return res;
  }
  // The render pass depends on the format and not on the size, so it outlives a resize. It has to
  // be settled before the framebuffers, which are made for it. If making it fails, the null handle
  // makes the next call try again.
  if (renderPass_ == VK_NULL_HANDLE || format.format != format_) {
    ::vkDestroyRenderPass(device, renderPass_, nullptr);
    renderPass_ = VK_NULL_HANDLE;
    // Cleared each frame to the background and handed to the window system.
    if (const VkResult res = createColorRenderPass(device, format.format, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                                   VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                                                   &renderPass_);
        res != VK_SUCCESS) {
      SIM_LOG(Error, "vkCreateRenderPass failed, %d", static_cast<int>(res));
      SIM_LOG(Error, "createRenderPass failed");
      renderPass_ = VK_NULL_HANDLE;
      return res;
    }
  }
  format_ = format.format;
  extent_.store(extent);
  ::vkGetSwapchainImagesKHR(device, swapchain_, &count, nullptr);
  // The driver may make more images than minImageCount asked for, so the arrays follow the count
  // it reports.
  images_.resize(count);
  ::vkGetSwapchainImagesKHR(device, swapchain_, &count, images_.data());
  // All three arrays get their full length in null handles before the loop, so that
  // destroySwapchain() can walk them after a failure at any image.
  views_.assign(count, VK_NULL_HANDLE);
  framebuffers_.assign(count, VK_NULL_HANDLE);
  renderFinished_.assign(count, VK_NULL_HANDLE);
  SIM_LOG(Info, "creating framebuffers %dx%d, size=%d", static_cast<int>(extent.width), static_cast<int>(extent.height),
          static_cast<int>(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = images_[i];
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = format.format;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (const VkResult res = ::vkCreateImageView(device, &viewInfo, nullptr, &views_[i]); res != VK_SUCCESS) {
      SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] createImageView failed, %d", static_cast<int>(res));
      views_[i] = VK_NULL_HANDLE;
      return res;
    }
    VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebufferInfo.renderPass = renderPass_;
    framebufferInfo.attachmentCount = 1;
    framebufferInfo.pAttachments = &views_[i];
    framebufferInfo.width = extent.width;
    framebufferInfo.height = extent.height;
    framebufferInfo.layers = 1;
    if (const VkResult res = ::vkCreateFramebuffer(device, &framebufferInfo, nullptr, &framebuffers_[i]);
        res != VK_SUCCESS) {
      SIM_LOG(Error, "vkCreateFramebuffer failed, %d", static_cast<int>(res));
      framebuffers_[i] = VK_NULL_HANDLE;
      return res;
    }
    // One semaphore per image, because the fence does not cover the presentation's wait on it. By
    // the time the same image is acquired again, its last presentation has let go of its
    // semaphore.
    const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (const VkResult res = ::vkCreateSemaphore(device, &semaphoreInfo, nullptr, &renderFinished_[i]);
        res != VK_SUCCESS) {
      SIM_LOG(Error, "vkCreateSemaphore failed, %d", static_cast<int>(res));
      renderFinished_[i] = VK_NULL_HANDLE;
      return res;
    }
  }
  SIM_LOG(Info, "[XrApiLayerDebugWindowVulkan] Swapchain created: %dx%d", static_cast<int>(extent.width),
          static_cast<int>(extent.height));
  return VK_SUCCESS;
}

void DebugWindowPresenter::destroySwapchain() {
  if (!device_) {
    return;
  }
  VkDevice device = device_->device;
  // The presents' waits on the semaphores are covered by no fence: the
  // queue going idle covers them.
  ::vkQueueWaitIdle(device_->queue);
  // Runs over images_, so the other three arrays must have its length; createSwapchain() sets them
  // together.
  for (std::size_t i = 0; i < images_.size(); ++i) {
    ::vkDestroyFramebuffer(device, framebuffers_[i], nullptr);
    ::vkDestroyImageView(device, views_[i], nullptr);
    ::vkDestroySemaphore(device, renderFinished_[i], nullptr);
  }
  framebuffers_.clear();
  views_.clear();
  renderFinished_.clear();
  images_.clear();
  // Checked apart from the images, as a swapchain may exist without any when its render pass could
  // not be made.
  if (swapchain_ != VK_NULL_HANDLE) {
    ::vkDestroySwapchainKHR(device, swapchain_, nullptr);
    swapchain_ = VK_NULL_HANDLE;
  }
}

// Destroys the swapchain and makes it again; `reason` serves the log only. On false there is no
// swapchain, which makes draw() call this again for the next ended frame unless the surface was
// lost.
bool DebugWindowPresenter::rebuildSwapchain(VkResult reason) {
  // A minimised window is tried again every frame, quietly, until it is
  // shown again: it was told once, when it was found minimised.
  const bool wasMinimised = minimised_;
  if (!wasMinimised) {
    SIM_LOG(Info, "[XrApiLayerDebugWindowVulkan] Recreating swapchain! res = %d, windowResized_ = %d",
            static_cast<int>(reason), reason == VK_SUCCESS ? 1 : 0);
  }
  destroySwapchain();
  // Cleared first, so that after the call below it tells about this attempt and not the last one.
  minimised_ = false;
  const VkResult res = createSwapchain();
  if (res != VK_SUCCESS) {
    // Removes what a half-done attempt left. The null swapchain_ that results is the sign for the
    // next frame to rebuild.
    destroySwapchain();
    if (minimised_) {
      if (!wasMinimised) {
        SIM_LOG(Info, "[XrApiLayerDebugWindowVulkan] The desktop window is minimised: it draws again once it is shown");
      }
    } else if (res == VK_ERROR_SURFACE_LOST_KHR || res == VK_ERROR_DEVICE_LOST ||
               res == VK_ERROR_NATIVE_WINDOW_IN_USE_KHR) {
      loseSurface("recreateSwapchain", res);
    } else {
      // Other errors may pass, so the surface is not given up and the next ended frame tries
      // again.
      SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] recreateSwapchain failed! res = %d", static_cast<int>(res));
    }
    return false;
  }
  return true;
}

// ---- frames ---------------------------------------------------------------------------

void DebugWindowPresenter::present(Ended& ended) {
  // Pending is stored before the pointer is published, so the thread that finds the pointer finds
  // the state and the contents as well. The slot keeps the pointer after the frame is drawn and
  // the thread reads its state again on later rounds, so the object must outlive its place in the
  // slot.
  ended.state.store(Pending, std::memory_order_release);
  Ended* older = newestEnded_.exchange(&ended, std::memory_order_acq_rel);
  // The older frame may be Taken or finished by now; skip() then changes nothing. The same object
  // handed over again must not be skipped, as it has just been made Pending.
  if (older != nullptr && older != &ended) {
    skip(*older);
  }
  handedOver_.fetch_add(1, std::memory_order_release);
  handedOver_.notify_all();
}

// Works as the handover of an ended frame does, but draws nothing by itself: the thread takes the
// tool windows, draws them with the next ended frame, and again with later ones until newer tool
// windows replace them.
void DebugWindowPresenter::present(Frame& frame) {
  frame.state.store(Pending, std::memory_order_release);
  Frame* older = newestFrame_.exchange(&frame, std::memory_order_acq_rel);
  if (older != nullptr && older != &frame) {
    skip(*older);
  }
  handedOver_.fetch_add(1, std::memory_order_release);
  handedOver_.notify_all();
}

// True from the handover until the thread takes these tool windows. The slot still points to them
// afterwards, so the state decides and not the pointer.
bool DebugWindowPresenter::toolWindowsPending() const {
  Frame* frame = newestFrame_.load(std::memory_order_acquire);
  return frame != nullptr && frame->state.load(std::memory_order_acquire) == Pending;
}

// Taken covers the whole of draw(), its wait for the application's fence included, and not just
// the recording.
bool DebugWindowPresenter::drawingNewest() const {
  Ended* ended = newestEnded_.load(std::memory_order_acquire);
  return ended != nullptr && ended->state.load(std::memory_order_acquire) == Taken;
}

// The thread takes an object by the same exchange from Pending, so exactly one side wins. False
// means that the object was Taken, Drawn or Skipped already and keeps that state.
bool DebugWindowPresenter::skip(Handed& handed) {
  int expected = Pending;
  return handed.state.compare_exchange_strong(expected, Skipped, std::memory_order_acq_rel);
}

// Polls every millisecond until no ended frame is pending and none is being drawn, or the thread
// is to stop. Tool windows that wait for an ended frame do not count, as they could wait without
// end.
void DebugWindowPresenter::waitUntilIdle() {
  for (;;) {
    Ended* ended = newestEnded_.load(std::memory_order_acquire);
    const bool pending = ended != nullptr && ended->state.load(std::memory_order_acquire) == Pending;
    if ((!pending && !busy_.load(std::memory_order_acquire)) || !thread_.joinable() || stop_.load()) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// drawn_ counts submitted frames, so a frame whose presentation fails is in both drawn_ and
// dropped_; a frame skipped before its submission is in none of the three. The values are read one
// after another and may straddle a frame.
DebugWindowPresenter::Counts DebugWindowPresenter::counts() const {
  return {drawn_.load(), presented_.load(), dropped_.load()};
}

DebugWindowWorkTotal DebugWindowPresenter::work() const {
  std::lock_guard lock(workMutex_);
  return work_;
}

// The thread's loop. An ended frame is what causes a drawing; new tool windows are taken and kept
// for it. With nothing to do the thread sleeps on handedOver_.
void DebugWindowPresenter::run(std::shared_ptr<VulkanBundle> /*session*/, SDL_Window* /*window*/) {
  for (;;) {
    if (!waitWhileHeld(TestHold::BetweenFrames)) {
      break;
    }
    // Read before the slots, for the reason given in waitWhileHeld(): a handover after this line
    // makes the wait at the loop's end return at once.
    const std::uint64_t seen = handedOver_.load(std::memory_order_acquire);
    if (stop_.load()) {
      break;
    }
    // A hold may have been set since the check above; going back lets the thread rest before it
    // takes anything.
    if (testHold_.load() == static_cast<int>(TestHold::BetweenFrames)) {
      continue;
    }
    // The newest tool windows, when new ones were handed over; those taken
    // before are done with.
    bool took = false;
    Frame* frame = newestFrame_.load(std::memory_order_acquire);
    int expected = Pending;
    if (frame != nullptr && frame != frame_ &&
        frame->state.compare_exchange_strong(expected, Taken, std::memory_order_acq_rel)) {
      if (frame_ != nullptr) {
        // The former tool windows are let go only once newer ones are in hand. No drawing can be
        // reading them, as drawing happens on this thread.
        frame_->state.store(Drawn, std::memory_order_release);
      }
      // Drawn first with the next ended frame (which waits for their fence,
      // uploads their fonts and finds their eyes).
      frame_ = frame;
      // Stays true until a submission succeeds, and not merely until the next draw(): when an
      // ended frame is skipped, the font atlas and the changed textures still have to come with a
      // later one.
      frameFresh_ = true;
      took = true;
    }
    Ended* ended = newestEnded_.load(std::memory_order_acquire);
    expected = Pending;
    if (ended != nullptr && ended->state.compare_exchange_strong(expected, Taken, std::memory_order_acq_rel)) {
      busy_.store(true, std::memory_order_release);
      draw(*ended, frame_, frameFresh_);
      busy_.store(false, std::memory_order_release);
      // Goes round without sleeping, since a newer frame may have come while this one was drawn.
      continue;
    }
    if (took) {
      continue;
    }
    handedOver_.wait(seen, std::memory_order_acquire);
  }
  // The tool windows taken last are no longer read.
  if (frame_ != nullptr) {
    frame_->state.store(Drawn, std::memory_order_release);
    frame_ = nullptr;
  }
}

// Waits for a fence of the application's device, not of the window's. A null fence means there is
// nothing to wait for; false means a stop, the end of the process or an error, and the caller must
// not read the images then.
bool DebugWindowPresenter::waitForApplication(VkFence fence) {
  if (fence == VK_NULL_HANDLE) {
    return true;
  }
  while (!stop_.load()) {
    // Both guards are made anew for each step of 50 ms, so a fork or the end of the process gets
    // its turn between two steps however long the application's work takes.
    const process_end::GpuWork gpu;
    if (!gpu) {
      return false;
    }
    const DebugWindowDevice::Use use;
    const VkResult res = ::vkWaitForFences(session_->device, 1, &fence, VK_TRUE, kWaitStep);
    if (res == VK_SUCCESS) {
      return true;
    }
    if (res != VK_TIMEOUT) {
      SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] waiting for the application's device failed, %d",
              static_cast<int>(res));
      return false;
    }
  }
  return false;
}

// Unlike the other waits it does not give up on a stop: the command buffer and the images may not
// be touched while the device still uses them.
bool DebugWindowPresenter::waitForOwnFrame() {
  // After a failed submission there is no work that would signal the fence, and waiting for it
  // would never end.
  if (!frameSubmitted_) {
    return true;
  }
  // The window's own work always completes: it waits for nothing else.
  for (;;) {
    const VkResult res = ::vkWaitForFences(device_->device, 1, &frameDone_, VK_TRUE, kWaitStep);
    if (res == VK_SUCCESS) {
      ::vkResetFences(device_->device, 1, &frameDone_);
      // The fence has been reset just before, as the next submission needs it unsignalled.
      frameSubmitted_ = false;
      // The device reads the upload's buffer while the frame runs, so it can be freed only after
      // the fence.
      if (fontUploaded_) {
        ImGui_ImplVulkan_DestroyFontUploadObjects();
        fontUploaded_ = false;
      }
      return true;
    }
    if (res != VK_TIMEOUT) {
      SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] waiting for the window's frame failed, %d", static_cast<int>(res));
      return false;
    }
  }
}

// Runs one whole frame, from the acquisition to the fence, through the path the real frames take,
// and returns null on success or the reason for a failure. It uses the same command buffer,
// semaphore and fence as draw(), so the two must not run at the same time.
const char* DebugWindowPresenter::warmUp() {
  const VkDescriptorSet font = ImGui_ImplVulkan_FontDescriptorSet();
  if (font == VK_NULL_HANDLE || ImGui::GetCurrentContext() == nullptr) {
    return "the renderer has no font texture";
  }
  if (swapchain_ == VK_NULL_HANDLE) {
    return "the window has no swapchain";
  }
  const process_end::GpuWork gpu;
  if (!gpu) {
    return "the process is ending";
  }
  const DebugWindowDevice::Use use;
  VkDevice device = device_->device;
  std::uint32_t index = 0;
  VkResult res = VK_TIMEOUT;
  // At most 20 waits of 50 ms, which is the second the message below speaks of.
  for (int attempt = 0; attempt < 20 && (res == VK_TIMEOUT || res == VK_NOT_READY); ++attempt) {
    res = ::vkAcquireNextImageKHR(device, swapchain_, kWaitStep, imageAvailable_, VK_NULL_HANDLE, &index);
    // Nothing of the window's is in flight before its image is acquired.
    if (res == VK_TIMEOUT || res == VK_NOT_READY) {
      DebugWindowDevice::yieldToFork();
    }
  }
  if (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR) {
    return res == VK_TIMEOUT || res == VK_NOT_READY ? "no window image came in a second" : "no window image";
  }
  // The image is usable and its semaphore will be signalled, so this frame goes on; the swapchain
  // is made again before the next.
  if (res == VK_SUBOPTIMAL_KHR) {
    resized_.store(true);
  }
  ::vkResetCommandBuffer(commands_, 0);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  ::vkBeginCommandBuffer(commands_, &beginInfo);
  // A white texel stands in for the atlas, which the first frame brings.
  const unsigned char white[4] = {255, 255, 255, 255};
  // The result tells waitForOwnFrame() whether there are upload objects to free. The copy is
  // recorded ahead of the render pass because transfers are not allowed inside one.
  fontUploaded_ = ImGui_ImplVulkan_CreateFontsTextureFromPixels(commands_, white, 1, 1);
  const VkExtent2D extent = beginPass(index, VkClearColorValue{{0.0f, 0.0f, 0.0f, 1.0f}});
  // The quad is black at an alpha of 1/255 over the black clear: it is drawn
  // as the tool windows are (textured, blended, clipped) and shows nothing.
  const ImVec2 size(static_cast<float>(extent.width), static_cast<float>(extent.height));
  // Built by hand outside any ImGui frame, hence the explicit reset and clip rectangle. It may be
  // local: its vertices and commands have been read by the time RenderDrawData returns.
  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  list.PushClipRect(ImVec2(0.0f, 0.0f), size);
  list.AddImage(reinterpret_cast<ImTextureID>(font), ImVec2(0.0f, 0.0f), ImVec2(16.0f, 16.0f), ImVec2(0.0f, 0.0f),
                ImVec2(1.0f, 1.0f), IM_COL32(0, 0, 0, 1));
  list.PopClipRect();
  ImDrawList* lists[] = {&list};
  ImDrawData drawData;
  drawData.Valid = true;
  drawData.CmdLists = lists;
  drawData.CmdListsCount = 1;
  drawData.TotalVtxCount = list.VtxBuffer.Size;
  drawData.TotalIdxCount = list.IdxBuffer.Size;
  drawData.DisplayPos = ImVec2(0.0f, 0.0f);
  drawData.DisplaySize = size;
  drawData.FramebufferScale = ImVec2(1.0f, 1.0f);
  ImGui_ImplVulkan_RenderDrawData(&drawData, commands_, VK_NULL_HANDLE);
  ::vkCmdEndRenderPass(commands_);
  ::vkEndCommandBuffer(commands_);

  if (submit(index) != VK_SUCCESS) {
    return "its submission failed";
  }
  presentImage(index);
  // The presentation's own result does not count as a failure of the warm-up; presentImage() has
  // noted an outdated swapchain for the next frame.
  return waitForOwnFrame() ? nullptr : "waiting for it failed";
}

// Begins the pass that clears the whole image and leaves it in the layout for presenting; the
// caller records its draws and ends the pass. Returns the size so that the caller draws for the
// same one.
VkExtent2D DebugWindowPresenter::beginPass(std::uint32_t index, const VkClearColorValue& color) {
  const VkExtent2D extent = extent_.load();
  VkClearValue clear{};
  clear.color = color;
  VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  passBegin.renderPass = renderPass_;
  passBegin.framebuffer = framebuffers_[index];
  passBegin.renderArea = {{0, 0}, extent};
  passBegin.clearValueCount = 1;
  passBegin.pClearValues = &clear;
  ::vkCmdBeginRenderPass(commands_, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
  return extent;
}

VkResult DebugWindowPresenter::submit(std::uint32_t index) {
  // Lets a test make the next submissions fail. With 2 set, two calls fail as the count goes to 1
  // and 0, and the third submits. The load keeps ordinary calls from counting below zero.
  if (failingSubmissions_.load() > 0 && failingSubmissions_.fetch_sub(1) > 0) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &imageAvailable_;
  submit.pWaitDstStageMask = &waitStage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands_;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &renderFinished_[index];
  const VkResult res = ::vkQueueSubmit(device_->queue, 1, &submit, frameDone_);
  // Set on success only, since only then is the fence going to be signalled.
  if (res == VK_SUCCESS) {
    frameSubmitted_ = true;
  }
  return res;
}

VkResult DebugWindowPresenter::presentImage(std::uint32_t index) {
  VkPresentInfoKHR presentInfo{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  presentInfo.waitSemaphoreCount = 1;
  presentInfo.pWaitSemaphores = &renderFinished_[index];
  presentInfo.swapchainCount = 1;
  presentInfo.pSwapchains = &swapchain_;
  presentInfo.pImageIndices = &index;
  const VkResult res = ::vkQueuePresentKHR(device_->queue, &presentInfo);
  // Both results ask for a new swapchain before the next frame. A suboptimal image was still
  // shown, an outdated one was not, so the caller gets the result to tell them apart.
  if (res == VK_SUBOPTIMAL_KHR || res == VK_ERROR_OUT_OF_DATE_KHR) {
    resized_.store(true);
  }
  return res;
}

// Draws one ended frame with the tool windows held at the time. Whichever way it returns, it
// leaves `ended` Drawn or Skipped, and that store comes when nothing here reads the frame any
// more. Returns before a successful submission leave frameFresh_ as it was.
void DebugWindowPresenter::draw(Ended& ended, Frame* frame, bool freshFrame) {
  // A window whose surface is gone draws nothing more.
  if (surfaceLost_.load()) {
    ended.state.store(Skipped, std::memory_order_release);
    return;
  }
  // What the frame shows has run on the application's device: the
  // composition, and the previews' passes of new tool windows.
  if (!waitForApplication(ended.ready) ||
      (freshFrame && frame != nullptr && frame->readySubmitted && !waitForApplication(frame->ready)) ||
      !waitWhileHeld(TestHold::BeforeDrawing)) {
    ended.state.store(Skipped, std::memory_order_release);
    return;
  }
  // A process that ends with handles alive draws no more (its end waits for
  // the frames admitted before).
  const process_end::GpuWork gpu;
  if (!gpu) {
    ended.state.store(Skipped, std::memory_order_release);
    return;
  }
  const DebugWindowDevice::Use use;
  VkDevice device = device_->device;
  // The exchange takes the request and clears it in one step, so a resize reported during this
  // frame is kept for the next one.
  if (resized_.exchange(false) || swapchain_ == VK_NULL_HANDLE) {
    rebuildSwapchain(swapchain_ == VK_NULL_HANDLE ? VK_ERROR_OUT_OF_DATE_KHR : VK_SUCCESS);
  }
  std::uint32_t index = 0;
  // Starts as outdated so that a window without a swapchain, such as a minimised one, skips the
  // loop and ends below as a quiet skip and not as a lost surface.
  VkResult res = VK_ERROR_OUT_OF_DATE_KHR;
  // The first try may find the swapchain outdated and rebuild it, and the second then acquires
  // from the new one. If that is outdated too, this ended frame is skipped.
  for (int attempt = 0; attempt < 2 && swapchain_ != VK_NULL_HANDLE && !surfaceLost_.load(); ++attempt) {
    do {
      res = ::vkAcquireNextImageKHR(device, swapchain_, kWaitStep, imageAvailable_, VK_NULL_HANDLE, &index);
      // Nothing of the window's is in flight before its image is acquired.
      if (res == VK_TIMEOUT || res == VK_NOT_READY) {
        DebugWindowDevice::yieldToFork();
      }
    } while ((res == VK_TIMEOUT || res == VK_NOT_READY) && !stop_.load());
    if (res != VK_ERROR_OUT_OF_DATE_KHR) {
      break;
    }
    rebuildSwapchain(res);
  }
  if (res != VK_SUCCESS && res != VK_SUBOPTIMAL_KHR) {
    // A timeout gets here only on a stop, and an outdated swapchain can be rebuilt; neither means
    // that the surface is gone.
    if (res != VK_TIMEOUT && res != VK_NOT_READY && res != VK_ERROR_OUT_OF_DATE_KHR) {
      loseSurface("vkAcquireNextImageKHR", res);
    }
    ended.state.store(Skipped, std::memory_order_release);
    return;
  }
  if (res == VK_SUBOPTIMAL_KHR) {
    resized_.store(true);
  }

  DebugWindowWork work;
  ::vkResetCommandBuffer(commands_, 0);
  VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  ::vkBeginCommandBuffer(commands_, &beginInfo);
  // The atlas comes with the first drawing of new tool windows and stays on the device for later
  // ones. It is recorded here, ahead of any render pass, as a copy has to be.
  if (freshFrame && frame != nullptr && !frame->fontPixels.empty() &&
      ImGui_ImplVulkan_CreateFontsTextureFromPixels(commands_, frame->fontPixels.data(), frame->fontWidth,
                                                   frame->fontHeight)) {
    fontUploaded_ = true;
    ++work.copies;
    work.copiedPixels += static_cast<std::uint64_t>(frame->fontWidth) * static_cast<std::uint64_t>(frame->fontHeight);
  }
  // The application's images, written on its device and handed over in the
  // sampling layout, are taken over from outside the device.
  std::vector<VkImage> images(ended.eyeImages.begin(), ended.eyeImages.end());
  if (frame != nullptr) {
    images.insert(images.end(), frame->importedImages.begin(), frame->importedImages.end());
  }
  for (VkImage image : images) {
    // An eye or a preview may have no image.
    if (image == VK_NULL_HANDLE) {
      continue;
    }
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // No earlier access to wait for: the fences waited for above already cover the application's
    // writes.
    barrier.srcAccessMask = 0;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    // The layouts are equal because the barrier changes only the ownership. It is the receiving
    // half of a transfer from outside this device, recorded for every frame, also for images that
    // tool windows drawn before brought along.
    barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    barrier.dstQueueFamilyIndex = device_->queueFamily;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ::vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &barrier);
  }
  const VkClearColorValue clearColor =
      frame != nullptr ? frame->clearColor : VkClearColorValue{{0.0f, 0.0f, 0.0f, 1.0f}};
  ImDrawData* drawData = frame != nullptr ? frame->drawData.data() : nullptr;
  if (drawData != nullptr) {
    // The eyes as this ended frame composited them, in place of those the
    // tool windows were built with (the same textures when built with it).
    if (freshFrame) {
      // Found once per set of tool windows, because the loop further down overwrites the very
      // texture ids this search compares. The pointers lead into the frame's own copy of the draw
      // data, which must not be assigned again while the frame is Taken.
      frame->eyeCommands.clear();
      for (int n = 0; n < drawData->CmdListsCount; ++n) {
        for (ImDrawCmd& command : drawData->CmdLists[n]->CmdBuffer) {
          for (std::uint8_t eye = 0; eye < 2; ++eye) {
            // Without the null check, an eye that has no texture would claim the commands that
            // have none either.
            if (frame->eyeTextures[eye] != VK_NULL_HANDLE &&
                command.TextureId == reinterpret_cast<ImTextureID>(frame->eyeTextures[eye])) {
              frame->eyeCommands.emplace_back(&command, eye);
            }
          }
        }
      }
    }
    for (const auto& [command, eye] : frame->eyeCommands) {
      command->TextureId = reinterpret_cast<ImTextureID>(ended.eyeTextures[eye]);
    }
  }
  const VkExtent2D extent = extent_.load();
  // The picture is copied into the window's image, so size and format must match; a rebuilt
  // swapchain may have changed both.
  if (copiesPicture_ && (!canvas_ || canvas_->extent().width != extent.width ||
                         canvas_->extent().height != extent.height || canvas_->format() != format_)) {
    // Let go before the new one is made, so that the two pictures do not take up memory together.
    canvas_.reset();
    canvas_ = DebugWindowCanvas::create(device, device_->memoryProperties, format_, extent);
    // Without it (logged) the window draws whole frames until its swapchain is made again.
    copiesPicture_ = canvas_ != nullptr;
  }
  const bool throughCanvas = copiesPicture_ && canvas_ != nullptr;
  if (throughCanvas) {
    // What changed since the window frame before, into the window's picture,
    // copied into the image presented.
    DebugWindowCanvas::Scene scene;
    scene.drawData = drawData;
    scene.drawDataChanged = freshFrame;
    scene.eyeTextures = ended.eyeTextures;
    // Textures count as changed only when the tool windows are new; when the same ones are drawn
    // again, the eyes are what may differ.
    if (freshFrame && frame != nullptr) {
      scene.changedTextures = frame->textures;
    }
    scene.clearColor = clearColor;
    // A new atlas can change pixels whose triangles are the same, and comparing the triangles
    // would not show it, so everything is drawn again.
    scene.redrawAll = freshFrame && fontUploaded_;
    scene.fontTexture = reinterpret_cast<ImTextureID>(ImGui_ImplVulkan_FontDescriptorSet());
    scene.whiteTexel = frame != nullptr ? frame->drawData.whiteTexel() : ImVec2();
    // Given the layout for presenting, because no render pass of the window's own brings the image
    // into it on this path.
    canvas_->record(commands_, scene, images_[index], VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, work);
  } else {
    // Drawn the plain way: the whole window cleared, every command drawn.
    beginPass(index, clearColor);
    ++work.renderPasses;
    work.passPixels += static_cast<std::uint64_t>(extent.width) * extent.height;
    work.clearedPixels += static_cast<std::uint64_t>(extent.width) * extent.height;
    if (drawData != nullptr) {
      ImGui_ImplVulkan_RenderDrawData(drawData, commands_, VK_NULL_HANDLE);
      countDrawData(*drawData, extent.width, extent.height, work);
    }
    ::vkCmdEndRenderPass(commands_);
  }
  ::vkEndCommandBuffer(commands_);

  res = submit(index);
  if (res != VK_SUCCESS) {
    SIM_LOG(Error, "[XrApiLayerDebugWindowVulkan] vkQueueSubmit failed, %d", static_cast<int>(res));
    // The picture the commands would have drawn was not drawn: the next
    // window frame draws it whole. The image acquired stays the
    // swapchain's, and its acquisition's semaphore signalled: both are made
    // anew before the next frame.
    if (canvas_) {
      canvas_->invalidate();
    }
    const VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore fresh = VK_NULL_HANDLE;
    if (::vkCreateSemaphore(device, &semaphoreInfo, nullptr, &fresh) == VK_SUCCESS) {
      ::vkDestroySemaphore(device, imageAvailable_, nullptr);
      imageAvailable_ = fresh;
    }
    resized_.store(true);
    ended.state.store(Skipped, std::memory_order_release);
    return;
  }
  if (throughCanvas) {
    // The canvas learns that its picture is really going to be drawn only now, after the
    // submission was accepted; the failure above calls invalidate() instead.
    canvas_->submitted();
  }
  frameFresh_ = false;
  drawn_.fetch_add(1);
  // Serials are expected to rise from frame to frame. After 7, a frame of serial 8 is in order,
  // while another 7 or a 6 is counted here.
  if (ended.serial <= lastDrawn_.load()) {
    outOfOrder_.fetch_add(1);
  }
  lastDrawn_.store(ended.serial);
  // The work that the application did for these tool windows is added once, with their first
  // drawing, and not again when they are drawn with later ended frames.
  if (freshFrame && frame != nullptr) {
    work += frame->applicationWork;
  }
  {
    std::lock_guard lock(workMutex_);
    work_.add(work);
  }
  res = presentImage(index);
  if (res == VK_SUCCESS || res == VK_SUBOPTIMAL_KHR) {
    presented_.fetch_add(1);
  } else {
    // Counts frames that were submitted but not shown. An outdated swapchain costs just this one,
    // as presentImage() has asked for a new one; any other error ends the window's drawing.
    dropped_.fetch_add(1);
    if (res != VK_ERROR_OUT_OF_DATE_KHR) {
      loseSurface("vkQueuePresentKHR", res);
    }
  }
  // The frame's images and textures are read until its work has run.
  waitForOwnFrame();
  // Must follow the wait above: this store tells the other side that the frame is finished, after
  // which its images may be written again.
  ended.state.store(Drawn, std::memory_order_release);
}

}  // namespace tessaly
