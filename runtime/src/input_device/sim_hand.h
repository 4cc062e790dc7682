#pragma once

#include <openxr/openxr.h>

#include <functional>
#include <mutex>

#include "input_device/sim_controller.h"
#include "tracking/hands/sim_hand_data_service.h"

namespace tessaly {

// A simulated tracked hand, registered under /user/hand/left or /user/hand/right.
class Hand : public Controller<Hand> {
 public:
  // `location` is the wrist-based base pose of the hand.
  struct State : IState {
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
    // Microgesture clicks; each lasts one update.
    float swipeLeftClick = 0.0f;
    float swipeRightClick = 0.0f;
    float swipeForwardClick = 0.0f;
    float swipeBackwardClick = 0.0f;
    float tapThumbClick = 0.0f;
  };

  explicit Hand(XrHandEXT hand);

  XrHandEXT hand() const { return hand_; }

  // Refreshes the next state from the recorded frame and the wrist, takes it
  // as current, then clears the next state's microgesture clicks.
  void update() override;
  // Copies of the current and the next state, taken under the state lock.
  State currentState() const { return states_.current(); }
  State nextState() const { return states_.next(); }
  // Changes the next state in one step under the state lock, then derives
  // the poses and values as updateState does. `change` must not call the hand.
  void changeNextState(const std::function<void(State&)>& change);
  // Takes the record as the next state, then derives the poses and values
  // from the hand's recorded frame and wrist pose when there is one.
  void updateState(const IState& state) override;
  void changeState(const std::function<void(IState&)>& change) override;
  std::unique_ptr<IState> copyCurrentState() const override { return states_.copyCurrent(); }
  std::unique_ptr<IState> copyNextState() const override { return states_.copyNext(); }

  // The recorded interaction state of this hand at the current time, its poses
  // placed at the wrist, and the hand's base pose; false when no frame is
  // available or the recorded hand is not tracked in it.
  bool tryGetInteractionState(HandDataService::HandFrame::InteractionState& interactionState,
                              XrPosef& basePose) const;

 private:
  // Writes the recorded poses and values into a state record.
  static void applyInteractionState(State& state, const HandDataService::HandFrame::InteractionState& interaction,
                                    const XrPosef& basePose);

  XrHandEXT hand_;
  DeviceStates<State> states_;
};

}  // namespace tessaly
