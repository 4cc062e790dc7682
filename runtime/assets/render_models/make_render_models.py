#!/usr/bin/env python3
"""Writes the runtime's built-in render models as binary glTF 2.0 files.

The runtime hands these files to applications through XR_QV_render_model:
three generations of Palmo controllers (a left and a right model each) and
the virtual keyboard. Every model is built here from simple solids (prisms,
rings, boxes) with flat normals, one material per solid kind, so the files
stay small, deterministic and valid for any glTF 2.0 reader.

Usage: make_render_models.py <output-directory>
"""

import json
import math
import os
import struct
import sys

# glTF constants.
FLOAT = 5126
UNSIGNED_SHORT = 5123
ARRAY_BUFFER = 34962
ELEMENT_ARRAY_BUFFER = 34963
TRIANGLES = 4


class Mesh:
    """Triangles with per-vertex positions and normals, grouped by material."""

    def __init__(self):
        self.groups = {}  # material name -> (positions, normals, indices)

    def _group(self, material):
        return self.groups.setdefault(material, ([], [], []))

    def add_quad(self, material, a, b, c, d):
        """A flat quad a-b-c-d (counter-clockwise seen from its front)."""
        normal = _normal(a, b, c)
        positions, normals, indices = self._group(material)
        base = len(positions)
        for p in (a, b, c, d):
            positions.append(p)
            normals.append(normal)
        indices.extend([base, base + 1, base + 2, base, base + 2, base + 3])

    def add_triangle(self, material, a, b, c):
        normal = _normal(a, b, c)
        positions, normals, indices = self._group(material)
        base = len(positions)
        for p in (a, b, c):
            positions.append(p)
            normals.append(normal)
        indices.extend([base, base + 1, base + 2])

    def add_box(self, material, center, size):
        cx, cy, cz = center
        hx, hy, hz = size[0] / 2, size[1] / 2, size[2] / 2
        v = [(cx + sx * hx, cy + sy * hy, cz + sz * hz)
             for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]
        # Index = 4 * (x > 0) + 2 * (y > 0) + (z > 0).
        faces = [(1, 5, 7, 3), (4, 0, 2, 6), (2, 3, 7, 6), (0, 4, 5, 1), (5, 4, 6, 7), (0, 1, 3, 2)]
        for f in faces:
            self.add_quad(material, *(v[i] for i in f))

    def add_prism(self, material, center, radius, height, sides, tilt=0.0):
        """An upright prism (axis along y, tilted about x by `tilt` radians)."""
        def place(x, y, z):
            cy, sy = math.cos(tilt), math.sin(tilt)
            return (center[0] + x, center[1] + y * cy - z * sy, center[2] + y * sy + z * cy)

        ring = [(radius * math.cos(2 * math.pi * i / sides), radius * math.sin(2 * math.pi * i / sides))
                for i in range(sides)]
        top = [place(x, height / 2, z) for x, z in ring]
        bottom = [place(x, -height / 2, z) for x, z in ring]
        for i in range(sides):
            j = (i + 1) % sides
            self.add_quad(material, bottom[i], bottom[j], top[j], top[i])
        top_center = place(0, height / 2, 0)
        bottom_center = place(0, -height / 2, 0)
        for i in range(sides):
            j = (i + 1) % sides
            self.add_triangle(material, top_center, top[j], top[i])
            self.add_triangle(material, bottom_center, bottom[i], bottom[j])

    def add_ring(self, material, center, radius, thickness, width, sides, tilt):
        """A flat ring (a tube of square section) around the y axis, tilted about x."""
        def place(x, y, z):
            cy, sy = math.cos(tilt), math.sin(tilt)
            return (center[0] + x, center[1] + y * cy - z * sy, center[2] + y * sy + z * cy)

        inner, outer = radius - thickness / 2, radius + thickness / 2
        for i in range(sides):
            a0 = 2 * math.pi * i / sides
            a1 = 2 * math.pi * (i + 1) / sides
            corners = {}
            for name, r in (("i", inner), ("o", outer)):
                for tag, a in (("0", a0), ("1", a1)):
                    for level, y in (("t", width / 2), ("b", -width / 2)):
                        corners[name + tag + level] = place(r * math.cos(a), y, r * math.sin(a))
            c = corners
            self.add_quad(material, c["o0b"], c["o1b"], c["o1t"], c["o0t"])  # outside
            self.add_quad(material, c["i1b"], c["i0b"], c["i0t"], c["i1t"])  # inside
            self.add_quad(material, c["i0t"], c["o0t"], c["o1t"], c["i1t"])  # top
            self.add_quad(material, c["i1b"], c["o1b"], c["o0b"], c["i0b"])  # bottom


def _normal(a, b, c):
    u = [b[i] - a[i] for i in range(3)]
    v = [c[i] - a[i] for i in range(3)]
    n = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
    length = math.sqrt(sum(x * x for x in n)) or 1.0
    return tuple(x / length for x in n)


MATERIALS = {
    "body": (0.08, 0.08, 0.09, 1.0),
    "ring": (0.16, 0.16, 0.18, 1.0),
    "button": (0.55, 0.55, 0.58, 1.0),
    "accent": (0.10, 0.45, 0.85, 1.0),
    "key": (0.85, 0.85, 0.88, 1.0),
}


def write_glb(path, name, mesh):
    """Packs the mesh into one binary glTF 2.0 file: a JSON chunk, then a BIN chunk."""
    binary = bytearray()
    buffer_views, accessors, primitives, materials = [], [], [], []

    def add_view(data, target):
        while len(binary) % 4:
            binary.append(0)
        buffer_views.append({"buffer": 0, "byteOffset": len(binary), "byteLength": len(data), "target": target})
        binary.extend(data)
        return len(buffer_views) - 1

    for material in sorted(mesh.groups):
        positions, normals, indices = mesh.groups[material]
        pos_data = b"".join(struct.pack("<3f", *p) for p in positions)
        nrm_data = b"".join(struct.pack("<3f", *n) for n in normals)
        idx_data = b"".join(struct.pack("<H", i) for i in indices)
        assert len(positions) < 65536
        pos_view = add_view(pos_data, ARRAY_BUFFER)
        nrm_view = add_view(nrm_data, ARRAY_BUFFER)
        idx_view = add_view(idx_data, ELEMENT_ARRAY_BUFFER)
        # Bounds from the values as stored (single precision), as readers check them.
        stored = [struct.unpack("<3f", struct.pack("<3f", *p)) for p in positions]
        accessors.append({"bufferView": pos_view, "componentType": FLOAT, "count": len(positions), "type": "VEC3",
                          "min": [min(p[i] for p in stored) for i in range(3)],
                          "max": [max(p[i] for p in stored) for i in range(3)]})
        accessors.append({"bufferView": nrm_view, "componentType": FLOAT, "count": len(normals), "type": "VEC3"})
        accessors.append({"bufferView": idx_view, "componentType": UNSIGNED_SHORT, "count": len(indices),
                          "type": "SCALAR"})
        materials.append({"name": material,
                          "pbrMetallicRoughness": {"baseColorFactor": list(MATERIALS[material]),
                                                   "metallicFactor": 0.0, "roughnessFactor": 0.6}})
        primitives.append({"attributes": {"POSITION": len(accessors) - 3, "NORMAL": len(accessors) - 2},
                           "indices": len(accessors) - 1, "material": len(materials) - 1, "mode": TRIANGLES})
    while len(binary) % 4:
        binary.append(0)

    document = {
        "asset": {"version": "2.0", "generator": "Tessaly render-model script"},
        "scene": 0,
        "scenes": [{"name": name, "nodes": [0]}],
        "nodes": [{"name": name, "mesh": 0}],
        "meshes": [{"name": name, "primitives": primitives}],
        "materials": materials,
        "accessors": accessors,
        "bufferViews": buffer_views,
        "buffers": [{"byteLength": len(binary)}],
    }
    json_chunk = json.dumps(document, separators=(",", ":"), sort_keys=True).encode("utf-8")
    while len(json_chunk) % 4:
        json_chunk += b" "
    total = 12 + 8 + len(json_chunk) + 8 + len(binary)
    with open(path, "wb") as out:
        out.write(struct.pack("<4sII", b"glTF", 2, total))
        out.write(struct.pack("<I4s", len(json_chunk), b"JSON"))
        out.write(json_chunk)
        out.write(struct.pack("<I4s", len(binary), b"BIN\x00"))
        out.write(binary)


def controller(generation, side):
    """A controller of one generation; side is -1 (left) or +1 (right). Units are metres,
    the grip axis leans forward, the tracking ring sits above the hand."""
    mesh = Mesh()
    lean = math.radians(-30)
    if generation == "lumo":
        mesh.add_prism("body", (0.0, -0.02, 0.03), 0.018, 0.11, 8, lean)
        mesh.add_ring("ring", (0.0, 0.03, -0.01), 0.055, 0.010, 0.018, 16, math.radians(-60))
    elif generation == "lumo2":
        mesh.add_prism("body", (0.0, -0.02, 0.03), 0.017, 0.12, 10, lean)
        mesh.add_ring("ring", (0.0, 0.035, -0.015), 0.050, 0.008, 0.022, 20, math.radians(-50))
        mesh.add_box("accent", (side * 0.012, 0.01, 0.005), (0.004, 0.03, 0.004))
    else:  # "lumopro": no ring, cameras in a face plate
        mesh.add_prism("body", (0.0, -0.02, 0.03), 0.019, 0.12, 12, lean)
        mesh.add_box("ring", (0.0, 0.03, -0.01), (0.06, 0.012, 0.045))
        mesh.add_box("accent", (0.0, 0.037, -0.03), (0.05, 0.003, 0.004))
    # Face buttons, thumbstick and menu button on the top face; the trigger in front.
    mesh.add_prism("button", (side * -0.008, 0.042, 0.01), 0.006, 0.006, 8)
    mesh.add_prism("button", (side * 0.010, 0.042, 0.0), 0.005, 0.004, 8)
    mesh.add_prism("button", (side * 0.012, 0.042, 0.018), 0.005, 0.004, 8)
    mesh.add_prism("button", (side * -0.018, 0.042, 0.025), 0.003, 0.003, 6)
    mesh.add_box("button", (0.0, 0.0, -0.02), (0.012, 0.025, 0.008))
    return mesh


def keyboard():
    """A flat keyboard: a base slab and five rows of keys (metres, facing +y)."""
    mesh = Mesh()
    key, gap = 0.018, 0.004
    rows = [10, 10, 9, 9, 1]
    width = rows[0] * (key + gap) + gap
    depth = len(rows) * (key + gap) + gap
    mesh.add_box("body", (0.0, 0.0, 0.0), (width, 0.006, depth))
    for r, count in enumerate(rows):
        z = -depth / 2 + gap + key / 2 + r * (key + gap)
        if count == 1:  # the space bar
            mesh.add_box("key", (0.0, 0.005, z), (6 * key + 5 * gap, 0.004, key))
            continue
        row_width = count * (key + gap) - gap
        for k in range(count):
            x = -row_width / 2 + key / 2 + k * (key + gap)
            mesh.add_box("key", (x, 0.005, z), (key, 0.004, key))
    return mesh


MODELS = [
    ("lumo_controller_left.glb", "Ombrix Palmo Lumo Left", lambda: controller("lumo", -1)),
    ("lumo_controller_right.glb", "Ombrix Palmo Lumo Right", lambda: controller("lumo", 1)),
    ("lumo2_controller_left.glb", "Ombrix Palmo Lumo 2 Left", lambda: controller("lumo2", -1)),
    ("lumo2_controller_right.glb", "Ombrix Palmo Lumo 2 Right", lambda: controller("lumo2", 1)),
    ("lumopro_controller_left.glb", "Ombrix Controller Left", lambda: controller("lumopro", -1)),
    ("lumopro_controller_right.glb", "Ombrix Controller Right", lambda: controller("lumopro", 1)),
    ("virtual_keyboard.glb", "Vexa Virtual Keyboard", keyboard),
]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for file_name, name, build in MODELS:
        write_glb(os.path.join(out_dir, file_name), name, build())
    return 0


if __name__ == "__main__":
    sys.exit(main())
