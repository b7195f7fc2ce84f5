"""The scene of render_scene.py in Debug mode, one image per debug view of
qel_py_renderer.EDebugView (debug_<view>.png; their encodings are written down in
shaders/render/debug_views.md).

    .venv/bin/python examples/render_debug_views.py [output folder]        (default: build/examples/modes)
"""

import qel_py_renderer as qr
from render_modes import output_folder, render_mode  # beside this script

VIEWS = [(view.name, view) for view in qr.EDebugView if view != qr.EDebugView.Count]

if __name__ == "__main__":
    render_mode(qr.ERenderMode.Debug, output_folder(), VIEWS)
