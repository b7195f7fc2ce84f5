"""render_batch at the sizes learning users run: many environments x 2 cameras of small images, on
the soak scene (a ball over a plane under a sun, the ball placed per environment), one process per
case:

    Forward                        256, 1,024, 4,096 environments x 2 cameras at 64 x 64; 1,024 x 2 at 128 x 128
    FastPathTracer, RefPathTracer  256, 1,024 x 2 at 64 x 64; 1,024 x 2 at 128 x 128

    .venv/bin/python bench/python/bench_large_batch.py [--batches N] [--previous PATH] [--only MODE[:ENVS[:SIDE]]]...
    (or: bash scripts/bench.sh large_batch)

Each case runs in a fresh process: start-up, scene load, allocate_scene_buffers (the soak's steps,
its scene at the case's size), the render mode set, one warm-up batch
(the programs compiled on first use), then N timed batches (default 3) into a packed host tensor.
Reported per case: the devices the batch uses, images/s (the best batch), the peak resident set
(VmHWM) and what each store grew by from right before start-up to after the batches.
The stores, read from the process's mappings (/proc/self/smaps) and the C heap (glibc mallinfo2):
  device        the driver's device memory (lavapipe maps every allocation as a memfd of its own);
  anonymous     the rest of the anonymous memory: the C heap's arenas and blocks (the engine's
                records, the driver's state and command recording), thread stacks;
  files         mapped files (code, the shader cache);
  heap in use   of the anonymous memory, the C heap's bytes in use.
Then the bytes a view by store: between two sizes of one mode and side on the same devices, what
the further views added over their count, so that the devices' own memory cancels out.
The md5 of the packed images after the batches is printed, to check that a change keeps every byte.
With --previous PATH every case runs a second time with the modules found in PATH first on
PYTHONPATH (a copy of the previous build's three modules and their assets), case by case, and
the ratios after / before are printed. Heavy (the largest case holds 8,192 images, the previous
build's near 8 GB): run it alone, without the validation layer. Not part of the test run.
"""

import argparse
import ctypes
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
CASES = [("Forward", 256, 64), ("Forward", 1024, 64), ("Forward", 4096, 64), ("Forward", 1024, 128)]
for _mode in ("FastPathTracer", "RefPathTracer"):
    CASES += [(_mode, 256, 64), (_mode, 1024, 64), (_mode, 1024, 128)]
CAMERAS = 2
MIB = 1 << 20


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def stores():
    """The process's stores now, in bytes: the resident device memory (lavapipe maps each
    allocation as a memfd of its own), the resident anonymous memory (the C heap's arenas and
    blocks, thread stacks), the rest of the resident set (mapped files: code, the shader cache) and,
    of the anonymous memory, the C heap in use (glibc mallinfo2)."""
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    figures = {"device": 0, "anonymous": 0, "files": 0, "heap in use": info.uordblks + info.hblkhd}
    name = ""
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                fields = line.split()
                name = fields[5] if len(fields) > 5 else ""
            elif head == "Rss:":
                kib = int(line.split()[1]) * 1024
                if name.startswith("/memfd:"):
                    figures["device"] += kib
                elif name == "" or name.startswith("["):
                    figures["anonymous"] += kib
                else:
                    figures["files"] += kib
    return figures


def run_case(mode, envs, side, batches):
    """One case in this process; prints its figures as one JSON line."""
    import torch

    import qel_py_renderer as qr

    sys.path.insert(0, str(HERE))
    sys.argv = sys.argv[:1]  # the soak reads its own arguments when imported: none here
    import soak_render_batch as soak
    from process_figures import batch_devices, peak_rss

    soak.ENVS, soak.SIDE = envs, side
    with tempfile.TemporaryDirectory() as folder:
        path, ball = soak.write_scene(pathlib.Path(folder))
        case = soak.Soak(path, ball)
        # The ball over the middle of the ground in every environment, placed apart per environment.
        case.positions = torch.tensor([[0.4 * (e % 8) - 1.4, 0.5, 0.1 * (e // 8 % 16)] for e in range(envs)],
                                      dtype=torch.float32)
        before = stores()
        case.start()  # start-up, scene load, allocate_scene_buffers, the poses uploaded (in Forward)
        r = case.r
        assert r.set_render_mode(getattr(qr.ERenderMode, mode))
        case.batch()  # into the soak's packed host tensor, case.out
        best = float("inf")
        for _ in range(batches):
            started = time.perf_counter()
            case.batch()
            best = min(best, time.perf_counter() - started)
        after = stores()
        views = envs * CAMERAS
        figures = {
            "devices": batch_devices(3),
            "images_per_s": views / best,
            "peak_rss": peak_rss(),
            "views": views,
            "grown": {k: after[k] - before[k] for k in after},
            "md5": hashlib.md5(case.out.numpy().tobytes()).hexdigest(),
        }
        case.stop()
    print("FIGURES " + json.dumps(figures), flush=True)


def spawn(case, batches, pythonpath):
    mode, envs, side = case
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath + os.pathsep + env.get("PYTHONPATH", "")
    run = subprocess.run([sys.executable, __file__, "--case", f"{mode}:{envs}:{side}", "--batches", str(batches)],
                         env=env, capture_output=True, text=True)
    for line in run.stdout.splitlines():
        if line.startswith("FIGURES "):
            return json.loads(line[len("FIGURES "):])
    sys.stderr.write(run.stdout[-2000:] + run.stderr[-2000:])
    return None


def describe(f):
    grown = f["grown"]
    return (f"{f['devices']:2d} dev {f['images_per_s']:7.0f} images/s, peak RSS {f['peak_rss'] / MIB:6.0f} MiB, "
            f"grown by " + ", ".join(f"{k} {v / MIB:6.1f}" for k, v in grown.items()) + " MiB")


def per_view(small, large):
    """Bytes a view by store between two cases of one mode and side on the same devices: what the
    further views added, over their count (the devices' own memory cancels out)."""
    views = large["views"] - small["views"]
    return ", ".join(f"{k} {(large['grown'][k] - small['grown'][k]) / views / 1024:7.1f}" for k in large["grown"]) + " KiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--batches", type=int, default=3)
    parser.add_argument("--previous", help="a folder holding the previous build's modules")
    parser.add_argument("--only", action="append", help="MODE[:ENVS[:SIDE]], repeatable")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        mode, envs, side = args.case.split(":")
        run_case(mode, int(envs), int(side), args.batches)
        return
    cases = CASES
    if args.only:
        def chosen(case):
            for o in args.only:
                parts = o.split(":")
                if all(str(c) == p for c, p in zip(case, parts)):
                    return True
            return False
        cases = [c for c in CASES if chosen(c)]
    print(f"large batches: x {CAMERAS} cameras, {args.batches} timed batches, machine load "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    results = {}
    for case in cases:
        name = f"{case[0]:14s} {case[1]:5d} x {CAMERAS} at {case[2]:3d}"
        now = spawn(case, args.batches, None)
        results[case, "now"] = now
        print(f"{name}  {describe(now) if now else 'failed'}  md5 {now['md5'] if now else '-'}", flush=True)
        if args.previous:
            was = spawn(case, args.batches, args.previous)
            results[case, "was"] = was
            print(f"{'  previous':30s}  {describe(was) if was else 'failed'}  md5 {was['md5'] if was else '-'}", flush=True)
            if now and was:
                same = "same images" if now["md5"] == was["md5"] else "IMAGES DIFFER"
                print(f"{'  after / before':30s}  images/s {now['images_per_s'] / was['images_per_s']:.2f}x, peak RSS "
                      f"{now['peak_rss'] / was['peak_rss']:.2f}x, {same}", flush=True)

    print("bytes a view by store, between two sizes of one mode and side (the same devices):")
    for (mode, envs, side), build in list(results):
        larger = [c for c in cases if c[0] == mode and c[2] == side and c[1] > envs]
        if not larger or results[(mode, envs, side), build] is None:
            continue
        other = min(larger, key=lambda c: c[1])
        small, large = results[(mode, envs, side), build], results.get((other, build))
        if large is None or small["devices"] != large["devices"]:
            continue
        label = "previous" if build == "was" else "now"
        print(f"  {mode:14s} {envs:5d} -> {other[1]:5d} x {CAMERAS} at {side:3d} {label:8s}  {per_view(small, large)}",
              flush=True)


if __name__ == "__main__":
    main()
