"""A soak of render_batch from Python: memory over many batches, scene load/unload cycles and
start-up/shutdown cycles, on the soak scene (a ball over a plane under a sun, 4 environments x 2
cameras at 64 x 64, the ball placed per environment), and over bare start-up/shutdown cycles (no
scene, no batch).

    .venv/bin/python bench/python/soak_render_batch.py [batches] [load cycles] [start cycles] [bare cycles]
    (defaults 10000 500 200 200; QEL_RENDER_DEVICES=1 for the one-device figures)

Each phase warms up first (a tenth of its rounds, at least 5), then reports the resident set
(VmRSS) and the live C heap (glibc mallinfo2: bytes in use in every arena and in mmapped blocks, the
engine's allocations included) after the warm-up, half-way and at the end, and the growth per round
over all the rounds and over the second half; beside them the wall time per round, the devices the
batch uses (read from the host-memory CUDA driver: every device maps its shared buffers into it,
rigid position and rotation, colour) and the machine's load. Not part of the test run; run it
without the validation layer. Figures are noisy on a shared machine.

Measured: batches and load/unload cycles stay flat (the C heap within a few bytes a round; a
transient of some MiB may fall into one phase's window and leave in the next). The start/shutdown
phase's batch leaves transients of some KB a round in the heap figure, too much to see a growth of
some hundred bytes a cycle; the bare cycles (the heap read after malloc_trim) show one: a cycle
that kept an exit-handler registration grew the heap 540 B a cycle, now 30 B a cycle over 200
cycles, all of it in the first 50.
Over start-up/shutdown cycles the C heap stays flat while the resident set rises for about 100
cycles and then levels off: glibc's per-thread arenas keep the high-water marks of the driver's
threads (28 at every start-up, all joined at shutdown), and the next start-up's threads reuse those
arenas. The module's shutdown gives their free pages back (malloc_trim); with no rasteriser threads
(LP_NUM_THREADS=0) the growth is 5 KB a cycle, with MALLOC_ARENA_MAX=1 13 KB, both the host's
settings to choose. docs/performance.md has the
figures.
"""

import ctypes
import os
import pathlib
import sys
import tempfile
import time

import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from render_scene import view  # noqa: E402
from scene_arrays import add, primitive  # noqa: E402
from process_figures import batch_devices, rss  # noqa: E402  (beside this script)

ENVS, CAMERAS, SIDE = 4, 2, 64
ARGS = [int(a) for a in sys.argv[1:]]
BATCHES, LOADS, STARTS, BARE = (ARGS + [10000, 500, 200, 200][len(ARGS):])[:4]


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = MallInfo2


def heap(trim=False):
    if trim:
        _libc.malloc_trim(0)
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def write_scene(folder):
    sdk.startup()
    ball = sdk.generate_uuid()
    scene = sdk.SceneAsset()
    add(scene, "instance", primitive("ground", sdk.EPrimitiveType.Plane, sdk.float3(0, 0, 0), sdk.float3(20, 1, 20)))
    add(scene, "instance", primitive("ball", sdk.EPrimitiveType.Sphere, sdk.float3(0, 0.5, 0), sdk.float3(1, 1, 1),
                                     uuid=ball, albedo=sdk.float4(0.9, 0.05, 0.05, 1.0)))

    def sun(light):
        light.uuid, light.type = sdk.generate_uuid(), sdk.ELightType.Directional
        light.directional_direction = sdk.float3(-0.3, -1.0, -0.4)
        light.intensity, light.unit = 3.0, sdk.ELightUnit.Lux

    add(scene, "light", sun)
    for position, rotation in ((sdk.float3(0, 1.5, 6), view(180, 10)), (sdk.float3(4, 3, 0), view(270, 30))):
        def camera(c, position=position, rotation=rotation):
            c.uuid, c.position, c.rotation, c.resolution = sdk.generate_uuid(), position, rotation, sdk.uint2(SIDE, SIDE)
        add(scene, "camera", camera)
    path = folder / "soak.json"
    sdk.export_scene_file(str(path), scene)
    del scene
    sdk.shutdown()
    return path, ball


class Soak:
    def __init__(self, path, ball):
        self.path, self.ball = path, ball
        self.positions = torch.tensor([[0.4 * e - 0.6, 0.5, 0.1 * e] for e in range(ENVS)], dtype=torch.float32)
        self.rotations = torch.tensor([[0.0, 0.0, 0.0, 1.0]] * ENVS, dtype=torch.float32)
        self.r = None

    def start(self):
        params = qr.BridgeStartupParams()
        params.maxViewportWidth, params.maxViewportHeight = SIDE, SIDE
        params.renderMode = qr.ERenderMode.Forward
        self.r = qr.QelRenderer()
        self.r.startup(params)
        self.load()

    def load(self):
        assert self.r.load_scene_from_file(str(self.path)), "the scene did not load"
        desc = qr.BridgeUpdateDesc()
        desc.numEnvs, desc.numRigidGeom = ENVS, 1
        desc.reference_resize(1)
        ref = qr.SceneReference()
        ref.targetUUID, ref.nodeName = self.ball, "ball"
        desc.set_reference(0, ref)
        assert self.r.allocate_scene_buffers(desc), "the scene buffers were not allocated"
        data = qr.BridgeUpdateData()
        data.numRigidGeom = 1
        data.rigidGeomPosPtr, data.rigidGeomRotPtr = self.positions, self.rotations
        assert self.r.update_scene_buffers(data)
        self.out = torch.zeros(self.r.color_output_size(), dtype=torch.uint8)

    def batch(self):
        assert self.r.render_batch(self.out, 0)

    def reload(self):
        assert self.r.unload_scene()
        self.load()
        self.batch()

    def restart(self):
        self.stop()
        self.start()
        self.batch()

    def stop(self):
        self.r.shutdown()
        self.r = None


def bare_cycle():
    """A renderer started and shut down, with no scene."""
    params = qr.BridgeStartupParams()
    params.maxViewportWidth, params.maxViewportHeight = SIDE, SIDE
    params.renderMode = qr.ERenderMode.Forward
    r = qr.QelRenderer()
    r.startup(params)
    r.shutdown()


def phase(name, rounds, step, trim=False):
    if rounds <= 0:
        return
    warm = max(5, rounds // 10)
    for _ in range(warm):
        step()
    begin = (rss(), heap(trim), time.perf_counter())
    for _ in range(rounds // 2):
        step()
    half = rss()
    for _ in range(rounds - rounds // 2):
        step()
    end = (rss(), heap(trim), time.perf_counter())
    mib = 1 << 20
    print(f"  {name:22s} {rounds:6d} rounds after {warm} warm-up: RSS {begin[0] / mib:7.1f} -> {half / mib:7.1f} -> "
          f"{end[0] / mib:7.1f} MiB ({(end[0] - begin[0]) / rounds:+8.1f} B a round; second half "
          f"{(end[0] - half) / (rounds - rounds // 2):+8.1f}), live heap {begin[1] / mib:7.1f} -> {end[1] / mib:7.1f} MiB "
          f"({(end[1] - begin[1]) / rounds:+8.1f} B a round), {(end[2] - begin[2]) / rounds * 1e3:7.2f} ms a round",
          flush=True)


def main():
    with tempfile.TemporaryDirectory() as folder:
        path, ball = write_scene(pathlib.Path(folder))
        soak = Soak(path, ball)
        started = time.perf_counter()
        soak.start()
        soak.batch()
        startup = time.perf_counter() - started
        print(f"soak: {ENVS} envs x {CAMERAS} cameras at {SIDE}x{SIDE}, QEL_RENDER_DEVICES="
              f"{os.environ.get('QEL_RENDER_DEVICES', '(unset)')}, start-up to the first batch {startup:.2f} s, "
              f"{batch_devices(3)} device(s), RSS {rss() / (1 << 20):.1f} MiB, machine load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        phase("batches", BATCHES, soak.batch)
        phase("load/unload cycles", LOADS, soak.reload)
        phase("start/shutdown cycles", STARTS, soak.restart)
        soak.stop()
        phase("bare start/shutdown", BARE, bare_cycle, trim=True)
        print(f"  machine load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
