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
from renderer_support import (allocate, assert_driver_idle, camera, driver_counts, no_validation_errors, params,
                              primitive, write_scene)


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
        assert capfd.readouterr().out == ""
        return r

    yield run
    gc.collect()
    for r in started:
        r.shutdown()
    out = capfd.readouterr().out
    no_validation_errors(out)
    assert "Memory leak detected" not in out
    assert_driver_idle()


# Two cameras looking at a red ball on a grey ground from the front and from above.
def ball_scene(folder, width=32, height=24):
    return write_scene(folder, [camera(width, height, (0, 1.0, 5.0)),
                                camera(width, height, (0, 9.0, 0.01), (-0.7071068, 0, 0, 0.7071068))],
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
    assert capfd.readouterr().out == bridge("render_frame: Scene buffers not allocated.")
    assert allocate(r)
    assert r.render_frame(2) is None
    assert capfd.readouterr().out == assertion("GPUBridge: render_frame: Invalid camera index 2, only 2 cameras "
                                               "in the scene.")
    assert r.render_frame(0) is None
    assert capfd.readouterr().out == bridge("render_frame: Camera resolution (80 x 24) exceeds maximum viewport "
                                            "size (64 x 48).")
    assert r.render_batch(0, 0) is False
    assert capfd.readouterr().out == bridge("render_batch: Camera 0 resolution (80 x 24) exceeds viewport size "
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
        assert capfd.readouterr().out == out
    assert r.update_scene_buffers(data()) is True
    # numDeformObjects 0 with null deformable pointers is accepted.
    assert r.update_scene_buffers(data(numDeformObjects=0)) is True
    assert capfd.readouterr().out == ""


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
    assert capfd.readouterr().out == "".join(
        bridge(f"{op}: {stale}") for op in ("render_batch", "render_frame", "update_scene", "update_scene_buffers"))
    assert allocate(r)
    assert r.update_scene() is True


