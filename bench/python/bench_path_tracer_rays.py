"""Where a path tracer's sample time goes: what a ray that meets the scene costs, what one that
escapes to the sky costs, and what is left for the tracer's own work, for both tracers:

    .venv/bin/python bench/python/bench_path_tracer_rays.py [--before PYTHON] [--repeats N] [--spp N]
    (or: bash scripts/bench.sh path_tracer_rays)

One view of 128 x 128 pixels (16 samples per pixel by default) of three scenes under the constant
sky of bench_path_tracers.py, each built so that every path is the same:

    sky     the camera looks up into the empty sky: every camera ray escapes;
    ground  the camera looks straight down at the ground square (albedo 0.5) that fills the view:
            every camera ray meets it, and every ray leaving it escapes (nothing stands above it);
    ceiling the ground under a ceiling as large (albedo 0.5, facing down) 2 above it, the camera
            between them looking down: every ray meets the ground or the ceiling (the sky only at
            a grazing angle), up to the tracer's last bounce.

Reported per tracer and scene: the seconds of the frame (the median of the repeats, after a warm-up
frame) and the nanoseconds of one core per pixel sample (the process's CPU time over the samples),
and from the three the split: the sky's figure is the tracer's cost of a sample whose rays all
escape (its own work per sample and the escaping camera ray; FastPathTracer's rasterised primary
surfaces hold no tile there and trace nothing), the ground's beyond it what a surface hit with the
rays leaving it costs, and the ceiling's beyond the ground's what the further bounces that meet a
surface cost. Each case runs in a process of its own. With --before PYTHON another install runs the same
cases alternately. Not part of the test run; run it without the validation layer (bench.sh does).
"""

import argparse
import json
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_path_tracers import H, W, run_python, started  # noqa: E402  (beside this script)

SCENES = ("sky", "ground", "ceiling")


def worker(mode, layout, spp, repeats):
    with started(mode, layout=layout, spp=spp) as r:
        r.render_frame(0)  # warm-up
        seconds, cpu = [], []
        for _ in range(repeats):
            assert r.update()
            c, start = time.process_time(), time.perf_counter()
            r.render_frame(0)
            seconds.append(time.perf_counter() - start)
            cpu.append(time.process_time() - c)
    samples = W * H * spp
    print(json.dumps({"seconds": statistics.median(seconds), "ns": statistics.median(cpu) / samples * 1e9}),
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--spp", type=int, default=16)
    parser.add_argument("--worker", nargs=4)
    a = parser.parse_args()
    if a.worker:
        worker(a.worker[0], a.worker[1], int(a.worker[2]), int(a.worker[3]))
        return
    sides = [("after", sys.executable)] + ([("before", a.before)] if a.before else [])
    print(f"per pixel sample, one view of {W} x {H} at {a.spp} spp, {len(os.sched_getaffinity(0))} CPUs; "
          f"CPU ns of one core per pixel sample (median of {a.repeats} frames)")
    print(f"{'mode':16} {'side':7} " + " ".join(f"{s + ' s':>9} {s + ' ns':>9}" for s in SCENES) +
          f" {'hit ns':>8} {'bounces ns':>10}")
    for mode in ("FastPathTracer", "RefPathTracer"):
        rows = {name: {} for name, _ in sides}
        for layout in SCENES:
            for name, python in sides:
                rows[name][layout] = run_python(python, [__file__, "--worker", mode, layout, str(a.spp),
                                                         str(a.repeats)])
        for name, _ in sides:
            f = rows[name]
            print(f"{mode:16} {name:7} " + " ".join(f"{f[s]['seconds']:9.3f} {f[s]['ns']:9.0f}" for s in SCENES) +
                  f" {f['ground']['ns'] - f['sky']['ns']:8.0f} {f['ceiling']['ns'] - f['ground']['ns']:10.0f}",
                  flush=True)


if __name__ == "__main__":
    main()
