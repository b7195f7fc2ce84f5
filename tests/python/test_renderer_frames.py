"""Scenes through qel_py_renderer: the packed colour layout, render_frame's tensor (shape, device,
aliasing and ownership), render_batch against render_frame, environments driven by rigid poses,
the refusals of the shared buffers, and ray queries."""

import gc
import os
import signal
import threading

import pytest
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import (allocate, output, assert_driver_idle, camera, driver_counts, no_validation_errors, params,
                              primitive, view, write_scene)


def bridge(text):
    return f"[ERROR][GPUBridge] {text}\n"


def assertion(text):
    return f"[ERROR][QEL][ASSERT_FAILURE] {text}\n"


@pytest.fixture
def start(capfd):
    """Starts a renderer with the given maximum viewport and loads the given scene; shut down and
    checked (no validation error, no leak, nothing left in the driver) at the test's end."""
    started = []

    def run(scene_path, width=64, height=48):
        r = qr.QelRenderer()
        r.startup(params(width, height))
        started.append(r)
        assert r.load_scene_from_file(str(scene_path)) is True
        assert output(capfd) == ""
        return r

    yield run
    gc.collect()
    for r in started:
        r.shutdown()
    out = output(capfd)
    no_validation_errors(out)
    assert "Memory leak detected" not in out
    assert_driver_idle()


# Two cameras looking at a red ball on a grey ground from the front and from above.
def ball_scene(folder, width=32, height=24):
    return write_scene(folder, [camera(width, height, (0, 1.0, 5.0), view(180, 5)),
                                camera(width, height, (0, 9.0, 0.01), view(180, 89))],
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
    with pytest.raises(IndexError, match="^Index out of range$"):
        r.color_slot(2)
    with pytest.raises(IndexError, match="^Index out of range$"):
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
    assert output(capfd) == assertion("GPUBridge: render_frame: Invalid camera index 2, only 2 cameras "
                                               "in the scene.")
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
    with pytest.raises(ValueError, match="smaller than color_output_size"):
        r.render_batch(torch.zeros(size - 1, dtype=torch.uint8), 0)
    for wrong in (torch.zeros(size, dtype=torch.float32), torch.zeros(size * 2, dtype=torch.uint8)[::2]):
        with pytest.raises(TypeError):
            r.render_batch(wrong, 0)


def test_update_scene_buffers_refusals(tmp_path, start, capfd):
    path, uuids = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, envs=2, rigid=[(uuids["ball"], "ball")])
    positions = torch.zeros(2, 3)
    rotations = torch.tensor([[0.0, 0, 0, 1]] * 2)

    def data(**fields):
        d = qr.BridgeUpdateData()
        d.numRigidGeom, d.rigidGeomPosPtr, d.rigidGeomRotPtr = 1, positions.data_ptr(), rotations.data_ptr()
        for key, value in fields.items():
            setattr(d, key, value)
        return d

    cases = [
        (data(numCameras=1, camPosPtr=1, camRotPtr=1),
         assertion("GPUBridge: Scene structure has changed, re-allocation required.")),
        (data(numDeformTriangles=1), assertion("GPUBridge: More deformable triangles (1) than allocated (0), "
                                               "re-allocation required.")),
        (data(numDeformObjects=1, deformVertexPosPtr=1, deformVertexUVsPtr=1, deformTriangleIndicesPtr=1),
         assertion("GPUBridge: Deformable objects given, but no deformable buffers were allocated.")),
        (data(rigidGeomRotPtr=0), assertion("Inconsistency detected in rigid geometries.")),
    ]
    for d, out in cases:
        assert r.update_scene_buffers(d) is False
        assert output(capfd) == out
    assert r.update_scene_buffers(data()) is True
    # numDeformObjects 0 with null deformable pointers is accepted.
    assert r.update_scene_buffers(data(numDeformObjects=0)) is True
    assert output(capfd) == ""


def test_a_newly_loaded_scene_needs_new_buffers(tmp_path, start, capfd):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r)
    assert r.load_scene_from_file(str(path)) is False  # a scene is loaded: refused without a message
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
    copy = frame.clone()
    assert allocate(r, envs=2)  # a new staging block; the tensor keeps the old one
    assert driver_counts()["allocations"] == 2
    newer = r.render_frame(0)
    assert newer.data_ptr() != frame.data_ptr()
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


def test_red_albedo_override_shows_red_pixels(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r)
    top = r.render_frame(1).to(torch.int32)
    centre = top[12, 16]
    assert centre[0] > 2 * centre[1] and centre[0] > 2 * centre[2] and centre[0] > 40, centre.tolist()
    corner = top[0, 0]
    assert abs(int(corner[0]) - int(corner[1])) < 16, corner.tolist()  # the grey ground


def test_ctrl_c_during_render_batch_surfaces_after_it(tmp_path, start):
    path, _ = ball_scene(tmp_path)
    r = start(path)
    assert allocate(r, envs=24)
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        r.render_batch(packed, 0)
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




def test_fast_path_tracer_mode_renders_the_ball_scene(tmp_path, start, capfd):
    path, _ = ball_scene(tmp_path)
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
