#!/usr/bin/env bash
# Sets everything up and runs the main job: a scene authored with the SDK module is rendered by the
# renderer module in Forward mode for several environments at once, and every (environment,
# camera) image is written as a PNG into build/examples/render (examples/render_scene.py). The
# SDK's authoring example (examples/author_scene.py) runs first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
source scripts/env.sh
echo "Authoring a scene with the SDK module (installed into .venv by setup.sh):"
.venv/bin/python examples/author_scene.py build/examples
echo "Rendering a scene with the renderer module:"
.venv/bin/python examples/render_scene.py build/examples/render
