"""Debug render mode through qel_py_renderer (set_render_mode, set_debug_view), decoded with
shaders/render/debug_views.md: a red ball on a grey ground, checked per pixel in numpy against the
known materials and normals, the pixels of each surface found in the albedo view; refused views
and mode switches between frames."""

import numpy as np
import pytest
import torch

import qel_py_renderer as qr
from renderer_support import (allocate, camera, dynamic_mesh, primitive, renderer, view,  # noqa: F401 (fixture)
                              write_scene)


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


def srgb_byte(c):
    c = np.asarray(c, dtype=np.float64)
    return np.round(255 * np.where(c <= 0.0031308, 12.92 * c, 1.055 * c ** (1 / 2.4) - 0.055))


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
