"""The typed stubs: the build generates them from the module and installs them beside it as the
stub-only package qel_py_sdk-stubs. They must equal the reference kept with the bindings, be valid
themselves, and the example must type-check against them."""

import difflib
import pathlib
import shutil
import subprocess
import sys

import qel_py_sdk as sdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "python" / "sdk_module" / "qel_py_sdk.pyi"
INSTALLED = pathlib.Path(sdk.__file__).parent / "qel_py_sdk-stubs" / "__init__.pyi"


def mypy(*arguments, cwd):
    """Runs the environment's mypy (pinned in requirements.txt) outside the source tree, so that it
    finds the stubs only where they are installed; returns its exit code and output."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cwd / ".mypy_cache"), *arguments],
        capture_output=True, text=True, cwd=cwd,
    )
    return result.returncode, result.stdout + result.stderr


def test_generated_stubs_equal_the_reference():
    generated = INSTALLED.read_text(encoding="utf-8").splitlines(keepends=True)
    reference = REFERENCE.read_text(encoding="utf-8").splitlines(keepends=True)
    diff = "".join(difflib.unified_diff(reference, generated, str(REFERENCE), str(INSTALLED)))
    assert not diff, (
        "The stubs generated from the bindings differ from the reference. When the change of the "
        f"bindings is intended, take the new stubs as the reference:\n    cp {INSTALLED} {REFERENCE}\n\n{diff}"
    )


def test_the_stubs_are_valid(tmp_path):
    shutil.copy(INSTALLED, tmp_path / "qel_py_sdk.pyi")
    code, out = mypy("qel_py_sdk.pyi", cwd=tmp_path)
    assert code == 0, out


def test_the_example_type_checks_against_the_installed_stubs(tmp_path):
    # Bodies of unannotated functions are checked too: every SDK call of the example meets a stub.
    code, out = mypy("--check-untyped-defs", str(ROOT / "examples" / "author_scene.py"), cwd=tmp_path)
    assert code == 0, out
