"""Independent references of the splat tests, in numpy, from render/splats.md.

    python3 splat_reference.py argsort KEYS ORDER
        KEYS: little-endian uint32 keys; writes to ORDER the uint32 permutation that
        numpy.argsort(kind="stable") gives (equal keys keep their input order).

    python3 splat_reference.py rasterise SCENE IMAGE
        SCENE: text, first line "width height", then one splat a line:
            distance cx cy J00 J01 J02 J10 J11 J12 qx qy qz qw sx sy sz r g b opacity
        (centre and J, the 2 x 3 derivative of the world-to-pixel map, from the camera; the
        light field at identity; r g b the colour seen). Writes the overlay as float32 RGBA rows.

    python3 splat_reference.py fit IMAGE width height
        Fits exp(c - |x - x0|^2 / (2 sigma^2)) to the alpha of a float32 RGBA overlay (pixels
        above 5 % of the peak) and prints "x0 y0 sigma".
"""
import sys

import numpy as np


def argsort(keys_path, order_path):
    keys = np.fromfile(keys_path, dtype="<u4")
    np.argsort(keys, kind="stable").astype("<u4").tofile(order_path)


def rotation(q):
    x, y, z, w = np.asarray(q, dtype=np.float64) / np.linalg.norm(q)
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def rasterise(scene_path, image_path):
    lines = [l.split() for l in open(scene_path) if l.strip()]
    width, height = int(lines[0][0]), int(lines[0][1])
    splats = sorted((list(map(float, l)) for l in lines[1:]), key=lambda s: s[0])  # stable: near first
    px, py = np.meshgrid(np.arange(width) + 0.5, np.arange(height) + 0.5)
    colour = np.zeros((height, width, 3))
    transmittance = np.ones((height, width))
    for s in splats:
        centre = np.array(s[1:3])
        jac = np.array(s[3:9]).reshape(2, 3)
        r = rotation(s[9:13])
        sigma = r @ np.diag(np.square(s[13:16])) @ r.T
        cov = jac @ sigma @ jac.T + 0.3 * np.eye(2)
        vals, vecs = np.linalg.eigh(cov)  # ascending
        e1, e2 = vecs[:, 1], vecs[:, 0]
        dx, dy = px - centre[0], py - centre[1]
        u = (dx * e1[0] + dy * e1[1]) / (3 * np.sqrt(vals[1]))
        v = (dx * e2[0] + dy * e2[1]) / (3 * np.sqrt(vals[0]))
        alpha = s[19] * np.exp(-4.5 * (u * u + v * v))
        alpha[(u * u + v * v > 1) | (alpha < 1 / 255)] = 0
        colour += (transmittance * alpha)[..., None] * np.array(s[16:19])
        transmittance *= 1 - alpha
    out = np.concatenate([colour, (1 - transmittance)[..., None]], axis=2).astype("<f4")
    out.tofile(image_path)


def fit(image_path, width, height):
    alpha = np.fromfile(image_path, dtype="<f4").reshape(height, width, 4)[..., 3].astype(np.float64)
    ys, xs = np.nonzero(alpha > 0.05 * alpha.max())
    x, y, a = xs + 0.5, ys + 0.5, alpha[ys, xs]
    # ln a = c + bx x + by y + k (x^2 + y^2), weighted by a (the log's noise grows where a is small)
    m = np.stack([np.ones_like(x), x, y, x * x + y * y], axis=1) * a[:, None]
    c, bx, by, k = np.linalg.lstsq(m, np.log(a) * a, rcond=None)[0]
    print(f"{-bx / (2 * k)} {-by / (2 * k)} {np.sqrt(-1 / (2 * k))}")


def main(argv):
    if len(argv) == 3 and argv[0] == "argsort":
        argsort(argv[1], argv[2])
    elif len(argv) == 3 and argv[0] == "rasterise":
        rasterise(argv[1], argv[2])
    elif len(argv) == 4 and argv[0] == "fit":
        fit(argv[1], int(argv[2]), int(argv[3]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
