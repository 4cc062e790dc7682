#include "platform/sim_window_subsystem_linux.h"

#include <SDL2/SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>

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
  window_ = SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, static_cast<int>(width_),
                             static_cast<int>(height_), SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  if (window_ == nullptr) {
    SIM_LOG(Error, "Cannot create the desktop window: %s", SDL_GetError());
    return;
  }
  SDL_RaiseWindow(window_);
  SDL_SetWindowInputFocus(window_);
  if (ImGui::GetCurrentContext() != nullptr) {
    imguiPlatform_ = ImGui_ImplSDL2_InitForVulkan(window_);
  }
  SIM_LOG(Info, "Desktop window \"%s\" created (%ux%u)", kWindowTitle, width_, height_);
}

void WindowSubsystemLinux::destroy() {
  destroyWindow();
  IWindowSubsystem::destroyWindow();
}

void WindowSubsystemLinux::destroyWindow() {
  if (imguiPlatform_ && ImGui::GetCurrentContext() != nullptr) {
    ImGui_ImplSDL2_Shutdown();
  }
  imguiPlatform_ = false;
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

void WindowSubsystemLinux::imguiNewFrame() {
  if (imguiPlatform_) {
    ImGui_ImplSDL2_NewFrame();
  } else if (ImGui::GetCurrentContext() != nullptr) {
    ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(width_), static_cast<float>(height_));
  }
}

bool WindowSubsystemLinux::imguiWantsKeyboard() const {
  return ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().WantCaptureKeyboard;
}

void WindowSubsystemLinux::processNativeEvents() {
  if (!sdlVideo_ && !sdlGameControllers_) {
    return;
  }
  SDL_PumpEvents();
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) {
    handleEvent(event);
  }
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
        if (width != width_ || height != height_) {
          width_ = width;
          height_ = height;
          if (resizeCallback_) {
            resizeCallback_();
          }
        }
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const SDL_Scancode scancode = event.key.keysym.scancode;
      const bool down = event.type == SDL_KEYDOWN;
      const bool inRange = scancode >= 0 && scancode < SDL_NUM_SCANCODES;
      if (down) {
        // A key goes either to a focused ImGui widget or to the simulation.
        toImGui = imguiWantsKeyboard();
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
      toImGui = imguiWantsKeyboard();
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
      openGameControllers();
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      if (gameController_ != nullptr &&
          SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gameController_)) == event.cdevice.which) {
        closeGameControllers();
        openGameControllers();
      }
      break;
    default:
      break;
  }
  if (toImGui && imguiPlatform_ && ImGui::GetCurrentContext() != nullptr) {
    ImGui_ImplSDL2_ProcessEvent(&event);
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

Gamepad::State WindowSubsystemLinux::gamepadState() {
  if (gameController_ != nullptr && SDL_GameControllerGetAttached(gameController_) == SDL_TRUE) {
    return sdl_input::readGamepad(gameController_);
  }
  return {};
}

void WindowSubsystemLinux::processInput(const XrSessionData& session, long long displayPeriod, bool mouseBlocked) {
  // A file dialog's answer is the user's input too: it reaches the section
  // that asked here, on the frame thread, before the tool windows are built.
  FileDialogService::instance()->deliverAnswers();
  InputSimulationManager* input = InputSimulationService::instance();
  input->setWindowFocused(window_ != nullptr && (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0);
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
  width = static_cast<int>(width_);
  height = static_cast<int>(height_);
  if (window_ != nullptr) {
    SDL_Vulkan_GetDrawableSize(window_, &width, &height);
  }
}

}  // namespace tessaly
