"""What the image sweeps share: a scene of one camera (and what the caller adds) written beside
its images, then loaded by a started renderer and rendered once, with the figures of each step.
The scene is authored through qel_py_sdk in a process of its own size, like a user's."""

import gc
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "examples"))

from scene_arrays import add  # noqa: E402

SIDE = 64  # the camera's image
IMAGES = pathlib.Path("build/bench/asset_sizes/images")


def cached_image(name, maker, size):
    """The image IMAGES/name, made first when missing by the Python source `maker` in a process of
    its own (argv: the path, the size, the examples folder): its making is no part of this
    process's peak."""
    path = IMAGES / name
    if not path.exists():
        IMAGES.mkdir(parents=True, exist_ok=True)
        partial = path.with_suffix(".part" + path.suffix)
        subprocess.run([sys.executable, "-c", maker, str(partial), str(size), str(HERE.parents[2] / "examples")],
                       check=True)
        partial.rename(path)
    return path.resolve()


def write_scene(path, fills):
    """Writes the scene file `path`: one camera of SIDE x SIDE, then, for every (kind, fill) of
    `fills`, one element appended with scene_arrays.add."""
    import qel_py_sdk as sdk

    sdk.startup()
    try:
        scene = sdk.SceneAsset()

        def camera(c):
            c.uuid = sdk.generate_uuid()
            c.position, c.resolution = sdk.float3(0, 0, 3), sdk.uint2(SIDE, SIDE)

        add(scene, "camera", camera)
        for kind, fill in fills:
            add(scene, kind, fill)
        sdk.export_scene_file(str(path), scene)
        del scene
    finally:
        gc.collect()
        sdk.shutdown()


def load_and_render(path):
    """Starts a Forward renderer, loads the scene file `path` and renders one frame: the figures
    "load_s" (load_scene_from_file), "frame_s" (allocation and the first frame), "seconds" (both)
    and "added_mib" (the peak resident set over the resident set before the load)."""
    import qel_py_renderer as qr
    from process_figures import peak_rss, rss

    params = qr.BridgeStartupParams()
    params.maxViewportWidth, params.maxViewportHeight, params.renderMode = SIDE, SIDE, qr.ERenderMode.Forward
    r = qr.QelRenderer()
    r.startup(params)
    try:
        before = rss()
        start = time.perf_counter()
        if not r.load_scene_from_file(str(path)):
            raise RuntimeError("the scene did not load")
        loaded = time.perf_counter()
        desc = qr.BridgeUpdateDesc()
        desc.numEnvs = 1
        if not r.allocate_scene_buffers(desc) or not r.update() or r.render_frame(0) is None:
            raise RuntimeError("the scene did not render")
        done = time.perf_counter()
    finally:
        gc.collect()
        r.shutdown()
    return {"seconds": done - start, "load_s": loaded - start, "frame_s": done - loaded,
            "added_mib": (peak_rss() - before) / 2**20}
