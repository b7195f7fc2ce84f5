"""The scene of render_scene.py in FastPathTracer mode: the raster's surfaces lit by a short traced
path per pixel (indirect light from the sun and the sky), written as FastPathTracer.png.

    .venv/bin/python examples/render_fast_path_tracer.py [output folder]   (default: build/examples/modes)
"""

import qel_py_renderer as qr
from render_modes import output_folder, render_mode  # beside this script

if __name__ == "__main__":
    render_mode(qr.ERenderMode.FastPathTracer, output_folder())
