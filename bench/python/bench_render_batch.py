"""render_batch from Python against moderngl (headless EGL on the same llvmpipe CPU driver), in one
run, on two fixed scenes of 16 UV spheres over a ground square:

    S1: 4 environments x 2 cameras at 320 x 240, spheres of 140 slices x 71 stacks (313,602 triangles)
    S2: 16 environments x 2 cameras at 128 x 128, spheres of 48 slices x 21 stacks (30,722 triangles)
    S4: 256 environments x 1 camera (camera 0) at 64 x 64, S2's spheres and ground

    .venv/bin/python bench/python/bench_render_batch.py [repeats] [S1|S2|S4] [--shadows] [--one-core]
        [--env-maps N] [--deformable] [--textured]
    (or: bash scripts/bench.sh render_batch)

The scenes are written Z up and turned to the engine's Y-up axes ((x, y, z) -> (x, z, -y)). Spheres
of radius 0.4 sit on a 4 x 4 grid (spacing 1, centres at height 0.5) over the ground [-4, 4]^2;
environment e moves every sphere by (0.05 (e mod 4), 0.05 floor(e / 4)) through the rigid-pose
buffers. Camera 0 at (0, -5.5, 4), camera 1 at (5, 3, 3), both looking at (0, 0, 0.3) with Z up and a
vertical field of view of 45 degrees. One directional light of irradiance pi travels along
(-0.4, 0.3, -1); sphere i = 4 gy + gx has albedo (0.25 + 0.5 gx / 3, 0.25 + 0.5 gy / 3, 0.6), the
ground 0.5; roughness 1, metalness 0, no shadows. With --shadows the engine's sun casts shadows
(its forward programs trace a shadow ray per pixel and light); moderngl draws none either way, so
only the engine's images/s compare then, against another build of it run the same way. With
--one-core neither driver starts rasteriser threads (LP_NUM_THREADS=0 for both): each side then
runs on about one busy core, so the ratio compares the CPU work per image. With --env-maps N the
engine's scene holds N lat-long environment maps of 64 x 32 texels (map k a sky of its own tint
with a bright band at its own azimuth) and environment e sees map min(e, N - 1), as render_batch
chooses: the sky and the spheres' ambient light differ per environment; moderngl draws as before.
With --deformable the ground is a deformable object instead, a grid of 64 x 64 squares (8192
triangles) driven per environment through the deformable buffers: a ripple of height
0.04 sin(2 pi (x / 4 + e / 4)) cos(2 pi y / 8) in environment e (Z-up, before the turn); moderngl
draws each environment's grid from a vertex buffer of its own made once (normals from the
triangles, on the CPU). With --textured the engine's spheres and ground take their albedo from a
64 x 64 texture (a gradient with a checker over it, neither mirror- nor rotation-symmetric; read
with its mip levels through the default sampler) times their colours, the spheres' texture
coordinates their positions projected along the vertical axis; moderngl draws untextured as
before, so only the engine's images/s compare then, against another build of it run the same way.

Three sides are timed, interleaved repeat by repeat so that the machine's load falls on all alike:
  qel       render_batch in Forward mode into a packed RGB8 host tensor (read-back included);
  per view  moderngl, one framebuffer per view, each image read back (RGBA8) into host memory;
  atlas     moderngl, every view drawn into one atlas framebuffer, read back once.
The md5 of the engine's packed images after the runs is printed, to check that a change keeps every byte.
Reported per side: images/s (best of the repeats), the ratio of qel to each peer, the wall time per
triangle drawn (image time / triangles per environment) and the busy cores (process CPU time over
wall time during the batch) with the images/s per busy core and the machine's load average, and where
the CPU went per image by thread (the calling thread; the driver's rasteriser threads, llvmpipe-*; the
busiest other thread, lavapipe's queue thread for qel; the rest, lavapipe's compute pool for qel: from
/proc in whole clock ticks, 10 ms here, so only a guide over few repeats); for
qel also the devices its batch is spread over (QEL_RENDER_DEVICES caps them: run once with it set
to 1 for the one-device figure). One image per side and camera is written once for a look into
build/bench/render_batch. Not part of the test run; run it without the validation layer (bench.sh
does). The machine may be shared: figures are noisy then.
"""

import hashlib
import math
import os
import pathlib
import sys
import tempfile
import threading
import time

import numpy as np
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from scene_arrays import add, env_map, write_hdr, write_png  # noqa: E402  (the scene-array helper the examples and tests share)
from process_figures import batch_devices, rss, thread_times  # noqa: E402  (beside this script)

SCENES = {
    "S1": dict(envs=4, cameras=2, width=320, height=240, slices=140, stacks=71),
    "S2": dict(envs=16, cameras=2, width=128, height=128, slices=48, stacks=21),
    "S4": dict(envs=256, cameras=1, width=64, height=64, slices=48, stacks=21),
}
SHADOWS = "--shadows" in sys.argv[1:]
# Both drivers on one core: llvmpipe and lavapipe read LP_NUM_THREADS when a device is made (after
# this), and with 0 they rasterise on the thread that records (moderngl's caller, lavapipe's queue
# thread): the images/s then compare the CPU work per image alone.
ONE_CORE = "--one-core" in sys.argv[1:]
if ONE_CORE:
    os.environ["LP_NUM_THREADS"] = "0"
ENV_MAPS = 0
if "--env-maps" in sys.argv[1:]:
    at = sys.argv.index("--env-maps")
    ENV_MAPS = int(sys.argv[at + 1])
    del sys.argv[at:at + 2]
DEFORMABLE = "--deformable" in sys.argv[1:]
TEXTURED = "--textured" in sys.argv[1:]
ARGS = [a for a in sys.argv[1:] if a not in ("--shadows", "--one-core", "--deformable", "--textured")]
REPEATS = int(ARGS[0]) if ARGS else 5
CHOSEN = ARGS[1:] or list(SCENES)
RADIUS, SPACING, HEIGHT = 0.4, 1.0, 0.5
GROUND = 4.0
CAMERAS_ZUP = [(0.0, -5.5, 4.0), (5.0, 3.0, 3.0)]
TARGET_ZUP = (0.0, 0.0, 0.3)
FOV_Y = math.radians(45.0)
LIGHT_ZUP = (-0.4, 0.3, -1.0)
OUT = pathlib.Path("build/bench/render_batch")


def yup(p):
    """Z-up scene coordinates to the engine's Y-up axes (a proper rotation)."""
    return (p[0], p[2], -p[1])


def normalize(v):
    n = math.sqrt(sum(c * c for c in v))
    return tuple(c / n for c in v)


def grid():
    """(gx, gy, Z-up centre, albedo) of the 16 spheres."""
    out = []
    for gy in range(4):
        for gx in range(4):
            centre = ((gx - 1.5) * SPACING, (gy - 1.5) * SPACING, HEIGHT)
            out.append((gx, gy, centre, (0.25 + 0.5 * gx / 3, 0.25 + 0.5 * gy / 3, 0.6)))
    return out


def sky_image(k, width=64, height=32):
    """Environment map k of --env-maps: a sky of tint k growing brighter towards the zenith (row 0),
    with a band four times as bright at azimuth k / 5 of the turn."""
    tints = [(1.0, 0.6, 0.3), (0.3, 0.7, 1.0), (0.6, 1.0, 0.4), (1.0, 0.4, 0.8)]
    v = 1.0 - (np.arange(height) + 0.5) / height
    image = np.array(tints[k % len(tints)], dtype=np.float32)[None, None, :] * (0.3 + 0.7 * v)[:, None, None]
    image = np.repeat(image, width, axis=1)
    band = int(width * (k % 5) / 5)
    image[:, band:band + 3] *= 4.0
    return image


def env_offset(e):
    return (0.05 * (e % 4), 0.05 * (e // 4), 0.0)


RIPPLE_SQUARES = 64  # the deformable ground's squares a side


def ripple_ground(envs):
    """The deformable ground in Y-up axes: positions (envs, vertices, 3), uvs (vertices, 2),
    triangles (triangles, 3), counter-clockwise seen from above, and each environment's vertex
    normals (envs, vertices, 3) for the peer."""
    n = RIPPLE_SQUARES + 1
    t = np.linspace(0.0, 1.0, n, dtype=np.float32)
    u, v = np.meshgrid(t, t, indexing="xy")
    u, v = u.reshape(-1), v.reshape(-1)
    x, y = -GROUND + 2 * GROUND * u, -GROUND + 2 * GROUND * v  # Z-up
    e = np.arange(envs, dtype=np.float32)[:, None]
    z = 0.04 * np.sin(2 * np.pi * (x[None] / 4 + e / 4)) * np.cos(2 * np.pi * y[None] / 8)
    positions = np.stack([np.broadcast_to(x, z.shape), z, -np.broadcast_to(y, z.shape)], 2).astype(np.float32)
    r, c = np.meshgrid(np.arange(n - 1), np.arange(n - 1), indexing="ij")
    a = (r * n + c).reshape(-1)
    b, d = a + 1, a + n
    # Z-up y grows with the row: Y-up -z. (a, b, d) and (b, d + 1, d) face +y.
    triangles = np.concatenate([np.stack([a, b, d], 1), np.stack([b, d + 1, d], 1)]).astype(np.int32)
    normals = np.zeros_like(positions)
    for k in range(envs):
        p = positions[k]
        face = np.cross(p[triangles[:, 1]] - p[triangles[:, 0]], p[triangles[:, 2]] - p[triangles[:, 0]])
        for corner in range(3):
            np.add.at(normals[k], triangles[:, corner], face)
    normals /= np.linalg.norm(normals, axis=2, keepdims=True)
    return positions, np.stack([u, v], 1).astype(np.float32), triangles, normals


def uv_sphere(slices, stacks):
    """A UV sphere of RADIUS about the origin in Y-up axes: poles on +-y, `stacks` bands of which the
    two at the poles are fans: slices * (stacks - 2) * 2 + 2 * slices triangles, counter-clockwise
    seen from outside."""
    positions = [(0.0, RADIUS, 0.0)]
    for i in range(1, stacks):
        theta = math.pi * i / stacks
        for j in range(slices):
            phi = 2 * math.pi * j / slices
            positions.append((RADIUS * math.sin(theta) * math.cos(phi), RADIUS * math.cos(theta),
                              -RADIUS * math.sin(theta) * math.sin(phi)))
    positions.append((0.0, -RADIUS, 0.0))
    south = len(positions) - 1

    def ring(i, j):
        return 1 + (i - 1) * slices + j % slices

    triangles = []
    for j in range(slices):
        triangles.append((0, ring(1, j), ring(1, j + 1)))
    for i in range(1, stacks - 1):
        for j in range(slices):
            a, b, c, d = ring(i, j), ring(i, j + 1), ring(i + 1, j), ring(i + 1, j + 1)
            triangles += [(a, c, d), (a, d, b)]
    for j in range(slices):
        triangles.append((ring(stacks - 1, j), south, ring(stacks - 1, j + 1)))
    p = np.array(positions, dtype=np.float32)
    return p, p / RADIUS, np.array(triangles, dtype=np.int32)


def write_obj(path, positions, normals, triangles, uvs=None):
    lines = [f"v {x:.7f} {y:.7f} {z:.7f}" for x, y, z in positions]
    lines += [f"vn {x:.7f} {y:.7f} {z:.7f}" for x, y, z in normals]
    if uvs is None:
        lines += [f"f {a + 1}//{a + 1} {b + 1}//{b + 1} {c + 1}//{c + 1}" for a, b, c in triangles]
    else:
        lines += [f"vt {u:.7f} {v:.7f}" for u, v in uvs]
        lines += [f"f {a + 1}/{a + 1}/{a + 1} {b + 1}/{b + 1}/{b + 1} {c + 1}/{c + 1}/{c + 1}" for a, b, c in triangles]
    path.write_text("\n".join(lines) + "\n")


def albedo_texture(side=64):
    """The --textured albedo map: red growing along x, green along y, a checker of 8 x 8 cells
    darkening blue, and a brighter corner square, as an (side, side, 3) uint8 image."""
    y, x = np.mgrid[0:side, 0:side]
    image = np.stack([64 + 191 * x / (side - 1), 64 + 191 * y / (side - 1),
                      np.where(((x // 8) + (y // 8)) % 2 == 0, 230, 90)], 2)
    image[:side // 4, :side // 4] = (255, 255, 200)
    return image.astype(np.uint8)


def look_at_quaternion(position, target, up):
    """The rotation whose local +z looks from `position` at `target` with local +y towards `up`
    (local x = y cross z: a right-handed camera frame), as (x, y, z, w)."""
    z = normalize(tuple(t - p for t, p in zip(target, position)))
    x = normalize(np.cross(up, z))
    y = tuple(np.cross(z, x))
    m = np.array([x, y, z]).T  # columns: world images of the local axes
    trace = m[0, 0] + m[1, 1] + m[2, 2]
    if trace > 0:
        s = math.sqrt(trace + 1.0) * 2
        return ((m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s, 0.25 * s)
    i = int(np.argmax([m[0, 0], m[1, 1], m[2, 2]]))
    j, k = (i + 1) % 3, (i + 2) % 3
    s = math.sqrt(1.0 + m[i, i] - m[j, j] - m[k, k]) * 2
    q = [0.0, 0.0, 0.0, (m[k, j] - m[j, k]) / s]
    q[i], q[j], q[k] = 0.25 * s, (m[j, i] + m[i, j]) / s, (m[k, i] + m[i, k]) / s
    return tuple(q)


class Clock:
    """Best wall time of the repeats, with the process's CPU time over the same intervals and each
    thread's share of it (read outside the timed interval)."""

    def __init__(self):
        self.wall, self.cpu = [], []
        self.threads = {}  # thread id -> [name, CPU seconds during this side's runs]

    def run(self, fn):
        before = thread_times()
        c0, w0 = time.process_time(), time.perf_counter()
        fn()
        w1, c1 = time.perf_counter(), time.process_time()
        after = thread_times()
        self.wall.append(w1 - w0)
        self.cpu.append(c1 - c0)
        for tid, (name, seconds) in after.items():
            entry = self.threads.setdefault(tid, [name, 0.0])
            entry[1] += seconds - before.get(tid, (name, 0.0))[1]

    def best(self):
        return min(self.wall)

    def busy(self):
        return sum(self.cpu) / sum(self.wall)

    def thread_groups(self):
        """CPU seconds of the runs by thread: the calling thread, the driver's rasteriser threads
        (llvmpipe-*), the busiest other thread (lavapipe's queue thread, for the engine) and the rest
        (lavapipe's compute pool, for the engine)."""
        caller = str(threading.get_native_id())
        rasteriser = sum(s for name, s in self.threads.values() if name.startswith("llvmpipe"))
        others = sorted((s for tid, (name, s) in self.threads.items()
                         if tid != caller and not name.startswith("llvmpipe")), reverse=True)
        return (self.threads.get(caller, ["", 0.0])[1], rasteriser, others[0] if others else 0.0, sum(others[1:]))


# ---- qel ----

class Engine:
    def __init__(self, folder, cfg):
        self.cfg = cfg
        folder = pathlib.Path(folder)
        p, n, t = uv_sphere(cfg["slices"], cfg["stacks"])
        # --textured: texture coordinates of the positions seen along the vertical axis (no seam).
        uvs = np.stack([0.5 + p[:, 0] / (2 * RADIUS), 0.5 + p[:, 2] / (2 * RADIUS)], 1) if TEXTURED else None
        write_obj(folder / "sphere.obj", p, n, t, uvs)
        if TEXTURED:
            write_png(folder / "albedo.png", albedo_texture())
        self.triangles = 16 * len(t) + 2
        if DEFORMABLE:
            self.ground = ripple_ground(cfg["envs"])
            self.triangles = 16 * len(t) + len(self.ground[2])
        scene, uuids = self.author(folder)
        sdk.export_scene_file(str(folder / "scene.json"), scene)
        del scene
        sdk.shutdown()

        started = time.perf_counter()
        params = qr.BridgeStartupParams()
        params.maxViewportWidth, params.maxViewportHeight = cfg["width"], cfg["height"]
        params.renderMode = qr.ERenderMode.Forward
        self.r = qr.QelRenderer()
        self.r.startup(params)
        assert self.r.load_scene_from_file(str(folder / "scene.json")), "the scene did not load"
        desc = qr.BridgeUpdateDesc()
        desc.numEnvs, desc.numRigidGeom = cfg["envs"], len(uuids)
        names = [f"sphere{k}" for k in range(len(uuids))]
        references = list(uuids)
        if DEFORMABLE:
            references.append(self.ground_uuid)
            names.append("ground")
            desc.numDeformObjects = 1
            desc.numDeformVertices, desc.numDeformTriangles = self.ground[0].shape[1], len(self.ground[2])
        desc.reference_resize(len(references))
        for k, uuid in enumerate(references):
            ref = qr.SceneReference()
            ref.targetUUID, ref.nodeName = uuid, names[k]
            desc.set_reference(k, ref)
        assert self.r.allocate_scene_buffers(desc), "the scene buffers were not allocated"
        del desc
        positions = [yup(tuple(c + o for c, o in zip(centre, env_offset(e))))
                     for e in range(cfg["envs"]) for _, _, centre, _ in grid()]
        data = qr.BridgeUpdateData()
        data.numRigidGeom = len(uuids)
        self.positions = torch.tensor(positions, dtype=torch.float32)
        self.rotations = torch.tensor([[0.0, 0.0, 0.0, 1.0]] * len(positions), dtype=torch.float32)
        data.rigidGeomPosPtr, data.rigidGeomRotPtr = self.positions, self.rotations
        if DEFORMABLE:
            positions, uvs, triangles, _ = self.ground
            self.deformed = (torch.from_numpy(np.ascontiguousarray(positions)), torch.from_numpy(uvs),
                             torch.from_numpy(np.ascontiguousarray(np.broadcast_to(triangles, (cfg["envs"],) +
                                                                                   triangles.shape))))
            data.numDeformObjects = 1
            data.numDeformVertices, data.numDeformTriangles = positions.shape[1], len(triangles)
            data.deformVertexPosPtr, data.deformVertexUVsPtr, data.deformTriangleIndicesPtr = self.deformed
        self.r.update_scene_buffers(data)
        self.r.update()
        self.out = torch.zeros(self.r.color_output_size(), dtype=torch.uint8)
        assert self.r.render_batch(self.out, 0)  # warm-up
        # Start-up to the first batch's images (the scene file written before is not counted).
        self.startup = time.perf_counter() - started
        self.rss = rss()
        self.devices = batch_devices(6 if DEFORMABLE else 3)

    def author(self, folder):
        def material(instance, albedo):
            m = instance.matOverride
            m.albedoColor = sdk.float4(*albedo, 1.0)
            m.perceptualRoughness, m.metalness = 1.0, 0.0
            m.set_properties(sdk.EMaterialProperty.AlbedoColor)
            if TEXTURED:
                m.albedoTexture = str(folder / "albedo.png")
                m.set_properties(sdk.EMaterialProperty.AlbedoTexture)
            instance.matOverride = m

        sdk.startup()
        profile = sdk.CameraProfileAsset()
        profile.set_fov_y(FOV_Y)
        sdk.export_camera_profile_file(str(folder / "profile.json"), profile)
        scene = sdk.SceneAsset()

        def ground(inst):
            if DEFORMABLE:
                inst.uuid, inst.name, inst.type = sdk.generate_uuid(), "ground", sdk.EInstanceType.DynamicMesh
                inst.dynamicMesh_numVertices = self.ground[0].shape[1]
                inst.dynamicMesh_numTriangles = len(self.ground[2])
                self.ground_uuid = inst.uuid
            else:
                inst.uuid, inst.type, inst.primitive_type = sdk.generate_uuid(), sdk.EInstanceType.Primitive, sdk.EPrimitiveType.Plane
                inst.position, inst.scale = sdk.float3(0, 0, 0), sdk.float3(2 * GROUND, 1, 2 * GROUND)
            material(inst, (0.5, 0.5, 0.5))

        add(scene, "instance", ground)
        uuids = []
        for k, (_, _, centre, albedo) in enumerate(grid()):
            def sphere(inst, k=k, centre=centre, albedo=albedo):
                inst.uuid, inst.name, inst.type = sdk.generate_uuid(), f"sphere{k}", sdk.EInstanceType.Mesh
                inst.mesh_uri = "sphere.obj"
                inst.position = sdk.float3(*yup(centre))
                material(inst, albedo)
                uuids.append(inst.uuid)
            add(scene, "instance", sphere)
        for position in CAMERAS_ZUP[:self.cfg["cameras"]]:
            def cam(c, position=position):
                c.uuid, c.resolution = sdk.generate_uuid(), sdk.uint2(self.cfg["width"], self.cfg["height"])
                c.position = sdk.float3(*yup(position))
                c.rotation = sdk.quaternion(*look_at_quaternion(yup(position), yup(TARGET_ZUP), (0.0, 1.0, 0.0)))
                c.cameraProfileURI = "profile.json"
            add(scene, "camera", cam)

        def sun(light):
            light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
            light.directional_direction = sdk.float3(*normalize(yup(LIGHT_ZUP)))
            light.intensity, light.unit = math.pi, sdk.ELightUnit.Lux
            light.shadow = SHADOWS

        add(scene, "light", sun)
        for k in range(ENV_MAPS):
            write_hdr(folder / f"sky{k}.hdr", sky_image(k))
            add(scene, "env_map", env_map(folder / f"sky{k}.hdr"))
        return scene, uuids

    def batch(self):
        assert self.r.render_batch(self.out, 0)

    def images(self):
        w, h = self.cfg["width"], self.cfg["height"]
        for c in range(self.cfg["cameras"]):
            offset, _ = self.r.color_slot(c)
            yield c, self.out[offset:offset + w * h * 3].view(h, w, 3).numpy()

    def close(self):
        self.r.shutdown()


# ---- moderngl ----

VERTEX = """#version 330
uniform mat4 view_projection;
uniform vec3 env_offset;
in vec3 in_position; in vec3 in_normal; in vec3 in_centre; in vec3 in_albedo;
out vec3 normal; out vec3 albedo;
void main() {
    normal = in_normal; albedo = in_albedo;
    gl_Position = view_projection * vec4(in_position + in_centre + env_offset, 1.0);
}"""
FRAGMENT = """#version 330
uniform vec3 to_light;
in vec3 normal; in vec3 albedo; out vec4 colour;
void main() {
    vec3 c = albedo * max(dot(normalize(normal), to_light), 0.0);
    colour = vec4(pow(clamp(c, 0.0, 1.0), vec3(1.0 / 2.2)), 1.0);
}"""


def view_projection(position, aspect):
    """A right-handed OpenGL view-projection of the Y-up scene (column-major bytes)."""
    eye, target = np.array(yup(position)), np.array(yup(TARGET_ZUP))
    f = (target - eye) / np.linalg.norm(target - eye)
    s = np.cross(f, (0.0, 1.0, 0.0))
    s /= np.linalg.norm(s)
    u = np.cross(s, f)
    view = np.identity(4)
    view[0, :3], view[1, :3], view[2, :3] = s, u, -f
    view[:3, 3] = -view[:3, :3] @ eye
    near, far, t = 0.1, 100.0, 1 / math.tan(FOV_Y / 2)
    proj = np.array([[t / aspect, 0, 0, 0], [0, t, 0, 0],
                     [0, 0, (far + near) / (near - far), 2 * far * near / (near - far)], [0, 0, -1, 0]])
    return (proj @ view).astype("f4").T.tobytes()


class Peer:
    def __init__(self, cfg, atlas):
        import moderngl
        self.cfg, self.atlas = cfg, atlas
        ctx = self.ctx = moderngl.create_standalone_context(backend="egl")
        self.program = ctx.program(vertex_shader=VERTEX, fragment_shader=FRAGMENT)
        self.program["to_light"].value = tuple(-c for c in normalize(yup(LIGHT_ZUP)))
        p, n, t = uv_sphere(cfg["slices"], cfg["stacks"])
        spheres = np.array([yup(c) + a for _, _, c, a in grid()], dtype="f4")
        g = GROUND
        ground_p = np.array([yup(q) for q in ((-g, -g, 0), (g, -g, 0), (g, g, 0), (-g, g, 0))], dtype="f4")
        ground = np.hstack([ground_p, np.tile([0, 1, 0], (4, 1))]).astype("f4")
        self.vaos = [
            (ctx.vertex_array(self.program, [(ctx.buffer(np.hstack([p, n]).astype("f4").tobytes()), "3f 3f", "in_position",
                                              "in_normal"), (ctx.buffer(spheres.tobytes()), "3f 3f/i", "in_centre", "in_albedo")],
                              ctx.buffer(t.astype("i4").tobytes())), 16),
            (ctx.vertex_array(self.program, [(ctx.buffer(ground.tobytes()), "3f 3f", "in_position", "in_normal"),
                                             (ctx.buffer(np.array([0, 0, 0, 0.5, 0.5, 0.5], "f4").tobytes()), "3f 3f/i",
                                              "in_centre", "in_albedo")],
                              ctx.buffer(np.array([0, 1, 2, 0, 2, 3], "i4").tobytes())), 1),
        ]
        self.triangles = 16 * len(t) + 2
        if DEFORMABLE:
            positions, _, triangles, normals = ripple_ground(cfg["envs"])
            indices = ctx.buffer(triangles.astype("i4").tobytes())
            grey = ctx.buffer(np.array([0, 0, 0, 0.5, 0.5, 0.5], "f4").tobytes())
            self.grounds = [ctx.vertex_array(self.program, [(ctx.buffer(np.hstack([positions[e], normals[e]]).astype("f4")
                                                                        .tobytes()), "3f 3f", "in_position", "in_normal"),
                                                            (grey, "3f 3f/i", "in_centre", "in_albedo")], indices)
                            for e in range(cfg["envs"])]
            self.vaos = self.vaos[:1]
            self.triangles = 16 * len(t) + len(triangles)
        w, h, views = cfg["width"], cfg["height"], cfg["envs"] * cfg["cameras"]
        self.columns = math.ceil(math.sqrt(views)) if atlas else 1
        rows = math.ceil(views / self.columns)
        size = (w * self.columns, h * rows) if atlas else (w, h)
        self.fbo = ctx.framebuffer(ctx.renderbuffer(size, 4, dtype="f1"), ctx.depth_renderbuffer(size))
        self.matrices = [view_projection(c, w / h) for c in CAMERAS_ZUP]
        self.out = bytearray(views * w * h * 4) if not atlas else bytearray(size[0] * size[1] * 4)
        ctx.enable(moderngl.DEPTH_TEST | moderngl.CULL_FACE)
        self.batch()

    def draw(self, e, c):
        self.program["view_projection"].write(self.matrices[c])
        self.program["env_offset"].value = yup(env_offset(e))
        for vao, instances in self.vaos:
            vao.render(instances=instances)
        if DEFORMABLE:
            self.grounds[e].render(instances=1)

    def batch(self):
        cfg, fbo = self.cfg, self.fbo
        w, h = cfg["width"], cfg["height"]
        fbo.use()
        if self.atlas:
            fbo.clear(0.0, 0.0, 0.0, 1.0)
        for e in range(cfg["envs"]):
            for c in range(cfg["cameras"]):
                v = e * cfg["cameras"] + c
                if self.atlas:
                    self.ctx.viewport = ((v % self.columns) * w, (v // self.columns) * h, w, h)
                else:
                    fbo.clear(0.0, 0.0, 0.0, 1.0)
                self.draw(e, c)
                if not self.atlas:
                    fbo.read_into(self.out, components=4, alignment=1, write_offset=v * w * h * 4)
        if self.atlas:
            fbo.read_into(self.out, components=4, alignment=1)

    def images(self):
        w, h = self.cfg["width"], self.cfg["height"]
        if self.atlas:
            full = np.frombuffer(self.out, np.uint8).reshape(-1, w * self.columns, 4)
            for c in range(self.cfg["cameras"]):
                row, col = c // self.columns, c % self.columns
                yield c, full[row * h:(row + 1) * h, col * w:(col + 1) * w, :3][::-1]
        else:
            for c in range(self.cfg["cameras"]):
                yield c, np.frombuffer(self.out, np.uint8)[c * w * h * 4:(c + 1) * w * h * 4].reshape(h, w, 4)[::-1, :, :3]

    def close(self):
        self.ctx.release()


def run(name, cfg, folder):
    engine = Engine(folder, cfg)
    started = time.perf_counter()
    per_view = Peer(cfg, atlas=False)
    peer_startup = time.perf_counter() - started
    atlas = Peer(cfg, atlas=True)
    assert engine.triangles == per_view.triangles
    sides = [("qel render_batch", engine), ("moderngl per view", per_view), ("moderngl atlas", atlas)]
    for label, side in sides:
        for c, image in side.images():
            suffix = "_atlas" if side is atlas else "_shadows" if side is engine and SHADOWS else ""
            suffix += "_deformable" if DEFORMABLE else ""
            suffix += "_textured" if TEXTURED and side is engine else ""
            write_png(OUT / f"{name}_{label.split()[0]}{suffix}_camera{c}.png",
                      np.ascontiguousarray(image))
    clocks = {label: Clock() for label, _ in sides}
    for _ in range(REPEATS):
        for label, side in sides:
            clocks[label].run(side.batch)
    packed_md5 = hashlib.md5(engine.out.numpy().tobytes()).hexdigest()
    for _, side in sides:
        side.close()

    images = cfg["envs"] * cfg["cameras"]
    print(f"{name}: {cfg['envs']} envs x {cfg['cameras']} cameras at {cfg['width']}x{cfg['height']}, "
          f"{engine.triangles} triangles per environment, best of {REPEATS} (interleaved); "
          f"{'the engine sun casting shadows (moderngl none); ' if SHADOWS else ''}"
          f"{'no rasteriser threads (one core each); ' if ONE_CORE else ''}"
          f"{f'{ENV_MAPS} environment maps (the engine); ' if ENV_MAPS else ''}"
          f"{'the ground a deformable grid driven per environment; ' if DEFORMABLE else ''}"
          f"{'the engine textured (moderngl not); ' if TEXTURED else ''}"
          f"qel on {engine.devices} device(s) (chosen from the batch's work), start-up to the first images "
          f"{engine.startup:.2f} s (moderngl's context, buffers and first batch {peer_startup:.2f} s), RSS after "
          f"it {engine.rss / (1 << 20):.0f} MiB, machine load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"  qel packed images md5 {packed_md5}")
    rates = {}
    for label, _ in sides:
        seconds = clocks[label].best()
        rates[label] = images / seconds
        per_triangle = seconds / images / engine.triangles * 1e6
        busy = clocks[label].busy()
        print(f"  {label:20s} {seconds * 1e3:9.2f} ms  {rates[label]:8.1f} images/s  "
              f"{per_triangle:6.3f} us/triangle  {busy:4.2f} busy cores  "
              f"{rates[label] / max(busy, 1e-9):7.1f} images/s per busy core")
        runs = images * len(clocks[label].wall)
        caller, rasteriser, busiest, rest = (1e3 * s / runs for s in clocks[label].thread_groups())
        print(f"  {'':20s} CPU ms per image by thread: caller {caller:.2f}, rasteriser threads {rasteriser:.2f}, "
              f"busiest other {busiest:.2f}, rest {rest:.2f}")
    qel = rates["qel render_batch"]
    best = max(rates["moderngl per view"], rates["moderngl atlas"])
    print(f"  ratio qel / moderngl per view: {qel / rates['moderngl per view']:.2f}x (goal >= 1x); "
          f"qel / moderngl atlas: {qel / rates['moderngl atlas']:.2f}x; "
          f"qel / moderngl best: {qel / best:.2f}x (goal >= 3x)"
          f"{'; not like for like: moderngl draws no shadows' if SHADOWS else ''}"
          f"{'; not like for like: moderngl draws no texture' if TEXTURED else ''}")


def main():
    for name in CHOSEN:
        with tempfile.TemporaryDirectory() as folder:
            run(name, SCENES[name], folder)
    print(f"images for a look in {OUT}")


if __name__ == "__main__":
    main()
