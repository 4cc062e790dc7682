/*
 * Plays a recorded hand gesture at a movable wrist and publishes it as the device's state.
 * tryGetInteractionState fetches the frame for the present time and carries its poses over to the
 * wrist, and applyInteractionState writes the result into the next state. Both update and
 * changeNextState run this pair, so a caller's own poses and values are overwritten while a frame
 * is available. Readers of the current state see the outcome once update has copied next to
 * current.
 */
#include "input_device/sim_hand.h"

#include "sim_pose.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {

// Starts from a fresh record, so the velocities come out zero and flagged invalid.
LocatableState trackedPose(const XrPosef& pose) {
  LocatableState state;
  state.positionTracked = state.positionValid = state.orientationTracked = state.orientationValid = true;
  state.pose = pose;
  return state;
}

}  // namespace

Hand::Hand(XrHandEXT hand) : hand_(hand) { update(); }

void Hand::update() {
  // The recorded gesture moves on with the clock: every update refreshes the poses and values.
  HandDataService::HandFrame::InteractionState interaction;
  XrPosef basePose{};
  const bool derived = tryGetInteractionState(interaction, basePose);

  states_.locked([&](State& current, State& next) {
    if (derived) {
      // Without a frame the next state keeps its last poses and values, and these become current
      // again.
      applyInteractionState(next, interaction, basePose);
    }
    current = next;
    // Cleared after the copy: a click set to 1.0 reads 1.0 in current after this update and 0.0
    // after the following one, unless it is set again.
    next.swipeLeftClick = next.swipeRightClick = next.swipeForwardClick = next.swipeBackwardClick =
        next.tapThumbClick = 0.0f;
  });
}

void Hand::updateState(const IState& state) {
  // Callers pass the hand's own records.
  const auto& typed = static_cast<const State&>(state);
  changeNextState([&typed](State& next) { next = typed; });
}

void Hand::changeNextState(const std::function<void(State&)>& change) {
  // The recorded frame is looked up before the lock: the hand-data service
  // takes locks of its own.
  HandDataService::HandFrame::InteractionState interaction;
  XrPosef basePose{};
  const bool derived = tryGetInteractionState(interaction, basePose);

  states_.locked([&](State&, State& next) {
    change(next);
    // Runs after `change`, so it replaces the caller's poses and values but leaves the
    // microgesture clicks.
    if (derived) {
      applyInteractionState(next, interaction, basePose);
    }
  });
}

void Hand::changeState(const std::function<void(IState&)>& change) {
  changeNextState([&change](State& state) { change(state); });
}

void Hand::applyInteractionState(State& next, const HandDataService::HandFrame::InteractionState& interaction,
                                 const XrPosef& basePose) {
  next.time = XrTimeImpl::nowXrTime();
  next.location = trackedPose(basePose);
  next.aim = trackedPose(interaction.aimPos);
  next.grip = trackedPose(interaction.gripPos);
  next.poke = trackedPose(interaction.pokePos);
  next.pinch = trackedPose(interaction.pinchPos);
  // A pinch that is not ready keeps its pose but reports it as neither valid nor tracked.
  if (!interaction.pinchReady) {
    next.pinch.positionTracked = next.pinch.positionValid = false;
    next.pinch.orientationTracked = next.pinch.orientationValid = false;
  }
  next.pinchReady = interaction.pinchReady ? 1.0f : 0.0f;
  next.graspReady = interaction.graspReady ? 1.0f : 0.0f;
  next.aimActivateReady = interaction.aimActivateReady ? 1.0f : 0.0f;
  next.pinchValue = interaction.pinchValue;
  next.graspValue = interaction.graspValue;
  next.aimActivateValue = interaction.aimActivateValue;
}

bool Hand::tryGetInteractionState(HandDataService::HandFrame::InteractionState& interactionState,
                                  XrPosef& basePose) const {
  HandDataService* hands = HandDataService::instance();
  HandDataService::HandFrame frame;
  // Nothing to play, or a recorded frame in which the hand is not tracked: no poses or values.
  if (hands->getHandFrame(hand_, XrTimeImpl::nowXrTime(), frame) < 0 || !frame.isActive) {
    // Both outputs are still untouched here, so callers must look at the result first.
    return false;
  }
  const XrPosefImpl wrist = hands->getWristPose(hand_);
  const XrPosefImpl recordedWrist = frame.trackingData.jointLocations[XR_HAND_JOINT_WRIST_EXT].pose;
  // The recorded wrist adds its rotation to the live one, but its position is dropped: the hand
  // stays where the wrist pose puts it.
  basePose.orientation = multiplyQuaternions(wrist.orientation, recordedWrist.orientation);
  basePose.position = wrist.position;

  interactionState = frame.interactionState;
  const XrPosefImpl reference = recordedWrist.getInverted();
  const XrPosefImpl base = basePose;
  for (XrPosef* pose : {&interactionState.aimPos, &interactionState.gripPos, &interactionState.pinchPos,
                        &interactionState.pokePos}) {
    HandDataService::transformConfigPose(*pose, reference, base, 1.0f);
  }
  return true;
}

}  // namespace tessaly
