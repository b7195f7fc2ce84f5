"""The typed stubs: the build generates them from each module and installs them beside it as the
stub-only packages qel_py_sdk-stubs and qel_py_video_encoder-stubs. They must equal the references
kept with the bindings, be valid themselves, and the example must type-check against them."""

import difflib
import pathlib
import shutil
import subprocess
import sys

import pytest

import qel_py_sdk as sdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
SITE = pathlib.Path(sdk.__file__).parent
# (module, folder of its bindings)
MODULES = [("qel_py_sdk", "sdk_module"), ("qel_py_video_encoder", "video_encoder_module")]


def mypy(*arguments, cwd):
    """Runs the environment's mypy (pinned in requirements.txt) outside the source tree, so that it
    finds the stubs only where they are installed; returns its exit code and output."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cwd / ".mypy_cache"), *arguments],
        capture_output=True, text=True, cwd=cwd,
    )
    return result.returncode, result.stdout + result.stderr


def installed(module):
    return SITE / f"{module}-stubs" / "__init__.pyi"


@pytest.mark.parametrize("module, folder", MODULES)
def test_generated_stubs_equal_the_reference(module, folder):
    reference_path = ROOT / "python" / folder / f"{module}.pyi"
    installed_path = installed(module)
    generated = installed_path.read_text(encoding="utf-8").splitlines(keepends=True)
    reference = reference_path.read_text(encoding="utf-8").splitlines(keepends=True)
    diff = "".join(difflib.unified_diff(reference, generated, str(reference_path), str(installed_path)))
    assert not diff, (
        "The stubs generated from the bindings differ from the reference. When the change of the "
        f"bindings is intended, take the new stubs as the reference:\n    cp {installed_path} {reference_path}\n\n{diff}"
    )


@pytest.mark.parametrize("module", [m for m, _ in MODULES])
def test_the_stubs_are_valid(tmp_path, module):
    shutil.copy(installed(module), tmp_path / f"{module}.pyi")
    code, out = mypy(f"{module}.pyi", cwd=tmp_path)
    assert code == 0, out


def test_the_example_type_checks_against_the_installed_stubs(tmp_path):
    # Bodies of unannotated functions are checked too: every SDK call of the example meets a stub.
    code, out = mypy("--check-untyped-defs", str(ROOT / "examples" / "author_scene.py"), cwd=tmp_path)
    assert code == 0, out
