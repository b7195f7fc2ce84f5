"""SceneAsset: its six array families, repr, deep copies, cleanup and its place in the SDK's
lifecycle; the scene files (import_scene_file, export_scene_file).

The scene JSON format itself is pinned by the C++ tests of the scene library; here it is what the
Python functions add: the file access, the refusals, and the rules a Python program relies on."""

import gc
import json
import math
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import qel_py_sdk as sdk
from record_cases import (
    JSON_MAX_DEPTH, NOT_STARTED, STILL_ALLOCATED, TOO_DEEP, U64_MAX, nested_json, plain, run_in_threads, write,
)

NEW_SCENE_REPR = (
    "SceneAsset(version=4294967295, rootFolder=, instanceArray.size=0, lightArray.size=0, cameraArray.size=0, "
    "envMapArray.size=0, animationArray.size=0)"
)
ROOT = "assets/d\u00e9j\u00e0 vu"
P = sdk.EMaterialProperty

# array name, element class, the sentence the getter and setter docs end with
FAMILIES = [
    ("instance", sdk.InstanceAsset),
    ("light", sdk.LightAsset),
    ("camera", sdk.CameraAsset),
    ("env_map", sdk.EnvironmentMapAsset),
    ("animation", sdk.AnimationAsset),
    ("light_field", sdk.LightFieldAsset),
]
NAMES = [name for name, _ in FAMILIES]


@pytest.fixture(scope="module")
def probe(probe_modules):
    return probe_modules("qel_record_probe")


# ---- Reading records back ------------------------------------------------------------------------

def fingerprint(record):
    """Every property of a record as Python reads it: nested records as dicts, accessors that refuse
    as the name of their error; material masks and animation frames included."""
    out = {}
    for name, attribute in vars(type(record)).items():
        if not isinstance(attribute, property):
            continue
        try:
            value = plain(getattr(record, name))
        except (RuntimeError, ValueError, TypeError) as error:
            out[name] = type(error).__name__
            continue
        if any(isinstance(a, property) for a in vars(type(value)).values()):
            value = fingerprint(value)
        out[name] = value
    if isinstance(record, sdk.MaterialAsset):
        out["mask"] = [m.name for m in P if m.value and record.has_properties(m)]
    if isinstance(record, sdk.AnimationAsset):
        out["frames"] = [fingerprint(record.get_frame(i)) for i in range(record.frame_size())]
    return out


def elements(scene, name):
    return [getattr(scene, f"get_{name}")(i) for i in range(getattr(scene, f"{name}_size")())]


def contents(scene):
    """The whole scene as comparable data."""
    out = {"version": scene.version, "rootFolder": scene.rootFolder}
    for name in NAMES:
        out[name] = [fingerprint(e) for e in elements(scene, name)]
    return out


def sizes(scene):
    return [getattr(scene, f"{name}_size")() for name in NAMES]


def uuids(scene, name):
    return [e.uuid for e in elements(scene, name)]


def edit(scene, name, index, change):
    """Applies `change` to a copy of element `index` and stores it back."""
    element = getattr(scene, f"get_{name}")(index)
    change(element)
    getattr(scene, f"set_{name}")(index, element)


def keyframe(frame, time, position):
    """`frame` with the given time stamp and position."""
    frame.timeStamp = time
    frame.transform_position = sdk.float3(*position)
    return frame


def append(scene, name, fill):
    """Appends one element and fills it through `fill`."""
    index = getattr(scene, f"{name}_size")()
    getattr(scene, f"{name}_resize")(index + 1)
    edit(scene, name, index, fill)


# ---- An authored scene ---------------------------------------------------------------------------

def vec(*c):
    return sdk.float3(*c)


def authored_scene():
    """A scene with every array in use and every kind of element, in values that are exact in single
    precision, with unit rotations (the reader normalises them)."""
    scene = sdk.SceneAsset()
    scene.rootFolder = ROOT

    def box(i):
        i.uuid, i.name, i.type = 1, "floor", sdk.EInstanceType.Primitive
        i.primitive_type = sdk.EPrimitiveType.Box
        i.position, i.scale = vec(0, -0.5, 0), vec(10, 1, 10)

    def cloth(i):
        i.uuid, i.name, i.type, i.smooth = 2, "cloth", sdk.EInstanceType.DynamicMesh, True
        i.dynamicMesh_numVertices, i.dynamicMesh_numTriangles = 1024, 1922
        i.dynamicMesh_dynamicConnectivity = True

    def robot(i):
        i.uuid, i.name, i.mesh_uri, i.convertAxis = 3, "r\u00f6bot", "meshes/robot.glb", True
        i.rotation = sdk.quaternion(0.5, 0.5, 0.5, 0.5)
        m = i.matOverride
        m.albedoColor, m.emission, m.perceptualRoughness = sdk.float4(0.75, 0.25, 0.5, 0.5), vec(0, 2, 0), 0.25
        m.sidedness, m.albedoTexture = sdk.EMaterialSidedness.Double, "textures/robot.png"
        for flag in (P.AlbedoColor, P.Emission, P.PerceptualRoughness, P.Sidedness, P.AlbedoTexture):
            m.set_properties(flag)

    def room(i):
        i.uuid, i.type, i.subscene_uri = 4, sdk.EInstanceType.SubScene, "scenes/room.json"

    for fill in (box, cloth, robot, room):
        append(scene, "instance", fill)

    def sun(light):
        light.uuid, light.type, light.intensity = 10, sdk.ELightType.Directional, 3.5
        light.directional_direction = vec(0, -1, 0)

    def bulb(light):
        light.uuid, light.type, light.unit = 11, sdk.ELightType.Point, sdk.ELightUnit.Lumen
        light.point_position, light.point_range, light.color = vec(1, 2, 3), 8, vec(1, 0.5, 0.25)

    def spot(light):
        light.uuid, light.type, light.shadow = 12, sdk.ELightType.Spot, False
        light.spot_position, light.spot_direction = vec(0, 4, 0), vec(0, -1, 0)
        light.spot_range, light.spot_innerAngle, light.spot_outerAngle = 12, 20, 35

    def panel(light):
        light.uuid, light.type, light.unit = 13, sdk.ELightType.Area, sdk.ELightUnit.Nit
        light.area_position, light.area_range = vec(0, 3, 0), 5
        light.area_rotation = sdk.quaternion(1, 0, 0, 0)

    for fill in (sun, bulb, spot, panel):
        append(scene, "light", fill)

    def camera(uuid, x, aa):
        def fill(c):
            c.uuid, c.position, c.resolution, c.spp = uuid, vec(x, 1.5, 6), sdk.uint2(640, 480), 4
            c.nearPlane, c.farPlane, c.denoise, c.antiAliasing = 0.25, 50, True, aa
            c.cameraProfileURI = "profiles/wide.json"
        return fill

    append(scene, "camera", camera(20, -1, sdk.EAntiAliasing.FXAA))
    append(scene, "camera", camera(21, 1, sdk.EAntiAliasing.MSAA_4X))

    def sky(e):
        e.uuid, e.texture, e.layout = 30, "hdri/sky.hdr", sdk.EEnvMapLayout.VerticalCross
        e.multiplier, e.rotation, e.tint = 1.5, 90, vec(1, 0.75, 0.5)
        e.parallax = sdk.EEnvMapParallax.Box
        e.parallax_box_extent, e.parallax_box_capture_origin = vec(4, 3, 4), vec(0, 1.5, 0)
        e.parallax_box_world_position = vec(0, 1.5, 0.5)

    append(scene, "env_map", sky)

    def track(a):
        a.uuid, a.targetUUID, a.type = 40, 3, sdk.EAnimationType.Transform
        a.frame_resize(3)
        for k in range(3):
            frame = a.get_frame(k)
            frame.timeStamp = k * 0.5
            frame.transform_position = vec(k, 0, -k)
            frame.transform_rotation = sdk.quaternion(0, 0, 0, 1) if k != 1 else sdk.quaternion(0, 1, 0, 0)
            a.set_frame(k, frame)

    append(scene, "animation", track)

    def splats(f):
        f.uuid, f.uri, f.type = 50, "fields/garden.spz", sdk.ELightFieldType.SparseGrid
        f.position, f.scale, f.tint = vec(0, 0, -5), vec(2, 2, 2), vec(0.5, 0.5, 0.5)

    append(scene, "light_field", splats)
    return scene


# ---- The class -----------------------------------------------------------------------------------

def test_class_members_in_registration_order():
    family_members = []
    for name in NAMES:
        family_members += [f"get_{name}", f"set_{name}", f"{name}_resize", f"{name}_size"]
    members = [n for n in vars(sdk.SceneAsset) if not n.startswith("__") or n in ("__init__", "__repr__")]
    assert members == ["__init__", "cleanup", "version", "rootFolder", *family_members, "__repr__"]


def test_a_new_scene(started):
    scene = sdk.SceneAsset()
    assert (scene.version, scene.rootFolder, sizes(scene)) == (4294967295, "", [0] * 6)
    assert repr(scene) == NEW_SCENE_REPR
    scene.version, scene.rootFolder = 7, ROOT
    assert (scene.version, scene.rootFolder) == (7, ROOT)
    for value in (-1, 2**32, 1.0, None):
        with pytest.raises(TypeError):
            scene.version = value
    for value in (None, b"x", pathlib.Path("x")):
        with pytest.raises(TypeError):
            scene.rootFolder = value
    assert (scene.version, scene.rootFolder) == (7, ROOT)
    scene.rootFolder = ""
    assert scene.rootFolder == ""


# version, rootFolder, sizes of the six arrays -> repr
@pytest.mark.parametrize(
    "version, root, counts, text",
    [
        (0, "", [1, 2, 3, 4, 5, 0],
         "SceneAsset(version=0, rootFolder=, instanceArray.size=1, lightArray.size=2, cameraArray.size=3, "
         "envMapArray.size=4, animationArray.size=5)"),
        (1, ROOT, [0, 0, 0, 0, 0, 3],
         f"SceneAsset(version=1, rootFolder={ROOT}, instanceArray.size=0, lightArray.size=0, cameraArray.size=0, "
         "envMapArray.size=0, animationArray.size=0)"),
        (4294967295, 'a "quoted", root', [10, 0, 0, 0, 0, 0],
         'SceneAsset(version=4294967295, rootFolder=a "quoted", root, instanceArray.size=10, lightArray.size=0, '
         "cameraArray.size=0, envMapArray.size=0, animationArray.size=0)"),
    ],
    ids=["counts", "light-fields-only", "text-as-is"],
)
def test_repr(started, version, root, counts, text):
    scene = sdk.SceneAsset()
    scene.version, scene.rootFolder = version, root
    for name, count in zip(NAMES, counts):
        getattr(scene, f"{name}_resize")(count)
    assert repr(scene) == text
    scene.cleanup()


# ---- Array families ------------------------------------------------------------------------------

def defaults(element):
    """What a new element of the family reads as."""
    if element is sdk.AnimationAsset:
        return {"uuid": U64_MAX, "targetUUID": U64_MAX, "type": "ValueError", "frameArray": "TypeError", "frames": []}
    return fingerprint(element())


@pytest.mark.parametrize("name, element", FAMILIES, ids=NAMES)
class TestArrayFamilies:
    def test_resize_gives_defaults_and_bounds_are_checked(self, started, name, element):
        scene = sdk.SceneAsset()
        get, put = getattr(scene, f"get_{name}"), getattr(scene, f"set_{name}")
        resize, size = getattr(scene, f"{name}_resize"), getattr(scene, f"{name}_size")
        with pytest.raises(IndexError, match="^Index out of range$"):
            get(0)
        resize(3)
        assert size() == 3
        assert [fingerprint(e) for e in elements(scene, name)] == [defaults(element)] * 3
        value = get(2)
        for index in (3, 2**32 - 1):
            with pytest.raises(IndexError, match="^Index out of range$"):
                get(index)
            with pytest.raises(IndexError, match="^Index out of range$"):
                put(index, value)
        for index in (-1, 2**32, 1.0, None, "0"):
            for call in (lambda: get(index), lambda: put(index, value), lambda: resize(index)):
                with pytest.raises(TypeError):
                    call()
        # The value converts before the index is checked.
        other = sdk.CameraAsset() if element is not sdk.CameraAsset else sdk.LightAsset()
        for wrong in (None, other, scene):
            with pytest.raises(TypeError):
                put(5, wrong)
        assert size() == 3
        scene.cleanup()

    def test_elements_are_copies_both_ways(self, started, name, element):
        scene = sdk.SceneAsset()
        getattr(scene, f"{name}_resize")(2)
        copy = getattr(scene, f"get_{name}")(1)
        copy.uuid = 77
        assert uuids(scene, name) == [U64_MAX, U64_MAX]
        getattr(scene, f"set_{name}")(index=1, value=copy)
        copy.uuid = 78
        assert uuids(scene, name) == [U64_MAX, 77]
        # A copy outlives its scene.
        del scene
        gc.collect()
        assert copy.uuid == 78

    def test_shrinking_keeps_storage_and_growing_brings_defaults(self, probe, started, name, element):
        scene = sdk.SceneAsset()
        getattr(scene, f"{name}_resize")(4)
        edit(scene, name, 0, lambda e: setattr(e, "uuid", 5))
        edit(scene, name, 3, lambda e: setattr(e, "uuid", 6))
        index = NAMES.index(name)
        capacity, address = probe.scene_storage(scene)[index][1:]
        getattr(scene, f"{name}_resize")(1)
        assert probe.scene_storage(scene)[index] == (1, capacity, address)
        getattr(scene, f"{name}_resize")(4)
        assert uuids(scene, name) == [5, U64_MAX, U64_MAX, U64_MAX]
        getattr(scene, f"{name}_resize")(0)
        assert probe.scene_storage(scene)[index] == (0, capacity, address)
        scene.cleanup()


def test_animations_are_copied_with_their_frames(started):
    scene = sdk.SceneAsset()
    scene.animation_resize(1)
    track = scene.get_animation(0)
    track.frame_resize(5)
    assert scene.get_animation(0).frame_size() == 0
    scene.set_animation(0, track)
    track.frame_resize(1)
    frame = track.get_frame(0)
    frame.timeStamp = 9
    track.set_frame(0, frame)
    stored = scene.get_animation(0)
    assert stored.frame_size() == 5 and stored.get_frame(0).timeStamp == 0.0
    del track, stored
    scene.cleanup()


# ---- Deep copies, cleanup and the lifecycle ------------------------------------------------------

def test_scenes_handed_over_are_deep_copies(probe, started):
    # The probe's scene grew by the vector's rule; the object Python receives was made by the SDK's
    # move hook: storage of its own, exactly as large as the contents, the probe's temporary gone.
    probe.limit_track_allocations(2**64 - 1)
    scene = probe.make_scene(instances=3, animations=2, frames=4)
    storage = probe.scene_storage(scene)
    assert [s[:2] for s in storage] == [(3, 3), (0, 0), (0, 0), (0, 0), (2, 2), (0, 0), (4, 4), (4, 4)]
    assert probe.track_blocks() == 4

    copy = probe.copy_scene(scene)
    copied = probe.scene_storage(copy)
    assert [s[:2] for s in copied] == [s[:2] for s in storage]
    assert all(a[2] != b[2] for a, b in zip(copied, storage) if a[1])
    assert probe.track_blocks() == 8
    assert contents(copy) == contents(scene)

    edit(copy, "instance", 0, lambda i: setattr(i, "uuid", 99))
    edit(copy, "animation", 1, lambda a: a.frame_resize(1))
    assert uuids(scene, "instance") == [0, 1, 2] and scene.get_animation(1).frame_size() == 4

    # Each object releases its own storage; the other stays whole.
    del scene
    gc.collect()
    assert probe.track_blocks() == 4
    assert uuids(copy, "instance") == [99, 1, 2] and copy.get_animation(1).frame_size() == 1
    del copy
    gc.collect()
    assert probe.track_blocks() == 0


def test_cleanup_releases_everything_and_shutdown_then_succeeds(probe, capfd):
    sdk.startup()
    scene = authored_scene()
    scene.version = 7
    for name in NAMES:
        getattr(scene, f"{name}_resize")(0)
    # Empty arrays still hold their storage.
    with pytest.raises(RuntimeError) as refused:
        sdk.shutdown()
    assert str(refused.value) == STILL_ALLOCATED
    scene.cleanup()
    assert probe.scene_storage(scene) == [(0, 0, 0)] * 6
    assert (scene.version, scene.rootFolder, repr(scene)) == (
        7, ROOT, NEW_SCENE_REPR.replace("4294967295", "7").replace("rootFolder=", f"rootFolder={ROOT}"))
    # The scene stays usable.
    scene.animation_resize(2)
    assert scene.animation_size() == 2
    scene.cleanup()
    assert sdk.shutdown() is None
    assert capfd.readouterr().out == f"[ERROR][Qel Python SDK] {STILL_ALLOCATED.split(': ', 1)[1]}\n"
    del scene


HOLDERS = {
    "scene": lambda probe, scene: scene,
    "copy": lambda probe, scene: probe.copy_scene(scene),
    "element": lambda probe, scene: scene.get_animation(0),
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_whatever_holds_scene_memory_keeps_shutdown_refused(probe, holder):
    sdk.startup()
    scene = sdk.SceneAsset()
    scene.animation_resize(1)
    edit(scene, "animation", 0, lambda a: a.frame_resize(3))
    kept = HOLDERS[holder](probe, scene)
    if holder != "scene":
        scene.cleanup()
    del scene
    sdk.set_log_flags(sdk.ELogLevel.Off)
    with pytest.raises(RuntimeError, match="^Qel Python SDK: Memory is still allocated"):
        sdk.shutdown()
    del kept
    gc.collect()
    assert sdk.shutdown() is None


def test_a_scene_made_before_startup_grows_only_while_the_sdk_runs():
    scene = sdk.SceneAsset()
    assert repr(scene) == NEW_SCENE_REPR
    for name in NAMES:
        with pytest.raises(RuntimeError) as error:
            getattr(scene, f"{name}_resize")(1)
        assert str(error.value) == NOT_STARTED
    assert sizes(scene) == [0] * 6
    scene.cleanup()  # nothing to release: no report
    sdk.startup()
    scene.camera_resize(2)
    assert scene.camera_size() == 2
    scene.cleanup()
    sdk.shutdown()


def test_a_refused_shutdown_keeps_names_and_a_later_export_writes_them(folder):
    path = str(folder / "scene.json")
    scene = authored_scene()
    sdk.set_log_flags(sdk.ELogLevel.Off)
    with pytest.raises(RuntimeError):
        sdk.shutdown()
    assert scene.rootFolder == ROOT and scene.get_instance(2).mesh_uri == "meshes/robot.glb"
    sdk.export_scene_file(path, scene)
    written = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    assert written["asset_root_path"] == ROOT
    assert [i["name"] for i in written["instance_array"]] == ["floor", "cloth", "r\u00f6bot", ""]
    assert written["instance_array"][2]["material_override"]["albedo_texture"] == "textures/robot.png"
    assert [c["camera_profile"] for c in written["camera_array"]] == ["profiles/wide.json"] * 2
    assert written["light_field_array"][0]["uri"] == "fields/garden.spz"
    scene.cleanup()


# ---- Scene files ---------------------------------------------------------------------------------

def test_export_writes_pretty_json_and_import_restores_the_scene(folder, capfd):
    path = str(folder / "scene.json")
    written = authored_scene()
    for version in (4294967295, 7):
        written.version = version
        assert sdk.export_scene_file(path, written) is None
        data = pathlib.Path(path).read_bytes()
        text = data.decode("utf-8")
        # Indented by four spaces, no trailing newline or NUL, the format's version first.
        assert text == json.dumps(json.loads(text), indent=4, ensure_ascii=False)
        assert list(json.loads(text))[:2] == ["version", "asset_root_path"] and json.loads(text)["version"] == 1
        read = sdk.SceneAsset()
        assert sdk.import_scene_file(path, read) is True
        expected = contents(written)
        expected["version"] = 1
        assert contents(read) == expected
        read.cleanup()
    assert os.listdir(folder) == ["scene.json"]
    assert capfd.readouterr().out == ""
    written.cleanup()


def test_the_empty_scene_file(folder):
    path = str(folder / "empty.json")
    sdk.export_scene_file(path, sdk.SceneAsset())
    assert pathlib.Path(path).read_text(encoding="utf-8") == textwrap.dedent(
        """\
        {
            "version": 1,
            "asset_root_path": "",
            "instance_array": [],
            "camera_array": [],
            "light_array": [],
            "environment_map_array": [],
            "animation_array": [],
            "light_field_array": []
        }"""
    )


def import_text(folder, scene, document):
    return sdk.import_scene_file(write(folder, "in.json", json.dumps(document)), scene)


def test_import_into_a_scene_that_holds_records(folder, capfd):
    # Instances, cameras, lights and environment maps are appended; animations and light fields are
    # resized to the file's counts and read over the records already there, key by key.
    scene = sdk.SceneAsset()
    for name, uuid in (("instance", 100), ("camera", 101), ("light", 102), ("env_map", 103)):
        append(scene, name, lambda e, u=uuid: setattr(e, "uuid", u))
    edit(scene, "light", 0, lambda light: setattr(light, "type", sdk.ELightType.Directional))

    def old_track(uuid):
        def fill(a):
            a.uuid, a.targetUUID = uuid, 42
            a.frame_resize(5)
            for k in range(5):
                a.set_frame(k, keyframe(a.get_frame(k), k, (k, k, k)))
        return fill

    for uuid in (10, 11, 12):
        append(scene, "animation", old_track(uuid))
    def old_field(uuid):
        def fill(f):
            f.uuid, f.uri = uuid, "old.spz"
        return fill

    for uuid in (20, 21):
        append(scene, "light_field", old_field(uuid))

    document = {
        "instance_array": [{"uuid": u, "instance_type": "primitive", "primitive_type": "sphere"} for u in (1, 2)],
        "camera_array": [{"uuid": 3}, {"uuid": 4}],
        "light_array": [{"uuid": 5, "type": "point"}],
        "environment_map_array": [{"uuid": 6}],
        "animation_array": [{"uuid": 7, "frame_array": [{"time_stamp": 0.5}, {"time_stamp": 1.5}]}],
        "light_field_array": [{"uuid": 8, "uri": "new.spz"}],
    }
    assert import_text(folder, scene, document) is True
    assert [uuids(scene, n) for n in NAMES] == [[100, 1, 2], [102, 5], [101, 3, 4], [103, 6], [7], [8]]
    track = scene.get_animation(0)
    assert track.targetUUID == 42  # not in the file: kept
    assert [(f.timeStamp, plain(f.transform_position)) for f in map(track.get_frame, range(track.frame_size()))] == [
        (0.5, (0.0, 0.0, 0.0)), (1.5, (1.0, 1.0, 1.0))]
    assert scene.get_light_field(0).uri == "new.spz"
    assert scene.version == 4294967295  # the file states no version

    # The same file again: the appended arrays double, the others keep the file's counts.
    document["version"] = 1
    assert import_text(folder, scene, document) is True
    assert sizes(scene) == [5, 3, 5, 3, 1, 1] and scene.version == 1
    assert capfd.readouterr().out == ""
    del track
    scene.cleanup()


def test_elements_that_are_not_objects_are_skipped(folder, capfd):
    scene = sdk.SceneAsset()
    document = {
        "instance_array": [1, "x", None, [], {"uuid": 1, "instance_type": "primitive", "primitive_type": "box",
                                              "material_override": 3}],
        "camera_array": [3, {"uuid": 2}],
        "light_array": [True, {"uuid": 3, "type": "spot"}],
        "environment_map_array": [[], {"uuid": 4}],
        # Animations and light fields take the file's count: an element that is no object reads
        # nothing over its record.
        "animation_array": [5, {"uuid": 5, "frame_array": [1, {"time_stamp": 2}]}],
        "light_field_array": ["a", {"uuid": 6, "uri": "u"}],
    }
    assert import_text(folder, scene, document) is True
    assert [uuids(scene, n) for n in NAMES] == [[1], [3], [2], [4], [U64_MAX, 5], [U64_MAX, 6]]
    assert fingerprint(scene.get_instance(0).matOverride) == fingerprint(sdk.MaterialAsset())
    assert [f.timeStamp for f in map(scene.get_animation(1).get_frame, range(2))] == [0.0, 2.0]
    # Each element is said with the file and its place (the same report in a fourth element of an
    # array is counted, and said once at the end); a member of another kind is reported with its
    # field and value.
    at = f"[WARNING][SceneParser] {folder / 'in.json'}: "
    skipped = [f"instance_array[{i}]" for i in range(3)] + ["camera_array[0]", "light_array[0]",
                                                          "environment_map_array[0]"]
    assert capfd.readouterr().out.splitlines() == [
        *(at + f"{place}: skipped: not an object." for place in skipped[:3]),
        at + 'instance_array[4]: "material_override": 3 is of the wrong kind: ignored.',
        *(at + f"{place}: skipped: not an object." for place in skipped[3:]),
        at + "animation_array[0]: not an object: nothing read over the record.",
        at + "animation_array[1].frame_array[0]: not an object: a default frame.",
        at + "light_field_array[0]: not an object: nothing read over the record.",
        at + "instance_array: the same report 1 more time, the last at instance_array[3]: skipped: not an object.",
    ]
    scene.cleanup()


# A typo drops data or falls back as the format says, with one warning naming the file, the element,
# the key and the text; a file the SDK writes reads back with no warning
# (test_export_writes_pretty_json_and_import_restores_the_scene).
BALL = {"instance_type": "primitive", "primitive_type": "sphere"}
TYPOS = [
    # array, element, what is said after the file, the records read
    ("instance_array", {"instance_type": "primitive", "primitive_type": "shpere"},
     'instance_array[0]: skipped: "primitive_type": "shpere" names no primitive type.', lambda s: s.instance_size() == 0),
    ("instance_array", {"instance_type": "primitive", "primitve_type": "sphere"},
     'instance_array[0]: skipped: the key "primitive_type" is missing.', lambda s: s.instance_size() == 0),
    ("instance_array", {**BALL, "positon": [1, 2, 3]}, 'instance_array[0]: unknown key "positon" ignored.',
     lambda s: plain(s.get_instance(0).position) == (0.0, 0.0, 0.0)),
    ("instance_array", {"instance_type": "shape", "primitive_type": "sphere"},
     'instance_array[0]: skipped: "instance_type": "shape" names no instance type.', lambda s: s.instance_size() == 0),
    ("instance_array", {"instance_type": "mesh", "url": "ball.obj"},
     "instance_array[0]: skipped: Mesh instance provided without an URI.", lambda s: s.instance_size() == 0),
    ("instance_array", {**BALL, "material_override": {"opacity_type": "transparant"}},
     'instance_array[0].material_override: "opacity_type": "transparant" names no opacity type: ignored.',
     lambda s: s.get_instance(0).matOverride.opacity == sdk.EMaterialOpacity.Opaque),
    ("instance_array", {**BALL, "material_override": {"normal_mode": "Mirror"}},
     'instance_array[0].material_override: "normal_mode": "Mirror" names no normal mode: read as "flip".',
     lambda s: s.get_instance(0).matOverride.normalMode == sdk.ENormalMode.Flip),
    ("instance_array", {**BALL, "scale": [0.5, "0.5", 0.5]},
     'instance_array[0]: "scale": [0.5,"0.5",0.5] is of the wrong kind: ignored.',
     lambda s: plain(s.get_instance(0).scale) == (1.0, 1.0, 1.0)),
    # The colour and its alpha are two members: one of the wrong kind leaves the other read.
    ("instance_array", {**BALL, "material_override": {"albedo_color": "red", "opacity": 0.5}},
     'instance_array[0].material_override: "albedo_color": "red" is of the wrong kind: ignored.',
     lambda s: plain(s.get_instance(0).matOverride.albedoColor) == (1.0, 1.0, 1.0, 0.5)),
    ("instance_array", {**BALL, "material_override": {"albedo_color": [0.5, 0.25, 1], "opacity": "0.5"}},
     'instance_array[0].material_override: "opacity": "0.5" is of the wrong kind: ignored.',
     lambda s: plain(s.get_instance(0).matOverride.albedoColor) == (0.5, 0.25, 1.0, 1.0)),
    # A light of no known kind could not be drawn or read back (its type is no ELightType): no light.
    ("light_array", {"type": "pointt", "intensity": 5},
     'light_array[0]: skipped: "type": "pointt" names no light type.', lambda s: s.light_size() == 0),
    ("light_array", {"type": "point", "unit": "candella"},
     'light_array[0]: "unit": "candella" names no light unit: ignored.',
     lambda s: (s.get_light(0).type, s.get_light(0).unit) == (sdk.ELightType.Point, sdk.ELightUnit.Lux)),
    ("camera_array", {"anti_aliasing": "fxa"},
     'camera_array[0]: "anti_aliasing": "fxa" names no anti-aliasing type: read as "none".',
     lambda s: s.get_camera(0).antiAliasing == sdk.EAntiAliasing.Off),
    ("camera_array", {"anti_aliasing": "FXAA"},
     'camera_array[0]: "anti_aliasing": "FXAA" names no anti-aliasing type: read as "none".',
     lambda s: s.get_camera(0).antiAliasing == sdk.EAntiAliasing.Off),
    ("camera_array", {"uuid": "107"}, 'camera_array[0]: "uuid": "107" is of the wrong kind: ignored.',
     lambda s: s.get_camera(0).uuid == sdk.CameraAsset().uuid),
    ("environment_map_array", {"layout": "longlat_typo"},
     'environment_map_array[0]: "layout": "longlat_typo" names no environment map layout: ignored.',
     lambda s: s.get_env_map(0).layout == sdk.EEnvMapLayout.LongLat),
    ("environment_map_array", {"parallax": "Box"},
     'environment_map_array[0]: "parallax": "Box" names no parallax mode: read as "none".',
     lambda s: s.get_env_map(0).parallax == sdk.EEnvMapParallax.Off),
    ("animation_array", {"uuid": 4, "type": "transfrom"},
     'animation_array[0]: "type": "transfrom" names no animation type: ignored.',
     lambda s: s.animation_size() == 1 and s.get_animation(0).uuid == 4),
    ("light_field_array", {"type": "sparse_grids", "uri": "f.ply"},
     'light_field_array[0]: "type": "sparse_grids" names no light field type: ignored.',
     lambda s: s.get_light_field(0).type == sdk.ELightFieldType.GaussianField),
    # One mistake, one line: not "provided without an URI" as well.
    ("light_field_array", {"uuid": 3, "uri": 5}, 'light_field_array[0]: "uri": 5 is of the wrong kind: ignored.',
     lambda s: (s.get_light_field(0).uuid, s.get_light_field(0).uri) == (3, "")),
]


@pytest.mark.parametrize(
    "array, element, said, designed", TYPOS,
    ids=["primitive-text", "primitive-key", "field-key", "instance-type", "mesh-uri", "opacity", "normal-mode",
         "scale-kind", "albedo-kind", "opacity-kind", "light-type", "light-unit", "anti-aliasing",
         "anti-aliasing-case", "uuid-kind", "layout", "parallax", "animation-type", "light-field-type",
         "light-field-uri-kind"])
def test_a_typo_in_a_scene_file_is_said_with_its_place(folder, capfd, array, element, said, designed):
    scene = sdk.SceneAsset()
    path = write(folder, "typo.json", json.dumps({"version": 1, array: [element]}))
    assert sdk.import_scene_file(path, scene) is True
    assert designed(scene)
    assert capfd.readouterr().out == f"[WARNING][SceneParser] {path}: {said}\n"
    scene.cleanup()


def test_a_generated_file_with_one_systematic_mistake_says_it_in_a_few_lines(folder, capfd):
    # 100,000 instances, each with a misspelt normal_mode and opacity_type, printed 200,001 lines
    # (31 MB): each mistake is said in full three times, then once with how many more there were.
    # The records read as one mistake alone reads; the file the SDK writes from them reads back
    # without a report.
    n = 100_000
    element = {**BALL, "material_override": {"normal_mode": "flipp", "opacity_type": "opaqe"}}
    path = write(folder, "generated.json", json.dumps({"version": 1, "instance_array": [element] * n}))
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(path, scene) is True
    assert scene.instance_size() == n
    assert scene.get_instance(n - 1).matOverride.normalMode == sdk.ENormalMode.Flip
    at = f"[WARNING][SceneParser] {path}: "
    normal = '"normal_mode": "flipp" names no normal mode: read as "flip".'
    opacity = '"opacity_type": "opaqe" names no opacity type: ignored.'
    assert capfd.readouterr().out.splitlines() == [
        *(at + f"instance_array[{i}].material_override: {said}" for i in range(3) for said in (opacity, normal)),
        *(at + f"instance_array: the same report {n - 3} more times, the last at "
               f"instance_array[{n - 1}].material_override: {said}" for said in (opacity, normal))]
    sdk.export_scene_file(str(folder / "written.json"), scene)
    again = sdk.SceneAsset()
    assert sdk.import_scene_file(str(folder / "written.json"), again) is True
    assert again.instance_size() == n and capfd.readouterr().out == ""
    scene.cleanup()
    again.cleanup()


def test_a_light_of_no_kind_is_written_without_a_type_and_read_as_no_light(folder, capfd):
    scene = sdk.SceneAsset()
    scene.light_resize(2)  # [0] keeps the record's type, none of the four kinds
    light = scene.get_light(1)
    light.type = sdk.ELightType.Spot
    scene.set_light(1, light)
    path = str(folder / "lights.json")
    sdk.export_scene_file(path, scene)
    assert [("type" in light) for light in json.loads(pathlib.Path(path).read_text())["light_array"]] == [False, True]
    back = sdk.SceneAsset()
    assert sdk.import_scene_file(path, back) is True
    assert back.light_size() == 1 and back.get_light(0).type == sdk.ELightType.Spot
    assert capfd.readouterr().out == f'[WARNING][SceneParser] {path}: light_array[0]: skipped: the key "type" is missing.\n'
    scene.cleanup()
    back.cleanup()


def parse_error(text):
    return f"[ERROR][SceneAsset] {{path}}: Error while parsing the json data: {text}\n"


def test_texts_with_nul_survive_export_and_import(folder, capfd):
    # Texts read from a file keep an escaped NUL through export.
    document = {
        "version": 1,
        "asset_root_path": "root\u0000dir",
        "instance_array": [{"instance_type": "mesh", "uri": "m\u0000.obj", "name": "\u0000n"}],
    }
    scene = sdk.SceneAsset()
    assert sdk.import_scene_file(write(folder, "in.json", json.dumps(document)), scene) is True
    out = str(folder / "out.json")
    sdk.export_scene_file(out, scene)
    text = (folder / "out.json").read_text()
    for escaped in ['"root\\u0000dir"', '"m\\u0000.obj"', '"\\u0000n"']:
        assert escaped in text
    back = sdk.SceneAsset()
    assert sdk.import_scene_file(out, back) is True
    assert contents(back) == contents(scene)
    sdk.export_scene_file(str(folder / "again.json"), back)
    assert (folder / "again.json").read_text() == text
    assert capfd.readouterr().out == ""
    scene.cleanup()
    back.cleanup()


# content of the file (None: no file) -> what the reader prints
@pytest.mark.parametrize(
    "content, printed",
    [
        (None, "[ERROR][SceneAsset] Failed to read the scene file {path}: the file does not exist or cannot be opened.\n"),
        ("", "[ERROR][SceneAsset] Failed to read the scene file {path}: the file is empty.\n"),
        ('{"instance_array": [', parse_error("Invalid value.")),
        ('{"version": 1} {}', parse_error("The document root must not be followed by other values.")),
        ("[]", parse_error("The document root must be an object.")),
        ('[{"version": 1}]', parse_error("The document root must be an object.")),
        ("36", parse_error("The document root must be an object.")),
        ("null", parse_error("The document root must be an object.")),
        ('{"version": 2, "camera_array": [{}]}',
         '[WARNING][SceneParser] {path}: "version": 2 is not 1, the version this reader reads: nothing read.\n'),
        ('{"version": 1.0, "camera_array": [{}]}',
         '[WARNING][SceneParser] {path}: "version": 1.0 is not 1, the version this reader reads: nothing read.\n'),
        # 200,000 levels (about 400 KB) used to overflow the stack and end the process.
        (nested_json("instance_array", JSON_MAX_DEPTH + 1), parse_error(TOO_DEEP)),
        (nested_json("instance_array", 200000), parse_error(TOO_DEEP)),
        (nested_json("instance_array", 200000, closed=False), parse_error(TOO_DEEP)),
    ],
    ids=["missing", "empty", "cut", "trailing", "empty-array", "array", "number", "null", "version-2", "version-1.0",
         "one-level-too-deep", "200000-deep", "200000-open"],
)
def test_a_file_that_is_not_a_scene_changes_nothing(folder, capfd, content, printed):
    path = str(folder / "scene.json") if content is None else write(folder, "scene.json", content)
    scene = authored_scene()
    before = contents(scene)
    assert sdk.import_scene_file(path, scene) is False
    assert contents(scene) == before
    assert capfd.readouterr().out == printed.replace("{path}", path)
    sdk.set_log_flags(sdk.ELogLevel.Off)
    assert sdk.import_scene_file(path, scene) is False
    assert capfd.readouterr().out == ""
    scene.cleanup()


def test_a_file_nested_just_to_the_bound_is_read(folder, capfd):
    # The nested arrays are elements that are not objects: skipped, the scene stays as it was.
    scene = authored_scene()
    before = contents(scene)
    path = write(folder, "deep.json", nested_json("instance_array", JSON_MAX_DEPTH))
    assert sdk.import_scene_file(path, scene)
    assert contents(scene) == before
    assert capfd.readouterr().out == f"[WARNING][SceneParser] {path}: instance_array[0]: skipped: not an object.\n"
    scene.cleanup()


def test_file_functions_work_from_other_threads(folder, capfd):
    scene = authored_scene()
    sdk.export_scene_file(str(folder / "main.json"), scene)
    expected_text = (folder / "main.json").read_text()
    read = sdk.SceneAsset()
    assert sdk.import_scene_file(str(folder / "main.json"), read)
    expected = contents(read)
    read.cleanup()

    def export_then_import(i):
        path = folder / f"thread{i}.json"
        sdk.export_scene_file(str(path), scene)
        read = sdk.SceneAsset()
        result = (sdk.import_scene_file(str(path), read), path.read_text(), contents(read))
        read.cleanup()
        return result

    assert run_in_threads(export_then_import, 4) == [(True, expected_text, expected)] * 4
    scene.cleanup()
    assert capfd.readouterr().out == ""
    # The fixture's shutdown then finds nothing left behind by the threads.


def test_a_directory_is_refused_naming_it(folder, capfd):
    assert sdk.import_scene_file(str(folder), sdk.SceneAsset()) is False
    assert capfd.readouterr().out == (f"[ERROR][SceneAsset] Failed to read the scene file {folder}: the file does not "
                                      "exist or cannot be opened.\n")


# array, element index, change, path named in the error, member the library reports
NON_FINITE = [
    ("instance", 0, lambda i: setattr(i.position, "y", math.nan), "instance_array[0].position[1]", "position"),
    ("instance", 2, lambda i: setattr(i.matOverride.emission, "x", math.inf),
     "instance_array[2].material_override.emission[0]", "emission"),
    ("camera", 1, lambda c: setattr(c, "farPlane", math.inf), "camera_array[1].far_plane", "far_plane"),
    ("light", 2, lambda light: setattr(light, "spot_innerAngle", -math.inf), "light_array[2].inner_cone_angle",
     "inner_cone_angle"),
    ("env_map", 0, lambda e: setattr(e, "multiplier", math.nan), "environment_map_array[0].multiplier",
     "multiplier"),
    ("animation", 0, lambda a: a.set_frame(2, keyframe(a.get_frame(2), math.nan, (0, 0, 0))),
     "animation_array[0].frame_array[2].time_stamp", "time_stamp"),
    ("light_field", 0, lambda f: setattr(f.scale, "z", -math.inf), "light_field_array[0].scale[2]", "scale"),
]


@pytest.mark.parametrize("name, index, change, where, key", NON_FINITE, ids=[row[3] for row in NON_FINITE])
def test_a_number_json_cannot_hold_refuses_the_export(folder, capfd, name, index, change, where, key):
    good = write(folder, "good.json", "{}")
    scene = authored_scene()
    edit(scene, name, index, change)
    for path in (good, str(folder / "new.json")):
        with pytest.raises(ValueError) as error:
            sdk.export_scene_file(path, scene)
        assert str(error.value) == (
            f"export_scene_file: the number at {where} is NaN or infinity, which JSON cannot store; "
            "nothing was written."
        )
        assert capfd.readouterr().out == (
            f'[ERROR][SceneAsset] Error while writing the json data: "{key}" is not a finite number.\n'
        )
    assert pathlib.Path(good).read_text(encoding="utf-8") == "{}"
    assert os.listdir(folder) == ["good.json"]
    scene.cleanup()


def test_numbers_the_file_does_not_hold_do_not_refuse(folder):
    # Override fields without their property bit and the data of other variants are not written.
    scene = authored_scene()
    edit(scene, "instance", 2, lambda i: setattr(i.matOverride, "metalness", math.nan))
    edit(scene, "instance", 0, lambda i: setattr(i.matOverride, "emission", sdk.float3(math.inf, 0, 0)))
    sdk.export_scene_file(str(folder / "scene.json"), scene)
    assert json.loads((folder / "scene.json").read_text(encoding="utf-8"))["instance_array"][0][
        "material_override"] == {}
    scene.cleanup()


@pytest.mark.parametrize(
    "name, error",
    [("missing/scene.json", FileNotFoundError), ("good.json/scene.json", NotADirectoryError),
     ("sub", IsADirectoryError), ("", FileNotFoundError)],
)
def test_a_failed_export_raises_and_touches_nothing(folder, name, error):
    write(folder, "good.json", "{}")
    (folder / "sub").mkdir()
    path = str(folder / name) if name else ""
    scene = authored_scene()
    with pytest.raises(error) as raised:
        sdk.export_scene_file(path, scene)
    assert raised.value.filename == path
    assert sorted(os.listdir(folder)) == ["good.json", "sub"] and os.listdir(folder / "sub") == []
    assert pathlib.Path(folder / "good.json").read_text(encoding="utf-8") == "{}"
    scene.cleanup()


def test_a_write_failing_midway_keeps_the_old_file(folder):
    # With the file-size limit below the scene's size every write stops early: the text goes to a
    # file beside the target, so the target keeps its bytes and nothing else stays behind.
    path = write(folder, "good.json", "{}")
    script = textwrap.dedent(
        """
        import resource, signal, sys
        import qel_py_sdk as sdk
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        sdk.startup()
        scene = sdk.SceneAsset()
        scene.instance_resize(10)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
        try:
            sdk.export_scene_file(sys.argv[1], scene)
        except OSError as error:
            print(type(error).__name__, error.errno, error.filename)
        scene.cleanup()
        sdk.shutdown()
        """
    )
    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, check=True)
    assert done.stdout == f"OSError 27 {path}\n"  # EFBIG
    assert pathlib.Path(path).read_text(encoding="utf-8") == "{}"
    assert os.listdir(folder) == ["good.json"]


def test_paths_are_str_and_used_as_given(folder, monkeypatch):
    monkeypatch.chdir(folder)
    scene = authored_scene()
    Path = type("Path", (str,), {})
    sdk.export_scene_file(Path("relative.json"), scene)
    sdk.export_scene_file("sc\u00e8ne d\u00e9j\u00e0 vu \u2603.json", scene)
    assert sorted(os.listdir(folder)) == ["relative.json", "sc\u00e8ne d\u00e9j\u00e0 vu \u2603.json"]
    read = sdk.SceneAsset()
    assert sdk.import_scene_file(str(folder / "sc\u00e8ne d\u00e9j\u00e0 vu \u2603.json"), read)
    assert sdk.import_scene_file(Path("relative.json"), read)
    assert sizes(read) == [8, 8, 4, 2, 1, 1]
    for bad in (pathlib.Path("relative.json"), b"relative.json", None, 3):
        for function in (sdk.import_scene_file, sdk.export_scene_file):
            with pytest.raises(TypeError):
                function(bad, scene)
    for function in (sdk.import_scene_file, sdk.export_scene_file):
        for wrong in (None, sdk.CameraProfileAsset(), sdk.InstanceAsset()):
            with pytest.raises(TypeError):
                function("relative.json", wrong)
    scene.cleanup()
    read.cleanup()


def test_a_path_with_a_nul_names_no_file(folder):
    good = write(folder, "good.json", "{}")
    scene = sdk.SceneAsset()
    for function in (sdk.export_scene_file, sdk.import_scene_file):
        with pytest.raises(ValueError, match="^embedded null character in path$"):
            function(good + "\0.bak", scene)
    assert pathlib.Path(good).read_text(encoding="utf-8") == "{}"
    assert os.listdir(folder) == ["good.json"]


def test_file_functions_need_a_started_sdk(tmp_path):
    path = str(tmp_path / "scene.json")
    scene = sdk.SceneAsset()
    for function in (sdk.export_scene_file, sdk.import_scene_file):
        with pytest.raises(RuntimeError) as error:
            function(path, scene)
        assert str(error.value) == NOT_STARTED
    assert os.listdir(tmp_path) == []
