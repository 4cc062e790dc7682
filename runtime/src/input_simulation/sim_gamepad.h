#pragma once

// A game controller as the input simulation sees it: 19 button bindings and six
// signed 16-bit axes (sticks −32767..32767, triggers 0..32767). Bindings 13 to
// 18 read the same physical buttons as 7, 12, 10, 9, 11 and 8: with the left
// shoulder held as a shift key those buttons take a second meaning.

#include <openxr/openxr.h>

#include <array>
#include <cstdint>

namespace tessaly {

class Gamepad {
 public:
  enum class ButtonBindings : std::uint8_t {
    LeftShoulder = 0,
    DpadUp = 1,
    DpadDown = 2,
    DpadLeft = 3,
    DpadRight = 4,
    RightThumbstickButton = 5,
    Options = 6,
    RightShoulder = 7,
    Menu = 8,
    A = 9,
    X = 10,
    B = 11,
    Y = 12,
    ShiftRightShoulder = 13,
    ShiftY = 14,
    ShiftX = 15,
    ShiftA = 16,
    ShiftB = 17,
    ShiftMenu = 18,
  };
  static constexpr std::size_t kButtonCount = 19;

  struct State {
    bool connected = false;
    std::array<bool, kButtonCount> buttons{};
    std::int16_t leftThumbstickX = 0;
    std::int16_t leftThumbstickY = 0;
    std::int16_t rightThumbstickX = 0;
    std::int16_t rightThumbstickY = 0;
    std::int16_t leftTrigger = 0;
    std::int16_t rightTrigger = 0;
  };

  // Raw values strictly between −8689 and 8689 read 0; the rest is scaled so
  // that the edge of the dead zone is 0 and full deflection 1.
  static constexpr std::int32_t kThumbstickDeadZone = 8689;
  // Raw trigger values up to this read 0.
  static constexpr std::int32_t kTriggerDeadZone = 3855;

  void setState(const State& state);
  void updateStates();
  const State& getState() const { return current_; }
  bool isConnected() const { return current_.connected; }

  bool isButtonDown(ButtonBindings button) const { return current_.buttons[index(button)]; }
  bool isButtonClicked(ButtonBindings button) const {
    return current_.buttons[index(button)] && !previous_.buttons[index(button)];
  }
  bool isShiftKeyDown() const { return isButtonDown(ButtonBindings::LeftShoulder); }

  // (2·left x, 0, 2·left y), with dead zone.
  XrVector3f getPositionDelta() const;
  // (yaw input, pitch input, roll input): the right stick (not while shifted) and the pad's left/right.
  XrVector3f getRotationDelta() const;
  float getLeftTriggerValue(bool applyDeadZone) const;
  float getRightTriggerValue(bool applyDeadZone) const;
  XrVector2f getRightThumbstickValues(bool applyDeadZone) const;

  // One stick axis through the dead zone, unclamped.
  static float thumbstickWithDeadZone(std::int16_t value);
  static float triggerValue(std::int16_t value, bool applyDeadZone);

  static constexpr std::size_t index(ButtonBindings button) { return static_cast<std::size_t>(button); }

 private:
  State current_{};
  State previous_{};
  State pending_{};
  bool hasPending_ = false;
};

}  // namespace tessaly
