"""Helpers of the renderer module's tests: the started renderer, the host-memory CUDA driver's
bookkeeping, and the check that no Vulkan validation error was reported."""

import ctypes
import gc
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import qel_py_renderer as qr

# The scene-array helper the examples and benchmarks share.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from scene_arrays import add, env_map  # noqa: E402

# The validation layer, with its synchronization checks, for every device the tests create.
os.environ.setdefault("VK_LOADER_LAYERS_ENABLE", "*validation*")
os.environ.setdefault("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT")

MAX_W, MAX_H = 64, 48


class DriverCounts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in
                ("allocations", "imports", "mappings", "ownedFds", "primaryContextRetains", "vulkanErrors")]


def host_driver():
    """The host-memory driver beside the module (the one the renderer loads)."""
    return ctypes.CDLL(str(pathlib.Path(qr.__file__).resolve().parent / "libqel_cuda_host_driver.so"))


def driver_counts():
    counts = DriverCounts()
    host_driver().qel_host_driver_test_counts(ctypes.byref(counts))
    return {field[0]: getattr(counts, field[0]) for field in DriverCounts._fields_}


# Reported at every start-up on these machines: there is no denoiser device. Not what a test checks.
STARTUP_REPORTS = ("[WARNING][Denoiser] ",)


def output(capfd):
    """The captured standard output since the last read, without the start-up reports above."""
    lines = capfd.readouterr().out.splitlines(keepends=True)
    return "".join(line for line in lines if not line.startswith(STARTUP_REPORTS))


def no_validation_errors(output):
    lines = [line for line in output.splitlines() if "Validation Error" in line or "[VulkanAPI]" in line
             and "[ERROR]" in line]
    assert lines == [], "\n".join(lines)


# Ways a started object goes away without shutdown, as module-level code of a child process
# whose start() starts one, uses it and returns it.
DROPS = {
    "deleted": "o = start()\ndel o\n",
    "unwound by an exception": ("def fails():\n    o = start()\n    raise ValueError\n"
                                "try:\n    fails()\nexcept ValueError:\n    pass\n"),
    "freed while an exception propagates": "try:\n    len(start())\nexcept TypeError:\n    pass\n",
    "collected with its cycle": "h = Holder()\nh.me = h\nh.o = start()\ndel h\ngc.collect()\n",
}
# Ways the object started after it is left running at interpreter exit.
KEPT_TO_EXIT = {
    "in a module global": "kept = start()\n",
    "in a cycle": "h = Holder()\nh.me = h\nh.o = start()\ndel h\n",
}


def run_child(code, *args):
    """Runs `code` in a child process (a fault could crash or hang it) with this folder on its path
    and `args` as sys.argv[1:]; it must exit 0 with nothing on standard error and no validation
    error. Returns its standard output without the start-up reports."""
    script = f"import gc, sys\nsys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})\nclass Holder:\n    pass\n"
    done = subprocess.run([sys.executable, "-c", script + code, *map(str, args)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    no_validation_errors(done.stdout)
    return "".join(line for line in done.stdout.splitlines(keepends=True) if not line.startswith(STARTUP_REPORTS))


def srgb_byte(c):
    """The sRGB byte (as a float) of each linear value in `c`, as an sRGB target encodes it."""
    c = np.asarray(c, dtype=np.float64)
    return np.round(255 * np.where(c <= 0.0031308, 12.92 * c, 1.055 * c ** (1 / 2.4) - 0.055))


def material_srgb_byte(value):
    """The sRGB byte a debug view shows for each material value in `value` (colour, roughness,
    metalness): the material record holds it as value x 255 truncated toward zero, and the view
    writes that byte / 255 sRGB-encoded."""
    return srgb_byte(np.floor(np.float32(value) * np.float32(255)) / 255)


def params(width=MAX_W, height=MAX_H, mode=qr.ERenderMode.Forward):
    p = qr.BridgeStartupParams()
    p.maxViewportWidth, p.maxViewportHeight, p.renderMode = width, height, mode
    return p


def assert_driver_idle():
    """Nothing of the renderer is left in the host-memory driver."""
    counts = driver_counts()
    assert counts == dict.fromkeys(counts, 0)


@pytest.fixture
def renderer(capfd):
    """A renderer started for the test (64 x 48 maximum viewport, Forward mode); at its end it is
    shut down, and no validation error, leak report or driver object may be left."""
    r = qr.QelRenderer()
    r.startup(params())
    assert output(capfd) == ""
    yield r
    shut_down_and_check([r], capfd)


@pytest.fixture
def start(capfd):
    """Starts a renderer with the given maximum viewport and loads the given scene; shut down and
    checked (no validation error, no leak, nothing left in the driver) at the test's end."""
    started = []

    def run(scene_path, width=64, height=48):
        r = qr.QelRenderer()
        r.startup(params(width, height))
        started.append(r)
        assert r.load_scene_from_file(str(scene_path)) is True
        assert output(capfd) == ""
        return r

    yield run
    shut_down_and_check(started, capfd)


def shut_down_and_check(renderers, capfd):
    """Shuts the renderers down: no validation error, leak report or driver object may be left."""
    gc.collect()
    for r in renderers:
        r.shutdown()
    out = output(capfd)
    no_validation_errors(out)
    assert "Memory leak detected" not in out
    assert_driver_idle()


def view(yaw, pitch_down):
    """A camera rotation (x, y, z, w): the camera looks along its local +z, turned by `yaw` degrees
    about y, then tilted down by `pitch_down` degrees."""
    import math
    a, b = math.radians(pitch_down) / 2, math.radians(yaw) / 2
    sx, cx, sy, cy = math.sin(a), math.cos(a), math.sin(b), math.cos(b)
    return (cy * sx, cx * sy, -sy * sx, cy * cx)


def camera(width, height, position=(0.0, 1.0, 5.0), rotation=(0.0, 0.0, 0.0, 1.0), anti_aliasing=None, spp=None,
           denoise=None, near=None, far=None, uuid=None):
    """A camera record for write_scene; `anti_aliasing` is the name of an EAntiAliasing value, `spp`
    the samples per pixel of the path-traced modes, `denoise` their denoise flag, `near`, `far` the
    clip planes and `uuid` its uuid (the SDK's defaults and a new uuid without them)."""
    return {"resolution": (width, height), "position": position, "rotation": rotation,
            "antiAliasing": anti_aliasing, "spp": spp, "denoise": denoise, "near": near, "far": far, "uuid": uuid}


def point_light(position, intensity, unit="Candela", color=(1.0, 1.0, 1.0), light_range=0.0, shadow=True):
    """A point light for write_scene's `lights`; `unit` is the name of an ELightUnit value."""
    return {"position": position, "intensity": intensity, "unit": unit, "color": color, "range": light_range,
            "shadow": shadow}


def primitive(name, shape, position=(0.0, 0.0, 0.0), scale=(1.0, 1.0, 1.0), albedo=None, uuid=None, emission=None,
              material=()):
    """A primitive instance for write_scene; `material`: more fields of its material override, as
    (field, value, EMaterialProperty name) triples (a texture field takes an image path)."""
    return {"name": name, "shape": shape, "position": position, "scale": scale, "albedo": albedo, "uuid": uuid,
            "emission": emission, "material": tuple(material)}


def dynamic_mesh(name, vertices, triangles, albedo=None):
    """A dynamic-mesh instance for write_scene: its vertices and triangles come from the shared
    deformable buffers, the triangles free to change from frame to frame (and environment to
    environment)."""
    return dict(primitive(name, None, albedo=albedo), dynamic=(vertices, triangles))


def mesh(name, uri):
    """A mesh-file instance for write_scene: the file `uri`, relative to the scene's folder."""
    return dict(primitive(name, None), mesh=uri)


def light_field(uri, kind="GaussianField", position=(0.0, 0.0, 0.0), scale=(1.0, 1.0, 1.0), tint=(1.0, 1.0, 1.0),
                uuid=None):
    return {"uri": uri, "type": kind, "position": position, "scale": scale, "tint": tint, "uuid": uuid}


def write_scene(folder, cameras, instances=(), sun=True, environment=None, light_fields=(), sun_shadow=True,
                environments=(), sun_direction=(-0.3, -1.0, -0.4), lights=()):
    """Authors a scene of primitives, meshes, sub-scenes (and light fields) with the SDK and saves it
    as folder/scene.json; returns the path and the instances' uuids by name. `environment`: (lat-long
    image path, rotation in degrees); `environments`: several of them, in order after it;
    `sun_direction`: the way the sun's light travels; `lights`: point lights (point_light) after
    the sun."""
    import qel_py_sdk as sdk
    sdk.startup()
    uuids = {}
    try:
        scene = sdk.SceneAsset()
        for item in instances:
            def fill(instance, item=item):
                instance.uuid = item["uuid"] if item["uuid"] is not None else sdk.generate_uuid()
                uuids[item["name"]] = instance.uuid
                if item.get("dynamic") is not None:
                    instance.name, instance.type = item["name"], sdk.EInstanceType.DynamicMesh
                    instance.dynamicMesh_numVertices, instance.dynamicMesh_numTriangles = item["dynamic"]
                    instance.dynamicMesh_dynamicConnectivity = True
                elif item.get("mesh") is not None:
                    instance.name, instance.type = item["name"], sdk.EInstanceType.Mesh
                    instance.mesh_uri = item["mesh"]
                elif item.get("subscene") is not None:
                    instance.name, instance.type = item["name"], sdk.EInstanceType.SubScene
                    instance.subscene_uri = item["subscene"]
                else:
                    instance.name, instance.type = item["name"], sdk.EInstanceType.Primitive
                    instance.primitive_type = getattr(sdk.EPrimitiveType, item["shape"])
                instance.position, instance.scale = sdk.float3(*item["position"]), sdk.float3(*item["scale"])
                if item["albedo"] is not None:
                    material = instance.matOverride
                    material.albedoColor = sdk.float4(*item["albedo"])
                    material.set_properties(sdk.EMaterialProperty.AlbedoColor)
                    instance.matOverride = material
                if item.get("emission") is not None:
                    material = instance.matOverride
                    material.emission = sdk.float3(*item["emission"])
                    material.set_properties(sdk.EMaterialProperty.Emission)
                    instance.matOverride = material
                if item.get("material"):
                    material = instance.matOverride
                    for field, value, prop in item["material"]:
                        setattr(material, field, value)
                        material.set_properties(getattr(sdk.EMaterialProperty, prop))
                    instance.matOverride = material
            add(scene, "instance", fill)
        for item in cameras:
            def fill(c, item=item):
                c.uuid = item["uuid"] if item.get("uuid") is not None else sdk.generate_uuid()
                c.resolution = sdk.uint2(*item["resolution"])
                c.position, c.rotation = sdk.float3(*item["position"]), sdk.quaternion(*item["rotation"])
                if item.get("antiAliasing") is not None:
                    c.antiAliasing = getattr(sdk.EAntiAliasing, item["antiAliasing"])
                if item.get("spp") is not None:
                    c.spp = item["spp"]
                if item.get("denoise") is not None:
                    c.denoise = item["denoise"]
                if item.get("near") is not None:
                    c.nearPlane = item["near"]
                if item.get("far") is not None:
                    c.farPlane = item["far"]
            add(scene, "camera", fill)
        for item in light_fields:
            def fill(f, item=item):
                f.uuid = item["uuid"] if item.get("uuid") is not None else sdk.generate_uuid()
                f.type, f.uri = getattr(sdk.ELightFieldType, item["type"]), item["uri"]
                f.position, f.scale, f.tint = (sdk.float3(*item["position"]), sdk.float3(*item["scale"]),
                                               sdk.float3(*item["tint"]))
                f.rotation = sdk.quaternion(0.0, 0.0, 0.0, 1.0)
            add(scene, "light_field", fill)
        if sun:
            def light(l):
                l.uuid, l.type = sdk.generate_uuid(), sdk.ELightType.Directional
                l.directional_direction = sdk.float3(*sun_direction)
                l.intensity, l.unit = 3.0, sdk.ELightUnit.Lux
                l.shadow = sun_shadow
            add(scene, "light", light)
        for item in lights:
            def fill(l, item=item):
                l.uuid, l.type = sdk.generate_uuid(), sdk.ELightType.Point
                l.point_position, l.point_range = sdk.float3(*item["position"]), item["range"]
                l.intensity, l.unit = item["intensity"], getattr(sdk.ELightUnit, item["unit"])
                l.color, l.shadow = sdk.float3(*item["color"]), item["shadow"]
            add(scene, "light", fill)
        for texture, rotation in ([environment] if environment is not None else []) + list(environments):
            add(scene, "env_map", env_map(texture, rotation))
        path = pathlib.Path(folder) / "scene.json"
        sdk.export_scene_file(str(path), scene)
        del scene
    finally:
        gc.collect()
        sdk.shutdown()
    return path, uuids


def allocate(renderer, envs=1, rigid=(), cameras=0, deformable=None):
    """allocate_scene_buffers for `envs` environments with one rigid slot per (uuid, name) given,
    and with `deformable` ((uuid, name), vertices, triangles) one deformable object after them."""
    desc = qr.BridgeUpdateDesc()
    desc.numEnvs, desc.numRigidGeom, desc.numCameras = envs, len(rigid), cameras
    references = list(rigid)
    if deformable is not None:
        references.append(deformable[0])
        desc.numDeformObjects, desc.numDeformVertices, desc.numDeformTriangles = 1, deformable[1], deformable[2]
    desc.reference_resize(len(references))
    for i, (uuid, name) in enumerate(references):
        ref = qr.SceneReference()
        ref.targetUUID, ref.nodeName = uuid, name
        desc.set_reference(i, ref)
    ok = renderer.allocate_scene_buffers(desc)
    del desc
    return ok
