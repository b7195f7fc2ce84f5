"""The world frame of mesh files, as docs/python.md's table states it: a file's axes land turned
about +y against primitives and cameras (file +x on world +z, +z on world -x; OBJ, STL and glTF
alike), and convertAxis maps a Z-up OBJ or STL file (file +x on world +z, +y on world +x, +z on
world +y); glTF ignores it. A marker cube off the file's origin along one axis is found by a ray
along the world axis the table names. USD stages land by their upAxis and metersPerUnit, URDF
robots as Z-up files; splat files by their kind."""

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


def cube_triangles(centre, half=HALF):
    c = [(centre[0] + sx * half, centre[1] + sy * half, centre[2] + sz * half)
         for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    return c, [t for a, b, d, e in quads for t in ((a, b, d), (a, d, e))]


def write_obj(path, corners, triangles):
    path.write_text("".join(f"v {x} {y} {z}\n" for x, y, z in corners) +
                    "".join(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in triangles))


def write_stl(path, corners, triangles):
    """A binary STL (the reader takes binary files)."""
    facets = b"".join(struct.pack("<12fH", 0, 0, 0, *(v for i in t for v in corners[i]), 0) for t in triangles)
    path.write_bytes(b"\0" * 80 + struct.pack("<I", len(triangles)) + facets)


def write_gltf(path, corners, triangles):
    """A glTF file with its buffer inline: one mesh of one primitive, positions and uint16 indices."""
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


def load_instance(tmp_path, uri, instance_type, convert, count=1):
    """Writes tmp_path/scene.json with `count` instances of the file; its path."""
    sdk.startup()
    try:
        scene = sdk.SceneAsset()

        def fill(instance):
            instance.uuid, instance.name, instance.type = sdk.generate_uuid(), "markers", instance_type
            if instance_type == sdk.EInstanceType.SubScene:
                instance.subscene_uri = uri
            else:
                instance.mesh_uri = uri
            instance.convertAxis = convert
        for _ in range(count):
            add(scene, "instance", fill)
        sdk.export_scene_file(str(tmp_path / "scene.json"), scene)
        del scene
    finally:
        gc.collect()
        sdk.shutdown()
    return str(tmp_path / "scene.json")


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
    WRITERS[kind](mesh, *cube_triangles(centre))
    path = load_instance(tmp_path, mesh.name, sdk.EInstanceType.Mesh, convert)
    r = qr.QelRenderer()
    r.startup(params())
    try:
        assert r.load_scene_from_file(path) is True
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


# ---- USD stages and URDF robots: one file, a marker of its own size on each of its axes ----------

# The markers' half sizes in meters: a ray along a world axis meets the near face of the marker
# that landed there, whose distance from the origin says which file axis it was.
MARKER_HALVES = {"x": 0.15, "y": 0.25, "z": 0.35}


def marker_centre(axis):
    centre = [0.0, 0.0, 0.0]
    centre["xyz".index(axis)] = OFFSET
    return centre


def write_usda(path, up, meters_per_unit):
    """A stage of three mesh prims, the markers, in the stage's units (None: the stage states no
    metersPerUnit, which USD reads as 0.01)."""
    units = 1.0 / (0.01 if meters_per_unit is None else meters_per_unit)
    prims = ""
    for axis, half in MARKER_HALVES.items():
        corners, triangles = cube_triangles([c * units for c in marker_centre(axis)], half * units)
        prims += (f'def Mesh "Marker_{axis}" {{\n'
                  f'    int[] faceVertexCounts = [{", ".join(["3"] * len(triangles))}]\n'
                  f'    int[] faceVertexIndices = [{", ".join(str(i) for t in triangles for i in t)}]\n'
                  f'    point3f[] points = [{", ".join(f"({x}, {y}, {z})" for x, y, z in corners)}]\n'
                  '    uniform token subdivisionScheme = "none"\n}\n')
    metadata = f'    upAxis = "{up}"\n' + ("" if meters_per_unit is None else f"    metersPerUnit = {meters_per_unit}\n")
    path.write_text(f"#usda 1.0\n(\n{metadata})\n{prims}")
    return path.name


def write_marker_meshes(path, kind):
    """The three markers as one mesh file of the kind (a key of WRITERS)."""
    corners: list[tuple[float, float, float]] = []
    triangles: list[tuple[int, int, int]] = []
    for axis, half in MARKER_HALVES.items():
        c, t = cube_triangles(marker_centre(axis), half)
        triangles += [(a + len(corners), b + len(corners), d + len(corners)) for a, b, d in t]
        corners += c
    WRITERS[kind](path, corners, triangles)


def write_urdf(path, geometry):
    """A robot whose links are the markers as boxes placed by their visuals' origins, or one link
    whose visual is the mesh file `geometry` names."""
    if geometry == "box":
        links = "".join(
            f'<link name="{axis}"><visual><origin xyz="{" ".join(str(c) for c in marker_centre(axis))}"/>'
            f'<geometry><box size="{2 * half} {2 * half} {2 * half}"/></geometry></visual></link>'
            for axis, half in MARKER_HALVES.items())
    else:
        write_marker_meshes(path.parent / f"markers.{geometry}", geometry)
        links = f'<link name="base"><visual><geometry><mesh filename="markers.{geometry}"/></geometry></visual></link>'
    path.write_text(f'<robot name="markers">{links}</robot>')
    return path.name


# (file, convertAxis) -> (what the file's +x, +y and +z land on, as docs/python.md's rows say them;
# the warning the load logs). A USD stage's axes are its upAxis's, convertAxis ignored; a URDF's
# placements, primitives and the OBJ or STL files it names are Z-up, and so are the glTF files it
# names when convertAxis on the URDF forces the conversion (the glTF loader still warns that the
# URDF asked for a direct one).
USD_IGNORED = "Direct axis conversion not allowed for USD files, the stage's upAxis is used."
GLTF_DIRECT = "Direct axis conversion not allowed for GLTF/GLB files."
FILE_ROWS = {
    ('USD stage, `upAxis` "Y"', False): (("+z", "+y", "-x"), None, ["usda"]),
    ('USD stage, `upAxis` "Y"', True): (("+z", "+y", "-x"), USD_IGNORED, ["usda"]),
    ('USD stage, `upAxis` "Z"', False): (("+z", "+x", "+y"), None, ["usda"]),
    ('USD stage, `upAxis` "Z"', True): (("+z", "+x", "+y"), USD_IGNORED, ["usda"]),
    ("URDF: link placements, primitives", False): (("+z", "+x", "+y"), None, ["box"]),
    ("URDF: link placements, primitives", True): (("+z", "+x", "+y"), None, ["box"]),
    ("URDF: an OBJ or STL file it names", False): (("+z", "+x", "+y"), None, ["obj", "stl"]),
    ("URDF: an OBJ or STL file it names", True): (("+z", "+x", "+y"), None, ["obj", "stl"]),
    ("URDF: a glTF/GLB file it names", False): (("+z", "+y", "-x"), GLTF_DIRECT, ["gltf"]),
    ("URDF: a glTF/GLB file it names", True): (("+z", "+x", "+y"), GLTF_DIRECT, ["gltf"]),
}
FILE_CASES = [(row, convert, kind) for (row, convert), (_, _, kinds) in FILE_ROWS.items() for kind in kinds]


def landed(r):
    """Which file axis's marker lies on each world half-axis: {"+z": "x", ...}."""
    found = {}
    for index in range(3):
        for sign in (1, -1):
            origin, direction = [0.0] * 3, [0.0] * 3
            origin[index], direction[index] = 10.0 * sign, -sign
            hit, ref = sdk.float3(), qr.SceneReference()
            # Within 9.5 m: the near face of a marker on this half-axis, not one across the origin.
            if r.trace_ray(sdk.float3(*origin), sdk.float3(*direction), sdk.float2(0, 9.5), hit, ref):
                near = list(hit)[index] * sign - OFFSET
                axis = [a for a, half in MARKER_HALVES.items() if abs(near - half) < 2e-3]
                found[("+" if sign > 0 else "-") + "xyz"[index]] = axis[0] if axis else near
    return found


@pytest.mark.parametrize("row, convert, kind", FILE_CASES)
def test_the_markers_of_a_usd_stage_or_urdf_robot_land_on_the_world_axes_of_the_table(tmp_path, capfd, row, convert,
                                                                                        kind):
    if kind == "usda":
        pytest.importorskip("pxr", reason="USD files need the usd extra (usd-core)")
        uri = write_usda(tmp_path / "markers.usda", row[-2], 1.0)
        path = load_instance(tmp_path, uri, sdk.EInstanceType.Mesh, convert)
    else:
        path = load_instance(tmp_path, write_urdf(tmp_path / "markers.urdf", kind), sdk.EInstanceType.SubScene, convert)
    axes, warning, _ = FILE_ROWS[(row, convert)]
    r = qr.QelRenderer()
    r.startup(params())
    try:
        assert r.load_scene_from_file(path) is True
        out = capfd.readouterr().out
        assert (warning in out) if warning is not None else "[WARNING]" not in out, out
        assert landed(r) == {world: axis for world, axis in zip(axes, "xyz")}
    finally:
        shut_down_and_check([r], capfd)


@pytest.mark.parametrize("meters_per_unit", [0.5, None], ids=["0.5", "unset"])
def test_a_usd_stage_is_scaled_to_meters_by_its_meters_per_unit(tmp_path, capfd, meters_per_unit):
    # The stage holds the markers in its own units (4.3 units at 0.5 m a unit; 215 in a stage that
    # states no metersPerUnit, which USD reads as centimetres): they land OFFSET meters out.
    pytest.importorskip("pxr", reason="USD files need the usd extra (usd-core)")
    path = load_instance(tmp_path, write_usda(tmp_path / "markers.usda", "Y", meters_per_unit),
                         sdk.EInstanceType.Mesh, False)
    r = qr.QelRenderer()
    r.startup(params())
    try:
        assert r.load_scene_from_file(path) is True
        assert landed(r) == {"+z": "x", "+y": "y", "-x": "z"}
    finally:
        shut_down_and_check([r], capfd)


def test_what_a_usd_stage_holds_beyond_meshes_and_materials_is_said_once_as_left_out(tmp_path, capfd):
    # The stage's light and camera were dropped without a word: a stage lit by its own light
    # rendered black in a scene file without lights. One warning per stage (two instances of it
    # here) names the prim types left out, with their counts.
    pytest.importorskip("pxr", reason="USD files need the usd extra (usd-core)")
    path = tmp_path / "markers.usda"
    write_usda(path, "Y", 1.0)
    with path.open("a") as stage:
        stage.write('def DistantLight "Sun" {\n}\ndef SphereLight "Lamp" {\n}\ndef SphereLight "Fill" {\n}\n'
                    'def Camera "View" {\n}\ndef Scope "Looks" {\n    def Material "Red" {\n    }\n}\n')
    scene = load_instance(tmp_path, path.name, sdk.EInstanceType.Mesh, False, count=2)
    r = qr.QelRenderer()
    r.startup(params())
    try:
        assert r.load_scene_from_file(scene) is True
        assert capfd.readouterr().out == (
            "[WARNING][USD Importer] markers.usda: left out 1 Camera, 1 DistantLight, 2 SphereLight: the importer "
            "reads mesh prims and their materials only; lights and cameras belong in the scene file.\n")
        assert landed(r) == {"+z": "x", "+y": "y", "-x": "z"}  # the meshes are read as ever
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
