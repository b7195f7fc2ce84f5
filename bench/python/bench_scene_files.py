"""Scene files from Python: the SDK's export then import against building the same document with
Python's json module, writing it and reading it back, in one run.

    .venv/bin/python bench/python/bench_scene_files.py     (or: bash scripts/bench.sh scene_files)

Two scenes: 10,000 mesh instances, each with a material override and three textures; 100
animation tracks of 1,000 keyframes each. Both sides start from the same Python data (numbers
rounded to single precision, as the records hold them) and write the same keys in the same order,
indented by four spaces. The SDK side is export_scene_file then import_scene_file into a new
SceneAsset; the Python side is building the dicts and lists, json.dump(indent=4) to a file, then
json.load. Each time is the best of several repeats; the ratio is Python / SDK on the totals.
The compact json row (no indentation, so the json module's C encoder) is for reference. Authoring
the SDK scene from Python (part of neither time) is reported apart. Not part of the test run.
"""

import array
import json
import math
import os
import tempfile
import time

import qel_py_sdk as sdk

REPEATS = 5
INSTANCES = 10_000
TRACKS, FRAMES = 100, 1_000


def f32(values):
    """The values as a single-precision field holds them, widened back to Python floats."""
    return list(array.array("f", values))


# ---- Source data: plain Python, shared by both sides ---------------------------------------------

def instance_data():
    rotation = f32([0.0, math.sin(math.pi / 8), 0.0, math.cos(math.pi / 8)])
    return [
        {
            "uuid": 0x4000000000000000 + i,
            "name": f"instance_{i}",
            "position": f32([(i % 100) * 0.5, 0.0, (i // 100) * 0.5]),
            "rotation": rotation,
            "uri": f"meshes/part_{i % 50}.glb",
            "albedo": f32([0.8, 0.7, 0.6, 1.0]),
            "roughness": f32([0.4])[0],
            "metalness": f32([0.1])[0],
            "textures": [f"textures/part_{i % 50}_{kind}.png" for kind in ("albedo", "normal", "arm")],
        }
        for i in range(INSTANCES)
    ]


def track_data():
    rotation = f32([0.0, math.sin(math.pi / 24), 0.0, math.cos(math.pi / 24)])
    return [
        {
            "uuid": 1000 + t,
            "target": t,
            "frames": [(f32([f / 60.0])[0], f32([f * 0.01, 1.0, t * 0.1]), rotation) for f in range(FRAMES)],
        }
        for t in range(TRACKS)
    ]


# ---- The SDK side ---------------------------------------------------------------------------------

def sdk_instances(data):
    scene = sdk.SceneAsset()
    scene.instance_resize(len(data))
    P = sdk.EMaterialProperty
    mask = P.AlbedoColor | P.PerceptualRoughness | P.Metalness | P.AlbedoTexture | P.NormalTexture | P.ArmTexture
    for i, d in enumerate(data):
        instance = scene.get_instance(i)
        instance.uuid, instance.name, instance.mesh_uri = d["uuid"], d["name"], d["uri"]
        instance.position = sdk.float3(*d["position"])
        instance.rotation = sdk.quaternion(*d["rotation"])
        m = instance.matOverride
        m.set_properties(mask)
        m.albedoColor = sdk.float4(*d["albedo"])
        m.perceptualRoughness, m.metalness = d["roughness"], d["metalness"]
        m.albedoTexture, m.normalTexture, m.armTexture = d["textures"]
        scene.set_instance(i, instance)
    return scene


def sdk_tracks(data):
    scene = sdk.SceneAsset()
    scene.animation_resize(len(data))
    for t, d in enumerate(data):
        track = scene.get_animation(t)
        track.uuid, track.targetUUID, track.type = d["uuid"], d["target"], sdk.EAnimationType.Transform
        track.frame_resize(len(d["frames"]))
        frame = track.get_frame(0)
        for f, (stamp, position, rotation) in enumerate(d["frames"]):
            frame.timeStamp = stamp
            frame.transform_position = sdk.float3(*position)
            frame.transform_rotation = sdk.quaternion(*rotation)
            track.set_frame(f, frame)
        scene.set_animation(t, track)
    return scene


def sdk_export(scene, path):
    sdk.export_scene_file(path, scene)


def sdk_import(path):
    read = sdk.SceneAsset()
    if not sdk.import_scene_file(path, read):
        raise RuntimeError("the SDK did not read its own file")
    read.cleanup()


# ---- The Python side: the same document with the json module -------------------------------------

def document(instances=(), tracks=()):
    return {
        "version": 1,
        "asset_root_path": "",
        "instance_array": [
            {
                "uuid": d["uuid"],
                "name": d["name"],
                "position": d["position"],
                "rotation": d["rotation"],
                "scale": [1.0, 1.0, 1.0],
                "smooth": False,
                "convert_axis": False,
                "instance_type": "mesh",
                "uri": d["uri"],
                "material_override": {
                    "albedo_color": d["albedo"][:3],
                    "opacity": d["albedo"][3],
                    "perceptual_roughness": d["roughness"],
                    "metalness": d["metalness"],
                    "albedo_texture": d["textures"][0],
                    "normal_texture": d["textures"][1],
                    "arm_texture": d["textures"][2],
                },
            }
            for d in instances
        ],
        "camera_array": [],
        "light_array": [],
        "environment_map_array": [],
        "animation_array": [
            {
                "uuid": d["uuid"],
                "target_uuid": d["target"],
                "type": "transform",
                "frame_array": [
                    {"time_stamp": stamp, "position": position, "rotation": rotation}
                    for stamp, position, rotation in d["frames"]
                ],
            }
            for d in tracks
        ],
        "light_field_array": [],
    }


def python_write(build, path, indent=4):
    with open(path, "w", encoding="utf-8") as out:
        json.dump(build(), out, indent=indent, ensure_ascii=False)


def python_read(path):
    with open(path, encoding="utf-8") as source:
        json.load(source)


# ---- Measuring ------------------------------------------------------------------------------------

def best_seconds(fn):
    best = math.inf
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def row(label, write, read, path, sdk_total=None):
    total = write + read
    line = (f"  {label:<24}{write * 1e3:9.1f} ms + {read * 1e3:7.1f} ms = {total * 1e3:8.1f} ms"
            f"   file {os.path.getsize(path) / 2**20:6.2f} MiB")
    if sdk_total is not None:
        line += f"   ratio {total / sdk_total:5.1f}x"
    print(line)
    return total


def measure(label, author, build, folder):
    ours, peer = os.path.join(folder, "sdk.json"), os.path.join(folder, "python.json")
    compact = os.path.join(folder, "python_compact.json")
    start = time.perf_counter()
    scene = author()
    authoring = time.perf_counter() - start
    try:
        sdk_write = best_seconds(lambda: sdk_export(scene, ours))
    finally:
        scene.cleanup()
    sdk_read = best_seconds(lambda: sdk_import(ours))
    with open(ours, encoding="utf-8") as a:
        written = json.load(a)
    if written != build():
        raise RuntimeError("the two sides do not write the same document")

    print(label)
    print(f"  {'':<24}{'write':>12}{'read':>12}{'total':>14}")
    total = row("SDK export, import", sdk_write, sdk_read, ours)
    row("json build+dump, load", best_seconds(lambda: python_write(build, peer)), best_seconds(lambda: python_read(peer)),
        peer, total)
    row("(json compact)", best_seconds(lambda: python_write(build, compact, indent=None)),
        best_seconds(lambda: python_read(compact)), compact, total)
    print(f"  authoring the SDK scene from Python, not timed above: {authoring * 1e3:.1f} ms")


def main():
    print(f"best of {REPEATS} repeats; ratio = Python time / SDK time")
    instances, tracks = instance_data(), track_data()
    sdk.startup()
    try:
        with tempfile.TemporaryDirectory() as folder:
            measure(f"{INSTANCES} instances", lambda: sdk_instances(instances),
                    lambda: document(instances=instances), folder)
            measure(f"{TRACKS} tracks x {FRAMES} frames", lambda: sdk_tracks(tracks),
                    lambda: document(tracks=tracks), folder)
    finally:
        sdk.shutdown()


if __name__ == "__main__":
    main()
