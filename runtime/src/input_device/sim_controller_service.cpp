#include "input_device/sim_controller_service.h"

#include "logs/sim_log.h"
#include "sim_path_service.h"
#include "sim_service_manager.h"

namespace tessaly {

ControllerService* ControllerService::instance() {
  struct make_shared_enabler : ControllerService {};
  return ServiceManager::getInstance().getService<ControllerService, make_shared_enabler>().get();
}

XrResult ControllerService::registerController(XrPath path, const std::shared_ptr<IController>& device) {
  if (!PathService::instance()->isPathValid(path)) {
    return XR_ERROR_PATH_INVALID;
  }
  auto& devices = controllers_[path];
  for (const auto& registered : devices) {
    if (device->isBaseTypeOf(registered) || registered->isBaseTypeOf(device)) {
      SIM_LOG(Error,
              "Attempting to register a controller of type %s on a path \"%s\" with an already registered "
              "controller of overlapping type %s.",
              device->controllerTypeName(), PathService::instance()->pathToStringNullable(path).c_str(),
              registered->controllerTypeName());
      return XR_ERROR_RUNTIME_FAILURE;
    }
  }
  devices.push_back(device);
  return XR_SUCCESS;
}

std::vector<std::shared_ptr<IController>> ControllerService::getControllers(XrPath path) const {
  auto it = controllers_.find(path);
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
