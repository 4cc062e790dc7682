// The eye, body and face players, their services and tracker records in
// process, on a test clock: loading of both recording forms, playback from a
// restart to the end of a pass, the shared player, the gaze and joint
// placement on the simulated head, the headset sync, the joint-count checks
// and the calibration height.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "input_device/sim_controller_service.h"
#include "input_device/sim_headset.h"
#include "sim_path_service.h"
#include "movement_test_support.h"
#include "runtime_test_support.h"
#include "sim_handle_impl.h"
#include "sim_instance_data.h"
#include "sim_session_data.h"
#include "sim_space_data.h"
#include "tracking_test_support.h"

namespace tessaly {
namespace {

using SpaceHandles = XrHandleImpl<XrSpace, XrSpaceData>;
using EyeHandles = XrHandleImpl<XrEyeTrackerQV, XrEyeTrackerQVData>;
using BodyHandles = XrHandleImpl<XrBodyTrackerQV, XrBodyTrackerQVData>;
using FaceHandles = XrHandleImpl<XrFaceTrackerQV, XrFaceTrackerQVData>;
using Face2Handles = XrHandleImpl<XrFaceTracker2QV, XrFaceTracker2QVData>;

// The quaternion has w last, so this is no rotation and no offset. Spaces made with it coincide
// with the origin of their reference space.
constexpr XrPosef kIdentity{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

// Builds an instance, a session, a simulated headset and three spaces for each test, and lets the
// test move time by writing now_. Trackers are made in two steps, a handle first and then the
// service's initialization, which connects them to the player. bodyFrame and eyeFrame turn an
// answer back into the number of the recorded frame, so playback can be checked as a row of
// integers. A query is not free of effects: one made past the last frame can end the pass, so the
// number and order of queries matter.
class MovementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures the fixture and not the value, so a later write to now_ is seen at the
    // next reading of the clock.
    test::freshMovementServices([this] { return now_; });
    XrInstance handle = XR_NULL_HANDLE;
    ASSERT_EQ(test::createInstanceRecord(handle, "movement", {}, XR_MAKE_VERSION(1, 0, 0)), XR_SUCCESS);
    instance_ = ObjectRegistry::getInstance()->getPtr(handle);
    // The order is fixed by what each step needs: the session record is made from the instance,
    // and the spaces below are made from the session.
    session_ = ObjectRegistry::getInstance()->getPtr(test::createSessionRecord(instance_));
    test::freshService<ControllerService>();
    // The headset is constructed from the instance record, so this has to follow the instance's
    // creation.
    ControllerService::instance()->registerController(PathService::instance()->getTopLevelPath(TopLevelPathID::Head),
                                                      std::make_shared<Headset>(instance_));
    local_ = space(XR_REFERENCE_SPACE_TYPE_LOCAL);
    stage_ = space(XR_REFERENCE_SPACE_TYPE_STAGE);
    view_ = space(XR_REFERENCE_SPACE_TYPE_VIEW);
  }
  void TearDown() override { test::destroyInstanceRecord(instance_); }

  std::shared_ptr<XrSpaceData> space(XrReferenceSpaceType type) {
    XrSpace handle = XR_NULL_HANDLE;
    // An EXPECT, because the fatal ASSERT form cannot be used in a function that returns a value.
    // The other helpers that return something do the same.
    EXPECT_EQ(SpaceHandles::createHandle(handle, session_, type, kIdentity), XR_SUCCESS);
    return ObjectRegistry::getInstance()->getPtr(handle);
  }

  // A recording of the given text configured as the one to play.
  std::string useRecording(const std::string& text, const std::string& extension = ".json") {
    const std::string path = test::writeRecording(text, extension);
    // The tests call this before they initialize their first tracker, so that the player finds the
    // path configured.
    test::configureRecording(path);
    return path;
  }

  // `expected` applies to the initialization and not to the handle, which must be created in any
  // case. A test can therefore ask for a tracker whose initialization fails and still query the
  // record it gets back.
  std::shared_ptr<XrBodyTrackerQVData> bodyTracker(XrBodyJointSetQV set = XR_BODY_JOINT_SET_DEFAULT_QV,
                                                   XrResult expected = XR_SUCCESS) {
    XrBodyTrackerCreateInfoQV info{XR_TYPE_BODY_TRACKER_CREATE_INFO_QV, nullptr, set};
    XrBodyTrackerQV handle = XR_NULL_HANDLE;
    EXPECT_EQ(BodyHandles::createHandle(handle, session_, &info), XR_SUCCESS);
    auto tracker = ObjectRegistry::getInstance()->getPtr(handle);
    EXPECT_EQ(XrBodyService::instance()->initializeBodyTracker(tracker), expected);
    return tracker;
  }
  std::shared_ptr<XrEyeTrackerQVData> eyeTracker() {
    XrEyeTrackerCreateInfoQV info{XR_TYPE_EYE_TRACKER_CREATE_INFO_QV};
    XrEyeTrackerQV handle = XR_NULL_HANDLE;
    EXPECT_EQ(EyeHandles::createHandle(handle, session_, &info), XR_SUCCESS);
    auto tracker = ObjectRegistry::getInstance()->getPtr(handle);
    EXPECT_EQ(XrEyeService::instance()->initializeEyeTracker(tracker), XR_SUCCESS);
    return tracker;
  }

  // Joint locations of a tracker in `base`; the result code in `result`.
  std::vector<XrBodyJointLocationQV> joints(const std::shared_ptr<XrBodyTrackerQVData>& tracker,
                                            const std::shared_ptr<XrSpaceData>& base, XrResult& result,
                                            std::uint32_t count = 70) {
    // The same count sizes the buffer and fills jointCount, so the runtime is never told of more
    // room than there is.
    std::vector<XrBodyJointLocationQV> out(count);
    XrBodyJointLocationsQV locations{XR_TYPE_BODY_JOINT_LOCATIONS_QV};
    locations.jointCount = count;
    locations.jointLocations = out.data();
    result = tracker->getBodyJointsData(XrTimeImpl::now(), base, &locations);
    return out;
  }
  // The recorded frame that joint 0 of the answer comes from (-1 when none matches).
  int bodyFrame(const std::shared_ptr<XrBodyTrackerQVData>& tracker) {
    // Joints are recorded relative to LOCAL, so in that space the answer can be compared with the
    // recording directly. This makes one query of the player for each call, which counts towards
    // ending a pass. A failed query skips the loop and gives -1.
    XrResult result = XR_SUCCESS;
    const auto located = joints(tracker, local_, result);
    for (int k = 0; k < 3 && result == XR_SUCCESS; ++k) {
      if (test::nearPose(located[0].pose, test::recordedJoint(k, 0))) {
        return k;
      }
    }
    return -1;
  }
  int eyeFrame(const std::shared_ptr<XrEyeTrackerQVData>& tracker) {
    XrEyeGazesQV gazes{XR_TYPE_EYE_GAZES_QV};
    // Seen from the head (VIEW), the gazes are the recorded ones.
    if (tracker->getEyeData(XrTimeImpl::now(), view_, &gazes) != XR_SUCCESS) {
      return -1;
    }
    for (int k = 0; k < 3; ++k) {
      // The left gaze is enough to identify the frame. The lowest matching frame wins, and -1
      // means that the pose fits none of the three.
      if (test::nearPose(gazes.gaze[0].gazePose, test::recordedGaze(k, 0))) {
        return k;
      }
    }
    return -1;
  }
  void placeHead(const XrPosef& pose) {
    auto headset = instance_->getHeadset();
    // Starts from the pending state so that everything but the pose is kept. updateState stores
    // the new state as pending, and update makes it the one that the spaces are located from.
    // Without the second call, VIEW would stay where it was.
    Headset::State state = headset->nextState();
    state.location.pose = pose;
    headset->updateState(state);
    headset->update();
  }

  // Test clock in seconds. It stands still until a test writes it, so queries made between two
  // writes see the same moment.
  double now_ = 10.0;
  std::shared_ptr<XrInstanceData> instance_;
  std::shared_ptr<XrSessionData> session_;
  std::shared_ptr<XrSpaceData> local_, stage_, view_;
};

// Loads each file with all three players and compares their codes: 0 for loaded, -2 for refused. A
// file that cannot be parsed fails for all three, while a missing or empty section fails just for
// the player that needs it.
TEST_F(MovementTest, PlayersLoadTheirPartOfBothFormsAndRefuseBadFiles) {
  const nlohmann::json full = test::movementJson();
  nlohmann::json unknownKey = full;
  // The extra key sits deep inside the eye section, yet the body and face players must refuse the
  // file too, because parsing covers the whole document.
  unknownKey["eyeTracking"]["eyeFrames"][0]["surprise"] = 1;
  nlohmann::json eyeOnly = {{"eyeTracking", full["eyeTracking"]}};
  nlohmann::json noSkeleton = full;
  // Body frames remain, but without a skeleton the body player must not load. The eye and face
  // players are unaffected.
  noSkeleton["bodyTracking"].erase("skeletonFrames");
  nlohmann::json noFrames = full;
  // An empty list is treated like a missing section and refused, so a loaded player has at least
  // one frame to answer with.
  noFrames["faceTracking"]["faceFrames"] = nlohmann::json::array();
  struct Case {
    const char* name;
    std::string text;
    std::string extension;
    int eye, body, face;
  };
  // The "field names" case shows that names with underscores are accepted beside the camel-case
  // ones, and that a single eye frame is enough. The ".JSON" case has good content and fails
  // because extensions are compared with their case.
  const std::vector<Case> cases = {
      {"json", full.dump(), ".json", 0, 0, 0},
      {"json with comments", "// recorded\n" + full.dump(1), ".json", 0, 0, 0},
      {"field names", R"({"eye_tracking": {"eye_frames": [{"seconds_from_start_of_recording": 0}]}})", ".json", 0,
       -2, -2},
      {"binary", test::toBinary(full), ".bin", 0, 0, 0},
      {"unknown key", unknownKey.dump(), ".json", -2, -2, -2},
      {"other extension", test::toBinary(full), ".pb", -2, -2, -2},
      {"upper-case extension", full.dump(), ".JSON", -2, -2, -2},
      {"malformed binary", "\x0a\xff\xff", ".bin", -2, -2, -2},
      {"eye only", eyeOnly.dump(), ".json", 0, -2, -2},
      {"joints without skeleton", noSkeleton.dump(), ".json", 0, -2, 0},
      {"empty face frames", noFrames.dump(), ".json", 0, 0, -2},
  };
  test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::writeRecording(c.text, c.extension);
    // New players for each case, so that data loaded from one file cannot hide the refusal of the
    // next.
    XrEyeDataImpl eye;
    XrBodyDataImpl body;
    XrFaceDataImpl face;
    EXPECT_EQ(eye.loadData(path, ReplayMethod::Once), c.eye);
    EXPECT_EQ(body.loadData(path, ReplayMethod::Once), c.body);
    EXPECT_EQ(face.loadData(path, ReplayMethod::Once), c.face);
  }
  // Two cases have a refused extension, ".pb" and ".JSON". The lower bound leaves open how many of
  // the three players log each file.
  EXPECT_GE(log.countPrefix("Unknown file type: movement/recording_"), 2);
}

// Both players use the same path, first with a lone brace in the file and then with a full
// recording. If a failed read were remembered by path, the second load would still give -2.
TEST_F(MovementTest, AFailedReadIsTriedAgainOnceTheFileIsThere) {
  const std::string path = test::writeRecording("{", ".json");
  test::LogCapture log;
  XrEyeDataImpl first;
  EXPECT_EQ(first.loadData(path, ReplayMethod::Once), -2);
  test::writeJson(test::trackingHome() / path, test::movementJson());
  XrEyeDataImpl second;
  EXPECT_EQ(second.loadData(path, ReplayMethod::Once), 0);
}

TEST_F(MovementTest, JsonAndBinaryGiveTheSameFrames) {
  const nlohmann::json full = test::movementJson();
  const std::string paths[] = {test::writeRecording(full.dump(), ".json"),
                               test::writeRecording(test::toBinary(full), ".bin")};
  std::vector<float> answers[2];
  for (int form = 0; form < 2; ++form) {
    // These players are built directly with the test clock, without the services, so each form
    // gets its own set and nothing is shared between the two rounds.
    XrBodyDataImpl body([this] { return now_; });
    XrEyeDataImpl eye([this] { return now_; });
    XrFaceDataImpl face([this] { return now_; });
    ASSERT_EQ(body.loadData(paths[form], ReplayMethod::Once), 0);
    ASSERT_EQ(eye.loadData(paths[form], ReplayMethod::Once), 0);
    ASSERT_EQ(face.loadData(paths[form], ReplayMethod::Once), 0);
    body.play();
    eye.play();
    face.play();
    for (double at : {0.0, 0.1, 0.2}) {
      now_ = 100.0 + at;
      std::vector<XrBodyJointLocationQV> located(84);
      XrBodyJointLocationsQV locations{XR_TYPE_BODY_JOINT_LOCATIONS_QV};
      locations.jointCount = 84;
      locations.jointLocations = located.data();
      // The player is called below the tracker records, so session and space are passed by hand
      // and the count of 84 is not checked against any tracker's joint set.
      ASSERT_EQ(body.getBodyJointsData(session_, XrTimeImpl::now(), stage_, &locations), XR_SUCCESS);
      XrEyeGazesQV gazes{XR_TYPE_EYE_GAZES_QV};
      ASSERT_EQ(eye.getEyeData(session_, XrTimeImpl::now(), local_, &gazes), XR_SUCCESS);
      std::vector<float> weights(70);
      float confidences[2] = {};
      XrFaceExpressionInfo2QV info{XR_TYPE_FACE_EXPRESSION_INFO2_QV};
      XrFaceExpressionWeights2QV faceWeights{XR_TYPE_FACE_EXPRESSION_WEIGHTS2_QV};
      faceWeights.weightCount = 70;
      faceWeights.weights = weights.data();
      faceWeights.confidenceCount = 2;
      faceWeights.confidences = confidences;
      ASSERT_EQ(face.getFaceData(&info, &faceWeights), XR_SUCCESS);
      for (const auto& joint : located) {
        // The pose is four orientation floats followed by three position floats, so seven values
        // are read from the first one on.
        const float* values = &joint.pose.orientation.x;
        answers[form].insert(answers[form].end(), values, values + 7);
      }
      for (const auto& gaze : gazes.gaze) {
        const float* values = &gaze.gazePose.orientation.x;
        answers[form].insert(answers[form].end(), values, values + 7);
        answers[form].push_back(gaze.gazeConfidence);
      }
      answers[form].insert(answers[form].end(), weights.begin(), weights.end());
      answers[form].insert(answers[form].end(), confidences, confidences + 2);
    }
    // Puts the clock back so that the second form loads and starts at the same time as the first.
    // Otherwise the two rounds would not be comparable.
    now_ = 10.0;
  }
  // Each moment adds 84 x 7 joint values, 2 x 8 gaze values and 70 + 2 face values, 676 in all, so
  // three moments give 2028 floats. They are compared for exact equality: both forms must yield
  // the same bits, not just close values.
  ASSERT_EQ(answers[0].size(), answers[1].size());
  EXPECT_TRUE(answers[0] == answers[1]);
}

TEST_F(MovementTest, ARestartPlaysForwardAndAPassEndsOnTheFirstFrame) {
  useRecording(test::movementJson().dump());
  auto body = bodyTracker();
  auto eye = eyeTracker();
  struct Step {
    const char* what;
    double clock;
    bool restart;
    int bodyFrame;
    int eyeFrame;
  };
  const std::vector<Step> steps = {
      {"just loaded", 10.0, false, 0, 0},
      {"an hour later", 3610.0, false, 0, 0},
      {"right after a restart", 3610.0, true, 0, 0},
      {"0.15 s into the pass", 3610.15, false, 1, 1},
      {"past the last frame: taken once", 3610.25, false, 2, 2},
      {"after the pass", 3610.3, false, 0, 0},
      {"long after the pass", 3700.0, false, 0, 0},
      {"a second restart", 3700.0, true, 0, 0},
      {"into the second pass", 3700.15, false, 1, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    now_ = step.clock;
    if (step.restart) {
      // Each service restarts its own player, so body and eyes have to be started separately to
      // run in step.
      XrBodyService::instance()->playRandomMovement();
      XrEyeService::instance()->playRandomMovement();
    }
    // Exactly one query for each player in each step. A second body query in the step past the
    // last frame would already get frame 0.
    EXPECT_EQ(bodyFrame(body), step.bodyFrame);
    EXPECT_EQ(eyeFrame(eye), step.eyeFrame);
  }
}

// A tracker of each version reads the same face player, but they treat the end of a pass
// differently. The recording is made with its validity off, which the second version passes on.
TEST_F(MovementTest, FaceQueriesOfTheFirstVersionHoldTheLastFrame) {
  useRecording(test::movementJson(3, 84, 84, 70, false).dump());
  XrFaceTrackerCreateInfoQV info{XR_TYPE_FACE_TRACKER_CREATE_INFO_QV};
  XrFaceTrackerQV handle = XR_NULL_HANDLE;
  ASSERT_EQ(FaceHandles::createHandle(handle, session_, &info), XR_SUCCESS);
  auto first = ObjectRegistry::getInstance()->getPtr(handle);
  ASSERT_EQ(XrFaceService::instance()->initializeFaceTracker(first), XR_SUCCESS);
  XrFaceTrackerCreateInfo2QV info2{XR_TYPE_FACE_TRACKER_CREATE_INFO2_QV};
  XrFaceTracker2QV handle2 = XR_NULL_HANDLE;
  ASSERT_EQ(Face2Handles::createHandle(handle2, session_, &info2), XR_SUCCESS);
  auto second = ObjectRegistry::getInstance()->getPtr(handle2);
  ASSERT_EQ(XrFaceService::instance()->initializeFaceTracker2(second), XR_SUCCESS);

  // The recorded frame of weight 0, or -1 on failure; `valid` receives the reported validity.
  auto v1 = [&](XrBool32& valid) {
    float weights[63] = {};
    float confidences[2] = {};
    XrFaceExpressionInfoQV query{XR_TYPE_FACE_EXPRESSION_INFO_QV};
    XrFaceExpressionWeightsQV out{XR_TYPE_FACE_EXPRESSION_WEIGHTS_QV, nullptr, 63, weights, 2, confidences};
    if (first->getFaceData(&query, &out) != XR_SUCCESS) {
      return -1;
    }
    valid = out.status.isValid;
    // The whole part of weight 0 is the frame number, so casting it to int tells the frame. The
    // last weight is then checked against that same frame, which shows that the weights were not
    // mixed from two frames.
    EXPECT_FLOAT_EQ(weights[62], test::recordedWeight(static_cast<int>(weights[0]), 62));
    EXPECT_FLOAT_EQ(confidences[1], 0.6f);
    return static_cast<int>(weights[0]);
  };
  auto v2 = [&](XrBool32& valid) {
    float weights[70] = {};
    float confidences[2] = {};
    XrFaceExpressionInfo2QV query{XR_TYPE_FACE_EXPRESSION_INFO2_QV};
    XrFaceExpressionWeights2QV out{XR_TYPE_FACE_EXPRESSION_WEIGHTS2_QV, nullptr, 70, weights, 2, confidences};
    if (second->getFaceData(&query, &out) != XR_SUCCESS) {
      return -1;
    }
    valid = out.isValid;
    // Index 69 lies beyond the 63 weights of the first version, so this covers the part that the
    // second version alone delivers.
    EXPECT_FLOAT_EQ(weights[69], test::recordedWeight(static_cast<int>(weights[0]), 69));
    return static_cast<int>(weights[0]);
  };
  XrBool32 valid = XR_FALSE;
  EXPECT_EQ(v1(valid), 0);
  EXPECT_EQ(valid, XR_TRUE) << "the first version reports valid whatever was recorded";
  EXPECT_EQ(v2(valid), 0);
  EXPECT_EQ(valid, XR_FALSE);

  // One second is well past the last frame at 0.2 s, so the following queries test the end of the
  // pass and not the playback inside it.
  XrFaceService::instance()->playRandomMovement();
  now_ += 1.0;
  EXPECT_EQ(v1(valid), 2);
  now_ += 1.0;
  EXPECT_EQ(v1(valid), 2) << "first-version queries stay on the last frame";
  EXPECT_EQ(v2(valid), 2) << "the second version takes the last frame and ends the pass";
  EXPECT_EQ(v2(valid), 0);
  // The first version now gives frame 0 as well: the pass was ended in the shared player by the
  // other tracker's query, not in that tracker alone.
  EXPECT_EQ(v1(valid), 0);
}

// The frames follow from the time since the restart: 0.15 s gives frame 1 to a, and 0.25 s gives
// frame 2 to b. With a player for each tracker, a's last query would also give 2.
TEST_F(MovementTest, TrackersShareOnePlayerAndLeaveWithTheirSession) {
  useRecording(test::movementJson().dump());
  auto a = eyeTracker();
  auto b = eyeTracker();
  XrEyeService::instance()->playRandomMovement();
  now_ += 0.15;
  EXPECT_EQ(eyeFrame(a), 1);
  now_ += 0.1;
  EXPECT_EQ(eyeFrame(b), 2) << "b continues where a left the shared player";
  EXPECT_EQ(eyeFrame(a), 0) << "b's query ended the pass for both";

  auto body = bodyTracker();
  EXPECT_TRUE(XrEyeService::instance()->isEyeTrackingActive(session_));
  EXPECT_TRUE(XrBodyService::instance()->isBodyTrackingActive(session_));
  // No face tracker was made, so the activity of one kind must not show up in another.
  EXPECT_FALSE(XrFaceService::instance()->isFaceTrackingActive(session_));
  EyeHandles::destroyHandle(a->getHandle());
  EXPECT_TRUE(XrEyeService::instance()->isEyeTrackingActive(session_)) << "until the session goes";
  // The handles are copied before the session goes. The shared pointers keep the records
  // themselves alive, so the registry has to be asked by handle to see whether the trackers were
  // removed.
  const XrEyeTrackerQV remaining = b->getHandle();
  const XrBodyTrackerQV bodyHandle = body->getHandle();
  XrHandleImpl<XrSession, XrSessionData>::destroyHandle(session_->getHandle());
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(remaining));
  EXPECT_FALSE(ObjectRegistry::getInstance()->isHandleRegistered(bodyHandle));
  // session_ still owns the destroyed session's record, so it can serve as the key for this
  // question.
  EXPECT_FALSE(XrEyeService::instance()->isEyeTrackingActive(session_));
  EXPECT_FALSE(XrBodyService::instance()->isBodyTrackingActive(session_));
}

// Turns the head about two axes, since with one axis a wrong order of multiplication could go
// unnoticed.
TEST_F(MovementTest, GazesSitOnAPitchedAndRolledHead) {
  useRecording(test::movementJson().dump());
  auto tracker = eyeTracker();
  const float pitch = 0.5f;
  const float roll = 0.3f;
  // Each factor uses half its angle, as quaternions require: a pitch of 0.5 gives sin 0.25 and cos
  // 0.25. The product applies the roll first and then the pitch.
  const XrQuaternionf q = test::multiply({std::sin(pitch / 2), 0.0f, 0.0f, std::cos(pitch / 2)},
                                         {0.0f, 0.0f, std::sin(roll / 2), std::cos(roll / 2)});
  const XrPosef head{q, {0.2f, 1.6f, -0.3f}};
  placeHead(head);
  struct Case {
    const char* base;
    std::shared_ptr<XrSpaceData> space;
    float lower;
  };
  // LOCAL has its origin 1.7 above the stage's, so the same point has a y that is 1.7 smaller
  // there: the head at 1.6 is at -0.1.
  for (const Case& c : {Case{"STAGE", stage_, 0.0f}, Case{"LOCAL", local_, 1.7f}}) {
    SCOPED_TRACE(c.base);
    // A time far from the present. The returned time must lie between two readings of the
    // runtime's clock, so the answer is stamped with the moment of the query and not with the time
    // asked for.
    const XrTime asked = 12345;
    const XrTime before = XrTimeImpl::nowXrTime();
    XrEyeGazesQV gazes{XR_TYPE_EYE_GAZES_QV};
    ASSERT_EQ(tracker->getEyeData(XrTimeImpl::fromXrTime(asked), c.space, &gazes), XR_SUCCESS);
    EXPECT_GE(gazes.time, before);
    EXPECT_LE(gazes.time, XrTimeImpl::nowXrTime());
    for (int eye = 0; eye < 2; ++eye) {
      // The recorded gaze is relative to the head, so the head's stage pose goes on the left of
      // the product.
      XrPosef expected = test::compose(head, test::recordedGaze(0, eye));
      expected.position.y -= c.lower;
      EXPECT_TRUE(test::nearPose(gazes.gaze[eye].gazePose, expected))
          << test::describe(gazes.gaze[eye].gazePose) << " vs " << test::describe(expected);
      EXPECT_EQ(gazes.gaze[eye].isValid, XR_TRUE);
      EXPECT_FLOAT_EQ(gazes.gaze[eye].gazeConfidence, 0.5f);
    }
  }
}

// Checks the placement in three spaces first, with the headset placed by hand, and then turns the
// sync on and expects the headset to move with the recording. Both parts use one tracker, so the
// restart in the middle is needed to get the player off frame 0.
TEST_F(MovementTest, JointsArePlacedFromLocalAndTheHeadsetCanFollowTheRecordedHead) {
  useRecording(test::movementJson().dump());
  auto tracker = bodyTracker();
  const XrPosef head{test::yaw(0.4f), {0.1f, 1.5f, 0.2f}};
  placeHead(head);
  // The pose of LOCAL in the stage, 1.7 up and not turned. Joints are recorded in LOCAL, so
  // multiplying by it from the left lifts them to STAGE.
  const XrPosef v{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.7f, 0.0f}};
  // VIEW: the stage pose (V * P) seen from the head.
  const XrPosef headInverse{{-head.orientation.x, -head.orientation.y, -head.orientation.z, head.orientation.w},
                            {0.0f, 0.0f, 0.0f}};
  const XrVector3f back = test::rotate(headInverse.orientation, head.position);
  // The inverse of a pose with rotation R and position p is R inverse with the position -(R
  // inverse x p). For a unit quaternion the inverse is the conjugate built above.
  const XrPosef fromHead{headInverse.orientation, {-back.x, -back.y, -back.z}};
  struct Case {
    const char* base;
    std::shared_ptr<XrSpaceData> space;
    XrPosef toBase;
  };
  for (const Case& c : {Case{"LOCAL", local_, kIdentity}, Case{"STAGE", stage_, v},
                        Case{"VIEW", view_, test::compose(fromHead, v)}}) {
    SCOPED_TRACE(c.base);
    // Preset to a failure, so a call that left the code unwritten would not pass as success.
    XrResult result = XR_ERROR_RUNTIME_FAILURE;
    const auto located = joints(tracker, c.space, result);
    ASSERT_EQ(result, XR_SUCCESS);
    // 69 is the last joint of the default set.
    for (int i : {0, 7, 69}) {
      const XrPosef expected = test::compose(c.toBase, test::recordedJoint(0, i));
      EXPECT_TRUE(test::nearPose(located[i].pose, expected)) << i << " " << test::describe(located[i].pose);
      EXPECT_EQ(located[i].locationFlags, 15u);
    }
  }
  auto headset = instance_->getHeadset();
  // Locating joints three times must have left the head pose alone.
  EXPECT_TRUE(test::nearPose(headset->nextState().location.pose, head)) << "the sync is off";

  XrBodyService::instance()->syncHeadsetPose(true);
  EXPECT_TRUE(XrBodyService::instance()->isSyncHeadsetPose());
  XrBodyService::instance()->playRandomMovement();
  now_ += 0.15;
  XrResult result = XR_ERROR_RUNTIME_FAILURE;
  // The returned joints are dropped on purpose: this query is what moves the headset when the sync
  // is on.
  joints(tracker, local_, result);
  ASSERT_EQ(result, XR_SUCCESS);
  // The fixed step from joint 7 to the head, given in the joint's own frame and therefore
  // multiplied on the right. Its rotation has w = 0.5, a turn of 120 degrees, which exchanges the
  // axes instead of tilting them slightly.
  const XrPosef o{{0.5f, -0.5f, 0.5f, 0.5f}, {-0.07063f, 0.0f, 0.085955f}};
  // At 0.15 s the player is on frame 1, hence recordedJoint(1, 7). The product goes from joint to
  // LOCAL to STAGE, because the headset pose is kept in the stage.
  const XrPosef expected = test::compose(test::compose(v, test::recordedJoint(1, 7)), o);
  EXPECT_TRUE(test::nearPose(headset->nextState().location.pose, expected))
      << test::describe(headset->nextState().location.pose) << " vs " << test::describe(expected);
  // The sync has changed the pending state so far. VIEW follows after this update.
  headset->update();
  XrSpaceData::SpaceLocation viewInStage;
  ASSERT_EQ(view_->getLocationInStage(1, viewInStage), XR_SUCCESS);
  EXPECT_TRUE(test::nearPose(viewInStage.pose, expected)) << "the views follow the headset";
  XrBodyService::instance()->syncHeadsetPose(false);
}

// The count has to fit the set the tracker was created with: 70 for the default set, 84 for the
// one named fullBody here, and neither for an unknown set. The tracker is created in all six
// cases, so a mismatch shows up at the queries and not at the creation.
TEST_F(MovementTest, JointCountsMustFitTheJointSet) {
  useRecording(test::movementJson().dump());
  XrBodyService::instance()->setFullBodyTrackingActive(true);
  struct Case {
    XrBodyJointSetQV set;
    std::uint32_t count;
    XrResult expected;
    const char* setName;
  };
  const auto fullBody = static_cast<XrBodyJointSetQV>(1000274000);
  const auto unknown = static_cast<XrBodyJointSetQV>(5);
  const std::vector<Case> cases = {
      {XR_BODY_JOINT_SET_DEFAULT_QV, 70, XR_SUCCESS, nullptr},
      {XR_BODY_JOINT_SET_DEFAULT_QV, 84, XR_ERROR_VALIDATION_FAILURE, "XR_BODY_JOINT_SET_DEFAULT_QV"},
      {fullBody, 84, XR_SUCCESS, nullptr},
      {fullBody, 70, XR_ERROR_VALIDATION_FAILURE, "XR_BODY_JOINT_SET_MAX_ENUM_QV"},
      {unknown, 70, XR_ERROR_VALIDATION_FAILURE, "Unknown"},
      {unknown, 84, XR_ERROR_VALIDATION_FAILURE, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.set) + " " + std::to_string(c.count));
    auto tracker = bodyTracker(c.set);
    // Capturing starts after the tracker is made, so what its creation logs is not counted.
    test::LogCapture log;
    std::vector<XrBodySkeletonJointQV> skeletonJoints(c.count);
    XrBodySkeletonQV skeleton{XR_TYPE_BODY_SKELETON_QV, nullptr, c.count, skeletonJoints.data()};
    EXPECT_EQ(tracker->getSkeletonData(&skeleton), c.expected);
    XrResult result = XR_SUCCESS;
    joints(tracker, local_, result, c.count);
    EXPECT_EQ(result, c.expected);
    if (c.setName != nullptr) {
      EXPECT_EQ(log.count(std::string("Body tracker is created with ") + c.setName +
                          " body joint set, but the skeleton is created with " + std::to_string(c.count) + " joints"),
                2);
    } else {
      EXPECT_EQ(skeletonJoints[c.count - 1].joint, static_cast<int>(c.count) - 1);
      // Each count ends its own chain: with 84 joints the last is 83 and its parent 82. A list cut
      // short or padded would fail here.
      EXPECT_EQ(skeletonJoints[c.count - 1].parentJoint, static_cast<int>(c.count) - 2);
    }
  }
}

// The count of 84 fits the joint set here, so the earlier check passes and the shortage is found
// in the recording, which has 70 joints. The code is the same validation failure as for a wrong
// count, so the log message tells the two apart.
TEST_F(MovementTest, SkeletonAndJointsNeedEnoughRecordedJoints) {
  useRecording(test::movementJson(3, 70, 70).dump());
  XrBodyService::instance()->setFullBodyTrackingActive(true);
  auto tracker = bodyTracker(static_cast<XrBodyJointSetQV>(1000274000));
  test::LogCapture log;
  std::vector<XrBodySkeletonJointQV> skeletonJoints(84);
  XrBodySkeletonQV skeleton{XR_TYPE_BODY_SKELETON_QV, nullptr, 84, skeletonJoints.data()};
  EXPECT_EQ(tracker->getSkeletonData(&skeleton), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(log.contains("Body Tracking Mock Data does not have the correct data for getSkeletonData"));
  XrResult result = XR_SUCCESS;
  joints(tracker, local_, result, 84);
  EXPECT_EQ(result, XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(log.contains("Body Tracking Mock Data does not have the correct data for getBodyJointsData"));

  // The player itself knows only the two joint counts.
  XrBodyDataImpl player;
  // 71 is neither 70 nor 84. Nothing was loaded into this player, yet the complaint it must log is
  // about the count.
  std::vector<XrBodySkeletonJointQV> odd(71);
  XrBodySkeletonQV oddSkeleton{XR_TYPE_BODY_SKELETON_QV, nullptr, 71, odd.data()};
  // Drops the messages of the tracker's queries, so the check below sees what the bare player
  // logged.
  log.clear();
  EXPECT_EQ(player.getSkeletonData(&oddSkeleton), XR_ERROR_VALIDATION_FAILURE);
  EXPECT_TRUE(log.contains("Joint count invalid."));
}

// Both ends of the range belong to it: 0.5 and 3.0 are accepted, 0.49 and 3.01 refused. NaN needs
// its own case because it compares false with everything, so a test for "below 0.5 or above 3"
// would let it through.
TEST_F(MovementTest, CalibrationHeightIsKeptWithinItsRange) {
  useRecording(test::movementJson().dump());
  auto tracker = bodyTracker();
  XrResult result = XR_SUCCESS;
  const auto before = joints(tracker, local_, result);
  struct Case {
    float height;
    XrResult expected;
    float kept;
  };
  for (const Case& c : {Case{3.0f, XR_SUCCESS, 3.0f}, Case{3.01f, XR_ERROR_VALIDATION_FAILURE, 3.0f},
                        Case{0.49f, XR_ERROR_VALIDATION_FAILURE, 3.0f}, Case{0.5f, XR_SUCCESS, 0.5f},
                        Case{std::nanf(""), XR_ERROR_VALIDATION_FAILURE, 0.5f}}) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(tracker->setBodyTrackingCalibrationHeight(c.height), c.expected);
  }
  EXPECT_EQ(tracker->resetBodyTrackingCalibrationHeight(), XR_SUCCESS);
  const auto after = joints(tracker, local_, result);
  // Neither the heights nor the reset may alter the joints. No restart lies between the two
  // queries, so both answer from frame 0 and the bytes must be equal.
  EXPECT_EQ(std::memcmp(before.data(), after.data(), before.size() * sizeof(before[0])), 0);
}

// The first initialization reports the failure, while the second succeeds although there is still
// nothing to play. The lack of data then comes out when the second tracker is queried.
TEST_F(MovementTest, WithoutARecordingPathTheFirstTrackerFailsAndLaterOnesHaveNoData) {
  test::configureRecording("");
  auto first = bodyTracker(XR_BODY_JOINT_SET_DEFAULT_QV, XR_ERROR_RUNTIME_FAILURE);
  auto second = bodyTracker();
  // Starts as success, so the failure below must have been written by the query.
  XrResult result = XR_SUCCESS;
  test::LogCapture log;
  joints(second, local_, result);
  EXPECT_EQ(result, XR_ERROR_RUNTIME_FAILURE);
  EXPECT_TRUE(log.contains("Body Tracking Mock Data does not have a data for getBodyJointsData"));
  // The failed tracker has no player: its queries answer without harm.
  joints(first, local_, result);
  EXPECT_EQ(result, XR_ERROR_RUNTIME_FAILURE);
  // Asking the service for its sync state must also work when no recording was loaded, and it must
  // then say no.
  EXPECT_FALSE(XrBodyService::instance()->isSyncHeadsetPose());
}

}  // namespace
}  // namespace tessaly
