"""How far apart two surfaces must be for the depth test to keep the nearer one, by near plane:

    .venv/bin/python bench/python/bench_depth_resolution.py [--distances 1,2,10,50]
        [--separations 0.0001,...] [--nears 0.0001,0.001,0.01,0.1]
    (or: bash scripts/bench.sh depth_resolution)

The depth the raster modes (Forward, and FastPathTracer's primary hits) test is 0 at the near
plane and 1 at the far plane in 32-bit floats: a view depth z maps to f (z - n) / (z (f - n)), so
the depths of two surfaces at z and z + s differ by about n s / z^2, and they tie once that falls
under the float spacing near 1 (6e-8). The scene: two squares facing a camera that looks straight
down, the red one at view depth d, the green one s behind it, under a sun without shadows, each
square a little larger than the view; one camera per near plane (far plane 100). Reported per
(d, near): the share of the image each mode shows the green (farther) square in, for every
separation s, and the smallest s from which on no pixel shows it. RefPathTracer traces rays and tests no depth: it shows the red square
whatever the near plane (its column is the check). A figure, not a pass/fail test.
"""

import argparse
import pathlib
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import qel_py_renderer as qr  # noqa: E402
from renderer_support import allocate, camera, params, primitive, view, write_scene  # noqa: E402

W, H = 32, 24
MODES = (("Forward", qr.ERenderMode.Forward), ("FastPathTracer", qr.ERenderMode.FastPathTracer),
         ("RefPathTracer", qr.ERenderMode.RefPathTracer))


def floats(text):
    return [float(x) for x in text.split(",")]


def farther_shares(folder, d, s, nears):
    """{(mode, near): share of pixels showing the farther (green) square} for one (d, s)."""
    down = view(0.0, 90.0)
    cameras = [camera(W, H, (0.0, d, 0.0), down, spp=1, near=n, far=100.0) for n in nears]
    # Squares a little larger than the view (60 degrees high, 4:3): their corners just outside it.
    size = 2.0 * d
    plates = [primitive("front", "Plane", (0.0, 0.0, 0.0), (size, 1.0, size), albedo=(1.0, 0.0, 0.0, 1.0)),
              primitive("back", "Plane", (0.0, -s, 0.0), (size, 1.0, size), albedo=(0.0, 1.0, 0.0, 1.0))]
    path, _ = write_scene(folder, cameras, plates, sun_shadow=False, sun_direction=(0.1, -1.0, 0.2))
    r = qr.QelRenderer()
    r.startup(params(W, H))
    try:
        assert r.load_scene_from_file(str(path)) and allocate(r)
        shares = {}
        for name, mode in MODES:
            assert r.set_render_mode(mode)
            for i, n in enumerate(nears):
                image = r.render_frame(i).clone().numpy().reshape(H, W, -1)[..., :3].astype(int)
                shares[name, n] = float((image[..., 1] > image[..., 0]).mean())
        return shares
    finally:
        r.shutdown()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--distances", type=floats, default=[1.0, 2.0, 10.0, 50.0])
    parser.add_argument("--separations", type=floats,
                        default=[1e-4, 3e-4, 1e-3, 3e-3, 1e-2, 3e-2, 0.1, 0.3, 1.0])
    parser.add_argument("--nears", type=floats, default=[1e-4, 1e-3, 1e-2, 0.1])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        rows = {}
        for d in args.distances:
            for k, s in enumerate(args.separations):
                sub = pathlib.Path(folder) / f"{d}_{k}"
                sub.mkdir()
                for key, share in farther_shares(sub, d, s, args.nears).items():
                    rows.setdefault((d, key[1], key[0]), []).append(share)
    print("share of the image showing the farther square, per separation s (m): "
          + "  ".join(f"{s:g}" for s in args.separations))
    print(f"{'distance':>8} {'near':>7} {'mode':>15}  shares{'':>40}  smallest s kept right")
    for (d, n, mode), shares in sorted(rows.items()):
        # The smallest separation from which on every larger one is right as well.
        smallest = next((s for i, s in enumerate(args.separations)
                         if all(share == 0.0 for share in shares[i:])), None)
        cells = " ".join(f"{share:5.2f}" for share in shares)
        print(f"{d:8g} {n:7g} {mode:>15}  {cells}  {smallest if smallest is not None else '-'}")


if __name__ == "__main__":
    main()
