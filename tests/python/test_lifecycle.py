"""startup, shutdown and generate_uuid."""

import threading

import pytest

import qel_py_sdk as sdk
from record_cases import STILL_ALLOCATED

WRONG_THREAD = "Qel Python SDK: The SDK must be started and shut down from the thread that called startup."


def test_startup_then_shutdown_logs_nothing_and_can_repeat(capfd):
    for _ in range(3):
        assert sdk.startup() is None
        assert sdk.shutdown() is None
    assert capfd.readouterr().out == ""


ALREADY_STARTED = "Qel Python SDK: startup: The SDK is already started, call shutdown() first."
SHUTDOWN_NOT_STARTED = "[ERROR][Qel Python SDK] shutdown: The SDK is not started, there is nothing to shut down.\n"

# Mistakes in the SDK's life: (the calls before, the mistaken call, the RuntimeError's text or None,
# what is logged, whether the SDK runs after). Each names its call, and the SDK stays as it was.
MISTAKES = {
    "startup twice": ([sdk.startup], sdk.startup, ALREADY_STARTED, "", True),
    "shutdown without startup": ([], sdk.shutdown, None, SHUTDOWN_NOT_STARTED, False),
    "shutdown twice": ([sdk.startup, sdk.shutdown], sdk.shutdown, None, SHUTDOWN_NOT_STARTED, False),
}


@pytest.mark.parametrize("before, call, raised, printed, running", MISTAKES.values(), ids=MISTAKES)
def test_lifecycle_mistakes_name_the_call_and_change_nothing(capfd, before, call, raised, printed, running):
    for step in before:
        step()
    capfd.readouterr()
    if raised is None:
        assert call() is None
    else:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == raised
    assert capfd.readouterr().out == printed
    camera = sdk.CameraAsset()
    if running:
        # Nothing was abandoned or made twice: names intern, and the leak check passes at once.
        camera.cameraProfileURI = "profiles/a.json"
        assert camera.cameraProfileURI == "profiles/a.json"
        sdk.shutdown()
    else:
        with pytest.raises(RuntimeError, match="not started"):
            camera.cameraProfileURI = "profiles/a.json"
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
