#pragma once

// The desktop keyboard as the input simulation sees it: 31 bindings, each held
// or not. The window back end hands in the key states once per frame; the
// state takes effect at the next updateStates(), so edges compare two frames.

#include <openxr/openxr.h>

#include <array>
#include <cstdint>

namespace tessaly {

class Keyboard {
 public:
  enum class KeyBindings : std::uint8_t {
    NextDevice = 0,
    PreviousDevice = 1,
    MoveForward = 2,
    MoveBackward = 3,
    MoveLeft = 4,
    MoveRight = 5,
    MoveUp = 6,
    MoveDown = 7,
    TurnLeft = 8,
    TurnRight = 9,
    TurnUp = 10,
    TurnDown = 11,
    TiltLeft = 12,
    TiltRight = 13,
    ThumbstickUp = 14,
    ThumbstickDown = 15,
    ThumbstickLeft = 16,
    ThumbstickRight = 17,
    ThumbstickPress = 18,
    ButtonAX = 19,
    ButtonBY = 20,
    Menu = 21,
    IndexTrigger = 22,
    GripButton = 23,
    TriggerCurl = 24,
    TriggerSlide = 25,
    NearTrigger = 26,
    StylusForce = 27,
    ThumbRestForce = 28,
    ThumbNearTouchpad = 29,
    TriggerForce = 30,
  };
  static constexpr std::size_t kKeyCount = 31;
  using KeyStates = std::array<bool, kKeyCount>;

  void setState(const KeyStates& state);
  void updateStates();
  const KeyStates& getState() const { return current_; }

  bool isKeyDown(KeyBindings key) const { return current_[index(key)]; }
  // Down now and up in the previous frame.
  bool isKeyPressed(KeyBindings key) const { return current_[index(key)] && !previous_[index(key)]; }

  // (right − left, up − down, forward − backward), each key counting 1.
  XrVector3f getPositionDelta() const;
  // (yaw input, pitch input, roll input): (turn left − right, up − down, tilt right − left).
  XrVector3f getRotationDelta() const;

  static constexpr std::size_t index(KeyBindings key) { return static_cast<std::size_t>(key); }

 private:
  float axis(KeyBindings positive, KeyBindings negative) const;

  KeyStates current_{};
  KeyStates previous_{};
  KeyStates pending_{};
  bool hasPending_ = false;
};

}  // namespace tessaly
