#include "platform/sim_window_subsystem_linux.h"

#include <SDL2/SDL_vulkan.h>

#include <cfloat>

#include "input_simulation/sim_input_simulation_manager.h"
#include "logs/sim_log.h"
#include "platform/sim_file_dialog_service.h"

// Event pumping. Each xrPollEvent that follows an ended frame pumps the
// window's events once. X11 delivers a burst of events for a single gesture
// (every pointer move while dragging, key repeats, focus and expose events),
// so taking one event per frame would let input fall further and further
// behind; the pump therefore drains the queue every time. Pointer motion is
// coalesced: the drag deltas of all motion events of one frame add up, and the
// input simulation receives their sum once per frame. A key or button pressed
// and released between two frames still reads as down in the next frame.
//
// The grip and rotation modes: SDL counts the clicks of a button that follow
// each other closely; every second one (a double click, or the second pair
// of a quadruple click) of the middle button toggles the sticky grip, of the
// right button the rotation mode; Escape leaves the rotation mode. They are
// kept with the other input and handed to the input simulation at the frame.
//
// ImGui's platform side is the runtime's own, split between the two sides:
// the pump hands over the events ImGui reads (keys while it has the
// keyboard, typed text, buttons, wheel, focus; consecutive pointer motions
// as the last one), the pointer as SDL last saw it, and the clipboard's text
// when the user pastes; the frame feeds them to ImGui and asks, through the
// pump, for the pointer's shape and capture ImGui wants and for text it
// copies. So ImGui is touched on the frame's thread only, and SDL on the
// window's side only.

namespace tessaly {

namespace {

int mouseButtonIndex(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return static_cast<int>(Mouse::ButtonBindings::Left);
    case SDL_BUTTON_RIGHT:
      return static_cast<int>(Mouse::ButtonBindings::Right);
    case SDL_BUTTON_MIDDLE:
    case SDL_BUTTON_X1:
    case SDL_BUTTON_X2:
      return static_cast<int>(Mouse::ButtonBindings::Middle);
    default:
      return -1;
  }
}

}  // namespace

WindowSubsystemLinux::WindowSubsystemLinux(GraphicsApi api) : api_(api) {}

WindowSubsystemLinux::~WindowSubsystemLinux() {
  if (window_ != nullptr || sdlVideo_ || sdlGameControllers_) {
    destroyWindow();
  }
  resizeCallback_ = nullptr;
  vulkanBundle_.reset();
}

void WindowSubsystemLinux::create() {
  std::lock_guard lock(windowMutex_);
  configureWindow(1.0f);
  createWindow();
}

void WindowSubsystemLinux::createWindow() {
  // The runtime lives inside someone else's process: SDL must not take over
  // its signals nor turn the last window's closing into a quit request.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    SIM_LOG(Error, "Cannot open the desktop window: %s (\"use_batch_mode\": true runs without one)", SDL_GetError());
    return;
  }
  sdlVideo_ = true;
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) {
    sdlGameControllers_ = true;
    openGameControllers();
  } else {
    SIM_LOG(Warning, "Game controllers are not available: %s", SDL_GetError());
  }
  window_ =
      SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, static_cast<int>(width_.load()),
                       static_cast<int>(height_.load()), SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  if (window_ == nullptr) {
    SIM_LOG(Error, "Cannot create the desktop window: %s", SDL_GetError());
    return;
  }
  SDL_RaiseWindow(window_);
  SDL_SetWindowInputFocus(window_);
  if (ImGui::GetCurrentContext() != nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    io.BackendPlatformName = "tessaly_sdl2";
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    // ImGui reads its keys in io.KeysDown by SDL scancode.
    const std::pair<ImGuiKey, SDL_Scancode> keys[] = {
        {ImGuiKey_Tab, SDL_SCANCODE_TAB},
        {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
        {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT},
        {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
        {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},
        {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
        {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN},
        {ImGuiKey_Home, SDL_SCANCODE_HOME},
        {ImGuiKey_End, SDL_SCANCODE_END},
        {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
        {ImGuiKey_Delete, SDL_SCANCODE_DELETE},
        {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
        {ImGuiKey_Space, SDL_SCANCODE_SPACE},
        {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
        {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},
        {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
        {ImGuiKey_A, SDL_SCANCODE_A},
        {ImGuiKey_C, SDL_SCANCODE_C},
        {ImGuiKey_V, SDL_SCANCODE_V},
        {ImGuiKey_X, SDL_SCANCODE_X},
        {ImGuiKey_Y, SDL_SCANCODE_Y},
        {ImGuiKey_Z, SDL_SCANCODE_Z},
    };
    for (const auto& [key, scancode] : keys) {
      io.KeyMap[key] = scancode;
    }
    io.GetClipboardTextFn = &WindowSubsystemLinux::clipboardText;
    io.SetClipboardTextFn = &WindowSubsystemLinux::setClipboardText;
    io.ClipboardUserData = this;
    const SDL_SystemCursor shapes[ImGuiMouseCursor_COUNT] = {
        SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_IBEAM,  SDL_SYSTEM_CURSOR_SIZEALL,
        SDL_SYSTEM_CURSOR_SIZENS,   SDL_SYSTEM_CURSOR_SIZEWE, SDL_SYSTEM_CURSOR_SIZENESW,
        SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_HAND,   SDL_SYSTEM_CURSOR_NO};
    for (int i = 0; i < ImGuiMouseCursor_COUNT; ++i) {
      cursors_[static_cast<std::size_t>(i)] = SDL_CreateSystemCursor(shapes[i]);
    }
    appliedCursor_ = ImGuiMouseCursor_Arrow;
    appliedCapture_ = false;
    imguiPlatform_ = true;
  }
  focused_.store((SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0);
  SIM_LOG(Info, "Desktop window \"%s\" created (%ux%u)", kWindowTitle, width_.load(), height_.load());
}

void WindowSubsystemLinux::destroy() {
  std::lock_guard lock(windowMutex_);
  destroyWindow();
  IWindowSubsystem::destroyWindow();
}

void WindowSubsystemLinux::destroyWindow() {
  if (imguiPlatform_ && ImGui::GetCurrentContext() != nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    io.BackendPlatformName = nullptr;
    io.GetClipboardTextFn = nullptr;
    io.SetClipboardTextFn = nullptr;
    io.ClipboardUserData = nullptr;
  }
  imguiPlatform_ = false;
  for (SDL_Cursor*& cursor : cursors_) {
    if (cursor != nullptr) {
      SDL_FreeCursor(cursor);
      cursor = nullptr;
    }
  }
  closeGameControllers();
  if (window_ != nullptr) {
    SDL_DestroyWindow(window_);
    window_ = nullptr;
    SIM_LOG(Info, "Desktop window \"%s\" destroyed", kWindowTitle);
  }
  if (sdlGameControllers_) {
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    sdlGameControllers_ = false;
  }
  if (sdlVideo_) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    sdlVideo_ = false;
  }
}

void WindowSubsystemLinux::destroyInput() {
  // The session's tool UI goes away with its input: a file dialog it opened
  // is closed, its answer would reach nothing.
  FileDialogService::instance()->closeDialogs();
}

void WindowSubsystemLinux::showWindow(bool show) {
  std::lock_guard lock(windowMutex_);
  if (window_ == nullptr) {
    return;
  }
  if (show) {
    SDL_ShowWindow(window_);
    SDL_RaiseWindow(window_);
    SDL_SetWindowInputFocus(window_);
  } else {
    SDL_HideWindow(window_);
  }
}

void WindowSubsystemLinux::setResizeCallback(std::function<void()> callback) {
  std::function<void()> previous;
  {
    std::lock_guard lock(windowMutex_);
    previous = std::exchange(resizeCallback_, std::move(callback));
  }
  // The previous one (and what it holds) goes outside the lock.
}

// ---- the window's side: the pump ----------------------------------------------------

void WindowSubsystemLinux::processNativeEvents() {
  std::lock_guard lock(windowMutex_);
  pumpLocked();
}

bool WindowSubsystemLinux::tryProcessNativeEvents() {
  std::unique_lock lock(windowMutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return false;
  }
  pumpLocked();
  return true;
}

void WindowSubsystemLinux::pumpLocked() {
  if (!sdlVideo_ && !sdlGameControllers_) {
    return;
  }
  applyImGuiRequests();
  SDL_PumpEvents();
  SDL_Event event;
  while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
    handleEvent(event);
  }
  if (window_ != nullptr) {
    focused_.store((SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0);
    PointerState pointer;
    pointer.buttons = SDL_GetMouseState(&pointer.x, &pointer.y);
    // Over the window, or the window has the keyboard (a drag that left it
    // goes on while the pointer is captured).
    pointer.inWindow = SDL_GetMouseFocus() == window_ || SDL_GetKeyboardFocus() == window_;
    std::lock_guard lock(imguiMutex_);
    pointer_ = pointer;
  }
  const Gamepad::State gamepad =
      gameController_ != nullptr && SDL_GameControllerGetAttached(gameController_) == SDL_TRUE
          ? sdl_input::readGamepad(gameController_)
          : Gamepad::State{};
  std::lock_guard lock(inputMutex_);
  gamepad_ = gamepad;
}

void WindowSubsystemLinux::applyImGuiRequests() {
  if (!imguiPlatform_ || window_ == nullptr) {
    return;
  }
  const int cursor = wantedCursor_.load();
  if (cursor != appliedCursor_) {
    if (cursor == ImGuiMouseCursor_None) {
      SDL_ShowCursor(SDL_DISABLE);
    } else {
      SDL_Cursor* shape =
          cursor >= 0 && cursor < ImGuiMouseCursor_COUNT ? cursors_[static_cast<std::size_t>(cursor)] : nullptr;
      SDL_SetCursor(shape != nullptr ? shape : cursors_[ImGuiMouseCursor_Arrow]);
      SDL_ShowCursor(SDL_ENABLE);
    }
    appliedCursor_ = cursor;
  }
  // A drag that starts in the window goes on outside it.
  const bool capture = wantedCapture_.load();
  if (capture != appliedCapture_) {
    SDL_CaptureMouse(capture ? SDL_TRUE : SDL_FALSE);
    appliedCapture_ = capture;
  }
  std::optional<std::string> copied;
  {
    std::lock_guard lock(imguiMutex_);
    copied.swap(copiedText_);
  }
  if (copied) {
    SDL_SetClipboardText(copied->c_str());
  }
}

void WindowSubsystemLinux::handOverToImGui(const SDL_Event& event) {
  std::lock_guard lock(imguiMutex_);
  // Only the last of consecutive pointer motions matters to ImGui.
  if (event.type == SDL_MOUSEMOTION && !imguiEvents_.empty() && imguiEvents_.back().type == SDL_MOUSEMOTION) {
    imguiEvents_.back() = event;
    return;
  }
  // Without frames nothing takes them: the oldest go first.
  constexpr std::size_t kMostEvents = 4096;
  if (imguiEvents_.size() >= kMostEvents) {
    imguiEvents_.erase(imguiEvents_.begin());
  }
  imguiEvents_.push_back(event);
}

// ---- the frame's side ---------------------------------------------------------------

const char* WindowSubsystemLinux::clipboardText(void* self) {
  return static_cast<WindowSubsystemLinux*>(self)->clipboard_.c_str();
}

void WindowSubsystemLinux::setClipboardText(void* self, const char* text) {
  auto& window = *static_cast<WindowSubsystemLinux*>(self);
  std::lock_guard lock(window.imguiMutex_);
  window.copiedText_ = text != nullptr ? text : "";
}

void WindowSubsystemLinux::feedImGui(const SDL_Event& event) {
  ImGuiIO& io = ImGui::GetIO();
  switch (event.type) {
    case SDL_MOUSEWHEEL:
      io.MouseWheelH += event.wheel.x > 0 ? 1.0f : (event.wheel.x < 0 ? -1.0f : 0.0f);
      io.MouseWheel += event.wheel.y > 0 ? 1.0f : (event.wheel.y < 0 ? -1.0f : 0.0f);
      break;
    case SDL_MOUSEBUTTONDOWN: {
      // A press reads as held in the next frame, however short it was.
      const int index = event.button.button == SDL_BUTTON_LEFT     ? 0
                        : event.button.button == SDL_BUTTON_RIGHT  ? 1
                        : event.button.button == SDL_BUTTON_MIDDLE ? 2
                                                                   : -1;
      if (index >= 0) {
        imguiPressed_[static_cast<std::size_t>(index)] = true;
      }
      break;
    }
    case SDL_TEXTINPUT:
      io.AddInputCharactersUTF8(event.text.text);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const int key = event.key.keysym.scancode;
      if (key >= 0 && key < IM_ARRAYSIZE(io.KeysDown)) {
        io.KeysDown[key] = event.type == SDL_KEYDOWN;
      }
      const Uint16 mod = event.key.keysym.mod;
      io.KeyShift = (mod & KMOD_SHIFT) != 0;
      io.KeyCtrl = (mod & KMOD_CTRL) != 0;
      io.KeyAlt = (mod & KMOD_ALT) != 0;
      io.KeySuper = (mod & KMOD_GUI) != 0;
      break;
    }
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
        io.AddFocusEvent(true);
      } else if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        io.AddFocusEvent(false);
      }
      break;
    default:
      break;
  }
}

void WindowSubsystemLinux::imguiNewFrame() {
  if (ImGui::GetCurrentContext() == nullptr) {
    return;
  }
  ImGuiIO& io = ImGui::GetIO();
  // What the last frame decided, for the pump: whether typed keys go to
  // ImGui, the pointer's shape and its capture.
  imguiWantsKeyboard_.store(io.WantCaptureKeyboard);
  wantedCursor_.store(io.MouseDrawCursor ? ImGuiMouseCursor_None : ImGui::GetMouseCursor());
  wantedCapture_.store(ImGui::IsAnyMouseDown());

  const bool minimised = minimised_.load();
  io.DisplaySize =
      minimised ? ImVec2(0.0f, 0.0f) : ImVec2(static_cast<float>(width_.load()), static_cast<float>(height_.load()));
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  if (!imguiPlatform_) {
    return;
  }
  const std::uint64_t frequency = SDL_GetPerformanceFrequency();
  const std::uint64_t now = SDL_GetPerformanceCounter();
  io.DeltaTime = lastFrameTicks_ != 0 && now > lastFrameTicks_
                     ? static_cast<float>(static_cast<double>(now - lastFrameTicks_) / static_cast<double>(frequency))
                     : 1.0f / 60.0f;
  lastFrameTicks_ = now;

  std::vector<SDL_Event> events;
  PointerState pointer;
  std::optional<std::string> pasted;
  {
    std::lock_guard lock(imguiMutex_);
    events.swap(imguiEvents_);
    pointer = pointer_;
    pasted.swap(pastedText_);
  }
  if (pasted) {
    clipboard_ = std::move(*pasted);
  }
  for (const SDL_Event& event : events) {
    feedImGui(event);
  }
  const Uint32 masks[3] = {SDL_BUTTON(SDL_BUTTON_LEFT), SDL_BUTTON(SDL_BUTTON_RIGHT), SDL_BUTTON(SDL_BUTTON_MIDDLE)};
  for (std::size_t i = 0; i < 3; ++i) {
    io.MouseDown[i] = imguiPressed_[i] || (pointer.buttons & masks[i]) != 0;
    imguiPressed_[i] = false;
  }
  io.MousePos = pointer.inWindow ? ImVec2(static_cast<float>(pointer.x), static_cast<float>(pointer.y))
                                 : ImVec2(-FLT_MAX, -FLT_MAX);
}

void WindowSubsystemLinux::handleEvent(const SDL_Event& event) {
  bool toImGui = true;
  switch (event.type) {
    case SDL_WINDOWEVENT:
      if (window_ != nullptr && event.window.windowID != SDL_GetWindowID(window_)) {
        return;
      }
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        requestClose();
      } else if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
        const auto width = static_cast<std::uint32_t>(event.window.data1);
        const auto height = static_cast<std::uint32_t>(event.window.data2);
        if (width != width_.load() || height != height_.load()) {
          width_.store(width);
          height_.store(height);
          if (resizeCallback_) {
            resizeCallback_();
          }
        }
      } else if (event.window.event == SDL_WINDOWEVENT_MINIMIZED) {
        minimised_.store(true);
      } else if (event.window.event == SDL_WINDOWEVENT_RESTORED || event.window.event == SDL_WINDOWEVENT_MAXIMIZED) {
        minimised_.store(false);
      } else if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
        focused_.store(true);
      } else if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        focused_.store(false);
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const SDL_Scancode scancode = event.key.keysym.scancode;
      const bool down = event.type == SDL_KEYDOWN;
      const bool inRange = scancode >= 0 && scancode < SDL_NUM_SCANCODES;
      if (down) {
        // A key goes either to a focused ImGui widget or to the simulation
        // (as the last frame left ImGui's focus).
        toImGui = imguiWantsKeyboard_.load();
        // A paste reads the clipboard here, on the window's side, before
        // ImGui sees the key that asks for it.
        const Uint16 mod = event.key.keysym.mod;
        if (toImGui && imguiPlatform_ &&
            (((mod & KMOD_CTRL) != 0 && scancode == SDL_SCANCODE_V) ||
             ((mod & KMOD_SHIFT) != 0 && scancode == SDL_SCANCODE_INSERT))) {
          char* text = SDL_GetClipboardText();
          std::lock_guard lock(imguiMutex_);
          pastedText_ = text != nullptr ? text : "";
          SDL_free(text);
        }
        if (!toImGui && inRange) {
          std::lock_guard lock(inputMutex_);
          scancodes_[scancode] = true;
          pressedScancodes_[scancode] = true;
          if (scancode == SDL_SCANCODE_ESCAPE && event.key.repeat == 0) {
            modeRequests_.push_back(ModeRequest::LeaveRotation);
          }
        }
      } else if (inRange) {
        // A release always reaches the simulation (and ImGui), so that a key
        // pressed before ImGui took the keyboard cannot stay held.
        std::lock_guard lock(inputMutex_);
        scancodes_[scancode] = false;
      }
      break;
    }
    case SDL_TEXTINPUT:
      toImGui = imguiWantsKeyboard_.load();
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const int index = mouseButtonIndex(event.button.button);
      if (index >= 0) {
        std::lock_guard lock(inputMutex_);
        const bool down = event.type == SDL_MOUSEBUTTONDOWN;
        mouse_.buttons[static_cast<std::size_t>(index)] = down;
        pressedButtons_[static_cast<std::size_t>(index)] = pressedButtons_[static_cast<std::size_t>(index)] || down;
        const bool doubleClick = down && event.button.clicks >= 2 && event.button.clicks % 2 == 0;
        if (doubleClick && event.button.button == SDL_BUTTON_MIDDLE) {
          modeRequests_.push_back(ModeRequest::ToggleGrip);
        } else if (doubleClick && event.button.button == SDL_BUTTON_RIGHT) {
          modeRequests_.push_back(ModeRequest::ToggleRotation);
        }
      }
      break;
    }
    case SDL_MOUSEMOTION: {
      // ImGui takes the pointer's place from SDL's state after the pump.
      toImGui = false;
      std::lock_guard lock(inputMutex_);
      if (rotationMode_ || mouse_.buttons[static_cast<std::size_t>(Mouse::ButtonBindings::Right)] ||
          mouse_.buttons[static_cast<std::size_t>(Mouse::ButtonBindings::Middle)]) {
        mouse_.relativePosX += static_cast<float>(event.motion.xrel);
        mouse_.relativePosY += static_cast<float>(event.motion.yrel);
      }
      break;
    }
    case SDL_MOUSEWHEEL: {
      const float direction = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      std::lock_guard lock(inputMutex_);
      mouse_.scrollWheelDelta += direction * event.wheel.preciseY;
      break;
    }
    case SDL_CONTROLLERDEVICEADDED:
      toImGui = false;
      openGameControllers();
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      toImGui = false;
      if (gameController_ != nullptr &&
          SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gameController_)) == event.cdevice.which) {
        closeGameControllers();
        openGameControllers();
      }
      break;
    default:
      toImGui = false;
      break;
  }
  if (toImGui && imguiPlatform_) {
    handOverToImGui(event);
  }
}

namespace {

Keyboard::KeyStates heldOrPressed(const sdl_input::ScancodeStates& held, const sdl_input::ScancodeStates& pressed) {
  sdl_input::ScancodeStates down = held;
  for (std::size_t i = 0; i < down.size(); ++i) {
    down[i] = down[i] || pressed[i];
  }
  return sdl_input::keyStates(down);
}

Mouse::State heldOrPressed(Mouse::State state, const std::array<bool, 3>& pressed) {
  for (std::size_t i = 0; i < state.buttons.size(); ++i) {
    state.buttons[i] = state.buttons[i] || pressed[i];
  }
  return state;
}

}  // namespace

Keyboard::KeyStates WindowSubsystemLinux::keyStates() const {
  std::lock_guard lock(inputMutex_);
  return heldOrPressed(scancodes_, pressedScancodes_);
}

Keyboard::KeyStates WindowSubsystemLinux::takeKeyStates() {
  std::lock_guard lock(inputMutex_);
  const Keyboard::KeyStates states = heldOrPressed(scancodes_, pressedScancodes_);
  pressedScancodes_.fill(false);
  return states;
}

Mouse::State WindowSubsystemLinux::mouseState() const {
  std::lock_guard lock(inputMutex_);
  return heldOrPressed(mouse_, pressedButtons_);
}

Mouse::State WindowSubsystemLinux::takeMouseState() {
  std::lock_guard lock(inputMutex_);
  const Mouse::State state = heldOrPressed(mouse_, pressedButtons_);
  pressedButtons_.fill(false);
  mouse_.scrollWheelDelta = 0.0f;
  mouse_.relativePosX = 0.0f;
  mouse_.relativePosY = 0.0f;
  return state;
}

std::vector<WindowSubsystemLinux::ModeRequest> WindowSubsystemLinux::takeModeRequests() {
  std::lock_guard lock(inputMutex_);
  std::vector<ModeRequest> requests;
  requests.swap(modeRequests_);
  return requests;
}

void WindowSubsystemLinux::deliverModeRequests(InputSimulationManager& input, const std::vector<ModeRequest>& requests) {
  // Nothing else changes the modes between two frames: the committed
  // rotation mode is where the requests of this frame start from.
  bool rotation = input.rotationMode();
  for (const ModeRequest request : requests) {
    switch (request) {
      case ModeRequest::ToggleGrip:
        input.toggleGripMode();
        break;
      case ModeRequest::ToggleRotation:
        rotation = !rotation;
        input.toggleRotationMode(rotation);
        break;
      case ModeRequest::LeaveRotation:
        if (rotation) {
          rotation = false;
          input.toggleRotationMode(false);
        }
        break;
    }
  }
}

void WindowSubsystemLinux::openGameControllers() {
  if (!sdlGameControllers_ || gameController_ != nullptr) {
    return;
  }
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_IsGameController(i)) {
      gameController_ = SDL_GameControllerOpen(i);
      if (gameController_ != nullptr) {
        SIM_LOG(Info, "Game controller connected: %s", SDL_GameControllerName(gameController_));
        return;
      }
    }
  }
}

void WindowSubsystemLinux::closeGameControllers() {
  if (gameController_ != nullptr) {
    SDL_GameControllerClose(gameController_);
    gameController_ = nullptr;
  }
}

Gamepad::State WindowSubsystemLinux::gamepadState() const {
  std::lock_guard lock(inputMutex_);
  return gamepad_;
}

void WindowSubsystemLinux::processInput(const XrSessionData& session, long long displayPeriod, bool mouseBlocked) {
  // A file dialog's answer is the user's input too: it reaches the section
  // that asked here, on the frame thread, before the tool windows are built.
  FileDialogService::instance()->deliverAnswers();
  InputSimulationManager* input = InputSimulationService::instance();
  input->setWindowFocused(window_ != nullptr && focused_.load());
  input->setKeyboardState(takeKeyStates());
  input->setMouseState(takeMouseState());
  input->setGamepadState(gamepadState());
  deliverModeRequests(*input, takeModeRequests());
  input->processInput(session, displayPeriod, mouseBlocked);
  std::lock_guard lock(inputMutex_);
  rotationMode_ = input->rotationMode();
}

VkResult WindowSubsystemLinux::createVulkanSurface(VkInstance instance, VkSurfaceKHR* surface) const {
  if (window_ == nullptr) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  if (SDL_Vulkan_CreateSurface(window_, instance, surface) != SDL_TRUE) {
    SIM_LOG(Error, "SDL_Vulkan_CreateSurface failed: %s", SDL_GetError());
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  return VK_SUCCESS;
}

void WindowSubsystemLinux::getDrawableSize(int& width, int& height) const {
  // X11 has no drawable scale: the window's pixels are its size.
  width = static_cast<int>(width_.load());
  height = static_cast<int>(height_.load());
}

}  // namespace tessaly
