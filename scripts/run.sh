#!/usr/bin/env bash
# Sets everything up and runs the main job. The renderer does not exist yet, so the main job
# builds the engine, reports what is built so far, and authors a scene with the SDK module
# (examples/author_scene.py): written to build/examples and read back.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
source scripts/env.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build/release -j "$(nproc)"
echo "Built engine libraries:"
find build/release -maxdepth 3 -name 'libqel_*.a' -printf '  %f\n' | sort
echo "Authoring a scene with the SDK module (installed into .venv by setup.sh):"
.venv/bin/python examples/author_scene.py build/examples
echo "The renderer module is not built yet: the scene above is written and checked, not rendered."
