// An OpenXR application of ours for the forwarded-controller checks, run
// through the OpenXR loader against whatever runtime XR_RUNTIME_JSON names. It
// binds Palmo actions (right A click, both aim poses, both thumbsticks), makes
// a hand tracker for the right hand, and reports what it sees on every frame
// whose values differ from the last report:
//
//   STATE <a> <left valid> <x> <y> <z> <right valid> <x> <y> <z> <lx> <ly> <rx> <ry>
//         <wrist valid> <x> <y> <z> <thumb-index> <index-wrist> <reference>
//
// The poses are the controllers' origins in STAGE: the aim pose action spaces
// are made 5.5 cm behind the aim point, where a Palmo controller's aim pose
// sits in front of the controller. The last three numbers are distances of the
// right hand's joints: thumb tip to index tip, index tip to wrist, and wrist to
// the middle finger's metacarpal (the hand's size, for comparing shapes).
//
//   tessaly_forwarding_client <folder>   runs until <folder>/stop exists
#include <openxr/openxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::input_client {

const char kApplicationName[] = "tessaly-forwarding-client";

namespace {

// A Palmo controller's aim pose lies 5.5 cm ahead of the controller's origin.
constexpr float kAimAhead = 0.055f;

float distance(const XrVector3f& a, const XrVector3f& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

int run(const std::filesystem::path& folder) {
  VulkanSessionApp app;
  if (!app.start({XR_EXT_HAND_TRACKING_EXTENSION_NAME}) || !app.runUntil(XR_SESSION_STATE_FOCUSED)) {
    return failures + 1;
  }
  const XrPath left = app.path("/user/hand/left");
  const XrPath right = app.path("/user/hand/right");
  const XrActionSet set = app.createActionSet("forwarded");
  const XrAction click = app.createAction(set, "a_click", XR_ACTION_TYPE_BOOLEAN_INPUT);
  const XrAction aim = app.createAction(set, "aim", XR_ACTION_TYPE_POSE_INPUT,
                                        {"/user/hand/left", "/user/hand/right"});
  const XrAction stick = app.createAction(set, "stick", XR_ACTION_TYPE_VECTOR2F_INPUT,
                                          {"/user/hand/left", "/user/hand/right"});
  check("suggest palmo bindings",
        app.suggest("/interaction_profiles/ombrix/palmo_controller",
                    {{click, "/user/hand/right/input/a/click"},
                     {aim, "/user/hand/left/input/aim/pose"},
                     {aim, "/user/hand/right/input/aim/pose"},
                     {stick, "/user/hand/left/input/thumbstick"},
                     {stick, "/user/hand/right/input/thumbstick"}}),
        XR_SUCCESS);
  check("attach", app.attach({set}), XR_SUCCESS);

  XrSpace origins[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
  for (int side = 0; side < 2; ++side) {
    XrActionSpaceCreateInfo info{XR_TYPE_ACTION_SPACE_CREATE_INFO};
    info.action = aim;
    info.subactionPath = side == 0 ? left : right;
    info.poseInActionSpace = {{0, 0, 0, 1}, {0, 0, kAimAhead}};
    check("controller origin space", xrCreateActionSpace(app.session_, &info, &origins[side]), XR_SUCCESS);
  }
  auto createHandTracker = proc<PFN_xrCreateHandTrackerEXT>(app.instance_, "xrCreateHandTrackerEXT");
  auto locateJoints = proc<PFN_xrLocateHandJointsEXT>(app.instance_, "xrLocateHandJointsEXT");
  auto destroyHandTracker = proc<PFN_xrDestroyHandTrackerEXT>(app.instance_, "xrDestroyHandTrackerEXT");
  XrHandTrackerEXT tracker = XR_NULL_HANDLE;
  if (createHandTracker != nullptr) {
    XrHandTrackerCreateInfoEXT info{XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT, nullptr, XR_HAND_RIGHT_EXT,
                                    XR_HAND_JOINT_SET_DEFAULT_EXT};
    check("hand tracker", createHandTracker(app.session_, &info, &tracker), XR_SUCCESS);
  }
  expect("hand tracking commands", tracker != XR_NULL_HANDLE && locateJoints != nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  XrTime lastTime = 0;
  std::string last;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(folder / "stop")) {
    for (const XrStructureType event : app.pollEvents()) {
      (void)event;
    }
    if (app.state_ == XR_SESSION_STATE_STOPPING || app.state_ == XR_SESSION_STATE_EXITING) {
      break;
    }
    XrFrameState frameState{XR_TYPE_FRAME_STATE};
    if (XR_FAILED(xrWaitFrame(app.session_, nullptr, &frameState))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    xrBeginFrame(app.session_, nullptr);
    XrFrameEndInfo endInfo{XR_TYPE_FRAME_END_INFO};
    endInfo.displayTime = frameState.predictedDisplayTime;
    endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    xrEndFrame(app.session_, &endInfo);
    lastTime = frameState.predictedDisplayTime;

    app.sync(set);
    XrActionStateBoolean a{XR_TYPE_ACTION_STATE_BOOLEAN};
    app.getBoolean(click, XR_NULL_PATH, a);
    XrActionStateVector2f sticks[2] = {{XR_TYPE_ACTION_STATE_VECTOR2F}, {XR_TYPE_ACTION_STATE_VECTOR2F}};
    app.getVector(stick, left, sticks[0]);
    app.getVector(stick, right, sticks[1]);
    XrSpaceLocation poses[2] = {{XR_TYPE_SPACE_LOCATION}, {XR_TYPE_SPACE_LOCATION}};
    for (int side = 0; side < 2; ++side) {
      xrLocateSpace(origins[side], app.stage_, lastTime, &poses[side]);
    }
    XrHandJointLocationEXT joints[XR_HAND_JOINT_COUNT_EXT]{};
    XrHandJointLocationsEXT located{XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
    located.jointCount = XR_HAND_JOINT_COUNT_EXT;
    located.jointLocations = joints;
    XrHandJointsLocateInfoEXT locateInfo{XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT, nullptr, app.stage_, lastTime};
    if (tracker == XR_NULL_HANDLE || XR_FAILED(locateJoints(tracker, &locateInfo, &located))) {
      located.isActive = XR_FALSE;
    }
    auto valid = [](const XrSpaceLocation& l) {
      return (l.locationFlags & XR_SPACE_LOCATION_POSITION_VALID_BIT) != 0 ? 1 : 0;
    };
    const XrVector3f& wrist = joints[XR_HAND_JOINT_WRIST_EXT].pose.position;
    const XrVector3f& thumbTip = joints[XR_HAND_JOINT_THUMB_TIP_EXT].pose.position;
    const XrVector3f& indexTip = joints[XR_HAND_JOINT_INDEX_TIP_EXT].pose.position;
    const XrVector3f& middleBase = joints[XR_HAND_JOINT_MIDDLE_METACARPAL_EXT].pose.position;
    char line[512];
    std::snprintf(line, sizeof(line),
                  "STATE %.3f %d %.4f %.4f %.4f %d %.4f %.4f %.4f %.3f %.3f %.3f %.3f %d %.4f %.4f %.4f %.5f %.5f %.5f",
                  a.isActive ? (a.currentState ? 1.0 : 0.0) : -1.0, valid(poses[0]), poses[0].pose.position.x,
                  poses[0].pose.position.y, poses[0].pose.position.z, valid(poses[1]), poses[1].pose.position.x,
                  poses[1].pose.position.y, poses[1].pose.position.z, sticks[0].currentState.x,
                  sticks[0].currentState.y, sticks[1].currentState.x, sticks[1].currentState.y,
                  located.isActive ? 1 : 0, wrist.x, wrist.y, wrist.z, distance(thumbTip, indexTip),
                  distance(indexTip, wrist), distance(wrist, middleBase));
    if (line != last) {
      last = line;
      std::printf("%s\n", line);
      std::fflush(stdout);
    }
  }
  if (tracker != XR_NULL_HANDLE) {
    check("destroy hand tracker", destroyHandTracker(tracker), XR_SUCCESS);
  }
  for (XrSpace space : origins) {
    xrDestroySpace(space);
  }
  app.stop();
  std::printf("done\n");
  std::fflush(stdout);
  return failures;
}

}  // namespace
}  // namespace tessaly::input_client

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  return tessaly::input_client::run(argv[1]);
}
