"""Both path tracers on every core: one view and batches of views, and how busy they keep the CPUs
the process may use, in one run against another install of the renderer (before / after):

    .venv/bin/python bench/python/bench_path_tracers.py [--before PYTHON] [--repeats N] [--cpus N]
        [--modes Fast,Ref] [--envs 1,8,64]
    (or: bash scripts/bench.sh path_tracers)

The scene: a diffuse sphere (albedo 0.7, 0.35, 0.25, radius 1) resting on a ground square (albedo 0.5,
20 x 20) under a constant sky (a lat-long map of 64 x 32 texels of radiance 1); one camera of
128 x 128 pixels at 16 samples per pixel. Each case (tracer x environments) runs in a process of
its own: start-up, load, allocate_scene_buffers for that many environments, a warm-up batch, then
`repeats` timed render_batch calls into a packed RGB8 host tensor (the read-back included).
Reported per case: the seconds of a batch (the median of the repeats), images/s, the busy cores (the
process's CPU time over the wall time of the timed batches) out of the CPUs the process may use, the
devices the batch is spread over, the process's peak resident memory, how evenly the driver's
threads shared the work (the threads that worked, and their mean CPU time over the busiest one's: 1
is even; on a loaded machine the busy cores fall with the CPU the process gets, this figure much
less), and the md5 of the last batch's bytes (the same before and after when a change keeps every
image). With --before PYTHON, the interpreter of another install (as /work/main/.venv/bin/python)
runs the same cases, process by process alternating with this one, so that the machine's load falls
on both alike. --cpus N pins every case to the first N CPUs the process may use (as on machines of 2
or 6 cores). Not part of the test run; run it without the validation layer (bench.sh does). The
machine may be shared: figures are noisy then.
"""

import argparse
import contextlib
import hashlib
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
W = H = 128
SPP = 16


# The camera's turn of each layout: 10 degrees down at the ball, 80 degrees up into the sky,
# straight down at the ground (bench_path_tracer_rays.py has the last three).
TURNS = {"ball": (0.0871557, 0.0, 0.0, 0.9961947), "sky": (-0.6427876, 0.0, 0.0, 0.7660444),
         "ground": (0.7071068, 0.0, 0.0, 0.7071068), "ceiling": (0.7071068, 0.0, 0.0, 0.7071068)}

# The instances of each layout: name, primitive, position, scale, albedo and rotation (None: the
# primitive's own, a plane facing up). A plane of scale (x, 1, z) is a square of x by z, a sphere of
# scale r has radius r. bench/python/mitsuba_path_tracer_peer.py builds its scenes from this table.
GREY, BALL = (0.5, 0.5, 0.5), (0.7, 0.35, 0.25)
SKY = 1.0  # the constant sky's radiance
SHAPES = {"ball": [("ground", "Plane", (0.0, 0.0, 0.0), (20.0, 1.0, 20.0), GREY, None),
                   ("ball", "Sphere", (0.0, 1.0, 0.0), (1.0, 1.0, 1.0), BALL, None)],
          "sky": [],
          "ground": [("ground", "Plane", (0.0, 0.0, 0.0), (400.0, 1.0, 400.0), GREY, None)],
          "ceiling": [("ground", "Plane", (0.0, 0.0, 0.0), (400.0, 1.0, 400.0), GREY, None),
                      ("ceiling", "Plane", (0.0, 2.0, 0.0), (400.0, 1.0, 400.0), GREY, (1.0, 0.0, 0.0, 0.0))]}


def camera_position(layout):
    """The camera of "ball" stands 4.5 back and 1.6 up, the others' at (0, 1, 0)."""
    return (0.0, 1.6, -4.5) if layout == "ball" else (0.0, 1.0, 0.0)


def write_scene(folder, layout="ball", spp=SPP):
    """scene.json of `layout` under the constant sky: "ball" (the ball on the ground, the camera 4.5
    back and 1.6 up), "sky" (nothing), "ground" (a ground square of 400 x 400), "ceiling" (the ground
    and a square as large 2 above it, facing down); the camera elsewhere at (0, 1, 0)."""
    import numpy as np
    import qel_py_sdk as sdk

    sys.path.insert(0, str(ROOT / "examples"))
    from scene_arrays import add, env_map, primitive, write_hdr

    write_hdr(folder / "sky.hdr", np.full((32, 64, 3), SKY, dtype=np.float32))
    sdk.startup()
    try:
        scene = sdk.SceneAsset()
        for name, shape, position, scale, albedo, rotation in SHAPES[layout]:
            fill = primitive(name, getattr(sdk.EPrimitiveType, shape), sdk.float3(*position), sdk.float3(*scale),
                             albedo=sdk.float4(*albedo, 1.0))

            def turned(instance, fill=fill, rotation=rotation):
                fill(instance)
                if rotation is not None:
                    instance.rotation = sdk.quaternion(*rotation)

            add(scene, "instance", turned)

        def camera(c):
            c.uuid, c.resolution, c.spp = sdk.generate_uuid(), sdk.uint2(W, H), spp
            c.position = sdk.float3(*camera_position(layout))
            c.rotation = sdk.quaternion(*TURNS[layout])

        add(scene, "camera", camera)
        add(scene, "env_map", env_map(folder / "sky.hdr"))
        sdk.export_scene_file(str(folder / "scene.json"), scene)
        del scene
    finally:
        sdk.shutdown()


@contextlib.contextmanager
def started(mode, envs=1, layout="ball", spp=SPP):
    """A renderer in `mode` ("FastPathTracer", "RefPathTracer") with the scene of `layout` loaded and
    its buffers allocated for `envs` environments; shut down on leaving."""
    import qel_py_renderer as qr

    with tempfile.TemporaryDirectory() as temp:
        folder = pathlib.Path(temp)
        write_scene(folder, layout, spp)
        params = qr.BridgeStartupParams()
        params.maxViewportWidth, params.maxViewportHeight = W, H
        params.renderMode = getattr(qr.ERenderMode, mode)
        r = qr.QelRenderer()
        r.startup(params)
        try:
            assert r.load_scene_from_file(str(folder / "scene.json")), "the scene did not load"
            desc = qr.BridgeUpdateDesc()
            desc.numEnvs = envs
            assert r.allocate_scene_buffers(desc), "the scene buffers were not allocated"
            del desc
            assert r.update()
            yield r
        finally:
            r.shutdown()


def worker(mode, envs, repeats):
    """One case in this process: prints one JSON line of its figures."""
    import torch

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from process_figures import batch_devices, thread_times

    with started(mode, envs) as r:
        out = torch.zeros(r.color_output_size(), dtype=torch.uint8)
        assert r.render_batch(out, 0)  # warm-up: pipelines and tables
        devices = batch_devices(1)
        seconds = []
        threads0 = thread_times()
        cpu0, wall0 = time.process_time(), time.perf_counter()
        for _ in range(repeats):
            assert r.update()
            start = time.perf_counter()
            assert r.render_batch(out, 0)
            seconds.append(time.perf_counter() - start)
        busy = (time.process_time() - cpu0) / (time.perf_counter() - wall0)
        threads = thread_times()
        digest = hashlib.md5(out.numpy().tobytes()).hexdigest()
    # How evenly the driver's threads shared the work: the mean CPU time of the threads that worked
    # (at least a tenth of the busiest's) over the busiest's; 1 is even. The calling thread waits.
    worked = sorted((cpu - threads0.get(tid, ("", 0.0))[1] for tid, (_, cpu) in threads.items()
                     if tid != str(os.getpid())), reverse=True)
    worked = [t for t in worked if worked and t >= 0.1 * worked[0] > 0]
    balance = statistics.mean(worked) / worked[0] if worked else 0.0
    median = statistics.median(seconds)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": median, "images_s": envs / median, "busy": busy, "devices": devices, "rss": rss,
                      "cpus": len(os.sched_getaffinity(0)), "threads": len(worked), "balance": balance,
                      "md5": digest}), flush=True)


def launch_options(cpus=0):
    """The environment and start-up of a benchmark's process: without the validation layer, pinned
    to the first `cpus` CPUs the process may use when cpus > 0."""
    env = dict(os.environ)
    env.pop("VK_LOADER_LAYERS_ENABLE", None)
    env.pop("VK_LAYER_ENABLES", None)
    preexec = None
    if cpus:
        mask = sorted(os.sched_getaffinity(0))[:cpus]
        preexec = lambda: os.sched_setaffinity(0, mask)  # noqa: E731
    return {"env": env, "preexec_fn": preexec}


def run_python(python, args, cpus=0):
    """Runs `python args` (launch_options) and returns the last JSON line it printed."""
    done = subprocess.run([python, *args], capture_output=True, text=True, **launch_options(cpus))
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        raise RuntimeError(f"{python} {args}: {done.stdout}{done.stderr}")
    return json.loads(lines[-1])


def serve(render, reference, prepare=None):
    """Answers commands on stdin, one a line, each with one JSON line on stdout, so that a benchmark
    can time renderers that stay warm by turns: "render" (prepare(), untimed, when given, then
    render() once: its wall and process CPU seconds), "save PATH" (the last image render()
    returned, as .npy), "reference SPP PATH" (reference(SPP) as .npy) and "quit". Says
    {"ready": true} first."""
    import numpy as np

    image = None
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        words = line.split()
        reply = {}
        if words[0] == "render":
            if prepare is not None:
                prepare()
            cpu, start = time.process_time(), time.perf_counter()
            image = render()
            reply = {"seconds": time.perf_counter() - start, "cpu": time.process_time() - cpu}
        elif words[0] == "save":
            np.save(words[1], image)
        elif words[0] == "reference":
            np.save(words[2], reference(int(words[1])))
        else:
            break
        print(json.dumps(reply), flush=True)


class Server:
    """A process that serve()s: `command` started with launch_options(cpus), ready when made."""

    def __init__(self, command, cpus=0):
        self.command = command
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True, **launch_options(cpus))
        self.ask(None)

    def ask(self, request):
        """Sends `request` (none: only reads) and returns the JSON line that answers it."""
        if request is not None:
            self.process.stdin.write(request + "\n")
            self.process.stdin.flush()
        for line in self.process.stdout:
            if line.startswith("{"):
                return json.loads(line)
        self.errors.seek(0)
        raise RuntimeError(f"{' '.join(map(str, self.command))}: ended at {request!r}:\n{self.errors.read()}")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        self.process.wait()
        self.errors.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", help="the Python of another install, run alternately as 'before'")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cpus", type=int, default=0)
    parser.add_argument("--modes", default="FastPathTracer,RefPathTracer")
    parser.add_argument("--envs", default="1,8,64")
    parser.add_argument("--worker", nargs=3)
    a = parser.parse_args()
    if a.worker:
        worker(a.worker[0], int(a.worker[1]), int(a.worker[2]))
        return
    sides = [("after", sys.executable)] + ([("before", a.before)] if a.before else [])
    cpus = a.cpus or len(os.sched_getaffinity(0))
    print(f"path tracers, {W} x {H} at {SPP} spp, a sphere on a ground under a constant sky; "
          f"{cpus} CPUs the process may use; median of {a.repeats} batches")
    print(f"{'mode':16} {'views':>5} {'side':7} {'s/batch':>8} {'images/s':>9} {'busy':>10} {'devices':>7} "
          f"{'threads':>7} {'balance':>7} {'RSS MiB':>7}  md5")
    for mode in a.modes.split(","):
        mode = mode if mode.endswith("PathTracer") else mode + "PathTracer"
        for envs in map(int, a.envs.split(",")):
            figures = {}
            for name, python in (sides if envs % 2 else sides[::-1]):
                figures[name] = run_python(python, [__file__, "--worker", mode, str(envs), str(a.repeats)], a.cpus)
            for name, _ in sides:
                f = figures[name]
                print(f"{mode:16} {envs:5d} {name:7} {f['seconds']:8.3f} {f['images_s']:9.2f} "
                      f"{f['busy']:5.2f} of {f['cpus']:<2d} {f['devices']:7d} {f['threads']:7d} {f['balance']:7.2f} {f['rss']:7.0f}  {f['md5']}",
                      flush=True)
            if len(figures) == 2 and figures["before"]["md5"] != figures["after"]["md5"]:
                print("    the images differ", flush=True)


if __name__ == "__main__":
    main()
