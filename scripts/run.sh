#!/usr/bin/env bash
# Sets everything up and runs the main job. The renderer does not exist yet, so the main job
# builds the engine and reports what is built so far.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
source scripts/env.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build/release -j "$(nproc)"
echo "Built engine libraries:"
find build/release -maxdepth 2 -name 'libqel_*.a' -printf '  %f\n' | sort
echo "The renderer module is not built yet: there is no scene to render."
