// Reference and action spaces located in STAGE space.

#include <cmath>

#include "om_actions.h"
#include "sim_path_service.h"
#include "sim_space_data.h"

namespace tessaly::test {
namespace {

// Checks where spaces end up in STAGE and which validity flags and velocities come with them. The
// fixture opens a session, and its helpers create spaces by handle and fetch the records from
// ObjectRegistry, on which the tests call getLocationInStage. Fixed reference spaces depend on
// their offset alone, the view space on the headset state, and action spaces on the last synced
// value of a pose action. That last test therefore has to attach, focus and sync before it can
// expect a tracked pose.
constexpr float kEps = 1e-5f;
// Sine and cosine of 45 degrees, half of the 90-degree turn about Y, which takes -Z to -X.
const XrQuaternionf kQuarterTurnY{0.0f, 0.70710678f, 0.0f, 0.70710678f};

class SpaceTest : public ObjectModelTest {
 protected:
  void SetUp() override {
    // The base must run first, because createSession needs the instance_ it prepares.
    ObjectModelTest::SetUp();
    session_ = createSession(instance_);
  }
  // Hands the result back instead of expecting success, so that refusals can be tested too. Rely
  // on out only after XR_SUCCESS.
  XrResult makeReference(XrReferenceSpaceType type, XrPosef pose, std::shared_ptr<XrSpaceData>& out) {
    XrSpace handle = XR_NULL_HANDLE;
    const XrResult result = SpaceHandles::createHandle(handle, session_, type, pose);
    out = ObjectRegistry::getInstance()->getPtr(handle);
    return result;
  }
  // Expects creation to succeed even for an action that cannot be located: a wrong type, unknown
  // handle or missing path is reported later, by getLocationInStage.
  std::shared_ptr<XrSpaceData> makeActionSpace(XrAction action, XrPath subactionPath, XrPosef pose) {
    XrSpace handle = XR_NULL_HANDLE;
    EXPECT_EQ((SpaceHandles::createHandle(handle, session_, action, subactionPath, pose)),
              XR_SUCCESS);
    return ObjectRegistry::getInstance()->getPtr(handle);
  }
  // Compares signs as they are, so q and -q count as different here and the expected quaternion
  // must carry the sign that the code produces.
  static void expectPose(const XrPosef& pose, XrQuaternionf o, XrVector3f p) {
    EXPECT_NEAR(pose.orientation.x, o.x, kEps);
    EXPECT_NEAR(pose.orientation.y, o.y, kEps);
    EXPECT_NEAR(pose.orientation.z, o.z, kEps);
    EXPECT_NEAR(pose.orientation.w, o.w, kEps);
    EXPECT_NEAR(pose.position.x, p.x, kEps);
    EXPECT_NEAR(pose.position.y, p.y, kEps);
    EXPECT_NEAR(pose.position.z, p.z, kEps);
  }
  std::shared_ptr<XrSessionData> session_;
};

TEST_F(SpaceTest, ReferenceSpacesInStage) {
  struct Case {
    const char* name;
    XrReferenceSpaceType type;
    XrPosef pose;
    XrQuaternionf orientation;
    XrVector3f position;
  };
  // LOCAL sits 1.7 above STAGE with the same orientation. In "LOCAL turned and moved" the offset
  // (0, 0, -1) is given in LOCAL and is not turned by the space's own orientation, so the result
  // is (0, 1.7, -1).
  const Case cases[] = {
      {"LOCAL identity", XR_REFERENCE_SPACE_TYPE_LOCAL, XrPosefImpl::identity(), {0, 0, 0, 1}, {0, 1.7f, 0}},
      {"STAGE identity", XR_REFERENCE_SPACE_TYPE_STAGE, XrPosefImpl::identity(), {0, 0, 0, 1}, {0, 0, 0}},
      {"LOCAL moved", XR_REFERENCE_SPACE_TYPE_LOCAL, {{0, 0, 0, 1}, {1, 0, 0}}, {0, 0, 0, 1}, {1, 1.7f, 0}},
      {"LOCAL turned and moved", XR_REFERENCE_SPACE_TYPE_LOCAL, {kQuarterTurnY, {0, 0, -1}}, kQuarterTurnY, {0, 1.7f, -1}},
      {"STAGE turned and moved", XR_REFERENCE_SPACE_TYPE_STAGE, {kQuarterTurnY, {2, 0, 0}}, kQuarterTurnY, {2, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<XrSpaceData> space;
    ASSERT_EQ(makeReference(c.type, c.pose, space), XR_SUCCESS);
    XrSpaceData::SpaceLocation location;
    ASSERT_EQ(space->getLocationInStage(1, location), XR_SUCCESS);
    // 15 is all four location bits: orientation valid 1, position valid 2, orientation tracked 4,
    // position tracked 8.
    EXPECT_EQ(location.locationFlags, 15u);
    expectPose(location.pose, c.orientation, c.position);
    XrSpaceData::SpaceLocation later;
    // Asking again for a much later time must give the same pose, since these spaces do not move.
    ASSERT_EQ(space->getLocationInStage(999999999, later), XR_SUCCESS);
    expectPose(later.pose, c.orientation, c.position);
  }
  const XrPosefImpl& offset = XrSpaceData::getDefaultViewOffset();
  EXPECT_FLOAT_EQ(offset.position.y, 1.7f);
}

TEST_F(SpaceTest, CreationRefusesOtherTypesAndNonUnitOrientations) {
  std::shared_ptr<XrSpaceData> space;
  // The handle value the next successful creation would use. If it is still unregistered after the
  // three refusals, none of them left an object behind.
  const XrSpace before = handleFromValue<XrSpace>(XrHandleData<XrSpace_T*, XrSpaceData>::nextObjectId_.load());
  EXPECT_EQ(makeReference(XR_REFERENCE_SPACE_TYPE_LOCAL, {{0, 0, 0, 0.9f}, {0, 0, 0}}, space), XR_ERROR_POSE_INVALID);
  // Both the type and the pose are unacceptable here, so the error returned reveals which check
  // runs first.
  EXPECT_EQ(makeReference(static_cast<XrReferenceSpaceType>(1000426000), {{0, 0, 0, 0.9f}, {0, 0, 0}}, space),
            XR_ERROR_REFERENCE_SPACE_UNSUPPORTED)
      << "the type is checked before the pose";
  EXPECT_EQ(makeReference(XR_REFERENCE_SPACE_TYPE_UNBOUNDED_MSFT, XrPosefImpl::identity(), space),
            XR_ERROR_REFERENCE_SPACE_UNSUPPORTED);
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(before));

  logs_.clear();
  ASSERT_EQ(makeReference(XR_REFERENCE_SPACE_TYPE_LOCAL, {{0, 0, 0, 1}, {0, 0, -2}}, space), XR_SUCCESS);
  EXPECT_EQ(logs_.count(formatString("Space (ReferenceSpace) created (%p): type(XR_REFERENCE_SPACE_TYPE_LOCAL), "
                                     "pose({(0.000, 0.000, 0.000, 1.000), (0.000, 0.000, -2.000)})",
                                     static_cast<void*>(space.get()))),
            1);
  logs_.clear();
  // space keeps the record alive after its handle is gone, so its address can still be matched in
  // the log.
  ASSERT_EQ(SpaceHandles::destroyHandle(space->getHandle()), XR_SUCCESS);
  EXPECT_EQ(logs_.count(formatString("Space (ReferenceSpace) destroyed (%p)", static_cast<void*>(space.get()))), 1);
  EXPECT_EQ(logs_.countPrefix("Unexpected Failure"), 0);
}

TEST_F(SpaceTest, ViewSpaceReportsTheHeadsetStateAsItIs) {
  struct Case {
    bool orientationValid, positionValid, orientationTracked, positionTracked, linearValid, angularValid;
    XrSpaceLocationFlags flags;
    XrSpaceVelocityFlags velocityFlags;
  };
  // The flags are sums of the booleans. In the second row orientation valid 1 and orientation
  // tracked 4 give 0x5, and linear velocity alone gives 0x1; in the third, 2 and 8 give 0xA.
  const Case cases[] = {
      {true, true, true, true, false, false, 0xF, 0},
      {true, false, true, false, true, false, 0x5, 0x1},
      {false, true, false, true, false, true, 0xA, 0x2},
      {false, false, false, false, true, true, 0x0, 0x3},
  };
  std::shared_ptr<XrSpaceData> view;
  ASSERT_EQ(makeReference(XR_REFERENCE_SPACE_TYPE_VIEW, {{0, 0, 0, 1}, {0, 0, -0.5f}}, view), XR_SUCCESS);
  for (const auto& c : cases) {
    // This is a local copy, so the edits count only once it is handed back through updateState,
    // followed by update(), before the space is located.
    Headset::State state = headset_->nextState();
    state.location.orientationValid = c.orientationValid;
    state.location.positionValid = c.positionValid;
    state.location.orientationTracked = c.orientationTracked;
    state.location.positionTracked = c.positionTracked;
    state.location.linearVelocityValid = c.linearValid;
    state.location.angularVelocityValid = c.angularValid;
    state.location.linearVelocity = {0.5f, 0, 0};
    state.location.angularVelocity = {0, 2.0f, 0};
    state.location.pose = {kQuarterTurnY, {0, 1.6f, 0}};
    headset_->updateState(state);
    headset_->update();

    XrSpaceData::SpaceLocation location;
    // The nines are markers: a velocity that is not valid must leave the caller's value untouched,
    // so 9 is expected back.
    location.linearVelocity = {9, 9, 9};
    location.angularVelocity = {9, 9, 9};
    ASSERT_EQ(view->getLocationInStage(1, location), XR_SUCCESS);
    // Flags do not hold back the pose. The last row expects no location flags at all and still the
    // full pose.
    EXPECT_EQ(location.locationFlags, c.flags);
    EXPECT_EQ(location.velocityFlags, c.velocityFlags);
    EXPECT_FLOAT_EQ(location.linearVelocity.x, c.linearValid ? 0.5f : 9.0f);
    EXPECT_FLOAT_EQ(location.angularVelocity.y, c.angularValid ? 2.0f : 9.0f);
    // Half a metre in front of a head turned a quarter to the left.
    expectPose(location.pose, kQuarterTurnY, {-0.5f, 1.6f, 0});
  }
}

TEST_F(SpaceTest, ActionSpacesFollowTheirPoseAction) {
  auto inputs = RecordingInputSources::install();
  auto set = makeActionSet(instance_, "gameplay");
  const XrPath left = PathService::instance()->getTopLevelPath(TopLevelPathID::HandLeft);
  // The action is limited to the left hand, which is why the space made for the right hand further
  // down finds no value.
  auto pose = makeAction(set, "grip", XR_ACTION_TYPE_POSE_INPUT, {left});
  auto button = makeAction(set, "select", XR_ACTION_TYPE_BOOLEAN_INPUT);

  logs_.clear();
  auto space = makeActionSpace(pose->getHandle(), left, {{0, 0, 0, 1}, {0, 0, -0.1f}});
  EXPECT_EQ(logs_.count(formatString("Space (ActionSpace) created (%p): subactionPath(/user/hand/left), "
                                     "pose({(0.000, 0.000, 0.000, 1.000), (0.000, 0.000, -0.100)})",
                                     static_cast<void*>(space.get()))),
            1);
  XrSpaceData::SpaceLocation location;
  ASSERT_EQ(space->getLocationInStage(1, location), XR_SUCCESS);
  EXPECT_EQ(location.locationFlags, 0u) << "an inactive pose action is not an error";
  // With nothing to follow yet, the space's own offset is returned as the pose.
  expectPose(location.pose, {0, 0, 0, 1}, {0, 0, -0.1f});

  // After a focused sync the action carries the controller pose.
  auto running = runningSession(instance_);
  XrActionSet sets[] = {set->getHandle()};
  XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
  attach.countActionSets = 1;
  attach.actionSets = sets;
  // Sets must be attached before they can be synced, and a session without focus would not get
  // plain XR_SUCCESS from the sync, so focus comes in between.
  ASSERT_EQ(running->attachActionSets(&attach), XR_SUCCESS);
  focus(running);
  // XR_NULL_PATH as the subaction path stands for all subaction paths of the set.
  XrActiveActionSet active{set->getHandle(), XR_NULL_PATH};
  XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
  sync.countActiveActionSets = 1;
  sync.activeActionSets = &active;
  ASSERT_EQ(running->syncActions(&sync, {}), XR_SUCCESS);
  // The space belongs to session_, while the sync ran on running. The new pose arrives all the
  // same, because it is read from the action.
  ASSERT_EQ(space->getLocationInStage(1, location), XR_SUCCESS);
  EXPECT_EQ(location.locationFlags, 0xFu);
  EXPECT_EQ(location.velocityFlags, 0x1u);
  EXPECT_FLOAT_EQ(location.linearVelocity.x, 1.0f) << "velocities are copied, not transformed";
  // Without rotation the offsets add up: -0.4 is the controller's -0.3 and the space's own -0.1.
  expectPose(location.pose, {0, 0, 0, 1}, {0.2f, 1.0f, -0.4f});

  // The three spaces below fail in different ways, and each error is distinct: an action that is
  // no pose, a handle that names no action, and a path the action does not have.
  auto onButton = makeActionSpace(button->getHandle(), XR_NULL_PATH, XrPosefImpl::identity());
  EXPECT_EQ(onButton->getLocationInStage(1, location), XR_ERROR_VALIDATION_FAILURE);
  auto onUnknown = makeActionSpace(handleFromValue<XrAction>(0x4444), XR_NULL_PATH, XrPosefImpl::identity());
  EXPECT_EQ(onUnknown->getLocationInStage(1, location), XR_ERROR_HANDLE_INVALID);
  auto onRight = makeActionSpace(pose->getHandle(), PathService::instance()->getTopLevelPath(TopLevelPathID::HandRight),
                                 XrPosefImpl::identity());
  EXPECT_EQ(onRight->getLocationInStage(1, location), XR_ERROR_RUNTIME_FAILURE) << "no value for that path";

  ASSERT_EQ(ActionHandles::destroyHandle(pose->getHandle()), XR_SUCCESS);
  // The test drops its own reference as well as the handle, so the space has to cope with an
  // action that no longer exists.
  pose.reset();
  EXPECT_EQ(space->getLocationInStage(1, location), XR_ERROR_HANDLE_INVALID) << "the action is gone";
}

}  // namespace
}  // namespace tessaly::test
