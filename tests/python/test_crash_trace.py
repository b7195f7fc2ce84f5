"""The test run's crash trace (tests/support/crash_trace.c), each case in a process of its own: a
signal ends the process as it would have without the trace, and the report reaches standard error,
a main-thread stack overflow included."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

LIBRARY = os.environ.get("QEL_CRASH_TRACE") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "release" / "tests" / "libqel_crash_trace.so")

pytestmark = pytest.mark.skipif(not os.path.exists(LIBRARY), reason=f"crash trace library not built: {LIBRARY}")


def run_with_trace(body):
    """Runs `body` in a new interpreter with Python's fault handler and then the trace installed,
    as conftest.py does; returns the finished process."""
    script = textwrap.dedent(f"""
        import ctypes, faulthandler, os, resource, signal, sys
        faulthandler.enable()
        ctypes.CDLL({LIBRARY!r}).qel_crash_trace_install()
    """) + textwrap.dedent(body) + "\nprint('SURVIVED')\n"
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("how, number, first_line", [
    ("os.kill(os.getpid(), signal.SIGSEGV)", signal.SIGSEGV, "Native signal 11 sent by process"),
    ("signal.raise_signal(signal.SIGSEGV)", signal.SIGSEGV, "Native signal 11 sent by process"),
    ("os.kill(os.getpid(), signal.SIGBUS)", signal.SIGBUS, "Native signal 7 sent by process"),
    ("ctypes.string_at(0)", signal.SIGSEGV, "Native fault: signal 11 at address 0x0000000000000000"),
])
def test_signal_ends_the_process_after_the_report(how, number, first_line):
    done = run_with_trace(how)
    assert "SURVIVED" not in done.stdout
    assert done.returncode == -number, done.stderr
    assert first_line in done.stderr
    assert "native stack:\n  #0 " in done.stderr
    # Python's fault handler, which the trace replaced, still writes its report.
    assert "Fatal Python error" in done.stderr


def test_main_thread_stack_overflow_writes_both_reports():
    # Calls through C (map, then the lambda) take the thread's stack; 1 MiB overflows quickly.
    done = run_with_trace("""
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        sys.setrecursionlimit(10 ** 7)
        def deeper():
            return list(map(lambda _: deeper(), (0,)))
        deeper()
    """)
    assert done.returncode == -signal.SIGSEGV
    assert "Native fault: signal 11 at address" in done.stderr
    assert "native stack:\n  #0 " in done.stderr
    assert "Fatal Python error: Segmentation fault" in done.stderr
    assert "in deeper" in done.stderr
