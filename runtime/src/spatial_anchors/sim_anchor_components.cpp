/*
 * Routes component operations on an anchor to one storage per component kind. The constructor
 * fills the table of storages, and storage() is the single lookup that the other methods go
 * through. Operations on one kind make one lookup, while those on a whole anchor walk
 * visitingOrder() and ask each storage in turn. Table and order must therefore name the same
 * kinds.
 */
#include "spatial_anchors/sim_anchor_components.h"

#include <stdexcept>

namespace tessaly {

const std::vector<XrSpaceComponentTypeQV>& AnchorComponentManager::visitingOrder() {
  // A kind missing here would be skipped by getAvailableComponents and left behind by
  // removeAllComponents; one listed without a storage would make both throw.
  static const std::vector<XrSpaceComponentTypeQV> order{
      XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV,   XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV,
      XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV,   XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA,
      XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA, XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV,
      XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV,        XR_SPACE_COMPONENT_TYPE_SHARABLE_QV,
      XR_SPACE_COMPONENT_TYPE_STORABLE_QV,          XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV};
  return order;
}

AnchorComponentManager::AnchorComponentManager() {
  storages.max_load_factor(1.0f);
  // Key and storage type must belong to the same component struct: getComponent<T> looks up
  // T::kType and casts the result to T without a check.
  storages.emplace(LocatableComponent::kType, std::make_shared<AnchorComponentStorage<LocatableComponent>>());
  storages.emplace(StorableComponent::kType, std::make_shared<AnchorComponentStorage<StorableComponent>>());
  storages.emplace(SharableComponent::kType, std::make_shared<AnchorComponentStorage<SharableComponent>>());
  storages.emplace(Bounded2DComponent::kType, std::make_shared<AnchorComponentStorage<Bounded2DComponent>>());
  storages.emplace(Bounded3DComponent::kType, std::make_shared<AnchorComponentStorage<Bounded3DComponent>>());
  storages.emplace(DynamicObjectComponent::kType, std::make_shared<AnchorComponentStorage<DynamicObjectComponent>>());
  storages.emplace(TriangleMeshComponent::kType, std::make_shared<AnchorComponentStorage<TriangleMeshComponent>>());
  storages.emplace(SemanticLabelsComponent::kType, std::make_shared<AnchorComponentStorage<SemanticLabelsComponent>>());
  storages.emplace(RoomLayoutComponent::kType, std::make_shared<AnchorComponentStorage<RoomLayoutComponent>>());
  storages.emplace(SpaceContainerComponent::kType, std::make_shared<AnchorComponentStorage<SpaceContainerComponent>>());
}

// Const covers the table only, so const callers still get a storage they can modify.
IAnchorComponentStorage& AnchorComponentManager::storage(XrSpaceComponentTypeQV type) const {
  auto it = storages.find(static_cast<int64_t>(type));
  if (it == storages.end()) {
    throw std::out_of_range("unordered_map::at: key not found");
  }
  return *it->second;
}

IAnchorComponent* AnchorComponentManager::addComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type) {
  return storage(type).addComponent(uuid);
}

// The storage casts the source to its own kind and dereferences it unchecked, so it must be
// non-null and really of the given type.
void AnchorComponentManager::copyComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type,
                                                 const IAnchorComponent* source) {
  storage(type).copyComponent(uuid, source);
}

IAnchorComponent* AnchorComponentManager::getComponentByType(AnchorUuid uuid, XrSpaceComponentTypeQV type) const {
  return storage(type).getComponent(uuid);
}

// The uuids come in the hash map's order, which is unspecified; sort them if order matters.
void AnchorComponentManager::getAllAnchorsWithComponentType(XrSpaceComponentTypeQV type,
                                                            std::vector<AnchorUuid>& out) const {
  storage(type).getAnchors(out);
}

void AnchorComponentManager::getAvailableComponents(AnchorUuid uuid, std::vector<XrSpaceComponentTypeQV>& out) const {
  for (XrSpaceComponentTypeQV type : visitingOrder()) {
    if (storage(type).getComponent(uuid) != nullptr) {
      out.push_back(type);
    }
  }
}

// Kinds the anchor lacks are skipped silently, as erasing an absent key does nothing. Pointers
// obtained earlier to the removed components dangle afterwards.
void AnchorComponentManager::removeAllComponents(AnchorUuid uuid) {
  for (XrSpaceComponentTypeQV type : visitingOrder()) {
    storage(type).removeComponent(uuid);
  }
}

}  // namespace tessaly
