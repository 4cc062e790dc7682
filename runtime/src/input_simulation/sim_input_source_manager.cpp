#include "input_simulation/sim_input_source_manager.h"

#include "sim_service_manager.h"

namespace tessaly {

// No interaction profile exists yet: nothing is scheduled, bound or written.
bool InputSourceManager::updateCurrentInteractionProfiles(const std::shared_ptr<XrInstanceData>&) { return false; }

XrResult InputSourceManager::syncActionSet(const std::shared_ptr<XrInstanceData>&,
                                           const std::shared_ptr<XrActionSetData>&, XrPath, const ControllersByPath&) {
  return XR_SUCCESS;
}

XrResult InputSourceManager::enumerateBoundSourcesForAction(const std::shared_ptr<XrInstanceData>&,
                                                            const std::shared_ptr<XrActionData>&,
                                                            std::unordered_set<XrPath>&) {
  return XR_SUCCESS;
}

InputSourceManager* InputSourceService::instance() {
  return ServiceManager::getInstance().getService<InputSourceService>().get();
}

}  // namespace tessaly
