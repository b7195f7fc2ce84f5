#!/usr/bin/env bash
# Sets everything up, then builds and runs every test: the C++ tests (plain and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and the Python tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# The independent renderer one of the renderer's tests compares with, in its own environment.
bash scripts/setup_reference.sh
source scripts/env.sh
# The decoder the video-encoder tests read the encoder's streams with: test-only, not light
# enough for requirements.txt.
if ! cmp -s tests/python/video-requirements.txt .venv/.video-requirements.installed 2>/dev/null; then
  .venv/bin/python -m pip install -q -r tests/python/video-requirements.txt
  cp tests/python/video-requirements.txt .venv/.video-requirements.installed
fi

jobs="$(nproc)"
for variant in release asan; do
  if [ "$variant" = asan ]; then
    flags=(-DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON)
  else
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  fi
  cmake -S . -B "build/$variant" -G Ninja "${flags[@]}" > /dev/null
  cmake --build "build/$variant" -j "$jobs"
  echo "== C++ tests ($variant)"
  ctest --test-dir "build/$variant" --output-on-failure -j "$jobs"
done

if compgen -G "tests/python/test_*.py" > /dev/null; then
  echo "== Python tests (package installed by setup.sh)"
  .venv/bin/python -m pytest -q tests/python
fi
