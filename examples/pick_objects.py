"""Picks objects of render_scene.py's scene with qel_py_renderer and prints what each pick hit.

    .venv/bin/python examples/pick_objects.py [output folder]     (default: build/examples/pick)

pick_pixel (and trace_ray) return the world-space position of the hit for every object, but fill
the SceneReference only for an object bound as a rigid slot in BridgeUpdateDesc: for any other hit
the reference comes back empty (targetUUID all ones, nodeName ""). To get a reference for any object,
bind it: read the instances from the scene file with the SDK, name each one with a SceneReference
(its uuid and name), and write its pose from the file into the rigid tensors, so that binding it
leaves it where the scene put it.

The example picks four pixels of the front camera (on the crate, the ball, the ground and the
sky) twice, with no object bound and then with every instance bound, and prints what each pick
hit.
"""

import pathlib
import sys

import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from render_scene import start_renderer, write_scene  # beside this script

NO_TARGET = 2**64 - 1  # the targetUUID of an empty reference
# Pixels (x, y) of the front camera (camera 0) on the crate, the ball, the ground and the sky.
PIXELS = ((52, 58), (108, 46), (80, 100), (80, 5))


def scene_instances(path):
    """(uuid, name, position, rotation) of every instance of the scene file."""
    sdk.startup()
    scene = sdk.SceneAsset()
    if not sdk.import_scene_file(str(path), scene):
        raise SystemExit(f"{path} did not read")
    instances = []
    for i in range(scene.instance_size()):
        instance = scene.get_instance(i)
        p, q = instance.position, instance.rotation
        instances.append((instance.uuid, instance.name, (p[0], p[1], p[2]), (q[0], q[1], q[2], q[3])))
    del scene
    sdk.shutdown()
    return instances


def bind(renderer, instances):
    """Binds `instances` as rigid slots, each posed as the scene file places it."""
    desc = qr.BridgeUpdateDesc()
    desc.numEnvs, desc.numRigidGeom = 1, len(instances)
    desc.reference_resize(len(instances))
    for i, (uuid, name, _, _) in enumerate(instances):
        ref = qr.SceneReference()
        ref.targetUUID, ref.nodeName = uuid, name
        desc.set_reference(i, ref)
    if not renderer.allocate_scene_buffers(desc):
        raise SystemExit("the scene buffers could not be allocated")
    del desc
    if instances:
        data = qr.BridgeUpdateData()
        data.numRigidGeom = len(instances)
        data.rigidGeomPosPtr = torch.tensor([position for _, _, position, _ in instances], dtype=torch.float32)
        data.rigidGeomRotPtr = torch.tensor([rotation for _, _, _, rotation in instances], dtype=torch.float32)
        renderer.update_scene_buffers(data)
    renderer.update()


def pick(renderer, x, y):
    """What pick_pixel hits at pixel (x, y) of camera 0, as a line of text."""
    position, ref = sdk.float3(), qr.SceneReference()
    if not renderer.pick_pixel(0, sdk.uint2(x, y), position, ref):
        return f"pixel ({x}, {y}) hit nothing"
    what = f"reference {ref.nodeName!r}" if ref.targetUUID != NO_TARGET else "an empty reference"
    return f"pixel ({x}, {y}) hit ({position[0]:.2f}, {position[1]:.2f}, {position[2]:.2f}) with {what}"


def main(out):
    write_scene(out)
    instances = scene_instances(out / "scene.json")
    renderer = start_renderer(qr.ERenderMode.Forward, out)
    try:
        for label, bound in (("nothing bound", []), ("every instance bound", instances)):
            bind(renderer, bound)
            print(f"{label}:")
            for x, y in PIXELS:
                print(f"  {pick(renderer, x, y)}")
    finally:
        renderer.shutdown()


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/examples/pick"))
