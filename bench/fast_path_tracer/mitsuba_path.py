"""The fast path tracer benchmark's peer: Mitsuba 3 rendering the benchmark's scene files with its
path integrator of maximum depth 4 (three bounces after the primary surface, as the engine's
estimator), no Russian roulette before that depth.

Usage: mitsuba_path.py FOLDER WIDTH HEIGHT SPP THREADS VARIANT   (VARIANT: llvm_ad_rgb, scalar_rgb)
Prints one line "images_per_s <rate>": the mean over three renders after one warm-up render
(which compiles the kernels)."""
import math
import sys
import time

import drjit as dr
import mitsuba as mi


def scene(folder, width, height, spp):
    s = {"type": "scene", "integrator": {"type": "path", "max_depth": 4},
         "sensor": {"type": "perspective", "fov": 60.0, "fov_axis": "y",
                    "to_world": mi.ScalarTransform4f().look_at(origin=[0, 2, -6],
                                                               target=[0, 2 - math.sin(0.25), -6 + math.cos(0.25)],
                                                               up=[0, 1, 0]),
                    "film": {"type": "hdrfilm", "width": width, "height": height, "rfilter": {"type": "box"}},
                    "sampler": {"type": "independent", "sample_count": spp}},
         "ground": {"type": "rectangle", "to_world": mi.ScalarTransform4f().rotate([1, 0, 0], -90).scale(20),
                    "bsdf": {"type": "diffuse"}},
         "sun": {"type": "directional", "direction": [-0.3, -1, -0.4], "irradiance": {"type": "rgb", "value": 3.0}},
         "sky": {"type": "envmap", "filename": f"{folder}/sky.hdr"}}
    for i in range(16):
        s[f"sphere{i}"] = {"type": "obj", "filename": f"{folder}/sphere.obj",
                           "to_world": mi.ScalarTransform4f().translate([i % 4 - 1.5, 0.5, i // 4 - 1.5]).scale(0.45),
                           "bsdf": {"type": "diffuse"}}
    return mi.load_dict(s)


def main():
    folder, width, height, spp, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    mi.set_variant(sys.argv[6])
    dr.set_thread_count(threads)
    sc = scene(folder, width, height, spp)
    dr.eval(mi.render(sc, seed=0))
    runs = 3
    start = time.perf_counter()
    for i in range(runs):
        image = mi.render(sc, seed=i + 1)
        dr.eval(image)
        dr.sync_thread()
    print(f"images_per_s {runs / (time.perf_counter() - start)}")


if __name__ == "__main__":
    main()
