#pragma once

// The desktop-window layer of sessions whose compositor works in Vulkan: a
// Vulkan surface on the X11 window, a swapchain sized from the window's
// drawable, one render pass and the window's ImGui renderer, all on the
// device of the session's compositor bundle. It hands the Vulkan compositor
// the function that turns a reference-image view into an ImGui texture.
//
// The window's own GPU work is tracked by its fence only, never by the
// queue, which is the application's: a window frame is submitted with the
// fence, and xrEndFrame returns without waiting for it (the fence also covers
// the application's frame, queued before it). A present waits on no
// semaphore: a device that presents from the host (the software one) waits
// in the present for everything queued before it, so a frame is presented
// once its fence has signalled and while nothing is queued after it. That is
// the next xrBeginFrame, before the application queues its next frame: there
// the frame is waited for when it has not completed yet, so that every window
// frame is presented and the next xrEndFrame draws its own. xrEndFrame itself
// presents a completed frame still waiting (the wait at xrBeginFrame gave up)
// only when the composition it has just queued has completed too, and skips
// its window frame otherwise. The application's queue is used in the frame
// calls only: the event pump and the session's end present nothing, and a
// frame still waiting there (a swapchain rebuild, the end of the session) is
// dropped with its image, after its fence. The font upload and the swapchain
// previews' passes are recorded into the window frame; the release of an
// image acquired for a skipped frame goes through the same fence.

#include <vulkan/vulkan.h>

#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rendering/sim_api_layer_debug_window_base.h"
#include "rendering/sim_debug_window_work.h"

namespace tessaly {

class VulkanBundle;
class WindowSubsystemLinux;

class XrApiLayerDebugWindowVulkan : public XrApiLayerDebugWindowBase {
 public:
  struct RenderTarget {
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::vector<VkImage> swapchainImages;
    std::vector<VkImageView> imageViews;
    std::vector<VkFramebuffer> framebuffers;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{0, 0};
  };

  // An application image sampled by the window frame: mip 0 of every array
  // layer goes from its attachment layout to the sampling one for the frame's
  // render pass, and back after it.
  struct ImageInfo {
    VkImage image = VK_NULL_HANDLE;
    std::uint32_t layerCount = 1;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageLayout layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  };

  explicit XrApiLayerDebugWindowVulkan(XrApiStack* stack);
  ~XrApiLayerDebugWindowVulkan() override;

  void registerFunctionHandlers();

  static XrResult XRAPI_CALL impl_xrBeginSession(XrSession session, const XrSessionBeginInfo* beginInfo);
  static XrResult XRAPI_CALL impl_xrBeginFrame(XrSession session, const XrFrameBeginInfo* frameBeginInfo);
  static XrResult XRAPI_CALL impl_xrEndSession(XrSession session);
  static XrResult XRAPI_CALL impl_xrDestroySession(XrSession session);
  static XrResult XRAPI_CALL impl_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo);

  // The compositor's descriptor-set creator: an ImGui texture of a reference-image view.
  static std::optional<VkDescriptorSet> createImGuiDescriptorSet(const std::shared_ptr<VulkanBundle>& bundle,
                                                                 VkImageView view);
  // The compositor's descriptor-set remover: the texture is freed once the
  // window frame that may still sample it has completed.
  static void removeImGuiDescriptorSet(VkDescriptorSet set);

  void setSession(XrSession session) override;
  void cleanupSession() override;
  XrResult endFrame(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
  void onPopEvent(XrInstance instance, const std::optional<XrEventImpl>& event) override;
  void saveLayout() override;

  void gfxSetup() override;
  void gfxCleanup() override;
  bool gfxPrepareFrame(XrSession session, const XrSessionData::FrameDesc& frame) override;
  void gfxImGuiNewFrame() override;
  void gfxImGuiEndFrame() override;
  void gfxCompleteFrame(XrSession session, const XrSessionData::FrameDesc& frame) override;
  void gfxDisableBlending() override {}
  ImTextureID gfxGetImguiLayerTexture(XrSwapchain swapchain, std::uint32_t imageIndex,
                                      std::uint32_t arrayIndex) const override;
  ImTextureID gfxGetImguiRefCompTexture(std::uint8_t eye) const override;

  const RenderTarget& renderTarget() const { return renderTarget_; }
  // This session's window frames presented, and those dropped unpresented.
  std::uint64_t presentedFrames() const { return presentedFrames_; }
  std::uint64_t droppedFrames() const { return droppedFrames_; }
  // The work of this session's window frames.
  const DebugWindowWorkTotal& work() const { return work_; }

 private:
  WindowSubsystemLinux& window() const;
  std::shared_ptr<VulkanBundle> bundle() const;
  VkResult createSwapChain(const VulkanBundle& bundle);
  VkResult createFramebuffers(const VulkanBundle& bundle);
  VkResult createSyncObjects(const VulkanBundle& bundle);
  void destroySwapchainObjects(const VulkanBundle& bundle);
  void getDrawableSize(int& width, int& height) const;
  // Rebuilds the font texture when asked to, recording its upload into the
  // window frame being recorded.
  void buildFonts();
  void recreateSwapchain();
  // Submits `commandBuffer` (none for an empty batch) with the frame fence,
  // waiting on the acquired image's semaphore when `waitImage` is set.
  bool submit(const VulkanBundle& bundle, VkCommandBuffer commandBuffer, bool waitImage);
  // At xrBeginFrame: presents the last window frame, waiting (bounded) for
  // its fence first when it has not signalled yet.
  void presentPendingFrame();
  // Presents the frame waiting for it, whose fence has signalled.
  void present(const VulkanBundle& bundle);
  // Drops a frame still waiting for its present (its fence has signalled).
  void dropPendingFrame();
  // The semaphore of an image acquired for a frame that is then skipped is
  // waited on by an empty batch, so that nothing but the fence is pending.
  void releaseAcquiredImage(const VulkanBundle& bundle);
  // Blocks until the last window submission has completed; any thread.
  void waitForFrame();
  // The same on the frame's side, which then reuses the fence.
  void retireFrame();
  // Without waiting: true when no window submission is pending (the last one
  // has completed, and is retired as by retireFrame).
  bool frameCompleted();
  // The same, waiting up to `timeout` nanoseconds for the last submission.
  bool frameCompletedWithin(std::uint64_t timeout);
  // Frees what the last window frame used and no later one will: the
  // textures given back, the font upload's buffer. Only once no window frame
  // is in flight.
  void releaseFrameLeftovers();
  // The session's window work, one line at its end.
  void logWork() const;

  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  RenderTarget renderTarget_;
  VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
  // Signalled by the image acquire; every signal is waited on by a submission
  // with the frame fence.
  VkSemaphore imageAvailable_ = VK_NULL_HANDLE;
  VkFence frameFence_ = VK_NULL_HANDLE;
  bool frameInFlight_ = false;
  // A submitted window frame whose image is presented once it has completed.
  bool presentPending_ = false;
  std::uint32_t presentIndex_ = 0;
  std::uint64_t presentedFrames_ = 0;
  std::uint64_t droppedFrames_ = 0;
  DebugWindowWork frameWork_;
  DebugWindowWorkTotal work_;
  // The font upload was recorded into the window frame in flight.
  bool fontUploadPending_ = false;
  // Guards the frame fence and the flag, which teardown on another thread
  // (a swapchain destroyed by the application) waits on too, and the
  // textures given back.
  std::mutex frameFenceMutex_;
  std::uint64_t ownWorkWaiter_ = 0;
  std::vector<VkDescriptorSet> retiredTextures_;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  std::atomic<bool> fontsDirty_{true};
  mutable std::unordered_map<VkImageView, VkDescriptorSet> descriptorSets_;
  mutable std::vector<ImageInfo> pendingImages_;
  std::uint32_t imageIndex_ = 0;
  std::atomic<bool> windowResized_{false};
  bool recreateSwapchain_ = false;
  bool imguiRenderer_ = false;
  std::shared_ptr<VulkanBundle> bundle_;
  std::mutex mutex_;
};

}  // namespace tessaly
