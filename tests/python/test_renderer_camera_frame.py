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
