"""Drives a deformable object from tensors with qel_py_renderer: a sheet waving over the ground, its
own wave in each of two environments, rendered with all its triangles and then with half of them.

    .venv/bin/python examples/render_deformable.py [output folder]     (default: build/examples/deformable)

A deformable object is a DynamicMesh instance of the scene (authored with its vertex and triangle
counts) bound by a SceneReference in BridgeUpdateDesc: the references list the rigid slots first,
then the deformable objects in order. Without its reference the object draws nothing (the calls
still return True; one warning says the deformable passes are disabled). Its data come in
BridgeUpdateData as tensors, the objects' vertices and triangles one after the other:

    deformVertexPosPtr        float32 (numEnvs, numDeformVertices, 3)   in the instance's own space
    deformVertexUVsPtr        float32 (numDeformVertices, 2)            shared by every environment
    deformTriangleIndicesPtr  int32   (numEnvs, numDeformTriangles, 3)  indices local to their object

set_deform_entity_active_triangles(object, n) draws only the object's first n triangles (n at most
the triangles the instance was authored with).
"""

import math
import pathlib
import sys

import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from render_scene import HEIGHT, WIDTH, render_batch_images, start_renderer, write_scene  # beside this script
from scene_arrays import add, primitive

ENVS = 2
SIDE = 17  # vertices along each edge of the sheet
VERTICES, TRIANGLES = SIDE * SIDE, 2 * (SIDE - 1) ** 2


def author_scene(sheet_uuid):
    scene = sdk.SceneAsset()
    add(scene, "instance", primitive("ground", sdk.EPrimitiveType.Plane, sdk.float3(0, 0, 0), sdk.float3(20, 1, 20)))

    def sheet(instance):
        instance.uuid, instance.name, instance.type = sheet_uuid, "sheet", sdk.EInstanceType.DynamicMesh
        instance.dynamicMesh_numVertices, instance.dynamicMesh_numTriangles = VERTICES, TRIANGLES
        material = instance.matOverride
        material.albedoColor = sdk.float4(0.9, 0.7, 0.1, 1.0)
        material.set_properties(sdk.EMaterialProperty.AlbedoColor)
        instance.matOverride = material

    add(scene, "instance", sheet)

    def sun(light):
        light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
        light.directional_direction = sdk.float3(-0.3, -1.0, -0.4)
        light.intensity, light.unit = 3.0, sdk.ELightUnit.Lux

    add(scene, "light", sun)

    def camera(c):
        # 6 m in front of the sheet, 3 m up, looking along -z and 20 degrees down.
        c.uuid, c.position, c.resolution = sdk.generate_uuid(), sdk.float3(0, 3, 6), sdk.uint2(WIDTH, HEIGHT)
        a, b = math.radians(20) / 2, math.radians(180) / 2
        c.rotation = sdk.quaternion(math.cos(b) * math.sin(a), math.cos(a) * math.sin(b),
                                    -math.sin(b) * math.sin(a), math.cos(b) * math.cos(a))

    add(scene, "camera", camera)
    return scene


def sheet_tensors():
    """The sheet's positions (ENVS, VERTICES, 3), uvs (VERTICES, 2) and triangles (ENVS, TRIANGLES, 3):
    a 3 m square 1 m above the ground, waving along x with environment e's own phase."""
    t = torch.linspace(0.0, 1.0, SIDE)
    v, u = torch.meshgrid(t, t, indexing="ij")
    u, v = u.reshape(-1), v.reshape(-1)
    positions = torch.stack([torch.stack([3 * u - 1.5, 1.0 + 0.3 * torch.sin(6 * u + 2.5 * e), 3 * v - 1.5], 1)
                             for e in range(ENVS)]).contiguous()
    uvs = torch.stack([u, v], 1).contiguous()
    quads = [(r * SIDE + c, r * SIDE + c + 1, (r + 1) * SIDE + c) for r in range(SIDE - 1) for c in range(SIDE - 1)]
    # Two triangles per quad, counter-clockwise seen from above.
    triangles = [tri for a, b, d in quads for tri in ((a, d, b), (b, d, d + 1))]
    return positions, uvs, torch.tensor([triangles] * ENVS, dtype=torch.int32).contiguous()


def drive_sheet(renderer, sheet):
    """Binds the sheet (the DynamicMesh instance of uuid `sheet`) as deformable object 0 and uploads
    every environment's sheet."""
    # docs/python.md: deformable
    desc = qr.BridgeUpdateDesc()  # references: the rigid slots first (none here), then the deformable objects
    desc.numEnvs, desc.numDeformObjects = ENVS, 1
    desc.numDeformVertices, desc.numDeformTriangles = VERTICES, TRIANGLES  # the DynamicMesh's counts, summed
    desc.reference_resize(1)
    ref = qr.SceneReference()
    ref.targetUUID, ref.nodeName = sheet, "sheet"  # the DynamicMesh instance's uuid and name
    desc.set_reference(0, ref)
    assert renderer.allocate_scene_buffers(desc)
    positions, uvs, triangles = sheet_tensors()  # (ENVS, V, 3) float32, (V, 2) float32, (ENVS, T, 3) int32
    data = qr.BridgeUpdateData()
    data.numDeformObjects, data.numDeformVertices, data.numDeformTriangles = 1, VERTICES, TRIANGLES
    data.deformVertexPosPtr, data.deformVertexUVsPtr, data.deformTriangleIndicesPtr = positions, uvs, triangles
    assert renderer.update_scene_buffers(data)
    # docs/python.md: end


def main(out):
    sheet = write_scene(out, author_scene)
    renderer = start_renderer(qr.ERenderMode.Forward, out)
    try:
        drive_sheet(renderer, sheet)
        written = []
        for label, active in (("full", TRIANGLES), ("half", TRIANGLES // 2)):
            if not renderer.set_deform_entity_active_triangles(0, active):
                raise SystemExit(f"{active} active triangles were refused")
            written += render_batch_images(renderer, 1, ENVS, lambda e, c, label=label: out / f"{label}_env{e}.png")
        print(f"rendered {len(written)} images into {out}: {', '.join(written)}")
    finally:
        renderer.shutdown()


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/examples/deformable"))
