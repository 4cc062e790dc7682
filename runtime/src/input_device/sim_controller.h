#pragma once

// A simulated input device: a current state that readers see and a next state
// that writers fill, adopted by update(). Writers copy a record, change it and
// hand it back with updateState(); currentState() and nextState() return
// references without locking, so readers copy the record at once.

#include <openxr/openxr.h>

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
  virtual const IState& currentState() const = 0;
  virtual const IState& nextState() const = 0;
  virtual void updateState(const IState& state) = 0;
  virtual bool isBaseTypeOf(const std::shared_ptr<IController>& other) const = 0;
  virtual const char* controllerTypeName() const = 0;
  // A copy of the current state taken under the device's state lock: for
  // readers and writers that may meet a device updated on another thread
  // (forwarded controllers).
  virtual std::unique_ptr<IState> copyCurrentState() const = 0;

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

}  // namespace tessaly
