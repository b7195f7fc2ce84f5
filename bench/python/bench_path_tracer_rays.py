"""Where a path tracer's sample time goes: what a ray that meets the scene costs, what one that
escapes to the sky costs, and what is left for the tracer's own work, for both tracers, beside
Mitsuba 3 (llvm variant) on the same scenes and CPUs:

    .venv/bin/python bench/python/bench_path_tracer_rays.py [--before PYTHON] [--repeats N] [--spp N]
        [--cpus N] [--modes Fast,Ref] [--no-mitsuba] [--reference-spp N]
    (or: bash scripts/bench.sh path_tracer_rays)

One view of 128 x 128 pixels (16 samples per pixel by default) of four scenes under the constant
sky of bench_path_tracers.py, the last three built so that every path is the same:

    ball    bench_path_tracers.py's scene: a diffuse sphere on a ground square, the camera 10
            degrees down at it;
    sky     the camera looks up into the empty sky: every camera ray escapes;
    ground  the camera looks straight down at the ground square (albedo 0.5) that fills the view:
            every camera ray meets it, and every ray leaving it escapes (nothing stands above it);
    ceiling the ground under a ceiling as large (albedo 0.5, facing down) 2 above it, the camera
            between them looking down: every ray meets the ground or the ceiling (the sky only at
            a grazing angle), up to the tracer's last bounce.

Each side renders in a process of its own that stays warm (a warm-up frame first), pinned to the
same first N CPUs the process may use (--cpus N, default all of them); the sides take turns frame
by frame (the first side of each round rotates), `repeats` rounds. The sides: this install, the
install of --before PYTHON, and Mitsuba (mitsuba_path_tracer_peer.py, with the Python of
build/reference-venv from scripts/setup_reference.sh; on by default when it exists): the path
integrator with each tracer's path length, diffuse surfaces of the same albedos, as many threads
as the CPUs.

Reported per tracer, side and scene: the seconds of a frame (the median of the rounds) and the
nanoseconds of one core per pixel sample (the process's CPU time over the samples), and from the
last three the split: the sky's figure is the tracer's cost of a sample whose rays all escape (its
own work per sample and the escaping camera ray; FastPathTracer's rasterised primary surfaces hold
no tile there and trace nothing), the ground's beyond it what a surface hit with the rays leaving
it costs, and the ceiling's beyond the ground's what the further bounces that meet a surface cost.
With Mitsuba, each engine side's ratios to it at equal samples (seconds per image, CPU per sample),
and a check that both render the same scene: the mean linear display value of each side's last
frame (the peer's radiance through the engine's display mapping, engine_display.py) should agree
within a few per cent (a gap of more than 3 % and 0.001 is flagged); then the RMSE of each side's
frame against Mitsuba's image at --reference-spp samples (each side's bias included: the engine's
sphere is a mesh, its colours are stored as 11-bit floats, RefPathTracer's material has a faint
specular lobe), and the ratio of seconds at equal error, (engine s / Mitsuba s) x (engine RMSE /
Mitsuba RMSE)^2, where an error falls with the inverse square root of the samples. Not part of the
test run; run it without the validation layer (bench.sh does).
"""

import argparse
import contextlib
import os
import pathlib
import statistics
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_path_tracers import H, W, Server, serve, started  # noqa: E402  (beside this script)

SCENES = ("sky", "ground", "ceiling")
LAYOUTS = ("ball",) + SCENES
PEER = HERE / "mitsuba_path_tracer_peer.py"
REFERENCE_PYTHON = HERE.parents[1] / "build" / "reference-venv" / "bin" / "python"


def serve_engine(mode, layout, spp):
    """This install rendering one view of `layout` in `mode` for serve()."""
    with started(mode, layout=layout, spp=int(spp)) as r:
        r.render_frame(0)  # warm-up

        def prepare():
            assert r.update()

        serve(lambda: r.render_frame(0).numpy().copy(), None, prepare)


def measure(sides, mode, layout, a, folder):
    """{side: {"seconds", "ns", "image" (sRGB bytes)}} of one scene, the sides taking turns; with
    Mitsuba, its reference image under "reference"."""
    from engine_display import display_bytes

    names = [name for name, _ in sides]
    times = {name: [] for name in names}
    out = {}
    with contextlib.ExitStack() as stack:
        servers = {}
        for name, command in sides:
            servers[name] = Server([*command, mode, layout, str(a.spp)], a.cpus)
            stack.callback(servers[name].close)
        for round_ in range(a.repeats):
            for name in names[round_ % len(names):] + names[:round_ % len(names)]:
                times[name].append(servers[name].ask("render"))
        for name in names:
            servers[name].ask(f"save {folder / name}.npy")
        if "Mitsuba" in servers:
            servers["Mitsuba"].ask(f"reference {a.reference_spp} {folder / 'reference'}.npy")
    import numpy as np

    def image(name):
        pixels = np.load(folder / f"{name}.npy")
        return display_bytes(pixels) if pixels.dtype != np.uint8 else pixels

    for name in names:
        out[name] = {"seconds": statistics.median(t["seconds"] for t in times[name]),
                     "ns": statistics.median(t["cpu"] for t in times[name]) / (W * H * a.spp) * 1e9,
                     "image": image(name)}
    if "Mitsuba" in names:
        out["reference"] = image("reference")
    return out


def report(mode, sides, rows):
    """The tables of one tracer: per side the seconds and CPU ns of each scene and the split; with
    Mitsuba, the engine sides' ratios, the mean check and the error at equal samples."""
    from engine_display import linear, rmse

    for name, _ in sides:
        f = rows[name]
        print(f"{mode:16} {name:7} " + " ".join(f"{f[s]['seconds']:9.3f} {f[s]['ns']:9.0f}" for s in LAYOUTS) +
              f" {f['ground']['ns'] - f['sky']['ns']:8.0f} {f['ceiling']['ns'] - f['ground']['ns']:10.0f}",
              flush=True)
    if "Mitsuba" not in rows:
        return
    peer = rows["Mitsuba"]
    for name, _ in sides[:-1]:
        f = rows[name]
        print(f"{mode:16} {name + '/Mi':7} " +
              " ".join(f"{f[s]['seconds'] / peer[s]['seconds']:8.1f}x {f[s]['ns'] / peer[s]['ns']:8.1f}x"
                       for s in LAYOUTS), flush=True)
    for layout in LAYOUTS:
        reference = rows["reference"][layout]
        means = {name: linear(rows[name][layout]["image"]).mean() for name, _ in sides}
        errors = {name: rmse(rows[name][layout]["image"], reference) for name, _ in sides}
        line = f"    {layout:8} mean " + ", ".join(f"{name} {m:.4f}" for name, m in means.items())
        line += "; RMSE " + ", ".join(f"{name} {e:.4f}" for name, e in errors.items())
        for name, _ in sides[:-1]:
            gap = means[name] - means["Mitsuba"]
            line += f"; {name} mean {gap / max(means['Mitsuba'], 1e-3):+.1%}"
            line += " (NOT THE SAME SCENE?)" if abs(gap) > 0.03 * means["Mitsuba"] + 1e-3 else ""
            if errors["Mitsuba"] > 1e-3:  # not where both are exact or black
                ratio = (rows[name][layout]["seconds"] / peer[layout]["seconds"] *
                         (errors[name] / errors["Mitsuba"]) ** 2)
                line += f", {ratio:.1f}x at equal error"
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", help="the Python of another install, run by turns as 'before'")
    parser.add_argument("--repeats", type=int, default=3, help="rounds of one frame a side")
    parser.add_argument("--spp", type=int, default=16)
    parser.add_argument("--cpus", type=int, default=0, help="pin every side to the first N CPUs")
    parser.add_argument("--modes", default="FastPathTracer,RefPathTracer")
    parser.add_argument("--mitsuba", action=argparse.BooleanOptionalAction, default=REFERENCE_PYTHON.exists(),
                        help="Mitsuba as a side (default: when build/reference-venv exists)")
    parser.add_argument("--reference-spp", type=int, default=1024, help="Mitsuba's reference image")
    parser.add_argument("--serve", nargs=3, metavar=("MODE", "LAYOUT", "SPP"))
    a = parser.parse_args()
    if a.serve:
        serve_engine(*a.serve)
        return
    if a.mitsuba and not REFERENCE_PYTHON.exists():
        parser.error(f"--mitsuba: {REFERENCE_PYTHON} does not exist (run scripts/setup_reference.sh)")
    sides = [("after", [sys.executable, __file__, "--serve"])]
    sides += [("before", [a.before, __file__, "--serve"])] if a.before else []
    sides += [("Mitsuba", [str(REFERENCE_PYTHON), str(PEER)])] if a.mitsuba else []
    cpus = a.cpus or len(os.sched_getaffinity(0))
    print(f"per pixel sample, one view of {W} x {H} at {a.spp} spp, {cpus} CPUs; seconds of a frame and "
          f"CPU ns of one core per pixel sample (median of {a.repeats} rounds); load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'mode':16} {'side':7} " + " ".join(f"{s + ' s':>9} {s + ' ns':>9}" for s in LAYOUTS) +
          f" {'hit ns':>8} {'bounces ns':>10}")
    for mode in a.modes.split(","):
        mode = mode if mode.endswith("PathTracer") else mode + "PathTracer"
        rows = {name: {} for name, _ in sides}
        rows["reference"] = {}
        with tempfile.TemporaryDirectory() as temp:
            for layout in LAYOUTS:
                figures = measure(sides, mode, layout, a, pathlib.Path(temp))
                for name, f in figures.items():
                    rows[name][layout] = f
        report(mode, sides, rows)
    print(f"load average at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
