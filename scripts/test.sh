#!/usr/bin/env bash
# Sets everything up, then builds and runs every test: the C++ tests (plain and with
# AddressSanitizer + UndefinedBehaviorSanitizer), the package in a clean environment with only
# its declared dependencies, and the Python tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The project's environment with the test tools of requirements-dev.txt.
bash scripts/setup.sh dev
# The independent renderer one of the renderer's tests compares with, in its own environment.
bash scripts/setup_reference.sh
source scripts/env.sh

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

echo "== The package in a clean environment"
bash scripts/check_clean_install.sh

if compgen -G "tests/python/test_*.py" > /dev/null; then
  echo "== Python tests (package installed by setup.sh)"
  # A thread that faults writes its native stack beside Python's report (tests/support/crash_trace.c).
  QEL_CRASH_TRACE="$root/build/release/tests/libqel_crash_trace.so" .venv/bin/python -m pytest -q tests/python
fi
