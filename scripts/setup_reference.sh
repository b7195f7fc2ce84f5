#!/usr/bin/env bash
# Makes the test-only environment of the independent reference renderer (build/reference-venv,
# packages pinned in tests/renderer/reference-requirements.txt). The renderer's comparison test
# runs when it exists and is skipped, saying so, when it does not. Safe to run again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The path tracer's reference runs Mitsuba's llvm variant, which needs LLVM 19.
if ! ldconfig -p | grep -q "libLLVM.so.19"; then
  apt-get install -y -qq --no-install-recommends libllvm19
fi
if [ ! -x build/reference-venv/bin/python ]; then
  mkdir -p build
  python3 -m venv build/reference-venv
fi
build/reference-venv/bin/python -m pip install -q -r tests/renderer/reference-requirements.txt
