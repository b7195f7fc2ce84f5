"""The scene of render_scene.py in RefPathTracer mode: the unbiased reference path tracer on the
ray-tracing pipeline, written as RefPathTracer.png.

    .venv/bin/python examples/render_ref_path_tracer.py [output folder]    (default: build/examples/modes)
"""

import qel_py_renderer as qr
from render_modes import output_folder, render_mode  # beside this script

if __name__ == "__main__":
    render_mode(qr.ERenderMode.RefPathTracer, output_folder())
