#pragma once

// The "Graphics" tool window of the desktop-window layer: the frame rate, the
// session's graphics APIs, every composition layer of the frame just ended
// with its fields, poses and sub-image thumbnails, and one preview window per
// application swapchain. Previews exist while this window is shown; a
// swapchain destroyed on any thread drops its preview.

#include <openxr/openxr.h>
#include <openxr/tessaly_openxr.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_handle_data.h"
#include "sim_ordered_weak_ptr.h"
#include "time/sim_stopwatch.h"
#include "ui_subsystem/sim_window.h"

namespace tessaly {

class XrApiLayerDebugWindowBase;
class XrSwapchainData;
class XrSwapchainPreviewWindow;

class GraphicsDetailsWindow : public IWindow, public IDestroyObserver<XrSwapchainData> {
 public:
  static constexpr const char* WINDOW_ID = "graphics_details";
  explicit GraphicsDetailsWindow(const XrApiLayerDebugWindowBase& layer);
  ~GraphicsDetailsWindow() override;

  void update(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
  void render(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo) override;
  // Called on the thread that destroys the swapchain: its preview goes.
  void onDestroyHandle(const std::shared_ptr<XrSwapchainData>& swapchain) override;

  void renderGraphicInfo(const std::shared_ptr<XrSessionData>& session, const XrFrameEndInfo* frameEndInfo);
  void populateSwapchainThumbnail(XrSwapchain swapchain, const XrSwapchainSubImage& subImage, const char* label);
  static void populateXrPosef(const XrPosef& pose, float labelWidth, const char* treeLabel, const char* positionLabel,
                              const char* orientationLabel);

  // The previews, in map order (a copy, taken under the lock).
  std::vector<std::shared_ptr<XrSwapchainPreviewWindow>> previews() const;
  std::shared_ptr<XrSwapchainPreviewWindow> preview(const std::shared_ptr<XrSwapchainData>& swapchain) const;
  // The frame-rate text the window shows.
  std::string fpsText() const { return fps_.getFps(); }

 private:
  void dropAllPreviews();
  // The rows of a passthrough layer: its views' images and, while the
  // session's environment depth runs, the depth image of its stream.
  void renderPassthroughLayer(const std::shared_ptr<XrSessionData>& session,
                              const XrCompositionLayerPassthroughQV& layer, std::uint32_t index);

  const XrApiLayerDebugWindowBase& layer_;
  // Guarded: swapchains are destroyed on the application's threads while the
  // frame thread draws. Removed previews wait in retired_ and are released on
  // the frame thread, after the frame that may still show their textures.
  mutable std::mutex previewsMutex_;
  std::map<OrderedWeakPtr<XrSwapchainData>, std::shared_ptr<XrSwapchainPreviewWindow>> previews_;
  std::vector<std::shared_ptr<XrSwapchainPreviewWindow>> retired_;
  FpsCalculator fps_;
  // The desktop window's count of ended frames at the last update.
  std::uint64_t lastEndedFrames_ = 0;
};

}  // namespace tessaly
