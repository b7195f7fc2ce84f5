#!/usr/bin/env bash
# The package in a clean virtual environment (build/clean-venv) with only what pyproject.toml
# declares: its wheel installed with its dependencies, the three modules imported, the README's
# Python quick start run; then the usd and denoise extras installed and imported. Run by
# scripts/test.sh after scripts/setup.sh; safe to run again (the environment is made anew each time).
#
# The wheel is built from the project's environment, incrementally in build/python like the package
# setup.sh installs, so the step costs a packaging and an install, not a second build of the engine;
# pip takes torch from the file on disk and everything else from its cache.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/env.sh

rm -rf build/dist
.venv/bin/python -m pip wheel -q --no-deps --no-build-isolation -w build/dist .
wheel="$(echo build/dist/qel-*.whl)"

python3 -m venv --clear build/clean-venv
python=build/clean-venv/bin/python
"$python" -m pip install -q "$wheel"
"$python" -c "import qel_py_renderer, qel_py_sdk, qel_py_video_encoder"
echo "clean environment: the three modules import with only the declared dependencies"
"$python" tests/python/readme_quick_start.py

"$python" -m pip install -q "$wheel[usd,denoise]"
"$python" -c "import pxr.Usd, pyoidn"
echo "clean environment: the usd and denoise extras install and import"
