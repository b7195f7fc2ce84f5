"""Helpers of the renderer module's tests: the started renderer, the host-memory CUDA driver's
bookkeeping, and the check that no Vulkan validation error was reported."""

import ctypes
import gc
import os
import pathlib

import pytest

import qel_py_renderer as qr

# The validation layer, with its synchronization checks, for every device the tests create.
os.environ.setdefault("VK_LOADER_LAYERS_ENABLE", "*validation*")
os.environ.setdefault("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT")

MAX_W, MAX_H = 64, 48


class DriverCounts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in
                ("allocations", "imports", "mappings", "ownedFds", "primaryContextRetains", "vulkanErrors")]


def host_driver():
    """The host-memory driver beside the module (the one the renderer loads)."""
    return ctypes.CDLL(str(pathlib.Path(qr.__file__).resolve().parent / "libqel_cuda_host_driver.so"))


def driver_counts():
    counts = DriverCounts()
    host_driver().qel_host_driver_test_counts(ctypes.byref(counts))
    return {name: getattr(counts, name) for name, _ in DriverCounts._fields_}


def no_validation_errors(output):
    lines = [line for line in output.splitlines() if "Validation Error" in line or "[VulkanAPI]" in line
             and "[ERROR]" in line]
    assert lines == [], "\n".join(lines)


def params(width=MAX_W, height=MAX_H, mode=qr.ERenderMode.Forward):
    p = qr.BridgeStartupParams()
    p.maxViewportWidth, p.maxViewportHeight, p.renderMode = width, height, mode
    return p


def assert_driver_idle():
    """Nothing of the renderer is left in the host-memory driver."""
    counts = driver_counts()
    assert counts == dict.fromkeys(counts, 0)


@pytest.fixture
def renderer(capfd):
    """A renderer started for the test (64 x 48 maximum viewport, Forward mode); at its end it is
    shut down, and no validation error, leak report or driver object may be left."""
    r = qr.QelRenderer()
    r.startup(params())
    assert capfd.readouterr().out == ""
    yield r
    gc.collect()
    r.shutdown()
    out = capfd.readouterr().out
    no_validation_errors(out)
    assert "Memory leak detected" not in out
    assert_driver_idle()
