// The scene, mesh, container and dynamic-object reads on anchors of the
// runtime's registry that hold real components, reached through anchor spaces
// of an in-process session; the dynamic-object trackers and the space-user
// table of that session, and what its destruction takes with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../input/input_test_support.h"
#include "sim_configuration_registry.h"
#include "sim_handle_manager.h"
#include "sim_space_user_data.h"
#include "spatial_anchors/sim_anchor_service.h"
#include "spatial_anchors/sim_anchor_spaces.h"
#include "spatial_anchors/sim_api_layer_ext_dynamic_object_tracker.h"
#include "spatial_anchors/sim_api_layer_ext_scene.h"
#include "spatial_anchors/sim_api_layer_ext_spatial_entity.h"
#include "spatial_anchors/sim_dynamic_object_tracker_data.h"
#include "spatial_anchors/sim_dynamic_object_tracker_service.h"
#include "spatial_anchors/sim_user_service.h"

namespace tessaly::test {
namespace {

using Scene = XrApiLayerEXTScene;
using Mesh = XrApiLayerEXTSpatialEntityMesh;
using Tracker = XrApiLayerEXTDynamicObjectTracker;

// Builds a uuid that differs from the others only in its last byte, so numbered(7) has 0xA0 first
// and 7 last. The tests read data[15] to tell a written uuid from a zeroed buffer, so n must not
// be 0 where that check is used.
AnchorUuid numbered(uint8_t n) {
  AnchorUuid uuid{};
  uuid.data[0] = 0xA0;
  uuid.data[15] = n;
  return uuid;
}

// Gives each test an instance and one in-process session on top of InputTest. Tests put components
// straight into the anchor registry through anchorWith, then read them back through the API entry
// points, so both sides share the AnchorService singleton.
class SceneLayersTest : public InputTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, then the instance, then the session, since each step builds on
    // the one before it.
    InputTest::SetUp();
    makeInstance();
    session_ = makeSession();
  }
  void TearDown() override {
    // A test may already have destroyed the session itself, as the teardown test below does. The
    // registry lookup then finds nothing and the second destroy is skipped.
    if (ObjectRegistry::getInstance()->getPtr(session_->getHandle())) {
      SessionHandles::destroyHandle(session_->getHandle());
    }
    // The fixture's own reference to the session record is dropped before the base fixture tears
    // down what the session was built on.
    session_.reset();
    InputTest::TearDown();
  }

  // A registered anchor whose components of type T are enabled and set by
  // `fill`, and its anchor space.
  template <class T>
  XrSpace anchorWith(const std::function<void(T&)>& fill, bool enabled = true) {
    // The steps depend on their order: the anchor must exist before a component is added to it,
    // and the component must exist before updateComponent can fill it. The space comes last and is
    // found again by the same uuid.
    AnchorService* anchors = AnchorService::instance();
    AnchorUuid uuid{};
    anchors->createAnchor(uuid);
    anchors->addComponentByType(uuid, T::kType);
    // The enabled flag is set before `fill` runs, so a `fill` that writes the flag itself would
    // win over the parameter.
    anchors->template updateComponent<T>(uuid, [&](T& component) {
      component.enabled = enabled;
      fill(component);
    });
    // The pose is the identity: quaternion (0, 0, 0, 1) and no translation.
    return AnchorSpacesService::instance()->createSpaceForUUID(session_, uuid, {{0, 0, 0, 1}, {0, 0, 0}});
  }
  AnchorUuid uuidOf(XrSpace space) { return AnchorSpacesService::instance()->getUUIDFromSpace(space); }
  // Goes from the space to its anchor's uuid and sets both flags in one callback. It works through
  // the IAnchorComponent base, so a runtime type value picks the component and no template
  // argument is needed.
  void setStatus(XrSpace space, XrSpaceComponentTypeQV type, bool enabled, bool pending) {
    AnchorService::instance()->updateComponentStatus(uuidOf(space), type, [&](IAnchorComponent& component) {
      component.enabled = enabled;
      component.changePending = pending;
    });
  }
  // Reads the handle from the record on each call. A test that destroys the session copies the
  // handle first, to look things up by it afterwards.
  XrSession session() const { return session_->getHandle(); }

  // Holding a shared reference keeps the record readable after its handle has left the registry,
  // which is why TearDown can still ask it for the handle.
  std::shared_ptr<XrSessionData> session_;
};

TEST_F(SceneLayersTest, BoundingBoxesCopyTheRectanglesAndFollowTheStatus) {
  // The first pair is the offset and the second the extent, so this is a rectangle at (-1, 2), 3
  // wide and 4 high.
  const XrSpace flat = anchorWith<Bounded2DComponent>([](auto& c) { c.rect2D = {{-1.0f, 2.0f}, {3.0f, 4.0f}}; });
  const XrSpace solid = anchorWith<Bounded3DComponent>(
      [](auto& c) { c.rect3D = {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}}; });
  XrRect2Df rect{};
  ASSERT_EQ(Scene::impl_xrGetSpaceBoundingBox2DQV(session(), flat, &rect), XR_SUCCESS);
  EXPECT_EQ(rect.offset.x, -1.0f);
  EXPECT_EQ(rect.offset.y, 2.0f);
  EXPECT_EQ(rect.extent.width, 3.0f);
  EXPECT_EQ(rect.extent.height, 4.0f);
  XrRect3DfQV box{};
  ASSERT_EQ(Scene::impl_xrGetSpaceBoundingBox3DQV(session(), solid, &box), XR_SUCCESS);
  EXPECT_EQ(box.offset.z, 3.0f);
  EXPECT_EQ(box.extent.depth, 6.0f);
  // With the component enabled and settled, a null output is a validation failure. Asking the flat
  // anchor for a 3D box fails differently, because that anchor has no 3D component at all.
  EXPECT_EQ(Scene::impl_xrGetSpaceBoundingBox2DQV(session(), flat, nullptr), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(Scene::impl_xrGetSpaceBoundingBox3DQV(session(), flat, &box), XR_ERROR_SPACE_COMPONENT_NOT_SUPPORTED_QV);

  struct Case {
    bool enabled;
    bool pending;
    XrResult expected;
  };
  // Pending outranks the enabled flag: {true, true} still reports STATUS_PENDING, and {false,
  // true} reports pending rather than NOT_ENABLED. The settled and enabled state is the one the
  // reads above have covered.
  for (const Case& c : {Case{false, false, XR_ERROR_SPACE_COMPONENT_NOT_ENABLED_QV},
                        Case{false, true, XR_ERROR_SPACE_COMPONENT_STATUS_PENDING_QV},
                        Case{true, true, XR_ERROR_SPACE_COMPONENT_STATUS_PENDING_QV}}) {
    setStatus(flat, XR_SPACE_COMPONENT_TYPE_BOUNDED_2D_QV, c.enabled, c.pending);
    // The status is checked before the output pointer.
    EXPECT_EQ(Scene::impl_xrGetSpaceBoundingBox2DQV(session(), flat, nullptr), c.expected);
    // This boundary has capacity 0, which would be a successful count query on an enabled
    // component, so the error here can only come from the status.
    XrBoundary2DQV boundary{XR_TYPE_BOUNDARY_2D_QV};
    EXPECT_EQ(Scene::impl_xrGetSpaceBoundary2DQV(session(), flat, &boundary), c.expected);
  }
}

// Labels are joined with commas and the count includes the NUL: "table,desk" is 5 + 1 + 4 = 10
// characters, so 11. An anchor without labels still needs 1, for the NUL alone.
TEST_F(SceneLayersTest, SemanticLabelsCountAndWriteTheTerminatingNul) {
  const XrSpace labelled = anchorWith<SemanticLabelsComponent>([](auto& c) { c.labels = {"table", "desk"}; });
  const XrSpace unlabelled = anchorWith<SemanticLabelsComponent>([](auto&) {});
  struct Case {
    const char* name;
    XrSpace space;
    uint32_t capacity;
    XrResult expected;
    uint32_t count;
    std::string written;  // empty: the buffer stays untouched
  };
  // The count is reported in each case, including the two that are refused for size. The expected
  // strings are built with an explicit length, because a plain literal would stop at the NUL and
  // make the last case look like "untouched".
  const std::vector<Case> cases = {
      {"count query", labelled, 0, XR_SUCCESS, 11, ""},
      {"capacity 9", labelled, 9, XR_ERROR_SIZE_INSUFFICIENT, 11, ""},
      {"capacity 10 leaves no room for the NUL", labelled, 10, XR_ERROR_SIZE_INSUFFICIENT, 11, ""},
      {"capacity 11", labelled, 11, XR_SUCCESS, 11, std::string("table,desk\0", 11)},
      {"capacity 32", labelled, 32, XR_SUCCESS, 11, std::string("table,desk\0", 11)},
      {"no labels, count query", unlabelled, 0, XR_SUCCESS, 1, ""},
      {"no labels, capacity 4", unlabelled, 4, XR_SUCCESS, 1, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    char buffer[32];
    // The filler marks bytes the call did not write. It makes an untouched buffer visible at index
    // 0, and a write past the end visible at the index just after the NUL.
    std::memset(buffer, '#', sizeof(buffer));
    XrSemanticLabelsQV labels{XR_TYPE_SEMANTIC_LABELS_QV, nullptr, c.capacity, 0, buffer};
    EXPECT_EQ(Scene::impl_xrGetSpaceSemanticLabelsQV(session(), c.space, &labels), c.expected) << c.name;
    EXPECT_EQ(labels.bufferCountOutput, c.count) << c.name;
    if (c.written.empty()) {
      EXPECT_EQ(buffer[0], '#') << c.name;
    } else {
      EXPECT_EQ(std::string(buffer, c.written.size()), c.written) << c.name;
      EXPECT_EQ(buffer[c.written.size()], '#') << c.name << ": nothing beyond the count";
    }
  }
  // Capacity 16 would be enough for the 11 bytes, so the null buffer is what is refused.
  XrSemanticLabelsQV nullBuffer{XR_TYPE_SEMANTIC_LABELS_QV, nullptr, 16, 0, nullptr};
  EXPECT_EQ(Scene::impl_xrGetSpaceSemanticLabelsQV(session(), labelled, &nullBuffer), XR_ERROR_VALIDATION_FAILURE);
}

TEST_F(SceneLayersTest, BoundaryIsTheCentredRectangleOfFourVertices) {
  // The offset (5, 5) is there to be ignored: the boundary is expected around the origin, from the
  // extent alone. Width 2 and height 1 give x of -1 and 1, and y of -0.5 and 0.5.
  const XrSpace flat = anchorWith<Bounded2DComponent>([](auto& c) { c.rect2D = {{5.0f, 5.0f}, {2.0f, 1.0f}}; });
  XrVector2f vertices[4] = {};
  XrBoundary2DQV boundary{XR_TYPE_BOUNDARY_2D_QV, nullptr, 0, 0, vertices};
  // Capacity 0 asks for the count, so it succeeds and must not log the size error, even though 0
  // is less than 4.
  EXPECT_EQ(Scene::impl_xrGetSpaceBoundary2DQV(session(), flat, &boundary), XR_SUCCESS);
  EXPECT_EQ(boundary.vertexCountOutput, 4u);
  EXPECT_EQ(logs_.count("impl_xrGetSpaceBoundary2DQV XR_ERROR_SIZE_INSUFFICIENT."), 0);

  boundary.vertexCapacityInput = 3;
  // Reset so that the 4 checked next is known to come from the refused call and not from the count
  // query before it.
  boundary.vertexCountOutput = 0;
  EXPECT_EQ(Scene::impl_xrGetSpaceBoundary2DQV(session(), flat, &boundary), XR_ERROR_SIZE_INSUFFICIENT);
  EXPECT_EQ(boundary.vertexCountOutput, 4u);
  EXPECT_EQ(logs_.count("impl_xrGetSpaceBoundary2DQV XR_ERROR_SIZE_INSUFFICIENT."), 1);
  // A partial write would show here, since the first vertex of the real answer has x = -1.
  EXPECT_EQ(vertices[0].x, 0.0f) << "nothing written";

  boundary.vertexCapacityInput = 4;
  ASSERT_EQ(Scene::impl_xrGetSpaceBoundary2DQV(session(), flat, &boundary), XR_SUCCESS);
  // The order is part of the contract: top left, bottom left, bottom right, top right with y up,
  // which is counter-clockwise.
  const XrVector2f expected[4] = {{-1.0f, 0.5f}, {-1.0f, -0.5f}, {1.0f, -0.5f}, {1.0f, 0.5f}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(vertices[i].x, expected[i].x) << i;
    EXPECT_EQ(vertices[i].y, expected[i].y) << i;
  }
}

// The component is left disabled on purpose. Unlike the bounding box reads, this one succeeds
// without looking at the enabled flag.
TEST_F(SceneLayersTest, RoomLayoutIsReadWhateverItsStatus) {
  const XrSpace room = anchorWith<RoomLayoutComponent>(
      [](auto& c) {
        c.floor = numbered(1);
        c.ceiling = numbered(2);
        c.walls = {numbered(3), numbered(4), numbered(5)};
      },
      /*enabled=*/false);
  XrUuidEXT walls[3] = {};
  XrRoomLayoutQV layout{XR_TYPE_ROOM_LAYOUT_QV};
  // 0xEE differs from the 0xA0 that starts a numbered uuid, so a floor or ceiling written by the
  // count query would be noticed.
  std::memset(layout.floorUuid.data, 0xEE, 16);
  std::memset(layout.ceilingUuid.data, 0xEE, 16);
  layout.wallUuids = walls;

  layout.wallUuidCapacityInput = 0;
  EXPECT_EQ(Scene::impl_xrGetSpaceRoomLayoutQV(session(), room, &layout), XR_SUCCESS);
  EXPECT_EQ(layout.wallUuidCountOutput, 3u);
  EXPECT_EQ(layout.floorUuid.data[0], 0xEE) << "floor untouched by a count query";
  EXPECT_EQ(layout.ceilingUuid.data[0], 0xEE);

  // Two slots for three walls: the call is refused as a whole, and the first wall's last byte
  // stays 0 instead of becoming 3.
  layout.wallUuidCapacityInput = 2;
  EXPECT_EQ(Scene::impl_xrGetSpaceRoomLayoutQV(session(), room, &layout), XR_ERROR_SIZE_INSUFFICIENT);
  EXPECT_EQ(walls[0].data[15], 0);

  layout.wallUuidCapacityInput = 3;
  ASSERT_EQ(Scene::impl_xrGetSpaceRoomLayoutQV(session(), room, &layout), XR_SUCCESS);
  EXPECT_EQ(std::memcmp(layout.floorUuid.data, numbered(1).data, 16), 0);
  EXPECT_EQ(std::memcmp(layout.ceilingUuid.data, numbered(2).data, 16), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(walls[i].data, numbered(3 + i).data, 16), 0) << i;

  // An anchor without a room layout gives a plain validation failure here, not the
  // COMPONENT_NOT_SUPPORTED code that the bounding box reads return.
  const XrSpace bare = anchorWith<Bounded2DComponent>([](auto&) {});
  EXPECT_EQ(Scene::impl_xrGetSpaceRoomLayoutQV(session(), bare, &layout), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(Scene::impl_xrGetSpaceRoomLayoutQV(session(), room, nullptr), XR_ERROR_VALIDATION_FAILURE);
}

TEST_F(SceneLayersTest, TriangleMeshArraysFollowTheTwoCallRuleEachOnItsOwn) {
  const XrSpace shape = anchorWith<TriangleMeshComponent>([](auto& c) {
    // Vertex i is (i, 2i, -1), so the last of the eight has x = 7, the value looked for below to
    // prove the whole array was copied.
    for (int i = 0; i < 8; ++i) c.vertices.push_back({float(i), float(i) * 2.0f, -1.0f});
    c.indices = {0, 1, 2, 2, 3, 0};
  });
  struct Case {
    const char* name;
    uint32_t vertexCapacity;
    uint32_t indexCapacity;
    XrResult expected;
    bool verticesWritten;
    bool indicesWritten;
  };
  // Zero capacity turns one array into a count query while the other is still written. A capacity
  // that is non-zero but too small refuses both: with 4 vertices and 6 indices the indices would
  // fit, yet they stay unwritten.
  const std::vector<Case> cases = {
      {"counts only", 0, 0, XR_SUCCESS, false, false},
      {"vertex capacity 4", 4, 6, XR_ERROR_SIZE_INSUFFICIENT, false, false},
      {"index capacity 5", 8, 5, XR_ERROR_SIZE_INSUFFICIENT, false, false},
      {"indices only", 0, 6, XR_SUCCESS, false, true},
      {"vertices only", 8, 0, XR_SUCCESS, true, false},
      {"both, room to spare", 10, 10, XR_SUCCESS, true, true},
  };
  for (const auto& c : cases) {
    // Both buffers have 10 slots, more than the 8 vertices and 6 indices, and hold filler values.
    // This leaves a slot past each end to show an overrun, even when the capacity passed is 10.
    std::vector<XrVector3f> vertices(10, XrVector3f{-9.0f, -9.0f, -9.0f});
    std::vector<uint32_t> indices(10, 99);
    XrSpaceTriangleMeshVEXA mesh{XR_TYPE_SPACE_TRIANGLE_MESH_VEXA, nullptr, c.vertexCapacity, 0, vertices.data(),
                                 c.indexCapacity, 0, indices.data()};
    XrSpaceTriangleMeshGetInfoVEXA info{XR_TYPE_SPACE_TRIANGLE_MESH_GET_INFO_VEXA};
    EXPECT_EQ(Mesh::impl_xrGetSpaceTriangleMeshVEXA(shape, &info, &mesh), c.expected) << c.name;
    EXPECT_EQ(mesh.vertexCountOutput, 8u) << c.name;
    EXPECT_EQ(mesh.indexCountOutput, 6u) << c.name;
    EXPECT_EQ(vertices[7].x, c.verticesWritten ? 7.0f : -9.0f) << c.name;
    EXPECT_EQ(vertices[8].x, -9.0f) << c.name;
    // Index 4 of {0, 1, 2, 2, 3, 0} is 3. Slot 6 is the first one past the list and must keep its
    // filler.
    EXPECT_EQ(indices[4], c.indicesWritten ? 3u : 99u) << c.name;
    EXPECT_EQ(indices[6], 99u) << c.name;
  }
  EXPECT_EQ(Mesh::impl_xrGetSpaceTriangleMeshVEXA(shape, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE);
}

TEST_F(SceneLayersTest, ContainerListsItsUuidsByTheTwoCallRule) {
  const XrSpace container =
      anchorWith<SpaceContainerComponent>([](auto& c) { c.spaces = {numbered(7), numbered(8)}; });
  XrUuidEXT uuids[2] = {};
  XrSpaceContainerQV out{XR_TYPE_SPACE_CONTAINER_QV, nullptr, 0, 0, uuids};
  EXPECT_EQ(XrApiLayerEXTSpatialEntity::impl_xrGetSpaceContainerQV(session(), container, &out), XR_SUCCESS);
  EXPECT_EQ(out.uuidCountOutput, 2u);
  EXPECT_EQ(uuids[0].data[15], 0) << "a count query writes no uuid";
  out.uuidCapacityInput = 1;
  EXPECT_EQ(XrApiLayerEXTSpatialEntity::impl_xrGetSpaceContainerQV(session(), container, &out),
            XR_ERROR_SIZE_INSUFFICIENT);
  out.uuidCapacityInput = 2;
  ASSERT_EQ(XrApiLayerEXTSpatialEntity::impl_xrGetSpaceContainerQV(session(), container, &out), XR_SUCCESS);
  EXPECT_EQ(std::memcmp(uuids[0].data, numbered(7).data, 16), 0);
  EXPECT_EQ(std::memcmp(uuids[1].data, numbered(8).data, 16), 0);

  // The same output struct is used again after the two-uuid container, so a count of 0 must have
  // been written by this call. An empty container is a success, not an error.
  const XrSpace empty = anchorWith<SpaceContainerComponent>([](auto&) {});
  out.uuidCapacityInput = 0;
  EXPECT_EQ(XrApiLayerEXTSpatialEntity::impl_xrGetSpaceContainerQV(session(), empty, &out), XR_SUCCESS);
  EXPECT_EQ(out.uuidCountOutput, 0u);
}

TEST_F(SceneLayersTest, DynamicObjectClassComesFromTheComponent) {
  // Nothing is filled in, so the keyboard class read below is the value the component starts with.
  const XrSpace keyboard = anchorWith<DynamicObjectComponent>([](auto&) {});
  XrDynamicObjectDataVEXA data{XR_TYPE_DYNAMIC_OBJECT_DATA_VEXA};
  data.classType = XrDynamicObjectClassVEXA(0);
  ASSERT_EQ(Tracker::impl_xrGetSpaceDynamicObjectDataVEXA(keyboard, &data), XR_SUCCESS);
  EXPECT_EQ(data.classType, XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA);
  EXPECT_EQ(Tracker::impl_xrGetSpaceDynamicObjectDataVEXA(keyboard, nullptr), XR_ERROR_VALIDATION_FAILURE);
  setStatus(keyboard, XR_SPACE_COMPONENT_TYPE_DYNAMIC_OBJECT_DATA_VEXA, false, false);
  EXPECT_EQ(Tracker::impl_xrGetSpaceDynamicObjectDataVEXA(keyboard, &data), XR_ERROR_SPACE_COMPONENT_NOT_ENABLED_QV);
}

TEST_F(SceneLayersTest, CopiesAreIndependentOfTheRegistry) {
  const XrSpace labelled = anchorWith<SemanticLabelsComponent>([](auto& c) { c.labels = {"wall"}; });
  // copyComponent returns an optional holding the component by value. The label added to the copy
  // must not appear in the read that follows, which goes back to the registry.
  auto copy = AnchorService::instance()->copyComponent<SemanticLabelsComponent>(uuidOf(labelled));
  ASSERT_TRUE(copy.has_value());
  copy->labels.push_back("window");
  char buffer[16] = {};
  XrSemanticLabelsQV labels{XR_TYPE_SEMANTIC_LABELS_QV, nullptr, sizeof(buffer), 0, buffer};
  ASSERT_EQ(Scene::impl_xrGetSpaceSemanticLabelsQV(session(), labelled, &labels), XR_SUCCESS);
  EXPECT_STREQ(buffer, "wall");
}

TEST_F(SceneLayersTest, SessionTeardownDestroysItsTrackerAndSpaceUsers) {
  XrDynamicObjectTrackerCreateInfoVEXA info{XR_TYPE_DYNAMIC_OBJECT_TRACKER_CREATE_INFO_VEXA};
  XrDynamicObjectTrackerVEXA tracker = XR_NULL_HANDLE;
  ASSERT_EQ(Tracker::impl_xrCreateDynamicObjectTrackerVEXA(session(), &info, &tracker), XR_SUCCESS);
  ASSERT_NE(ObjectRegistry::getInstance()->getPtr(tracker), nullptr);
  // MAX_ENUM is what a new tracker holds until a set call succeeds. The refused call below must
  // leave exactly this value.
  EXPECT_EQ(ObjectRegistry::getInstance()->getPtr(tracker)->trackingType(), XR_DYNAMIC_OBJECT_CLASS_MAX_ENUM_VEXA);

  // Every class must name one, the first as the others; a refused call
  // leaves the tracker as it was.
  const XrDynamicObjectClassVEXA unnamed[3] = {XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA, XrDynamicObjectClassVEXA(3),
                                               XrDynamicObjectClassVEXA(5)};
  XrDynamicObjectTrackedClassesSetInfoVEXA setInfo{XR_TYPE_DYNAMIC_OBJECT_TRACKED_CLASSES_SET_INFO_VEXA, nullptr, 3,
                                                   unnamed};
  ASSERT_EQ(Tracker::impl_xrSetDynamicObjectTrackedClassesVEXA(tracker, &setInfo), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_EQ(ObjectRegistry::getInstance()->getPtr(tracker)->trackingType(), XR_DYNAMIC_OBJECT_CLASS_MAX_ENUM_VEXA);
  const XrDynamicObjectClassVEXA classes[3] = {XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA,
                                               XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA,
                                               XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA};
  // Only the array is swapped; the count of 3 in setInfo stays, so success depends on the class
  // values alone.
  setInfo.trackedClasses = classes;
  ASSERT_EQ(Tracker::impl_xrSetDynamicObjectTrackedClassesVEXA(tracker, &setInfo), XR_SUCCESS);
  EXPECT_EQ(ObjectRegistry::getInstance()->getPtr(tracker)->trackingType(), XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA)
      << "only the first class is kept";

  // The shared references keep the user records alive past the session, so their handles can still
  // be read and looked up after the destroy.
  std::vector<std::shared_ptr<XrSpaceUserQVData>> users;
  for (XrSpaceUserIdQV id : {11ull, 12ull}) {
    XrSpaceUserQV handle = XR_NULL_HANDLE;
    XrSpaceUserCreateInfoQV userInfo{XR_TYPE_SPACE_USER_CREATE_INFO_QV, nullptr, id};
    ASSERT_EQ((XrHandleImpl<XrSpaceUserQV, XrSpaceUserQVData>::createHandle(handle, session_, &userInfo)), XR_SUCCESS);
    users.push_back(ObjectRegistry::getInstance()->getPtr(handle));
    // Creating the handle does not enter the user in the session's table; this call does.
    UserService::instance()->setUser(session_, users.back());
  }

  // The handle value is saved because it is the key for the tracker lookup after the session has
  // gone.
  const XrSession handle = session();
  ASSERT_EQ(SessionHandles::destroyHandle(handle), XR_SUCCESS);
  EXPECT_EQ(ObjectRegistry::getInstance()->getPtr(tracker), nullptr);
  XrDynamicObjectTrackerVEXA left = XR_NULL_HANDLE;
  EXPECT_FALSE(XrDynamicObjectTrackerService::instance()->TryGetDynamicObjectTracker(handle, &left));
  for (const auto& user : users) {
    EXPECT_EQ(ObjectRegistry::getInstance()->getPtr(user->getHandle()), nullptr) << user->getThisUserID();
  }
}

// Threads, each on a session of its own, make and drop trackers and space
// users while others read and rewrite one anchor's labels; run under
// ThreadSanitizer this shows the tracker map, the user tables and the
// component reads are locked.
TEST_F(SceneLayersTest, ThreadsUseTrackersUsersAndSceneReadsAtOnce) {
  constexpr int kRounds = 100;
  // The sessions are created before any thread starts and the vector is not resized afterwards, so
  // the threads can keep references into it.
  std::vector<std::shared_ptr<XrSessionData>> sessions = {session_, makeSession(), makeSession()};
  const XrSpace labelled = anchorWith<SemanticLabelsComponent>([](auto& c) { c.labels = {"a"}; });
  const AnchorUuid labelledUuid = uuidOf(labelled);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < sessions.size(); ++t) {
    // The index is captured by value because the loop changes it while the thread may still be
    // starting.
    threads.emplace_back([&, t] {
      const auto& session = sessions[t];
      XrDynamicObjectTrackerCreateInfoVEXA info{XR_TYPE_DYNAMIC_OBJECT_TRACKER_CREATE_INFO_VEXA};
      // setInfo stores the address of this variable, so it has to live as long as the rounds
      // below.
      const XrDynamicObjectClassVEXA keyboard = XR_DYNAMIC_OBJECT_CLASS_KEYBOARD_VEXA;
      XrDynamicObjectTrackedClassesSetInfoVEXA setInfo{XR_TYPE_DYNAMIC_OBJECT_TRACKED_CLASSES_SET_INFO_VEXA, nullptr,
                                                       1, &keyboard};
      for (int round = 0; round < kRounds; ++round) {
        XrDynamicObjectTrackerVEXA tracker = XR_NULL_HANDLE;
        EXPECT_EQ(Tracker::impl_xrCreateDynamicObjectTrackerVEXA(session->getHandle(), &info, &tracker), XR_SUCCESS);
        EXPECT_EQ(Tracker::impl_xrSetDynamicObjectTrackedClassesVEXA(tracker, &setInfo), XR_SUCCESS);
        // The destroy belongs in the round: a session holds one tracker at a time, and the next
        // create would otherwise return LIMIT_REACHED.
        EXPECT_EQ(Tracker::impl_xrDestroyDynamicObjectTrackerVEXA(tracker), XR_SUCCESS);

        XrSpaceUserQV handle = XR_NULL_HANDLE;
        // The ids cycle through 0, 1 and 2. Each user is removed at the end of its round, so a
        // repeated id does not meet an old entry.
        XrSpaceUserCreateInfoQV userInfo{XR_TYPE_SPACE_USER_CREATE_INFO_QV, nullptr, XrSpaceUserIdQV(round % 3)};
        ASSERT_EQ((XrHandleImpl<XrSpaceUserQV, XrSpaceUserQVData>::createHandle(handle, session, &userInfo)),
                  XR_SUCCESS);
        auto user = ObjectRegistry::getInstance()->getPtr(handle);
        UserService::instance()->setUser(session, user);
        EXPECT_TRUE(UserService::instance()->hasUser(session, user));
        UserService::instance()->removeUser(session, user);
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      // The list changes between one and four labels. Four give 4 * 5 + 3 + 1 = 24 bytes with
      // commas and NUL, which fits the reader's 64, so the reader can demand success each time.
      AnchorService::instance()->updateComponent<SemanticLabelsComponent>(labelledUuid, [round](auto& c) {
        c.labels.assign(1 + round % 4, "label");
      });
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      char buffer[64];
      XrSemanticLabelsQV labels{XR_TYPE_SEMANTIC_LABELS_QV, nullptr, sizeof(buffer), 0, buffer};
      EXPECT_EQ(Scene::impl_xrGetSpaceSemanticLabelsQV(session(), labelled, &labels), XR_SUCCESS);
      // The length of the text and the reported count must describe the same list. If the writer
      // could get in between the two, they would differ.
      EXPECT_EQ(std::strlen(buffer) + 1, labels.bufferCountOutput);
    }
  });
  for (auto& thread : threads) thread.join();
  for (const auto& session : sessions) {
    XrDynamicObjectTrackerVEXA left = XR_NULL_HANDLE;
    EXPECT_FALSE(XrDynamicObjectTrackerService::instance()->TryGetDynamicObjectTracker(session->getHandle(), &left));
  }
  // Starts at 1 because session 0 is the fixture's and is destroyed in TearDown.
  for (std::size_t i = 1; i < sessions.size(); ++i) SessionHandles::destroyHandle(sessions[i]->getHandle());
}

TEST_F(SceneLayersTest, ThreadsCreatingOneSessionsTrackerAtOnceShareOne) {
  constexpr int kThreads = 4;
  // The starting value is neither of the two results counted below, so a slot left unwritten would
  // make the counts fail.
  std::vector<XrResult> results(kThreads, XR_ERROR_RUNTIME_FAILURE);
  std::vector<XrDynamicObjectTrackerVEXA> trackers(kThreads, XR_NULL_HANDLE);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      XrDynamicObjectTrackerCreateInfoVEXA info{XR_TYPE_DYNAMIC_OBJECT_TRACKER_CREATE_INFO_VEXA};
      results[t] = Tracker::impl_xrCreateDynamicObjectTrackerVEXA(session(), &info, &trackers[t]);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), XR_SUCCESS), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), XR_ERROR_LIMIT_REACHED), kThreads - 1);
  // The calls that lose with LIMIT_REACHED still hand back the existing tracker, so all four slots
  // hold one handle. The tracker is left for the session's destruction to take.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(trackers[t], trackers[0]) << t;
}

// The space-user table on records of two sessions.
class UserTableTest : public SceneLayersTest {
 protected:
  // Makes a user handle but does not put it in the table, so a test can hold two handles with one
  // id. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<XrSpaceUserQVData> user(const std::shared_ptr<XrSessionData>& session, XrSpaceUserIdQV id) {
    XrSpaceUserQV handle = XR_NULL_HANDLE;
    XrSpaceUserCreateInfoQV info{XR_TYPE_SPACE_USER_CREATE_INFO_QV, nullptr, id};
    EXPECT_EQ((XrHandleImpl<XrSpaceUserQV, XrSpaceUserQVData>::createHandle(handle, session, &info)), XR_SUCCESS);
    return ObjectRegistry::getInstance()->getPtr(handle);
  }
  // Formats the record's address with %p, to match the way the log messages name a session.
  static std::string in(const std::shared_ptr<XrSessionData>& session) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", static_cast<void*>(session.get()));
    return text;
  }
  // The log messages give the user handle as a decimal number, so the handle is converted before
  // printing.
  static std::string number(const std::shared_ptr<XrSpaceUserQVData>& user) {
    return std::to_string(reinterpret_cast<uint64_t>(user->getHandle()));
  }
  UserManager& users() { return *UserService::instance(); }
};

TEST_F(UserTableTest, OneIdTwoHandlesIsReportedAndTheLaterWins) {
  const auto first = user(session_, 42);
  const auto second = user(session_, 42);
  users().setUser(session_, first);
  EXPECT_TRUE(users().hasUser(session_, first));
  users().setUser(session_, second);
  EXPECT_EQ(logs_.count("User id: 42 is already in use in session " + in(session_) + " (old user handle: " +
                        number(first) + "), replacing with handle " + number(second)),
            1);
  EXPECT_NE(ObjectRegistry::getInstance()->getPtr(first->getHandle()), nullptr) << "the old handle is not destroyed";
  EXPECT_TRUE(users().hasUser(session_, second));
  // The id 42 is in the table, but under another handle, so the answer is no. The lookup compares
  // handles as well as ids, and reports the mismatch in the shorter message checked next.
  EXPECT_FALSE(users().hasUser(session_, first));
  EXPECT_EQ(logs_.count("User id: 42 is already in use in session " + in(session_) + " (old user handle: " +
                        number(second) + ")"),
            1);

  // removeUser destroys the stored handle, whichever was passed in, and drops the table.
  users().removeUser(session_, first);
  EXPECT_EQ(ObjectRegistry::getInstance()->getPtr(second->getHandle()), nullptr);
  // Cleared so that the count below covers the last lookup alone. An id with no entry gives a
  // quiet no, in contrast to the mismatch above.
  logs_.clear();
  EXPECT_FALSE(users().hasUser(session_, second));
  EXPECT_EQ(logs_.countPrefix("User id:"), 0);
  // The replaced handle is no longer in the table, so removeUser did not destroy it and the test
  // has to.
  XrHandleImpl<XrSpaceUserQV, XrSpaceUserQVData>::destroyHandle(first->getHandle());
}

TEST_F(UserTableTest, SessionsKeepTablesOfTheirOwn) {
  auto other = makeSession();
  const auto here = user(session_, 7);
  // The same id as in the first session. Since each session has its own table, this is no conflict
  // and nothing is logged.
  const auto there = user(other, 7);
  users().setUser(session_, here);
  users().setUser(other, there);
  EXPECT_TRUE(users().hasUser(session_, here));
  EXPECT_TRUE(users().hasUser(other, there));
  EXPECT_EQ(logs_.countPrefix("User id:"), 0);
  ASSERT_EQ(SessionHandles::destroyHandle(other->getHandle()), XR_SUCCESS);
  EXPECT_EQ(ObjectRegistry::getInstance()->getPtr(there->getHandle()), nullptr);
  EXPECT_NE(ObjectRegistry::getInstance()->getPtr(here->getHandle()), nullptr);
  EXPECT_TRUE(users().hasUser(session_, here));
}

TEST(UserIdSource, OnlyGeneratedInAnyCaseSelectsTheGeneratedSource) {
  struct Case {
    const char* text;
    UserIdSourceType expected;
  };
  // The match ignores case but takes the whole text: "generated " with its trailing space is not
  // trimmed and falls back to Default.
  for (const Case& c : {Case{"generated", UserIdSourceType::Generated}, Case{"Generated", UserIdSourceType::Generated},
                        Case{"GENERATED", UserIdSourceType::Generated}, Case{"generated ", UserIdSourceType::Default},
                        Case{"", UserIdSourceType::Default}, Case{"default", UserIdSourceType::Default}}) {
    EXPECT_EQ(UserManager::getUserIdSourceTypeFromString(c.text), c.expected) << "'" << c.text << "'";
  }
}

// A configuration registry whose core configuration the test chooses.
struct ChosenCoreConfiguration : ConfigurationRegistry {
  // Returns a reference to the member, so a value assigned to `core` by the test is seen at the
  // next call without installing the service again.
  const nlohmann::json& getCoreConfigJson() override { return core; }
  std::string getPersistDir() override { return "/data/persist"; }
  nlohmann::json core;
};

TEST(AnchorFilePath, JoinsTheConfiguredNameToThePersistentFolder) {
  struct Made : ConfigurationRegistry {};
  // The service manager is shared by the whole process, so the registry in place is kept and put
  // back at the end for the tests that run later.
  auto saved = ServiceManager::getInstance().getService<ConfigurationRegistry, Made>();
  auto chosen = std::make_shared<ChosenCoreConfiguration>();
  ServiceManager::getInstance().setService<ConfigurationRegistry>(chosen);
  struct Case {
    nlohmann::json core;
    std::string expected;
  };
  // A relative name is appended to the folder, subfolders included, while an absolute one replaces
  // the folder, as joining std::filesystem paths does. A missing key, or a configuration that is
  // an array instead of an object, gives an empty path.
  const std::vector<Case> cases = {
      {{{"app_anchor_data", "anchors.json"}}, "/data/persist/anchors.json"},
      {{{"app_anchor_data", "sub/anchors.json"}}, "/data/persist/sub/anchors.json"},
      {{{"app_anchor_data", "/elsewhere/anchors.json"}}, "/elsewhere/anchors.json"},
      {{{"other", "x"}}, ""},
      {nlohmann::json::array({"app_anchor_data"}), ""},
  };
  for (const auto& c : cases) {
    chosen->core = c.core;
    EXPECT_EQ(anchor_utils::GetFilePath("app_anchor_data").string(), c.expected) << c.core.dump();
  }
  // A key that is present with a number as its value is not treated like a missing one: the JSON
  // library's type_error reaches the caller.
  chosen->core = {{"app_anchor_data", 3}};
  EXPECT_THROW(anchor_utils::GetFilePath("app_anchor_data"), nlohmann::json::type_error);
  // The checks above are EXPECTs, so a failed one still gets as far as this restore.
  ServiceManager::getInstance().setService<ConfigurationRegistry>(saved);
}

}  // namespace
}  // namespace tessaly::test
