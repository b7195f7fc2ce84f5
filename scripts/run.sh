#!/usr/bin/env bash
# Sets everything up and runs the main job. The renderer does not exist yet, so the main job
# builds the engine, reports what is built so far and uses the SDK module once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
source scripts/env.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build/release -j "$(nproc)"
echo "Built engine libraries:"
find build/release -maxdepth 2 -name 'libqel_*.a' -printf '  %f\n' | sort
echo "Python modules (installed into .venv by setup.sh):"
.venv/bin/python - <<'PY'
import qel_py_sdk as sdk

sdk.startup()
print(f"  qel_py_sdk {sdk.__version__}: id {sdk.generate_uuid():#018x},",
      "Z-up (1, 2, 3) is", sdk.float3_z_up_to_y_up_a(sdk.float3(1, 2, 3)), "in the engine's Y-up frame")
sdk.shutdown()
PY
echo "The renderer module is not built yet: there is no scene to render."
