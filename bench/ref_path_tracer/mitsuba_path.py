"""Peer of the reference path tracer's benchmark: Mitsuba 3's path tracer (llvm variant, the
machine's threads, the engine's bounce limit) on the benchmark's scenes, triangle meshes of the same
sphere tessellation on a floor under a directional light. Prints "images_per_s <samples per
second>" (the benchmarks' peer protocol) for one timed render after a warm-up render.

Usage: mitsuba_path.py SPHERES SEGMENTS SIZE SPP"""
import math
import os
import sys
import time

os.environ.setdefault("DRJIT_LIBLLVM_PATH", "/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1")

import mitsuba as mi  # noqa: E402
import numpy as np  # noqa: E402

mi.set_variant("llvm_ad_rgb")


def sphere(segments, rings, centre, radius, name, bsdf):
    theta = np.pi * np.arange(rings + 1) / rings
    phi = 2 * np.pi * np.arange(segments + 1) / segments
    t, p = np.meshgrid(theta, phi, indexing="ij")
    n = np.stack([np.sin(t) * np.cos(p), np.cos(t), np.sin(t) * np.sin(p)], -1).reshape(-1, 3)
    a = (np.arange(rings)[:, None] * (segments + 1) + np.arange(segments)[None, :]).reshape(-1)
    b = a + segments + 1
    faces = np.concatenate([np.stack([a, a + 1, b], -1), np.stack([a + 1, b + 1, b], -1)])
    props = mi.Properties()
    props["bsdf"] = bsdf
    mesh = mi.Mesh(name, len(n), len(faces), props, has_vertex_normals=True)
    params = mi.traverse(mesh)
    params["vertex_positions"] = (n * radius + np.array(centre)).reshape(-1).astype(np.float32)
    params["vertex_normals"] = n.reshape(-1).astype(np.float32)
    params["faces"] = faces.reshape(-1).astype(np.uint32)
    params.update()
    return mesh


def main():
    spheres, segments, size, spp = (int(v) for v in sys.argv[1:5])
    s = {"type": "scene", "integrator": {"type": "path", "max_depth": 65},
         "sensor": {"type": "perspective", "fov": 60.0, "fov_axis": "y",
                    "to_world": mi.ScalarTransform4f().look_at(origin=[0, 0, -6], target=[0, 0, -5], up=[0, 1, 0]),
                    "film": {"type": "hdrfilm", "width": size, "height": size, "rfilter": {"type": "box"}},
                    "sampler": {"type": "independent", "sample_count": spp}},
         "floor": {"type": "rectangle", "to_world": mi.ScalarTransform4f().translate([0, -2, 0]).rotate([1, 0, 0], -90)
                   .scale(10), "bsdf": {"type": "diffuse", "reflectance": {"type": "rgb", "value": [0.5, 0.5, 0.5]}}},
         "sun": {"type": "directional", "direction": (-np.array([0.3, 0.6, -1]) / math.sqrt(1.45)).tolist(),
                 "irradiance": {"type": "rgb", "value": [3.0, 3.0, 3.0]}}}
    white = mi.load_dict({"type": "diffuse", "reflectance": {"type": "rgb", "value": [1.0, 1.0, 1.0]}})
    if spheres == 1:
        s["s0"] = sphere(segments, segments, [0, 0, 0], 1.5, "s0", white)
    else:
        for i in range(spheres):
            s[f"s{i}"] = sphere(segments, segments // 2, [i % 4 - 1.5, i // 4 - 1.5, 0], 0.45, f"s{i}", white)
    scene = mi.load_dict(s)
    mi.render(scene)  # compiles the kernels
    start = time.perf_counter()
    image = mi.render(scene, seed=1)
    np.array(image)  # waits for the result
    seconds = time.perf_counter() - start
    print(f"images_per_s {size * size * spp / seconds}")


if __name__ == "__main__":
    main()
