#pragma once

// The desktop-window back end on Linux: one SDL2 window on X11 titled
// "Tessaly" (1600 x 1200 at first), presented through a Vulkan surface, with
// the keyboard, mouse and game-controller input of the runtime's simulation.
//
// The window never closes itself: closing it (its close button, or any other
// close request of the window manager) raises the close-requested flag, and
// the desktop-window layer asks the session to exit.
//
// Two sides, two kinds of threads:
//   - the window's side: every call into SDL (and through it into the X
//     connection) is made under the window's lock, by whichever thread holds
//     it: the pump (processNativeEvents, from xrPollEvent), and the window's
//     making, showing, hiding and teardown at the session's beginning and
//     end. The pump takes in every pending event, updates the simulation's
//     key and mouse state, runs the resize callback, reads the game
//     controller, and hands the events that ImGui reads over to the frame's
//     side; it also applies what the last frame asked of the window (the
//     pointer's shape, its capture, a copied text).
//   - the frame's side (processInput and imguiNewFrame, from xrEndFrame):
//     no call into SDL and no wait for the window's lock, so that ending a
//     frame never waits for the X connection or for a pump on another
//     thread: it takes the state the pump left, under small locks that no
//     one holds across a call into SDL.
#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

  // The window's side (each takes the window's lock).
  void create() override;
  void destroy() override;
  void showWindow(bool show) override;
  // The resize callback runs on the pumping thread, under the window's lock:
  // once this returns, the callback given before runs no more.
  void setResizeCallback(std::function<void()> callback) override;
  // Drains the window's native events (see the .cpp for why all of them);
  // waits for the window's lock.
  void processNativeEvents() override;
  // The same unless another thread holds the window's lock now (pumping, or
  // making, showing or hiding the window): then nothing, and false.
  bool tryProcessNativeEvents() override;
  // The window's teardown itself, without the lock: destroy() calls it
  // holding it, the destructor once no other thread can use the window.
  void destroyWindow() override;

  // The frame's side: no call into SDL.
  std::uint32_t windowWidth() const override { return width_.load(); }
  std::uint32_t windowHeight() const override { return height_.load(); }
  // ImGui's platform frame: the events the pump handed over since the last
  // one, the window's size, the pointer; it tells the pump which keys
  // ImGui takes, and the pointer's shape and capture it asks for.
  void imguiNewFrame() override;
  // Also hands the answers of file dialogs to their callbacks.
  void processInput(const XrSessionData& session, long long displayPeriod, bool mouseBlocked) override;
  // Closes an open file dialog.
  void destroyInput() override;

  void setVulkanBundle(std::shared_ptr<VulkanBundle> bundle) { vulkanBundle_ = std::move(bundle); }
  void resetVulkanBundle() { vulkanBundle_.reset(); }

  // Whether the native window exists (creation fails without a display).
  bool hasWindow() const { return window_ != nullptr; }
  SDL_Window* sdlWindow() const { return window_; }
  // The window's Vulkan surface on `instance`, which must have enabled the
  // instance extensions of sdlVulkanInstanceExtensions().
  VkResult createVulkanSurface(VkInstance instance, VkSurfaceKHR* surface) const;
  // The drawable size in pixels, the extent of the window's swapchain (on
  // X11 the window's size, as its events last told it; no call into SDL).
  void getDrawableSize(int& width, int& height) const;

  // One native event as the pump handles it (the window's lock held);
  // public so that tests can feed events without a display.
  void handleEvent(const SDL_Event& event);
  // Copies of the state the events left: keys and buttons held now, or
  // pressed since the last hand-over (so a tap shorter than a frame counts).
  Keyboard::KeyStates keyStates() const;
  Mouse::State mouseState() const;
  // Hand the state over to a frame and start the next one: presses seen are
  // forgotten, drag and scroll restart from zero.
  Keyboard::KeyStates takeKeyStates();
  Mouse::State takeMouseState();
  // The first connected game controller as the last pump read it, or all zero.
  Gamepad::State gamepadState() const;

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
  // The pump, the window's lock held.
  void pumpLocked();
  // What the last ImGui frame asked of the window, applied by the pump.
  void applyImGuiRequests();
  // An event for ImGui, handed to the frame's side.
  void handOverToImGui(const SDL_Event& event);
  // One handed-over event fed to ImGui, on the frame's side.
  void feedImGui(const SDL_Event& event);
  static const char* clipboardText(void* self);
  static void setClipboardText(void* self, const char* text);

  GraphicsApi api_;
  std::shared_ptr<VulkanBundle> vulkanBundle_;
  std::atomic<std::uint32_t> width_{kInitialWidth};
  std::atomic<std::uint32_t> height_{kInitialHeight};

  // The window's side, under the window's lock.
  std::mutex windowMutex_;
  SDL_Window* window_ = nullptr;
  bool sdlVideo_ = false;
  bool sdlGameControllers_ = false;
  bool imguiPlatform_ = false;
  SDL_GameController* gameController_ = nullptr;
  std::function<void()> resizeCallback_;
  std::array<SDL_Cursor*, ImGuiMouseCursor_COUNT> cursors_{};
  int appliedCursor_ = ImGuiMouseCursor_Arrow;
  bool appliedCapture_ = false;

  // What the frame's side tells the window's side, and the window's state
  // the pump saw last.
  std::atomic<bool> imguiWantsKeyboard_{false};
  std::atomic<int> wantedCursor_{ImGuiMouseCursor_Arrow};
  std::atomic<bool> wantedCapture_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> minimised_{false};

  // The hand-over to ImGui: the events, the pointer as SDL last saw it, the
  // clipboard's text (read when the user pastes) and one to copy.
  struct PointerState {
    bool inWindow = false;
    int x = 0;
    int y = 0;
    Uint32 buttons = 0;
  };
  std::mutex imguiMutex_;
  std::vector<SDL_Event> imguiEvents_;
  PointerState pointer_;
  std::optional<std::string> pastedText_;
  std::optional<std::string> copiedText_;
  // The frame's side's own.
  std::string clipboard_;
  std::array<bool, 3> imguiPressed_{};
  std::uint64_t lastFrameTicks_ = 0;

  mutable std::mutex inputMutex_;
  sdl_input::ScancodeStates scancodes_{};
  sdl_input::ScancodeStates pressedScancodes_{};
  Mouse::State mouse_{};
  std::array<bool, 3> pressedButtons_{};
  std::vector<ModeRequest> modeRequests_;
  // The rotation mode as the last frame left it: while it is on, moving the
  // mouse turns the devices without a held button, so every motion counts.
  bool rotationMode_ = false;
  Gamepad::State gamepad_{};
};

}  // namespace tessaly
