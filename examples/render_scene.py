"""Authors a small scene with qel_py_sdk, renders it with qel_py_renderer in Forward mode for several
environments at once, and writes one PNG image per (environment, camera) pair.

    .venv/bin/python examples/render_scene.py [output folder]     (default: build/examples/render)

The scene: a ground plane, a grey crate and a red ball (primitives) under a sun, seen by two
cameras. Primitives are centred on their origin, the box 1 on a side and the sphere of radius 1:
the crate at y = 0.5 and the ball at y = 1 rest on the ground. Cameras are right-handed like the
world: a camera looks along its local +z with its local +y up and has its local -x on the right of
its image (the front camera, turned to look along -z, shows the ball at x = +1.5 on the right). The
ball is driven from Python as a rigid body: each environment's pose comes from a tensor, so the
images of the environments differ. All images come out of one call, render_batch, as one packed
uint8 tensor; camera c of environment e starts at offset + e * stride with (offset, stride) =
color_slot(c). The images are written with Pillow (scene_arrays.write_png).

The other render modes have an example each, on the same scene and front camera (render_modes.py
holds what they share): render_fast_path_tracer.py, render_ref_path_tracer.py and
render_debug_views.py.
"""

import math
import pathlib
import sys

import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from scene_arrays import add, primitive, write_png  # beside this script

WIDTH, HEIGHT = 160, 120
ENVS = 3


def view(yaw, pitch_down):
    """A camera rotation (the camera looks along its local +z): turned by `yaw` degrees about y, then
    tilted down by `pitch_down` degrees."""
    a, b = math.radians(pitch_down) / 2, math.radians(yaw) / 2
    sx, cx, sy, cy = math.sin(a), math.cos(a), math.sin(b), math.cos(b)
    return sdk.quaternion(cy * sx, cx * sy, -sy * sx, cy * cx)


def author_scene(ball_uuid):
    scene = sdk.SceneAsset()

    add(scene, "instance", primitive("ground", sdk.EPrimitiveType.Plane, sdk.float3(0, 0, 0), sdk.float3(20, 1, 20)))
    add(scene, "instance", primitive("crate", sdk.EPrimitiveType.Box, sdk.float3(-1.5, 0.5, 0), sdk.float3(1, 1, 1),
                                     albedo=sdk.float4(0.6, 0.6, 0.6, 1.0)))
    add(scene, "instance", primitive("ball", sdk.EPrimitiveType.Sphere, sdk.float3(1.5, 1.0, 0), sdk.float3(1, 1, 1),
                                     uuid=ball_uuid, albedo=sdk.float4(0.9, 0.05, 0.05, 1.0)))

    def sun(light):
        light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
        light.directional_direction = sdk.float3(-0.3, -1.0, -0.4)
        light.intensity, light.unit = 3.0, sdk.ELightUnit.Lux

    add(scene, "light", sun)

    def camera(position, rotation):
        def fill(c):
            c.uuid = sdk.generate_uuid()
            c.position, c.rotation = position, rotation
            c.resolution = sdk.uint2(WIDTH, HEIGHT)
        return fill

    add(scene, "camera", camera(sdk.float3(0, 1.5, 6), view(180, 10)))
    add(scene, "camera", camera(sdk.float3(0, 9, 0.01), view(180, 89)))
    return scene


def write_scene(out, author=None):
    """Authors a scene with author(uuid) (by default this example's, the uuid the ball's), writes it
    as out/scene.json and returns the uuid."""
    out.mkdir(parents=True, exist_ok=True)
    sdk.startup()
    uuid = sdk.generate_uuid()
    scene = (author or author_scene)(uuid)
    sdk.export_scene_file(str(out / "scene.json"), scene)
    del scene
    sdk.shutdown()
    return uuid


def start_renderer(mode, out):
    """A renderer started in `mode` at the example's size with out/scene.json loaded (shut down
    again when the scene does not load)."""
    params = qr.BridgeStartupParams()
    params.maxViewportWidth, params.maxViewportHeight = WIDTH, HEIGHT
    params.renderMode = mode
    renderer = qr.QelRenderer()
    renderer.startup(params)
    if not renderer.load_scene_from_file(str(out / "scene.json")):
        renderer.shutdown()
        raise SystemExit("the scene did not load")
    return renderer


def render_batch_images(renderer, cameras, envs, path_of):
    """update() and one render_batch of `envs` environments of `cameras` cameras (all of WIDTH x
    HEIGHT pixels); camera c of environment e is written as the PNG path_of(e, c). The written
    files' names, camera by camera."""
    renderer.update()
    packed = torch.zeros(renderer.color_output_size(), dtype=torch.uint8)
    if not renderer.render_batch(packed, 0):
        raise SystemExit("render_batch failed")
    written = []
    for c in range(cameras):
        offset, stride = renderer.color_slot(c)
        for e in range(envs):
            start = offset + e * stride
            image = packed[start:start + HEIGHT * WIDTH * 3].view(HEIGHT, WIDTH, 3)
            path = path_of(e, c)
            write_png(path, image)
            written.append(path.name)
    return written


def main(out):
    ball = write_scene(out)
    renderer = start_renderer(qr.ERenderMode.Forward, out)
    try:
        # One rigid slot: the ball, placed per environment from a tensor.
        desc = qr.BridgeUpdateDesc()
        desc.numEnvs, desc.numRigidGeom = ENVS, 1
        desc.reference_resize(1)
        ref = qr.SceneReference()
        ref.targetUUID, ref.nodeName = ball, "ball"
        desc.set_reference(0, ref)
        if not renderer.allocate_scene_buffers(desc):
            raise SystemExit("the scene buffers could not be allocated")
        del desc

        # Environment 0 on the ground where the scene put it, 1 floating above it, 2 resting on the crate.
        positions = torch.tensor([[1.5 - 1.5 * e, 1.0 + 0.5 * e, 0.0] for e in range(ENVS)], dtype=torch.float32)
        rotations = torch.tensor([[0.0, 0.0, 0.0, 1.0]] * ENVS, dtype=torch.float32)
        data = qr.BridgeUpdateData()
        data.numRigidGeom = 1
        # Tensors are checked against numEnvs x numRigidGeom; raw pointers (data_ptr()) are taken unchecked.
        data.rigidGeomPosPtr, data.rigidGeomRotPtr = positions, rotations
        renderer.update_scene_buffers(data)

        written = render_batch_images(renderer, 2, ENVS, lambda e, c: out / f"env{e}_camera{c}.png")
        print(f"rendered {len(written)} images into {out}: {', '.join(written)}")
    finally:
        renderer.shutdown()


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/examples/render"))
