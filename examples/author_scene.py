"""Authors a small scene with qel_py_sdk, saves it with its camera profile, loads both back and
checks that they read back equal.

    .venv/bin/python examples/author_scene.py [output folder]     (default: build/examples)

The scene: a ground plane, a box and a bouncing sphere (primitives), a robot mesh, a sun and a spot
light, two cameras sharing one camera profile, a sky environment map and the sphere's animation.
The files are what the renderer loads: "scene.json" refers to the profile as "profiles/wide.json",
relative to the scene's folder. The renderer module does not play animation tracks (the sphere
stays where its instance puts it): a Python program moves objects with poses from tensors, as
render_scene.py does.
"""

import math
import pathlib
import sys

import qel_py_sdk as sdk
from scene_arrays import add, primitive  # beside this script


def rotation_about_y(degrees):
    half = math.radians(degrees) / 2
    return sdk.quaternion(0.0, math.sin(half), 0.0, math.cos(half))


def look_down(degrees):
    """A camera rotation tilted down by `degrees` about the x axis."""
    half = -math.radians(degrees) / 2
    return sdk.quaternion(math.sin(half), 0.0, 0.0, math.cos(half))


def wide_profile():
    profile = sdk.CameraProfileAsset()
    profile.set_fov_y(math.radians(60))
    profile.lens.aperture.apertureFStops = 2.8
    profile.sensor.exposure.iso = 400
    profile.sensor.exposure.shutterSpeed = 1 / 60
    profile.colorManagement.toneMapper = sdk.EToneMapper.ACES_1_3
    return profile


def author_scene(profile_path):
    scene = sdk.SceneAsset()
    scene.rootFolder = "assets"
    sphere_id = sdk.generate_uuid()

    add(scene, "instance", primitive("ground", sdk.EPrimitiveType.Plane, sdk.float3(0, 0, 0), sdk.float3(20, 1, 20)))
    add(scene, "instance", primitive("crate", sdk.EPrimitiveType.Box, sdk.float3(-1.5, 0.5, 0), sdk.float3(1, 1, 1)))
    add(scene, "instance",
        primitive("ball", sdk.EPrimitiveType.Sphere, sdk.float3(1.5, 1.0, 0), sdk.float3(1, 1, 1), sphere_id))

    def red_ball(instance):
        # Only the fields whose property bit is set override the primitive's own material.
        material = instance.matOverride
        material.albedoColor = sdk.float4(0.8, 0.1, 0.1, 1.0)
        material.perceptualRoughness = 0.3
        material.set_properties(sdk.EMaterialProperty.AlbedoColor | sdk.EMaterialProperty.PerceptualRoughness)

    edit_last(scene, "instance", red_ball)

    def robot(instance):
        instance.uuid, instance.name = sdk.generate_uuid(), "robot"
        instance.type = sdk.EInstanceType.Mesh
        instance.mesh_uri = "meshes/robot.glb"
        instance.position, instance.rotation = sdk.float3(0, 0, -2), rotation_about_y(30)
        instance.convertAxis = True  # the file is Z-up

    add(scene, "instance", robot)

    def sun(light):
        light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
        light.directional_direction = sdk.float3(-0.3, -1.0, -0.2)
        light.intensity, light.unit = 3.0, sdk.ELightUnit.Lux

    def spot(light):
        light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Spot
        light.spot_position, light.spot_direction = sdk.float3(0, 4, 2), sdk.float3(0, -1, -0.5)
        light.spot_range, light.spot_innerAngle, light.spot_outerAngle = 15.0, 20.0, 35.0
        light.intensity, light.unit, light.color = 800.0, sdk.ELightUnit.Lumen, sdk.float3(1.0, 0.9, 0.7)

    add(scene, "light", sun)
    add(scene, "light", spot)

    def camera(position, rotation, aa):
        def fill(c):
            c.uuid = sdk.generate_uuid()
            c.position, c.rotation = position, rotation
            c.resolution = sdk.uint2(1280, 720)
            c.spp, c.denoise, c.antiAliasing = 4, True, aa
            c.cameraProfileURI = profile_path
        return fill

    add(scene, "camera", camera(sdk.float3(0, 1.6, 6), look_down(10), sdk.EAntiAliasing.SMAA))
    add(scene, "camera", camera(sdk.float3(0, 8, 0.5), look_down(80), sdk.EAntiAliasing.FXAA))

    def sky(env):
        env.uuid, env.texture = sdk.generate_uuid(), "hdri/sky.hdr"
        env.layout, env.multiplier, env.rotation = sdk.EEnvMapLayout.LongLat, 1.2, 45.0

    add(scene, "env_map", sky)

    def bounce(track):
        track.uuid, track.targetUUID, track.type = sdk.generate_uuid(), sphere_id, sdk.EAnimationType.Transform
        track.frame_resize(9)
        for k in range(9):
            frame = track.get_frame(k)
            frame.timeStamp = k * 0.125
            frame.transform_position = sdk.float3(1.5, 1.0 + abs(math.sin(k * math.pi / 8)) * 1.5, 0)
            track.set_frame(k, frame)

    add(scene, "animation", bounce)
    return scene


def edit_last(scene, kind, change):
    index = getattr(scene, f"{kind}_size")() - 1
    element = getattr(scene, f"get_{kind}")(index)
    change(element)
    getattr(scene, f"set_{kind}")(index, element)


class Rotation(tuple):
    """A quaternion as read back: the reader normalises rotations, which may move their last bits."""

    def __eq__(self, other):
        return len(other) == len(self) and all(math.isclose(a, b, abs_tol=1e-6) for a, b in zip(self, other))

    def __ne__(self, other):
        return not self == other

    __hash__ = tuple.__hash__


def components(value):
    """The components of a value type. They are a sequence through __len__ and __getitem__, which
    iteration follows but type checkers do not take for an iterable: index them."""
    return tuple(value[i] for i in range(len(value)))


def describe(record):
    """Every property of a record as Python reads it, nested records included; an accessor that does
    not apply to the record's kind is noted by its error's name."""
    out: dict[str, object] = {}
    for name, attribute in vars(type(record)).items():
        if not isinstance(attribute, property):
            continue
        try:
            value = getattr(record, name)
        except (RuntimeError, ValueError, TypeError) as error:
            out[name] = type(error).__name__
            continue
        if isinstance(value, sdk.quaternion):
            value = Rotation(components(value))
        elif isinstance(value, (sdk.float2, sdk.float3, sdk.float4, sdk.uint2)):
            value = components(value)
        elif any(isinstance(a, property) for a in vars(type(value)).values()):
            value = describe(value)
        out[name] = value
    if isinstance(record, sdk.MaterialAsset):
        out["overrides"] = [m.name for m in sdk.EMaterialProperty if m.value and record.has_properties(m)]
    if isinstance(record, sdk.AnimationAsset):
        out["frames"] = [describe(record.get_frame(i)) for i in range(record.frame_size())]
    return out


ARRAYS = ["instance", "light", "camera", "env_map", "animation", "light_field"]


def describe_scene(scene):
    out = {"rootFolder": scene.rootFolder}
    for kind in ARRAYS:
        get = getattr(scene, f"get_{kind}")
        out[kind] = [describe(get(i)) for i in range(getattr(scene, f"{kind}_size")())]
    return out


def differences(a, b, where=""):
    if isinstance(a, dict) and isinstance(b, dict):
        for key in a.keys() | b.keys():
            yield from differences(a.get(key), b.get(key), f"{where}.{key}" if where else key)
    elif isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            yield from differences(x, y, f"{where}[{i}]")
    elif a != b:
        yield f"{where}: {a!r} != {b!r}"


def write_and_check(folder):
    """Writes the profile and the scene into `folder`, reads them back; the list of differences."""
    profile_path = "profiles/wide.json"
    (folder / "profiles").mkdir(parents=True, exist_ok=True)
    profile = wide_profile()
    sdk.export_camera_profile_file(str(folder / profile_path), profile)
    loaded_profile = sdk.CameraProfileAsset()
    if not sdk.import_camera_profile_file(str(folder / profile_path), loaded_profile):
        return ["the camera profile did not load"]
    problems = list(differences(describe(profile), describe(loaded_profile), "profile"))

    scene_path = folder / "scene.json"
    scene = author_scene(profile_path)
    loaded = sdk.SceneAsset()
    try:
        sdk.export_scene_file(str(scene_path), scene)
        print(f"wrote {scene_path} ({scene_path.stat().st_size} bytes): {scene!r}")
        if not sdk.import_scene_file(str(scene_path), loaded):
            return problems + ["the scene did not load"]
        problems += differences(describe_scene(scene), describe_scene(loaded), "scene")
        if loaded.version != 1:
            problems.append(f"scene.version: {loaded.version} != 1")
        return problems
    finally:
        # Scenes hold SDK memory until released; shutdown() refuses while any is held.
        scene.cleanup()
        loaded.cleanup()


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/examples")
    sdk.startup()
    try:
        problems = write_and_check(folder)
    finally:
        sdk.shutdown()
    if problems:
        print("the files did not load back equal:", *problems, sep="\n  ")
        return 1
    print("the scene and its camera profile load back equal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
