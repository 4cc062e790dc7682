#pragma once

// The desktop mouse as the input simulation sees it: three buttons, the scroll
// accumulated since the last frame and the last right- or middle-button drag.
// While the pointer is away from the composited view the mouse is blocked: new
// states are dropped and it reports nothing.

#include <openxr/openxr.h>

#include <array>
#include <cstdint>

namespace tessaly {

class Mouse {
 public:
  enum class ButtonBindings : std::uint8_t {
    Left = 0,
    Right = 1,
    Middle = 2,
  };

  struct State {
    std::array<bool, 3> buttons{};
    // Vertical scroll since the last frame, in wheel steps. A float, so that
    // fractional steps (smooth-scrolling devices) add up instead of being lost.
    float scrollWheelDelta = 0.0f;
    float relativePosX = 0.0f;
    float relativePosY = 0.0f;
  };

  void setState(const State& state);
  void updateStates();
  const State& getState() const { return current_; }

  bool isButtonDown(ButtonBindings button) const;
  // Pan with the middle button (x, y) and scroll (z), per frame.
  XrVector3f getPositionDelta() const;
  // (yaw input, pitch input, roll input) while the right button is held or in rotation mode.
  XrVector3f getRotationDelta(bool rotationMode) const;

  // Written by the input simulation before updateStates() every frame.
  bool inputBlocked = false;

 private:
  State current_{};
  State previous_{};
  State pending_{};
  bool hasPending_ = false;
};

}  // namespace tessaly
