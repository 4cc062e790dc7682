#pragma once

// The handle registry: one map per handle type from handle value to record.
// Records are reached from the application's threads, so every map has its own
// reader/writer lock; look-ups hand out a copy of the shared pointer so that a
// record stays alive while the caller uses it, even if another thread destroys
// its handle meanwhile.

#include <openxr/openxr.h>

#include <memory>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "sim_handle_types.h"
#include "sim_service.h"

namespace tessaly {

template <class H, class D>
struct HandleMap {
  using Map = std::unordered_map<H, std::shared_ptr<D>>;
  HandleMap() { map.max_load_factor(1.0f); }
  mutable std::shared_mutex mutex;
  Map map;
};

class HandleManager {
 public:
  HandleManager() = default;
  // Warns of the handles still registered, then releases the records (no
  // observer and no onHandleDestroy runs).
  virtual ~HandleManager();
  HandleManager(const HandleManager&) = delete;
  HandleManager& operator=(const HandleManager&) = delete;

  template <class H>
  using DataOf = typename HandleTraits<H>::Data;
  template <class D>
  using HandleOf = typename RecordTraits<D>::Handle_t;

  // A new, unregistered record of the handle's type; its handle is written to `handle`.
  template <class H>
  std::shared_ptr<DataOf<H>> createHandle(H& handle) {
    auto data = std::make_shared<DataOf<H>>(H{});
    handle = data->getHandle();
    return data;
  }

  // Inserts the record under its handle; false, changing nothing, when the handle is taken.
  template <class D>
  bool registerHandle(const std::shared_ptr<D>& data) {
    auto& slot = mapOf<HandleOf<D>>();
    std::unique_lock lock(slot.mutex);
    return slot.map.emplace(data->getHandle(), data).second;
  }

  // Erases the entry under the record's handle (whatever record it holds); false
  // when the handle is not registered. The erased reference is dropped outside the lock.
  template <class D>
  bool deregisterHandle(const std::shared_ptr<D>& data) {
    auto& slot = mapOf<HandleOf<D>>();
    std::shared_ptr<D> erased;
    {
      std::unique_lock lock(slot.mutex);
      auto it = slot.map.find(data->getHandle());
      if (it == slot.map.end()) {
        return false;
      }
      erased = std::move(it->second);
      slot.map.erase(it);
    }
    return true;
  }

  template <class H>
  bool isHandleRegistered(H handle) const {
    static_assert(HandleTraits<H>::checkable, "this handle type offers no isHandleRegistered");
    const auto& slot = mapOf<H>();
    std::shared_lock lock(slot.mutex);
    return slot.map.find(handle) != slot.map.end();
  }

  // The registered record, or an empty pointer (XR_NULL_HANDLE included).
  template <class H>
  std::shared_ptr<DataOf<H>> getPtr(H handle) const {
    const auto& slot = mapOf<H>();
    std::shared_lock lock(slot.mutex);
    auto it = slot.map.find(handle);
    return it == slot.map.end() ? std::shared_ptr<DataOf<H>>() : it->second;
  }

  // A snapshot of the whole map of a type.
  template <class H>
  typename HandleMap<H, DataOf<H>>::Map getHandles() const {
    const auto& slot = mapOf<H>();
    std::shared_lock lock(slot.mutex);
    return slot.map;
  }

  template <class H>
  std::size_t handleCount() const {
    const auto& slot = mapOf<H>();
    std::shared_lock lock(slot.mutex);
    return slot.map.size();
  }

  // One warning per handle type with handles still registered, counting the
  // handles whose value is `firstHandle` or above: a forked child's copies of
  // its parent's records hold values drawn before the fork, which are not
  // the child's to warn of.
  void warnLeftovers(std::uint64_t firstHandle = 0) const;

  // Named accessors, one per type: getXrInstances(), getXrSessions(), ...
#define TESSALY_MAP_ACCESSOR(Handle, Record, Checkable)                        \
  virtual HandleMap<Handle, Record>::Map get##Handle##s(Handle = XR_NULL_HANDLE) const { \
    return getHandles<Handle>();                                               \
  }
  TESSALY_XR_HANDLE_TYPES(TESSALY_MAP_ACCESSOR)
#undef TESSALY_MAP_ACCESSOR

 private:
  template <class H>
  HandleMap<H, DataOf<H>>& mapOf() {
    return std::get<HandleTraits<H>::row>(maps_);
  }
  template <class H>
  const HandleMap<H, DataOf<H>>& mapOf() const {
    return std::get<HandleTraits<H>::row>(maps_);
  }

#define TESSALY_MAP_TYPE(Handle, Record, Checkable) HandleMap<Handle, Record>,
  std::tuple<TESSALY_XR_HANDLE_TYPES(TESSALY_MAP_TYPE) std::nullptr_t> maps_;
#undef TESSALY_MAP_TYPE
};

// The registry as a service of the service registry.
class ObjectRegistry : public HandleManager, public IService {
 public:
  static ObjectRegistry* getInstance();
  ~ObjectRegistry() override = default;

 protected:
  ObjectRegistry() = default;
};

}  // namespace tessaly
