"""Scenes through qel_py_renderer: the packed colour layout, render_frame's tensor (shape, device,
aliasing and ownership), render_batch against render_frame, environments driven by rigid poses,
the refusals of the shared buffers, and ray queries."""

import gc
import os
import re
import signal
import threading
import time

import pytest
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import (allocate, output, assert_driver_idle, camera, driver_counts, no_validation_errors, params,
                              primitive, shut_down_and_check, start, view, write_scene)


def bridge(text):
    return f"[ERROR][GPUBridge] {text}\n"


# Two cameras looking at a red ball on a grey ground from the front and from above.
def ball_scene(folder, width=32, height=24, spp=None):
    return write_scene(folder, [camera(width, height, (0, 1.0, 5.0), view(180, 5), spp=spp),
                                camera(width, height, (0, 9.0, 0.01), view(180, 89), spp=spp)],
                       [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                        primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1))])


def slot_image(packed, renderer, c, e, width, height):
    offset, stride = renderer.color_slot(c)
    return packed[offset + e * stride:offset + e * stride + width * height * 3].view(height, width, 3)


def test_packed_layout_of_two_cameras_and_three_environments(tmp_path, start):
    path, _ = write_scene(tmp_path, [camera(640, 480), camera(1, 1)])
    r = start(path, 1024, 1024)
    assert allocate(r, envs=3)
    assert r.color_slot(0) == (0, 640 * 480 * 3)
    assert r.color_slot(1) == (3 * 640 * 480 * 3, 12)
    assert r.color_output_size() == 1024 * 1024 * 3  # the maximum image is larger than the packed content
    with pytest.raises(IndexError, match=r"^Index out of range: color_slot: camera_index 2 is not in 0 to 1 \(2 "
                                         r"cameras\)\.$"):
        r.color_slot(2)
    with pytest.raises(IndexError, match=f"^Index out of range: color_slot: camera_index {qr.kMainCameraIndex} is "
                                         r"not in 0 to 1 \(2 cameras\)\.$"):
        r.color_slot(qr.kMainCameraIndex)


@pytest.mark.parametrize("sizes, envs, slots, total", [
    ([(3, 1), (5, 1)], 1, [(0, 12), (12, 24)], 16 * 16 * 3),  # 9 and 15 bytes used
    ([(3, 1), (5, 1)], 0, [(0, 12), (12, 24)], 16 * 16 * 3),  # 0 environments are taken as 1
    ([(16, 16), (7, 3)], 4, [(0, 768), (3072, 72)], 3072 + 4 * 72),  # the packed content is the larger
])
def test_packed_layout_table(tmp_path, start, sizes, envs, slots, total):
    path, _ = write_scene(tmp_path, [camera(w, h) for w, h in sizes])
    r = start(path, 16, 16)
    assert allocate(r, envs=envs)
    assert [r.color_slot(c) for c in range(len(sizes))] == slots
    assert r.color_output_size() == total


def test_render_frame_refusals_return_none(tmp_path, start, capfd):
    path, _ = ball_scene(tmp_path, 80, 24)  # wider than the maximum viewport
    r = start(path)
    assert r.render_frame(0) is None
    assert output(capfd) == bridge("render_frame: Scene buffers not allocated.")
    assert allocate(r)
    assert r.render_frame(2) is None
    assert output(capfd) == bridge("render_frame: Invalid camera index 2, only 2 cameras in the scene.")
    assert r.render_frame(0) is None
    assert output(capfd) == bridge("render_frame: Camera resolution (80 x 24) exceeds maximum viewport "
                                            "size (64 x 48).")
    assert r.render_batch(0, 0) is False
    assert output(capfd) == bridge("render_batch: Camera 0 resolution (80 x 24) exceeds viewport size "
                                            "(64 x 48).")


def test_render_batch_destination_tensor_is_checked(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r)
    size = r.color_output_size()
    expected = f"render_batch: color_output must be a contiguous 1-D uint8 tensor of at least {size} bytes"
    cases = [
        (torch.zeros(size - 1, dtype=torch.uint8), f"got {size - 1} bytes"),
        (torch.zeros(size, dtype=torch.float32), "got a float32 tensor"),
        (torch.zeros(size * 2, dtype=torch.uint8)[::2], "got a non-contiguous uint8 tensor"),
        (torch.zeros(2, size, dtype=torch.uint8).t(), "got a non-contiguous uint8 tensor"),
        (torch.zeros(1, size, dtype=torch.uint8), f"got a tensor of shape (1, {size})"),  # 1-D, as documented
        (torch.zeros(size, 1, dtype=torch.uint8), f"got a tensor of shape ({size}, 1)"),
    ]
    for wrong, got in cases:
        with pytest.raises(ValueError) as raised:
            r.render_batch(wrong, 0)
        assert str(raised.value).startswith(expected) and got in str(raised.value), str(raised.value)
    # A contiguous view at an offset into a larger tensor is a valid destination.
    whole = torch.zeros(size + 16, dtype=torch.uint8)
    assert r.render_batch(whole[16:], 0) is True
    assert whole[:16].eq(0).all() and whole[16:].ne(0).any()


def test_update_scene_buffers_refusals(tmp_path, start, capfd):
    path, uuids = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, envs=2, rigid=[(uuids["ball"], "ball")])
    capfd.readouterr()
    # Allocated, nothing uploaded yet: there are no poses to copy.
    assert r.update_scene() is False
    assert output(capfd) == bridge("update_scene: rigidGeomPosPtr is 0 with numRigidGeom 1; call update_scene_buffers "
                                   "first.")
    positions = torch.zeros(2, 3)
    rotations = torch.tensor([[0.0, 0, 0, 1]] * 2)

    def data(**fields):
        d = qr.BridgeUpdateData()
        d.numRigidGeom, d.rigidGeomPosPtr, d.rigidGeomRotPtr = 1, positions.data_ptr(), rotations.data_ptr()
        for key, value in fields.items():
            setattr(d, key, value)
        return d

    allocated = "but the scene buffers were allocated for {}; call allocate_scene_buffers to change it."
    cases = [
        (data(numCameras=1, camPosPtr=1, camRotPtr=1), f"numCameras is 1, {allocated.format(0)}"),
        (data(numRigidGeom=0), f"numRigidGeom is 0, {allocated.format(1)}"),
        (data(numRigidGeom=2), f"numRigidGeom is 2, {allocated.format(1)}"),
        (qr.BridgeUpdateData(), f"numRigidGeom is 0, {allocated.format(1)}"),
        (data(numDeformTriangles=1),
         "numDeformTriangles is 1, more than the 0 allocated; call allocate_scene_buffers to change it."),
        (data(numDeformObjects=1, deformVertexPosPtr=1, deformVertexUVsPtr=1, deformTriangleIndicesPtr=1),
         "numDeformObjects is 1, but no deformable buffers were allocated."),
        (data(rigidGeomRotPtr=0), "rigidGeomRotPtr is 0 with numRigidGeom 1."),
    ]
    for d, reason in cases:
        assert r.update_scene_buffers(d) is False
        assert output(capfd) == bridge(f"update_scene_buffers: {reason}")
    assert r.update_scene_buffers(data()) is True
    # numDeformObjects 0 with null deformable pointers is accepted.
    assert r.update_scene_buffers(data(numDeformObjects=0)) is True
    assert output(capfd) == ""


def test_a_newly_loaded_scene_needs_new_buffers(tmp_path, start, capfd):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r)
    capfd.readouterr()
    assert r.load_scene_from_file(str(path)) is False  # a scene is loaded: refused, saying so
    assert output(capfd) == (f"[ERROR][GPUBridge] load_scene_from_file: a scene is already loaded; unload it before "
                             f"loading {path}.\n")
    assert r.unload_scene() is True
    assert r.load_scene_from_file(str(path)) is True
    capfd.readouterr()
    stale = "The scene was loaded after the scene buffers were allocated, call allocate_scene_buffers."
    assert r.render_batch(0, 0) is False
    assert r.render_frame(0) is None
    assert r.update_scene() is False
    assert r.update_scene_buffers(qr.BridgeUpdateData()) is False
    assert output(capfd) == "".join(
        bridge(f"{op}: {stale}") for op in ("render_batch", "render_frame", "update_scene", "update_scene_buffers"))
    assert allocate(r)
    assert r.update_scene() is True


def test_render_frame_tensor_aliases_one_staging_block(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r)
    front = r.render_frame(0)
    assert (front.shape, front.dtype, front.device) == ((24, 32, 3), torch.uint8, torch.device("cpu"))
    assert front.is_contiguous()
    kept = front.clone()
    top = r.render_frame(1)
    # The same block: the second frame overwrote the first tensor's bytes.
    assert top.data_ptr() == front.data_ptr()
    assert torch.equal(front, top) and not torch.equal(front, kept)
    assert r.render_frame(qr.kMainCameraIndex) is None
    del front, top


def test_render_frame_tensor_outlives_reallocation_and_shutdown(tmp_path, capfd):
    path, _ = ball_scene(tmp_path)
    r = qr.QelRenderer()
    r.startup(params())
    assert r.load_scene_from_file(str(path)) and allocate(r)
    frame = r.render_frame(0)
    assert frame is not None
    copy = frame.clone()
    assert allocate(r, envs=2)  # a new staging block; the tensor keeps the old one
    assert driver_counts()["allocations"] == 2
    newer = r.render_frame(0)
    assert newer is not None and newer.data_ptr() != frame.data_ptr()
    r.shutdown()
    out = output(capfd)
    no_validation_errors(out)
    assert "Memory leak detected" not in out
    # Both frames are still readable after shutdown, with the bytes they were given.
    assert torch.equal(frame, copy) and torch.equal(newer, copy)
    assert driver_counts()["allocations"] == 2
    del frame, newer
    gc.collect()
    assert_driver_idle()


def test_render_batch_slots_equal_render_frame_byte_for_byte(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert r.set_render_mode(qr.ERenderMode.Forward)
    assert allocate(r, envs=2)
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed.data_ptr(), 0) is True
    for c in range(2):
        frame = r.render_frame(c).clone()
        for e in range(2):
            assert torch.equal(slot_image(packed, r, c, e, 32, 24), frame), (c, e)
    # The two views differ, and the tensor form writes the same bytes as the pointer form.
    assert not torch.equal(slot_image(packed, r, 0, 0, 32, 24), slot_image(packed, r, 1, 0, 32, 24))
    again = torch.zeros_like(packed)
    assert r.render_batch(again, 0) is True
    assert torch.equal(again, packed)
    assert r.render_batch(0, 0) is True  # renders, copies nothing



def test_each_view_of_a_batch_with_many_cameras_has_the_bytes_of_its_own_frame(tmp_path, start):
    """A batch records the single-sample Forward views of one environment together, up to four at
    a time; eight cameras of different sizes and views, one multisampled (recorded on its own) and
    one with FXAA, so the groups are 0-1, 2, 3-6 and 7. Every slot holds its camera's own frame."""
    sizes = [(32, 24), (24, 32), (32, 24), (16, 16), (32, 24), (20, 12), (32, 32), (12, 20)]
    antialiasing = {2: "MSAA_4X", 4: "FXAA"}
    cameras = [camera(w, h, (0.4 * i - 1.5, 1.0 + 0.3 * i, 5.0 - 0.2 * i), view(175 + 5 * i, 5 + 5 * i),
                      anti_aliasing=antialiasing.get(i)) for i, (w, h) in enumerate(sizes)]
    path, _ = write_scene(tmp_path, cameras,
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1)),
                           primitive("box", "Box", (1.2, 0.3, -0.5), scale=(0.6, 0.6, 0.6), albedo=(0.1, 0.2, 0.9, 1))])
    r = start(path)
    assert r.set_render_mode(qr.ERenderMode.Forward)
    assert allocate(r, envs=2)
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed, 0) is True
    frames = [r.render_frame(c).clone() for c in range(len(sizes))]
    for c, (w, h) in enumerate(sizes):
        assert frames[c].shape == (h, w, 3)
        for e in range(2):
            assert torch.equal(slot_image(packed, r, c, e, w, h), frames[c]), (c, e)
    # Neighbouring views of one group differ.
    assert not torch.equal(frames[0], frames[2][:24, :32]) and not torch.equal(frames[4], frames[0])

def test_red_albedo_override_shows_red_pixels(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r)
    top = r.render_frame(1).to(torch.int32)
    centre = top[12, 16]
    assert centre[0] > 2 * centre[1] and centre[0] > 2 * centre[2] and centre[0] > 40, centre.tolist()
    corner = top[0, 0]
    assert abs(int(corner[0]) - int(corner[1])) < 16, corner.tolist()  # the grey ground


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt during the test, also where the run was started with SIGINT
    ignored (a background job of a non-interactive shell), in which case Python leaves it so."""
    kept = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, kept)


def test_ctrl_c_during_render_batch_surfaces_after_it(tmp_path, start, ctrl_c_raises):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    # Enough environments that the batch outlasts the timer on any number of devices.
    assert allocate(r, envs=240)
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    # Ctrl-C goes to the process, as a terminal sends it: any of the batch's threads may take it.
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    began = time.monotonic()
    timer.start()
    try:
        returned = r.render_batch(packed, 0)
    except KeyboardInterrupt:
        pass
    else:
        pytest.fail(f"render_batch returned {returned} after {time.monotonic() - began:.3f} s without the interrupt")
    finally:
        timer.join()
    # The batch ran to its end before the interrupt was raised: the last image was copied out.
    assert packed[-(32 * 24 * 3):].any()


def test_environments_differ_by_their_rigid_poses(tmp_path, start):
    path, uuids = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, envs=3, rigid=[(uuids["ball"], "ball")])
    positions = torch.tensor([[0, 0.5, 0], [1.5, 0.5, 0], [0, 0.5, 0]], dtype=torch.float32)
    rotations = torch.tensor([[0, 0, 0, 1]] * 3, dtype=torch.float32)
    data = qr.BridgeUpdateData()
    data.numRigidGeom, data.rigidGeomPosPtr, data.rigidGeomRotPtr = 1, positions.data_ptr(), rotations.data_ptr()
    assert r.update_scene_buffers(data) is True
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed, 0) is True
    images = [slot_image(packed, r, 1, e, 32, 24) for e in range(3)]
    assert torch.equal(images[0], images[2])
    assert not torch.equal(images[0], images[1])


def test_trace_ray_hits_the_ground_plane(tmp_path, start):
    path, uuids = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, rigid=[(uuids["ground"], "ground")])
    position, ref = sdk.float3(), qr.SceneReference()
    assert r.trace_ray(sdk.float3(3, 5, 2), sdk.float3(0, -1, 0), sdk.float2(0, 100), position, ref) is True
    assert tuple(position) == pytest.approx((3, 0, 2), abs=1e-3)
    assert ref.targetUUID == uuids["ground"]
    # A miss: false, the position at FLT_MAX and the empty reference.
    miss = sdk.float3()
    assert r.trace_ray(sdk.float3(3, 5, 2), sdk.float3(0, 1, 0), sdk.float2(0, 100), miss, ref) is False
    assert tuple(miss) == (3.4028234663852886e38,) * 3
    assert (ref.targetUUID, ref.nodeName) == (2**64 - 1, "")


FLT_MAX = 3.4028234663852886e38
INF, NAN = float("inf"), float("nan")


def pick(camera, x, y):
    return lambda r, position, ref: r.pick_pixel(camera, sdk.uint2(x, y), position, ref)


def ray(origin, direction, extent=(0.0, 100.0)):
    return lambda r, position, ref: r.trace_ray(sdk.float3(*origin), sdk.float3(*direction), sdk.float2(*extent),
                                                position, ref)


# Queries that describe nothing to look at, on the ball scene (two 32 x 24 cameras, a 64 x 48
# maximum viewport) -> the one line the bridge logs. They returned False like a miss, said nothing
# and set the outputs as for a miss, so a mistake looked like the sky.
REFUSED_QUERIES = {
    "camera-the-scene-lacks": (pick(7, 1, 1), "pick_pixel: Invalid camera index 7, only 2 cameras in the scene."),
    "camera-one-past-the-last": (pick(2, 0, 0), "pick_pixel: Invalid camera index 2, only 2 cameras in the scene."),
    "pixel-far-outside": (pick(0, 5000, 5000), "pick_pixel: The pixel (5000, 5000) is outside camera 0's image of "
                                               "32 x 24."),
    "pixel-one-past-the-width": (pick(1, 32, 0), "pick_pixel: The pixel (32, 0) is outside camera 1's image of "
                                                 "32 x 24."),
    "pixel-one-past-the-height": (pick(1, 0, 24), "pick_pixel: The pixel (0, 24) is outside camera 1's image of "
                                                  "32 x 24."),
    "main-camera-pixel-outside": (pick(qr.kMainCameraIndex, 64, 0), "pick_pixel: The pixel (64, 0) is outside the "
                                                                    "main camera's image of 64 x 48."),
    "zero-direction": (ray((0, 5, 0), (0, 0, 0)), "trace_ray: The ray's direction is (0, 0, 0): a ray needs a "
                                                  "direction of non-zero length."),
    "nan-direction": (ray((0, 5, 0), (0, NAN, 0)), "trace_ray: The ray's direction (0, nan, 0) is not finite."),
    "infinite-origin": (ray((0, INF, 0), (0, -1, 0)), "trace_ray: The ray's origin (0, inf, 0) is not finite."),
    "range-ends-before-it-starts": (ray((0, 5, 0), (0, -1, 0), (5, 1)), "trace_ray: The ray's range (5, 1) ends "
                                                                        "before it starts."),
    "range-starts-below-0": (ray((0, 5, 0), (0, -1, 0), (-1, 10)), "trace_ray: The ray's range (-1, 10) starts "
                                                                   "below 0."),
    "infinite-range": (ray((0, 5, 0), (0, -1, 0), (0, INF)), "trace_ray: The ray's range (0, inf) is not finite."),
}


@pytest.mark.parametrize("query, line", REFUSED_QUERIES.values(), ids=REFUSED_QUERIES.keys())
def test_a_query_that_describes_nothing_is_refused_with_its_reason_and_leaves_the_outputs(tmp_path, start, capfd,
                                                                                          query, line):
    path, uuids = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, rigid=[(uuids["ball"], "ball")])
    position, ref = sdk.float3(1, 2, 3), qr.SceneReference()
    ref.targetUUID, ref.nodeName = 42, "kept"
    assert query(r, position, ref) is False
    assert output(capfd) == bridge(line)
    assert tuple(position) == (1, 2, 3) and (ref.targetUUID, ref.nodeName) == (42, "kept")


def test_picking_through_the_main_camera_and_a_pick_of_the_sky(tmp_path, start, capfd):
    # kMainCameraIndex picks through the main camera, the first camera's copy at the maximum
    # viewport (64 x 48): its centre shows the ball, as camera 0's centre does. A pixel that shows
    # the sky is a miss with its designed result, and no line.
    path, uuids = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, rigid=[(uuids["ball"], "ball")])
    for camera, pixel in ((qr.kMainCameraIndex, sdk.uint2(32, 24)), (0, sdk.uint2(16, 12))):
        position, ref = sdk.float3(), qr.SceneReference()
        assert r.pick_pixel(camera, pixel, position, ref) is True, camera
        assert (ref.targetUUID, ref.nodeName) == (uuids["ball"], "ball")
        assert tuple(position)[2] == pytest.approx(1.0, abs=0.1)  # the ball's front, at z = +1
    position, ref = sdk.float3(1, 2, 3), qr.SceneReference()
    ref.targetUUID = 42
    assert r.pick_pixel(0, sdk.uint2(16, 0), position, ref) is False
    assert tuple(position) == (FLT_MAX,) * 3 and (ref.targetUUID, ref.nodeName) == (2**64 - 1, "")
    assert output(capfd) == ""




def test_queries_see_the_scene_as_the_last_render_left_it(tmp_path, start, capfd):
    """trace_ray and pick_pixel read the scene the last render posed: after render_batch the last
    environment, after render_frame environment 0; an upload counts from the next render on. The
    ray's range is in units of its direction's length."""
    path, uuids = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, envs=2, rigid=[(uuids["ball"], "ball")])

    def upload(*xs):
        data = qr.BridgeUpdateData()
        data.numRigidGeom = 1
        data.rigidGeomPosPtr = torch.tensor([[x, 0.5, 0.0] for x in xs], dtype=torch.float32)
        data.rigidGeomRotPtr = torch.tensor([[0.0, 0.0, 0.0, 1.0]] * len(xs), dtype=torch.float32)
        assert r.update_scene_buffers(data) is True

    def ball_under(x):
        """Whether a ray down through (x, ., 0) meets the ball (radius 1) rather than the ground."""
        position, ref = sdk.float3(), qr.SceneReference()
        assert r.trace_ray(sdk.float3(x, 5, 0), sdk.float3(0, -1, 0), sdk.float2(0, 100), position, ref) is True
        assert tuple(position)[1] == pytest.approx(1.5 if ref.nodeName == "ball" else 0.0, abs=1e-3), x
        return ref.nodeName == "ball"

    def ball_picked():
        """Whether the centre of camera 1 (looking straight down on the origin) shows the ball."""
        position, ref = sdk.float3(), qr.SceneReference()
        assert r.pick_pixel(1, sdk.uint2(16, 12), position, ref) is True
        return ref.nodeName == "ball"

    upload(0.0, 3.0)  # environment 0's ball at the origin, environment 1's at x = 3
    assert (ball_under(0), ball_under(3)) == (True, False)  # not rendered yet: the scene file's pose
    assert r.render_batch(torch.zeros(r.color_output_size(), dtype=torch.uint8), 0) is True
    assert (ball_under(0), ball_under(3), ball_picked()) == (False, True, False)  # environment 1
    assert r.render_frame(0) is not None
    assert (ball_under(0), ball_under(3), ball_picked()) == (True, False, True)  # environment 0
    upload(-3.0, 3.0)
    assert r.update() is True
    assert (ball_under(0), ball_under(-3), ball_picked()) == (True, False, True)  # until the next render
    assert r.render_frame(0) is not None
    assert (ball_under(0), ball_under(-3), ball_picked()) == (False, True, False)

    # The ground 5 below the origin: t = 2.5 along a direction of length 2, 5 along one of length 1.
    for direction, far, hit in [((0, -2, 0), 2.6, True), ((0, -2, 0), 2.4, False), ((0, -1, 0), 2.6, False),
                                ((0, -1, 0), 5.1, True)]:
        position, ref = sdk.float3(), qr.SceneReference()
        found = r.trace_ray(sdk.float3(6, 5, 0), sdk.float3(*direction), sdk.float2(0, far), position, ref)
        assert found is hit, (direction, far)
        assert tuple(position) == (pytest.approx((6, 0, 0), abs=1e-3) if hit else (FLT_MAX,) * 3)
    assert output(capfd) == ""


def test_the_denoising_library_installed_beside_the_module_is_found(capfd):
    """The pinned pyoidn package sits beside the module in the environment: start-up finds the
    denoising library there and reports nothing about denoising."""
    pytest.importorskip("pyoidn", reason="the denoise extra (pyoidn) is not installed")
    r = qr.QelRenderer()
    r.startup(params())
    r.shutdown()
    out = capfd.readouterr().out
    assert "[WARNING][Denoiser]" not in out
    no_validation_errors(out)


def test_fast_path_tracer_mode_renders_the_ball_scene(tmp_path, start, capfd):
    # 16 samples a pixel: at one, a single path that meets the lit ball tints a ground pixel red.
    path, _ = ball_scene(tmp_path, spp=16)
    r = start(path)
    assert allocate(r)
    forward = r.render_frame(0).clone()
    assert r.set_render_mode(qr.ERenderMode.FastPathTracer) is True
    traced = r.render_frame(0).clone().int()
    assert output(capfd) == ""
    # The sky above the scene is the same background in both modes.
    assert torch.equal(traced[0], forward[0].int())
    # The ball under the sun is red; the ground below it grey and lit.
    ball = traced[12, 16]
    assert ball[0] > ball[1] + 40 and ball[0] > ball[2] + 40
    ground = traced[22, 2]
    assert ground.min() > 20 and ground.max() - ground.min() <= 8


def test_a_fast_path_traced_camera_with_the_denoise_flag_is_denoised(tmp_path, start, capfd):
    """With the pinned denoising library beside the module, a FastPathTracer camera whose scene record
    sets the denoise flag renders its surfaces differently from the same camera without it (the
    traced light is denoised before the shading), and its sky as it was."""
    pytest.importorskip("pyoidn", reason="the pinned pyoidn of requirements.txt is not installed")
    pose = ((0, 1.0, 5.0), view(180, 5))
    path, _ = write_scene(tmp_path, [camera(32, 24, *pose, spp=4), camera(32, 24, *pose, spp=4, denoise=True)],
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1))])
    r = start(path)
    assert allocate(r)
    assert r.set_render_mode(qr.ERenderMode.FastPathTracer) is True
    raw = r.render_frame(0).clone().int()
    denoised = r.render_frame(1).clone().int()
    assert output(capfd) == ""
    assert torch.equal(denoised[0], raw[0])  # the sky above the scene
    assert not torch.equal(denoised, raw)
    # Still a red ball on a grey ground.
    ball = denoised[12, 16]
    assert ball[0] > ball[1] + 40 and ball[0] > ball[2] + 40
    ground = denoised[22, 2]
    assert ground.min() > 20 and ground.max() - ground.min() <= 8


def test_a_cameras_anti_aliasing_from_the_scene_file_softens_only_its_edges(tmp_path, start):
    """Each mode written into the scene JSON by the SDK reaches the renderer: the image changes
    along the ball's and the ground's silhouettes and nowhere else."""
    images = {}
    r = None
    for mode in ("Off", "FXAA", "SMAA", "MSAA_4X", "MSAA_8X"):
        folder = tmp_path / mode
        folder.mkdir()
        path, _ = write_scene(folder, [camera(48, 32, (0, 1.0, 5.0), view(180, 5), mode)],
                              [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                               primitive("ball", "Sphere", (0.3, 0.5, 0), albedo=(1, 0, 0, 1))])
        text = {"Off": "none"}.get(mode, mode.lower())
        assert re.search(rf'"anti_aliasing"\s*:\s*"{text}"', path.read_text()), mode
        if r is None:
            r = start(path)
        else:
            assert r.unload_scene() is True
            assert r.load_scene_from_file(str(path)) is True
        assert allocate(r)
        images[mode] = r.render_frame(0).clone().to(torch.int32)
    off = images["Off"]
    # Pixels whose 5 x 5 neighbourhood in the Off image is not uniform lie within 2 px of an edge.
    padded = torch.nn.functional.pad(off.permute(2, 0, 1)[None].float(), (2, 2, 2, 2), mode="replicate")
    spread = torch.nn.functional.max_pool2d(padded, 5, 1) + torch.nn.functional.max_pool2d(-padded, 5, 1)
    near_edge = (spread[0].amax(0) > 8)
    for mode in ("FXAA", "SMAA", "MSAA_4X"):
        changed = (images[mode] != off).any(-1)
        assert changed.sum() > 10, mode
        assert not (changed & ~near_edge).any(), f"{mode} changed pixels away from the edges"
    assert torch.equal(images["MSAA_8X"], images["MSAA_4X"])  # 8x renders with 4 samples here


def spheres_behind_the_camera(count):
    """`count` spheres out of view behind the front camera of ball_scene (256 meshlets each)."""
    return [primitive(f"s{k}", "Sphere", (0.1 * (k % 20), 0.5, 20.0 + k // 20)) for k in range(count)]


def test_a_batch_over_many_instance_records_binds_each_group_of_draw_records_whole(tmp_path, start, monkeypatch):
    """300 spheres behind the camera make 76,800 instance records: the classification buffers of 8
    views would pass a storage binding of 128 MiB and their culled indices one allocation, so one
    device's spans of 8 environments classify fewer views at once. Every slot has the frame's bytes;
    the validation layer is quiet."""
    monkeypatch.setenv("QEL_RENDER_DEVICES", "1")
    path, _ = write_scene(tmp_path, [camera(32, 24, (0, 1.0, 5.0), view(180, 5))],
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1))] + spheres_behind_the_camera(300))
    frame = batch_equals_frames(start(path), 16)
    assert frame[12, 16].tolist()[0] > 100  # the red ball in the middle


def batch_equals_frames(r, envs):
    """Renders a batch of `envs` environments of the started `r` and checks that every slot holds the
    bytes of render_frame's image; returns that image."""
    assert allocate(r, envs=envs)
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed, 0) is True
    frame = r.render_frame(0).clone()
    for e in range(envs):
        assert torch.equal(slot_image(packed, r, 0, e, 32, 24), frame), e
    return frame


def test_a_scene_whose_draw_records_pass_a_storage_binding_loads_and_draws_every_view(tmp_path, start, monkeypatch):
    """2,500 spheres make 640,000 instance records, whose draw records took 153,600,000 bytes a view
    when they were bound whole (more than lavapipe's 128 MiB binding) and now take 128 bytes each:
    the views' draw records and culled indices are written through the buffers' addresses, so the
    ball and ground placed after the spheres, whose records lie past 128 MiB in the buffers of
    the views after the first, draw there as in a frame of their own."""
    monkeypatch.setenv("QEL_RENDER_DEVICES", "1")
    path, _ = write_scene(tmp_path, [camera(32, 24, (0, 1.0, 5.0), view(180, 5))],
                          spheres_behind_the_camera(2500) +
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1))])
    frame = batch_equals_frames(start(path), 4)
    assert frame[12, 16].tolist()[0] > 100  # the red ball in the middle
    red, _, blue = frame[22, 2].tolist()
    assert red > 30 and abs(red - blue) <= 2  # the grey ground in front
