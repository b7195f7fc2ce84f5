"""Files a scene names that do not load: a texture that fails leaves its material as if it named
none (Debug Albedo reads the material's colour over the object, every other view and the shaded
frame are those of the material without textures), and a camera profile that fails leaves its
camera with the defaults. Each says so in one warning naming the file and the reason, never an
internal assertion."""
import json
import struct
import zlib

import numpy as np
import pytest

import qel_py_renderer as qr
from renderer_support import (allocate, camera, material_srgb_byte, output, params, primitive, renderer,  # noqa: F401 (fixture)
                              shut_down_and_check, write_scene)
from scene_arrays import write_png

COLOUR = (0.2, 0.4, 0.9, 1.0)
SIZE = (64, 48)
VIEW = camera(*SIZE, (0.3, 0.4, 3.0), (0.0, 1.0, 0.0, 0.0))  # looking along -z at the box


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_claiming(width, height):
    """A PNG whose header claims width x height RGB texels over one row of data."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(b"\0" + b"\x80" * 3)) + png_chunk(b"IEND", b""))


def make_missing(folder):
    return folder / "gone.png"


def make_cut_in_half(folder):
    path = folder / "cut.png"
    write_png(path, np.arange(8 * 8 * 3, dtype=np.uint8).reshape(8, 8, 3))
    data = path.read_bytes()
    path.write_bytes(data[:len(data) // 2])
    return path


def make_too_wide(folder):
    path = folder / "wide.png"
    write_png(path, np.zeros((1, 16385, 3), dtype=np.uint8))
    return path


def make_huge_header(folder):
    path = folder / "huge.png"
    path.write_bytes(png_claiming(30000, 30000))
    return path


def make_bad_exr(folder):
    path = folder / "bad.exr"
    path.write_bytes(b"v/1\x01" + bytes(60))  # the EXR magic number and no valid header
    return path


def load(r, folder, material=()):
    path, _ = write_scene(folder, [VIEW], [primitive("box", "Box", albedo=COLOUR, material=material)])
    assert r.load_scene_from_file(str(path)) is True
    assert allocate(r)


def debug_frame(r, view):
    assert r.set_render_mode(qr.ERenderMode.Debug) is True
    assert r.set_debug_view(view) is True
    return r.render_frame(0).numpy()[..., :3].astype(np.int32)


@pytest.mark.parametrize("make, reason", [
    (make_missing, "the file does not exist or cannot be opened"),
    (make_cut_in_half, None),
    (make_too_wide, None),
    (make_huge_header, None),
    (make_bad_exr, None),
], ids=["missing", "cut in half", "16385 wide", "header 30000 x 30000", "undecodable EXR"])
def test_a_failed_albedo_texture_leaves_the_material_colour_and_one_warning(renderer, capfd, tmp_path, make, reason):
    texture = make(tmp_path)
    load(renderer, tmp_path, (("albedoTexture", str(texture), "AlbedoTexture"),))
    lines = output(capfd).splitlines()
    prefix = f"[WARNING][ASSETDB] Failed to load texture: {texture} - "
    assert len(lines) == 1 and lines[0].startswith(prefix), lines
    said = lines[0][len(prefix):]
    assert said.strip() != "" and (reason is None or said == reason), said

    albedo = debug_frame(renderer, qr.EDebugView.Albedo)
    box = np.any(albedo != 0, axis=-1)
    assert box.sum() > 100 and (~box).sum() > 50  # the box, and the sky around it
    # The material record holds the colour in bytes, truncated; the view writes sRGB.
    expected = material_srgb_byte(COLOUR[:3])
    assert np.abs(albedo[box] - expected).max() <= 1, np.unique(albedo[box].reshape(-1, 3), axis=0)
    assert "ASSERT_FAILURE" not in output(capfd)


def test_failed_textures_of_every_role_render_as_the_material_without_them(capfd, tmp_path):
    roles = ("albedo", "normal", "arm", "emission")
    material = tuple((f"{role}Texture", str(tmp_path / f"{role}.png"), f"{role.capitalize()}Texture") for role in roles)
    images, out = [], ""
    for folder, fields in ((tmp_path / "with", material), (tmp_path / "without", ())):
        folder.mkdir()
        r = qr.QelRenderer()
        r.startup(params(*SIZE))
        try:
            load(r, folder, fields)
            images.append([debug_frame(r, view) for view in (qr.EDebugView.Albedo, qr.EDebugView.NormalWS,
                                                               qr.EDebugView.NormalTS, qr.EDebugView.AO,
                                                               qr.EDebugView.Roughness, qr.EDebugView.Metalness)])
            assert r.set_render_mode(qr.ERenderMode.Forward) is True
            colour = r.render_frame(0)
            assert colour is not None
            images[-1].append(colour.numpy()[..., :3].astype(np.int32))
            del colour  # a view of the renderer's frame: gone before shutdown
            out += output(capfd)
        finally:
            shut_down_and_check([r], capfd)
    for index, (failed, plain) in enumerate(zip(*images)):
        assert np.abs(failed - plain).max() <= 1, index
    assert sorted(out.splitlines()) == [
        f"[WARNING][ASSETDB] Failed to load texture: {tmp_path / f'{role}.png'} - the file does not exist or cannot be "
        "opened" for role in sorted(roles)], out
    assert "ASSERT_FAILURE" not in out


@pytest.mark.parametrize("text, said", [
    ("[1, 2]", "[WARNING][CameraProfileAsset] {}: Error while parsing the json data: The document root must be an "
               "object."),
    ("{\"lens\": ", "[WARNING][CameraProfileAsset] {}: Error while parsing the json data: "),
    (None, "[WARNING][ASSETDB] Failed to read the camera profile {}: the file does not exist or cannot be opened."),
], ids=["root array", "cut short", "missing"])
def test_a_failed_camera_profile_leaves_the_camera_defaults_and_one_warning(renderer, capfd, tmp_path, text, said):
    profile = tmp_path / "p.json"
    if text is not None:
        profile.write_text(text)
    path, _ = write_scene(tmp_path, [VIEW], [primitive("box", "Box", albedo=COLOUR)])
    scene = json.loads(path.read_text())
    scene["camera_array"][0]["camera_profile"] = "p.json"
    path.write_text(json.dumps(scene))
    assert renderer.load_scene_from_file(str(path)) is True
    assert allocate(renderer)
    renderer.render_frame(0)
    lines = output(capfd).splitlines()
    assert len(lines) == 1 and lines[0].startswith(said.format(profile)), lines
    assert ":1.3333" not in lines[0]
