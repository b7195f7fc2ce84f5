"""startup, shutdown and generate_uuid."""

import threading

import pytest

import qel_py_sdk as sdk
from record_cases import STILL_ALLOCATED

WRONG_THREAD = "Qel Python SDK: The SDK must be started and shut down from the thread that called startup."


def assertion_lines(*texts):
    return "".join(f"[ERROR][QEL][ASSERT_FAILURE] {text}\n" for text in texts)


def test_startup_then_shutdown_logs_nothing_and_can_repeat(capfd):
    for _ in range(3):
        assert sdk.startup() is None
        assert sdk.shutdown() is None
    assert capfd.readouterr().out == ""


def test_second_startup_reports_and_keeps_the_running_state(capfd):
    sdk.startup()
    try:
        assert sdk.startup() is None
        assert capfd.readouterr().out == assertion_lines(
            "Memory Globals: Memory globals already initialized.",
            "Memory Globals: Thread already registered.",
            "Singleton already initialized.",
        )
    finally:
        # Nothing was abandoned or made twice: the leak check passes at once.
        sdk.shutdown()
    assert capfd.readouterr().out == ""


def test_shutdown_without_startup_only_reports(capfd):
    assert sdk.shutdown() is None
    assert sdk.shutdown() is None
    assert capfd.readouterr().out == assertion_lines("Singleton not initialized.", "Singleton not initialized.")
    sdk.startup()
    sdk.shutdown()
    assert capfd.readouterr().out == ""


def test_other_threads_cannot_restart_or_shut_down(capfd):
    sdk.startup()
    errors = []

    def call_from_another_thread():
        for fn in (sdk.startup, sdk.shutdown):
            try:
                fn()
            except RuntimeError as error:
                errors.append(str(error))

    try:
        thread = threading.Thread(target=call_from_another_thread)
        thread.start()
        thread.join()
        assert errors == [WRONG_THREAD, WRONG_THREAD]
    finally:
        sdk.shutdown()
    assert capfd.readouterr().out == ""


def test_generate_uuid_needs_no_startup_and_stays_below_two_to_the_63():
    ids = [sdk.generate_uuid() for _ in range(10000)]
    assert all(type(i) is int and 0 <= i < 2**63 for i in ids)
    assert len(set(ids)) == len(ids)
    sdk.startup()
    try:
        assert sdk.generate_uuid() not in ids
    finally:
        sdk.shutdown()


def test_refused_shutdown_keeps_everything_usable(capfd):
    sdk.startup()
    scene = sdk.SceneAsset()
    scene.rootFolder = "assets/root"
    scene.instance_resize(1)
    with pytest.raises(RuntimeError) as refused:
        sdk.shutdown()
    assert str(refused.value) == STILL_ALLOCATED
    assert capfd.readouterr().out == f"[ERROR][Qel Python SDK] {STILL_ALLOCATED.split(': ', 1)[1]}\n"
    # Names in live records survive a refused shutdown, and new records can be made.
    assert scene.rootFolder == "assets/root"
    other = sdk.SceneAsset()
    other.instance_resize(2)
    assert other.instance_size() == 2
    del other
    del scene
    assert sdk.shutdown() is None
    assert capfd.readouterr().out == ""


def test_silenced_refusal_still_raises(capfd):
    sdk.startup()
    scene = sdk.SceneAsset()
    scene.instance_resize(1)
    sdk.set_log_flags(sdk.ELogLevel.Off)
    with pytest.raises(RuntimeError, match="Memory is still allocated"):
        sdk.shutdown()
    assert capfd.readouterr().out == ""
    del scene
    sdk.shutdown()
