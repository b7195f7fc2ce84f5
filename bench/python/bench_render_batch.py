"""render_batch from Python against moderngl (headless EGL on the same llvmpipe CPU driver), in one
run: 16 environments x 2 cameras at 128 x 128 in Forward mode, on a scene of primitives of about
33k triangles (two 128-segment spheres, a ground plane and four boxes).

    .venv/bin/python bench/python/bench_render_batch.py [repeats]   (or: bash scripts/bench.sh render_batch)

The peer renders the same triangles (same sphere tessellation) with a plain lit shader into a
128 x 128 RGB8 target and reads every image back into one packed host buffer, as render_batch
fills its destination. Both are timed per whole batch (best of the repeats): images/s and MB/s of
image data, and the ratio qel / moderngl (goal at least 1x). The copy out is timed separately:
render_batch into a tensor minus render_batch without a destination, against a memcpy (torch copy)
of the same bytes (goal: within 1.2x). Not part of the test run.
"""

import math
import pathlib
import sys
import tempfile
import time

import numpy as np
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk

ENVS, CAMERAS, SIZE = 16, 2, 128
REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
SPHERE_SEGMENTS = 128  # what the primitive loader uses
SPHERES = [(-1.2, 1.0, 0.0), (1.2, 1.0, 0.0)]
BOXES = [(-3, 0.5, -2), (3, 0.5, -2), (-3, 0.5, 2), (3, 0.5, 2)]
CAMERA_POSES = [((0.0, 2.0, 8.0), -10.0), ((0.0, 10.0, 0.01), -89.0)]


def pitch(degrees):
    half = math.radians(degrees) / 2
    return (math.sin(half), 0.0, 0.0, math.cos(half))


def best(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


# ---- qel ----

def write_scene(folder):
    def add(scene, kind, fill):
        i = getattr(scene, f"{kind}_size")()
        getattr(scene, f"{kind}_resize")(i + 1)
        e = getattr(scene, f"get_{kind}")(i)
        fill(e)
        getattr(scene, f"set_{kind}")(i, e)

    sdk.startup()
    scene = sdk.SceneAsset()

    def prim(shape, position, scale):
        def fill(inst):
            inst.uuid, inst.type, inst.primitive_type = sdk.generate_uuid(), sdk.EInstanceType.Primitive, shape
            inst.position, inst.scale = sdk.float3(*position), sdk.float3(*scale)
        return fill

    add(scene, "instance", prim(sdk.EPrimitiveType.Plane, (0, 0, 0), (20, 1, 20)))
    for p in SPHERES:
        add(scene, "instance", prim(sdk.EPrimitiveType.Sphere, p, (1, 1, 1)))
    for p in BOXES:
        add(scene, "instance", prim(sdk.EPrimitiveType.Box, p, (1, 1, 1)))
    for position, degrees in CAMERA_POSES:
        def cam(c, position=position, degrees=degrees):
            c.uuid, c.resolution = sdk.generate_uuid(), sdk.uint2(SIZE, SIZE)
            c.position, c.rotation = sdk.float3(*position), sdk.quaternion(*pitch(degrees))
        add(scene, "camera", cam)

    def sun(light):
        light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
        light.directional_direction = sdk.float3(-0.3, -1.0, -0.4)
        light.intensity, light.unit = 3.0, sdk.ELightUnit.Lux

    add(scene, "light", sun)
    path = pathlib.Path(folder) / "scene.json"
    sdk.export_scene_file(str(path), scene)
    del scene
    sdk.shutdown()
    return path


def bench_qel(folder):
    params = qr.BridgeStartupParams()
    params.maxViewportWidth = params.maxViewportHeight = SIZE
    params.renderMode = qr.ERenderMode.Forward
    r = qr.QelRenderer()
    r.startup(params)
    try:
        assert r.load_scene_from_file(str(write_scene(folder)))
        desc = qr.BridgeUpdateDesc()
        desc.numEnvs = ENVS
        assert r.allocate_scene_buffers(desc)
        del desc
        out = torch.zeros(r.color_output_size(), dtype=torch.uint8)
        assert r.render_batch(out, 0)  # warm-up
        with_copy = best(lambda: r.render_batch(out, 0))
        without_copy = best(lambda: r.render_batch(0, 0))
        source, target = out.numpy().copy(), out.numpy()
        np.copyto(target, source)
        memcpy = best(lambda: [np.copyto(target, source) for _ in range(100)]) / 100
        return with_copy, without_copy, memcpy, r.color_output_size()
    finally:
        r.shutdown()


# ---- moderngl ----

def sphere(segments, center):
    rings = segments // 2
    vertices, normals, indices = [], [], []
    for i in range(rings + 1):
        theta = math.pi * i / rings
        for j in range(segments + 1):
            phi = 2 * math.pi * j / segments
            n = (math.sin(theta) * math.cos(phi), math.cos(theta), math.sin(theta) * math.sin(phi))
            normals.append(n)
            vertices.append(tuple(c + x for c, x in zip(center, n)))
    for i in range(rings):
        for j in range(segments):
            a, b = i * (segments + 1) + j, (i + 1) * (segments + 1) + j
            indices += [(a, b, a + 1), (a + 1, b, b + 1)]
    return vertices, normals, indices


def box(center):
    vertices, normals, indices = [], [], []
    for axis in range(3):
        for sign in (-1, 1):
            n = [0, 0, 0]
            n[axis] = sign
            u, v = [a for a in range(3) if a != axis]
            base = len(vertices)
            for du, dv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
                p = [0.5 * sign if a == axis else 0 for a in range(3)]
                p[u], p[v] = 0.5 * du, 0.5 * dv
                vertices.append(tuple(c + x for c, x in zip(center, p)))
                normals.append(tuple(n))
            indices += [(base, base + 1, base + 2), (base, base + 2, base + 3)]
    return vertices, normals, indices


def scene_mesh():
    parts = [([(-10, 0, -10), (10, 0, -10), (10, 0, 10), (-10, 0, 10)], [(0, 1, 0)] * 4, [(0, 2, 1), (0, 3, 2)])]
    parts += [sphere(SPHERE_SEGMENTS, c) for c in SPHERES] + [box(c) for c in BOXES]
    data, index = [], []
    for vertices, normals, indices in parts:
        base = len(data)
        data += [v + n for v, n in zip(vertices, normals)]
        index += [(a + base, b + base, c + base) for a, b, c in indices]
    return np.array(data, dtype="f4"), np.array(index, dtype="i4"), len(index)


def view_projection(position, degrees):
    aspect, fov, near, far = 1.0, math.radians(60), 0.1, 100.0
    f = 1 / math.tan(fov / 2)
    proj = np.array([[f / aspect, 0, 0, 0], [0, f, 0, 0], [0, 0, (far + near) / (near - far), 2 * far * near /
                     (near - far)], [0, 0, -1, 0]], dtype="f4")
    a = math.radians(-degrees)
    rot = np.array([[1, 0, 0, 0], [0, math.cos(a), -math.sin(a), 0], [0, math.sin(a), math.cos(a), 0], [0, 0, 0, 1]],
                   dtype="f4")
    trans = np.identity(4, dtype="f4")
    trans[:3, 3] = [-c for c in position]
    return proj @ rot @ trans


def bench_moderngl():
    import moderngl
    ctx = moderngl.create_standalone_context(backend="egl")
    program = ctx.program(
        vertex_shader="""#version 330
            uniform mat4 mvp; in vec3 in_position; in vec3 in_normal; out vec3 normal;
            void main() { normal = in_normal; gl_Position = mvp * vec4(in_position, 1.0); }""",
        fragment_shader="""#version 330
            in vec3 normal; out vec3 color;
            void main() { color = vec3(0.8) * max(dot(normalize(normal), normalize(vec3(0.3, 1.0, 0.4))), 0.05); }""")
    vertices, indices, triangles = scene_mesh()
    vao = ctx.vertex_array(program, [(ctx.buffer(vertices.tobytes()), "3f 3f", "in_position", "in_normal")],
                           ctx.buffer(indices.tobytes()))
    fbo = ctx.framebuffer(ctx.renderbuffer((SIZE, SIZE), 3, dtype="f1"), ctx.depth_renderbuffer((SIZE, SIZE)))
    fbo.use()
    ctx.enable(moderngl.DEPTH_TEST | moderngl.CULL_FACE)
    image_bytes = SIZE * SIZE * 3
    out = bytearray(ENVS * CAMERAS * image_bytes)
    matrices = [view_projection(p, d).T.tobytes() for p, d in CAMERA_POSES]

    def batch():
        for e in range(ENVS):
            for c in range(CAMERAS):
                fbo.clear(0.0, 0.0, 0.0, 1.0)
                program["mvp"].write(matrices[c])
                vao.render()
                fbo.read_into(out, components=3, alignment=1, write_offset=(e * CAMERAS + c) * image_bytes)

    batch()
    seconds = best(batch)
    ctx.release()
    return seconds, triangles


def main():
    with tempfile.TemporaryDirectory() as folder:
        with_copy, without_copy, memcpy, size = bench_qel(folder)
    peer, triangles = bench_moderngl()
    images = ENVS * CAMERAS
    image_mb = images * SIZE * SIZE * 3 / 1e6
    print(f"{ENVS} envs x {CAMERAS} cameras at {SIZE}x{SIZE}, {triangles} triangles, best of {REPEATS}")
    for name, seconds in (("qel render_batch", with_copy), ("moderngl render + read", peer)):
        print(f"  {name:24s} {seconds * 1e3:9.2f} ms  {images / seconds:9.1f} images/s  {image_mb / seconds:8.2f} MB/s")
    print(f"  ratio qel / moderngl (images/s): {peer / with_copy:.2f}x (goal >= 1x, ambition 2x)")
    copy = max(with_copy - without_copy, 0.0)
    print(f"  copy out of {size / 1e6:.2f} MB: {copy * 1e3:.3f} ms (render_batch with - without a destination)")
    print(f"  memcpy of the same bytes:  {memcpy * 1e3:.3f} ms; ratio {copy / memcpy if memcpy else 0:.2f}x "
          f"(goal <= 1.2x)")


if __name__ == "__main__":
    main()
