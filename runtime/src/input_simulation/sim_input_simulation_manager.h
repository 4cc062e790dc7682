#pragma once

// Turns what the desktop user does with keyboard, mouse and game controller
// (and the forwarded thumbsticks of a real headset's controllers) into motion
// and input of the simulated devices: the headset, the two Palmo controllers
// and the two tracked hands. The window back end hands in the raw states and
// calls processInput once per frame, on the thread that calls xrEndFrame.

#include <openxr/openxr.h>

#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "input_simulation/sim_gamepad.h"
#include "input_simulation/sim_keyboard.h"
#include "input_simulation/sim_mouse.h"
#include "input_simulation/sim_physical_lumo_controller.h"
#include "sim_service.h"
#include "ui_subsystem/sim_window_subsystem.h"

namespace tessaly {

class XrSessionData;

class InputSimulationManager {
 public:
  class IHapticVibrationCallback {
   public:
    virtual ~IHapticVibrationCallback() = default;
    virtual void vibrate(float leftFrequency, float leftAmplitude, float rightFrequency, float rightAmplitude) = 0;
  };

  using DeviceSet = std::bitset<3>;

  // "movement_speed", "input_simulation/invert_natural_pan"
  static constexpr const char* kMovementSpeedKey = "movement_speed";
  static constexpr const char* kInvertNaturalPanKey = "input_simulation/invert_natural_pan";

  explicit InputSimulationManager(IHapticVibrationCallback* hapticCallback = nullptr);
  virtual ~InputSimulationManager() = default;

  virtual const DeviceSet& activeInputDevices() const { return activeInputDevices_; }
  virtual void setInputDeviceActive(IWindowSubsystem::InputDeviceType type, bool active);
  // The per-frame step: `dt` is the frame time in nanoseconds, `mouseBlocked`
  // true while the pointer is away from the composited view.
  virtual void processInput(const XrSessionData& session, long long dt, bool mouseBlocked);
  virtual float getMovementSpeed() const;
  virtual void setMovementSpeed(float speed);
  virtual void setWindowFocused(bool focused) { windowFocused_ = focused; }
  virtual bool isWindowFocused() const { return windowFocused_; }
  virtual Keyboard& getKeyboard() { return keyboard_; }
  virtual Mouse& getMouse() { return mouse_; }
  virtual Gamepad& getGamepad() { return gamepad_; }
  virtual void setKeyboardState(const Keyboard::KeyStates& state) { keyboard_.setState(state); }
  virtual void setMouseState(const Mouse::State& state) { mouse_.setState(state); }
  virtual void setGamepadState(const Gamepad::State& state) { gamepad_.setState(state); }
  virtual bool isGamepadConnected() const { return gamepad_.isConnected(); }
  virtual void setPhysicalLumoControllerActive(bool active) { physicalController_.setActive(active); }
  virtual void setPhysicalLumoControllerState(const PhysicalLumoController::State& state) {
    physicalController_.setState(state);
  }
  virtual void toggleGripMode();
  virtual void toggleRotationMode(bool enabled);
  virtual bool useNaturalPan() const;

  bool gripMode() const { return gripMode_; }
  bool rotationMode() const { return rotationMode_; }

  // The fixed list that ] and [ (or the pad's up and down) walk through: all
  // devices, headset only, left only, right only.
  static const std::array<DeviceSet, 4> kDeviceSets;
  // Keys 1 to 4 choose a hand gesture, in the order they are examined.
  static const std::array<std::pair<Keyboard::KeyBindings, const char*>, 4> kGestureKeys;

 private:
  void resetDeviceStates(const XrSessionData& session);
  void processInput_UpdatePoseSelection(const XrSessionData& session);
  void processInput_UpdateDevicePosePositions(const XrSessionData& session, long long dt);
  void processInput_UpdateDevicePoseOrientations(const XrSessionData& session, long long dt);
  void processInput_PopulatePalmoControllerData();
  void processInput_PopulateHandData();
  void updateHapticVibrationOutput(const XrSessionData& session);
  void translateActiveDevices(const XrSessionData& session, long long dt, XrVector3f input);
  void rotateActiveDevices(const XrSessionData& session, long long dt, XrVector3f euler);
  bool isActive(IWindowSubsystem::InputDeviceType type) const {
    return activeInputDevices_.test(static_cast<std::size_t>(type));
  }

  bool windowFocused_ = false;
  IHapticVibrationCallback* hapticCallback_ = nullptr;
  DeviceSet activeInputDevices_{0b111};
  mutable std::optional<float> movementSpeed_;
  bool gripMode_ = false;
  bool rotationMode_ = false;
  std::size_t cycleIndex_ = 0;
  Keyboard keyboard_;
  Mouse mouse_;
  bool pendingGripMode_ = false;
  bool pendingRotationMode_ = false;
  bool modesPending_ = false;
  Gamepad gamepad_;
  PhysicalLumoController physicalController_;
  mutable std::optional<bool> naturalPan_;
};

class InputSimulationService : public InputSimulationManager, public IService {
 public:
  static InputSimulationService* instance();
  InputSimulationService() : InputSimulationManager(nullptr) {}
};

}  // namespace tessaly
