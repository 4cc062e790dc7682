/*
 * Serves steady time points and wall-clock Unix seconds through one shared service.
 */
#include "time/sim_time_service.h"

#include <chrono>

#include "sim_service_manager.h"

namespace tessaly {

TimeService* TimeService::instance() {
  struct make_shared_enabler : TimeService {};
  return ServiceManager::getInstance().getService<TimeService, make_shared_enabler>().get();
}

XrTimeImpl TimeService::now() const { return XrTimeImpl::now(); }

std::int64_t TimeService::getEpochTimeSec() const {
  using namespace std::chrono;
  // Microseconds are divided by an integer, so the fraction is dropped: 1999999 gives 1.
  const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return micros / 1000000;
}

}  // namespace tessaly
