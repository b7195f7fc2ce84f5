#!/usr/bin/env bash
# The package in a clean virtual environment (build/clean-venv) with only what pyproject.toml
# declares: its wheel installed with its dependencies, the three modules imported, the README's
# Python quick start run; then the usd and denoise extras installed and imported, and the main
# example run with its own dependencies (examples/requirements.txt). Run by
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

# As the README says: with the extras and the examples' own dependencies, the examples run.
"$python" -m pip install -q "$wheel[usd,denoise]" -r examples/requirements.txt
"$python" -c "import pxr.Usd, pyoidn"
"$python" examples/render_scene.py build/clean-venv/examples
echo "clean environment: the usd and denoise extras install and import, and the main example runs"
