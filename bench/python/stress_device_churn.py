"""Start-up and shutdown cycles under the validation layer, several processes at once, to show that
no device is made or destroyed while another thread calls the driver (gpu/device_churn.h): each
cycle starts a Forward renderer (its compile-ahead helpers take the first frame's programs), loads
the quick start's sphere, allocates a batch that takes further devices, renders it and shuts down.
A layer that keeps its devices in one unlocked table crashed about once in 3,100 such start-ups
when devices were made on the helpers' threads and on the further devices' threads at once.

    bash -c 'source scripts/env.sh && .venv/bin/python bench/python/stress_device_churn.py \\
        [--processes 3] [--cycles 200] [--cpus 8]'

--cpus N runs every process on N CPUs (its affinity: the helper and device counts follow it); on
a machine with fewer cores, more processes than cores make the threads interleave more. Every
process gets a new, empty driver shader cache, so its first cycle compiles cold. Reported: the
start-ups, the processes that died (with their signal), and the validation errors printed. Not
part of the test run: it takes minutes and its outcome is a rate.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_cold_start import HEIGHT, WIDTH, sphere_scene  # noqa: E402  (the quick start's scene)

ENVS = 6


def child(cycles, folder):
    import torch
    import qel_py_renderer as qr
    path = sphere_scene(folder)
    for _ in range(cycles):
        params = qr.BridgeStartupParams()
        params.maxViewportWidth, params.maxViewportHeight = WIDTH, HEIGHT
        params.renderMode = qr.ERenderMode.Forward
        params.maxBatchDevices = 3
        r = qr.QelRenderer()
        r.startup(params)
        assert r.load_scene_from_file(path)
        desc = qr.BridgeUpdateDesc(); desc.numEnvs = ENVS
        assert r.allocate_scene_buffers(desc) and r.update()
        out = torch.zeros(r.color_output_size(), dtype=torch.uint8)
        assert r.render_batch(out, 0)
        r.shutdown()
    print(f"CYCLES {cycles}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--cycles", type=int, default=200, help="start-ups per process")
    parser.add_argument("--rounds", type=int, default=1, help="process batches one after the other")
    parser.add_argument("--cpus", type=int, default=8)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.cycles, args.child)
        return
    if "VK_INSTANCE_LAYERS" not in os.environ and "VK_LOADER_LAYERS_ENABLE" not in os.environ:
        print("warning: no validation layer named in the environment (source scripts/env.sh)", file=sys.stderr)
    cpus = sorted(os.sched_getaffinity(0))
    affinity = ",".join(str(cpus[i % len(cpus)]) for i in range(min(args.cpus, len(cpus))))
    env = dict(os.environ, QEL_RENDER_DEVICE_SHARE_NS="1")
    started = died = errors = 0
    t0 = time.time()
    for _ in range(args.rounds):
        with tempfile.TemporaryDirectory() as root:
            children = []
            for p in range(args.processes):
                folder = pathlib.Path(root) / f"p{p}"
                folder.mkdir()
                child_env = dict(env, MESA_SHADER_CACHE_DIR=str(folder / "cache"))
                cmd = ["taskset", "-c", affinity, sys.executable, __file__, "--child", str(folder),
                       "--cycles", str(args.cycles)]
                children.append(subprocess.Popen(cmd, env=child_env, stdout=subprocess.PIPE,
                                                 stderr=subprocess.STDOUT, text=True))
            for c in children:
                out, _ = c.communicate()
                done = re.search(r"^CYCLES (\d+)$", out, re.M)
                started += int(done.group(1)) if done else 0
                errors += len(re.findall(r"Validation Error", out))
                if c.returncode != 0:
                    died += 1
                    print(f"process died: exit {c.returncode}\n" + out[-3000:], file=sys.stderr)
    print(f"{started} start-ups completed, {died} processes died, {errors} validation errors, "
          f"{time.time() - t0:.0f} s")
    sys.exit(1 if died or errors else 0)


if __name__ == "__main__":
    main()
