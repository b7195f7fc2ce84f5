"""The README's Python quick start: the first fenced ```python block of README.md, run as a user
would, in a folder of its own with a given interpreter. test_readme.py runs it with the test
environment; scripts/check_clean_install.sh runs this file with a clean environment that holds only
the package and what it declares:

    python tests/python/readme_quick_start.py      (exit code 0 when the quick start ran and wrote its image)
"""

import pathlib
import re
import subprocess
import sys
import tempfile

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# The Python API's rules, error model, world frame and scene driving, which the README links.
PYTHON_PAGE = README.parent / "docs" / "python.md"
IMAGE = "sphere.ppm"  # what the quick start writes


def quick_start_source(readme=README):
    found = re.search(r"^```python\n(.*?)^```$", readme.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)
    if found is None:
        raise SystemExit(f"{readme} has no ```python block")
    return found.group(1)


def run_quick_start(python, folder):
    """Runs the quick start with `python` in `folder`; returns the finished process."""
    return subprocess.run([str(python), "-c", quick_start_source()], cwd=folder, capture_output=True, text=True)


def main():
    with tempfile.TemporaryDirectory() as folder:
        done = run_quick_start(sys.executable, folder)
        image = pathlib.Path(folder) / IMAGE
        if done.returncode != 0 or not image.is_file():
            print(done.stdout + done.stderr)
            print(f"the README's quick start failed (exit code {done.returncode}) or wrote no {IMAGE}")
            return 1
        print(f"the README's quick start ran and wrote {IMAGE} ({image.stat().st_size} bytes)")
        return 0


if __name__ == "__main__":
    sys.exit(main())
