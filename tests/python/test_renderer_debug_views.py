"""Debug render mode through qel_py_renderer (set_render_mode, set_debug_view), decoded with
shaders/render/debug_views.md: a red ball on a grey ground, checked per pixel in numpy against the
known materials and normals, the pixels of each surface found in the albedo view; refused views
and mode switches between frames; a distorted camera's debug views and picks against its colour
image."""

import json

import numpy as np
import pytest
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import (allocate, camera, dynamic_mesh, material_srgb_byte, primitive, renderer,  # noqa: F401 (fixture)
                              srgb_byte, start, view, write_scene)


@pytest.fixture
def debug(tmp_path, renderer):
    """The started renderer with a red ball on a grey ground loaded, in Debug mode."""
    path, _ = write_scene(tmp_path, [camera(48, 32, (0.4, 1.2, 4.0), view(180, 10))],
                          [primitive("ground", "Plane", scale=(20, 1, 20), albedo=(0.5, 0.5, 0.5, 1)),
                           primitive("ball", "Sphere", (0, 0.5, 0), albedo=(1, 0, 0, 1))])
    assert renderer.load_scene_from_file(str(path)) is True
    assert allocate(renderer)
    assert renderer.set_render_mode(qr.ERenderMode.Debug) is True
    return renderer


def frame(r, debug_view):
    assert r.set_debug_view(debug_view) is True
    return r.render_frame(0).numpy().astype(np.int32)


def linear(image):
    """The documented decoding: sRGB bytes to linear values."""
    s = image / 255.0
    return np.where(s <= 0.04045, s / 12.92, ((s + 0.055) / 1.055) ** 2.4)


def test_channels_decode_to_the_scene_and_agree_across_views(debug):
    r = debug
    albedo = frame(r, qr.EDebugView.Albedo)
    # The ball's albedo (1, 0, 0) and the ground's 0.5 (byte 127 in the material record).
    ball = np.all(albedo == [255, 0, 0], axis=-1)
    grey = srgb_byte(127 / 255)
    ground = np.all(np.abs(albedo - grey) <= 1, axis=-1)
    sky = np.all(albedo == 0, axis=-1)
    assert ball.sum() > 40 and ground.sum() > 200 and sky.sum() > 100
    assert (ball | ground | sky).mean() > 0.97  # the rest: edge pixels between them

    # Normals: the ground's (0, 1, 0); the ball's unit length, facing the camera (+z), up at the top.
    normals = 2 * linear(frame(r, qr.EDebugView.GeoNormalWS)) - 1
    inverse = 2 * linear(frame(r, qr.EDebugView.InvGeoNormalWS)) - 1
    inner = ball & np.roll(ball, 1, 0) & np.roll(ball, -1, 0) & np.roll(ball, 1, 1) & np.roll(ball, -1, 1)
    tolerance = 4 / 255  # two levels of the colour, decoded
    assert np.abs(normals[ground] - [0, 1, 0]).max() <= tolerance
    assert np.abs(np.linalg.norm(normals[inner], axis=-1) - 1).max() <= 2 * tolerance
    assert normals[inner][:, 2].min() > 0
    rows = np.nonzero(inner)[0]
    assert normals[inner][rows < rows.mean(), 1].mean() > normals[inner][rows > rows.mean(), 1].mean() + 0.2
    assert np.abs(inverse[ball | ground] + normals[ball | ground]).max() <= 2 * tolerance

    # Material values as grey levels: a material's defaults (roughness 1, metalness 0), no ARM
    # texture (AO 1), opaque.
    for channel, value in ((qr.EDebugView.Roughness, 1.0), (qr.EDebugView.Metalness, 0.0), (qr.EDebugView.AO, 1.0),
                           (qr.EDebugView.Alpha, 1.0)):
        image = frame(r, channel)
        assert np.abs(image[ball | ground] - srgb_byte(value)).max() <= 1, channel
        assert np.all(image[sky] == 0), channel

    # Vertex colours: the primitives' white.
    colours = frame(r, qr.EDebugView.VertexColor)
    assert np.all(colours[ball | ground] == 255) and np.all(colours[sky] == 0)


def test_refused_views_change_nothing_and_switching_modes_back_restores_the_image(debug):
    r = debug
    normals = frame(r, qr.EDebugView.GeoNormalWS)
    with pytest.raises(TypeError):
        r.set_debug_view(15)  # the overdraw view has no Python name
    assert r.set_debug_view(qr.EDebugView.Count) is False
    assert np.array_equal(r.render_frame(0).numpy(), normals)  # the refused views changed nothing
    assert r.set_render_mode(qr.ERenderMode.Forward) is True
    assert not np.array_equal(r.render_frame(0).numpy(), normals)
    assert r.set_render_mode(qr.ERenderMode.Debug) is True
    assert np.array_equal(r.render_frame(0).numpy(), normals)


def test_an_instance_without_a_material_of_its_own_shows_its_default(tmp_path, renderer):
    """A primitive without a material override takes the default material record (albedo 1,
    roughness 1); a dynamic mesh without one has no material record and takes the shading
    fallback (albedo 0.8, roughness 0.5)."""
    path, uuids = write_scene(tmp_path, [camera(48, 32, (0.0, 0.7, 4.0), view(180, 0))],
                              [primitive("plain", "Box", (-0.8, 0.5, 0)), dynamic_mesh("sheet", 4, 2)])
    assert renderer.load_scene_from_file(str(path)) is True
    assert allocate(renderer, deformable=((uuids["sheet"], "sheet"), 4, 2))
    data = qr.BridgeUpdateData()
    data.numDeformObjects, data.numDeformVertices, data.numDeformTriangles = 1, 4, 2
    data.deformVertexPosPtr = torch.tensor([[[0.3, 0.2, 0.5], [1.3, 0.2, 0.5], [0.3, 1.2, 0.5], [1.3, 1.2, 0.5]]])
    data.deformVertexUVsPtr = torch.tensor([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    data.deformTriangleIndicesPtr = torch.tensor([[[0, 1, 2], [1, 3, 2]]], dtype=torch.int32)
    assert renderer.update_scene_buffers(data) is True
    assert renderer.set_render_mode(qr.ERenderMode.Debug) is True
    albedo = frame(renderer, qr.EDebugView.Albedo)
    box = np.all(albedo == 255, axis=-1)
    sheet = np.all(np.abs(albedo - srgb_byte(0.8)) <= 1, axis=-1)
    # The box on the left of the image, the sheet on the right.
    assert box.sum() > 40 and sheet.sum() > 40
    assert np.nonzero(box)[1].max() < np.nonzero(sheet)[1].min()
    roughness = frame(renderer, qr.EDebugView.Roughness)
    assert np.abs(roughness[box] - srgb_byte(1.0)).max() <= 1
    assert np.abs(roughness[sheet] - srgb_byte(0.5)).max() <= 1



def test_material_values_show_as_the_bytes_the_record_truncates_them_to(tmp_path, renderer):
    """The material record holds albedo, roughness and metalness as value x 255 truncated toward
    zero, and the views show byte / 255: a box of albedo (0.5, 0.07, 0.03), roughness 0.09 and
    metalness 0.5 reads (187, 73, 46), 83 and 187, where the values themselves would read (188, 75,
    48), 85 and 188. Each value before the sRGB rounding lies at least 0.3 from a half, so a
    driver's sRGB encoding gives these bytes within its allowed error."""
    values = [("albedoColor", sdk.float4(0.5, 0.07, 0.03, 1.0), "AlbedoColor"),
              ("perceptualRoughness", 0.09, "PerceptualRoughness"), ("metalness", 0.5, "Metalness")]
    path, _ = write_scene(tmp_path, [camera(32, 24, (0.0, 0.5, 3.0), view(180, 0))],
                          [primitive("box", "Box", (0.0, 0.5, 0.0), scale=(2, 2, 2), material=values)], sun=False)
    assert renderer.load_scene_from_file(str(path)) is True
    assert allocate(renderer)
    assert renderer.set_render_mode(qr.ERenderMode.Debug) is True
    assert list(material_srgb_byte([0.5, 0.07, 0.03, 0.09])) == [187, 73, 46, 83]  # the rule's own figures
    for view_, expected in ((qr.EDebugView.Albedo, [187, 73, 46]), (qr.EDebugView.Roughness, [83] * 3),
                            (qr.EDebugView.Metalness, [187] * 3)):
        image = frame(renderer, view_)
        assert np.all(image[8:16, 12:20, :3] == expected), (view_, image[12, 16])

# A camera 9 m over a 5 x 4 grid of small glowing balls above a black ground, looking straight down, through a profile
# of 60 degrees with radial distortion k1 (and without: the plain pinhole). The grid sits off the
# image centre and the balls differ in size, so that no symmetry hides a mirrored or shifted map.
LENS_W, LENS_H = 120, 90
LENS_FOV = 60.0


def lens_grid():
    """The balls' (name, (x, z), scale) in grid order: row by row from the image's top, each row
    from the image's left (world -x is on the right of a camera looking down with yaw 0)."""
    balls = []
    for row in range(4):
        for col in range(5):
            x = 4.2 - 2.1 * col + 0.15 * row
            z = 2.9 - 1.9 * row - 0.1 * col
            balls.append((f"ball{row}{col}", (x, z), 0.55 + 0.05 * ((row + 2 * col) % 3)))
    return balls


def components(mask):
    """The 4-connected components of `mask` as arrays of (y, x) pixel indices, by a flood fill."""
    seen = np.zeros_like(mask, dtype=bool)
    found = []
    for y0, x0 in zip(*np.nonzero(mask)):
        if seen[y0, x0]:
            continue
        seen[y0, x0] = True
        stack, pixels = [(y0, x0)], []
        while stack:
            y, x = stack.pop()
            pixels.append((y, x))
            for ny, nx in ((y - 1, x), (y + 1, x), (y, x - 1), (y, x + 1)):
                if 0 <= ny < mask.shape[0] and 0 <= nx < mask.shape[1] and mask[ny, nx] and not seen[ny, nx]:
                    seen[ny, nx] = True
                    stack.append((ny, nx))
        found.append(np.array(pixels))
    return found


def grid_order(parts):
    """The 20 components sorted as lens_grid: by row (the four bands of their centroids' y), then x."""
    assert len(parts) == 20, len(parts)
    centroids = [p.mean(axis=0) for p in parts]
    by_y = sorted(range(20), key=lambda i: centroids[i][0])
    return [parts[i] for band in range(4) for i in sorted(by_y[5 * band:5 * band + 5], key=lambda i: centroids[i][1])]


@pytest.mark.parametrize("k1", [-0.15, 0.15, 0.0])
def test_distorted_picks_and_debug_views_line_up_with_the_colour_image(tmp_path, start, capfd, k1):
    """Picking and the debug views take the colour image's lens mapping: a pick at each ball's
    centroid in the Forward image hits that ball, and each ball's Albedo and Meshlet masks lie
    within a pixel of its colour mask. The Meshlet view's pixels keep their id colours (bit 6 of
    every byte set): the warp reads texels, it does not blend a ball's id with the ground's."""
    sdk.startup()
    try:
        profile = sdk.CameraProfileAsset()
        profile.set_fov_y(np.radians(LENS_FOV))
        profile.lens.distortion.k1 = k1
        sdk.export_camera_profile_file(str(tmp_path / "lens.json"), profile)
        del profile
    finally:
        sdk.shutdown()
    balls = lens_grid()
    path, uuids = write_scene(tmp_path, [camera(LENS_W, LENS_H, (0.3, 9.0, 0.2), view(0, 90), anti_aliasing="Off")],
                              [primitive("ground", "Plane", (0, -1, 0), (60, 1, 60), albedo=(0, 0, 0, 1))] +
                              [primitive(name, "Sphere", (x, 0.0, z), (s, s, s), albedo=(1, 1, 1, 1),
                                         emission=(0.6, 0.6, 0.6)) for name, (x, z), s in balls], sun=False)
    scene = json.loads(path.read_text())
    scene["camera_array"][0]["camera_profile"] = "lens.json"
    path.write_text(json.dumps(scene))
    r = start(path, LENS_W, LENS_H)
    # The balls bound as rigid slots (for their references), posed where the scene places them.
    assert allocate(r, rigid=[(uuids[name], name) for name, _, _ in balls])
    data = qr.BridgeUpdateData()
    positions = torch.tensor([(x, 0.0, z) for _, (x, z), _ in balls], dtype=torch.float32)
    rotations = torch.tensor([(0, 0, 0, 1)] * len(balls), dtype=torch.float32)
    data.numRigidGeom, data.rigidGeomPosPtr, data.rigidGeomRotPtr = len(balls), positions, rotations
    assert r.update_scene_buffers(data) is True

    colour = r.render_frame(0).numpy().astype(np.int32)
    # A ball's pixels: those at least half as bright as the balls (linear), where the grading's
    # filtered read at a ball's edge is half the ball's.
    bright = linear(colour[..., :3]).max(axis=-1)
    colour_mask = bright > 0.5 * bright.max()
    colour_parts = grid_order(components(colour_mask))
    hits = 0
    for (name, _, _), part in zip(balls, colour_parts):
        y, x = np.round(part.mean(axis=0)).astype(int)
        position, ref = sdk.float3(), qr.SceneReference()
        hits += r.pick_pixel(0, sdk.uint2(int(x), int(y)), position, ref) is True and ref.targetUUID == uuids[name]
    assert hits == 20

    assert r.set_render_mode(qr.ERenderMode.Debug) is True
    albedo = frame(r, qr.EDebugView.Albedo)
    meshlet = frame(r, qr.EDebugView.Meshlet)
    assert np.all(meshlet[..., :3] & 0x40)
    lit = np.any(meshlet != meshlet[0, 0], axis=-1)  # the corner shows the ground's one meshlet
    # Each ball's mask: its centroid within half a pixel of the colour image's, and the masks
    # differing by no more than half the colour mask's rim (its pixels with a neighbour outside):
    # the masks' edges agree to a fraction of a pixel (a plain pinhole view of the rendered
    # frame's field of view misses by pixels).
    rim = colour_mask & ~(np.roll(colour_mask, 1, 0) & np.roll(colour_mask, -1, 0) & np.roll(colour_mask, 1, 1) &
                          np.roll(colour_mask, -1, 1))
    for name, mask in (("Albedo", albedo[..., 0] > 127), ("Meshlet", lit)):
        parts = grid_order(components(mask))
        for (ball, _, _), part, colour_part in zip(balls, parts, colour_parts):
            offset = np.linalg.norm(part.mean(axis=0) - colour_part.mean(axis=0))
            assert offset < 0.5, (name, ball, offset)
        assert (mask ^ colour_mask).sum() <= rim.sum() / 2, (name, (mask ^ colour_mask).sum(), rim.sum())
