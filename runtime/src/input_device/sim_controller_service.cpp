/*
 * Keeps lists of simulated devices by top-level path, checks each device before it joins a list,
 * and passes the periodic update on to them.
 */
#include "input_device/sim_controller_service.h"

#include "logs/sim_log.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"

namespace tessaly {

ControllerService* ControllerService::instance() {
  // The service's constructor is protected; this local subclass has a public one, which lets the
  // service manager create the object.
  struct make_shared_enabler : ControllerService {};
  return ServiceManager::getInstance().getService<ControllerService, make_shared_enabler>().get();
}

XrResult ControllerService::registerController(XrPath path, const std::shared_ptr<IController>& device) {
  PathManager* paths = PathService::instance();
  if (!paths->isPathValid(path)) {
    return XR_ERROR_PATH_INVALID;
  }
  if (!paths->forEachTopLevelPath([path](XrPath topLevel) { return topLevel == path; })) {
    return XR_ERROR_PATH_INVALID;  // only top-level user paths hold devices
  }
  if (device == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  auto& devices = controllers_[path];
  for (const auto& registered : devices) {
    // Asked in both directions, because isBaseTypeOf() only tells whether the other device is of
    // the callee's type or derived from it. A base after a derived type and a derived after a base
    // type are both refused; unrelated types can share a path.
    if (device->isBaseTypeOf(registered) || registered->isBaseTypeOf(device)) {
      SIM_LOG(Error,
              "Attempting to register a controller of type %s on a path \"%s\" with an already registered "
              "controller of overlapping type %s.",
              device->controllerTypeName(), paths->pathToStringNullable(path).c_str(),
              registered->controllerTypeName());
      return XR_ERROR_RUNTIME_FAILURE;
    }
  }
  devices.push_back(device);
  return XR_SUCCESS;
}

std::vector<std::shared_ptr<IController>> ControllerService::getControllers(XrPath path) const {
  auto it = controllers_.find(path);
  // find() rather than operator[], so that asking about a path without devices adds no entry.
  return it == controllers_.end() ? std::vector<std::shared_ptr<IController>>() : it->second;
}

void ControllerService::updateControllerStates() {
  for (auto& [path, devices] : controllers_) {
    for (auto& device : devices) {
      device->update();
    }
  }
}

}  // namespace tessaly
