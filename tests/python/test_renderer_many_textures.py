"""Scenes of more distinct textures than one array binding holds (512): a grid of boxes, each with an
albedo map of its own, renders each box in its own map's colour in every mode, the boxes whose
textures sit past index 512 included.

Each map is one saturated colour, red, green or blue by its box's index modulo 3 (512 is not a
multiple of 3, so a box that read the map 512 places before or after its own would show another
colour). The boxes stand in a grid facing a camera that looks along +z with +y up (the default
profile's 60-degree vertical field of view), so each box's pixel is known from its place alone.
Each render runs in a child process: a scene that crashes the interpreter fails the test instead of
ending the run."""

import math

import numpy as np
import pytest

from renderer_support import camera, primitive, run_child, write_scene
from scene_arrays import write_hdr, write_png

FOV = 60.0
PIXELS_A_UNIT = 8  # the grid's spacing in pixels (boxes of 0.7 units: 5 to 6 pixels wide)
COLOURS = np.array([(230, 30, 30), (30, 230, 30), (30, 30, 230)], dtype=np.uint8)

RENDER = """
import numpy as np
import qel_py_renderer as qr
from renderer_support import allocate, params
path, out, mode, width, height = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
r = qr.QelRenderer()
r.startup(params(width, height, getattr(qr.ERenderMode, mode)))
assert r.load_scene_from_file(path) is True
assert allocate(r)
np.save(out, r.render_frame(0).numpy())
r.shutdown()
"""


def grid(count):
    """Columns and rows of a grid of `count` boxes, a little wider than tall."""
    rows = int(math.sqrt(count * 0.8))
    return -(-count // rows), rows


def textured_scene(folder, count, environment=None):
    """`count` boxes, box i with map i (8 x 8, colour i % 3, its other channels varied so that no
    two files are alike), in a grid in the plane z = 0; the camera far enough back along -z to see
    the whole grid; `environment` as write_scene takes it. Returns the scene's path, the image size
    and the camera distance."""
    cols, rows = grid(count)
    distance = (rows / 2 + 1) / math.tan(math.radians(FOV / 2))
    instances = []
    for i in range(count):
        image = np.empty((8, 8, 3), dtype=np.uint8)
        image[...] = COLOURS[i % 3]
        image[..., (i % 3 + 1) % 3] += np.uint8(i // 3 % 40)
        write_png(folder / "maps" / f"{i}.png", image)
        c, r = i % cols, i // cols
        position = (c - (cols - 1) / 2, (rows - 1) / 2 - r, 0.0)
        instances.append(primitive(f"box{i}", "Box", position, (0.7, 0.7, 0.7), albedo=(1, 1, 1, 1),
                                   material=(("albedoTexture", str(folder / "maps" / f"{i}.png"), "AlbedoTexture"),)))
    size = (cols * PIXELS_A_UNIT, rows * PIXELS_A_UNIT)
    # The sun shines from behind the camera onto the boxes' faces that look at it.
    path, _ = write_scene(folder, [camera(*size, position=(0.0, 0.0, -distance), spp=4, denoise=False)], instances,
                          sun_direction=(0.2, -0.4, 1.0), sun_shadow=False, environment=environment)
    return path, size, distance


def box_pixels(count, size, distance):
    """Each box's pixel (x, y): the centre of its face towards the camera, projected. World +x is on
    the image's left for a camera looking along +z with +y up."""
    cols, rows = grid(count)
    width, height = size
    focal = (height / 2) / math.tan(math.radians(FOV / 2))
    depth = distance - 0.35
    pixels = []
    for i in range(count):
        x, y = i % cols - (cols - 1) / 2, (rows - 1) / 2 - i // cols
        pixels.append((int(width / 2 - x * focal / depth), int(height / 2 - y * focal / depth)))
    return pixels


@pytest.fixture(scope="module", params=[600, 2000])
def scene(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp(f"textures{request.param}")
    return (request.param, *textured_scene(folder, request.param))


@pytest.mark.parametrize("mode", ["Forward", "FastPathTracer", "RefPathTracer"])
def test_every_box_shows_its_own_texture_past_the_first_512(scene, mode, tmp_path):
    count, path, size, distance = scene
    out = tmp_path / "image.npy"
    run_child(RENDER, path, out, mode, *size)
    image = np.load(out)[..., :3].astype(np.int32)
    wrong = []
    for i, (x, y) in enumerate(box_pixels(count, size, distance)):
        texel = np.median(image[y - 1:y + 2, x - 1:x + 2].reshape(-1, 3), axis=0)
        channel = i % 3
        others = np.delete(texel, channel)
        if not texel[channel] > 1.5 * others.max() + 8:
            wrong.append((i, tuple(texel)))
    assert wrong == [], f"{len(wrong)} of {count} boxes in another colour, first {wrong[:8]}"


# An environment map takes two 2D textures (its radiance and prefiltered maps): 4,095 textured
# boxes and one sky count 4,097.
@pytest.mark.parametrize("boxes, sky", [(4097, False), (4095, True)])
def test_a_scene_past_the_2d_texture_limit_is_refused_at_load_with_the_numbers(tmp_path, boxes, sky):
    environment = None
    if sky:
        write_hdr(tmp_path / "sky.hdr", np.full((8, 16, 3), 0.5, dtype=np.float32))
        environment = (tmp_path / "sky.hdr", 0.0)
    path, size, _ = textured_scene(tmp_path, boxes, environment)
    out = run_child("""
import qel_py_renderer as qr
from renderer_support import params
r = qr.QelRenderer()
r.startup(params(64, 48))
print("loaded", r.load_scene_from_file(sys.argv[1]))
r.shutdown()
""", path)
    assert "[ERROR][RenderingScene] The scene uses 4097 2D textures, more than the 4096 the renderer binds." in out
    assert "loaded False" in out
    assert "ASSERT_FAILURE" not in out
