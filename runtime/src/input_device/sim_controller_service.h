#pragma once

// The simulated devices of the process, kept per top-level user path.

#include <openxr/openxr.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "input_device/sim_controller.h"
#include "sim_service.h"

namespace tessaly {

class ControllerService : public IService {
 public:
  static ControllerService* instance();
  ~ControllerService() override = default;

  // Adds a device under a top-level user path. Refuses a path that is not one
  // (XR_ERROR_PATH_INVALID) and a device whose type overlaps one already
  // registered there (XR_ERROR_RUNTIME_FAILURE, logged). Devices are never removed.
  XrResult registerController(XrPath path, const std::shared_ptr<IController>& device);

  // A copy of the devices registered under the path, in registration order.
  virtual std::vector<std::shared_ptr<IController>> getControllers(XrPath path) const;

  // The first device under the path that is a T, or an empty pointer.
  template <class T>
  std::shared_ptr<T> getController(XrPath path) const {
    for (const auto& device : getControllers(path)) {
      if (auto typed = std::dynamic_pointer_cast<T>(device)) {
        return typed;
      }
    }
    return nullptr;
  }

  // The T under the path: the one registered there already, or a new one
  // from `make`, registered now (empty when refused). Devices are
  // process-wide: the first instance of the process makes them and every
  // later instance finds and uses them, without a second registration.
  template <class T, class Make>
  std::shared_ptr<T> findOrRegister(XrPath path, Make make) {
    if (auto existing = getController<T>(path)) {
      return existing;
    }
    std::shared_ptr<T> device = make();
    return XR_SUCCEEDED(registerController(path, device)) ? device : nullptr;
  }

  // Lets every device adopt its next state, path by path, in registration order
  // within a path; called once per xrPollEvent.
  void updateControllerStates();

 protected:
  ControllerService() = default;

 private:
  std::unordered_map<XrPath, std::vector<std::shared_ptr<IController>>> controllers_;
};

}  // namespace tessaly
