"""Peer of the reference path tracer's benchmark: Mitsuba 3's path tracer (llvm variant, the given
number of threads, the engine's bounce limit) on the benchmark's scene files, shading with the
engine's own BRDF (the BSDF of tests/renderer/mitsuba_path_reference.py). Renders the scene at SPP
samples per pixel after a warm-up render (timed), and at REFERENCE samples per pixel (its own
reference), and prints

    images_per_s <samples per second of the timed render>
    rel_rmse <RMSE of the timed render against the reference, over the reference's mean>
    mean <the reference's mean radiance>

Usage: mitsuba_path.py SCENE_TXT SIZE SPP REFERENCE THREADS EX EY EZ TX TY TZ UX UY UZ
SCENE_TXT lines: "mesh FILE X Y Z SCALE R G B" (roughness 1, metalness 0), "environment LEVEL"
(constant radiance), "directional DX DY DZ IRRADIANCE" (direction of travel)."""
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "renderer"))

import mitsuba_path_reference as documented  # noqa: E402  (sets the llvm variant, registers the BSDF)
import drjit as dr  # noqa: E402
import mitsuba as mi  # noqa: E402
import numpy as np  # noqa: E402


def scene(path, size, spp, view):
    e, t, u = view[0:3], view[3:6], view[6:9]
    s = {"type": "scene", "integrator": {"type": "path", "max_depth": 65},
         "sensor": {"type": "perspective", "fov": 60.0, "fov_axis": "y",
                    "to_world": mi.ScalarTransform4f().look_at(origin=e, target=t, up=u),
                    "film": {"type": "hdrfilm", "width": size, "height": size, "rfilter": {"type": "box"},
                             "pixel_format": "rgb"},
                    "sampler": {"type": "independent", "sample_count": spp}}}
    with open(path) as f:
        for i, line in enumerate(f):
            w = line.split()
            if w[0] == "mesh":
                x, y, z, scale, r, g, b = (float(v) for v in w[2:9])
                s[f"m{i}"] = {"type": "obj", "filename": w[1], "face_normals": False,
                              "to_world": mi.ScalarTransform4f().translate([x, y, z]).scale(scale),
                              "bsdf": documented.material([r, g, b], 1.0, 0.0)}
            elif w[0] == "environment":
                s["sky"] = {"type": "constant", "radiance": {"type": "rgb", "value": [float(w[1])] * 3}}
            elif w[0] == "directional":
                d = np.array([float(v) for v in w[1:4]])
                s["sun"] = {"type": "directional", "direction": (d / np.linalg.norm(d)).tolist(),
                            "irradiance": {"type": "rgb", "value": [float(w[4])] * 3}}
    return mi.load_dict(s)


def main():
    path, size, spp, reference, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    view = [float(v) for v in sys.argv[6:15]]
    dr.set_thread_count(threads)
    timed = scene(path, size, spp, view)
    mi.render(timed, seed=0)  # compiles the kernels
    start = time.perf_counter()
    image = np.array(mi.render(timed, seed=1), dtype=np.float64)[:, :, :3]
    seconds = time.perf_counter() - start
    ref = np.array(mi.render(scene(path, size, reference, view), seed=2), dtype=np.float64)[:, :, :3]
    print(f"images_per_s {size * size * spp / seconds}")
    print(f"rel_rmse {math.sqrt(np.mean((image - ref) ** 2)) / np.mean(ref)}")
    print(f"mean {np.mean(ref)}")


if __name__ == "__main__":
    main()
