"""Gaussian splats: a binary PLY capture of N splats in the common layout (62 floats a splat:
position, normal, DC, 45 higher-order SH coefficients, opacity, scale, rotation), scattered in
front of the camera, loaded as a scene's light field and drawn in Forward at 640 x 480.

Figures: load_s (load_scene_from_file), loaded (its result), frame_ms (the median of 3
render_frame after a first one, when it loaded) and lines (the error lines the load printed: one
for a file over the device's limit, which measures the refusal). "seconds" is the load. A size above the limit
(SIZES' last) is written as a sparse file of the full length: only its header is real.
"""

import os
import pathlib
import statistics
import sys
import time

SIZES = [100_000, 500_000, 1_000_000, 2_000_000, 4_000_000, 6_000_000, 16_000_000]
QUICK_SIZES = [100_000, 1_000_000, 16_000_000]
UNIT = "splat"

W, H = 640, 480
LIMIT = 14_913_080  # gaussian_splat_limit on lavapipe (2 GiB / 144 bytes); above it only the header is written
NAMES = (["x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"] + [f"f_rest_{k}" for k in range(45)]
         + ["opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"])
CHUNK = 200_000  # splats written at a time, so that writing the file adds little to the peak


def write_ply(path, count):
    import numpy as np

    header = ("ply\nformat binary_little_endian 1.0\nelement vertex %d\n" % count
              + "".join(f"property float {n}\n" for n in NAMES) + "end_header\n").encode()
    rng = np.random.default_rng(7)
    with open(path, "wb") as f:
        f.write(header)
        if count > LIMIT:
            f.truncate(len(header) + count * len(NAMES) * 4)
            return
        for start in range(0, count, CHUNK):
            n = min(CHUNK, count - start)
            rows = np.zeros((n, len(NAMES)), dtype=np.float32)
            # The file is z-up: x across, y away from the camera (world -z), z up.
            rows[:, 0] = rng.uniform(-3.0, 3.0, n)
            rows[:, 1] = rng.uniform(0.0, 6.0, n)
            rows[:, 2] = rng.uniform(-1.0, 3.0, n)
            rows[:, 6:9] = rng.normal(0.0, 1.0, (n, 3))
            rows[:, 9:54] = rng.normal(0.0, 0.05, (n, 45))
            rows[:, 54] = rng.uniform(-2.0, 4.0, n)
            rows[:, 55:58] = rng.uniform(-5.5, -4.0, (n, 3))
            rows[:, 58] = 1.0
            f.write(rows.tobytes())


def write_scene(folder, ply):
    """A camera at (0, 1, 5) looking along -z, a sun, and the splats' light field."""
    import qel_py_sdk as sdk

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "examples"))
    from scene_arrays import add

    sdk.startup()
    try:
        scene = sdk.SceneAsset()

        def camera(c):
            c.uuid, c.resolution = sdk.generate_uuid(), sdk.uint2(W, H)
            c.position, c.rotation = sdk.float3(0.0, 1.0, 5.0), sdk.quaternion(0.0, 1.0, 0.0, 0.0)

        def field(f):
            f.uuid, f.type, f.uri = sdk.generate_uuid(), sdk.ELightFieldType.GaussianField, ply.name
            f.rotation = sdk.quaternion(0.0, 0.0, 0.0, 1.0)
            f.scale, f.tint = sdk.float3(1.0, 1.0, 1.0), sdk.float3(1.0, 1.0, 1.0)

        add(scene, "camera", camera)
        add(scene, "light_field", field)
        path = pathlib.Path(folder) / "scene.json"
        sdk.export_scene_file(str(path), scene)
        del scene
    finally:
        sdk.shutdown()
    return path


def measure(size, workdir):
    import qel_py_renderer as qr

    ply = pathlib.Path(workdir) / "splats.ply"
    write_ply(ply, size)
    scene = write_scene(workdir, ply)
    p = qr.BridgeStartupParams()
    p.maxViewportWidth, p.maxViewportHeight, p.renderMode = W, H, qr.ERenderMode.Forward
    r = qr.QelRenderer()
    r.startup(p)
    read, write = os.pipe()
    saved = os.dup(1)
    os.dup2(write, 1)  # the engine's lines go to standard output: count them, keep the figures' line clean
    try:
        start = time.perf_counter()
        loaded = r.load_scene_from_file(str(scene))
        load = time.perf_counter() - start
    finally:
        os.dup2(saved, 1)
        os.close(write)
    said = os.read(read, 1 << 20).decode(errors="replace")
    os.close(read)
    ply.unlink()
    times = []
    if loaded:
        desc = qr.BridgeUpdateDesc()
        desc.numEnvs = 1
        assert r.allocate_scene_buffers(desc)
        del desc
        assert r.render_frame(0) is not None
        for _ in range(3):
            start = time.perf_counter()
            r.render_frame(0)
            times.append(time.perf_counter() - start)
    r.shutdown()
    figures = {"seconds": load, "load_s": load, "loaded": loaded,
               "lines": sum(1 for line in said.splitlines() if line.startswith("[ERROR]"))}
    if times:
        figures["frame_ms"] = statistics.median(times) * 1e3
    return figures
