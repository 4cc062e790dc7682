#pragma once

// Anchor components and their storage. An anchor is a 16-byte uuid to which
// typed components are attached; every component kind lives in a storage of
// its own keyed by the anchor's uuid, and AnchorComponentManager routes each
// call to the storage of the component's XrSpaceComponentTypeQV value.
//
// Nothing here takes a lock: the anchor registry serialises access.

#include <openxr/tessaly_openxr.h>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaly {

using AnchorUuid = boost::uuids::uuid;

struct AnchorUuidHash {
  std::size_t operator()(const AnchorUuid& uuid) const noexcept { return boost::hash_range(uuid.begin(), uuid.end()); }
};

// Common head of every component: its status as OpenXR reports it.
struct IAnchorComponent {
  bool enabled = false;
  bool changePending = false;
};

struct LocatableComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV;
  // All seven numbers start at 0 (orientation w included).
  XrPosef pose{{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
};
struct StorableComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_STORABLE_QV;
};
struct SharableComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_SHARABLE_QV;
};
struct Bounded2DComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV;
  XrRect2Df rect2D{{0.0f, 0.0f}, {0.0f, 0.0f}};
};
struct Bounded3DComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV;
  XrRect3DfQV rect3D{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
};
struct SemanticLabelsComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV;
  std::vector<std::string> labels;
};
struct RoomLayoutComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV;
  AnchorUuid floor{};
  AnchorUuid ceiling{};
  std::vector<AnchorUuid> walls;
};
struct SpaceContainerComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV;
  std::vector<AnchorUuid> spaces;
};
struct TriangleMeshComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA;
  std::vector<XrVector3f> vertices;
  std::vector<uint32_t> indices;
};
struct DynamicObjectComponent : IAnchorComponent {
  static constexpr XrSpaceComponentTypeQV kType = XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA;
  XrDynamicObjectClassVEXA classType = XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA;
};

class IAnchorComponentStorage {
 public:
  virtual ~IAnchorComponentStorage() = default;
  // The anchor's component, made with its initial values when absent. Never null.
  virtual IAnchorComponent* addComponent(AnchorUuid uuid) = 0;
  // Assigns the whole value of `source` (a component of this storage's kind)
  // to the anchor's component, making it first when absent.
  virtual void copyComponent(AnchorUuid uuid, const IAnchorComponent* source) = 0;
  virtual void removeComponent(AnchorUuid uuid) = 0;
  virtual void removeAllComponents() = 0;
  // The anchor's component or null.
  virtual IAnchorComponent* getComponent(AnchorUuid uuid) const = 0;
  // Appends the uuid of every anchor with a component here; does not clear `out`.
  virtual void getAnchors(std::vector<AnchorUuid>& out) const = 0;
};

template <typename T>
class AnchorComponentStorage final : public IAnchorComponentStorage {
 public:
  AnchorComponentStorage() { componentMap.max_load_factor(1.0f); }

  IAnchorComponent* addComponent(AnchorUuid uuid) override { return &componentMap[uuid]; }

  void copyComponent(AnchorUuid uuid, const IAnchorComponent* source) override {
    auto* target = static_cast<T*>(addComponent(uuid));
    *target = *static_cast<const T*>(source);
  }

  void removeComponent(AnchorUuid uuid) override { componentMap.erase(uuid); }

  void removeAllComponents() override { componentMap.clear(); }

  IAnchorComponent* getComponent(AnchorUuid uuid) const override {
    auto it = componentMap.find(uuid);
    // The map hands out stable addresses; the const view only guards the map.
    return it == componentMap.end() ? nullptr : const_cast<T*>(&it->second);
  }

  void getAnchors(std::vector<AnchorUuid>& out) const override {
    out.reserve(out.size() + componentMap.size());
    for (const auto& entry : componentMap) {
      out.push_back(entry.first);
    }
  }

 private:
  std::unordered_map<AnchorUuid, T, AnchorUuidHash> componentMap;
};

class AnchorComponentManager {
 public:
  // The fixed order in which the storages are visited.
  static const std::vector<XrSpaceComponentTypeQV>& visitingOrder();

  AnchorComponentManager();

  // The four operations taking a type throw std::out_of_range
  // ("unordered_map::at: key not found") for a type outside the ten kinds.
  IAnchorComponent* addComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type);
  void copyComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type, const IAnchorComponent* source);
  IAnchorComponent* getComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type) const;
  void getAllAnchorsWithComponentType(XrSpaceComponentTypeQV type, std::vector<AnchorUuid>& out) const;

  // Appends the anchor's component types in the visiting order; does not clear `out`.
  void getAvailableComponents(AnchorUuid uuid, std::vector<XrSpaceComponentTypeQV>& out) const;
  void removeAllComponents(AnchorUuid uuid);

  template <typename T>
  T* getComponent(AnchorUuid uuid) const {
    return static_cast<T*>(storage(T::kType).getComponent(uuid));
  }

 private:
  IAnchorComponentStorage& storage(XrSpaceComponentTypeQV type) const;

  std::unordered_map<int64_t, std::shared_ptr<IAnchorComponentStorage>> storages;
};

}  // namespace tessaly
