"""What the Python benchmarks read of their own process: the resident set, each thread's CPU time,
and the devices the renderer's batch uses as the host-memory CUDA driver beside the module counts them."""

import ctypes
import os
import pathlib


class DriverCounts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in
                ("allocations", "imports", "mappings", "ownedFds", "primaryContextRetains", "vulkanErrors")]


def batch_devices(buffers):
    """The devices render_batch uses (chosen by the renderer from the batch's work, under
    QEL_RENDER_DEVICES): every device maps each of its `buffers` shared buffers into the driver once."""
    import qel_py_renderer as qr  # here: rss() serves benchmarks of the other modules too

    driver = ctypes.CDLL(str(pathlib.Path(qr.__file__).resolve().parent / "libqel_cuda_host_driver.so"))
    counts = DriverCounts()
    driver.qel_host_driver_test_counts(ctypes.byref(counts))
    return counts.imports // buffers


def status_bytes(field):
    """A memory figure of this process from /proc/self/status ("VmRSS", "VmHWM"), in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def rss():
    """The process's resident set in bytes."""
    return status_bytes("VmRSS")


def peak_rss():
    """The process's peak resident set in bytes (VmHWM)."""
    return status_bytes("VmHWM")


def thread_times():
    """{thread id: (name, CPU seconds)} of this process's threads, from /proc (whole clock ticks)."""
    tick = os.sysconf("SC_CLK_TCK")
    times = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # the thread ended
        fields = stat[stat.rindex(")") + 2:].split()
        times[tid] = (stat[stat.index("(") + 1:stat.rindex(")")], (int(fields[11]) + int(fields[12])) / tick)
    return times
