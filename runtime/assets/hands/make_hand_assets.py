#!/usr/bin/env python3
"""Writes the runtime's hand assets into the folder given as the only argument:

  default.json, poke.json, pinch.json, grab.json   one gesture each, both hands
  hand_mesh.json                                   the skinned mesh of both hands

The hand is a small kinematic model: each finger is a chain of bones that
curls about the finger's knuckle axis; the thumb of "pinch" ends exactly at
the tip of the index finger. Joints follow the OpenXR hand joint order (palm,
wrist, thumb metacarpal ... little tip); fingers point along -Z, the back of
the hand along +Y, and the left hand mirrors the right one in X.

The mesh is 28 tubes of 8 sides around the bones and across the palm (1360
vertices), closed by 7 fans (6942 indices), skinned to the two joints of its
bone.
"""
import json
import math
import os
import sys

JOINT_COUNT = 26
VERTEX_COUNT = 1360
INDEX_COUNT = 6942
LOCATION_FLAGS = 15  # orientation and position valid and tracked
VELOCITY_FLAGS = 3   # linear and angular velocity valid

PALM, WRIST = 0, 1
THUMB = [2, 3, 4, 5]
FINGERS = {  # metacarpal, proximal, intermediate, distal, tip
    "index": [6, 7, 8, 9, 10],
    "middle": [11, 12, 13, 14, 15],
    "ring": [16, 17, 18, 19, 20],
    "little": [21, 22, 23, 24, 25],
}
# Right hand, palm down: the thumb is on the -X side.
KNUCKLE_X = {"index": -0.022, "middle": 0.0, "ring": 0.02, "little": 0.037}
KNUCKLE_Z = {"index": -0.092, "middle": -0.095, "ring": -0.09, "little": -0.083}
BONE_LENGTHS = {  # proximal, intermediate, distal
    "index": [0.040, 0.025, 0.021],
    "middle": [0.045, 0.028, 0.022],
    "ring": [0.042, 0.026, 0.021],
    "little": [0.033, 0.020, 0.018],
}
RADII = {"index": 0.0095, "middle": 0.01, "ring": 0.0095, "little": 0.0085}
# Where each hand's wrist was recorded (right hand; the left one mirrors X).
RECORDED_WRIST = (0.15, 1.1, -0.35)
THUMB_METACARPAL = (-0.022, -0.012, -0.025)


def add(a, b):
    return tuple(x + y for x, y in zip(a, b))


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def scale(a, s):
    return tuple(x * s for x in a)


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def norm(a):
    length = math.sqrt(sum(x * x for x in a))
    return tuple(x / length for x in a)


def quat_from_basis(x, y, z):
    """The unit quaternion (x, y, z, w) of the rotation whose columns are x, y, z."""
    m00, m01, m02 = x[0], y[0], z[0]
    m10, m11, m12 = x[1], y[1], z[1]
    m20, m21, m22 = x[2], y[2], z[2]
    trace = m00 + m11 + m22
    if trace > 0:
        s = math.sqrt(trace + 1.0) * 2
        q = ((m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, 0.25 * s)
    elif m00 > m11 and m00 > m22:
        s = math.sqrt(1.0 + m00 - m11 - m22) * 2
        q = (0.25 * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s)
    elif m11 > m22:
        s = math.sqrt(1.0 + m11 - m00 - m22) * 2
        q = ((m01 + m10) / s, 0.25 * s, (m12 + m21) / s, (m02 - m20) / s)
    else:
        s = math.sqrt(1.0 + m22 - m00 - m11) * 2
        q = ((m02 + m20) / s, (m12 + m21) / s, 0.25 * s, (m10 - m01) / s)
    if q[3] < 0:
        q = tuple(-c for c in q)
    return norm(q)


def look_along(direction):
    """Orientation whose -Z axis points along `direction` with +Y as near the back of the hand as it can be."""
    z = norm(scale(direction, -1.0))
    up = (0.0, 1.0, 0.0) if abs(z[1]) < 0.95 else (0.0, 0.0, 1.0)
    x = norm(cross(up, z))
    y = cross(z, x)
    return quat_from_basis(x, y, z)


def finger_chain(name, curls):
    """Positions of metacarpal, proximal, intermediate, distal and tip of a finger."""
    knuckle = (KNUCKLE_X[name], 0.0, KNUCKLE_Z[name])
    metacarpal = (KNUCKLE_X[name] * 0.45, 0.0, -0.03)
    points = [metacarpal, knuckle]
    angle = 0.0
    for length, curl in zip(BONE_LENGTHS[name], curls):
        angle += math.radians(curl)
        direction = (0.0, -math.sin(angle), -math.cos(angle))
        points.append(add(points[-1], scale(direction, length)))
    return points


def thumb_chain(tip):
    """Thumb metacarpal, proximal, distal and tip, bowing outwards on the way to `tip`."""
    meta = THUMB_METACARPAL
    span = sub(tip, meta)
    proximal = add(add(meta, scale(span, 0.38)), (-0.014, 0.004, 0.0))
    distal = add(add(meta, scale(span, 0.72)), (-0.008, 0.002, 0.0))
    return [meta, proximal, distal, tip]


def gesture_positions(kind):
    """Joint positions of the right hand (wrist at the origin) and its interaction values."""
    curls = {
        "default": {f: [10, 12, 8] for f in FINGERS},
        "poke": {"index": [0, 0, 0], "middle": [80, 95, 60], "ring": [80, 95, 60], "little": [80, 95, 60]},
        "pinch": {"index": [32, 38, 24], "middle": [22, 25, 15], "ring": [25, 28, 18], "little": [28, 30, 20]},
        "grab": {f: [75, 90, 55] for f in FINGERS},
    }[kind]
    positions = [None] * JOINT_COUNT
    positions[WRIST] = (0.0, 0.0, 0.0)
    positions[PALM] = (0.004, -0.004, -0.055)
    for name, joints in FINGERS.items():
        for joint, point in zip(joints, finger_chain(name, curls[name])):
            positions[joint] = point
    thumb_tips = {
        "default": (-0.07, -0.018, -0.1),
        "poke": (-0.004, -0.035, -0.075),
        "grab": (0.004, -0.045, -0.085),
    }
    tip = positions[FINGERS["index"][4]] if kind == "pinch" else thumb_tips[kind]
    for joint, point in zip(THUMB, thumb_chain(tip)):
        positions[joint] = point
    return positions


def parents():
    result = [WRIST] * JOINT_COUNT
    result[PALM] = WRIST
    result[WRIST] = WRIST
    for chain in [THUMB] + list(FINGERS.values()):
        previous = WRIST
        for joint in chain:
            result[joint] = previous
            previous = joint
    return result


def children():
    child = {}
    for chain in [THUMB] + list(FINGERS.values()):
        for a, b in zip(chain, chain[1:]):
            child[a] = b
    child[WRIST] = FINGERS["middle"][1]
    return child


def orientations(positions):
    child = children()
    parent = parents()
    result = []
    for joint in range(JOINT_COUNT):
        if joint == PALM:
            direction = sub(positions[FINGERS["middle"][1]], positions[WRIST])
        elif joint in child:
            direction = sub(positions[child[joint]], positions[joint])
        else:
            direction = sub(positions[joint], positions[parent[joint]])
        result.append(look_along(direction))
    return result


def radius_of(joint):
    if joint in (PALM, WRIST):
        return 0.02
    if joint in THUMB:
        return [0.019, 0.013, 0.011, 0.0095][THUMB.index(joint)]
    for name, chain in FINGERS.items():
        if joint in chain:
            return RADII[name] * [1.9, 1.1, 1.0, 0.9, 0.8][chain.index(joint)]
    raise ValueError(joint)


def mirror_position(p):
    return (-p[0], p[1], p[2])


def mirror_orientation(q):
    # Reflecting X maps the rotation (x, y, z, w) to (x, -y, -z, w).
    return (q[0], -q[1], -q[2], q[3])


def pose(position, orientation):
    return {"position": [round(c, 6) for c in position], "orientation": [round(c, 6) for c in orientation]}


def hand_frame(kind, left):
    local = gesture_positions(kind)
    rotations = orientations(local)
    if left:
        local = [mirror_position(p) for p in local]
        rotations = [mirror_orientation(q) for q in rotations]
    wrist = mirror_position(RECORDED_WRIST) if left else RECORDED_WRIST

    def placed(position):
        return add(wrist, position)  # the recorded wrist has the identity orientation

    joints = [{"pose": pose(placed(local[j]), rotations[j]), "radius": round(radius_of(j), 6),
               "location_flags": LOCATION_FLAGS} for j in range(JOINT_COUNT)]
    velocities = [{"angular_velocity": [0.0, 0.0, 0.0], "linear_velocity": [0.0, 0.0, 0.0],
                   "velocity_flags": VELOCITY_FLAGS} for _ in range(JOINT_COUNT)]
    index_tip = local[FINGERS["index"][4]]
    thumb_tip = local[THUMB[3]]
    index_knuckle = local[FINGERS["index"][1]]
    forward = look_along((0.0, 0.0, -1.0))
    pinch_point = scale(add(index_tip, thumb_tip), 0.5)
    pinching = kind == "pinch"
    grabbing = kind == "grab"
    aim_status = 3 | (4 if pinching else 0)
    return {
        "is_active": True,
        "joint_locations": joints,
        "joint_velocities": velocities,
        "tracking_aim_state": {
            "aim_pos": pose(placed(index_knuckle), forward),
            "pinch_strength_index": 1.0 if pinching else 0.0,
            "pinch_strength_middle": 0.0,
            "pinch_strength_ring": 0.0,
            "pinch_strength_little": 0.0,
            "status": aim_status,
        },
        "tracking_scale": {"sensor_output": 1.0},
        "interaction_state": {
            "aim_pos": pose(placed(index_knuckle), forward),
            "grip_pos": pose(placed(local[PALM]), rotations[PALM]),
            "poke_pos": pose(placed(index_tip), rotations[FINGERS["index"][4]]),
            "pinch_pos": pose(placed(pinch_point), forward),
            "pinch_ready": True,
            "grasp_ready": True,
            "aim_activate_ready": True,
            "pinch_value": 1.0 if pinching else 0.0,
            "grasp_value": 1.0 if grabbing else 0.0,
            "aim_activate_value": 1.0 if pinching else 0.0,
        },
    }


def gesture(kind):
    return {
        "START": {"Timestamp": 0.0},
        "hand_frames": [{"is_active": True, "time": 0.0, "left": hand_frame(kind, True),
                         "right": hand_frame(kind, False)}],
    }


def tube_vertices(a, b, rings, radius_a, radius_b):
    """Rings of 8 vertices from joint position a to b; each with position, normal and t along the bone."""
    axis = sub(b, a)
    direction = norm(axis)
    helper = (0.0, 1.0, 0.0) if abs(direction[1]) < 0.9 else (1.0, 0.0, 0.0)
    u = norm(cross(direction, helper))
    v = cross(direction, u)
    result = []
    for ring in range(rings):
        t = ring / (rings - 1)
        center = add(a, scale(axis, t))
        radius = radius_a + (radius_b - radius_a) * t
        for side in range(8):
            angle = 2.0 * math.pi * side / 8
            normal = add(scale(u, math.cos(angle)), scale(v, math.sin(angle)))
            result.append((add(center, scale(normal, radius)), normal, (side / 8.0, t), t))
    return result


def hand_mesh(left):
    positions = gesture_positions("default")
    rotations = orientations(positions)
    parent = parents()
    tubes = [(parent[j], j) for j in range(2, JOINT_COUNT)]  # 24 bones
    tubes.append((PALM, WRIST))
    tubes += [(FINGERS["index"][1], FINGERS["middle"][1]), (FINGERS["middle"][1], FINGERS["ring"][1]),
              (FINGERS["ring"][1], FINGERS["little"][1])]
    ring_counts = [6] * len(tubes)
    ring_counts[-1] = ring_counts[-2] = 7  # 170 rings of 8 vertices
    tips = {THUMB[3]} | {chain[4] for chain in FINGERS.values()}

    vertices, indices = [], []
    for (a, b), rings in zip(tubes, ring_counts):
        base = len(vertices)
        for position, normal, uv, t in tube_vertices(positions[a], positions[b], rings, radius_of(a) * 0.8,
                                                     radius_of(b) * 0.8):
            vertices.append({"position": position, "normal": normal, "uv": uv,
                             "joints": [a, b, WRIST, WRIST], "weights": [1.0 - t, t, 0.0, 0.0]})
        for ring in range(rings - 1):
            for side in range(8):
                i0 = base + ring * 8 + side
                i1 = base + ring * 8 + (side + 1) % 8
                i2 = i0 + 8
                i3 = i1 + 8
                indices += [i0, i2, i1, i1, i2, i3]
        last = base + (rings - 1) * 8
        if b in tips:
            indices += [x for k in range(1, 7) for x in (last, last + k, last + k + 1)]
        if (a, b) == (PALM, WRIST):
            indices += [x for k in range(1, 7) for x in (base, base + k + 1, base + k)]
            indices += [x for k in range(1, 7) for x in (last, last + k, last + k + 1)]
    assert len(vertices) == VERTEX_COUNT, len(vertices)
    assert len(indices) == INDEX_COUNT, len(indices)

    if left:
        for vertex in vertices:
            vertex["position"] = mirror_position(vertex["position"])
            vertex["normal"] = mirror_position(vertex["normal"])
        indices = [x for i in range(0, len(indices), 3) for x in (indices[i], indices[i + 2], indices[i + 1])]
        positions = [mirror_position(p) for p in positions]
        rotations = [mirror_orientation(q) for q in rotations]

    def rounded(values):
        return [round(c, 6) for c in values]

    return {
        "joint_bind_poses": [pose(positions[j], rotations[j]) for j in range(JOINT_COUNT)],
        "joint_parents": parent,
        "joint_radii": [round(radius_of(j), 6) for j in range(JOINT_COUNT)],
        "vertex_positions": [rounded(v["position"]) for v in vertices],
        "vertex_normals": [rounded(v["normal"]) for v in vertices],
        "vertex_uvs": [rounded(v["uv"]) for v in vertices],
        "vertex_blend_indices": [v["joints"] for v in vertices],
        "vertex_blend_weights": [rounded(v["weights"]) for v in vertices],
        "indices": indices,
    }


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_hand_assets.py <output folder>")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for kind in ("default", "poke", "pinch", "grab"):
        with open(os.path.join(out, kind + ".json"), "w") as f:
            json.dump(gesture(kind), f, indent=1)
    with open(os.path.join(out, "hand_mesh.json"), "w") as f:
        json.dump({"hand_meshes": {"left": hand_mesh(True), "right": hand_mesh(False)}}, f)


if __name__ == "__main__":
    main()
