#pragma once

// The common base of the desktop-window layers: one native window that shows,
// after every xrEndFrame, the image the compositor made of the submitted
// layers, beside the runtime's tool windows. The base holds everything that
// does not depend on a graphics API (the window back end, the session shown,
// the tool windows of a session, the native event pump, the per-frame ImGui
// pass); what needs a graphics API is reached through the gfx hooks.

#include <openxr/openxr.h>

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "sim_api_layer_base.h"
#include "sim_event.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "ui_subsystem/sim_window_subsystem.h"

namespace tessaly {

class ISwapchainPostProcessingPass;

class XrApiLayerDebugWindowBase : public XrApiLayerBase, public XrInstanceData::IEventObserver {
 public:
  // Where the composited image goes inside the "Composition" window.
  struct ImagePlacement {
    float scale = 1.0f;
    ImVec2 offset;
    ImVec2 size;
  };

  // Which composited image the "Composition" window shows.
  enum EyeView : std::int32_t { LeftEye = 0, RightEye = 1, BothEyes = 2 };

  XrApiLayerDebugWindowBase(XrApiStack* stack, XrApiLayerType type, std::shared_ptr<IWindowSubsystem> windowSubsystem);
  ~XrApiLayerDebugWindowBase() override;

  void onPushEvent(XrInstance, const XrEventImpl&) override {}
  // Pumps the native events once per drawn frame, on the polling thread.
  void onPopEvent(XrInstance instance, const std::optional<XrEventImpl>& event) override;
  // The per-frame pass after the compositor ran; always XR_SUCCESS.
  virtual XrResult endFrame(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo);

  virtual void gfxSetup() = 0;
  virtual void gfxCleanup() = 0;
  virtual bool gfxPrepareFrame(XrSession session, const XrSessionData::FrameDesc& frame) = 0;
  virtual void gfxImGuiNewFrame() = 0;
  virtual void gfxImGuiEndFrame() = 0;
  virtual void gfxCompleteFrame(XrSession session, const XrSessionData::FrameDesc& frame) = 0;
  virtual void gfxDisableBlending() = 0;
  virtual ImTextureID gfxGetImguiLayerTexture(XrSwapchain swapchain, std::uint32_t imageIndex,
                                              std::uint32_t arrayIndex) const = 0;
  virtual void postCreateWindowSubsystem() {}
  virtual ImTextureID gfxGetImguiRefCompTexture(std::uint8_t eye) const = 0;
  // Session start: window (first time), input, graphics, tool windows.
  virtual void setSession(XrSession session);
  // Session end: saves the layout, drops windows and sections, hides the window.
  virtual void cleanupSession();
  // Saves what the session's end and the window's closing save of the
  // layout (the tool windows' visibility in "ui.json", ImGui's "imgui.ini"),
  // ending nothing: for a process that ends with its session alive.
  virtual void saveLayout();
  virtual void resetData() {}

  ImVec2 populateMainMenu(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo);
  void renderCompositedFrame(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo);
  ImagePlacement calcImageSize(const std::shared_ptr<XrSessionData>& session, const ImVec2& windowSize) const;
  static void imguiDisableBlendingCallback(const ImDrawList* drawList, const ImDrawCmd* command);
  // The "home.mainArea" and "home.bothEyes" tour steps, where they are missing.
  static void registerHomeTourSteps();

  const std::shared_ptr<IWindowSubsystem>& windowSubsystem() const { return windowSubsystem_; }
  // The window was opened by the process this one was forked from: it, its
  // display connection and its layout are that process's, and this process's
  // sessions run without a window (see sim_process_end.h).
  bool windowOfAnotherProcess() const;
  std::int32_t eyeView() const { return eyeView_; }
  void setEyeView(std::int32_t view) { eyeView_ = view; }
  bool isCompositionHovered() const { return compositionHovered_; }
  std::shared_ptr<XrSessionData> session() const { return session_.lock(); }
  // This session's frames: ended by the application, and those the window
  // drew a frame for (from setSession on); a layer that draws on a thread of
  // its own counts the frames it drew there.
  std::uint64_t endedFrames() const { return endedFrames_; }
  virtual std::uint64_t drawnFrames() const { return drawnFrames_; }

  std::shared_ptr<ISwapchainPostProcessingPass> postProcessingPass_;

 protected:
  std::weak_ptr<XrSessionData> session_;
  std::shared_ptr<IWindowSubsystem> windowSubsystem_;
  bool windowCreated_ = false;
  int windowMadeIn_ = 0;  // the process that opened the window
  bool pumpEventsOnPoll_ = false;
  std::mutex frameMutex_;
  std::int64_t pendingFramePeriod_ = 0;
  bool compositionHovered_ = true;
  std::int32_t eyeView_ = LeftEye;
  std::uint64_t endedFrames_ = 0;
  std::uint64_t drawnFrames_ = 0;
};

}  // namespace tessaly
