#pragma once

// A simulated input device: a current state that readers see and a next state
// that writers fill, adopted by update(). The device's threads meet here (the
// application's threads, the frame thread's input simulation, the event
// thread's update, the forwarding thread), so both states are reached only
// under the device's state lock: readers get copies, and a writer changes the
// next state in one step under the lock (changeState, or a whole record
// handed in with updateState). A copy changed and handed back would drop
// whatever another thread wrote in between.

#include <openxr/openxr.h>

#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "input_device/sim_locatable_state.h"

namespace tessaly {

class IController {
 public:
  // Base of the devices' state records, plain values copied whole; every
  // record starts with these two fields.
  struct IState {
    virtual ~IState() = default;
    XrTime time = 0;           // last write of the record
    LocatableState location;  // the device's pose
  };

  virtual void update() = 0;
  // Replaces the next state with a whole record of the device's own type
  // (and stamps it).
  virtual void updateState(const IState& state) = 0;
  // Changes the next state in one step under the state lock, then stamps it.
  // `change` is given the device's own record; it must not call the device.
  virtual void changeState(const std::function<void(IState&)>& change) = 0;
  virtual bool isBaseTypeOf(const std::shared_ptr<IController>& other) const = 0;
  virtual const char* controllerTypeName() const = 0;
  // Copies of the current and the next state, taken under the state lock.
  virtual std::unique_ptr<IState> copyCurrentState() const = 0;
  virtual std::unique_ptr<IState> copyNextState() const = 0;

  virtual ~IController() = default;

  virtual bool isActive() const {
    std::lock_guard lock(deviceMutex_);
    return active_;
  }
  virtual void setActive(bool active) {
    std::lock_guard lock(deviceMutex_);
    active_ = active;
  }

 private:
  mutable std::mutex deviceMutex_;
  bool active_ = true;
};

// Stands between IController and each device class T.
template <class T>
class Controller : public IController {
 public:
  bool isBaseTypeOf(const std::shared_ptr<IController>& other) const override {
    return other != nullptr && dynamic_cast<const T*>(other.get()) != nullptr;
  }
  const char* controllerTypeName() const override { return typeid(T).name(); }
};

// A device's current and next state records behind its state lock: readers
// get copies, and every change runs in one step under the lock.
template <class State>
class DeviceStates {
 public:
  State current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  State next() const {
    std::lock_guard lock(mutex_);
    return next_;
  }
  std::unique_ptr<IController::IState> copyCurrent() const { return std::make_unique<State>(current()); }
  std::unique_ptr<IController::IState> copyNext() const { return std::make_unique<State>(next()); }
  // Calls `step(current, next)` under the lock and returns what it returns;
  // `step` must not call the device.
  template <class Step>
  decltype(auto) locked(Step&& step) {
    std::lock_guard lock(mutex_);
    return step(current_, next_);
  }

 private:
  mutable std::mutex mutex_;
  State current_;
  State next_;
};

}  // namespace tessaly
