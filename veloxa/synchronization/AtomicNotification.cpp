#include <veloxa/synchronization/AtomicNotification.h>

namespace veloxa::detail {

namespace {
// Made during static initialisation, so its lot identity is fixed early.
ParkingLot<std::uint32_t>& makeLot() {
  static ParkingLot<std::uint32_t>* lot = new ParkingLot<std::uint32_t>();
  return *lot;
}
ParkingLot<std::uint32_t>& lotAtStartup = makeLot();
}  // namespace

ParkingLot<std::uint32_t>& atomicNotificationLot() { return makeLot(); }

}  // namespace veloxa::detail
