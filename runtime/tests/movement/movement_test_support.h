#pragma once

// What the movement-tracking tests share: small recordings written into the
// test's configuration folder under names never used before (the registry
// caches each read path), and eye, body and face services made afresh on a
// test clock.

#include <cmath>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <openxr/openxr.h>

#include "tracking/body/sim_xrbody_service.h"
#include "tracking/eye/sim_xreye_service.h"
#include "tracking/face/sim_xrface_service.h"

namespace tessaly::test {

// A recording of `frames` frames, frame k at 0.1 k seconds:
//  - eye: left gaze at (-0.03, 0.01 k, -0.02), right at (0.03, 0.01 k, -0.02),
//    both turned by 0.1 k rad about Y, confidence 0.5 + 0.1 k;
//  - body: a skeleton of `skeletonJoints` joints, joint frames of `joints`
//    joints, joint i of frame k at (0.01 i + k, -0.02 i, -0.1), flags 15,
//    joint 7 turned by 0.2 k rad about Y; confidence 0.25 k;
//  - face: `weights` weights (weight j of frame k is k + 0.001 j) and
//    confidences (0.5, 0.6); status valid as given.
nlohmann::json movementJson(int frames = 3, int skeletonJoints = 84, int joints = 84, int weights = 70,
                            bool faceStatusValid = true);
XrPosef recordedGaze(int frame, int eye);
XrPosef recordedJoint(int frame, int joint);
float recordedWeight(int frame, int index);

// Writes `text` as a recording file of a fresh name ending in `extension`
// inside the configuration folder; returns the name relative to it.
std::string writeRecording(const std::string& text, const std::string& extension);
// The JSON recording converted to its wire encoding.
std::string toBinary(const nlohmann::json& recording);
// Names `path` as "tracking/movement/default" (empty: no key) and resets the settings service.
void configureRecording(const std::string& path);

// Fresh services playing on `clock`.
void freshMovementServices(const MovementClock& clock);

// Pose helpers written out here, independent of the runtime's pose type.
XrQuaternionf multiply(const XrQuaternionf& a, const XrQuaternionf& b);
XrVector3f rotate(const XrQuaternionf& q, const XrVector3f& v);
XrPosef compose(const XrPosef& a, const XrPosef& b);
XrQuaternionf yaw(float radians);
bool nearPose(const XrPosef& a, const XrPosef& b, float tolerance = 1e-4f);
std::string describe(const XrPosef& pose);

}  // namespace tessaly::test
