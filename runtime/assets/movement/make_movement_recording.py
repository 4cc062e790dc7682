#!/usr/bin/env python3
"""Writes the shipped movement-tracking recording in both of its forms.

usage: make_movement_recording.py <output folder>

Two seconds at 72 Hz: both eye gazes looking slowly left and right, an
84-joint skeleton (then a 70-joint one) and joint frames in which the body
sways sideways and the head turns, and 70 face weights with 2 confidences.
The same recording is written as "recording.json" (proto3 JSON mapping of
tracking.MovementTracking) and "recording.bin" (its wire encoding). Every
number is rounded to 4 decimals so that both forms give the same floats.
"""

import json
import math
import os
import struct
import sys

RATE = 72.0
FRAMES = 144
FULL_BODY_JOINTS = 84
BODY_JOINTS = 70
FACE_WEIGHTS = 70
HEAD_JOINT = 7


def r(value):
    return round(value, 4)


def quat_yaw(angle):
    return {"x": 0.0, "y": r(math.sin(angle / 2.0)), "z": 0.0, "w": r(math.cos(angle / 2.0))}


def pose(orientation, position):
    return {"orientation": orientation, "position": {"x": r(position[0]), "y": r(position[1]), "z": r(position[2])}}


def joint_rest_position(index):
    # A column of joints below the head (index 7) and spread to the sides, in
    # the LOCAL frame whose origin is at eye height.
    if index == HEAD_JOINT:
        return (0.0, -0.05, 0.0)
    side = -1.0 if index % 2 else 1.0
    return (side * 0.01 * (index % 20), -0.05 - 0.02 * index, -0.001 * index)


def skeleton(count):
    joints = []
    for index in range(count):
        joints.append({"joint": index, "parentJoint": max(index - 1, 0),
                       "pose": pose({"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}, joint_rest_position(index))})
    return {"bodySkeleton": joints, "secondsFromStartOfRecording": 0.0}


def recording():
    eye_frames, joint_frames, face_frames = [], [], []
    for n in range(FRAMES):
        t = n / RATE
        seconds = r(t)
        look = 0.3 * math.sin(2.0 * math.pi * 0.5 * t)
        gazes = {"time": seconds}
        for name, x in (("leftEye", -0.032), ("rightEye", 0.032)):
            gazes[name] = {"isValid": True, "confidence": 0.9, "pose": pose(quat_yaw(look), (x, 0.0, -0.01))}
        eye_frames.append({"eyeGazes": gazes, "secondsFromStartOfRecording": seconds})

        sway = 0.1 * math.sin(2.0 * math.pi * 0.5 * t)
        turn = 0.4 * math.sin(2.0 * math.pi * 0.5 * t)
        locations = []
        for index in range(FULL_BODY_JOINTS):
            rest = joint_rest_position(index)
            orientation = quat_yaw(turn) if index == HEAD_JOINT else {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}
            locations.append({"spaceLocationFlags": 15,
                              "pose": pose(orientation, (rest[0] + sway, rest[1], rest[2]))})
        joint_frames.append({"bodyJoints": {"isActive": True, "time": seconds, "confidence": 0.8,
                                            "skeletonChangedCount": 1, "jointLocations": locations},
                             "secondsFromStartOfRecording": seconds})

        weights = [r(0.5 + 0.5 * math.sin(2.0 * math.pi * 0.5 * t + 0.1 * k)) for k in range(FACE_WEIGHTS)]
        face_frames.append({"faceWeights": {"time": seconds,
                                            "status": {"isValid": True, "isEyeFollowingBlendshapesValid": True},
                                            "confidences": [0.9, 0.8], "weights": weights},
                            "secondsFromStartOfRecording": seconds})
    return {"bodyTracking": {"skeletonFrames": [skeleton(FULL_BODY_JOINTS), skeleton(BODY_JOINTS)],
                             "jointFrames": joint_frames},
            "eyeTracking": {"eyeFrames": eye_frames},
            "faceTracking": {"faceFrames": face_frames},
            "startTime": 0.0}


# The wire encoding, field by field, for the schema's messages. Each message is
# described by its fields: JSON key -> (number, kind, nested description).
VEC = {"x": (1, "float"), "y": (2, "float"), "z": (3, "float")}
QUAT = {"x": (1, "float"), "y": (2, "float"), "z": (3, "float"), "w": (4, "float")}
POSE = {"orientation": (1, "msg", QUAT), "position": (2, "msg", VEC)}
SKELETON_JOINT = {"joint": (1, "int32"), "parentJoint": (2, "int32"), "pose": (3, "msg", POSE)}
SKELETON_FRAME = {"bodySkeleton": (1, "msgs", SKELETON_JOINT), "secondsFromStartOfRecording": (2, "double")}
JOINT_LOCATION = {"spaceLocationFlags": (1, "uint32"), "pose": (2, "msg", POSE)}
JOINT_LOCATIONS = {"isActive": (1, "bool"), "time": (2, "double"), "confidence": (3, "float"),
                   "skeletonChangedCount": (4, "int32"), "jointLocations": (5, "msgs", JOINT_LOCATION)}
JOINT_FRAME = {"bodyJoints": (1, "msg", JOINT_LOCATIONS), "secondsFromStartOfRecording": (2, "double")}
BODY = {"skeletonFrames": (1, "msgs", SKELETON_FRAME), "jointFrames": (2, "msgs", JOINT_FRAME)}
GAZE = {"isValid": (1, "bool"), "confidence": (2, "float"), "pose": (3, "msg", POSE)}
GAZES = {"time": (1, "double"), "leftEye": (2, "msg", GAZE), "rightEye": (3, "msg", GAZE)}
EYE_FRAME = {"eyeGazes": (1, "msg", GAZES), "secondsFromStartOfRecording": (2, "double")}
EYE = {"eyeFrames": (1, "msgs", EYE_FRAME)}
STATUS = {"isValid": (1, "bool"), "isEyeFollowingBlendshapesValid": (2, "bool")}
WEIGHTS = {"time": (1, "double"), "status": (2, "msg", STATUS), "confidences": (3, "floats"),
           "weights": (4, "floats")}
FACE_FRAME = {"faceWeights": (1, "msg", WEIGHTS), "secondsFromStartOfRecording": (2, "double")}
FACE = {"faceFrames": (1, "msgs", FACE_FRAME)}
MOVEMENT = {"bodyTracking": (1, "msg", BODY), "eyeTracking": (2, "msg", EYE), "faceTracking": (3, "msg", FACE),
            "startTime": (4, "double")}


def varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def key(number, wire_type):
    return varint((number << 3) | wire_type)


def encode(message, description):
    out = bytearray()
    for name, value in message.items():
        number, kind, *nested = description[name]
        if kind == "float":
            if value != 0:
                out += key(number, 5) + struct.pack("<f", value)
        elif kind == "double":
            if value != 0:
                out += key(number, 1) + struct.pack("<d", value)
        elif kind in ("int32", "uint32"):
            if value != 0:
                out += key(number, 0) + varint(value)
        elif kind == "bool":
            if value:
                out += key(number, 0) + varint(1)
        elif kind == "floats":
            packed = b"".join(struct.pack("<f", v) for v in value)
            if packed:
                out += key(number, 2) + varint(len(packed)) + packed
        elif kind == "msg":
            body = encode(value, nested[0])
            out += key(number, 2) + varint(len(body)) + body
        elif kind == "msgs":
            for item in value:
                body = encode(item, nested[0])
                out += key(number, 2) + varint(len(body)) + body
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    data = recording()
    with open(os.path.join(folder, "recording.json"), "w", encoding="utf-8") as out:
        json.dump(data, out, separators=(",", ":"))
    with open(os.path.join(folder, "recording.bin"), "wb") as out:
        out.write(encode(data, MOVEMENT))


if __name__ == "__main__":
    main()
