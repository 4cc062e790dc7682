/*
 * Builds synthetic eye, body and face recordings as JSON, stores them for a test and installs new
 * services to play them. The expected values come from the same small functions that fill the
 * recording, so a test can compute what frame k must give without parsing a file. The usual path
 * is movementJson, then its text or toBinary, then writeRecording, whose returned name goes to
 * configureRecording. The quaternion and pose helpers work apart from that path on plain OpenXR
 * structures.
 */
#include "movement_test_support.h"

#include <atomic>
#include <cstdio>
#include <fstream>

#include <google/protobuf/util/json_util.h>

#include "runtime_test_support.h"
#include "schema/tracking.pb.h"
#include "settings/sim_settings_service.h"
#include "sim_service_manager.h"
#include "tracking_test_support.h"

namespace tessaly::test {

namespace {

nlohmann::json movementPoseJson(const XrPosef& pose) {
  return {{"orientation", {{"x", pose.orientation.x}, {"y", pose.orientation.y}, {"z", pose.orientation.z},
                           {"w", pose.orientation.w}}},
          {"position", {{"x", pose.position.x}, {"y", pose.position.y}, {"z", pose.position.z}}}};
}

}  // namespace

// A quaternion holds the half angle, so yaw(0.2) is about (0, 0.0998, 0, 0.9950), and yaw(0) is
// the identity.
XrQuaternionf yaw(float radians) { return {0.0f, std::sin(radians / 2.0f), 0.0f, std::cos(radians / 2.0f)}; }

XrPosef recordedGaze(int frame, int eye) {
  return {yaw(0.1f * static_cast<float>(frame)), {eye == 0 ? -0.03f : 0.03f, 0.01f * static_cast<float>(frame), -0.02f}};
}

// Only joint 7 turns, so a test can tell a lost or misplaced orientation from a correct one. Frame
// 2, joint 7 gives yaw(0.4) at (2.07, -0.14, -0.1).
XrPosef recordedJoint(int frame, int joint) {
  const XrQuaternionf turn = joint == 7 ? yaw(0.2f * static_cast<float>(frame)) : XrQuaternionf{0.0f, 0.0f, 0.0f, 1.0f};
  return {turn, {0.01f * static_cast<float>(joint) + static_cast<float>(frame), -0.02f * static_cast<float>(joint), -0.1f}};
}

// The frame is the whole part and the index the thousandths, so a value names its own source:
// 2.005 is weight 5 of frame 2.
float recordedWeight(int frame, int index) { return static_cast<float>(frame) + 0.001f * static_cast<float>(index); }

nlohmann::json movementJson(int frames, int skeletonJoints, int joints, int weights, bool faceStatusValid) {
  // Explicit arrays keep a count of zero as an empty list; a default json value would be written
  // as null.
  nlohmann::json skeleton = nlohmann::json::array();
  for (int i = 0; i < skeletonJoints; ++i) {
    // The joints form one chain in which joint 0 is its own parent. The skeleton takes its poses
    // from frame 0, where joint 7 is not turned either.
    skeleton.push_back({{"joint", i}, {"parentJoint", i == 0 ? 0 : i - 1}, {"pose", movementPoseJson(recordedJoint(0, i))}});
  }
  nlohmann::json eyeFrames = nlohmann::json::array();
  nlohmann::json jointFrames = nlohmann::json::array();
  nlohmann::json faceFrames = nlohmann::json::array();
  for (int k = 0; k < frames; ++k) {
    const double seconds = 0.1 * k;
    nlohmann::json gazes = {{"time", seconds}};
    for (int eye = 0; eye < 2; ++eye) {
      gazes[eye == 0 ? "leftEye" : "rightEye"] = {
          {"isValid", true}, {"confidence", 0.5 + 0.1 * k}, {"pose", movementPoseJson(recordedGaze(k, eye))}};
    }
    eyeFrames.push_back({{"eyeGazes", gazes}, {"secondsFromStartOfRecording", seconds}});
    nlohmann::json locations = nlohmann::json::array();
    for (int i = 0; i < joints; ++i) {
      locations.push_back({{"spaceLocationFlags", 15}, {"pose", movementPoseJson(recordedJoint(k, i))}});
    }
    jointFrames.push_back({{"bodyJoints",
                            {{"isActive", true}, {"confidence", 0.25 * k}, {"skeletonChangedCount", 3},
                             {"jointLocations", locations}}},
                           {"secondsFromStartOfRecording", seconds}});
    nlohmann::json values = nlohmann::json::array();
    for (int j = 0; j < weights; ++j) {
      values.push_back(recordedWeight(k, j));
    }
    faceFrames.push_back({{"faceWeights",
                           {{"status", {{"isValid", faceStatusValid}, {"isEyeFollowingBlendshapesValid", true}}},
                            {"confidences", {0.5, 0.6}},
                            {"weights", values}}},
                          {"secondsFromStartOfRecording", seconds}});
  }
  // The extra brace level around bodySkeleton makes skeletonFrames a list holding one object. With
  // one level fewer it would be the object itself.
  return {{"bodyTracking", {{"skeletonFrames", {{{"bodySkeleton", skeleton}}}}, {"jointFrames", jointFrames}}},
          {"eyeTracking", {{"eyeFrames", eyeFrames}}},
          {"faceTracking", {{"faceFrames", faceFrames}}}};
}

std::string writeRecording(const std::string& text, const std::string& extension) {
  // The counter gives each call in this process a new name, which keeps a cached recording from
  // being served for new contents.
  static std::atomic<int> counter{0};
  const std::string name = "movement/recording_" + std::to_string(counter++) + extension;
  std::filesystem::create_directories(trackingHome() / "movement");
  // Binary mode keeps serialized bytes unchanged. The temporary stream closes at the end of this
  // statement, so the file is complete before its name is returned.
  std::ofstream(trackingHome() / name, std::ios::binary) << text;
  return name;
}

std::string toBinary(const nlohmann::json& recording) {
  tracking::MovementTracking message;
  // A failed conversion marks the test as failed but does not stop it, so the caller still
  // receives the bytes of whatever was parsed.
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(recording.dump(), &message).ok());
  return message.SerializeAsString();
}

void configureRecording(const std::string& path) {
  nlohmann::json configuration = nlohmann::json::object();
  if (!path.empty()) {
    configuration["tracking"]["movement"]["default"] = path;
  }
  // The configuration is written before the settings service is replaced, so the new service finds
  // it in place.
  writeCoreConfiguration(configuration);
  freshService<SettingsService>();
}

// Each local type gives its base a public constructor that make_shared can call. The services are
// registered under the base types, and each one gets its own copy of the clock.
void freshMovementServices(const MovementClock& clock) {
  struct Eye : XrEyeService {
    explicit Eye(MovementClock c) : XrEyeService(std::move(c)) {}
  };
  struct Body : XrBodyService {
    explicit Body(MovementClock c) : XrBodyService(std::move(c)) {}
  };
  struct Face : XrFaceService {
    explicit Face(MovementClock c) : XrFaceService(std::move(c)) {}
  };
  ServiceManager::getInstance().setService<XrEyeService>(std::make_shared<Eye>(clock));
  ServiceManager::getInstance().setService<XrBodyService>(std::make_shared<Body>(clock));
  ServiceManager::getInstance().setService<XrFaceService>(std::make_shared<Face>(clock));
}

// The order matters: the product turns by b first and then by a.
XrQuaternionf multiply(const XrQuaternionf& a, const XrQuaternionf& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

XrVector3f rotate(const XrQuaternionf& q, const XrVector3f& v) {
  const XrQuaternionf p{v.x, v.y, v.z, 0.0f};
  // The conjugate stands in for the inverse, which holds for unit quaternions only. Turning (0, 0,
  // -1) by yaw(pi/2) gives (-1, 0, 0).
  const XrQuaternionf r = multiply(multiply(q, p), {-q.x, -q.y, -q.z, q.w});
  return {r.x, r.y, r.z};
}

// Pose b is given in the frame of a, so its position is turned by a before a's position is added.
// With a at (0, 2, 0) turned by yaw(pi/2), b at (0, 0, -1) lands at (-1, 2, 0).
XrPosef compose(const XrPosef& a, const XrPosef& b) {
  const XrVector3f turned = rotate(a.orientation, b.position);
  return {multiply(a.orientation, b.orientation),
          {a.position.x + turned.x, a.position.y + turned.y, a.position.z + turned.z}};
}

// Components are compared one by one, so q and -q count as different although they are the same
// rotation. A difference equal to the tolerance still passes.
bool nearPose(const XrPosef& a, const XrPosef& b, float tolerance) {
  const float values[] = {a.orientation.x - b.orientation.x, a.orientation.y - b.orientation.y,
                          a.orientation.z - b.orientation.z, a.orientation.w - b.orientation.w,
                          a.position.x - b.position.x,       a.position.y - b.position.y,
                          a.position.z - b.position.z};
  for (float value : values) {
    if (std::fabs(value) > tolerance) {
      return false;
    }
  }
  return true;
}

std::string describe(const XrPosef& pose) {
  char text[200];
  std::snprintf(text, sizeof(text), "q(%.5f %.5f %.5f %.5f) p(%.5f %.5f %.5f)", pose.orientation.x, pose.orientation.y,
                pose.orientation.z, pose.orientation.w, pose.position.x, pose.position.y, pose.position.z);
  return text;
}

}  // namespace tessaly::test
