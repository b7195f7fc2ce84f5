"""render_batch spread over several devices: the packed bytes equal one device's, whatever the cap
and the number of environments; the cap from the start-up parameters and from QEL_RENDER_DEVICES;
a scene reload reaching every device; and start-up, load, unload and shutdown leaving no device,
thread, driver object or engine memory behind.

The number of devices a batch used is read from the host-memory driver: every device maps each of
its shared buffers into CUDA once, so the imports are the devices times the buffers.

The batches here are far too small to pay for a further device by the renderer's rule (their
work is a few milliseconds): every test but the rule's own runs with QEL_RENDER_DEVICE_SHARE_NS=1,
so that the caps alone choose the devices, as many as the views allow."""

import ctypes
import gc
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import (STARTUP_REPORTS, allocate, assert_driver_idle, camera, driver_counts, dynamic_mesh,
                              no_validation_errors, output, params, primitive, view, write_scene)
from scene_arrays import write_hdr, write_png

W, H = 32, 24
CAMERAS = 2
SHARED_BUFFERS = 5  # rigid position and rotation, camera position and rotation, colour


def scene(folder, ball_albedo=(1, 0, 0, 1), shadow=True, second=(W, H), anti_aliasing=None, maps=0, textured=False):
    """A red ball and a blue box on a grey ground, seen from the front and from above and to the
    side (at `second`'s resolution): nothing in it is symmetric, so a swapped environment, camera
    or row shows. With `maps`, that many environment maps (sky_map). With `textured`, each material
    reads one texture (textures()): the ground an albedo map seen at a slant, the ball a normal map,
    the box an occlusion-roughness-metalness map, and two more objects, a glowing box of an
    emission map and a double-sided square over the ground clipped by its albedo map's alpha."""
    folder.mkdir(exist_ok=True)
    for k in range(maps):
        write_hdr(folder / f"sky{k}.hdr", sky_map(k))
    maps_of = textures(folder) if textured else {}

    def reads(name, field, prop, *more):
        return ((field, str(maps_of[name]), prop),) + more if textured else ()

    instances = [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1),
                           material=reads("albedo", "albedoTexture", "AlbedoTexture")),
                 primitive("ball", "Sphere", (0, 0.5, 0), albedo=ball_albedo,
                           material=reads("normal", "normalTexture", "NormalTexture")),
                 primitive("box", "Box", (1.2, 0.3, -0.5), scale=(0.6, 0.6, 0.6), albedo=(0.1, 0.2, 0.9, 1),
                           material=reads("arm", "armTexture", "ArmTexture"))]
    if textured:
        instances += [primitive("lamp", "Box", (-1.3, 0.25, 0.4), scale=(0.5, 0.5, 0.5), albedo=(0.2, 0.2, 0.2, 1),
                                emission=(1.5, 1.2, 0.8), material=reads("emission", "emissionTexture", "EmissionTexture")),
                      primitive("sieve", "Plane", (-0.4, 0.05, 1.2), scale=(1.6, 1, 1.6), albedo=(0.9, 0.9, 0.9, 1),
                                material=reads("clip", "albedoTexture", "AlbedoTexture",
                                               ("clipping", sdk.EMaterialClipping.On, "Clipping"),
                                               ("cutOff", 0.5, "CutOffValue"),
                                               ("sidedness", sdk.EMaterialSidedness.Double, "Sidedness")))]
    return write_scene(folder, [camera(W, H, (0.5, 1.0, 5.0), view(185, 8), anti_aliasing),
                                camera(second[0], second[1], (3.0, 6.0, 1.0), view(230, 60), anti_aliasing)],
                       instances, sun_shadow=shadow,
                       environments=[(folder / f"sky{k}.hdr", 0.0) for k in range(maps)])


def textures(folder, side=64):
    """The material maps of the textured scene, 64 x 64 PNG files (their mip levels made at load),
    none of them symmetric: an albedo gradient with a checker, a bumpy normal map, an occlusion,
    roughness and metalness map, an emission map, and an albedo map whose alpha opens holes in
    diagonal stripes. Their paths by name."""
    y, x = np.mgrid[0:side, 0:side]
    checker = ((x // 4 + y // 8) % 2).astype(np.float64)
    ramp_x, ramp_y = x / (side - 1), y / (side - 1)
    images = {
        "albedo": np.stack([255 * ramp_x, 60 + 195 * ramp_y, 80 + 150 * checker], 2),
        "normal": np.stack([128 + 90 * np.sin(x / 3.0), 128 + 70 * np.cos(y / 5.0) * checker,
                            np.full(x.shape, 200.0)], 2),
        "arm": np.stack([255 - 150 * ramp_y, 40 + 200 * checker, 255 * ramp_x], 2),
        "emission": np.stack([255 * checker, 255 * ramp_y, 128 + 100 * np.sin(x / 4.0)], 2),
        "clip": np.stack([np.full(x.shape, 230.0), 120 + 120 * checker, 255 * ramp_y,
                          np.where((x + 2 * y) % 16 < 7, 20.0, 250.0)], 2),
    }
    paths = {}
    for name, image in images.items():
        paths[name] = folder / f"{name}.png"
        write_png(paths[name], np.clip(image, 0, 255).astype(np.uint8))
    return paths


def sky_map(k, width=64, height=32):
    """Environment map k (k < 3): channel k at full strength, the others at a tenth, brightening
    towards the zenith (row 0), with a white band at azimuth (k + 1) / 5 of the turn: neither
    mirror-symmetric nor like another map."""
    image = np.full((height, width, 3), 0.1, dtype=np.float32)
    image[..., k] = 1.0
    image *= (1.5 - (np.arange(height) + 0.5) / height)[:, None, None]
    band = width * (k + 1) // 5
    image[:, band:band + 3] = 2.0
    return image


def poses(envs):
    """Environment e moves the ball by e / 4 along x and the box by e / 8 along -z, and turns the
    cameras a little, so every environment's image is its own."""
    e = torch.arange(envs, dtype=torch.float32)[:, None]
    rigid = torch.cat([torch.cat([e / 4, 0.5 + 0 * e, 0 * e], 1)[:, None],
                       torch.cat([1.2 + 0 * e, 0.3 + 0 * e, -0.5 - e / 8], 1)[:, None]], 1).contiguous()
    turns = torch.tensor([[0, 0, 0, 1]], dtype=torch.float32).repeat(envs, 2, 1).contiguous()
    cams = torch.tensor([[0.5, 1.0, 5.0], [3.0, 6.0, 1.0]], dtype=torch.float32).repeat(envs, 1, 1)
    cams[:, 0, 0] += e[:, 0] * 0.1
    cams[:, 1, 2] -= e[:, 0] * 0.15
    cams = cams.contiguous()
    rots = torch.tensor([view(185, 8), view(230, 60)], dtype=torch.float32).repeat(envs, 1, 1).contiguous()
    return rigid, turns, cams, rots


def started(cap, path, uuids, envs, mode=qr.ERenderMode.Forward):
    p = params(W, H, mode)
    p.maxBatchDevices = cap
    r = qr.QelRenderer()
    r.startup(p)
    assert r.load_scene_from_file(str(path)) is True
    upload(r, uuids, envs)
    return r


def upload(r, uuids, envs):
    assert allocate(r, envs=envs, rigid=[(uuids["ball"], "ball"), (uuids["box"], "box")], cameras=CAMERAS)
    rigid, turns, cams, rots = poses(envs)
    data = qr.BridgeUpdateData()
    data.numRigidGeom, data.rigidGeomPosPtr, data.rigidGeomRotPtr = 2, rigid, turns
    data.numCameras, data.camPosPtr, data.camRotPtr = CAMERAS, cams, rots
    assert r.update_scene_buffers(data) is True


def batch(r):
    packed = torch.zeros(r.color_output_size(), dtype=torch.uint8)
    assert r.render_batch(packed, 0) is True
    return packed


def devices_used(buffers=SHARED_BUFFERS):
    imports = driver_counts()["imports"]
    assert imports % buffers == 0, imports
    return imports // buffers


def available_cpus():
    """The CPUs this process may run on (no control-group quota on the test machines)."""
    return len(os.sched_getaffinity(0))


# The fewest CPUs on which a path-traced batch takes further devices (batch_device_rule.h).
TRACED_DEVICE_CPUS = {qr.ERenderMode.FastPathTracer: 4, qr.ERenderMode.RefPathTracer: 6}


def machine_devices(mode=None):
    """The most devices a batch takes: one per CPU; a path-traced batch's device 0 and a further
    device per CPU, on fewer CPUs than its mode's threshold device 0 alone. mode "any": the most of
    every mode's (what start-up says batches use up to)."""
    if mode == "any":
        return max(machine_devices(m) for m in (None, *TRACED_DEVICE_CPUS))
    cpus = available_cpus()
    fewest = TRACED_DEVICE_CPUS.get(mode)
    devices = cpus if fewest is None else 1 if cpus < fewest else cpus + 1
    return max(1, min(16, devices))


def finish(r, capfd):
    gc.collect()
    r.shutdown()
    out = output(capfd)
    no_validation_errors(out)
    assert "[ERROR]" not in out, out
    assert_driver_idle()


FORWARD, TRACED = qr.ERenderMode.Forward, qr.ERenderMode.RefPathTracer


@pytest.fixture(autouse=True)
def every_view_pays(monkeypatch):
    monkeypatch.setenv("QEL_RENDER_DEVICE_SHARE_NS", "1")


@pytest.fixture(scope="module")
def one_device(tmp_path_factory):
    """The reference: two batches of every environment count and mode of the table rendered on one
    device, and what the first device answers afterwards."""
    path, uuids = scene(tmp_path_factory.mktemp("reference"))
    images = {}
    for envs, mode in ((1, FORWARD), (2, FORWARD), (3, FORWARD), (5, FORWARD), (2, TRACED), (5, TRACED)):
        r = started(1, path, uuids, envs, mode)
        images[envs, mode] = after_two_batches(r)
        r.shutdown()
    assert_driver_idle()
    return path, uuids, images


def after_two_batches(r):
    """Two batches, then a frame of each camera and a ray query."""
    first, second = batch(r).clone(), batch(r).clone()
    frame = (r.render_frame(1).clone(), r.render_frame(0).clone())
    position, ref = sdk.float3(), qr.SceneReference()
    hit = r.trace_ray(sdk.float3(0, 3, 0), sdk.float3(0, -1, 0), sdk.float2(0, 100), position, ref)
    return first, second, frame, (hit, tuple(position), ref.nodeName)


# The shares are of views (environment by environment, each camera in turn): 5 environments of 2
# cameras are 10 views.
@pytest.mark.parametrize("cap, envs, mode", [
    (2, 5, FORWARD),  # 5 views each, the first device's starting at camera 1 of environment 2
    (3, 5, FORWARD),  # 3, 3 and 4
    (4, 2, FORWARD),  # fewer environments than devices: one view each
    (4, 3, FORWARD),  # 1, 2, 1 and 2 views, one share spanning two environments
    (0, 5, FORWARD),  # as many as the machine suits
    (1, 5, FORWARD),  # a cap of 1: everything on the first device
    (3, 1, FORWARD),  # one environment: the first device alone
    (3, 5, TRACED),   # the path tracer's random sequences, seeded per camera, frame and pixel
    (4, 2, TRACED),   # camera 0's last view on another device: the first device's frame counts
])
def test_a_batch_over_several_devices_gives_one_devices_bytes(one_device, capfd, cap, envs, mode):
    path, uuids, reference = one_device
    r = started(cap, path, uuids, envs, mode)
    expected_devices = min(cap or machine_devices(mode), envs * CAMERAS if envs > 1 else 1, machine_devices(mode))
    assert devices_used() == expected_devices
    first, second, frame, query = after_two_batches(r)
    expected = reference[envs, mode]
    assert torch.equal(first, expected[0])
    assert torch.equal(second, expected[1])
    # What the first device answers afterwards is what one device answers.
    assert all(torch.equal(mine, one) for mine, one in zip(frame, expected[2]))
    assert query == expected[3] and query[0] is True
    # The environments really differ (the slices are not one image copied).
    if envs > 1:
        stride = W * H * 3
        assert not torch.equal(first[:stride], first[stride:2 * stride])
    finish(r, capfd)


# On fewer CPUs than its mode's threshold a path-traced batch stays on device 0; a batch allocated
# in Forward takes a device per CPU, and switched to the path tracer without a new allocation it
# renders over those devices: each device's share must still be one device's bytes, on any machine
# of 2 CPUs or more.
def test_a_path_traced_batch_over_the_devices_of_a_raster_allocation_gives_one_devices_bytes(one_device, capfd):
    path, uuids, reference = one_device
    r = started(3, path, uuids, 5)
    assert devices_used() == min(3, machine_devices())
    assert r.set_render_mode(TRACED) is True
    first, second, frame, query = after_two_batches(r)
    expected = reference[5, TRACED]
    assert torch.equal(first, expected[0])
    assert torch.equal(second, expected[1])
    assert all(torch.equal(mine, one) for mine, one in zip(frame, expected[2]))
    assert query == expected[3]
    finish(r, capfd)


@pytest.mark.parametrize("cap, shadow, maps", [
    (3, False, 0),  # shares of 3, 3 and 4 views: the second begins with camera 1 of environment 1
    (4, False, 0),  # 2, 3, 2 and 3 views
    (3, True, 0),   # the environments' shadows traced through each one's own top-level structure
    (3, False, 3),  # environments 0, 1 and 2 to 4 see environment maps 0, 1 and 2
])
def test_spans_over_environments_cut_between_devices_give_one_devices_bytes(tmp_path, capfd, cap, shadow, maps):
    """A device records the views of several environments as one span; shares cut inside an
    environment make spans that begin or end with a part of one: still one device's bytes (whose
    one span holds all five environments)."""
    path, uuids = scene(tmp_path, shadow=shadow, maps=maps)
    one = started(1, path, uuids, 5)
    expected = after_two_batches(one)
    one.shutdown()
    r = started(cap, path, uuids, 5)
    assert devices_used() == min(cap, machine_devices())
    first, second, frame, query = after_two_batches(r)
    assert torch.equal(first, expected[0]) and torch.equal(second, expected[1])
    assert all(torch.equal(mine, ones) for mine, ones in zip(frame, expected[2]))
    assert query == expected[3]
    finish(r, capfd)


# The Forward views of several environments share a span (at this size up to 32 views, classified
# 8 at a time), each environment's poses and cameras written before the next environment's replace
# them: every view must still see its own. With the sun casting shadows, the shadows of the moving
# ball and box fall per environment: each environment's views must trace its own poses. A span's
# images are packed together: with the second camera smaller, images of two sizes must each land
# in their own slot.
@pytest.mark.parametrize("mode, shadow, envs, second, anti_aliasing", [
    (FORWARD, True, 6, (W, H), None),   # one span of 12 views
    (FORWARD, False, 6, (W, H), None),
    (FORWARD, False, 6, (19, 14), None),
    (FORWARD, True, 12, (W, H), None),  # one span of 24 views over 12 environments, 11 tracing their own structure
    (FORWARD, False, 20, (W, H), "FXAA"),  # spans of 32 and 8 views, each drawn into a colour target and graded
    (qr.ERenderMode.FastPathTracer, True, 6, (W, H), None),
    (TRACED, True, 6, (W, H), None),
    # More images than one submission takes (Renderer::kImagesPerSubmission, 16; the 20
    # environments above are submitted after their first span): the recording is submitted and
    # goes on afresh between single images.
    (qr.ERenderMode.FastPathTracer, False, 9, (W, H), None),
    (TRACED, False, 9, (19, 14), None),
    (qr.ERenderMode.Debug, True, 6, (W, H), None),
])
def test_one_share_of_many_environments_gives_each_environments_own_frame(tmp_path, capfd, mode, shadow, envs, second,
                                                                           anti_aliasing):
    """On one device the images of the batch are recorded into one command buffer, submitted every
    16 images or span: each image must be what render_frame makes of its environment alone (its poses moved to environment 0), on a
    renderer started afresh whose cameras have counted the same frames."""
    path, uuids = scene(tmp_path, shadow=shadow, second=second, anti_aliasing=anti_aliasing)
    r = started(1, path, uuids, envs, mode)
    assert devices_used() == 1
    packed = batch(r)
    slots = [r.color_slot(c) for c in range(CAMERAS)]
    finish(r, capfd)
    reference = started(1, path, uuids, envs, mode)
    for e, c, frame in frames_of_each_environment(reference, envs):
        assert torch.equal(view_image(packed, slots, e, c, [(W, H), second][c]), frame), (c, e)
    del frame  # render_frame's tensor holds the frame's buffer until it goes
    stride = W * H * 3
    assert not torch.equal(packed[:stride], packed[stride:2 * stride])  # the environments differ
    finish(reference, capfd)


def frames_of_each_environment(r, envs, maps=0, chosen=None):
    """(environment, camera, render_frame of the camera) in the order of a batch's views, each
    environment rendered alone: its poses moved to environment 0 and, with `maps`, environment
    map min(e, maps - 1) chosen (what the batch gives environment e), or map `chosen` when given
    (what the batch gives every environment after set_env_map(chosen))."""
    rigid, turns, cams, rots = poses(envs)
    for e in range(envs):
        data = qr.BridgeUpdateData()
        moved_rigid, moved_cams = rigid.roll(-e, 0).contiguous(), cams.roll(-e, 0).contiguous()
        data.numRigidGeom, data.rigidGeomPosPtr, data.rigidGeomRotPtr = 2, moved_rigid, turns
        data.numCameras, data.camPosPtr, data.camRotPtr = CAMERAS, moved_cams, rots
        assert r.update_scene_buffers(data) is True
        if maps > 0:
            assert r.set_env_map(min(e, maps - 1) if chosen is None else chosen) is True
        for c in range(CAMERAS):
            yield e, c, r.render_frame(c)


def view_image(packed, slots, e, c, size):
    """Environment e's image of camera c in a packed batch (slots: color_slot of each camera)."""
    (w, h), (offset, stride) = size, slots[c]
    return packed[offset + e * stride:offset + e * stride + w * h * 3].view(h, w, 3)


@pytest.mark.parametrize("maps, envs, shadow", [
    (3, 5, False),  # one span of 10 views; environments 2 to 4 all see map 2
    (2, 4, True),   # and each environment tracing its own top-level structure
])
def test_a_span_over_environments_seeing_different_environment_maps_gives_each_its_own(tmp_path, capfd, maps, envs,
                                                                                        shadow):
    """Environment e of a batch sees environment map min(e, maps - 1), and the views of all the
    environments share one span: each view's forward draws and sky must read its own map. Every
    image is what render_frame makes of its environment alone with that map chosen, and the sky
    along the top of camera 0's image has the colour of that map."""
    path, uuids = scene(tmp_path, shadow=shadow, maps=maps)
    r = started(1, path, uuids, envs)
    packed = batch(r)
    slots = [r.color_slot(c) for c in range(CAMERAS)]
    finish(r, capfd)
    reference = started(1, path, uuids, envs)
    for e, c, frame in frames_of_each_environment(reference, envs, maps):
        image = view_image(packed, slots, e, c, (W, H))
        assert torch.equal(image, frame), (c, e)
        if c == 0:
            # Camera 0 looks 8 degrees down with 30 above its axis: its top rows see the sky.
            sky = image[:3].reshape(-1, 3).float().median(0).values
            k = min(e, maps - 1)
            assert sky[k] >= 2 * max(sky[j] for j in range(3) if j != k), (e, sky)
    del frame, image  # render_frame's tensor holds the frame's buffer until it goes
    finish(reference, capfd)


@pytest.mark.parametrize("mode", [FORWARD, qr.ERenderMode.FastPathTracer, TRACED, qr.ERenderMode.Debug])
@pytest.mark.parametrize("cap", [1, 3])
def test_the_environment_map_set_env_map_chose_holds_for_every_view_of_a_batch(tmp_path, capfd, mode, cap):
    """After set_env_map(1) of three maps, every environment of a batch (on one device, or shared
    over up to three as the CPUs allow) sees map 1, where it would see map min(e, 2) without the
    choice: every image is what render_frame makes of its environment alone with map 1 chosen, and
    in the modes that draw the sky, the top of camera 0's image has map 1's colour. The choice
    outlives the batch: the frame rendered after it still shows map 1."""
    maps, envs = 3, 5
    path, uuids = scene(tmp_path, maps=maps)
    r = started(cap, path, uuids, envs, mode)
    assert devices_used() == min(cap, machine_devices(mode))
    assert r.set_env_map(1) is True
    packed = batch(r)
    slots = [r.color_slot(c) for c in range(CAMERAS)]
    after = r.render_frame(0).clone()
    finish(r, capfd)
    reference = started(1, path, uuids, envs, mode)
    def sky(image):
        return image[:3].reshape(-1, 3).float().median(0).values

    for e, c, frame in frames_of_each_environment(reference, envs, maps, chosen=1):
        image = view_image(packed, slots, e, c, (W, H))
        assert torch.equal(image, frame), (c, e)
        if c == 0 and mode != qr.ERenderMode.Debug:
            assert sky(image)[1] >= 2 * max(sky(image)[0], sky(image)[2]), (e, sky(image))
    if mode != qr.ERenderMode.Debug:
        assert sky(after)[1] >= 2 * max(sky(after)[0], sky(after)[2]), sky(after)
    del frame, image
    finish(reference, capfd)


# A sheet driven per environment as a deformable object: a grid of `columns` x `columns` vertices
# left of the ball, whose height is a sine wave of its own amplitude and phase in each
# environment, and whose quads are split along one diagonal in even environments and along the
# other in odd ones (the triangles differ too). With `vertices`, the object has that many vertices,
# those past the grid's unused (at the origin).
def sheet_counts(columns, vertices=None) -> tuple[int, int]:
    """The sheet's vertices and triangles."""
    return vertices or columns * columns, 2 * (columns - 1) ** 2


def sheet(envs, columns, vertices=None):
    """The positions (envs, vertices, 3), uvs (vertices, 2) and triangles (envs, triangles, 3)."""
    t = torch.linspace(0.0, 1.0, columns)
    u, v = torch.meshgrid(t, t, indexing="xy")
    u, v = u.reshape(-1), v.reshape(-1)
    e = torch.arange(envs, dtype=torch.float32)[:, None]
    x, z = -2.6 + 2.0 * u, -1.2 + 2.0 * v
    y = 0.4 + (0.1 + 0.12 * e) * torch.sin(6.0 * u[None] + 0.9 * e) * (0.5 + v[None])
    positions = torch.stack([x[None].expand(envs, -1), y, z[None].expand(envs, -1)], 2)
    uvs = torch.stack([u, v], 1)
    unused = sheet_counts(columns, vertices)[0] - columns * columns
    positions = torch.cat([positions, torch.zeros(envs, unused, 3)], 1).contiguous()
    uvs = torch.cat([uvs, torch.zeros(unused, 2)]).contiguous()
    quads = []
    for r in range(columns - 1):
        for c in range(columns - 1):
            a, b, d = r * columns + c, r * columns + c + 1, (r + 1) * columns + c
            quads.append((a, b, d, d + 1))
    q = torch.tensor(quads, dtype=torch.int32)
    split = [torch.stack([q[:, 0], q[:, 2], q[:, 1], q[:, 1], q[:, 2], q[:, 3]], 1),   # diagonal b-d
             torch.stack([q[:, 0], q[:, 2], q[:, 3], q[:, 0], q[:, 3], q[:, 1]], 1)]   # diagonal a-(d+1)
    triangles = torch.stack([split[k % 2].reshape(-1, 3) for k in range(envs)]).contiguous()
    return positions, uvs, triangles


def started_with_sheet(path, uuids, envs, columns, vertices=None, cap=1):
    """A renderer of at most `cap` devices (one by default) over the scene with the sheet, every
    environment's poses and sheet uploaded."""
    p = params(W, H)
    p.maxBatchDevices = cap
    r = qr.QelRenderer()
    r.startup(p)
    assert r.load_scene_from_file(str(path)) is True
    assert allocate(r, envs=envs, rigid=[(uuids["ball"], "ball"), (uuids["box"], "box")], cameras=CAMERAS,
                    deformable=((uuids["sheet"], "sheet"), *sheet_counts(columns, vertices)))
    upload_with_sheet(r, envs, columns, vertices)
    return r


def upload_with_sheet(r, envs, columns, vertices=None, roll=0):
    """Every environment's poses and sheet, moved by `roll` environments (environment `roll`
    becomes environment 0)."""
    rigid, turns, cams, rots = poses(envs)
    positions, uvs, triangles = sheet(envs, columns, vertices)
    data = qr.BridgeUpdateData()
    data.numRigidGeom, data.rigidGeomPosPtr, data.rigidGeomRotPtr = 2, rigid.roll(-roll, 0).contiguous(), turns
    data.numCameras, data.camPosPtr, data.camRotPtr = CAMERAS, cams.roll(-roll, 0).contiguous(), rots
    data.numDeformObjects = 1
    data.numDeformVertices, data.numDeformTriangles = sheet_counts(columns, vertices)
    data.deformVertexPosPtr, data.deformVertexUVsPtr = positions.roll(-roll, 0).contiguous(), uvs
    data.deformTriangleIndicesPtr = triangles.roll(-roll, 0).contiguous()
    assert r.update_scene_buffers(data) is True


# With a deformable object the views of several environments still share a span: each
# environment's sheet must be the one its views show, although the next environment rewrites the
# scene's vertices and triangles before any view is drawn. Every image of the batch must be what
# render_frame makes of its environment alone; the sheet differs in every environment, so views
# that read another environment's sheet (the last one's, say) fail. With the sun casting shadows
# the sheet's shadow (on the ground and on itself) differs in every environment too, and each
# environment's views trace their own sheet's bottom-level structure, which the next environment
# rebuilds in place: views that trace the last environment's fail. With the ball a sphere (of
# some 16,000 triangles) the scene has more than 3 triangles a pixel: the forward draws take the
# culled triangles, the survivors' indices copied from each environment's own triangles, tested
# at its own vertices. With the ball a box, fewer: the draws take each environment's meshlet
# indices. An object of 300,000 vertices (14.4 MB of vertex records) leaves room for three
# environments' copies beside the whole array within a span's budget: spans of 3 and 2.
@pytest.mark.parametrize("shadow", [False, True])
@pytest.mark.parametrize("envs, columns, ball, vertices", [
    (5, 9, "Box", None),       # one span of 10 views over 5 sheets
    (20, 41, "Sphere", None),  # spans of 32 and 8 views, classified 8 at a time
    (5, 9, "Box", 300000),
])
def test_a_deformable_object_of_every_environment_shows_in_its_own_views(tmp_path, capfd, shadow, envs, columns,
                                                                           ball, vertices):
    path, uuids = write_scene(
        tmp_path, [camera(W, H, (0.5, 1.0, 5.0), view(185, 8)), camera(W, H, (3.0, 6.0, 1.0), view(230, 60))],
        [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
         primitive("ball", ball, (0, 0.5, 0), albedo=(1, 0, 0, 1)),
         primitive("box", "Box", (1.2, 0.3, -0.5), scale=(0.6, 0.6, 0.6), albedo=(0.1, 0.2, 0.9, 1)),
         dynamic_mesh("sheet", *sheet_counts(columns, vertices), albedo=(0.9, 0.8, 0.1, 1))],
        sun_shadow=shadow)
    r = started_with_sheet(path, uuids, envs, columns, vertices)
    assert devices_used(SHARED_BUFFERS + 3) == 1  # and the deformable positions, uvs and triangles
    packed = batch(r)
    slots = [r.color_slot(c) for c in range(CAMERAS)]
    finish(r, capfd)
    images = [[packed[slots[c][0] + e * slots[c][1]:slots[c][0] + e * slots[c][1] + W * H * 3].view(H, W, 3)
               for c in range(CAMERAS)] for e in range(envs)]
    reference = started_with_sheet(path, uuids, envs, columns, vertices)
    for e in range(envs):
        upload_with_sheet(reference, envs, columns, vertices, roll=e)
        for c in range(CAMERAS):
            assert torch.equal(images[e][c], reference.render_frame(c)), (c, e)
    finish(reference, capfd)
    # Each environment's sheet shows: no two environments' views alike, whatever the camera.
    for c in range(CAMERAS):
        for e in range(envs - 1):
            assert not torch.equal(images[e][c], images[e + 1][c]), (c, e)
            assert not torch.equal(images[e][c], images[envs - 1][c]), (c, e)


# A further device holds the poses, cameras and sheets of only the environments its share's views
# see, its share starting and ending inside an environment here (10 views over 3 devices: views 0
# to 2, 3 to 5 and 6 to 9): the batch must still give one device's bytes.
def test_further_devices_holding_their_shares_environments_give_one_devices_bytes(tmp_path, capfd):
    path, uuids = write_scene(
        tmp_path, [camera(W, H, (0.5, 1.0, 5.0), view(185, 8)), camera(W, H, (3.0, 6.0, 1.0), view(230, 60))],
        [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
         primitive("ball", "Box", (0, 0.5, 0), albedo=(1, 0, 0, 1)),
         primitive("box", "Box", (1.2, 0.3, -0.5), scale=(0.6, 0.6, 0.6), albedo=(0.1, 0.2, 0.9, 1)),
         dynamic_mesh("sheet", *sheet_counts(9), albedo=(0.9, 0.8, 0.1, 1))])
    images = []
    for cap in (1, 3):
        r = started_with_sheet(path, uuids, 5, 9, cap=cap)
        assert devices_used(SHARED_BUFFERS + 3) == min(cap, machine_devices())
        images.append(batch(r).clone())
        finish(r, capfd)
    assert torch.equal(images[0], images[1])


def test_the_environment_variable_caps_the_devices(one_device, capfd, monkeypatch):
    path, uuids, reference = one_device
    monkeypatch.setenv("QEL_RENDER_DEVICES", "2")
    r = started(0, path, uuids, 5)
    assert devices_used() == min(2, machine_devices())
    assert torch.equal(batch(r), reference[5, FORWARD][0])
    finish(r, capfd)
    # Not a number: no cap, which start-up says once.
    monkeypatch.setenv("QEL_RENDER_DEVICES", "many")
    r = started(3, path, uuids, 5)
    assert devices_used() == min(3, machine_devices())
    said = [line for line in output(capfd).splitlines() if "QEL_RENDER_DEVICES" in line]
    assert said == [f'[WARNING][GPUBridge] startup: QEL_RENDER_DEVICES="many" is not a whole number of devices and '
                    f'caps nothing; batches use up to {min(3, machine_devices("any"))} devices.'], said
    finish(r, capfd)


# A child whose affinity mask holds two CPUs (or one where the test's own mask holds one): the
# devices of a batch, read from the host-memory driver, and what it printed.
UNDER_CPUS = """
import json, os, pathlib, sys
sys.path.insert(0, sys.argv[3])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(sys.argv[5])])
import qel_py_renderer as qr
from test_renderer_batch_devices import batch, devices_used, started
r = started(int(sys.argv[4]), pathlib.Path(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[6]),
            qr.ERenderMode[sys.argv[7]])
batch(r)
print(f"devices_used={devices_used()}")
r.shutdown()
"""


# Every view paying for a device (the autouse fixture), the batch's views would take as many
# devices as the machine's CPUs give at most: on 2 CPUs of the machine's (a container's CPU quota,
# a CI runner, taskset) the CPUs cut that, a path-traced batch to device 0 alone. That is how such
# a process runs, and nothing the program could change: the choice is said at Info, which the
# renderer does not print, so the process prints no warning, nor any line of its devices. On
# every CPU of the machine nothing is cut, and with a cap of 1 nothing either.
@pytest.mark.parametrize("cap, cpus, envs, mode", [(0, 2, 16, "Forward"), (0, 2, 16, "FastPathTracer"),
                                                   (1, 2, 5, "Forward"), (0, None, 5, "Forward")])
def test_the_devices_follow_the_cpus_the_process_may_use_without_a_warning(one_device, cap, cpus, envs, mode):
    path, uuids, _ = one_device
    machine = os.cpu_count() or 1
    if cpus is not None and machine <= cpus:
        pytest.skip(f"the machine has {machine} CPUs: no affinity of {cpus} of them cuts anything")
    cpus = min(cpus or machine, available_cpus())
    done = subprocess.run([sys.executable, "-c", UNDER_CPUS, str(path), json.dumps(uuids),
                           str(pathlib.Path(__file__).parent), str(cap), str(cpus), str(envs), mode],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    devices = int(done.stdout.split("devices_used=")[1].split()[0])
    said = [line for line in done.stdout.splitlines()
            if (line.startswith("[WARNING]") and not line.startswith(STARTUP_REPORTS)) or "render_batch:" in line]
    assert said == [], done.stdout
    views = envs * CAMERAS
    traced = mode != "Forward"
    if cap == 1 or traced and cpus < TRACED_DEVICE_CPUS[qr.ERenderMode.FastPathTracer]:
        assert devices == 1
    elif cpus >= machine:
        assert 1 <= devices <= min(views, machine, 16)
    else:
        assert 1 <= devices <= cpus


# With the sun casting shadows, or with more of the scene's triangles than a view has pixels, over
# materials that read at most one texture each, the forward views are drawn as surface words and
# shaded once a pixel (each pixel's surface shaded and its shadow ray traced once, where the
# forward program runs for every fragment drawn on the pixel; a texture read made in the words
# pass, with the fragment's own level of detail); QEL_SURFACE_SHADING=0 draws them as before. The
# ball's triangles are far smaller than a pixel here, so every pixel holds fragments of several
# triangles: every image must have every byte of the forward draws'.
@pytest.mark.parametrize("envs, second, anti_aliasing, textured, shadow", [
    (6, (W, H), None, False, True),      # one span of 12 views over 6 environments, graded in the forward draws
    (20, (19, 14), None, False, True),   # spans of 32 and 8 views, images of two sizes
    (5, (W, H), "FXAA", False, True),    # shaded into a colour target, then graded apart
    (6, (W, H), None, True, True),       # textured materials: one span, graded in the forward draws
    (20, (19, 14), "FXAA", True, True),  # textured, two spans of views of two sizes, graded apart
    (6, (W, H), None, False, False),     # no shadows: the ball's triangles outnumber the pixels
    (20, (19, 14), "FXAA", True, False),  # no shadows, textured, graded apart
])
def test_surface_shading_gives_the_bytes_of_shading_every_fragment(tmp_path, capfd, monkeypatch, envs, second,
                                                                   anti_aliasing, textured, shadow):
    path, uuids = scene(tmp_path, shadow=shadow, second=second, anti_aliasing=anti_aliasing, textured=textured)
    images = {}
    for setting in ("0", "1"):
        monkeypatch.setenv("QEL_SURFACE_SHADING", setting)
        r = started(1, path, uuids, envs)
        images[setting] = (batch(r).clone(), r.render_frame(0).clone(), r.render_frame(1).clone())
        finish(r, capfd)
    assert all(torch.equal(mine, forward) for mine, forward in zip(images["1"], images["0"]))
    stride = W * H * 3
    assert not torch.equal(images["1"][0][:stride], images["1"][0][stride:2 * stride])  # the environments differ


def native_threads():
    return len(os.listdir("/proc/self/task"))


def test_a_scene_reloaded_with_its_sun_casting_shadows_draws_them(tmp_path, capfd):
    """The forward programs are made for what the scene's lights do: after a scene whose sun casts
    no shadow, the same scene reloaded with the sun casting them shows its shadows, as a renderer
    that never drew the first one shows them."""
    plain_path, plain_uuids = scene(tmp_path / "plain", shadow=False)
    path, uuids = scene(tmp_path / "shadows", shadow=True)
    r = started(1, plain_path, plain_uuids, 2)
    plain = batch(r).clone()
    assert r.unload_scene() is True
    assert r.load_scene_from_file(str(path)) is True
    upload(r, uuids, 2)
    shadowed = batch(r).clone()
    finish(r, capfd)
    fresh = started(1, path, uuids, 2)
    assert torch.equal(batch(fresh), shadowed)
    finish(fresh, capfd)
    assert not torch.equal(shadowed, plain)


def test_a_reload_reaches_every_device_and_nothing_is_left_behind(one_device, tmp_path, capfd):
    path, uuids, reference = one_device
    green_path, green_uuids = scene(tmp_path / "green", ball_albedo=(0.1, 0.9, 0.2, 1))
    threads = native_threads()
    for cycle in range(2):
        r = started(3, path, uuids, 5)
        assert torch.equal(batch(r), reference[5, FORWARD][0])
        # A different scene on every device: each environment's slice shows the green ball.
        assert r.unload_scene() is True
        assert r.load_scene_from_file(str(green_path)) is True
        upload(r, green_uuids, 5)
        green = batch(r)
        assert not torch.equal(green, reference[5, FORWARD][0])
        finish(r, capfd)
        one = started(1, green_path, green_uuids, 5)
        assert torch.equal(batch(one), green)
        finish(one, capfd)
        # The batch threads are joined and every device is gone with its shutdown.
        assert native_threads() <= threads


def environment_table(libc):
    """The address of the process's environment table and of each of its entries: glibc's setenv
    and unsetenv change them, putenv of an entry's own string and writes into it do not."""
    environ = ctypes.POINTER(ctypes.c_void_p).in_dll(libc, "environ")
    entries: list[int] = []
    while environ[len(entries)] is not None:
        entries.append(environ[len(entries)])
    return ctypes.cast(environ, ctypes.c_void_p).value, entries


def rasteriser_threads():
    """The driver's rasteriser threads in this process (lavapipe names them llvmpipe-N)."""
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                count += f.read().startswith("llvmpipe-")
        except OSError:
            pass  # the thread ended
    return count


def test_further_devices_take_the_hosts_rasteriser_threads_and_leave_the_setting_as_it_was(one_device, capfd,
                                                                                           monkeypatch):
    """The further devices of a batch are started with the rasteriser threads their share of the
    cores leaves them (the driver reads LP_NUM_THREADS as each device starts): the module's own
    entry, put in the environment as it was loaded, holds the count only while they start and names
    no number (the driver's default) again after, the environment's table never changed while
    threads run; a host that set the variable keeps its own count on every device."""
    path, uuids, reference = one_device
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    before = libc.getenv(b"LP_NUM_THREADS")
    if before not in (None, b"qel-default"):
        pytest.skip("the host set LP_NUM_THREADS")
    table = environment_table(libc)
    r = started(1, path, uuids, 5)
    one = rasteriser_threads()
    # The renderer's device rasterises on every core; the CUDA stand-in's import device, which
    # never runs work, starts no rasteriser threads.
    assert one <= available_cpus()
    finish(r, capfd)
    r = started(3, path, uuids, 5)
    devices = devices_used()
    if one > 0 and devices > 1:  # 3 or 2 devices: the cores each share leaves beside its queue thread
        share = available_cpus() // devices
        assert rasteriser_threads() == one + (devices - 1) * (share - 1 if share > 1 else 0)
    assert libc.getenv(b"LP_NUM_THREADS") == before
    assert torch.equal(batch(r), reference[5, FORWARD][0])
    finish(r, capfd)
    assert environment_table(libc) == table
    monkeypatch.setenv("LP_NUM_THREADS", "2")
    r = started(1, path, uuids, 5)
    one = rasteriser_threads()
    finish(r, capfd)
    r = started(3, path, uuids, 5)
    if one > 0:  # a driver that names its threads so
        assert rasteriser_threads() == one + 2 * (devices_used() - 1)
    assert libc.getenv(b"LP_NUM_THREADS") == b"2"
    assert torch.equal(batch(r), reference[5, FORWARD][0])
    finish(r, capfd)


def test_devices_follow_the_work_of_each_allocation(one_device, capfd, monkeypatch):
    """By the renderer's own rule this small batch stays on the first device; a new allocation
    whose work pays for more makes them, and a later one that pays for fewer shuts the rest down
    (their device objects, buffers and threads gone); every batch has one device's bytes."""
    path, uuids, _ = one_device
    threads = native_threads()
    steps = (None, "1", None, "1")  # the rule as measured; every view paying (the cap decides)

    def run(cap):
        images, devices = [], []
        r = started(cap, path, uuids, 5)
        for k, share in enumerate(steps):
            if share is None:
                monkeypatch.delenv("QEL_RENDER_DEVICE_SHARE_NS", raising=False)
            else:
                monkeypatch.setenv("QEL_RENDER_DEVICE_SHARE_NS", share)
            if k > 0:
                upload(r, uuids, 5)
            devices.append(devices_used())
            images.append(batch(r).clone())
        finish(r, capfd)
        return images, devices

    monkeypatch.delenv("QEL_RENDER_DEVICE_SHARE_NS")
    spread, devices = run(3)
    many = min(3, machine_devices())
    assert devices == [1, many, 1, many]
    one, _ = run(1)
    assert all(torch.equal(mine, ones) for mine, ones in zip(spread, one))
    assert native_threads() <= threads
