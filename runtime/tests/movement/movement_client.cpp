// An OpenXR application of ours that runs tables of eye, body and face
// tracking cases through the OpenXR loader against whatever runtime
// XR_RUNTIME_JSON names. Each case prints "case <name>: <result> ok" or
// "... FAILED (...)"; the exit status is the number of failed cases. Values
// the test compares with the recording are printed as "value <name> <numbers>".
//
//   tessaly_movement_client system          support flags of the five extensions
//   tessaly_movement_client eye             gazes in STAGE, LOCAL and VIEW, held on the first frame
//   tessaly_movement_client body            skeletons, joints, full body, calibration
//   tessaly_movement_client face            weights of both versions and their errors
//   tessaly_movement_client nodata          trackers of a recording that cannot be read
//   tessaly_movement_client nopath          no recording configured; session destruction
//   tessaly_movement_client windowed-body   reports joint 0 of the body for a while
#include <openxr/tessaly_openxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../input/input_client.h"
#include "../input/input_client_app.h"

namespace tessaly::input_client {

const char kApplicationName[] = "tessaly-movement-client";

namespace {

// The set startSession enables unless it is given another; only the windowed run passes its own.
const std::vector<const char*> kAll = {
    XR_QV_EYE_TRACKING_SOCIAL_EXTENSION_NAME,     XR_QV_BODY_TRACKING_EXTENSION_NAME,
    XR_VEXA_BODY_TRACKING_FULL_BODY_EXTENSION_NAME, XR_VEXA_BODY_TRACKING_FIDELITY_EXTENSION_NAME,
    XR_VEXA_BODY_TRACKING_CALIBRATION_EXTENSION_NAME, XR_QV_FACE_TRACKING_EXTENSION_NAME,
    XR_QV_FACE_TRACKING2_EXTENSION_NAME};

// Whether the VEXA body extensions are enabled (the windowed run enables only XR_QV_body_tracking).
bool allEnabled = true;

// Looks a function up and stores it under its own type. When only some extensions are enabled, the
// lookups of VEXA functions are not checked but their result is stored all the same, so such a
// pointer may be null and must not be called in that run.
template <class T>
void proc(XrInstance instance, const char* name, T& function) {
  PFN_xrVoidFunction raw = nullptr;
  const XrResult result = xrGetInstanceProcAddr(instance, name, &raw);
  if (allEnabled || std::string(name).find("VEXA") == std::string::npos) {
    check(std::string("proc ") + name, result, XR_SUCCESS);
  }
  function = reinterpret_cast<T>(raw);
}

// Prints the orientation as x y z w and then the position. Whoever reads the line relies on this
// order of seven numbers.
void printPose(const std::string& name, const XrPosef& p) {
  std::printf("value %s %.5f %.5f %.5f %.5f %.5f %.5f %.5f\n", name.c_str(), p.orientation.x, p.orientation.y,
              p.orientation.z, p.orientation.w, p.position.x, p.position.y, p.position.z);
}

// The inverse of a rigid pose: the conjugate orientation, and the negated position rotated by it.
// It needs a unit quaternion, because only then is the conjugate the inverse. With no rotation, a
// pose at height 1.7 becomes one at height -1.7.
XrPosef inverse(const XrPosef& p) {
  XrPosef out{{-p.orientation.x, -p.orientation.y, -p.orientation.z, p.orientation.w}, {0, 0, 0}};
  const XrQuaternionf& q = out.orientation;
  // rotate(conj q, -p)
  const XrVector3f v{-p.position.x, -p.position.y, -p.position.z};
  // Rotates v by q without a matrix: t is twice the cross product of q's vector part and v, and
  // the result is v + w * t plus the cross product of the vector part and t.
  const XrVector3f t{2 * (q.y * v.z - q.z * v.y), 2 * (q.z * v.x - q.x * v.z), 2 * (q.x * v.y - q.y * v.x)};
  out.position = {v.x + q.w * t.x + (q.y * t.z - q.z * t.y), v.y + q.w * t.y + (q.z * t.x - q.x * t.z),
                  v.z + q.w * t.z + (q.x * t.y - q.y * t.x)};
  return out;
}

XrPosef compose(const XrPosef& a, const XrPosef& b) {
  const XrQuaternionf& q = a.orientation;
  const XrVector3f& v = b.position;
  const XrVector3f t{2 * (q.y * v.z - q.z * v.y), 2 * (q.z * v.x - q.x * v.z), 2 * (q.x * v.y - q.y * v.x)};
  const XrVector3f r{v.x + q.w * t.x + (q.y * t.z - q.z * t.y), v.y + q.w * t.y + (q.z * t.x - q.x * t.z),
                     v.z + q.w * t.z + (q.x * t.y - q.y * t.x)};
  const XrQuaternionf& c = b.orientation;
  // The quaternion product a * b; swapping the factors would apply the rotations in the other
  // order.
  return {{q.w * c.x + q.x * c.w + q.y * c.z - q.z * c.y, q.w * c.y - q.x * c.z + q.y * c.w + q.z * c.x,
           q.w * c.z + q.x * c.y - q.y * c.x + q.z * c.w, q.w * c.w - q.x * c.x - q.y * c.y - q.z * c.z},
          {a.position.x + r.x, a.position.y + r.y, a.position.z + r.z}};
}

// Works on a copy, so the caller's pose stays as it was. A negative distance lowers the pose,
// which is how STAGE heights are turned into LOCAL ones.
XrPosef raised(XrPosef p, float metres) {
  p.position.y += metres;
  return p;
}

// The head in STAGE: the VIEW space located there.
XrPosef headPose(VulkanSessionApp& app) {
  XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
  info.poseInReferenceSpace = {{0, 0, 0, 1}, {0, 0, 0}};
  XrSpace view = XR_NULL_HANDLE;
  xrCreateReferenceSpace(app.session_, &info, &view);
  XrSpaceLocation location{XR_TYPE_SPACE_LOCATION};
  xrLocateSpace(view, app.stage_, 1, &location);
  // The location is a plain value by now, so the space is no longer needed.
  xrDestroySpace(view);
  return location.pose;
}

// The callers do not destroy this space; as a child of the session it goes when the session is
// destroyed.
XrSpace viewSpace(VulkanSessionApp& app) {
  XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
  info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
  info.poseInReferenceSpace = {{0, 0, 0, 1}, {0, 0, 0}};
  XrSpace view = XR_NULL_HANDLE;
  check("create VIEW space", xrCreateReferenceSpace(app.session_, &info, &view), XR_SUCCESS);
  return view;
}

// False means that the application did not start or that the session never became focused. The
// callers then return one more than the failures counted so far, so the exit status is not zero
// even if no case has failed.
bool startSession(VulkanSessionApp& app, const std::vector<const char*>& extensions = kAll) {
  if (!app.start(extensions)) {
    return false;
  }
  return app.runUntil(XR_SESSION_STATE_FOCUSED);
}

// The order is prescribed by OpenXR: after the exit request the session must reach STOPPING before
// xrEndSession is allowed, and it is destroyed last. If STOPPING is not reached, the end call is
// left out and the session is still destroyed.
void endSession(VulkanSessionApp& app) {
  xrRequestExitSession(app.session_);
  if (app.runUntil(XR_SESSION_STATE_STOPPING)) {
    check("end session", xrEndSession(app.session_), XR_SUCCESS);
  }
  app.running_ = false;
  check("destroy session", app.destroySession(), XR_SUCCESS);
}

int runSystem() {
  VulkanSessionApp app;
  if (!app.start(kAll)) {
    return failures + 1;
  }
  // The structures are declared from the end of the chain to its start, because each one takes the
  // address of the one declared before it. The chain runs from the system properties through eye,
  // body, full body and face to face2, so a single call fills them all.
  XrSystemFaceTrackingProperties2QV face2{XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES2_QV};
  XrSystemFaceTrackingPropertiesQV face{XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES_QV, &face2};
  XrSystemPropertiesBodyTrackingFullBodyVEXA fullBody{XR_TYPE_SYSTEM_PROPERTIES_BODY_TRACKING_FULL_BODY_VEXA, &face};
  XrSystemBodyTrackingPropertiesQV body{XR_TYPE_SYSTEM_BODY_TRACKING_PROPERTIES_QV, &fullBody};
  XrSystemEyeTrackingPropertiesQV eye{XR_TYPE_SYSTEM_EYE_TRACKING_PROPERTIES_QV, &body};
  XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES, &eye};
  check("system properties", xrGetSystemProperties(app.instance_, app.system_, &properties), XR_SUCCESS);
  // The order of the six flags is eye, body, full body, face, visual face and audio face.
  std::printf("value flags %u %u %u %u %u %u\n", eye.supportsEyeTracking, body.supportsBodyTracking,
              fullBody.supportsFullBodyTracking, face.supportsFaceTracking, face2.supportsVisualFaceTracking,
              face2.supportsAudioFaceTracking);
  app.stop();
  return failures;
}

// The eye tracking functions of one instance, looked up when the object is made; they are valid
// only as long as that instance.
struct Eye {
  PFN_xrCreateEyeTrackerQV create = nullptr;
  PFN_xrDestroyEyeTrackerQV destroy = nullptr;
  PFN_xrGetEyeGazesQV gazes = nullptr;
  explicit Eye(XrInstance instance) {
    proc(instance, "xrCreateEyeTrackerQV", create);
    proc(instance, "xrDestroyEyeTrackerQV", destroy);
    proc(instance, "xrGetEyeGazesQV", gazes);
  }
  // The output is reset before each call, so gazes from an earlier query cannot be mistaken for
  // new ones. The default time 1 is the smallest that OpenXR accepts, since times must be
  // positive.
  XrResult query(XrEyeTrackerQV tracker, XrSpace base, XrEyeGazesQV& out, XrTime time = 1) const {
    XrEyeGazesInfoQV info{XR_TYPE_EYE_GAZES_INFO_QV, nullptr, base, time};
    out = {XR_TYPE_EYE_GAZES_QV};
    return gazes(tracker, &info, &out);
  }
};

// Asks for the same gazes in three spaces and checks that they agree with each other through the
// head pose, then goes through the refused calls, and destroys the tracker last.
int runEye() {
  VulkanSessionApp app;
  if (!startSession(app)) {
    return failures + 1;
  }
  const Eye eye(app.instance_);
  XrEyeTrackerCreateInfoQV createInfo{XR_TYPE_EYE_TRACKER_CREATE_INFO_QV};
  XrEyeTrackerQV tracker = XR_NULL_HANDLE;
  check("create eye tracker", eye.create(app.session_, &createInfo, &tracker), XR_SUCCESS);
  const XrSpace view = viewSpace(app);
  // Read once and used for both eyes below, so the comparison needs a head that keeps still
  // between this line and the queries.
  const XrPosef head = headPose(app);
  XrEyeGazesQV inStage{}, inLocal{}, inView{};
  check("gazes in STAGE", eye.query(tracker, app.stage_, inStage, 1), XR_SUCCESS);
  check("gazes in LOCAL", eye.query(tracker, app.local_, inLocal), XR_SUCCESS);
  check("gazes in VIEW", eye.query(tracker, view, inView), XR_SUCCESS);
  // The query passes time 1, so a larger value shows that the runtime does not just hand the
  // requested time back.
  expect("gaze time is the moment of the query", inStage.time > 1);
  for (int i = 0; i < 2; ++i) {
    const std::string side = i == 0 ? "left" : "right";
    printPose("gaze-" + side, inView.gaze[i].gazePose);
    std::printf("value confidence-%s %.5f %u\n", side.c_str(), inView.gaze[i].gazeConfidence, inView.gaze[i].isValid);
    // A gaze in VIEW is relative to the head, so the head's STAGE pose composed with it must give
    // the gaze found in STAGE.
    const XrPosef expected = compose(head, inView.gaze[i].gazePose);
    expect("STAGE gaze is H*g " + side, near(inStage.gaze[i].gazePose, expected), describe(inStage.gaze[i].gazePose));
    // The two spaces differ by 1.7 in height only: a gaze at height 1.6 in STAGE is expected at
    // -0.1 in LOCAL, with the same orientation.
    expect("LOCAL gaze lies 1.7 m lower " + side,
           near(inLocal.gaze[i].gazePose, raised(inStage.gaze[i].gazePose, -1.7f)), describe(inLocal.gaze[i].gazePose));
  }
  // Before a restart every query answers the first frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XrEyeGazesQV later{};
  check("gazes later", eye.query(tracker, view, later), XR_SUCCESS);
  expect("still the first frame", near(later.gaze[0].gazePose, inView.gaze[0].gazePose), describe(later.gaze[0].gazePose));
  // Handles and pointers are checked.
  check("gazes without info", eye.gazes(tracker, nullptr, &later), XR_ERROR_VALIDATION_FAILURE);
  // The function pointer is called directly because query always supplies an output. The lambda is
  // invoked on the spot, so the info structure lives through the call.
  check("gazes without output", [&] {
    XrEyeGazesInfoQV info{XR_TYPE_EYE_GAZES_INFO_QV, nullptr, view, 1};
    return eye.gazes(tracker, &info, nullptr);
  }(), XR_ERROR_VALIDATION_FAILURE);
  // A made-up handle value; the runtime is expected to notice that it does not know it, instead of
  // using it as a pointer.
  check("gazes in an unknown space", eye.query(tracker, reinterpret_cast<XrSpace>(0xbad), later), XR_ERROR_HANDLE_INVALID);
  check("gazes of an unknown tracker", eye.query(reinterpret_cast<XrEyeTrackerQV>(0xbad), view, later),
        XR_ERROR_HANDLE_INVALID);
  // The variable still holds the live tracker, so this refused call must leave it unchanged, or
  // the destroy check below would fail.
  check("create on an unknown session", eye.create(reinterpret_cast<XrSession>(0xbad), &createInfo, &tracker),
        XR_ERROR_HANDLE_INVALID);
  check("create without output", eye.create(app.session_, &createInfo, nullptr), XR_ERROR_VALIDATION_FAILURE);
  check("destroy eye tracker", eye.destroy(tracker), XR_SUCCESS);
  // A second destroy must find the handle unknown, which shows that the first one really removed
  // it.
  check("destroy it again", eye.destroy(tracker), XR_ERROR_HANDLE_INVALID);
  endSession(app);
  app.stop();
  return failures;
}

// The body tracking functions, those of the VEXA extensions included. In the windowed run those
// extensions are not enabled, so only the first four may be used there.
struct Body {
  PFN_xrCreateBodyTrackerQV create = nullptr;
  PFN_xrDestroyBodyTrackerQV destroy = nullptr;
  PFN_xrGetBodySkeletonQV skeleton = nullptr;
  PFN_xrLocateBodyJointsQV locate = nullptr;
  PFN_xrRequestBodyTrackingFidelityVEXA fidelity = nullptr;
  PFN_xrSuggestBodyTrackingCalibrationOverrideVEXA suggest = nullptr;
  PFN_xrResetBodyTrackingCalibrationVEXA reset = nullptr;
  explicit Body(XrInstance instance) {
    proc(instance, "xrCreateBodyTrackerQV", create);
    proc(instance, "xrDestroyBodyTrackerQV", destroy);
    proc(instance, "xrGetBodySkeletonQV", skeleton);
    proc(instance, "xrLocateBodyJointsQV", locate);
    proc(instance, "xrRequestBodyTrackingFidelityVEXA", fidelity);
    proc(instance, "xrSuggestBodyTrackingCalibrationOverrideVEXA", suggest);
    proc(instance, "xrResetBodyTrackingCalibrationVEXA", reset);
  }
  // Passes the runtime's result on unchecked, because several cases expect the creation to fail.
  XrResult make(XrSession session, XrBodyJointSetQV set, XrBodyTrackerQV& tracker) const {
    XrBodyTrackerCreateInfoQV info{XR_TYPE_BODY_TRACKER_CREATE_INFO_QV, nullptr, set};
    return create(session, &info, &tracker);
  }
  // The size of the vector is the number of joints asked for, so the caller must size it to the
  // tracker's joint set beforehand: 70 for the default set, 84 for the full body.
  XrResult joints(XrBodyTrackerQV tracker, XrSpace base, std::vector<XrBodyJointLocationQV>& out) const {
    XrBodyJointLocationsQV locations{XR_TYPE_BODY_JOINT_LOCATIONS_QV};
    locations.jointCount = static_cast<std::uint32_t>(out.size());
    locations.jointLocations = out.data();
    XrBodyJointsLocateInfoQV info{XR_TYPE_BODY_JOINTS_LOCATE_INFO_QV, nullptr, base, 1};
    return locate(tracker, &info, &locations);
  }
};

// The order matters at the start, where a full-body tracker is refused and later accepted. After
// that come skeletons, joint poses in three spaces, calibration limits and the use of destroyed
// handles.
int runBody() {
  VulkanSessionApp app;
  if (!startSession(app)) {
    return failures + 1;
  }
  const Body body(app.instance_);
  XrBodyTrackerQV tracker = XR_NULL_HANDLE;
  XrBodyTrackerQV full = XR_NULL_HANDLE;
  // The full-body joint set, given by its number. A tracker made with it has 84 joints where the
  // default set has 70.
  const auto fullSet = static_cast<XrBodyJointSetQV>(1000274000);
  // The refusal is expected only as long as the system properties have not been queried, so no
  // such query may be placed before this line. The same call succeeds two checks further down.
  check("full-body tracker before the system properties", body.make(app.session_, fullSet, full),
        XR_ERROR_VALIDATION_FAILURE);
  XrSystemProperties properties{XR_TYPE_SYSTEM_PROPERTIES};
  check("system properties", xrGetSystemProperties(app.instance_, app.system_, &properties), XR_SUCCESS);
  check("full-body tracker after them", body.make(app.session_, fullSet, full), XR_SUCCESS);
  check("body tracker", body.make(app.session_, XR_BODY_JOINT_SET_DEFAULT_QV, tracker), XR_SUCCESS);

  struct SkeletonCase {
    const char* name;
    XrBodyTrackerQV tracker;
    // The joint count handed to the runtime, and also the size of the buffer.
    std::uint32_t count;
    XrResult expected;
  };
  // The count must fit the tracker's set exactly: 84 is right for the full-body tracker and
  // refused for the default one, and 71 is refused although the buffer would hold all 70 joints.
  for (const SkeletonCase& c : {SkeletonCase{"skeleton 70", tracker, 70, XR_SUCCESS},
                                SkeletonCase{"skeleton 84", full, 84, XR_SUCCESS},
                                SkeletonCase{"skeleton 84 of the default set", tracker, 84, XR_ERROR_VALIDATION_FAILURE},
                                SkeletonCase{"skeleton 71", tracker, 71, XR_ERROR_VALIDATION_FAILURE}}) {
    std::vector<XrBodySkeletonJointQV> joints(c.count);
    XrBodySkeletonQV skeleton{XR_TYPE_BODY_SKELETON_QV, nullptr, c.count, joints.data()};
    check(c.name, body.skeleton(c.tracker, &skeleton), c.expected);
    if (c.expected == XR_SUCCESS) {
      // The last joint and its parent, which show whether the skeleton was filled to its end;
      // printed only after success, since a refused call need not fill anything.
      std::printf("value %s-last %d %d\n", c.name, joints.back().joint, joints.back().parentJoint);
    }
  }
  XrBodySkeletonQV wrongType{XR_TYPE_BODY_JOINT_LOCATIONS_QV, nullptr, 70, nullptr};
  check("skeleton of the wrong type", body.skeleton(tracker, &wrongType), XR_ERROR_VALIDATION_FAILURE);

  const XrSpace view = viewSpace(app);
  const XrPosef head = headPose(app);
  // The sizes select the joint counts: three buffers for the default tracker and one for the
  // full-body tracker.
  std::vector<XrBodyJointLocationQV> local(70), stage(70), inView(70), fullJoints(84);
  check("joints in LOCAL", body.joints(tracker, app.local_, local), XR_SUCCESS);
  check("joints in STAGE", body.joints(tracker, app.stage_, stage), XR_SUCCESS);
  check("joints in VIEW", body.joints(tracker, view, inView), XR_SUCCESS);
  check("84 joints", body.joints(full, app.local_, fullJoints), XR_SUCCESS);
  printPose("joint-0", local[0].pose);
  printPose("joint-7", local[7].pose);
  printPose("joint-83", fullJoints[83].pose);
  // The flags are 64 bits wide, and the cast makes them fit the printf format on every platform.
  std::printf("value flags-0 %llu\n", static_cast<unsigned long long>(local[0].locationFlags));
  // The first joint, one from the middle and the last of the default set.
  for (int i : {0, 7, 69}) {
    expect("STAGE joint 1.7 m higher " + std::to_string(i), near(stage[i].pose, raised(local[i].pose, 1.7f)),
           describe(stage[i].pose));
    // The head's inverse takes a STAGE pose into the head's frame. With an unturned head at height
    // 1.7, a joint at height 1.0 in STAGE is expected at -0.7 in VIEW.
    expect("VIEW joint relative to the head " + std::to_string(i),
           near(inView[i].pose, compose(inverse(head), stage[i].pose)), describe(inView[i].pose));
  }
  // The buffer is reused here because its poses have already been printed and compared.
  check("joints in an unknown space", body.joints(tracker, reinterpret_cast<XrSpace>(0xbad), local),
        XR_ERROR_HANDLE_INVALID);
  check("joints without output", [&] {
    XrBodyJointsLocateInfoQV info{XR_TYPE_BODY_JOINTS_LOCATE_INFO_QV, nullptr, app.local_, 1};
    return body.locate(tracker, &info, nullptr);
  }(), XR_ERROR_VALIDATION_FAILURE);

  struct HeightCase {
    float height;
    XrResult expected;
  };
  // A height of 3.0 is still accepted and 3.01 is not, so the upper limit itself belongs to the
  // range; 0.49 lies below the lower limit.
  for (const HeightCase& c : {HeightCase{3.0f, XR_SUCCESS}, HeightCase{3.01f, XR_ERROR_VALIDATION_FAILURE},
                              HeightCase{0.49f, XR_ERROR_VALIDATION_FAILURE}}) {
    XrBodyTrackingCalibrationInfoVEXA info{XR_TYPE_BODY_TRACKING_CALIBRATION_INFO_VEXA, nullptr, c.height};
    // to_string writes six decimals, so the first case is named "calibration 3.000000". Whoever
    // looks for the case by name needs this form.
    check("calibration " + std::to_string(c.height), body.suggest(tracker, &info), c.expected);
  }
  check("calibration without info", body.suggest(tracker, nullptr), XR_ERROR_VALIDATION_FAILURE);
  check("reset calibration", body.reset(tracker), XR_SUCCESS);
  check("fidelity", body.fidelity(tracker, XR_BODY_TRACKING_FIDELITY_HIGH_VEXA), XR_SUCCESS);
  check("fidelity of a null tracker", body.fidelity(XR_NULL_HANDLE, XR_BODY_TRACKING_FIDELITY_HIGH_VEXA),
        XR_ERROR_HANDLE_INVALID);
  // Only the default tracker is destroyed by hand; the full-body one stays alive until the session
  // is destroyed.
  check("destroy body tracker", body.destroy(tracker), XR_SUCCESS);
  check("destroy it again", body.destroy(tracker), XR_ERROR_HANDLE_INVALID);
  // Functions other than destroy must refuse the old handle too.
  check("reset calibration of a destroyed tracker", body.reset(tracker), XR_ERROR_HANDLE_INVALID);
  endSession(app);
  app.stop();
  return failures;
}

// The two versions of face tracking have separate functions and separate handle types, so a
// tracker of one cannot be passed to the other.
struct Face {
  PFN_xrCreateFaceTrackerQV create = nullptr;
  PFN_xrDestroyFaceTrackerQV destroy = nullptr;
  PFN_xrGetFaceExpressionWeightsQV weights = nullptr;
  PFN_xrCreateFaceTracker2QV create2 = nullptr;
  PFN_xrDestroyFaceTracker2QV destroy2 = nullptr;
  PFN_xrGetFaceExpressionWeights2QV weights2 = nullptr;
  explicit Face(XrInstance instance) {
    proc(instance, "xrCreateFaceTrackerQV", create);
    proc(instance, "xrDestroyFaceTrackerQV", destroy);
    proc(instance, "xrGetFaceExpressionWeightsQV", weights);
    proc(instance, "xrCreateFaceTracker2QV", create2);
    proc(instance, "xrDestroyFaceTracker2QV", destroy2);
    proc(instance, "xrGetFaceExpressionWeights2QV", weights2);
  }
};

// Runs both versions side by side in one session. The results of the weight queries are printed
// and not judged here, so the reader of the output decides what is right; creation and destruction
// are checked on the spot.
int runFace() {
  VulkanSessionApp app;
  if (!startSession(app)) {
    return failures + 1;
  }
  const Face face(app.instance_);
  XrFaceTrackerCreateInfoQV info{XR_TYPE_FACE_TRACKER_CREATE_INFO_QV};
  XrFaceTrackerQV first = XR_NULL_HANDLE;
  check("create face tracker", face.create(app.session_, &info, &first), XR_SUCCESS);
  XrFaceTrackerCreateInfo2QV info2{XR_TYPE_FACE_TRACKER_CREATE_INFO2_QV};
  XrFaceTracker2QV second = XR_NULL_HANDLE;
  // A value other than the default set, to show that the expression set is checked. The structure
  // is then corrected and used again, so the set is the only difference between the two attempts.
  info2.faceExpressionSet = static_cast<XrFaceExpressionSet2QV>(1);
  check("create face tracker 2 with expression set 1", face.create2(app.session_, &info2, &second),
        XR_ERROR_VALIDATION_FAILURE);
  info2.faceExpressionSet = XR_FACE_EXPRESSION_SET2_DEFAULT_QV;
  check("create face tracker 2", face.create2(app.session_, &info2, &second), XR_SUCCESS);

  struct Case {
    const char* name;
    // Chooses the functions, the structures and the tracker that the case uses.
    int version;
    std::uint32_t weights;
    std::uint32_t confidences;
  };
  // Version 1 goes with 63 weights and version 2 with 70, both with 2 confidences. The three other
  // cases each change one count: one weight too few, one confidence too many, and version 1's
  // number of weights given to version 2.
  for (const Case& c : {Case{"weights 63", 1, 63, 2}, Case{"weights 70", 2, 70, 2}, Case{"version 1 with 62", 1, 62, 2},
                        Case{"version 1 with 3 confidences", 1, 63, 3}, Case{"version 2 with 63", 2, 63, 2}}) {
    // The buffers are exactly as long as the counts passed along, so a wrong count never promises
    // the runtime more room than there is.
    std::vector<float> weights(c.weights), confidences(c.confidences);
    XrResult result = XR_ERROR_RUNTIME_FAILURE;
    if (c.version == 1) {
      XrFaceExpressionInfoQV query{XR_TYPE_FACE_EXPRESSION_INFO_QV, nullptr, 1};
      XrFaceExpressionWeightsQV out{XR_TYPE_FACE_EXPRESSION_WEIGHTS_QV, nullptr, c.weights, weights.data(),
                                    c.confidences, confidences.data()};
      result = face.weights(first, &query, &out);
      // Printed for refused calls as well: the structure starts zeroed, so the flag shows 0 unless
      // the runtime sets it.
      std::printf("value valid-%s %u\n", c.name, out.status.isValid);
    } else {
      XrFaceExpressionInfo2QV query{XR_TYPE_FACE_EXPRESSION_INFO2_QV, nullptr, 1};
      XrFaceExpressionWeights2QV out{XR_TYPE_FACE_EXPRESSION_WEIGHTS2_QV, nullptr, c.weights, weights.data(),
                                     c.confidences, confidences.data()};
      result = face.weights2(second, &query, &out);
      std::printf("value valid-%s %u\n", c.name, out.isValid);
    }
    std::printf("value result-%s %d\n", c.name, static_cast<int>(result));
    if (result == XR_SUCCESS) {
      // The first and last weight show that the whole array was filled. Reading two confidences is
      // within bounds because no case has fewer than two.
      std::printf("value weights-%s %.5f %.5f %.5f %.5f\n", c.name, weights.front(), weights.back(), confidences[0],
                  confidences[1]);
    }
  }
  check("weights without output", [&] {
    XrFaceExpressionInfo2QV query{XR_TYPE_FACE_EXPRESSION_INFO2_QV, nullptr, 1};
    return face.weights2(second, &query, nullptr);
  }(), XR_ERROR_VALIDATION_FAILURE);
  check("destroy face tracker 2", face.destroy2(second), XR_SUCCESS);
  check("destroy face tracker 2 again", face.destroy2(second), XR_ERROR_HANDLE_INVALID);
  check("destroy face tracker", face.destroy(first), XR_SUCCESS);
  check("destroy face tracker again", face.destroy(first), XR_ERROR_HANDLE_INVALID);
  endSession(app);
  app.stop();
  return failures;
}

// The recording cannot be read: trackers are made but have no data.
int runNoData() {
  VulkanSessionApp app;
  if (!startSession(app)) {
    return failures + 1;
  }
  const Eye eye(app.instance_);
  XrEyeTrackerCreateInfoQV createInfo{XR_TYPE_EYE_TRACKER_CREATE_INFO_QV};
  XrEyeTrackerQV tracker = XR_NULL_HANDLE;
  check("create eye tracker", eye.create(app.session_, &createInfo, &tracker), XR_SUCCESS);
  XrEyeGazesQV gazes{};
  // Creation succeeded above, so the unreadable recording shows itself only when data is asked
  // for.
  check("gazes without data", eye.query(tracker, app.stage_, gazes), XR_ERROR_RUNTIME_FAILURE);
  const Body body(app.instance_);
  XrBodyTrackerQV bodyTracker = XR_NULL_HANDLE;
  check("create body tracker", body.make(app.session_, XR_BODY_JOINT_SET_DEFAULT_QV, bodyTracker), XR_SUCCESS);
  std::vector<XrBodyJointLocationQV> joints(70);
  check("joints without data", body.joints(bodyTracker, app.stage_, joints), XR_ERROR_RUNTIME_FAILURE);
  endSession(app);
  app.stop();
  return failures;
}

// No recording configured: the first creation fails and leaves no handle.
int runNoPath() {
  VulkanSessionApp app;
  if (!startSession(app)) {
    return failures + 1;
  }
  const Eye eye(app.instance_);
  const Body body(app.instance_);
  const Face face(app.instance_);
  XrEyeTrackerCreateInfoQV createInfo{XR_TYPE_EYE_TRACKER_CREATE_INFO_QV};
  // Starts as a value that is not null, so a null handle afterwards must have been written by the
  // failing call. The body and face handles below start the same way.
  XrEyeTrackerQV eyeTracker = reinterpret_cast<XrEyeTrackerQV>(0x1);
  check("first eye tracker", eye.create(app.session_, &createInfo, &eyeTracker), XR_ERROR_RUNTIME_FAILURE);
  expect("no eye handle left", eyeTracker == XR_NULL_HANDLE);
  XrBodyTrackerQV bodyTracker = reinterpret_cast<XrBodyTrackerQV>(0x1);
  // The eye tracker's creation has already failed once by now, and still the first body tracker is
  // expected to fail too: each kind of tracker has its own first failure. The face tracker repeats
  // this.
  check("first body tracker", body.make(app.session_, XR_BODY_JOINT_SET_DEFAULT_QV, bodyTracker),
        XR_ERROR_RUNTIME_FAILURE);
  expect("no body handle left", bodyTracker == XR_NULL_HANDLE);
  XrFaceTrackerCreateInfoQV faceInfo{XR_TYPE_FACE_TRACKER_CREATE_INFO_QV};
  XrFaceTrackerQV faceTracker = reinterpret_cast<XrFaceTrackerQV>(0x1);
  check("first face tracker", face.create(app.session_, &faceInfo, &faceTracker), XR_ERROR_RUNTIME_FAILURE);
  expect("no face handle left", faceTracker == XR_NULL_HANDLE);
  // The next ones succeed, without data.
  check("second eye tracker", eye.create(app.session_, &createInfo, &eyeTracker), XR_SUCCESS);
  check("second body tracker", body.make(app.session_, XR_BODY_JOINT_SET_DEFAULT_QV, bodyTracker), XR_SUCCESS);
  check("second face tracker", face.create(app.session_, &faceInfo, &faceTracker), XR_SUCCESS);
  XrEyeGazesQV gazes{};
  // The second creation succeeds without a recording, so the missing data is reported by the
  // query.
  check("gazes without data", eye.query(eyeTracker, app.stage_, gazes), XR_ERROR_RUNTIME_FAILURE);
  // Destroying the session destroys its trackers.
  endSession(app);
  std::vector<XrBodyJointLocationQV> joints(70);
  // The trackers were never destroyed by hand, so an unknown handle here shows that they went with
  // their session.
  check("eye tracker of a destroyed session", eye.destroy(eyeTracker), XR_ERROR_HANDLE_INVALID);
  check("body tracker of a destroyed session", body.destroy(bodyTracker), XR_ERROR_HANDLE_INVALID);
  check("face tracker of a destroyed session", face.destroy(faceTracker), XR_ERROR_HANDLE_INVALID);
  app.stop();
  return failures;
}

// Windowed: once the file `trigger` exists a body tracker is made, and then
// joint 0 of the body is printed whenever it changes; "<trigger>.stop" ends the run.
int runWindowedBody(const std::string& trigger) {
  VulkanSessionApp app;
  // Must be cleared before Body is made below, since proc reads it when it decides whether a
  // missing VEXA function counts as a failed case.
  allEnabled = false;
  if (!startSession(app, {XR_QV_BODY_TRACKING_EXTENSION_NAME})) {
    return failures + 1;
  }
  std::printf("ready\n");
  // Output to a pipe is held back in a buffer, so a process waiting for this line would not see it
  // without the flush. The same holds for the other lines printed in this run.
  std::fflush(stdout);
  const Body body(app.instance_);
  XrBodyTrackerQV tracker = XR_NULL_HANDLE;
  std::vector<XrBodyJointLocationQV> joints(70);
  // NAN is unequal to every number, so the first joint located is printed whatever its position.
  float last = NAN;
  // Ends the run after five minutes if the stop file never appears.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < end && !std::ifstream(trigger + ".stop").good()) {
    app.pollEvents();
    // Frames go on whether or not there is a tracker yet, which keeps the session going while the
    // run waits for the file.
    app.frame();
    // The handle is tested first, so once a tracker exists the trigger file is no longer opened
    // and no second tracker is made.
    if (tracker == XR_NULL_HANDLE && std::ifstream(trigger).good()) {
      check("body tracker", body.make(app.session_, XR_BODY_JOINT_SET_DEFAULT_QV, tracker), XR_SUCCESS);
      std::printf("tracker\n");
      std::fflush(stdout);
    }
    // The order of the conditions matters: joints are located only with a tracker, and joint 0 is
    // read only after success. Only x is compared, so a movement along y or z alone prints
    // nothing.
    if (tracker != XR_NULL_HANDLE && body.joints(tracker, app.local_, joints) == XR_SUCCESS &&
        joints[0].pose.position.x != last) {
      last = joints[0].pose.position.x;
      std::printf("joint-0-x %.5f\n", last);
      std::fflush(stdout);
    }
  }
  return failures;
}

}  // namespace
}  // namespace tessaly::input_client

// One mode per run, because some cases depend on being the first of their kind in the process,
// such as the failing first trackers of nopath.
int main(int argc, char** argv) {
  using namespace tessaly::input_client;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "system") return runSystem();
  if (mode == "eye") return runEye();
  if (mode == "body") return runBody();
  if (mode == "face") return runFace();
  if (mode == "nodata") return runNoData();
  if (mode == "nopath") return runNoPath();
  if (mode == "windowed-body") return runWindowedBody(argc > 2 ? argv[2] : "");
  std::fprintf(stderr, "usage: %s system|eye|body|face|nodata|nopath|windowed-body\n", argv[0]);
  // Reached when the mode is missing or unknown; the high number keeps it apart from the small
  // counts of failed cases.
  return 100;
}
