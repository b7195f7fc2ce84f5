"""The camera frame seen from outside: an asymmetric scene of emitting primitives renders where an
independent renderer (Mitsuba 3, in the test-only environment of scripts/setup_reference.sh) puts
it, image against image with no flip, and picking at each object's pixels returns that object."""

import json
import pathlib
import subprocess

import numpy as np
import pytest
import torch

import qel_py_renderer as qr
import qel_py_sdk as sdk
from renderer_support import allocate, camera, primitive, start, write_scene  # noqa: F401 (start: a fixture)
from scene_arrays import write_hdr

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFERENCE_PYTHON = ROOT / "build" / "reference-venv" / "bin" / "python"
REFERENCE_SCRIPT = ROOT / "tests" / "renderer" / "mitsuba_reference.py"
FOV = 60.0  # the default camera profile's vertical field of view, in degrees

W, H = 160, 120


def reference_image(tmp_path, description, width, height):
    """Mitsuba's radiance image (height x width x 3, row 0 at the top) of a scene description, or a
    skip when the test-only environment is missing."""
    if not REFERENCE_PYTHON.exists():
        pytest.skip("no reference renderer: run scripts/setup_reference.sh")
    scene = tmp_path / "reference.json"
    scene.write_text(json.dumps(description))
    out = tmp_path / "reference.raw"
    subprocess.run([str(REFERENCE_PYTHON), str(REFERENCE_SCRIPT), str(scene), str(width), str(height), str(out)],
                   check=True)
    return np.fromfile(out, dtype=np.float32).reshape(height, width, 3)


def classes(image, colours, level):
    """Per pixel the index of the colour whose lit channels (>= level / 2) are exactly the pixel's,
    or -1 (background, or a colour of none of them)."""
    lit = image >= 0.5 * level
    out = np.full(image.shape[:2], -1)
    for k, colour in enumerate(colours):
        out[np.all(lit == (np.array(colour) > 0), axis=2)] = k
    out[~lit.any(axis=2)] = -1
    return out


def iou(a, b):
    union = np.logical_or(a, b).sum()
    return np.logical_and(a, b).sum() / union if union else 1.0


# Four emitters at distinct +-x, +-y positions and sizes, in distinct colours, in front of a black
# (unlit) backdrop; a camera at (0, 1, -6) looking along +z with +y up.
OBJECTS = [
    ("red ball", "Sphere", (-1.6, 2.0, 0.0), (0.6, 0.6, 0.6), (1.0, 0.0, 0.0)),
    ("green box", "Box", (1.7, 1.9, 0.5), (0.9, 0.7, 0.9), (0.0, 1.0, 0.0)),
    ("blue ball", "Sphere", (1.3, -0.1, -0.5), (0.45, 0.45, 0.45), (0.0, 0.0, 1.0)),
    ("yellow box", "Box", (-1.2, 0.1, 0.0), (1.2, 0.8, 0.8), (1.0, 1.0, 0.0)),
]
EYE = (0.0, 1.0, -6.0)


def test_an_asymmetric_scene_matches_the_independent_renderer_and_picking_returns_what_is_shown(tmp_path, start):
    instances = [primitive(name, shape, position, scale, albedo=(0, 0, 0, 1), emission=colour)
                 for name, shape, position, scale, colour in OBJECTS]
    instances.append(primitive("backdrop", "Box", (0.0, 1.0, 8.0), (40.0, 40.0, 0.2), albedo=(0.5, 0.5, 0.5, 1)))
    path, uuids = write_scene(tmp_path, [camera(W, H, EYE)], instances, sun=False)
    reference = reference_image(tmp_path, {
        "camera": {"position": EYE, "rotation": [0, 0, 0, 1], "fov": FOV},
        "shapes": [{"type": "sphere" if shape == "Sphere" else "cube", "position": position, "scale": scale,
                    "emission": colour} for _, shape, position, scale, colour in OBJECTS]}, W, H)
    r = start(path, W, H)
    # The objects are rigid slots (so that picking names them), posed where the scene puts them.
    assert allocate(r, rigid=[(uuids[name], name) for name, *_ in OBJECTS])
    positions = torch.tensor([position for _, _, position, *_ in OBJECTS], dtype=torch.float32)
    rotations = torch.tensor([(0.0, 0.0, 0.0, 1.0)] * len(OBJECTS), dtype=torch.float32)
    data = qr.BridgeUpdateData()
    data.numRigidGeom = len(OBJECTS)
    data.rigidGeomPosPtr, data.rigidGeomRotPtr = positions.data_ptr(), rotations.data_ptr()
    r.update_scene_buffers(data)
    image = r.render_frame(0).numpy().astype(np.float64)
    colours = [colour for *_, colour in OBJECTS]
    engine, ref = classes(image, colours, 255.0), classes(reference, colours, 1.0)
    for k, (name, *_rest) in enumerate(OBJECTS):
        shown, expected = engine == k, ref == k
        assert expected.sum() > 150, name  # each object is well inside the image
        overlap = iou(shown, expected)
        assert overlap >= 0.95, (name, overlap)
        # Picking at the centroid of the object's pixels in the independent image returns it.
        ys, xs = np.nonzero(expected)
        pixel = sdk.uint2(int(round(xs.mean())), int(round(ys.mean())))
        assert expected[pixel.y, pixel.x], name
        position, ref_hit = sdk.float3(), qr.SceneReference()
        assert r.pick_pixel(0, pixel, position, ref_hit) is True, name
        assert (ref_hit.targetUUID, ref_hit.nodeName) == (uuids[name], name)


def linear(srgb_bytes):
    c = srgb_bytes / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


# A panorama in four quadrants (upper half red left of u = 1/2, green right of it; lower half blue,
# yellow) with a white band marking one azimuth (u in [0.43, 0.45)), the top row the zenith.
PANORAMA = [(1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0), (1.0, 1.0, 0.0), (1.0, 1.0, 1.0)]


def panorama(width=512, height=256):
    u = (np.arange(width) + 0.5) / width
    image = np.zeros((height, width, 3), dtype=np.float32)
    colours = np.array(PANORAMA, dtype=np.float32)
    image[:height // 2] = np.where((u < 0.5)[:, None], colours[0], colours[1])
    image[height // 2:] = np.where((u < 0.5)[:, None], colours[2], colours[3])
    image[:, (u >= 0.43) & (u < 0.45)] = colours[4]
    return image


@pytest.mark.parametrize("rotation", [0.0, 90.0, 180.0])
def test_a_panorama_shows_where_the_independent_renderer_puts_it(tmp_path, start, rotation):
    width, height = 96, 72
    hdr = tmp_path / "quadrants.hdr"
    write_hdr(hdr, panorama())
    # A camera at the origin looking along +z, level: the horizon across the middle row.
    path, _ = write_scene(tmp_path, [camera(width, height, (0.0, 0.0, 0.0))], sun=False,
                          environment=(hdr, rotation))
    reference = reference_image(tmp_path, {
        "camera": {"position": [0, 0, 0], "rotation": [0, 0, 0, 1], "fov": FOV},
        "environment": {"file": str(hdr), "rotation": rotation}}, width, height)
    r = start(path, width, height)
    assert allocate(r)
    r.set_env_map(0)
    image = linear(r.render_frame(0).numpy().astype(np.float64))
    engine = classes(image, PANORAMA, np.percentile(image.max(axis=2), 99))
    expected = classes(reference, PANORAMA, 1.0)
    shown = [k for k in range(len(PANORAMA)) if (expected == k).sum() > 40]
    # The view holds both halves; at 0 and 180 degrees both sides of a quadrant edge too, and at 0
    # the marked azimuth.
    assert len(shown) >= (2 if rotation == 90.0 else 3)
    assert (4 in shown) == (rotation == 0.0)
    for k in shown:
        overlap = iou(engine == k, expected == k)
        assert overlap >= 0.9, (PANORAMA[k], overlap)
    assert (engine == expected).mean() >= 0.95
