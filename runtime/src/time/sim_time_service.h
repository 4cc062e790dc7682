#pragma once

#include <cstdint>

#include "sim_service.h"
#include "time/sim_time.h"

namespace tessaly {

// The runtime's clock: steady time points and wall-clock seconds.
class TimeService : public IService {
 public:
  static TimeService* instance();

  ~TimeService() override = default;

  // The steady clock's current time point.
  virtual XrTimeImpl now() const;
  // The wall clock in whole seconds since the Unix epoch.
  virtual std::int64_t getEpochTimeSec() const;

 protected:
  TimeService() = default;
};

}  // namespace tessaly
