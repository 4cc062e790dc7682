/*
 * Checks the per-anchor component store through its public calls. A test builds its own manager,
 * adds components by type under made-up uuids, edits them through the returned pointers and reads
 * them back by type, by class or as lists. The pointers stay owned by the manager, so they are
 * usable only until the component is removed or the manager ends. Lists are handed in by the
 * caller and are extended, not replaced, which is why they start with a marker entry here.
 */
#include "spatial_anchors/sim_anchor_components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace tessaly {
namespace {

// Byte i holds seed + i, so uuidOf(1) is 01 02 03 up to 10 in hex. Byte 0 is the seed itself,
// hence different seeds give different uuids. The cast makes the sum wrap at 256, which is
// harmless for uniqueness.
AnchorUuid uuidOf(uint8_t seed) {
  AnchorUuid uuid{};
  for (size_t i = 0; i < uuid.size(); ++i) {
    uuid.data[i] = static_cast<uint8_t>(seed + i);
  }
  return uuid;
}

// Listed in the order in which the tests add them, which is deliberately not the order the manager
// reports. A new component type has to be added here and to expectedAll below, or the full listing
// case no longer matches.
const std::vector<XrSpaceComponentTypeQV> kAllTypes = {
    XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV,         XR_SPACE_COMPONENT_TYPE_STORABLE_QV,
    XR_SPACE_COMPONENT_TYPE_SHARABLE_QV,          XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV,
    XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV,        XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV,
    XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV,       XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV,
    XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA,   XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA};

TEST(AnchorComponents, NewComponentsHoldTheirInitialValues) {
  AnchorComponentManager manager;
  const AnchorUuid anchor = uuidOf(1);
  for (auto type : kAllTypes) {
    IAnchorComponent* component = manager.addComponentByType(anchor, type);
    ASSERT_NE(component, nullptr) << type;
    EXPECT_FALSE(component->enabled) << type;
    EXPECT_FALSE(component->changePending) << type;
  }
  // All seven numbers start at zero, w included, so a fresh pose is not the identity rotation.
  // Code that needs a usable orientation has to set it first.
  const XrPosef& pose = manager.getComponent<LocatableComponent>(anchor)->pose;
  for (float value : {pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w, pose.position.x,
                      pose.position.y, pose.position.z}) {
    EXPECT_EQ(value, 0.0f);
  }
  EXPECT_EQ(manager.getComponent<DynamicObjectComponent>(anchor)->classType, XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA);
  const RoomLayoutComponent* room = manager.getComponent<RoomLayoutComponent>(anchor);
  EXPECT_TRUE(room->floor.is_nil());
  EXPECT_TRUE(room->ceiling.is_nil());
  EXPECT_TRUE(room->walls.empty());
}

TEST(AnchorComponents, AddingTwiceKeepsTheSameComponentAndItsValues) {
  AnchorComponentManager manager;
  const AnchorUuid anchor = uuidOf(2);
  // The cast is valid because the type passed in decides the concrete class of the component. The
  // same pairing of type and class holds for the other static_casts in these tests.
  auto* first = static_cast<LocatableComponent*>(manager.addComponentByType(anchor, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV));
  first->pose.position.x = 3.0f;
  first->enabled = true;
  manager.addComponentByType(uuidOf(40), XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV);  // another anchor
  // Adding is "get or create": the second call returns the existing component without resetting
  // it. The add for another anchor in between means the equal pointers also show that the
  // component did not move when its type gained an entry.
  auto* second = manager.addComponentByType(anchor, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV);
  EXPECT_EQ(second, first);
  EXPECT_EQ(manager.getComponent<LocatableComponent>(anchor)->pose.position.x, 3.0f);
  EXPECT_TRUE(second->enabled);
}

TEST(AnchorComponents, AvailableComponentsFollowTheVisitingOrderAndAppend) {
  struct Case {
    std::vector<XrSpaceComponentTypeQV> added;
    std::vector<XrSpaceComponentTypeQV> listed;
  };
  // Each case pairs the order of adding with the order expected back. In the second one locatable,
  // storable, sharable come back as sharable, storable, locatable, so the result depends on the
  // fixed visiting order and not on who was added first.
  const std::vector<Case> cases = {
      {{}, {}},
      {{XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV, XR_SPACE_COMPONENT_TYPE_STORABLE_QV, XR_SPACE_COMPONENT_TYPE_SHARABLE_QV},
       {XR_SPACE_COMPONENT_TYPE_SHARABLE_QV, XR_SPACE_COMPONENT_TYPE_STORABLE_QV, XR_SPACE_COMPONENT_TYPE_LOCATABLE_QV}},
      {kAllTypes, AnchorComponentManager::visitingOrder()},
  };
  // Plain numbers are used so that a change to an enumerator's value is caught as well as a change
  // of order. The order is not a numeric sort: the two large values stand between 5 and 4.
  const std::vector<XrSpaceComponentTypeQV> expectedAll = {
      XrSpaceComponentTypeQV(7), XrSpaceComponentTypeQV(6), XrSpaceComponentTypeQV(5),
      XrSpaceComponentTypeQV(1000269000), XrSpaceComponentTypeQV(1000288007), XrSpaceComponentTypeQV(4),
      XrSpaceComponentTypeQV(3), XrSpaceComponentTypeQV(2), XrSpaceComponentTypeQV(1), XrSpaceComponentTypeQV(0)};
  EXPECT_EQ(AnchorComponentManager::visitingOrder(), expectedAll);
  uint8_t seed = 10;
  for (const auto& c : cases) {
    AnchorComponentManager manager;
    const AnchorUuid anchor = uuidOf(seed++);
    for (auto type : c.added) manager.addComponentByType(anchor, type);
    // 99 is a marker that no component has. It must still be first afterwards, which proves that
    // the call appends and does not clear the vector.
    std::vector<XrSpaceComponentTypeQV> out{XrSpaceComponentTypeQV(99)};
    manager.getAvailableComponents(anchor, out);
    std::vector<XrSpaceComponentTypeQV> expected{XrSpaceComponentTypeQV(99)};
    expected.insert(expected.end(), c.listed.begin(), c.listed.end());
    EXPECT_EQ(out, expected) << c.added.size() << " components";
  }
}

TEST(AnchorComponents, CopiesAreIndependentOfTheirSource) {
  AnchorComponentManager manager;
  const AnchorUuid source = uuidOf(20);
  const AnchorUuid target = uuidOf(21);
  // Asking for a component that was never added gives null and does not create one, unlike
  // addComponentByType.
  auto* labels = manager.getComponent<SemanticLabelsComponent>(source);
  EXPECT_EQ(labels, nullptr);
  labels = static_cast<SemanticLabelsComponent*>(manager.addComponentByType(source, XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV));
  labels->labels = {"table", "desk"};
  auto* mesh = static_cast<TriangleMeshComponent*>(manager.addComponentByType(source, XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA));
  mesh->vertices = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  mesh->indices = {0, 1, 2};
  mesh->enabled = true;
  auto* room = static_cast<RoomLayoutComponent*>(manager.addComponentByType(source, XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV));
  room->floor = uuidOf(30);
  room->walls = {uuidOf(31), uuidOf(32)};
  auto* container = static_cast<SpaceContainerComponent*>(manager.addComponentByType(source, XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV));
  container->spaces = {uuidOf(33)};

  // The target already has enabled labels: copying overwrites the flags too.
  manager.addComponentByType(target, XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV)->enabled = true;
  // The target has only labels so far, so the other three copies must create their component,
  // while the labels copy replaces an existing one. The source pointers are looked up per type and
  // are non-null because all four were added above.
  for (auto type : {XR_SPACE_COMPONENT_TYPE_SEMANTIC_LABELS_QV, XR_SPACE_COMPONENT_TYPE_TRIANGLE_MESH_VEXA,
                    XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV, XR_SPACE_COMPONENT_TYPE_SPACE_CONTAINER_QV}) {
    manager.copyComponentByType(target, type, manager.getComponentByType(source, type));
  }
  // Changing the target and then removing the source comes before any check. A copy that shared
  // its lists with the source would be missing data by the time it is read below.
  manager.getComponent<SemanticLabelsComponent>(target)->labels.push_back("chair");
  manager.removeAllComponents(source);
  EXPECT_EQ(manager.getComponentByType(source, XR_SPACE_COMPONENT_TYPE_ROOM_LAYOUT_QV), nullptr);

  const auto* copiedLabels = manager.getComponent<SemanticLabelsComponent>(target);
  // The source labels were never enabled, so the copy turns the target's true back to false. The
  // mesh shows the opposite direction: its true arrives in a newly created component.
  EXPECT_FALSE(copiedLabels->enabled);
  EXPECT_EQ(copiedLabels->labels, (std::vector<std::string>{"table", "desk", "chair"}));
  const auto* copiedMesh = manager.getComponent<TriangleMeshComponent>(target);
  EXPECT_TRUE(copiedMesh->enabled);
  ASSERT_EQ(copiedMesh->vertices.size(), 3u);
  EXPECT_EQ(copiedMesh->vertices[2].z, 9.0f);
  EXPECT_EQ(copiedMesh->indices, (std::vector<uint32_t>{0, 1, 2}));
  const auto* copiedRoom = manager.getComponent<RoomLayoutComponent>(target);
  EXPECT_EQ(copiedRoom->floor, uuidOf(30));
  EXPECT_EQ(copiedRoom->walls, (std::vector<AnchorUuid>{uuidOf(31), uuidOf(32)}));
  EXPECT_EQ(manager.getComponent<SpaceContainerComponent>(target)->spaces, std::vector<AnchorUuid>{uuidOf(33)});
}

TEST(AnchorComponents, AnchorsOfATypeAreAppended) {
  AnchorComponentManager manager;
  manager.addComponentByType(uuidOf(50), XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV);
  manager.addComponentByType(uuidOf(60), XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV);
  manager.addComponentByType(uuidOf(70), XR_SPACE_COMPONENT_TYPE_BOUNDED_3D_QV);
  std::vector<AnchorUuid> out{uuidOf(1)};
  manager.getAllAnchorsWithComponentType(XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV, out);
  // One entry that was there before plus the two 2D anchors; the 3D anchor 70 must not appear.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], uuidOf(1));
  // The order among the found anchors is not part of the contract, so only the new part is sorted.
  // The first entry stays out of the sort to show that it kept its place.
  std::sort(out.begin() + 1, out.end());
  EXPECT_EQ(out[1], uuidOf(50));
  EXPECT_EQ(out[2], uuidOf(60));
}

TEST(AnchorComponents, AnUnknownTypeThrowsAndChangesNothing) {
  AnchorComponentManager manager;
  const AnchorUuid anchor = uuidOf(80);
  // 8 is the first number after the small types 0 to 7 and is not among the known ones. Each entry
  // point that takes a type has to refuse it, the read-only lookups included, instead of answering
  // null or an empty list.
  const auto bad = XrSpaceComponentTypeQV(8);
  std::vector<AnchorUuid> anchors;
  EXPECT_THROW(manager.addComponentByType(anchor, bad), std::out_of_range);
  EXPECT_THROW(manager.getComponentByType(anchor, bad), std::out_of_range);
  LocatableComponent source;
  EXPECT_THROW(manager.copyComponentByType(anchor, bad, &source), std::out_of_range);
  EXPECT_THROW(manager.getAllAnchorsWithComponentType(bad, anchors), std::out_of_range);
  // The throw itself is established above; this block only reads the message. The text is compared
  // exactly, so another lookup throwing the same exception type with other words would fail here.
  try {
    manager.addComponentByType(anchor, bad);
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "unordered_map::at: key not found");
  }
  // A refused add or copy must leave no half-made entry behind, so the anchor still lists no
  // components.
  std::vector<XrSpaceComponentTypeQV> types;
  manager.getAvailableComponents(anchor, types);
  EXPECT_TRUE(types.empty());
  manager.removeAllComponents(anchor);  // nothing to remove, no failure
}

}  // namespace
}  // namespace tessaly
