"""qel_py_renderer: module attributes, enumerations, method signatures, the not-started messages,
and the start-up and shutdown of the renderer's engine state."""

import contextlib
import enum
import gc
import io
import json
import pathlib
import subprocess
import sys

import pytest

import qel_py_renderer as qr
import qel_py_sdk as sdk
import qel_py_video_encoder as qv
from renderer_support import (DROPS, KEPT_TO_EXIT, assert_driver_idle, camera,  # noqa: F401 (fixture)
                              no_validation_errors, output, params, primitive, renderer, run_child, write_scene)


def error(category, text):
    return f"[ERROR][{category}] {text}\n"


def bridge(text):
    return error("GPUBridge", text)


def test_module_attributes():
    assert qr.__version__ == "0.1.7"
    assert qr.kMainCameraIndex == 4294967295
    assert qr.__doc__.startswith("Qel GPU renderer bindings: bridges a Vulkan scene to CUDA tensors")
    assert qr.QelRenderer.__doc__ == ("GPU rendering bridge. Owns a Vulkan rendering server and exposes "
                                      "CUDA-interop frame buffers to Python.")


def test_enumerations_are_plain_enums_with_documented_members():
    assert issubclass(qr.ERenderMode, enum.Enum) and not issubclass(qr.ERenderMode, int)
    assert {m.name: m.value for m in qr.ERenderMode} == {
        "Forward": 0, "FastPathTracer": 1, "RefPathTracer": 2, "Debug": 3, "Count": 4}
    views = {m.name: m.value for m in qr.EDebugView}
    assert list(views.values()) == list(range(15)) + [16]  # 15 has no member
    assert qr.ERenderMode.__doc__ == "Renderer execution mode."
    assert qr.EDebugView.__doc__ == "Channel visualized when ERenderMode.Debug is active."
    assert qr.ERenderMode.Debug.__doc__ == "Debug visualization mode (see EDebugView)."
    assert qr.EDebugView.Count.__doc__ == "Sentinel value; not a valid debug view."


def test_signatures_name_their_parameters():
    assert "render_batch(self, color_output_ptr: int, cuda_stream: int) -> bool" in str(qr.QelRenderer.render_batch.__doc__)
    assert "render_frame(self, camera_index: int) -> object" in str(qr.QelRenderer.render_frame.__doc__)
    assert "color_slot(self, camera_index: int) -> tuple" in str(qr.QelRenderer.color_slot.__doc__)


# Every operation refused before startup, with the message it logs, naming the operation.
NOT_STARTED = [
    (lambda r: r.shutdown(), None, "shutdown: Bridge not started."),
    (lambda r: r.load_scene_from_file("scene.json"), False, "load_scene_from_file: Bridge not started."),
    (lambda r: r.update_scene(), False, "update_scene: Bridge not started."),
    (lambda r: r.unload_scene(), False, "unload_scene: Bridge not started."),
    (lambda r: r.update(), False, "update: Bridge not started."),
    (lambda r: r.allocate_scene_buffers(qr.BridgeUpdateDesc()), False, "allocate_scene_buffers: Bridge not started."),
    (lambda r: r.update_scene_buffers(qr.BridgeUpdateData()), False, "update_scene_buffers: Bridge not started."),
    (lambda r: r.set_deform_entity_active_triangles(0, 10), False,
     "set_deform_entity_active_triangles: Bridge not started."),
    (lambda r: r.render_batch(0, 0), False, "render_batch: Bridge not started."),
    (lambda r: r.render_frame(0), None, "render_frame: Bridge not started."),
    (lambda r: r.render_frame(qr.kMainCameraIndex), None, "render_frame: Bridge not started."),
    (lambda r: r.trace_ray(sdk.float3(), sdk.float3(0, -1, 0), sdk.float2(0, 10), sdk.float3(), qr.SceneReference()),
     False, "trace_ray: Bridge not started."),
    (lambda r: r.pick_pixel(0, sdk.uint2(1, 1), sdk.float3(), qr.SceneReference()), False,
     "pick_pixel: Bridge not started."),
    (lambda r: r.set_render_mode(qr.ERenderMode.Forward), False, "set_render_mode: Bridge not started."),
    (lambda r: r.set_debug_view(qr.EDebugView.Albedo), False, "set_debug_view: Bridge not started."),
    (lambda r: r.set_env_map(0), False, "set_env_map: Bridge not started."),
]


def test_every_operation_before_startup_logs_its_not_started_message(capfd):
    r = qr.QelRenderer()
    for call, result, text in NOT_STARTED:
        assert call(r) is result, text
        assert output(capfd) == bridge(text)
    # The layout needs no start and logs nothing.
    assert r.color_output_size() == 0
    with pytest.raises(IndexError, match=r"^Index out of range: color_slot: camera_index 0 is not valid: there are no "
                                         r"cameras\.$"):
        r.color_slot(0)
    assert output(capfd) == ""


def test_the_renderer_and_encoder_log_to_the_descriptor_whatever_the_sdks_flags(capfd):
    # The error model (docs/python.md): the engine's lines go to file descriptor 1, past Python's
    # sys.stdout, and the SDK's log flags select only the SDK's own lines.
    sdk.set_log_flags(sdk.ELogLevel.Off)
    caught = io.StringIO()
    with contextlib.redirect_stdout(caught):
        assert qr.QelRenderer().render_batch(0, 0) is False
        assert qv.GPUVideoEncoder().max_buffer_size() == 0
    assert caught.getvalue() == ""
    assert capfd.readouterr().out == (bridge("render_batch: Bridge not started.") +
                                      error("GPUVideoEncoder", "max_buffer_size: Video Encoder not started."))


def test_trace_and_pick_refused_early_leave_their_outputs_alone(capfd):
    r = qr.QelRenderer()
    position, ref = sdk.float3(1, 2, 3), qr.SceneReference()
    ref.targetUUID = 5
    assert r.trace_ray(sdk.float3(), sdk.float3(0, -1, 0), sdk.float2(0, 1), position, ref) is False
    assert r.pick_pixel(0, sdk.uint2(0, 0), position, ref) is False
    assert (tuple(position), ref.targetUUID) == ((1.0, 2.0, 3.0), 5)
    capfd.readouterr()


def test_argument_conversion_rules(renderer):
    with pytest.raises(TypeError):
        renderer.set_deform_entity_active_triangles(deformIdx=0, triangleCount=10)
    with pytest.raises(TypeError):
        renderer.set_debug_view(15)  # no member has the value 15
    with pytest.raises(TypeError):
        renderer.set_render_mode(qr.EDebugView.Albedo)
    with pytest.raises(TypeError):
        renderer.render_batch(-1, 0)
    assert renderer.set_render_mode(1) is True  # the value of ERenderMode.FastPathTracer
    assert renderer.set_render_mode(render_mode=qr.ERenderMode.Forward) is True
    assert renderer.set_debug_view(qr.EDebugView.VertexColor) is True


def test_a_scene_path_with_a_nul_names_no_file(renderer, tmp_path, capfd):
    # The text before the NUL names a scene that loads; the whole text names none.
    path, _ = write_scene(tmp_path, [camera(32, 24)])
    with pytest.raises(ValueError, match="^embedded null character in path$"):
        renderer.load_scene_from_file(str(path) + "\0.bak")
    assert output(capfd) == ""
    assert renderer.allocate_scene_buffers(qr.BridgeUpdateDesc()) is False
    assert output(capfd) == bridge("allocate_scene_buffers: No scene loaded.")


def test_a_typo_in_a_scene_the_renderer_loads_is_said_with_the_file(renderer, tmp_path, capfd):
    # The renderer's scene stage shares the SDK's reader: the loss is said, the rest loads.
    path, _ = write_scene(tmp_path, [camera(32, 24)], [primitive("ball", "Sphere")])
    document = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    document["instance_array"][0]["positon"] = [1, 2, 3]
    document["instance_array"].append({"instance_type": "primitive", "primitive_type": "shpere"})
    pathlib.Path(path).write_text(json.dumps(document), encoding="utf-8")
    assert renderer.load_scene_from_file(str(path)) is True
    assert output(capfd) == (f'[WARNING][SceneParser] {path}: instance_array[0]: unknown key "positon" ignored.\n'
                             f'[WARNING][SceneParser] {path}: instance_array[1]: skipped: "primitive_type": '
                             '"shpere" names no primitive type.\n')


def test_a_light_of_no_known_kind_is_left_out_and_the_scene_still_loads(renderer, tmp_path, capfd):
    # A light whose type names no kind is skipped like an instance, and a misspelt unit falls back
    # to lux: each said once with the file and its place; the rest of the scene loads and renders.
    path, _ = write_scene(tmp_path, [camera(32, 24)], [primitive("ball", "Sphere")])
    document = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    document["light_array"] += [{"type": "pointt", "position": [0, 2, 0], "intensity": 50},
                                {"type": "point", "position": [0, 2, 0], "unit": "candella"}]
    pathlib.Path(path).write_text(json.dumps(document), encoding="utf-8")
    kept = len(document["light_array"]) - 2
    assert renderer.load_scene_from_file(str(path)) is True
    assert output(capfd) == (f'[WARNING][SceneParser] {path}: light_array[{kept}]: skipped: "type": "pointt" names '
                             'no light type.\n'
                             f'[WARNING][SceneParser] {path}: light_array[{kept + 1}]: "unit": "candella" names no '
                             'light unit: ignored.\n')
    assert renderer.allocate_scene_buffers(qr.BridgeUpdateDesc()) is True
    assert renderer.render_frame(0) is not None
    no_validation_errors(output(capfd))


def test_sentinels_are_refused_with_their_messages(renderer, capfd):
    assert renderer.set_render_mode(qr.ERenderMode.Count) is False
    assert renderer.set_debug_view(qr.EDebugView.Count) is False
    assert output(capfd) == (bridge("set_render_mode: Invalid render mode 4.") +
                                      bridge("set_debug_view: Invalid debug view 16."))


def test_operations_that_need_a_scene_refuse_without_one(renderer, capfd):
    desc = qr.BridgeUpdateDesc()
    position, ref = sdk.float3(1, 2, 3), qr.SceneReference()
    cases = [
        (lambda: renderer.allocate_scene_buffers(desc), False, bridge("allocate_scene_buffers: No scene loaded.")),
        (lambda: renderer.render_batch(0, 0), False,
         bridge("render_batch: No scene loaded or scene buffers not allocated.")),
        (lambda: renderer.render_frame(0), None, bridge("render_frame: Scene buffers not allocated.")),
        (lambda: renderer.unload_scene(), False, bridge("unload_scene: No scene loaded.")),
        (lambda: renderer.update_scene(), False, bridge("update_scene: No scene loaded.")),
        (lambda: renderer.update_scene_buffers(qr.BridgeUpdateData()), False,
         bridge("update_scene_buffers: No scene loaded.")),
        (lambda: renderer.trace_ray(sdk.float3(), sdk.float3(0, -1, 0), sdk.float2(0, 1), position, ref), False, ""),
        (lambda: renderer.pick_pixel(0, sdk.uint2(0, 0), position, ref), False, ""),
        (lambda: renderer.set_env_map(0), False, bridge("set_env_map: No scene loaded.")),
        (lambda: renderer.update(), False, bridge("update: No scene loaded.")),
    ]
    for call, result, out in cases:
        assert call() is result
        assert output(capfd) == out
    assert tuple(position) == (1.0, 2.0, 3.0)
    with pytest.raises(IndexError, match=r"^Index out of range: color_slot: camera_index 0 is not valid: there are no "
                                         r"cameras\.$"):
        renderer.color_slot(0)
    del desc


def test_startup_shutdown_and_startup_again_leave_the_driver_idle(capfd):
    r = qr.QelRenderer()
    for _ in range(2):
        r.startup(params())
        assert r.set_render_mode(qr.ERenderMode.Debug) is True
        r.shutdown()
        out = output(capfd)
        assert out == ""
        assert_driver_idle()
    assert r.set_render_mode(qr.ERenderMode.Debug) is False
    assert output(capfd) == bridge("set_render_mode: Bridge not started.")


def test_second_startup_is_refused_and_changes_nothing(renderer, capfd):
    # The running renderer is started already; any other is refused by the rule that one renderer
    # runs in a process.
    other = qr.QelRenderer()
    for who, reason in ((renderer, "Bridge already started, call shutdown first."),
                        (other, "a renderer is already running in this process; one renderer per process: call its "
                                "shutdown first.")):
        with pytest.raises(RuntimeError) as raised:
            who.startup(params(width=8, height=8))
        assert str(raised.value) == f"QelRenderer.startup: the renderer did not start: {reason}"
        assert output(capfd) == bridge(f"startup: {reason}")
    # The running renderer is as it was; the other one never started and its shutdown stops nothing.
    assert renderer.set_render_mode(qr.ERenderMode.Forward) is True
    other.shutdown()
    assert output(capfd) == bridge("shutdown: Bridge not started.")
    assert renderer.set_debug_view(qr.EDebugView.Albedo) is True


def test_a_renderer_made_where_a_running_one_was_freed_does_not_stop_its_engine():
    # A started renderer freed on a thread that did not start it leaves its engine running; a new
    # renderer made at its address is not the running one, so its shutdown only reports, as any
    # other's does.
    out = run_child("import threading, qel_py_sdk, qel_py_renderer as qr\n"
                    "from renderer_support import params\n"
                    "box = [qr.QelRenderer()]; box[0].startup(params()); where = id(box[0])\n"
                    "t = threading.Thread(target=box.clear); t.start(); t.join(); gc.collect()\n"
                    "made = [qr.QelRenderer() for _ in range(16)]\n"
                    "same = [o for o in made if id(o) == where]\n"
                    "print('reused', bool(same), flush=True)\n"
                    "if same: same[0].shutdown()\n"
                    "print('done', flush=True)\n")
    lines = out.splitlines(keepends=True)
    assert lines[0] == FREED_ELSEWHERE
    if lines[1] != "reused True\n":
        pytest.skip("no new renderer was made at the address of the freed one")
    assert "".join(lines[2:]) == bridge("shutdown: Bridge not started.") + "done\n"


FREED = "[WARNING][GPUBridge] QelRenderer freed without shutdown: shut down now.\n"
FREED_ELSEWHERE = ("[WARNING][GPUBridge] QelRenderer freed without shutdown on a thread that did not start it: it "
                   "stays started until the process ends.\n")


@pytest.mark.parametrize("kept", KEPT_TO_EXIT.values(), ids=KEPT_TO_EXIT.keys())
@pytest.mark.parametrize("drop", DROPS.values(), ids=DROPS.keys())
def test_a_started_renderer_freed_without_shutdown_shuts_down_and_the_next_one_renders(tmp_path, drop, kept):
    # The freed renderer shuts down on the thread that started it, so a new one starts in the same
    # process and renders the same image; one still running at interpreter exit is left as it is,
    # and the process exits cleanly.
    path, _ = write_scene(tmp_path, [camera(16, 12, (0, 1.0, 5.0))],
                          [primitive("ball", "Sphere", (0, 1.0, 0), albedo=(1, 0, 0, 1))])
    out = run_child("import torch, qel_py_sdk, qel_py_renderer as qr\n"
                    "from renderer_support import allocate, params\n"
                    "images = []\n"
                    "def start():\n"
                    "    r = qr.QelRenderer()\n"
                    "    r.startup(params())\n"
                    "    assert r.load_scene_from_file(sys.argv[1]) and allocate(r)\n"
                    "    images.append(torch.zeros(r.color_output_size(), dtype=torch.uint8))\n"
                    "    assert r.render_batch(images[-1], 0)\n"
                    "    return r\n"
                    + drop + kept +
                    "print('same image', torch.equal(*images) and bool(images[0].any()), flush=True)\n", path)
    assert out == FREED + "same image True\n"


@pytest.mark.parametrize("fields, text", [
    ({"maxViewportWidth": 0, "maxViewportHeight": 16},
     "startup: Maximum viewport 0 x 16 is outside 1 to 65535 pixels per side."),
    ({"maxViewportWidth": 16, "maxViewportHeight": 0},
     "startup: Maximum viewport 16 x 0 is outside 1 to 65535 pixels per side."),
    ({"maxViewportWidth": 65536, "maxViewportHeight": 16},
     "startup: Maximum viewport 65536 x 16 is outside 1 to 65535 pixels per side."),
    ({"maxViewportWidth": 65535, "maxViewportHeight": 65535},
     "startup: Maximum viewport 65535 x 65535 needs 4GB or more per image."),
    # The sentinels set_render_mode and set_debug_view refuse: taken at start-up, every frame
    # rendered nothing (or another view) and was reported as rendered.
    ({"renderMode": qr.ERenderMode.Count}, "startup: Invalid render mode 4."),
    ({"renderMode": qr.ERenderMode.Debug, "debugView": qr.EDebugView.Count}, "startup: Invalid debug view 16."),
])
def test_refused_start_parameters_undo_the_startup(capfd, fields, text):
    r = qr.QelRenderer()
    p = params()
    for name, value in fields.items():
        setattr(p, name, value)
    with pytest.raises(RuntimeError) as raised:
        r.startup(p)
    assert str(raised.value) == "QelRenderer.startup: the renderer did not start: " + text.removeprefix("startup: ")
    assert output(capfd) == bridge(text)
    assert r.update() is False
    r.shutdown()
    assert output(capfd) == bridge("update: Bridge not started.") + bridge("shutdown: Bridge not started.")
    assert_driver_idle()
    # Nothing was left half made: a normal start works at once.
    r.startup(params())
    r.shutdown()
    assert output(capfd) == ""


def test_startup_without_a_cuda_driver_device_refuses_cuda_work_later(capfd):
    # Ordinal 1 does not exist on the host-memory driver: the CUDA layer reports it, the renderer
    # starts, and the work that needs the device is refused.
    r = qr.QelRenderer()
    p = params()
    p.cudaDevice = 1
    r.startup(p)
    out = output(capfd)
    assert "[ERROR][CUDA API]" in out
    assert r.set_render_mode(qr.ERenderMode.Forward) is True
    r.shutdown()
    capfd.readouterr()
    assert_driver_idle()
    gc.collect()


def test_startup_without_an_assets_folder_beside_the_module_raises_and_stays_not_started(tmp_path):
    import shutil
    installed = pathlib.Path(qr.__file__).resolve()
    shutil.copy(installed, tmp_path)
    shutil.copy(installed.parent / "libqel_cuda_host_driver.so", tmp_path)
    script = ("import sys; sys.path.insert(0, sys.argv[1]); import qel_py_renderer as qr\n"
              "r = qr.QelRenderer()\n"
              "try: r.startup(qr.BridgeStartupParams())\n"
              "except RuntimeError as e: print(e)\n"
              "print(r.update())\n"
              "assert qr.__file__.startswith(sys.argv[1])")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path.resolve())], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    missing = tmp_path.resolve() / "assets"
    reason = f"Internal resources path does not exist or is not a directory: {missing}"
    assert done.stdout == (bridge(f"startup: {reason}") + f"QelRenderer.startup: the renderer did not start: {reason}\n"
                           + bridge("update: Bridge not started.") + "False\n")
