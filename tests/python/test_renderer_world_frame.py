"""The world frame of mesh files, as docs/python.md's table states it: a file's axes land turned
about +y against primitives and cameras (file +x on world +z, +z on world -x; OBJ, STL and glTF
alike), and convertAxis maps a Z-up OBJ or STL file (file +x on world +z, +y on world +x, +z on
world +y); glTF ignores it. A marker cube off the file's origin along one axis is found by a ray
along the world axis the table names."""

import base64
import gc
import gzip
import json
import struct

import pytest
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import (allocate, camera, light_field, params, shut_down_and_check, start,  # noqa: F401 (start)
                              view, write_scene)
from scene_arrays import add
from test_renderer_splats import dc, write_ply

OFFSET, HALF = 2.0, 0.25  # the marker's distance from the file's origin and its half size


def cube_triangles(centre):
    c = [(centre[0] + sx * HALF, centre[1] + sy * HALF, centre[2] + sz * HALF)
         for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    return c, [t for a, b, d, e in quads for t in ((a, b, d), (a, d, e))]


def write_obj(path, centre):
    corners, triangles = cube_triangles(centre)
    path.write_text("".join(f"v {x} {y} {z}\n" for x, y, z in corners) +
                    "".join(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in triangles))


def write_stl(path, centre):
    """A binary STL (the reader takes binary files)."""
    corners, triangles = cube_triangles(centre)
    facets = b"".join(struct.pack("<12fH", 0, 0, 0, *(v for i in t for v in corners[i]), 0) for t in triangles)
    path.write_bytes(b"\0" * 80 + struct.pack("<I", len(triangles)) + facets)


def write_gltf(path, centre):
    """A glTF file with its buffer inline: one mesh of one primitive, positions and uint16 indices."""
    corners, triangles = cube_triangles(centre)
    positions = struct.pack(f"<{3 * len(corners)}f", *(v for c in corners for v in c))
    indices = struct.pack(f"<{3 * len(triangles)}H", *(i for t in triangles for i in t))
    data = positions + indices
    low = [min(c[k] for c in corners) for k in range(3)]
    high = [max(c[k] for c in corners) for k in range(3)]
    path.write_text(json.dumps({
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "buffers": [{"byteLength": len(data),
                     "uri": "data:application/octet-stream;base64," + base64.b64encode(data).decode()}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(positions)},
                        {"buffer": 0, "byteOffset": len(positions), "byteLength": len(indices)}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": len(corners), "type": "VEC3", "min": low,
                       "max": high},
                      {"bufferView": 1, "componentType": 5123, "count": 3 * len(triangles), "type": "SCALAR"}],
    }))


WRITERS = {"obj": write_obj, "stl": write_stl, "gltf": write_gltf}
# (file axis of the marker, convertAxis) -> the world axis it lands on, as (index, sign).
TABLE = {
    ("x", False): (2, 1), ("y", False): (1, 1), ("z", False): (0, -1),
    ("x", True): (2, 1), ("y", True): (0, 1), ("z", True): (1, 1),
}


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("axis, convert", TABLE)
def test_a_file_marker_lands_on_the_world_axis_of_the_table(tmp_path, capfd, kind, axis, convert):
    centre = [0.0, 0.0, 0.0]
    centre["xyz".index(axis)] = OFFSET
    mesh = tmp_path / f"marker.{kind}"
    WRITERS[kind](mesh, centre)
    sdk.startup()
    try:
        scene = sdk.SceneAsset()

        def fill(instance):
            instance.uuid, instance.name, instance.type = sdk.generate_uuid(), "marker", sdk.EInstanceType.Mesh
            instance.mesh_uri, instance.convertAxis = mesh.name, convert
        add(scene, "instance", fill)
        sdk.export_scene_file(str(tmp_path / "scene.json"), scene)
        del scene
    finally:
        gc.collect()
        sdk.shutdown()
    r = qr.QelRenderer()
    r.startup(params())
    try:
        assert r.load_scene_from_file(str(tmp_path / "scene.json")) is True
        # glTF is Y-up by its format: convertAxis is ignored, with a warning.
        index, sign = TABLE[(axis, convert and kind != "gltf")]
        if kind == "gltf" and convert:
            assert "Direct axis conversion not allowed for GLTF/GLB files." in capfd.readouterr().out
        # A ray from far out on the world axis back toward the origin meets the marker's near face.
        origin = [0.0, 0.0, 0.0]
        origin[index] = 10.0 * sign
        direction = [0.0, 0.0, 0.0]
        direction[index] = -sign
        hit, ref = sdk.float3(), qr.SceneReference()
        assert r.trace_ray(sdk.float3(*origin), sdk.float3(*direction), sdk.float2(0, 100), hit, ref) is True
        assert list(hit)[index] * sign == pytest.approx(OFFSET + HALF, abs=1e-3)
        # And nothing lies on the other world axes.
        for other in {0, 1, 2} - {index}:
            for s in (1, -1):
                origin, direction = [0.0] * 3, [0.0] * 3
                origin[other], direction[other] = 10.0 * s, -s
                assert r.trace_ray(sdk.float3(*origin), sdk.float3(*direction), sdk.float2(0, 9.5), hit, ref) is False
    finally:
        shut_down_and_check([r], capfd)


def write_spz(path, position, rgb):
    """A gzip SPZ file (version 2, no spherical harmonics) of one opaque splat."""
    bits = 12
    fixed = b"".join((int(round(v * (1 << bits))) & 0xFFFFFF).to_bytes(3, "little") for v in position)
    colour = bytes(int(round(((c - 0.5) / 0.2820948 * 0.15 + 0.5) * 255)) for c in rgb)
    scale = bytes([int(round((-1.6 + 10.0) * 16))] * 3)
    body = struct.pack("<IIIBBBB", 0x5053474E, 2, 1, 0, bits, 0, 0) + fixed + b"\xff" + colour + scale + b"\x80\x80\x80"
    path.write_bytes(gzip.compress(body))


def write_splat_ply(path, position, rgb):
    write_ply(path, [[*position, *dc(rgb), 6.0, -1.6, -1.6, -1.6, 1.0, 0.0, 0.0, 0.0]])


# Splat files have no convertAxis: PLY takes the Z-up mapping, SPZ lands unchanged.
SPLATS = {"ply": (write_splat_ply, {"x": (2, 1), "y": (0, 1), "z": (1, 1)}),
          "spz": (write_spz, {"x": (0, 1), "y": (1, 1), "z": (2, 1)})}


@pytest.mark.parametrize("kind", SPLATS)
@pytest.mark.parametrize("axis", "xyz")
def test_a_splat_file_marker_lands_on_the_world_axis_of_the_table(tmp_path, start, kind, axis):  # noqa: F811
    writer, table = SPLATS[kind]
    centre = [0.0, 0.0, 0.0]
    centre["xyz".index(axis)] = 1.5
    writer(tmp_path / f"marker.{kind}", centre, (1.0, 0.05, 0.05))
    # Seen from world +z, 6 m out: world +x lies right of the image's centre, +y above it, and
    # +z on the centre (nearer).
    path, _ = write_scene(tmp_path, [camera(64, 48, (0.0, 0.0, 6.0), view(180, 0))],
                          light_fields=[light_field(f"marker.{kind}")])
    r = start(path, 64, 48)
    assert allocate(r)
    image = r.render_frame(0).to(torch.int32)
    red = (image[..., 0] > image[..., 1] + 60) & (image[..., 0] > image[..., 2] + 60)
    assert red.sum() >= 4, kind
    rows, cols = torch.nonzero(red, as_tuple=True)
    dx, dy = cols.float().mean().item() - 31.5, rows.float().mean().item() - 23.5
    index, sign = table[axis]
    assert sign == 1
    expected = {0: (True, False), 1: (False, True), 2: (False, False)}[index]  # (right of centre, above it)
    assert (dx > 4, dy < -4) == expected and (abs(dx) < 2 or expected[0]) and (abs(dy) < 2 or expected[1]), (dx, dy)
