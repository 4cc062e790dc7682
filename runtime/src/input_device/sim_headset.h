#pragma once

#include <openxr/openxr.h>

#include <array>
#include <memory>
#include <mutex>

#include "input_device/sim_controller.h"

namespace tessaly {

class XrInstanceData;

// The simulated headset, registered under /user/head.
class Headset : public Controller<Headset> {
 public:
  struct State : IState {
    XrTime time = 0;
    LocatableState location;
    float ipd = 0.06f;
    std::array<XrFovf, 2> fov{};
    float displayRefreshRate = 72.0f;
    float eyeAngle = 0.0f;
    float pitch = 0.0f;
    float yaw = 0.0f;
    float roll = 0.0f;
    bool userPresent = true;

    // The two eye poses relative to the head, eye 0 (left) then eye 1 (right).
    std::array<XrPosef, 2> computeViewPoses() const;
  };

  explicit Headset(const std::shared_ptr<XrInstanceData>& instance);

  void update() override;
  const State& currentState() const override { return current_; }
  const State& nextState() const override { return next_; }
  // Replaces the next state; throws std::bad_cast for another device's record.
  void updateState(const IState& state) override;

 private:
  std::weak_ptr<XrInstanceData> instance_;
  mutable std::mutex stateMutex_;
  State current_;
  State next_;
};

}  // namespace tessaly
