/*
 * Holds a controller's inputs and pose in two records: changes go into the next state, and update
 * copies it whole to the current one. No input is cleared on the way, so a button set to 1.0 stays
 * pressed until a caller changes it.
 */
#include "input_device/sim_palmo_controller.h"

#include "time/sim_time.h"

namespace tessaly {

OmbrixPalmoController::OmbrixPalmoController(HandType hand) : hand_(hand) {
  // Fills only the next state; the update below makes it current.
  states_.locked([hand](State&, State& next) {
    next.time = XrTimeImpl::nowXrTime();
    next.location.positionTracked = true;
    next.location.positionValid = true;
    next.location.orientationTracked = true;
    next.location.orientationValid = true;
    next.location.pose = hand == HandType::Left ? kDefaultPoseLeft : kDefaultPoseRight;
  });
  update();
}

void OmbrixPalmoController::update() {
  states_.locked([](State& current, const State& next) { current = next; });
}

void OmbrixPalmoController::updateState(const IState& state) {
  const State& typed = dynamic_cast<const State&>(state);
  changeNextState([&typed](State& next) { next = typed; });
}

void OmbrixPalmoController::changeNextState(const std::function<void(State&)>& change) {
  states_.locked([&change](State&, State& next) {
    change(next);
    // Set after `change`, so a time it wrote is replaced.
    next.time = XrTimeImpl::nowXrTime();
  });
}

void OmbrixPalmoController::changeState(const std::function<void(IState&)>& change) {
  changeNextState([&change](State& state) { change(state); });
}

}  // namespace tessaly
