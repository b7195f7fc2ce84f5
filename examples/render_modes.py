"""What the per-mode examples share: the scene of render_scene.py rendered through its front camera
in one render mode with render_frame, each image written as a PNG with Pillow.

    render_fast_path_tracer.py   FastPathTracer: traced indirect light over the raster's surfaces
    render_ref_path_tracer.py    RefPathTracer: the unbiased reference path tracer
    render_debug_views.py        Debug: one image per debug view

(Forward, the main job, is render_scene.py.)
"""

import pathlib
import sys

import qel_py_renderer as qr
from render_scene import start_renderer, write_scene  # beside this script
from scene_arrays import write_png


def render_mode(mode, out, views=None):
    """Renders the front camera in `mode` into out/<name>.png and returns the file names: one image
    named after the mode, or with `views` (name, debug view) pairs one image per view named
    debug_<name>.png."""
    write_scene(out)
    renderer = start_renderer(mode, out)
    try:
        desc = qr.BridgeUpdateDesc()
        desc.numEnvs = 1
        if not renderer.allocate_scene_buffers(desc):
            raise SystemExit("the scene buffers could not be allocated")
        written = []
        for name, view in views or [(mode.name, None)]:
            if view is not None and not renderer.set_debug_view(view):
                raise SystemExit(f"the debug view {name} was refused")
            renderer.update()
            image = renderer.render_frame(0)  # camera 0, the front camera: an (h, w, 3) uint8 tensor
            if image is None:
                raise SystemExit("render_frame failed")
            path = out / (f"debug_{name}.png" if view is not None else f"{name}.png")
            write_png(path, image.numpy())
            written.append(path.name)
        print(f"rendered {len(written)} images into {out}: {', '.join(written)}")
        return written
    finally:
        renderer.shutdown()


def output_folder():
    """The folder named on the command line, by default build/examples/modes."""
    return pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/examples/modes")
