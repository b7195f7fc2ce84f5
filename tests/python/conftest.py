import gc
import importlib
import pathlib
import subprocess
import sys

import pytest

import qel_py_sdk as sdk

DEFAULT_LOG_FLAGS = sdk.ELogLevel.Warning | sdk.ELogLevel.Error


@pytest.fixture(autouse=True)
def default_log_flags():
    """Every test starts and ends with the console logger's default levels."""
    sdk.set_log_flags(DEFAULT_LOG_FLAGS)
    yield
    sdk.set_log_flags(DEFAULT_LOG_FLAGS)


@pytest.fixture
def started():
    """A started SDK for the test; every record the test made must be gone by its end."""
    sdk.startup()
    yield
    gc.collect()
    sdk.shutdown()


@pytest.fixture
def folder(tmp_path, started):
    """An empty directory for the test's files, with the SDK started."""
    return tmp_path


@pytest.fixture(scope="session")
def probe_modules():
    """Builds (incrementally) the stand-ins for other extension modules; returns their importer."""
    root = pathlib.Path(__file__).resolve().parents[2]
    source = root / "tests" / "python" / "probe"
    build = root / "build" / "python-probe"
    subprocess.run(
        ["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}"],
        check=True, capture_output=True,
    )
    subprocess.run(["cmake", "--build", build], check=True, capture_output=True)
    sys.path.insert(0, str(build))
    try:
        yield importlib.import_module
    finally:
        sys.path.remove(str(build))
