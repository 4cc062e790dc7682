#pragma once

// The anchor registry: the set of anchor uuids that exist and the components
// attached to them. Every operation holds the registry's mutex for its whole
// run. Reads of live components go through the copying getters, which copy the
// component while the mutex is held, and writes through updateComponent, so
// no caller touches a component while another thread changes it.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "spatial_anchors/sim_anchor_components.h"

namespace tessaly {

// A new random version-4 uuid (RFC 4122 variant) read from /dev/urandom.
// Throws boost::uuids::entropy_error ("open /dev/urandom" or "read") when the
// device cannot be opened or read.
AnchorUuid makeRandomAnchorUuid();

class AnchorManager {
 public:
  AnchorManager() = default;
  virtual ~AnchorManager() = default;
  AnchorManager(const AnchorManager&) = delete;
  AnchorManager& operator=(const AnchorManager&) = delete;

  // Registers a new random uuid and writes it to `uuid`; adds no component.
  virtual void createAnchor(AnchorUuid& uuid);
  // Registers `uuid` unless it is registered already.
  virtual void createAnchorWithId(AnchorUuid uuid);
  // The anchor's component of `type`, made with its initial values when absent.
  // The pointer stays valid until the component is removed; read and write it
  // through the getters below when other threads may use the registry.
  virtual IAnchorComponent* addComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type);
  void copyComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type, const IAnchorComponent* source);
  // Removes the anchor's components and its registration.
  void destroyAnchor(AnchorUuid uuid);
  IAnchorComponent* getComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type) const;
  void getAvailableComponents(AnchorUuid uuid, std::vector<XrSpaceComponentTypeQV>& out) const;
  // Appends the registered uuids in ascending byte order.
  void getAllAnchorUUIDs(std::vector<AnchorUuid>& out) const;
  void getAllAnchorsWithComponent(XrSpaceComponentTypeQV type, std::vector<AnchorUuid>& out) const;

  bool isRegistered(AnchorUuid uuid) const;
  // The status flags of the anchor's component of `type`, copied under the mutex.
  std::optional<IAnchorComponent> getComponentStatus(AnchorUuid uuid, XrSpaceComponentTypeQV type) const;
  // A copy of the anchor's component of class T, taken under the mutex.
  template <typename T>
  std::optional<T> copyComponent(AnchorUuid uuid) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (const T* component = componentManager.getComponent<T>(uuid)) {
      return *component;
    }
    return std::nullopt;
  }
  // Runs `change` on the anchor's component of class T under the mutex;
  // false when the anchor has none.
  template <typename T>
  bool updateComponent(AnchorUuid uuid, const std::function<void(T&)>& change) {
    std::lock_guard<std::mutex> lock(mutex);
    T* component = componentManager.getComponent<T>(uuid);
    if (component == nullptr) {
      return false;
    }
    change(*component);
    return true;
  }
  // Runs `change` on the anchor's component of `type` under the mutex; false
  // when the anchor has none.
  bool updateComponentStatus(AnchorUuid uuid, XrSpaceComponentTypeQV type,
                             const std::function<void(IAnchorComponent&)>& change);

 protected:
  AnchorComponentManager componentManager;

 private:
  std::set<AnchorUuid> anchorIds;
  mutable std::mutex mutex;
};

}  // namespace tessaly
