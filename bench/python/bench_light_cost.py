"""What lights cost: every light is evaluated at every shaded point, also beyond its range, so far
lights that add nothing to the image still cost their evaluation:

    .venv/bin/python bench/python/bench_light_cost.py [--lights 0,64,1024] [--repeats N] [--spp N]
    (or: bash scripts/bench.sh light_cost)

The scene: a ball on a ground square under the sun, one camera of 256 x 256 pixels; then the same
scene with n point lights (10 cd, range 0.5 m) on a ring 100 m away, where their range window makes
them add exactly nothing. For each count and mode (Forward, FastPathTracer and RefPathTracer at
`spp` samples per pixel): ms a frame (render_frame and its read-back, the median of `repeats`
after a warm-up frame), the ratio to the scene without point lights, and the md5 of the image (the
same for every count: the far lights change no byte). One process, the scenes loaded one after the
other. Not part of the test run; run it without the validation layer (bench.sh does).
"""

import argparse
import hashlib
import math
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import qel_py_renderer as qr  # noqa: E402
from renderer_support import allocate, camera, params, point_light, primitive, view, write_scene  # noqa: E402

W = H = 256
MODES = (("Forward", qr.ERenderMode.Forward), ("FastPathTracer", qr.ERenderMode.FastPathTracer),
         ("RefPathTracer", qr.ERenderMode.RefPathTracer))


def ring(count):
    """`count` point lights 100 m from the origin, 5 m up, each with a range of 0.5 m."""
    return [point_light((100.0 * math.cos(2 * math.pi * k / count), 5.0, 100.0 * math.sin(2 * math.pi * k / count)),
                        10.0, light_range=0.5) for k in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lights", type=lambda t: [int(x) for x in t.split(",")], default=[0, 64, 1024])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--spp", type=int, default=4)
    args = parser.parse_args()
    r = qr.QelRenderer()
    r.startup(params(W, H))
    results = {}
    try:
        with tempfile.TemporaryDirectory() as folder:
            for count in args.lights:
                sub = pathlib.Path(folder) / str(count)
                sub.mkdir()
                path, _ = write_scene(sub, [camera(W, H, (0.4, 1.5, 5.0), view(184, 12), spp=args.spp)],
                                      [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                                       primitive("ball", "Sphere", (0, 0.5, 0), albedo=(0.9, 0.4, 0.2, 1))],
                                      lights=ring(count))
                assert r.load_scene_from_file(str(path)) and allocate(r)
                for name, mode in MODES:
                    assert r.set_render_mode(mode)
                    r.render_frame(0)  # warm-up: the programs of this light count
                    times = []
                    # A loaded scene's camera counts its frames from 0: the path tracers' last frame draws
                    # the same samples for every light count, so that its bytes compare.
                    for _ in range(args.repeats):
                        start = time.perf_counter()
                        image = r.render_frame(0).clone()
                        times.append(time.perf_counter() - start)
                    results[count, name] = (statistics.median(times) * 1e3,
                                            hashlib.md5(image.numpy().tobytes()).hexdigest())
                assert r.unload_scene()
    finally:
        r.shutdown()
    print(f"{'lights':>6} {'mode':>15} {'ms/frame':>9} {'x none':>7}  md5 of the last frame")
    for (count, name), (ms, digest) in results.items():
        base = results.get((args.lights[0], name), (ms, ""))[0]
        print(f"{count:6d} {name:>15} {ms:9.1f} {ms / base:7.1f}  {digest}")


if __name__ == "__main__":
    main()
