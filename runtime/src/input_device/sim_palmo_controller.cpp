#include "input_device/sim_palmo_controller.h"

#include "time/sim_time.h"

namespace tessaly {

OmbrixPalmoController::OmbrixPalmoController(HandType hand) : hand_(hand) {
  next_.time = XrTimeImpl::nowXrTime();
  next_.location.positionTracked = true;
  next_.location.positionValid = true;
  next_.location.orientationTracked = true;
  next_.location.orientationValid = true;
  next_.location.pose = hand == HandType::Left ? kDefaultPoseLeft : kDefaultPoseRight;
  update();
}

void OmbrixPalmoController::update() {
  std::lock_guard lock(stateMutex_);
  current_ = next_;
}

void OmbrixPalmoController::updateState(const IState& state) {
  const State& typed = dynamic_cast<const State&>(state);
  std::lock_guard lock(stateMutex_);
  next_ = typed;
  next_.time = XrTimeImpl::nowXrTime();
}

void OmbrixPalmoController::changeNextState(const std::function<void(State&)>& change) {
  std::lock_guard lock(stateMutex_);
  change(next_);
  next_.time = XrTimeImpl::nowXrTime();
}

void OmbrixPalmoController::changeState(const std::function<void(IState&)>& change) {
  changeNextState([&change](State& state) { change(state); });
}

OmbrixPalmoController::State OmbrixPalmoController::currentState() const {
  std::lock_guard lock(stateMutex_);
  return current_;
}

OmbrixPalmoController::State OmbrixPalmoController::nextState() const {
  std::lock_guard lock(stateMutex_);
  return next_;
}

std::unique_ptr<IController::IState> OmbrixPalmoController::copyCurrentState() const {
  std::lock_guard lock(stateMutex_);
  return std::make_unique<State>(current_);
}

std::unique_ptr<IController::IState> OmbrixPalmoController::copyNextState() const {
  std::lock_guard lock(stateMutex_);
  return std::make_unique<State>(next_);
}

}  // namespace tessaly
