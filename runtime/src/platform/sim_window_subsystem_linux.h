#pragma once

// The desktop-window back end on Linux: one SDL2 window on X11 titled
// "Tessaly" (1600 x 1200 at first), presented through a Vulkan surface, with
// the keyboard, mouse and game-controller input of the runtime's simulation.
//
// The window never closes itself: closing it (its close button, or any other
// close request of the window manager) raises the close-requested flag, and
// the desktop-window layer asks the session to exit. All window calls happen
// on the application threads that call the OpenXR commands: native events are
// pumped from xrPollEvent, input is collected at xrEndFrame; the key and mouse
// state the two share is guarded by the back end's own lock.

#include <vulkan/vulkan.h>

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "compositor/sim_gfx_interfaces.h"
#include "input_simulation/sim_mouse.h"
#include "platform/sim_sdl_input_mapping.h"
#include "ui_subsystem/sim_window_subsystem.h"

namespace tessaly {

class VulkanBundle;
class InputSimulationManager;

class WindowSubsystemLinux : public IWindowSubsystem {
 public:
  static constexpr const char* kWindowTitle = "Tessaly";
  static constexpr std::uint32_t kInitialWidth = 1600;
  static constexpr std::uint32_t kInitialHeight = 1200;

  explicit WindowSubsystemLinux(GraphicsApi api);
  ~WindowSubsystemLinux() override;

  void create() override;
  void destroy() override;
  void showWindow(bool show) override;
  std::uint32_t windowWidth() const override { return width_; }
  std::uint32_t windowHeight() const override { return height_; }
  void imguiNewFrame() override;
  // Also hands the answers of file dialogs to their callbacks.
  void processInput(const XrSessionData& session, long long displayPeriod, bool mouseBlocked) override;
  // Closes an open file dialog.
  void destroyInput() override;
  void setResizeCallback(std::function<void()> callback) override { resizeCallback_ = std::move(callback); }
  // Drains the window's native events (see the .cpp for why all of them).
  void processNativeEvents() override;
  void destroyWindow() override;

  void setVulkanBundle(std::shared_ptr<VulkanBundle> bundle) { vulkanBundle_ = std::move(bundle); }
  void resetVulkanBundle() { vulkanBundle_.reset(); }

  // Whether the native window exists (creation fails without a display).
  bool hasWindow() const { return window_ != nullptr; }
  SDL_Window* sdlWindow() const { return window_; }
  // The window's Vulkan surface on `instance`, which must have enabled the
  // instance extensions of sdlVulkanInstanceExtensions().
  VkResult createVulkanSurface(VkInstance instance, VkSurfaceKHR* surface) const;
  // The drawable size in pixels, the extent of the window's swapchain.
  void getDrawableSize(int& width, int& height) const;

  // One native event as the window handles it; public so that tests can feed
  // events without a display.
  void handleEvent(const SDL_Event& event);
  // Copies of the state the events left: keys and buttons held now, or
  // pressed since the last hand-over (so a tap shorter than a frame counts).
  Keyboard::KeyStates keyStates() const;
  Mouse::State mouseState() const;
  // Hand the state over to a frame and start the next one: presses seen are
  // forgotten, drag and scroll restart from zero.
  Keyboard::KeyStates takeKeyStates();
  Mouse::State takeMouseState();
  // The first connected game controller, or all zero.
  Gamepad::State gamepadState();

  // What the user asked of the input simulation's modes, in the order asked:
  // a double click of the middle button toggles the grip mode, one of the
  // right button enters or leaves the rotation mode, Escape leaves it.
  enum class ModeRequest : std::uint8_t { ToggleGrip, ToggleRotation, LeaveRotation };
  std::vector<ModeRequest> takeModeRequests();
  // Hands the requests to the manager, where they take effect at its next
  // frame, wherever the pointer was: whether it is over the composited view is
  // known only as of the last drawn frame (and X servers may report the
  // pointer late), so the mouse-blocked rule of pointer input would drop
  // clicks made right after moving onto the view.
  static void deliverModeRequests(InputSimulationManager& input, const std::vector<ModeRequest>& requests);

 private:
  void createWindow();
  void openGameControllers();
  void closeGameControllers();
  bool imguiWantsKeyboard() const;

  GraphicsApi api_;
  std::shared_ptr<VulkanBundle> vulkanBundle_;
  std::uint32_t width_ = kInitialWidth;
  std::uint32_t height_ = kInitialHeight;
  SDL_Window* window_ = nullptr;
  bool sdlVideo_ = false;
  bool sdlGameControllers_ = false;
  bool imguiPlatform_ = false;
  SDL_GameController* gameController_ = nullptr;
  std::function<void()> resizeCallback_;

  mutable std::mutex inputMutex_;
  sdl_input::ScancodeStates scancodes_{};
  sdl_input::ScancodeStates pressedScancodes_{};
  Mouse::State mouse_{};
  std::array<bool, 3> pressedButtons_{};
  std::vector<ModeRequest> modeRequests_;
  // The rotation mode as the last frame left it: while it is on, moving the
  // mouse turns the devices without a held button, so every motion counts.
  bool rotationMode_ = false;
};

}  // namespace tessaly
