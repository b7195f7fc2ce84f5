"""The typed stubs: the build generates them from each module and installs them beside it as the
stub-only packages qel_py_sdk-stubs, qel_py_renderer-stubs and qel_py_video_encoder-stubs. They
must equal the references kept with the bindings, be valid themselves, and the examples and the
renderer tests must type-check against them."""

import difflib
import pathlib
import shutil
import subprocess
import sys

import pytest

import qel_py_renderer as qr
import qel_py_sdk as sdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS = pathlib.Path(__file__).resolve().parent
MODULES = {
    "qel_py_sdk": (ROOT / "python" / "sdk_module" / "qel_py_sdk.pyi",
                   pathlib.Path(sdk.__file__).parent / "qel_py_sdk-stubs" / "__init__.pyi"),
    "qel_py_renderer": (ROOT / "python" / "renderer_module" / "qel_py_renderer.pyi",
                        pathlib.Path(qr.__file__).parent / "qel_py_renderer-stubs" / "__init__.pyi"),
    "qel_py_video_encoder": (ROOT / "python" / "video_encoder_module" / "qel_py_video_encoder.pyi",
                             pathlib.Path(sdk.__file__).parent / "qel_py_video_encoder-stubs" / "__init__.pyi"),
}


def mypy(*arguments, cwd):
    """Runs the environment's mypy (pinned in requirements-dev.txt) outside the source tree, so that it
    finds the stubs only where they are installed; returns its exit code and output."""
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cwd / ".mypy_cache"), *arguments],
        capture_output=True, text=True, cwd=cwd,
    )
    return result.returncode, result.stdout + result.stderr


@pytest.mark.parametrize("module", MODULES)
def test_generated_stubs_equal_the_reference(module):
    reference_path, installed_path = MODULES[module]
    generated = installed_path.read_text(encoding="utf-8").splitlines(keepends=True)
    reference = reference_path.read_text(encoding="utf-8").splitlines(keepends=True)
    diff = "".join(difflib.unified_diff(reference, generated, str(reference_path), str(installed_path)))
    assert not diff, (
        "The stubs generated from the bindings differ from the reference. When the change of the "
        f"bindings is intended, take the new stubs as the reference:\n    cp {installed_path} {reference_path}\n\n{diff}"
    )


def test_the_stubs_are_valid(tmp_path):
    for module, (_, installed) in MODULES.items():
        shutil.copy(installed, tmp_path / f"{module}.pyi")
    code, out = mypy(*(f"{module}.pyi" for module in MODULES), cwd=tmp_path)
    assert code == 0, out


def test_the_examples_and_the_renderer_tests_type_check_against_the_installed_stubs(tmp_path):
    # Bodies of unannotated functions are checked too: every call of the modules meets a stub.
    files = [*sorted((ROOT / "examples").glob("*.py")), *sorted(TESTS.glob("test_renderer_*.py")),
             TESTS / "renderer_support.py"]
    code, out = mypy("--check-untyped-defs", *map(str, files), cwd=tmp_path)
    assert code == 0, out


def test_the_value_types_unpack_and_iterate_for_the_type_checker(tmp_path):
    (tmp_path / "use.py").write_text(
        "import qel_py_sdk as sdk\n"
        "x, y, z = sdk.float3(1, 2, 3)\n"
        "a, b, c, d = sdk.quaternion()\n"
        "u, v = sdk.uint2(1, 2)\n"
        "total: float = x + y + z + a + b + c + d + sum(sdk.float4())\n"
        "count: int = u + v + sum(sdk.uint3())\n"
        "bad: str = next(iter(sdk.float2()))\n", encoding="utf-8")
    code, out = mypy("use.py", cwd=tmp_path)
    # Only the last line is wrong: the components are floats, not strings.
    assert code == 1 and out.count("error:") == 1 and "use.py:7:" in out, out
    # And at run time they do iterate.
    x, y, z = sdk.float3(1, 2, 3)
    assert (x, y, z) == (1, 2, 3) and list(sdk.uint2(4, 5)) == [4, 5]
