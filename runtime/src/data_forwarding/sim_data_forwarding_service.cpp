#include "data_forwarding/sim_data_forwarding_service.h"

#include "sim_service_manager.h"

namespace tessaly {

DataForwardingService* DataForwardingService::instance() {
  struct make_shared_enabler : DataForwardingService {};
  return ServiceManager::getInstance().getService<DataForwardingService, make_shared_enabler>().get();
}

bool DataForwardingService::hasConnection(const std::shared_ptr<XrSessionData>& /*session*/) const { return false; }

bool DataForwardingService::isConnectionPaused(const std::shared_ptr<XrSessionData>& /*session*/) const {
  // Without a connection there is nothing to pause.
  return false;
}

}  // namespace tessaly
