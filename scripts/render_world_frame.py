"""Renders docs/images/world_frame.png, the picture of the world frame in docs/python.md: left, primitives
on the world's +x (red), +y (green) and +z (blue) axes around a white cube; middle, OBJ files with
the same markers on the file's own axes; right, the same files with convertAxis. Run with the
project's environment: .venv/bin/python scripts/render_world_frame.py"""

import gc
import math
import pathlib
import sys
import tempfile

import torch
from PIL import Image

import qel_py_renderer as qr
import qel_py_sdk as sdk

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from scene_arrays import add  # noqa: E402

W, H = 480, 200
COLOURS = {"x": (1.0, 0.1, 0.1, 1.0), "y": (0.1, 0.9, 0.1, 1.0), "z": (0.1, 0.3, 1.0, 1.0)}
GROUPS = {"primitives": -3.2, "file": 0.0, "file, convertAxis": 3.2}  # world x of each group's origin


def write_marker(path, axis):
    """A cube of half size 0.25 whose centre is 1 along the file's `axis`."""
    centre = [0.0, 0.0, 0.0]
    centre["xyz".index(axis)] = 1.0
    corners = [(centre[0] + sx * 0.25, centre[1] + sy * 0.25, centre[2] + sz * 0.25)
               for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    faces = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    path.write_text("".join(f"v {x} {y} {z}\n" for x, y, z in corners) +
                    "".join(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in faces))


def instance(scene, position, albedo, shape=None, mesh=None, convert=False, scale=0.5):
    def fill(i):
        i.uuid = sdk.generate_uuid()
        if mesh is None:
            i.type, i.primitive_type = sdk.EInstanceType.Primitive, getattr(sdk.EPrimitiveType, shape)
            i.scale = sdk.float3(scale, scale, scale)
        else:
            i.type, i.mesh_uri, i.convertAxis = sdk.EInstanceType.Mesh, mesh, convert
        i.position = sdk.float3(*position)
        material = i.matOverride
        material.albedoColor = sdk.float4(*albedo)
        material.set_properties(sdk.EMaterialProperty.AlbedoColor)
        i.matOverride = material
    add(scene, "instance", fill)


def main(out=ROOT / "docs" / "images" / "world_frame.png"):
    folder = pathlib.Path(tempfile.mkdtemp())
    sdk.startup()
    try:
        scene = sdk.SceneAsset()
        for axis in "xyz":  # one file per load flags: the asset database keeps a file's first import
            write_marker(folder / f"marker_{axis}.obj", axis)
            write_marker(folder / f"marker_{axis}_z_up.obj", axis)
        for name, x in GROUPS.items():
            instance(scene, (x, 0.0, 0.0), (0.9, 0.9, 0.9, 1.0), shape="Box", scale=0.4)
            for k, axis in enumerate("xyz"):
                if name == "primitives":
                    offset = [0.0, 0.0, 0.0]
                    offset[k] = 1.0
                    instance(scene, (x + offset[0], offset[1], offset[2]), COLOURS[axis], shape="Box")
                else:
                    convert = name.endswith("convertAxis")
                    instance(scene, (x, 0.0, 0.0), COLOURS[axis], mesh=f"marker_{axis}{'_z_up' if convert else ''}.obj",
                             convert=convert)

        def sun(light):
            light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
            light.directional_direction, light.intensity = sdk.float3(-0.4, -1.0, -0.6), 3.0
        add(scene, "light", sun)

        def cam(c):
            # From the front, above and to the right: world +x points right, +y up, +z toward the viewer.
            yaw, pitch = math.radians(188.0) / 2, math.radians(24.0) / 2
            c.uuid, c.resolution, c.position = sdk.generate_uuid(), sdk.uint2(W, H), sdk.float3(0.6, 2.9, 6.2)
            c.rotation = sdk.quaternion(math.cos(yaw) * math.sin(pitch), math.cos(pitch) * math.sin(yaw),
                                        -math.sin(yaw) * math.sin(pitch), math.cos(yaw) * math.cos(pitch))
        add(scene, "camera", cam)
        sdk.export_scene_file(str(folder / "scene.json"), scene)
        del scene
    finally:
        gc.collect()
        sdk.shutdown()
    params = qr.BridgeStartupParams()
    params.maxViewportWidth, params.maxViewportHeight, params.renderMode = W, H, qr.ERenderMode.Forward
    r = qr.QelRenderer()
    r.startup(params)
    try:
        assert r.load_scene_from_file(str(folder / "scene.json"))
        assert r.allocate_scene_buffers(qr.BridgeUpdateDesc()) and r.update()
        packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
        assert r.render_batch(packed, 0)
        offset, _ = r.color_slot(0)
        image = packed[offset:offset + W * H * 3].view(H, W, 3).numpy()
        Image.fromarray(image).save(out)
    finally:
        r.shutdown()
    print(out)


if __name__ == "__main__":
    main()
