// An OpenXR application of ours that runs tables of hand-tracking, hand-mesh,
// hand-interaction and virtual-keyboard cases through the OpenXR loader
// against whatever runtime XR_RUNTIME_JSON names. Each case prints
// "case <name>: <result> ok" or "... FAILED (...)"; the exit status is the
// number of failed cases. Values the test compares with files are printed as
// "value <name> <text>".
//
//   tessaly_hand_client system               support flags, commands of extensions not enabled
//   tessaly_hand_client trackers untracked   creation errors, an inactive tracker
//   tessaly_hand_client trackers tracked     joints at the wrist, scale, velocities, aim, destroys
//   tessaly_hand_client interaction          hand-interaction values and localized names
//   tessaly_hand_client microgestures        the microgesture clicks need their extension
//   tessaly_hand_client mesh full|none|leftonly   the mesh of both hands
//   tessaly_hand_client keyboard             the virtual keyboard of a session
//   tessaly_hand_client windowed-keyboard    shows the keyboard and reports its events for a while
//   tessaly_hand_client windowed-hands       reports the left thumb-index distance for a while
#include <openxr/tessaly_openxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::input_client {

const char kApplicationName[] = "tessaly-hand-client";

namespace {

// Text for failure messages. Five decimals show differences down to nearVec's default tolerance of
// 0.0001. Very large values are cut off at the buffer's size instead of running past it.
std::string vec(const XrVector3f& v) {
  char text[96];
  std::snprintf(text, sizeof(text), "(%.5f, %.5f, %.5f)", v.x, v.y, v.z);
  return text;
}

// Compares axis by axis, not by distance, and a difference equal to the tolerance still passes. A
// NaN on any axis makes its comparison false, so such a vector is never near anything.
bool nearVec(const XrVector3f& a, const XrVector3f& b, float tolerance = 1e-4f) {
  return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

// T is deduced from the pointer passed in, so the caller's variable decides the type of the cast.
// The pointer is assigned even when the look-up fails; as `raw` starts null, a failure that writes
// nothing leaves the caller with null.
template <class T>
XrResult callProc(XrInstance instance, const char* name, T& function) {
  PFN_xrVoidFunction raw = nullptr;
  const XrResult result = xrGetInstanceProcAddr(instance, name, &raw);
  function = reinterpret_cast<T>(raw);
  return result;
}

// The recorded joint positions of the test gesture: joint i at (0.01 i, 1 + 0.001 i, -0.3).
XrVector3f recordedJoint(int i) { return {0.01f * i, 1.0f + 0.001f * i, -0.3f}; }

// Runs the same questions on two instances, one with the extensions and one without. The support
// flags describe the system and must be true both times, while the commands may be found only
// where their extension was enabled.
int runSystem() {
  struct Case {
    const char* name;
    std::vector<const char*> extensions;
  };
  for (const Case& c : {Case{"with the extensions", {XR_EXT_HAND_TRACKING_EXTENSION_NAME, XR_VEXA_VIRTUAL_KEYBOARD_EXTENSION_NAME}},
                        Case{"without them", {}}}) {
    XrInstance instance = createInstance(c.extensions);
    if (instance == XR_NULL_HANDLE) {
      // Without an instance nothing further can run. The added 1 makes the exit status nonzero
      // even if no check has failed so far.
      return failures + 1;
    }
    XrSystemGetInfo getInfo{XR_TYPE_SYSTEM_GET_INFO};
    getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    XrSystemId system = XR_NULL_SYSTEM_ID;
    check(std::string("get system ") + c.name, xrGetSystem(instance, &getInfo, &system), XR_SUCCESS);
    XrSystemVirtualKeyboardPropertiesVEXA keyboard{XR_TYPE_SYSTEM_VIRTUAL_KEYBOARD_PROPERTIES_VEXA};
    XrSystemHandTrackingPropertiesEXT hands{XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT};
    // The structures form a chain, from properties to hands to keyboard, and one call fills all
    // three. They must stay alive until that call returns.
    hands.next = &keyboard;
    XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
    properties.next = &hands;
    check(std::string("system properties ") + c.name, xrGetSystemProperties(instance, system, &properties), XR_SUCCESS);
    expect(std::string("supportsHandTracking ") + c.name, hands.supportsHandTracking == XR_TRUE);
    expect(std::string("supportsVirtualKeyboard ") + c.name, keyboard.supportsVirtualKeyboard == XR_TRUE);
    // Derived from the list itself, so the expected result of the look-ups cannot disagree with
    // the extensions the instance was made with.
    const bool enabled = !c.extensions.empty();
    for (const char* command : {"xrCreateHandTrackerEXT", "xrLocateHandJointsEXT", "xrCreateVirtualKeyboardVEXA"}) {
      PFN_xrVoidFunction function = nullptr;
      // With no extensions the loader has to answer XR_ERROR_FUNCTION_UNSUPPORTED. Here that
      // answer is the passing one.
      check(std::string("look up ") + command + " " + c.name, callProc(instance, command, function),
            enabled ? XR_SUCCESS : XR_ERROR_FUNCTION_UNSUPPORTED);
    }
    xrDestroyInstance(instance);
  }
  return failures;
}

// The extension commands of one instance. Results of the look-ups are not kept; a command whose
// extension is not enabled shows up as a null pointer, which the user has to test before calling.
// The pointers belong to the instance they were looked up on.
struct HandCommands {
  PFN_xrCreateHandTrackerEXT create = nullptr;
  PFN_xrDestroyHandTrackerEXT destroy = nullptr;
  PFN_xrLocateHandJointsEXT locate = nullptr;
  PFN_xrGetHandMeshQV mesh = nullptr;
  explicit HandCommands(XrInstance instance) {
    callProc(instance, "xrCreateHandTrackerEXT", create);
    callProc(instance, "xrDestroyHandTrackerEXT", destroy);
    callProc(instance, "xrLocateHandJointsEXT", locate);
    callProc(instance, "xrGetHandMeshQV", mesh);
  }
  // A failure is counted by the check but does not stop the run: the caller then gets
  // XR_NULL_HANDLE and goes on with it.
  XrHandTrackerEXT make(XrSession session, XrHandEXT hand) const {
    XrHandTrackerCreateInfoEXT info{XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
    info.hand = hand;
    info.handJointSet = XR_HAND_JOINT_SET_DEFAULT_EXT;
    XrHandTrackerEXT tracker = XR_NULL_HANDLE;
    check(hand == XR_HAND_LEFT_EXT ? "create left tracker" : "create right tracker", create(session, &info, &tracker),
          XR_SUCCESS);
    return tracker;
  }
};

// The result of one locate call with its storage. It starts as a failure so that an unused one
// cannot pass for a success. After locateJoints, `locations` points at the `joints` of this same
// object, so a copy would still point into the original.
struct Located {
  XrResult result = XR_ERROR_RUNTIME_FAILURE;
  XrHandJointLocationsEXT locations{XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
  XrHandJointLocationEXT joints[XR_HAND_JOINT_COUNT_EXT]{};
};

XrTime now(XrInstance) {
  // Any positive time: the recorded gesture plays on the runtime's clock.
  return 1000;
}

// Locates all 26 joints and keeps the result for the caller to check, since one caller expects an
// error. `next` takes an optional chain of further output structures, such as scale, velocities or
// aim state.
void locateJoints(const HandCommands& commands, XrHandTrackerEXT tracker, XrSpace base, Located& out, void* next = nullptr) {
  // The assignment clears the header, including isActive, for every call. The joints array is not
  // cleared and keeps earlier values wherever the runtime writes nothing.
  out.locations = {XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
  out.locations.next = next;
  out.locations.jointCount = XR_HAND_JOINT_COUNT_EXT;
  out.locations.jointLocations = out.joints;
  XrHandJointsLocateInfoEXT info{XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT};
  info.baseSpace = base;
  info.time = now(XR_NULL_HANDLE);
  out.result = commands.locate(tracker, &info, &out.locations);
}

// Both variants share the creation errors, the checks on bad locate calls and the teardown. They
// differ in the middle, where `tracked` says whether the runtime is expected to deliver hand data.
int runTrackers(bool tracked) {
  VulkanSessionApp app;
  if (!app.start({XR_EXT_HAND_TRACKING_EXTENSION_NAME})) {
    return failures + 1;
  }
  const HandCommands commands(app.instance_);
  expect("hand-tracking commands", commands.create && commands.destroy && commands.locate);
  // Everything below calls through these pointers, so a missing create command ends the run here,
  // its failure already counted.
  if (!commands.create) {
    return failures;
  }

  // Creation errors, in the order of the checks.
  XrHandTrackerCreateInfoEXT good{XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
  good.hand = XR_HAND_LEFT_EXT;
  good.handJointSet = XR_HAND_JOINT_SET_DEFAULT_EXT;
  // Each bad structure is a copy of the good one with a single field changed, so a refusal can
  // only be due to that field.
  XrHandTrackerCreateInfoEXT wrongType = good;
  wrongType.type = XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT;
  XrHandTrackerCreateInfoEXT wrongSet = good;
  wrongSet.handJointSet = static_cast<XrHandJointSetEXT>(1);
  XrHandTrackerCreateInfoEXT wrongHand = good;
  // OpenXR numbers the left hand 1 and the right hand 2, so 3 is no hand at all.
  wrongHand.hand = static_cast<XrHandEXT>(3);
  XrHandTrackerEXT unused = XR_NULL_HANDLE;
  struct CreateCase {
    const char* name;
    XrSession session;
    const XrHandTrackerCreateInfoEXT* info;
    XrHandTrackerEXT* out;
    XrResult expected;
  };
  // The first two rows expect a handle error for a bad session; the others use the real session
  // and expect a validation failure for one bad argument each.
  const CreateCase createCases[] = {
      {"tracker on a null session", XR_NULL_HANDLE, &good, &unused, XR_ERROR_HANDLE_INVALID},
      {"tracker on an unknown session", reinterpret_cast<XrSession>(0xdead), &good, &unused, XR_ERROR_HANDLE_INVALID},
      {"tracker without create info", app.session_, nullptr, &unused, XR_ERROR_VALIDATION_FAILURE},
      {"tracker with a mistyped create info", app.session_, &wrongType, &unused, XR_ERROR_VALIDATION_FAILURE},
      {"tracker with another joint set", app.session_, &wrongSet, &unused, XR_ERROR_VALIDATION_FAILURE},
      {"tracker for no hand", app.session_, &wrongHand, &unused, XR_ERROR_VALIDATION_FAILURE},
      {"tracker without output", app.session_, &good, nullptr, XR_ERROR_VALIDATION_FAILURE},
  };
  for (const CreateCase& c : createCases) {
    check(c.name, commands.create(c.session, c.info, c.out), c.expected);
  }
  // All refused calls that had an output shared this one variable, so a single look afterwards
  // shows that none of them wrote a handle.
  expect("no tracker made by a refused creation", unused == XR_NULL_HANDLE);

  // A controller pose action of the left hand, bound through the Palmo controller profile.
  XrActionSet set = app.createActionSet("hands");
  XrAction grip = app.createAction(set, "grip", XR_ACTION_TYPE_POSE_INPUT, {"/user/hand/left"});
  // Bindings have to be suggested before the action set is attached, because OpenXR accepts no
  // suggestions for the instance after that.
  check("suggest the Palmo grip", app.suggest("/interaction_profiles/ombrix/palmo_controller",
                                               {{grip, "/user/hand/left/input/grip/pose"}}),
        XR_SUCCESS);
  check("attach", app.attach({set}), XR_SUCCESS);

  XrHandTrackerEXT left = commands.make(app.session_, XR_HAND_LEFT_EXT);
  XrHandTrackerEXT right = commands.make(app.session_, XR_HAND_RIGHT_EXT);
  expect("focused", app.runUntil(XR_SESSION_STATE_FOCUSED), app.stateHistory());
  // The session must be focused and the actions synced before the grip is located, since a pose
  // action is active only as of the latest sync.
  check("sync", app.sync(set), XR_SUCCESS);
  const XrSpaceLocation controller = app.locate(grip, app.path("/user/hand/left"), app.stage_);
  // Printed as a value because a test outside this program reads it. The cast makes the 64-bit
  // flags match %llu on every platform.
  std::printf("value controller-flags %llu\n", static_cast<unsigned long long>(controller.locationFlags));

  Located located;
  if (!tracked) {
    locateJoints(commands, left, app.stage_, located);
    // A hand that is not tracked is no error: the call succeeds and says so through isActive.
    check("locate an untracked hand", located.result, XR_SUCCESS);
    expect("untracked hand is not active", located.locations.isActive == XR_FALSE);
    int flagged = 0;
    for (const auto& joint : located.joints) {
      flagged += joint.locationFlags != 0 ? 1 : 0;
    }
    expect("untracked hand has 26 zero flags", flagged == 0, std::to_string(flagged));
    // Hand and controller exclude each other here: the grip has a location only while the hand is
    // untracked, and the tracked branch expects flags of 0 for the same space.
    expect("controller pose space located while the hand is not tracked", controller.locationFlags != 0);
  } else {
    expect("controller pose space has flags 0 while the hand is tracked", controller.locationFlags == 0,
           std::to_string(controller.locationFlags));
    // The wrist, after xrBeginSession, stands at its default; every joint keeps its recorded offset.
    const XrVector3f wrist{-0.3f, 1.4f, -0.5f};
    // The recorded wrist, joint 1, at (0.01, 1.001, -0.3). Subtracting it from a recorded joint
    // leaves the joint's offset from the wrist.
    const XrVector3f pJ = recordedJoint(XR_HAND_JOINT_WRIST_EXT);
    struct SpaceCase {
      const char* name;
      XrSpace space;
      float yOffset;  // LOCAL stands 1.7 m above the stage origin
    };
    for (const SpaceCase& c : {SpaceCase{"STAGE", app.stage_, 0.0f}, SpaceCase{"LOCAL", app.local_, -1.7f}}) {
      locateJoints(commands, left, c.space, located);
      check(std::string("locate the tracked hand in ") + c.name, located.result, XR_SUCCESS);
      expect(std::string("tracked hand is active in ") + c.name, located.locations.isActive == XR_TRUE);
      // Mismatches are counted and only the first is described, so a wrong wrist gives one
      // readable failure, not 26.
      int wrong = 0;
      std::string first;
      for (int i = 0; i < XR_HAND_JOINT_COUNT_EXT; ++i) {
        const XrVector3f p = recordedJoint(i);
        // The offset from the recorded wrist is added to the live one. For the index tip, joint 10
        // at (0.1, 1.01, -0.3), the offset is (0.09, 0.009, 0), which gives (-0.21, 1.409, -0.5)
        // in STAGE. In LOCAL the y is 1.7 lower, at -0.291.
        const XrVector3f expected{wrist.x + p.x - pJ.x, wrist.y + p.y - pJ.y + c.yOffset, wrist.z + p.z - pJ.z};
        if (!nearVec(located.joints[i].pose.position, expected) || located.joints[i].locationFlags != 15) {
          if (first.empty()) {
            first = "joint " + std::to_string(i) + " at " + vec(located.joints[i].pose.position) + " not " + vec(expected);
          }
          ++wrong;
        }
      }
      expect(std::string("every joint at pW + qW(s(pP - pJ)) in ") + c.name, wrong == 0, first);
    }
    // The loop ended in LOCAL, so the joints are located once more in STAGE before comparing with
    // the stage position of the wrist.
    locateJoints(commands, left, app.stage_, located);
    expect("wrist joint at (-0.3, 1.4, -0.5)", nearVec(located.joints[XR_HAND_JOINT_WRIST_EXT].pose.position, wrist),
           vec(located.joints[XR_HAND_JOINT_WRIST_EXT].pose.position));

    // A hand-scale override is clamped; the recorded sensor output is 2.
    struct ScaleCase {
      float input;
      float current;
    };
    // 20 comes back as 10 and 0.05 as 0.1, the two ends of the accepted range, while 4 lies inside
    // it and is kept.
    for (const ScaleCase& c : {ScaleCase{20.0f, 10.0f}, ScaleCase{0.05f, 0.1f}, ScaleCase{4.0f, 4.0f}}) {
      XrHandTrackingScaleQV scale{XR_TYPE_HAND_TRACKING_SCALE_QV};
      scale.overrideHandScale = XR_TRUE;
      scale.overrideValueInput = c.input;
      // The scale structure is both input and output: the override goes in through the chain and
      // the outputs are read from it afterwards.
      locateJoints(commands, left, app.stage_, located, &scale);
      const std::string name = "scale " + std::to_string(c.input);
      check(name, located.result, XR_SUCCESS);
      expect(name + " reports its current output", std::fabs(scale.currentOutput - c.current) < 1e-5f &&
                                                       std::fabs(scale.sensorOutput - 2.0f) < 1e-5f,
             std::to_string(scale.currentOutput));
      // Joints are scaled by the current scale relative to the recorded one: 10 / 2 = 5, 0.1 / 2 =
      // 0.05 and 4 / 2 = 2.
      const float s = c.current / 2.0f;
      const XrVector3f p = recordedJoint(XR_HAND_JOINT_INDEX_TIP_EXT);
      // Only the offset from the wrist is scaled, so the wrist itself stays put. With s = 2 the
      // index tip's offset (0.09, 0.009, 0) becomes (0.18, 0.018, 0) and the tip lands at (-0.12,
      // 1.418, -0.5). Its radius doubles as well, from 0.01 to 0.02.
      const XrVector3f expected{wrist.x + s * (p.x - pJ.x), wrist.y + s * (p.y - pJ.y), wrist.z + s * (p.z - pJ.z)};
      expect(name + " moves the joints", nearVec(located.joints[XR_HAND_JOINT_INDEX_TIP_EXT].pose.position, expected),
             vec(located.joints[XR_HAND_JOINT_INDEX_TIP_EXT].pose.position) + " not " + vec(expected));
      expect(name + " scales the radii",
             std::fabs(located.joints[XR_HAND_JOINT_INDEX_TIP_EXT].radius - 0.01f * s) < 1e-6f);
    }

    // Velocities: copied as recorded; a wrong joint count fails after the joints were written.
    XrHandJointVelocityEXT velocityArray[XR_HAND_JOINT_COUNT_EXT]{};
    XrHandJointVelocitiesEXT velocities{XR_TYPE_HAND_JOINT_VELOCITIES_EXT};
    velocities.jointCount = 25;
    velocities.jointVelocities = velocityArray;
    locateJoints(commands, left, app.stage_, located, &velocities);
    check("velocities with jointCount 25", located.result, XR_ERROR_VALIDATION_FAILURE);
    velocities.jointCount = XR_HAND_JOINT_COUNT_EXT;
    XrHandTrackingAimStateQV aim{XR_TYPE_HAND_TRACKING_AIM_STATE_QV};
    // The aim state hangs behind the velocities, so this also shows that the runtime follows the
    // chain past its first structure.
    velocities.next = &aim;
    locateJoints(commands, left, app.stage_, located, &velocities);
    check("velocities and aim state", located.result, XR_SUCCESS);
    // Joint 5 stands for all of them. Flags of 3 are 1 + 2, the linear and angular valid bits
    // together.
    expect("velocities copied unrotated", std::fabs(velocityArray[5].linearVelocity.x - 1.0f) < 1e-5f &&
                                              std::fabs(velocityArray[5].angularVelocity.z - 0.5f) < 1e-5f &&
                                              velocityArray[5].velocityFlags == 3,
           vec(velocityArray[5].linearVelocity));
    expect("aim state recorded", aim.status == 7 && std::fabs(aim.pinchStrengthIndex - 0.9f) < 1e-5f);
  }

  // Locating needs 26 joints.
  XrHandJointsLocateInfoEXT info{XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT};
  info.baseSpace = app.stage_;
  info.time = 1000;
  XrHandJointLocationEXT joints[XR_HAND_JOINT_COUNT_EXT]{};
  XrHandJointLocationsEXT short25{XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
  short25.jointCount = 25;
  short25.jointLocations = joints;
  check("locations with jointCount 25", commands.locate(right, &info, &short25), XR_ERROR_VALIDATION_FAILURE);
  // From here on the structure is complete with 26 joints, and each following call has just one
  // other thing wrong with it.
  short25.jointCount = XR_HAND_JOINT_COUNT_EXT;
  info.time = 0;
  check("locate at time 0", commands.locate(right, &info, &short25), XR_ERROR_TIME_INVALID);
  // The time is made valid again before the space is spoilt, so the expected handle error can only
  // come from the space.
  info.time = 1000;
  info.baseSpace = reinterpret_cast<XrSpace>(0xbad);
  check("locate in an unknown space", commands.locate(right, &info, &short25), XR_ERROR_HANDLE_INVALID);
  check("locate without locate info", commands.locate(right, nullptr, &short25), XR_ERROR_VALIDATION_FAILURE);

  check("destroy the right tracker", commands.destroy(right), XR_SUCCESS);
  // `right` still holds the old value after the first destroy, and the runtime has to recognise
  // that it no longer names a tracker.
  check("destroy the right tracker again", commands.destroy(right), XR_ERROR_HANDLE_INVALID);
  std::printf("value right-tracker %p\n", static_cast<void*>(right));

  // A destroyed session takes its trackers with it.
  xrRequestExitSession(app.session_);
  // xrEndSession is valid only once the session has reached STOPPING, so it is called only if that
  // state arrives.
  if (app.runUntil(XR_SESSION_STATE_STOPPING)) {
    check("end session", xrEndSession(app.session_), XR_SUCCESS);
  }
  app.running_ = false;
  check("destroy session", app.destroySession(), XR_SUCCESS);
  info.baseSpace = XR_NULL_HANDLE;
  // The left tracker was never destroyed by itself. Its handle has to become invalid through the
  // end of its parent session alone.
  check("locate a tracker of a destroyed session", commands.locate(left, &info, &short25), XR_ERROR_HANDLE_INVALID);
  return failures;
}

}  // namespace
}  // namespace tessaly::input_client

namespace tessaly::input_client {
// These are declared outside the unnamed namespace and so have external linkage, unlike runSystem
// and runTrackers, which are private to this file. Each returns the exit status for its mode.
int runInteraction();
int runMicrogestures();
int runMesh(const std::string& variant);
int runKeyboard();
int runWindowedKeyboard();
int runWindowedHands();
}  // namespace tessaly::input_client

int main(int argc, char** argv) {
  using namespace tessaly::input_client;
  // A missing argument becomes an empty string. An empty mode matches nothing below and leads to
  // the usage text.
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string variant = argc > 2 ? argv[2] : "";
  if (mode == "system") return runSystem();
  // Only the exact word "tracked" selects the tracked variant; any other word, or none, runs the
  // untracked one.
  if (mode == "trackers") return runTrackers(variant == "tracked");
  if (mode == "interaction") return runInteraction();
  if (mode == "microgestures") return runMicrogestures();
  if (mode == "mesh") return runMesh(variant);
  if (mode == "keyboard") return runKeyboard();
  if (mode == "windowed-keyboard") return runWindowedKeyboard();
  if (mode == "windowed-hands") return runWindowedHands();
  std::fprintf(stderr, "usage: %s system|trackers|interaction|microgestures|mesh|keyboard|windowed-*\n", argv[0]);
  // Nonzero, so a mistyped mode is not taken for a run in which every case passed.
  return 100;
}
