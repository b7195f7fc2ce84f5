#!/usr/bin/env bash
# Sets everything up and runs the examples: a scene authored with the SDK module
# (examples/author_scene.py); the main job, a scene rendered by the renderer module in Forward mode
# for several environments at once, every (environment, camera) image written as a PNG into
# build/examples/render (examples/render_scene.py); then the same scene in the other render modes,
# one example each, into build/examples/modes; picks on that scene (examples/pick_objects.py); and
# a deformable object driven from tensors into build/examples/deformable (examples/render_deformable.py).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
source scripts/env.sh
echo "Authoring a scene with the SDK module (installed into .venv by setup.sh):"
.venv/bin/python examples/author_scene.py build/examples
echo "Rendering a scene with the renderer module:"
.venv/bin/python examples/render_scene.py build/examples/render
echo "Rendering it in the other render modes:"
for mode in fast_path_tracer ref_path_tracer debug_views; do
  .venv/bin/python "examples/render_$mode.py" build/examples/modes
done
echo "Picking objects, with references for the bound ones:"
.venv/bin/python examples/pick_objects.py build/examples/pick
echo "Driving a deformable object:"
.venv/bin/python examples/render_deformable.py build/examples/deformable
