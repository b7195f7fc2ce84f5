"""qel_py_renderer's guards at the Python boundary: the one-thread rule (calls from a thread that did
not start the renderer raise before touching anything), start-up failures raised as RuntimeError,
and the tensors of a BridgeUpdateData checked against what the renderer reads."""

import concurrent.futures
import gc
import math
import os
import re
import subprocess
import sys
import threading

import pytest
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import (STARTUP_REPORTS, allocate, assert_driver_idle, camera, dynamic_mesh, host_driver,
                              light_field, output, params, primitive, shut_down_and_check, view, write_scene)
from renderer_support import renderer  # noqa: F401 (a fixture)

RULE = "was called from a thread that did not start it: every call must come from the thread that called " \
       "QelRenderer.startup, until shutdown."
ONE_RENDERER = "a renderer is already running in this process; one renderer per process: call its shutdown first."
W, H = 32, 24


def in_thread(call):
    """Runs `call` in a new thread; returns what it returned or raised."""
    result = {}

    def run():
        try:
            result["value"] = call()
        except BaseException as e:  # noqa: B036 (handed back to the test)
            result["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return result


@pytest.fixture
def scene(tmp_path):
    """A red ball at the driven pose and a grey crate off centre, seen from the front."""
    path, uuids = write_scene(tmp_path, [camera(W, H, (0, 1.0, 5.0), view(180, 5))],
                              [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                               primitive("crate", "Box", (-1.2, 0.5, 0), albedo=(0.6, 0.6, 0.6, 1)),
                               primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1))])
    return path, uuids


@pytest.fixture
def running(scene, capfd):
    """A renderer started on this thread with the scene loaded, buffers for 2 environments and the
    ball as rigid slot 0; shut down and checked at the end."""
    path, uuids = scene
    r = qr.QelRenderer()
    r.startup(params())
    assert r.load_scene_from_file(str(path)) is True
    assert allocate(r, envs=2, rigid=[(uuids["ball"], "ball")])
    assert output(capfd) == ""
    yield r
    shut_down_and_check([r], capfd)


def poses(envs, x=0.0):
    return (torch.tensor([[x + 0.5 * e, 0.5, 0.0] for e in range(envs)], dtype=torch.float32),
            torch.tensor([[0.0, 0.0, 0.0, 1.0]] * envs, dtype=torch.float32))


def payload(positions, rotations):
    d = qr.BridgeUpdateData()
    d.numRigidGeom, d.rigidGeomPosPtr, d.rigidGeomRotPtr = 1, positions, rotations
    return d


def render(r):
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed, 0) is True
    return packed


# Every call that reaches the renderer's state, as a worker would make it.
WORKER_CALLS = {
    "startup": lambda r: r.startup(params()),
    "shutdown": lambda r: r.shutdown(),
    "load_scene_from_file": lambda r: r.load_scene_from_file("scene.json"),
    "update_scene": lambda r: r.update_scene(),
    "unload_scene": lambda r: r.unload_scene(),
    "allocate_scene_buffers": lambda r: r.allocate_scene_buffers(qr.BridgeUpdateDesc()),
    "update_scene_buffers": lambda r: r.update_scene_buffers(qr.BridgeUpdateData()),
    "set_deform_entity_active_triangles": lambda r: r.set_deform_entity_active_triangles(0, 1),
    "render_batch": lambda r: r.render_batch(0, 0),
    "color_output_size": lambda r: r.color_output_size(),
    "color_slot": lambda r: r.color_slot(0),
    "update": lambda r: r.update(),
    "render_frame": lambda r: r.render_frame(0),
    "trace_ray": lambda r: r.trace_ray(sdk.float3(), sdk.float3(0, -1, 0), sdk.float2(0, 9), sdk.float3(),
                                       qr.SceneReference()),
    "pick_pixel": lambda r: r.pick_pixel(0, sdk.uint2(1, 1), sdk.float3(), qr.SceneReference()),
    "set_render_mode": lambda r: r.set_render_mode(qr.ERenderMode.Debug),
    "set_debug_view": lambda r: r.set_debug_view(qr.EDebugView.Albedo),
    "set_env_map": lambda r: r.set_env_map(0),
    "SceneReference.nodeName": lambda r: setattr(qr.SceneReference(), "nodeName", "ball"),
    "BridgeUpdateDesc.reference_resize": lambda r: qr.BridgeUpdateDesc().reference_resize(4),
}


def test_every_method_refuses_a_worker_thread_before_touching_anything(running, capfd):
    before = render(running)
    methods = {name for name in dir(qr.QelRenderer) if not name.startswith("_")}
    assert methods <= set(WORKER_CALLS), methods - set(WORKER_CALLS)
    for name, call in WORKER_CALLS.items():
        done = in_thread(lambda: call(running))
        error = done.get("error")
        assert isinstance(error, RuntimeError), (name, done)
        qualified = name if "." in name else f"QelRenderer.{name}"
        assert str(error) == f"{qualified} {RULE}"
    assert output(capfd) == ""
    # Nothing changed: the same scene, buffers, mode and image.
    assert torch.equal(render(running), before)


def test_workers_racing_the_owner_are_refused_and_the_scene_is_untouched(running, scene):
    path, _ = scene
    assert running.update_scene_buffers(payload(*poses(2))) is True
    before = render(running)
    stop = threading.Event()
    refused, other = [], []
    attempts = [lambda r: r.render_batch(0, 0), lambda r: r.load_scene_from_file(str(path)),
                lambda r: r.unload_scene(), lambda r: r.shutdown(), lambda r: r.update_scene_buffers(payload(*poses(2, 3)))]

    def worker():
        while not stop.is_set():
            for attempt in attempts:
                try:
                    attempt(running)
                    other.append("returned")
                except RuntimeError as e:
                    refused.append(str(e))
                except BaseException as e:  # noqa: B036
                    other.append(repr(e))

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        images = [render(running) for _ in range(4)]
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert other == [] and len(refused) >= len(attempts)
    assert all(text.endswith(RULE) for text in refused)
    assert all(torch.equal(image, before) for image in images)
    assert torch.equal(render(running), before)


def test_the_thread_that_starts_the_renderer_owns_it_until_shutdown(capfd):
    r = qr.QelRenderer()
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as owner:  # one worker thread
        owner.submit(r.startup, params()).result()
        with pytest.raises(RuntimeError, match=f"^QelRenderer.set_render_mode {RULE}$"):
            r.set_render_mode(qr.ERenderMode.Debug)
        with pytest.raises(RuntimeError, match=f"^QelRenderer.startup {RULE}$"):
            r.startup(params())  # the running renderer, from another thread
        # Another renderer, on the owner's thread or another: one renderer per process.
        for start in (lambda: qr.QelRenderer().startup(params()),
                      lambda: owner.submit(qr.QelRenderer().startup, params()).result()):
            with pytest.raises(RuntimeError) as raised:
                start()
            assert str(raised.value) == f"QelRenderer.startup: the renderer did not start: {ONE_RENDERER}"
            assert output(capfd) == f"[ERROR][GPUBridge] startup: {ONE_RENDERER}\n"
        assert owner.submit(r.set_render_mode, qr.ERenderMode.Debug).result() is True
        owner.submit(r.shutdown).result()
    # Free again: this thread may start it now.
    r.startup(params())
    assert r.set_render_mode(qr.ERenderMode.Debug) is True
    r.shutdown()
    assert output(capfd) == ""
    assert_driver_idle()


def test_a_failed_startup_leaves_the_renderer_free_for_any_thread(capfd):
    r = qr.QelRenderer()
    done = in_thread(lambda: r.startup(params(width=0)))
    assert isinstance(done.get("error"), RuntimeError)
    r.startup(params())
    r.shutdown()
    capfd.readouterr()
    assert_driver_idle()


def test_two_threads_starting_at_once_start_one_renderer(capfd):
    renderers = [qr.QelRenderer(), qr.QelRenderer()]
    barrier = threading.Barrier(2)
    results: list[str | None] = [None, None]

    def start(i):
        barrier.wait()
        try:
            renderers[i].startup(params())
            results[i] = "started"
            barrier.wait()  # both threads have tried before the winner shuts down
            renderers[i].shutdown()
        except RuntimeError as e:
            results[i] = str(e)
            barrier.wait()

    threads = [threading.Thread(target=start, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results, key=lambda x: x != "started")[0] == "started"
    loser = next(x for x in results if x != "started")
    assert str(loser).startswith("QelRenderer.startup")
    capfd.readouterr()
    assert_driver_idle()


def test_startup_without_a_vulkan_device_raises():
    script = ("import qel_py_renderer as qr\n"
              "try:\n    qr.QelRenderer().startup(qr.BridgeStartupParams())\n"
              "except RuntimeError as e:\n    print('raised:', e)\n")
    env = dict(os.environ, VK_DRIVER_FILES="/nonexistent/none.json", VK_ICD_FILENAMES="/nonexistent/none.json")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert "[ERROR][GPUBridge] startup: Failed to startup rendering server.\n" in done.stdout
    assert done.stdout.endswith("raised: QelRenderer.startup: the renderer did not start: Failed to startup "
                                "rendering server.\n"), done.stdout


# ---- Tensors of a BridgeUpdateData ----

@pytest.mark.parametrize("field, value, text", [
    ("rigidGeomPosPtr", torch.zeros(2, 3, dtype=torch.float64),
     "BridgeUpdateData.rigidGeomPosPtr takes a contiguous float32 tensor of shape (numEnvs, numRigidGeom, 3) (or a "
     "raw device pointer as an int); got a float64 tensor."),
    ("camRotPtr", torch.zeros(4, 2, dtype=torch.float32).t(),
     "BridgeUpdateData.camRotPtr takes a contiguous float32 tensor of shape (numEnvs, numCameras, 4) (or a raw "
     "device pointer as an int); got a non-contiguous float32 tensor."),
    ("deformVertexUVsPtr", torch.zeros(8, dtype=torch.int32),
     "BridgeUpdateData.deformVertexUVsPtr takes a contiguous float32 tensor of shape (numDeformVertices, 2) (or a "
     "raw device pointer as an int); got a int32 tensor."),
    ("deformTriangleIndicesPtr", torch.zeros(6, dtype=torch.float32),
     "BridgeUpdateData.deformTriangleIndicesPtr takes a contiguous uint32 (or int32) tensor of shape (numEnvs, "
     "numDeformTriangles, 3) (or a raw device pointer as an int); got a float32 tensor."),
])
def test_a_tensor_of_the_wrong_dtype_or_layout_is_refused_when_assigned(field, value, text):
    d = qr.BridgeUpdateData()
    setattr(d, field, 5)
    with pytest.raises(ValueError) as raised:
        setattr(d, field, value)
    assert str(raised.value) == text
    assert getattr(d, field) == 5  # unchanged


def test_tensors_and_raw_pointers_both_drive_the_poses():
    d = qr.BridgeUpdateData()
    positions = torch.zeros(3, 1, 3)
    d.rigidGeomPosPtr = positions
    assert d.rigidGeomPosPtr == positions.data_ptr()
    d.rigidGeomPosPtr = positions[1:].data_ptr()
    assert d.rigidGeomPosPtr == positions[1:].data_ptr()
    indices = torch.zeros(2, 3, dtype=torch.int32)
    d.deformTriangleIndicesPtr = indices
    assert d.deformTriangleIndicesPtr == indices.data_ptr()
    for wrong in (-1, 2**64, 1.5, "0", [1, 2, 3]):
        with pytest.raises(TypeError):
            d.rigidGeomPosPtr = wrong  # type: ignore[assignment]


def test_a_tensor_for_fewer_environments_is_refused_and_nothing_is_read(running, capfd):
    positions, rotations = poses(2)
    assert running.update_scene_buffers(payload(positions, rotations)) is True
    before = render(running)
    short = [payload(positions[:1], rotations), payload(positions, rotations[:1].clone())]
    texts = ["update_scene_buffers: rigidGeomPosPtr is a tensor of shape (1, 3); the renderer reads a float32 tensor "
             "of shape (numEnvs, numRigidGeom, 3) = (2, 1, 3), or (2, 3) or (6,).",
             "update_scene_buffers: rigidGeomRotPtr is a tensor of shape (1, 4); the renderer reads a float32 tensor "
             "of shape (numEnvs, numRigidGeom, 4) = (2, 1, 4), or (2, 4) or (8,)."]
    for d, text in zip(short, texts):
        with pytest.raises(ValueError) as raised:
            running.update_scene_buffers(d)
        assert str(raised.value) == text
    assert output(capfd) == ""
    assert torch.equal(render(running), before)
    # The same poses as tensors or as raw pointers render the same images.
    moved = poses(2, x=0.75)
    assert running.update_scene_buffers(payload(*moved)) is True
    by_tensor = render(running)
    assert not torch.equal(by_tensor, before)
    assert running.update_scene_buffers(payload(moved[0].data_ptr(), moved[1].data_ptr())) is True
    assert torch.equal(render(running), by_tensor)




def test_the_renderer_keeps_the_tensors_it_reads_again(running, scene):
    _, uuids = scene
    d = payload(*poses(2, x=0.75))
    assert running.update_scene_buffers(d) is True
    expected = render(running)
    del d
    gc.collect()
    churn = [torch.full((64, 3), 9.0) for _ in range(64)]  # would reuse freed tensor memory
    assert running.update_scene() is True
    assert torch.equal(render(running), expected)
    del churn
    # Buffers for more environments than the kept tensors hold: update_scene refuses to over-read.
    assert allocate(running, envs=4, rigid=[(uuids["ball"], "ball")])
    with pytest.raises(ValueError, match=r"^update_scene: rigidGeomPosPtr is a tensor of shape \(2, 3\); the renderer "
                                         r"reads a float32 tensor of shape \(numEnvs, numRigidGeom, 3\) = \(4, 1, 3\)"):
        running.update_scene()


# ---- Tensor shapes: exactly the layouts the upload reads ----

ENVS, SHEET_VERTICES, SHEET_TRIANGLES = 3, 4, 2


@pytest.fixture
def driven(tmp_path, capfd):
    """3 environments of two cameras, two rigid bodies and a deformable sheet of 4 vertices and 2
    triangles, every field given as a (numEnvs, count, lanes) tensor (the UVs (count, lanes))."""
    path, uuids = write_scene(tmp_path, [camera(W, H, (0, 1.0, 5.0), view(180, 5))] * 2,
                              [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                               primitive("crate", "Box", (-1.2, 0.5, 0), albedo=(0.6, 0.6, 0.6, 1)),
                               primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1)),
                               dynamic_mesh("sheet", SHEET_VERTICES, SHEET_TRIANGLES, albedo=(0, 0, 1, 1))])
    r = qr.QelRenderer()
    r.startup(params())
    assert r.load_scene_from_file(str(path)) is True
    assert allocate(r, envs=ENVS, rigid=[(uuids["ball"], "ball"), (uuids["crate"], "crate")], cameras=2,
                    deformable=((uuids["sheet"], "sheet"), SHEET_VERTICES, SHEET_TRIANGLES))
    e = torch.arange(ENVS, dtype=torch.float32)[:, None]
    fields = {
        "camPosPtr": torch.stack([torch.cat([0.2 * e, 1 + 0 * e, 5 + 0 * e], 1),
                                  torch.cat([-0.2 * e, 1.5 + 0 * e, 5 + 0 * e], 1)], 1),
        "camRotPtr": torch.tensor(view(180, 5), dtype=torch.float32).repeat(ENVS, 2, 1),
        "rigidGeomPosPtr": torch.stack([torch.cat([0.3 * e, 0.5 + 0 * e, 0 * e], 1),
                                        torch.cat([-1.2 + 0 * e, 0.5 + 0 * e, 0.4 * e], 1)], 1),
        "rigidGeomRotPtr": torch.tensor([0.0, 0, 0, 1]).repeat(ENVS, 2, 1),
        "deformVertexPosPtr": (torch.tensor([[1.0, 0.2, 1], [2, 0.2, 1], [1, 0.2, 2], [2, 1.2, 2]]).repeat(ENVS, 1, 1)
                               + torch.cat([0 * e, 0.3 * e, 0 * e], 1)[:, None]),
        "deformVertexUVsPtr": torch.tensor([[0.0, 0], [1, 0], [0, 1], [1, 1]]),
        "deformTriangleIndicesPtr": torch.tensor([[0, 2, 1], [1, 2, 3]], dtype=torch.int32).repeat(ENVS, 1, 1),
    }
    assert output(capfd) == ""
    yield r, fields
    shut_down_and_check([r], capfd)


def driven_payload(fields, **replaced):
    d = qr.BridgeUpdateData()
    d.numCameras, d.numRigidGeom = 2, 2
    d.numDeformObjects, d.numDeformVertices, d.numDeformTriangles = 1, SHEET_VERTICES, SHEET_TRIANGLES
    for name, tensor in {**fields, **replaced}.items():
        setattr(d, name, tensor)
    return d


def layouts(full, shared):
    """The shapes a field of (numEnvs, count, lanes) values (`shared`: (count, lanes)) is taken in,
    and shapes of the same or more values it is refused in."""
    if shared:
        count, lanes = full.shape
        accepted = [full, full.reshape(-1)]
        refused = [full.reshape(lanes, count), full.reshape(1, count, lanes), full.repeat(ENVS, 1, 1),
                   torch.cat([full, full[:1]])]
    else:
        envs, count, lanes = full.shape
        accepted = [full, full.reshape(envs * count, lanes), full.reshape(-1)]
        refused = [full.transpose(0, 1).contiguous(), full.reshape(envs, count * lanes),
                   full.reshape(1, envs * count, lanes), full.reshape(-1)[:-lanes].reshape(-1, lanes),
                   torch.cat([full, full[:1]]), torch.cat([full, full[..., :1]], 2).contiguous(),
                   full.reshape(-1, 1, lanes)]
    return accepted, [t for t in refused if tuple(t.shape) != tuple(full.shape)]


@pytest.mark.parametrize("field", ["camPosPtr", "camRotPtr", "rigidGeomPosPtr", "rigidGeomRotPtr", "deformVertexPosPtr",
                                   "deformVertexUVsPtr", "deformTriangleIndicesPtr"])
def test_each_field_takes_exactly_the_layouts_of_the_upload(driven, field, capfd):
    r, fields = driven
    assert r.update_scene_buffers(driven_payload(fields)) is True
    before = render(r).clone()
    accepted, refused = layouts(fields[field], field == "deformVertexUVsPtr")
    for shape in refused:
        with pytest.raises(ValueError) as raised:
            r.update_scene_buffers(driven_payload(fields, **{field: shape}))
        shown = ", ".join(map(str, shape.shape)) + ("," if shape.dim() == 1 else "")
        assert str(raised.value).startswith(f"update_scene_buffers: {field} is a tensor of shape ({shown}); the "
                                            f"renderer reads a "), str(raised.value)
        assert torch.equal(render(r), before), shape.shape  # nothing was read
    for shape in accepted:
        assert r.update_scene_buffers(driven_payload(fields, **{field: shape})) is True, shape.shape
        assert torch.equal(render(r), before), shape.shape  # the same values in the same order
    assert output(capfd) == ""


def test_camera_tensors_are_checked_against_the_environments_and_cameras(driven, capfd):
    r, fields = driven  # 3 environments of 2 cameras
    d = driven_payload(fields, camRotPtr=torch.zeros(2, 4))  # one environment's rotations for three
    with pytest.raises(ValueError) as raised:
        r.update_scene_buffers(d)
    assert str(raised.value) == ("update_scene_buffers: camRotPtr is a tensor of shape (2, 4); the renderer reads a "
                                 "float32 tensor of shape (numEnvs, numCameras, 4) = (3, 2, 4), or (6, 4) or (24,).")
    d.camRotPtr = torch.tensor([[0.0, 0, 0, 1]] * 6)  # (numEnvs x numCameras, 4)
    assert r.update_scene_buffers(d) is True
    assert output(capfd) == ""


def test_a_refused_shape_is_said_with_the_shapes_the_field_takes(driven):
    r, fields = driven
    for shape in [(2, 3, 3), (3, 4), (4, 2, 3), (3, 2, 4)]:
        with pytest.raises(ValueError) as raised:
            r.update_scene_buffers(driven_payload(fields, rigidGeomPosPtr=torch.zeros(shape)))
        assert str(raised.value) == (
            f"update_scene_buffers: rigidGeomPosPtr is a tensor of shape {shape}; the renderer reads a float32 tensor "
            f"of shape (numEnvs, numRigidGeom, 3) = (3, 2, 3), or (6, 3) or (18,).")
    with pytest.raises(ValueError, match=r"^update_scene_buffers: deformVertexUVsPtr is a tensor of shape \(3, 4, 2\); "
                                         r"the renderer reads a float32 tensor of shape \(numDeformVertices, 2\) = "
                                         r"\(4, 2\) or \(8,\)\.$"):
        r.update_scene_buffers(driven_payload(fields, deformVertexUVsPtr=torch.zeros(3, 4, 2)))


# ---- Arguments refused with their reason ----

def test_indices_out_of_range_and_meta_tensors_name_the_argument_and_range(running, capfd):
    before = render(running)
    cases = [
        (lambda: running.color_slot(-1), IndexError,
         "Index out of range: color_slot: camera_index -1 is not in 0 to 0 (1 cameras)."),
        (lambda: running.color_slot(1), IndexError,
         "Index out of range: color_slot: camera_index 1 is not in 0 to 0 (1 cameras)."),
        (lambda: running.color_slot(qr.kMainCameraIndex), IndexError,
         f"Index out of range: color_slot: camera_index {qr.kMainCameraIndex} is not in 0 to 0 (1 cameras)."),
        (lambda: running.render_frame(-1), IndexError,
         "Index out of range: render_frame: camera_index -1 is neither in 0 to 0 (1 cameras) nor kMainCameraIndex."),
        (lambda: running.render_frame(2**32), IndexError,
         "Index out of range: render_frame: camera_index 4294967296 is neither in 0 to 0 (1 cameras) nor "
         "kMainCameraIndex."),
        (lambda: running.render_batch(torch.zeros(running.color_output_size(), dtype=torch.uint8, device="meta"), 0),
         ValueError, "render_batch: color_output cannot be read as a tensor on meta (Cannot pack tensors on meta); "
                     "the renderer reads tensors on cpu."),
        (lambda: setattr(qr.BridgeUpdateData(), "rigidGeomPosPtr", torch.zeros(2, 3, device="meta")), ValueError,
         "BridgeUpdateData.rigidGeomPosPtr cannot be read as a tensor on meta (Cannot pack tensors on meta); the "
         "renderer reads tensors on cpu."),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as raised:
            call()
        # The exporter's reason in parentheses is PyTorch's own text.
        exporter = r"meta \(.*\)"
        assert re.sub(exporter, "meta", str(raised.value)) == re.sub(exporter, "meta", text)
    assert output(capfd) == ""
    # A camera index the scene does not have is the designed None with one line naming it.
    assert running.render_frame(5) is None
    assert output(capfd) == "[ERROR][GPUBridge] render_frame: Invalid camera index 5, only 1 cameras in the scene.\n"
    assert torch.equal(render(running), before)


def description(envs=2, rigid=1, references=1, cameras=0, ball=None):
    desc = qr.BridgeUpdateDesc()
    desc.numEnvs, desc.numRigidGeom, desc.numCameras = envs, rigid, cameras
    desc.reference_resize(references)
    if ball is not None and references > 0:
        ref = qr.SceneReference()
        ref.targetUUID, ref.nodeName = ball, "ball"
        desc.set_reference(0, ref)
    return desc


def test_a_refused_allocation_keeps_the_buffers_it_would_have_replaced(running, scene, capfd):
    ball = scene[1]["ball"]
    assert running.update_scene_buffers(payload(*poses(2, x=0.3))) is True
    before, size, slot = render(running), running.color_output_size(), running.color_slot(0)
    exceeds = "allocate_scene_buffers: {} exceeds 4GB with numEnvs {}, reduce the number of envs or the scene size."
    colors = ("allocate_scene_buffers: Camera Color Buffer exceeds 4GB with numEnvs 2147483648 and 1 camera, reduce "
              "the number of envs or the resolution.")
    cases = [
        (description(envs=2**31, ball=ball), exceeds.format("Mesh Position Buffer", 2**31)),
        (description(envs=2**31, rigid=0, references=0), colors),
        (description(cameras=2**31, ball=ball), exceeds.format("Camera Position Buffer", 2)),
        # 2**62 cameras in all: their bytes do not fit 64 bits.
        (description(envs=2**31, rigid=0, references=0, cameras=2**31),
         exceeds.format("Camera Position Buffer", 2**31)),
        (description(rigid=2, ball=ball), "allocate_scene_buffers: numRigidGeom is 2, but the description holds 1 "
                                          "reference: every rigid slot needs one (reference_resize, set_reference)."),
    ]
    for desc, text in cases:
        assert running.allocate_scene_buffers(desc) is False
        # One line and nothing else: no device line for a batch that is not made.
        assert capfd.readouterr().out == f"[ERROR][GPUBridge] {text}\n"
        assert (running.color_output_size(), running.color_slot(0)) == (size, slot)
        # The buffers, their poses and the layout are the ones that worked.
        assert torch.equal(render(running), before)
    del desc
    assert running.update_scene_buffers(payload(*poses(2, x=0.3))) is True
    assert torch.equal(render(running), before)
    assert output(capfd) == ""


# Three cameras (64 x 48, vertical field of view 60 degrees) looking along -z at a glowing ball.
BALL, FOCAL = (0.0, 1.0, 0.0), 24 / math.tan(math.radians(30))


def ball_centre(image):
    """Where the ball's pixels centre in an (H, W, 3) image, in pixels from the top left."""
    ys, xs = torch.nonzero((image[..., 0] > 128) & (image[..., 1] < 64), as_tuple=True)
    assert len(xs) > 20  # the ball is well inside the view
    return xs.double().mean().item() + 0.5, ys.double().mean().item() + 0.5


def test_driven_cameras_are_all_the_scene_cameras_or_none(tmp_path, renderer, capfd):
    """numCameras other than 0 and the scene's camera count is refused at allocation, naming both;
    with all of them, camera c of environment e sees the ball from the pose at [e, c]."""
    path, _ = write_scene(tmp_path, [camera(64, 48, (0.0, 1.0, 6.0), view(180, 0))] * 3,
                          [primitive("ball", "Sphere", BALL, (0.5, 0.5, 0.5), albedo=(0, 0, 0, 1),
                                     emission=(4, 0, 0))], sun=False)
    r = renderer
    assert r.load_scene_from_file(str(path)) is True
    assert allocate(r, envs=2, cameras=3)
    eyes = torch.tensor([[[0.4 * c - 0.3 * e, 1.0 + 0.25 * e - 0.2 * c, 4.0 + 0.5 * c] for c in range(3)]
                         for e in range(2)], dtype=torch.float32)
    d = qr.BridgeUpdateData()
    d.numCameras, d.camPosPtr = 3, eyes
    d.camRotPtr = torch.tensor(view(180, 0), dtype=torch.float32).repeat(2, 3, 1)
    assert r.update_scene_buffers(d) is True
    before = render(r)
    for e in range(2):
        for c in range(3):
            (offset, stride), (x, y, z) = r.color_slot(c), eyes[e, c].tolist()
            image = before[offset + e * stride:offset + e * stride + 64 * 48 * 3].view(48, 64, 3)
            # The pinhole model: the camera looks along -z, its image's right is +x, its up +y.
            depth = z - BALL[2]
            expected = (32 + FOCAL * (BALL[0] - x) / depth, 24 - FOCAL * (BALL[1] - y) / depth)
            assert math.dist(ball_centre(image), expected) < 0.5, (e, c, ball_centre(image), expected)
    size = r.color_output_size()
    for cameras in (1, 2, 4):
        assert allocate(r, envs=6, cameras=cameras) is False
        assert output(capfd) == (f"[ERROR][GPUBridge] allocate_scene_buffers: numCameras is {cameras}, but the scene "
                                 "has 3 cameras: the camera tensors pose every scene camera, or none with numCameras "
                                 "0.\n")
        assert r.color_output_size() == size
        assert torch.equal(render(r), before)
    assert allocate(r, envs=6, cameras=0) is True
    assert r.color_output_size() == 3 * size
    assert output(capfd) == ""


def test_a_failed_render_batch_leaves_the_frame_counts_as_they_were(running, scene, capfd):
    # The path tracer draws each frame's samples from its camera's frame count: the batch after one
    # whose copy failed renders the frame that would have come next, as after a fresh load.
    path, uuids = scene
    running.set_render_mode(qr.ERenderMode.FastPathTracer)

    def reload():
        assert running.unload_scene() is True and running.load_scene_from_file(str(path)) is True
        assert allocate(running, envs=2, rigid=[(uuids["ball"], "ball")])
        assert running.update_scene_buffers(payload(*poses(2))) is True

    reload()
    first, second = render(running), render(running)
    assert not torch.equal(first, second)
    reload()
    assert torch.equal(render(running), first)
    host_driver().qel_host_driver_test_fail_once(b"cuMemcpyDtoH_v2", 1)
    assert running.render_batch(torch.zeros(running.color_output_size(), dtype=torch.uint8), 0) is False
    assert "[ERROR][CUDA API]" in output(capfd)
    assert torch.equal(render(running), second)



def test_misuse_with_a_designed_result_says_why_on_standard_output(tmp_path, capfd):
    """The error model of docs/python.md: the engine's refusals and the assets it leaves out return the
    designed result and name the reason (the argument, camera or file) in the log, on standard
    output; nothing reaches standard error."""
    sdk.startup()
    try:
        scene = sdk.SceneAsset()
        instances = (("ball", sdk.EInstanceType.Primitive, ""), ("gone", sdk.EInstanceType.Mesh, "gone.obj"))
        for name, kind, uri in instances:
            scene.instance_resize(scene.instance_size() + 1)
            i = scene.get_instance(scene.instance_size() - 1)
            i.uuid, i.name, i.type = sdk.generate_uuid(), name, kind
            if kind == sdk.EInstanceType.Mesh:
                i.mesh_uri = uri
            scene.set_instance(scene.instance_size() - 1, i)
        scene.camera_resize(1)
        c = scene.get_camera(0)
        c.uuid, c.resolution = sdk.generate_uuid(), sdk.uint2(80, 24)  # wider than the maximum viewport
        scene.set_camera(0, c)
        sdk.export_scene_file(str(tmp_path / "scene.json"), scene)
        del scene, i, c
    finally:
        gc.collect()
        sdk.shutdown()
    # Scenes whose splat file is missing or broken: each loads without it, with one line naming the
    # light field record, the file and the reason.
    splat_scenes = {}
    for name, body in (("gone", None), ("broken", b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"
                                                   b"end_header\n1\n")):
        (tmp_path / name).mkdir()
        if body is not None:
            (tmp_path / name / f"{name}.ply").write_bytes(body)
        splat_scenes[name] = str(write_scene(tmp_path / name, [camera(W, H, (0, 1.0, 5.0), view(180, 0))],
                                             light_fields=[light_field(f"{name}.ply", uuid=91)])[0])
    r = qr.QelRenderer()
    r.startup(params())
    capfd.readouterr()
    packed = torch.zeros(16, dtype=torch.uint8)
    try:
        steps = [
            (lambda: r.render_batch(packed, 0), False,
             ["[ERROR][GPUBridge] render_batch: No scene loaded or scene buffers not allocated."]),
            (lambda: r.load_scene_from_file(str(tmp_path / "scene.json")), True,
             [f"[WARNING][ASSETDB] Mesh file does not exist: {tmp_path / 'gone.obj'}",
              "[ERROR][QEL][ASSERT_FAILURE] Rendering Scene: Failed to fetch mesh."]),
            (lambda: allocate(r, rigid=[(12345, "nothing")]), True,
             ["[WARNING][Transform Component] Interop Transform: Could not find instance for scene ref 'nothing' "
              "(UUID: 12345)."]),
            (lambda: r.render_batch(0, 0), False,
             ["[ERROR][GPUBridge] render_batch: Camera 0 resolution (80 x 24) exceeds viewport size (64 x 48)."]),
            (lambda: r.render_frame(5), None,
             ["[ERROR][GPUBridge] render_frame: Invalid camera index 5, only 1 cameras in the scene."]),
            (lambda: r.update_scene(), False,
             ["[ERROR][GPUBridge] update_scene: rigidGeomPosPtr is 0 with numRigidGeom 1; call update_scene_buffers "
              "first."]),
            (lambda: r.unload_scene(), True, []),
            (lambda: r.load_scene_from_file(splat_scenes["gone"]), True,
             [f"[ERROR][Rendering Scene] Light field 0 (uuid 91, {tmp_path / 'gone' / 'gone.ply'}) is left out: the "
              "file does not exist or cannot be opened."]),
            (lambda: r.unload_scene(), True, []),
            (lambda: r.load_scene_from_file(splat_scenes["broken"]), True,
             [f"[ERROR][Rendering Scene] Light field 0 (uuid 91, {tmp_path / 'broken' / 'broken.ply'}) is left out: "
              "the \"vertex\" element lacks a property splats need (x, y, z, rot_0-3, scale_0-2, f_dc_0-2, opacity, "
              "and f_rest_* in full bands)."]),
            (lambda: r.unload_scene(), True, []),
            # The buffers stay allocated, but there is no scene to render or drive.
            (lambda: r.render_frame(0), None, ["[ERROR][GPUBridge] render_frame: No scene loaded."]),
            (lambda: r.update(), False, ["[ERROR][GPUBridge] update: No scene loaded."]),
            (lambda: r.update_scene_buffers(qr.BridgeUpdateData()), False,
             ["[ERROR][GPUBridge] update_scene_buffers: No scene loaded."]),
            (lambda: r.unload_scene(), False, ["[ERROR][GPUBridge] unload_scene: No scene loaded."]),
            (lambda: r.shutdown(), None, []),
            # The layout goes with the buffers.
            (lambda: r.color_output_size(), 0, []),
            (lambda: r.load_scene_from_file(str(tmp_path / "scene.json")), False,
             ["[ERROR][GPUBridge] load_scene_from_file: Bridge not started."]),
            (lambda: r.shutdown(), None, ["[ERROR][GPUBridge] shutdown: Bridge not started."]),
        ]
        for call, result, lines in steps:
            assert call() is result
            captured = capfd.readouterr()
            # Less the devices line every allocation logs (test_renderer_batch_devices.py checks it).
            said = [line for line in captured.out.splitlines() if not line.startswith(STARTUP_REPORTS)]
            assert said == lines and captured.err == ""
    finally:
        shut_down_and_check([r], capfd)


def test_a_non_finite_pose_leaves_its_object_out_of_that_environment_without_a_word(running, capfd):
    # Poses are not read on the CPU (that would cost every batch): an object posed where no
    # position is, or turned by no rotation, is not drawn in that environment, in every mode, and
    # the other environment is drawn as ever.
    nan, inf, still = float("nan"), float("inf"), [0.0, 0, 0, 1]
    centre = ([0.0, 0.5, 0.0], still)
    wrong = [([nan, 0.5, 0.0], still), ([inf, 0.5, 0.0], still), ([0.0, -inf, 0.0], still), ([1e30, 0.5, 0.0], still),
             ([0.0, 0.5, 0.0], [nan, 0, 0, 1])]

    def images(pose):
        """The ball at `pose` in environment 0 and at the centre in environment 1."""
        d = payload(torch.tensor([pose[0], centre[0]]), torch.tensor([pose[1], centre[1]]))
        assert running.update_scene_buffers(d) is True
        packed = render(running)
        offset, stride = running.color_slot(0)
        return [packed[offset + e * stride:offset + e * stride + W * H * 3].reshape(H, W, 3).int() for e in range(2)]

    def red(image):  # the ball's pixels: the ground and the crate are grey
        return int((image[..., 0] > 2 * image[..., 1] + 20).sum())

    for mode in (qr.ERenderMode.Forward, qr.ERenderMode.FastPathTracer):
        assert running.set_render_mode(mode) is True
        before = images(centre)
        assert min(red(image) for image in before) > 20
        for pose in wrong:
            after = images(pose)
            assert (red(after[0]), red(after[1]) > 20) == (0, True), (mode, pose)
            if mode == qr.ERenderMode.Forward:  # the path tracer draws new samples every frame
                assert torch.equal(after[1], before[1])
        again = images(centre)
        assert min(red(image) for image in again) > 20
        if mode == qr.ERenderMode.Forward:
            assert all(torch.equal(a, b) for a, b in zip(again, before))
    assert output(capfd) == ""
