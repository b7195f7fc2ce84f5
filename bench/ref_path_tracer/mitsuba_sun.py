"""Peer of bench/python/bench_ref_path_tracer_sun.py: Mitsuba 3's path tracer (llvm variant, the
engine's bounce limit, the given number of threads) on that benchmark's files (ground.obj, ball.obj,
sky.hdr as its environment emitter), shading with the engine's own BRDF (the BSDF of
tests/renderer/mitsuba_path_reference.py). Renders each SPP after a warm-up render of it (timed) and the
reference, writes FOLDER/peer_<spp>.f32 (H x W x 3 float32 radiance, row 0 at the top) and prints
"seconds <spp> <s>" per timed render.

Usage: mitsuba_sun.py FOLDER W H FOV_Y THREADS REFERENCE SPP,SPP,.. PX PY PZ QX QY QZ QW
       GR GG GB GROUGH BR BG BB BROUGH BX BY BZ
(camera position and rotation quaternion, the ground's albedo and roughness, the ball's albedo,
roughness and centre)."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "renderer"))

import mitsuba_path_reference as documented  # noqa: E402  (sets the llvm variant, registers the BSDF)
import drjit as dr  # noqa: E402
import mitsuba as mi  # noqa: E402
import numpy as np  # noqa: E402


def rotate(q, v):
    """Vector v turned by the unit quaternion q = (x, y, z, w)."""
    u, w = np.array(q[:3]), q[3]
    return 2 * np.dot(u, v) * u + (w * w - np.dot(u, u)) * np.array(v) + 2 * w * np.cross(u, v)


def scene(folder, width, height, fov, spp, camera, ground, ball):
    position, q = camera[:3], camera[3:7]
    forward, up = rotate(q, [0.0, 0.0, 1.0]), rotate(q, [0.0, 1.0, 0.0])
    return mi.load_dict({
        "type": "scene",
        "integrator": {"type": "path", "max_depth": 65},
        "sensor": {"type": "perspective", "fov": fov, "fov_axis": "y",
                   "to_world": mi.ScalarTransform4f().look_at(origin=position, target=(np.array(position) + forward).tolist(),
                                                              up=up.tolist()),
                   "film": {"type": "hdrfilm", "width": width, "height": height, "rfilter": {"type": "box"},
                            "pixel_format": "rgb"},
                   "sampler": {"type": "independent", "sample_count": spp}},
        "ground": {"type": "obj", "filename": os.path.join(folder, "ground.obj"), "face_normals": False,
                   "bsdf": documented.material(ground[:3], ground[3], 0.0)},
        "ball": {"type": "obj", "filename": os.path.join(folder, "ball.obj"), "face_normals": False,
                 "to_world": mi.ScalarTransform4f().translate(ball[4:7]),
                 "bsdf": documented.material(ball[:3], ball[3], 0.0)},
        "sky": {"type": "envmap", "filename": os.path.join(folder, "sky.hdr")},
    })


def main():
    folder, width, height, fov = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    threads, reference = int(sys.argv[5]), int(sys.argv[6])
    spps = [int(s) for s in sys.argv[7].split(",")]
    values = [float(v) for v in sys.argv[8:]]
    camera, ground, ball = values[0:7], values[7:11], values[11:18]
    dr.set_thread_count(threads)
    for i, spp in enumerate(spps + [reference]):
        loaded = scene(folder, width, height, fov, spp, camera, ground, ball)
        if i < len(spps):
            mi.render(loaded, seed=100 + i)  # compiles the kernels of this size
        start = time.perf_counter()
        image = np.array(mi.render(loaded, seed=i + 1), dtype=np.float32)[:, :, :3]
        seconds = time.perf_counter() - start
        np.ascontiguousarray(image).tofile(os.path.join(folder, f"peer_{spp}.f32"))
        if i < len(spps):
            print(f"seconds {spp} {seconds}", flush=True)


if __name__ == "__main__":
    main()
