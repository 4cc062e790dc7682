#pragma once

#include <openxr/openxr.h>

#include <mutex>

#include "input_device/sim_controller.h"

namespace tessaly {

// A simulated tracked hand, registered under /user/hand/left or /user/hand/right.
class Hand : public Controller<Hand> {
 public:
  struct State : IState {
    XrTime time = 0;
    LocatableState location;
    LocatableState aim;
    LocatableState pinch;
    LocatableState grip;
    LocatableState poke;
    float pinchValue = 0.0f;
    float graspValue = 0.0f;
    float aimActivateValue = 0.0f;
    float pinchReady = 0.0f;
    float graspReady = 0.0f;
    float aimActivateReady = 0.0f;
    float swipeLeftClick = 0.0f;
    float swipeRightClick = 0.0f;
    float swipeForwardClick = 0.0f;
    float swipeBackwardClick = 0.0f;
    float tapThumbClick = 0.0f;
  };

  explicit Hand(XrHandEXT hand) : hand_(hand) { update(); }

  XrHandEXT hand() const { return hand_; }

  void update() override {
    std::lock_guard lock(stateMutex_);
    current_ = next_;
    next_.swipeLeftClick = next_.swipeRightClick = next_.swipeForwardClick = next_.swipeBackwardClick =
        next_.tapThumbClick = 0.0f;
  }
  const State& currentState() const override { return current_; }
  const State& nextState() const override { return next_; }
  void updateState(const IState& state) override {
    const auto& typed = static_cast<const State&>(state);
    std::lock_guard lock(stateMutex_);
    next_ = typed;
  }

 private:
  XrHandEXT hand_;
  mutable std::mutex stateMutex_;
  State current_;
  State next_;
};

}  // namespace tessaly
