#pragma once

// The thumbsticks of a real headset's controllers, forwarded by the data
// forwarding. The forwarding thread hands states in and switches the device on
// and off; the frame thread applies and reads them. The hand-over is guarded by
// the device's own lock.

#include <openxr/openxr.h>

#include <mutex>

namespace tessaly {

class PhysicalLumoController {
 public:
  struct State {
    float leftThumbstickX = 0.0f;
    float leftThumbstickY = 0.0f;
    float rightThumbstickX = 0.0f;
    float rightThumbstickY = 0.0f;
  };

  void setState(const State& state);
  void updateStates();
  void setActive(bool active);
  bool isActive() const;

  // (2·left x, 0, 2·left y); zero while inactive.
  XrVector3f getPositionDelta() const;
  // (−1.5·right x, 1.5·right y, 0) as (yaw, pitch, roll) input; zero while inactive.
  XrVector3f getRotationDelta() const;

 private:
  mutable std::mutex mutex_;
  State current_{};
  State pending_{};
  bool hasPending_ = false;
  bool active_ = false;
};

}  // namespace tessaly
