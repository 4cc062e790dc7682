#include "input_device/sim_hand.h"

#include "sim_pose.h"
#include "time/sim_time.h"

namespace tessaly {

namespace {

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

  std::lock_guard lock(stateMutex_);
  if (derived) {
    applyInteractionState(next_, interaction, basePose);
  }
  current_ = next_;
  next_.swipeLeftClick = next_.swipeRightClick = next_.swipeForwardClick = next_.swipeBackwardClick =
      next_.tapThumbClick = 0.0f;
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

  std::lock_guard lock(stateMutex_);
  change(next_);
  if (derived) {
    applyInteractionState(next_, interaction, basePose);
  }
}

void Hand::changeState(const std::function<void(IState&)>& change) {
  changeNextState([&change](State& state) { change(state); });
}

void Hand::applyInteractionState(State& next_, const HandDataService::HandFrame::InteractionState& interaction,
                                 const XrPosef& basePose) {
  next_.time = XrTimeImpl::nowXrTime();
  next_.location = trackedPose(basePose);
  next_.aim = trackedPose(interaction.aimPos);
  next_.grip = trackedPose(interaction.gripPos);
  next_.poke = trackedPose(interaction.pokePos);
  next_.pinch = trackedPose(interaction.pinchPos);
  if (!interaction.pinchReady) {
    next_.pinch.positionTracked = next_.pinch.positionValid = false;
    next_.pinch.orientationTracked = next_.pinch.orientationValid = false;
  }
  next_.pinchReady = interaction.pinchReady ? 1.0f : 0.0f;
  next_.graspReady = interaction.graspReady ? 1.0f : 0.0f;
  next_.aimActivateReady = interaction.aimActivateReady ? 1.0f : 0.0f;
  next_.pinchValue = interaction.pinchValue;
  next_.graspValue = interaction.graspValue;
  next_.aimActivateValue = interaction.aimActivateValue;
}

Hand::State Hand::currentState() const {
  std::lock_guard lock(stateMutex_);
  return current_;
}

Hand::State Hand::nextState() const {
  std::lock_guard lock(stateMutex_);
  return next_;
}

std::unique_ptr<IController::IState> Hand::copyCurrentState() const {
  std::lock_guard lock(stateMutex_);
  return std::make_unique<State>(current_);
}

std::unique_ptr<IController::IState> Hand::copyNextState() const {
  std::lock_guard lock(stateMutex_);
  return std::make_unique<State>(next_);
}

bool Hand::tryGetInteractionState(HandDataService::HandFrame::InteractionState& interactionState,
                                  XrPosef& basePose) const {
  HandDataService* hands = HandDataService::instance();
  HandDataService::HandFrame frame;
  // Nothing to play, or a recorded frame in which the hand is not tracked: no poses or values.
  if (hands->getHandFrame(hand_, XrTimeImpl::nowXrTime(), frame) < 0 || !frame.isActive) {
    return false;
  }
  const XrPosefImpl wrist = hands->getWristPose(hand_);
  const XrPosefImpl recordedWrist = frame.trackingData.jointLocations[XR_HAND_JOINT_WRIST_EXT].pose;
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
