// Gesture files loaded from a temporary folder through the configuration, the
// checks that refuse a malformed file (each with its message, the other files
// still loading), the frames the service hands out, and playback on a test clock.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fstream>

#include "sim_configuration_registry.h"
#include "tracking/sim_time_sequence.h"
#include "tracking_test_support.h"

namespace tessaly {
namespace {

using nlohmann::json;
using test::freshHandData;
using test::gestureJson;
using test::handJson;
using test::trackingHome;
using test::writeCoreConfiguration;
using test::writeJson;

// Writes each gesture under <home>/gestures/<name>.json and configures all of them.
void configureGestures(const std::vector<std::pair<std::string, json>>& gestures) {
  // Starts as an object, not null, so that an empty list of gestures still writes a valid, empty
  // "joints_path" map.
  json files = json::object();
  // The gesture's name serves twice, as the key in the configuration and as the file name. It must
  // therefore be unique in the list and usable in a path. The entry keeps the path relative to the
  // tracking home, which is also the form the load messages quote.
  for (const auto& [name, content] : gestures) {
    const std::string relative = "gestures/" + name + ".json";
    writeJson(trackingHome() / relative, content);
    files[name] = relative;
  }
  // The nested braces build one object per level, so the map ends up at tracking.hand.joints_path.
  // The files are written before the configuration that names them.
  writeCoreConfiguration({{"tracking", {{"hand", {{"joints_path", files}}}}}});
}

// One way to spoil a valid gesture. `change` edits a fresh copy in place, `message` is the check
// that must then show up in the log, and `name` becomes both gesture name and file name, so two
// rows may not share one.
struct MalformedCase {
  const char* name;
  std::function<void(json&)> change;
  const char* message;
};

// All the malformed files are loaded in a single pass together with one good file. That proves
// each is refused on its own account and that no refusal stops the loading of the rest.
TEST(GestureFiles, EachMalformedFileIsRefusedWithItsMessageWhileTheOthersLoad) {
  // The explicit json& return type matters: without it the lambda would return a copy and the
  // edits would be lost. It reaches into the first frame only, and the rows below all use the
  // default right hand.
  const auto hand = [](json& g, const char* side = "right") -> json& { return g["hand_frames"][0][side]; };
  // The rows go from the top of the document down to the nested sections, each with one spoilt
  // spot, so the message names exactly the check that spot should trip. Array erasures leave a
  // size one short: erase(25) on 26 joints leaves 25, and erase(2) on a position leaves two
  // numbers. A frame that is the number 5 fails as lacking "is_active", because contains() is
  // simply false on a value that is not an object.
  const std::vector<MalformedCase> cases = {
      {"empty_object", [](json& g) { g = json::object(); }, "Failed Expectation: !gesture.empty()"},
      {"top_array", [](json& g) { g = json::array({1}); }, "Failed Expectation: gesture.is_object()"},
      {"no_start", [](json& g) { g.erase("START"); }, "Unexpected Failure: gesture.contains(\"START\")"},
      {"start_number", [](json& g) { g["START"] = 3; }, "Unexpected Failure: gesture[\"START\"].is_object()"},
      {"no_timestamp", [](json& g) { g["START"] = json::object({{"x", 1}}); },
       "Unexpected Failure: startGesture.contains(\"Timestamp\")"},
      {"timestamp_text", [](json& g) { g["START"]["Timestamp"] = "0"; },
       "Unexpected Failure: startGesture[\"Timestamp\"].is_number()"},
      {"no_frames", [](json& g) { g.erase("hand_frames"); }, "Unexpected Failure: gesture.contains(\"hand_frames\")"},
      {"frames_object", [](json& g) { g["hand_frames"] = json::object({{"a", 1}}); },
       "Unexpected Failure: gesture[\"hand_frames\"].is_array()"},
      {"frames_empty", [](json& g) { g["hand_frames"] = json::array(); },
       "Failed Expectation: !gesture[\"hand_frames\"].empty()"},
      {"element_number", [](json& g) { g["hand_frames"][0] = 5; }, "Unexpected Failure: handData.contains(\"is_active\")"},
      {"element_active_text", [](json& g) { g["hand_frames"][0]["is_active"] = "yes"; },
       "Unexpected Failure: handData[\"is_active\"].is_boolean()"},
      {"time_text", [](json& g) { g["hand_frames"][0]["time"] = "0"; },
       "Unexpected Failure: handData[\"time\"].is_number()"},
      {"no_right", [](json& g) { g["hand_frames"][0].erase("right"); },
       "Unexpected Failure: handData.contains(handKey)"},
      {"left_array", [](json& g) { g["hand_frames"][0]["left"] = json::array(); },
       "Unexpected Failure: handData[handKey].is_object()"},
      {"hand_no_active", [hand](json& g) { hand(g).erase("is_active"); },
       "Unexpected Failure: handFrameJson.contains(\"is_active\")"},
      {"joints_object", [hand](json& g) { hand(g)["joint_locations"] = json::object(); },
       "Unexpected Failure: handFrameJson[\"joint_locations\"].is_array()"},
      {"joints_25", [hand](json& g) { hand(g)["joint_locations"].erase(25); },
       "Failed Expectation: jointLocationsJson.size() == trackingData.jointLocations.size()"},
      {"joint_number", [hand](json& g) { hand(g)["joint_locations"][3] = 1; },
       "Failed Expectation: jointLocationJson.is_object()"},
      {"joint_no_pose", [hand](json& g) { hand(g)["joint_locations"][3].erase("pose"); },
       "Unexpected Failure: jointLocationJson.contains(\"pose\")"},
      {"radius_text", [hand](json& g) { hand(g)["joint_locations"][3]["radius"] = "1"; },
       "Unexpected Failure: jointLocationJson[\"radius\"].is_number()"},
      {"no_flags", [hand](json& g) { hand(g)["joint_locations"][3].erase("location_flags"); },
       "Unexpected Failure: jointLocationJson.contains(\"location_flags\")"},
      {"position_two", [hand](json& g) { hand(g)["joint_locations"][0]["pose"]["position"].erase(2); },
       "Failed Expectation: jsonPosition.size() == 3"},
      {"position_text_entry", [hand](json& g) { hand(g)["joint_locations"][0]["pose"]["position"][1] = "1"; },
       "Failed Expectation: jsonPosition[1].is_number()"},
      {"orientation_missing", [hand](json& g) { hand(g)["joint_locations"][0]["pose"].erase("orientation"); },
       "Unexpected Failure: handDataJson.contains(\"orientation\")"},
      {"orientation_three", [hand](json& g) { hand(g)["joint_locations"][0]["pose"]["orientation"].erase(3); },
       "Failed Expectation: orientationJson.size() == 4"},
      {"velocities_25", [hand](json& g) { hand(g)["joint_velocities"].erase(0); },
       "Failed Expectation: jointVelocitiesJson.size() == trackingData.jointVelocities.size()"},
      {"angular_null_entry", [hand](json& g) { hand(g)["joint_velocities"][4]["angular_velocity"][0] = nullptr; },
       "Failed Expectation: jsonAngularVelocity[0].is_number()"},
      {"linear_two", [hand](json& g) { hand(g)["joint_velocities"][4]["linear_velocity"].erase(0); },
       "Failed Expectation: jsonLinearVelocity.size() == 3"},
      {"aim_no_pose", [hand](json& g) { hand(g)["tracking_aim_state"].erase("aim_pos"); },
       "Unexpected Failure: trackingAimStateJson.contains(\"aim_pos\")"},
      {"aim_no_ring", [hand](json& g) { hand(g)["tracking_aim_state"].erase("pinch_strength_ring"); },
       "Unexpected Failure: trackingAimStateJson.contains(\"pinch_strength_ring\")"},
      {"aim_status_text", [hand](json& g) { hand(g)["tracking_aim_state"]["status"] = "7"; },
       "Unexpected Failure: trackingAimStateJson[\"status\"].is_number()"},
      // Flag masks are unsigned 64-bit: a negative number, or one of 2^64, has no such value.
      {"location_flags_negative", [hand](json& g) { hand(g)["joint_locations"][3]["location_flags"] = -1; },
       "Unexpected Failure: jointLocationJson[\"location_flags\"].is_number()"},
      {"velocity_flags_negative_fraction",
       [hand](json& g) { hand(g)["joint_velocities"][4]["velocity_flags"] = -2.5; },
       "Unexpected Failure: jointVelocityJson[\"velocity_flags\"].is_number()"},
      {"aim_status_two_to_the_64", [hand](json& g) { hand(g)["tracking_aim_state"]["status"] = 18446744073709551616.0; },
       "Unexpected Failure: trackingAimStateJson[\"status\"].is_number()"},
      {"scale_array", [hand](json& g) { hand(g)["tracking_scale"] = json::array(); },
       "Unexpected Failure: handFrameJson[\"tracking_scale\"].is_object()"},
      {"scale_empty", [hand](json& g) { hand(g)["tracking_scale"] = json::object(); },
       "Unexpected Failure: trackingScaleJson.contains(\"sensor_output\")"},
      {"interaction_no_pinch_pose", [hand](json& g) { hand(g)["interaction_state"].erase("pinch_pos"); },
       "Unexpected Failure: interactionStateJson.contains(\"pinch_pos\")"},
      {"interaction_ready_number", [hand](json& g) { hand(g)["interaction_state"]["grasp_ready"] = 1; },
       "Unexpected Failure: interactionStateJson[\"grasp_ready\"].is_boolean()"},
      {"interaction_value_missing", [hand](json& g) { hand(g)["interaction_state"].erase("aim_activate_value"); },
       "Unexpected Failure: interactionStateJson.contains(\"aim_activate_value\")"},
  };
  // The good gesture comes first in the list and has to survive among all the refused ones.
  std::vector<std::pair<std::string, json>> files = {{"good", gestureJson()}};
  for (const auto& c : cases) {
    // A new copy for every row keeps the changes from piling up; otherwise a later row would fail
    // at an earlier row's fault.
    json content = gestureJson();
    c.change(content);
    files.emplace_back(c.name, content);
  }
  // This call writes the configuration with the good file and the table's files; the two special
  // entries are added to it afterwards.
  configureGestures(files);
  // A file that is not JSON and one that is not there.
  test::writeJson(trackingHome() / "gestures/unused.json", json::object());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // cut-off text is on disk before anything loads it.
  std::ofstream(trackingHome() / "gestures/broken.json") << "{ \"START\": ";
  // The current configuration is read back and extended, since writing only the two new entries
  // would drop the paths configured above. "broken" points at the truncated file, "absent" at a
  // path where nothing was written.
  json configuration = ConfigurationRegistry::instance()->getJsonConfiguration("sim_core_configuration.json");
  configuration["tracking"]["hand"]["joints_path"]["broken"] = "gestures/broken.json";
  configuration["tracking"]["hand"]["joints_path"]["absent"] = "gestures/absent.json";
  writeCoreConfiguration(configuration);

  // The capture has to exist before the service is made, because the messages checked below are
  // logged while the gesture files load.
  test::LogCapture log;
  HandDataService* hands = freshHandData();
  EXPECT_TRUE(hands->hasGesture("good"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(hands->hasGesture(c.name));
    // At least one, not exactly one: two rows can trip the same check. "aim_status_text" and
    // "aim_status_two_to_the_64" both end in the message about the aim status not being a number.
    EXPECT_GE(log.count(c.message), 1);
    // This message carries the file's path, so it can be counted exactly. It ties the refusal to
    // this row where the shared check message above cannot.
    EXPECT_EQ(log.count(std::string("Failed to load hand data from gestures/") + c.name + ".json"), 1);
  }
  // Text that cannot be parsed is reported with the same closing message as a file with wrong
  // content, and does not escape as an exception.
  EXPECT_EQ(log.count("Failed to load hand data from gestures/broken.json"), 1);
  // The absent file is stopped by the existence check, before any parsing. The two adjacent
  // literals join into one message.
  EXPECT_EQ(log.count("Failed Expectation: "
                      "ConfigurationRegistry::instance().checkJsonConfigurationExists(gestureFilePath)"),
            1);
  EXPECT_EQ(log.count("Failed to load hand data from gestures/absent.json"), 1);
  // The success message is expected twice for one configured gesture. The number inside the text
  // is the count of frames kept, here the single frame of the default gesture.
  EXPECT_EQ(log.count("Hand gesture \"good\" data added to Tessaly successfully: 1 frames"), 2);

  // A gesture that failed to load cannot be chosen.
  hands->setHandGesture(XR_HAND_LEFT_EXT, "joints_25", false);
  // The name is present in the configuration, but that is not enough: a gesture is selectable only
  // after its file has passed every check.
  EXPECT_EQ(log.count("Hand gesture \"joints_25\" is not loaded."), 1);
  // The refused call leaves the left hand as it was, with no gesture chosen, which reads as an
  // empty name.
  EXPECT_EQ(hands->getHandGesture(XR_HAND_LEFT_EXT), "");
}

// Leaving a section out is different from leaving it incomplete. A hand without "tracking_scale"
// loads with zeros, while the table above shows that an empty "tracking_scale" object gets the
// whole file refused.
TEST(GestureFiles, SectionsLeftOutStayZeroAndFlagsCombine) {
  json bare = gestureJson();
  // Both hands lose the same two sections, so the file is accepted only if neither hand insists on
  // them.
  for (const char* side : {"left", "right"}) {
    bare["hand_frames"][0][side].erase("joint_velocities");
    bare["hand_frames"][0][side].erase("tracking_scale");
  }
  configureGestures({{"bare", bare}});
  HandDataService* hands = freshHandData();
  // An ASSERT, because the frame checks below would mean nothing if the gesture had not loaded.
  ASSERT_TRUE(hands->hasGesture("bare"));
  hands->setHandGesture(XR_HAND_RIGHT_EXT, "bare", false);
  HandDataService::HandFrame frame;
  // The result 0 says nothing about whether data was found: playback without any gesture returns 0
  // as well, in EmptyPlaybackWritesOnlyTheFlagAndTime. The frame's isActive flag is what tells the
  // two apart.
  ASSERT_EQ(hands->getHandFrame(XR_HAND_RIGHT_EXT, 1, frame), 0);
  EXPECT_TRUE(frame.isActive);
  // The structure type is filled in even though the section is missing; only the values behind it
  // stay zero.
  EXPECT_EQ(frame.trackingData.scale.type, XR_TYPE_HAND_TRACKING_SCALE_QV);
  EXPECT_EQ(frame.trackingData.scale.sensorOutput, 0.0f);
  EXPECT_EQ(frame.trackingData.jointVelocities[7].velocityFlags, 0u);
  EXPECT_EQ(frame.trackingData.jointVelocities[7].linearVelocity.x, 0.0f);
  // The sections that were kept must still come through. The test gesture puts joint i at x = 0.01
  // i, so joint 7 is at 0.07, and the flags 15 are 8 + 4 + 2 + 1, all four OpenXR location bits.
  EXPECT_FLOAT_EQ(frame.trackingData.jointLocations[7].pose.position.x, 0.07f);
  EXPECT_EQ(frame.trackingData.jointLocations[7].locationFlags, 15u);
  EXPECT_EQ(frame.trackingData.aimState.status, 7u);
  EXPECT_FLOAT_EQ(frame.trackingData.aimState.pinchStrengthRing, 0.3f);
  // The interaction values differ from one another, true, false and 0.75, so fields read from the
  // wrong key would be noticed.
  EXPECT_TRUE(frame.interactionState.pinchReady);
  EXPECT_FALSE(frame.interactionState.graspReady);
  EXPECT_FLOAT_EQ(frame.interactionState.pinchValue, 0.75f);

  // The element's flag and the hand's flag combine.
  struct ActiveCase {
    bool element;
    bool hand;
  };
  // Numbers the rows to give each gesture a name, and so a path, of its own: flags0 to flags3.
  int row = 0;
  // The full truth table of two flags. Only the first row, true and true, may give an active hand.
  for (const ActiveCase c : {ActiveCase{true, true}, ActiveCase{true, false}, ActiveCase{false, true},
                             ActiveCase{false, false}}) {
    json gesture = gestureJson();
    // This flag belongs to the frame as a whole and so to both hands; the next line sets the flag
    // of the left hand alone, which is the hand queried below.
    gesture["hand_frames"][0]["is_active"] = c.element;
    gesture["hand_frames"][0]["left"]["is_active"] = c.hand;
    // Parsed files are kept by path: each row has its own file.
    const std::string name = "flags" + std::to_string(row++);
    configureGestures({{name, gesture}});
    // The configuration was just replaced, so a fresh service is needed to pick up this row's
    // file.
    HandDataService* service = freshHandData();
    service->setHandGesture(XR_HAND_LEFT_EXT, name, false);
    HandDataService::HandFrame out;
    service->getHandFrame(XR_HAND_LEFT_EXT, 1, out);
    // Written as a logical and, so the expected value follows the rule itself. The two flags are
    // streamed to show which row failed.
    EXPECT_EQ(out.isActive, c.element && c.hand) << c.element << " " << c.hand;
  }
}

TEST(GestureFiles, NegativeStartAndNegativeFrameTimes) {
  // The clock lambda given to the service reads this variable by reference. Assigning to it moves
  // the playback clock, and no real time has to pass.
  double now = 0.0;
  test::LogCapture log;
  // START -1.5: reported, accepted; frame times shift by +1.5. The frame at -2 lies before the start.
  configureGestures({{"early", gestureJson({-2.0, 0.0, 1.0}, -1.5)}});
  HandDataService* hands = freshHandData([&now] { return now; });
  EXPECT_EQ(log.count("START.Timestamp must be at least 0.0, but was -1.500000"), 1);
  // The key is the frame's index in the file. Frame 0 shifts to -2.0 + 1.5 = -0.5, which is still
  // before the start, so it is reported and dropped.
  EXPECT_EQ(log.count("Frame with key 0 has a negative start time."), 1);
  // Three frames were written and two remain, now at 0.0 + 1.5 = 1.5 and 1.0 + 1.5 = 2.5.
  EXPECT_EQ(log.count("Hand gesture \"early\" data added to Tessaly successfully: 2 frames"), 2);
  // Before the first setHandGesture each hand plays the whole recording.
  HandDataService::HandFrame frame;
  hands->getHandFrame(XR_HAND_LEFT_EXT, 1, frame);
  // The clock stands at 0 and the first remaining frame is only due at 1.5. It is handed out all
  // the same, because the first frame is shown until its time comes.
  EXPECT_DOUBLE_EQ(frame.time, 1.5);
  now = 2.6;
  hands->getHandFrame(XR_HAND_LEFT_EXT, 1, frame);
  // 2.6 is past the last frame at 2.5, so that frame is current. Its time is the recorded one
  // after the shift, not the clock's.
  EXPECT_DOUBLE_EQ(frame.time, 2.5);
  // Playing the whole recording does not count as a choice, so the name stays empty although
  // frames were handed out.
  EXPECT_EQ(hands->getHandGesture(XR_HAND_LEFT_EXT), "");
}

// Gesture, override flag and wrist pose are kept separately for each hand. The checks change one
// hand and then look at the other, or at the value it had before.
TEST(HandData, GesturesOverridesAndWristsPerHand) {
  configureGestures({{"pinch", gestureJson()}, {"default", gestureJson()}});
  HandDataService* hands = freshHandData();
  hands->setHandGesture(XR_HAND_LEFT_EXT, "default", false);
  // The last argument is what gestureIsTemporaryOverride reports back. It is stored with the
  // hand's gesture, so the next call for that hand replaces both.
  hands->setHandGesture(XR_HAND_RIGHT_EXT, "pinch", true);
  EXPECT_EQ(hands->getHandGesture(XR_HAND_LEFT_EXT), "default");
  EXPECT_FALSE(hands->gestureIsTemporaryOverride(XR_HAND_LEFT_EXT));
  EXPECT_EQ(hands->getHandGesture(XR_HAND_RIGHT_EXT), "pinch");
  EXPECT_TRUE(hands->gestureIsTemporaryOverride(XR_HAND_RIGHT_EXT));
  // Every value other than the left hand acts on the right one.
  hands->setHandGesture(static_cast<XrHandEXT>(77), "default", false);
  // The call with the value 77 replaced both parts of the right hand's state: "pinch" became
  // "default", and the override flag went from true to false.
  EXPECT_EQ(hands->getHandGesture(XR_HAND_RIGHT_EXT), "default");
  EXPECT_FALSE(hands->gestureIsTemporaryOverride(XR_HAND_RIGHT_EXT));

  // XrPosef lists the orientation before the position, so the first group is the identity
  // quaternion and the second the point (1, 2, 3).
  const XrPosef moved{{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 2.0f, 3.0f}};
  hands->setWristPose(XR_HAND_LEFT_EXT, moved);
  EXPECT_EQ(hands->getWristPose(XR_HAND_LEFT_EXT).position.z, 3.0f);
  // Moving the left wrist leaves the right one at its default x of 0.3.
  EXPECT_EQ(hands->getWristPose(XR_HAND_RIGHT_EXT).position.x, 0.3f);
  hands->resetWristPose(XR_HAND_LEFT_EXT);
  // A reset goes back to the default and not to an earlier pose. The two defaults mirror each
  // other in x, -0.3 on the left and 0.3 on the right.
  EXPECT_EQ(hands->getWristPose(XR_HAND_LEFT_EXT).position.x, -0.3f);
  EXPECT_EQ(hands->getWristPose(XR_HAND_LEFT_EXT).position.y, 1.4f);
}

// The frame is filled with telltale values first, so that a field the service leaves alone can be
// told from one it overwrites with zero.
TEST(HandData, EmptyPlaybackWritesOnlyTheFlagAndTime) {
  writeCoreConfiguration(json::object());
  HandDataService* hands = freshHandData();
  HandDataService::HandFrame frame;
  frame.isActive = true;
  frame.time = 9.0;
  frame.trackingData.jointLocations[3].radius = 0.5f;
  // With no gesture configured the call still succeeds in form, returning 0.
  EXPECT_EQ(hands->getHandFrame(XR_HAND_RIGHT_EXT, 5, frame), 0);
  EXPECT_FALSE(frame.isActive);
  EXPECT_EQ(frame.time, 0.0);
  // The old radius is still there. A caller that reuses a frame must look at isActive before
  // reading the tracking data, or it will take the previous contents for new ones.
  EXPECT_EQ(frame.trackingData.jointLocations[3].radius, 0.5f);
}

// The pose is changed in place. Both calls pass an identity as the second argument, so what is
// seen comes from the third argument, the wrist, and from the scale.
TEST(HandData, TransformConfigPoseCarriesAndScales) {
  // The quaternion is a quarter turn about Z, half the angle having sine and cosine 0.7071. It
  // differs from the identity so that a lost or scaled orientation would show.
  XrPosef pose{{0.0f, 0.0f, 0.70710677f, 0.70710677f}, {1.0f, 2.0f, 3.0f}};
  HandDataService::transformConfigPose(pose, XrPosefImpl(), XrPosefImpl(), 2.0f);
  EXPECT_FLOAT_EQ(pose.position.x, 2.0f);
  EXPECT_FLOAT_EQ(pose.position.y, 4.0f);
  EXPECT_FLOAT_EQ(pose.position.z, 6.0f);
  // The scale applies to the position only: (1, 2, 3) doubles to (2, 4, 6), while the rotation
  // keeps its value.
  EXPECT_FLOAT_EQ(pose.orientation.z, 0.70710677f);
  // A wrist turned a quarter about Y carries the scaled offset with it.
  XrPosef offset{{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}};
  // The order of steps decides the result. The offset (1, 0, 0) is scaled to (0.5, 0, 0), turned
  // by the wrist to (0, 0, -0.5), and then moved by the wrist's position to (0, 1, -0.5). Scaling
  // last would have put y at 0.5.
  const XrPosefImpl wrist({0.0f, 0.70710677f, 0.0f, 0.70710677f}, {0.0f, 1.0f, 0.0f});
  HandDataService::transformConfigPose(offset, XrPosefImpl(), wrist, 0.5f);
  // A tolerance is used here because turning by a rounded quaternion can leave a tiny remainder
  // where the exact answer is 0.
  EXPECT_NEAR(offset.position.x, 0.0f, 1e-6);
  EXPECT_NEAR(offset.position.y, 1.0f, 1e-6);
  EXPECT_NEAR(offset.position.z, -0.5f, 1e-6);
}

// The smallest element these sequences are played with: its time is all that playback looks at in
// these tests.
struct Timed {
  double time;
};

// Each step sets the clock and then asks for the frame due. The frame presented is the last one
// whose time has been reached, however often or seldom the sequence is asked.
TEST(TimeSequencePlayback, PresentsTheLastFramePassedAndHoldsTheLast) {
  const std::vector<Timed> frames = {{0.0}, {1.0}, {2.0}};
  // `clock` is the test clock's reading at the call and `current` the index of the frame expected
  // then.
  struct Step {
    double clock;
    int current;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"calls faster than frames stay on the clock", {{0.5, 0}, {0.6, 0}, {0.7, 0}, {0.99, 0}, {1.0, 1}, {1.5, 1}}},
      {"a late first call skips to the frame due", {{1.7, 1}, {1.8, 1}, {2.0, 2}}},
      {"the end holds the last frame", {{5.0, 2}, {6.0, 2}, {100.0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double now = 0.0;
    // A new sequence for every case, made while the clock is at 0, so the steps' clock values are
    // also the time played. The sequence is given the vector's address, so the vector has to
    // outlive it.
    TimeSequence<std::vector, Timed> sequence(&frames, ReplayMethod::Once, [&now] { return now; });
    for (const Step& step : c.steps) {
      now = step.clock;
      // Addresses are compared, not times: current() must refer to the element in the vector
      // itself and not to a copy. The default XrTimeImpl shows that the position follows the clock
      // function and not the argument.
      EXPECT_EQ(&sequence.fastForwardTo(XrTimeImpl()).current(), &frames[step.current]) << "at " << step.clock;
    }
  }
  // Once the last frame was presented the pass is over.
  double now = 2.0;
  // This sequence starts at clock 2.0, so at 4.0 exactly 2 seconds have been played and the frame
  // at 2.0 is due, its own time included.
  TimeSequence<std::vector, Timed> ended(&frames, ReplayMethod::Once, [&now] { return now; });
  now = 4.0;
  ended.fastForwardTo(XrTimeImpl());
  EXPECT_EQ(ended.currentIndex(), 2);
  // The next index equals the number of frames, one past the end. That marks a finished pass,
  // while the current index stays on the last frame.
  EXPECT_EQ(ended.nextIndex(), 3);
  // A first frame later than the clock is presented until its time has come.
  const std::vector<Timed> late = {{0.5}, {1.0}};
  now = 0.0;
  TimeSequence<std::vector, Timed> waiting(&late, ReplayMethod::Once, [&now] { return now; });
  EXPECT_EQ(waiting.fastForwardTo(XrTimeImpl()).currentIndex(), 0);
}

// Time played is the clock minus the start minus the time spent paused. The start is 10, not 0, so
// a sequence that used the raw clock value would be caught.
TEST(TimeSequencePlayback, PauseShiftsTheTimelineAndResetRestarts) {
  const std::vector<Timed> frames = {{0.0}, {1.0}, {2.0}};
  double now = 10.0;
  TimeSequence<std::vector, Timed> sequence(&frames, ReplayMethod::Once, [&now] { return now; });
  now = 10.5;
  EXPECT_EQ(sequence.fastForwardTo(XrTimeImpl()).currentIndex(), 0);
  // Paused at 10.5, after half a second of play.
  sequence.pause();
  now = 15.0;  // paused for 4.5 seconds: nothing moves
  EXPECT_EQ(sequence.fastForwardTo(XrTimeImpl()).currentIndex(), 0);
  EXPECT_TRUE(sequence.isPaused());
  // Resuming at 15.0 moves the start from 10.0 to 14.5, so the half second already played is kept.
  // That gives 15.9 - 14.5 = 1.4 and 16.6 - 14.5 = 2.1 below.
  sequence.resume();
  now = 15.9;  // 1.4 seconds of playing time
  EXPECT_EQ(sequence.fastForwardTo(XrTimeImpl()).currentIndex(), 1);
  now = 16.6;  // 2.1
  EXPECT_EQ(sequence.fastForwardTo(XrTimeImpl()).currentIndex(), 2);
  sequence.reset();
  // The reset takes effect at once, without another call to fastForwardTo.
  EXPECT_EQ(sequence.currentIndex(), 0);
  // Counted from the reset at 16.6 this is 1.1 seconds, so frame 1 is due. The earlier pause no
  // longer plays a part.
  now = 17.7;
  EXPECT_EQ(sequence.fastForwardTo(XrTimeImpl()).currentIndex(), 1);
  // A paused sequence that is reset stays paused, from the reset on.
  sequence.pause();
  now = 20.0;
  sequence.reset();
  now = 25.0;
  sequence.resume();
  now = 25.5;
  // Only the half second since the resume at 25.0 counts. Had the reset at 20.0 also ended the
  // pause, 5.5 seconds would have passed and the last frame would be current.
  EXPECT_EQ(sequence.fastForwardTo(XrTimeImpl()).currentIndex(), 0);

  const std::vector<Timed> none;
  // Making a sequence over no frames is allowed; it is the attempt to get a current frame that
  // throws.
  TimeSequence<std::vector, Timed> empty(&none, ReplayMethod::Once, [&now] { return now; });
  EXPECT_THROW(empty.fastForwardTo(XrTimeImpl()).current(), std::out_of_range);
}

TEST(TimeSequencePlayback, HandFramesFollowTheServiceClock) {
  json gesture = gestureJson({0.0, 1.0, 2.0});
  for (int i = 0; i < 3; ++i) {
    // Gives the three frames the radii 0.1, 0.2 and 0.3, so the data can be checked against the
    // time and not just the time alone.
    gesture["hand_frames"][i]["right"]["joint_locations"][0]["radius"] = 0.1 * (i + 1);
  }
  configureGestures({{"wave", gesture}});
  double now = 0.0;
  HandDataService* hands = freshHandData([&now] { return now; });
  // Pairs of clock reading and expected frame time. No gesture is chosen, so the hand plays the
  // whole recording; from 2.0 on, the last frame is held.
  const std::vector<std::pair<double, double>> steps = {{0.2, 0.0}, {0.4, 0.0}, {1.1, 1.0}, {3.0, 2.0}, {9.0, 2.0}};
  for (const auto& [clock, time] : steps) {
    now = clock;
    // A fresh frame for every step, so values from the step before cannot pass for new ones.
    HandDataService::HandFrame frame;
    hands->getHandFrame(XR_HAND_RIGHT_EXT, 1, frame);
    EXPECT_DOUBLE_EQ(frame.time, time) << "at " << clock;
    // Works the radius out from the frame's time: the frame at 2.0 was given 0.1 * 3 = 0.3. It
    // fails if time and joints come from different frames.
    EXPECT_FLOAT_EQ(frame.trackingData.jointLocations[0].radius, static_cast<float>(0.1 * (time + 1))) << clock;
  }
}

}  // namespace
}  // namespace tessaly
