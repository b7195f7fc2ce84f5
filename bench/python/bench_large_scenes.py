"""Large scenes, grown one thing at a time, in Forward mode at 256 x 256 (one camera), one process per
size, against another build of the engine run the same way, interleaved configuration by
configuration:

    spheres  sphere primitives on a square grid about the origin (spacing 1, scale 0.8), 300 to 10,000,
             one view on one device, the camera straight above the origin at a fixed height that frames
             the middle 17 x 17 places: the grid grows past the view, the spheres in view (300 to 324)
             keep their size and number
    views    300 sphere primitives, 1 to 16 views (environments) on one device (QEL_RENDER_DEVICES=1)
    debug    500 sphere primitives (the sweep's camera), one view, in Forward and in Debug mode's Meshlet view
    meshes   one UV-sphere mesh of 1M and of 4M triangles (OBJ, made once into build/bench/large_scenes),
             1 to 16 environments on the devices the batch rule chooses

    .venv/bin/python bench/python/bench_large_scenes.py [--before DIR] [--repeats N] [--quick]
        [spheres] [views] [debug] [meshes]
    (or: bash scripts/bench.sh large_scenes)

--before DIR runs every configuration a second time with the modules found in DIR first on the
Python path (a copy of another build's installed qel_py_* modules, their host driver and assets), the
two runs one after the other for each configuration. --quick takes fewer sizes. Each configuration runs
in a child process of its own (this script with --one): it authors and loads the scene, allocates the
batch (one rigid reference, the first instance, so that every device shares the colour and pose
buffers), renders one warm-up batch and then `repeats` timed batches. Reported per configuration and
build: whether the scene loaded, the devices the batch used, ms a batch (best of the repeats), images/s,
busy cores (process CPU time over wall time during the timed batches), the peak resident set (VmHWM)
and, for the sphere sweep, the spheres in view (those whose bounds meet the view) and the time a frame
per sphere in view. The md5 of the last
batch's images is printed, so that two builds' bytes compare. Not part of the test run; run it
without the validation layer (bench.sh does) and under the machine's lock for heavy jobs.
"""

import hashlib
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
OUT = pathlib.Path("build/bench/large_scenes")
SIZE = 256
FOV_Y = math.radians(45.0)
VIEW_HALF_WIDTH = 8.5  # the sphere sweep's view: the grid's middle 17 x 17 places (300 to 324 spheres in view)
SPHERE_RADIUS = 0.4     # a sphere primitive (radius 0.5) at scale 0.8


def look_down(height):
    """A camera at (0, height, 0) looking straight down with its up along -z, (x, y, z, w)."""
    # The rotation that takes local +z to world -y and local +y to world -z: a turn of +90 degrees
    # about x.
    s = math.sqrt(0.5)
    return (s, 0.0, 0.0, s)


def grid_positions(count):
    side = math.ceil(math.sqrt(count))
    return [((k % side) - (side - 1) / 2, 0.0, (k // side) - (side - 1) / 2) for k in range(count)], side


def sphere_mesh(path, triangles):
    """A UV sphere of radius 1 with about `triangles` triangles (slices = 2 stacks), as OBJ at `path`."""
    import numpy as np

    stacks = max(4, int(round(math.sqrt(triangles / 4))))
    slices = 2 * stacks
    theta = np.pi * np.arange(1, stacks) / stacks
    phi = 2 * np.pi * np.arange(slices) / slices
    ring = np.stack([np.sin(theta)[:, None] * np.cos(phi)[None, :], np.cos(theta)[:, None] + 0 * phi[None, :],
                     -np.sin(theta)[:, None] * np.sin(phi)[None, :]], 2).reshape(-1, 3)
    positions = np.concatenate([[[0.0, 1.0, 0.0]], ring, [[0.0, -1.0, 0.0]]]).astype(np.float32)
    south = len(positions) - 1
    j = np.arange(slices)
    jn = (j + 1) % slices
    tris = [np.stack([np.zeros(slices, int), 1 + j, 1 + jn], 1)]
    for i in range(1, stacks - 1):
        a, b = 1 + (i - 1) * slices + j, 1 + (i - 1) * slices + jn
        c, d = 1 + i * slices + j, 1 + i * slices + jn
        tris += [np.stack([a, c, d], 1), np.stack([a, d, b], 1)]
    last = 1 + (stacks - 2) * slices
    tris.append(np.stack([last + j, np.full(slices, south), last + jn], 1))
    t = np.concatenate(tris) + 1
    with open(path, "w") as f:
        np.savetxt(f, positions, fmt="v %.7f %.7f %.7f")
        np.savetxt(f, positions, fmt="vn %.7f %.7f %.7f")
        np.savetxt(f, np.repeat(t, 2, axis=1), fmt="f %d//%d %d//%d %d//%d")
    return len(t)


def run_one(cfg):
    """One configuration in this process: returns its figures."""
    sys.path.insert(0, str(HERE.parents[1] / "examples"))
    sys.path.insert(0, str(HERE))
    import torch

    import qel_py_renderer as qr
    import qel_py_sdk as sdk
    from process_figures import batch_devices, peak_rss
    from scene_arrays import add, primitive, write_png

    folder = pathlib.Path(tempfile.mkdtemp(prefix="qel_large_"))
    sdk.startup()
    profile = sdk.CameraProfileAsset()
    profile.set_fov_y(FOV_Y)
    sdk.export_camera_profile_file(str(folder / "profile.json"), profile)
    scene = sdk.SceneAsset()
    uuids = []
    if cfg["kind"] == "mesh":
        mesh = OUT / f"sphere_{cfg['triangles']}.obj"

        def fill(inst):
            inst.uuid, inst.name, inst.type = sdk.generate_uuid(), "mesh", sdk.EInstanceType.Mesh
            inst.mesh_uri = str(mesh.resolve())
            uuids.append(inst.uuid)
        add(scene, "instance", fill)
        height = 1.0 / math.tan(FOV_Y / 2) + 1.2
    else:
        positions, side = grid_positions(cfg["spheres"])
        for k, p in enumerate(positions):
            uuid = sdk.generate_uuid()
            uuids.append(uuid)
            add(scene, "instance", primitive(f"sphere{k}", sdk.EPrimitiveType.Sphere, sdk.float3(*p),
                                             sdk.float3(0.8, 0.8, 0.8), uuid=uuid))
        height = VIEW_HALF_WIDTH / math.tan(FOV_Y / 2) + 1.0
        # The spheres whose bounds meet the view's square at their plane (at most 1 unit nearer).
        reach = (height - 1.0) * math.tan(FOV_Y / 2) + SPHERE_RADIUS
        visible = sum(1 for x, _, z in positions if abs(x) <= reach and abs(z) <= reach)

    def cam(c):
        c.uuid, c.resolution = sdk.generate_uuid(), sdk.uint2(SIZE, SIZE)
        c.position = sdk.float3(0.0, height, 0.0)
        rotation = look_down(height)
        if cfg.get("away"):  # looking up, away from every sphere: the cost of records out of view
            rotation = (-rotation[0], 0.0, 0.0, rotation[3])
        c.rotation = sdk.quaternion(*rotation)
        c.nearPlane, c.farPlane = 0.1, 2 * height
        c.cameraProfileURI = "profile.json"
    add(scene, "camera", cam)

    def sun(light):
        light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
        light.directional_direction = sdk.float3(-0.4, -1.0, -0.3)
        light.intensity, light.unit = math.pi, sdk.ELightUnit.Lux
    add(scene, "light", sun)
    sdk.export_scene_file(str(folder / "scene.json"), scene)
    del scene
    sdk.shutdown()

    params = qr.BridgeStartupParams()
    params.maxViewportWidth = params.maxViewportHeight = SIZE
    params.renderMode = getattr(qr.ERenderMode, cfg.get("mode", "Forward"))
    params.debugView = 0  # Meshlet, in Debug mode
    r = qr.QelRenderer()
    r.startup(params)
    started = time.perf_counter()
    loaded = r.load_scene_from_file(str(folder / "scene.json"))
    out = {"loaded": bool(loaded), "load_s": time.perf_counter() - started}
    if not loaded:
        r.shutdown()
        out["peak_rss_mib"] = peak_rss() / 2**20
        return out
    envs = cfg["envs"]
    desc = qr.BridgeUpdateDesc()
    desc.numEnvs, desc.numRigidGeom = envs, 1
    desc.reference_resize(1)
    ref = qr.SceneReference()
    ref.targetUUID, ref.nodeName = uuids[0], "mesh" if cfg["kind"] == "mesh" else "sphere0"
    desc.set_reference(0, ref)
    assert r.allocate_scene_buffers(desc), "the scene buffers were not allocated"
    data = qr.BridgeUpdateData()
    data.numRigidGeom = 1
    first = (0.0, 0.0, 0.0) if cfg["kind"] == "mesh" else grid_positions(cfg["spheres"])[0][0]
    poses = torch.tensor([first] * envs, dtype=torch.float32)
    rotations = torch.tensor([[0.0, 0.0, 0.0, 1.0]] * envs, dtype=torch.float32)
    data.rigidGeomPosPtr, data.rigidGeomRotPtr = poses, rotations
    r.update_scene_buffers(data)
    r.update()
    colours = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    del desc, ref, data
    assert r.render_batch(colours, 0)  # warm-up
    best = math.inf
    cpu0, wall0 = os.times(), time.perf_counter()
    for _ in range(cfg["repeats"]):
        t = time.perf_counter()
        assert r.render_batch(colours, 0)
        best = min(best, time.perf_counter() - t)
    cpu1, wall1 = os.times(), time.perf_counter()
    busy = ((cpu1.user + cpu1.system) - (cpu0.user + cpu0.system)) / (wall1 - wall0)
    out.update(devices=batch_devices(3), ms=best * 1e3, images_s=envs / best, busy=busy,
               md5=hashlib.md5(colours.numpy().tobytes()).hexdigest()[:12], peak_rss_mib=peak_rss() / 2**20)
    if cfg["kind"] == "spheres":
        out["visible"] = visible
        out["ms_per_sphere"] = best * 1e3 / visible
    if cfg.get("image"):
        write_png(pathlib.Path(cfg["image"]), colours[:SIZE * SIZE * 3].view(SIZE, SIZE, 3).numpy())
    r.shutdown()
    return out


def child(cfg, before, devices):
    env = dict(os.environ)
    if before:
        env["PYTHONPATH"] = before + os.pathsep + env.get("PYTHONPATH", "")
    if devices:
        env["QEL_RENDER_DEVICES"] = str(devices)
    else:
        env.pop("QEL_RENDER_DEVICES", None)
    done = subprocess.run([sys.executable, __file__, "--one", json.dumps(cfg)], env=env, capture_output=True,
                          text=True, timeout=1800)
    said = [line for line in (done.stdout + done.stderr).splitlines() if "render_batch:" in line]
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            return dict(json.loads(line[7:]), said=said)
    return {"loaded": False, "error": (done.stderr.strip().splitlines() or ["no result"])[-1][:120]}


def row(label, result):
    if not result.get("loaded"):
        return f"{label:>8} {'refused' if 'error' not in result else 'failed: ' + result['error']}" + \
            (f"  peak {result['peak_rss_mib']:.0f} MiB" if "peak_rss_mib" in result else "")
    text = (f"{label:>8} {result['ms']:9.1f} ms {result['images_s']:7.2f} img/s {result['busy']:5.2f} cores "
            f"{result['devices']:2d} dev peak {result['peak_rss_mib']:7.0f} MiB load {result['load_s']:6.2f} s "
            f"md5 {result['md5']}")
    if "ms_per_sphere" in result:
        text += f" {result['visible']:4d} in view {result['ms_per_sphere'] * 1e3:7.1f} us/sphere in view"
    for line in result.get("said", []):
        if "devices the batch's work pays for" in line:
            text += "\n         " + line.strip()
    return text


def main():
    args = sys.argv[1:]
    if args and args[0] == "--one":
        print("RESULT " + json.dumps(run_one(json.loads(args[1]))), flush=True)
        return
    before = None
    if "--before" in args:
        at = args.index("--before")
        before = str(pathlib.Path(args[at + 1]).resolve())
        del args[at:at + 2]
    repeats = 3
    if "--repeats" in args:
        at = args.index("--repeats")
        repeats = int(args[at + 1])
        del args[at:at + 2]
    quick = "--quick" in args
    args = [a for a in args if a != "--quick"]
    chosen = args or ["spheres", "views", "debug", "meshes"]
    OUT.mkdir(parents=True, exist_ok=True)
    builds = [("after", None)] + ([("before", before)] if before else [])

    def sweep(title, configs):
        print(f"== {title}", flush=True)
        for label, cfg, devices in configs:
            for name, path in builds:
                print(row(label, child(dict(cfg, repeats=repeats), path, devices)) + f"  [{name}]", flush=True)

    if "spheres" in chosen:
        sizes = [300, 1000, 5000, 10000] if quick else [300, 675, 690, 1000, 2200, 2500, 5000, 10000]
        sweep("sphere primitives, 1 view, 1 device",
              [(str(n), {"kind": "spheres", "spheres": n, "envs": 1}, 1) for n in sizes])
    if "views" in chosen:
        views = [1, 2, 3, 8, 16] if quick else [1, 2, 3, 4, 6, 8, 12, 16]
        sweep("300 sphere primitives, views on 1 device",
              [(str(v), {"kind": "spheres", "spheres": 300, "envs": v}, 1) for v in views])
    if "debug" in chosen:
        sweep("500 sphere primitives, 1 view, 1 device, Forward and Debug (Meshlet view)",
              [(mode, {"kind": "spheres", "spheres": 500, "envs": 1, "mode": mode}, 1) for mode in ("Forward", "Debug")])
    if "meshes" in chosen:
        for triangles in (1_000_000, 4_000_000):
            mesh = OUT / f"sphere_{triangles}.obj"
            if not mesh.exists():
                made = sphere_mesh(mesh, triangles)
                print(f"made {mesh} ({made} triangles)", flush=True)
            envs = [1, 12] if quick else [1, 4, 12, 16]
            sweep(f"{triangles // 1_000_000}M-triangle mesh, environments on the rule's devices",
                  [(str(e), {"kind": "mesh", "triangles": triangles, "envs": e}, None) for e in envs])


if __name__ == "__main__":
    main()
