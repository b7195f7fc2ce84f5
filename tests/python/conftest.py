import ctypes
import gc
import importlib
import os
import pathlib
import subprocess
import sys

import pytest

import qel_py_sdk as sdk

DEFAULT_LOG_FLAGS = sdk.ELogLevel.Warning | sdk.ELogLevel.Error


@pytest.fixture(scope="session", autouse=True)
def crash_trace():
    """With QEL_CRASH_TRACE naming tests/support/crash_trace.c's library (scripts/test.sh sets it),
    a thread that faults writes its native stack before Python's fault handler, which is enabled by
    now, adds the Python stacks."""
    library = os.environ.get("QEL_CRASH_TRACE")
    if library:
        ctypes.CDLL(library).qel_crash_trace_install()
    yield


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
