#pragma once

// The desktop-window layer of sessions whose compositor works in Vulkan: the
// window's ImGui frames are built on the application's thread at xrEndFrame
// and drawn and presented by the window's own thread on a Vulkan device of
// its own (sim_debug_window_presenter.h), so that no call of the
// application's frame loop waits for the window's GPU work or its present,
// and the window's work never stands in the application's queue.
//
// Each xrEndFrame (after the compositor) takes the input, builds the tool
// windows and hands the draw data over as a window frame, with a fence that
// the application's queue signals once the composition and the previews'
// passes of that frame have run. The window's thread draws the newest frame
// handed over; a frame it had no time for is skipped. The composited eye
// images, and the previews' targets, are made with exportable memory on the
// application's device and imported into the window's (nothing is copied);
// the window samples the eyes through views whose alpha reads as one. While a
// window frame that shows an eye image is waiting or being drawn, the
// compositor writes the next frame into another image of the eye's
// swapchain, and a preview's pass leaves its target as it is.
//
// The application's queue is used inside xrEndFrame only (the previews'
// passes and the frame's fence); the session's end waits for the window's
// thread to stop and for those fences, and never touches the queue.

#include <vulkan/vulkan.h>

#include <openxr/openxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "compositor/sim_compositor_vulkan.h"
#include "rendering/sim_api_layer_debug_window_base.h"
#include "rendering/sim_debug_window_presenter.h"
#include "rendering/sim_debug_window_work.h"

namespace tessaly {

class ShareableImage;
class VulkanBundle;
class WindowSubsystemLinux;

class XrApiLayerDebugWindowVulkan : public XrApiLayerDebugWindowBase {
 public:
  explicit XrApiLayerDebugWindowVulkan(XrApiStack* stack);
  ~XrApiLayerDebugWindowVulkan() override;

  void registerFunctionHandlers();

  static XrResult XRAPI_CALL impl_xrBeginSession(XrSession session, const XrSessionBeginInfo* beginInfo);
  static XrResult XRAPI_CALL impl_xrEndSession(XrSession session);
  static XrResult XRAPI_CALL impl_xrDestroySession(XrSession session);
  static XrResult XRAPI_CALL impl_xrEndFrame(XrSession session, const XrFrameEndInfo* frameEndInfo);

  // The compositor's descriptor-set creator: the display texture of an eye
  // image, imported into the window's device and read with alpha one.
  static std::optional<VkDescriptorSet> createImGuiDescriptorSet(const std::shared_ptr<VulkanBundle>& bundle,
                                                                 const CompositorVulkan::EyeImage& image);
  // The compositor's descriptor-set remover: the texture goes once no window
  // frame that may sample it is waiting or being drawn.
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
  // Applications' images are not shared with the window's device: previews
  // show them through their pass's targets (sim_xrswapchain_preview_window_vulkan.h).
  ImTextureID gfxGetImguiLayerTexture(XrSwapchain swapchain, std::uint32_t imageIndex,
                                      std::uint32_t arrayIndex) const override;
  ImTextureID gfxGetImguiRefCompTexture(std::uint8_t eye) const override;

  // A texture of the window's device made from an application image with
  // exportable memory, read with `components`; null on failure. It goes with
  // removeTexture, once no window frame that may sample it is waiting or
  // being drawn, and `keep` (the image, say) goes with it.
  VkDescriptorSet addTexture(const ShareableImage& image, const VkComponentMapping& components,
                             std::shared_ptr<void> keep = nullptr);
  // `alsoKeep` goes with it too (what else the texture's source used).
  void removeTexture(VkDescriptorSet set, std::shared_ptr<void> alsoKeep = nullptr);
  // Whether a window frame that samples the texture is waiting or being
  // drawn (one waiting is skipped first: the frame being built replaces it).
  bool textureInUse(VkDescriptorSet set);
  // The same, or a frame that samples it is not yet reusable (the work it
  // recorded on the application's device may still run).
  bool textureBusy(VkDescriptorSet set);
  // Whether every frame handed to the window up to now has been drawn or
  // skipped, and the application's work it showed has run; for tests.
  bool windowIdle();
  // Blocks until the window's thread has drawn or skipped every frame handed over; for tests.
  void waitForWindow();
  // Whether the window's thread is drawing the ended frame handed over last; for tests.
  bool windowDrawingNewest() const { return presenter_ && presenter_->drawingNewest(); }
  // Holds the window's thread where the tests ask (see DebugWindowPresenter::holdForTests).
  void holdWindowForTests(DebugWindowPresenter::TestHold hold) {
    if (presenter_) {
      presenter_->holdForTests(hold);
    }
  }
  bool windowHeldForTests() const { return presenter_ && presenter_->heldForTests(); }
  // Refuses the next `count` window frames' submissions (see DebugWindowPresenter).
  void failWindowSubmissionsForTests(int count) {
    if (presenter_) {
      presenter_->failSubmissionsForTests(count);
    }
  }
  // The window reads as minimised, or shown again (see DebugWindowPresenter).
  void minimiseWindowForTests(bool minimised) {
    if (presenter_) {
      presenter_->minimiseForTests(minimised);
    }
  }
  // Whether the window's surface is gone and it draws no more.
  bool windowSurfaceLost() const { return presenter_ && presenter_->surfaceLost(); }

  // This session's window frames: drawn (and handed to the window system),
  // presented, dropped (drawn, but the present failed) and skipped (ended
  // frames the window drew nothing for); drawn + skipped = ended once the
  // window has caught up.
  std::uint64_t drawnFrames() const override;
  std::uint64_t presentedFrames() const;
  std::uint64_t droppedFrames() const;
  std::uint64_t skippedFrames() const;
  // The work of this session's window frames.
  DebugWindowWorkTotal work() const;
  // The ended frames handed to the window (numbered from 1), the one it drew
  // last, and how many it drew after a newer one.
  std::uint64_t lastEndedFrame() const { return endedHandedOver_; }
  std::uint64_t lastDrawnFrame() const { return presenter_ ? presenter_->lastDrawn() : 0; }
  std::uint64_t framesDrawnOutOfOrder() const { return presenter_ ? presenter_->drawnOutOfOrder() : 0; }
  // The swapchain's size, or 0 x 0 without one.
  VkExtent2D windowExtent() const;

 private:
  using Frame = DebugWindowPresenter::Frame;
  using Ended = DebugWindowPresenter::Ended;
  using Handed = DebugWindowPresenter::Handed;
  // A texture of the window's device and the frames that may sample it.
  struct Texture {
    DebugWindowDevice::Import import;
    std::shared_ptr<void> keep;
    std::shared_ptr<void> alsoKeep;
    bool retired = false;
  };

  WindowSubsystemLinux& window() const;
  std::shared_ptr<VulkanBundle> bundle() const;
  // Rebuilds the font atlas when asked to; the window's thread uploads it.
  void buildFonts();
  // What the window is done with goes back for reuse, and the textures
  // given back that nothing handed over reads any more go.
  void recycle();
  bool recycle(Handed& handed);
  Frame* freeFrame();
  Ended* freeEnded();
  bool submitReady(Handed& handed, VkCommandBuffer commands);
  // The ended frame of this xrEndFrame, handed to the window.
  void handOverEnded();
  void releaseTextures(bool all);
  bool textureInUseLocked(VkDescriptorSet set);
  // Stops the window's thread and waits for the application's work the
  // frames showed; the frames waiting for the window are skipped.
  void quiesce();
  void logCounts();

  std::unique_ptr<DebugWindowPresenter> presenter_;
  std::shared_ptr<VulkanBundle> bundle_;
  VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  bool imguiRenderer_ = false;
  std::atomic<bool> fontsDirty_{true};
  // The font atlas's pixels, handed to every frame until one has been drawn.
  std::vector<unsigned char> fontPixels_;
  int fontWidth_ = 0;
  int fontHeight_ = 0;
  std::uint64_t fontsSince_ = 0;  // the first frame that carries them (0: none to upload)

  // The window frames, on the application's side: its command pool for the
  // previews' passes, the frames in use and free.
  VkCommandPool applicationPool_ = VK_NULL_HANDLE;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::vector<std::unique_ptr<Ended>> ended_;
  Frame* building_ = nullptr;
  Ended* lastEnded_ = nullptr;
  std::uint64_t endedHandedOver_ = 0;
  std::uint64_t nextExitWatch_ = 1;
  std::uint64_t nextSerial_ = 0;
  std::uint64_t prepared_ = 0;
  std::uint64_t skipped_ = 0;

  // Guards what the compositor's callbacks (addTexture, textureInUse,
  // textureBusy), which run on its thread, read of the window: the
  // presenter, the renderer and the lists of what is handed over, against
  // their making and going at the session's beginning and end. Held for
  // short stretches only (never across a wait for the GPU or a thread).
  std::mutex handedMutex_;
  // Guards the textures: a preview's may be given back on the thread that
  // destroys its swapchain.
  mutable std::mutex texturesMutex_;
  std::unordered_map<VkDescriptorSet, Texture> textures_;

  // The window's counts and work once its session ended.
  DebugWindowPresenter::Counts finalCounts_;
  DebugWindowWorkTotal finalWork_;
  std::atomic<std::uint64_t> drawable_{0};
  // The frame lock: held by xrEndFrame while it draws, and by the session's
  // beginning and end to hand the window's frames over (shown_) only.
  std::mutex mutex_;
  bool shown_ = false;
};

}  // namespace tessaly
