"""The peer of bench_path_tracer_rays.py: Mitsuba 3 (llvm variant, path integrator) rendering a
layout of bench_path_tracers.py as one of the engine's path tracers does, run by that benchmark
with the Python of build/reference-venv (scripts/setup_reference.sh):

    build/reference-venv/bin/python bench/python/mitsuba_path_tracer_peer.py MODE LAYOUT SPP

The scene is built from bench_path_tracers.py's table: the same camera (position, turn, the
default profile's 60 degrees vertically, 128 x 128), an analytic sphere and rectangles of the
engine's 8-bit albedos with Mitsuba's diffuse BSDF, its constant emitter of the sky's radiance,
SPP samples a pixel (independent sampler, box filter). The path length is the tracer's
(MODE: FastPathTracer or RefPathTracer): FastPathTracer traces three bounces after the primary
surface without Russian roulette (max_depth 4, rr_depth 5); RefPathTracer up to 64 bounces with
Russian roulette from the third surface on (max_depth 65, rr_depth 3). Mitsuba uses as many
threads as the CPUs the process may use. After a warm-up render (which compiles the kernels) it
answers the benchmark's commands (bench_path_tracers.serve); an image is H x W x 3 float32
radiance, row 0 at the top, and a reference renders the same scene at more samples a pixel.
"""

import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]

# Bounces of each tracer as Mitsuba counts them: (max_depth, rr_depth).
DEPTHS = {"FastPathTracer": (4, 5), "RefPathTracer": (65, 3)}
FOV_Y = 60.0  # degrees: the default camera profile's


def scene(mi, stored, rotate, mode, layout, spp):
    """Mitsuba's scene of `layout` as `mode` traces it."""
    import numpy as np
    from bench_path_tracers import H, SHAPES, SKY, TURNS, W, camera_position

    position, turn = camera_position(layout), TURNS[layout]
    forward, up = rotate(turn, [0.0, 0.0, 1.0]), rotate(turn, [0.0, 1.0, 0.0])
    max_depth, rr_depth = DEPTHS[mode]
    s = {"type": "scene", "integrator": {"type": "path", "max_depth": max_depth, "rr_depth": rr_depth},
         "sensor": {"type": "perspective", "fov": FOV_Y, "fov_axis": "y",
                    "to_world": mi.ScalarTransform4f().look_at(origin=list(position),
                                                               target=(np.array(position) + forward).tolist(),
                                                               up=up.tolist()),
                    "film": {"type": "hdrfilm", "width": W, "height": H, "rfilter": {"type": "box"},
                             "pixel_format": "rgb"},
                    "sampler": {"type": "independent", "sample_count": spp}},
         "sky": {"type": "constant", "radiance": {"type": "rgb", "value": SKY}}}
    for name, shape, centre, scale, albedo, rotation in SHAPES[layout]:
        bsdf = {"type": "diffuse", "reflectance": {"type": "rgb", "value": [stored(c) for c in albedo]}}
        if shape == "Sphere":
            s[name] = {"type": "sphere", "center": list(centre), "radius": scale[0], "bsdf": bsdf}
            continue
        # Mitsuba's rectangle spans [-1, 1]^2 of its x and y facing +z; the engine's plane faces +y
        # with x and z across, turned by its rotation.
        q = rotation or (0.0, 0.0, 0.0, 1.0)
        matrix = np.identity(4)
        matrix[:3, 0] = rotate(q, [scale[0] / 2, 0.0, 0.0])
        matrix[:3, 1] = rotate(q, [0.0, 0.0, -scale[2] / 2])
        matrix[:3, 2] = rotate(q, [0.0, 1.0, 0.0])
        matrix[:3, 3] = centre
        s[name] = {"type": "rectangle", "to_world": mi.ScalarTransform4f(matrix.tolist()), "bsdf": bsdf}
    # Without Mitsuba's merging of like shapes, which drops the turned ceiling's occlusion (the sky
    # then lights the ground through it).
    return mi.load_dict(s, optimize=False)


def main():
    if len(sys.argv) != 4:
        print(__doc__)  # run alone (as bench.sh runs every script here): nothing to do
        return
    mode, layout, spp = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sys.path[:0] = [str(HERE), str(ROOT / "tests" / "renderer"), str(ROOT / "bench" / "ref_path_tracer")]
    import mitsuba_path_reference as documented  # sets the llvm variant; the engine's 8-bit values
    import drjit as dr
    import mitsuba as mi
    import numpy as np
    from bench_path_tracers import serve
    from mitsuba_sun import rotate

    dr.set_thread_count(len(os.sched_getaffinity(0)))
    seed = iter(range(1 << 30))

    def render(loaded):
        return np.array(mi.render(loaded, seed=next(seed)), dtype=np.float32)[:, :, :3]

    timed = scene(mi, documented.stored, rotate, mode, layout, spp)
    render(timed)  # warm-up: compiles the kernels
    serve(lambda: render(timed), lambda n: render(scene(mi, documented.stored, rotate, mode, layout, n)))


if __name__ == "__main__":
    main()
