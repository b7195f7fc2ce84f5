"""RefPathTracer under an HDR sky with a small bright sun, beside Mitsuba 3 (llvm variant, path
integrator, its environment emitter, the engine's BRDF and bounce limit), in one run:

    .venv/bin/python bench/python/bench_ref_path_tracer_sun.py [reference spp]    (default 4096)
    (or: bash scripts/bench.sh ref_path_tracer_sun; needs scripts/setup_reference.sh for the peer)

The scene: a lat-long sky of 512 x 256 texels (a dim blue gradient above the horizon, dark grey
below) with a sun of 2 degrees across and radiance 600 at 35 degrees of elevation; a diffuse grey
ground (albedo 0.5, a 40 x 40 square) and a glossy red ball (albedo (0.8, 0.25, 0.2), roughness 0.35,
a UV sphere of 96 x 48 segments, radius 1) resting on it; one camera of 384 x 288 pixels, 45 degrees
vertically, 2 stops of exposure compensation. Both renderers read the same mesh and sky files.

Each side renders 16, 64 and 256 samples per pixel (timed, after a warm-up frame) and a reference of
its own at many samples, all with the engine's display mapping (exposure, clipped to [0, 1], sRGB
bytes; the peer's radiance is put through the same mapping). Reported per spp: the RMSE of the
linear display values against the side's reference, the seconds per frame, the ratio of the
engine's RMSE to the peer's, and the engine's equal-error time (its time at that spp times
(RMSE / peer's RMSE)^2, the time it needs for the peer's error) beside the peer's time; and at 256
spp the pixels the engine clips white (all three bytes 255) that the peer's image does not clip,
and the reverse. Both sides use every core (lavapipe's LP_NUM_THREADS, Mitsuba's thread count).
Images are written to build/bench/ref_path_tracer_sun for a look. Not part of the test run; run it
without the validation layer (bench.sh does).
"""

import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

THREADS = os.cpu_count()
os.environ["LP_NUM_THREADS"] = str(THREADS)

import qel_py_renderer as qr  # noqa: E402
import qel_py_sdk as sdk  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
from scene_arrays import add, env_map, write_hdr, write_png  # noqa: E402  (the scene-array helper)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from engine_display import display_bytes, linear, rmse  # noqa: E402  (beside this script)

W, H = 384, 288
SPPS = (16, 64, 256)
REFERENCE_SPP = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
FOV_Y = 45.0
COMPENSATION = 2.0  # stops
CAMERA = (0.0, 1.4, -5.0)
PITCH_DOWN = 8.0  # degrees
SUN_ELEVATION, SUN_AZIMUTH = 35.0, 140.0  # degrees; azimuth about +y from +z towards +x
SUN_RADIANCE, SUN_DIAMETER = 600.0, 2.0
GROUND = {"albedo": (0.5, 0.5, 0.5), "roughness": 1.0}
BALL = {"albedo": (0.8, 0.25, 0.2), "roughness": 0.35, "centre": (0.3, 1.0, 0.5)}
PEER = ROOT / "bench" / "ref_path_tracer" / "mitsuba_sun.py"
REFERENCE_PYTHON = ROOT / "build" / "reference-venv" / "bin" / "python"
OUT = ROOT / "build" / "bench" / "ref_path_tracer_sun"


def sun_direction():
    e, a = math.radians(SUN_ELEVATION), math.radians(SUN_AZIMUTH)
    return np.array([math.cos(e) * math.sin(a), math.sin(e), math.cos(e) * math.cos(a)])


def sky_image(width=512, height=256, supersample=4):
    """The lat-long sky (row 0 the zenith; u = 1/2 + atan2(-x, z) / 2 pi, v = acos(y) / pi): the
    gradient, and the sun's disc averaged over supersample^2 points per texel."""
    s = (np.arange(supersample) + 0.5) / supersample
    u = (np.arange(width)[None, :, None, None] + s[None, None, None, :]) / width
    v = (np.arange(height)[:, None, None, None] + s[None, None, :, None]) / height
    theta, phi = np.pi * v, 2 * np.pi * u
    d = np.stack(np.broadcast_arrays(np.sin(theta) * np.sin(phi), np.cos(theta), -np.sin(theta) * np.cos(phi)), -1)
    cos_sun = d @ sun_direction()
    disc = (cos_sun >= math.cos(math.radians(SUN_DIAMETER / 2))).mean(axis=(2, 3))
    y = np.cos(np.pi * (np.arange(height) + 0.5) / height)[:, None, None]
    up = np.clip(y, 0, 1)
    sky = np.where(y > 0, (1 - up) * np.array([0.20, 0.22, 0.26]) + up * np.array([0.06, 0.10, 0.22]),
                   np.array([0.05, 0.05, 0.05]))
    return np.broadcast_to(sky, (height, width, 3)) + SUN_RADIANCE * disc[..., None]


def write_obj(path, positions, normals, triangles):
    lines = [f"mtllib {path.stem}.mtl", f"usemtl {path.stem}"]
    lines += [f"v {x:.7f} {y:.7f} {z:.7f}" for x, y, z in positions]
    lines += [f"vn {x:.7f} {y:.7f} {z:.7f}" for x, y, z in normals]
    lines += [f"f {a + 1}//{a + 1} {b + 1}//{b + 1} {c + 1}//{c + 1}" for a, b, c in triangles]
    path.write_text("\n".join(lines) + "\n")
    path.with_suffix(".mtl").write_text(f"newmtl {path.stem}\nKd 1 1 1\n")


def write_meshes(folder):
    """ground.obj (the square at y = 0, facing up) and ball.obj (a unit UV sphere, counter-clockwise
    seen from outside, normals its positions)."""
    g = 20.0
    write_obj(folder / "ground.obj", [(-g, 0, -g), (g, 0, -g), (g, 0, g), (-g, 0, g)], [(0, 1, 0)] * 4,
              [(0, 2, 1), (0, 3, 2)])
    slices, stacks = 96, 48
    theta = np.pi * np.arange(stacks + 1) / stacks
    phi = 2 * np.pi * np.arange(slices + 1) / slices
    theta, phi = np.meshgrid(theta, phi, indexing="ij")
    p = np.stack([np.sin(theta) * np.cos(phi), np.cos(theta), -np.sin(theta) * np.sin(phi)], -1).reshape(-1, 3)
    triangles = []
    for i in range(stacks):
        for j in range(slices):
            a, b = i * (slices + 1) + j, (i + 1) * (slices + 1) + j
            if i > 0:
                triangles.append((a, b, a + 1))
            if i < stacks - 1:
                triangles.append((a + 1, b, b + 1))
    write_obj(folder / "ball.obj", p, p, triangles)


def camera_rotation():
    a = math.radians(PITCH_DOWN) / 2
    return (math.sin(a), 0.0, 0.0, math.cos(a))


def write_scene(folder):
    write_meshes(folder)
    write_hdr(folder / "sky.hdr", sky_image().astype(np.float32))
    sdk.startup()
    try:
        profile = sdk.CameraProfileAsset()
        profile.set_fov_y(math.radians(FOV_Y))
        sensor = profile.sensor
        exposure = sensor.exposure
        exposure.exposureCompensation = COMPENSATION
        sensor.exposure = exposure
        profile.sensor = sensor
        sdk.export_camera_profile_file(str(folder / "profile.json"), profile)
        scene = sdk.SceneAsset()
        for name, material, position in (("ground", GROUND, (0.0, 0.0, 0.0)), ("ball", BALL, BALL["centre"])):
            def fill(inst, name=name, material=material, position=position):
                inst.uuid, inst.name, inst.type = sdk.generate_uuid(), name, sdk.EInstanceType.Mesh
                inst.mesh_uri = f"{name}.obj"
                inst.position = sdk.float3(*position)
                m = inst.matOverride
                m.albedoColor = sdk.float4(*material["albedo"], 1.0)
                m.perceptualRoughness, m.metalness = material["roughness"], 0.0
                m.set_properties(sdk.EMaterialProperty.AlbedoColor)
                m.set_properties(sdk.EMaterialProperty.PerceptualRoughness)
                m.set_properties(sdk.EMaterialProperty.Metalness)
                inst.matOverride = m
            add(scene, "instance", fill)
        for spp in SPPS + (REFERENCE_SPP,):
            def cam(c, spp=spp):
                c.uuid, c.resolution, c.spp = sdk.generate_uuid(), sdk.uint2(W, H), spp
                c.position, c.rotation = sdk.float3(*CAMERA), sdk.quaternion(*camera_rotation())
                c.cameraProfileURI = "profile.json"
            add(scene, "camera", cam)
        add(scene, "env_map", env_map(folder / "sky.hdr"))
        sdk.export_scene_file(str(folder / "scene.json"), scene)
        del scene, profile
    finally:
        sdk.shutdown()


def clipped(image):
    return np.all(image == 255, axis=2)


def engine_side(folder):
    """{spp: (image, seconds)} of the engine, and its reference image."""
    params = qr.BridgeStartupParams()
    params.maxViewportWidth, params.maxViewportHeight = W, H
    params.renderMode = qr.ERenderMode.RefPathTracer
    r = qr.QelRenderer()
    r.startup(params)
    try:
        assert r.load_scene_from_file(str(folder / "scene.json"))
        desc = qr.BridgeUpdateDesc()
        desc.numEnvs, desc.numCameras = 1, 0
        assert r.allocate_scene_buffers(desc) and r.update()
        assert r.update()
        r.render_frame(0)  # warm-up: the pipeline and tables
        out = {}
        for index, spp in enumerate(SPPS):
            assert r.update()
            start = time.perf_counter()
            image = r.render_frame(index).numpy().copy()
            out[spp] = (image, time.perf_counter() - start)
        assert r.update()
        start = time.perf_counter()
        reference = r.render_frame(len(SPPS)).numpy().copy()
        print(f"engine reference ({REFERENCE_SPP} spp): {time.perf_counter() - start:.1f} s", flush=True)
        return out, reference
    finally:
        r.shutdown()


def peer_side(folder):
    """The peer's {spp: (image, seconds)} and reference, or None without the test-only environment."""
    if not REFERENCE_PYTHON.exists():
        return None
    view = [*CAMERA, *camera_rotation()]
    args = [str(REFERENCE_PYTHON), str(PEER), str(folder), str(W), str(H), str(FOV_Y), str(THREADS),
            str(REFERENCE_SPP), ",".join(map(str, SPPS)), *map(str, view),
            *map(str, GROUND["albedo"]), str(GROUND["roughness"]), *map(str, BALL["albedo"]), str(BALL["roughness"]),
            *map(str, BALL["centre"])]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stdout + done.stderr)
        return None
    seconds = dict(line.split()[1:3] for line in done.stdout.splitlines() if line.startswith("seconds"))
    out = {}
    for spp in SPPS:
        radiance = np.fromfile(folder / f"peer_{spp}.f32", dtype=np.float32).reshape(H, W, 3)
        out[spp] = (display_bytes(radiance, COMPENSATION), float(seconds[str(spp)]))
    reference = np.fromfile(folder / f"peer_{REFERENCE_SPP}.f32", dtype=np.float32).reshape(H, W, 3)
    return out, display_bytes(reference, COMPENSATION)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as temp:
        folder = pathlib.Path(temp)
        write_scene(folder)
        engine, engine_reference = engine_side(folder)
        peer = peer_side(folder)
    write_png(OUT / "engine_reference.png", engine_reference)
    for spp, (image, _) in engine.items():
        write_png(OUT / f"engine_{spp}.png", image)
    print(f"RefPathTracer under an HDR sun, {W} x {H}, {THREADS} threads, references of {REFERENCE_SPP} spp")
    if peer is None:
        print("no peer: run scripts/setup_reference.sh")
        for spp, (image, seconds) in engine.items():
            print(f"  {spp:4d} spp: RMSE {rmse(image, engine_reference):.5f}, {seconds:.2f} s, "
                  f"clipped {int(clipped(image).sum())}")
        return
    peer_images, peer_reference = peer
    write_png(OUT / "peer_reference.png", peer_reference)
    for spp, (image, _) in peer_images.items():
        write_png(OUT / f"peer_{spp}.png", image)
    means = linear(engine_reference).mean(), linear(peer_reference).mean()
    print(f"  mean display value of the references: engine {means[0]:.4f}, peer {means[1]:.4f}")
    print("   spp | RMSE engine | RMSE peer | ratio | s engine | s peer | equal-error s engine")
    for spp in SPPS:
        (e, te), (p, tp) = engine[spp], peer_images[spp]
        re, rp = rmse(e, engine_reference), rmse(p, peer_reference)
        print(f"  {spp:4d} | {re:11.5f} | {rp:9.5f} | {re / rp:5.2f} | {te:8.2f} | {tp:6.2f} | {te * (re / rp) ** 2:8.2f}")
    e, p = engine[256][0], peer_images[256][0]
    print(f"  256 spp clipped white: engine {int(clipped(e).sum())}, peer {int(clipped(p).sum())}; engine only "
          f"{int((clipped(e) & ~clipped(p)).sum())}, peer only {int((clipped(p) & ~clipped(e)).sum())}")


if __name__ == "__main__":
    main()
