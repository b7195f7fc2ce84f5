"""What denoising buys in each path-tracing mode: a plane, a sphere, a point light and a constant
environment at 128 x 96, 4 samples a pixel, raw and denoised, against a 1024-sample frame of the
same mode. Prints the RMSE of each image (8-bit output) over all pixels, the interior (away from
silhouettes) and the silhouettes (pixels within one of an albedo edge), and the denoised / raw
ratios. Needs the `denoise` extra (pyoidn) beside the module.

    python bench/python/bench_denoiser.py [--spp 4] [--reference-spp 1024]
"""

import argparse
import gc
import pathlib
import sys
import tempfile
import time

import numpy as np
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from scene_arrays import add, env_map, write_hdr  # noqa: E402

W, H = 128, 96
POSE = ((0.6, 1.6, 4.5), (0.0, 0.0, 0.0, 1.0))


def rotation(yaw, pitch_down):
    import math
    a, b = math.radians(pitch_down) / 2, math.radians(yaw) / 2
    sx, cx, sy, cy = math.sin(a), math.cos(a), math.sin(b), math.cos(b)
    return (cy * sx, cx * sy, -sy * sx, cy * cx)


def write_scene(folder, spps, resolution=(W, H)):
    """The scene, with one camera of `resolution` per (spp, denoise) of `spps`, all from one pose."""
    sky = folder / "constant.hdr"
    write_hdr(sky, np.full((32, 64, 3), 0.25, dtype=np.float32))
    sdk.startup()
    try:
        scene = sdk.SceneAsset()

        def instance(name, shape, position, scale, albedo):
            def fill(i):
                i.uuid, i.name, i.type = sdk.generate_uuid(), name, sdk.EInstanceType.Primitive
                i.primitive_type = getattr(sdk.EPrimitiveType, shape)
                i.position, i.scale = sdk.float3(*position), sdk.float3(*scale)
                m = i.matOverride
                m.albedoColor = sdk.float4(*albedo)
                m.set_properties(sdk.EMaterialProperty.AlbedoColor)
                i.matOverride = m
            return fill

        add(scene, "instance", instance("ground", "Plane", (0, 0, 0), (20, 1, 20), (0.6, 0.6, 0.6, 1)))
        add(scene, "instance", instance("ball", "Sphere", (0.2, 0.7, 0), (0.7, 0.7, 0.7), (0.8, 0.3, 0.2, 1)))

        def light(l):
            l.uuid, l.type = sdk.generate_uuid(), sdk.ELightType.Point
            l.point_position = sdk.float3(-1.5, 3.0, 2.0)
            l.intensity, l.unit = 60.0, sdk.ELightUnit.Candela
            l.shadow = True
        add(scene, "light", light)
        add(scene, "env_map", env_map(sky))
        for spp, denoise in spps:
            def camera(c, spp=spp, denoise=denoise):
                c.uuid, c.resolution = sdk.generate_uuid(), sdk.uint2(*resolution)
                c.position, c.rotation = sdk.float3(*POSE[0]), sdk.quaternion(*rotation(187, 14))
                c.spp, c.denoise = spp, denoise
            add(scene, "camera", camera)
        path = folder / "scene.json"
        sdk.export_scene_file(str(path), scene)
        del scene
    finally:
        gc.collect()
        sdk.shutdown()
    return path


def start_renderer(path, resolution=(W, H), mode=qr.ERenderMode.FastPathTracer):
    """A renderer of maximum viewport `resolution` in `mode`, the scene at `path` loaded and its
    buffers allocated."""
    p = qr.BridgeStartupParams()
    p.maxViewportWidth, p.maxViewportHeight = resolution
    p.renderMode = mode
    r = qr.QelRenderer()
    r.startup(p)
    assert r.load_scene_from_file(str(path))
    desc = qr.BridgeUpdateDesc()
    desc.numEnvs = 1
    assert r.allocate_scene_buffers(desc)
    return r


def rmse(a, b, mask):
    d = a.astype(np.float64) - b.astype(np.float64)
    return float(np.sqrt((d[mask] ** 2).mean()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spp", type=int, default=4)
    parser.add_argument("--reference-spp", type=int, default=1024)
    args = parser.parse_args()
    folder = pathlib.Path(tempfile.mkdtemp())
    path = write_scene(folder, [(args.spp, False), (args.spp, True), (args.reference_spp, False)])
    r = start_renderer(path)
    # Silhouettes: pixels within one of a change of the albedo view (sphere, ground, sky).
    r.set_render_mode(qr.ERenderMode.Debug)
    r.set_debug_view(qr.EDebugView.Albedo)
    albedo = r.render_frame(0).clone().numpy().astype(np.int32)
    padded = np.pad(albedo, ((1, 1), (1, 1), (0, 0)), mode="edge")
    windows = np.stack([padded[y:y + H, x:x + W] for y in range(3) for x in range(3)])
    edge = (windows.max(0) - windows.min(0)).max(-1) > 0
    masks = {"all": np.ones((H, W), bool), "interior": ~edge, "silhouettes": edge}
    print(f"{W} x {H}, {args.spp} spp against {args.reference_spp} spp; {int(edge.sum())} silhouette pixels")
    for mode in (qr.ERenderMode.RefPathTracer, qr.ERenderMode.FastPathTracer):
        r.set_render_mode(mode)
        started = time.perf_counter()
        reference = r.render_frame(2).clone().numpy()
        reference_seconds = time.perf_counter() - started
        raw = r.render_frame(0).clone().numpy()
        started = time.perf_counter()
        denoised = r.render_frame(1).clone().numpy()
        denoised_seconds = time.perf_counter() - started
        # The floor of the measure: the reference's own noise and the 8-bit rounding, from a
        # second reference frame (its own samples) against the first, over the square root of 2.
        second = r.render_frame(2).clone().numpy()
        for name, mask in masks.items():
            a, b = rmse(raw, reference, mask), rmse(denoised, reference, mask)
            floor = rmse(second, reference, mask) / np.sqrt(2.0)
            print(f"{mode.name:15s} {name:11s} raw {a:6.2f}  denoised {b:6.2f}  ratio {b / a:.2f}"
                  f"  (floor {floor:.2f}, ratio above it {np.sqrt(max(b * b - floor * floor, 0)) / a:.2f})")
        print(f"{mode.name:15s} reference {reference_seconds:.1f} s, denoised frame {denoised_seconds * 1000:.0f} ms")
    r.shutdown()


if __name__ == "__main__":
    main()
