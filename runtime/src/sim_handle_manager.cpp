#include "sim_handle_manager.h"

#include "logs/sim_log.h"
#include "sim_service_manager.h"

namespace tessaly {

namespace {
template <std::size_t... Rows, class Tuple>
void warnEachType(std::index_sequence<Rows...>, const Tuple& maps, std::uint64_t firstHandle) {
  auto warn = [firstHandle](const auto& slot) {
    using Map = std::decay_t<decltype(slot.map)>;
    using H = typename Map::key_type;
    std::shared_lock lock(slot.mutex);
    int count = 0;
    for (const auto& entry : slot.map) {
      count += handleValue(entry.first) >= firstHandle ? 1 : 0;
    }
    if (count != 0) {
      SIM_LOG(Warning, "ObjectRegistry has %d %s(s) still registered", count, HandleTraits<H>::typeName);
    }
  };
  (warn(std::get<Rows>(maps)), ...);
}

template <std::size_t... Rows, class Tuple>
void releaseLastRowFirst(std::index_sequence<Rows...>, Tuple& maps) {
  constexpr std::size_t last = sizeof...(Rows) - 1;
  (std::get<last - Rows>(maps).map.clear(), ...);
}
}  // namespace

void HandleManager::warnLeftovers(std::uint64_t firstHandle) const {
  warnEachType(std::make_index_sequence<kHandleTypeCount>{}, maps_, firstHandle);
}

HandleManager::~HandleManager() {
  // No other thread may use the registry while it is being torn down.
  warnLeftovers();
  // Records whose last owner is the registry die here; no observer or
  // onHandleDestroy runs at this point.
  releaseLastRowFirst(std::make_index_sequence<kHandleTypeCount>{}, maps_);
}

ObjectRegistry* ObjectRegistry::getInstance() {
  struct make_shared_enabler : ObjectRegistry {};
  return ServiceManager::getInstance().getService<ObjectRegistry, make_shared_enabler>().get();
}

}  // namespace tessaly
