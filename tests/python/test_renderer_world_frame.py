"""The world frame of mesh files, as the README's table states it: a file's axes land turned
about +y against primitives and cameras (file +x on world +z, +z on world -x; OBJ and STL alike),
and convertAxis maps a Z-up file (file +x on world +z, +y on world +x, +z on world +y). A marker
cube off the file's origin along one axis is found by a ray along the world axis the table names."""

import gc
import struct

import pytest

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import params, shut_down_and_check
from scene_arrays import add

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


WRITERS = {"obj": write_obj, "stl": write_stl}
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
        index, sign = TABLE[(axis, convert)]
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
