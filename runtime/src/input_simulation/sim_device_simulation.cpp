/*
 * Applies movement and rotation to the simulated headset, controllers and hands. Headset and
 * controller edits are handed as lambdas to changeNextState, so the old pose is read and the new
 * one written in a single step; hand edits read the wrist from the hand-data service and write it
 * back. Headset edits also run the registered functors. Controllers and hands rotate in two ways:
 * carried along with the head, which moves their position too, or swivelled in place.
 */
#include "input_simulation/sim_device_simulation.h"

#include "input_device/sim_controller_service.h"
#include "input_device/sim_palmo_controller.h"
#include "input_simulation/sim_input_simulation_manager.h"
#include "input_simulation/sim_input_simulation_utils.h"
#include "sim_instance_data.h"
#include "sim_path_service.h"
#include "tracking/hands/sim_hand_data_service.h"

namespace tessaly {

namespace {

// Any hand other than Left is taken as Right. The result can be empty, so callers have to check
// it.
std::shared_ptr<OmbrixPalmoController> palmoController(HandType hand) {
  const TopLevelPathID id = hand == HandType::Left ? TopLevelPathID::HandLeft : TopLevelPathID::HandRight;
  return ControllerService::instance()->getController<OmbrixPalmoController>(
      PathService::instance()->getTopLevelPath(id));
}

// Lets `change` edit a Palmo controller's next state, in one step under its
// lock: the application's haptics write the same record on its own threads.
template <class Change>
void changePalmoController(HandType hand, Change change) {
  auto controller = palmoController(hand);
  if (!controller) {
    return;
  }
  controller->changeNextState(change);
}

// The same for the headset, whose refresh rate the application requests and
// whose user presence and IPD the Device section sets meanwhile. The
// simulation's functors run in the same step: they change the record they
// are given and call no device.
template <class Change>
void changeHeadset(const std::shared_ptr<XrInstanceData>& instance, Change change) {
  auto headset = instance ? instance->getHeadset() : nullptr;
  if (!headset) {
    return;
  }
  // The change goes first, so the functors see the moved pose and can override it.
  headset->changeNextState([&change](Headset::State& state) {
    change(state);
    state = HeadsetSimulation::updateSimulationFunctors(state);
  });
}

// The motion stands on the left, so it shifts the position as well as the orientation: a pure
// translation of (0, 0, 1) takes a pose at (1, 0, 0) to (1, 0, 1). Normalizing keeps rounding in
// repeated products from drifting the quaternion away from unit length.
XrPosef carried(const XrPosefImpl& motion, const XrPosef& pose) {
  XrPosefImpl moved = motion * XrPosefImpl(pose);
  moved.orientation = XrQuaternionfImpl(moved.orientation).normalized();
  return moved;
}

}  // namespace

const std::vector<std::string> HandSimulation::GestureNames{kDefaultGesture, kPokeGesture, kPinchGesture, kGrabGesture};

// A function-local static is built at the first call, so the list is usable even while other
// globals are still being initialized.
std::vector<std::shared_ptr<HeadsetSimulation::Functor>>& HeadsetSimulation::functors() {
  static std::vector<std::shared_ptr<Functor>> list;
  return list;
}

// The delta is added to the position, while the velocity replaces the old one and is not derived
// from the delta. Functors run on each call, so moving and then turning the headset runs them
// twice.
void HeadsetSimulation::updatePosition(const std::shared_ptr<XrInstanceData>& instance, const XrVector3fImpl& delta,
                                       const XrVector3fImpl& velocity) {
  changeHeadset(instance, [&](Headset::State& state) {
    XrVector3fImpl position(state.location.pose.position);
    state.location.pose.position = position + delta;
    state.location.linearVelocity = velocity;
  });
}

void HeadsetSimulation::updateRotation(const std::shared_ptr<XrInstanceData>& instance, const XrVector3fImpl& eulerDelta) {
  changeHeadset(instance, [&](Headset::State& state) { state.updateEulerAngles(eulerDelta); });
}

Headset::State HeadsetSimulation::updateSimulationFunctors(Headset::State state) {
  auto& list = functors();
  // With no functors registered, the input devices are not read at all.
  if (list.empty()) {
    return state;
  }
  InputSimulationManager* input = InputSimulationService::instance();
  // One snapshot of the inputs serves the whole loop, so the functors differ only in the state
  // they receive.
  const Keyboard::KeyStates keys = input->getKeyboard().getState();
  const Mouse::State mouse = input->getMouse().getState();
  const Gamepad::State gamepad = input->getGamepad().getState();
  for (const auto& functor : list) {
    // Skips null pointers and empty functions; calling an empty std::function would throw.
    if (functor && *functor) {
      // An empty optional means no change, and the next functor gets the state as it was.
      if (auto changed = (*functor)(state, keys, mouse, gamepad)) {
        state = *changed;
      }
    }
  }
  return state;
}

void PalmoControllerSimulation::updatePosition(const std::shared_ptr<XrInstanceData>& /*instance*/, HandType hand,
                                               const XrVector3f& delta, const XrVector3f& velocity) {
  changePalmoController(hand, [&](OmbrixPalmoController::State& state) {
    state.location.pose.position = XrVector3fImpl(state.location.pose.position) + XrVector3fImpl(delta);
    state.location.linearVelocity = velocity;
  });
}

// The recorded velocity stays as it was, although the position can move.
void PalmoControllerSimulation::updateRotationAttachedToHead(const std::shared_ptr<XrInstanceData>& /*instance*/,
                                                             HandType hand, const XrPosefImpl& headMotion) {
  changePalmoController(hand, [&](OmbrixPalmoController::State& state) {
    state.location.pose = carried(headMotion, state.location.pose);
  });
}

// Only the orientation changes; the controller keeps its position.
void PalmoControllerSimulation::updateRotationDetachedFromHead(const std::shared_ptr<XrInstanceData>& /*instance*/,
                                                               HandType hand, const XrQuaternionf& rotation,
                                                               const XrPosefImpl& headPose) {
  changePalmoController(hand, [&](OmbrixPalmoController::State& state) {
    state.location.pose.orientation =
        InputSimulationUtils::swivelInHeadSpace(rotation, XrPosefImpl(state.location.pose), headPose);
  });
}

// Unlike the headset and controller versions, this takes no velocity.
void HandSimulation::updatePosition(const XrSessionData& /*session*/, XrHandEXT hand, const XrVector3f& delta) {
  HandDataService* hands = HandDataService::instance();
  XrPosef wrist = hands->getWristPose(hand);
  wrist.position = XrVector3fImpl(wrist.position) + XrVector3fImpl(delta);
  hands->setWristPose(hand, wrist);
}

void HandSimulation::updateRotationAttachedToHead(const XrSessionData& /*session*/, XrHandEXT hand,
                                                  const XrPosefImpl& headMotion) {
  HandDataService* hands = HandDataService::instance();
  hands->setWristPose(hand, carried(headMotion, hands->getWristPose(hand)));
}

// The new orientation is worked out from the wrist as read, and the position is written back
// unchanged.
void HandSimulation::updateRotationDetachedFromHead(const XrSessionData& /*session*/, XrHandEXT hand,
                                                    const XrQuaternionf& rotation, const XrPosefImpl& headPose) {
  HandDataService* hands = HandDataService::instance();
  XrPosef wrist = hands->getWristPose(hand);
  wrist.orientation = InputSimulationUtils::swivelInHeadSpace(rotation, XrPosefImpl(wrist), headPose);
  hands->setWristPose(hand, wrist);
}

}  // namespace tessaly
