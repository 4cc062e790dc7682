/*
 * Turns the parsed JSON of a gesture file into two frame lists, one for each hand.
 * readGestureFrames checks the header, then walks the frames and passes each hand's object to
 * loadHandFrame, which calls one loader for each section present. Values are checked for presence
 * and type before they are converted, and the first failed check logs a message and returns a
 * negative code that every caller passes up, so one bad value refuses the whole file. The
 * exception is a frame from before the start time, which is logged and left out. Loaders write
 * straight into the frame they are given, so after a failure its content must not be used.
 */
#include "tracking/hands/sim_hand_gesture_file.h"

#include <string>

#include "logs/sim_log.h"

namespace tessaly {

namespace {

using json = nlohmann::json;

// Negative, which is what the callers' "< 0" tests rely on; success is 0.
constexpr int kFailure = XR_ERROR_RUNTIME_FAILURE;

// Each check logs its message at error level and ends the file with kFailure.
#define HAND_EXPECT(condition, message)   \
  do {                                    \
    if (!(condition)) {                   \
      SIM_LOG(Error, "%s", message);      \
      return kFailure;                    \
    }                                     \
  } while (false)

// A key that must be present and of a type: the two messages name the object
// the way the checks of the gesture format read.
#define HAND_EXPECT_KEY(object, objectName, key, isType, typeName)                                          \
  do {                                                                                                      \
    HAND_EXPECT((object).is_object() && (object).contains(key),                                             \
                "Unexpected Failure: " objectName ".contains(\"" key "\")");                                \
    HAND_EXPECT((object)[key].isType(), "Unexpected Failure: " objectName "[\"" key "\"]." typeName "()"); \
  } while (false)

// A flag mask is a number with an unsigned 64-bit value: a negative number
// (or one of 2^64 and more) has none and is refused with the key's type
// message. A fraction in range is truncated.
bool isFlagMask(const json& value) {
  // The JSON parser stores whole numbers from zero up as unsigned, so ordinary masks pass here. A
  // negative whole number is stored as signed and falls through to the final false.
  if (value.is_number_unsigned()) return true;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound is 2^64, which a double holds exactly. Converting a double outside the range of
    // the 64-bit type is undefined in C++, so the range is tested before any get. For example, 3.7
    // passes and is later read as 3, while -1.5 is refused.
    return number >= 0.0 && number < 18446744073709551616.0;
  }
  return false;
}

// Same shape as HAND_EXPECT_KEY but with isFlagMask as the test. The message still says
// is_number(), so a negative mask is reported in those words although it is a number.
#define HAND_EXPECT_FLAGS(object, objectName, key)                                                        \
  do {                                                                                                    \
    HAND_EXPECT((object).is_object() && (object).contains(key),                                           \
                "Unexpected Failure: " objectName ".contains(\"" key "\")");                              \
    HAND_EXPECT(isFlagMask((object)[key]), "Unexpected Failure: " objectName "[\"" key "\"].is_number()"); \
  } while (false)

// An array of numbers of the given size; each entry must be a number.
int readNumbers(const json& array, std::size_t size, const char* sizeMessage, const char* name, float* out) {
  // The caller's buffer must have room for size floats. Checking the length first also keeps the
  // index below within the array.
  HAND_EXPECT(array.size() == size, sizeMessage);
  for (std::size_t i = 0; i < size; ++i) {
    // Written out instead of using HAND_EXPECT because the message carries the index of the bad
    // entry. Without the test, a string in the array would make get throw instead of failing the
    // load.
    if (!array[i].is_number()) {
      SIM_LOG(Error, "Failed Expectation: %s[%zu].is_number()", name, i);
      return kFailure;
    }
    out[i] = array[i].get<float>();
  }
  return 0;
}

int loadPose(const json& handDataJson, XrPosef& pose) {
  // Presence is tested before type because operator[] on a const json object must not be given a
  // missing key. The order inside the macro matters for every key read in this way.
  HAND_EXPECT_KEY(handDataJson, "handDataJson", "position", is_array, "is_array");
  float position[3];
  if (readNumbers(handDataJson["position"], 3, "Failed Expectation: jsonPosition.size() == 3", "jsonPosition",
                  position) < 0) {
    return kFailure;
  }
  HAND_EXPECT_KEY(handDataJson, "handDataJson", "orientation", is_array, "is_array");
  float orientation[4];
  if (readNumbers(handDataJson["orientation"], 4, "Failed Expectation: orientationJson.size() == 4",
                  "orientationJson", orientation) < 0) {
    return kFailure;
  }
  // Both arrays have been checked by now, so a failed load leaves the pose as it was. The
  // orientation is stored as x, y, z, w, so [0, 0, 0, 1] means no rotation; it is taken as
  // written, without being normalized.
  pose.position = {position[0], position[1], position[2]};
  pose.orientation = {orientation[0], orientation[1], orientation[2], orientation[3]};
  return 0;
}

int loadJointLocations(const json& jointLocationsJson, HandDataService::HandFrame::TrackingData& trackingData) {
  // The array must have one entry for each joint, XR_HAND_JOINT_COUNT_EXT in total. An entry's
  // place in the array is its joint index, so a shorter list could not be matched to joints.
  HAND_EXPECT(jointLocationsJson.size() == trackingData.jointLocations.size(),
              "Failed Expectation: jointLocationsJson.size() == trackingData.jointLocations.size()");
  for (std::size_t i = 0; i < trackingData.jointLocations.size(); ++i) {
    const json& jointLocationJson = jointLocationsJson[i];
    HAND_EXPECT(jointLocationJson.is_object(), "Failed Expectation: jointLocationJson.is_object()");
    XrHandJointLocationEXT& joint = trackingData.jointLocations[i];
    HAND_EXPECT_KEY(jointLocationJson, "jointLocationJson", "pose", is_object, "is_object");
    if (loadPose(jointLocationJson["pose"], joint.pose) < 0) {
      return kFailure;
    }
    HAND_EXPECT_KEY(jointLocationJson, "jointLocationJson", "radius", is_number, "is_number");
    joint.radius = jointLocationJson["radius"].get<float>();
    HAND_EXPECT_FLAGS(jointLocationJson, "jointLocationJson", "location_flags");
    // get truncates a fraction here; isFlagMask has already refused values that the unsigned type
    // cannot hold.
    joint.locationFlags = jointLocationJson["location_flags"].get<std::uint64_t>();
  }
  return 0;
}

int loadJointVelocities(const json& jointVelocitiesJson, HandDataService::HandFrame::TrackingData& trackingData) {
  HAND_EXPECT(jointVelocitiesJson.size() == trackingData.jointVelocities.size(),
              "Failed Expectation: jointVelocitiesJson.size() == trackingData.jointVelocities.size()");
  for (std::size_t i = 0; i < trackingData.jointVelocities.size(); ++i) {
    const json& jointVelocityJson = jointVelocitiesJson[i];
    HAND_EXPECT(jointVelocityJson.is_object(), "Failed Expectation: jointVelocityJson.is_object()");
    XrHandJointVelocityEXT& velocity = trackingData.jointVelocities[i];
    // One buffer serves both vectors, so the angular values must be copied out before the linear
    // ones are read over them.
    float values[3];
    HAND_EXPECT_KEY(jointVelocityJson, "jointVelocityJson", "angular_velocity", is_array, "is_array");
    if (readNumbers(jointVelocityJson["angular_velocity"], 3, "Failed Expectation: jsonAngularVelocity.size() == 3",
                    "jsonAngularVelocity", values) < 0) {
      return kFailure;
    }
    velocity.angularVelocity = {values[0], values[1], values[2]};
    HAND_EXPECT_KEY(jointVelocityJson, "jointVelocityJson", "linear_velocity", is_array, "is_array");
    if (readNumbers(jointVelocityJson["linear_velocity"], 3, "Failed Expectation: jsonLinearVelocity.size() == 3",
                    "jsonLinearVelocity", values) < 0) {
      return kFailure;
    }
    velocity.linearVelocity = {values[0], values[1], values[2]};
    HAND_EXPECT_FLAGS(jointVelocityJson, "jointVelocityJson", "velocity_flags");
    velocity.velocityFlags = jointVelocityJson["velocity_flags"].get<std::uint64_t>();
  }
  return 0;
}

int loadTrackingAimState(const json& trackingAimStateJson, XrHandTrackingAimStateQV& aimState) {
  // Only the pose, the four pinch strengths and the status come from the file. The structure's
  // type and next pointer keep the values that the default frame gave them.
  HAND_EXPECT_KEY(trackingAimStateJson, "trackingAimStateJson", "aim_pos", is_object, "is_object");
  if (loadPose(trackingAimStateJson["aim_pos"], aimState.aimPose) < 0) {
    return kFailure;
  }
  HAND_EXPECT_KEY(trackingAimStateJson, "trackingAimStateJson", "pinch_strength_index", is_number, "is_number");
  HAND_EXPECT_KEY(trackingAimStateJson, "trackingAimStateJson", "pinch_strength_little", is_number, "is_number");
  HAND_EXPECT_KEY(trackingAimStateJson, "trackingAimStateJson", "pinch_strength_middle", is_number, "is_number");
  HAND_EXPECT_KEY(trackingAimStateJson, "trackingAimStateJson", "pinch_strength_ring", is_number, "is_number");
  // The four strengths are checked as a group before the first is stored. They are taken as
  // written, with no clamping to a range.
  aimState.pinchStrengthIndex = trackingAimStateJson["pinch_strength_index"].get<float>();
  aimState.pinchStrengthLittle = trackingAimStateJson["pinch_strength_little"].get<float>();
  aimState.pinchStrengthMiddle = trackingAimStateJson["pinch_strength_middle"].get<float>();
  aimState.pinchStrengthRing = trackingAimStateJson["pinch_strength_ring"].get<float>();
  HAND_EXPECT_FLAGS(trackingAimStateJson, "trackingAimStateJson", "status");
  aimState.status = trackingAimStateJson["status"].get<std::uint64_t>();
  return 0;
}

int loadTrackingScale(const json& trackingScaleJson, XrHandTrackingScaleQV& scale) {
  HAND_EXPECT_KEY(trackingScaleJson, "trackingScaleJson", "sensor_output", is_number, "is_number");
  // Other members of the scale structure are not read from the file and keep their defaults.
  scale.sensorOutput = trackingScaleJson["sensor_output"].get<float>();
  return 0;
}

int loadInteractionState(const json& interactionStateJson, HandDataService::HandFrame::InteractionState& state) {
  // Unlike the sections themselves, the keys inside an interaction state are all required: four
  // poses, three flags and three values. Leaving one out refuses the file.
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "aim_pos", is_object, "is_object");
  if (loadPose(interactionStateJson["aim_pos"], state.aimPos) < 0) {
    return kFailure;
  }
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "grip_pos", is_object, "is_object");
  if (loadPose(interactionStateJson["grip_pos"], state.gripPos) < 0) {
    return kFailure;
  }
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "poke_pos", is_object, "is_object");
  if (loadPose(interactionStateJson["poke_pos"], state.pokePos) < 0) {
    return kFailure;
  }
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "pinch_pos", is_object, "is_object");
  if (loadPose(interactionStateJson["pinch_pos"], state.pinchPos) < 0) {
    return kFailure;
  }
  // The flags must be JSON booleans; 0 or 1 is refused rather than converted.
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "pinch_ready", is_boolean, "is_boolean");
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "grasp_ready", is_boolean, "is_boolean");
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "aim_activate_ready", is_boolean, "is_boolean");
  state.pinchReady = interactionStateJson["pinch_ready"].get<bool>();
  state.graspReady = interactionStateJson["grasp_ready"].get<bool>();
  state.aimActivateReady = interactionStateJson["aim_activate_ready"].get<bool>();
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "pinch_value", is_number, "is_number");
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "grasp_value", is_number, "is_number");
  HAND_EXPECT_KEY(interactionStateJson, "interactionStateJson", "aim_activate_value", is_number, "is_number");
  state.pinchValue = interactionStateJson["pinch_value"].get<float>();
  state.graspValue = interactionStateJson["grasp_value"].get<float>();
  state.aimActivateValue = interactionStateJson["aim_activate_value"].get<float>();
  return 0;
}

int loadHandFrame(const json& handFrameJson, HandDataService::HandFrame& frame) {
  // A section that is absent is skipped and its part of the frame keeps the defaults. One that is
  // present must have the right type, so "joint_locations": null counts as present and fails the
  // is_array test. The caller has already made sure that handFrameJson is an object.
  if (handFrameJson.contains("joint_locations")) {
    HAND_EXPECT(handFrameJson["joint_locations"].is_array(),
                "Unexpected Failure: handFrameJson[\"joint_locations\"].is_array()");
    if (loadJointLocations(handFrameJson["joint_locations"], frame.trackingData) < 0) {
      return kFailure;
    }
  }
  if (handFrameJson.contains("joint_velocities")) {
    HAND_EXPECT(handFrameJson["joint_velocities"].is_array(),
                "Unexpected Failure: handFrameJson[\"joint_velocities\"].is_array()");
    if (loadJointVelocities(handFrameJson["joint_velocities"], frame.trackingData) < 0) {
      return kFailure;
    }
  }
  if (handFrameJson.contains("tracking_aim_state")) {
    HAND_EXPECT(handFrameJson["tracking_aim_state"].is_object(),
                "Unexpected Failure: handFrameJson[\"tracking_aim_state\"].is_object()");
    if (loadTrackingAimState(handFrameJson["tracking_aim_state"], frame.trackingData.aimState) < 0) {
      return kFailure;
    }
  }
  if (handFrameJson.contains("tracking_scale")) {
    HAND_EXPECT(handFrameJson["tracking_scale"].is_object(),
                "Unexpected Failure: handFrameJson[\"tracking_scale\"].is_object()");
    if (loadTrackingScale(handFrameJson["tracking_scale"], frame.trackingData.scale) < 0) {
      return kFailure;
    }
  }
  if (handFrameJson.contains("interaction_state")) {
    HAND_EXPECT(handFrameJson["interaction_state"].is_object(),
                "Unexpected Failure: handFrameJson[\"interaction_state\"].is_object()");
    if (loadInteractionState(handFrameJson["interaction_state"], frame.interactionState) < 0) {
      return kFailure;
    }
  }
  return 0;
}

}  // namespace

int readGestureFrames(const json& gesture, std::array<HandDataService::FrameList, 2>& lists) {
  // A JSON null counts as empty too, so a null document is reported here and not by the is_object
  // check.
  HAND_EXPECT(!gesture.empty(), "Failed Expectation: !gesture.empty()");
  HAND_EXPECT(gesture.is_object(), "Failed Expectation: gesture.is_object()");
  HAND_EXPECT_KEY(gesture, "gesture", "START", is_object, "is_object");
  const json& startGesture = gesture["START"];
  HAND_EXPECT_KEY(startGesture, "startGesture", "Timestamp", is_number, "is_number");
  const double start = startGesture["Timestamp"].get<double>();
  if (start < 0.0) {
    SIM_LOG(Error, "START.Timestamp must be at least 0.0, but was %f", start);
  }
  HAND_EXPECT_KEY(gesture, "gesture", "hand_frames", is_array, "is_array");
  const json& handFrames = gesture["hand_frames"];
  // A gesture is stored as its first frame, so it needs one.
  HAND_EXPECT(!handFrames.empty(), "Failed Expectation: !gesture[\"hand_frames\"].empty()");

  // Cleared after the header checks, so a file refused before this point leaves the caller's lists
  // alone. A failure further down can leave them partly filled; loadGesture passes local lists and
  // drops them in that case.
  lists[0].clear();
  lists[1].clear();
  lists[0].reserve(handFrames.size());
  lists[1].reserve(handFrames.size());
  for (std::size_t index = 0; index < handFrames.size(); ++index) {
    const json& handData = handFrames[index];
    // Frames have no names of their own, so their position in the array identifies them in the
    // log.
    const std::string key = std::to_string(index);
    HAND_EXPECT(handData.is_object() && handData.contains("is_active"),
                "Unexpected Failure: handData.contains(\"is_active\")");
    HAND_EXPECT(handData["is_active"].is_boolean(), "Unexpected Failure: handData[\"is_active\"].is_boolean()");
    HAND_EXPECT_KEY(handData, "handData", "time", is_number, "is_number");
    // Recorded times are moved to the file's origin: with a Timestamp of 10.0, a frame at 10.25
    // gets 0.25, and one at 9.5 gets -0.5 and is dropped. The subtraction is done in double, so
    // large timestamps keep their small differences.
    const double time = handData["time"].get<double>() - start;
    if (time < 0.0) {
      SIM_LOG(Error, "Frame with key %s has a negative start time.", key.c_str());
      // Skips the frame for both hands at once, which keeps the two lists the same length. The
      // hand objects of a skipped frame are not checked.
      continue;
    }
    const bool frameActive = handData["is_active"].get<bool>();
    for (std::size_t side = 0; side < 2; ++side) {
      const char* handKey = side == 0 ? "left" : "right";
      // HAND_EXPECT_KEY cannot be used here: it joins the key into its message as a string
      // literal, and handKey is a pointer chosen at run time.
      HAND_EXPECT(handData.contains(handKey), "Unexpected Failure: handData.contains(handKey)");
      HAND_EXPECT(handData[handKey].is_object(), "Unexpected Failure: handData[handKey].is_object()");
      const json& handFrameJson = handData[handKey];
      HAND_EXPECT_KEY(handFrameJson, "handFrameJson", "is_active", is_boolean, "is_boolean");
      // A fresh frame for each hand, so sections missing from the file read as defaults and not as
      // values from the frame before.
      HandDataService::HandFrame frame;
      frame.time = time;
      // The flag of the whole frame overrides the hand's own: a frame marked false makes both
      // hands inactive, whatever they say themselves.
      frame.isActive = frameActive && handFrameJson["is_active"].get<bool>();
      if (loadHandFrame(handFrameJson, frame) < 0) {
        return kFailure;
      }
      // Each pass of the outer loop adds one frame to each list, so the same index in both lists
      // means the same recorded moment.
      lists[side].push_back(frame);
    }
  }
  // Every frame may have been skipped for a negative time.
  HAND_EXPECT(!lists[0].empty(), "Failed Expectation: !gesture[\"hand_frames\"].empty()");
  // On success both lists have the same length, at least one, which lets loadGesture take front()
  // of either without a test.
  return 0;
}

}  // namespace tessaly
