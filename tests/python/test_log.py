"""ELogLevel, log_flags and set_log_flags."""

import enum
import subprocess
import sys

import pytest

import qel_py_sdk as sdk

L = sdk.ELogLevel
MEMBERS = [
    ("Off", 0, "No log level is enabled."),
    ("Verbose", 1, "Diagnostic output, only compiled into verbose builds."),
    ("Info", 2, "Informational messages."),
    ("Warning", 4, "Recoverable problems."),
    ("Error", 8, "Failures and failed assertions."),
]


def test_enumeration_is_an_unsigned_flag_type():
    assert issubclass(L, enum.Flag) and not issubclass(L, int)
    assert [(m.name, m.value, m.__doc__) for m in L.__members__.values()] == MEMBERS
    combined = L.Warning | L.Error
    assert type(combined) is L and combined.value == 12
    assert L.Error in combined and L.Info not in combined


def test_default_flags_right_after_import():
    # A fresh interpreter: nothing has changed the logger's flags yet.
    code = "import qel_py_sdk as s; f = s.log_flags(); print(type(f).__name__, f.value, f == (s.ELogLevel.Warning | s.ELogLevel.Error))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "ELogLevel 12 True\n"


@pytest.mark.parametrize(
    "flags, value",
    [
        (L.Off, 0),
        (L.Error, 8),
        (L.Verbose | L.Info | L.Warning | L.Error, 15),
        (L.Info | L.Error, 10),
        (0, 0),
        (1, 1),
        (2, 2),
        (4, 4),
        (8, 8),
        (True, 1),
    ],
    ids=repr,
)
def test_accepted_flags_read_back_as_ellevel(flags, value):
    assert sdk.set_log_flags(flags) is None
    result = sdk.log_flags()
    assert type(result) is L and result.value == value


@pytest.mark.parametrize("flags", [12, 3, 16, -1, 256, 4.0, "Error", None, [4]], ids=repr)
def test_refused_flags_leave_the_flags_unchanged(flags):
    sdk.set_log_flags(L.Info)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        sdk.set_log_flags(flags)
    assert sdk.log_flags() == L.Info


def test_keyword_argument():
    sdk.set_log_flags(flags=L.Warning)
    assert sdk.log_flags() == L.Warning


# shutdown() without startup() reports at Error level.
NOT_STARTED_LINE = "[ERROR][Qel Python SDK] shutdown: The SDK is not started, there is nothing to shut down.\n"


@pytest.mark.parametrize(
    "flags, printed",
    [
        (L.Warning | L.Error, NOT_STARTED_LINE),
        (L.Error, NOT_STARTED_LINE),
        (L.Off, ""),
        (L.Verbose | L.Info | L.Warning, ""),
    ],
    ids=repr,
)
def test_flags_select_what_is_written(capfd, flags, printed):
    sdk.set_log_flags(flags)
    sdk.shutdown()
    assert capfd.readouterr().out == printed


def test_log_lines_reach_a_pipe_in_order():
    # Through a pipe C stdio buffers whole blocks: each log line must be flushed as it is written
    # to land between the Python prints around it.
    code = (
        "import qel_py_sdk as s\n"
        "print('before', flush=True)\n"
        "s.shutdown()\n"
        "print('between', flush=True)\n"
        "s.startup(); s.shutdown(); s.shutdown()\n"
        "print('after', flush=True)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "before\n" + NOT_STARTED_LINE + "between\n" + NOT_STARTED_LINE + "after\n"
