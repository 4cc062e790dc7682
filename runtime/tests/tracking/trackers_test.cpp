// Hand-tracker records on a session record made directly: joints carried by a
// turned wrist into a base space, the hand-scale factor of a recording without
// a scale, and the trackers' registration with their session.

#include <gtest/gtest.h>

#include <cmath>

#include "sim_configuration_registry.h"
#include "sim_space_data.h"
#include "tracking/hands/sim_hand_tracker_service.h"
#include "tracking_test_support.h"

namespace tessaly {
namespace {

using TrackerHandles = XrHandleImpl<XrHandTrackerEXT, XrHandTrackerEXTData>;

// Checks the joints a hand tracker reports against positions and velocities worked out separately
// from the recorded gesture. A test first calls useGesture, which writes the gesture and renews
// the hand data, then creates trackers and, where needed, sets a wrist pose and makes base spaces.
// getJointLocations then combines recording, wrist and base space. The left hand is on hand
// tracking for the whole fixture, while the right hand is left on controllers.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationRegistry::instance()->setValue("tracking/input/left"_jp, 1);
    test::freshService<XrHandTrackerService>();
    XrInstance handle = XR_NULL_HANDLE;
    ASSERT_EQ(test::createInstanceRecord(handle, "trackers", {}, XR_MAKE_VERSION(1, 0, 0)), XR_SUCCESS);
    instance_ = ObjectRegistry::getInstance()->getPtr(handle);
    session_ = ObjectRegistry::getInstance()->getPtr(test::createSessionRecord(instance_));
  }
  void TearDown() override {
    // The registry is shared by the tests of this process, so the left hand is put back on
    // controllers for whatever runs next.
    ConfigurationRegistry::instance()->setValue("tracking/input/left"_jp, 0);
    for (const auto& space : spaces_) {
      XrHandleImpl<XrSpace, XrSpaceData>::destroyHandle(space->getHandle());
    }
    // A test may already have destroyed the session itself, as the last one does; the check keeps
    // it from being destroyed twice.
    if (ObjectRegistry::getInstance()->isHandleRegistered(session_->getHandle())) {
      XrHandleImpl<XrSession, XrSessionData>::destroyHandle(session_->getHandle());
    }
    test::destroyInstanceRecord(instance_);
  }

  // Configures one gesture (the test gesture, changed by `change`) and makes the hand data afresh.
  template <class Change>
  void useGesture(const std::string& name, Change change) {
    nlohmann::json gesture = test::gestureJson();
    // The change is applied before the gesture is written, so the file already holds the altered
    // recording.
    change(gesture);
    test::writeJson(test::trackingHome() / "gestures" / (name + ".json"), gesture);
    test::writeCoreConfiguration({{"tracking", {{"hand", {{"joints_path", {{name, "gestures/" + name + ".json"}}}}}}}});
    // Comes last, so that the new hand data is made when both the gesture file and the
    // configuration naming it are in place.
    test::freshHandData();
  }

  std::shared_ptr<XrHandTrackerEXTData> makeTracker(XrHandEXT hand) {
    XrHandTrackerCreateInfoEXT info{XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
    info.hand = hand;
    XrHandTrackerEXT tracker = XR_NULL_HANDLE;
    EXPECT_EQ(TrackerHandles::createHandle(tracker, session_, &info), XR_SUCCESS);
    auto record = ObjectRegistry::getInstance()->getPtr(tracker);
    XrHandTrackerService::instance()->initializeHandTracker(record);
    return record;
  }

  std::shared_ptr<XrSpaceData> makeSpace(XrReferenceSpaceType type, const XrPosef& pose) {
    XrSpace space = XR_NULL_HANDLE;
    // EXPECT, because an ASSERT cannot be used in a function that returns a value. The extra
    // parentheses keep the comma between the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((XrHandleImpl<XrSpace, XrSpaceData>::createHandle(space, session_, type, pose)), XR_SUCCESS);
    // Remembered so that TearDown can destroy the spaces before their session.
    spaces_.push_back(ObjectRegistry::getInstance()->getPtr(space));
    return spaces_.back();
  }

  std::shared_ptr<XrInstanceData> instance_;
  std::shared_ptr<XrSessionData> session_;
  std::vector<std::shared_ptr<XrSpaceData>> spaces_;
};

// Compares axis by axis with a tolerance of 0.0001, a tenth of a millimetre for positions. A NaN
// fails, since comparisons with it are false.
bool near(const XrVector3f& a, const XrVector3f& b) {
  return std::fabs(a.x - b.x) < 1e-4f && std::fabs(a.y - b.y) < 1e-4f && std::fabs(a.z - b.z) < 1e-4f;
}

TEST_F(TrackerTest, JointsFollowATurnedWristIntoTheBaseSpace) {
  useGesture("turned", [](nlohmann::json&) {});
  auto tracker = makeTracker(XR_HAND_LEFT_EXT);
  EXPECT_TRUE(tracker->isActive()) << "the left hand's input source is hand tracking";
  const XrPosefImpl wrist({0.0f, 0.38268343f, 0.0f, 0.92387953f}, {0.2f, 1.3f, -0.4f});  // 45 degrees about Y
  HandDataService::instance()->setWristPose(XR_HAND_LEFT_EXT, wrist);
  // A base space turned and moved in stage.
  const XrPosefImpl base({0.0f, 0.0f, 0.38268343f, 0.92387953f}, {1.0f, 0.5f, 0.0f});
  auto space = makeSpace(XR_REFERENCE_SPACE_TYPE_STAGE, base);

  XrHandJointLocationEXT joints[XR_HAND_JOINT_COUNT_EXT]{};
  XrHandJointLocationsEXT locations{XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
  locations.jointCount = XR_HAND_JOINT_COUNT_EXT;
  locations.jointLocations = joints;
  ASSERT_EQ(tracker->getJointLocations(1000, space, &locations), XR_SUCCESS);
  EXPECT_TRUE(locations.isActive);
  // Recorded joint i at (0.01 i, 1 + 0.001 i, -0.3); the recorded wrist is joint 1.
  const XrVector3fImpl pJ(0.01f, 1.001f, -0.3f);
  for (int i = 0; i < XR_HAND_JOINT_COUNT_EXT; ++i) {
    const XrVector3fImpl pP(0.01f * i, 1.0f + 0.001f * i, -0.3f);
    // The joint's offset from the recorded wrist is turned by the new wrist and added to its
    // position. For joint 11 the offset is (0.1, 0.01, 0); 45 degrees about Y make it (0.0707,
    // 0.01, -0.0707), which puts the joint at (0.2707, 1.31, -0.4707) in stage. Joint 1 alone has
    // a recorded orientation of its own, a quarter turn about Y.
    const XrPosefImpl inStage(multiplyQuaternions(wrist.orientation, i == 1 ? XrQuaternionf{0.0f, 0.70710677f, 0.0f,
                                                                                            0.70710677f}
                                                                            : XrQuaternionf{0.0f, 0.0f, 0.0f, 1.0f}),
                              XrVector3fImpl(wrist.position) + wrist.rotate(pP - pJ));
    // The inverse of the base pose takes the stage pose into the base space's coordinates.
    const XrPosefImpl expected = base.getInverted() * inStage;
    EXPECT_TRUE(near(joints[i].pose.position, expected.position))
        << "joint " << i << ": " << XrPosefImpl(joints[i].pose).toString() << " not " << expected.toString();
    // A quaternion and its negative describe the same rotation, so the sign is dropped. The size
    // of w gives the angle of the rotation.
    EXPECT_NEAR(std::fabs(joints[i].pose.orientation.w), std::fabs(expected.orientation.w), 1e-4f) << i;
  }
}

TEST_F(TrackerTest, JointVelocitiesTurnAndScaleLikeTheJoints) {
  useGesture("moving", [](nlohmann::json&) {});
  auto tracker = makeTracker(XR_HAND_LEFT_EXT);
  HandDataService::instance()->setWristPose(XR_HAND_LEFT_EXT, XrPosefImpl({0.0f, 0.0f, 0.0f, 1.0f}, {0.2f, 1.3f, -0.4f}));
  // Recorded joint i moves along +x at 0.2 i m/s and turns about +z at 0.1 i rad/s;
  // the hand as placed keeps the recording's axes, so the stage sees the same.
  const float quarter = 0.70710677f;
  struct Case {
    const char* what;
    XrQuaternionf base;        // the base space's orientation in stage
    bool halfSize;             // the application asks for half the recorded hand scale
    XrVector3f linearPerIndex;  // expected, per unit of the joint index
    XrVector3f angularPerIndex;
  };
  const Case cases[] = {
      {"stage axes", {0.0f, 0.0f, 0.0f, 1.0f}, false, {0.2f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.1f}},
      // Stage +x is the base's +z, stage +z the base's -x.
      {"base turned 90 degrees about y", {0.0f, quarter, 0.0f, quarter}, false, {0.0f, 0.0f, 0.2f}, {-0.1f, 0.0f, 0.0f}},
      {"turned base, half-size hand", {0.0f, quarter, 0.0f, quarter}, true, {0.0f, 0.0f, 0.1f}, {-0.1f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The space is also moved away from the origin. A fixed offset must not show up in the
    // velocities; only its orientation may.
    auto space = makeSpace(XR_REFERENCE_SPACE_TYPE_STAGE, XrPosefImpl(c.base, {1.0f, 0.0f, 2.0f}));
    XrHandTrackingScaleQV scale{XR_TYPE_HAND_TRACKING_SCALE_QV};
    scale.overrideHandScale = XR_TRUE;
    // 1 asked for over 2 recorded gives a factor of 0.5. Linear velocity shrinks with the hand,
    // from 0.2 to 0.1 per index, while angular velocity stays at 0.1.
    scale.overrideValueInput = 1.0f;  // the recording's sensor output is 2
    XrHandJointVelocityEXT velocities[XR_HAND_JOINT_COUNT_EXT]{};
    XrHandJointVelocitiesEXT chained{XR_TYPE_HAND_JOINT_VELOCITIES_EXT};
    // The scale structure hangs behind the velocities, which hang behind the locations, so the
    // tracker has to follow the chain past its first link to find it.
    chained.next = c.halfSize ? &scale : nullptr;
    chained.jointCount = XR_HAND_JOINT_COUNT_EXT;
    chained.jointVelocities = velocities;
    XrHandJointLocationEXT joints[XR_HAND_JOINT_COUNT_EXT]{};
    XrHandJointLocationsEXT locations{XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
    locations.next = &chained;
    locations.jointCount = XR_HAND_JOINT_COUNT_EXT;
    locations.jointLocations = joints;
    ASSERT_EQ(tracker->getJointLocations(1000, space, &locations), XR_SUCCESS);
    ASSERT_TRUE(locations.isActive);
    for (int i = 0; i < XR_HAND_JOINT_COUNT_EXT; ++i) {
      const float n = static_cast<float>(i);
      // For joint 10 in the turned base this gives 2 m/s along z, and 1 m/s with the half-size
      // hand.
      const XrVector3f linear{c.linearPerIndex.x * n, c.linearPerIndex.y * n, c.linearPerIndex.z * n};
      const XrVector3f angular{c.angularPerIndex.x * n, c.angularPerIndex.y * n, c.angularPerIndex.z * n};
      // 3 is the linear-valid bit (1) plus the angular-valid bit (2). Joint 0 has zero velocity,
      // the same as the cleared array, so for it the flags are what shows that it was filled in.
      EXPECT_EQ(velocities[i].velocityFlags, 3u) << i;
      EXPECT_TRUE(near(velocities[i].linearVelocity, linear))
          << "joint " << i << ": " << velocities[i].linearVelocity.x << ", " << velocities[i].linearVelocity.y << ", "
          << velocities[i].linearVelocity.z;
      EXPECT_TRUE(near(velocities[i].angularVelocity, angular))
          << "joint " << i << ": " << velocities[i].angularVelocity.x << ", " << velocities[i].angularVelocity.y
          << ", " << velocities[i].angularVelocity.z;
    }
  }
}

TEST_F(TrackerTest, ARecordingWithoutScaleKeepsTheJointsSize) {
  // Removes the scale from the left hand of the first frame, which leaves the tracker no recorded
  // size to divide by.
  useGesture("unscaled", [](nlohmann::json& gesture) {
    gesture["hand_frames"][0]["left"].erase("tracking_scale");
  });
  auto tracker = makeTracker(XR_HAND_LEFT_EXT);
  auto stage = makeSpace(XR_REFERENCE_SPACE_TYPE_STAGE, XrPosefImpl());
  XrHandTrackingScaleQV scale{XR_TYPE_HAND_TRACKING_SCALE_QV};
  XrHandJointLocationEXT joints[XR_HAND_JOINT_COUNT_EXT]{};
  XrHandJointLocationsEXT locations{XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
  locations.next = &scale;
  locations.jointCount = XR_HAND_JOINT_COUNT_EXT;
  locations.jointLocations = joints;
  for (const bool overridden : {false, true}) {
    scale.overrideHandScale = overridden ? XR_TRUE : XR_FALSE;
    // Set in both passes; in the first the override is off and the value must be ignored.
    scale.overrideValueInput = 3.0f;
    ASSERT_EQ(tracker->getJointLocations(1000, stage, &locations), XR_SUCCESS);
    EXPECT_EQ(scale.sensorOutput, 0.0f);
    // The requested value is still reported back, although the joints keep their recorded size.
    EXPECT_EQ(scale.currentOutput, overridden ? 3.0f : 0.0f);
    // Factor 1: positions and radii as recorded, never infinite or NaN.
    EXPECT_FLOAT_EQ(joints[10].radius, 0.01f) << overridden;
    // No wrist pose is set in this test, so the expected wrist is the unturned one at (-0.3, 1.4,
    // -0.5). Joint 10 lies nine steps from the wrist joint, 9 times 0.01 in x and 9 times 0.001 in
    // y. With a factor of 3 the x offset would be 0.27 instead of 0.09.
    EXPECT_TRUE(near(joints[10].pose.position, XrVector3fImpl(-0.3f + 0.09f, 1.4f + 0.009f, -0.5f))) << overridden;
  }
}

TEST_F(TrackerTest, TrackersLeaveWithTheirHandleOrSession) {
  useGesture("plain", [](nlohmann::json&) {});
  auto left = makeTracker(XR_HAND_LEFT_EXT);
  auto right = makeTracker(XR_HAND_RIGHT_EXT);
  EXPECT_FALSE(right->isActive()) << "the right hand stays on controllers";
  XrHandTrackerService* service = XrHandTrackerService::instance();
  std::shared_ptr<XrHandTrackerEXTData> found;
  // 9 is neither of the two hands and still has to find a tracker.
  ASSERT_TRUE(service->tryGetHand(session_, static_cast<XrHandEXT>(9), found));
  EXPECT_EQ(found, right) << "any value but the left hand is the right hand";
  EXPECT_EQ(service->isRegisteredHandTracker(left), XR_SUCCESS);

  ASSERT_EQ(TrackerHandles::destroyHandle(right->getHandle()), XR_SUCCESS);
  // right still holds the record here, so these checks are about the registration and the
  // implementation being gone, not about the object being freed.
  EXPECT_EQ(service->isRegisteredHandTracker(right), XR_ERROR_HANDLE_INVALID);
  EXPECT_FALSE(service->tryGetHand(session_, XR_HAND_RIGHT_EXT, found));
  EXPECT_EQ(right->getImpl(), nullptr);

  // The left tracker is not destroyed by itself; it must lose its handle and its session when the
  // session goes.
  ASSERT_EQ((XrHandleImpl<XrSession, XrSessionData>::destroyHandle(session_->getHandle())), XR_SUCCESS);
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(left->getHandle()));
  EXPECT_EQ(left->getSession(), nullptr);
  XrHandJointLocationEXT joints[XR_HAND_JOINT_COUNT_EXT]{};
  XrHandJointLocationsEXT locations{XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
  locations.jointCount = XR_HAND_JOINT_COUNT_EXT;
  locations.jointLocations = joints;
  // The locations structure is filled in correctly, so the error is not down to a wrong type or
  // joint count. The record outlives its handle because left still refers to it, and a late call
  // must return an error instead of crashing.
  EXPECT_EQ(left->getJointLocations(1000, nullptr, &locations), XR_ERROR_RUNTIME_FAILURE) << "no implementation left";
}

}  // namespace
}  // namespace tessaly
