#include "tracking/hands/sim_hand_tracker_service.h"

#include "sim_service_manager.h"

namespace tessaly {

XrHandTrackerService* XrHandTrackerService::instance() {
  struct make_shared_enabler : XrHandTrackerService {};
  return ServiceManager::getInstance().getService<XrHandTrackerService, make_shared_enabler>().get();
}

}  // namespace tessaly
