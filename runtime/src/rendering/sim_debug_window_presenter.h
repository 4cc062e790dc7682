#pragma once

// The desktop window's own thread: it draws and presents the window frames
// that the application's thread asks for, on the window's own device
// (sim_debug_window_device.h), so that no call of the application's frame
// loop waits for the window's GPU work or for its present.
//
// Two things are handed over from the application's thread at xrEndFrame:
//   - every ended frame: the display textures of the two eye images the
//     frame was composited into, and a fence of the application's device
//     that signals once the composition (and everything before it) has run;
//   - the tool windows: a copy of the draw data of an ImGui frame (built at
//     xrEndFrame, where input is taken and the tool windows are built), the
//     window's images of the application's memory it samples (the previews'
//     targets) and a fence after the previews' passes. A new one is built
//     only once the thread has taken the last one: the tool windows are
//     built as often as the window draws, not for every ended frame.
// The thread draws one window frame per ended frame it takes: it waits for
// the frame's fence (and, for new tool windows, theirs), acquires an image
// of its swapchain, records the font upload when one is asked for, the
// barriers that take the application's images over, and the drawing of the
// newest tool windows with the eye textures of that ended frame in place of
// those they were built with: into the window's kept picture, where only
// what changed since the window frame before is drawn, which is then copied
// into the swapchain's image (sim_debug_window_canvas.h); where the
// swapchain's images take no copies, one render pass draws it all into the
// image. It submits, presents and waits for the frame, one at a time.
//
// Each hand-over keeps only the newest: an ended frame handed over while
// the thread still draws an earlier one waits for it, and a newer one takes
// its place (the older is skipped, never drawn). So the window draws every
// ended frame on a device that keeps up and skips frames on one that does
// not, always drawing the newest; the application never waits for it. The
// states tell the application's thread whether the window may still read
// the images: an ended frame handed over or being drawn holds its eye
// images, the tool windows taken last hold their textures until newer ones
// are taken.
//
// The swapchain is the thread's own: it is made when the thread starts and
// made again when the window's size changed or the present says it no longer
// fits, before the next frame; a frame is never skipped for it, except while
// the window is minimised (of no size): that is told once, and frames are
// skipped until it is shown again.
//
// At the end of the process with OpenXR handles alive, the thread does no
// more GPU work (see sim_process_end.h): it gives up the frame it waits for,
// with nothing of its own in flight, and ends.
//
// Across a fork() of the application's, the thread and its device are
// outside the driver (DebugWindowDevice::Use): the fork waits for the
// window frame being drawn, and the thread draws the next one once the fork
// has returned.
//
// A surface that is gone (the window destroyed, the X server gone) ends the
// window's drawing: that is logged once, with the reason, and every ended
// frame from then on is skipped.

#include <vulkan/vulkan.h>

#include <SDL2/SDL.h>
#include <imgui.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "rendering/sim_debug_window_canvas.h"
#include "rendering/sim_debug_window_device.h"
#include "rendering/sim_debug_window_work.h"

namespace tessaly {

class VulkanBundle;

// A copy of ImGui's draw data, made on the thread that built the frame and
// drawn on the window's: the draw lists' commands, vertices and indices.
class DrawDataCopy {
 public:
  void assign(const ImDrawData& drawData);
  ImDrawData* data() { return valid_ ? &data_ : nullptr; }
  const ImDrawData* data() const { return valid_ ? &data_ : nullptr; }
  // The font atlas's white texel when the copy was made.
  ImVec2 whiteTexel() const { return whiteTexel_; }

 private:
  std::vector<std::unique_ptr<ImDrawList>> lists_;
  std::vector<ImDrawList*> pointers_;
  ImDrawData data_;
  ImVec2 whiteTexel_{};
  bool valid_ = false;
};

class DebugWindowPresenter {
 public:
  // What is handed over, and where it is in its life. The application's
  // thread fills it and hands it over (Pending); the window's thread takes
  // it (Taken) and uses it, or the application's thread drops it before that
  // for a newer one (Skipped); once used it is Drawn (the tool windows: once
  // newer ones were taken). The application's thread reuses it when it is
  // Drawn or Skipped and its fence has signalled.
  enum State : int { Free, Pending, Taken, Drawn, Skipped };
  struct Handed {
    std::atomic<int> state{Free};
    std::uint64_t serial = 0;
    // Of the application's device: signalled after everything this shows.
    VkFence ready = VK_NULL_HANDLE;
    bool readySubmitted = false;
  };
  // An ended frame: the display textures of its eye images, and those images.
  struct Ended : Handed {
    std::array<VkDescriptorSet, 2> eyeTextures{};
    std::array<VkImage, 2> eyeImages{};
  };
  // The tool windows.
  struct Frame : Handed {
    DrawDataCopy drawData;
    // The eye textures the draw data was built with: each is drawn with the
    // ended frame's texture of the same eye.
    std::array<VkDescriptorSet, 2> eyeTextures{};
    // The font atlas to upload before the draws (empty: none).
    std::vector<unsigned char> fontPixels;
    int fontWidth = 0;
    int fontHeight = 0;
    // The window's images of the application's memory that the draw data
    // samples (besides the eyes): each is taken over from the application's
    // device first.
    std::vector<VkImage> importedImages;
    VkClearColorValue clearColor{};
    // Of the application's device: the previews' passes of this frame.
    VkCommandBuffer applicationCommands = VK_NULL_HANDLE;
    // The application's side: the window's textures the frame samples (or
    // whose sources its passes wrote), and the work recorded for it on the
    // application's device.
    std::vector<VkDescriptorSet> textures;
    DebugWindowWork applicationWork;
    // The window's side: the commands that draw an eye, and which.
    std::vector<std::pair<ImDrawCmd*, std::uint8_t>> eyeCommands;
  };

  struct Counts {
    std::uint64_t drawn = 0;
    std::uint64_t presented = 0;
    std::uint64_t dropped = 0;  // drawn, but the present failed
  };

  // Starts the thread, which makes the window's device (at the thread's
  // lower priority), its swapchain and render pass; blocks until that is
  // done and returns null (logged) when it failed. `drawableSize` answers the
  // window's size in pixels; it is read on the window's thread.
  static std::unique_ptr<DebugWindowPresenter> start(std::shared_ptr<VulkanBundle> session, SDL_Window* window,
                                                     std::function<VkExtent2D()> drawableSize);
  // Stops the thread (the frame it draws is finished first; a frame waiting
  // for the application's device is given up) and destroys everything.
  ~DebugWindowPresenter();

  // The thread's device, swapchain format and render pass, for the renderer.
  DebugWindowDevice& device() { return *device_; }
  VkFormat format() const { return format_; }
  VkRenderPass renderPass() const { return renderPass_; }
  VkExtent2D extent() const { return extent_.load(); }

  // Draws and presents one invisible textured quad, once, from the calling
  // thread, before anything is handed over (the renderer made, the session
  // beginning): the window's device compiles its drawing code then. Its
  // shader compiler registers exit handlers of its own when it first
  // compiles; compiled here, before the session's first frame, they are
  // registered before the runtime's (sim_process_end.h), which then runs
  // first at exit and stops the window's work while the compiler still
  // works. Null when it was drawn, else why not.
  const char* warmUp();

  // Hand an ended frame or tool windows over; what was handed over before
  // and not yet taken is skipped.
  void present(Ended& ended);
  void present(Frame& frame);
  // Whether the tool windows handed over last are still to be taken.
  bool toolWindowsPending() const;
  // Whether the window's thread has taken the ended frame handed over last
  // and not yet drawn or skipped it.
  bool drawingNewest() const;
  // Takes back what is handed over and not yet taken (Pending to Skipped);
  // false when the window's thread took it first.
  static bool skip(Handed& handed);
  // The window's size changed: the swapchain is made again before the next frame.
  void resized() { resized_.store(true); }
  // Blocks until the thread has no frame to draw and none is being drawn
  // (bounded by the frames' own waits); for tests.
  void waitUntilIdle();
  // Stops the thread: the frame being drawn is finished (one waiting for
  // the application's device is given up), frames not yet taken stay
  // Pending. The device stays until the presenter goes.
  void stop();
  // Whether the window's surface is gone and the window draws no more.
  bool surfaceLost() const { return surfaceLost_.load(); }

  // For tests: holds the thread between frames (before it takes the next
  // ended frame), or after it took one and its application's work has run,
  // before it draws it, until held Off again (or stopped: a frame held
  // is then skipped). heldForTests tells whether the thread waits there now.
  enum class TestHold : int { Off, BetweenFrames, BeforeDrawing };
  void holdForTests(TestHold hold);
  bool heldForTests() const { return heldNow_.load(); }
  // For tests: the next `count` window frames' submissions fail, as a
  // refused vkQueueSubmit does (nothing is submitted).
  void failSubmissionsForTests(int count) { failingSubmissions_.store(count); }
  // For tests: while set, the window's surface reads as a minimised
  // window's (no size); the swapchain is made again at the next frame.
  void minimiseForTests(bool minimised) {
    minimisedForTests_.store(minimised);
    resized_.store(true);
  }

  Counts counts() const;
  DebugWindowWorkTotal work() const;
  // The ended frame drawn last (0: none yet), and how many were drawn after
  // a newer one (none: the window shows frames in the order they ended).
  std::uint64_t lastDrawn() const { return lastDrawn_.load(); }
  std::uint64_t drawnOutOfOrder() const { return outOfOrder_.load(); }

 private:
  DebugWindowPresenter() = default;
  void run(std::shared_ptr<VulkanBundle> session, SDL_Window* window);
  bool setUp();
  VkResult createSwapchain();
  void destroySwapchain();
  bool rebuildSwapchain(VkResult reason);
  // Draws one window frame of the ended frame with the tool windows taken last.
  void draw(Ended& ended, Frame* frame, bool freshFrame);
  // Waits (in short steps, while the process admits GPU work and the thread
  // is not stopped) for the application's fence; false when it gave up.
  bool waitForApplication(VkFence fence);
  bool waitForOwnFrame();
  // Waits while the tests hold the thread at `point`; false once stopped.
  bool waitWhileHeld(TestHold point);
  // The surface (or the device) is gone, as `call` answered `res`: logged
  // once, and no frame is drawn from then on.
  void loseSurface(const char* call, VkResult res);
  // Begins the render pass into swapchain image `index`, cleared to
  // `color`; the extent it covers.
  VkExtent2D beginPass(std::uint32_t index, const VkClearColorValue& color);
  // Submits the recorded commands behind the image's acquisition (the frame
  // fence signals once they ran), and presents the image behind them; a
  // present that tells of another size asks for a new swapchain.
  VkResult submit(std::uint32_t index);
  VkResult presentImage(std::uint32_t index);

  std::shared_ptr<VulkanBundle> session_;
  std::function<VkExtent2D()> drawableSize_;
  std::unique_ptr<DebugWindowDevice> device_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> surfaceLost_{false};
  std::atomic<int> testHold_{0};
  std::atomic<int> failingSubmissions_{0};
  std::atomic<bool> minimisedForTests_{false};
  std::atomic<bool> heldNow_{false};
  std::atomic<Ended*> newestEnded_{nullptr};
  std::atomic<Frame*> newestFrame_{nullptr};
  // The tool windows the thread took last (the thread's own), and whether
  // no window frame was drawn with them yet.
  Frame* frame_ = nullptr;
  bool frameFresh_ = false;
  std::atomic<std::uint64_t> handedOver_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> resized_{false};

  // The thread's own objects.
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  std::vector<VkImage> images_;
  std::vector<VkImageView> views_;
  std::vector<VkFramebuffer> framebuffers_;
  std::vector<VkSemaphore> renderFinished_;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  std::atomic<VkExtent2D> extent_{VkExtent2D{0, 0}};
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkSemaphore imageAvailable_ = VK_NULL_HANDLE;
  VkFence frameDone_ = VK_NULL_HANDLE;
  bool frameSubmitted_ = false;
  // The window was found minimised (of no size) at the last try to make its
  // swapchain: it is tried again every frame without a word.
  bool minimised_ = false;
  bool fontUploaded_ = false;
  // The window's picture, kept between window frames and copied into the
  // swapchain's images (when they can take copies; else each window frame
  // is drawn whole into the image).
  bool copiesPicture_ = false;
  std::unique_ptr<DebugWindowCanvas> canvas_;

  std::atomic<std::uint64_t> drawn_{0};
  std::atomic<std::uint64_t> presented_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> lastDrawn_{0};
  std::atomic<std::uint64_t> outOfOrder_{0};
  mutable std::mutex workMutex_;
  DebugWindowWorkTotal work_;
};

}  // namespace tessaly
