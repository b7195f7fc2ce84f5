"""Content at the sizes real assets come in: how load time, frame time and the peak resident set grow
with the size of one kind of content, one process per size (so that each peak is that size's own),
optionally against another build of the engine run the same way, size by size.

Each sweep is a module of asset_sweeps/ (its docstring says what it sweeps), holding
    SIZES        the sizes swept by default (and QUICK_SIZES, fewer, for --quick)
    UNIT         what one size counts ("splat", "pixel", "texel")
    measure(size, workdir) -> dict
                 runs in the size's own process; returns at least "seconds" (the figure the sweep
                 times), and any other figures to print ("load_s", "frame_ms", "warnings", ...)

    .venv/bin/python bench/python/bench_asset_sizes.py [SWEEP ...] [--sizes N,N,...] [--quick]
        [--before DIR]
    (or: bash scripts/bench.sh asset_sizes)

Reported per size and build: the sweep's figures, the peak resident set (VmHWM) and the marginal
bytes and seconds a unit between one size and the one before. --before DIR runs every size a second
time with the modules found in DIR first on the Python path (a copy of another build's installed
qel_py_* modules, their host driver and assets). Not part of the test run; run it without the
validation layer (bench.sh does).
"""

import argparse
import importlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
OUT = pathlib.Path("build/bench/asset_sizes")


def sweeps():
    return sorted(p.stem for p in (HERE / "asset_sweeps").glob("*.py") if not p.stem.startswith("_"))


def run_one(sweep, size, workdir):
    """In the size's own process: the sweep's figures and the process's peak resident set."""
    sys.path.insert(0, str(HERE))
    from process_figures import peak_rss

    module = importlib.import_module(f"asset_sweeps.{sweep}")
    figures = module.measure(size, pathlib.Path(workdir))
    figures["peak_mib"] = peak_rss() / 2**20
    print(json.dumps(figures))


def spawn(sweep, size, before):
    env = dict(os.environ)
    if before:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [before, env.get("PYTHONPATH")]))
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=OUT) as workdir:
        done = subprocess.run([sys.executable, __file__, "--one", sweep, str(size), workdir], env=env,
                              capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def report(sweep, unit, rows):
    print(f"\n== {sweep} (a {unit})")
    previous = {}
    for size, build, figures in rows:
        if "error" in figures:
            print(f"{size:>12,} {build:>7}  failed: {figures['error']}")
            continue
        line = f"{size:>12,} {build:>7}  " + "  ".join(
            f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}" for k, v in figures.items())
        last = previous.get(build)
        if last and size > last[0]:
            units = size - last[0]
            line += "  | a %s: %.0f bytes, %.3g us" % (unit, (figures["peak_mib"] - last[1]["peak_mib"]) * 2**20 / units,
                                                     (figures["seconds"] - last[1]["seconds"]) * 1e6 / units)
        previous[build] = (size, figures)
        print(line, flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        run_one(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sweeps", nargs="*", help="of: " + ", ".join(sweeps()) + " (default: all)")
    parser.add_argument("--sizes", help="comma-separated sizes in place of the sweep's own")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--before", help="a folder holding another build's modules, run size by size beside this one")
    args = parser.parse_args()
    unknown = set(args.sweeps) - set(sweeps())
    if unknown:
        parser.error("no sweep " + ", ".join(sorted(unknown)) + "; the sweeps are " + ", ".join(sweeps()))
    sys.path.insert(0, str(HERE))
    for sweep in args.sweeps or sweeps():
        module = importlib.import_module(f"asset_sweeps.{sweep}")
        sizes = ([int(s) for s in args.sizes.split(",")] if args.sizes
                 else getattr(module, "QUICK_SIZES", module.SIZES) if args.quick else module.SIZES)
        rows = []
        for size in sizes:
            if args.before:
                rows.append((size, "before", spawn(sweep, size, args.before)))
            rows.append((size, "now", spawn(sweep, size, None)))
        report(sweep, module.UNIT, rows)


if __name__ == "__main__":
    main()
